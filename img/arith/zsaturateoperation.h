// Element-wise voxel arithmetic on contiguous voxel buffers: image-image and image-scalar
// addition, subtraction, multiplication and division, secure division, the binary maximum and the
// conversion to double, every result saturated into the destination's voxel type. The image
// class resolves a kernel once per call (which also rejects invalid voxel types before any voxel
// is written) and runs it over each time point's buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "img/core/arithmeticop.h"
#include "img/core/voxeltype.h"
#include "img/core/zsaturate.h"
#include "img/core/zsimdlevel.h"
#include "img/arith/zsaturateoperation_simd_p.h"

namespace vorn {

namespace detail {

template <class W>
constexpr bool holdsRange(Int128 lo, Int128 hi)
{
  return lo >= minAsInt128<W> && hi <= maxAsInt128<W>;
}

// The narrowest integer type holding every value of [lo, hi] (int128 beyond 64 bits).
template <Int128 (*lo)(), Int128 (*hi)()>
using WorkInt = std::conditional_t<
  holdsRange<std::int32_t>(lo(), hi()), std::int32_t,
  std::conditional_t<
    holdsRange<std::uint32_t>(lo(), hi()), std::uint32_t,
    std::conditional_t<holdsRange<std::int64_t>(lo(), hi()), std::int64_t,
                       std::conditional_t<holdsRange<std::uint64_t>(lo(), hi()), std::uint64_t, Int128>>>>;

template <class T, class S>
constexpr Int128 sumMin()
{
  return minAsInt128<T> + minAsInt128<S>;
}
template <class T, class S>
constexpr Int128 sumMax()
{
  return maxAsInt128<T> + maxAsInt128<S>;
}
template <class T, class S>
constexpr Int128 differenceMin()
{
  return minAsInt128<T> - maxAsInt128<S>;
}
template <class T, class S>
constexpr Int128 differenceMax()
{
  return maxAsInt128<T> - minAsInt128<S>;
}
// Only for operands below 64 bits, whose products fit int128.
template <class T, class S>
constexpr Int128 productMin()
{
  const Int128 c[] = {minAsInt128<T> * minAsInt128<S>, minAsInt128<T> * maxAsInt128<S>, maxAsInt128<T> * minAsInt128<S>,
                      maxAsInt128<T> * maxAsInt128<S>};
  return std::min({c[0], c[1], c[2], c[3]});
}
template <class T, class S>
constexpr Int128 productMax()
{
  const Int128 c[] = {minAsInt128<T> * minAsInt128<S>, minAsInt128<T> * maxAsInt128<S>, maxAsInt128<T> * minAsInt128<S>,
                      maxAsInt128<T> * maxAsInt128<S>};
  return std::max({c[0], c[1], c[2], c[3]});
}

// An exact result held in W brought into the integer type T.
template <class T, class W>
constexpr T clampTo(W v) noexcept
{
  if constexpr (std::is_same_v<W, Int128>)
    return clampInt128<T>(v);
  else
    return saturateCast<T>(v);
}

// The precision of a floating operation: the floating operand's, or the wider of two.
template <class T, class S>
using FloatWork =
  std::conditional_t<!isFloatVoxel<T>, S,
                     std::conditional_t<!isFloatVoxel<S>, T, std::conditional_t<(sizeof(T) > sizeof(S)), T, S>>>;

template <class T>
constexpr bool isNegative(T v) noexcept
{
  if constexpr (std::is_signed_v<T>)
    return v < 0;
  else
    return false;
}

template <class T>
constexpr std::uint64_t magnitude(T v) noexcept
{
  return isNegative(v) ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// The integer T nearest to the signed magnitude (negative, mag).
template <class T>
constexpr T fromSignMagnitude(bool negative, std::uint64_t mag) noexcept
{
  if (!negative || mag == 0)
    return mag > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max() : T(mag);
  if constexpr (std::is_unsigned_v<T>)
    return T(0);
  else if (mag >= magnitude(std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  else
    return T(-static_cast<std::int64_t>(mag));
}

}  // namespace detail

// The element rules: op(a, b) is the new value of a voxel a of type T combined with b of type S.
// Integer pairs give the exact result clamped to T; with a floating operand the operation runs
// in FloatWork<T, S> and an integer T takes the result through saturateCast.
struct AddOp
{
  template <VoxelValue T, VoxelValue S>
  constexpr T operator()(T a, S b) const noexcept
  {
    if constexpr (isFloatVoxel<T> || isFloatVoxel<S>) {
      using W = detail::FloatWork<T, S>;
      return saturateCast<T>(static_cast<W>(static_cast<W>(a) + static_cast<W>(b)));
    } else {
      using W = detail::WorkInt<detail::sumMin<T, S>, detail::sumMax<T, S>>;
      return detail::clampTo<T>(static_cast<W>(static_cast<W>(a) + static_cast<W>(b)));
    }
  }
};

struct SubtractOp
{
  template <VoxelValue T, VoxelValue S>
  constexpr T operator()(T a, S b) const noexcept
  {
    if constexpr (isFloatVoxel<T> || isFloatVoxel<S>) {
      using W = detail::FloatWork<T, S>;
      return saturateCast<T>(static_cast<W>(static_cast<W>(a) - static_cast<W>(b)));
    } else {
      using W = detail::WorkInt<detail::differenceMin<T, S>, detail::differenceMax<T, S>>;
      return detail::clampTo<T>(static_cast<W>(static_cast<W>(a) - static_cast<W>(b)));
    }
  }
};

struct MultiplyOp
{
  template <VoxelValue T, VoxelValue S>
  constexpr T operator()(T a, S b) const noexcept
  {
    if constexpr (isFloatVoxel<T> || isFloatVoxel<S>) {
      using W = detail::FloatWork<T, S>;
      return saturateCast<T>(static_cast<W>(static_cast<W>(a) * static_cast<W>(b)));
    } else if constexpr (sizeof(T) < 8 && sizeof(S) < 8) {
      using W = detail::WorkInt<detail::productMin<T, S>, detail::productMax<T, S>>;
      return detail::clampTo<T>(static_cast<W>(static_cast<W>(a) * static_cast<W>(b)));
    } else if constexpr (std::is_unsigned_v<T> && std::is_unsigned_v<S>) {
      return saturateCast<T>(saturatingMultiply(std::uint64_t(a), std::uint64_t(b)));
    } else if constexpr (std::is_signed_v<T> && std::is_signed_v<S>) {
      return saturateCast<T>(saturatingMultiply(std::int64_t(a), std::int64_t(b)));
    } else {
      return detail::fromSignMagnitude<T>(detail::isNegative(a) != detail::isNegative(b),
                                          saturatingMultiply(detail::magnitude(a), detail::magnitude(b)));
    }
  }
};

// Integer pairs: a zero divisor gives 0 for a zero dividend, else T's bound on the dividend's
// side; no integer division traps. Floating quotients follow IEEE (x / 0 is an infinity).
struct DivideOp
{
  template <VoxelValue T, VoxelValue S>
  constexpr T operator()(T a, S b) const noexcept
  {
    if constexpr (isFloatVoxel<T> || isFloatVoxel<S>) {
      using W = detail::FloatWork<T, S>;
      return saturateCast<T>(static_cast<W>(static_cast<W>(a) / static_cast<W>(b)));
    } else {
      using L = std::numeric_limits<T>;
      if (b == 0)
        return a == 0 ? T(0) : detail::isNegative(a) ? L::min() : L::max();
      if constexpr (std::is_unsigned_v<T> && std::is_unsigned_v<S>) {
        using U = std::conditional_t<(sizeof(T) > 4 || sizeof(S) > 4), std::uint64_t, std::uint32_t>;
        return T(U(a) / U(b));
      } else if constexpr (sizeof(T) <= 4 && sizeof(S) <= 4 && !std::is_same_v<T, std::uint32_t> &&
                           !std::is_same_v<S, std::uint32_t>) {
        if constexpr (std::is_same_v<T, std::int32_t> && std::is_signed_v<S>) {
          if (b == -1)
            return a == L::min() ? L::max() : T(-a);
        }
        return saturateCast<T>(std::int32_t(a) / std::int32_t(b));
      } else {
        return detail::fromSignMagnitude<T>(detail::isNegative(a) != detail::isNegative(b),
                                            detail::magnitude(a) / detail::magnitude(b));
      }
    }
  }
};

// Division that gives 0 wherever the divisor is zero (+0.0 and -0.0 included), else DivideOp.
struct SecureDivideOp
{
  template <VoxelValue T, VoxelValue S>
  constexpr T operator()(T a, S b) const noexcept
  {
    if (b == S(0))
      return T(0);
    return DivideOp{}(a, b);
  }
};

// The larger of a and b, b saturated into T first. A NaN takes no part: a NaN b keeps a, and a
// NaN a gives b (NaN only when both are).
struct MaximumOp
{
  template <VoxelValue T, VoxelValue S>
  constexpr T operator()(T a, S b) const noexcept
  {
    if constexpr (isFloatVoxel<S>) {
      if (b != b)
        return a;
    }
    const T c = saturateCast<T>(b);
    if constexpr (isFloatVoxel<T>) {
      if (a != a)
        return c;
    }
    return c > a ? c : a;
  }
};

namespace detail {
// The operation check: an ArithmeticOp outside VORN_FOR_EACH_ARITHMETIC_OP fails it.
[[noreturn]] void failInvalidArithmeticOp(ArithmeticOp op);
}  // namespace detail

// Calls f(Op{}) for the element functor Op of op.
template <class F>
decltype(auto) withElementOp(ArithmeticOp op, F&& f)
{
  switch (op) {
#define VORN_ARITHMETIC_OP_CASE_(e, Functor, word)                                                                     \
  case ArithmeticOp::e:                                                                                                \
    return f(Functor{});
    VORN_FOR_EACH_ARITHMETIC_OP(VORN_ARITHMETIC_OP_CASE_)
#undef VORN_ARITHMETIC_OP_CASE_
  }
  detail::failInvalidArithmeticOp(op);
}

// The operation of the element functor Op.
template <class Op>
constexpr ArithmeticOp arithmeticOpOf()
{
#define VORN_ARITHMETIC_OP_OF_(e, Functor, word)                                                                       \
  if constexpr (std::is_same_v<Op, Functor>)                                                                           \
    return ArithmeticOp::e;                                                                                            \
  else
  VORN_FOR_EACH_ARITHMETIC_OP(VORN_ARITHMETIC_OP_OF_)
#undef VORN_ARITHMETIC_OP_OF_
  {
    static_assert(sizeof(Op) == 0, "Op is none of the element functors of VORN_FOR_EACH_ARITHMETIC_OP");
    return ArithmeticOp{};
  }
}

// The one element loop: out[i] = op(a[i], b[i]) for increasing i; reads both voxels of an index
// just before it writes, so out may be a (in place) and b may be a itself.
namespace detail {
template <class Op, class T, class S>
void transformDisjoint(T* __restrict out, const T* a, const S* __restrict b, std::size_t n, Op& op)
{
  for (std::size_t i = 0; i < n; ++i)
    out[i] = op(a[i], b[i]);
}
}  // namespace detail

template <class Op, VoxelValue T, VoxelValue S>
void transformInto(T* out, const T* a, const S* b, std::size_t n, Op& op)
{
  // An output that overlaps no b takes a loop the compiler may vectorise without alias checks.
  const auto oBegin = reinterpret_cast<std::uintptr_t>(out), bBegin = reinterpret_cast<std::uintptr_t>(b);
  if (oBegin + n * sizeof(T) <= bBegin || bBegin + n * sizeof(S) <= oBegin) {
    detail::transformDisjoint(out, a, b, n, op);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    out[i] = op(a[i], b[i]);
}

// Runs over one time point's buffer of n voxels: out[i] = op(left[i], right[i]), left and out of the
// left image's type, right of the right image's type. out may be left (in place) or memory of its
// own; right may equal left.
using BinaryKernel = void (*)(void* out, const void* left, const void* right, std::size_t n);

// The kernel of op for the pair of voxel types. Throws ZException "Unsupported image type {} with
// {} bytes per voxel" for the left type first, then for the right one.
BinaryKernel binaryKernel(ArithmeticOp op, VoxelFormat leftFormat, std::uint64_t leftBytesPerVoxel,
                          VoxelFormat rightFormat, std::uint64_t rightBytesPerVoxel);

// binaryKernel(...)(left, right, n) for one buffer.
void applyBinary(ArithmeticOp op, VoxelFormat leftFormat, std::uint64_t leftBytesPerVoxel, void* left,
                 VoxelFormat rightFormat, std::uint64_t rightBytesPerVoxel, const void* right, std::size_t n);

// out[i] = voxels[i] op scalar over n voxels; out may be voxels (in place) or memory of its own.
template <ArithmeticScalar S>
using ScalarKernel = void (*)(void* out, const void* voxels, S scalar, std::size_t n);

// The kernel of voxels = voxels op scalar for op add, subtract, multiply or divide. A zero scalar
// (+0.0 and -0.0 for double; NaN is no zero) is tested before the voxel type: add and subtract get
// a kernel that changes nothing and examines no type, multiply one that sets every voxel to 0
// (after the voxel type is checked), divide throws ZException "Can not divide img by zero".
// Otherwise an invalid voxel type throws "Unsupported image type {} with {} bytes per voxel".
template <ArithmeticScalar S>
ScalarKernel<S> scalarKernel(ArithmeticOp op, S scalar, VoxelFormat format, std::uint64_t bytesPerVoxel);
#define VORN_SCALAR_KERNEL_EXTERN_(S)                                                                                  \
  extern template ScalarKernel<S> scalarKernel<S>(ArithmeticOp, S, VoxelFormat, std::uint64_t);
VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_SCALAR_KERNEL_EXTERN_)
#undef VORN_SCALAR_KERNEL_EXTERN_

// scalarKernel(...)(voxels, scalar, n) for one buffer.
template <ArithmeticScalar S>
void applyScalar(ArithmeticOp op, S scalar, VoxelFormat format, std::uint64_t bytesPerVoxel, void* voxels,
                 std::size_t n)
{
  scalarKernel(op, scalar, format, bytesPerVoxel)(voxels, voxels, scalar, n);
}

// Writes n voxels of the given type as doubles (exact up to 4-byte types and float; 64-bit
// integers round to nearest).
using ToDoubleKernel = void (*)(const void* source, double* target, std::size_t n);
ToDoubleKernel toDoubleKernel(VoxelFormat format, std::uint64_t bytesPerVoxel);

// The size-mismatch message of an image-image operation, its placeholders filled with the text
// forms of the two images' infos (secure division shares the division's message).
std::string sizeMismatchMessage(ArithmeticOp op, std::string_view thisInfo, std::string_view otherInfo);

// Saturating add, subtract and multiply of 1- and 2-byte integer arrays on the widest vector
// code the processor has. res may be x or y itself; no other overlap. Any alignment is accepted.
#define VORN_SATURATING_KERNEL_DECLARE_(T)                                                                             \
  void saturateAdd(const T* x, const T* y, std::size_t n, T* res);                                                     \
  void saturateSub(const T* x, const T* y, std::size_t n, T* res);                                                     \
  void saturateSubScalar(const T* x, T value, std::size_t n, T* res);                                                  \
  void saturateMul(const T* x, const T* y, std::size_t n, T* res);
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SATURATING_KERNEL_DECLARE_)
#undef VORN_SATURATING_KERNEL_DECLARE_

// Row kernels on the widest 16-byte or AVX2 path the processor has, for the 1- to 4-byte integers,
// float and double:
// - saturateRow: out[j] = saturateCast<T>(values[j]);
// - scaleRow: out[j] = saturateCast<T>(double(in[j]) * factor), or / factor with divide: the element
//   rule of an image times (divided by) a double scalar;
// - foldMaxRow: acc[j] takes in[j] where acc[j] < in[j] or acc[j] is NaN (a NaN in[j] never replaces
//   a number), the maximum of a projection;
// - pasteMaxRow: dst[j] takes src[j] unless dst[j] > src[j] or src[j] is NaN, the maximum of a paste.
// Outputs may equal an input; no other overlap.
template <class T>
inline constexpr bool hasRowKernels = (std::is_integral_v<T> && sizeof(T) <= 4) || std::is_floating_point_v<T>;
#define VORN_ROW_KERNEL_ENTRY_DECLARE_(T)                                                                              \
  void saturateRow(const double* values, std::size_t n, T* out);                                                       \
  void scaleRow(const T* in, double factor, bool divide, std::size_t n, T* out);                                       \
  void foldMaxRow(T* acc, const T* in, std::size_t n);                                                                 \
  void pasteMaxRow(T* dst, const T* src, std::size_t n);
VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_ROW_KERNEL_ENTRY_DECLARE_)
#undef VORN_ROW_KERNEL_ENTRY_DECLARE_

}  // namespace vorn
