// libFuzzer target: VTK XML poly data (.vtp) files, checked by us and then parsed by VTK's reader.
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
  const std::string path = fuzzScratchFolder() + "/input.vtp";
  {
    std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    vorn::ZMesh mesh;
    vorn::ZMeshIO::read(QString::fromStdString(path), mesh);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
