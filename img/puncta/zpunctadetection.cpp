#include "img/puncta/zpunctadetection.h"

#include <glog/logging.h>

#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"

namespace vorn {

namespace {

constexpr double kSaturation = 255.0;
constexpr std::uint64_t kFilterMaxVolume = 5;
constexpr double kFilterIntensityMargin = 0.1 * kSaturation;

void checkDetectionImage(const Kelp& image, const char* what)
{
  const KelpInfo& info = image.info();
  if (!image.isType<std::uint8_t>() || info.numChannels != 1 || info.numTimes != 1)
    throw ZException(std::string(what) + " is not an Unsigned 1-byte image of one channel and one time point");
}

// A punctum of the given voxels, measured at conf, logged after prefix and appended.
void appendPunctum(ZPuncta& puncta, const ZPointMatrix& locations, const Eigen::VectorXd& intensities, double conf,
                   const char* prefix)
{
  ZPunctum punctum;
  punctum.setVoxelIntensities(intensities);
  punctum.setVoxelLocations(locations);
  punctum.updateFromVoxelsList(conf);
  LOG(INFO) << prefix << punctum.x() << " " << punctum.y() << " " << punctum.z() << " " << punctum.maxIntensity() << " "
            << punctum.volSize() << " " << punctum.meanIntensity();
  puncta.data.push_back(std::move(punctum));
}

}  // namespace

ZPunctaDetection::ZPunctaDetection() = default;
ZPunctaDetection::~ZPunctaDetection() = default;

void ZPunctaDetection::splitComponent(const Kelp& intensityImg, Kelp detectionImg, std::int64_t threshold,
                                      ZPuncta& puncta, ZPuncta& filtered, const ZPoint3& offset, double s, double b,
                                      double c)
{
  checkDetectionImage(intensityImg, "the intensity image");
  checkDetectionImage(detectionImg, "the detection image");

  const KelpInfo& info = detectionImg.info();
  const std::uint64_t depth = info.depth;
  for (std::uint64_t z = 0; z < depth && !detectionImg.isEmpty(); ++z) {
    Kelp plane = detectionImg.viewPlane(static_cast<std::int64_t>(z), 0, 0);
    gaussianSmoothPlane(plane.typedData<std::uint8_t>(0), info.width, info.height, 1.0, 1.0, m_useMultithreading);
    setProgress(b + static_cast<double>(z) * (s / 2.0) / static_cast<double>(depth));
  }
  setProgress(b + s / 2.0);
  thresholdInPlace(detectionImg, threshold, 0, 0);

  KelpComponents components;
  Kelp peaks;
  if (!detectionImg.isEmpty()) {
    KelpConnectedComponents<true> cc;
    addChild(&cc, c / 2.0);
    components = cc.connectedComponentsOfPositive(detectionImg);
    KelpRegionalExtrema<true> extrema;
    addChild(&extrema, c / 2.0);
    peaks = extrema.regionalMaxima(detectionImg, 0);
  }
  detectionImg.clear();

  const std::size_t n = components.components.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = i + 1;
    LOG(INFO) << "";
    setProgress(b + s * (0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n)));
    LOG(INFO) << "Start Connected Component " << m;
    const std::vector<std::uint64_t>& voxels = components.components[i];
    ZPointMatrix l(static_cast<Eigen::Index>(voxels.size()), 3);
    for (std::size_t r = 0; r < voxels.size(); ++r) {
      const ZVoxelCoordinate p = indexToCoord(static_cast<std::int64_t>(voxels[r]), peaks.info());
      const auto row = static_cast<Eigen::Index>(r);
      l(row, 0) = static_cast<std::int32_t>(p.x + offset(0));
      l(row, 1) = static_cast<std::int32_t>(p.y + offset(1));
      l(row, 2) = static_cast<std::int32_t>(p.z + offset(2));
    }
    const auto count = static_cast<std::int64_t>(voxels.size());
    LOG(INFO) << "  Voxel Number of Connected Component " << m << " : " << count;
    if (count < m_splitSizeThreshold) {
      LOG(INFO) << "  No split for this Connected Component, save to punctum.";
      appendPunctum(puncta, l, valuesAtPoints(l, intensityImg), m_confRadius, "    Punctum: ");
    } else {
      LOG(INFO) << "  Start Watershed Split";
      const auto [o, size] = pointsBoundingBox(l);
      const Kelp crop = cropPointsRegion(l, intensityImg, o, size);
      const std::vector<ZPointMatrix> pieces = watershedSplit(crop);
      LOG(INFO) << "    Number of Watershed Components: " << pieces.size();
      for (std::size_t e = 1; e <= pieces.size(); ++e) {
        const ZPointMatrix& piece = pieces[e - 1];
        const auto rows = static_cast<std::int64_t>(piece.rows());
        LOG(INFO) << "    Voxel Number of Watershed Component " << e << " : " << rows;
        const Eigen::VectorXd values = valuesAtPoints(piece, crop);
        const ZPointMatrix shifted = piece.rowwise() + o.transpose();
        if (rows < m_splitSizeThreshold) {
          LOG(INFO) << "    No split for Watershed Component " << e << ", save to punctum.";
          appendPunctum(puncta, shifted, values, m_confRadius, "      Punctum: ");
          continue;
        }
        LOG(INFO) << "    Start VBGMM Split for Watershed Component " << e;
        const std::int64_t q = initialCenterCount(intensityImg, shifted, values, peaks, kSaturation, offset);
        LOG(INFO) << "      Number of voxels: " << rows;
        LOG(INFO) << "      Initial number of centers: " << q;
        if (q == 1) {
          LOG(INFO) << "        Only one component, skip vbgmm, save to punctum.";
          appendPunctum(puncta, shifted, values, m_confRadius, "          Punctum: ");
        } else {
          vbgmmSplit(piece, values, q, crop, puncta, m_confRadius, m_confOverlapArea, m_overlapRateThreshold, o,
                     m_useMultithreading);
        }
        LOG(INFO) << "    End VBGMM Split for Watershed Component " << e;
      }
      LOG(INFO) << "  End Watershed Split";
    }
    LOG(INFO) << "End Connected Component " << m;
  }
  components.clear();
  peaks.clear();
  LOG(INFO) << "";
  LOG(INFO) << "Detected " << puncta.data.size() << " Puncta.";

  const double limit = static_cast<double>(threshold) + kFilterIntensityMargin;
  for (auto it = puncta.data.begin(); it != puncta.data.end();) {
    if (it->volSize() <= kFilterMaxVolume && it->maxIntensity() < limit) {
      filtered.data.push_back(*it);
      it = puncta.data.erase(it);
    } else {
      ++it;
    }
  }
  LOG(INFO) << "Number of Puncta After Filtering: " << puncta.data.size();
  setProgress(b + s);
}

}  // namespace vorn
