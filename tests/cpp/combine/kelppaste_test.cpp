/*
 * Checks which voxels Kelp::paste and Kelp::pasteMax write when a source is placed at an offset in
 * a destination, and which values they store. Box cases give extents and offsets; two
 * parameterised tests fill both images with a known pattern, keep a copy of the destination,
 * paste, and compare each voxel with the placement rule. The copy has to be made before the paste,
 * since it tells what voxels outside the overlap must still hold. Further tests cover views,
 * misses and empty images, unsupported types, exact bits, saturation and concurrent pastes.
 */
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/logrecorder.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using Extents = std::array<std::uint64_t, 5>;  // x, y, z, c, t

using test::infoOf;

// Index within one time point, with x running fastest, then y, z and c; time is left out because
// each time point is addressed on its own. With extents 7, 4, 3 the position {2, 1, 0, 1} gives 2
// + 7 * (1 + 4 * (0 + 3 * 1)) = 93. Coordinates must not be negative, as the casts would wrap them
// to huge indices.
std::uint64_t indexOf(const KelpInfo& i, const std::array<std::int64_t, 4>& p)
{
  return static_cast<std::uint64_t>(p[0]) +
         i.width * (static_cast<std::uint64_t>(p[1]) +
                    i.height * (static_cast<std::uint64_t>(p[2]) + i.depth * static_cast<std::uint64_t>(p[3])));
}

template <class T>
void fillWith(Kelp& img, std::uint64_t seed)
{
  const std::uint64_t n = img.info().timeVoxelNumber();
  // Values stay within 1 to 251, so uint8 and float hold them exactly and none is 0, the value of
  // a fresh uint8 voxel. Seed 3 starts with 4, 11, 18. Counting on by n per time point keeps the
  // pattern running through time.
  test::fillVoxels<T>(
    img, [&](std::uint64_t t, std::uint64_t i) { return static_cast<T>((seed + 7 * (t * n + i)) % 251 + 1); });
}

// Every destination voxel against the placement rule: inside the shifted source it holds the
// converted source voxel, elsewhere its old value.
template <class D, class S, class Expected>
void expectPlacement(const Kelp& before, const Kelp& after, const Kelp& src, const ZVoxelCoordinate& o,
                     Expected expected)
{
  const KelpInfo& di = after.info();
  const KelpInfo& si = src.info();
  // The offset is where the source's first voxel lands, so destination position p takes source
  // position p - off.
  const std::int64_t off[] = {o.x, o.y, o.z, o.c, o.t};
  const std::int64_t sExt[] = {std::int64_t(si.width), std::int64_t(si.height), std::int64_t(si.depth),
                               std::int64_t(si.numChannels), std::int64_t(si.numTimes)};
  // Counts voxels inside the overlap, whether or not their value really changed.
  std::uint64_t changed = 0;
  for (std::int64_t t = 0; t < std::int64_t(di.numTimes); ++t)
    for (std::int64_t c = 0; c < std::int64_t(di.numChannels); ++c)
      for (std::int64_t z = 0; z < std::int64_t(di.depth); ++z)
        for (std::int64_t y = 0; y < std::int64_t(di.height); ++y)
          for (std::int64_t x = 0; x < std::int64_t(di.width); ++x) {
            const std::int64_t p[] = {x, y, z, c, t};
            std::array<std::int64_t, 5> q{};
            bool inside = true;
            // The voxel must lie inside the source in all five dimensions. With x offset -3 and
            // source width 5, destination x 0 and 1 take source x 3 and 4, while x 2 maps to 5 and
            // keeps its old value.
            for (int a = 0; a < 5; ++a) {
              q[a] = p[a] - off[a];
              inside = inside && q[a] >= 0 && q[a] < sExt[a];
            }
            const std::uint64_t di0 = indexOf(di, {x, y, z, c});
            const D old = before.typedData<D>(t)[di0];
            const D got = after.typedData<D>(t)[di0];
            if (inside) {
              ++changed;
              // The source is read only in this branch, since a position outside it can be
              // negative and must not reach indexOf.
              const S s = src.typedData<S>(q[4])[indexOf(si, {q[0], q[1], q[2], q[3]})];
              ASSERT_EQ(got, expected(old, s)) << "x" << x << " y" << y << " z" << z << " c" << c << " t" << t;
            } else {
              ASSERT_EQ(got, old) << "x" << x << " y" << y << " z" << z << " c" << c << " t" << t;
            }
          }
  // Without this, a case whose boxes never meet would pass by merely showing that nothing changed.
  if (changed == 0)
    ADD_FAILURE() << "no voxel in the overlap";
}

