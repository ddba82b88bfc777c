// Pixel-interleaved byte samples to channel planes and back: the scatter of decoders that deliver
// rows of packed pixels (JPEG, PNG, raw blocks) and the gather of encoders that take them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// Sample first + k of each of n pixels of `channels` byte samples at src goes to planes[k][i],
// for k < count (first + count <= channels). Three and four whole channels (and two) take a
// vector path on processors with AVX2; the planes must not overlap src.
void deinterleaveBytes(const std::uint8_t* src, std::size_t channels, std::size_t first, std::size_t count,
                       std::uint8_t* const* planes, std::size_t n);

// The reverse for whole pixels: planes[c][i] goes to dst[i * channels + c] for every c < channels.
void interleaveBytes(const std::uint8_t* const* planes, std::size_t channels, std::uint8_t* dst, std::size_t n);

namespace detail {
// The element-by-element forms, which the vector paths must equal.
void deinterleaveBytesPortable(const std::uint8_t* src, std::size_t channels, std::size_t first, std::size_t count,
                               std::uint8_t* const* planes, std::size_t n);
void interleaveBytesPortable(const std::uint8_t* const* planes, std::size_t channels, std::uint8_t* dst, std::size_t n);
}  // namespace detail

}  // namespace vorn
