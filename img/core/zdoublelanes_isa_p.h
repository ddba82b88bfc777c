// Lanes of doubles for the vector kernels that turn voxels into doubles and back: the register
// type of the instruction set a unit is built for, its operations, loads of voxels of every type as
// doubles and the rounding of saturateCast; for AVX2 and AVX-512 units also lanes of 64-bit
// integers, gathers and the exact conversions the warps use. AVX-512 units get the lanes'
// operations and, of the voxel loads and stores, only those of uint8. Included inside an anonymous
// namespace of the kernel bodies (themselves inside vorn::simd::<isa>) after <immintrin.h>;
// deliberately without include guard and without includes, so each unit compiles its own copy
// with its own flags.

using u64 = std::uint64_t;

template <class T>
inline constexpr bool isSigned = T(-1) < T(0);

#if defined(__AVX512F__)
constexpr u64 kLanes = 8;
using Vd = __m512d;
using Vmask = __mmask8;
inline Vd vzero()
{
  return _mm512_setzero_pd();
}
inline Vd vload(const double* p)
{
  return _mm512_loadu_pd(p);
}
inline void vstore(double* p, Vd v)
{
  _mm512_storeu_pd(p, v);
}
inline Vd vset(double v)
{
  return _mm512_set1_pd(v);
}
inline Vd vadd(Vd a, Vd b)
{
  return _mm512_add_pd(a, b);
}
inline Vd vsub(Vd a, Vd b)
{
  return _mm512_sub_pd(a, b);
}
inline Vd vmul(Vd a, Vd b)
{
  return _mm512_mul_pd(a, b);
}
inline Vd vmin(Vd a, Vd b)
{
  return _mm512_min_pd(a, b);
}
inline Vd vmax(Vd a, Vd b)
{
  return _mm512_max_pd(a, b);
}
inline Vmask vge(Vd a, Vd b)
{
  return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ);
}
inline Vmask vle(Vd a, Vd b)
{
  return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ);
}
inline Vmask vlt(Vd a, Vd b)
{
  return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
}
inline Vmask veq(Vd a, Vd b)
{
  return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
}
inline Vmask vboth(Vmask a, Vmask b)
{
  return static_cast<Vmask>(a & b);
}
inline bool vall(Vmask m)
{
  return m == 0xFF;
}
// b where m is clear, a where it is set.
inline Vd vselect(Vmask m, Vd a, Vd b)
{
  return _mm512_mask_blend_pd(m, b, a);
}
#elif defined(__AVX2__)
constexpr u64 kLanes = 4;
using Vd = __m256d;
using Vmask = __m256d;
inline Vd vzero()
{
  return _mm256_setzero_pd();
}
inline Vd vload(const double* p)
{
  return _mm256_loadu_pd(p);
}
inline void vstore(double* p, Vd v)
{
  _mm256_storeu_pd(p, v);
}
inline Vd vset(double v)
{
  return _mm256_set1_pd(v);
}
inline Vd vadd(Vd a, Vd b)
{
  return _mm256_add_pd(a, b);
}
inline Vd vsub(Vd a, Vd b)
{
  return _mm256_sub_pd(a, b);
}
inline Vd vmul(Vd a, Vd b)
{
  return _mm256_mul_pd(a, b);
}
inline Vd vdiv(Vd a, Vd b)
{
  return _mm256_div_pd(a, b);
}
inline Vd vmin(Vd a, Vd b)
{
  return _mm256_min_pd(a, b);
}
inline Vd vmax(Vd a, Vd b)
{
  return _mm256_max_pd(a, b);
}
inline Vd vand(Vd a, Vd b)
{
  return _mm256_and_pd(a, b);
}
inline Vd vor(Vd a, Vd b)
{
  return _mm256_or_pd(a, b);
}
inline Vd vandnot(Vd a, Vd b)
{
  return _mm256_andnot_pd(a, b);
}
inline Vd vge(Vd a, Vd b)
{
  return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
}
inline Vd vle(Vd a, Vd b)
{
  return _mm256_cmp_pd(a, b, _CMP_LE_OQ);
}
inline Vd vlt(Vd a, Vd b)
{
  return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
}
inline Vd vordered(Vd a)
{
  return _mm256_cmp_pd(a, a, _CMP_ORD_Q);
}
// The lanes truncated toward zero into int32, in the low lanes of a 16-byte register, and back.
inline __m128i vtrunc(Vd v)
{
  return _mm256_cvttpd_epi32(v);
}
inline Vd vfromInt(__m128i i)
{
  return _mm256_cvtepi32_pd(i);
}
inline Vmask veq(Vd a, Vd b)
{
  return _mm256_cmp_pd(a, b, _CMP_EQ_OQ);
}
inline Vmask vboth(Vmask a, Vmask b)
{
  return _mm256_and_pd(a, b);
}
inline bool vall(Vmask m)
{
  return _mm256_movemask_pd(m) == 0xF;
}
inline Vd vselect(Vmask m, Vd a, Vd b)
{
  return _mm256_blendv_pd(b, a, m);
}
#else
constexpr u64 kLanes = 2;
using Vd = __m128d;
inline Vd vzero()
{
  return _mm_setzero_pd();
}
inline Vd vload(const double* p)
{
  return _mm_loadu_pd(p);
}
inline void vstore(double* p, Vd v)
{
  _mm_storeu_pd(p, v);
}
inline Vd vset(double v)
{
  return _mm_set1_pd(v);
}
inline Vd vadd(Vd a, Vd b)
{
  return _mm_add_pd(a, b);
}
inline Vd vsub(Vd a, Vd b)
{
  return _mm_sub_pd(a, b);
}
inline Vd vmul(Vd a, Vd b)
{
  return _mm_mul_pd(a, b);
}
inline Vd vdiv(Vd a, Vd b)
{
  return _mm_div_pd(a, b);
}
inline Vd vmin(Vd a, Vd b)
{
  return _mm_min_pd(a, b);
}
inline Vd vmax(Vd a, Vd b)
{
  return _mm_max_pd(a, b);
}
inline Vd vand(Vd a, Vd b)
{
  return _mm_and_pd(a, b);
}
inline Vd vor(Vd a, Vd b)
{
  return _mm_or_pd(a, b);
}
inline Vd vandnot(Vd a, Vd b)
{
  return _mm_andnot_pd(a, b);
}
inline Vd vge(Vd a, Vd b)
{
  return _mm_cmpge_pd(a, b);
}
inline Vd vle(Vd a, Vd b)
{
  return _mm_cmple_pd(a, b);
}
inline Vd vlt(Vd a, Vd b)
{
  return _mm_cmplt_pd(a, b);
}
inline Vd vordered(Vd a)
{
  return _mm_cmpord_pd(a, a);
}
inline __m128i vtrunc(Vd v)
{
  return _mm_cvttpd_epi32(v);
}
inline Vd vfromInt(__m128i i)
{
  return _mm_cvtepi32_pd(i);
}
#endif

