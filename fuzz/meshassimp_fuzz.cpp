// libFuzzer target: the mesh formats Assimp imports after our checks. The first byte picks the file's
// extension (PLY, OFF, STL, OBJ, glTF, GLB), the rest of the input is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "fuzz/meshfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const char* const kExtensions[] = {"ply", "off", "stl", "obj", "gltf", "glb"};
  if (size == 0)
    return 0;
  const std::string name =
    std::string("input.") + kExtensions[data[0] % (sizeof(kExtensions) / sizeof(kExtensions[0]))];
  vorn::fuzz::readMesh(fuzzScratchFile(name, data + 1, size - 1), true);
  return 0;
}
