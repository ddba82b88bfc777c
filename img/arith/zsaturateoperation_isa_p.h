// Body of the saturating add, subtract and multiply kernels, included by each instruction-set unit inside
// its own namespace vorn::simd::<isa> after <immintrin.h>. Deliberately without include guard and
// without includes: every unit compiles its own copy with its own flags, so no inline code built
// for a wider instruction set can be shared with callers built for a narrower one.
//
// Every kernel picks one vector width, the widest of its unit whose lane count is at most n, runs
// the whole vectors from element 0 with unaligned loads and stores (any alignment, views and
// wrapped arrays included) and the rest element by element; all widths give the same values.

namespace {

// Converting -1 to an unsigned type wraps to its largest value, so the comparison holds only for
// signed T. For a one-byte unsigned type it asks 255 < 0, which is false.
template <class T>
inline constexpr bool isSignedElement = T(-1) < T(0);
// The shift is done in int, so this holds only for elements of one or two bytes: -128 and -32768
// for the signed types, 0 for the unsigned ones. A four-byte T would shift into or past the sign
// bit.
template <class T>
inline constexpr int elementMin = isSignedElement<T> ? -(1 << (8 * sizeof(T) - 1)) : 0;
// Gives 127 and 32767 for the signed types, 255 and 65535 for the unsigned ones. The unsigned case
// shifts by the full element width, so int must be wider than T.
template <class T>
inline constexpr int elementMax = isSignedElement<T> ? (1 << (8 * sizeof(T) - 1)) - 1 : (1 << (8 * sizeof(T))) - 1;

// The element rule: the exact result (a 16-bit product needs more than int), clamped to T.
template <class T>
T clampElement(long long v)
{
  // The comparisons and the selected value are long long, so the cast to T comes last and never
  // has to drop significant bits. For an unsigned byte, 300 becomes 255 and -10 becomes 0.
  return T(v < elementMin<T> ? elementMin<T> : v > elementMax<T> ? elementMax<T> : v);
}

// Passed as a template argument, so the operation is settled at compile time and no loop tests it
// per element.
enum class Kind
{
  add,
  sub,
  mul
};

// Handles the elements left over after the whole vectors, so it must agree exactly with the packed
// instructions. Otherwise a result would depend on the position of its element in the row.
template <Kind K, class T>
T elementOp(T a, T b)
{
  // Widening comes before the arithmetic. Two unsigned 16-bit operands of 60000 would be promoted
  // to int, and their product 3600000000 would overflow it.
  const long long x = a, y = b;
  // Unsigned differences can go negative here, which the clamp relies on: 10 - 20 gives -10 and is
  // stored as 0 instead of wrapping to 246.
  return clampElement<T>(K == Kind::add ? x + y : K == Kind::sub ? x - y : x * y);
}

// The integer instructions of the saturating multiply, named alike for every vector width.
#define VORN_SIMD_MUL_PRIMITIVES_(P, SI)                                                                               \
  static Reg zero()                                                                                                    \
  {                                                                                                                    \
    return P##_setzero_##SI();                                                                                         \
  }                                                                                                                    \
  static Reg bitOr(Reg a, Reg b)                                                                                       \
  {                                                                                                                    \
    return P##_or_##SI(a, b);                                                                                          \
  }                                                                                                                    \
  static Reg set16(short v)                                                                                            \
  {                                                                                                                    \
    return P##_set1_epi16(v);                                                                                          \
  }                                                                                                                    \
  static Reg sub16(Reg a, Reg b)                                                                                       \
  {                                                                                                                    \
    return P##_sub_epi16(a, b);                                                                                        \
  }                                                                                                                    \
  static Reg subsU16(Reg a, Reg b)                                                                                     \
  {                                                                                                                    \
    return P##_subs_epu16(a, b);                                                                                       \
  }                                                                                                                    \
  template <int N>                                                                                                     \
  static Reg shiftRightS16(Reg a)                                                                                      \
  {                                                                                                                    \
    return P##_srai_epi16(a, N);                                                                                       \
  }                                                                                                                    \
  static Reg mulLo16(Reg a, Reg b)                                                                                     \
  {                                                                                                                    \
    return P##_mullo_epi16(a, b);                                                                                      \
  }                                                                                                                    \
  static Reg mulHiU16(Reg a, Reg b)                                                                                    \
  {                                                                                                                    \
    return P##_mulhi_epu16(a, b);                                                                                      \
  }                                                                                                                    \
  static Reg mulHiS16(Reg a, Reg b)                                                                                    \
  {                                                                                                                    \
    return P##_mulhi_epi16(a, b);                                                                                      \
  }                                                                                                                    \
  static Reg unpackLo8(Reg a, Reg b)                                                                                   \
  {                                                                                                                    \
    return P##_unpacklo_epi8(a, b);                                                                                    \
  }                                                                                                                    \
  static Reg unpackHi8(Reg a, Reg b)                                                                                   \
  {                                                                                                                    \
    return P##_unpackhi_epi8(a, b);                                                                                    \
  }                                                                                                                    \
  static Reg unpackLo16(Reg a, Reg b)                                                                                  \
  {                                                                                                                    \
    return P##_unpacklo_epi16(a, b);                                                                                   \
  }                                                                                                                    \
  static Reg unpackHi16(Reg a, Reg b)                                                                                  \
  {                                                                                                                    \
    return P##_unpackhi_epi16(a, b);                                                                                   \
  }                                                                                                                    \
  static Reg packS16(Reg a, Reg b)                                                                                     \
  {                                                                                                                    \
    return P##_packs_epi16(a, b);                                                                                      \
  }                                                                                                                    \
  static Reg packU16(Reg a, Reg b)                                                                                     \
  {                                                                                                                    \
    return P##_packus_epi16(a, b);                                                                                     \
  }                                                                                                                    \
  static Reg packS32(Reg a, Reg b)                                                                                     \
  {                                                                                                                    \
    return P##_packs_epi32(a, b);                                                                                      \
  }

// Saturating products lane by lane. Unpacking and packing both work within 128-bit lanes, so
// the packed result is back in element order on every width.
template <class W, class T>
typename W::Reg multiply(typename W::Reg a, typename W::Reg b)
{
  // The element size decides the route. Bytes are widened before multiplying, while 16-bit
  // elements get the low and high halves of their product from two separate instructions.
  if constexpr (sizeof(T) == 1) {
    // 16-bit products of the widened bytes; an 8-bit product always fits 16 bits.
    typename W::Reg lo, hi;
    if constexpr (isSignedElement<T>) {
      // Unpacking a register with itself puts each byte in both halves of a 16-bit lane, and the
      // arithmetic shift by 8 then leaves it sign-extended. Byte 0xFE becomes 0xFEFE and then
      // 0xFFFE, still -2.
      lo =
        W::mulLo16(W::template shiftRightS16<8>(W::unpackLo8(a, a)), W::template shiftRightS16<8>(W::unpackLo8(b, b)));
      hi =
        W::mulLo16(W::template shiftRightS16<8>(W::unpackHi8(a, a)), W::template shiftRightS16<8>(W::unpackHi8(b, b)));
      // The signed pack does the clamping: -128 * -128 = 16384 becomes 127, and 100 * -2 = -200
      // becomes -128. The lo half must come first to restore the element order.
      return W::packS16(lo, hi);
    } else {
      // Interleaving with zero puts a zero byte above each element, which is the unsigned
      // widening. The 255 is the cap applied to the products before they are packed.
      const typename W::Reg z = W::zero(), max = W::set16(255);
      // The products reach 255 * 255 = 65025, which fits 16 unsigned bits but reads as -511 when
      // taken as signed. The pack below takes its input as signed and would turn that into 0, so
      // the cap has to come first.
      lo = W::mulLo16(W::unpackLo8(a, z), W::unpackLo8(b, z));
      hi = W::mulLo16(W::unpackHi8(a, z), W::unpackHi8(b, z));
      // min(p, 255) as p - max(p - 255, 0): the unsigned 16-bit minimum is not in the 16-byte set.
      lo = W::sub16(lo, W::subsU16(lo, max));
      // For a product of 300 the saturating difference is 45, and 300 - 45 = 255. For 200 the
      // difference stops at 0 and the product stays as it is.
      hi = W::sub16(hi, W::subsU16(hi, max));
      // Every lane now lies in 0 to 255, so this pack only narrows and changes no value.
      return W::packU16(lo, hi);
    }
  } else if constexpr (isSignedElement<T>) {
    // The 32-bit products, narrowed with signed saturation.
    const typename W::Reg lo = W::mulLo16(a, b), hi = W::mulHiS16(a, b);
    // Interleaving low and high halves builds full 32-bit products, low half first as the byte
    // order requires. For 300 * 200 the halves are 0xEA60 and 0, giving 60000, which the pack
    // clamps to 32767.
    return W::packS32(W::unpackLo16(lo, hi), W::unpackHi16(lo, hi));
  } else {
    // A non-zero high half sets all 16 bits: h | -h has its sign bit set exactly when h != 0.
    const typename W::Reg lo = W::mulLo16(a, b), hi = W::mulHiU16(a, b);
    // The shift by 15 spreads the sign bit over the lane, giving a mask of all ones on overflow.
    // For 300 * 300 = 90000 the high half is 1 and the low half 24464, so the OR yields 65535.
    // With a high half of 0 the mask is 0 and the low half passes through.
    return W::bitOr(lo, W::template shiftRightS16<15>(W::bitOr(hi, W::sub16(W::zero(), hi))));
  }
}

// The only width without a feature guard, so every unit has it. It needs no more than SSE2, and
// run falls back to it for rows too short for the wider registers.
struct Width16
{
  using Reg = __m128i;
  // runWidth divides this by the element size to get its lane count, so it must equal the size of
  // Reg.
  static constexpr std::size_t bytes = 16;
  // Must follow the Reg alias, which the generated functions use. The two arguments are pasted
  // into the intrinsic names, so zero() becomes _mm_setzero_si128 here.
  VORN_SIMD_MUL_PRIMITIVES_(_mm, si128)
  static Reg load(const void* p) { return _mm_loadu_si128(static_cast<const Reg*>(p)); }
  static void store(void* p, Reg v) { _mm_storeu_si128(static_cast<Reg*>(p), v); }
  template <class T>
  static Reg broadcast(T v)
  {
    // The casts only satisfy the intrinsic's signed parameter and keep the bits: an unsigned 200
    // is still read as 200 by the unsigned instructions that op selects.
    if constexpr (sizeof(T) == 1)
      return _mm_set1_epi8(static_cast<char>(v));
    else
      return _mm_set1_epi16(static_cast<short>(v));
  }
  // Registers carry no element type, so T alone selects lane size and signedness. The size tests
  // treat everything that is not one byte as two bytes wide.
  template <Kind K, class T>
  static Reg op(Reg a, Reg b)
  {
    if constexpr (K == Kind::mul) {
      return multiply<Width16, T>(a, b);
    } else if constexpr (K == Kind::add) {
      // The instruction saturates by itself, to the same limits as clampElement: unsigned bytes
      // 200 + 100 give 255, signed bytes 100 + 100 give 127.
      if constexpr (sizeof(T) == 1)
        return isSignedElement<T> ? _mm_adds_epi8(a, b) : _mm_adds_epu8(a, b);
      else
        return isSignedElement<T> ? _mm_adds_epi16(a, b) : _mm_adds_epu16(a, b);
    } else {
      // Operand order matters here: b is taken from a. Unsigned 10 - 20 stops at 0, and signed
      // bytes -100 - 100 stop at -128.
      if constexpr (sizeof(T) == 1)
        return isSignedElement<T> ? _mm_subs_epi8(a, b) : _mm_subs_epu8(a, b);
      else
        return isSignedElement<T> ? _mm_subs_epi16(a, b) : _mm_subs_epu16(a, b);
    }
  }
};

#ifdef __AVX2__
// Present wherever the compiler flags enable AVX2. Its members must keep the names and meanings of
// Width16, because multiply and runWidth are written once against them.
struct Width32
{
  using Reg = __m256i;
  static constexpr std::size_t bytes = 32;
  // With 32 bytes, unpackLo8 takes elements 0-7 and 16-23 and unpackHi8 takes 8-15 and 24-31. The
  // pack joins them again per 128-bit half, so no permutation is needed afterwards.
  VORN_SIMD_MUL_PRIMITIVES_(_mm256, si256)
  static Reg load(const void* p) { return _mm256_loadu_si256(static_cast<const Reg*>(p)); }
  static void store(void* p, Reg v) { _mm256_storeu_si256(static_cast<Reg*>(p), v); }
  template <class T>
  static Reg broadcast(T v)
  {
    if constexpr (sizeof(T) == 1)
      return _mm256_set1_epi8(static_cast<char>(v));
    else
      return _mm256_set1_epi16(static_cast<short>(v));
  }
  template <Kind K, class T>
  static Reg op(Reg a, Reg b)
  {
    if constexpr (K == Kind::mul) {
      return multiply<Width32, T>(a, b);
    } else if constexpr (K == Kind::add) {
      if constexpr (sizeof(T) == 1)
        return isSignedElement<T> ? _mm256_adds_epi8(a, b) : _mm256_adds_epu8(a, b);
      else
        return isSignedElement<T> ? _mm256_adds_epi16(a, b) : _mm256_adds_epu16(a, b);
    } else {
      if constexpr (sizeof(T) == 1)
        return isSignedElement<T> ? _mm256_subs_epi8(a, b) : _mm256_subs_epu8(a, b);
      else
        return isSignedElement<T> ? _mm256_subs_epi16(a, b) : _mm256_subs_epu16(a, b);
    }
  }
};
#endif

#ifdef __AVX512BW__
// Guarded by the BW feature because the 512-bit operations on 8- and 16-bit lanes belong to it;
// the AVX-512 foundation alone lacks them.
struct Width64
{
  using Reg = __m512i;
  static constexpr std::size_t bytes = 64;
  VORN_SIMD_MUL_PRIMITIVES_(_mm512, si512)
  static Reg load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, Reg v) { _mm512_storeu_si512(p, v); }
  template <class T>
  static Reg broadcast(T v)
  {
    if constexpr (sizeof(T) == 1)
      return _mm512_set1_epi8(static_cast<char>(v));
    else
      return _mm512_set1_epi16(static_cast<short>(v));
  }
  template <Kind K, class T>
  static Reg op(Reg a, Reg b)
  {
    if constexpr (K == Kind::mul) {
      return multiply<Width64, T>(a, b);
    } else if constexpr (K == Kind::add) {
      if constexpr (sizeof(T) == 1)
        return isSignedElement<T> ? _mm512_adds_epi8(a, b) : _mm512_adds_epu8(a, b);
      else
        return isSignedElement<T> ? _mm512_adds_epi16(a, b) : _mm512_adds_epu16(a, b);
    } else {
      if constexpr (sizeof(T) == 1)
        return isSignedElement<T> ? _mm512_subs_epi8(a, b) : _mm512_subs_epu8(a, b);
      else
        return isSignedElement<T> ? _mm512_subs_epi16(a, b) : _mm512_subs_epu16(a, b);
    }
  }
};
#endif

