// The warps of ZImageTransform: values against the sampler, the stores, and bitwise agreement of
// the scalar, devirtualised and vector paths, serial and parallel.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zsaturate.h"
#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/transformkernels.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

// A transform that only forwards transformCoordinates: warps through it take the per-voxel
// virtual call and the scalar sampler, the reference of every faster path.
class Forwarding : public ZImageTransform
{
public:
  // The inner transform is held by reference and must outlive this object. Its sampling is copied
  // once, here, so it has to be set beforehand; later changes to it are not seen.
  // useMultithreading is not taken over.
  explicit Forwarding(const ZImageTransform& inner)
    : m_inner(inner)
  {
    sampling = inner.sampling;
  }
  std::size_t numParameters() const override { return 0; }
  void setParameters(const double*) override {}
  bool is2DTransform() const override { return m_inner.is2DTransform(); }
  void changeResolutionLevel(std::size_t, std::size_t) override {}
  void transformCoordinates(double* p) const override { m_inner.transformCoordinates(p); }
  std::string toString() const override { return "forwarding"; }
  // clone and inverse return null, so this class is only good for warping directly.
  std::unique_ptr<ZImageTransform> clone() const override { return nullptr; }
  std::unique_ptr<ZImageTransform> inverse() const override { return nullptr; }

private:
  const ZImageTransform& m_inner;
};

// The stored value of a sample, by the warps' rule.
template <class T>
T stored(double v)
{
  // Both infinities and values beyond the float range end at plus or minus FLT_MAX. NaN fails both
  // comparisons and reaches the cast, so it is stored as NaN. The other voxel types, double
  // included, go through saturateCast.
  if constexpr (std::is_same_v<T, float>)
    return v >= FLT_MAX ? FLT_MAX : v <= -FLT_MAX ? -FLT_MAX : static_cast<float>(v);
  else
    return saturateCast<T>(v);
}

template <class T>
std::vector<T> randomVoxels(std::size_t n, unsigned seed)
{
  // A fixed seed gives the same voxels on every run, so a failing case can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<T> v(n);
  for (T& x : v) {
    // Integers take the low bits of a 64-bit draw and so cover their whole type. Floating-point
    // voxels come from a normal distribution instead, since random bit patterns could be NaN or
    // infinity.
    if constexpr (std::is_floating_point_v<T>)
      x = static_cast<T>(std::normal_distribution<double>(0, 1000)(rng));
    else
      x = static_cast<T>(rng());
  }
  // Both extremes of the type somewhere inside.
  if (n > 4) {
    // From five voxels on, the two positions differ: n = 5 gives indices 1 and 2. Smaller inputs
    // stay purely random.
    v[n / 3] = std::numeric_limits<T>::lowest();
    v[n / 2] = std::numeric_limits<T>::max();
  }
  return v;
}

template <class T>
std::vector<T> warp2D(const ZImageTransform& t, const std::vector<T>& in, std::size_t w, std::size_t h,
                      std::int64_t outW, std::int64_t outH)
{
  // A negative end stands for the input's own size, and the buffer has to be sized by the same
  // rule as the warp. The window starts at 0 on both axes.
  const std::size_t n = static_cast<std::size_t>((outW < 0 ? w : outW) * (outH < 0 ? h : outH));
  std::vector<T> out(n, T(0));
  t.transformImage2D<T>(in.data(), w, h, out.data(), 0, outW, 0, outH);
  return out;
}

template <class T>
std::vector<T> warp3D(const ZImageTransform& t, const std::vector<T>& in, std::size_t w, std::size_t h, std::size_t d,
                      std::int64_t outW, std::int64_t outH, std::int64_t outD)
{
  // Unlike the 2-D helper, this one needs explicit sizes: a negative end would give a wrong
  // product here.
  std::vector<T> out(static_cast<std::size_t>(outW * outH * outD), T(0));
  t.transformImage3D<T>(in.data(), w, h, d, out.data(), 0, outW, 0, outH, 0, outD);
  return out;
}

template <class T>
class WarpTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(WarpTyped, test::VoxelValueTypes, test::VoxelTypeNames);

// Lanczos2 is not sampled and yields 0 or the fill, but every path has to agree on that too. The
// identity test lists its own interpolants, because a result of 0 would not reproduce the input.
const Interpolant kInterpolants[] = {Interpolant::Nearest, Interpolant::Linear, Interpolant::Cubic,
                                     Interpolant::Lanczos2};
