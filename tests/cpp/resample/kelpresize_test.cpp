/*
 * Checks image resampling, from the plane and volume functions up to whole images, by computing
 * each result in more than one way. Small random inputs are compared with a direct nested sum,
 * larger ones with reference kernels on each available instruction set, and selected filters with
 * SciPy and Pillow. Serial, parallel and single-thread runs have to agree bit for bit, so results
 * may not depend on how work is split. Further tests fix the rounding and saturation rules, the
 * metadata of resized images, cancellation, refused input and, at the end, bounds on peak memory.
 */
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/resample/zimage2dutils.h"
#include "img/resample/kelpresize.h"
#include "img/resample/kelpresizekernels_simd_p.h"
#include "tests/cpp/support/resamplereference.h"
#include "img/core/zsaturate.h"
#include "tests/cpp/support/kernelpaths.h"
#include "tests/cpp/support/memoryprobe.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::fromBytes;
using test::runPythonOracle;
using test::toBytes;

// Fills n voxels from the caller's generator, so the values depend on all earlier draws. The
// special values exist for floating-point types only; for integers the flag changes nothing.
template <class T>
std::vector<T> randomVoxels(std::size_t n, std::mt19937_64& rng, bool specials)
{
  std::vector<T> v(n);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (T& x : v) {
    if constexpr (isFloatVoxel<T>) {
      // Gives values from -300 up to 700, so both signs occur.
      x = static_cast<T>((unit(rng) - 0.3) * 1000.0);
    } else {
      using L = std::numeric_limits<T>;
      const double lo = static_cast<double>(L::min()), hi = static_cast<double>(L::max());
      // The maximum of a 64-bit type rounds up when converted to double, for example 2^64 - 1 to
      // 2^64, so a plain cast near the top could leave the type's range; the saturating cast
      // cannot.
      x = saturateCast<T>(lo + unit(rng) * (hi - lo));
    }
  }
  // The size check keeps the fixed positions inside the vector: for n = 9 they are 3, 4, 7 and 5.
  if (specials && n > 8) {
    if constexpr (isFloatVoxel<T>) {
      v[3] = std::numeric_limits<T>::quiet_NaN();
      v[n / 2] = std::numeric_limits<T>::infinity();
      v[n - 2] = -std::numeric_limits<T>::infinity();
      v[5] = std::numeric_limits<T>::max();
    }
  }
  return v;
}

// The nested sum written out directly, one output voxel at a time, from the weight tables: the
// reference that the separable kernels must reproduce bit for bit.
struct Axis
{
  // Holds window weights for each output sample in a row: those of output x start at x * window.
  std::vector<double> w;
  // Source indices in the same layout as the weights, so one offset addresses both tables.
  std::vector<std::int64_t> idx;
  std::uint64_t window = 0;
  // weighted is settled only after all three axes are known, because an axis that keeps its extent
  // changes how the others are treated.
  bool identity = false, weighted = true;
};

// Builds the weight tables of the three axes, decides which axes are summed and which merely pick
// a sample, and then evaluates each output voxel on its own. It is slow but has no intermediate
// buffers, so it shows the order of operations that the kernels must follow.
template <class T>
std::vector<T> directResize(const std::vector<T>& src, std::uint64_t sw, std::uint64_t sh, std::uint64_t sd,
                            std::uint64_t dw, std::uint64_t dh, std::uint64_t dd, Interpolant interpolant, bool aa,
                            bool aaNearest)
{
  // Nearest has an antialias switch of its own; the other interpolants use the general one.
  const bool flag = interpolant == Interpolant::Nearest ? aaNearest : aa;
  Axis a[3];
  const std::uint64_t in[3] = {sw, sh, sd}, out[3] = {dw, dh, dd};
  bool anyIdentity = false;
  for (int k = 0; k < 3; ++k) {
    resampleWeights(in[k], out[k], interpolant, flag, a[k].w, a[k].idx, a[k].window, a[k].identity);
    anyIdentity = anyIdentity || a[k].identity;
  }
  // If some axis keeps its extent, each axis that does not is summed, even with a window of 1.
  // Otherwise an axis is summed only if its window is larger than 1. A Nearest resize of 1x2 to
  // 1x1 therefore sums y, while 1x2 to 2x1 picks on both axes.
  for (Axis& x : a)
    x.weighted = anyIdentity ? !x.identity : x.window != 1;
  // An axis that is not weighted contributes a single sample, whatever its window.
  auto taps = [](const Axis& x) { return x.weighted ? x.window : 1; };
  std::vector<T> des(dw * dh * dd);
  for (std::uint64_t z = 0; z < dd; ++z)
    for (std::uint64_t y = 0; y < dh; ++y)
      for (std::uint64_t x = 0; x < dw; ++x) {
        auto at = [&](std::uint64_t kz, std::uint64_t ky, std::uint64_t kx) {
          const std::uint64_t zs = a[2].idx[z * a[2].window + kz], ys = a[1].idx[y * a[1].window + ky],
                              xs = a[0].idx[x * a[0].window + kx];
          return src[(zs * sh + ys) * sw + xs];
        };
        T& d = des[(z * dh + y) * dw + x];
        // With no weighted axis the voxel is copied in its own type. Going through a double would
        // round 64-bit integers above 2^53 and would clamp a float infinity when stored.
        if (!a[0].weighted && !a[1].weighted && !a[2].weighted) {
          d = at(0, 0, 0);
          continue;
        }
        // Sums x first, then y, then z. Floating-point addition depends on its order, so another
        // nesting could differ in the last bits and break the exact comparison.
        auto sumZ = [&]() {
          double sz = 0.0;
          for (std::uint64_t kz = 0; kz < taps(a[2]); ++kz) {
            double sy = 0.0;
            for (std::uint64_t ky = 0; ky < taps(a[1]); ++ky) {
              double sx = 0.0;
              for (std::uint64_t kx = 0; kx < taps(a[0]); ++kx) {
                const double v = static_cast<double>(at(kz, ky, kx));
                // An unweighted axis assigns instead of adding to 0.0, since 0.0 + -0.0 would lose
                // the sign of a negative zero.
                if (a[0].weighted)
                  sx += v * a[0].w[x * a[0].window + kx];
                else
                  sx = v;
              }
              if (a[1].weighted)
                sy += sx * a[1].w[y * a[1].window + ky];
              else
                sy = sx;
            }
            if (a[2].weighted)
              sz += sy * a[2].w[z * a[2].window + kz];
            else
              sz = sy;
          }
          return sz;
        };
        const double s = sumZ();
        // Sums at or beyond the float limits, infinities included, are stored as the largest
        // finite float of that sign. A NaN fails both comparisons and passes through the cast.
        if constexpr (std::is_same_v<T, float>)
          d = s >= 3.4028234663852886e38    ? std::numeric_limits<float>::max()
              : s <= -3.4028234663852886e38 ? -std::numeric_limits<float>::max()
                                            : static_cast<float>(s);
        else
          d = saturateCast<T>(s);
      }
  return des;
}

