// 3-D transforms built on a homogeneous 4x4 matrix: the general matrix transform and its
// translation and rigid subclasses.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "img/transform/zimagetransform.h"

namespace vorn {

namespace detail {
struct Affine3DCoefficients;
}

// The forward matrix maps output coordinates to input coordinates. It is built from components:
//   matrix = T(S*center + translation) * Rx(rotation.x) * Ry(rotation.y) * Rz(rotation.z)
//            * T(-S*center) * S,
// the right-handed rotations about the axes, Rz acting first on a point; no class sets the scale
// or the shear pairs. The general class sets its first three rows directly. compose and inverse
// change only the two matrices; setParameters and changeResolutionLevel rebuild them from the
// parameters. Singular matrices are accepted (the inverse then holds values that are not finite).
class ZImageMatrix3DTransform : public ZImageTransform
{
public:
  // Identity matrices, default components, parameters 1 0 0 0, 0 1 0 0, 0 0 1 0.
  ZImageMatrix3DTransform();

  using ZImageTransform::setParameters;
  // The first three rows of the matrix, row by row (12 values).
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  bool is2DTransform() const override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  // True exactly for 3-D matrix transforms of any class.
  bool canCompose(const ZImageTransform* tfm) const override;
  // matrix = matrix * tfm's matrix (tfm acts first); checks "tfm" and "m3dtfm".
  void compose(const ZImageTransform* tfm) override;
  // (x, y, z) becomes the first three entries of matrix * (x, y, z, 1), for every class.
  void transformCoordinates(double* inoutCoords) const final;
  // "translation: (x, y, z) scale: (...) rotation: (ax, ay, az) center: (...) shear: (a, b) (c, d)
  // (e, f)\nAffine Matrix:\n" and the matrix column by column.
  std::string toString() const override;
  std::unique_ptr<ZImageTransform> clone() const override;
  // A copy with matrix and inverseMatrix exchanged; parameters and components are kept.
  std::unique_ptr<ZImageTransform> inverse() const override;

  const Eigen::Matrix4d& matrix() const noexcept { return m_matrix; }
  const Eigen::Matrix4d& inverseMatrix() const noexcept { return m_inverseMatrix; }
  const std::array<Eigen::Vector2d, 3>& shear() const noexcept { return m_shear; }
  const Eigen::Vector3d& scale() const noexcept { return m_scale; }
  const Eigen::Vector3d& translation() const noexcept { return m_translation; }
  // The rotation centre used by the last setParameters.
  const Eigen::Vector3d& center() const noexcept { return m_center; }
  // Angles about the x, y and z axes.
  const Eigen::Vector3d& rotation() const noexcept { return m_rotation; }

  // The first three rows of the forward matrix.
  detail::Affine3DCoefficients coefficients() const noexcept;

  // The rotation centre chosen by the caller (typically the centre of the volume).
  Eigen::Vector3d rotationCenter{0.0, 0.0, 0.0};

protected:
  void resetComponents();
  void buildMatrix();
  void storeParameters(const double* para);

  Eigen::Matrix4d m_matrix;
  Eigen::Matrix4d m_inverseMatrix;
  std::array<Eigen::Vector2d, 3> m_shear{Eigen::Vector2d{0.0, 0.0}, Eigen::Vector2d{0.0, 0.0},
                                         Eigen::Vector2d{0.0, 0.0}};
  Eigen::Vector3d m_scale{1.0, 1.0, 1.0};
  Eigen::Vector3d m_translation{0.0, 0.0, 0.0};
  Eigen::Vector3d m_center{0.0, 0.0, 0.0};
  Eigen::Vector3d m_rotation{0.0, 0.0, 0.0};
};

// Parameters tx, ty, tz (default 0, 0, 0).
class ZImageTranslation3DTransform : public ZImageMatrix3DTransform
{
public:
  ZImageTranslation3DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

// Parameters tx, ty, tz, angleX, angleY, angleZ (all 0): p maps to Rx Ry Rz (p - c) + c + t with
// c the rotationCenter.
class ZImageRigid3DTransform : public ZImageMatrix3DTransform
{
public:
  ZImageRigid3DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

}  // namespace vorn
