/*
 * Turns a detection image into puncta by splitting its bright regions in stages. The image is
 * smoothed, thresholded and divided into connected components; a small component becomes one
 * punctum, a larger one is cut by a watershed, and large watershed pieces with several separate
 * peaks go on to a mixture fit. Components run in batches, in parallel if enabled, each with its
 * own punctum list and log collection, which are merged in component order so that thread timing
 * does not show. Small dim puncta finally move to a second list. Positions pass between the frames
 * of the detection image, the intensity image and a component's crop, linked by offset and
 * cropOrigin.
 */
#include "img/puncta/zpunctadetection.h"

#include <algorithm>

#include <glog/logging.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "img/core/kelpregion.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/puncta/zpunctadetection_p.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"

namespace vorn {

namespace detail {

namespace {
// The collection that takes this thread's lines; null sends them straight to the log.
thread_local PunctaLogCollection* t_logCollection = nullptr;
}  // namespace

// Keeps the previous target so that scopes can nest. A worker waiting in a nested parallel loop
// may pick up another component, whose scope then sits inside the first.
PunctaLogCollection::Scope::Scope(PunctaLogCollection& collection)
  : m_outer(t_logCollection)
{
  t_logCollection = &collection;
}

PunctaLogCollection::Scope::~Scope()
{
  // Restores the outer target rather than null, so the interrupted component goes on collecting
  // into its own list.
  t_logCollection = m_outer;
}

// Writes the lines with the file, line and severity they were recorded with. Call it once the
// component's work has ended, since the list is read without a lock.
void PunctaLogCollection::replay()
{
  for (const Line& l : m_lines)
    google::LogMessage(l.file, l.line, l.severity).stream() << l.text;
  // A second replay then repeats nothing.
  m_lines.clear();
}

// Appends without a lock, which works because each component has its own collection and its scope
// is set on the one thread that splits it. A thread without a scope logs directly.
void PunctaLogCollection::add(const char* file, int line, google::LogSeverity severity, std::string text)
{
  if (t_logCollection != nullptr)
    t_logCollection->m_lines.push_back({file, line, severity, std::move(text)});
  else
    google::LogMessage(file, line, severity).stream() << text;
}

}  // namespace detail

namespace {

constexpr double kSaturation = 255.0;
// Components split at once before their results are taken: enough to keep the workers busy, few
// enough that a cancellation is seen soon.
constexpr std::size_t kComponentBatch = 256;
// Every plane of a detection image is smoothed with 3-tap Gaussians of this sigma along x and y.
constexpr double kSmoothingSigma = 1.0;
constexpr std::uint64_t kFilterMaxVolume = 5;
constexpr double kFilterIntensityMargin = 0.1 * kSaturation;

// Guards the later steps, which read voxels as 8-bit values from the first channel and time
// without checking again.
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
  // Comes after both setters, because the values logged below are derived from the voxels they
  // store. Row r of the locations and entry r of the intensities describe the same voxel.
  punctum.updateFromVoxelsList(conf);
  VORN_PUNCTA_LOG(INFO) << prefix << punctum.x() << " " << punctum.y() << " " << punctum.z() << " "
                        << punctum.maxIntensity() << " " << punctum.volSize() << " " << punctum.meanIntensity();
  // The move comes last, as the log line above still reads the punctum.
  puncta.data.push_back(std::move(punctum));
}

// Small dim puncta (at most 5 voxels, brightest below the threshold plus a tenth of the range)
// move, in order, from puncta to filtered.
void moveSmallDimPuncta(ZPuncta& puncta, ZPuncta& filtered, std::int64_t threshold)
{
  // At a threshold of 30 the limit is 55.5: a punctum of 5 voxels with maximum 55 is moved, one
  // with maximum 56 stays, and so does a dim one of 6 voxels.
  const double limit = static_cast<double>(threshold) + kFilterIntensityMargin;
  for (auto it = puncta.data.begin(); it != puncta.data.end();) {
    if (it->volSize() <= kFilterMaxVolume && it->maxIntensity() < limit) {
      filtered.data.push_back(*it);
      // The iterator returned by erase already points to the next punctum, so this branch must not
      // advance it again.
      it = puncta.data.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

ZPunctaDetection::ZPunctaDetection() = default;
ZPunctaDetection::~ZPunctaDetection() = default;

// The components of a detection image with their voxels' detection values: all that the steps of
// a component need of the image, whose peaks they find in the component's box.
struct ZPunctaDetection::DetectionComponents
{
  // Still needed once the image is gone, to turn linear voxel indices into coordinates.
  KelpInfo info;
  KelpComponents components;
  // values[k][r] is the smoothed, thresholded value of voxel r of component k, so both lists must
  // keep the same order.
  std::vector<std::vector<std::uint8_t>> values;
};

// Uses the first half of progressScale for smoothing and the second for splitting. New puncta are
// appended to the list passed in, and the final filter runs over that whole list, including what
// it held before.
void ZPunctaDetection::splitComponent(const Kelp& intensityImg, Kelp detectionImg, std::int64_t threshold,
                                      ZPuncta& puncta, ZPuncta& filtered, const ZPoint3& offset, double progressScale,
                                      double progressStart, double childWeight)
{
  checkDetectionImage(intensityImg, "the intensity image");
  checkDetectionImage(detectionImg, "the detection image");
  // Smoothing must precede the threshold: it spreads a lone bright voxel over its neighbours,
  // which can drop it below the threshold, and it would blur the zero background afterwards.
  smoothDetectionPlanes(detectionImg, progressScale, progressStart);
  thresholdInPlace(detectionImg, threshold, 0, 0);
  // Hands the image over, so it need not be kept during the splitting; only the component voxels
  // and their values are used from here on.
  DetectionComponents detected = findComponents(std::move(detectionImg), childWeight);
  KelpComponents& components = detected.components;

  // Components are independent: a batch of them is split at once, and their puncta and log lines
  // are taken in component order, so lists and log read as those of one component after another.
  const std::size_t n = components.components.size();
  struct Split
  {
    ZPuncta puncta;
    detail::PunctaLogCollection log;
  };
  std::vector<Split> batch;
  for (std::size_t first = 0; first < n; first += kComponentBatch) {
    const std::size_t last = std::min(n, first + kComponentBatch);
    // Clearing before resizing gives each slot an empty punctum list and log instead of leftovers
    // from the previous batch.
    batch.clear();
    batch.resize(last - first);
    const auto splitRange = [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        throwIfCancelled();
        // Each task writes only to the slot of its own component, so the workers share no output
        // and need no lock.
        Split& split = batch[i - first];
        const detail::PunctaLogCollection::Scope scope(split.log);
        splitConnectedComponent(intensityImg, detected, i, offset, split.puncta);
      }
    };
    // A grain of 1 lets ranges divide down to single components, whose cost can differ widely with
    // their size. The loop returns only when the whole batch is done, which the merge below
    // depends on.
    if (m_useMultithreading)
      tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last, 1), carryCancellation(splitRange));
    else
      splitRange(tbb::blocked_range<std::size_t>(first, last));
    for (std::size_t i = first; i < last; ++i) {
      LOG(INFO) << "";
      // With four components, reaching index 2 gives 0.5 + 0.5 x 2 / 4, so 0.75 of this call's
      // share.
      setProgress(progressStart + progressScale * (0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n)));
      Split& split = batch[i - first];
      split.log.replay();
      // Moves the list nodes without copying the puncta and their voxel data.
      puncta.data.splice(puncta.data.end(), split.puncta.data);
    }
  }
  components.clear();
  detected.values.clear();
  LOG(INFO) << "";
  LOG(INFO) << "Detected " << puncta.data.size() << " Puncta.";
  moveSmallDimPuncta(puncta, filtered, threshold);
  LOG(INFO) << "Number of Puncta After Filtering: " << puncta.data.size();
  setProgress(progressStart + progressScale);
}

