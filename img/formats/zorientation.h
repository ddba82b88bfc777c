// Turning decoded planes from the order they are stored in to the visual order that an Orientation
// tag (274, TIFF 6.0 and Exif) records, and finding that tag in the Exif block of a JPEG stream.
#pragma once

#include <cstdint>
#include <span>

#include "img/core/kelpregion.h"

struct jpeg_decompress_struct;

namespace vorn {

class Kelp;
class ZTiff;

// In place on rowCount rows of rowLength bytes: mode 1 reverses the order of the rows, mode 0 the
// order of the bytes inside every row; any other mode does nothing.
void flipRows(std::uint8_t* buffer, std::uint64_t rowLength, std::uint64_t rowCount, int mode);

// The buffer holds `rows` rows of `columns` bytes; afterwards it holds `columns` rows of `rows` bytes,
// byte (r, c) at (c, r). Square buffers are transposed in place, others through one temporary
// area of the buffer's size, walked in 32 x 32 blocks.
void transposeBytes(std::uint8_t* buffer, std::uint64_t columns, std::uint64_t rows);

// True for the orientations 5 to 8, which exchange rows and columns.
bool orientationSwapsAxes(std::uint16_t orientation);

// Turns every plane (each channel of each z slice of each time point) of an image of one-byte voxels
// from its stored to its visual orientation; for orientations 5 to 8 the info's width and height
// are exchanged first. Values other than 2 to 8 leave the image as it is.
//   1 none, 2 mirror rows, 3 turn by 180 degrees, 4 reverse the row order, 5 transpose,
//   6 transpose and mirror rows (90 degrees clockwise), 7 transpose and turn by 180 degrees,
//   8 transpose and reverse the row order (90 degrees anticlockwise).
void orientPlanes(Kelp& img, std::uint16_t orientation);

// The region of the stored image (storedWidth x storedHeight) whose pixels, oriented, form
// `visual`, a region of the oriented image. z, c and t are kept; ends of -1 are resolved. `visual`
// must be valid and inside the oriented image.
KelpRegion storedRegion(const KelpRegion& visual, std::uint64_t storedWidth, std::uint64_t storedHeight,
                        std::uint16_t orientation);

// The TIFF stream of the first saved APP1 marker that is longer than 6 bytes and starts with
// "Exif", 0, 0 (the bytes after those six); empty without one. Valid while the decompressor lives.
std::span<const std::uint8_t> jpegExifBlock(const jpeg_decompress_struct* cinfo);

// Reads the directories of an Exif TIFF stream, entries only (ZTiff tags-only). Throws ZException.
void parseExifBlock(std::span<const std::uint8_t> block, ZTiff& tiff);

// The orientation of the first directory of the decompressor's Exif block, as the readers apply it
// (effectiveOrientation: values outside 1 to 8 count as 1); 1 without an Exif block or without tag
// 274. Looks only at the saved markers (the header must have been read with APP1 markers saved),
// so it may run before decompression starts. A damaged block logs the warning "failed to read
// Orientation from Exif: " with the parser's message and gives 1; it never throws ZException.
std::uint16_t readJpegExifOrientation(jpeg_decompress_struct* cinfo);

}  // namespace vorn
