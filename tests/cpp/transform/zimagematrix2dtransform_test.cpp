/*
 * Pins the behaviour of the 2D matrix transforms: parameters and a rotation centre go in, and
 * setParameters builds the matrix and its inverse from them. Compose and inverse then change the
 * matrices directly and leave the parameters and printed components as they were, so the two can
 * disagree until the next setParameters or level change rebuilds the matrix. The cases therefore
 * check mapped points, matrices, parameters and text separately. Several loop over a shared list
 * of kind names, so that one rule is checked on all the listed classes.
 */
#include "img/transform/zimagematrix2dtransform.h"

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/transformkinds.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
constexpr double kPi = std::numbers::pi;

// Works on a local array because the transform writes its result over the input.
std::vector<double> mapped(const ZImageTransform& t, double x, double y)
{
  double p[2] = {x, y};
  t.transformCoordinates(p);
  return {p[0], p[1]};
}

TEST(ZImageMatrix2DTransform, NewRigidPrintsTheIdentity)
{
  EXPECT_EQ(ZImageRigid2DTransform().toString(),
            "translation: (0, 0) scale: (1, 1) rotation: 0 center: (0, 0) shear: (0, 0)\n"
            "Affine Matrix:\n"
            "((1, 0, 0), (0, 1, 0), (0, 0, 1))");
}

TEST(ZImageMatrix2DTransform, ClassesHaveTheirParametersAndDefaults)
{
  // Rows are matched by index to the kind list, so the order and number here must follow that
  // list; a seventh kind would read past the end.
  const std::vector<std::vector<double>> defaults = {{1, 0, 0, 0, 1, 0}, {0},          {0, 0},
                                                     {0, 0, 0},          {0, 0, 0, 1}, {0, 0, 0, 1, 1, 0, 0}};
  for (std::size_t i = 0; i < test::kTransformKinds2D.size(); ++i) {
    SCOPED_TRACE(test::kTransformKinds2D[i]);
    const auto t = test::make2DTransform(test::kTransformKinds2D[i]);
    EXPECT_EQ(t->parameters(), defaults[i]);
    EXPECT_EQ(t->numParameters(), defaults[i].size());
    EXPECT_TRUE(t->is2DTransform());
    // Checked before setParameters is called, so a newly built object must already hold valid
    // matrices.
    EXPECT_EQ(t->matrix(), Eigen::Matrix3d::Identity());
    EXPECT_EQ(t->inverseMatrix(), Eigen::Matrix3d::Identity());
    EXPECT_EQ(t->sampling.interpolant, Interpolant::Cubic);
    EXPECT_FALSE(t->sampling.outsideToFill);
    EXPECT_EQ(t->sampling.boundaryMode, BoundaryMode::Constant);
    EXPECT_EQ(t->sampling.fillValue, 0.0);
    EXPECT_TRUE(t->useMultithreading);
    // The default parameters describe the identity.
    t->setParameters(defaults[i]);
    EXPECT_EQ(t->matrix(), Eigen::Matrix3d::Identity());
  }
}

struct MappingCase
{
  // Used as the suffix of the generated test name, so it must be unique within the table and made
  // of characters gtest accepts there.
  const char* name;
  std::string kind;
  std::vector<double> parameters;
  Eigen::Vector2d rotationCenter;
  Eigen::Vector2d point;
  Eigen::Vector2d expected;
};

class Mapping2D : public ::testing::TestWithParam<MappingCase>
{};

TEST_P(Mapping2D, MapsThePoint)
{
  const MappingCase& c = GetParam();
  const auto t = test::make2DTransform(c.kind);
  // Set before the parameters, since a centre assigned afterwards would not reach the matrix.
  t->rotationCenter = c.rotationCenter;
  t->setParameters(c.parameters);
  const std::vector<double> p = mapped(*t, c.point[0], c.point[1]);
  EXPECT_NEAR(p[0], c.expected[0], 1e-12);
  EXPECT_NEAR(p[1], c.expected[1], 1e-12);
}