template <class T>
bool sameBits(T a, T b)
{
  // Two NaNs count as equal whatever their sign or payload. Everything else is compared by its
  // bytes, so 0.0 and -0.0 differ.
  if constexpr (isFloatVoxel<T>)
    if (std::isnan(a) && std::isnan(b))
      return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
class ResizeTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(ResizeTyped, test::VoxelValueTypes, test::VoxelTypeNames);

struct Shape
{
  // Source width, height and depth, then the destination's.
  std::uint64_t sw, sh, sd, dw, dh, dd;
};

// Shapes that reach every combination of identity, picked and weighted axes.
const std::vector<Shape> kShapes = {
  {7, 5, 4, 7, 5, 4},  {7, 5, 4, 7, 5, 9},  {7, 5, 4, 7, 11, 4},   {7, 5, 4, 3, 5, 4},
  {7, 5, 4, 7, 11, 9}, {7, 5, 4, 13, 5, 2}, {7, 5, 4, 3, 11, 4},   {7, 5, 4, 13, 11, 9},
  {9, 6, 5, 4, 3, 2},  {1, 1, 1, 5, 3, 2},  {12, 8, 6, 17, 3, 10}, {5, 7, 3, 2, 7, 1},
};

TYPED_TEST(ResizeTyped, SeparableKernelsEqualDirectSumsAndDoNotDependOnThreads)
{
  using T = TypeParam;
  std::mt19937_64 rng(11);
  for (int interp = 0; interp < 5; ++interp)
    for (int flags = 0; flags < 4; ++flags)
      for (const Shape& s : kShapes) {
        const auto interpolant = static_cast<Interpolant>(interp);
        // The two low bits of flags give the four combinations of the general antialias switch and
        // the one for Nearest.
        const bool aa = flags & 1, aaNearest = flags & 2;
        SCOPED_TRACE(::testing::Message() << "interpolant " << interp << " flags " << flags << " " << s.sw << "x"
                                          << s.sh << "x" << s.sd << " -> " << s.dw << "x" << s.dh << "x" << s.dd);
        const std::vector<T> src = randomVoxels<T>(s.sw * s.sh * s.sd, rng, true);
        const std::vector<T> expected =
          directResize(src, s.sw, s.sh, s.sd, s.dw, s.dh, s.dd, interpolant, aa, aaNearest);
        std::vector<T> serial(expected.size()), parallel(expected.size()), oneThread(expected.size());
        // resize2D handles single planes, so it applies only where the depth is kept.
        if (s.dd == s.sd) {
          // The plane resize, plane by plane.
          for (std::uint64_t z = 0; z < s.sd; ++z) {
            resize2D<T>(src.data() + z * s.sw * s.sh, s.sw, s.sh, serial.data() + z * s.dw * s.dh, s.dw, s.dh,
                        interpolant, aa, aaNearest, false);
            resize2D<T>(src.data() + z * s.sw * s.sh, s.sw, s.sh, parallel.data() + z * s.dw * s.dh, s.dw, s.dh,
                        interpolant, aa, aaNearest, true);
          }
          // The plane results are checked against each other here. directResize counts a kept
          // depth as an identity axis and then sums x and y, whereas resize2D, which sees two
          // axes, may pick them; a 64-bit integer above 2^53 can come out differently.
          ASSERT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(T)), 0);
          if (s.sd == 1) {
            ASSERT_EQ(std::memcmp(serial.data(), expected.data(), serial.size() * sizeof(T)), 0);
          }
        }
        // Overwrites the plane results: from here on the three buffers hold the volume resize.
        resize3D<T>(src.data(), s.sw, s.sh, s.sd, serial.data(), s.dw, s.dh, s.dd, interpolant, aa, aaNearest, false);
        resize3D<T>(src.data(), s.sw, s.sh, s.sd, parallel.data(), s.dw, s.dh, s.dd, interpolant, aa, aaNearest, true);
        {
          // Limits TBB to one thread until the end of this block. The parallel code path still
          // runs, so this separates the effect of splitting the work from that of running it on
          // several threads.
          tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
          resize3D<T>(src.data(), s.sw, s.sh, s.sd, oneThread.data(), s.dw, s.dh, s.dd, interpolant, aa, aaNearest,
                      true);
        }
        // The same bits, but for the sign of a NaN, which the processor takes from whichever NaN
        // operand the compiler placed first.
        for (std::size_t i = 0; i < expected.size(); ++i)
          ASSERT_TRUE(sameBits(serial[i], expected[i])) << i << ": " << +serial[i] << " vs " << +expected[i];
        // These comparisons are by bytes, NaN signs included: the runs may differ in their
        // scheduling but not in their results.
        ASSERT_EQ(std::memcmp(parallel.data(), serial.data(), serial.size() * sizeof(T)), 0);
        ASSERT_EQ(std::memcmp(oneThread.data(), serial.data(), serial.size() * sizeof(T)), 0);
      }
}

