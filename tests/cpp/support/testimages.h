// Small images for the image tests: infos of a voxel type, images filled from values or from a
// rule per voxel, the voxels read back, and the special doubles the tests name often.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "img/core/kelp.h"
#include "img/core/voxeltype.h"

namespace vorn::test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
KelpInfo infoOf(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c, std::uint64_t t)
{
  return KelpInfo(w, h, d, c, t, VoxelTraits<T>::bytes, VoxelTraits<T>::format);
}

// Extents in axis order x, y, z, c, t.
template <class T>
KelpInfo infoOf(const std::array<std::uint64_t, 5>& e)
{
  return infoOf<T>(e[0], e[1], e[2], e[3], e[4]);
}

// An image holding `values`, time points one after another.
template <class T>
Kelp imageOf(const KelpInfo& info, const std::vector<T>& values)
{
  Kelp img(info);
  const std::uint64_t n = info.timeVoxelNumber();
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(t * n), n, img.typedData<T>(t));
  return img;
}

// An image one row high and one plane deep, of width values.size() / (numChannels * numTimes).
template <class T>
Kelp lineImage(const std::vector<T>& values, std::uint64_t numChannels = 1, std::uint64_t numTimes = 1)
{
  return imageOf(infoOf<T>(values.size() / (numChannels * numTimes), 1, 1, numChannels, numTimes), values);
}

// All voxels, time points one after another.
template <class T>
std::vector<T> voxelsOf(const Kelp& img)
{
  std::vector<T> out;
  const std::uint64_t n = img.info().timeVoxelNumber();
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t)
    out.insert(out.end(), img.typedData<T>(t), img.typedData<T>(t) + n);
  return out;
}

// An image of info's voxel type holding values (time points one after another), each converted by
// static_cast: give values the voxel type holds exactly.
template <class V>
Kelp imageFromValues(const KelpInfo& info, const std::vector<V>& values)
{
  Kelp img(info);
  const std::uint64_t n = info.timeVoxelNumber();
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::uint64_t t = 0; t < img.numBuffers(); ++t)
      for (std::uint64_t i = 0; i < n; ++i)
        img.typedData<T>(t)[i] = static_cast<T>(values[t * n + i]);
  });
  return img;
}

// Sets voxel i of time point t to value(t, i), in memory order.
template <class T, class Value>
void fillVoxels(Kelp& img, Value value)
{
  const std::uint64_t n = img.info().timeVoxelNumber();
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t) {
    T* p = img.typedData<T>(t);
    for (std::uint64_t i = 0; i < n; ++i)
      p[i] = value(t, i);
  }
}

// A double image of width x height x depth holding a sum of `count` Gaussian blobs (sigma 2 to 6)
// at places drawn from `seed`, sampled at p - shift: the same pattern moved by shift (x, y, z; z
// ignored for one plane).
inline Kelp blobImage(std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                      const std::array<double, 3>& shift, unsigned seed = 17, int count = 60)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Blob
  {
    double x, y, z, sigma, amplitude;
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < count; ++i)
    blobs.push_back(
      {u(gen) * double(width), u(gen) * double(height), u(gen) * double(depth), 2.0 + 4.0 * u(gen), u(gen)});
  Kelp img(infoOf<double>(width, height, depth, 1, 1));
  double* p = img.typedData<double>(0);
  for (std::uint64_t z = 0; z < depth; ++z)
    for (std::uint64_t y = 0; y < height; ++y)
      for (std::uint64_t x = 0; x < width; ++x) {
        double v = 0.0;
        for (const Blob& b : blobs) {
          const double dx = double(x) - shift[0] - b.x, dy = double(y) - shift[1] - b.y;
          const double dz = depth > 1 ? double(z) - shift[2] - b.z : 0.0;
          v += b.amplitude * std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0 * b.sigma * b.sigma));
        }
        *p++ = v;
      }
  return img;
}

}  // namespace vorn::test
