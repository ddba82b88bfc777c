/*
 * Builds, measures, merges and splits puncta. The voxel lists are the source and the summary in
 * m_s is derived from them, but the setters do not keep the two in step: after new voxels,
 * updateFromVoxelsList has to run. Merging and splitting by voxels assemble new lists and then
 * measure them. Without voxels a merge works on summaries: the centre is multiplied by volSize,
 * addSummary adds the others, and finishSummaryMerge divides again. Voxel storage is replaced
 * here, not edited in place, so snapshots that share it keep their values.
 */
#include "img/puncta/zpunctum.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/statistics/univariate_statistics.hpp>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/cluster/zeigenutils.h"
#include "img/cluster/zgmm.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"

namespace vorn {

namespace {

// The larger of a and b; b unless a is greater (so a NaN in a gives b).
double larger(double a, double b)
{
  return a > b ? a : b;
}

}  // namespace

ZPunctum::ZPunctum(double x, double y, double z, double r)
{
  m_s.x = x;
  m_s.y = y;
  m_s.z = z;
  // Truncated toward zero; a negative or NaN radius gives 0 rather than undefined behaviour.
  m_s.volSize = truncatingSaturateCast<std::uint64_t>(r * kBallVolumeFactor * r * r);
  setRadius(r);
  // Uses the truncated volume: radius 2 gives 33.51, so volSize 33 and mass 33 * 255 = 8415, the
  // same figures as the defaults of Summary.
  m_s.mass = static_cast<double>(m_s.volSize) * 255.0;
}

ZPunctum::ZPunctum(const Locations& voxelLocations, const Intensities& voxelIntensities)
{
  setVoxelLocations(voxelLocations);
  setVoxelIntensities(voxelIntensities);
  updateFromVoxelsList(0.95);
}

void ZPunctum::setRadius(double r)
{
  m_s.radius = r;
  m_s.radiiXYZ = {r, r, r};
  m_s.hasRadiiXYZ = false;
}

void ZPunctum::setVoxelLocations(const Locations& locations)
{
  // An empty matrix passes with any column count, because a default-constructed one is 0 x 0.
  VORN_CHECK(locations.cols() == 3 || locations.rows() == 0, "voxel locations need the three columns x, y, z");
  m_voxelLocations.replace(locations);
}

bool ZPunctum::containsSignal() const
{
  return voxelLocations().rows() > 0 && voxelIntensities().size() == voxelLocations().rows();
}

void ZPunctum::checkVoxelCounts() const
{
  if (voxelIntensities().size() != voxelLocations().rows()) [[unlikely]]
    detail::checkFailed(
      "m_voxelIntensities.size() == m_voxelLocations.rows()",
      fmt::format("({} intensities, {} location rows)", voxelIntensities().size(), voxelLocations().rows()), __FILE__,
      __LINE__);
}

// Also discards separate radii along x, y and z, since it ends up in setRadius.
void ZPunctum::updateFromVoxelsList(double conf)
{
  checkVoxelCounts();
  const Locations& locations = voxelLocations();
  const Intensities& intensities = voxelIntensities();
  const Eigen::Index n = locations.rows();
  if (n < 1) {
    LOG(ERROR) << "Zero element in voxel list.";
    return;
  }
  // Before anything changes: a bad confidence leaves the punctum as it was.
  const double quantile = n == 1 ? 0.0 : boost::math::quantile(boost::math::chi_squared(3.0), conf);

  m_s.volSize = static_cast<std::uint64_t>(n);
  m_s.mass = intensities.sum();
  const auto moments = boost::math::statistics::first_four_moments(intensities.begin(), intensities.end());
  const double count = static_cast<double>(n);
  m_s.meanIntensity = std::get<0>(moments);
  // The routine gives M2 / n; the sample variance is M2 / (n - 1) (0 / 0 for one voxel).
  m_s.sDevOfIntensity = std::get<1>(moments) * count / (count - 1.0);
  m_s.maxIntensity = intensities.maxCoeff();

  const Eigen::MatrixXd points = locations.cast<double>();
  const Eigen::Vector3d centre = weightedMean(points, intensities);
  m_s.x = centre(0);
  m_s.y = centre(1);
  m_s.z = centre(2);
  const Eigen::MatrixXd c = weightedCovariance(points, intensities, false);

  // The eigenvalue sum of C is its trace; the divisor stays 3 also for planar puncta.
  setRadius(n == 1 ? 0.5 : std::sqrt(quantile) * std::sqrt(c.trace() / 3.0));

  // So few voxels get the fixed score 1 instead of a fitted correlation.
  if (m_s.volSize < 5) {
    m_s.score = 1.0;
    return;
  }
  // The correlation of the intensities with exp(-d'Cd / 2): C itself, not its inverse.
  const Eigen::MatrixXd d = points.rowwise() - centre.transpose();
  Eigen::MatrixXd pair(n, 2);
  pair.col(0) = intensities;
  // Multiplying d * c by d element by element and summing each row gives one quadratic form per
  // voxel, without building an n x n matrix.
  pair.col(1) = (-0.5 * ((d * c).cwiseProduct(d)).rowwise().sum()).array().exp().matrix();
  const Eigen::MatrixXd cov = covariance(pair, false);
  double r = cov(0, 1) / std::sqrt(cov(0, 0) * cov(1, 1));
  // Rounding can push a correlation slightly past 1 in size; 1.0000000002 becomes 1.
  if (std::abs(r) > 1.0)
    r = r > 0.0 ? 1.0 : -1.0;
  m_s.score = r;
}

// Needs one intensity per location row in this punctum and in the others, as the row count sizes
// both copies; the callers test containsSignal first.
void ZPunctum::appendVoxels(const std::vector<const ZPunctum*>& others)
{
  Eigen::Index rows = voxelLocations().rows();
  for (const ZPunctum* other : others)
    rows += other->voxelLocations().rows();
  Locations locations(rows, 3);
  Intensities intensities(rows);
  Eigen::Index at = 0;
  auto append = [&](const ZPunctum& p) {
    const Eigen::Index n = p.voxelLocations().rows();
    locations.middleRows(at, n) = p.voxelLocations();
    intensities.segment(at, n) = p.voxelIntensities();
    at += n;
  };
  append(*this);
  for (const ZPunctum* other : others)
    append(*other);
  // Replaced only after all copying is done, because the sources include this punctum's own lists.
  m_voxelLocations.replace(std::move(locations));
  m_voxelIntensities.replace(std::move(intensities));
}

// Expects x, y and z to be multiplied by this punctum's volSize already; finishSummaryMerge must
// follow to turn the sums back into a centre.
void ZPunctum::addSummary(const ZPunctum& other)
{
  m_s.volSize += other.m_s.volSize;
  m_s.sDevOfIntensity = larger(m_s.sDevOfIntensity, other.m_s.sDevOfIntensity);
  const double v = static_cast<double>(other.m_s.volSize);
  m_s.x += v * other.m_s.x;
  m_s.y += v * other.m_s.y;
  m_s.z += v * other.m_s.z;
  m_s.maxIntensity = larger(m_s.maxIntensity, other.m_s.maxIntensity);
  m_s.mass += other.m_s.mass;
}

// Volume 10 at x = 1 merged with volume 30 at x = 5 arrives here as x = 10 + 150 = 160 and volSize
// 40, which gives x = 4.
void ZPunctum::finishSummaryMerge()
{
  const double v = static_cast<double>(m_s.volSize);
  m_s.x /= v;
  m_s.y /= v;
  m_s.z /= v;
  m_s.meanIntensity = m_s.mass / v;
  m_s.score = 1.0;
  setRadiusFromVolume();
}

// Inverts the ball volume: volSize 33 gives the cube root of 7.88, a radius of about 1.99.
void ZPunctum::setRadiusFromVolume()
{
  setRadius(std::cbrt(static_cast<double>(m_s.volSize) / kBallVolumeFactor));
}

void ZPunctum::mergeWith(const ZPunctum& other, double conf)
{
  if (containsSignal()) {
    if (!other.containsSignal())
      return;
    // The work is done on a snapshot, so an exception, for instance from a bad conf, leaves this
    // punctum as it was.
    ZPunctum merged = snapshot();
    merged.appendVoxels({&other});
    merged.updateFromVoxelsList(conf);
    *this = std::move(merged);
    return;
  }
  const double v = static_cast<double>(m_s.volSize);
  m_s.x *= v;
  m_s.y *= v;
  m_s.z *= v;
  addSummary(other);
  finishSummaryMerge();
}

ZPunctum ZPunctum::merge(const std::vector<ZPunctum>& punctumList, double conf)
{
  VORN_CHECK(!punctumList.empty(), "merge needs at least one punctum");
  // The result keeps the texts and colour of the first punctum in the list.
  ZPunctum result = punctumList.front().snapshot();
  const bool allSignal =
    std::all_of(punctumList.begin(), punctumList.end(), [](const ZPunctum& p) { return p.containsSignal(); });
  if (allSignal) {
    std::vector<const ZPunctum*> others;
    for (auto it = std::next(punctumList.begin()); it != punctumList.end(); ++it)
      others.push_back(&*it);
    result.appendVoxels(others);
    result.updateFromVoxelsList(conf);
    return result;
  }
  // A single punctum without signal is enough to drop the voxels, as those left would not cover
  // the whole merged punctum. The first punctum keeps its own lists, since replace only detaches
  // the result.
  result.m_voxelLocations.replace(Locations());
  result.m_voxelIntensities.replace(Intensities());
  const double v = static_cast<double>(result.m_s.volSize);
  result.m_s.x *= v;
  result.m_s.y *= v;
  result.m_s.z *= v;
  for (auto it = std::next(punctumList.begin()); it != punctumList.end(); ++it)
    result.addSummary(*it);
  result.finishSummaryMerge();
  return result;
}

std::vector<ZPunctum> ZPunctum::split(std::uint64_t num, double conf) const
{
  std::vector<ZPunctum> result;
  if (!containsSignal())
    return result;
  // The mixture borrows both: they outlive it.
  const Eigen::MatrixXd points = voxelLocations().cast<double>();
  const Eigen::VectorXd weights = voxelIntensities();
  ZGMM gmm(points, weights, num, ZTermCriteria{}, 0);
  gmm.fit();
  const ZGMM::Labels labels = gmm.labels();
  const Eigen::VectorXd kept = gmm.pointWeights();
  // Goes by the class count of the mixture, not by num.
  for (std::uint64_t j = 0; j < gmm.numClasses(); ++j) {
    // Starting from a snapshot gives each part the texts and colour of this punctum; its voxels
    // and measurements are replaced below.
    ZPunctum part = snapshot();
    const Eigen::MatrixXd classPoints = gmm.classPoints(j);
    std::vector<double> intensities;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == static_cast<std::int32_t>(j))
        intensities.push_back(kept(static_cast<Eigen::Index>(i)));
    }
    // The intensities are gathered by label and the rows come from the mixture, so their counts
    // are compared before they are paired.
    VORN_CHECK(static_cast<Eigen::Index>(intensities.size()) == classPoints.rows());
    part.setVoxelLocations(classPoints.cast<std::int32_t>());
    part.setVoxelIntensities(Eigen::Map<const Intensities>(intensities.data(), classPoints.rows()));
    part.updateFromVoxelsList(conf);
    result.push_back(std::move(part));
  }
  return result;
}

ZPunctum ZPunctum::snapshot() const
{
  ZPunctum copy;
  copy.name = name;
  copy.comment = comment;
  copy.property1 = property1;
  copy.property2 = property2;
  copy.property3 = property3;
  copy.m_s = m_s;
  // Only the pointer is shared. A later setter on either punctum installs new storage and leaves
  // the other's voxels alone, whereas an ordinary copy of a ZPunctum duplicates them.
  copy.m_voxelLocations.share(m_voxelLocations);
  copy.m_voxelIntensities.share(m_voxelIntensities);
  return copy;
}

ZPuncta ZPuncta::snapshot() const
{
  ZPuncta copy;
  // Each temporary snapshot is moved into the list, which preserves the sharing; copying it would
  // duplicate the voxels.
  for (const ZPunctum& p : data)
    copy.data.push_back(p.snapshot());
  return copy;
}

}  // namespace vorn
