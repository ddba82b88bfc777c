// The image helpers of the puncta detection (boxes, values and crops at point lists, threshold in
// place, per-plane smoothing) and the watershed split of a component crop.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include <glog/logging.h>

#include "img/core/kelpregion.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/core/zsaturate.h"
#include "img/puncta/zpunctadetection.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpneighborhood.h"
#include "img/segment/kelpthresholdmask.h"
#include "img/transform/zseparablefilter.h"

namespace vorn {

namespace {

void checkPointColumns(const ZPointMatrix& points)
{
  VORN_CHECK(points.rows() == 0 || points.cols() == 3, "point matrices have three columns (x, y, z)");
}

void checkUInt8(const Kelp& image)
{
  VORN_CHECK(image.isType<std::uint8_t>(), "an Unsigned 1-byte image is expected");
}

// The linear index of (x, y, z) in channel 0 of image; throws for a point outside it.
std::uint64_t pointIndex(const KelpInfo& info, std::int64_t x, std::int64_t y, std::int64_t z)
{
  VORN_CHECK(x >= 0 && y >= 0 && z >= 0 && static_cast<std::uint64_t>(x) < info.width &&
               static_cast<std::uint64_t>(y) < info.height && static_cast<std::uint64_t>(z) < info.depth,
             "points lie inside the image");
  return (static_cast<std::uint64_t>(z) * info.height + static_cast<std::uint64_t>(y)) * info.width +
         static_cast<std::uint64_t>(x);
}

// The text dumps of the watershed images are large: built only when INFO records are kept.
bool infoLogged()
{
  return FLAGS_minloglevel <= google::GLOG_INFO;
}

}  // namespace

std::pair<ZPoint3, ZPoint3> pointsBoundingBox(const ZPointMatrix& points)
{
  checkPointColumns(points);
  if (points.rows() == 0)
    return {ZPoint3::Constant(-1), ZPoint3::Constant(-1)};
  ZPoint3 min;
  ZPoint3 size;
  for (Eigen::Index c = 0; c < 3; ++c) {
    min(c) = points.col(c).minCoeff();
    size(c) = points.col(c).maxCoeff() - min(c) + 1;
  }
  return {min, size};
}

Eigen::VectorXd valuesAtPoints(const ZPointMatrix& points, const Kelp& image)
{
  checkPointColumns(points);
  checkUInt8(image);
  Eigen::VectorXd values(points.rows());
  if (points.rows() == 0)
    return values;
  const Kelp channel = image.view(0, 0);
  const std::uint8_t* voxels = channel.typedData<std::uint8_t>(0);
  for (Eigen::Index i = 0; i < points.rows(); ++i)
    values(i) = voxels[pointIndex(image.info(), points(i, 0), points(i, 1), points(i, 2))];
  return values;
}

Kelp cropPointsRegion(const ZPointMatrix& points, const Kelp& image, const ZPoint3& min, const ZPoint3& size)
{
  checkPointColumns(points);
  checkUInt8(image);
  VORN_CHECK(size.minCoeff() >= 0, "the crop size is not negative");
  Kelp crop(KelpInfo(static_cast<std::uint64_t>(size(0)), static_cast<std::uint64_t>(size(1)),
                     static_cast<std::uint64_t>(size(2)), 1, 1, 1, VoxelFormat::Unsigned));
  std::uint64_t zeros = 0;
  if (!crop.isEmpty() && points.rows() > 0) {
    const Kelp channel = image.view(0, 0);
    const std::uint8_t* src = channel.typedData<std::uint8_t>(0);
    std::uint8_t* dst = crop.typedData<std::uint8_t>(0);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
      const std::int64_t x = std::int64_t(points(i, 0)) - min(0);
      const std::int64_t y = std::int64_t(points(i, 1)) - min(1);
      const std::int64_t z = std::int64_t(points(i, 2)) - min(2);
      if (x < 0 || y < 0 || z < 0 || x >= size(0) || y >= size(1) || z >= size(2))
        continue;
      const std::uint8_t v = src[pointIndex(image.info(), points(i, 0), points(i, 1), points(i, 2))];
      dst[(z * size(1) + y) * size(0) + x] = v;
      zeros += v == 0;
    }
  }
  LOG(INFO) << "number of zero in region: " << zeros;
  return crop;
}

