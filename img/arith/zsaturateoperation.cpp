/*
 * Turns run-time values (voxel format, operation, vector level) into pointers to typed loops. The
 * first half resolves image-image, image-scalar and to-double kernels: a format is dispatched to a
 * C++ type once, an unsupported one throws at that point, and the pointer returned then runs over
 * whole buffers with no further type tests. The second half holds the entries of the saturating
 * and row kernels, which go through per-type slots shared by all threads. Each entry must first
 * bring the slots up to date with the current vector level and only then load its pointer.
 */
#include "img/arith/zsaturateoperation.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/arith/zsaturateoperation_pairs_p.h"
#include "img/arith/zsaturateoperation_simd_p.h"
#include "img/core/zsysteminfo.h"

namespace vorn {

namespace {

// Has the signature of ScalarKernel<S> but reads neither the voxels nor the scalar. A NaN or
// infinite voxel therefore also becomes 0, where a real multiplication by 0 would give NaN.
template <class T, class S>
void zeroLoop(void* out, const void*, S, std::size_t n)
{
  std::fill_n(static_cast<T*>(out), n, T(0));
}

// The voxels as they are, in place; a new image of them is a copy (Kelp::arithmeticResult), as the
// voxel type is not examined.
template <class S>
void noOpLoop(void*, const void*, S, std::size_t)
{
}

// Cannot run in place: with a 2-byte T, writing target[0] covers source voxels 0 to 3 before 1 to
// 3 are read. A 64-bit integer beyond 2^53 may lose its low bits: 9007199254740993 becomes
// 9007199254740992.
template <class T>
void toDoubleLoop(const void* source, double* target, std::size_t n)
{
  const T* s = static_cast<const T*>(source);
  for (std::size_t i = 0; i < n; ++i)
    target[i] = static_cast<double>(s[i]);
}

}  // namespace

BinaryKernel binaryKernel(ArithmeticOp op, VoxelFormat leftFormat, std::uint64_t leftBytesPerVoxel,
                          VoxelFormat rightFormat, std::uint64_t rightBytesPerVoxel)
{
  // The left type is fixed by the outer dispatch, and only inside it are the right type and op
  // looked up. This nesting is what makes an unsupported left type get reported before an
  // unsupported right one. The lambda's argument is a tag that carries the voxel type as ::type.
  return dispatchVoxel(leftFormat, leftBytesPerVoxel, [&](auto left) {
    return detail::LeftKernels<typename decltype(left)::type>::binary(op, rightFormat, rightBytesPerVoxel);
  });
}

void applyBinary(ArithmeticOp op, VoxelFormat leftFormat, std::uint64_t leftBytesPerVoxel, void* left,
                 VoxelFormat rightFormat, std::uint64_t rightBytesPerVoxel, const void* right, std::size_t n)
{
  // left is passed as both output and first operand, so the result replaces the left buffer. The
  // kernel is resolved before it is called, so a type that is rejected leaves the buffer
  // untouched.
  binaryKernel(op, leftFormat, leftBytesPerVoxel, rightFormat, rightBytesPerVoxel)(left, left, right, n);
}

// The choice depends on the scalar's value as well as its type, so the returned kernel must be
// called with the same scalar. One obtained for a multiplication by 0, for instance, writes zeros
// whatever value it is later given.
template <ArithmeticScalar S>
ScalarKernel<S> scalarKernel(ArithmeticOp op, S scalar, VoxelFormat format, std::uint64_t bytesPerVoxel)
{
  // Must come before the zero tests: the last return of that branch takes op to be multiply, so a
  // maximum with 0 would otherwise clear the image.
  VORN_CHECK(op == ArithmeticOp::add || op == ArithmeticOp::subtract || op == ArithmeticOp::multiply ||
               op == ArithmeticOp::divide,
             "image-scalar operations are add, subtract, multiply and divide");
  if (scalar == S(0)) {
    // noOpLoop does not write to out, so a caller that wants the result in separate memory has to
    // copy the voxels there itself.
    if (op == ArithmeticOp::add || op == ArithmeticOp::subtract)
      return &noOpLoop<S>;
    // Applies to floating images too, unlike DivideOp, where a zero voxel as divisor gives an
    // infinity, a NaN or a bound of the type.
    if (op == ArithmeticOp::divide)
      throw ZException("Can not divide img by zero");
    return dispatchVoxel(format, bytesPerVoxel,
                         [](auto t) -> ScalarKernel<S> { return &zeroLoop<typename decltype(t)::type, S>; });
  }
  return dispatchVoxel(format, bytesPerVoxel, [op](auto t) {
    // type_identity hands over only the scalar's type; its value reaches the loop when the kernel
    // is called.
    return detail::LeftKernels<typename decltype(t)::type>::scalar(op, std::type_identity<S>{});
  });
}
// Supplies the instances that the header declares as extern templates. Both sides expand the same
// type list, so a scalar type added there is declared and defined together.
#define VORN_SCALAR_KERNEL_INSTANCE_(S)                                                                                \
  template ScalarKernel<S> scalarKernel<S>(ArithmeticOp, S, VoxelFormat, std::uint64_t);
VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_SCALAR_KERNEL_INSTANCE_)
#undef VORN_SCALAR_KERNEL_INSTANCE_