// One placement to test. The extents are in the order x, y, z, c, t, and the name also becomes
// part of the test's name.
struct BoxCase
{
  const char* name;
  Extents dst;
  Extents src;
  ZVoxelCoordinate offset;
};

// Each entry needs an overlap, or expectPlacement fails it. The edge cases leave a slab of one
// voxel: with width 7, offset 6 reaches only x 6, and a source of width 5 at offset -4 reaches
// only x 0. An error of one in the clipping would lose the slab or write outside. Names must stay
// distinct after characters other than letters and digits turn into underscores.
const BoxCase kBoxCases[] = {
  {"negative x drops leading columns", {7, 4, 3, 2, 2}, {5, 4, 3, 2, 2}, {-3, 0, 0, 0, 0}},
  {"negative in every dimension", {7, 6, 5, 3, 3}, {6, 5, 4, 3, 3}, {-2, -1, -2, -1, -1}},
  {"one-voxel slab at the far x edge", {7, 4, 3, 2, 2}, {5, 4, 3, 2, 2}, {6, 0, 0, 0, 0}},
  {"one-voxel slab at the near x edge", {7, 4, 3, 2, 2}, {5, 4, 3, 2, 2}, {-4, 0, 0, 0, 0}},
  {"one-voxel slab in y", {7, 4, 3, 2, 2}, {5, 4, 3, 2, 2}, {1, 3, 0, 0, 0}},
  {"one-voxel slab in z", {7, 4, 3, 2, 2}, {5, 4, 3, 2, 2}, {1, 0, -2, 0, 0}},
  {"one channel at the far edge", {7, 4, 3, 3, 2}, {5, 4, 3, 2, 2}, {0, 0, 0, 2, 0}},
  {"one time point at the near edge", {7, 4, 3, 2, 2}, {5, 4, 3, 2, 3}, {0, 0, 0, 0, -2}},
  {"source larger than the destination", {5, 3, 2, 2, 2}, {9, 8, 4, 3, 3}, {0, 0, 0, 0, 0}},
  {"source larger, shifted back", {5, 3, 2, 2, 2}, {9, 8, 4, 3, 3}, {-2, -3, -1, -1, -1}},
  {"single channel into channel 2", {6, 3, 2, 3, 2}, {6, 3, 2, 1, 2}, {0, 0, 0, 2, 0}},
  {"single time point into time point 1", {6, 3, 2, 2, 3}, {6, 3, 2, 2, 1}, {0, 0, 0, 0, 1}},
  {"interior block", {9, 8, 6, 2, 1}, {3, 2, 2, 1, 1}, {4, 5, 2, 1, 0}},
  // Enough rows to be cut into chunks that run on several threads.
  {"many rows", {600, 200, 12, 2, 2}, {500, 190, 12, 2, 2}, {-7, 3, 0, 0, 0}},
};

class PasteBoxTest : public ::testing::TestWithParam<BoxCase>
{};

TEST_P(PasteBoxTest, SameTypeCopiesTheOverlapOnly)
{
  const BoxCase& tc = GetParam();
  Kelp dst(infoOf<std::uint16_t>(tc.dst));
  Kelp src(infoOf<std::uint16_t>(tc.src));
  fillWith<std::uint16_t>(dst, 1000);
  fillWith<std::uint16_t>(src, 3);
  const Kelp before = dst;
  // The paste may change voxels only; the description of the destination has to stay as it was.
  const KelpInfo infoBefore = dst.info();
  dst.paste(src, tc.offset);
  EXPECT_EQ(dst.info(), infoBefore);
  expectPlacement<std::uint16_t, std::uint16_t>(before, dst, src, tc.offset,
                                                [](std::uint16_t, std::uint16_t s) { return s; });
}

