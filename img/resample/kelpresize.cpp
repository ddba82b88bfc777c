// Resize and zoom of whole images.
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/resample/kelprecycledblocks.h"
#include "img/resample/kelpresize.h"
#include "img/resample/kelpresizekernels_p.h"

namespace vorn {

namespace {

// Multiplies the bytes of one time point with saturation, so a product past 64 bits sticks at the
// maximum and the strict comparison refuses it instead of letting it wrap to a small number. Zero
// channels count as one; otherwise the product would be 0 and pass at these extents.
void checkTargetSize(const KelpInfo& info, std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth)
{
  // Zero extents must stop here because resizedInfo divides by them.
  VORN_CHECK(desWidth > 0 && desHeight > 0 && desDepth > 0);
  const std::uint64_t bytes =
    saturatingMultiply(saturatingMultiply(saturatingMultiply(saturatingMultiply(desWidth, desHeight), desDepth),
                                          std::max<std::uint64_t>(info.numChannels, 1)),
                       info.bytesPerVoxel);
  VORN_CHECK(bytes < std::numeric_limits<std::uint64_t>::max(),
             fmt::format("target {} x {} x {} of img <{}> is too large", desWidth, desHeight, desDepth, info));
}

// Rounds up, so a non-empty axis keeps at least one voxel: 5 by 0.5 is 2.5 and gives 3, and 1 by
// 0.25 gives 1. An extent of 0 stays 0 and is left for checkTargetSize to refuse.
std::uint64_t zoomedExtent(std::uint64_t extent, double scale)
{
  // NaN and infinity fail isfinite, so neither reaches the conversion to an integer below.
  VORN_CHECK(std::isfinite(scale) && scale > 0.0, fmt::format("zoom scale {}", scale));
  const double e = std::ceil(static_cast<double>(extent) * scale);
  // Below 2^64 the conversion is exact; the target size test refuses what does not fit anyway.
  VORN_CHECK(e < 18446744073709551616.0, fmt::format("zoom of extent {} by {}", extent, scale));
  return static_cast<std::uint64_t>(e);
}

}  // namespace

namespace {

// Voxel sizes grow as the extents shrink, which keeps the physical length of each axis: 100 voxels
// of size 0.5 resized to 40 become 100 / 40 * 0.5 = 1.25 each, 50 in total either way.
KelpInfo resizedInfo(const KelpInfo& src, std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth)
{
  KelpInfo info = src;
  info.width = desWidth;
  info.height = desHeight;
  info.depth = desDepth;
  info.voxelSizeX = static_cast<double>(src.width) / static_cast<double>(desWidth) * src.voxelSizeX;
  info.voxelSizeY = static_cast<double>(src.height) / static_cast<double>(desHeight) * src.voxelSizeY;
  info.voxelSizeZ = static_cast<double>(src.depth) / static_cast<double>(desDepth) * src.voxelSizeZ;
  return info;
}

// Every voxel of out (the resized info) from src's, and the same into copy when given. Every voxel
// is written, and by the threads that own its band, so its pages are touched there.
void resizeInto(const Kelp& src, Kelp& out, Kelp* copy, Interpolant interpolant, bool antialiasing,
                bool antialiasingForNearest, bool useMultithreading)
{
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  dispatchVoxel(si, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::uint64_t srcVolume = si.width * si.height * si.depth;
    const std::uint64_t desVolume = oi.width * oi.height * oi.depth;
    // Each channel at each time point is a separate volume; channels follow one another within the
    // block of their time point, hence the offsets of c volumes. One call takes them all, so the
    // weight tables are built once.
    std::vector<detail::ResizeVolume<T>> volumes;
    volumes.reserve(si.numTimes * si.numChannels);
    for (std::uint64_t t = 0; t < si.numTimes; ++t)
      for (std::uint64_t c = 0; c < si.numChannels; ++c)
        volumes.push_back({src.typedData<T>(t) + c * srcVolume, out.typedData<T>(t) + c * desVolume,
                           copy != nullptr ? copy->typedData<T>(t) + c * desVolume : nullptr});
    const detail::ResizeGeometry geometry{si.width, si.height, si.depth, oi.width, oi.height, oi.depth};
    // Equal depths select the plane-wise form, where each output plane comes from the source plane
    // of the same index.
    detail::resizeVolumes(volumes.data(), volumes.size(), geometry, interpolant, antialiasing, antialiasingForNearest,
                          oi.depth == si.depth, useMultithreading);
  });
}

}  // namespace

