// Mesh files through the Assimp library: its importer's and exporter's format lists, the import of
// every scene mesh into one mesh, and the export of a one-mesh scene. The only source of the library
// that includes Assimp.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <sys/stat.h>

#include <assimp/DefaultIOSystem.h>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/MemoryIOWrapper.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fmt/format.h>
#include <glog/logging.h>
#include <QFile>
#include <QDir>
#include <QFileInfo>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/mesh/zmesh.h"
#include "img/mesh/zmeshfilecheck.h"
#include "img/mesh/zmeshio_p.h"

namespace vorn {

namespace {

// The import steps: JoinIdenticalVertices, Triangulate, RemoveComponent, GenSmoothNormals,
// PreTransformVertices, ImproveCacheLocality, RemoveRedundantMaterials, SortByPType, FindDegenerates,
// FindInvalidData, GenUVCoords, TransformUVCoords. The node transforms are baked into the vertices.
constexpr unsigned kImportFlags = 1022298;
static_assert(kImportFlags ==
              (aiProcess_JoinIdenticalVertices | aiProcess_Triangulate | aiProcess_RemoveComponent |
               aiProcess_GenSmoothNormals | aiProcess_PreTransformVertices | aiProcess_ImproveCacheLocality |
               aiProcess_RemoveRedundantMaterials | aiProcess_SortByPType | aiProcess_FindDegenerates |
               aiProcess_FindInvalidData | aiProcess_GenUVCoords | aiProcess_TransformUVCoords));
// The steps above and the importer's check of the scene it built: without it, damaged files reach
// the other steps with faces naming missing vertices.
constexpr unsigned kCheckedImportFlags = kImportFlags | aiProcess_ValidateDataStructure;
// Points and lines are dropped by the primitive sort.
constexpr int kSortRemove = 3;
static_assert(kSortRemove == (aiPrimitiveType_POINT | aiPrimitiveType_LINE));
// Tangents and bitangents, colours, bone weights, animations, lights, cameras and materials.
constexpr int kRemoveComponents = 2924;
static_assert(kRemoveComponents ==
              (aiComponent_TANGENTS_AND_BITANGENTS | aiComponent_COLORS | aiComponent_BONEWEIGHTS |
               aiComponent_ANIMATIONS | aiComponent_LIGHTS | aiComponent_CAMERAS | aiComponent_MATERIALS));

// A stream that its file system knows while it is open, however the importer ends it (some delete
// their streams, some never do).
class TrackedStream : public Assimp::IOStream
{
public:
  TrackedStream(Assimp::IOStream* inner, std::set<Assimp::IOStream*>& open)
    : m_inner(inner)
    , m_open(open)
  {
    m_open.insert(this);
  }
  ~TrackedStream() override { m_open.erase(this); }
  size_t Read(void* buffer, size_t size, size_t count) override { return m_inner->Read(buffer, size, count); }
  size_t Write(const void* buffer, size_t size, size_t count) override { return m_inner->Write(buffer, size, count); }
  aiReturn Seek(size_t offset, aiOrigin origin) override { return m_inner->Seek(offset, origin); }
  size_t Tell() const override { return m_inner->Tell(); }
  size_t FileSize() const override { return m_inner->FileSize(); }
  void Flush() override { m_inner->Flush(); }

private:
  std::unique_ptr<Assimp::IOStream> m_inner;
  std::set<Assimp::IOStream*>& m_open;
};

// The importer's files: the main file is served from the bytes the checks saw; every other file it
// opens (material libraries, buffers) must be a regular file, else the import fails. With
// `emptySideFiles` the other files are served empty: an OBJ's material libraries, whose materials
// the mesh drops, and whose parser writes through a null material on a texture line before the
// first material.
class CheckedIOSystem : public Assimp::DefaultIOSystem
{
public:
  CheckedIOSystem(std::string mainFile, const detail::FileBytes& bytes, bool emptySideFiles)
    : m_mainFile(std::move(mainFile))
    , m_bytes(bytes)
    , m_emptySideFiles(emptySideFiles)
  {
  }
  // Asked by stat, not by opening (which blocks on a FIFO).
  bool Exists(const char* file) const override
  {
    struct stat info;
    return m_mainFile == file || ::stat(file, &info) == 0;
  }
  Assimp::IOStream* Open(const char* file, const char* mode) override
  {
    Assimp::IOStream* stream = nullptr;
    if (m_mainFile == file) {
      stream = new Assimp::MemoryIOStream(reinterpret_cast<const std::uint8_t*>(m_bytes.data()), m_bytes.size());
    } else {
      struct stat info;
      const bool found = ::stat(file, &info) == 0;
      if (found && !S_ISREG(info.st_mode)) {
        if (m_refused.empty())
          m_refused = file;
        return nullptr;
      }
      static const std::uint8_t kNothing = 0;
      if (!m_emptySideFiles)
        stream = DefaultIOSystem::Open(file, mode);
      else if (found)
        stream = new Assimp::MemoryIOStream(&kNothing, 0);
    }
    if (stream == nullptr)
      return nullptr;
    return new TrackedStream(stream, m_open);
  }
  void Close(Assimp::IOStream* stream) override { delete stream; }
  // Some importers leave a stream open on a damaged file: it is closed with the file system.
  ~CheckedIOSystem() override
  {
    while (!m_open.empty())
      delete *m_open.begin();
  }
  const std::string& refused() const { return m_refused; }

private:
  std::string m_mainFile;
  const detail::FileBytes& m_bytes;
  bool m_emptySideFiles;
  std::string m_refused;
  std::set<Assimp::IOStream*> m_open;
};

// Hangs child under parent: the child array is rebuilt one longer, the old children first.
void addChild(aiNode* pParent, aiNode* pChild)
{
  VORN_CHECK(pParent && pChild);
  if (pParent->mChildren != nullptr)
    VORN_CHECK(0 != pParent->mNumChildren);
  pChild->mParent = pParent;
  auto** children = new aiNode*[pParent->mNumChildren + 1];
  for (unsigned i = 0; i < pParent->mNumChildren; ++i)
    children[i] = pParent->mChildren[i];
  children[pParent->mNumChildren] = pChild;
  delete[] pParent->mChildren;
  pParent->mChildren = children;
  ++pParent->mNumChildren;
}

// The scene's one material: Assimp's default, named and grey, as its importers make it (exporters
// read the name and the colour).
aiMaterial* defaultMaterial()
{
  auto* material = new aiMaterial();
  const aiString name(AI_DEFAULT_MATERIAL_NAME);
  material->AddProperty(&name, AI_MATKEY_NAME);
  const aiColor4D grey(0.6f, 0.6f, 0.6f, 1.0f);
  material->AddProperty(&grey, 1, AI_MATKEY_COLOR_DIFFUSE);
  return material;
}

aiNode* addMeshNode(aiNode* root)
{
  auto* node = new aiNode("meshName");
  addChild(root, node);
  return node;
}

std::unique_ptr<aiMesh> toAiMesh(const ZMesh& mesh)
{
  mesh.checkIndices();
  const std::vector<glm::vec3>& vertices = mesh.vertices();
  const std::vector<glm::vec3>& normals = mesh.normals();
  VORN_CHECK(normals.size() >= vertices.size());
  if (vertices.size() > std::numeric_limits<unsigned>::max() ||
      mesh.numTriangles() > std::numeric_limits<unsigned>::max())
    throw ZException(fmt::format("Too many vertices ({}) or triangles ({}) for an exported mesh", vertices.size(),
                                 mesh.numTriangles()));
  auto result = std::make_unique<aiMesh>();
  result->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  const auto numFaces = static_cast<unsigned>(mesh.numTriangles());
  result->mFaces = new aiFace[numFaces];
  result->mNumFaces = numFaces;
  for (unsigned i = 0; i < numFaces; ++i) {
    const glm::uvec3 t = mesh.triangle(i);
    result->mFaces[i].mNumIndices = 3;
    result->mFaces[i].mIndices = new unsigned[3]{t[0], t[1], t[2]};
  }
  const auto numVertices = static_cast<unsigned>(vertices.size());
  result->mNumVertices = numVertices;
  result->mVertices = new aiVector3D[numVertices];
  result->mNormals = new aiVector3D[numVertices];
  for (unsigned i = 0; i < numVertices; ++i) {
    result->mVertices[i] = aiVector3D(vertices[i].x, vertices[i].y, vertices[i].z);
    result->mNormals[i] = aiVector3D(normals[i].x, normals[i].y, normals[i].z);
  }
  result->mMaterialIndex = 0;
  return result;
}

}  // namespace

namespace detail {

std::string assimpImportExtensions()
{
  Assimp::Importer importer;
  std::string list;
  importer.GetExtensionList(list);
  return list;
}

std::vector<AssimpExportFormat> assimpExportFormats()
{
  Assimp::Exporter exporter;
  std::vector<AssimpExportFormat> result;
  for (std::size_t i = 0; i < exporter.GetExportFormatCount(); ++i) {
    const aiExportFormatDesc* desc = exporter.GetExportFormatDescription(i);
    result.push_back({desc->id, desc->description, desc->fileExtension});
  }
  return result;
}

void readAssimp(const QString& filename, ZMesh& mesh)
{
  checkRegularFile(filename);
  // The importer is chosen by the extension alone: a name the importer does not know would let it
  // guess the format from the content, past the check of the format the name says.
  const QFileInfo info(filename);
  const std::string extension = info.suffix().toLower().toStdString();
  Assimp::Importer importer;
  if (extension.empty() || !importer.IsExtensionSupported("." + extension))
    throw ZException(fmt::format("No mesh reader for the extension '{}'", extension));
  const FileBytes bytes(filename);
  const QDir folder = info.dir();
  checkAssimpInput(extension, bytes.view(), [&folder](const std::string& uri) -> std::optional<std::uint64_t> {
    const QFileInfo side(folder.filePath(QString::fromStdString(uri)));
    if (!side.isFile())
      return std::nullopt;
    return static_cast<std::uint64_t>(side.size());
  });

  // The importer knows the file by a name in its folder that no file can name (a line break before
  // the name): a side file naming the file itself, such as an OBJ's material library, is opened as
  // a side file.
  const std::string path = QFile::encodeName(folder.filePath(QStringLiteral("\n") + info.fileName())).toStdString();
  auto* io = new CheckedIOSystem(path, bytes, extension == "obj");
  importer.SetIOHandler(io);  // the importer owns it
  importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, kSortRemove);
  importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, kRemoveComponents);
  const aiScene* scene = importer.ReadFile(path, kCheckedImportFlags);
  if (!io->refused().empty())
    throw ZException(fmt::format("{} is not a regular file", io->refused()));
  if (scene == nullptr) {
    const std::string reason = importer.GetErrorString();
    throw ZException(reason.empty() ? std::string("the importer gave no reason") : reason);
  }
  if (!scene->HasMeshes()) {
    LOG(WARNING) << "File " << filename.toStdString() << " does not contain any mesh.";
    return;
  }
  std::vector<glm::vec3> vertices, normals;
  std::vector<std::uint32_t> indices;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* part = scene->mMeshes[m];
    const std::uint64_t offset = vertices.size();
    if (offset + part->mNumVertices > std::numeric_limits<std::uint32_t>::max())
      throw ZException(fmt::format("Too many vertices in the scene's meshes ({})", offset + part->mNumVertices));
    if ((part->mNumVertices > 0 && part->mVertices == nullptr) || (part->mNumFaces > 0 && part->mFaces == nullptr))
      throw ZException(fmt::format("Mesh {} of the scene lacks its vertices or faces", m));
    for (unsigned i = 0; i < part->mNumVertices; ++i) {
      const aiVector3D& v = part->mVertices[i];
      vertices.emplace_back(v.x, v.y, v.z);
      // The importer computes normals where the file has none; a mesh without them gets zeros.
      const aiVector3D n = part->mNormals ? part->mNormals[i] : aiVector3D();
      normals.emplace_back(n.x, n.y, n.z);
    }
    // Each part's faces name its own vertices.
    for (unsigned f = 0; f < part->mNumFaces; ++f) {
      const aiFace& face = part->mFaces[f];
      if (face.mNumIndices != 3 || face.mIndices == nullptr)
        continue;
      for (unsigned k = 0; k < 3; ++k) {
        if (face.mIndices[k] >= part->mNumVertices)
          throw ZException(
            fmt::format("Mesh index {} is out of range for {} vertices", face.mIndices[k], part->mNumVertices));
        indices.push_back(static_cast<std::uint32_t>(offset + face.mIndices[k]));
      }
    }
  }
  mesh.setVertices(std::move(vertices));
  mesh.setNormals(std::move(normals));
  mesh.setIndices(std::move(indices));
  mesh.checkIndices();
}

