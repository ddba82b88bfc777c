// What the mesh readers' fuzz targets share: the read of a scratch file as a mesh, where a
// ZException is the reader's answer to a bad file.
#pragma once

#include <string>

#include <QString>

#include "img/core/zexception.h"
#include "img/mesh/zmesh.h"
#include "img/mesh/zmeshio.h"

namespace vorn::fuzz {

// Reads the file at path as a mesh; with withNormals a mesh that has vertices also gets its normals,
// the step that walks every face's indices.
inline void readMesh(const std::string& path, bool withNormals)
{
  try {
    ZMesh mesh;
    ZMeshIO::read(QString::fromStdString(path), mesh);
    if (withNormals && !mesh.vertices().empty())
      mesh.computeNormals();
  } catch (const ZException&) {
  }
}

}  // namespace vorn::fuzz