Kelp Kelp::resize(std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
                  bool antialiasing, bool antialiasingForNearest, bool useMultithreading) const
{
  // Runs before the shortcut for equal extents, so an image with an empty axis is refused even
  // when asked for its own size.
  checkTargetSize(m_info, desWidth, desHeight, desDepth);
  if (desWidth == m_info.width && desHeight == m_info.height && desDepth == m_info.depth)
    return *this;

  const KelpInfo info = resizedInfo(m_info, desWidth, desHeight, desDepth);
  const bool hasVoxels = m_info.numChannels > 0 && m_info.numTimes > 0;
  if (hasVoxels && (m_info.width == 0 || m_info.height == 0 || m_info.depth == 0))
    throw ZException(
      fmt::format("Can not resize img <{}> without voxels to {} x {} x {}", m_info, desWidth, desHeight, desDepth));
  // An image without channels or time points needs no voxel type and ends as just the resized
  // info.
  if (hasVoxels)
    checkVoxelType(m_info);
  checkBlocks("resize");

  if (!hasVoxels)
    return Kelp(info);
  Kelp out = recycledImageForOverwrite(info);
  resizeInto(*this, out, nullptr, interpolant, antialiasing, antialiasingForNearest, useMultithreading);
  return out;
}

Kelp resizeAndCopy(Kelp& img, std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth,
                   Interpolant interpolant, bool antialiasing, bool antialiasingForNearest, bool useMultithreading)
{
  const KelpInfo& si = img.info();
  checkTargetSize(si, desWidth, desHeight, desDepth);
  const KelpInfo info = resizedInfo(si, desWidth, desHeight, desDepth);
  // Equal extents would leave nothing to resample, and the in-place form then keeps img as it is.
  const bool same = desWidth == si.width && desHeight == si.height && desDepth == si.depth;
  // Anything but a plain resize of voxels (and its failures) takes the in-place form.
  if (same || si.numChannels == 0 || si.numTimes == 0 || !blocksHoldVoxels(img)) {
    img.resize(desWidth, desHeight, desDepth, interpolant, antialiasing, antialiasingForNearest, useMultithreading);
    return recycledCopy(img);
  }
  checkVoxelType(si);
  Kelp out = recycledImageForOverwrite(info);
  Kelp copy = recycledImageForOverwrite(info);
  resizeInto(img, out, &copy, interpolant, antialiasing, antialiasingForNearest, useMultithreading);
  // img is touched only once both results are complete, so an exception from the allocations or
  // the kernels leaves it unchanged.
  img.swap(out);
  return copy;
}

Kelp zoomAndCopy(Kelp& img, double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
                 bool antialiasingForNearest)
{
  const KelpInfo& si = img.info();
  // Mirrors the early return of the in-place zoom: with three ones an image with an empty axis is
  // passed through instead of failing the size check.
  const bool ones = scaleX == 1.0 && scaleY == 1.0 && scaleZ == 1.0;
  const std::uint64_t w = ones ? si.width : zoomedExtent(si.width, scaleX);
  const std::uint64_t h = ones ? si.height : zoomedExtent(si.height, scaleY);
  const std::uint64_t d = ones ? si.depth : zoomedExtent(si.depth, scaleZ);
  // Extents can survive a scale other than 1: 3 by 0.9 is 2.7 and rounds up to 3.
  if (w == si.width && h == si.height && d == si.depth) {
    img.zoom(scaleX, scaleY, scaleZ, interpolant, antialiasing, antialiasingForNearest);
    return recycledCopy(img);
  }
  return resizeAndCopy(img, w, h, d, interpolant, antialiasing, antialiasingForNearest, true);
}

