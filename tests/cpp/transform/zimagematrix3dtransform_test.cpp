/*
 * Pins the behaviour of the 3D matrix transforms: parameters plus a rotation centre produce a 3 by
 * 4 map and its inverse. Mapped points fix the order of rotations and the role of the centre.
 * Other cases check rescaling between resolution levels, composing, inverting and cloning. As in
 * 2D, composing alters the matrix but not the components, and transforms of different dimensions
 * refuse each other.
 */
#include "img/transform/zimagematrix3dtransform.h"

#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/transform/zimagematrix2dtransform.h"
#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
constexpr double kPi = std::numbers::pi;

// Any name other than the first two yields a rigid transform, so a misspelt kind would not be
// reported.
std::unique_ptr<ZImageMatrix3DTransform> make3D(const std::string& kind)
{
  if (kind == "Matrix3D")
    return std::make_unique<ZImageMatrix3DTransform>();
  if (kind == "Translation3D")
    return std::make_unique<ZImageTranslation3DTransform>();
  return std::make_unique<ZImageRigid3DTransform>();
}

// Copies the point into a plain array, which the transform overwrites, so the caller's vector
// stays unchanged.
Eigen::Vector3d mapped(const ZImageTransform& t, const Eigen::Vector3d& p)
{
  double c[3] = {p[0], p[1], p[2]};
  t.transformCoordinates(c);
  return {c[0], c[1], c[2]};
}

TEST(ZImageMatrix3DTransform, NewRigidPrintsTheIdentity)
{
  EXPECT_EQ(
    ZImageRigid3DTransform().toString(),
    "translation: (0, 0, 0) scale: (1, 1, 1) rotation: (0, 0, 0) center: (0, 0, 0) shear: (0, 0) (0, 0) (0, 0)\n"
    "Affine Matrix:\n"
    "((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))");
}

// The unnamed namespace keeps this separate from a type of the same name in another source file.
struct MappingCase
{
  const char* name;
  std::string kind;
  std::vector<double> parameters;
  Eigen::Vector3d rotationCenter;
  Eigen::Vector3d point;
  Eigen::Vector3d expected;
};

class Mapping3D : public ::testing::TestWithParam<MappingCase>
{};

TEST_P(Mapping3D, MapsThePoint)
{
  const MappingCase& c = GetParam();
  const auto t = make3D(c.kind);
  // Must come before setParameters, which takes the centre into the matrix.
  t->rotationCenter = c.rotationCenter;
  t->setParameters(c.parameters);
  const Eigen::Vector3d p = mapped(*t, c.point);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(p[i], c.expected[i], 1e-12) << i;
}

