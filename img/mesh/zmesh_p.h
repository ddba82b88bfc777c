// What the mesh builders share with the VTK side (zmesh_vtk.cpp); internal to the mesh units.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

namespace vorn::detail {

// The sphere of sphereMesh (full angles, resolution r both ways) as appended and cleaned by merge,
// for any centre and radius: its points in the order the merge gives them, each the pole it is or
// its latitude and longitude terms, and its triangles in that numbering.
struct SphereTemplate
{
  struct Point
  {
    int pole = 0;  // +1 north, -1 south, 0 neither
    double sinPhi = 0, cosPhi = 0, cosTheta = 0, sinTheta = 0;
  };
  std::vector<Point> points;
  std::vector<std::uint32_t> indices;
};

// The sphere template of resolution r, made once per resolution and checked against VTK's sphere
// source on a probe sphere; nullptr when the source's points differ from the template's (then the
// builders use the source itself).
const SphereTemplate* sphereTemplate(int resolution);

// The template's points and normals for one centre and radius, as the sphere source computes them.
void placeSphere(const SphereTemplate& sphere, const glm::vec3& center, float radius, glm::vec3* points,
                 glm::vec3* normals);

}  // namespace vorn::detail
