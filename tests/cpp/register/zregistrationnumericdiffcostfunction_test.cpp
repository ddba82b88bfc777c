/*
 * Tests the cost that a registration minimises: evaluate() stores the parameters in the transform,
 * warps the moving image through it and lets the metric compare the result with the fixed image.
 * The gradient comes from repeating this with one parameter nudged at a time, so a transform that
 * records its parameters exposes the whole sequence. Further tests cover the metric kinds, voxel
 * types, volumes, reuse of one cost and refused setups. The last ones check the names from which
 * metrics and transforms are chosen. The cost holds plain pointers, so metric, transform and
 * images must stay alive while it is evaluated.
 */
#include "img/register/zregistrationnumericdiffcostfunction.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::imageFromValues;
using test::infoOf;
using test::messageOf;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A translation that records every parameter vector a value stores in it.
class RecordingTranslation : public ZImageTranslation2DTransform
{
public:
  using ZImageTransform::setParameters;
  // Overriding one overload hides the base's others by name, so the using declaration above brings
  // them back.
  void setParameters(const double* para) override
  {
    // Copies the two values, since para may point to a buffer that is changed for the next step,
    // then lets the real translation take them.
    stored.emplace_back(para, para + 2);
    ZImageTranslation2DTransform::setParameters(para);
  }
  std::vector<std::vector<double>> stored;
};

// A smooth plane of w x h doubles (no two neighbours equal, so every shift changes the cost).
Kelp smoothPlane(std::uint64_t w, std::uint64_t h, double offset = 0.0)
{
  // Filled row by row with x running fastest. offset raises all voxels alike, which a difference
  // metric sees and a correlation does not.
  std::vector<double> v;
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      v.push_back(offset + 50.0 + 20.0 * std::sin(0.7 * double(x) + 0.2) * std::cos(0.45 * double(y)) + double(x));
  return imageFromValues(infoOf<double>(w, h, 1, 1, 1), v);
}

// Owns the images, the metric and the cost, and wires the cost to them. The pointers refer to this
// object's own members, so a copy would still point at the original. The transform belongs to the
// caller and has to outlive the setup.
struct CostSetup
{
  CostSetup(Kelp fixedImg, Kelp movingImg, ZImageMetricType type, ZImageTransform* transform)
    : fixed(std::move(fixedImg))
    , moving(std::move(movingImg))
  {
    metric.type = type;
    cost.m_metric = &metric;
    cost.m_transform = transform;
    cost.m_fixedImg = &fixed;
    cost.m_movingImg = &moving;
  }
  // A test may assign a new image to these members: the address stays the same, so the cost sees
  // the new content.
  Kelp fixed, moving;
  ZImageMetric metric;
  ZRegistrationNumericDiffCostFunction cost;
};

// A parameter vector p and the step expected for each of its entries.
struct StepRow
{
  std::vector<double> p;
  std::vector<double> steps;
};

class ForwardSteps : public ::testing::TestWithParam<StepRow>
{};

// Reconstructs the forward differences from outside: the recorded vectors give the steps, and a
// separate evaluation at each stepped point gives the cost that the gradient entry must have used.
TEST_P(ForwardSteps, StepRelativeToEachParameterOrTheFallback)
{
  RecordingTranslation t;
  // The moving plane is 3 brighter, so at the identity the cost is about 9 rather than at its
  // minimum of 0, and a tiny step changes it measurably.
  CostSetup s(smoothPlane(9, 7), smoothPlane(9, 7, 3.0), ZImageMetricType::MeanSquaredDifferences, &t);
  const StepRow& row = GetParam();
  double cost = 0.0;
  std::vector<double> gradient(2);
  ASSERT_TRUE(s.cost.evaluate(row.p.data(), &cost, gradient.data()));
  ASSERT_EQ(t.stored.size(), 3u);  // n + 1 values
  // The unperturbed point comes first, since its cost is the one subtracted in both differences.
  EXPECT_EQ(t.stored[0], row.p);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<double> q = row.p;
    // One entry is moved at a time, starting from p again. For p = (-3, 0.5) the first vector is
    // (-3 + 3e-6, 0.5): the step is positive for a negative parameter too.
    q[i] += row.steps[i];
    EXPECT_EQ(t.stored[i + 1], q);
    // The gradient entry is the forward difference over exactly that step.
    double c = 0.0;
    // This call adds a record at the end of t.stored, so the entries at 1 and 2 keep their places.
    s.cost.evaluate(q.data(), &c, nullptr);
    EXPECT_EQ(gradient[i], (c - cost) / row.steps[i]);
  }
  // The transform is left at the last perturbed vector.
  std::vector<double> last = row.p;
  // Just the last entry is stepped, because the step on the first was undone before the second was
  // taken. Callers that need the transform at p have to set it again.
  last[1] += row.steps[1];
  // The evaluations in the loop have moved the transform, so it is put back to p before the final
  // state is examined.
  t.setParameters(row.p.data());
  t.stored.clear();
  s.cost.evaluate(row.p.data(), &cost, gradient.data());
  EXPECT_EQ(t.parameters(), last);
}