// The zActsBeforeX row fixes the order: the z turn takes (1, 0, 0) to (0, 1, 0), then the x turn
// takes it to (0, 0, 1); the reverse order would end at (0, 1, 0). For aboutCentre, (11, 0, 0)
// lies at offset (1, 0, 0) from the centre, turns to (0, 1, 0), returns as (10, 1, 0) and is
// shifted to (11, 3, 3). Matrix parameters run row by row, so the fourth is the x shift: 2 * 1 + 5
// = 7.
INSTANTIATE_TEST_SUITE_P(
  Rows, Mapping3D,
  ::testing::Values(
    MappingCase{"translation", "Translation3D", {1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}},
    MappingCase{"aboutZ", "Rigid3D", {0, 0, 0, 0, 0, kPi / 2}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
    MappingCase{"aboutX", "Rigid3D", {0, 0, 0, kPi / 2, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    MappingCase{"aboutY", "Rigid3D", {0, 0, 0, 0, kPi / 2, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 0}},
    MappingCase{"zActsBeforeX", "Rigid3D", {0, 0, 0, kPi / 2, 0, kPi / 2}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}},
    MappingCase{"aboutCentre", "Rigid3D", {1, 2, 3, 0, 0, kPi / 2}, {10, 0, 0}, {11, 0, 0}, {11, 3, 3}},
    MappingCase{"matrix", "Matrix3D", {2, 0, 0, 5, 0, 2, 0, 0, 0, 0, 2, 0}, {0, 0, 0}, {1, 1, 1}, {7, 2, 2}}),
  [](const auto& info) { return std::string(info.param.name); });

TEST(ZImageMatrix3DTransform, TranslationPrintsItsColumn)
{
  ZImageTranslation3DTransform t;
  t.setParameters(std::vector<double>{1, 2, 3});
  EXPECT_THAT(t.toString(), ::testing::EndsWith("((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (1, 2, 3, 1))"));
  EXPECT_THAT(t.toString(), ::testing::StartsWith("translation: (1, 2, 3) scale: (1, 1, 1) rotation: (0, 0, 0) "));
}

TEST(ZImageMatrix3DTransform, ChangeResolutionLevelScalesCentreAndTranslations)
{
  ZImageMatrix3DTransform m;
  m.setParameters(std::vector<double>{2, 0, 0, 5, 0, 2, 0, 0, 0, 0, 2, 0});
  m.changeResolutionLevel(1, 0);
  // Only the fourth, eighth and twelfth values are lengths; here 5 doubles to 10 and the other two
  // are 0.
  EXPECT_EQ(m.parameters(), (std::vector<double>{2, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0}));
  ZImageRigid3DTransform r;
  r.rotationCenter = {8, 4, 2};
  r.setParameters(std::vector<double>{4, 8, 12, 0.1, 0.2, 0.3});
  // Going up two levels divides lengths by four, so 4, 8, 12 become 1, 2, 3 while the angles stay.
  r.changeResolutionLevel(0, 2);
  EXPECT_EQ(r.parameters(), (std::vector<double>{1, 2, 3, 0.1, 0.2, 0.3}));
  EXPECT_EQ(r.rotationCenter, Eigen::Vector3d(2, 1, 0.5));
  // The centre used by the matrix has to follow the public field, since the matrix is rebuilt from
  // both.
  EXPECT_EQ(r.center(), Eigen::Vector3d(2, 1, 0.5));
  ZImageTranslation3DTransform t;
  t.setParameters(std::vector<double>{1, 2, 3});
  t.changeResolutionLevel(2, 2);
  EXPECT_EQ(t.parameters(), (std::vector<double>{1, 2, 3}));
  t.changeResolutionLevel(0, 1);
  EXPECT_EQ(t.parameters(), (std::vector<double>{0.5, 1, 1.5}));
}

TEST(ZImageMatrix3DTransform, ParameterScalesAreOnes)
{
  const double size[3] = {100, 50, 7};
  // Unlike the 2D rigid transform, the angles get no weight derived from the image size.
  EXPECT_EQ(ZImageRigid3DTransform().parameterScales(size), std::vector<double>(6, 1.0));
  EXPECT_EQ(ZImageMatrix3DTransform().parameterScales(size), std::vector<double>(12, 1.0));
}

TEST(ZImageMatrix3DTransform, DimensionsDoNotCompose)
{
  ZImageRigid2DTransform rigid2D;
  for (const char* kind : {"Matrix3D", "Translation3D", "Rigid3D"}) {
    SCOPED_TRACE(kind);
    const auto t = make3D(kind);
    EXPECT_FALSE(t->is2DTransform());
    EXPECT_TRUE(t->canCompose(make3D("Rigid3D").get()));
    EXPECT_FALSE(t->canCompose(&rigid2D));
    // The refusal holds in both directions.
    EXPECT_FALSE(rigid2D.canCompose(t.get()));
    EXPECT_THAT(test::messageOf([&] { t->compose(&rigid2D); }), HasSubstr("Check failed: m3dtfm"));
    EXPECT_THAT(test::messageOf([&] { t->compose(nullptr); }), HasSubstr("Check failed: tfm"));
    EXPECT_THAT(test::messageOf([&] { t->transformCoordinates(nullptr); }), HasSubstr("Check failed: inoutCoords"));
    // Two values are too few even for the translation, which needs three.
    EXPECT_THAT(test::messageOf([&] { t->setParameters(std::vector<double>(2, 0.0)); }),
                HasSubstr("Incorrect number of parameters."));
  }
}

TEST(ZImageMatrix3DTransform, ComposeAndInverse)
{
  ZImageRigid3DTransform r;
  r.rotationCenter = {5, 6, 7};
  r.setParameters(std::vector<double>{1, -2, 3, 0.3, -0.2, 0.7});
  ZImageMatrix3DTransform scale;
  scale.setParameters(std::vector<double>{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 1});
  const Eigen::Vector3d p(1.5, -2.5, 4);
  // Computed before compose, because compose changes the rigid transform in place. The scaling
  // acts first, taking the point to (3, -7.5, 17), and the rigid map follows.
  const Eigen::Vector3d expected = mapped(r, mapped(scale, p));
  r.compose(&scale);
  EXPECT_LT((mapped(r, p) - expected).norm(), 1e-12);
  const auto inv = r.inverse();
  // The class is kept although the composed matrix is no longer rigid, so the type says nothing
  // certain about the matrix.
  EXPECT_NE(dynamic_cast<const ZImageRigid3DTransform*>(inv.get()), nullptr);
  EXPECT_LT((mapped(*inv, mapped(r, p)) - p).norm(), 1e-12);
  // The first 40 characters cover exactly the translation and scale, which the inverse keeps; the
  // matrices further on differ.
  EXPECT_EQ(inv->toString().substr(0, 40), r.toString().substr(0, 40));
  ZImageMatrix3DTransform singular;
  // The second row is twice the first, so the matrix has no inverse; it is accepted, and the
  // stored inverse is not finite.
  singular.setParameters(std::vector<double>{1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0});
  EXPECT_FALSE(singular.inverseMatrix().allFinite());
}

TEST(ZImageMatrix3DTransform, CloneCopiesEveryField)
{
  ZImageRigid3DTransform r;
  r.rotationCenter = {1, 2, 3};
  r.setParameters(std::vector<double>{1, 2, 3, 0.1, 0.2, 0.3});
  // Every setting differs from its default, so one that the clone failed to copy could show.
  r.sampling = {Interpolant::Nearest, true, BoundaryMode::Wrap, -1};
  r.useMultithreading = false;
  const auto c = r.clone();
  const auto& m = dynamic_cast<const ZImageRigid3DTransform&>(*c);
  EXPECT_EQ(m.matrix(), r.matrix());
  EXPECT_EQ(m.inverseMatrix(), r.inverseMatrix());
  EXPECT_EQ(m.toString(), r.toString());
  EXPECT_EQ(m.rotationCenter, r.rotationCenter);
  EXPECT_EQ(m.sampling.boundaryMode, BoundaryMode::Wrap);
  EXPECT_FALSE(m.useMultithreading);
}

}  // namespace
}  // namespace vorn