void thresholdInPlace(Kelp& image, std::int64_t threshold, std::int64_t value, std::int32_t mode)
{
  dispatchVoxel(image.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if ((mode != 0 && mode != 1) || image.isEmpty())
      return;
    // Mode 0 changes the voxels not above the threshold, mode 1 those not at or above it: the
    // complement of the exact mask, NaN left out. One plane's mask at a time.
    const ThresholdMaskMode keep = mode == 0 ? ThresholdMaskMode::Greater : ThresholdMaskMode::GreaterOrEqual;
    const T v = saturateCast<T>(value);
    const KelpInfo& info = image.info();
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      for (std::uint64_t c = 0; c < info.numChannels; ++c) {
        for (std::uint64_t z = 0; z < info.depth; ++z) {
          Kelp plane =
            image.viewPlane(static_cast<std::int64_t>(z), static_cast<std::int64_t>(c), static_cast<std::int64_t>(t));
          const Kelp mask = thresholdMask(plane, threshold, keep);
          const std::uint8_t* m = mask.typedData<std::uint8_t>(0);
          T* p = plane.typedData<T>(0);
          const std::uint64_t n = info.width * info.height;
          for (std::uint64_t i = 0; i < n; ++i) {
            bool change = m[i] == 0;
            if constexpr (isFloatVoxel<T>)
              change = change && !std::isnan(p[i]);
            if (change)
              p[i] = v;
          }
        }
      }
    }
  });
}

void gaussianSmoothPlane(std::uint8_t* plane, std::uint64_t width, std::uint64_t height, double sigmaX, double sigmaY,
                         bool useMultithreading)
{
  const std::vector<double> rowKernel = gaussianKernel1D(sigmaX, 3);
  const std::vector<double> colKernel = gaussianKernel1D(sigmaY, 3);
  separableFilter2D(plane, width, height, rowKernel.data(), rowKernel.size(), colKernel.data(), colKernel.size(), plane,
                    0, useMultithreading);
}

namespace {

// The watershed starts this far below the crop's maximum (and at level 1 at the lowest).
constexpr std::int64_t kWatershedLevels = 10;

// The components of W at or above level with more than seedSize voxels.
KelpComponents seedComponents(const Kelp& w, std::int64_t level, std::int64_t seedSize)
{
  Kelp mask = thresholdMask(w, level, ThresholdMaskMode::GreaterOrEqual);
  KelpConnectedComponents<false> cc;
  KelpComponents components = cc.connectedComponents(mask, 0);
  // A negative size removes nothing; 0 removes every component.
  if (seedSize >= 0)
    components.removeSmallComponents(static_cast<std::uint64_t>(seedSize));
  return components;
}

// The non-zero labels around voxel v (the iterator is moved there) into found, cleared first.
void labelsAround(KelpNeighborhoodIterator<std::uint32_t>& it, const std::uint32_t* labels, std::uint64_t v,
                  std::set<std::uint32_t>& found)
{
  it.moveToIndex(static_cast<std::int64_t>(v));
  found.clear();
  for (std::size_t j = 0; j < it.neighborOffsets().size(); ++j) {
    if (!it.isNeighborInside(j))
      continue;
    const std::uint32_t label = labels[static_cast<std::int64_t>(v) + it.neighborOffsets()[j]];
    if (label != 0)
      found.insert(label);
  }
}

// Grows the labels of the previous level into the component's pending voxels, pass after pass (a
// voxel sees the labels given earlier in the same pass); a voxel between two labels becomes a line
// voxel, zeroed in wData and appended to lineVoxels. Returns whether the component met two labels
// and so was split.
bool splitComponentAtLevel(const std::vector<std::uint64_t>& component, KelpNeighborhoodIterator<std::uint32_t>& it,
                           std::uint32_t* labels, std::uint8_t* wData, std::vector<std::uint64_t>& lineVoxels)
{
  std::set<std::uint32_t> found;
  std::vector<std::uint64_t> pending;
  for (std::uint64_t v : component) {
    if (labels[v] != 0)
      found.insert(labels[v]);
    else
      pending.push_back(v);
  }
  if (found.size() < 2)
    return false;
  while (!pending.empty()) {
    std::size_t kept = 0;
    for (std::uint64_t v : pending) {
      labelsAround(it, labels, v, found);
      if (found.empty()) {
        pending[kept++] = v;
        continue;
      }
      if (found.size() > 1) {
        wData[v] = 0;
        lineVoxels.push_back(v);
      }
      labels[v] = *found.begin();
    }
    // A pass that labels nothing would repeat for ever; the component is connected, so this does
    // not happen, but the rest then stays unlabelled rather than hanging.
    if (kept == pending.size())
      break;
    pending.resize(kept);
  }
  return true;
}

// Every line voxel joins the region of its first labelled neighbour in the neighbourhood's order.
void attachLineVoxels(const std::vector<std::uint64_t>& lineVoxels, const KelpNeighborhood& nb, Kelp& u,
                      KelpComponents& regions)
{
  std::uint32_t* labels = u.typedData<std::uint32_t>(0);
  KelpNeighborhoodIterator<std::uint32_t> it(nb, u, KelpRegion());
  for (std::uint64_t v : lineVoxels) {
    VORN_CHECK(labels[v] == 0, "a watershed line voxel is unlabelled");
    it.moveToIndex(static_cast<std::int64_t>(v));
    for (std::size_t j = 0; j < nb.size(); ++j) {
      if (!it.isNeighborInside(j))
        continue;
      const std::uint32_t label = labels[static_cast<std::int64_t>(v) + it.neighborOffsets()[j]];
      if (label != 0) {
        regions.components[label - 1].push_back(v);
        labels[v] = label;
        break;
      }
    }
  }
}

// The regions' voxels as point matrices in the crop's frame, in the regions' order.
std::vector<ZPointMatrix> regionPoints(const KelpComponents& regions, const KelpInfo& cropInfo)
{
  std::vector<ZPointMatrix> out;
  out.reserve(regions.components.size());
  for (const auto& region : regions.components) {
    ZPointMatrix points(static_cast<Eigen::Index>(region.size()), 3);
    for (std::size_t i = 0; i < region.size(); ++i) {
      const ZVoxelCoordinate p = indexToCoord(static_cast<std::int64_t>(region[i]), cropInfo);
      points(static_cast<Eigen::Index>(i), 0) = static_cast<std::int32_t>(p.x);
      points(static_cast<Eigen::Index>(i), 1) = static_cast<std::int32_t>(p.y);
      points(static_cast<Eigen::Index>(i), 2) = static_cast<std::int32_t>(p.z);
    }
    out.push_back(std::move(points));
  }
  return out;
}

}  // namespace

