// The vocabulary of voxel arithmetic that the image's interface is written in: the one list of the
// arithmetic operations and the one list of the scalar operand types. The element functors and the
// kernels (img/arith/zsaturateoperation.h) are generated from these lists.
#pragma once

#include <cstdint>
#include <type_traits>

// X(enumerator, element functor, word of the size-mismatch message), in enumeration order.
// Secure division shares the division's word.
#define VORN_FOR_EACH_ARITHMETIC_OP(X)                                                                                 \
  X(add, AddOp, "addition")                                                                                            \
  X(subtract, SubtractOp, "subtraction")                                                                               \
  X(multiply, MultiplyOp, "multiplies")                                                                                \
  X(divide, DivideOp, "divides")                                                                                       \
  X(secureDivide, SecureDivideOp, "divides")                                                                           \
  X(maximum, MaximumOp, "binary operation")

// Scalar operand types of the image-scalar operations.
#define VORN_FOR_EACH_ARITHMETIC_SCALAR(X) X(double) X(std::int32_t) X(std::uint32_t) X(std::int64_t) X(std::uint64_t)

namespace vorn {

#define VORN_ARITHMETIC_OP_ENUMERATOR_(op, Functor, word) op,
enum class ArithmeticOp
{
  VORN_FOR_EACH_ARITHMETIC_OP(VORN_ARITHMETIC_OP_ENUMERATOR_)
};
#undef VORN_ARITHMETIC_OP_ENUMERATOR_

// The element functors, one per operation.
#define VORN_ARITHMETIC_OP_FUNCTOR_(op, Functor, word) struct Functor;
VORN_FOR_EACH_ARITHMETIC_OP(VORN_ARITHMETIC_OP_FUNCTOR_)
#undef VORN_ARITHMETIC_OP_FUNCTOR_

#define VORN_ARITHMETIC_SCALAR_IS_(T) || std::is_same_v<S, T>
template <class S>
concept ArithmeticScalar = false VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_ARITHMETIC_SCALAR_IS_);
#undef VORN_ARITHMETIC_SCALAR_IS_

}  // namespace vorn
