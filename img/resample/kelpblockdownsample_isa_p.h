// Body of the block downsampling row kernels, included by each instruction-set unit inside its own
// namespace vorn::simd::<isa> after <immintrin.h>. Deliberately without include guard and without
// includes: every unit compiles its own copy with its own flags.
//
// Sums, maxima and minima of integers are exact in any order, so the lanes may group the voxels of a
// block as they like; a quotient is the exact multiply-and-shift of divideSums' contract.

namespace {

using u64 = std::uint64_t;

template <class T>
inline constexpr bool isSigned = T(-1) < T(0);

inline __m128i load16(const void* p)
{
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline __m128i load8(const void* p)
{
  return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}
inline void store16(void* p, __m128i v)
{
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
inline void store8(void* p, __m128i v)
{
  _mm_storel_epi64(static_cast<__m128i*>(p), v);
}
inline void store4(void* p, __m128i v)
{
  const int b = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &b, 4);
}

// ---- sums of pairs ----

// Pair sums of 16 bytes of T as int32 lanes: 8 for 1-byte T (two registers), 4 for 2-byte T.
template <class T>
inline void pairSums16(const T* p, __m128i& first, __m128i& second)
{
  const __m128i v = load16(p);
  if constexpr (sizeof(T) == 1) {
    const __m128i even = isSigned<T> ? _mm_srai_epi16(_mm_slli_epi16(v, 8), 8) : _mm_and_si128(v, _mm_set1_epi16(0xFF));
    const __m128i odd = isSigned<T> ? _mm_srai_epi16(v, 8) : _mm_srli_epi16(v, 8);
    const __m128i s = _mm_add_epi16(even, odd);
    if constexpr (isSigned<T>) {
      first = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
      second = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    } else {
      first = _mm_unpacklo_epi16(s, _mm_setzero_si128());
      second = _mm_unpackhi_epi16(s, _mm_setzero_si128());
    }
  } else {
    const __m128i even =
      isSigned<T> ? _mm_srai_epi32(_mm_slli_epi32(v, 16), 16) : _mm_and_si128(v, _mm_set1_epi32(0xFFFF));
    const __m128i odd = isSigned<T> ? _mm_srai_epi32(v, 16) : _mm_srli_epi32(v, 16);
    first = _mm_add_epi32(even, odd);
  }
}

template <class T>
void pairSumsT(const T* row, u64 n, bool start, std::int32_t* acc)
{
  u64 j = 0;
#ifdef __AVX2__
  if constexpr (sizeof(T) == 2) {
    for (; j + 8 <= n; j += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * j));
      const __m256i even =
        isSigned<T> ? _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16) : _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
      const __m256i odd = isSigned<T> ? _mm256_srai_epi32(v, 16) : _mm256_srli_epi32(v, 16);
      __m256i s = _mm256_add_epi32(even, odd);
      if (!start)
        s = _mm256_add_epi32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + j), s);
    }
  }
#endif
  constexpr u64 step = 16 / (2 * sizeof(T));
  for (; j + step <= n; j += step) {
    __m128i a, b;
    pairSums16(row + 2 * j, a, b);
    if (!start)
      a = _mm_add_epi32(a, load16(acc + j));
    store16(acc + j, a);
    if constexpr (sizeof(T) == 1) {
      if (!start)
        b = _mm_add_epi32(b, load16(acc + j + 4));
      store16(acc + j + 4, b);
    }
  }
  for (; j < n; ++j) {
    const std::int32_t s = static_cast<std::int32_t>(row[2 * j]) + static_cast<std::int32_t>(row[2 * j + 1]);
    acc[j] = start ? s : acc[j] + s;
  }
}

// ---- maxima and minima of pairs ----

template <class T, bool Max>
inline __m128i extreme(__m128i a, __m128i b)
{
  if constexpr (sizeof(T) == 1) {
    if constexpr (isSigned<T>) {
      // Signed bytes compare as unsigned ones with the sign bit flipped.
      const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
      const __m128i r = Max ? _mm_max_epu8(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip))
                            : _mm_min_epu8(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip));
      return _mm_xor_si128(r, flip);
    } else {
      return Max ? _mm_max_epu8(a, b) : _mm_min_epu8(a, b);
    }
  } else if constexpr (isSigned<T>) {
    return Max ? _mm_max_epi16(a, b) : _mm_min_epi16(a, b);
  } else {
    // The unsigned 16-bit extremes through saturating differences: max = a + (b - a)+, min = a - (a - b)+.
    return Max ? _mm_add_epi16(a, _mm_subs_epu16(b, a)) : _mm_sub_epi16(a, _mm_subs_epu16(a, b));
  }
}

