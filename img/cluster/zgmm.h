// Gaussian mixture with full covariances over the rows of a matrix, optionally with one weight per
// point, fitted by expectation-maximisation from a k-means start.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <glog/logging.h>
#include <tbb/parallel_for.h>

#include "img/cluster/zeigenutils.h"
#include "img/cluster/zkmeans.h"

namespace vorn {

namespace detail {
// Eigen's vector exp clamps its argument at -709.78 and its vector log clamps subnormal inputs to
// the smallest normal double, so neither reaches the subnormal range or 0 (a far point would never
// get density 0). Entries near that range go through the scalar functions, the rest stay vectorised.
inline void expInPlace(Eigen::Ref<Eigen::ArrayXd> a)
{
  std::vector<std::pair<Eigen::Index, double>> low;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (a(i) < -700.0)
      low.emplace_back(i, a(i));
  }
  a = a.exp();
  for (const auto& [i, argument] : low)
    a(i) = std::exp(argument);
}

inline Eigen::ArrayXd logOf(const Eigen::ArrayXd& a)
{
  Eigen::ArrayXd result = a.log();
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (a(i) < std::numeric_limits<double>::min())
      result(i) = std::log(a(i));
  }
  return result;
}
}  // namespace detail

// A mixture of K Gaussians over N borrowed points of dimension D (and borrowed weights), which must
// outlive the object. Points whose weight is below 2.220446049250313e-13 are dropped first. Data
// that hold at most K distinct points are not fitted: they become one class per distinct point.
// A class whose mixing weight falls below machine epsilon is removed, so K can only fall. Nothing
// is thrown: invalid data are logged at ERROR when the object is built and fit returns -1.
class ZGMM
{
public:
  using Matrix = Eigen::MatrixXd;
  using Vector = Eigen::VectorXd;
  using Labels = std::vector<std::int32_t>;

  // verbose: 0 silent, 1 every iteration and the result, 2 the result only.
  ZGMM(const Matrix& data, const Vector& weights, std::uint64_t nclasses, const ZTermCriteria& termCriteria,
       std::int32_t verbose);
  ZGMM(const Matrix& data, std::uint64_t nclasses, const ZTermCriteria& termCriteria, std::int32_t verbose);

  // The data and weights are borrowed: temporaries would dangle.
  ZGMM(Matrix&&, const Vector&, std::uint64_t, const ZTermCriteria&, std::int32_t) = delete;
  ZGMM(const Matrix&, Vector&&, std::uint64_t, const ZTermCriteria&, std::int32_t) = delete;
  ZGMM(Matrix&&, Vector&&, std::uint64_t, const ZTermCriteria&, std::int32_t) = delete;
  ZGMM(Matrix&&, std::uint64_t, const ZTermCriteria&, std::int32_t) = delete;
  ZGMM(const ZGMM&) = delete;
  ZGMM& operator=(const ZGMM&) = delete;

  // Fits from a new k-means start with the current K and returns the final negative
  // log-likelihood (+inf when some point has density 0 under every class), or -1.0 when the data
  // are not enough (nothing changes then).
  double fit();

  void setVerbose(std::int32_t verbose) { m_verbose = verbose; }
  std::uint64_t numClasses() const { return m_nclasses; }
  // Mixing weights. For data with at most K distinct points: each distinct point's share of the
  // total weight of the points nearest to it.
  Vector weights() const { return m_weights; }
  Matrix means() const { return m_means; }
  std::vector<Matrix> covariances() const { return m_covs; }
  // The weights of the points in use (after the weight floor); 1 for every point without weights.
  Vector pointWeights() const;
  // The most probable class of every point in use (the lower index among equals).
  Labels labels();
  // The rows of the data in use labelled k, in data order.
  Matrix classPoints(std::uint64_t k);

protected:
  bool checkData();
  void initialize();
  void initFromLabels();
  // N x K densities of every point under every class; a class whose covariance has no Cholesky
  // factor gives density 0.
  Matrix likelihoods() const;
  // Responsibilities from the densities into m_posterior; density receives each point's mixture
  // density (before points of density 0 get uniform responsibilities).
  void posterior(const Matrix& likelihood, Vector& density);
  double negativeLogLikelihood(const Vector& density) const;
  // E-step (densities and responsibilities); returns the negative log-likelihood.
  double expectation();
  void maximization();
  void removeEmptyClasses();

  const Matrix& data() const { return *m_pData; }