const BoundaryMode kModes[] = {BoundaryMode::Constant, BoundaryMode::Mirror, BoundaryMode::Clamp, BoundaryMode::Wrap};

// Every path gives the reference's bits: devirtualised and vector kernels of every instruction
// set, serial and parallel, a composite of one member, all settings, edges and windows larger
// than the input included.
TYPED_TEST(WarpTyped, EveryPathGivesTheReferenceBits2D)
{
  using T = TypeParam;
  test::TransformKernelLevelGuard guard;
  struct Size
  {
    std::size_t w, h;
    std::int64_t outW, outH;
  };
  // Rows of one to three voxels are shorter than the four taps of a cubic, so some taps always
  // leave the image. The output widths are odd, so a vector path working on an even number of
  // voxels is left with a remainder in each row.
  for (const Size s : {Size{37, 23, 45, 30}, Size{1, 1, 9, 2}, Size{2, 3, 17, 5}, Size{3, 1, 11, 3}}) {
    // The seed depends on the size, for instance 37 * 31 + 23 = 1170, so each size gets its own
    // repeatable voxels.
    const std::vector<T> in = randomVoxels<T>(s.w * s.h, static_cast<unsigned>(s.w * 31 + s.h));
    ZImageRigid2DTransform rigid;
    rigid.rotationCenter = {s.w / 2.0, s.h / 2.0};
    rigid.setParameters(std::vector<double>{1.25, -0.75, 0.35});
    for (Interpolant interpolant : kInterpolants)
      for (BoundaryMode mode : kModes)
        for (bool outsideToFill : {false, true}) {
          SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " interpolant " << static_cast<int>(interpolant)
                                          << " mode " << static_cast<int>(mode) << " fill " << outsideToFill);
          // The fraction in the fill separates the two ways of filling. For integer voxels
          // Constant truncates it to 17 before sampling, whereas outsideToFill returns 17.75,
          // which the store rounds to 18. A path that mixes them up differs in its output.
          rigid.sampling = {interpolant, outsideToFill, mode, 17.75};
          Forwarding reference(rigid);
          reference.useMultithreading = false;
          // The level loop below leaves its last level in force, so the reference is always
          // computed under one fixed level.
          simd::setForcedLevel(simd::Level::vector16);
          const std::vector<T> expected = warp2D(reference, in, s.w, s.h, s.outW, s.outH);
          ZImageCompositeTransform composite;
          composite.addTransform(rigid);
          // The composite has sampling settings of its own, which must equal the member's for the
          // results to be comparable.
          composite.sampling = rigid.sampling;
          for (simd::Level level : test::availableTransformKernelLevels()) {
            simd::setForcedLevel(level);
            for (bool parallel : {false, true}) {
              rigid.useMultithreading = parallel;
              composite.useMultithreading = parallel;
              EXPECT_TRUE(test::sameBits(warp2D(rigid, in, s.w, s.h, s.outW, s.outH), expected))
                << "level " << static_cast<int>(level) << " parallel " << parallel;
              EXPECT_TRUE(test::sameBits(warp2D(composite, in, s.w, s.h, s.outW, s.outH), expected));
            }
          }
        }
  }
}

TYPED_TEST(WarpTyped, EveryPathGivesTheReferenceBits3D)
{
  using T = TypeParam;
  test::TransformKernelLevelGuard guard;
  // The output window of 19 x 9 x 7 is larger than the input on every axis, so positions outside
  // the volume occur along with those inside.
  const std::size_t w = 13, h = 7, d = 6;
  const std::vector<T> in = randomVoxels<T>(w * h * d, 5);
  ZImageRigid3DTransform rigid;
  rigid.rotationCenter = {w / 2.0, h / 2.0, d / 2.0};
  rigid.setParameters(std::vector<double>{0.5, -0.25, 0.75, 0.2, -0.3, 0.4});
  for (Interpolant interpolant : kInterpolants)
    for (BoundaryMode mode : kModes)
      for (bool outsideToFill : {false, true}) {
        SCOPED_TRACE(testing::Message() << "interpolant " << static_cast<int>(interpolant) << " mode "
                                        << static_cast<int>(mode) << " fill " << outsideToFill);
        // The negative fill brings in the clamp to 0 for unsigned voxels, while signed ones keep a
        // value near -3.
        rigid.sampling = {interpolant, outsideToFill, mode, -3.25};
        Forwarding reference(rigid);
        reference.useMultithreading = false;
        simd::setForcedLevel(simd::Level::vector16);
        const std::vector<T> expected = warp3D(reference, in, w, h, d, 19, 9, 7);
        for (simd::Level level : test::availableTransformKernelLevels()) {
          simd::setForcedLevel(level);
          for (bool parallel : {false, true}) {
            rigid.useMultithreading = parallel;
            EXPECT_TRUE(test::sameBits(warp3D(rigid, in, w, h, d, 19, 9, 7), expected))
              << "level " << static_cast<int>(level) << " parallel " << parallel;
          }
        }
      }
}

