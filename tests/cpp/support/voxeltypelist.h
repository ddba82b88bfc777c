// Typed-test list of the ten voxel value types, generated from the one list in img/core/voxeltype.h.
#pragma once

#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "img/core/voxeltype.h"

namespace vorn::test {

template <class Tuple>
struct TupleToTestTypes;
template <class... Ts>
struct TupleToTestTypes<std::tuple<Ts...>>
{
  using type = ::testing::Types<Ts...>;
};

#define VORN_TEST_TUPLE_ELEMENT_(T, Format, Bytes) std::tuple<T>{},
using VoxelValueTypes =
  TupleToTestTypes<decltype(std::tuple_cat(VORN_FOR_EACH_VOXEL_TYPE(VORN_TEST_TUPLE_ELEMENT_) std::tuple<>{}))>::type;
#undef VORN_TEST_TUPLE_ELEMENT_

// Names typed tests by value type ("uint8", "float32", ...) instead of an index.
struct VoxelTypeNames
{
  template <class T>
  static std::string GetName(int)
  {
    return std::string(voxelTypeName<T>());
  }
};

}  // namespace vorn::test