// The quarter turn about (50, 50) takes (60, 50), offset (10, 0), to offset (0, 10), hence (50,
// 60); the translation (1, 2) is added after that, giving (51, 62). The similarity row shows that
// scaling ignores the centre: (10, 0) doubles to (20, 0) though it is the centre itself. Shear x
// adds 0.5 times y to x, so (0, 2) becomes (1, 2). Matrix parameters run row by row, with the
// translation third and sixth.
INSTANTIATE_TEST_SUITE_P(
  Rows, Mapping2D,
  ::testing::Values(MappingCase{"translation", "Translation2D", {5, 7}, {0, 0}, {1, 2}, {6, 9}},
                    MappingCase{"matrix", "Matrix2D", {1, 0, 3, 0, 1, 4}, {0, 0}, {0, 0}, {3, 4}},
                    MappingCase{"rigidQuarterTurn", "Rigid2D", {0, 0, kPi / 2}, {50, 50}, {60, 50}, {50, 60}},
                    MappingCase{"rigidQuarterTurnShifted", "Rigid2D", {1, 2, kPi / 2}, {50, 50}, {60, 50}, {51, 62}},
                    MappingCase{"similarityScalesAboutOrigin", "Similarity2D", {0, 0, 0, 2}, {10, 0}, {10, 0}, {20, 0}},
                    MappingCase{"affineShearX", "Affine2D", {0, 0, 0, 1, 1, 0.5, 0}, {0, 0}, {0, 2}, {1, 2}},
                    MappingCase{"affineShearY", "Affine2D", {0, 0, 0, 1, 1, 0, 0.5}, {0, 0}, {2, 0}, {2, 1}},
                    MappingCase{"yTranslation", "YTranslation2D", {3}, {0, 0}, {4, 5}, {4, 8}},
                    // The rotation centre is taken at setParameters: a later change has no effect until then.
                    MappingCase{"rigidIdentityParameters", "Rigid2D", {0, 0, 0}, {50, 50}, {3, 4}, {3, 4}}),
  [](const auto& info) { return std::string(info.param.name); });

TEST(ZImageMatrix2DTransform, PrintsComponentsAndMatrixInShortestForm)
{
  ZImageTranslation2DTransform translation;
  translation.setParameters(std::vector<double>{5, 7});
  // The matrix is printed transposed, so the translation shows up as the last row and not as the
  // last column.
  EXPECT_EQ(translation.toString(), "translation: (5, 7) scale: (1, 1) rotation: 0 center: (0, 0) shear: (0, 0)\n"
                                    "Affine Matrix:\n((1, 0, 0), (0, 1, 0), (5, 7, 1))");
  ZImageMatrix2DTransform matrix;
  matrix.setParameters(std::vector<double>{1, 0, 3, 0, 1, 4});
  // Matrix parameters are not split into components: the translation prints as (0, 0) although the
  // matrix moves points by (3, 4).
  EXPECT_EQ(matrix.toString(), "translation: (0, 0) scale: (1, 1) rotation: 0 center: (0, 0) shear: (0, 0)\n"
                               "Affine Matrix:\n((1, 0, 0), (0, 1, 0), (3, 4, 1))");
  ZImageAffine2DTransform affine;
  // Chosen for the number format: a small value switches to exponent form, and negative zero keeps
  // its sign.
  affine.setParameters(std::vector<double>{0.00001, -0.0, 0.5, 1, 1, 0, 0});
  EXPECT_THAT(affine.toString(), ::testing::StartsWith("translation: (1e-05, -0) scale: (1, 1) rotation: 0.5 "));
}

TEST(ZImageMatrix2DTransform, ComposeLetsTheArgumentActFirst)
{
  ZImageMatrix2DTransform a, b;
  a.setParameters(std::vector<double>{1, 0, 10, 0, 1, 0});
  b.setParameters(std::vector<double>{2, 0, 0, 0, 2, 0});
  ASSERT_TRUE(a.canCompose(&b));
  a.compose(&b);
  // The argument doubles (1, 1) to (2, 2), then the shift of 10 gives (12, 2). The other order
  // would give (22, 2).
  EXPECT_EQ(mapped(a, 1, 1), (std::vector<double>{12, 2}));
  // The inverse has to cover the composed map too: (12 - 10) / 2 = 1. An inverse left over from
  // the parameters would return (2, 2).
  EXPECT_EQ(mapped(*a.inverse(), 12, 2), (std::vector<double>{1, 1}));
  // Parameters and components stay: they no longer describe the matrix.
  EXPECT_EQ(a.parameters(), (std::vector<double>{1, 0, 10, 0, 1, 0}));
  // setParameters rebuilds from the parameters and drops the composition.
  a.setParameters(a.parameters());
  EXPECT_EQ(mapped(a, 1, 1), (std::vector<double>{11, 1}));
}

