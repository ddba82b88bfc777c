// The typed kernels behind binaryKernel and scalarKernel, one instance set per left voxel type.
// The instances are spread over zsaturateoperation_{unsigned,float,signed}.cpp by the left
// type's format so that the build stays parallel.
#pragma once

#include <algorithm>

#include "img/arith/zsaturateoperation.h"
#include "img/core/zexception.h"

namespace vorn::detail {

template <class Op, class T, class S>
void binaryLoop(void* out, const void* left, const void* right, std::size_t n)
{
  Op op;
  transformInto(static_cast<T*>(out), static_cast<const T*>(left), static_cast<const S*>(right), n, op);
}

template <class T>
inline constexpr bool hasSaturatingKernel = std::is_integral_v<T> && sizeof(T) <= 2;

// Same-type 1- and 2-byte sums, differences and products run on the vector kernels.
template <class Op, class T>
void vectorLoop(void* out, const void* left, const void* right, std::size_t n)
{
  const T* a = static_cast<const T*>(left);
  const T* b = static_cast<const T*>(right);
  T* r = static_cast<T*>(out);
  if constexpr (std::is_same_v<Op, AddOp>)
    saturateAdd(a, b, n, r);
  else if constexpr (std::is_same_v<Op, SubtractOp>)
    saturateSub(a, b, n, r);
  else
    saturateMul(a, b, n, r);
}

template <class Op, class T, class S>
BinaryKernel pairKernel()
{
  if constexpr (std::is_same_v<T, S> && hasSaturatingKernel<T> &&
                (std::is_same_v<Op, AddOp> || std::is_same_v<Op, SubtractOp> || std::is_same_v<Op, MultiplyOp>))
    return &vectorLoop<Op, T>;
  else
    return &binaryLoop<Op, T, S>;
}

template <class Op, class T, class S>
void scalarLoop(void* out, const void* voxels, S scalar, std::size_t n)
{
  const T* a = static_cast<const T*>(voxels);
  T* r = static_cast<T*>(out);
  // Products and quotients by a double: the double operation and saturateCast, lane by lane.
  if constexpr (std::is_same_v<S, double> && hasRowKernels<T> &&
                (std::is_same_v<Op, MultiplyOp> || std::is_same_v<Op, DivideOp>)) {
    scaleRow(a, scalar, std::is_same_v<Op, DivideOp>, n, r);
  } else {
    const Op op;
    for (std::size_t i = 0; i < n; ++i)
      r[i] = op(a[i], scalar);
  }
}

// The kernels of one left voxel type T; explicitly instantiated per T.
template <class T>
struct LeftKernels
{
  static BinaryKernel binary(ArithmeticOp op, VoxelFormat rightFormat, std::uint64_t rightBytesPerVoxel);
#define VORN_LEFT_SCALAR_DECLARE_(S) static ScalarKernel<S> scalar(ArithmeticOp op, std::type_identity<S>);
  VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_LEFT_SCALAR_DECLARE_)
#undef VORN_LEFT_SCALAR_DECLARE_
};

template <class T>
BinaryKernel LeftKernels<T>::binary(ArithmeticOp op, VoxelFormat rightFormat, std::uint64_t rightBytesPerVoxel)
{
  return dispatchVoxel(rightFormat, rightBytesPerVoxel, [op](auto right) {
    using S = typename decltype(right)::type;
    return withElementOp(op, [](auto elementOp) { return pairKernel<decltype(elementOp), T, S>(); });
  });
}

#define VORN_LEFT_SCALAR_DEFINE_(S)                                                                                    \
  template <class T>                                                                                                   \
  ScalarKernel<S> LeftKernels<T>::scalar(ArithmeticOp op, std::type_identity<S>)                                       \
  {                                                                                                                    \
    return withElementOp(op, [](auto elementOp) { return &scalarLoop<decltype(elementOp), T, S>; });                   \
  }
VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_LEFT_SCALAR_DEFINE_)
#undef VORN_LEFT_SCALAR_DEFINE_

#define VORN_LEFT_KERNELS_EXTERN_(T, Format, Bytes) extern template struct LeftKernels<T>;
VORN_FOR_EACH_VOXEL_TYPE(VORN_LEFT_KERNELS_EXTERN_)
#undef VORN_LEFT_KERNELS_EXTERN_

}  // namespace vorn::detail

// The explicit instantiation of the kernels of left type T; the build writes one unit per voxel
// format that instantiates its types (img/arith/CMakeLists.txt).
#define VORN_LEFT_KERNELS_INSTANCE_(T) template struct vorn::detail::LeftKernels<T>;
