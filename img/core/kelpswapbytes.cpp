/*
 * Reverses the bytes of packed values in place: the width picks an element type, whole 16-byte
 * groups go through SSE2 and the values left over through a scalar swap.
 */
#include "img/core/kelpswapbytes.h"

#include <cstring>

#include <emmintrin.h>

namespace vorn::detail {
namespace {

// SSE2 is part of x86-64, so these need no run-time selection. Each step reverses 16 bytes;
// unaligned loads and stores keep any start address valid.
inline __m128i swapBytesIn16(__m128i v)
{
  // Rotates each 16-bit lane by 8 bits: 0x1234 gives 0x3400 | 0x0012 = 0x3412.
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Wider values first get their 16-bit words reversed within each value, and the byte swap inside
// each word completes the reversal: bytes 0 1 2 3 become 2 3 0 1, then 3 2 1 0.
template <int Width>
inline __m128i swapGroup(__m128i v)
{
  if constexpr (Width == 4) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  } else if constexpr (Width == 8) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
  }
  return swapBytesIn16(v);
}

template <class U>
inline U byteSwap(U v)
{
  if constexpr (sizeof(U) == 2)
    return __builtin_bswap16(v);
  else if constexpr (sizeof(U) == 4)
    return __builtin_bswap32(v);
  else
    return __builtin_bswap64(v);
}

template <class U>
void swapValues(std::uint8_t* p, std::uint64_t count)
{
  constexpr std::uint64_t perGroup = 16 / sizeof(U);
  std::uint64_t i = 0;
  for (; i + perGroup <= count; i += perGroup) {
    auto* group = reinterpret_cast<__m128i*>(p + i * sizeof(U));
    _mm_storeu_si128(group, swapGroup<sizeof(U)>(_mm_loadu_si128(group)));
  }
  // Fewer than perGroup values remain, such as 2 of 10 four-byte values; memcpy is used because p
  // may be unaligned.
  for (; i < count; ++i) {
    U v;
    std::memcpy(&v, p + i * sizeof(U), sizeof(U));
    v = byteSwap(v);
    std::memcpy(p + i * sizeof(U), &v, sizeof(U));
  }
}

}  // namespace

void swapBytesInPlace(void* data, std::uint64_t count, std::uint64_t bytesPerValue)
{
  auto* p = static_cast<std::uint8_t*>(data);
  switch (bytesPerValue) {
    case 2:
      swapValues<std::uint16_t>(p, count);
      break;
    case 4:
      swapValues<std::uint32_t>(p, count);
      break;
    case 8:
      swapValues<std::uint64_t>(p, count);
      break;
    default:
      break;
  }
}

}  // namespace vorn::detail
