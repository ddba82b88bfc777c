/*
 * Holds a 2-D affine map as a 3x3 matrix paired with its inverse. Each setParameters first resets
 * the components; the subclasses then fill in those they expose and call buildMatrix, while the
 * general class writes the matrix entries itself. storeParameters comes last and records the
 * vector just applied. rotationScaleFromSize supplies the step sizes that the rotating subclasses
 * report through parameterScales.
 */
#include "img/transform/zimagematrix2dtransform.h"

#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/transform/zimagematrix_p.h"

namespace vorn {

namespace {

Eigen::Matrix3d translationMatrix(double x, double y)
{
  Eigen::Matrix3d m;
  m << 1.0, 0.0, x, 0.0, 1.0, y, 0.0, 0.0, 1.0;
  return m;
}

// The affine inverse: the 2x2 block by its closed form, the translation column -A^-1 * b; the
// input's last row is ignored and a zero determinant gives values that are not finite.
Eigen::Matrix3d affineInverse(const Eigen::Matrix3d& m)
{
  const double a00 = m(0, 0), a01 = m(0, 1), a10 = m(1, 0), a11 = m(1, 1);
  const double b0 = m(0, 2), b1 = m(1, 2);
  // For scale 2 and translation (3, 5) det is 4 and inv 0.25, so the diagonal becomes 0.5 and the
  // translation (-1.5, -2.5): x = 1 maps to 5 and back to 1.
  const double det = a00 * a11 - a10 * a01;
  const double inv = 1.0 / det;
  const double i00 = inv * a11, i01 = inv * -a01, i10 = inv * -a10, i11 = inv * a00;
  Eigen::Matrix3d r;
  r << i00, i01, -(i00 * b0 + i01 * b1), i10, i11, -(i10 * b0 + i11 * b1), 0.0, 0.0, 1.0;
  return r;
}

}  // namespace

// Eigen leaves a default-constructed fixed-size matrix uninitialised, so the identities are set
// here; the subclass constructors rely on this and replace only the parameter vector.
ZImageMatrix2DTransform::ZImageMatrix2DTransform()
  : m_matrix(Eigen::Matrix3d::Identity())
  , m_inverseMatrix(Eigen::Matrix3d::Identity())
{
  m_parameters = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
}

std::size_t ZImageMatrix2DTransform::numParameters() const
{
  return 6;
}

void ZImageMatrix2DTransform::setParameters(const double* para)
{
  resetComponents();
  m_matrix << para[0], para[1], para[2], para[3], para[4], para[5], 0.0, 0.0, 1.0;
  m_inverseMatrix = affineInverse(m_matrix);
  storeParameters(para);
}

bool ZImageMatrix2DTransform::is2DTransform() const
{
  return true;
}

void ZImageMatrix2DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  // Entries 2 and 5 are m02 and m12, the translation; the 2x2 block is free of length units.
  detail::changeLevel(*this, fromLevel, toLevel, {2, 5});
}

bool ZImageMatrix2DTransform::canCompose(const ZImageTransform* tfm) const
{
  VORN_CHECK(tfm);
  // The cast accepts subclasses too, so a rigid transform can absorb an affine one: the product
  // lives in the matrix and need not fit the class's own parameters.
  return dynamic_cast<const ZImageMatrix2DTransform*>(tfm) != nullptr;
}

void ZImageMatrix2DTransform::compose(const ZImageTransform* tfm)
{
  VORN_CHECK(tfm);
  const auto* m2dtfm = dynamic_cast<const ZImageMatrix2DTransform*>(tfm);
  VORN_CHECK(m2dtfm);
  m_matrix = detail::product<3>(m_matrix, m2dtfm->m_matrix);
  // Inverting the product anew keeps the two matrices a pair; without it inverse() would return
  // the map from before the merge.
  m_inverseMatrix = affineInverse(m_matrix);
}

detail::Affine2DCoefficients ZImageMatrix2DTransform::coefficients() const noexcept
{
  const Eigen::Matrix3d& m = m_matrix;
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)};
}

void ZImageMatrix2DTransform::transformCoordinates(double* inoutCoords) const
{
  VORN_CHECK(inoutCoords);
  coefficients().apply(inoutCoords[0], inoutCoords[1], inoutCoords[0], inoutCoords[1]);
}

std::string ZImageMatrix2DTransform::toString() const
{
  // After compose or inverse the components printed here are still those of the last
  // setParameters; only the matrix text shows the current map.
  return fmt::format("translation: {} scale: {} rotation: {} center: {} shear: {}\nAffine Matrix:\n{}",
                     detail::tupleText(m_translation), detail::tupleText(m_scale), m_rotation,
                     detail::tupleText(m_center), detail::tupleText(m_shear), detail::matrixText<3>(m_matrix));
}

