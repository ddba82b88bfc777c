// The mixture split of large watershed regions: the initial number of centres, the mean-shift
// refinement of fitted centres and the split itself with the merge of overlapping components.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>
#include <Eigen/Eigenvalues>
#include <glog/logging.h>

#include "img/cluster/zkmeans.h"
#include "img/cluster/zvbgmm.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/puncta/zpunctadetection.h"
#include "img/puncta/zpunctadetection_p.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"
#include "img/segment/kelpsigneddistancemap.h"
#include "img/segment/kelpthresholdmask.h"

namespace vorn {

namespace {

// Upper bound of initialCenterCount, whatever the number of peaks.
constexpr std::int64_t kMaxCenters = 12;
// Up to this many saturated peak voxels count one centre each; more are counted by the shape of
// their plateau.
constexpr std::int64_t kMaxCountedSaturatedPeaks = 11;
// A step moves a centre by at most one voxel per axis, so this also limits its way to 40 voxels
// per axis.
constexpr std::uint64_t kMeanShiftSteps = 40;

// The mixture of a region: 10 attempts from random starts, a weak Dirichlet prior on the weights
// (so unneeded components empty out), and attempts that stop after 200 iterations or at a relative
// change of the lower bound below 1e-5, whichever comes first.
constexpr std::uint64_t kMixtureAttempts = 10;
constexpr double kMixtureWeightConcentration = 0.001;
constexpr ZTermCriteria kMixtureStop{2, 200, 0.00001};

bool inside(const KelpInfo& info, std::int64_t x, std::int64_t y, std::int64_t z)
{
  // The lower bounds are tested first, so the casts to unsigned only see values they leave
  // unchanged.
  return x >= 0 && y >= 0 && z >= 0 && static_cast<std::uint64_t>(x) < info.width &&
         static_cast<std::uint64_t>(y) < info.height && static_cast<std::uint64_t>(z) < info.depth;
}

// Calls peak(i, x, y, z) for every point i (image frame) where peaksMask at the point minus origin,
// (x, y, z), is non-zero, after the checks that initialCenterCount documents.
template <class Peak>
void forEachPeakPoint(const ZPointMatrix& points, const Eigen::VectorXd& intensities, const Kelp& peaksMask,
                      const ZPoint3& origin, Peak&& peak)
{
  VORN_CHECK(points.rows() == 0 || points.cols() == 3, "point matrices have three columns (x, y, z)");
  VORN_CHECK(intensities.size() == points.rows(), "one intensity per point");
  VORN_CHECK(peaksMask.isType<std::uint8_t>(), "an Unsigned 1-byte peaks mask is expected");
  // An empty point list still has to pass the checks above; only the access to the mask data is
  // skipped.
  if (points.rows() == 0)
    return;
  const Kelp view = peaksMask.view(0, 0);
  const std::uint8_t* mask = view.typedData<std::uint8_t>(0);
  const KelpInfo& info = peaksMask.info();
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    // Widened before the subtraction so that the difference is taken in 64 bits. A point at x =
    // 105 with origin 100 reads column 5 of the mask.
    const std::int64_t x = std::int64_t(points(i, 0)) - origin(0);
    const std::int64_t y = std::int64_t(points(i, 1)) - origin(1);
    const std::int64_t z = std::int64_t(points(i, 2)) - origin(2);
    VORN_CHECK(inside(info, x, y, z), "points lie inside the peaks mask");
    // x runs fastest, then y, then z: in a mask 10 wide and 8 high, (3, 2, 1) is at (1 * 8 + 2) *
    // 10 + 3 = 103.
    if (mask[(static_cast<std::uint64_t>(z) * info.height + static_cast<std::uint64_t>(y)) * info.width +
             static_cast<std::uint64_t>(x)] != 0)
      peak(i, x, y, z);
  }
}

}  // namespace

