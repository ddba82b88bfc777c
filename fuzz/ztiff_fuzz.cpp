// libFuzzer target: opens the input as a TIFF and decodes its first plane.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "img/core/kelp.h"
#include "fuzz/formatfuzz.h"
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
  return 0;
}
