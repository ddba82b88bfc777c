// libFuzzer target: reads the input as a .msh file (first byte even) or a .precomputed_mesh file
// (first byte odd), the rest of the input being the file.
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
  if (size == 0)
    return 0;
  const std::string path = fuzzScratchFolder() + (data[0] % 2 == 0 ? "/input.msh" : "/input.precomputed_mesh");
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
