// The image helpers of the puncta detection (boxes, values and crops at point lists, threshold in
// place, per-plane smoothing) and the watershed split of a component crop.
#include <algorithm>
#include <cmath>
#include <array>
#include <string>

#include <glog/logging.h>

#include "img/core/kelpregion.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/core/zsaturate.h"
#include "img/puncta/zpunctadetection.h"
#include "img/puncta/zpunctadetection_p.h"
#include "img/segment/kelpconnectedcomponents.h"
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
  return detail::punctaLogged(google::GLOG_INFO);
}

// logLongString for lines that may be collected (see PunctaLogCollection).
void logLongText(const std::string& text)
{
  for (std::size_t offset = 0; offset < text.size(); offset += detail::kLongStringPiece)
    VORN_PUNCTA_LOG(INFO) << std::string_view(text).substr(offset, detail::kLongStringPiece);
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
  VORN_PUNCTA_LOG(INFO) << "number of zero in region: " << zeros;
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

using Regions = std::vector<std::vector<std::uint64_t>>;

// The levels of one crop: its voxels' components at each level and the labels of the previous
// level's regions, in buffers kept from level to level (a component's crop is small, its levels
// many). Components are those of connected components with the default connectivity (26
// neighbours, 8 in a single plane): indices increasing, components by their first index; the
// neighbours of the label growth are the 26 around a voxel, inside the crop.
class CropLevels
{
public:
  explicit CropLevels(const KelpInfo& info)
    : m_width(static_cast<std::int64_t>(info.width))
    , m_height(static_cast<std::int64_t>(info.height))
    , m_depth(static_cast<std::int64_t>(info.depth))
    , m_root(info.width * info.height * info.depth)
    , m_region(m_root.size())
    , m_labels(m_root.size(), 0)
  {
  }

  std::uint32_t* labels() { return m_labels.data(); }

  // The components of the voxels of w at or above level, without those of at most seedSize
  // voxels (0: without any; negative: all kept), into regions.
  void components(const std::uint8_t* w, std::int64_t level, std::int64_t seedSize, Regions& regions)
  {
    constexpr std::int64_t kBackground = -1;
    const std::int64_t n = static_cast<std::int64_t>(m_root.size());
    const std::int64_t plane = m_width * m_height;
    for (std::int64_t v = 0; v < n; ++v) {
      if (w[v] < level) {
        m_root[static_cast<std::size_t>(v)] = kBackground;
        continue;
      }
      m_root[static_cast<std::size_t>(v)] = v;
      const std::int64_t z = v / plane;
      const std::int64_t y = (v - z * plane) / m_width;
      const std::int64_t x = v - z * plane - y * m_width;
      // The neighbours met before v in raster order: 13 of 26, or 4 of 8 in a plane.
      for (std::int64_t dz = m_depth > 1 ? -1 : 0; dz <= 0; ++dz)
        for (std::int64_t dy = -1; dy <= (dz < 0 ? 1 : 0); ++dy)
          for (std::int64_t dx = -1; dx <= ((dz < 0 || dy < 0) ? 1 : -1); ++dx) {
            if (z + dz < 0 || y + dy < 0 || y + dy >= m_height || x + dx < 0 || x + dx >= m_width)
              continue;
            const std::int64_t u = v + (dz * m_height + dy) * m_width + dx;
            if (m_root[static_cast<std::size_t>(u)] != kBackground)
              unite(u, v);
          }
    }
    // Regions numbered in order of their first voxel, filled in raster order.
    std::size_t count = 0;
    for (std::int64_t v = 0; v < n; ++v) {
      if (m_root[static_cast<std::size_t>(v)] == kBackground)
        continue;
      const std::int64_t r = find(v);
      if (r == v) {
        if (regions.size() <= count)
          regions.emplace_back();
        regions[count].clear();
        m_region[static_cast<std::size_t>(v)] = count++;
      }
      regions[m_region[static_cast<std::size_t>(r)]].push_back(static_cast<std::uint64_t>(v));
    }
    regions.resize(count);
    if (seedSize >= 0)
      std::erase_if(regions, [seedSize](const std::vector<std::uint64_t>& r) {
        return seedSize == 0 || r.size() <= static_cast<std::uint64_t>(seedSize);
      });
  }

  // The labels of regions: k + 1 at the voxels of region k, 0 elsewhere.
  void setLabels(const Regions& regions)
  {
    std::fill(m_labels.begin(), m_labels.end(), 0);
    for (std::size_t k = 0; k < regions.size(); ++k)
      for (std::uint64_t v : regions[k])
        m_labels[v] = static_cast<std::uint32_t>(k + 1);
  }

  // Calls fn(label) for the non-zero labels among the 26 neighbours of v inside the crop, z offset
  // outermost, then y, then x, each from -1 to 1; fn returns false to stop.
  template <class Fn>
  void forNeighbourLabels(std::uint64_t v, Fn&& fn) const
  {
    const std::int64_t plane = m_width * m_height;
    const auto i = static_cast<std::int64_t>(v);
    const std::int64_t z = i / plane;
    const std::int64_t y = (i - z * plane) / m_width;
    const std::int64_t x = i - z * plane - y * m_width;
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
      if (z + dz < 0 || z + dz >= m_depth)
        continue;
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        if (y + dy < 0 || y + dy >= m_height)
          continue;
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          if (x + dx < 0 || x + dx >= m_width || (dz == 0 && dy == 0 && dx == 0))
            continue;
          const std::uint32_t label = m_labels[static_cast<std::size_t>(i + (dz * m_height + dy) * m_width + dx)];
          if (label != 0 && !fn(label))
            return;
        }
      }
    }
  }

