// libFuzzer target: the mesh formats Assimp imports after our checks. The first byte picks the file's
// extension (PLY, OFF, STL, OBJ, glTF, GLB), the rest of the input is the file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <QString>

#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/mesh/zmesh.h"
#include "img/mesh/zmeshio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const char* const kExtensions[] = {"ply", "off", "stl", "obj", "gltf", "glb"};
  if (size == 0)
    return 0;
  const std::string path =
    fuzzScratchFolder() + "/input." + kExtensions[data[0] % (sizeof(kExtensions) / sizeof(kExtensions[0]))];
  {
    std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  try {
    vorn::ZMesh mesh;
    vorn::ZMeshIO::read(QString::fromStdString(path), mesh);
    if (!mesh.vertices().empty())
      mesh.computeNormals();
  } catch (const vorn::ZException&) {
  }
  return 0;
}