// The reference path is the sampler voxel by voxel, stored by the warps' rule.
TYPED_TEST(WarpTyped, ReferenceIsTheSamplerVoxelByVoxel)
{
  using T = TypeParam;
  const std::size_t w = 9, h = 7;
  const std::vector<T> in = randomVoxels<T>(w * h, 11);
  ZImageAffine2DTransform affine;
  affine.setParameters(std::vector<double>{0.3, -1.7, 0.2, 1.1, 0.9, 0.05, -0.1});
  for (Interpolant interpolant : {Interpolant::Nearest, Interpolant::Linear, Interpolant::Cubic})
    for (BoundaryMode mode : kModes) {
      // outsideToFill is switched on only with Clamp, the one mode in which the sampler acts on
      // it.
      affine.sampling = {interpolant, mode == BoundaryMode::Clamp, mode, 2.5};
      const std::vector<T> out = warp2D(Forwarding(affine), in, w, h, 12, 8);
      for (std::int64_t y = 0; y < 8; ++y)
        for (std::int64_t x = 0; x < 12; ++x) {
          // The transform turns the position of an output voxel into the position in the input to
          // sample. The warp therefore pulls values and writes each output voxel once.
          double p[2] = {static_cast<double>(x), static_cast<double>(y)};
          affine.transformCoordinates(p);
          const T expected = stored<T>(interpolate2D(affine.sampling, in.data(), w, h, p[0], p[1]));
          // Bytes are compared rather than values, so the sign of a zero counts and equal NaNs
          // match. ASSERT stops at the first differing voxel.
          ASSERT_EQ(std::memcmp(&out[x + 12 * y], &expected, sizeof(T)), 0) << x << "," << y;
        }
    }
}

// An identity warp reproduces the input with every interpolant (64-bit values through double).
TYPED_TEST(WarpTyped, IdentityReproducesTheInput)
{
  using T = TypeParam;
  test::TransformKernelLevelGuard guard;
  const std::size_t w = 21, h = 6;
  const std::vector<T> in = randomVoxels<T>(w * h, 3);
  std::vector<T> expected(in.size());
  // The input itself would be the wrong expectation for 64-bit voxels, since values beyond 2^53
  // may be rounded in double. The largest int64 becomes 2^63 and is brought back to the largest
  // int64 by the saturating store.
  for (std::size_t i = 0; i < in.size(); ++i)
    expected[i] = stored<T>(static_cast<double>(in[i]));
  // Without parameters set, the translation is zero and every output voxel falls on a voxel
  // centre.
  ZImageTranslation2DTransform identity;
  for (simd::Level level : test::availableTransformKernelLevels()) {
    simd::setForcedLevel(level);
    for (Interpolant interpolant : {Interpolant::Nearest, Interpolant::Linear, Interpolant::Cubic})
      for (BoundaryMode mode : kModes) {
        identity.sampling = {interpolant, false, mode, 0.0};
        EXPECT_TRUE(test::sameBits(warp2D(identity, in, w, h, -1, -1), expected))
          << static_cast<int>(interpolant) << " " << static_cast<int>(mode);
      }
  }
}

