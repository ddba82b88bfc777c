// Bounded checks of mesh files before a third-party reader sees them: the header and every count a
// file announces are checked against what the file can hold, the element records are walked to
// their end and face indices are checked against the vertex count, so that Assimp's importers and
// VTK's XML reader get only files whose structure is whole. Each check reads the bytes once, in time
// and memory linear in the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The most corners of one face the checks accept: the importer's triangulation of a polygon costs
// the square of its corners.
inline constexpr std::uint64_t kMaxMeshFaceCorners = 1024;

// The size of a side file a mesh file names (a glTF buffer's uri, relative to the file's folder), or
// nothing when it is no regular file.
using MeshSideFileSize = std::function<std::optional<std::uint64_t>(const std::string& uri)>;

// Each throws ZException naming the fault (without the file name, which the caller adds).

// PLY, ASCII or binary of either byte order.
void checkPlyFile(std::string_view bytes);
// OFF, COFF, NOFF and CNOFF text files.
void checkOffFile(std::string_view bytes);
// STL, binary (an 84-byte header and 50 bytes per triangle) or text.
void checkStlFile(std::string_view bytes);
// Wavefront OBJ text: faces of at most kMaxMeshFaceCorners corners.
void checkObjFile(std::string_view bytes);
// glTF (1.0 or 2.0) JSON, or its binary container GLB: the JSON chunk and the binary chunk lie in
// the file, and every buffer, buffer view and accessor lies in the data it names.
void checkGltfFile(std::string_view bytes, const MeshSideFileSize& sideFileSize);
// VTK XML poly data (.vtp): the pieces' counts, the data arrays' components and sizes and the
// compression headers' block counts and sizes against the bytes the file holds.
void checkVtpFile(std::string_view bytes);

// The check for a file Assimp imports, chosen by its lower-case extension (without the dot) as
// Assimp chooses its importer; Assimp dumps (.assbin) are refused; other extensions pass.
void checkAssimpInput(std::string_view extension, std::string_view bytes, const MeshSideFileSize& sideFileSize);

}  // namespace vorn
