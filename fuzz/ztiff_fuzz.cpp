// libFuzzer target: opens the input as a TIFF and decodes its first plane.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "img/core/kelp.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/tiff/ztiff.h"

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
    // Planes beyond what a fuzz input can describe sensibly only test the allocator.
    if (info.timeByteNumber() > (std::uint64_t{64} << 20))
      return 0;
    vorn::Kelp plane(info);
    tiff.readIfdImage(0, plane);
    for (const vorn::ZTiffIfd& sub : tiff.ifds()[0].subIfds)
      tiff.readMetaImage(sub);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
