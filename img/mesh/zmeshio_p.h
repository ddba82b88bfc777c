// The mesh file codecs behind the sources that include VTK (zmesh_vtk.cpp) and Assimp
// (zmeshio_assimp.cpp); internal to the mesh units.
#pragma once

#include <string>
#include <vector>

#include <QString>

namespace vorn {

class ZMesh;

namespace detail {

// One export format of Assimp's exporter.
struct AssimpExportFormat
{
  std::string id;
  std::string description;
  std::string extension;
};

// Assimp's importer's extension list ("*.3ds;*.obj;..."), and its exporter's formats in order.
std::string assimpImportExtensions();
std::vector<AssimpExportFormat> assimpExportFormats();

// Read and write one file; failures throw their causes (the caller adds the file name).
void readAssimp(const QString& filename, ZMesh& mesh);
void writeAssimp(const ZMesh& mesh, const QString& filename, const std::string& format);
void readVtp(const QString& filename, ZMesh& mesh);
void writeVtp(const ZMesh& mesh, const QString& filename);

}  // namespace detail

}  // namespace vorn