void ZPunctaDetection::smoothDetectionPlanes(Kelp& detectionImg, double progressScale, double progressStart)
{
  const KelpInfo& info = detectionImg.info();
  const std::uint64_t depth = info.depth;
  // An empty image skips the loop, and with it the division by a depth that may be 0.
  for (std::uint64_t z = 0; z < depth && !detectionImg.isEmpty(); ++z) {
    Kelp plane = detectionImg.viewPlane(static_cast<std::int64_t>(z), 0, 0);
    // Writes through the plane view into detectionImg itself. Smoothing stays within the plane, so
    // signal does not spread along z.
    gaussianSmoothPlane(plane.typedData<std::uint8_t>(0), info.width, info.height, kSmoothingSigma, kSmoothingSigma,
                        m_useMultithreading);
    setProgress(progressStart + static_cast<double>(z) * (progressScale / 2.0) / static_cast<double>(depth));
  }
  // Set outside the loop, whose last step stops one plane short of the half: with 10 planes it
  // reaches 0.45 of the scale.
  setProgress(progressStart + progressScale / 2.0);
}

ZPunctaDetection::DetectionComponents ZPunctaDetection::findComponents(Kelp detectionImg, double childWeight)
{
  DetectionComponents out;
  // Leaves zero components, so the splitting loop in splitComponent does not run.
  if (detectionImg.isEmpty())
    return out;
  out.info = detectionImg.info();
  KelpConnectedComponents<true> cc;
  addChild(&cc, childWeight);
  // Relies on the threshold step having set the background to 0, since every positive voxel joins
  // a component.
  out.components = cc.connectedComponentsOfPositive(detectionImg);
  const std::uint8_t* voxels = detectionImg.typedData<std::uint8_t>(0);
  out.values.resize(out.components.components.size());
  // Copies each component's values while the image is still at hand; componentPeaks later rebuilds
  // the neighbourhood from them.
  for (std::size_t k = 0; k < out.values.size(); ++k) {
    const std::vector<std::uint64_t>& component = out.components.components[k];
    out.values[k].resize(component.size());
    for (std::size_t r = 0; r < component.size(); ++r)
      out.values[k][r] = voxels[component[r]];
  }
  return out;
}

