// The mesh file codecs behind the sources that include VTK (zmesh_vtk.cpp) and Assimp
// (zmeshio_assimp.cpp); internal to the mesh units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace vorn {

class ZMesh;

namespace detail {

// A regular file's bytes, read whole (the readers that follow read it whole too). A file that
// changes afterwards does not change what is checked and read. Throws ZException.
class FileBytes
{
public:
  explicit FileBytes(const QString& filename);

  const char* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }
  std::string_view view() const { return m_bytes; }

private:
  std::string m_bytes;
};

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

// Writes `bytes` as the whole file `filename`, through a temporary file beside it.
void writeFileBytes(const QString& filename, std::string_view bytes);

// Read and write one file; failures throw their causes (the caller adds the file name).
void readAssimp(const QString& filename, ZMesh& mesh);
void writeAssimp(const ZMesh& mesh, const QString& filename, const std::string& format);
void readVtp(const QString& filename, ZMesh& mesh);
void writeVtp(const ZMesh& mesh, const QString& filename);

}  // namespace detail

}  // namespace vorn
