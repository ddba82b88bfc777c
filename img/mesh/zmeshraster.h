// The label image of a mesh without VTK: the mesh's closed parts filled on a voxel grid by scanlines,
// slices in parallel. A voxel is inside when it lies inside any part (the union of the parts).
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

class ZMesh;

// The part of each triangle of mesh.triangles(): triangles sharing an edge are in one part (the
// parts of a merged mesh stay apart where they only touch at a vertex), numbered 0, 1, ... in the
// order of their first triangle. `numParts` receives their count.
std::vector<std::uint32_t> meshParts(const ZMesh& mesh, std::uint32_t& numParts);

// Sets out[(z * height + y) * width + x] to 1 where the point (x, y, z) lies inside a part of the
// mesh (by the crossings of each row of each slice with that part, counted from the left: inside
// between an odd and the next even crossing); other voxels keep their value. A vertex on a slice or
// row plane counts as above it, so shared edges and vertices give each crossing once. Triangles
// with a non-finite corner are left out. The mesh's indices must name its vertices (checkIndices).
void rasterizeMeshParts(const ZMesh& mesh, std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                        std::uint8_t* out);

}  // namespace vorn