namespace {

// The regional maxima of a component's detection values alone in its box (box origin in the
// detection image's frame): the same voxels as the maxima of the whole detection image, where the
// voxels around a component are 0, the type's minimum, which no plateau crosses and no voxel
// exceeds.
Kelp componentPeaks(const std::vector<std::uint64_t>& voxels, const std::vector<std::uint8_t>& values,
                    const KelpInfo& detectionInfo, const ZPoint3& boxOrigin, const ZPoint3& boxSize)
{
  Kelp box(KelpInfo(static_cast<std::uint64_t>(boxSize(0)), static_cast<std::uint64_t>(boxSize(1)),
                    static_cast<std::uint64_t>(boxSize(2)), 1, 1, 1, VoxelFormat::Unsigned));
  std::uint8_t* boxVoxels = box.typedData<std::uint8_t>(0);
  const auto width = static_cast<std::int64_t>(boxSize(0));
  const auto height = static_cast<std::int64_t>(boxSize(1));
  for (std::size_t r = 0; r < voxels.size(); ++r) {
    // The index counts through the whole detection image, so it is decoded with that image's info
    // and not with the box's.
    const ZVoxelCoordinate p = indexToCoord(static_cast<std::int64_t>(voxels[r]), detectionInfo);
    // Only this component's voxels are written, so another component reaching into the box adds no
    // peaks. In a box 4 wide and 3 high, the voxel at (1, 2, 1) from the origin goes to (1 x 3 +
    // 2) x 4 + 1 = 21.
    boxVoxels[((p.z - boxOrigin(2)) * height + (p.y - boxOrigin(1))) * width + (p.x - boxOrigin(0))] = values[r];
  }
  return KelpRegionalExtrema<false>().regionalMaxima(box, 0);
}

}  // namespace