// Counts the n peak points and the j saturated ones among them, and replaces j by a plateau count
// k when j is above 11. The points index image directly, while the peaks mask is read at the point
// minus origin. The result lies between 1 and 12, and vbgmmSplit accepts it only from 2 upwards.
std::int64_t initialCenterCount(const Kelp& image, const ZPointMatrix& points, const Eigen::VectorXd& intensities,
                                const Kelp& peaksMask, double saturation, const ZPoint3& origin)
{
  VORN_CHECK(image.isType<std::uint8_t>(), "an Unsigned 1-byte image is expected");
  std::int64_t n = 0;
  std::int64_t j = 0;
  forEachPeakPoint(points, intensities, peaksMask, origin,
                   [&](Eigen::Index i, std::int64_t, std::int64_t, std::int64_t) {
                     ++n;
                     // An exact comparison is enough for 8-bit voxel values, which a double holds
                     // without rounding.
                     if (intensities(i) == saturation)
                       ++j;
                   });
  if (j > kMaxCountedSaturatedPeaks) {
    // The saturated plateau flattened along z; its distance-map maxima stand for the saturated peaks.
    const auto [min, size] = pointsBoundingBox(points);
    const Kelp region = cropPointsRegion(points, image, min, size);
    // After the projection, saturated voxels at the same (x, y) in different planes are one voxel,
    // so the depth of a plateau does not add centres.
    const Kelp plateau = thresholdMask(region, saturation, ThresholdMaskMode::GreaterOrEqual).zMaxProjection();
    const Kelp distances = KelpSignedDistanceMap<false>().compute(plateau);
    Kelp maxima = KelpRegionalExtrema<false>().regionalMaxima(distances, 0);
    const auto k =
      static_cast<std::int64_t>(KelpConnectedComponents<false>().connectedComponents(maxima, 0).components.size());
    // Only the saturated share is replaced. With n = 20, j = 15 and k = 3 the count is 8.
    n = n - j + k;
  }
  // A region without any peak still gets one centre, and 20 peaks with 5 saturated ones are cut to
  // 12.
  return n == 0 ? 1 : std::min(n, kMaxCenters);
}

// True when all peak points hang together through touching peaks; a single peak counts as a
// plateau, no peak does not. The answer depends on peak positions alone, apart from the limit on
// saturated peaks.
bool peaksFormOnePlateau(const ZPointMatrix& points, const Eigen::VectorXd& intensities, const Kelp& peaksMask,
                         double saturation, const ZPoint3& origin)
{
  std::vector<std::array<std::int64_t, 3>> peaks;
  std::int64_t saturated = 0;
  forEachPeakPoint(points, intensities, peaksMask, origin,
                   [&](Eigen::Index i, std::int64_t x, std::int64_t y, std::int64_t z) {
                     peaks.push_back({x, y, z});
                     saturated += intensities(i) == saturation ? 1 : 0;
                   });
  // Beyond this limit initialCenterCount judges the saturated peaks by the shape of their plateau,
  // so the walk is not tried.
  if (peaks.empty() || saturated > kMaxCountedSaturatedPeaks)
    return false;
  // A walk from the first peak over adjacent peaks (a region has few).
  std::vector<bool> reached(peaks.size(), false);
  // Used as a stack; the order of visits does not matter because only the number of peaks reached
  // counts.
  std::vector<std::size_t> front{0};
  reached[0] = true;
  std::size_t count = 1;
  while (!front.empty()) {
    const std::array<std::int64_t, 3> p = peaks[front.back()];
    front.pop_back();
    for (std::size_t j = 0; j < peaks.size(); ++j) {
      // Peaks touch when no axis differs by more than 1, diagonals included: (4, 4, 2) touches (5,
      // 5, 3), but reaches (6, 4, 2) only through other peaks.
      if (reached[j] || std::abs(peaks[j][0] - p[0]) > 1 || std::abs(peaks[j][1] - p[1]) > 1 ||
          std::abs(peaks[j][2] - p[2]) > 1)
        continue;
      // Marked when pushed, not when popped, so that no peak is counted or queued twice.
      reached[j] = true;
      ++count;
      front.push_back(j);
    }
  }
  return count == peaks.size();
}