  std::uint64_t m_dim = 0;
  std::uint64_t m_nclasses = 0;
  bool m_checkCovars = true;
  Vector m_weights;
  Matrix m_means;
  Labels m_labels;
  std::vector<Matrix> m_covs;
  Matrix m_posterior;
  ZTermCriteria m_termCriteria;
  std::int32_t m_verbose = 0;
  bool m_useWeights = false;
  bool m_labelsOutdated = false;
  Matrix m_ownData;
  Vector m_ownWeights;
  const Matrix* m_pData = nullptr;
  const Vector* m_pWeights = nullptr;
  bool m_dataValid = false;
  Matrix m_candidates;
  Labels m_candidateLabels;
  ZDistanceEuclideanSquared<double> m_distance;

private:
  static constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  void prepare();
};

// ---------------------------------------------------------------------------------------------------

inline ZGMM::ZGMM(const Matrix& data, const Vector& weights, std::uint64_t nclasses, const ZTermCriteria& termCriteria,
                  std::int32_t verbose)
  : m_nclasses(nclasses)
  , m_termCriteria(termCriteria)
  , m_verbose(verbose)
  , m_useWeights(true)
  , m_pData(&data)
  , m_pWeights(&weights)
{
  if (detail::dropPointsBelowWeightFloor(data, weights, m_ownData, m_ownWeights)) {
    m_pData = &m_ownData;
    m_pWeights = &m_ownWeights;
  }
  prepare();
}

inline ZGMM::ZGMM(const Matrix& data, std::uint64_t nclasses, const ZTermCriteria& termCriteria, std::int32_t verbose)
  : m_nclasses(nclasses)
  , m_termCriteria(termCriteria)
  , m_verbose(verbose)
  , m_pData(&data)
{
  prepare();
}

inline void ZGMM::prepare()
{
  if (checkData()) {
    const auto k = static_cast<Eigen::Index>(m_nclasses);
    const auto d = static_cast<Eigen::Index>(m_dim);
    m_weights = Vector::Constant(k, 1.0 / static_cast<double>(m_nclasses));
    m_covs.assign(static_cast<std::size_t>(k), Matrix::Identity(d, d));
  }
}

inline bool ZGMM::checkData()
{
  const Matrix& samples = *m_pData;
  const Eigen::Index n = samples.rows();
  if (!detail::clusterInputUsable(m_nclasses, n, m_useWeights, m_useWeights ? m_pWeights->size() : 0) ||
      !detail::clusterDataFinite(samples, m_useWeights ? m_pWeights : nullptr)) {
    m_dataValid = false;
    m_nclasses = 0;
    return false;
  }
  m_dim = static_cast<std::uint64_t>(samples.cols());
  const Eigen::Index found =
    detail::collectDistinctPoints<ZDistanceEuclideanSquared<double>>(samples, m_nclasses, m_candidates);
  if (static_cast<std::uint64_t>(found) > m_nclasses) {
    m_dataValid = true;
    return true;
  }
  m_dataValid = false;
  m_nclasses = static_cast<std::uint64_t>(found);
  m_covs.assign(static_cast<std::size_t>(found), Matrix::Zero(samples.cols(), samples.cols()));
  Vector nearest;
  m_distance.nearest(samples, m_candidates, m_candidateLabels, nearest);
  m_means = m_candidates;
  m_labels = m_candidateLabels;
  // Each distinct point weighs what the points nearest to it weigh.
  m_weights = Vector::Zero(found);
  for (Eigen::Index i = 0; i < n; ++i)
    m_weights(m_candidateLabels[i]) += m_useWeights ? (*m_pWeights)(i) : 1.0;
  m_weights /= m_weights.sum();
  return false;
}

inline void ZGMM::initialize()
{
  const ZTermCriteria kmeansCriteria{2, 200, 1e-5};
  const auto k = m_nclasses;
  if (m_useWeights) {
    ZKmeans<double, double, ZDistanceEuclideanSquared<double>> kmeans(*m_pData, *m_pWeights, k, 10, kmeansCriteria);
    kmeans.m_verbose = m_verbose;
    kmeans.fit();
    m_means = kmeans.centroids();
    m_labels = kmeans.labels();
  } else {
    ZKmeans<double, float, ZDistanceEuclideanSquared<double>> kmeans(*m_pData, k, 10, kmeansCriteria);
    kmeans.m_verbose = m_verbose;
    kmeans.fit();
    m_means = kmeans.centroids();
    m_labels = kmeans.labels();
  }
  initFromLabels();
}