TEST(ZImageMatrix2DTransform, ComposesExactlyWithEveryTwoDimensionalClass)
{
  ZImageRigid3DTransform rigid3D;
  ZImageCompositeTransform composite;
  for (const std::string& kind : test::kTransformKinds2D) {
    SCOPED_TRACE(kind);
    const auto t = test::make2DTransform(kind);
    for (const std::string& other : test::kTransformKinds2D)
      EXPECT_TRUE(t->canCompose(test::make2DTransform(other).get()));
    EXPECT_FALSE(t->canCompose(&rigid3D));
    // A composite is refused even when empty, although it then reports itself as 2D: composing
    // needs a single matrix.
    EXPECT_FALSE(t->canCompose(&composite));
    EXPECT_THAT(test::messageOf([&] { t->compose(&rigid3D); }), HasSubstr("Check failed: m2dtfm"));
    // Null fails on the argument itself, before the type check that rejects the 3D transform
    // above.
    EXPECT_THAT(test::messageOf([&] { t->compose(nullptr); }), HasSubstr("Check failed: tfm"));
    EXPECT_THAT(test::messageOf([&] { (void)t->canCompose(nullptr); }), HasSubstr("Check failed: tfm"));
    EXPECT_THAT(test::messageOf([&] { t->transformCoordinates(nullptr); }), HasSubstr("Check failed: inoutCoords"));
  }
}

// Inverting swaps the stored matrix with the stored inverse. The printed translation stays (3, 4)
// while the matrix now moves points by (-3, -4), so the components of an inverse describe the
// forward map.
TEST(ZImageMatrix2DTransform, InverseExchangesTheMatricesAndKeepsTheRest)
{
  ZImageTranslation2DTransform t;
  t.setParameters(std::vector<double>{3, 4});
  const std::unique_ptr<ZImageTransform> inv = t.inverse();
  const auto& i = dynamic_cast<const ZImageTranslation2DTransform&>(*inv);
  EXPECT_EQ(mapped(i, 3, 4), (std::vector<double>{0, 0}));
  EXPECT_EQ(i.matrix(), t.inverseMatrix());
  EXPECT_EQ(i.inverseMatrix(), t.matrix());
  // The closed form of the 2x2 inverse negates the off-diagonal zeros.
  EXPECT_EQ(i.toString(), "translation: (3, 4) scale: (1, 1) rotation: 0 center: (0, 0) shear: (0, 0)\n"
                          "Affine Matrix:\n((1, -0, 0), (-0, 1, 0), (-3, -4, 1))");
  const auto back = inv->inverse();
  const auto& b = dynamic_cast<const ZImageTranslation2DTransform&>(*back);
  // Two inversions restore both matrices bit for bit because they are exchanged, not computed
  // again; hence exact equality.
  EXPECT_EQ(b.matrix(), t.matrix());
  EXPECT_EQ(b.inverseMatrix(), t.inverseMatrix());
  EXPECT_EQ(b.toString(), t.toString());
}

// An x scale of 0 flattens the plane onto a line, so no inverse exists. Setting such parameters
// raises no error: the forward map still works, with (3, 5) going to (1, 7), and a caller who
// needs the inverse must test it for finite values.
TEST(ZImageMatrix2DTransform, SingularMatrixIsAcceptedWithAnInverseThatIsNotFinite)
{
  ZImageAffine2DTransform t;
  t.setParameters(std::vector<double>{1, 2, 0, 0, 1, 0, 0});
  EXPECT_FALSE(t.inverseMatrix().allFinite());
  EXPECT_EQ(mapped(t, 3, 5), (std::vector<double>{1, 7}));
}