private:
  std::int64_t find(std::int64_t v)
  {
    while (m_root[static_cast<std::size_t>(v)] != v) {
      const std::int64_t up = m_root[static_cast<std::size_t>(m_root[static_cast<std::size_t>(v)])];
      m_root[static_cast<std::size_t>(v)] = up;
      v = up;
    }
    return v;
  }

  // The smaller root stays, so every root is its component's first voxel.
  void unite(std::int64_t a, std::int64_t b)
  {
    a = find(a);
    b = find(b);
    if (a == b)
      return;
    if (a < b)
      m_root[static_cast<std::size_t>(b)] = a;
    else
      m_root[static_cast<std::size_t>(a)] = b;
  }

  std::int64_t m_width;
  std::int64_t m_height;
  std::int64_t m_depth;
  std::vector<std::int64_t> m_root;
  std::vector<std::size_t> m_region;
  std::vector<std::uint32_t> m_labels;
};

// The smallest of the labels fn meets and whether it met two different ones.
struct LabelsMet
{
  std::uint32_t smallest = 0;
  bool several = false;

  void add(std::uint32_t label)
  {
    if (smallest == 0 || label < smallest) {
      several = several || smallest != 0;
      smallest = label;
    } else if (label != smallest) {
      several = true;
    }
  }
};