// The source values are whole numbers from 1 to 251, so float to uint8 needs no rounding or
// clamping and a plain cast gives the expected value. This leaves placement as the only thing
// under test.
TEST_P(PasteBoxTest, ConvertingPasteAndPasteMaxUseTheSameBox)
{
  const BoxCase& tc = GetParam();
  Kelp dst(infoOf<std::uint8_t>(tc.dst));
  Kelp src(infoOf<float>(tc.src));
  fillWith<std::uint8_t>(dst, 11);
  fillWith<float>(src, 5);
  // Both copies are taken before the first paste, so paste and pasteMax start from the same
  // destination.
  Kelp maxed = dst;
  const Kelp before = dst;
  dst.paste(src, tc.offset);
  expectPlacement<std::uint8_t, float>(before, dst, src, tc.offset,
                                       [](std::uint8_t, float s) { return static_cast<std::uint8_t>(s); });
  maxed.pasteMax(src, tc.offset);
  expectPlacement<std::uint8_t, float>(
    before, maxed, src, tc.offset, [](std::uint8_t d, float s) { return std::max(d, static_cast<std::uint8_t>(s)); });
}

INSTANTIATE_TEST_SUITE_P(Boxes, PasteBoxTest, ::testing::ValuesIn(kBoxCases), [](const auto& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in parameter names, so spaces, commas
  // and hyphens are replaced. The cast is needed because isalnum is undefined for negative char
  // values.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return name;
});

