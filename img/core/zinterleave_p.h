// The AVX2 kernels of zinterleave.cpp, built in their own unit with -mavx2. They take whole pixels
// of two, three or four channels and return how many pixels they did (a multiple of their block);
// the caller does the rest element by element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::simd::avx2 {
std::size_t deinterleaveBytes(const std::uint8_t* src, std::size_t channels, std::uint8_t* const* planes,
                              std::size_t n);
std::size_t interleaveBytes(const std::uint8_t* const* planes, std::size_t channels, std::uint8_t* dst, std::size_t n);
}  // namespace vorn::simd::avx2
