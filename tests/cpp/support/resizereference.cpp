// Whole-plane resize kernels, the reference the tests compare the resize engine with: the x sums
// of every needed source row and, for volumes, the x and y sums of every source plane of the z
// window kept in double buffers.
#include "tests/cpp/support/resamplereference.h"

#include "img/resample/kelpresizekernels_p.h"

namespace vorn::detail {

namespace {

// Resamples one source plane (at least one of x and y weighted) and hands each output row, in
// double, to sink(row, values); rows may arrive from several threads at once. `rows` is scratch
// for the x sums of the source rows that y reads.
template <VoxelValue T, class Sink>
void resamplePlane(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, const AxisTable& x,
                   const AxisTable& y, std::uint64_t desWidth, std::uint64_t desHeight, std::vector<double>& rows,
                   std::vector<std::int64_t>& slots, bool parallel, const Sink& sink)
{
  // An unweighted y reads a single source row per output row, yet the table is still stepped by
  // y.window.
  const std::uint64_t yTaps = y.weighted ? y.window : 1;
  // Maps a source row to its position in rows, with -1 for a row not met yet. The caller reuses
  // the vector from plane to plane, so every entry is reset here.
  slots.assign(srcHeight, -1);
  std::vector<std::uint64_t> needed;
  for (std::uint64_t i = 0; i < desHeight; ++i)
    for (std::uint64_t k = 0; k < yTaps; ++k) {
      // The index is used unchecked on slots and later on src, so it must lie in 0 to srcHeight -
      // 1.
      const std::int64_t r = y.indices[i * y.window + k];
      if (slots[r] < 0) {
        // Positions are given in order of first use, and a row read by several output rows is
        // stored once. If output row 0 reads source rows 4 and 5 and output row 1 reads 5 and 6,
        // needed becomes {4, 5, 6} and slots[5] is 1.
        slots[r] = static_cast<std::int64_t>(needed.size());
        needed.push_back(static_cast<std::uint64_t>(r));
      }
    }
  rows.resize(needed.size() * desWidth);

  // Each n writes only its own row of the buffer, so ranges can run at the same time. The y pass
  // may read any of these rows and therefore has to start after this one is complete.
  forEachRowRange(needed.size(), parallel, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t n = first; n != last; ++n) {
      const T* s = src + needed[n] * srcWidth;
      double* out = rows.data() + n * desWidth;
      if (x.weighted) {
        const std::uint64_t w = x.window;
        for (std::uint64_t j = 0; j < desWidth; ++j) {
          const double* xw = x.weights.data() + j * w;
          const std::int64_t* xi = x.indices.data() + j * w;
          double sum = 0.0;
          for (std::uint64_t k = 0; k < w; ++k)
            sum += static_cast<double>(s[xi[k]]) * xw[k];
          out[j] = sum;
        }
      } else {
        for (std::uint64_t j = 0; j < desWidth; ++j)
          out[j] = static_cast<double>(s[x.first(j)]);
      }
    }
  });

  forEachRowRange(desHeight, parallel, [&](std::uint64_t first, std::uint64_t last) {
    // One accumulator per range, so concurrent ranges don't share it. It stays empty for an
    // unweighted y, whose rows go to the sink straight from the x sums.
    std::vector<double> acc(y.weighted ? desWidth : 0);
    for (std::uint64_t i = first; i != last; ++i) {
      if (!y.weighted) {
        sink(i, rows.data() + slots[y.first(i)] * desWidth);
        continue;
      }
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::uint64_t k = 0; k < y.window; ++k) {
        const double w = y.weights[i * y.window + k];
        const double* h = rows.data() + slots[y.indices[i * y.window + k]] * desWidth;
        // Adds one whole weighted source row at a time, so acc holds finished sums only after the
        // last tap.
        for (std::uint64_t j = 0; j < desWidth; ++j)
          acc[j] += h[j] * w;
      }
      sink(i, acc.data());
    }
  });
}

}  // namespace