// Samples beyond the voxel type are stored saturated (float clamped to its largest value).
TYPED_TEST(WarpTyped, StoresSaturate)
{
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  const std::vector<T> in(4, T(1));
  ZImageTranslation2DTransform away;
  // The shift of 1000 puts every position outside the 2 x 2 input. With outsideToFill and Clamp
  // the sample is then exactly the fill, as a double, which isolates the store rule from any
  // interpolation.
  away.setParameters(std::vector<double>{1000, 0});
  const auto fillWith = [&](double fill) {
    away.sampling = {Interpolant::Linear, true, BoundaryMode::Clamp, fill};
    return warp2D(away, in, 2, 2, -1, -1)[0];
  };
  // 1e39 lies within the range of double and is kept, but exceeds float and all the integer types.
  if constexpr (std::is_same_v<T, double>) {
    EXPECT_EQ(fillWith(1e39), 1e39);
  } else {
    EXPECT_EQ(fillWith(1e39), L::max());
    EXPECT_EQ(fillWith(-1e39), L::lowest());
  }
  if constexpr (std::is_floating_point_v<T>) {
    EXPECT_TRUE(std::isnan(fillWith(std::nan(""))));
    EXPECT_EQ(fillWith(-0.5), T(-0.5));
  } else {
    // Integers have no NaN, so it is stored as 0. Halves round away from zero: 2.5 gives 3, and
    // -2.5 gives -3, or 0 for unsigned types.
    EXPECT_EQ(fillWith(std::nan("")), T(0));
    EXPECT_EQ(fillWith(2.5), T(3));
    // This is the largest double below 2.5. A detour through float would round it to 2.5 and store
    // 3.
    EXPECT_EQ(fillWith(2.4999999999999996), T(2));
    EXPECT_EQ(fillWith(-2.5), std::is_signed_v<T> ? T(-3) : T(0));
  }
}

