/*
 * Moves byte samples between packed pixels and separate channel planes. Both public functions copy
 * a lone channel directly; otherwise they offer the pixels to the AVX2 kernel and give what it
 * leaves to the portable loop. The kernel reports how many leading pixels it finished, and the
 * tail starts at exactly that pixel, so no sample is skipped or written twice.
 */
#include "img/core/zinterleave.h"

#include <algorithm>

#include "img/core/zinterleave_p.h"
#include "img/core/zsimdlevel.h"

namespace vorn {

namespace {

// The kernels exist for these counts alone. The bound also keeps the four-entry rest arrays below
// large enough, since done can be nonzero only after this test passed.
bool vectorChannels(std::size_t channels)
{
  return channels >= 2 && channels <= 4;
}

}  // namespace

namespace detail {

void deinterleaveBytesPortable(const std::uint8_t* src, std::size_t channels, std::size_t first, std::size_t count,
                               std::uint8_t* const* planes, std::size_t n)
{
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* s = src + first + k;
    std::uint8_t* __restrict d = planes[k];
    for (std::size_t i = 0; i < n; ++i)
      d[i] = s[i * channels];
  }
}

void interleaveBytesPortable(const std::uint8_t* const* planes, std::size_t channels, std::uint8_t* dst, std::size_t n)
{
  for (std::size_t c = 0; c < channels; ++c) {
    const std::uint8_t* __restrict s = planes[c];
    std::uint8_t* d = dst + c;
    for (std::size_t i = 0; i < n; ++i)
      d[i * channels] = s[i];
  }
}

}  // namespace detail

void deinterleaveBytes(const std::uint8_t* src, std::size_t channels, std::size_t first, std::size_t count,
                       std::uint8_t* const* planes, std::size_t n)
{
  if (channels == 1 && count == 1) {
    std::copy(src, src + n, planes[0]);
    return;
  }
  std::size_t done = 0;
  // The kernel writes whole pixels, so taking 3 of 4 channels goes entirely through the portable
  // loop.
  if (first == 0 && count == channels && vectorChannels(channels) && simd::avx2Active())
    done = simd::avx2::deinterleaveBytes(src, channels, planes, n);
  if (done == n)
    return;
  std::uint8_t* rest[4];
  std::uint8_t* const* tail = planes;
  // With 3 channels and n = 100 the kernel does 96 pixels; the tail then reads from src + 288 and
  // writes 4 samples at planes[k] + 96.
  if (done != 0) {
    for (std::size_t k = 0; k < count; ++k)
      rest[k] = planes[k] + done;
    tail = rest;
  }
  detail::deinterleaveBytesPortable(src + done * channels, channels, first, count, tail, n - done);
}

void interleaveBytes(const std::uint8_t* const* planes, std::size_t channels, std::uint8_t* dst, std::size_t n)
{
  if (channels == 1) {
    std::copy(planes[0], planes[0] + n, dst);
    return;
  }
  std::size_t done = 0;
  if (vectorChannels(channels) && simd::avx2Active())
    done = simd::avx2::interleaveBytes(planes, channels, dst, n);
  if (done == n)
    return;
  const std::uint8_t* rest[4];
  const std::uint8_t* const* tail = planes;
  if (done != 0) {
    for (std::size_t c = 0; c < channels; ++c)
      rest[c] = planes[c] + done;
    tail = rest;
  }
  detail::interleaveBytesPortable(tail, channels, dst + done * channels, n - done);
}

}  // namespace vorn