// The resize engine against the former whole-plane kernels on every kernel path: exact halvings
// (the integer x sums of 8- and 16-bit voxels, their edge columns), odd shrinks, enlargements, rows
// shorter and longer than a vector, volumes with weighted and picked z axes, voxels of the full range
// with NaN, infinities and -0.0 where the type has them.
template <class T>
class ResizeEngineTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(ResizeEngineTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(ResizeEngineTyped, EqualsReferenceKernelsOnEveryPath)
{
  using T = TypeParam;
  // 66x34 to 33x17 halves both axes exactly, 67x35 to 34x18 only nearly. 41x23 to 41x11 keeps the
  // width, which makes x an identity axis.
  const std::vector<Shape> planes = {
    {66, 34, 1, 33, 17, 1}, {67, 35, 1, 34, 18, 1}, {13, 9, 1, 40, 27, 1}, {3, 2, 1, 1, 5, 1},
    {130, 6, 1, 65, 3, 1},  {41, 23, 1, 41, 11, 1}, {2, 2, 1, 1, 1, 1},    {101, 3, 1, 37, 2, 1},
  };
  const std::vector<Shape> volumes = {
    {40, 22, 9, 20, 11, 4}, {9, 7, 5, 23, 4, 11}, {33, 5, 17, 17, 5, 3}, {16, 8, 40, 16, 8, 2}, {6, 4, 3, 6, 4, 3},
  };
  std::mt19937_64 rng(77);
  for (const simd::Level level : test::kernelLevels()) {
    // Lives for one pass of the loop, so each level is forced only while its own cases run.
    const test::ForcedLevel forced(level);
    for (int interp = 0; interp < 5; ++interp)
      for (int flags = 0; flags < 4; ++flags) {
        const auto interpolant = static_cast<Interpolant>(interp);
        const bool aa = flags & 1, aaNearest = flags & 2;
        // Each call draws fresh voxels from the shared generator. A failed assertion leaves just
        // this lambda, so the remaining shapes still run.
        auto run = [&](const Shape& s, bool volume) {
          SCOPED_TRACE(::testing::Message()
                       << test::levelName(level) << " interpolant " << interp << " flags " << flags << " " << s.sw
                       << "x" << s.sh << "x" << s.sd << " -> " << s.dw << "x" << s.dh << "x" << s.dd);
          std::vector<T> src(s.sw * s.sh * s.sd);
          test::fillRandom(src.data(), src.size(), rng);
          std::vector<T> fast(s.dw * s.dh * s.dd), reference(fast.size());
          if (volume) {
            // The engine runs in parallel and the reference serially, so one comparison covers
            // both the kernels and the splitting of the work.
            resize3D<T>(src.data(), s.sw, s.sh, s.sd, fast.data(), s.dw, s.dh, s.dd, interpolant, aa, aaNearest, true);
            detail::resize3DReference<T>(src.data(), s.sw, s.sh, s.sd, reference.data(), s.dw, s.dh, s.dd, interpolant,
                                         aa, aaNearest, false);
          } else {
            resize2D<T>(src.data(), s.sw, s.sh, fast.data(), s.dw, s.dh, interpolant, aa, aaNearest, true);
            detail::resize2DReference<T>(src.data(), s.sw, s.sh, reference.data(), s.dw, s.dh, interpolant, aa,
                                         aaNearest, false);
          }
          ASSERT_TRUE(test::sameVoxels(fast.data(), reference.data(), fast.size()));
        };
        for (const Shape& s : planes)
          run(s, false);
        for (const Shape& s : volumes)
          run(s, true);
      }
  }
}

// The image resize runs every plane of every channel and time point in one loop; a view of one
// channel reads that channel's memory only.
TYPED_TEST(ResizeEngineTyped, ImageAndViewEqualPlaneByPlaneReference)
{
  using T = TypeParam;
  std::mt19937_64 rng(5);
  const Kelp img = test::randomImage<T>(KelpInfo(50, 38, 3, 3, 2, sizeof(T), VoxelTraits<T>::format), rng);
  const Kelp view = img.view(1, 1);
  for (const Kelp* source : {&img, &view}) {
    const KelpInfo& si = source->info();
    for (const bool volume : {false, true}) {
      // With the depth of 3 kept the image is resized plane by plane; a depth of 2 makes it a
      // volume resize.
      const std::uint64_t dd = volume ? 2 : si.depth;
      const Kelp out = source->resize(25, 19, dd, Interpolant::Cubic, true, false, true);
      for (std::uint64_t t = 0; t < si.numTimes; ++t)
        for (std::uint64_t c = 0; c < si.numChannels; ++c) {
          // A time point has its own block, in which the channels follow each other as whole
          // volumes. For the view, c is 0 and the pointer already starts at the selected channel.
          const T* src = source->typedData<T>(t) + c * si.width * si.height * si.depth;
          std::vector<T> expected(25 * 19 * dd);
          if (volume) {
            detail::resize3DReference<T>(src, si.width, si.height, si.depth, expected.data(), 25, 19, dd,
                                         Interpolant::Cubic, true, false, false);
          } else {
            for (std::uint64_t z = 0; z < dd; ++z)
              detail::resize2DReference<T>(src + z * si.width * si.height, si.width, si.height,
                                           expected.data() + z * 25 * 19, 25, 19, Interpolant::Cubic, true, false,
                                           false);
          }
          // One channel of the output holds expected.size() voxels, 25 * 19 * dd, which makes this
          // the offset between channels.
          ASSERT_TRUE(test::sameVoxels(out.typedData<T>(t) + c * expected.size(), expected.data(), expected.size()))
            << "t " << t << " c " << c << (volume ? " volume" : " planes");
        }
    }
  }
}

TEST(Resize, LargePlaneSerialAndParallelBitIdentical)
{
  std::mt19937_64 rng(3);
  const std::vector<float> src = randomVoxels<float>(301 * 257, rng, false);
  for (int interp = 0; interp < 5; ++interp) {
    std::vector<float> a(517 * 111), b(a.size());
    // The width grows from 301 to 517 while the height shrinks from 257 to 111, so one run covers
    // an enlarging and a reducing axis.
    resize2D<float>(src.data(), 301, 257, a.data(), 517, 111, static_cast<Interpolant>(interp), true, true, false);
    resize2D<float>(src.data(), 301, 257, b.data(), 517, 111, static_cast<Interpolant>(interp), true, true, true);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << interp;
  }
}

// The x sums of columns sharing their weights (held in registers) equal the per-column kernel's
// bit for bit, on each instruction set, for every dyadic type, pair count and column range (vector
// bodies, tails, ranges shorter than a vector); columns outside the range stay untouched.
template <class T>
void expectUniformDyadicColumnsEqualPerColumn(simd::Level level, std::mt19937_64& rng)
{
  using Uniform = void (*)(const T*, const std::int32_t*, std::int32_t, std::uint64_t, std::int64_t, std::uint64_t,
                           std::uint64_t, double, double*);
  using PerColumn = void (*)(const T*, const std::int32_t*, const std::int32_t*, std::uint64_t, std::uint64_t,
                             std::int64_t, std::uint64_t, std::uint64_t, double, double*);
  const bool avx2 = level == simd::Level::avx2;
  // The kernels are overloaded on the voxel type; the cast to the exact pointer type selects the
  // overload for T.
  const Uniform uniform = avx2 ? static_cast<Uniform>(&simd::avx2::dyadicUniformColumns)
                               : static_cast<Uniform>(&simd::vector16::dyadicUniformColumns);
  const PerColumn perColumn = avx2 ? static_cast<PerColumn>(&simd::avx2::dyadicPairColumns)
                                   : static_cast<PerColumn>(&simd::vector16::dyadicPairColumns);
  std::uniform_int_distribution<int> weight(-1500, 1500);
  struct Range
  {
    std::uint64_t n, j0, j1;
  };
  // The counts lie around multiples of 8 and the ranges also start and end off such multiples, as
  // 3 to 38 of 40, so that whole vectors and leftovers both occur.
  const Range ranges[] = {{1, 0, 1}, {7, 0, 7}, {8, 0, 8}, {9, 1, 9}, {17, 0, 17}, {40, 3, 38}, {41, 0, 41}};
  for (const std::uint64_t pairs : {1u, 2u, 3u, 4u, 5u, 9u})
    for (const Range& r : ranges) {
      SCOPED_TRACE(::testing::Message() << test::levelName(level) << " pairs " << pairs << " n " << r.n << " [" << r.j0
                                        << ", " << r.j1 << ")");
      const std::int64_t first = 3;
      // Two samples per column and per pair follow the starting offset, with 16 more as slack at
      // the end of the row.
      std::vector<T> row(static_cast<std::size_t>(first) + 2 * (r.n + pairs) + 16);
      test::fillRandom(row.data(), row.size(), rng);
      std::vector<std::int32_t> pairWeights(pairs), replicated(pairs * r.n);
      std::int32_t total = 0;
      for (std::uint64_t p = 0; p < pairs; ++p) {
        const int lo = weight(rng), hi = weight(rng);
        total += lo + hi;
        // Packs two 16-bit weights into one 32-bit word, lo in the low half. The step through
        // uint16_t stops a negative lo from spreading its sign into the upper half: lo = -1 and hi
        // = 2 give 0x0002FFFF.
        pairWeights[p] = static_cast<std::int32_t>(static_cast<std::uint16_t>(lo)) |
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16);
        // The per-column kernel expects a weight for each column, stored pair by pair, so the same
        // word is repeated n times.
        for (std::uint64_t j = 0; j < r.n; ++j)
          replicated[p * r.n + j] = pairWeights[p];
      }
      // Shifting unsigned 16-bit samples down by 32768 to make them signed lowers the weighted sum
      // by 32768 times the sum of the weights; this adds it back. At most 9 * 3000 * 32768 =
      // 884736000, it fits 32 bits.
      const std::int32_t correction = sizeof(T) == 2 && !std::is_signed_v<T> ? 32768 * total : 0;
      const std::vector<std::int32_t> corrections(r.n, correction);
      // NaN marks the columns that no kernel has written.
      const double nan = std::numeric_limits<double>::quiet_NaN();
      std::vector<double> got(r.n, nan), expected(r.n, nan);
      uniform(row.data(), pairWeights.data(), correction, pairs, first, r.j0, r.j1, 0.125, got.data());
      perColumn(row.data(), replicated.data(), corrections.data(), pairs, r.n, first, r.j0, r.j1, 0.125,
                expected.data());
      for (std::uint64_t j = 0; j < r.n; ++j) {
        // Exactly the columns outside j0 to j1 must still hold the marker; a stray write or a
        // skipped column fails here.
        EXPECT_EQ(std::isnan(got[j]), j < r.j0 || j >= r.j1) << j;
        if (j >= r.j0 && j < r.j1) {
          EXPECT_EQ(std::memcmp(&got[j], &expected[j], sizeof(double)), 0) << j << ": " << got[j] << " " << expected[j];
        }
      }
    }
}

