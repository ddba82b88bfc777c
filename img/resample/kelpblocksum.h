// The former box sums, kept as the reference of the tests (Kelp::blockSum is the operation).
#pragma once

#include <cstdint>

namespace vorn {

class Kelp;

namespace detail {
// Kelp::blockSum's result made the former way: the whole result volume of exact sums (int128 for
// integers) with a saved copy of every sequence a pass reads; for images without blocks to spare.
Kelp blockSumReference(const Kelp& img, std::uint64_t tw, std::uint64_t th, std::uint64_t td);
}  // namespace detail

}  // namespace vorn