// Picks rows directly when neither axis is weighted, and otherwise runs the x and y passes in
// double and converts once, in storeRow.
template <VoxelValue T>
void resize2DReference(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, T* des, std::uint64_t desWidth,
                       std::uint64_t desHeight, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
                       bool useMultithreading)
{
  AxisTable x = makeAxisTable(srcWidth, desWidth, interpolant, antialiasing, antialiasingForNearest);
  AxisTable y = makeAxisTable(srcHeight, desHeight, interpolant, antialiasing, antialiasingForNearest);
  markWeightedAxes({&x, &y});
  if (!x.weighted && !y.weighted) {
    forEachRowRange(desHeight, useMultithreading, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i != last; ++i)
        copyPickedRow(src, srcWidth, x, y, des, desWidth, i);
    });
    return;
  }
  std::vector<double> rows;
  std::vector<std::int64_t> slots;
  // Each i stores to its own output row, which lets the sink be called from several threads
  // without a lock.
  resamplePlane(src, srcWidth, srcHeight, x, y, desWidth, desHeight, rows, slots, useMultithreading,
                [&](std::uint64_t i, const double* values) { storeRow(values, desWidth, des + i * desWidth); });
}

// Takes one of three paths: direct picks when no axis is weighted, one plane resample per output
// plane when only z is unweighted, and otherwise a weighted z sum over cached double planes.
template <VoxelValue T>
void resize3DReference(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, std::uint64_t srcDepth, T* des,
                       std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
                       bool antialiasing, bool antialiasingForNearest, bool useMultithreading)
{
  AxisTable x = makeAxisTable(srcWidth, desWidth, interpolant, antialiasing, antialiasingForNearest);
  AxisTable y = makeAxisTable(srcHeight, desHeight, interpolant, antialiasing, antialiasingForNearest);
  AxisTable z = makeAxisTable(srcDepth, desDepth, interpolant, antialiasing, antialiasingForNearest);
  markWeightedAxes({&x, &y, &z});
  const std::uint64_t srcPlane = srcWidth * srcHeight;
  const std::uint64_t desPlane = desWidth * desHeight;

  if (!x.weighted && !y.weighted && !z.weighted) {
    forEachRowRange(desDepth, useMultithreading, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t o = first; o != last; ++o)
        for (std::uint64_t i = 0; i < desHeight; ++i)
          copyPickedRow(src + static_cast<std::uint64_t>(z.first(o)) * srcPlane, srcWidth, x, y, des + o * desPlane,
                        desWidth, i);
    });
    return;
  }

  // Scratch shared by successive resamplePlane calls to save allocations. Because of it, planes
  // must be processed one after another, with threads used only inside a plane.
  std::vector<double> rows;
  std::vector<std::int64_t> slots;
  // The x and y sums of one source plane, as a double plane of the output's width and height.
  auto planeSums = [&](std::uint64_t zs, std::vector<double>& plane) {
    // A recycled buffer still holds another plane's sums; both branches below overwrite every row
    // of it.
    plane.resize(desPlane);
    const T* s = src + zs * srcPlane;
    // Happens only when z alone is weighted. resamplePlane needs a weighted x or y, so the picked
    // voxels are just widened to double here.
    if (!x.weighted && !y.weighted) {
      for (std::uint64_t i = 0; i < desHeight; ++i) {
        const T* r = s + static_cast<std::uint64_t>(y.first(i)) * srcWidth;
        for (std::uint64_t j = 0; j < desWidth; ++j)
          plane[i * desWidth + j] = static_cast<double>(r[x.first(j)]);
      }
      return;
    }
    resamplePlane(s, srcWidth, srcHeight, x, y, desWidth, desHeight, rows, slots, useMultithreading,
                  [&](std::uint64_t i, const double* values) {
                    // The values may sit in an accumulator that the next row overwrites, so they
                    // are copied out at once.
                    std::copy(values, values + desWidth, plane.data() + i * desWidth);
                  });
  };

  // The case with no weighted axis has returned already, so x or y is weighted here, as
  // resamplePlane requires.
  if (!z.weighted) {
    for (std::uint64_t o = 0; o < desDepth; ++o) {
      T* d = des + o * desPlane;
      resamplePlane(src + static_cast<std::uint64_t>(z.first(o)) * srcPlane, srcWidth, srcHeight, x, y, desWidth,
                    desHeight, rows, slots, useMultithreading,
                    [&](std::uint64_t i, const double* values) { storeRow(values, desWidth, d + i * desWidth); });
    }
    return;
  }

  // Output planes in order; the source planes they read only move forward, so the sums of a source
  // plane are kept while later output planes still read it, then recycled.
  std::map<std::int64_t, std::vector<double>> cache;
  std::vector<std::vector<double>> spare;
  std::vector<const double*> taps(z.window);
  for (std::uint64_t o = 0; o < desDepth; ++o) {
    const std::int64_t* zi = z.indices.data() + o * z.window;
    // Takes the minimum of the window, so the taps needn't be in ascending order.
    const std::int64_t lowest = *std::min_element(zi, zi + z.window);
    // The map is sorted by source plane, so the oldest planes are at its front. With planes 3 to 6
    // cached and a next window of 5 to 8, planes 3 and 4 are dropped and their buffers serve 7 and
    // 8.
    while (!cache.empty() && cache.begin()->first < lowest) {
      spare.push_back(std::move(cache.begin()->second));
      cache.erase(cache.begin());
    }
    for (std::uint64_t k = 0; k < z.window; ++k) {
      // A plane named twice in one window is found here the second time and computed once.
      auto it = cache.find(zi[k]);
      if (it == cache.end()) {
        std::vector<double> plane;
        if (!spare.empty()) {
          plane = std::move(spare.back());
          spare.pop_back();
        }
        planeSums(static_cast<std::uint64_t>(zi[k]), plane);
        it = cache.emplace(zi[k], std::move(plane)).first;
      }
      // The pointer stays valid while later taps are added, since inserting into a std::map
      // doesn't move its existing elements, and nothing is erased until the next output plane.
      taps[k] = it->second.data();
    }
    const double* zw = z.weights.data() + o * z.window;
    T* d = des + o * desPlane;
    // All planes of the window are ready by now, so the threads only read the cache and write
    // separate output rows.
    forEachRowRange(desHeight, useMultithreading, [&](std::uint64_t first, std::uint64_t last) {
      std::vector<double> acc(desWidth);
      for (std::uint64_t i = first; i != last; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::uint64_t k = 0; k < z.window; ++k) {
          const double* p = taps[k] + i * desWidth;
          const double w = zw[k];
          for (std::uint64_t j = 0; j < desWidth; ++j)
            acc[j] += p[j] * w;
        }
        // Conversion to T happens only after the z sum, so no intermediate result is rounded to
        // the voxel type.
        storeRow(acc.data(), desWidth, d + i * desWidth);
      }
    });
  }
}

// The templates are defined in a source file, so callers elsewhere can link only to the types
// instantiated here. Format and Bytes are unused but must be accepted from the type list.
#define VORN_RESIZE_REFERENCE_INSTANCE_(T, Format, Bytes)                                                              \
  template void resize2DReference<T>(const T*, std::uint64_t, std::uint64_t, T*, std::uint64_t, std::uint64_t,         \
                                     Interpolant, bool, bool, bool);                                                   \
  template void resize3DReference<T>(const T*, std::uint64_t, std::uint64_t, std::uint64_t, T*, std::uint64_t,         \
                                     std::uint64_t, std::uint64_t, Interpolant, bool, bool, bool);
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_REFERENCE_INSTANCE_)
#undef VORN_RESIZE_REFERENCE_INSTANCE_

}  // namespace vorn::detail
