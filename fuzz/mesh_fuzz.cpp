// libFuzzer target: reads the input as a .msh file (first byte even) or a .precomputed_mesh file
// (first byte odd), the rest of the input being the file.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "fuzz/meshfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  vorn::fuzz::readMesh(fuzzScratchFile(data[0] % 2 == 0 ? "input.msh" : "input.precomputed_mesh", data + 1, size - 1),
                       true);
  return 0;
}
