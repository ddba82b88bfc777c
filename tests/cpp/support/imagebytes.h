// The voxels of an image as one byte run, time point after time point, for comparing with oracles.
#pragma once

#include <cstdint>
#include <vector>

#include "img/core/kelp.h"

namespace vorn::test {

inline std::vector<char> bytesOf(const Kelp& img)
{
  std::vector<char> bytes;
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t) {
    const char* p = reinterpret_cast<const char*>(img.data(t));
    bytes.insert(bytes.end(), p, p + img.bytesPerTimePoint());
  }
  return bytes;
}

}  // namespace vorn::test