#ifdef __AVX2__
// ---- Lanes of 64-bit integers, gathers and the exact conversions of the warps ----

#ifdef __AVX512F__
using Vq = __m512i;
inline Vd viota()
{
  return _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
}
inline Vd vfloor(Vd a)
{
  return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
// The lanes rounded toward zero, as doubles.
inline Vd vtruncated(Vd a)
{
  return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
// NaN lanes become 0.
inline Vd vzeroNaN(Vd a)
{
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, a, _CMP_ORD_Q), a);
}
// An integral double in [0, 2^52) as int64: its bits above those of 2^52.
inline Vq vtoIndex(Vd v)
{
  const Vd magic = vset(4503599627370496.0);
  return _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(v, magic)), _mm512_castpd_si512(magic));
}
inline Vq vsetq(long long v)
{
  return _mm512_set1_epi64(v);
}
inline Vq vaddq(Vq a, Vq b)
{
  return _mm512_add_epi64(a, b);
}
inline Vq vsubq(Vq a, Vq b)
{
  return _mm512_sub_epi64(a, b);
}
inline Vq vandq(Vq a, Vq b)
{
  return _mm512_and_si512(a, b);
}
inline Vq vxorq(Vq a, Vq b)
{
  return _mm512_xor_si512(a, b);
}
template <int N>
inline Vq vsrl(Vq a)
{
  return _mm512_srli_epi64(a, N);
}
inline Vq vsrlv(Vq a, Vq n)
{
  return _mm512_srlv_epi64(a, n);
}
// The 32 (64) bits at base + S x idx of each lane, zero-extended.
template <int S>
inline Vq vgather32(const void* base, Vq idx)
{
  return _mm512_cvtepu32_epi64(_mm512_i64gather_epi32(idx, base, S));
}
template <int S>
inline Vq vgather64(const void* base, Vq idx)
{
  return _mm512_i64gather_epi64(idx, base, S);
}
// Exact conversions of small integers held in 64-bit lanes: [0, 2^52) and (-2^51, 2^51).
inline Vd vu52ToDouble(Vq v)
{
  const Vd magic = vset(4503599627370496.0);
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(v, _mm512_castpd_si512(magic))), magic);
}
inline Vd vs51ToDouble(Vq v)
{
  const Vd magic = vset(6755399441055744.0);
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(v, _mm512_castpd_si512(magic))), magic);
}
// The float in the low half of each lane.
inline Vd vf32LowToDouble(Vq v)
{
  return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_cvtepi64_epi32(v)));
}
inline Vd vbitsToDouble(Vq v)
{
  return _mm512_castsi512_pd(v);
}
inline void vstoreFloats(float* p, Vd v)
{
  _mm256_storeu_ps(p, _mm512_cvtpd_ps(v));
}
// Integral values within T's range, stored as T.
template <class T>
inline void vstoreIntegers(T* p, Vd v)
{
  if constexpr (sizeof(T) == 4) {
    const __m256i i32 = isSigned<T> ? _mm512_cvttpd_epi32(v) : _mm512_cvttpd_epu32(v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), i32);
  } else {
    const __m512i i32 = _mm512_castsi256_si512(_mm512_cvttpd_epi32(v));
    if constexpr (sizeof(T) == 2)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(_mm512_cvtepi32_epi16(i32)));
    else
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(i32));
  }
}
#else
using Vq = __m256i;
inline Vd viota()
{
  return _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
}
inline Vd vfloor(Vd a)
{
  return _mm256_floor_pd(a);
}
inline Vd vtruncated(Vd a)
{
  return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
inline Vd vzeroNaN(Vd a)
{
  return _mm256_and_pd(_mm256_cmp_pd(a, a, _CMP_ORD_Q), a);
}
inline Vq vtoIndex(Vd v)
{
  const Vd magic = vset(4503599627370496.0);
  return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(v, magic)), _mm256_castpd_si256(magic));
}
inline Vq vsetq(long long v)
{
  return _mm256_set1_epi64x(v);
}
inline Vq vaddq(Vq a, Vq b)
{
  return _mm256_add_epi64(a, b);
}
inline Vq vsubq(Vq a, Vq b)
{
  return _mm256_sub_epi64(a, b);
}
inline Vq vandq(Vq a, Vq b)
{
  return _mm256_and_si256(a, b);
}
inline Vq vxorq(Vq a, Vq b)
{
  return _mm256_xor_si256(a, b);
}
template <int N>
inline Vq vsrl(Vq a)
{
  return _mm256_srli_epi64(a, N);
}
inline Vq vsrlv(Vq a, Vq n)
{
  return _mm256_srlv_epi64(a, n);
}
template <int S>
inline Vq vgather32(const void* base, Vq idx)
{
  return _mm256_cvtepu32_epi64(_mm256_i64gather_epi32(static_cast<const int*>(base), idx, S));
}
template <int S>
inline Vq vgather64(const void* base, Vq idx)
{
  return _mm256_i64gather_epi64(static_cast<const long long*>(base), idx, S);
}
inline Vd vu52ToDouble(Vq v)
{
  const Vd magic = vset(4503599627370496.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_castpd_si256(magic))), magic);
}
inline Vd vs51ToDouble(Vq v)
{
  const Vd magic = vset(6755399441055744.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, _mm256_castpd_si256(magic))), magic);
}
inline Vd vf32LowToDouble(Vq v)
{
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  return _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(v, pick))));
}
inline Vd vbitsToDouble(Vq v)
{
  return _mm256_castsi256_pd(v);
}
inline void vstoreFloats(float* p, Vd v)
{
  _mm_storeu_ps(p, _mm256_cvtpd_ps(v));
}
template <class T>
inline void vstoreIntegers(T* p, Vd v)
{
  if constexpr (sizeof(T) == 4 && !isSigned<T>) {
    const __m128i biased = _mm256_cvttpd_epi32(_mm256_sub_pd(v, vset(2147483648.0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(biased, _mm_set1_epi32(INT32_MIN)));
  } else {
    const __m128i i32 = _mm256_cvttpd_epi32(v);
    if constexpr (sizeof(T) == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), i32);
    } else {
      const __m128i i16 = isSigned<T> ? _mm_packs_epi32(i32, i32) : _mm_packus_epi32(i32, i32);
      if constexpr (sizeof(T) == 2)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), i16);
      else
        _mm_storeu_si32(p, isSigned<T> ? _mm_packs_epi16(i16, i16) : _mm_packus_epi16(i16, i16));
    }
  }
}
#endif
#endif