inline void ZGMM::initFromLabels()
{
  const Matrix& samples = *m_pData;
  const Eigen::Index n = samples.rows();
  const auto k = static_cast<Eigen::Index>(m_means.rows());
  const auto d = static_cast<Eigen::Index>(m_dim);
  std::vector<std::vector<Eigen::Index>> members(static_cast<std::size_t>(k));
  Vector classMass = Vector::Zero(k);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto label = m_labels[static_cast<std::size_t>(i)];
    members[static_cast<std::size_t>(label)].push_back(i);
    classMass(label) += m_useWeights ? (*m_pWeights)(i) : 1.0;
  }
  m_weights = classMass / classMass.sum();
  m_covs.assign(static_cast<std::size_t>(k), Matrix());
  for (Eigen::Index c = 0; c < k; ++c) {
    const auto& rows = members[static_cast<std::size_t>(c)];
    Matrix& cov = m_covs[static_cast<std::size_t>(c)];
    // A class without members weighs 0 and is removed by the first iteration; until then it
    // needs a covariance that factorises.
    if (rows.empty()) {
      cov = Matrix::Identity(d, d);
      continue;
    }
    const Matrix points = samples(rows, Eigen::all);
    if (m_useWeights) {
      const Vector w = (*m_pWeights)(rows);
      cov = weightedCovariance(points, w, true);
    } else {
      cov = covariance(points, true);
    }
    if (isZero(cov, kEpsilon) || matrixRank(cov, -1.0) < d)
      cov += Matrix::Identity(d, d);
  }
  m_nclasses = static_cast<std::uint64_t>(k);
}

inline ZGMM::Matrix ZGMM::likelihoods() const
{
  const Matrix& samples = *m_pData;
  const Eigen::Index n = samples.rows();
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const double norm = std::pow(6.283185307179586, 0.5 * static_cast<double>(m_dim));
  Matrix likelihood(n, k);
  // The classes are independent: each fills its own column.
  tbb::parallel_for(Eigen::Index(0), k, [&](Eigen::Index c) {
    const Eigen::LLT<Matrix> llt(m_covs[static_cast<std::size_t>(c)]);
    if (llt.info() != Eigen::Success) {
      likelihood.col(c).setZero();
      return;
    }
    // Rows of centred * C^-T are (C^-1 (x_n - mu))^T: one triangular solve for all points.
    Matrix centred = samples.rowwise() - m_means.row(c);
    llt.matrixU().solveInPlace<Eigen::OnTheRight>(centred);
    const double sqrtDet = llt.matrixLLT().diagonal().prod();
    auto density = likelihood.col(c).array();
    density = -0.5 * centred.rowwise().squaredNorm().array();
    detail::expInPlace(density);
    density /= norm * sqrtDet;
  });
  return likelihood;
}

inline void ZGMM::posterior(const Matrix& likelihood, Vector& density)
{
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  m_posterior = likelihood.array().rowwise() * m_weights.transpose().array();
  density = m_posterior.rowwise().sum();
  Vector sums = density;
  for (Eigen::Index i = 0; i < sums.size(); ++i) {
    if (sums(i) == 0.0) {
      LOG(WARNING) << "Some zero posterior probabilities";
      sums(i) = 1.0;
      m_posterior.row(i).setConstant(1.0 / static_cast<double>(k));
    }
  }
  m_posterior.array().colwise() /= sums.array();
  m_labelsOutdated = true;
}

inline double ZGMM::negativeLogLikelihood(const Vector& density) const
{
  const Eigen::Index n = density.size();
  const Eigen::ArrayXd logDensity = detail::logOf(density.array());
  const double logLikelihood = m_useWeights ? logDensity.matrix().dot(m_pWeights->head(n)) : logDensity.sum();
  return -logLikelihood;
}

inline double ZGMM::expectation()
{
  Vector density;
  posterior(likelihoods(), density);
  return negativeLogLikelihood(density);
}

inline void ZGMM::maximization()
{
  const Matrix& samples = *m_pData;
  const Eigen::Index n = samples.rows();
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const auto d = static_cast<Eigen::Index>(m_dim);
  // Weighted responsibilities w_n r_nk (the responsibilities themselves without weights).
  Matrix weighted;
  if (m_useWeights)
    weighted = m_posterior.array().colwise() * m_pWeights->head(n).array();
  const Matrix& resp = m_useWeights ? weighted : m_posterior;
  const Vector classMass = m_useWeights ? Vector(m_posterior.transpose() * m_pWeights->head(n))
                                        : Vector(m_posterior.colwise().sum().transpose());
  const double total = m_useWeights ? m_pWeights->head(n).sum() : static_cast<double>(n);
  m_weights = classMass / total;
  const Matrix sums = resp.transpose() * samples;
  // A class without responsibility keeps its mean and covariance (its weight of 0 removes it).
  for (Eigen::Index c = 0; c < k; ++c) {
    if (classMass(c) > 0.0)
      m_means.row(c) = sums.row(c) / classMass(c);
  }
  // The candidate covariances are independent; their checks and logs then go in class order.
  std::vector<Matrix> candidates(static_cast<std::size_t>(k));
  tbb::parallel_for(Eigen::Index(0), k, [&](Eigen::Index c) {
    if (!(classMass(c) > 0.0))
      return;
    const Matrix centred = samples.rowwise() - m_means.row(c);
    Matrix& candidate = candidates[static_cast<std::size_t>(c)];
    candidate = (centred.array().colwise() * resp.col(c).array()).matrix().transpose() * centred;
    candidate /= classMass(c);
  });
  for (Eigen::Index c = 0; c < k; ++c) {
    Matrix& candidate = candidates[static_cast<std::size_t>(c)];
    if (!(classMass(c) > 0.0))
      continue;
    if (m_checkCovars && (isZero(candidate, kEpsilon) || matrixRank(candidate, -1.0) < d)) {
      if (m_verbose == 1)
        LOG(INFO) << "GMM check covars is on, rank of covar low:\n" << candidate;
      continue;
    }
    m_covs[static_cast<std::size_t>(c)] = std::move(candidate);
  }
}

