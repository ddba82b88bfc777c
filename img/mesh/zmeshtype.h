// The primitive types of a triangle mesh (the OpenGL codes), apart from the mesh so that the Python
// conversions can name the type without the mesh's dependencies.
#pragma once

#include <cstdint>

namespace vorn {

enum class ZMeshType : std::uint32_t
{
  TRIANGLES = 4,       // every three elements form one triangle
  TRIANGLE_STRIP = 5,  // each element after the first two closes a triangle with the two before it
  TRIANGLE_FAN = 6,    // each element after the first two closes a triangle with the first and the one before it
};

}  // namespace vorn