// Moves each fitted mean to the intensity-weighted centre of the voxels around it and returns one
// row per component. A plane of -1 means a 3D mixture; otherwise the mixture is 2D, the shift
// stays in that z plane and the rows hold x and y only.
Eigen::MatrixXd refineComponentCenters(const ZVBGMM& mixture, const Kelp& image, std::int64_t plane)
{
  const Eigen::Index d = plane == -1 ? 3 : 2;
  // The radius, in standard deviations, that holds 90% of a d-dimensional normal distribution:
  // about 2.50 for d = 3 and 2.15 for d = 2.
  const double q = std::sqrt(boost::math::quantile(boost::math::chi_squared_distribution<double>(double(d)), 0.9));
  const Eigen::MatrixXd means = mixture.means();
  VORN_CHECK(means.rows() == 0 || means.cols() == d, "the mixture's dimension matches the plane setting");
  Eigen::MatrixXd centres(means.rows(), d);
  if (means.rows() == 0)
    return centres;
  VORN_CHECK(!image.isEmpty(), "centres are refined over a non-empty image");
  const KelpInfo& info = image.info();
  const Kelp channel = image.view(0, 0);
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* voxels = channel.typedData<T>(0);
    for (Eigen::Index k = 0; k < means.rows(); ++k) {
      // In 2D the loop below fills x and y only, so z stays at the plane throughout.
      std::int64_t p[3] = {0, 0, plane};
      for (Eigen::Index a = 0; a < d; ++a)
        p[a] = saturateCast<std::int32_t>(means(k, a));
      const Eigen::MatrixXd cov = mixture.covariance(static_cast<std::uint64_t>(k));
      const Eigen::VectorXd lambdas =
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(cov, Eigen::EigenvaluesOnly).eigenvalues();
      // The second-largest eigenvalue (increasing order: index d - 2).
      const double lambda = lambdas(d - 2);
      // The standard deviation is held between 1 and 3 voxels, so a very thin or very wide
      // component still gets a usable window. That gives radii from 3 to 8 in 3D and from 2 to 6
      // in 2D.
      const std::int64_t r = std::llround(q * std::min(3.0, std::max(1.0, std::sqrt(lambda))));
      // Shifts of 1 are above the 0.5 limit and force the first round. In 2D the z shift starts
      // and stays at 0, so it never keeps the loop going.
      double s[3] = {1.0, 1.0, 0.0};
      if (d == 3)
        s[2] = 1.0;
      const std::int64_t rz = d == 3 ? r : 0;
      for (std::uint64_t t = 0;
           t < kMeanShiftSteps && (std::abs(s[0]) > 0.5 || std::abs(s[1]) > 0.5 || std::abs(s[2]) > 0.5); ++t) {
        double w = 0.0;
        double sum[3] = {0.0, 0.0, 0.0};
        for (std::int64_t dz = -rz; dz <= rz; ++dz)
          for (std::int64_t dy = -r; dy <= r; ++dy)
            for (std::int64_t dx = -r; dx <= r; ++dx) {
              // Keeps a ball, or a disc in 2D: with r = 3 the offset (2, 2, 1) has squared length
              // 9 and is used, (2, 2, 2) has 12 and is not.
              if (dx * dx + dy * dy + dz * dz > r * r)
                continue;
              const std::int64_t x = p[0] + dx;
              const std::int64_t y = p[1] + dy;
              const std::int64_t z = p[2] + dz;
              // At the image border only the part of the ball inside the image is weighed.
              if (!inside(info, x, y, z))
                continue;
              const double v = static_cast<double>(
                voxels[(static_cast<std::uint64_t>(z) * info.height + static_cast<std::uint64_t>(y)) * info.width +
                       static_cast<std::uint64_t>(x)]);
              w += v;
              sum[0] += v * double(dx);
              sum[1] += v * double(dy);
              sum[2] += v * double(dz);
            }
        // Also keeps the division below from giving NaN.
        if (w == 0.0) {
          // Nothing to weigh: the integer centre stays.
          s[0] = s[1] = s[2] = 0.0;
          break;
        }
        // The position moves by one voxel at most, even for a shift of 1.8; the next round
        // measures again from there. A shift of 0.5 or less leaves that axis in place.
        for (Eigen::Index a = 0; a < d; ++a) {
          s[a] = sum[a] / w;
          if (std::abs(s[a]) > 0.5)
            p[a] += s[a] > 0.0 ? 1 : -1;
        }
      }
      // When the loop ended on small shifts, s was measured at this very p and adds the sub-voxel
      // part: p = (12, 7) with s = (0.3, -0.2) gives (12.3, 6.8).
      for (Eigen::Index a = 0; a < d; ++a)
        centres(k, a) = double(p[a]) + s[a];
    }
  });
  return centres;
}

