// libFuzzer target: reads the input as a V3DRaw file (tags, infos, and the whole image when it
// declares at most 256 MB).
#include <cstddef>
#include <cstdint>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/formats/kelpv3draw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  vorn::fuzz::readAll<vorn::KelpV3DRaw>(data, size, "v3draw");
  return 0;
}