TEST(ZImageMatrix2DTransform, CloneCopiesEveryField)
{
  for (const std::string& kind : test::kTransformKinds2D) {
    SCOPED_TRACE(kind);
    auto t = test::make2DTransform(kind);
    // Given before setParameters so that it shapes the matrix; otherwise a clone that lost it
    // could still have an equal matrix.
    t->rotationCenter = {7, 9};
    std::vector<double> p = t->parameters();
    // Moves each parameter off its default, so that a clone which just built a new object would be
    // noticed.
    for (double& v : p)
      v += 0.25;
    t->setParameters(p);
    t->sampling = {Interpolant::Linear, true, BoundaryMode::Clamp, 3.5};
    t->useMultithreading = false;
    const auto c = t->clone();
    const auto& m = dynamic_cast<const ZImageMatrix2DTransform&>(*c);
    // The clone must have the same concrete class, not merely the common base.
    EXPECT_EQ(typeid(m), typeid(*t));
    EXPECT_EQ(m.toString(), t->toString());
    EXPECT_EQ(m.matrix(), t->matrix());
    EXPECT_EQ(m.inverseMatrix(), t->inverseMatrix());
    EXPECT_EQ(m.parameters(), t->parameters());
    EXPECT_EQ(m.rotationCenter, t->rotationCenter);
    EXPECT_EQ(m.sampling.interpolant, Interpolant::Linear);
    EXPECT_TRUE(m.sampling.outsideToFill);
    EXPECT_EQ(m.sampling.boundaryMode, BoundaryMode::Clamp);
    EXPECT_EQ(m.sampling.fillValue, 3.5);
    EXPECT_FALSE(m.useMultithreading);
  }
}

struct LevelCase
{
  std::string kind;
  // Values at level 1, the starting level of the case.
  std::vector<double> parameters;
  std::vector<double> atLevelZero;  // after changeResolutionLevel(1, 0)
};

// Moving from one level to another multiplies lengths by 2 to the power (from - to): level 1 to 0
// doubles, 0 to 2 divides by four. Angles, scales and shears are ratios and stay. Powers of two
// keep these values exact, which is why the comparisons use no tolerance.
TEST(ZImageMatrix2DTransform, ChangeResolutionLevelScalesCentreAndTranslations)
{
  const std::vector<LevelCase> cases = {
    {"Rigid2D", {5, 7, 0.3}, {10, 14, 0.3}},
    {"Translation2D", {5, 7}, {10, 14}},
    {"YTranslation2D", {5}, {10}},
    {"Similarity2D", {5, 7, 0.3, 1.5}, {10, 14, 0.3, 1.5}},
    {"Affine2D", {5, 7, 0.3, 1.5, 0.5, 0.1, 0.2}, {10, 14, 0.3, 1.5, 0.5, 0.1, 0.2}},
    {"Matrix2D", {1, 0.5, 5, 0.25, 1, 7}, {1, 0.5, 10, 0.25, 1, 14}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.kind);
    auto t = test::make2DTransform(c.kind);
    t->rotationCenter = {50, 40};
    t->setParameters(c.parameters);
    t->changeResolutionLevel(1, 0);
    EXPECT_EQ(t->parameters(), c.atLevelZero);
    EXPECT_EQ(t->rotationCenter, Eigen::Vector2d(100, 80));
    // The rebuilt matrix is that of the scaled parameters with the scaled centre.
    auto fresh = test::make2DTransform(c.kind);
    fresh->rotationCenter = {100, 80};
    fresh->setParameters(c.atLevelZero);
    EXPECT_EQ(t->matrix(), fresh->matrix());
    t->changeResolutionLevel(0, 2);
    // An entry that differs between the two lists is a translation, so only those are divided by
    // four. For Translation2D the 5 became 10 and now has to be 2.5.
    std::vector<double> quarter = c.atLevelZero;
    for (std::size_t i = 0; i < quarter.size(); ++i)
      if (quarter[i] != c.parameters[i])
        quarter[i] *= 0.25;
    EXPECT_EQ(t->parameters(), quarter);
    EXPECT_EQ(t->rotationCenter, Eigen::Vector2d(25, 20));
    // Equal levels give a factor of 1 and must leave the values alone.
    t->changeResolutionLevel(3, 3);
    EXPECT_EQ(t->parameters(), quarter);
  }
}

TEST(ZImageMatrix2DTransform, ResolutionChangeRebuildsAComposedMatrix)
{
  ZImageTranslation2DTransform t, other;
  t.setParameters(std::vector<double>{1, 1});
  other.setParameters(std::vector<double>{5, 5});
  t.compose(&other);
  t.changeResolutionLevel(0, 1);
  // The composed shift of (5, 5) is lost, because the matrix is rebuilt from the halved parameters
  // (1, 1). Halving the composed shift of 6 would have given 3.
  EXPECT_EQ(mapped(t, 0, 0), (std::vector<double>{0.5, 0.5}));
}