std::unique_ptr<ZImageTransform> ZImageMatrix2DTransform::clone() const
{
  return detail::cloneOf(*this);
}

std::unique_ptr<ZImageTransform> ZImageMatrix2DTransform::inverse() const
{
  std::unique_ptr<ZImageTransform> result = clone();
  auto& m = static_cast<ZImageMatrix2DTransform&>(*result);
  // Swapping needs no second inversion, and inverting twice brings back the exact matrix. For a
  // singular matrix the result's forward matrix is the one that is not finite.
  std::swap(m.m_matrix, m.m_inverseMatrix);
  return result;
}

void ZImageMatrix2DTransform::resetComponents()
{
  // Also discards whatever compose multiplied in, so setParameters never builds on an absorbed
  // transform.
  m_matrix.setIdentity();
  m_inverseMatrix.setIdentity();
  m_shear = {0.0, 0.0};
  m_scale = {1.0, 1.0};
  m_translation = {0.0, 0.0};
  m_rotation = 0.0;
  m_center = {0.0, 0.0};
}

void ZImageMatrix2DTransform::buildMatrix()
{
  // The pivot is the scaled centre because rotation follows scaling: centre (10, 20) with scale 2
  // turns about (20, 40). Without shear, the centre lands on (20, 40) plus the translation at any
  // angle.
  const double sx = m_scale[0] * m_center[0];
  const double sy = m_scale[1] * m_center[1];
  const double c = std::cos(m_rotation);
  const double s = std::sin(m_rotation);
  Eigen::Matrix3d rotation;
  rotation << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
  Eigen::Matrix3d scaling;
  scaling << m_scale[0], 0.0, 0.0, 0.0, m_scale[1], 0.0, 0.0, 0.0, 1.0;
  Eigen::Matrix3d shearX;
  shearX << 1.0, m_shear[0], 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0;
  Eigen::Matrix3d shearY;
  shearY << 1.0, 0.0, 0.0, m_shear[1], 1.0, 0.0, 0.0, 0.0, 1.0;
  using detail::product;
  // The rightmost factor acts first: with both shears 1, (1, 0) becomes (1, 1) under shearY, then
  // (2, 1) under shearX; the other order would give (1, 1). Shears and rotation have determinant
  // 1, so the matrix is singular only when a scale is 0.
  m_matrix = product<3>(
    product<3>(
      product<3>(product<3>(product<3>(translationMatrix(sx + m_translation[0], sy + m_translation[1]), rotation),
                            translationMatrix(-sx, -sy)),
                 scaling),
      shearX),
    shearY);
  m_inverseMatrix = affineInverse(m_matrix);
}

void ZImageMatrix2DTransform::storeParameters(const double* para)
{
  // numParameters is virtual, so the count follows the object's class: 6 for the general matrix, 7
  // for the affine subclass.
  detail::storeParameters(m_parameters, para, numParameters());
}

// Y-translation.

ZImageYTranslation2DTransform::ZImageYTranslation2DTransform()
{
  m_parameters = {0.0};
}

std::size_t ZImageYTranslation2DTransform::numParameters() const
{
  return 1;
}

void ZImageYTranslation2DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {0.0, para[0]};
  buildMatrix();
  storeParameters(para);
}

void ZImageYTranslation2DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  detail::changeLevel(*this, fromLevel, toLevel, {0});
}

std::unique_ptr<ZImageTransform> ZImageYTranslation2DTransform::clone() const
{
  return detail::cloneOf(*this);
}

// Translation.

ZImageTranslation2DTransform::ZImageTranslation2DTransform()
{
  m_parameters = {0.0, 0.0};
}

std::size_t ZImageTranslation2DTransform::numParameters() const
{
  return 2;
}

void ZImageTranslation2DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {para[0], para[1]};
  buildMatrix();
  storeParameters(para);
}

void ZImageTranslation2DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  detail::changeLevel(*this, fromLevel, toLevel, {0, 1});
}

std::unique_ptr<ZImageTransform> ZImageTranslation2DTransform::clone() const
{
  return detail::cloneOf(*this);
}

// Rigid.

ZImageRigid2DTransform::ZImageRigid2DTransform()
{
  m_parameters = {0.0, 0.0, 0.0};
}

std::size_t ZImageRigid2DTransform::numParameters() const
{
  return 3;
}

void ZImageRigid2DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {para[0], para[1]};
  m_rotation = para[2];
  // rotationCenter has to be set before this call; a later change takes effect only at the next
  // setParameters.
  m_center = rotationCenter;
  buildMatrix();
  storeParameters(para);
}

