/*
 * Keeps a forward and an inverse 4x4 matrix for affine maps of 3-D points. The general class
 * writes its matrix from 12 values, while the translation and rigid classes fill components that
 * buildMatrix multiplies out. Each setParameters resets, fills, computes both matrices and then
 * stores the parameters. The inverse is recomputed whenever the forward matrix is built or
 * composed, and points are mapped through coefficients().
 */
#include "img/transform/zimagematrix3dtransform.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/transform/zimagematrix_p.h"

namespace vorn {

namespace {

Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& t)
{
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 3) = t[0];
  m(1, 3) = t[1];
  m(2, 3) = t[2];
  return m;
}

// The affine inverse: adj(A) / det(A) for the 3x3 block, det expanded along the first row, and
// the translation column -A^-1 * b; the input's last row is ignored.
Eigen::Matrix4d affineInverse(const Eigen::Matrix4d& m)
{
  // Cofactor C(i, j) = (-1)^(i + j) times the minor without row i and column j.
  double c[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // The rows left after dropping row i, in ascending order as the sign rule requires: i = 0
      // gives 1 and 2, i = 1 gives 0 and 2, i = 2 gives 0 and 1.
      const int r0 = i == 0 ? 1 : 0, r1 = i == 2 ? 1 : 2;
      const int c0 = j == 0 ? 1 : 0, c1 = j == 2 ? 1 : 2;
      const double minor = m(r0, c0) * m(r1, c1) - m(r0, c1) * m(r1, c0);
      c[i][j] = (i + j) % 2 == 0 ? minor : -minor;
    }
  const double det = m(0, 0) * c[0][0] + m(0, 1) * c[0][1] + m(0, 2) * c[0][2];
  Eigen::Matrix4d r = Eigen::Matrix4d::Zero();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r(i, j) = c[j][i] / det;  // the adjugate is the transposed cofactor matrix
  // Must follow the loop above, as it reads the finished 3x3 block. For 2x + 6, r(0, 0) is 0.5 and
  // r(0, 3) is -3.
  for (int i = 0; i < 3; ++i)
    r(i, 3) = -(r(i, 0) * m(0, 3) + r(i, 1) * m(1, 3) + r(i, 2) * m(2, 3));
  r(3, 3) = 1.0;
  return r;
}

}  // namespace

ZImageMatrix3DTransform::ZImageMatrix3DTransform()
  : m_matrix(Eigen::Matrix4d::Identity())
  , m_inverseMatrix(Eigen::Matrix4d::Identity())
{
  m_parameters = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0};
}

std::size_t ZImageMatrix3DTransform::numParameters() const
{
  return 12;
}

void ZImageMatrix3DTransform::setParameters(const double* para)
{
  // para may point into m_parameters, which the reset leaves alone and which is replaced only at
  // the end.
  resetComponents();
  m_matrix << para[0], para[1], para[2], para[3], para[4], para[5], para[6], para[7], para[8], para[9], para[10],
    para[11], 0.0, 0.0, 0.0, 1.0;
  m_inverseMatrix = affineInverse(m_matrix);
  storeParameters(para);
}

bool ZImageMatrix3DTransform::is2DTransform() const
{
  return false;
}

void ZImageMatrix3DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  // These indices are the translation column. Going from level 0 to 2 multiplies by 0.25, so an
  // offset of 8 becomes 2.
  detail::changeLevel(*this, fromLevel, toLevel, {3, 7, 11});
}

bool ZImageMatrix3DTransform::canCompose(const ZImageTransform* tfm) const
{
  VORN_CHECK(tfm);
  return dynamic_cast<const ZImageMatrix3DTransform*>(tfm) != nullptr;
}

void ZImageMatrix3DTransform::compose(const ZImageTransform* tfm)
{
  VORN_CHECK(tfm);
  const auto* m3dtfm = dynamic_cast<const ZImageMatrix3DTransform*>(tfm);
  VORN_CHECK(m3dtfm);
  // The product is formed in a separate matrix before assignment, so tfm may be this object. If
  // this adds 1 and tfm doubles, x = 3 gives 7.
  m_matrix = detail::product<4>(m_matrix, m3dtfm->m_matrix);
  m_inverseMatrix = affineInverse(m_matrix);
}

detail::Affine3DCoefficients ZImageMatrix3DTransform::coefficients() const noexcept
{
  const Eigen::Matrix4d& m = m_matrix;
  return {m(0, 0), m(0, 1), m(0, 2), m(0, 3), m(1, 0), m(1, 1), m(1, 2), m(1, 3), m(2, 0), m(2, 1), m(2, 2), m(2, 3)};
}

void ZImageMatrix3DTransform::transformCoordinates(double* inoutCoords) const
{
  VORN_CHECK(inoutCoords);
  double* p = inoutCoords;
  // apply takes its inputs by value, so writing the results over them is fine.
  coefficients().apply(p[0], p[1], p[2], p[0], p[1], p[2]);
}