TEST(Paste, WritesThroughAViewIntoItsParent)
{
  Kelp parent(infoOf<std::int16_t>({4, 3, 2, 3, 2}));
  Kelp src(infoOf<std::int16_t>({4, 3, 2, 1, 1}));
  fillWith<std::int16_t>(src, 9);
  // The view shares the parent's memory, so a paste into it must show in a second view of the same
  // part, made afterwards from the parent.
  Kelp channel = parent.view(1, 1);
  channel.paste(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
  EXPECT_EQ(std::memcmp(parent.view(1, 1).data(0), src.data(0), src.bytesPerTimePoint()), 0);
  // A fresh int16 image holds the type's minimum, so this voxel outside the view still reads
  // -32768.
  EXPECT_EQ(parent.typedData<std::int16_t>(0)[0], std::numeric_limits<std::int16_t>::min());
}

// Offsets at an extent or at minus the source's extent miss in that dimension; the image stays
// as it was and one warning is logged, never an error.
TEST(Paste, NoOverlapAndEmptyImagesOnlyWarn)
{
  const Extents dstExt{5, 4, 3, 2, 2};
  const Extents srcExt{3, 2, 2, 1, 1};
  Kelp dst(infoOf<std::uint8_t>(dstExt));
  fillWith<std::uint8_t>(dst, 1);
  Kelp src(infoOf<std::uint8_t>(srcExt));
  const Kelp before = dst;
  const char* kNoOverlap = "Trying to paste img with no overlap region, abort";
  for (int a = 0; a < 5; ++a) {
    // For x these are 5, just past the last column, and -3, which puts the source's last column at
    // -1. With the two extreme values, adding an extent or changing the sign could overflow, so
    // the overlap test has to cope without doing so.
    for (std::int64_t o : {std::int64_t(dstExt[a]), -std::int64_t(srcExt[a]), std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
      // The other offsets stay 0 and overlap there, so the miss comes from this axis alone.
      std::array<std::int64_t, 5> off{};
      off[a] = o;
      const ZVoxelCoordinate offset(off[0], off[1], off[2], off[3], off[4]);
      SCOPED_TRACE(::testing::Message() << "axis " << a << " offset " << o);
      // A new recorder for each offset, so the list below holds only the messages of these two
      // calls.
      test::LogRecorder log;
      dst.paste(src, offset);
      dst.pasteMax(src, offset);
      EXPECT_THAT(log.messages(), ::testing::ElementsAre(kNoOverlap, kNoOverlap));
      EXPECT_EQ(std::memcmp(dst.data(1), before.data(1), dst.bytesPerTimePoint()), 0);
    }
  }

  const Kelp empty;
  // Only the depth is zero, yet the image must count as empty both as source and as destination.
  Kelp zeroDepth(infoOf<std::uint8_t>({5, 4, 0, 2, 2}));
  test::LogRecorder log;
  Kelp none;
  // The order of these five calls is the order of the expected messages. When both sides are
  // empty, paste reports the destination. pasteMax uses one text for either side.
  none.paste(empty, ZVoxelCoordinate(0, 0, 0, 0, 0));
  dst.paste(zeroDepth, ZVoxelCoordinate(0, 0, 0, 0, 0));
  zeroDepth.paste(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
  dst.pasteMax(empty, ZVoxelCoordinate(0, 0, 0, 0, 0));
  none.pasteMax(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre("Trying to paste to empty img, abort", "Trying to paste from empty img, abort",
                                     "Trying to paste to empty img, abort", "Trying to paste empty img, abort",
                                     "Trying to paste empty img, abort"));
  EXPECT_EQ(std::memcmp(dst.data(0), before.data(0), dst.bytesPerTimePoint()), 0);
}

TEST(Paste, UnsupportedTypesThrowBeforeWriting)
{
  // 96 bytes that the images below wrap without copying. The marker value 7 shows later whether a
  // refused paste wrote into them.
  std::vector<std::uint8_t> memory(4 * 3 * 2 * 4, 7);
  KelpInfo odd(4, 3, 2, 1, 1, 3, VoxelFormat::Unsigned);  // Unsigned with 3 bytes
  Kelp bad;
  bad.wrapData(memory.data(), odd);
  Kelp good(infoOf<std::uint8_t>({4, 3, 2, 1, 1}));
  KelpInfo half(4, 3, 2, 1, 1, 2, VoxelFormat::Float);
  Kelp badSource;
  badSource.wrapData(memory.data(), half);
  using ::testing::HasSubstr;
  using ::testing::ThrowsMessage;
  const ZVoxelCoordinate zero(0, 0, 0, 0, 0);
  // The types differ, so a conversion is needed and the destination's type is refused.
  EXPECT_THAT([&] { bad.paste(good, zero); },
              ThrowsMessage<ZException>(HasSubstr("Unsupported image type Unsigned with 3 bytes per voxel")));
  EXPECT_THAT([&] { good.paste(badSource, zero); },
              ThrowsMessage<ZException>(HasSubstr("Unsupported image type Float with 2 bytes per voxel")));
  // Neither type is supported here, and the error names the destination's.
  EXPECT_THAT([&] { bad.pasteMax(badSource, zero); },
              ThrowsMessage<ZException>(HasSubstr("Unsupported image type Unsigned with 3 bytes per voxel")));
  Kelp badTwin;
  badTwin.wrapData(memory.data() + 24 * 3, odd);
  EXPECT_THAT([&] { bad.pasteMax(badTwin, zero); },
              ThrowsMessage<ZException>(HasSubstr("Unsupported image type Unsigned with 3 bytes per voxel")));
  // A fresh uint8 image is all 0, so this shows that the refused paste had not started writing.
  EXPECT_TRUE(std::all_of(good.data(0), good.data(0) + 24, [](std::uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](std::uint8_t v) { return v == 7; }));
  // Equal types are copied as bytes without looking at the type.
  std::vector<std::uint8_t> other(24 * 3, 9);
  Kelp badCopy;
  badCopy.wrapData(other.data(), odd);
  bad.paste(badCopy, zero);
  // The 9 arrives in the vector itself, since the destination wraps this memory.
  EXPECT_EQ(memory[0], 9);
}

// Pasting between equal types has to move bits, not values. Arithmetic on floats may turn a
// signalling NaN into a quiet one, and comparing with == would reject equal NaNs and miss a lost
// sign of zero, hence memcmp.
TEST(Paste, SameTypeKeepsNaNPayloadsAndNegativeZeroBits)
{
  Kelp dst(infoOf<float>({3, 1, 1, 1, 1}));
  Kelp src(infoOf<float>({3, 1, 1, 1, 1}));
  const std::uint32_t bits[] = {0x7fc12345u, 0x80000000u, 0xff800001u};
  std::memcpy(src.data(0), bits, sizeof bits);
  dst.paste(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
  EXPECT_EQ(std::memcmp(dst.data(0), bits, sizeof bits), 0);
}

// Values at and beyond the target range saturate instead of wrapping.
TEST(Paste, CrossTypeValuesSaturate)
{
  // Pastes one voxel over another and returns what the destination then holds. Both voxel types
  // follow from the argument types, which is why the calls spell out casts. The old value matters
  // only when max is set.
  auto one = [](auto dstValue, auto srcValue, bool max) {
    using D = decltype(dstValue);
    using S = decltype(srcValue);
    Kelp dst(infoOf<D>({1, 1, 1, 1, 1}));
    Kelp src(infoOf<S>({1, 1, 1, 1, 1}));
    dst.typedData<D>(0)[0] = dstValue;
    src.typedData<S>(0)[0] = srcValue;
    if (max)
      dst.pasteMax(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
    else
      dst.paste(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
    return dst.typedData<D>(0)[0];
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(one(std::uint8_t(0), 300.7, false), 255);
  EXPECT_EQ(one(std::uint8_t(0), -1.5, false), 0);
  EXPECT_EQ(one(std::uint16_t(0), 70000.0, false), 65535);
  EXPECT_EQ(one(std::uint32_t(0), 5e9, false), 4294967295u);
  EXPECT_EQ(one(std::uint8_t(0), std::uint16_t(300), false), 255);
  EXPECT_EQ(one(std::int8_t(0), std::uint8_t(200), false), 127);
  EXPECT_EQ(one(std::uint32_t(0), std::int8_t(-1), false), 0u);
  // The largest uint32 fits into int64, so it must arrive unchanged.
  EXPECT_EQ(one(std::int64_t(0), std::uint32_t(4294967295u), false), 4294967295);
  // NaN has no integer counterpart and is stored as 0.
  EXPECT_EQ(one(std::int32_t(0), nan, false), 0);
  EXPECT_EQ(one(std::uint64_t(0), 1e30, false), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(one(std::uint8_t(0), 2.5, false), 3);  // rounded half away from zero
  // Paste with maximum compares after the conversion, in the destination's type.
  EXPECT_EQ(one(std::uint8_t(10), std::uint8_t(20), true), 20);
  EXPECT_EQ(one(std::uint8_t(30), std::uint8_t(20), true), 30);
  // 300 is first clamped to 255 and then compared with 50. Cutting it to 8 bits instead would give
  // 44 and leave the 50 in place.
  EXPECT_EQ(one(std::uint8_t(50), std::uint16_t(300), true), 255);
  EXPECT_EQ(one(std::uint8_t(10), std::int8_t(-1), true), 10);
  EXPECT_EQ(one(std::int16_t(-5), std::uint8_t(250), true), 250);
  EXPECT_EQ(one(std::uint8_t(3), 7.9, true), 8);
  // NaN becomes 0 in uint8, so the old 3 is larger and stays.
  EXPECT_EQ(one(std::uint8_t(3), nan, true), 3);
  // 1e300 is beyond float, and for float targets that means infinity, not the largest finite
  // value.
  EXPECT_EQ(one(1.0f, 1e300, true), std::numeric_limits<float>::infinity());
  // The largest uint64 is not a double; the nearest one is 2 to the power 64.
  EXPECT_EQ(one(0.0, std::numeric_limits<std::uint64_t>::max(), true), 18446744073709551616.0);
  // NaN yields to a number on either side.
  EXPECT_EQ(one(std::numeric_limits<float>::quiet_NaN(), std::uint8_t(3), true), 3.0f);
  EXPECT_EQ(one(5.0f, nan, true), 5.0f);
  EXPECT_TRUE(std::isnan(one(std::numeric_limits<float>::quiet_NaN(), nan, true)));
  // A tie stores the source's value.
  EXPECT_TRUE(std::signbit(one(0.0f, -0.0, true)));
}

// Several threads pasting disjoint planes into one image give the serial result.
TEST(Paste, ConcurrentDisjointPastesMatchSerial)
{
  const Extents ext{64, 48, 32, 2, 1};
  Kelp whole(infoOf<std::uint16_t>(ext));
  fillWith<std::uint16_t>(whole, 77);
  Kelp serial(infoOf<std::uint8_t>(ext));
  Kelp parallel(infoOf<std::uint8_t>(ext));
  // Cut out ahead of time, so the threads below only read them.
  std::vector<Kelp> planes;
  for (std::int64_t z = 0; z < 32; ++z)
    planes.push_back(whole.crop(KelpRegion(ZVoxelCoordinate(0, 0, z, 0, 0), ZVoxelCoordinate(-1, -1, z + 1, -1, -1))));
  for (std::int64_t z = 0; z < 32; ++z)
    serial.paste(planes[z], ZVoxelCoordinate(0, 0, z, 0, 0));
  // Each task writes its own z plane, so no voxel is shared between threads. The types differ,
  // which means the converting path is the one that runs concurrently.
  tbb::parallel_for(std::int64_t(0), std::int64_t(32),
                    [&](std::int64_t z) { parallel.paste(planes[z], ZVoxelCoordinate(0, 0, z, 0, 0)); });
  // There is one time point, so comparing time point 0 covers the whole image.
  EXPECT_EQ(std::memcmp(serial.data(0), parallel.data(0), serial.bytesPerTimePoint()), 0);
}

}  // namespace
}  // namespace vorn
