// Five-dimensional voxel coordinates and boxes with inclusive corners for overlap bookkeeping.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelpenums.h"

namespace vorn {

// A voxel position (x, y, z, c, t). Written to JSON as a five-element array through the tuple protocol.
struct ZVoxelCoordinate
{
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  std::int64_t c = 0;
  std::int64_t t = 0;

  ZVoxelCoordinate() = default;
  ZVoxelCoordinate(std::int64_t x_, std::int64_t y_, std::int64_t z_, std::int64_t c_, std::int64_t t_)
    : x(x_)
    , y(y_)
    , z(z_)
    , c(c_)
    , t(t_)
  {
  }

  friend bool operator==(const ZVoxelCoordinate&, const ZVoxelCoordinate&) = default;

  // The component of a dimension; a value outside X..T is a check failure (ZException).
  std::int64_t& operator[](Dimension dim);
  std::int64_t operator[](Dimension dim) const;

  template <std::size_t I>
  std::int64_t& get() noexcept
  {
    static_assert(I < 5);
    return I == 0 ? x : I == 1 ? y : I == 2 ? z : I == 3 ? c : t;
  }
  template <std::size_t I>
  const std::int64_t& get() const noexcept
  {
    static_assert(I < 5);
    return I == 0 ? x : I == 1 ? y : I == 2 ? z : I == 3 ? c : t;
  }
};

template <std::size_t I>
std::int64_t& get(ZVoxelCoordinate& p) noexcept
{
  return p.get<I>();
}
template <std::size_t I>
const std::int64_t& get(const ZVoxelCoordinate& p) noexcept
{
  return p.get<I>();
}

// A box with inclusive corners; empty when max is below min in any dimension.
struct ZVoxelBox
{
  ZVoxelCoordinate min;
  ZVoxelCoordinate max;

  friend bool operator==(const ZVoxelBox&, const ZVoxelBox&) = default;

  bool isEmpty() const;
};

// All minimum components INT64_MAX, all maximum components INT64_MIN: the neutral element of
// componentwise minimum and maximum.
ZVoxelBox emptyBox();

// min <= p <= max in all five dimensions.
bool boxContains(const ZVoxelBox& box, const ZVoxelCoordinate& p);
// b lies inside a (corners included).
bool boxContains(const ZVoxelBox& a, const ZVoxelBox& b);

// Appends box unless it is empty or inside a box already in the list.
void addBox(std::vector<ZVoxelBox>& boxes, const ZVoxelBox& box);
// addBox for each box of other in order, each tested against the list as it grows.
void addBox(std::vector<ZVoxelBox>& boxes, const std::vector<ZVoxelBox>& other);

// Componentwise minimum of the minimum corners and maximum of the maximum corners, starting from
// emptyBox() (so an empty list gives the empty box's corners).
void boundingBox(const std::vector<ZVoxelBox>& boxes, ZVoxelCoordinate& min, ZVoxelCoordinate& max);

// Replaces boxes by the pairwise intersections with other's boxes (other outer, boxes inner), each
// added by the rule of addBox; returns boxes.
std::vector<ZVoxelBox>& intersectBoxes(std::vector<ZVoxelBox>& boxes, const std::vector<ZVoxelBox>& other);

}  // namespace vorn

template <>
struct std::tuple_size<vorn::ZVoxelCoordinate> : std::integral_constant<std::size_t, 5>
{
};
template <std::size_t I>
struct std::tuple_element<I, vorn::ZVoxelCoordinate>
{
  using type = std::int64_t;
};

// "(x, y, z, c, t)"
template <>
struct fmt::formatter<vorn::ZVoxelCoordinate> : fmt::formatter<std::string_view>
{
  template <class FormatContext>
  auto format(const vorn::ZVoxelCoordinate& p, FormatContext& ctx) const
  {
    return fmt::formatter<std::string_view>::format(fmt::format("({}, {}, {}, {}, {})", p.x, p.y, p.z, p.c, p.t), ctx);
  }
};
