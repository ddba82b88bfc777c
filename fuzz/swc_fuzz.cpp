// libFuzzer target: reads the input as an SWC file into the forest (ZSwc::load) and walks it.
#include <cstddef>
#include <cstdint>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/tree/zswc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const QString file = vorn::fuzz::inputFile(data, size, "swc");
  try {
    vorn::ZSwc swc;
    swc.load(file);
    (void)swc.thickestNode();
  } catch (const vorn::ZException&) {
  }
  return 0;
}