TEST(ResizeKernels, UniformDyadicColumnsEqualPerColumnOnes)
{
  std::mt19937_64 rng(5);
  for (const simd::Level level : test::kernelLevels()) {
    expectUniformDyadicColumnsEqualPerColumn<std::uint8_t>(level, rng);
    expectUniformDyadicColumnsEqualPerColumn<std::int8_t>(level, rng);
    expectUniformDyadicColumnsEqualPerColumn<std::uint16_t>(level, rng);
    expectUniformDyadicColumnsEqualPerColumn<std::int16_t>(level, rng);
  }
}

TEST(Resize, StoreRules)
{
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Nearest picking on every axis copies exactly; with the width kept it goes through a sum.
  {
    const std::vector<std::uint64_t> src = {(1ull << 53) + 1, 3, 18446744073709551615ull, 5};
    std::vector<std::uint64_t> picked(1), summed(2);
    resize2D<std::uint64_t>(src.data(), 2, 2, picked.data(), 1, 1, Interpolant::Nearest, true, false, false);
    EXPECT_EQ(picked[0], 5u);  // centre halfway: the higher sample on both axes
    // The width is kept, so y is summed and the value passes through a double, which rounds 2^64 -
    // 1 up to 2^64. The saturating store brings it back to the type's maximum.
    resize2D<std::uint64_t>(src.data(), 2, 2, summed.data(), 2, 1, Interpolant::Nearest, true, false, false);
    EXPECT_EQ(summed[0], 18446744073709551615ull);
    const std::vector<std::uint64_t> big = {(1ull << 53) + 1, (1ull << 53) + 1};
    std::vector<std::uint64_t> out(2);
    resize2D<std::uint64_t>(big.data(), 1, 2, out.data(), 2, 1, Interpolant::Nearest, true, false, false);
    EXPECT_EQ(out[0], (1ull << 53) + 1);  // no identity axis: both axes pick
    std::vector<std::uint64_t> rounded(2);
    resize2D<std::uint64_t>(big.data(), 1, 2, rounded.data(), 1, 1, Interpolant::Nearest, true, false, false);
    EXPECT_EQ(rounded[0], 1ull << 53);  // width kept: y is weighted, the sum goes through a double
  }
  {
    const std::vector<float> src = {std::numeric_limits<float>::infinity(), 1.0f};
    std::vector<float> copy(8), sum(4);
    // Both extents change and Nearest reads one sample per axis, so the infinity is copied
    // unchanged.
    resize2D<float>(src.data(), 1, 2, copy.data(), 2, 4, Interpolant::Nearest, false, false, false);
    EXPECT_EQ(copy[0], std::numeric_limits<float>::infinity());
    resize2D<float>(src.data(), 1, 2, sum.data(), 1, 4, Interpolant::Nearest, false, false, false);
    EXPECT_EQ(sum[0], std::numeric_limits<float>::max());  // width kept: a weighted sum
    const std::vector<double> d = {inf, nan};
    std::vector<double> dd(2);
    // Both extents are kept, so nothing is summed and the infinity and the NaN arrive as they
    // were.
    resize2D<double>(d.data(), 1, 2, dd.data(), 1, 2, Interpolant::Linear, false, false, false);
    EXPECT_EQ(dd[0], inf);
    EXPECT_TRUE(std::isnan(dd[1]));
  }
  {
    // Antialiased Nearest halving: (1 + 2) / 2 rounds half away from zero.
    const std::vector<std::uint8_t> src = {1, 2};
    std::vector<std::uint8_t> out(1);
    resize2D<std::uint8_t>(src.data(), 2, 1, out.data(), 1, 1, Interpolant::Nearest, false, true, false);
    EXPECT_EQ(out[0], 2);
    const std::vector<std::int8_t> neg = {-2, -3};
    std::vector<std::int8_t> n(1);
    // The mean is -2.5 and goes to -3, away from zero and not up to -2.
    resize2D<std::int8_t>(neg.data(), 2, 1, n.data(), 1, 1, Interpolant::Nearest, false, true, false);
    EXPECT_EQ(n[0], -3);
  }
  {
    // Cubic overshoot saturates at both limits.
    const std::vector<std::uint8_t> src = {0, 0, 255, 255, 0, 0};
    std::vector<std::uint8_t> out(12);
    resize2D<std::uint8_t>(src.data(), 6, 1, out.data(), 12, 1, Interpolant::Cubic, false, false, false);
    // Output 2 is centred at 2.5 * 0.5 - 0.5 = 0.75. Its window reaches sample 2, the first 255,
    // with a negative weight, so the sum falls below 0 and must be clamped instead of wrapping to
    // a large value.
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 255);
    const std::vector<std::int16_t> s = {-32768, -32768, 32767, 32767, -32768, -32768};
    std::vector<std::int16_t> so(12);
    resize2D<std::int16_t>(s.data(), 6, 1, so.data(), 12, 1, Interpolant::Lanczos3, false, false, false);
    EXPECT_EQ(*std::min_element(so.begin(), so.end()), -32768);
    EXPECT_EQ(*std::max_element(so.begin(), so.end()), 32767);
  }
  {
    // A NaN read with weight 0 still makes the output NaN: Cubic at a centre on a sample.
    const std::vector<float> src = {std::numeric_limits<float>::quiet_NaN(), 1, 2, 3};
    std::vector<float> out(7);
    resize2D<float>(src.data(), 4, 1, out.data(), 7, 1, Interpolant::Cubic, false, false, false);
    EXPECT_TRUE(std::isnan(out[3]));
  }
}