void ZImageRigid2DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  // Only the two shifts are lengths; the angle at index 2 does not depend on the resolution.
  detail::changeLevel(*this, fromLevel, toLevel, {0, 1});
}

std::vector<double> ZImageRigid2DTransform::parameterScales(const double* imageSize) const
{
  std::vector<double> scales(numParameters(), 1.0);
  rotationScaleFromSize(imageSize[0], imageSize[1], &scales[2], nullptr, nullptr, nullptr, nullptr);
  return scales;
}

std::unique_ptr<ZImageTransform> ZImageRigid2DTransform::clone() const
{
  return detail::cloneOf(*this);
}

// Similarity.

ZImageSimilarity2DTransform::ZImageSimilarity2DTransform()
{
  m_parameters = {0.0, 0.0, 0.0, 1.0};
}

std::size_t ZImageSimilarity2DTransform::numParameters() const
{
  return 4;
}

void ZImageSimilarity2DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {para[0], para[1]};
  m_rotation = para[2];
  m_center = rotationCenter;
  m_scale = {para[3], para[3]};
  buildMatrix();
  storeParameters(para);
}

void ZImageSimilarity2DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  detail::changeLevel(*this, fromLevel, toLevel, {0, 1});
}

std::vector<double> ZImageSimilarity2DTransform::parameterScales(const double* imageSize) const
{
  std::vector<double> scales(numParameters(), 1.0);
  // The one scale factor takes its step from the width, and the height enters only the angle: for
  // 512 x 256 scales[3] is 4 / 512 = 0.0078125.
  rotationScaleFromSize(imageSize[0], imageSize[1], &scales[2], &scales[3], nullptr, nullptr, nullptr);
  return scales;
}

std::unique_ptr<ZImageTransform> ZImageSimilarity2DTransform::clone() const
{
  return detail::cloneOf(*this);
}

// Affine.

ZImageAffine2DTransform::ZImageAffine2DTransform()
{
  m_parameters = {0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0};
}

std::size_t ZImageAffine2DTransform::numParameters() const
{
  return 7;
}

void ZImageAffine2DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {para[0], para[1]};
  m_rotation = para[2];
  m_center = rotationCenter;
  // The identity needs 1 in para[3] and para[4]; an all-zero vector collapses the plane to one
  // point and leaves no finite inverse.
  m_scale = {para[3], para[4]};
  m_shear = {para[5], para[6]};
  buildMatrix();
  storeParameters(para);
}

void ZImageAffine2DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  detail::changeLevel(*this, fromLevel, toLevel, {0, 1});
}

std::vector<double> ZImageAffine2DTransform::parameterScales(const double* imageSize) const
{
  std::vector<double> scales(numParameters(), 1.0);
  rotationScaleFromSize(imageSize[0], imageSize[1], &scales[2], &scales[3], &scales[4], &scales[5], &scales[6]);
  return scales;
}

std::unique_ptr<ZImageTransform> ZImageAffine2DTransform::clone() const
{
  return detail::cloneOf(*this);
}

void rotationScaleFromSize(double width, double height, double* angleScale, double* scaleXScale, double* scaleYScale,
                           double* shearXScale, double* shearYScale)
{
  const double w = width;
  const double h = height;
  const double a = std::atan(h / w);
  if (angleScale) {
    constexpr double pi = std::numbers::pi;
    const double b = pi / 2.0 - a;
    const double cb = std::cos(b);
    const double ca = std::cos(a);
    // Each bracket is twice the integral of sec^3 from 0 to b or a, so d / (12 w h) is the mean
    // distance from the centre. At 100 x 100 that is about 38.3, and the angle comes to about
    // 0.0261 radians.
    const double d = (std::log(std::abs(std::tan(pi / 2.0 - a / 2.0))) + std::sin(b) / (cb * cb)) * (h * h * h) +
                     (std::log(std::abs(std::tan(a / 2.0 + pi / 4.0))) + std::sin(a) / (ca * ca)) * (w * w * w);
    *angleScale = std::abs(2.0 * std::asin(6.0 * w * h / d));
  }
  // Points lie on average a quarter of the extent from the centre line, hence the 4: a scaleX step
  // of 4 / w moves a point at x = w / 4 by one pixel.
  if (scaleXScale)
    *scaleXScale = 4.0 / w;
  if (scaleYScale)
    *scaleYScale = 4.0 / h;
  // The extents change places for the shears, since shearX moves x in proportion to y: at y = h /
  // 4 a step of 4 / h is one pixel.
  if (shearXScale)
    *shearXScale = 4.0 / h;
  if (shearYScale)
    *shearYScale = 4.0 / w;
}

}  // namespace vorn