ToDoubleKernel toDoubleKernel(VoxelFormat format, std::uint64_t bytesPerVoxel)
{
  return dispatchVoxel(format, bytesPerVoxel,
                       [](auto t) -> ToDoubleKernel { return &toDoubleLoop<typename decltype(t)::type>; });
}

// thisInfo is printed before otherInfo, so swapped arguments would describe the wrong image. An op
// outside the list leaves name empty and the text is still built.
std::string sizeMismatchMessage(ArithmeticOp op, std::string_view thisInfo, std::string_view otherInfo)
{
  std::string_view name;
  switch (op) {
#define VORN_ARITHMETIC_OP_WORD_(e, Functor, word)                                                                     \
  case ArithmeticOp::e:                                                                                                \
    name = word;                                                                                                       \
    break;
    VORN_FOR_EACH_ARITHMETIC_OP(VORN_ARITHMETIC_OP_WORD_)
#undef VORN_ARITHMETIC_OP_WORD_
  }
  return fmt::format("img {} requires same size img as input: this <{}>, other <{}>", name, thisInfo, otherInfo);
}

namespace detail {

void failInvalidArithmeticOp(ArithmeticOp)
{
  VORN_CHECK(false, "invalid arithmetic operation");
  // Tells the compiler that control ends here, as the [[noreturn]] declaration promises and as
  // withElementOp needs, having no return after its call. It relies on VORN_CHECK not returning
  // when its condition is false.
  __builtin_unreachable();
}

}  // namespace detail

namespace simd {
namespace {

// The output comes last here, whereas BinaryKernel and ScalarKernel take it first.
template <class T>
using ArraysFn = void (*)(const T*, const T*, std::size_t, T*);
template <class T>
using ScalarFn = void (*)(const T*, T, std::size_t, T*);

// The generation of the level switch the installed kernels follow (0: none installed yet). Every
// entry compares it first, so a forced path takes effect at the next call.
std::atomic<std::uint64_t> g_installed{0};

void install(Level level, std::uint64_t generation);

// The acquire load pairs with the release store at the end of install: a thread that sees the
// current generation also sees the pointers stored before it. There is no lock, so threads that
// find the slots out of date together each run install. levelGeneration() must not be 0 here, as
// that would match the initial value and leave null slots to be called.
inline void ensureInstalled()
{
  // Read before activeLevel(). If the level switches between the two reads, the older generation
  // is recorded with the newer level, and the next entry simply installs again.
  const std::uint64_t generation = levelGeneration();
  if (g_installed.load(std::memory_order_acquire) != generation)
    install(activeLevel(), generation);
}

// The kernel of each operation and element type, installed for the active path.
template <class T>
struct Slots
{
  // Null until the first install, so a slot may be loaded only after ensureInstalled. The slots
  // are atomic because one thread can reinstall while another loads; that thread then gets either
  // the old or the new kernel.
  static inline std::atomic<ArraysFn<T>> add{nullptr};
  static inline std::atomic<ArraysFn<T>> sub{nullptr};
  static inline std::atomic<ScalarFn<T>> subScalar{nullptr};
  static inline std::atomic<ArraysFn<T>> mul{nullptr};
};

// The row kernels of each element type, installed as the saturating kernels are.
template <class T>
struct RowSlots
{
  using Saturate = void (*)(const double*, std::size_t, T*);
  using Scale = void (*)(const T*, double, bool, std::size_t, T*);
  using Max = void (*)(T*, const T*, std::size_t);
  static inline std::atomic<Saturate> saturate{nullptr};
  static inline std::atomic<Scale> scale{nullptr};
  // foldMax and pasteMax share a signature, with the first argument updated in place, but not a
  // rule for ties: with -0.0 in place and +0.0 coming in, the fold keeps -0.0 and the paste takes
  // +0.0.
  static inline std::atomic<Max> foldMax{nullptr};
  static inline std::atomic<Max> pasteMax{nullptr};
};

// NS is not a parameter: it is the namespace alias in scope where the macro is expanded. The casts
// pick the overload for T out of the functions of that name. Relaxed stores are enough, as the
// release store of g_installed publishes them together.
#define VORN_INSTALL_(T)                                                                                               \
  Slots<T>::add.store(static_cast<ArraysFn<T>>(&NS::saturateAdd), std::memory_order_relaxed);                          \
  Slots<T>::sub.store(static_cast<ArraysFn<T>>(&NS::saturateSub), std::memory_order_relaxed);                          \
  Slots<T>::subScalar.store(static_cast<ScalarFn<T>>(&NS::saturateSubScalar), std::memory_order_relaxed);              \
  Slots<T>::mul.store(static_cast<ArraysFn<T>>(&NS::saturateMul), std::memory_order_relaxed);

#define VORN_INSTALL_ROWS_(T)                                                                                          \
  RowSlots<T>::saturate.store(static_cast<typename RowSlots<T>::Saturate>(&NS::saturateRow),                           \
                              std::memory_order_relaxed);                                                              \
  RowSlots<T>::scale.store(static_cast<typename RowSlots<T>::Scale>(&NS::scaleRow), std::memory_order_relaxed);        \
  RowSlots<T>::foldMax.store(static_cast<typename RowSlots<T>::Max>(&NS::foldMaxRow), std::memory_order_relaxed);      \
  RowSlots<T>::pasteMax.store(static_cast<typename RowSlots<T>::Max>(&NS::pasteMaxRow), std::memory_order_relaxed);

// Fills every slot for one level, then records the generation. At avx512 the two families part:
// the row slots get the AVX2 kernels and the saturating slots the AVX-512 ones.
void install(Level level, std::uint64_t generation)
{
  // The row kernels have 16-byte and AVX2 paths only.
  if (level == Level::avx512 || level == Level::avx2) {
    namespace NS = avx2;
    VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_INSTALL_ROWS_)
  } else {
    namespace NS = vector16;
    VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_INSTALL_ROWS_)
  }
  switch (level) {
    case Level::avx512: {
      namespace NS = avx512;
      VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_INSTALL_)
      break;
    }
    case Level::avx2: {
      namespace NS = avx2;
      VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_INSTALL_)
      break;
    }
    // Any level other than the two above lands here, so no saturating slot stays null after an
    // install.
    default: {
      namespace NS = vector16;
      VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_INSTALL_)
      break;
    }
  }
  // Has to stay last. Stored earlier, it would let another thread pass the check in
  // ensureInstalled and call a slot that is still null or belongs to the previous level.
  g_installed.store(generation, std::memory_order_release);
}
#undef VORN_INSTALL_
#undef VORN_INSTALL_ROWS_

}  // namespace

}  // namespace simd