TEST(ZImageMatrix2DTransform, VectorFormOfSetParametersChecksTheLength)
{
  ZImageRigid2DTransform t;
  // Surplus values are accepted and ignored: a rigid transform reads the first three.
  t.setParameters(std::vector<double>{1, 2, 0.5, 9, 9});
  EXPECT_EQ(t.parameters(), (std::vector<double>{1, 2, 0.5}));
  const std::string message = test::messageOf([&] { t.setParameters(std::vector<double>{1, 2}); });
  EXPECT_THAT(message,
              HasSubstr("Check failed: para.size() >= numParameters() (2 vs. 3) Incorrect number of parameters."));
  // The length is checked before anything is written, so a refused call leaves the old parameters
  // in place.
  EXPECT_EQ(t.parameters(), (std::vector<double>{1, 2, 0.5}));
  // The pointer form may read from the parameter vector itself.
  t.setParameters(t.parameters().data());
  EXPECT_EQ(t.parameters(), (std::vector<double>{1, 2, 0.5}));
}

TEST(ZImageMatrix2DTransform, ParameterScales)
{
  const double size[2] = {200, 50};
  const std::vector<double> affine = ZImageAffine2DTransform().parameterScales(size);
  // In parameter order: translations, rotation, x and y scale, x and y shear. With size (200, 50),
  // 4 / 200 = 0.02 serves the x scale and y shear, and 4 / 50 = 0.08 the y scale and x shear,
  // because x shear grows with y and the reverse.
  const std::vector<double> expected = {1, 1, 0.0188543407651664, 0.02, 0.08, 0.08, 0.02};
  ASSERT_EQ(affine.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(affine[i], expected[i], 1e-12 * expected[i]) << i;
  const double square[2] = {100, 100};
  const std::vector<double> rigid = ZImageRigid2DTransform().parameterScales(square);
  EXPECT_EQ(rigid.size(), 3u);
  EXPECT_NEAR(rigid[2], 0.026137848008800514, 1e-12 * 0.026137848008800514);
  const std::vector<double> similarity = ZImageSimilarity2DTransform().parameterScales(size);
  // The single scale factor gets the value of the x extent of 200, not the 0.08 that belongs to y.
  EXPECT_EQ(similarity[3], 0.02);
  EXPECT_EQ(similarity[2], affine[2]);
  // These have no angle, scale or shear parameter, so all their weights are 1, including the
  // linear entries of the matrix.
  for (const char* kind : {"Translation2D", "YTranslation2D", "Matrix2D"}) {
    const auto t = test::make2DTransform(kind);
    EXPECT_EQ(t->parameterScales(size), std::vector<double>(t->numParameters(), 1.0)) << kind;
  }
}

TEST(ZImageMatrix2DTransform, RotationScaleFromSizeWritesOnlyTheGivenOutputs)
{
  // Starting values that no result equals, so an output left unwritten is noticed.
  double angle = -1, sx = -1, shy = -1;
  rotationScaleFromSize(200, 50, &angle, &sx, nullptr, nullptr, &shy);
  EXPECT_NEAR(angle, 0.0188543407651664, 1e-14);
  EXPECT_EQ(sx, 0.02);
  EXPECT_EQ(shy, 0.02);
  // Null outputs are skipped, and leaving out all of them is allowed.
  rotationScaleFromSize(200, 50, nullptr, nullptr, nullptr, nullptr, nullptr);
  // A single voxel has no chord of one voxel: NaN, not a failure.
  rotationScaleFromSize(1, 1, &angle, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(std::isnan(angle));
  rotationScaleFromSize(0, 10, nullptr, &sx, nullptr, nullptr, nullptr);
  // A zero extent is not rejected; it yields a scale that is not finite, which the caller has to
  // handle.
  EXPECT_FALSE(std::isfinite(sx));
}

TEST(ZImageTransform, BaseOperationsOfTheCompositeFailTheirChecks)
{
  ZImageCompositeTransform c;
  ZImageRigid2DTransform r;
  // A composite takes in other transforms through addTransform; compose is refused even for a 2D
  // matrix transform.
  EXPECT_FALSE(c.canCompose(&r));
  EXPECT_THAT(test::messageOf([&] { c.compose(&r); }), HasSubstr("Check failed: false"));
}

}  // namespace
}  // namespace vorn