void writeAssimp(const ZMesh& mesh, const QString& filename, const std::string& format)
{
  aiScene scene;
  scene.mRootNode = new aiNode("modelName");
  aiNode* node = addMeshNode(scene.mRootNode);
  std::unique_ptr<aiMesh> converted = toAiMesh(mesh);
  if (converted->mNumVertices > 0) {
    scene.mMeshes = new aiMesh* [1] { converted.release() };
    scene.mNumMeshes = 1;
    node->mMeshes = new unsigned[1]{0};
    node->mNumMeshes = 1;
  }
  scene.mMaterials = new aiMaterial* [1] { defaultMaterial() };
  scene.mNumMaterials = 1;
  // Empty metadata: the pbrt exporter reads the scene's metadata without asking whether it has any.
  scene.mMetaData = new aiMetadata();

  Assimp::Exporter exporter;
  Assimp::ExportProperties properties;
  const QFileInfo target(filename);
  auto reason = [&exporter] {
    const std::string text = exporter.GetErrorString();
    return text.empty() ? std::string("the exporter gave no reason") : text;
  };
  if (format == "3mf") {
    // The 3MF exporter writes its archive itself, to the path it is given (from a blob export, to
    // the blob's name in the working folder): it gets the temporary file beside the target.
    writeThroughTempFile(filename, [&](const QString& temp) {
      if (exporter.Export(&scene, format, QFile::encodeName(temp).toStdString(), 0, &properties) != aiReturn_SUCCESS)
        throw ZException(reason());
    });
    return;
  }

  // Exported to memory first, so a failed export leaves the old files. The files a format writes
  // beside its main file (material libraries) are named by the main file's base name.
  properties.SetPropertyString(AI_CONFIG_EXPORT_BLOB_NAME, target.completeBaseName().toStdString());
  const aiExportDataBlob* blob = exporter.ExportToBlob(&scene, format, 0, &properties);
  if (blob == nullptr)
    throw ZException(reason());
  std::vector<std::pair<QString, QString>> files;
  try {
    for (const aiExportDataBlob* b = blob; b != nullptr; b = b->next) {
      QString path = filename;
      if (b != blob) {
        const QString name = QString::fromUtf8(b->name.C_Str());
        path = target.dir().filePath(name.contains('.') ? name : target.completeBaseName() + "." + name);
      }
      const QString temp = createTempFile(path);
      files.emplace_back(temp, path);
      std::ofstream out;
      openFileForWriting(out, temp, std::ios_base::binary | std::ios_base::trunc);
      out.write(static_cast<const char*>(b->data), static_cast<std::streamsize>(b->size));
      out.close();
      if (!out)
        throw ZException("File write failed", true);
    }
  } catch (...) {
    for (const auto& file : files)
      QFile::remove(file.first);
    throw;
  }
  // The main file names the others: it is renamed last. A failed rename leaves the files not yet
  // renamed as they were.
  std::rotate(files.begin(), files.begin() + 1, files.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      commitTempFile(files[i].first, files[i].second);
    } catch (...) {
      for (std::size_t k = i + 1; k < files.size(); ++k)
        QFile::remove(files[k].first);
      throw;
    }
  }
}

}  // namespace detail

}  // namespace vorn