void ZPunctaDetection::splitConnectedComponent(const Kelp& intensityImg, const DetectionComponents& detected,
                                               std::size_t index, const ZPoint3& offset, ZPuncta& puncta) const
{
  const std::size_t number = index + 1;
  const std::vector<std::uint64_t>& voxels = detected.components.components[index];
  VORN_PUNCTA_LOG(INFO) << "Start Connected Component " << number;
  ZPointMatrix locations(static_cast<Eigen::Index>(voxels.size()), 3);
  for (std::size_t r = 0; r < voxels.size(); ++r) {
    const ZVoxelCoordinate p = indexToCoord(static_cast<std::int64_t>(voxels[r]), detected.info);
    const auto row = static_cast<Eigen::Index>(r);
    // The offset moves the voxel from the detection image's frame to the intensity image's: x = 10
    // with an offset of 100 becomes 110.
    locations(row, 0) = static_cast<std::int32_t>(p.x + offset(0));
    locations(row, 1) = static_cast<std::int32_t>(p.y + offset(1));
    locations(row, 2) = static_cast<std::int32_t>(p.z + offset(2));
  }
  const auto count = static_cast<std::int64_t>(voxels.size());
  VORN_PUNCTA_LOG(INFO) << "  Voxel Number of Connected Component " << number << " : " << count;
  // Below the size limit the component becomes a single punctum, with no search for several spots
  // in it.
  if (count < m_splitSizeThreshold) {
    VORN_PUNCTA_LOG(INFO) << "  No split for this Connected Component, save to punctum.";
    appendPunctum(puncta, locations, valuesAtPoints(locations, intensityImg), m_confRadius, "    Punctum: ");
  } else {
    VORN_PUNCTA_LOG(INFO) << "  Start Watershed Split";
    // The box origin is in the intensity image's frame, while componentPeaks decodes voxels in the
    // detection image's, so the offset is subtracted for that call: 110 goes back to 10.
    const auto [cropOrigin, size] = pointsBoundingBox(locations);
    const Kelp crop = cropPointsRegion(locations, intensityImg, cropOrigin, size);
    // In the crop's frame, as the crop.
    const Kelp peaks = componentPeaks(voxels, detected.values[index], detected.info, cropOrigin - offset, size);
    // The pieces hold coordinates relative to the crop, which splitWatershedPiece shifts back by
    // cropOrigin.
    const std::vector<ZPointMatrix> pieces = watershedSplit(crop);
    VORN_PUNCTA_LOG(INFO) << "    Number of Watershed Components: " << pieces.size();
    for (std::size_t e = 0; e < pieces.size(); ++e)
      splitWatershedPiece(intensityImg, crop, cropOrigin, pieces[e], e + 1, peaks, puncta);
    VORN_PUNCTA_LOG(INFO) << "  End Watershed Split";
  }
  VORN_PUNCTA_LOG(INFO) << "End Connected Component " << number;
}

void ZPunctaDetection::splitWatershedPiece(const Kelp& intensityImg, const Kelp& crop, const ZPoint3& cropOrigin,
                                           const ZPointMatrix& piece, std::size_t number, const Kelp& peaks,
                                           ZPuncta& puncta) const
{
  const auto rows = static_cast<std::int64_t>(piece.rows());
  VORN_PUNCTA_LOG(INFO) << "    Voxel Number of Watershed Component " << number << " : " << rows;
  // Read before the shift, because the piece still has crop coordinates here and the crop is the
  // image indexed.
  const Eigen::VectorXd values = valuesAtPoints(piece, crop);
  // Puncta must carry positions in the intensity image's frame, so the saved pieces use these
  // shifted points.
  const ZPointMatrix shifted = piece.rowwise() + cropOrigin.transpose();
  // The same limit as for whole components: a watershed piece below it is taken as one spot.
  if (rows < m_splitSizeThreshold) {
    VORN_PUNCTA_LOG(INFO) << "    No split for Watershed Component " << number << ", save to punctum.";
    appendPunctum(puncta, shifted, values, m_confRadius, "      Punctum: ");
    return;
  }
  VORN_PUNCTA_LOG(INFO) << "    Start VBGMM Split for Watershed Component " << number;
  // The points are in the intensity image's frame but the peaks in the crop's, so cropOrigin is
  // passed to bring them together.
  const std::int64_t centers = initialCenterCount(intensityImg, shifted, values, peaks, kSaturation, cropOrigin);
  VORN_PUNCTA_LOG(INFO) << "      Number of voxels: " << rows;
  VORN_PUNCTA_LOG(INFO) << "      Initial number of centers: " << centers;
  // With one centre a fit has nothing to separate.
  if (centers == 1) {
    VORN_PUNCTA_LOG(INFO) << "        Only one component, skip vbgmm, save to punctum.";
    appendPunctum(puncta, shifted, values, m_confRadius, "          Punctum: ");
  } else if (peaksFormOnePlateau(shifted, values, peaks, kSaturation, cropOrigin)) {
    // The centres are the voxels of one plateau: one spot, which a fit would only merge back.
    VORN_PUNCTA_LOG(INFO) << "        The peaks are one plateau, skip vbgmm, save to punctum.";
    appendPunctum(puncta, shifted, values, m_confRadius, "          Punctum: ");
  } else {
    // Unlike the branches above, this passes the unshifted piece, which matches the crop given
    // with it, and cropOrigin for the way back. It appends to puncta itself.
    vbgmmSplit(piece, values, centers, crop, puncta, m_confRadius, m_confOverlapArea, m_overlapRateThreshold,
               cropOrigin, m_useMultithreading);
  }
  VORN_PUNCTA_LOG(INFO) << "    End VBGMM Split for Watershed Component " << number;
}

}  // namespace vorn
