/*
 * Picks a reader or writer for a mesh file and implements the binary codecs for .msh and
 * .precomputed_mesh; .vtp and the Assimp formats are handed to functions in detail. Loading is
 * static: it resets the mesh, chooses by the name's ending and lets the reader fill it. Saving
 * goes through the one registry object, whose parallel lists map an extension to a format id. Both
 * binary readers take the whole file into memory first and derive sizes from its length. Codec
 * errors are rethrown with the file name added.
 */
#include "img/mesh/zmeshio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/mesh/zmesh.h"
#include "img/mesh/zmeshio_p.h"

namespace vorn {

namespace {

// Copies instead of casting the pointer, so p needs no alignment. The bytes are taken in the
// host's order, and the caller must already know that four of them are there.
std::uint32_t readU32(const unsigned char* p)
{
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void writeBytes(std::ofstream& out, const void* data, std::size_t n)
{
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out)
    throw ZException("File write failed", true);
}

bool endsWith(const QString& name, const QString& suffix)
{
  return name.endsWith(suffix, Qt::CaseInsensitive);
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

namespace detail {

FileBytes::FileBytes(const QString& filename)
{
  std::ifstream in = openFileForReading(filename, std::ios_base::binary);
  in.seekg(0, std::ios_base::end);
  // tellg gives -1 when the stream has failed, for example on something that can not be seeked;
  // that must be caught before the cast to an unsigned size.
  const std::streamoff end = in.tellg();
  if (end < 0)
    throw ZException("Can not get the file size", true);
  in.seekg(0, std::ios_base::beg);
  m_bytes.resize(static_cast<std::size_t>(end));
  readExactly(in, m_bytes.data(), m_bytes.size());
}

void writeFileBytes(const QString& filename, std::string_view bytes)
{
  writeThroughTempFile(filename, [&](const QString& temp) {
    std::ofstream out;
    openFileForWriting(out, temp, std::ios_base::binary | std::ios_base::trunc);
    writeBytes(out, bytes.data(), bytes.size());
    // Buffered bytes may reach the disk only at the close, so the stream is tested once more after
    // it; the error has to leave the lambda as an exception.
    out.close();
    if (!out)
      throw ZException("File write failed", true);
  });
}

}  // namespace detail

ZMeshIO::ZMeshIO()
{
  const QString importList = QString::fromStdString(detail::assimpImportExtensions());
  // Assimp's list has the form "*.obj;*.ply", which becomes "obj", "ply".
  m_readExtensions = QString(importList).remove("*.").split(';', Qt::SkipEmptyParts);
  m_readExtensions << "msh"
                   << "vtp"
                   << "precomputed_mesh";
  m_readFilter = "All Mesh files (*." + m_readExtensions.join(" *.") + ")";
  // The three lists grow together, so one index names the same writer in each of them; write()
  // relies on this.
  auto add = [this](const std::string& id, const std::string& description, const std::string& extension) {
    const QString ext = QString::fromStdString(extension);
    m_writeExtensions << ext;
    m_writeFormats.push_back(id);
    m_writeFilters << QString::fromStdString(description + " (*.%1)").arg(ext);
  };
  for (const detail::AssimpExportFormat& f : detail::assimpExportFormats())
    add(f.id, f.description, f.extension);
  add("vtp", "VTK Polydata", "vtp");
  add("precomputed", "Neuroglancer Precomputed", "precomputed_mesh");
}

const ZMeshIO& ZMeshIO::instance()
{
  static const ZMeshIO registry;
  return registry;
}

void ZMeshIO::read(const QString& filename, ZMesh& mesh)
{
  mesh.clear();
  // The readers in this file set no type, and may return early without filling anything: the
  // result is then an empty TRIANGLES mesh.
  mesh.setType(ZMeshType::TRIANGLES);
  try {
    if (endsWith(filename, ".msh"))
      readMsh(filename, mesh);
    else if (endsWith(filename, ".vtp"))
      detail::readVtp(filename, mesh);
    else if (endsWith(filename, ".precomputed_mesh"))
      readPrecomputed(filename, mesh);
    else
      detail::readAssimp(filename, mesh);
  } catch (const ZException& e) {
    mesh.clear();
    throw ZException(fmt::format("Can not load mesh {}: {}", filename, e.what()));
  }
}

void ZMeshIO::write(const ZMesh& mesh, const QString& filename, const std::string& requested) const
{
  try {
    std::string format = requested;
    if (format.empty()) {
      // Pass 0 takes only writers whose filter text says "binary" or "without"; pass 1 takes the
      // first with the right ending. If two writers share "stl" and only the second says "binary",
      // pass 0 skips the first and picks the second.
      for (int pass = 0; pass < 2 && format.empty(); ++pass)
        for (qsizetype i = 0; i < m_writeExtensions.size(); ++i) {
          if (!endsWith(filename, "." + m_writeExtensions[i]))
            continue;
          if (pass == 0 && !m_writeFilters[i].contains("binary", Qt::CaseInsensitive) &&
              !m_writeFilters[i].contains("without", Qt::CaseInsensitive))
            continue;
          format = m_writeFormats[static_cast<std::size_t>(i)];
          break;
        }
    }
    // Catches both an unknown requested id and a name that no writer's extension ends, which
    // leaves the format empty. Ids are compared here, not extensions: "precomputed" is valid,
    // "precomputed_mesh" is not.
    VORN_CHECK(contains(m_writeFormats, format), fmt::format("no mesh writer for the format '{}'", format));
    if (format == "vtp")
      detail::writeVtp(mesh, filename);
    else if (format == "precomputed")
      writePrecomputed(mesh, filename);
    else
      detail::writeAssimp(mesh, filename, format);
  } catch (const ZException& e) {
    throw ZException(fmt::format("Can not save mesh {}: {}", filename, e.what()));
  }
}

void ZMeshIO::readMsh(const QString& filename, ZMesh& mesh)
{
  // Every count is checked against the bytes left before anything is sized by it.
  const detail::FileBytes file(filename);
  const std::uint64_t size = file.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  std::uint64_t pos = 0;
  // pos never passes size, because each advance follows a successful check; the subtraction
  // therefore can not wrap, as pos + n might.
  auto need = [&](std::uint64_t n, const char* what) {
    if (n > size - pos)
      throw ZException(fmt::format("The file ends inside {} (offset {}, {} bytes)", what, pos, size));
  };
  need(4, "the vertex count");
  // Held in 64 bits so that 24 * n can not overflow, even for the largest 32-bit count.
  const std::uint64_t n = readU32(bytes + pos);
  pos += 4;
  need(24 * n, "the vertices");
  std::vector<glm::vec3> normals(n), vertices(n);
  // Each 24-byte record holds the normal first, then the position.
  for (std::uint64_t i = 0; i < n; ++i, pos += 24) {
    std::memcpy(&normals[i], bytes + pos, 12);
    std::memcpy(&vertices[i], bytes + pos + 12, 12);
  }
  need(4, "the polygon count");
  const std::uint64_t m = readU32(bytes + pos);
  pos += 4;
  // A lower bound only: each polygon takes at least the two bytes of its index count. The indices
  // themselves are checked polygon by polygon below.
  need(2 * m, "the polygons");
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> polygon;
  for (std::uint64_t p = 0; p < m; ++p) {
    need(2, "a polygon's index count");
    std::uint16_t k;
    std::memcpy(&k, bytes + pos, 2);
    pos += 2;
    need(4 * std::uint64_t(k), "a polygon's indices");
    polygon.resize(k);
    if (k > 0)
      std::memcpy(polygon.data(), bytes + pos, 4 * std::size_t(k));
    pos += 4 * std::uint64_t(k);
    // Cut like a strip: odd triangles swap their first two corners.
    for (std::size_t t = 0; t + 2 < polygon.size(); ++t) {
      if (t % 2 == 0)
        indices.insert(indices.end(), {polygon[t], polygon[t + 1], polygon[t + 2]});
      else
        indices.insert(indices.end(), {polygon[t + 1], polygon[t], polygon[t + 2]});
    }
  }
  mesh.setVertices(std::move(vertices));
  mesh.setNormals(std::move(normals));
  mesh.setIndices(std::move(indices));
  mesh.checkIndices();
}

void ZMeshIO::readPrecomputed(const QString& filename, ZMesh& mesh)
{
  const detail::FileBytes file(filename);
  const std::uint64_t size = file.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  if (size == 0) {
    LOG(WARNING) << "empty precomputed file " << filename.toStdString();
    return;
  }
  const std::uint64_t n = size >= 4 ? readU32(bytes) : 0;
  const std::uint64_t positionEnd = 4 + 12 * n;
  // The file stores no triangle count, so it follows from the bytes after the positions. With 3
  // vertices the positions end at 40, and a file of 76 bytes holds (76 - 40) / 12 = 3 triangles; a
  // remainder under 12 bytes is ignored. A file too short for its positions counts as having none.
  const std::uint64_t t = size >= positionEnd ? (size - positionEnd) / 12 : 0;
  if (size < 4 || t == 0) {
    LOG(WARNING) << "no triangle in precomputed file " << filename.toStdString();
    return;
  }
  std::vector<glm::vec3> vertices(n);
  if (n > 0)
    std::memcpy(vertices.data(), bytes + 4, 12 * n);
  std::vector<std::uint32_t> indices(3 * t);
  std::memcpy(indices.data(), bytes + positionEnd, 12 * t);
  mesh.setVertices(std::move(vertices));
  mesh.setIndices(std::move(indices));
  // The format carries no normals, so they are computed once vertices and indices are set.
  mesh.computeNormals();
}

void ZMeshIO::writePrecomputed(const ZMesh& mesh, const QString& filename)
{
  const std::vector<glm::vec3>& vertices = mesh.vertices();
  if (vertices.size() > std::numeric_limits<std::uint32_t>::max())
    throw ZException(fmt::format("A precomputed mesh holds at most 4294967295 vertices, not {}", vertices.size()));
  // Done before the temporary file is opened, so a mesh that fails here writes nothing.
  mesh.checkIndices();
  writeThroughTempFile(filename, [&](const QString& temp) {
    std::ofstream out;
    openFileForWriting(out, temp, std::ios_base::binary | std::ios_base::trunc);
    const auto n = static_cast<std::uint32_t>(vertices.size());
    writeBytes(out, &n, 4);
    // Written as one block, which relies on glm::vec3 being three packed floats of 12 bytes.
    writeBytes(out, vertices.data(), 12 * vertices.size());
    // Indexed triangles are already in the file's layout and go out unchanged. Other types, and
    // meshes without indices, are first turned into explicit corner triples by triangles().
    if (mesh.type() == ZMeshType::TRIANGLES && !mesh.indices().empty()) {
      writeBytes(out, mesh.indices().data(), 4 * mesh.indices().size());
    } else {
      const std::vector<glm::uvec3> triangles = mesh.triangles();
      writeBytes(out, triangles.data(), 12 * triangles.size());
    }
    out.close();
    if (!out)
      throw ZException("File write failed", true);
  });
}

// The mesh's file entry points (declared with the class): forwards to the registry.
ZMesh::ZMesh(const QString& filename)
{
  load(filename);
}

void ZMesh::load(const QString& filename)
{
  ZMeshIO::read(filename, *this);
}

// Unlike load(), this needs the registry object, since an empty format is looked up in its writer
// lists.
void ZMesh::save(const QString& filename, const std::string& format) const
{
  ZMeshIO::instance().write(*this, filename, format);
}

}  // namespace vorn