// A nonzero parameter steps by 1e-6 of its magnitude. If all are zero the step is 1e-6. In the
// second row the zero parameter takes 4e-6 / 2 = 2e-6, the mean of the relative steps 0 and 4e-6.
// The products are spelled out so that they round as in the code under test, since the vectors are
// compared exactly.
INSTANTIATE_TEST_SUITE_P(Rows, ForwardSteps,
                         ::testing::Values(StepRow{{0.0, 0.0}, {1e-6, 1e-6}},
                                           StepRow{{0.0, 4.0}, {(4.0 * 1e-6) / 2.0, 4.0 * 1e-6}},
                                           StepRow{{-3.0, 0.5}, {3.0 * 1e-6, 0.5 * 1e-6}}));

// Without a gradient a single evaluation is enough, and the transform ends at p itself instead of
// at a stepped vector.
TEST(RegistrationCost, NullGradientWritesOnlyTheCostAndLeavesP)
{
  RecordingTranslation t;
  CostSetup s(smoothPlane(9, 7), smoothPlane(9, 7), ZImageMetricType::MeanSquaredDifferences, &t);
  const double p[2] = {0.25, -1.5};
  // A mean of squares cannot be negative, so -7 surviving would mean that nothing was written.
  double cost = -7.0;
  EXPECT_TRUE(s.cost.evaluate(p, &cost, nullptr));
  EXPECT_NE(cost, -7.0);
  EXPECT_EQ(t.stored.size(), 1u);
  EXPECT_EQ(t.parameters(), (std::vector<double>{0.25, -1.5}));
}

// Identity transform, identical images, a constant image and a brighter copy, for every kind.
struct IdentityRow
{
  std::string name;
  double fixedOffset;
  double movingOffset;
  bool constant;
  // Indexed by metric kind, 0 to 3. A NaN marks a value that is not checked.
  double expected[4];
};

class IdentityCosts : public ::testing::TestWithParam<IdentityRow>
{};

TEST_P(IdentityCosts, GiveTheKindsExpectedValues)
{
  const IdentityRow& row = GetParam();
  // The kinds are addressed by number through the cast below, so the order of the enum has to
  // match the order of expected.
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    ZImageTranslation2DTransform t;
    t.sampling = {Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
    Kelp fixed = smoothPlane(12, 10, row.fixedOffset);
    if (row.constant)
      fixed.fill(40.0);
    CostSetup s(fixed, smoothPlane(12, 10, row.movingOffset), static_cast<ZImageMetricType>(kind), &t);
    const double p[2] = {0.0, 0.0};
    // The gradient starts at 9 so that the zeros checked below must have been written by
    // evaluate().
    double cost = 0.0, gradient[2] = {9.0, 9.0};
    s.cost.evaluate(p, &cost, gradient);
    if (!std::isnan(row.expected[kind])) {
      EXPECT_NEAR(cost, row.expected[kind], 1e-12);
    }
    // A constant fixed image has no variance, which would make the correlation 0 / 0. The cost is
    // then exactly 0 at p and at the stepped points, so both differences are 0 as well.
    if (row.constant && kind == 3) {
      EXPECT_EQ(cost, 0.0);
      EXPECT_EQ(gradient[0], 0.0);
      EXPECT_EQ(gradient[1], 0.0);
    }
  }
}

// With the moving image 10 brighter the difference is -10, its square 100 and the logarithm ln(1 +
// 10) = ln 11. The correlation ignores a constant offset and is negated, so a perfect match is -1
// and minimising improves the match.
INSTANTIATE_TEST_SUITE_P(
  Rows, IdentityCosts,
  ::testing::Values(IdentityRow{"identical", 0.0, 0.0, false, {0.0, 0.0, 0.0, -1.0}},
                    // Kind 0 keeps its sign: fixed minus moving.
                    IdentityRow{"brighter_by_10", 0.0, 10.0, false, {-10.0, 100.0, std::log(11.0), -1.0}},
                    IdentityRow{"constant_fixed", 0.0, 0.0, true, {std::nan(""), std::nan(""), std::nan(""), 0.0}}),
  [](const auto& info) { return info.param.name; });

