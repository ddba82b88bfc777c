// Body of the row kernels, included by their 16-byte and AVX2 units inside the namespace
// vorn::simd::<isa> after <immintrin.h> and zsaturateoperation_simd_p.h. Deliberately without include
// guard and without includes, like the saturating kernels' body.
//
// The conversion of a double into a voxel is saturateCast's, lane by lane and without branches: NaN
// gives 0, values are clamped to the type's range first and then rounded half away from zero from the
// exact fraction v - trunc(v); floats and doubles convert as they are. A row shorter than a vector,
// and the rest of a longer one, go through a padded vector, so every element takes the same code.

namespace {

#include "img/core/zdoublelanes_isa_p.h"

using RowSize = std::size_t;

// Into float or double: the ordinary conversion, an infinity beyond the float range.
#ifdef __AVX2__
inline void storeAs(float* p, Vd v)
{
  _mm_storeu_ps(p, _mm256_cvtpd_ps(v));
}
#else
inline void storeAs(float* p, Vd v)
{
  _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(v));
}
#endif
inline void storeAs(double* p, Vd v)
{
  vstore(p, v);
}

template <class T>
void saturateRowT(const double* values, RowSize n, T* out)
{
  RowSize j = 0;
  for (; j + kLanes <= n; j += kLanes)
    storeAs(out + j, vload(values + j));
  if (j < n) {
    double lanes[kLanes] = {};
    storeBytes<double>(lanes, values + j, n - j);
    T stored[kLanes];
    storeAs(stored, vload(lanes));
    storeBytes<T>(out + j, stored, n - j);
  }
}

template <class T>
void scaleRowT(const T* in, double factor, bool divide, RowSize n, T* out)
{
  const Vd f = vset(factor);
  RowSize j = 0;
  if (divide) {
    for (; j + kLanes <= n; j += kLanes)
      storeAs(out + j, vdiv(loadAs(in + j), f));
  } else {
    for (; j + kLanes <= n; j += kLanes)
      storeAs(out + j, vmul(loadAs(in + j), f));
  }
  if (j < n) {
    T lanes[kLanes] = {};
    storeBytes<T>(lanes, in + j, n - j);
    T stored[kLanes];
    storeAs(stored, divide ? vdiv(loadAs(lanes), f) : vmul(loadAs(lanes), f));
    storeBytes<T>(out + j, stored, n - j);
  }
}

// ---- maxima ----

// The larger of the integers a and b, 16 bytes of T.
template <class T>
inline __m128i integerMax(__m128i a, __m128i b)
{
#ifdef __AVX2__
  if constexpr (sizeof(T) == 1)
    return isSigned<T> ? _mm_max_epi8(a, b) : _mm_max_epu8(a, b);
  else if constexpr (sizeof(T) == 2)
    return isSigned<T> ? _mm_max_epi16(a, b) : _mm_max_epu16(a, b);
  else
    return isSigned<T> ? _mm_max_epi32(a, b) : _mm_max_epu32(a, b);
#else
  if constexpr (sizeof(T) == 1 && !isSigned<T>) {
    return _mm_max_epu8(a, b);
  } else if constexpr (sizeof(T) == 2 && isSigned<T>) {
    return _mm_max_epi16(a, b);
  } else if constexpr (sizeof(T) == 2) {
    return _mm_add_epi16(a, _mm_subs_epu16(b, a));  // a + (b - a)+
  } else if constexpr (sizeof(T) == 1) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    return _mm_xor_si128(_mm_max_epu8(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip)), flip);
  } else {
    // 32-bit: the signed comparison, unsigned values with their sign bit flipped first.
    const __m128i flip = isSigned<T> ? _mm_setzero_si128() : _mm_set1_epi32(INT32_MIN);
    const __m128i greater = _mm_cmpgt_epi32(_mm_xor_si128(b, flip), _mm_xor_si128(a, flip));
    return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
  }
#endif
}

// acc = in where (Fold) acc < in or acc is NaN, or where (!Fold) !(acc > in) and in is no NaN.
template <bool Fold>
inline __m128 floatMax(__m128 acc, __m128 in)
{
  const __m128 take = Fold ? _mm_or_ps(_mm_cmplt_ps(acc, in), _mm_cmpunord_ps(acc, acc))
                           : _mm_and_ps(_mm_cmpngt_ps(acc, in), _mm_cmpord_ps(in, in));
  return _mm_or_ps(_mm_and_ps(take, in), _mm_andnot_ps(take, acc));
}
template <bool Fold>
inline __m128d floatMax(__m128d acc, __m128d in)
{
  const __m128d take = Fold ? _mm_or_pd(_mm_cmplt_pd(acc, in), _mm_cmpunord_pd(acc, acc))
                            : _mm_and_pd(_mm_cmpngt_pd(acc, in), _mm_cmpord_pd(in, in));
  return _mm_or_pd(_mm_and_pd(take, in), _mm_andnot_pd(take, acc));
}

template <bool Fold, class T>
inline T scalarMax(T acc, T in)
{
  if (Fold)
    return (acc < in || acc != acc) ? in : acc;
  return (!(acc > in) && in == in) ? in : acc;
}

// 16 bytes at a time: integers by their maximum (either rule), floats by the rule's masks.
template <bool Fold, class T>
void maxRowT(T* acc, const T* in, RowSize n)
{
  constexpr RowSize step = 16 / sizeof(T);
  RowSize j = 0;
  for (; j + step <= n; j += step) {
    if constexpr (sizeof(T) == 4 && T(0.5) != T(0)) {
      _mm_storeu_ps(reinterpret_cast<float*>(acc + j),
                    floatMax<Fold>(_mm_loadu_ps(reinterpret_cast<const float*>(acc + j)),
                                   _mm_loadu_ps(reinterpret_cast<const float*>(in + j))));
    } else if constexpr (sizeof(T) == 8) {
      _mm_storeu_pd(reinterpret_cast<double*>(acc + j),
                    floatMax<Fold>(_mm_loadu_pd(reinterpret_cast<const double*>(acc + j)),
                                   _mm_loadu_pd(reinterpret_cast<const double*>(in + j))));
    } else {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + j));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + j), integerMax<T>(a, b));
    }
  }
  for (; j < n; ++j)
    acc[j] = scalarMax<Fold>(acc[j], in[j]);
}

}  // namespace

#define VORN_ROW_KERNEL_DEFINE_(T)                                                                                     \
  void saturateRow(const double* values, std::size_t n, T* out)                                                        \
  {                                                                                                                    \
    saturateRowT(values, n, out);                                                                                      \
  }                                                                                                                    \
  void scaleRow(const T* in, double factor, bool divide, std::size_t n, T* out)                                        \
  {                                                                                                                    \
    scaleRowT(in, factor, divide, n, out);                                                                             \
  }                                                                                                                    \
  void foldMaxRow(T* acc, const T* in, std::size_t n)                                                                  \
  {                                                                                                                    \
    maxRowT<true>(acc, in, n);                                                                                         \
  }                                                                                                                    \
  void pasteMaxRow(T* dst, const T* src, std::size_t n)                                                                \
  {                                                                                                                    \
    maxRowT<false>(dst, src, n);                                                                                       \
  }
VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_ROW_KERNEL_DEFINE_)
#undef VORN_ROW_KERNEL_DEFINE_