// --- Oracles -------------------------------------------------------------------------------

const char* kScipyLinear = R"(
import sys, numpy as np, scipy.ndimage as nd
d, sd, sh, sw, dd, dh, dw = sys.argv[1], *map(int, sys.argv[2:8])
a = np.fromfile(d + '/in0.raw', dtype=np.float64).reshape(sd, sh, sw)
r = nd.zoom(a, (dd / sd, dh / sh, dw / sw), order=1, mode='nearest', grid_mode=True, prefilter=False)
assert r.shape == (dd, dh, dw), r.shape
r.astype(np.float64).tofile(d + '/out.raw')
)";

TEST(ResizeOracle, LinearWithoutAntialiasEqualsScipyZoom)
{
  std::mt19937_64 rng(5);
  const std::vector<Shape> shapes = {{40, 30, 1, 73, 17, 1}, {16, 12, 6, 9, 25, 11}, {10, 10, 4, 31, 7, 3}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.dw << "x" << s.dh << "x" << s.dd);
    std::vector<double> src(s.sw * s.sh * s.sd);
    std::uniform_real_distribution<double> u(0.0, 250.0);
    // Whole numbers up to 250 convert to 8 bits without loss, so both voxel types start from the
    // same image and share one oracle.
    for (double& v : src)
      v = std::round(u(rng));
    // The script reads its extents with the depth first and the width last, the reverse of the
    // order in Shape.
    const std::vector<double> oracle =
      fromBytes<double>(runPythonOracle("resize_linear", kScipyLinear, {toBytes(src)},
                                        fmt::format("{} {} {} {} {} {}", s.sd, s.sh, s.sw, s.dd, s.dh, s.dw)));
    ASSERT_EQ(oracle.size(), s.dw * s.dh * s.dd);
    std::vector<double> out(oracle.size());
    std::vector<std::uint8_t> src8(src.begin(), src.end()), out8(oracle.size());
    if (s.sd == s.dd) {
      resize2D<double>(src.data(), s.sw, s.sh, out.data(), s.dw, s.dh, Interpolant::Linear, false, false, true);
      resize2D<std::uint8_t>(src8.data(), s.sw, s.sh, out8.data(), s.dw, s.dh, Interpolant::Linear, false, false, true);
    } else {
      resize3D<double>(src.data(), s.sw, s.sh, s.sd, out.data(), s.dw, s.dh, s.dd, Interpolant::Linear, false, false,
                       true);
      resize3D<std::uint8_t>(src8.data(), s.sw, s.sh, s.sd, out8.data(), s.dw, s.dh, s.dd, Interpolant::Linear, false,
                             false, true);
    }
    std::size_t compared = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The tolerance is relative for values above 1 and absolute below, so that oracle values
      // near 0 do not demand an impossible precision.
      EXPECT_NEAR(out[i], oracle[i], 1e-12 * std::max(1.0, std::fabs(oracle[i]))) << i;
      // Skips values within 1e-9 of a half. There a difference in the last bits decides whether
      // the 8-bit result rounds up or down, so neither answer would be an error.
      if (std::fabs(oracle[i] - std::floor(oracle[i]) - 0.5) > 1e-9) {
        EXPECT_EQ(out8[i], static_cast<std::uint8_t>(std::floor(oracle[i] + 0.5))) << i;
        ++compared;
      }
    }
    // Guards the check above: if most values were skipped as ties, the 8-bit comparison would
    // prove little.
    EXPECT_GT(compared, out.size() / 2);
  }
}