Kelp& Kelp::resize(std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
                   bool antialiasing, bool antialiasingForNearest, bool useMultithreading)
{
  checkTargetSize(m_info, desWidth, desHeight, desDepth);
  if (desWidth == m_info.width && desHeight == m_info.height && desDepth == m_info.depth)
    return *this;
  // as_const selects the const overload, which builds a new image; without it this call would
  // resolve to this very method and recurse.
  Kelp result = std::as_const(*this).resize(desWidth, desHeight, desDepth, interpolant, antialiasing,
                                            antialiasingForNearest, useMultithreading);
  swap(result);
  return *this;
}

// Only the rounded extents go on to resize, so voxel sizes follow them and not the scales: width 5
// at 0.5 becomes 3, and the voxel size grows by 5 / 3, not by 2.
Kelp Kelp::zoom(double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
                bool antialiasingForNearest) const
{
  return resize(zoomedExtent(m_info.width, scaleX), zoomedExtent(m_info.height, scaleY),
                zoomedExtent(m_info.depth, scaleZ), interpolant, antialiasing, antialiasingForNearest, true);
}

std::optional<Kelp> zoomByBands(const KelpInfo& whole, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio,
                                std::uint64_t bandBytes,
                                const std::function<Kelp(std::uint64_t y0, std::uint64_t y1)>& readRows)
{
  // A ratio of 0 would make the scale 1 / ratio infinite.
  VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
  const std::uint64_t width = whole.width, height = whole.height, depth = whole.depth;
  if (width == 0 || height == 0 || depth == 0 || whole.numChannels == 0 || whole.numTimes == 0)
    return std::nullopt;
  // The extents and the voxel sizes as Kelp::zoom and Kelp::resize give them.
  const detail::ResizeGeometry g{width,
                                 height,
                                 depth,
                                 zoomedExtent(width, 1.0 / static_cast<double>(xRatio)),
                                 zoomedExtent(height, 1.0 / static_cast<double>(yRatio)),
                                 zoomedExtent(depth, 1.0 / static_cast<double>(zRatio))};
  if (g.desWidth == width && g.desHeight == height && g.desDepth == depth)
    return std::nullopt;
  checkVoxelType(whole);
  checkTargetSize(whole, g.desWidth, g.desHeight, g.desDepth);
  const bool planeWise = g.desDepth == depth;
  // Declared outside the dispatch because the lambda fills it by reference.
  Kelp out;
  dispatchVoxel(whole, [&](auto tag) {
    using T = typename decltype(tag)::type;
    detail::ResizeRows<T> rows(g, Interpolant::Cubic, true, false, planeWise);
    // Output rows per band: about bandBytes of source rows each, one output row at least.
    const std::uint64_t rowBytes = saturatingMultiply(
      saturatingMultiply(saturatingMultiply(width, depth), whole.numChannels * whole.numTimes), whole.bytesPerVoxel);
    const std::uint64_t perOutputRow = saturatingMultiply(rowBytes, yRatio);
    // With rows of 20000 source bytes, yRatio 4 and bandBytes 1000000, an output row costs 80000
    // bytes and a band gets 12 rows. A bandBytes below the cost of one row still gives 1.
    const std::uint64_t band =
      std::clamp<std::uint64_t>(bandBytes / std::max<std::uint64_t>(perOutputRow, 1), 1, g.desHeight);
    // Output rows [r0, r1) with the source rows they read; s0 is the source row that img holds
    // first.
    struct Band
    {
      Kelp img;
      std::uint64_t r0 = 0, r1 = 0, s0 = 0;
    };
    auto readBand = [&](std::uint64_t r0) {
      Band b;
      b.r0 = r0;
      b.r1 = std::min(g.desHeight, r0 + band);
      // The range includes the kernel's support, so neighbouring bands may read some source rows
      // twice. This can run while the previous band is zoomed, since rows.run leaves the tables
      // read here unchanged.
      const auto [s0, s1] = rows.sourceRows(b.r0, b.r1);
      b.s0 = s0;
      b.img = readRows(s0, s1);
      const KelpInfo& i = b.img.info();
      // zoomBand derives its pointers from these extents, so a read of another shape must fail
      // before any of them is used.
      VORN_CHECK(i.width == width && i.height == s1 - s0 && i.depth == depth && i.numChannels == whole.numChannels &&
                   i.numTimes == whole.numTimes && i.voxelFormat == whole.voxelFormat &&
                   i.bytesPerVoxel == whole.bytesPerVoxel && b.img.numBuffers() == i.numTimes,
                 fmt::format("rows [{}, {}) of the read <{}> gave <{}>", s0, s1, whole, i));
      return b;
    };
    const std::uint64_t desVolume = g.desWidth * g.desHeight * g.desDepth;
    auto zoomBand = [&](const Band& b) {
      const std::uint64_t srcRows = b.img.info().height;
      // The source stride covers only the band's rows, while the output stride covers the whole
      // volume, as rows.run places rows by their index in the full output.
      const std::uint64_t srcVolume = width * srcRows * depth;
      std::vector<detail::ResizeVolume<T>> volumes;
      for (std::uint64_t t = 0; t < whole.numTimes; ++t)
        for (std::uint64_t c = 0; c < whole.numChannels; ++c)
          volumes.push_back({b.img.template typedData<T>(t) + c * srcVolume, out.typedData<T>(t) + c * desVolume});
      // This call stores the band's source position in the shared plan, so two bands must not be
      // zoomed at once.
      rows.run(volumes.data(), volumes.size(), b.r0, b.r1, b.s0, srcRows, true);
    };
    Band current = readBand(0);
    // The output's info is the read's, as the zoom of the whole read gives it.
    KelpInfo info = current.img.info();
    // The band's info carries only its own row count; the full height is restored before the
    // output's info is derived.
    info.height = height;
    KelpInfo outInfo = info;
    outInfo.width = g.desWidth;
    outInfo.height = g.desHeight;
    outInfo.depth = g.desDepth;
    outInfo.voxelSizeX = static_cast<double>(width) / static_cast<double>(g.desWidth) * info.voxelSizeX;
    outInfo.voxelSizeY = static_cast<double>(height) / static_cast<double>(g.desHeight) * info.voxelSizeY;
    outInfo.voxelSizeZ = static_cast<double>(depth) / static_cast<double>(g.desDepth) * info.voxelSizeZ;
    out = recycledImageForOverwrite(outInfo);
    // One band is read while the one before it is zoomed.
    while (true) {
      // With 10 output rows in bands of 4, the loop zooms [0, 4), [4, 8) and [8, 10); during the
      // last one nothing is left to read.
      const bool more = current.r1 < g.desHeight;
      std::optional<Band> next;
      std::exception_ptr zoomFailure;
      tbb::task_group zooming;
      zooming.run([&] {
        // The exception is kept aside so that wait() does not rethrow it: if the read fails too,
        // the read's exception is the one that leaves.
        try {
          zoomBand(current);
        } catch (...) {
          zoomFailure = std::current_exception();
        }
      });
      try {
        if (more)
          next = readBand(current.r1);
      } catch (...) {
        // The task uses current and other locals by reference, so it must finish before the stack
        // unwinds.
        zooming.wait();
        throw;
      }
      zooming.wait();
      if (zoomFailure)
        std::rethrow_exception(zoomFailure);
      if (!more)
        break;
      // Replacing current is allowed only after the wait above, as the task was reading its
      // voxels.
      current = std::move(*next);
    }
  });
  return out;
}

// Scales of exactly 1 return before any check. Otherwise the result is built completely before the
// swap, so a failure leaves this image unchanged.
Kelp& Kelp::zoom(double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
                 bool antialiasingForNearest)
{
  if (scaleX == 1.0 && scaleY == 1.0 && scaleZ == 1.0)
    return *this;
  Kelp result = std::as_const(*this).zoom(scaleX, scaleY, scaleZ, interpolant, antialiasing, antialiasingForNearest);
  swap(result);
  return *this;
}

}  // namespace vorn