#ifndef __AVX512F__

constexpr double kTwo31 = 2147483648.0;

template <class T>
inline void storeBytes(T* p, const void* from, u64 n)
{
  __builtin_memcpy(p, from, n * sizeof(T));
}

// ---- kLanes source voxels as doubles ----

#ifdef __AVX2__
inline Vd loadAs(const std::uint8_t* p)
{
  int v;
  __builtin_memcpy(&v, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}
inline Vd loadAs(const std::int8_t* p)
{
  int v;
  __builtin_memcpy(&v, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(v)));
}
inline Vd loadAs(const std::uint16_t* p)
{
  return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline Vd loadAs(const std::int16_t* p)
{
  return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline Vd loadAs(const std::int32_t* p)
{
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline Vd loadAs(const std::uint32_t* p)
{
  // x - 2^31 is an int32 whose double is exact; adding 2^31 back is exact too.
  const __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi32(INT32_MIN));
  return vadd(_mm256_cvtepi32_pd(s), vset(kTwo31));
}
inline Vd loadAs(const float* p)
{
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
inline Vd loadAs(const double* p)
{
  return vload(p);
}
#else
template <class T>
inline Vd loadSmall(const T* p)
{
  return _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int>(p[1]), static_cast<int>(p[0])));
}
inline Vd loadAs(const std::uint8_t* p)
{
  return loadSmall(p);
}
inline Vd loadAs(const std::int8_t* p)
{
  return loadSmall(p);
}
inline Vd loadAs(const std::uint16_t* p)
{
  return loadSmall(p);
}
inline Vd loadAs(const std::int16_t* p)
{
  return loadSmall(p);
}
inline Vd loadAs(const std::int32_t* p)
{
  return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline Vd loadAs(const std::uint32_t* p)
{
  const __m128i s = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi32(INT32_MIN));
  return vadd(_mm_cvtepi32_pd(s), vset(kTwo31));
}
inline Vd loadAs(const float* p)
{
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline Vd loadAs(const double* p)
{
  return vload(p);
}
#endif

// ---- kLanes sums stored into voxels ----

// The lanes rounded half away from zero into int32 after clamping into [lo, hi] (a subrange of the
// int32 range); NaN gives 0. The fraction c - trunc(c) is exact, so the tie test rounds nothing.
inline Vd roundedClamped(Vd v, double lo, double hi)
{
  if (lo < 0.0)
    v = vand(v, vordered(v));  // NaN becomes +0.0; maxpd below would give lo
  // maxpd returns its second operand for a NaN, so an unsigned NaN becomes lo = 0 here.
  const Vd c = vmin(vmax(v, vset(lo)), vset(hi));
#ifdef __AVX2__
  const Vd d = vtruncated(c);
#else
  const Vd d = vfromInt(vtrunc(c));
#endif
  const Vd f = vsub(c, d);
  const Vd one = vset(1.0);
  const Vd up = vadd(d, vand(vge(f, vset(0.5)), one));
  if (lo >= 0.0)
    return up;  // c, and so f, is never negative
  return vsub(up, vand(vle(f, vset(-0.5)), one));
}

// uint32 exceeds the int32 conversions: below 2^31 a value rounds as int32; at or above it c - 2^31
// is exact (both lie within a factor of two) and rounds there. The rounded value, an integer below
// 2^32, comes back as the int32 lanes of value - 2^31 with their top bit flipped; NaN gives 0.
inline __m128i roundedUnsigned32(Vd v)
{
  const Vd c = vmin(vmax(v, vzero()), vset(4294967295.0));  // NaN becomes 0
  const Vd high = vge(c, vset(kTwo31));
  const Vd one = vset(1.0);
  const Vd s = vsub(c, vset(kTwo31));
  const Vd sd = vfromInt(vtrunc(vand(high, s)));
  const Vd rs = vadd(vadd(sd, vand(vge(vsub(s, sd), vset(0.5)), one)), vset(kTwo31));
  const Vd low = vandnot(high, c);
  const Vd ld = vfromInt(vtrunc(low));
  const Vd rl = vadd(ld, vand(vge(vsub(low, ld), vset(0.5)), one));
  const Vd r = vor(vand(high, rs), vandnot(high, rl));
  return _mm_xor_si128(vtrunc(vsub(r, vset(kTwo31))), _mm_set1_epi32(INT32_MIN));
}

// ---- kLanes doubles stored as integer voxels (saturateCast: clamped, then rounded) ----

// The kLanes int32 lanes narrowed (packing saturates, but every lane is within range already).
inline void storeAs(std::uint8_t* p, Vd v)
{
  const __m128i t = vtrunc(roundedClamped(v, 0.0, 255.0));
  const int b = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(t, t), t));
  storeBytes(p, &b, kLanes);
}
inline void storeAs(std::int8_t* p, Vd v)
{
  const __m128i t = vtrunc(roundedClamped(v, -128.0, 127.0));
  const int b = _mm_cvtsi128_si32(_mm_packs_epi16(_mm_packs_epi32(t, t), t));
  storeBytes(p, &b, kLanes);
}
inline void storeAs(std::int16_t* p, Vd v)
{
  const __m128i t = vtrunc(roundedClamped(v, -32768.0, 32767.0));
  const long long b = _mm_cvtsi128_si64(_mm_packs_epi32(t, t));
  storeBytes(p, &b, kLanes);
}
inline void storeInt32Lanes(std::int32_t* p, __m128i t)
{
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), t);
  storeBytes(p, lanes, kLanes);
}
inline void storeAs(std::int32_t* p, Vd v)
{
  storeInt32Lanes(p, vtrunc(roundedClamped(v, -2147483648.0, 2147483647.0)));
}
inline void storeAs(std::uint32_t* p, Vd v)
{
  storeInt32Lanes(reinterpret_cast<std::int32_t*>(p), roundedUnsigned32(v));
}
#ifdef __AVX2__
inline void storeAs(std::uint16_t* p, Vd v)
{
  const __m128i t = vtrunc(roundedClamped(v, 0.0, 65535.0));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(t, t));
}
#else
inline void storeAs(std::uint16_t* p, Vd v)
{
  // No unsigned 32-to-16 pack in this set: pack v - 32768 signed, then flip the top bit back.
  const __m128i t = _mm_sub_epi32(vtrunc(roundedClamped(v, 0.0, 65535.0)), _mm_set1_epi32(32768));
  const int b = _mm_cvtsi128_si32(_mm_xor_si128(_mm_packs_epi32(t, t), _mm_set1_epi16(INT16_MIN)));
  storeBytes(p, &b, 2);
}
#endif
#else   // __AVX512F__
inline Vd loadAs(const std::uint8_t* p)
{
  return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
// saturateCast to uint8: maxpd returns its second operand for a NaN (so NaN gives 0), then the
// truncation and one more where the exact fraction is at least 0.5.
inline void storeAs(std::uint8_t* p, Vd v)
{
  const Vd c = vmin(vmax(v, vzero()), vset(255.0));
  const Vd t = vtruncated(c);
  vstoreIntegers(p, vadd(t, vselect(vge(vsub(c, t), vset(0.5)), vset(1.0), vzero())));
}
#endif  // __AVX512F__

// ---- 16 uint8 voxels as doubles, and 16 sums stored as uint8 (storeAs's rule) ----

#if defined(__AVX2__) && !defined(__AVX512F__)
inline void loadAs16(const std::uint8_t* p, double* out)
{
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  vstore(out, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes)));
  vstore(out + 4, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))));
  vstore(out + 8, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 8))));
  vstore(out + 12, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 12))));
}
// The four sums rounded as storeAs rounds them, as int32 lanes; packed below in one piece.
inline __m128i roundedByteLanes(const double* sums)
{
  return vtrunc(roundedClamped(vload(sums), 0.0, 255.0));
}
inline void storeAs16(std::uint8_t* p, const double* sums)
{
  const __m128i low = _mm_packus_epi32(roundedByteLanes(sums), roundedByteLanes(sums + 4));
  const __m128i high = _mm_packus_epi32(roundedByteLanes(sums + 8), roundedByteLanes(sums + 12));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(low, high));
}
#else
inline void loadAs16(const std::uint8_t* p, double* out)
{
  for (u64 j = 0; j < 16; j += kLanes)
    vstore(out + j, loadAs(p + j));
}
inline void storeAs16(std::uint8_t* p, const double* sums)
{
  for (u64 j = 0; j < 16; j += kLanes)
    storeAs(p + j, vload(sums + j));
}
#endif