// Mode F is Pillow's single-channel 32-bit float image, so the oracle's result is not rounded to
// integers. Pillow takes the target size as width, height, although the script's arguments put the
// height first.
const char* kPillow = R"(
import sys, numpy as np
from PIL import Image
d, h, w, dh, dw, f = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
a = np.fromfile(d + '/in0.raw', dtype=np.float32).reshape(h, w)
filt = {'box': Image.BOX, 'cubic': Image.BICUBIC, 'lanczos': Image.LANCZOS}[f]
r = np.asarray(Image.fromarray(a, mode='F').resize((dw, dh), filt), dtype=np.float32)
r.tofile(d + '/out.raw')
)";

TEST(ResizeOracle, AntialiasedKernelsEqualPillow)
{
  struct Case
  {
    const char* filter;
    Interpolant interpolant;
    std::uint64_t w, h, dw, dh;
    std::uint64_t margin;  // output samples at each border where Pillow renormalises its window
  };
  const std::vector<Case> cases = {
    {"box", Interpolant::Nearest, 48, 36, 24, 12, 0},      {"box", Interpolant::Nearest, 50, 40, 20, 16, 0},
    {"box", Interpolant::Nearest, 30, 21, 7, 5, 0},        {"cubic", Interpolant::Cubic, 64, 48, 29, 21, 4},
    {"cubic", Interpolant::Cubic, 20, 16, 47, 39, 5},      {"lanczos", Interpolant::Lanczos3, 64, 48, 29, 21, 5},
    {"lanczos", Interpolant::Lanczos3, 20, 16, 47, 39, 7},
  };
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filter << " " << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh);
    std::vector<float> src(c.w * c.h);
    for (float& v : src)
      v = u(rng);
    const std::vector<float> oracle = fromBytes<float>(runPythonOracle(
      "resize_pillow", kPillow, {toBytes(src)}, fmt::format("{} {} {} {} {}", c.h, c.w, c.dh, c.dw, c.filter)));
    ASSERT_EQ(oracle.size(), c.dw * c.dh);
    std::vector<float> out(oracle.size());
    // Both antialias switches are on, because the box cases use Nearest, which has its own, and
    // the others use the general one.
    resize2D<float>(src.data(), c.w, c.h, out.data(), c.dw, c.dh, c.interpolant, true, true, true);
    // The margin is added to y instead of being subtracted from the height, as the unsigned
    // difference would wrap around if a margin exceeded the extent.
    for (std::uint64_t y = c.margin; y + c.margin < c.dh; ++y)
      for (std::uint64_t x = c.margin; x + c.margin < c.dw; ++x)
        EXPECT_NEAR(out[y * c.dw + x], oracle[y * c.dw + x], 2e-6) << x << ", " << y;
  }
}

// --- Whole images ----------------------------------------------------------------------------

