// 2-D transforms built on a homogeneous 3x3 matrix: the general matrix transform and its
// y-translation, translation, rigid, similarity and affine subclasses.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "img/transform/zimagetransform.h"

namespace vorn {

namespace detail {
struct Affine2DCoefficients;
}

// The forward matrix maps output coordinates to input coordinates. It is built from components
// (translation, rotation about S*center, scale and shear about the origin):
//   matrix = T(S*center + translation) * R(rotation) * T(-S*center) * S * Hx * Hy,
// with Hx: (x, y) -> (x + shearX*y, y) and Hy: (x, y) -> (x, y + shearY*x); the general class sets
// its first two rows directly and leaves the components at their defaults. compose and inverse
// change only the two matrices; setParameters and changeResolutionLevel rebuild them from the
// parameters. Singular matrices are accepted: the inverse then holds values that are not finite.
class ZImageMatrix2DTransform : public ZImageTransform
{
public:
  // Identity matrices, default components, parameters (1, 0, 0, 0, 1, 0).
  ZImageMatrix2DTransform();

  using ZImageTransform::setParameters;
  // m00, m01, m02, m10, m11, m12: the first two rows of the matrix, row by row.
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  bool is2DTransform() const override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  // True exactly for 2-D matrix transforms of any class.
  bool canCompose(const ZImageTransform* tfm) const override;
  // matrix = matrix * tfm's matrix (tfm acts first); checks "tfm" and "m2dtfm".
  void compose(const ZImageTransform* tfm) override;
  // (x, y) becomes the first two entries of matrix * (x, y, 1), for every class.
  void transformCoordinates(double* inoutCoords) const final;
  // "translation: (tx, ty) scale: (sx, sy) rotation: r center: (cx, cy) shear: (hx, hy)\n"
  // "Affine Matrix:\n" and the matrix column by column, numbers in their shortest exact form.
  std::string toString() const override;
  std::unique_ptr<ZImageTransform> clone() const override;
  // A copy with matrix and inverseMatrix exchanged; parameters and components are kept.
  std::unique_ptr<ZImageTransform> inverse() const override;

  const Eigen::Matrix3d& matrix() const noexcept { return m_matrix; }
  const Eigen::Matrix3d& inverseMatrix() const noexcept { return m_inverseMatrix; }
  const Eigen::Vector2d& shear() const noexcept { return m_shear; }
  const Eigen::Vector2d& scale() const noexcept { return m_scale; }
  const Eigen::Vector2d& translation() const noexcept { return m_translation; }
  double rotation() const noexcept { return m_rotation; }
  // The rotation centre used by the last setParameters.
  const Eigen::Vector2d& center() const noexcept { return m_center; }

  // The first two rows of the forward matrix.
  detail::Affine2DCoefficients coefficients() const noexcept;

  // The rotation centre chosen by the caller (typically (width / 2, height / 2) of the image);
  // the rotating classes copy it into center() on setParameters.
  Eigen::Vector2d rotationCenter{0.0, 0.0};

protected:
  // Identity matrices and default components; rotationCenter is kept.
  void resetComponents();
  // matrix and inverseMatrix from the components.
  void buildMatrix();
  // Stores the values read as the parameter vector.
  void storeParameters(const double* para);

  Eigen::Matrix3d m_matrix;
  Eigen::Matrix3d m_inverseMatrix;
  Eigen::Vector2d m_shear{0.0, 0.0};
  Eigen::Vector2d m_scale{1.0, 1.0};
  Eigen::Vector2d m_translation{0.0, 0.0};
  double m_rotation = 0.0;
  Eigen::Vector2d m_center{0.0, 0.0};
};

// Parameter ty (default 0): a translation along y.
class ZImageYTranslation2DTransform : public ZImageMatrix2DTransform
{
public:
  ZImageYTranslation2DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

// Parameters tx, ty (default 0, 0).
class ZImageTranslation2DTransform : public ZImageMatrix2DTransform
{
public:
  ZImageTranslation2DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

// Parameters tx, ty, angle (default 0, 0, 0): p maps to R(angle) * (p - c) + c + (tx, ty) with c
// the rotationCenter.
class ZImageRigid2DTransform : public ZImageMatrix2DTransform
{
public:
  ZImageRigid2DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  // (1, 1, angle scale of rotationScaleFromSize).
  std::vector<double> parameterScales(const double* imageSize) const override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

// Parameters tx, ty, angle, scale (default 0, 0, 0, 1); the scale acts about the origin.
class ZImageSimilarity2DTransform : public ZImageMatrix2DTransform
{
public:
  ZImageSimilarity2DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  // (1, 1, angle scale, 4 / width).
  std::vector<double> parameterScales(const double* imageSize) const override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

// Parameters tx, ty, angle, scaleX, scaleY, shearX, shearY (default 0, 0, 0, 1, 1, 0, 0).
class ZImageAffine2DTransform : public ZImageMatrix2DTransform
{
public:
  ZImageAffine2DTransform();
  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  // (1, 1, angle scale, 4 / width, 4 / height, 4 / height, 4 / width).
  std::vector<double> parameterScales(const double* imageSize) const override;
  std::unique_ptr<ZImageTransform> clone() const override;
};

// Optimiser scales for an image of width x height: the angle by which a point at the mean
// distance of the rectangle's points from its centre moves along a chord of one voxel,
// |2 asin(6 w h / D)|, and 4/w, 4/h, 4/h, 4/w for scaleX, scaleY, shearX and shearY. Only the
// non-null outputs are written. A 1 x 1 image gives NaN for the angle, a zero extent values that
// are not finite; nothing is reported.
void rotationScaleFromSize(double width, double height, double* angleScale, double* scaleXScale, double* scaleYScale,
                           double* shearXScale, double* shearYScale);

}  // namespace vorn