// ---- 16 sums held in registers stored as uint8 (storeAs's rule, in fewer steps) ----

// h = 0.5 - 2^-54, the largest double below 0.5. For c = min(255, v), the truncation of c + h is
// c rounded half away from zero: at a tie c = k + 0.5 the exact sum k + 1 - 2^-54 lies within half
// a unit of k + 1 (a tie at 1 only, which goes to the even 1.0), just below a tie the sum stays
// below k + 1 (the units of c are at least those of the doubles below k + 1), and for c < 0.5 the
// sum is at most 1 - 2^-53, exact. Negative sums truncate to 0 or below, and NaN (minpd returns
// its second operand) and sums below -2^31 to the integer indefinite INT32_MIN: the narrowing
// saturates all of them to 0.
inline Vd byteRoundable(Vd v)
{
  return vadd(vmin(vset(255.0), v), vset(0.49999999999999994));
}
#if defined(__AVX512F__)
// s holds 16 / kLanes registers of sums.
inline void storeRoundedBytes16(std::uint8_t* p, const Vd* s)
{
  const __m512i t = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(byteRoundable(s[0]))),
                                       _mm512_cvttpd_epi32(byteRoundable(s[1])), 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(_mm512_max_epi32(t, _mm512_setzero_si512())));
}
#else
inline void storeRoundedBytes16(std::uint8_t* p, const Vd* s)
{
#ifdef __AVX2__
  const __m128i low = _mm_packs_epi32(vtrunc(byteRoundable(s[0])), vtrunc(byteRoundable(s[1])));
  const __m128i high = _mm_packs_epi32(vtrunc(byteRoundable(s[2])), vtrunc(byteRoundable(s[3])));
#else
  __m128i q[4];
  for (u64 j = 0; j < 4; ++j)
    q[j] = _mm_unpacklo_epi64(vtrunc(byteRoundable(s[2 * j])), vtrunc(byteRoundable(s[2 * j + 1])));
  const __m128i low = _mm_packs_epi32(q[0], q[1]);
  const __m128i high = _mm_packs_epi32(q[2], q[3]);
#endif
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(low, high));
}
#endif
