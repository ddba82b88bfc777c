// Matrix arithmetic of the 2-D and 3-D matrix transforms, written once: products in plain
// row-by-column order summed left to right, and the coordinate maps that both the transforms'
// transformCoordinates and the warps' devirtualised paths call, so that both give the same bits
// (the build has no fused multiply-add).
#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "img/transform/zimagetransform.h"

namespace vorn::detail {

// The first two rows of a homogeneous 3x3 matrix, row by row.
struct Affine2DCoefficients
{
  double m00, m01, m02, m10, m11, m12;

  void apply(double x, double y, double& ox, double& oy) const noexcept
  {
    ox = m00 * x + m01 * y + m02;
    oy = m10 * x + m11 * y + m12;
  }
};

// The first three rows of a homogeneous 4x4 matrix, row by row.
struct Affine3DCoefficients
{
  double m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23;

  void apply(double x, double y, double z, double& ox, double& oy, double& oz) const noexcept
  {
    ox = m00 * x + m01 * y + m02 * z + m03;
    oy = m10 * x + m11 * y + m12 * z + m13;
    oz = m20 * x + m21 * y + m22 * z + m23;
  }
};

// a * b, entry (i, j) = a(i, 0) b(0, j) + a(i, 1) b(1, j) + ... added left to right.
template <int N>
Eigen::Matrix<double, N, N> product(const Eigen::Matrix<double, N, N>& a, const Eigen::Matrix<double, N, N>& b)
{
  Eigen::Matrix<double, N, N> r;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      double s = a(i, 0) * b(0, j);
      for (int k = 1; k < N; ++k)
        s += a(i, k) * b(k, j);
      r(i, j) = s;
    }
  return r;
}

// "(a, b, ...)" of the entries, each in fmt's shortest exact form.
template <class Vector>
std::string tupleText(const Vector& v)
{
  std::string s = "(";
  for (Eigen::Index i = 0; i < v.size(); ++i)
    s += (i == 0 ? "" : ", ") + fmt::format("{}", v[i]);
  return s + ")";
}

// The matrix column by column: "((m00, m10, ...), (m01, m11, ...), ...)".
template <int N>
std::string matrixText(const Eigen::Matrix<double, N, N>& m)
{
  std::string s = "(";
  for (int c = 0; c < N; ++c)
    s += (c == 0 ? "" : ", ") + tupleText(m.col(c));
  return s + ")";
}

// parameters becomes the n values at para, which may point into parameters itself.
inline void storeParameters(std::vector<double>& parameters, const double* para, std::size_t n)
{
  std::vector<double> values(para, para + n);
  parameters.swap(values);
}

// The resolution change of the matrix transforms: the rotation centre and the parameters at
// translationIndices times 2^(fromLevel - toLevel), then the transform rebuilt from its parameters.
template <class Transform>
void changeLevel(Transform& transform, std::size_t fromLevel, std::size_t toLevel,
                 std::initializer_list<std::size_t> translationIndices)
{
  if (fromLevel == toLevel)
    return;
  const double f = std::pow(2.0, static_cast<double>(fromLevel) - static_cast<double>(toLevel));
  transform.rotationCenter *= f;
  std::vector<double> para = transform.parameters();
  for (std::size_t i : translationIndices)
    para[i] *= f;
  transform.setParameters(para.data());
}

template <class Transform>
std::unique_ptr<ZImageTransform> cloneOf(const Transform& transform)
{
  return std::make_unique<Transform>(transform);
}

}  // namespace vorn::detail