Kelp makeImage(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c, std::uint64_t t,
               VoxelFormat format = VoxelFormat::Unsigned, std::uint64_t bytes = 2)
{
  KelpInfo info(w, h, d, c, t, bytes, format);
  // The voxel size differs on each axis, so a resize that scaled the wrong one would be noticed.
  info.voxelSizeX = 0.5;
  info.voxelSizeY = 2.0;
  info.voxelSizeZ = 3.0;
  Kelp img(info);
  // An image without voxels has nothing to fill, but its info is still what some tests need.
  if (img.isEmpty())
    return img;
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The values stay below 100, which fits even a signed 8-bit voxel, and the time points are
    // shifted by 13 so that swapped ones show up.
    for (std::uint64_t ti = 0; ti < t; ++ti)
      for (std::uint64_t i = 0; i < info.timeVoxelNumber(); ++i)
        img.typedData<T>(ti)[i] = static_cast<T>((i * 7 + ti * 13) % 100);
  });
  return img;
}

TEST(KelpResize, InfoAndPaths)
{
  const Kelp img = makeImage(100, 100, 1, 2, 2);
  const Kelp half = img.resize(50, 50, 1, Interpolant::Linear, true, false, true);
  EXPECT_EQ(half.info().width, 50u);
  // The voxel size grows by the ratio of the extents, 0.5 * 100 / 50 = 1.0, which keeps the
  // physical size of the image. The depth is unchanged and so is its voxel size.
  EXPECT_DOUBLE_EQ(half.info().voxelSizeX, 1.0);
  EXPECT_DOUBLE_EQ(half.info().voxelSizeY, 4.0);
  EXPECT_DOUBLE_EQ(half.info().voxelSizeZ, 3.0);
  EXPECT_EQ(half.info().numChannels, 2u);
  EXPECT_EQ(half.info().numTimes, 2u);
  // Every plane of every channel and time point goes through the plane resize.
  std::vector<std::uint16_t> plane(50 * 50);
  // Compares channel 1 of time 1, which lies one plane of 100 * 100 voxels into its block, so
  // wrong channel or time offsets are caught as well.
  resize2D<std::uint16_t>(img.typedData<std::uint16_t>(1) + 100 * 100, 100, 100, plane.data(), 50, 50,
                          Interpolant::Linear, true, false, false);
  EXPECT_EQ(std::memcmp(plane.data(), half.typedData<std::uint16_t>(1) + 50 * 50, plane.size() * 2), 0);

  const Kelp deep = makeImage(8, 6, 5, 2, 1);
  // Only the depth changes, from 5 to 9, which sends each channel through the volume resize as a
  // whole.
  const Kelp deeper = deep.resize(8, 6, 9, Interpolant::Cubic, true, false, false);
  std::vector<std::uint16_t> volume(8 * 6 * 9);
  resize3D<std::uint16_t>(deep.typedData<std::uint16_t>(0) + 8 * 6 * 5, 8, 6, 5, volume.data(), 8, 6, 9,
                          Interpolant::Cubic, true, false, false);
  EXPECT_EQ(std::memcmp(volume.data(), deeper.typedData<std::uint16_t>(0) + 8 * 6 * 9, volume.size() * 2), 0);
  EXPECT_DOUBLE_EQ(deeper.info().voxelSizeZ, 3.0 * 5.0 / 9.0);
}

TEST(KelpResize, SameExtentsAndInPlace)
{
  Kelp img = makeImage(10, 8, 3, 1, 1);
  img.metaTags().add(KelpMetaTag("ImageDescription", "hello"));
  // On a const image resize returns a new one, while on img itself it works in place, hence the
  // cast. With the extents unchanged the copy keeps the metadata tags; a real resize drops them.
  const Kelp copy = std::as_const(img).resize(10, 8, 3, Interpolant::Cubic, true, false, true);
  EXPECT_EQ(copy.metaTags().find(kWholeImageKey).size(), 1u);
  EXPECT_EQ(std::memcmp(copy.data(0), img.data(0), img.bytesPerTimePoint()), 0);
  EXPECT_TRUE(std::as_const(img).resize(5, 8, 3, Interpolant::Cubic, true, false, true).metaTags().empty());

  // The address shows whether the voxels were replaced: calls that keep the extents must leave the
  // memory alone.
  const std::uint8_t* before = img.data(0);
  img.resize(10, 8, 3, Interpolant::Linear, true, false, true);
  img.zoom(1.0, 1.0, 1.0, Interpolant::Linear, true, false);
  EXPECT_EQ(img.data(0), before);
  img.zoom(0.5, 1.0, 1.0, Interpolant::Linear, true, false);
  EXPECT_EQ(img.info().width, 5u);
  EXPECT_TRUE(img.metaTags().empty());
}

TEST(KelpResize, ZoomExtents)
{
  struct Case
  {
    std::uint64_t w;
    double s;
    std::uint64_t expected;
  };
  // The new extent is the product rounded up: 5 * 0.5 = 2.5 gives 3 and 7 / 3 gives 3. 50 * 1.1
  // comes out slightly above 55 in double arithmetic and so gives 56.
  for (const Case& c : std::vector<Case>{{5, 0.5, 3}, {7, 1.0 / 3.0, 3}, {50, 1.1, 56}, {10, 0.95, 10}}) {
    const Kelp img = makeImage(c.w, 2, 1, 1, 1);
    EXPECT_EQ(img.zoom(c.s, 1.0, 1.0, Interpolant::Cubic, true, false).info().width, c.expected) << c.w << " " << c.s;
  }
}

