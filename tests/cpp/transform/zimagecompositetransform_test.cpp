/*
 * Checks how a composite chains transforms. Adding a matrix transform folds it into the existing
 * member when both have the same dimension, and otherwise appends it, so the member count shows
 * which happened. The transform added last acts first on a point, because a merge composes it into
 * the earlier one. Inverse and clone are judged by mapping points through them, as the composite
 * has no parameters of its own to compare. The closing cases pin which operations fail a check
 * instead of returning.
 */
#include "img/transform/zimagecompositetransform.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// Leaves the rotation centre at its default, so a case that needs another centre must build the
// transform by hand and set the centre before the parameters.
template <class T>
std::unique_ptr<T> with(const std::vector<double>& parameters)
{
  auto t = std::make_unique<T>();
  t->setParameters(parameters);
  return t;
}

// Takes the point by value because transformCoordinates overwrites its buffer. The vector must
// hold as many values as the transform uses: two for 2D, three once a 3D member is present.
std::vector<double> mapped(const ZImageTransform& t, std::vector<double> p)
{
  t.transformCoordinates(p.data());
  return p;
}

TEST(ZImageCompositeTransform, EmptyCompositeIsTheIdentity)
{
  const ZImageCompositeTransform c;
  EXPECT_EQ(mapped(c, {3, 4}), (std::vector<double>{3, 4}));
  // With no members nothing contradicts being 2D, so an empty composite counts as 2D.
  EXPECT_TRUE(c.is2DTransform());
  EXPECT_EQ(c.toString(), "");
  EXPECT_TRUE(c.parameters().empty());
}

TEST(ZImageCompositeTransform, TwoDimensionalMatricesMergeInTheOrderOfAdding)
{
  ZImageCompositeTransform c;
  c.addTransform(*with<ZImageTranslation2DTransform>({1, 0}));
  c.addTransform(*with<ZImageTranslation2DTransform>({0, 2}));
  ASSERT_EQ(c.transforms().size(), 1u);
  EXPECT_EQ(mapped(c, {0, 0}), (std::vector<double>{1, 2}));
  // The merged member still prints the first translation (1, 0) as its component, while the last
  // matrix row (1, 2, 1) holds the combined shift. After a merge only the matrix describes the
  // map.
  EXPECT_EQ(c.toString(), "translation: (1, 0) scale: (1, 1) rotation: 0 center: (0, 0) shear: (0, 0)\n"
                          "Affine Matrix:\n((1, 0, 0), (0, 1, 0), (1, 2, 1))");

  ZImageCompositeTransform scaled;
  scaled.addTransform(*with<ZImageMatrix2DTransform>({2, 0, 0, 0, 2, 0}));
  scaled.addTransform(*with<ZImageTranslation2DTransform>({10, 0}));
  // The translation, added second, acts first: (1, 1) becomes (11, 1), and doubling gives (22, 2).
  // The opposite order would give (12, 2).
  EXPECT_EQ(mapped(scaled, {1, 1}), (std::vector<double>{22, 2}));
}

TEST(ZImageCompositeTransform, MixedDimensionsStaySeparateMembers)
{
  ZImageCompositeTransform c;
  c.addTransform(*with<ZImageTranslation2DTransform>({1, 0}));
  c.addTransform(*with<ZImageTranslation3DTransform>({0, 0, 5}));
  c.addTransform(*with<ZImageTranslation3DTransform>({0, 3, 0}));
  // Three adds leave two members: the 3D translation cannot join the 2D one, but the second 3D
  // translation merges into the first.
  ASSERT_EQ(c.transforms().size(), 2u);
  EXPECT_FALSE(c.is2DTransform());
  EXPECT_EQ(mapped(c, {0, 0, 0}), (std::vector<double>{1, 3, 5}));
  // Several members print one after another (transform resolution logs this text).
  EXPECT_EQ(c.toString(), c.transforms()[0]->toString() + "\n" + c.transforms()[1]->toString());
}

