// Voxel arithmetic of the image: the image-image frame and the image-scalar loop over the
// buffer kernels of zsaturateoperation.h, the conversion to double and the division by alpha.
#include <type_traits>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/core/zexception.h"
#include "img/arith/zsaturateoperation.h"

namespace vorn {
namespace {

// Either factor being zero is enough: a 0 x 10 image with 3 times and a 10 x 10 image with 0 times
// both count. Callers ask only after they have picked the kernel, so an operand type the kernel
// lookup rejects is still reported for an image without voxels.
bool hasNoVoxels(const KelpInfo& info)
{
  return info.timeVoxelNumber() == 0 || info.numTimes == 0;
}

}  // namespace

// Works in place and keeps this image's voxel type, whatever the type of the other operand. Sizes,
// types and blocks are checked in that order before the first voxel is written, so a failed check
// leaves the image as it was.
Kelp& Kelp::applyBinaryOperation(ArithmeticOp op, const Kelp& other)
{
  if (!m_info.isSameSize(other.m_info))
    throw ZException(sizeMismatchMessage(op, fmt::format("{}", m_info), fmt::format("{}", other.m_info)));
  const BinaryKernel kernel =
    binaryKernel(op, m_info.voxelFormat, m_info.bytesPerVoxel, other.m_info.voxelFormat, other.m_info.bytesPerVoxel);
  if (hasNoVoxels(m_info))
    return *this;
  checkBlocks("arithmetic");
  other.checkBlocks("arithmetic operand");
  // The operands may differ in voxel type, so each needs its own stride. With uint8 on the left
  // and double on the right, voxel 100 starts at byte 100 of the left buffer and byte 800 of the
  // right.
  const std::uint64_t leftBytes = m_info.bytesPerVoxel, rightBytes = other.m_info.bytesPerVoxel;
  // Element-wise, so chunks give the same voxels as one pass.
  forEachTimeChunk(m_info.numTimes, m_info.timeVoxelNumber(), leftBytes,
                   [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
                     std::uint8_t* left = m_buffers[t].get() + first * leftBytes;
                     // The destination is also the left input, and when an image is combined with
                     // itself all three pointers are equal. A kernel must therefore read a voxel
                     // before it overwrites it.
                     kernel(left, left, other.m_buffers[t].get() + first * rightBytes, last - first);
                   });
  return *this;
}

// Writes straight into a new image, which saves copying voxels that the in-place operator would
// then overwrite. The result has the voxel type of the left operand.
Kelp Kelp::arithmeticResult(ArithmeticOp op, const Kelp& other) const
{
  // The checks of the in-place operator, in its order, before anything is allocated.
  if (!m_info.isSameSize(other.m_info))
    throw ZException(sizeMismatchMessage(op, fmt::format("{}", m_info), fmt::format("{}", other.m_info)));
  const BinaryKernel kernel =
    binaryKernel(op, m_info.voxelFormat, m_info.bytesPerVoxel, other.m_info.voxelFormat, other.m_info.bytesPerVoxel);
  // An image with a size but no blocks also ends here as a plain copy, whereas
  // applyBinaryOperation goes on to checkBlocks.
  if (hasNoVoxels(m_info) || m_buffers.empty())
    return Kelp(*this);
  checkBlocks("arithmetic");
  other.checkBlocks("arithmetic operand");
  // The result starts as a default image, so whatever it should inherit is assigned by hand. The
  // info has to be in place before allocate, which takes the size and voxel type from it.
  Kelp result;
  result.m_metaImages = m_metaImages;
  result.m_info = m_info;
  result.m_metaTags = m_metaTags;
  result.allocate(false);  // every voxel is written below, each by the task that computes it
  const std::uint64_t leftBytes = m_info.bytesPerVoxel, rightBytes = other.m_info.bytesPerVoxel;
  forEachTimeChunk(m_info.numTimes, m_info.timeVoxelNumber(), leftBytes,
                   [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
                     kernel(result.m_buffers[t].get() + first * leftBytes, m_buffers[t].get() + first * leftBytes,
                            other.m_buffers[t].get() + first * rightBytes, last - first);
                   });
  return result;
}

template <ArithmeticScalar S>
Kelp& Kelp::applyScalarOperation(ArithmeticOp op, S scalar)
{
  // The lookup receives the scalar's value as well as its type, so the kernel is chosen for this
  // one value and must be run with the same scalar.
  const ScalarKernel<S> kernel = scalarKernel(op, scalar, m_info.voxelFormat, m_info.bytesPerVoxel);
  if (hasNoVoxels(m_info))
    return *this;
  checkBlocks("arithmetic");
  const std::uint64_t bytes = m_info.bytesPerVoxel;
  forEachTimeChunk(m_info.numTimes, m_info.timeVoxelNumber(), bytes,
                   [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
                     std::uint8_t* voxels = m_buffers[t].get() + first * bytes;
                     kernel(voxels, voxels, scalar, last - first);
                   });
  return *this;
}

template <ArithmeticScalar S>
Kelp Kelp::arithmeticResult(ArithmeticOp op, S scalar) const
{
  // Looked up before the shortcut below, so a combination that scalarKernel rejects throws even
  // where a copy would be returned.
  const ScalarKernel<S> kernel = scalarKernel(op, scalar, m_info.voxelFormat, m_info.bytesPerVoxel);
  // Adding or subtracting zero changes no voxel (and examines no type): the copy is the result.
  const bool unchanged = scalar == S(0) && (op == ArithmeticOp::add || op == ArithmeticOp::subtract);
  // Only zero with add or subtract takes the shortcut: multiplying by 0 has to run, and
  // multiplying by 1 runs the kernel too.
  if (unchanged || hasNoVoxels(m_info) || m_buffers.empty())
    return Kelp(*this);
  checkBlocks("arithmetic");
  Kelp result;
  result.m_metaImages = m_metaImages;
  result.m_info = m_info;
  result.m_metaTags = m_metaTags;
  result.allocate(false);  // every voxel is written below, each by the task that computes it
  const std::uint64_t bytes = m_info.bytesPerVoxel;
  forEachTimeChunk(
    m_info.numTimes, m_info.timeVoxelNumber(), bytes, [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
      kernel(result.m_buffers[t].get() + first * bytes, m_buffers[t].get() + first * bytes, scalar, last - first);
    });
  return result;
}
// The template body is visible only in this source file, so callers elsewhere link against these
// instances. A scalar type has to be in the list to be usable.
#define VORN_KELP_ARITHMETIC_RESULT_INSTANCE_(S) template Kelp Kelp::arithmeticResult<S>(ArithmeticOp, S) const;
VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_KELP_ARITHMETIC_RESULT_INSTANCE_)
#undef VORN_KELP_ARITHMETIC_RESULT_INSTANCE_

