// The bounded check of a file's header before FreeImage decodes it: FreeImage allocates and clears
// the bitmap its header declares before it reads a pixel, and trusts the header's offsets, so every
// size is checked here against the bytes the file holds (times the format's largest expansion).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorn {

// Random access to the bytes of a file or of a block in memory.
class FreeImageBytes
{
public:
  virtual ~FreeImageBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Reads n bytes at offset into dst; false when they are not all there.
  virtual bool read(std::uint64_t offset, void* dst, std::size_t n) const = 0;
};

class FreeImageMemoryBytes final : public FreeImageBytes
{
public:
  explicit FreeImageMemoryBytes(std::span<const std::uint8_t> data)
    : m_data(data)
  {
  }
  std::uint64_t size() const override { return m_data.size(); }
  bool read(std::uint64_t offset, void* dst, std::size_t n) const override;

private:
  std::span<const std::uint8_t> m_data;
};

// What the check found that the decoding must follow.
struct FreeImageHeader
{
  bool known = false;       // the format has a check of its own here
  std::uint64_t width = 0;  // of the image (GIF: of the logical screen)
  std::uint64_t height = 0;
  std::uint64_t frames = 1;        // image descriptors of a GIF
  bool bmpAlphaIsPadding = false;  // a 32-bit bitmap whose header masks no alpha
  bool tgaRle = false;             // an RLE TGA whose packets were found to cover every pixel
};

// The largest decoded bitmap accepted for a format without a check of its own, per byte of the
// file: what the best general-purpose codecs FreeImage reads reach on constant images.
inline constexpr std::uint64_t kFreeImageGenericExpansion = 4096;

// Checks the header of `bytes` as FreeImage format `format` (a FREE_IMAGE_FORMAT): BMP, GIF (every
// image descriptor inside the logical screen; frames x screen bounded by the file), TGA (the ID,
// colour map and pixels inside the file; RLE packets walked to the last pixel), PBM/PGM/PPM (raw
// and ASCII), PFM, HDR, PSD (PackBits rows walked), PCX, JPEG 2000 (codestream and JP2), SGI, DDS,
// WBMP and XBM. Throws a ZException naming `file` and the fault. For other
// formats returns an unknown header (the caller bounds what FreeImage reports without pixels).
FreeImageHeader checkFreeImageHeader(int format, const FreeImageBytes& bytes, const std::string& file);

// Throws unless a bitmap of width x height pixels of bitsPerPixel bits fits in fileSize bytes
// times `expansion`.
void checkFreeImageBitmapBound(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel,
                               std::uint64_t fileSize, std::uint64_t expansion, const std::string& file);

}  // namespace vorn
