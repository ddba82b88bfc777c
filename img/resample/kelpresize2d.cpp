// The plane resize for the ten voxel types.
#include "img/resample/kelpresize.h"

#include "img/resample/kelpresizekernels_p.h"

namespace vorn {

template <VoxelValue T>
void resize2D(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, T* des, std::uint64_t desWidth,
              std::uint64_t desHeight, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
              bool useMultithreading)
{
  using namespace detail;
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
  resamplePlane(src, srcWidth, srcHeight, x, y, desWidth, desHeight, rows, slots, useMultithreading,
                [&](std::uint64_t i, const double* values) { storeRow(values, desWidth, des + i * desWidth); });
}

#define VORN_RESIZE2D_INSTANCE_(T, Format, Bytes)                                                             \
  template void resize2D<T>(const T*, std::uint64_t, std::uint64_t, T*, std::uint64_t, std::uint64_t, Interpolant, \
                            bool, bool, bool);
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE2D_INSTANCE_)
#undef VORN_RESIZE2D_INSTANCE_

}  // namespace vorn
