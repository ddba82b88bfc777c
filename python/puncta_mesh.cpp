// Mesh bindings.
#include "python/bindings.h"

namespace vorn::python {

void bindMesh(py::module_& m)
{
  // The OpenGL codes of the three primitive types.
  makeEnum(m, "ZMeshType", false, {{"TRIANGLES", 4}, {"TRIANGLE_STRIP", 5}, {"TRIANGLE_FAN", 6}});
}

}  // namespace vorn::python