Kelp& Kelp::operator+=(const Kelp& other)
{
  return applyBinaryOperation(ArithmeticOp::add, other);
}

Kelp& Kelp::operator-=(const Kelp& other)
{
  return applyBinaryOperation(ArithmeticOp::subtract, other);
}

Kelp& Kelp::operator*=(const Kelp& other)
{
  return applyBinaryOperation(ArithmeticOp::multiply, other);
}

Kelp& Kelp::operator/=(const Kelp& other)
{
  return applyBinaryOperation(ArithmeticOp::divide, other);
}

Kelp& Kelp::secureDivideBy(const Kelp& rhs)
{
  return applyBinaryOperation(ArithmeticOp::secureDivide, rhs);
}

// The functor serves as a compile-time tag: arithmeticOpOf maps its type to the enum value, and
// the object is not read, so any state in it would be ignored.
template <class Op>
Kelp& Kelp::binaryOperation(const Kelp& other, const Op&)
{
  return applyBinaryOperation(arithmeticOpOf<Op>(), other);
}
template Kelp& Kelp::binaryOperation<MaximumOp>(const Kelp&, const MaximumOp&);

// Operand order matters when the types differ: uint8 times double gives a uint8 image, double
// times uint8 a double one. Tags and meta images come from the left operand.
Kelp Kelp::operator*(const Kelp& other) const
{
  return arithmeticResult(ArithmeticOp::multiply, other);
}