// A resize of a call that was asked to stop ends with ZCancellationException, serial or parallel,
// and leaves the image as it was.
TEST(KelpResize, ACancelledCallStopsAndKeepsTheImage)
{
  Kelp img(KelpInfo(64, 48, 16, 1, 1, 2, VoxelFormat::Unsigned));
  img.fill(7.0);
  std::stop_source stop;
  // The stop is requested before the first resize, so the outcome does not depend on timing.
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  // The calls below receive no token; they find it through this scope, which therefore has to stay
  // alive until the last of them.
  const CancellationScope scope(token);
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    EXPECT_THROW(img.resize(192, 144, 48, Interpolant::Lanczos3, true, false, parallel), ZCancellationException);
    EXPECT_EQ(img.info().width, 64u);
    EXPECT_EQ(img.info().depth, 16u);
  }
  EXPECT_THROW(img.zoom(3.0, 3.0, 3.0, Interpolant::Lanczos3, true, false), ZCancellationException);
  EXPECT_EQ(img.info().height, 48u);
}

TEST(KelpResize, BadInputThrowsBeforeAllocating)
{
  Kelp img = makeImage(10, 8, 3, 1, 1);
  const std::uint8_t* before = img.data(0);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(img.resize(0, 8, 3, Interpolant::Linear, true, false, true), ZException);
  EXPECT_THROW(img.resize(10, 8, 0, Interpolant::Linear, true, false, true), ZException);
  // 2^40 * 2^40 = 2^80 voxels do not fit 64 bits, so the size has to be checked before it is used.
  EXPECT_THROW(img.resize(1ull << 40, 1ull << 40, 1, Interpolant::Linear, true, false, true), ZException);
  for (double s : {0.0, -1.0, nan, inf, 1e300})
    EXPECT_THROW(img.zoom(s, 1.0, 1.0, Interpolant::Linear, true, false), ZException) << s;
  // Neither the memory nor the extents may change after any of the refused calls, in-place ones
  // though they are.
  EXPECT_EQ(img.data(0), before);
  EXPECT_EQ(img.info().width, 10u);

  // The format and the voxel size are each valid but do not belong together: no floating-point
  // voxel type here has 2 bytes.
  KelpInfo bad(4, 4, 1, 1, 1, 2, VoxelFormat::Float);
  Kelp raw;
  std::vector<std::uint16_t> mem(16);
  raw.wrapData(mem.data(), bad);
  try {
    (void)raw.resize(2, 2, 1, Interpolant::Linear, true, false, true);
    // Reached only if the resize does not throw; without it the test would pass silently.
    FAIL();
  } catch (const ZException& e) {
    EXPECT_STREQ(e.what(), "Unsupported image type Float with 2 bytes per voxel");
  }

  // No channels: the target extents and still no voxels.
  const Kelp empty = Kelp().resize(3, 4, 5, Interpolant::Cubic, true, false, true);
  EXPECT_EQ(empty.info().width, 3u);
  EXPECT_EQ(empty.info().voxelSizeX, 0.0);
  // Channels but no extent: nothing to resample from.
  const Kelp flat = makeImage(0, 4, 1, 1, 1);
  // Here a channel exists but the width is 0, so output voxels would be needed with no source
  // sample to compute them from.
  EXPECT_THROW((void)flat.resize(3, 4, 1, Interpolant::Cubic, true, false, true), ZException);
}

}  // namespace

// ---- Peak memory ----

constexpr std::uint64_t kMiB = 1 << 20;

// Resampling keeps its result plus a few rows (or, for volumes, a band of rows of each source
// plane in reach) per thread; a double plane per source plane, or the x sums of every source row,
// fail these bounds many times over.
class ResamplePeakMemory : public ::testing::TestWithParam<test::PeakCase>
{};

TEST_P(ResamplePeakMemory, ResultPlusAFewRowsOrPlanesPerThread)
{
  test::expectPeakWithinResultAndScratch(GetParam());
}

// Each case names a workload with its arguments and a function giving the allowance for a thread
// count, since scratch memory grows with the threads. At 8 threads the first allows 16 + 8 * 6 =
// 64 MiB, while one double plane of the output size per source plane would take 100 * 8 = 800 MiB.
// The box sums add two planes of the result's extents: 2048 + 3 - 1 = 2050 on each side with 8
// bytes, and 1024 + 5 - 1 = 1028 with 4 bytes for float.
INSTANTIATE_TEST_SUITE_P(
  Kernels, ResamplePeakMemory,
  ::testing::Values(
    // u8 256x256x100 to 1024x1024x1, Linear antialiased: every output row reaches all 100 planes.
    test::PeakCase{"volume_to_one_plane",
                   {"resize", "u8", "256", "256", "100", "1024", "1024", "1", "1", "1"},
                   [](std::uint64_t threads) { return 16 * kMiB + threads * 6 * kMiB; }},
    test::PeakCase{"plane_enlarged_cubic",
                   {"resize", "u16", "2048", "2048", "1", "4096", "4096", "1", "2", "1"},
                   [](std::uint64_t threads) { return 16 * kMiB + threads * kMiB; }},
    test::PeakCase{"volume_halved_cubic",
                   {"resize", "u16", "1024", "1024", "16", "512", "512", "8", "2", "1"},
                   [](std::uint64_t threads) { return 16 * kMiB + threads * 2 * kMiB; }},
    // Integer box sums: a running z sum and its x sums, one int64 plane of the result's extents each.
    test::PeakCase{"integer_box_sums",
                   {"blockSum", "u16", "2048", "2048", "2", "3", "3", "3"},
                   [](std::uint64_t threads) { return 2 * 2050 * 2050 * 8 + 16 * kMiB + threads * kMiB; }},
    test::PeakCase{"float_box_sums",
                   {"blockSum", "f32", "1024", "1024", "8", "5", "5", "3"},
                   [](std::uint64_t threads) { return 2 * 1028 * 1028 * 4 + 16 * kMiB + threads * kMiB; }},
    test::PeakCase{"block_mean",
                   {"blockDownsample", "u16", "4096", "4096", "2", "2", "2", "1", "2"},
                   [](std::uint64_t threads) { return 16 * kMiB + threads * kMiB; }}),
  test::peakCaseName);

}  // namespace vorn