// y is an array, or with Broadcast the single value *y.
template <class W, Kind K, bool Broadcast, class T>
void runWidth(const T* x, const T* y, std::size_t n, T* res)
{
  constexpr std::size_t lanes = W::bytes / sizeof(T);
  // Rounds n down to a multiple of lanes: 37 two-byte elements in 32-byte registers give 16 lanes,
  // 32 elements in vectors and 5 left over. When n is below lanes this is 0 and the vector loop is
  // skipped.
  const std::size_t whole = n / lanes * lanes;
  std::size_t i = 0;
  // In this form y points to one element only, so neither loop may index it.
  if constexpr (Broadcast) {
    const typename W::Reg value = W::template broadcast<T>(*y);
    // Each step loads before it stores, so res may be the same array as x. If res started a few
    // elements after x, later loads would read results already written.
    for (; i < whole; i += lanes)
      W::store(res + i, W::template op<K, T>(W::load(x + i), value));
    // Continues from the i the vector loop left behind. Finishing singly keeps every read and
    // write below n, where one more full register would run past the end of the arrays.
    for (; i < n; ++i)
      res[i] = elementOp<K>(x[i], *y);
  } else {
    for (; i < whole; i += lanes)
      W::store(res + i, W::template op<K, T>(W::load(x + i), W::load(y + i)));
    for (; i < n; ++i)
      res[i] = elementOp<K>(x[i], y[i]);
  }
}

