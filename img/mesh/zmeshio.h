// Mesh files: the VTK XML poly-data file (.vtp), the plain binary mesh (.msh, read only) and the
// single-resolution precomputed mesh fragment (.precomputed_mesh) of our own, and every format of
// the Assimp library's importer and exporter.
#pragma once

#include <string>
#include <vector>

#include <QString>
#include <QStringList>

namespace vorn {

class ZMesh;

class ZMeshIO
{
public:
  // The process-wide registry, built on first use.
  static const ZMeshIO& instance();

  // Readable extensions without the dot: Assimp's, then "msh", "vtp", "precomputed_mesh".
  const QStringList& readExtensions() const { return m_readExtensions; }
  // One file-dialog filter for them all: "All Mesh files (*.a *.b ...)".
  const QString& readFilter() const { return m_readFilter; }
  // Per writer format (Assimp's exporters, then "vtp" and "precomputed"): extension, filter text, id.
  const QStringList& writeExtensions() const { return m_writeExtensions; }
  const QStringList& writeFilters() const { return m_writeFilters; }
  const std::vector<std::string>& writeFormats() const { return m_writeFormats; }

  // Replaces `mesh` (type TRIANGLES) by the file's, the reader chosen by the name's ending, case
  // ignored: ".msh", ".vtp", ".precomputed_mesh", else Assimp. Throws ZException "Can not load mesh
  // {}: {}"; the mesh is then empty.
  static void read(const QString& filename, ZMesh& mesh);
  // Writes through a temporary file that replaces the target. An empty format is the first writer
  // whose extension ends the name and whose description says "binary" or "without", else the first
  // whose extension ends it. Throws ZException "Can not save mesh {}: {}" (the old file kept).
  void write(const ZMesh& mesh, const QString& filename, const std::string& format) const;

  // The own codecs (they throw their causes unwrapped).
  static void readMsh(const QString& filename, ZMesh& mesh);
  static void readPrecomputed(const QString& filename, ZMesh& mesh);
  static void writePrecomputed(const ZMesh& mesh, const QString& filename);

private:
  ZMeshIO();

  QStringList m_readExtensions;
  QStringList m_writeExtensions;
  QString m_readFilter;
  QStringList m_writeFilters;
  std::vector<std::string> m_writeFormats;
};

}  // namespace vorn