// Grows the labels of the previous level into the component's pending voxels, pass after pass (a
// voxel sees the labels given earlier in the same pass); a voxel between two labels becomes a line
// voxel, zeroed in w (its value count moved to 0) and appended to lineVoxels. Returns whether the
// component met two labels and so was split.
bool splitComponentAtLevel(const std::vector<std::uint64_t>& component, CropLevels& levels, std::uint8_t* w,
                           std::array<std::uint64_t, 256>& valueCounts, std::vector<std::uint64_t>& lineVoxels,
                           std::vector<std::uint64_t>& pending)
{
  std::uint32_t* labels = levels.labels();
  LabelsMet found;
  pending.clear();
  for (std::uint64_t v : component) {
    if (labels[v] != 0)
      found.add(labels[v]);
    else
      pending.push_back(v);
  }
  if (!found.several)
    return false;
  while (!pending.empty()) {
    std::size_t kept = 0;
    for (std::uint64_t v : pending) {
      LabelsMet around;
      levels.forNeighbourLabels(v, [&around](std::uint32_t label) {
        around.add(label);
        return true;
      });
      if (around.smallest == 0) {
        pending[kept++] = v;
        continue;
      }
      if (around.several) {
        --valueCounts[w[v]];
        ++valueCounts[0];
        w[v] = 0;
        lineVoxels.push_back(v);
      }
      labels[v] = around.smallest;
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
void attachLineVoxels(const std::vector<std::uint64_t>& lineVoxels, CropLevels& levels, Regions& regions)
{
  std::uint32_t* labels = levels.labels();
  for (std::uint64_t v : lineVoxels) {
    VORN_CHECK(labels[v] == 0, "a watershed line voxel is unlabelled");
    levels.forNeighbourLabels(v, [&](std::uint32_t label) {
      regions[label - 1].push_back(v);
      labels[v] = label;
      return false;
    });
  }
}

// The regions' voxels as point matrices in the crop's frame, in the regions' order.
std::vector<ZPointMatrix> regionPoints(const Regions& regions, const KelpInfo& cropInfo)
{
  std::vector<ZPointMatrix> out;
  out.reserve(regions.size());
  const std::uint64_t plane = cropInfo.width * cropInfo.height;
  for (const auto& region : regions) {
    ZPointMatrix points(static_cast<Eigen::Index>(region.size()), 3);
    for (std::size_t i = 0; i < region.size(); ++i) {
      const std::uint64_t z = region[i] / plane;
      const std::uint64_t y = (region[i] - z * plane) / cropInfo.width;
      const std::uint64_t x = region[i] - z * plane - y * cropInfo.width;
      points(static_cast<Eigen::Index>(i), 0) = static_cast<std::int32_t>(x);
      points(static_cast<Eigen::Index>(i), 1) = static_cast<std::int32_t>(y);
      points(static_cast<Eigen::Index>(i), 2) = static_cast<std::int32_t>(z);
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
    logLongText(w.toDebugString());
  std::uint8_t* wData = w.typedData<std::uint8_t>(0);
  const std::uint64_t n = crop.info().numVoxels();
  std::array<std::uint64_t, 256> valueCounts{};
  for (std::uint64_t v = 0; v < n; ++v)
    ++valueCounts[wData[v]];
  std::int64_t maxValue = 255;
  while (maxValue > 0 && valueCounts[static_cast<std::size_t>(maxValue)] == 0)
    --maxValue;
  const std::int64_t startLevel = std::max<std::int64_t>(maxValue - kWatershedLevels, 1);

  CropLevels levels(crop.info());
  Regions regions;
  std::vector<std::uint64_t> lineVoxels;
  std::vector<std::uint64_t> pending;
  for (std::int64_t level = startLevel; level >= 1; --level) {
    // Below the start, a level that no voxel holds has the regions and labels of the level above.
    if (level < startLevel && valueCounts[static_cast<std::size_t>(level)] == 0)
      continue;
    levels.components(wData, level, m_seedSizeThreshold, regions);
    bool split = false;
    if (level < startLevel)
      for (const std::vector<std::uint64_t>& component : regions)
        split = splitComponentAtLevel(component, levels, wData, valueCounts, lineVoxels, pending) || split;
    if (split)
      levels.components(wData, level, m_seedSizeThreshold, regions);
    levels.setLabels(regions);
  }

  attachLineVoxels(lineVoxels, levels, regions);
  if (infoLogged()) {
    KelpComponents labelled;
    labelled.info = crop.info();
    labelled.components = regions;
    logLongText(labelled.toLabelImg().toDebugString());
  }
  std::uint64_t total = 0;
  for (const auto& region : regions)
    total += region.size();
  VORN_PUNCTA_LOG(INFO) << "number of voxels after watershed: " << total << " " << lineVoxels.size();
  return regionPoints(regions, crop.info());
}

}  // namespace vorn