// Tests the widths from widest to narrowest, and the first that fits takes the entire row. The
// order matters, since a narrower test placed first would also accept long rows.
template <Kind K, bool Broadcast, class T>
void run(const T* x, const T* y, std::size_t n, T* res)
{
#ifdef __AVX512BW__
  // The threshold is 64 elements for bytes and 32 for 16-bit types, so at least one whole vector
  // runs. A row of 100 bytes takes one 64-byte step and then 36 single elements; the rest is not
  // handed to a narrower width.
  if (n >= 64 / sizeof(T))
    return runWidth<Width64, K, Broadcast>(x, y, n, res);
#endif
#ifdef __AVX2__
  if (n >= 32 / sizeof(T))
    return runWidth<Width32, K, Broadcast>(x, y, n, res);
#endif
  // Has no threshold: fewer than 16 bytes of data go wholly through the element loop, and n = 0
  // writes nothing.
  runWidth<Width16, K, Broadcast>(x, y, n, res);
}

}  // namespace

// These definitions stand outside the unnamed namespace because they must match the declarations
// in zsaturateoperation_simd_p.h and be callable from other units. saturateSubScalar passes the
// address of its own parameter, which stays valid for the whole call.
#define VORN_SIMD_KERNEL_DEFINE_(T)                                                                                    \
  void saturateAdd(const T* x, const T* y, std::size_t n, T* res)                                                      \
  {                                                                                                                    \
    run<Kind::add, false>(x, y, n, res);                                                                               \
  }                                                                                                                    \
  void saturateSub(const T* x, const T* y, std::size_t n, T* res)                                                      \
  {                                                                                                                    \
    run<Kind::sub, false>(x, y, n, res);                                                                               \
  }                                                                                                                    \
  void saturateSubScalar(const T* x, T value, std::size_t n, T* res)                                                   \
  {                                                                                                                    \
    run<Kind::sub, true>(x, &value, n, res);                                                                           \
  }                                                                                                                    \
  void saturateMul(const T* x, const T* y, std::size_t n, T* res)                                                      \
  {                                                                                                                    \
    run<Kind::mul, false>(x, y, n, res);                                                                               \
  }
// Produces one overload set for each of the four 8- and 16-bit integer types. A wider type in that
// list would break the int shifts of elementMin and elementMax and the two-byte branches of
// broadcast and op.
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DEFINE_)
#undef VORN_SIMD_KERNEL_DEFINE_
#undef VORN_SIMD_MUL_PRIMITIVES_