// Groups components by chains of overlap in one pass over the indices. With links 0-2 and 1-2
// only, 0 and 1 start as separate groups and component 2 joins them into {0, 2, 1}. The rate is
// asked with the later component first and never for the reversed pair. A count of zero or less
// gives no groups.
std::vector<std::vector<std::int64_t>> detail::mergeOverlappingComponents(
  std::int64_t count, const std::function<double(std::int64_t, std::int64_t)>& rate, double threshold)
{
  std::vector<std::vector<std::int64_t>> groups;
  if (count > 0)
    groups.push_back({0});
  for (std::int64_t i = 1; i < count; ++i) {
    std::ptrdiff_t first = -1;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::size_t members = groups[g].size();
      for (std::size_t a = 0; a < members; ++a) {
        // Written as a negation so that a NaN rate counts as no overlap.
        if (!(rate(i, groups[g][a]) >= threshold))
          continue;
        if (first < 0) {
          groups[g].push_back(i);
          first = static_cast<std::ptrdiff_t>(g);
        } else {
          // Here g is always greater than first, so the source and the target of the insert are
          // different vectors.
          auto& target = groups[static_cast<std::size_t>(first)];
          target.insert(target.end(), groups[g].begin(), groups[g].end());
          // Only emptied, not erased, so that the group indices hold until the loop over g is
          // done.
          groups[g].clear();
        }
        // One overlapping member settles this group; the search goes on with the next group, which
        // may have to be joined too.
        break;
      }
    }
    std::erase_if(groups, [](const std::vector<std::int64_t>& g) { return g.empty(); });
    if (first < 0)
      groups.push_back({i});
  }
  return groups;
}

// Turns the mixture's labels into row numbers of the full point list, one list per group and in
// increasing order. Labels count kept points only: if the second of three weights is below the
// floor, kept is {0, 2} and labels[1] belongs to row 2.
std::vector<std::vector<std::int64_t>> detail::groupPointRows(const std::vector<std::int32_t>& labels,
                                                              const Eigen::VectorXd& weights,
                                                              const std::vector<std::vector<std::int64_t>>& groups,
                                                              std::int64_t count)
{
  // The mixture labels the points it kept (weights not below its floor), in order.
  std::vector<std::int64_t> kept;
  // This test has to match the mixture's own filter, otherwise every label after the first
  // difference would go to the wrong point.
  for (Eigen::Index i = 0; i < weights.size(); ++i)
    if (!(weights(i) < kClusterWeightFloor))
      kept.push_back(i);
  const std::size_t labelled = std::min(kept.size(), labels.size());
  std::vector<std::vector<std::int64_t>> rows(groups.size());
  // Maps a component to its group, with -1 for a component that no group holds.
  std::vector<std::ptrdiff_t> groupOf(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), -1);
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::int64_t k : groups[g])
      if (k >= 0 && k < count)
        groupOf[static_cast<std::size_t>(k)] = static_cast<std::ptrdiff_t>(g);
  // A point whose label is out of range or has no group is left out of all rows; vbgmmSplit
  // notices this through its voxel total.
  for (std::size_t i = 0; i < labelled; ++i)
    if (labels[i] >= 0 && labels[i] < count && groupOf[static_cast<std::size_t>(labels[i])] >= 0)
      rows[static_cast<std::size_t>(groupOf[static_cast<std::size_t>(labels[i])])].push_back(kept[i]);
  return rows;
}