// Voxels placed right before (or right after) an inaccessible page: a read past the end (or
// before the start) of the buffer faults.
template <class T>
class GuardedVoxels
{
public:
  // The mapping is one guard page, the data pages and another guard page. With 4096-byte pages,
  // 851 doubles take 6808 bytes, hence two data pages and four pages in all. Placed at the end,
  // they start at 3 * 4096 - 6808 = 5480. The slack within the data pages is readable, so each
  // placement catches overruns on one side only, and a full check needs both.
  GuardedVoxels(const std::vector<T>& values, bool atEnd)
  {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = values.size() * sizeof(T);
    m_dataPages = (bytes + page - 1) / page;
    m_size = (m_dataPages + 2) * page;
    m_base = static_cast<char*>(mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(m_base, page, PROT_NONE);
    mprotect(m_base + (m_dataPages + 1) * page, page, PROT_NONE);
    // Pages and the byte count are both multiples of sizeof(T), so the voxels are aligned in
    // either placement.
    char* first = atEnd ? m_base + (m_dataPages + 1) * page - bytes : m_base + page;
    std::memcpy(first, values.data(), bytes);
    m_data = reinterpret_cast<const T*>(first);
  }
  // The whole mapping goes at once, guard pages included, so the pointer from data() is valid only
  // while this object lives.
  ~GuardedVoxels() { munmap(m_base, m_size); }
  const T* data() const { return m_data; }

private:
  char* m_base;
  std::size_t m_size, m_dataPages;
  const T* m_data;
};

TYPED_TEST(WarpTyped, VectorPathsReadOnlyInsideTheBuffer)
{
  using T = TypeParam;
  test::TransformKernelLevelGuard guard;
  // Besides a larger plane, the sizes include a single row, a single column and a 3 x 3 plane,
  // where a vector load could easily run past the few voxels available.
  for (const auto& size : {std::pair<std::size_t, std::size_t>{37, 23}, {8, 1}, {3, 3}, {1, 9}}) {
    const auto [w, h] = size;
    const std::vector<T> values = randomVoxels<T>(w * h, 9);
    ZImageAffine2DTransform t;
    // Scaled up around the image, so that taps reach every edge voxel and beyond.
    t.setParameters(std::vector<double>{-2.3, -1.9, 0.25, 0.85, 0.8, 0, 0});
    for (bool atEnd : {false, true}) {
      const GuardedVoxels<T> in(values, atEnd);
      for (Interpolant interpolant : {Interpolant::Linear, Interpolant::Cubic})
        for (BoundaryMode mode : kModes) {
          t.sampling = {interpolant, false, mode, 1.0};
          // The reference reads the ordinary vector, not the guarded copy, so a fault can only
          // come from the paths under test.
          Forwarding reference(t);
          simd::setForcedLevel(simd::Level::vector16);
          const std::vector<T> expected = warp2D(reference, values, w, h, 2 * w + 5, 2 * h + 5);
          for (simd::Level level : test::availableTransformKernelLevels()) {
            simd::setForcedLevel(level);
            std::vector<T> out(expected.size());
            // The warp is called directly because the helper takes a vector, while these voxels
            // live in the guarded mapping.
            t.transformImage2D<T>(in.data(), w, h, out.data(), 0, 2 * w + 5, 0, 2 * h + 5);
            EXPECT_TRUE(test::sameBits(out, expected));
          }
        }
    }
  }
  // The same for volumes of two planes.
  const std::size_t w = 5, h = 3, d = 2;
  // Two planes are fewer than the four cubic taps along z, so every cubic sample needs the
  // boundary mode there. The 30 voxels fill only part of a page, and the guard follows directly
  // after the last one or lies directly before the first.
  const std::vector<T> values = randomVoxels<T>(w * h * d, 10);
  ZImageMatrix3DTransform m;
  m.setParameters(std::vector<double>{0.85, 0.1, 0, -2.3, 0, 0.8, 0, -1.9, 0, 0, 0.7, -1.2});
  for (bool atEnd : {false, true}) {
    const GuardedVoxels<T> in(values, atEnd);
    for (Interpolant interpolant : {Interpolant::Linear, Interpolant::Cubic})
      for (BoundaryMode mode : kModes) {
        m.sampling = {interpolant, false, mode, 1.0};
        Forwarding reference(m);
        simd::setForcedLevel(simd::Level::vector16);
        const std::vector<T> expected = warp3D(reference, values, w, h, d, 17, 9, 5);
        for (simd::Level level : test::availableTransformKernelLevels()) {
          simd::setForcedLevel(level);
          std::vector<T> out(expected.size());
          m.transformImage3D<T>(in.data(), w, h, d, out.data(), 0, 17, 0, 9, 0, 5);
          EXPECT_TRUE(test::sameBits(out, expected));
        }
      }
  }
}

TEST(Warp2D, SaturatedStoresOfTheSamples)
{
  // uint8 samples of 255.6 and -3.2 (fill values outside the image) store 255 and 0; float 1e39
  // stores the largest float.
  const std::vector<std::uint8_t> u8(4, 7);
  ZImageTranslation2DTransform away;
  away.setParameters(std::vector<double>{-50, 0});
  // Cubic has no influence here: with outsideToFill the fill is returned before the interpolant is
  // looked at. 255.6 would round to 256, so the store has to clamp it to 255.
  away.sampling = {Interpolant::Cubic, true, BoundaryMode::Clamp, 255.6};
  EXPECT_EQ(warp2D(away, u8, 2, 2, -1, -1), std::vector<std::uint8_t>(4, 255));
  away.sampling.fillValue = -3.2;
  EXPECT_EQ(warp2D(away, u8, 2, 2, -1, -1), std::vector<std::uint8_t>(4, 0));
  const std::vector<float> f32(4, 1.0f);
  // Only the fill changes between the three warps; the mode and outsideToFill set above stay in
  // force.
  away.sampling.fillValue = 1e39;
  EXPECT_EQ(warp2D(away, f32, 2, 2, -1, -1), std::vector<float>(4, 3.4028234663852886e38f));
}

TEST(Warp2D, HalfVoxelShiftAveragesNeighbours)
{
  const std::size_t w = 8, h = 3;
  std::vector<double> in(w * h);
  // Neighbouring voxels get clearly different integers, starting 0, 37, 74, 10, so a tap taken one
  // voxel off shows in the result.
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<double>((i * 37) % 101);
  ZImageTranslation2DTransform shift;
  // Output x reads at x + 2.5, halfway between voxels x + 2 and x + 3. The first output is 0.5 *
  // 74 + 0.5 * 10 = 42.
  shift.setParameters(std::vector<double>{2.5, 0});
  shift.sampling = {Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
  const std::vector<double> out = warp2D(shift, in, w, h, -1, -1);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Taps past the end of a row repeat its last voxel, as Clamp does: at x = 5 the taps 7 and 8
      // both read voxel 7. Halves of small integers are exact in double, which allows the
      // comparison with EXPECT_EQ.
      const auto at = [&](std::size_t i) { return in[std::min(i, w - 1) + w * y]; };
      EXPECT_EQ(out[x + w * y], 0.5 * at(x + 2) + 0.5 * at(x + 3)) << x << "," << y;
    }
}

TEST(Warp2D, WindowLargerThanTheInputReadsThroughTheMode)
{
  // Row and column 2 of the 3 x 3 output lie just outside the 2 x 2 input. Constant and
  // outsideToFill give their fill there, and Wrap starts again at row or column 0. Positions are
  // whole numbers, so Linear returns single voxels unblended.
  const std::vector<std::uint16_t> in = {10, 20, 30, 40};
  ZImageTranslation2DTransform identity;
  identity.sampling = {Interpolant::Nearest, false, BoundaryMode::Constant, 99};
  EXPECT_EQ(warp2D(identity, in, 2, 2, 3, 3), (std::vector<std::uint16_t>{10, 20, 99, 30, 40, 99, 99, 99, 99}));
  identity.sampling = {Interpolant::Linear, false, BoundaryMode::Wrap, 0};
  EXPECT_EQ(warp2D(identity, in, 2, 2, 3, 3), (std::vector<std::uint16_t>{10, 20, 10, 30, 40, 30, 10, 20, 10}));
  identity.sampling = {Interpolant::Linear, true, BoundaryMode::Clamp, 5};
  EXPECT_EQ(warp2D(identity, in, 2, 2, 3, 3), (std::vector<std::uint16_t>{10, 20, 5, 30, 40, 5, 5, 5, 5}));
}

TEST(Warp2D, EmptyWindowWritesNothing)
{
  const std::vector<float> in = {1, 2, 3, 4};
  // The value -1 occurs nowhere in the input, so any write to the output would show.
  std::vector<float> out(4, -1.0f);
  ZImageRigid2DTransform t;
  for (bool parallel : {false, true}) {
    t.useMultithreading = parallel;
    // An end of 0 is a true empty window and must not be taken for the negative end that selects
    // the input's size. Each call empties a different axis: x, then y, then z.
    t.transformImage2D<float>(in.data(), 2, 2, out.data(), 0, 0, 0, 2);
    t.transformImage2D<float>(in.data(), 2, 2, out.data(), 0, 2, 0, 0);
    t.transformImage3D<float>(in.data(), 2, 2, 1, out.data(), 0, 2, 0, 2, 0, 0);
  }
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

TEST(Warp2D, ThreeDimensionalTransformIsRefused)
{
  const std::vector<float> in = {1, 2, 3, 4};
  std::vector<float> out(4, 0.0f);
  ZImageRigid3DTransform rigid3D;
  EXPECT_THAT(test::messageOf([&] { rigid3D.transformImage2D<float>(in.data(), 2, 2, out.data(), 0, -1, 0, -1); }),
              ::testing::HasSubstr("Check failed: is2DTransform()"));
  // One 3-D member is enough to make the whole composite three-dimensional, whatever its other
  // members are.
  ZImageCompositeTransform mixed;
  // The temporary is gone after this statement, so the composite has to keep a copy of its own.
  mixed.addTransform(ZImageTranslation2DTransform());
  mixed.addTransform(rigid3D);
  EXPECT_THAT(test::messageOf([&] { mixed.transformImage2D<float>(in.data(), 2, 2, out.data(), 0, -1, 0, -1); }),
              ::testing::HasSubstr("Check failed: is2DTransform()"));
  // The 3-D warp takes any transform: the mixed composite moves z by its 3-D member.
  ZImageTranslation3DTransform upOnePlane;
  // Each output plane reads the input plane one higher: plane 0 receives 5 to 8, and plane 1 looks
  // at z = 2, outside the volume, and receives the fill 0.
  upOnePlane.setParameters(std::vector<double>{0, 0, 1});
  ZImageCompositeTransform chain;
  chain.addTransform(ZImageTranslation2DTransform());
  chain.addTransform(upOnePlane);
  chain.sampling = {Interpolant::Nearest, false, BoundaryMode::Constant, 0};
  const std::vector<float> volume = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(warp3D(chain, volume, 2, 2, 2, 2, 2, 2), (std::vector<float>{5, 6, 7, 8, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vorn