// Every (fixed, moving) pair of the ten voxel types: small integer voxels and an integer shift,
// which every type holds exactly, give the cost of the double pair.
TEST(RegistrationCost, EveryTypePairGivesTheDoubleResult)
{
  std::vector<std::pair<VoxelFormat, std::uint64_t>> types;
// The macro list supplies the format and the size in bytes of each voxel type. T is not needed
// here, and a type added to the list is tested without a change to this code.
#define VORN_TEST_TYPE_(T, Format, Bytes) types.emplace_back(VoxelFormat::Format, Bytes);
  VORN_FOR_EACH_VOXEL_TYPE(VORN_TEST_TYPE_)
#undef VORN_TEST_TYPE_
  std::vector<double> fv, mv;
  // The values stay within 0 to 10 and 0 to 12, which even signed 8-bit voxels hold. For i = 5
  // they are 2 and 12.
  for (int i = 0; i < 30; ++i) {
    fv.push_back(double((i * 7) % 11));
    mv.push_back(double((i * 5) % 13));
  }
  // Starts from the info of a 6 x 5 double plane and replaces format and size, so the same numbers
  // are stored in the requested type.
  const auto imageOfType = [](const std::vector<double>& v, VoxelFormat f, std::uint64_t b) {
    KelpInfo info = infoOf<double>(6, 5, 1, 1, 1);
    info.voxelFormat = f;
    info.bytesPerVoxel = b;
    return imageFromValues(info, v);
  };
  // Whole-voxel shifts give linear interpolation weights of 0 and 1, so no fraction arises that an
  // integer type would have to round.
  const double p[2] = {1.0, -1.0};
  const auto costOf = [&](VoxelFormat ff, std::uint64_t fb, VoxelFormat mf, std::uint64_t mb) {
    ZImageTranslation2DTransform t;
    t.sampling = {Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
    CostSetup s(imageOfType(fv, ff, fb), imageOfType(mv, mf, mb), ZImageMetricType::MeanSquaredDifferences, &t);
    double cost = 0.0;
    s.cost.evaluate(p, &cost, nullptr);
    return cost;
  };
  const double expected = costOf(VoxelFormat::Float, 8, VoxelFormat::Float, 8);
  // Guards against a trivial pass in which all pairs agree on a cost of 0.
  EXPECT_GT(expected, 1.0);
  for (const auto& [ff, fb] : types)
    for (const auto& [mf, mb] : types) {
      SCOPED_TRACE(std::to_string(int(ff)) + "/" + std::to_string(fb) + " " + std::to_string(int(mf)) + "/" +
                   std::to_string(mb));
      EXPECT_EQ(costOf(ff, fb, mf, mb), expected);
    }
}

// One cost serving images of changing extents and types (as over the levels of a run) gives what a
// fresh cost gives for each.
TEST(RegistrationCost, KeepsNoStaleWarpedImage)
{
  // The transform and metric are shared by both costs, so any difference between the results can
  // come just from what the reused cost kept.
  ZImageTranslation2DTransform t;
  t.sampling = {Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
  ZImageMetric metric;
  metric.type = ZImageMetricType::MeanSquaredDifferences;
  ZRegistrationNumericDiffCostFunction shared;
  shared.m_metric = &metric;
  shared.m_transform = &t;
  const double p[2] = {0.5, -0.25};
  const Kelp small = smoothPlane(9, 7), large = smoothPlane(14, 11);
  // The plane's values lie between 30 and 83, so they fit into 8 bits but lose their fractions.
  // Its cost therefore differs from that of the double image.
  const Kelp largeU8 = imageFromValues(test::infoOf<std::uint8_t>(14, 11, 1, 1, 1), test::voxelsOf<double>(large));
  // The order matters: the extents grow, then the moving type changes at the same extents, then
  // the fixed image shrinks, and at last both images change. A buffer kept on a match of extents
  // or type alone would show up here.
  for (const auto& [fixed, moving] : {std::pair{&small, &small}, std::pair{&large, &large}, std::pair{&large, &largeU8},
                                      std::pair{&small, &largeU8}, std::pair{&large, &small}}) {
    shared.m_fixedImg = fixed;
    shared.m_movingImg = moving;
    double got = 0.0, expected = 0.0;
    shared.evaluate(p, &got, nullptr);
    ZRegistrationNumericDiffCostFunction fresh;
    fresh.m_metric = &metric;
    fresh.m_transform = &t;
    fresh.m_fixedImg = fixed;
    fresh.m_movingImg = moving;
    fresh.evaluate(p, &expected, nullptr);
    EXPECT_EQ(got, expected);
  }
}

// Checks the path for depth greater than 1 on a 4 x 5 x 3 volume, whose planes have 20 voxels.
TEST(RegistrationCost, VolumesWarpThroughThe3DTransform)
{
  std::vector<double> v;
  for (int i = 0; i < 4 * 5 * 3; ++i)
    v.push_back(double((i * 7) % 17));
  Kelp fixed = imageFromValues(infoOf<double>(4, 5, 3, 1, 1), v);
  ZImageTranslation3DTransform t;
  t.sampling = {Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
  CostSetup s(fixed, fixed, ZImageMetricType::MeanSquaredDifferences, &t);
  const double identity[3] = {0.0, 0.0, 0.0}, shifted[3] = {0.0, 0.0, 1.0};
  // Starts at 1 so that the 0 expected next must have been written.
  double cost = 1.0;
  s.cost.evaluate(identity, &cost, nullptr);
  EXPECT_EQ(cost, 0.0);
  s.cost.evaluate(shifted, &cost, nullptr);
  // Planes 0 and 1 compare with planes 1 and 2; plane 2 with itself (clamped).
  double expected = 0.0;
  // A shift of +1 in z reads the moving image one plane further on, 20 values later. For i = 0
  // that is (0 - 4)^2 / 60. The mean is over all 60 voxels, although the last 20 add nothing.
  for (int i = 0; i < 40; ++i)
    expected += (v[i] - v[i + 20]) * (v[i] - v[i + 20]) / 60.0;
  EXPECT_NEAR(cost, expected, 1e-12);
}

// Walks through the refusals in the order in which they are met, repairing one fault at a time so
// that the next one is reached.
TEST(RegistrationCost, MissingPartsAndBadTypesAreRefused)
{
  ZImageTranslation2DTransform t;
  CostSetup s(smoothPlane(5, 4), smoothPlane(5, 4), ZImageMetricType::MeanSquaredDifferences, &t);
  const double p[2] = {0.0, 0.0};
  double cost = 0.0;
  ZRegistrationNumericDiffCostFunction bare;
  EXPECT_THAT(messageOf([&] { bare.evaluate(p, &cost, nullptr); }),
              AllOf(StartsWith("Check failed: "), HasSubstr("Metric or Transform is not set")));
  // A metric alone is not enough: the same message covers a missing transform.
  bare.m_metric = &s.metric;
  EXPECT_THAT(messageOf([&] { bare.evaluate(p, &cost, nullptr); }), HasSubstr("Metric or Transform is not set"));
  bare.m_transform = &t;
  // Metric and transform are now present, but the images are not, and this must still end in a
  // check rather than a null access.
  EXPECT_THAT(messageOf([&] { bare.evaluate(p, &cost, nullptr); }), StartsWith("Check failed: "));

  // The fixed type is tested first.
  s.fixed.info().bytesPerVoxel = 3;
  s.fixed.info().voxelFormat = VoxelFormat::Unsigned;
  s.moving.info().voxelFormat = VoxelFormat::Signed;
  s.moving.info().bytesPerVoxel = 3;
  EXPECT_EQ(messageOf([&] { s.cost.evaluate(p, &cost, nullptr); }),
            "Unsupported image type Unsigned with 3 bytes per voxel");
  // With a valid fixed type again, the same call gets as far as the moving type.
  s.fixed.info().bytesPerVoxel = 8;
  s.fixed.info().voxelFormat = VoxelFormat::Float;
  EXPECT_EQ(messageOf([&] { s.cost.evaluate(p, &cost, nullptr); }),
            "Unsupported image type Signed with 3 bytes per voxel");

  // Both images are valid from here on, so the metric kind is what is refused.
  s.metric.type = ZImageMetricType::NormalizedMutualInformation;
  s.moving = smoothPlane(5, 4);
  EXPECT_EQ(messageOf([&] { s.cost.evaluate(p, &cost, nullptr); }),
            "image metric Normalized Mutual Information is not implemented");
}

// The switch is stored in the cost and passed on to whatever is attached at the time of the call,
// which is why it is called again once the transform and metric are set.
TEST(RegistrationCost, SetUseMultithreadingReachesTransformAndMetric)
{
  ZImageRigid2DTransform t;
  ZImageMetric metric;
  ZRegistrationNumericDiffCostFunction cost;
  cost.setUseMultithreading(false);  // nothing else set yet
  EXPECT_FALSE(cost.m_useMultithreading);
  cost.m_transform = &t;
  cost.m_metric = &metric;
  cost.setUseMultithreading(false);
  EXPECT_FALSE(t.useMultithreading);
  EXPECT_FALSE(metric.useMultithreading);
  cost.setUseMultithreading(true);
  EXPECT_TRUE(t.useMultithreading && metric.useMultithreading && cost.m_useMultithreading);
  // A 2D rigid transform has one rotation and two translations. The count is asked of the
  // transform, and without one it is 0.
  EXPECT_EQ(cost.numParameters(), 3u);
  cost.m_transform = nullptr;
  EXPECT_EQ(cost.numParameters(), 0u);
}

// The names are matched character for character: a change of case or a trailing space is refused
// instead of falling back to some default metric.
TEST(RegistrationNames, MetricNamesAreExact)
{
  const std::pair<const char*, ZImageMetricType> rows[] = {
    {"Mean Differences", ZImageMetricType::MeanDifferences},
    {"Mean Squared Differences", ZImageMetricType::MeanSquaredDifferences},
    {"Log Absolute Differences", ZImageMetricType::LogAbsoluteDifferences},
    {"Normalized Cross-Correlation", ZImageMetricType::NormalizedCrossCorrelation},
    {"Normalized Mutual Information", ZImageMetricType::NormalizedMutualInformation},
  };
  for (const auto& [name, type] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(registrationMetricType(QString::fromLatin1(name)), type);
    EXPECT_THAT(messageOf([&] { registrationMetricType(QString::fromLatin1(name).toLower()); }),
                AllOf(StartsWith("Check failed: "), HasSubstr("impossible metric type selection")));
  }
  EXPECT_THAT(messageOf([] { registrationMetricType("Mean Differences "); }),
              HasSubstr("impossible metric type selection"));
}

// One name can give a 2D or a 3D transform, decided by the depth: 1 gives the 2D kind.
TEST(RegistrationNames, TransformNamesGiveCentredLinearClampTransforms)
{
  struct Row
  {
    const char* name;
    std::uint64_t depth;
    std::size_t numParameters;
    bool centred;
  };
  // The count tells the kinds apart: "Rigid" has 3 parameters on a plane and 6 in a volume, with
  // three rotations and three translations.
  const Row rows[] = {{"YTranslation", 1, 1, false}, {"Translation", 1, 2, false}, {"Rigid", 1, 3, true},
                      {"Similarity", 1, 4, true},    {"Affine", 1, 7, true},       {"Translation", 4, 3, false},
                      {"Rigid", 4, 6, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " depth " + std::to_string(row.depth));
    const std::unique_ptr<ZImageTransform> t = createRegistrationTransform(row.name, 101, 60, row.depth);
    EXPECT_EQ(t->numParameters(), row.numParameters);
    EXPECT_EQ(t->is2DTransform(), row.depth == 1);
    EXPECT_EQ(t->sampling.interpolant, Interpolant::Linear);
    EXPECT_FALSE(t->sampling.outsideToFill);
    EXPECT_EQ(t->sampling.boundaryMode, BoundaryMode::Clamp);
    EXPECT_EQ(t->sampling.fillValue, 0.0);
    // Identity parameters: every point maps to itself.
    double point[3] = {3.5, -2.0, 1.0};
    // The transform has not been given parameters, so this tests the state it is created in.
    t->transformCoordinates(point);
    EXPECT_NEAR(point[0], 3.5, 1e-12);
    EXPECT_NEAR(point[1], -2.0, 1e-12);
    if (row.centred) {
      if (const auto* m = dynamic_cast<const ZImageMatrix2DTransform*>(t.get())) {
        // The centre is half the extent, 101 / 2 = 50.5 and 60 / 2 = 30, not the middle voxel
        // index 50. The depth of 4 likewise gives 2 below.
        EXPECT_EQ(m->rotationCenter, Eigen::Vector2d(50.5, 30.0));
      } else {
        const auto* m3 = dynamic_cast<const ZImageMatrix3DTransform*>(t.get());
        ASSERT_TRUE(m3);
        EXPECT_EQ(m3->rotationCenter, Eigen::Vector3d(50.5, 30.0, 2.0));
      }
    }
    EXPECT_THAT(messageOf([&] { createRegistrationTransform(QString(row.name).toLower(), 101, 60, row.depth); }),
                AllOf(StartsWith("Check failed: "), HasSubstr("impossible transform type selection")));
  }
  // These three exist for single planes alone, so a depth of 2 is enough to refuse them.
  for (const char* name : {"YTranslation", "Similarity", "Affine"})
    EXPECT_THAT(messageOf([&] { createRegistrationTransform(name, 10, 10, 2); }),
                HasSubstr("impossible transform type selection"));
}

}  // namespace
}  // namespace vorn
