// libFuzzer target: opens the input as a TIFF and decodes its first plane from a stream, then opens
// it as a file (where uncompressed strips are read straight from the file) and decodes a window of
// the first plane whose place the input's last bytes choose.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "img/core/kelp.h"
#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/tiff/ztiff.h"

namespace {

void decodeWindowOfFile(const std::uint8_t* data, std::size_t size)
{
  vorn::ZTiff tiff;
  tiff.open(vorn::fuzz::inputFile(data, size, "tif"));
  if (tiff.ifds().empty())
    return;
  const vorn::ZTiffIfd& ifd = tiff.ifds()[0];
  vorn::KelpInfo info;
  tiff.ifdInfo(ifd, info);
  if (!vorn::fuzz::declaredSmall({info}) || !tiff.decodesByWindow(ifd))
    return;
  const std::uint8_t a = size > 0 ? data[size - 1] : 0, b = size > 1 ? data[size - 2] : 0;
  vorn::ZTiff::Window window;
  window.x0 = info.width * (a & 15) / 16;
  window.y0 = info.height * (a >> 4) / 16;
  window.x1 = window.x0 + 1 + (info.width - window.x0 - 1) * (b & 15) / 15;
  window.y1 = window.y0 + 1 + (info.height - window.y0 - 1) * (b >> 4) / 15;
  vorn::Kelp plane(info);
  vorn::ZTiff::WindowTarget target;
  target.rowStride = info.width * info.bytesPerVoxel;
  for (std::uint64_t s = 0; s < info.numChannels; ++s)
    target.channels.push_back(plane.data(0) + s * info.height * target.rowStride + window.y0 * target.rowStride +
                              window.x0 * info.bytesPerVoxel);
  tiff.decodeWindowAtOffset(ifd, info, window, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    vorn::ZTiff tiff;
    tiff.open(stream, false);
    if (tiff.ifds().empty())
      return 0;
    vorn::KelpInfo info;
    tiff.ifdInfo(tiff.ifds()[0], info);
    // The directory passed the reader's checks (its stored bytes against the plane at the codec's
    // largest expansion); only an honest plane above 256 MB is not decoded.
    if (!vorn::fuzz::declaredSmall({info}))
      return 0;
    vorn::Kelp plane(info);
    tiff.readIfdImage(0, plane);
    for (const vorn::ZTiffIfd& sub : tiff.ifds()[0].subIfds)
      tiff.readMetaImage(sub);
  } catch (const vorn::ZException&) {
  }
  try {
    decodeWindowOfFile(data, size);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
