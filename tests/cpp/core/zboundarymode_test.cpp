/*
 * Maps out-of-range indices back into an axis with applyBoundaryMode and compares the results with
 * three references: numpy.pad, a table of worked rows and a modulo computed in 128 bits. Most
 * checks go through a one-dimensional helper, and one test passes several dimensions at once.
 * Mirror repeats the edge voxel and has a period of twice the size, Wrap has a period of the size,
 * Clamp stops at the ends, and Constant leaves the index as it is.
 */
#include "img/core/zboundarymode.h"

#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

// The index is taken by value because applyBoundaryMode changes it in place; the caller's variable
// stays as it was.
std::int64_t mapped(std::int64_t index, std::uint64_t size, BoundaryMode mode)
{
  applyBoundaryMode(&index, &size, 1, mode);
  return index;
}

const char* modeName(BoundaryMode mode)
{
  switch (mode) {
    case BoundaryMode::Constant:
      return "Constant";
    case BoundaryMode::Mirror:
      return "Mirror";
    case BoundaryMode::Clamp:
      return "Clamp";
    case BoundaryMode::Wrap:
      return "Wrap";
  }
  return "?";
}

// numpy.pad of arange(n) by k on both sides gives, at position k + a, the index mode maps a to.
TEST(BoundaryMode, MatchesNumpyPad)
{
  // A pad of 12 is longer than the longest mirror period, 2 * 5 = 10, so every size is followed
  // through at least one full period on each side.
  const auto result = test::runTestPython("boundary_modes", R"(
import numpy as np
k = 12
for name, mode in (('Mirror', 'symmetric'), ('Clamp', 'edge'), ('Wrap', 'wrap')):
    for n in range(1, 6):
        padded = np.pad(np.arange(n), k, mode=mode)
        for a in range(-k, k + 1):
            print(name, n, a, padded[k + a])
)");
  ASSERT_EQ(result.status, 0);
  const std::map<std::string, BoundaryMode> modes = {
    {"Mirror", BoundaryMode::Mirror}, {"Clamp", BoundaryMode::Clamp}, {"Wrap", BoundaryMode::Wrap}};
  std::istringstream in(result.output);
  std::string name;
  std::uint64_t n;
  std::int64_t a, expected;
  int rows = 0;
  // The loop ends at the first row that does not parse, so missing or garbled output would pass
  // unnoticed without the row count checked after it: 3 modes * 5 sizes * 25 offsets = 375.
  while (in >> name >> n >> a >> expected) {
    SCOPED_TRACE(fmt::format("{} size {} index {}", name, n, a));
    EXPECT_EQ(mapped(a, n, modes.at(name)), expected);
    ++rows;
  }
  EXPECT_EQ(rows, 3 * 5 * 25);
}

TEST(BoundaryMode, ExampleRows)
{
  struct Case
  {
    BoundaryMode mode;
    std::uint64_t size;
    std::int64_t index, expected;
  };
  using enum BoundaryMode;
  // With size 4, Mirror reads 4, 5, 6, 7 as 3, 2, 1, 0 and starts again at 8, so 9 gives 1 and -5
  // gives the same as 3. A value outside the enum leaves the index alone, as Constant does.
  for (const Case& c : {
         Case{Mirror, 4, -1, 0},    Case{Mirror, 4, -2, 1},
         Case{Mirror, 4, -4, 3},    Case{Mirror, 4, -5, 3},
         Case{Mirror, 4, 4, 3},     Case{Mirror, 4, 5, 2},
         Case{Mirror, 4, 7, 0},     Case{Mirror, 4, 8, 0},
         Case{Mirror, 4, 9, 1},     Case{Clamp, 4, -7, 0},
         Case{Clamp, 4, 2, 2},      Case{Clamp, 4, 4, 3},
         Case{Clamp, 4, 100, 3},    Case{Wrap, 4, -1, 3},
         Case{Wrap, 4, -4, 0},      Case{Wrap, 4, -5, 3},
         Case{Wrap, 4, 4, 0},       Case{Wrap, 4, 9, 1},
         Case{Constant, 4, -3, -3}, Case{Constant, 4, 10, 10},
         Case{Constant, 1, 5, 5},   Case{static_cast<BoundaryMode>(7), 4, -3, -3},
       }) {
    SCOPED_TRACE(fmt::format("{} size {} index {}", modeName(c.mode), c.size, c.index));
    EXPECT_EQ(mapped(c.index, c.size, c.mode), c.expected);
  }
  // An axis of size 1 has a single valid index, so these modes must all return 0.
  for (BoundaryMode mode : {Mirror, Clamp, Wrap})
    for (std::int64_t a : {std::int64_t(-1000), std::int64_t(-1), std::int64_t(0), std::int64_t(1), std::int64_t(77)})
      EXPECT_EQ(mapped(a, 1, mode), 0) << modeName(mode) << " " << a;
}

TEST(BoundaryMode, DimensionsAreMappedIndependently)
{
  std::int64_t idx[5] = {-1, 5, 0, 0, 0};
  const std::uint64_t sizes[5] = {4, 4, 1, 1, 1};
  applyBoundaryMode(idx, sizes, 5, BoundaryMode::Clamp);
  EXPECT_EQ(std::vector<std::int64_t>(idx, idx + 5), (std::vector<std::int64_t>{0, 3, 0, 0, 0}));
  std::int64_t mixed[3] = {-2, 9, -6};
  const std::uint64_t mixedSizes[3] = {3, 4, 5};
  // The count of 2 limits the mapping: -2 in size 3 becomes 1, 9 in size 4 becomes 1, and -6
  // stays.
  applyBoundaryMode(mixed, mixedSizes, 2, BoundaryMode::Wrap);  // the third entry is not mapped
  EXPECT_EQ(std::vector<std::int64_t>(mixed, mixed + 3), (std::vector<std::int64_t>{1, 1, -6}));
}

// The extremes of int64 take the same place in their period as any other index (no overflow).
TEST(BoundaryMode, ExtremeIndices)
{
  // The remainder in C++ takes the sign of the dividend, so -5 % 4 is -1; adding 4 and reducing
  // again gives 3. The 128-bit type keeps the sums from overflowing at the int64 limits.
  const auto floorMod = [](__int128 a, __int128 m) { return static_cast<std::int64_t>(((a % m) + m) % m); };
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  for (std::uint64_t n : {1u, 2u, 3u, 4u, 7u, 1000u}) {
    for (std::int64_t a : {lo, lo + 1, hi, hi - 1}) {
      SCOPED_TRACE(fmt::format("size {} index {}", n, a));
      // Reducing by the mirror period first gives an index from 0 to 2n - 1, so the extreme is
      // compared with a small index that has the same place in the period.
      const auto period2 = floorMod(a, 2 * __int128(n));
      EXPECT_EQ(mapped(a, n, BoundaryMode::Mirror), mapped(period2, n, BoundaryMode::Mirror));
      EXPECT_EQ(mapped(a, n, BoundaryMode::Wrap), floorMod(a, n));
      EXPECT_EQ(mapped(a, n, BoundaryMode::Clamp), a < 0 ? 0 : std::int64_t(n - 1));
    }
  }
}

}  // namespace
}  // namespace vorn