// Fits a mixture to the region's voxels, joins components that overlap too much and appends one
// punctum per group that has voxels. The points are in the crop's frame; offset is added only to
// the locations stored in the puncta. The split needs at least two centres and one point, and
// existing entries of puncta are kept.
void ZPunctaDetection::vbgmmSplit(const ZPointMatrix& points, const Eigen::VectorXd& intensities, std::int64_t centers,
                                  const Kelp& crop, ZPuncta& puncta, double confRadius, double confOverlapArea,
                                  double overlapRateThreshold, const ZPoint3& offset, bool useMultithreading)
{
  VORN_CHECK(centers >= 2, "a mixture split starts from at least two centres");
  VORN_CHECK(points.rows() > 0 && points.cols() == 3, "a mixture split needs an n x 3 point matrix with rows");
  VORN_CHECK(intensities.size() == points.rows(), "one intensity per point");
  VORN_CHECK(crop.isType<std::uint8_t>(), "the crop is an Unsigned 1-byte image");
  for (Eigen::Index i = 0; i < points.rows(); ++i)
    VORN_CHECK(inside(crop.info(), points(i, 0), points(i, 1), points(i, 2)), "points lie inside the crop");
  const Eigen::Index n = points.rows();

  Eigen::MatrixXd x = points.cast<double>();
  std::int64_t plane = -1;
  // With a single z value the z variance is zero and a 3D covariance would be flat, so the fit
  // uses x and y only and plane remembers z. The same value later tells refineComponentCenters
  // which dimension to expect.
  if ((points.col(2).array() == points(0, 2)).all()) {
    VORN_PUNCTA_LOG(INFO) << "      Data is 2D";
    plane = points(0, 2);
    x = points.leftCols(2).cast<double>().eval();
  }
  const Eigen::VectorXd m = weightedMean(x, intensities);
  // Every row is the same weighted mean, one row per centre: 4 centres in 3D give a 4 x 3 matrix.
  const Eigen::MatrixXd m0 = m.transpose().replicate(centers, 1);
  ZVBGMM mixture(x, intensities, static_cast<std::uint64_t>(centers), kMixtureAttempts, m0, kMixtureWeightConcentration,
                 kMixtureStop);
  mixture.setVerbose(0);
  // The component count, covariances and labels read below are results of this fit.
  mixture.fit(useMultithreading);
  const auto numComponents = static_cast<Eigen::Index>(mixture.numClasses());
  VORN_PUNCTA_LOG(INFO) << "      Number of components after vbgmm: " << numComponents;

  // The refined centres serve only the overlap test; the puncta themselves are built from their
  // voxels.
  const Eigen::MatrixXd c = refineComponentCenters(mixture, crop, plane);
  std::vector<Eigen::MatrixXd> covariances;
  // Fetched once per component, since the overlap test may use each of them for many pairs.
  for (Eigen::Index k = 0; k < numComponents; ++k)
    covariances.push_back(mixture.covariance(static_cast<std::uint64_t>(k)));

  const auto groups = detail::mergeOverlappingComponents(
    numComponents,
    [&](std::int64_t i, std::int64_t r) {
      return ellipseOverlapArea(c.row(i).transpose(), covariances[static_cast<std::size_t>(i)], c.row(r).transpose(),
                                covariances[static_cast<std::size_t>(r)], confOverlapArea);
    },
    overlapRateThreshold);
  VORN_PUNCTA_LOG(INFO) << "      Number of components after merging vbgmm models: " << groups.size();
  VORN_PUNCTA_LOG(INFO) << "      Total number of voxels: " << n;

  const ZVBGMM::Labels labels = mixture.labels();
  // Takes the same intensities that weighted the fit, so that the kept points line up with the
  // labels.
  const auto groupRows = detail::groupPointRows(labels, intensities, groups, numComponents);
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<std::int64_t>& rows = groupRows[g];
    VORN_PUNCTA_LOG(INFO) << "      Number of voxels in VBGMM component " << g + 1 << " : " << rows.size();
    // A group without voxels gives no punctum; the labels are logged and the remaining groups are
    // still handled.
    if (rows.empty()) {
      std::ostringstream text;
      for (std::int32_t label : labels)
        text << " " << label;
      VORN_PUNCTA_LOG(ERROR) << "VBGMM component " << g + 1 << " has no voxel; labels:" << text.str();
      continue;
    }
    total += rows.size();
    ZPointMatrix locations(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::VectorXd values(static_cast<Eigen::Index>(rows.size()));
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      // Reads points and not x, so a region fitted in 2D keeps its z coordinate here. A crop x of
      // 5 with an offset of 100 is stored as 105.
      for (Eigen::Index a = 0; a < 3; ++a)
        locations(jj, a) = points(rows[j], a) + offset(a);
      values(jj) = intensities(rows[j]);
    }
    ZPunctum punctum;
    punctum.setVoxelIntensities(values);
    punctum.setVoxelLocations(locations);
    // Called after both voxel lists are set, and before the values logged below are read.
    punctum.updateFromVoxelsList(confRadius);
    VORN_PUNCTA_LOG(INFO) << "        Punctum: " << punctum.x() << " " << punctum.y() << " " << punctum.z() << " "
                          << punctum.maxIntensity() << " " << punctum.volSize() << " " << punctum.meanIntensity();
    puncta.data.push_back(punctum);
  }
  // Voxels below the weight floor or without a group make the total smaller than n. This is only
  // logged; the puncta already appended stay.
  if (total != static_cast<std::uint64_t>(n))
    VORN_PUNCTA_LOG(ERROR) << "voxel number doesn't match";
}

}  // namespace vorn