inline void ZGMM::removeEmptyClasses()
{
  std::vector<Eigen::Index> kept;
  for (Eigen::Index c = 0; c < m_weights.size(); ++c) {
    if (!(m_weights(c) < kEpsilon))
      kept.push_back(c);
  }
  if (kept.size() == static_cast<std::size_t>(m_weights.size()))
    return;
  std::vector<Matrix> covs;
  covs.reserve(kept.size());
  for (Eigen::Index c : kept)
    covs.push_back(std::move(m_covs[static_cast<std::size_t>(c)]));
  m_covs = std::move(covs);
  m_weights = Vector(m_weights(kept));
  m_means = Matrix(m_means(kept, Eigen::all));
  if (m_posterior.cols() == static_cast<Eigen::Index>(m_nclasses))
    m_posterior = Matrix(m_posterior(Eigen::all, kept));
  m_nclasses = kept.size();
  m_labelsOutdated = true;
}

inline double ZGMM::fit()
{
  const bool verbose = m_verbose == 1 || m_verbose == 2;
  if (!m_dataValid) {
    if (verbose) {
      LOG(INFO) << "GMM Data is not enough";
      LOG(INFO) << "GMM Final Centroids:\n" << m_means;
      LOG(INFO) << "GMM Final Loglikelihood: -1";
    }
    return -1.0;
  }
  initialize();
  std::uint64_t iteration = 0;
  double change = std::numeric_limits<double>::max();
  double previous = std::numeric_limits<double>::infinity();
  const bool measuresChange = m_termCriteria.type == 1 || m_termCriteria.type == 2;
  while (!m_termCriteria.shouldStop(iteration, change)) {
    removeEmptyClasses();
    const double value = expectation();
    if (m_verbose == 1) {
      LOG(INFO) << "GMM Iter: " << iteration << " Negative Loglikelihood: " << value;
      LOG(INFO) << "GMM Centroids:\n" << m_means;
    }
    if (measuresChange) {
      // The absolute change of the negative log-likelihood, not a relative one.
      change = std::abs(value - previous);
      if (m_termCriteria.shouldStop(iteration, change)) {
        if (verbose) {
          LOG(INFO) << "GMM Final Centroids:\n" << m_means;
          LOG(INFO) << "GMM Final Negative Loglikelihood: " << value;
        }
        return value;
      }
      previous = value;
    }
    maximization();
    ++iteration;
  }
  const double value = expectation();
  if (verbose) {
    if (iteration >= m_termCriteria.maxIterations)
      LOG(INFO) << "GMM maximum number of iterations (" << m_termCriteria.maxIterations << ") has been exceeded.";
    LOG(INFO) << "GMM Final Centroids:\n" << m_means;
    LOG(INFO) << "GMM Final Negative Loglikelihood: " << value;
  }
  return value;
}

inline ZGMM::Vector ZGMM::pointWeights() const
{
  const Eigen::Index n = m_pData->rows();
  if (!m_useWeights)
    return Vector::Ones(n);
  return m_pWeights->head(std::min(n, m_pWeights->size()));
}

inline ZGMM::Labels ZGMM::labels()
{
  if (m_labelsOutdated) {
    for (std::size_t i = 0; i < m_labels.size(); ++i) {
      const auto row = m_posterior.row(static_cast<Eigen::Index>(i));
      Eigen::Index best = 0;
      for (Eigen::Index c = 1; c < row.size(); ++c) {
        if (row(c) > row(best))
          best = c;
      }
      m_labels[i] = static_cast<std::int32_t>(best);
    }
    m_labelsOutdated = false;
  }
  return m_labels;
}

inline ZGMM::Matrix ZGMM::classPoints(std::uint64_t k)
{
  const Labels current = labels();
  std::vector<Eigen::Index> rows;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i] >= 0 && static_cast<std::uint64_t>(current[i]) == k)
      rows.push_back(static_cast<Eigen::Index>(i));
  }
  return (*m_pData)(rows, Eigen::all);
}

}  // namespace vorn