// The extremes of the pairs of 16 bytes of T, narrowed into the low 8 bytes.
template <class T, bool Max>
inline __m128i pairExtremes16(const T* p)
{
  const __m128i v = load16(p);
  if constexpr (sizeof(T) == 1) {
    // The pair's extreme in the low byte of each 16-bit lane, then those bytes packed.
    const __m128i m = _mm_and_si128(extreme<T, Max>(v, _mm_srli_epi16(v, 8)), _mm_set1_epi16(0xFF));
    return _mm_packus_epi16(m, m);
  } else {
    // The pair's extreme in the low half of each 32-bit lane, then those halves packed.
    const __m128i m = extreme<T, Max>(v, _mm_srli_epi32(v, 16));
    const __m128i lo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, _MM_SHUFFLE(3, 3, 2, 0)), _MM_SHUFFLE(3, 3, 2, 0));
    return _mm_shuffle_epi32(lo, _MM_SHUFFLE(3, 3, 2, 0));
  }
}

template <class T, bool Max>
void pairExtremesT(const T* row, u64 n, bool start, T* acc)
{
  constexpr u64 step = 8 / sizeof(T);
  u64 j = 0;
  for (; j + step <= n; j += step) {
    __m128i m = pairExtremes16<T, Max>(row + 2 * j);
    if (!start)
      m = extreme<T, Max>(m, load8(acc + j));
    store8(acc + j, m);
  }
  for (; j < n; ++j) {
    const T a = row[2 * j], b = row[2 * j + 1];
    T m = Max ? (a < b ? b : a) : (b < a ? b : a);
    if (!start)
      m = Max ? (m < acc[j] ? acc[j] : m) : (acc[j] < m ? acc[j] : m);
    acc[j] = m;
  }
}

// ---- quotients ----

// Four int32 lanes narrowed into T (every value already within T's range) and stored.
template <class T>
inline void storeNarrowed(T* p, __m128i q)
{
  if constexpr (sizeof(T) == 1) {
    const __m128i w = _mm_packs_epi32(q, q);
    store4(p, isSigned<T> ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w));
  } else if constexpr (isSigned<T>) {
    store8(p, _mm_packs_epi32(q, q));
  } else {
    // No unsigned 32-to-16 pack in the baseline set: pack q - 32768 signed, flip the top bit back.
    const __m128i w = _mm_packs_epi32(_mm_sub_epi32(q, _mm_set1_epi32(32768)), q);
    store8(p, _mm_xor_si128(w, _mm_set1_epi16(INT16_MIN)));
  }
}

template <class T>
void divideSumsT(const std::int32_t* sums, u64 n, std::uint32_t multiplier, unsigned shift, T* out)
{
  const __m128i m = _mm_set1_epi32(static_cast<int>(multiplier));
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  u64 j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128i s = load16(sums + j);
    const __m128i negative = _mm_srai_epi32(s, 31);
    const __m128i a = _mm_sub_epi32(_mm_xor_si128(s, negative), negative);
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(a, m), count);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), m), count);
    const __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    storeNarrowed(out + j, _mm_sub_epi32(_mm_xor_si128(q, negative), negative));
  }
  for (; j < n; ++j) {
    const std::int32_t s = sums[j];
    const std::uint64_t a = s < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(static_cast<std::int64_t>(s))
                                  : static_cast<std::uint64_t>(s);
    const auto q = static_cast<std::int64_t>((a * multiplier) >> shift);
    out[j] = static_cast<T>(s < 0 ? -q : q);
  }
}

}  // namespace

#define VORN_BLOCK_KERNEL_DEFINE_(T)                                                                                   \
  void pairSums(const T* row, std::uint64_t n, bool start, std::int32_t* acc)                                          \
  {                                                                                                                    \
    pairSumsT(row, n, start, acc);                                                                                     \
  }                                                                                                                    \
  void pairMaxima(const T* row, std::uint64_t n, bool start, T* acc)                                                   \
  {                                                                                                                    \
    pairExtremesT<T, true>(row, n, start, acc);                                                                        \
  }                                                                                                                    \
  void pairMinima(const T* row, std::uint64_t n, bool start, T* acc)                                                   \
  {                                                                                                                    \
    pairExtremesT<T, false>(row, n, start, acc);                                                                       \
  }                                                                                                                    \
  void divideSums(const std::int32_t* sums, std::uint64_t n, std::uint32_t multiplier, unsigned shift, T* out)         \
  {                                                                                                                    \
    divideSumsT(sums, n, multiplier, shift, out);                                                                      \
  }
VORN_FOR_EACH_BLOCK_KERNEL_TYPE(VORN_BLOCK_KERNEL_DEFINE_)
#undef VORN_BLOCK_KERNEL_DEFINE_
