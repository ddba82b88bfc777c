// Byte (de)interleaving kernels of zinterleave.cpp, included by the AVX2 unit the build writes
// inside its namespace vorn::simd::avx2 after <immintrin.h> and zinterleave_p.h. Each step moves 32
// pixels, two groups of 16 in the two 128-bit lanes, so the in-lane byte shuffle serves both.
// Deliberately without include guard and without includes; plain arrays only (no std containers):
// no inline code of a shared header is built here.

namespace {

struct Mask
{
  std::uint8_t b[16];
};

template <std::size_t C>
struct Masks
{
  Mask m[C * C];
};

// Channel ch of the 16 pixels of a group, taken from the group's 16-byte part p.
template <std::size_t C>
constexpr Mask gatherMask(std::size_t ch, std::size_t p)
{
  Mask m{};
  for (std::size_t j = 0; j < 16; ++j) {
    const std::size_t idx = C * j + ch;
    m.b[j] = static_cast<std::uint8_t>(idx / 16 == p ? idx % 16 : 0x80);
  }
  return m;
}

// Part p of a group's packed pixels, taken from the 16 samples of channel ch.
template <std::size_t C>
constexpr Mask scatterMask(std::size_t p, std::size_t ch)
{
  Mask m{};
  for (std::size_t j = 0; j < 16; ++j) {
    const std::size_t idx = 16 * p + j;
    m.b[j] = static_cast<std::uint8_t>(idx % C == ch ? idx / C : 0x80);
  }
  return m;
}

template <std::size_t C, bool Gather>
constexpr Masks<C> masks()
{
  Masks<C> all{};
  for (std::size_t a = 0; a < C; ++a)
    for (std::size_t b = 0; b < C; ++b)
      all.m[a * C + b] = Gather ? gatherMask<C>(a, b) : scatterMask<C>(a, b);
  return all;
}

template <std::size_t C, bool Gather>
constexpr Masks<C> kMasks = masks<C, Gather>();

__m256i broadcast(const Mask& m)
{
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.b)));
}

template <std::size_t C>
std::size_t deinterleave(const std::uint8_t* src, std::uint8_t* const* planes, std::size_t n)
{
  __m256i mask[C * C];
  for (std::size_t k = 0; k < C * C; ++k)
    mask[k] = broadcast(kMasks<C, true>.m[k]);
  std::uint8_t* out[C];
  for (std::size_t ch = 0; ch < C; ++ch)
    out[ch] = planes[ch];
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint8_t* s = src + i * C;
    __m256i part[C];
    for (std::size_t p = 0; p < C; ++p)
      part[p] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 16 * (C + p)),
                                    reinterpret_cast<const __m128i*>(s + 16 * p));
    for (std::size_t ch = 0; ch < C; ++ch) {
      __m256i v = _mm256_shuffle_epi8(part[0], mask[ch * C]);
      for (std::size_t p = 1; p < C; ++p)
        v = _mm256_or_si256(v, _mm256_shuffle_epi8(part[p], mask[ch * C + p]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[ch] + i), v);
    }
  }
  return i;
}

template <std::size_t C>
std::size_t interleave(const std::uint8_t* const* planes, std::uint8_t* dst, std::size_t n)
{
  __m256i mask[C * C];
  for (std::size_t k = 0; k < C * C; ++k)
    mask[k] = broadcast(kMasks<C, false>.m[k]);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i plane[C];
    for (std::size_t ch = 0; ch < C; ++ch)
      plane[ch] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[ch] + i));
    std::uint8_t* d = dst + i * C;
    for (std::size_t p = 0; p < C; ++p) {
      __m256i v = _mm256_shuffle_epi8(plane[0], mask[p * C]);
      for (std::size_t ch = 1; ch < C; ++ch)
        v = _mm256_or_si256(v, _mm256_shuffle_epi8(plane[ch], mask[p * C + ch]));
      _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(d + 16 * (C + p)), reinterpret_cast<__m128i*>(d + 16 * p), v);
    }
  }
  return i;
}

}  // namespace

std::size_t deinterleaveBytes(const std::uint8_t* src, std::size_t channels, std::uint8_t* const* planes, std::size_t n)
{
  switch (channels) {
    case 2:
      return deinterleave<2>(src, planes, n);
    case 3:
      return deinterleave<3>(src, planes, n);
    case 4:
      return deinterleave<4>(src, planes, n);
    default:
      return 0;
  }
}

std::size_t interleaveBytes(const std::uint8_t* const* planes, std::size_t channels, std::uint8_t* dst, std::size_t n)
{
  switch (channels) {
    case 2:
      return interleave<2>(planes, dst, n);
    case 3:
      return interleave<3>(planes, dst, n);
    case 4:
      return interleave<4>(planes, dst, n);
    default:
      return 0;
  }
}