std::vector<ZPointMatrix> ZPunctaDetection::watershedSplit(const Kelp& crop) const
{
  checkUInt8(crop);
  VORN_CHECK(crop.info().numChannels == 1 && crop.info().numTimes == 1,
             "a watershed crop has one channel and one time point");
  if (crop.isEmpty())
    return {};
  Kelp w = crop;
  if (infoLogged())
    logLongString(w.toDebugString());
  std::int64_t minValue = 0;
  std::int64_t maxValue = 0;
  w.minMax(minValue, maxValue);
  const std::int64_t startLevel = std::max<std::int64_t>(maxValue - kWatershedLevels, 1);

  KelpNeighborhood nb;
  makeNeighborhood(nb, 26);
  // u holds the labels of the previous level's regions; the line voxels zeroed in w persist.
  Kelp u;
  KelpComponents regions;
  std::vector<std::uint64_t> lineVoxels;
  std::uint8_t* wData = w.typedData<std::uint8_t>(0);
  for (std::int64_t level = startLevel; level >= 1; --level) {
    regions = seedComponents(w, level, m_seedSizeThreshold);
    bool split = false;
    if (!u.isEmpty()) {
      std::uint32_t* labels = u.typedData<std::uint32_t>(0);
      KelpNeighborhoodIterator<std::uint32_t> it(nb, u, KelpRegion());
      for (const std::vector<std::uint64_t>& component : regions.components)
        split = splitComponentAtLevel(component, it, labels, wData, lineVoxels) || split;
    }
    if (split)
      regions = seedComponents(w, level, m_seedSizeThreshold);
    u = regions.toLabelImg();
  }

  attachLineVoxels(lineVoxels, nb, u, regions);
  if (infoLogged())
    logLongString(u.toDebugString());
  std::uint64_t total = 0;
  for (const auto& region : regions.components)
    total += region.size();
  LOG(INFO) << "number of voxels after watershed: " << total << " " << lineVoxels.size();
  return regionPoints(regions, crop.info());
}

}  // namespace vorn