std::string ZImageMatrix3DTransform::toString() const
{
  return fmt::format("translation: {} scale: {} rotation: {} center: {} shear: {} {} {}\nAffine Matrix:\n{}",
                     detail::tupleText(m_translation), detail::tupleText(m_scale), detail::tupleText(m_rotation),
                     detail::tupleText(m_center), detail::tupleText(m_shear[0]), detail::tupleText(m_shear[1]),
                     detail::tupleText(m_shear[2]), detail::matrixText<4>(m_matrix));
}

std::unique_ptr<ZImageTransform> ZImageMatrix3DTransform::clone() const
{
  return detail::cloneOf(*this);
}

std::unique_ptr<ZImageTransform> ZImageMatrix3DTransform::inverse() const
{
  // clone is virtual, so the result keeps this object's class.
  std::unique_ptr<ZImageTransform> result = clone();
  auto& m = static_cast<ZImageMatrix3DTransform&>(*result);
  std::swap(m.m_matrix, m.m_inverseMatrix);
  return result;
}

// Does not touch rotationCenter, which the rigid class copies into m_center after this call.
void ZImageMatrix3DTransform::resetComponents()
{
  m_matrix.setIdentity();
  m_inverseMatrix.setIdentity();
  for (Eigen::Vector2d& s : m_shear)
    s = {0.0, 0.0};
  m_scale = {1.0, 1.0, 1.0};
  m_translation = {0.0, 0.0, 0.0};
  m_center = {0.0, 0.0, 0.0};
  m_rotation = {0.0, 0.0, 0.0};
}

void ZImageMatrix3DTransform::buildMatrix()
{
  // Scaling acts first on a point, so the centre must be scaled too before it is subtracted.
  const Eigen::Vector3d sc(m_scale[0] * m_center[0], m_scale[1] * m_center[1], m_scale[2] * m_center[2]);
  const double ca = std::cos(m_rotation[0]), sa = std::sin(m_rotation[0]);
  const double cb = std::cos(m_rotation[1]), sb = std::sin(m_rotation[1]);
  const double cg = std::cos(m_rotation[2]), sg = std::sin(m_rotation[2]);
  Eigen::Matrix4d rx, ry, rz, scaling;
  rx << 1.0, 0.0, 0.0, 0.0, 0.0, ca, -sa, 0.0, 0.0, sa, ca, 0.0, 0.0, 0.0, 0.0, 1.0;
  ry << cb, 0.0, sb, 0.0, 0.0, 1.0, 0.0, 0.0, -sb, 0.0, cb, 0.0, 0.0, 0.0, 0.0, 1.0;
  rz << cg, -sg, 0.0, 0.0, sg, cg, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
  scaling = Eigen::Matrix4d::Identity();
  scaling(0, 0) = m_scale[0];
  scaling(1, 1) = m_scale[1];
  scaling(2, 2) = m_scale[2];
  // Adds the centre back with the translation. With unit scale, centre (10, 0, 0), no translation
  // and a quarter turn about z, (11, 0, 0) ends at (10, 1, 0).
  const Eigen::Vector3d forward(sc[0] + m_translation[0], sc[1] + m_translation[1], sc[2] + m_translation[2]);
  using detail::product;
  m_matrix = product<4>(
    product<4>(product<4>(product<4>(product<4>(translationMatrix(forward), rx), ry), rz), translationMatrix(-sc)),
    scaling);
  m_inverseMatrix = affineInverse(m_matrix);
}

void ZImageMatrix3DTransform::storeParameters(const double* para)
{
  // numParameters is virtual, so this reads 12, 3 or 6 values depending on the object's class.
  detail::storeParameters(m_parameters, para, numParameters());
}

// Translation.

ZImageTranslation3DTransform::ZImageTranslation3DTransform()
{
  // Replaces the base constructor's 12 values; zero offsets already match its identity matrices.
  m_parameters = {0.0, 0.0, 0.0};
}

std::size_t ZImageTranslation3DTransform::numParameters() const
{
  return 3;
}

void ZImageTranslation3DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {para[0], para[1], para[2]};
  buildMatrix();
  storeParameters(para);
}

void ZImageTranslation3DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  detail::changeLevel(*this, fromLevel, toLevel, {0, 1, 2});
}

std::unique_ptr<ZImageTransform> ZImageTranslation3DTransform::clone() const
{
  return detail::cloneOf(*this);
}

// Rigid.

ZImageRigid3DTransform::ZImageRigid3DTransform()
{
  m_parameters = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
}

std::size_t ZImageRigid3DTransform::numParameters() const
{
  return 6;
}

void ZImageRigid3DTransform::setParameters(const double* para)
{
  resetComponents();
  m_translation = {para[0], para[1], para[2]};
  m_rotation = {para[3], para[4], para[5]};
  // A changed rotationCenter reaches the matrices only here, at the next setParameters.
  m_center = rotationCenter;
  buildMatrix();
  storeParameters(para);
}

void ZImageRigid3DTransform::changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel)
{
  // The angles at 3 to 5 keep their values; rotationCenter is scaled before the rebuild, so the
  // new matrix turns about the scaled centre.
  detail::changeLevel(*this, fromLevel, toLevel, {0, 1, 2});
}

std::unique_ptr<ZImageTransform> ZImageRigid3DTransform::clone() const
{
  return detail::cloneOf(*this);
}

}  // namespace vorn