// Defines the public overloads for one element type. The load can be relaxed because
// ensureInstalled has already done the acquire. The level is checked once per call and not per
// element, so these entries pay off on whole rows or buffers rather than on single voxels.
#define VORN_SATURATING_KERNEL_ENTRY_(T)                                                                               \
  void saturateAdd(const T* x, const T* y, std::size_t n, T* res)                                                      \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::Slots<T>::add.load(std::memory_order_relaxed)(x, y, n, res);                                                 \
  }                                                                                                                    \
  void saturateSub(const T* x, const T* y, std::size_t n, T* res)                                                      \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::Slots<T>::sub.load(std::memory_order_relaxed)(x, y, n, res);                                                 \
  }                                                                                                                    \
  void saturateSubScalar(const T* x, T value, std::size_t n, T* res)                                                   \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::Slots<T>::subScalar.load(std::memory_order_relaxed)(x, value, n, res);                                       \
  }                                                                                                                    \
  void saturateMul(const T* x, const T* y, std::size_t n, T* res)                                                      \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::Slots<T>::mul.load(std::memory_order_relaxed)(x, y, n, res);                                                 \
  }
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SATURATING_KERNEL_ENTRY_)
#undef VORN_SATURATING_KERNEL_ENTRY_

#define VORN_ROW_KERNEL_ENTRY_(T)                                                                                      \
  void saturateRow(const double* values, std::size_t n, T* out)                                                        \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::RowSlots<T>::saturate.load(std::memory_order_relaxed)(values, n, out);                                       \
  }                                                                                                                    \
  void scaleRow(const T* in, double factor, bool divide, std::size_t n, T* out)                                        \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::RowSlots<T>::scale.load(std::memory_order_relaxed)(in, factor, divide, n, out);                              \
  }                                                                                                                    \
  void foldMaxRow(T* acc, const T* in, std::size_t n)                                                                  \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::RowSlots<T>::foldMax.load(std::memory_order_relaxed)(acc, in, n);                                            \
  }                                                                                                                    \
  void pasteMaxRow(T* dst, const T* src, std::size_t n)                                                                \
  {                                                                                                                    \
    simd::ensureInstalled();                                                                                           \
    simd::RowSlots<T>::pasteMax.load(std::memory_order_relaxed)(dst, src, n);                                          \
  }
VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_ROW_KERNEL_ENTRY_)
#undef VORN_ROW_KERNEL_ENTRY_

}  // namespace vorn
