// Phase correlation: known shifts of smooth random images, whole and fractions of a voxel, in 2-D
// and 3-D, with NaN voxels, and the inputs it refuses.
#include "img/match/zphasecorrelation.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/transform/zfft.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::infoOf;
using test::messageOf;

Kelp blobs(std::uint64_t w, std::uint64_t h, std::uint64_t d, const std::array<double, 3>& shift)
{
  return test::blobImage(w, h, d, shift);
}

struct ShiftRow
{
  std::string name;
  std::array<std::uint64_t, 3> size;
  std::array<double, 3> shift;
};

class PhaseCorrelationShifts : public ::testing::TestWithParam<ShiftRow>
{};

// moving(p + d) = fixed(p) for the moving image moved by d. The windows and the parts that leave the
// field bias the estimate toward 0 by some tenths of a voxel: it is a start for a finer search.
TEST_P(PhaseCorrelationShifts, FindTheShiftWithinAVoxel)
{
  const ShiftRow& row = GetParam();
  const auto [w, h, d] = row.size;
  const Kelp fixed = blobs(w, h, d, {0.0, 0.0, 0.0});
  const Kelp moving = blobs(w, h, d, row.shift);
  const PhaseCorrelation found = phaseCorrelation(fixed, moving, ZFftOptions{1, true});
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_NEAR(found.shift[axis], row.shift[axis], 0.75) << axis;
  EXPECT_GT(found.peak, 0.0);
  // The other FFT engine finds the same shift.
  const PhaseCorrelation eigen = phaseCorrelation(fixed, moving, ZFftOptions{1, false});
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_NEAR(eigen.shift[axis], found.shift[axis], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rows, PhaseCorrelationShifts,
                         ::testing::Values(ShiftRow{"whole", {96, 80, 1}, {7.0, -5.0, 0.0}},
                                           ShiftRow{"fraction", {96, 80, 1}, {2.3, 1.6, 0.0}},
                                           ShiftRow{"large_odd_size", {101, 75, 1}, {-15.4, 11.7, 0.0}},
                                           ShiftRow{"none", {64, 64, 1}, {0.0, 0.0, 0.0}},
                                           ShiftRow{"volume", {48, 40, 24}, {3.5, -2.25, 1.5}}),
                         [](const auto& info) { return info.param.name; });

TEST(PhaseCorrelation, NaNVoxelsAreMissing)
{
  const Kelp fixed = blobs(96, 80, 1, {0.0, 0.0, 0.0});
  Kelp moving = blobs(96, 80, 1, {4.5, 3.0, 0.0});
  for (std::uint64_t y = 30; y < 40; ++y)
    for (std::uint64_t x = 20; x < 34; ++x)
      moving.typedData<double>(0)[y * 96 + x] = test::kNaN;
  const PhaseCorrelation found = phaseCorrelation(fixed, moving, ZFftOptions{1, true});
  EXPECT_NEAR(found.shift[0], 4.5, 0.75);
  EXPECT_NEAR(found.shift[1], 3.0, 0.75);
  // Without a number there is no peak.
  Kelp none(infoOf<double>(96, 80, 1, 1, 1));
  std::fill_n(none.typedData<double>(0), 96 * 80, test::kNaN);
  const PhaseCorrelation nothing = phaseCorrelation(fixed, none, ZFftOptions{1, true});
  EXPECT_EQ(nothing.peak, 0.0);
  EXPECT_EQ(nothing.shift, (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST(PhaseCorrelation, RefusesImagesOfOtherSizesOrTypes)
{
  const Kelp a(infoOf<double>(16, 8, 1, 1, 1));
  const Kelp b(infoOf<double>(8, 16, 1, 1, 1));
  const Kelp f32(infoOf<float>(16, 8, 1, 1, 1));
  const Kelp two(infoOf<double>(16, 8, 1, 2, 1));
  for (const Kelp* other : {&b, &f32, &two})
    EXPECT_THAT(messageOf([&] {
                  phaseCorrelation(a, *other, ZFftOptions{1, true});
                }),
                ::testing::StartsWith("phaseCorrelation requires two double images of one size: fixed <"));
}

}  // namespace
}  // namespace vorn