// Defines ordinary overloads for each listed scalar type. Their calls are also what instantiates
// applyScalarOperation, which has no explicit instances of its own.
#define VORN_KELP_SCALAR_OPERATORS_DEFINE_(S)                                                                          \
  Kelp& Kelp::operator+=(S scalar)                                                                                     \
  {                                                                                                                    \
    return applyScalarOperation(ArithmeticOp::add, scalar);                                                            \
  }                                                                                                                    \
  Kelp& Kelp::operator-=(S scalar)                                                                                     \
  {                                                                                                                    \
    return applyScalarOperation(ArithmeticOp::subtract, scalar);                                                       \
  }                                                                                                                    \
  Kelp& Kelp::operator*=(S scalar)                                                                                     \
  {                                                                                                                    \
    return applyScalarOperation(ArithmeticOp::multiply, scalar);                                                       \
  }                                                                                                                    \
  Kelp& Kelp::operator/=(S scalar)                                                                                     \
  {                                                                                                                    \
    return applyScalarOperation(ArithmeticOp::divide, scalar);                                                         \
  }
VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_KELP_SCALAR_OPERATORS_DEFINE_)
#undef VORN_KELP_SCALAR_OPERATORS_DEFINE_

Kelp Kelp::toDouble() const
{
  if (m_info.voxelFormat == VoxelFormat::Float && m_info.bytesPerVoxel == sizeof(double))
    return Kelp(*this);
  // The voxel type is checked before the new image takes any memory.
  const ToDoubleKernel kernel = toDoubleKernel(m_info.voxelFormat, m_info.bytesPerVoxel);
  // Only the info is carried over to a converted image; unlike arithmeticResult, this leaves
  // m_metaTags and m_metaImages behind.
  Kelp result;
  result.m_info = m_info;
  // Must precede allocate, which sizes the blocks from it: 10,000 uint8 voxels become 80,000
  // bytes.
  result.m_info.bytesPerVoxel = sizeof(double);
  result.m_info.voxelFormat = VoxelFormat::Float;
  result.m_info.validBitCount = 0;
  // Like a copy, an image without blocks gives one without blocks.
  if (isEmpty())
    return result;
  checkBlocks("toDouble");
  result.allocate(false);  // every voxel is written below
  const std::uint64_t n = m_info.timeVoxelNumber();
  for (std::uint64_t t = 0; t < m_info.numTimes; ++t)
    kernel(m_buffers[t].get(), result.typedData<double>(t), n);
  return result;
}

// Takes the last channel as alpha and divides the other channels by it in place; alpha itself
// keeps its values. An image with a single channel has no colour to divide and is left alone.
void Kelp::unpremultiplyAlpha()
{
  if (m_info.numChannels <= 1 || isEmpty())
    return;
  checkBlocks("unpremultiplyAlpha");
  const Kelp alpha = view(static_cast<std::int64_t>(m_info.numChannels - 1), -1);
  // Float alpha divides as it is (no copy); other types by their normalised alpha.
  Kelp normalized;
  const Kelp* divisor = &alpha;
  if (m_info.voxelFormat != VoxelFormat::Float) {
    // Integer alpha must first be scaled to a fraction. For uint8, alpha 128 becomes about 0.5 and
    // turns a voxel of 100 into about 200, while dividing by the raw 128 would give about 1.
    normalized = alpha.toNormalizedDouble();
    divisor = &normalized;
  }
  // Resolved once, which also rejects an invalid voxel type before any voxel changes.
  const BinaryKernel divide = binaryKernel(ArithmeticOp::secureDivide, m_info.voxelFormat, m_info.bytesPerVoxel,
                                           divisor->info().voxelFormat, divisor->info().bytesPerVoxel);
  // Counts the voxels of one channel, because the divisor has only one; timeVoxelNumber() would
  // run past its end.
  const std::uint64_t n = m_info.width * m_info.height * m_info.depth;
  // With 4 channels c takes 0, 1 and 2. Stopping before the alpha channel also keeps the divisor
  // constant when it is a view into this image.
  for (std::uint64_t t = 0; t < m_info.numTimes; ++t)
    for (std::uint64_t c = 0; c + 1 < m_info.numChannels; ++c)
      divide(data(t) + c * bytesPerChannel(), data(t) + c * bytesPerChannel(), divisor->data(t), n);
}

}  // namespace vorn
