// libFuzzer target: VTK XML poly data (.vtp) files, checked by us and then parsed by VTK's reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "fuzz/meshfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  vorn::fuzz::readMesh(fuzzScratchFile("input.vtp", data, size), false);
  return 0;
}