TEST(ZImageCompositeTransform, InverseMapsBack)
{
  ZImageCompositeTransform c;
  auto rigid = std::make_unique<ZImageRigid2DTransform>();
  // The centre must be set before setParameters, which builds the matrix from it.
  rigid->rotationCenter = {50, 50};
  rigid->setParameters(std::vector<double>{3, -2, 0.4});
  c.addTransform(*rigid);
  c.addTransform(*with<ZImageAffine2DTransform>({1, 2, 0.1, 1.2, 0.9, 0.05, -0.02}));
  c.sampling.interpolant = Interpolant::Linear;
  const auto inv = c.inverse();
  const auto& ic = dynamic_cast<const ZImageCompositeTransform&>(*inv);
  // The rigid and affine transforms were merged on adding, so there is a single matrix to invert.
  EXPECT_EQ(ic.transforms().size(), 1u);
  // The inverse starts with default sampling; the Linear set on the source is not carried over.
  EXPECT_EQ(ic.sampling.interpolant, Interpolant::Cubic);
  for (const std::vector<double>& p : {std::vector<double>{0, 0}, {17.5, -3}, {100, 80}}) {
    const std::vector<double> back = mapped(ic, mapped(c, p));
    EXPECT_NEAR(back[0], p[0], 1e-10);
    EXPECT_NEAR(back[1], p[1], 1e-10);
  }
  ZImageCompositeTransform mixed;
  mixed.addTransform(*with<ZImageTranslation2DTransform>({1, 2}));
  mixed.addTransform(*with<ZImageTranslation3DTransform>({3, 4, 5}));
  const auto mixedInverse = mixed.inverse();
  // Two members must be undone in reverse order. Forward gives (5, 7, 6), and small whole numbers
  // keep the way back exact, so no tolerance is needed.
  EXPECT_EQ(mapped(*mixedInverse, mapped(mixed, {1, 1, 1})), (std::vector<double>{1, 1, 1}));
}

TEST(ZImageCompositeTransform, CloneHasDefaultSettingsAndTheSameMap)
{
  ZImageCompositeTransform c;
  c.addTransform(*with<ZImageRigid2DTransform>({1, 2, 0.3}));
  c.sampling = {Interpolant::Linear, true, BoundaryMode::Clamp, 9};
  c.useMultithreading = false;
  const auto copy = c.clone();
  // Unlike the clone of a matrix transform, a composite's clone drops the sampling and threading
  // settings and keeps just the map.
  EXPECT_EQ(copy->sampling.interpolant, Interpolant::Cubic);
  EXPECT_EQ(copy->sampling.boundaryMode, BoundaryMode::Constant);
  EXPECT_FALSE(copy->sampling.outsideToFill);
  EXPECT_EQ(copy->sampling.fillValue, 0.0);
  EXPECT_TRUE(copy->useMultithreading);
  EXPECT_EQ(mapped(*copy, {5, 7}), mapped(c, {5, 7}));
  // Members are copies: changing the source does not change the clone.
  c.addTransform(*with<ZImageTranslation2DTransform>({100, 0}));
  EXPECT_NE(mapped(*copy, {5, 7}), mapped(c, {5, 7}));
}

TEST(ZImageCompositeTransform, OwningAddMergesAndDestroysOrKeeps)
{
  ZImageCompositeTransform c;
  c.addTransform(with<ZImageTranslation2DTransform>({1, 0}));
  c.addTransform(with<ZImageTranslation2DTransform>({0, 1}));
  EXPECT_EQ(c.transforms().size(), 1u);
  auto rigid3D = with<ZImageRigid3DTransform>({0, 0, 0, 0, 0, 0});
  // The raw pointer is read before the move so that the stored member can be shown to be the very
  // same object, not a copy.
  const ZImageTransform* kept = rigid3D.get();
  c.addTransform(std::move(rigid3D));
  ASSERT_EQ(c.transforms().size(), 2u);
  EXPECT_EQ(c.transforms()[1].get(), kept);
  EXPECT_THAT(test::messageOf([&] { c.addTransform(std::unique_ptr<ZImageTransform>()); }),
              HasSubstr("Check failed: tfm"));
}

TEST(ZImageCompositeTransform, ParameterOperationsAreRefused)
{
  ZImageCompositeTransform c;
  const double size[2] = {10, 10};
  EXPECT_THAT(test::messageOf([&] { (void)c.numParameters(); }), HasSubstr("Check failed: false"));
  EXPECT_THAT(test::messageOf([&] { c.setParameters(size); }), HasSubstr("Check failed: false"));
  EXPECT_THAT(test::messageOf([&] { c.changeResolutionLevel(1, 0); }), HasSubstr("Check failed: false"));
  EXPECT_THAT(test::messageOf([&] { (void)c.parameterScales(size); }), HasSubstr("Check failed: false"));
  EXPECT_THAT(test::messageOf([&] { c.setParameters(std::vector<double>{}); }), HasSubstr("Check failed: false"));
  // The composite is empty here, so the null check does not depend on a member touching the
  // buffer.
  EXPECT_THAT(test::messageOf([&] { c.transformCoordinates(nullptr); }), HasSubstr("Check failed: inoutCoords"));
}

}  // namespace
}  // namespace vorn
