/*
 * Keeps lists of five-dimensional voxel boxes and combines them by union, intersection and
 * bounding box. Both corners belong to a box, so one with equal corners holds one voxel. Lists
 * grow through the single-box addBox, which the list version and intersectBoxes call for each
 * candidate, so its filter for empty and already covered boxes applies to their results too.
 */
#include "img/core/zvoxelcoordinate.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

template <class Op>
ZVoxelCoordinate componentwise(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b, Op op)
{
  return {op(a.x, b.x), op(a.y, b.y), op(a.z, b.z), op(a.c, b.c), op(a.t, b.t)};
}

// a <= b in all five dimensions.
bool allLessEqual(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  return std::ranges::all_of(kAllDimensions, [&](Dimension d) { return a[d] <= b[d]; });
}

// Lambdas, because the overloaded template std::min cannot be deduced as componentwise's Op.
const auto kMin = [](std::int64_t a, std::int64_t b) { return std::min(a, b); };
const auto kMax = [](std::int64_t a, std::int64_t b) { return std::max(a, b); };

}  // namespace

std::int64_t& ZVoxelCoordinate::operator[](Dimension dim)
{
  switch (dim) {
    case Dimension::X:
      return x;
    case Dimension::Y:
      return y;
    case Dimension::Z:
      return z;
    case Dimension::C:
      return c;
    case Dimension::T:
      return t;
  }
  // Reached only by a value cast into Dimension that matches no case.
  throw ZException(fmt::format("invalid dimension {}", static_cast<std::int32_t>(dim)));
}

std::int64_t ZVoxelCoordinate::operator[](Dimension dim) const
{
  // The cast only reuses the switch above; the component is read and returned by value.
  return const_cast<ZVoxelCoordinate&>(*this)[dim];
}

bool ZVoxelBox::isEmpty() const
{
  return std::ranges::any_of(kAllDimensions, [&](Dimension d) { return max[d] < min[d]; });
}

ZVoxelBox emptyBox()
{
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  return {{hi, hi, hi, hi, hi}, {lo, lo, lo, lo, lo}};
}

bool boxContains(const ZVoxelBox& box, const ZVoxelCoordinate& p)
{
  return allLessEqual(box.min, p) && allLessEqual(p, box.max);
}

bool boxContains(const ZVoxelBox& a, const ZVoxelBox& b)
{
  return allLessEqual(a.min, b.min) && allLessEqual(b.max, a.max);
}

void addBox(std::vector<ZVoxelBox>& boxes, const ZVoxelBox& box)
{
  if (box.isEmpty())
    return;
  // Works one way: adding x 0..9 after 0..4 keeps both, while the reverse order keeps only 0..9.
  if (std::ranges::any_of(boxes, [&](const ZVoxelBox& b) { return boxContains(b, box); }))
    return;
  boxes.push_back(box);
}

void addBox(std::vector<ZVoxelBox>& boxes, const std::vector<ZVoxelBox>& other)
{
  // Indexed, so that adding a list to itself does not walk a growing vector.
  const std::size_t n = other.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A copy, since push_back may reallocate the vector this element lives in when both lists are
    // the same.
    const ZVoxelBox box = other[i];
    addBox(boxes, box);
  }
}

void boundingBox(const std::vector<ZVoxelBox>& boxes, ZVoxelCoordinate& min, ZVoxelCoordinate& max)
{
  ZVoxelBox result = emptyBox();
  for (const ZVoxelBox& b : boxes) {
    result.min = componentwise(result.min, b.min, kMin);
    result.max = componentwise(result.max, b.max, kMax);
  }
  min = result.min;
  max = result.max;
}

std::vector<ZVoxelBox>& intersectBoxes(std::vector<ZVoxelBox>& boxes, const std::vector<ZVoxelBox>& other)
{
  // other may be the very list that is being replaced.
  const bool self = &other == &boxes;
  const std::vector<ZVoxelBox> old = std::move(boxes);
  boxes.clear();
  const std::vector<ZVoxelBox>& others = self ? old : other;
  // The larger minimum and smaller maximum bound the overlap: x 0..5 with 3..9 gives 3..5, while
  // 0..2 with 4..9 gives 4..2, which addBox drops as empty.
  for (const ZVoxelBox& b : others)
    for (const ZVoxelBox& a : old)
      addBox(boxes, ZVoxelBox{componentwise(a.min, b.min, kMax), componentwise(a.max, b.max, kMin)});
  return boxes;
}

}  // namespace vorn
