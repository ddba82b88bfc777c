// The JPEG XR codec: JPEG XR streams (in jxrlib's container) held in memory or in files to planar
// images and back. jxrlib does the coding; this unit chooses its parameters, maps its pixel formats
// to voxel types and channels, converts between its interleaved pixels and planar channels and turns
// its error codes into ZException. jxrlib's headers stay inside the .cpp (their macros clash).
//
// Every call creates and releases its own jxrlib objects, on failure too, so calls are independent
// and may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpwriteparameters.h"

class QString;

namespace vorn {

class Kelp;

// Returns for 0; throws ZException with the text of jxrlib's error code otherwise ("File I/O
// error", "Buffer overflow", ...; the system's error text appended for the codes that come from
// the system).
void throwJxrError(long code);

// The info of the stream held in the `size` bytes at `data` (read only as far as its headers):
// width and height, depth 1, one time point, the voxel type and channels of its pixel format (a
// filler component becomes an extra last channel), lastChannelIsAlphaChannel for formats with
// alpha. Throws "Not supported color type" (YUV and CMYK formats), "Not supported bit format"
// (half-float, fixed-point, packed and 1-bit formats), "Not supported bit unit", the jxrlib texts
// ("Unsupported format" for an unknown pixel format), and a ZException naming the fault for a
// stream whose container is damaged or cut short, or too small for the image it declares.
void readJpegXRInfo(const char* data, std::size_t size, KelpInfo& info);

// Decodes the whole image of the stream into dst in the planar layout of this library: all rows of
// channel 0 (top row first, x fastest), then channel 1, and so on. dstCapacity must be at least
// width x height x numChannels x bytesPerVoxel of readJpegXRInfo's info ("buffer space is not
// enough" before anything is decoded). BGR formats come out in RGB order; premultiplied formats
// with their colour channels divided by alpha. One channel is decoded straight into dst; more
// channels go through one interleaved scratch image of the same size, so dst is untouched when
// decoding fails. Throws as readJpegXRInfo and with jxrlib's texts.
void decodeJpegXR(const char* data, std::size_t size, char* dst, std::size_t dstCapacity);

// Throws on the first write rule the info or the parameters break: compression AUTO ("compression
// {} is not supported"), depth and numTimes 1 ("only 2d image is supported: {}"), one channel, three
// without or four with lastChannelIsAlphaChannel, of Unsigned 1- or 2-byte voxels ("image type
// currently not supported: {}"), jpegXRQuality in [0.01, 1] and not NaN ("invalid jpeg xr quality:
// {}").
void checkJpegXRWrite(const KelpInfo& info, const KelpWriteParameters& params);

// Encodes img into dst (checkJpegXRWrite first; dstCapacity must be at least img's byte size, "target
// buffer space is not enough") and returns the stream's length. A stream that does not fit fails
// with "Buffer overflow". A single channel is read in place; more channels through one interleaved
// copy.
std::size_t encodeJpegXR(const Kelp& img, const KelpWriteParameters& params, char* dst, std::size_t dstCapacity);

// The colour format a stream is coded in.
enum class JpegXRColorFormat
{
  YOnly,
  YUV420,
  YUV444
};

// What the encoder is given for an info and a quality: the coded colour format and the quantiser
// indices in the order Y, U, V, YHP, UHP, VHP (the first is the default index). Quality 1 (or more)
// gives the lossless index 1 and zeros.
struct JpegXRQuantisers
{
  JpegXRColorFormat colorFormat = JpegXRColorFormat::YOnly;
  std::array<std::uint8_t, 6> indices{};
};

// The encoder's choice for an image of `info` at `quality` (already checked by checkJpegXRWrite):
// Y only for one channel, else YUV 4:4:4 from quality 0.5 and for 2-byte voxels, YUV 4:2:0 below it
// for 1-byte voxels; the indices blended between two rows of jxrlib's sample-encoder tables, all in
// 32-bit floats. Pure: no jxrlib call.
JpegXRQuantisers jpegXRQuantisers(const KelpInfo& info, double quality);

// True when the file name ends in ".jxr", ".wdp" or ".hdp" in any letter case: the names the
// file functions below decode.
bool hasJpegXRExtension(const QString& file) noexcept;

// The info of a JPEG XR file. The decoder is chosen by the file name's extension: ".jxr", ".wdp" or
// ".hdp" in any letter case, else "Unsupported format". Throws as readJpegXRInfo and "File I/O
// error" with the system's text for a file that cannot be opened or read.
KelpInfo readJpegXRFileInfo(const QString& file);

// Decodes the region's x-y window of a JPEG XR file with every channel: the result has the info of
// the region with its channel range widened to all channels. Colour channels come out as
// decodeJpegXR gives them; premultiplied colour is divided by alpha unless the region selects the
// alpha channel alone. Throws "Invalid image region. Image info: '{}', region: '{}'" for a region
// that is invalid or outside the image, and as readJpegXRFileInfo.
Kelp decodeJpegXRFile(const QString& file, const KelpRegion& region);

// Writes img to a JPEG XR file (checkJpegXRWrite first) over a file stream; a failure may leave a
// partly written file, which callers write through a temporary name.
void encodeJpegXRFile(const Kelp& img, const KelpWriteParameters& params, const QString& file);

}  // namespace vorn
