// Variational Bayesian Gaussian mixture over the rows of a matrix, optionally with one weight per
// point: a Dirichlet prior on the mixing weights and a Gauss-Wishart prior on every class's mean and
// precision, fitted by variational EM from Gaussian-mixture starts, the best of several attempts kept.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <Eigen/Core>
#include <Eigen/LU>
#include <glog/logging.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_group.h>

#include "img/cluster/zeigenutils.h"
#include "img/cluster/zgmm.h"
#include "img/core/zexception.h"

namespace vorn {

// ln Gamma_d(a) = d(d - 1)/4 ln(pi) + sum_{j=1..d} lnGamma(a + (1 - j)/2).
inline double multivariateLgamma(double d, double a)
{
  double sum = d * (d - 1.0) / 4.0 * std::log(3.141592653589793);
  for (double j = 1.0; j <= d; j += 1.0)
    sum += boost::math::lgamma(a + (1.0 - j) / 2.0);
  return sum;
}

// One set of variational parameters (the prior, an attempt or the result). A new record is empty,
// with logC 0, the lowest lower bound and iteration 0.
struct ZVBGMMModel
{
  Eigen::VectorXd alpha;
  Eigen::VectorXd beta;
  std::vector<Eigen::MatrixXd> W;
  std::vector<Eigen::MatrixXd> Winv;
  Eigen::VectorXd nu;
  Eigen::MatrixXd m;
  Eigen::VectorXd expLogPi;
  Eigen::VectorXd expLogDetLambda;
  Eigen::VectorXd logB;
  Eigen::VectorXd entropy;
  double logC = 0.0;
  Eigen::MatrixXd resp;
  Eigen::MatrixXd logResp;
  double lowerBound = std::numeric_limits<double>::lowest();
  std::uint64_t iterations = 0;

  // Exchanges the contents; no coefficient is copied.
  void swap(ZVBGMMModel& other) noexcept
  {
    alpha.swap(other.alpha);
    beta.swap(other.beta);
    W.swap(other.W);
    Winv.swap(other.Winv);
    nu.swap(other.nu);
    m.swap(other.m);
    expLogPi.swap(other.expLogPi);
    expLogDetLambda.swap(other.expLogDetLambda);
    logB.swap(other.logB);
    entropy.swap(other.entropy);
    std::swap(logC, other.logC);
    resp.swap(other.resp);
    logResp.swap(other.logResp);
    std::swap(lowerBound, other.lowerBound);
    std::swap(iterations, other.iterations);
  }
};

class ZVBGMM;

// The body of the parallel reduction over the attempts: keeps the attempt with the strictly highest
// lower bound, so among equal bounds the lower attempt index stays.
template <class T = double, class T2 = double>
struct _ZVBGMMReduce
{
  const ZVBGMM* m_vbgmm = nullptr;
  ZVBGMMModel m_best;

  explicit _ZVBGMMReduce(const ZVBGMM* vbgmm)
    : m_vbgmm(vbgmm)
  {
  }
  _ZVBGMMReduce(_ZVBGMMReduce& other, tbb::split)
    : m_vbgmm(other.m_vbgmm)
  {
  }
  void operator()(const tbb::blocked_range<std::uint64_t>& range);
  void join(_ZVBGMMReduce& rhs)
  {
    if (tbb::is_current_task_group_canceling())
      return;
    if (rhs.m_best.lowerBound > m_best.lowerBound)
      m_best.swap(rhs.m_best);
  }
};

// A mixture of at most K Gaussian classes over N borrowed points of dimension D (and borrowed
// weights), which must outlive the object. Points whose weight is below 2.220446049250313e-13 are
// dropped first; K is lowered to the number of distinct points. The priors: Dirichlet concentration
// alpha0 for every class, prior means m0 (K x D, or empty for zeros), mean precision 1, Wishart
// scale 200 I and 20 degrees of freedom. Classes that the best attempt leaves without points are
// dropped from the result. Nothing is thrown for the data: invalid data are logged at ERROR when
// the object is built and fit returns -1.
class ZVBGMM
{
public:
  using Matrix = Eigen::MatrixXd;
  using Vector = Eigen::VectorXd;
  using Labels = std::vector<std::int32_t>;

  ZVBGMM(const Matrix& data, const Vector& weights, std::uint64_t nclasses, std::uint64_t attempts, const Matrix& m0,
         double alpha0, const ZTermCriteria& termCriteria);
  ZVBGMM(const Matrix& data, std::uint64_t nclasses, std::uint64_t attempts, const Matrix& m0, double alpha0,
         const ZTermCriteria& termCriteria);

  // The data and weights are borrowed: temporaries would dangle.
  ZVBGMM(Matrix&&, const Vector&, std::uint64_t, std::uint64_t, const Matrix&, double, const ZTermCriteria&) = delete;
  ZVBGMM(const Matrix&, Vector&&, std::uint64_t, std::uint64_t, const Matrix&, double, const ZTermCriteria&) = delete;
  ZVBGMM(Matrix&&, Vector&&, std::uint64_t, std::uint64_t, const Matrix&, double, const ZTermCriteria&) = delete;
  ZVBGMM(Matrix&&, std::uint64_t, std::uint64_t, const Matrix&, double, const ZTermCriteria&) = delete;
  ZVBGMM(const ZVBGMM&) = delete;
  ZVBGMM& operator=(const ZVBGMM&) = delete;

  // Runs every attempt (as parallel tasks when parallel is set and there is more than one), keeps
  // the one with the highest final lower bound as the result and returns that bound; the lowest
  // double when no attempt ran, -1.0 when the data are not valid.
  double fit(bool parallel);

  // verbose: 1 every iteration and the result, 2 the result only, else nothing.
  void setVerbose(std::int32_t verbose) { m_verbose = verbose; }
  // Every later attempt starts from these class weights (fractions of the total weight), K x D
  // means and K D x D covariances instead of a Gaussian mixture. Throws ZException for shapes that
  // do not fit the mixture.
  void setInitialParameters(const Vector& weights, const Matrix& means, const std::vector<Matrix>& covs);

  std::uint64_t numClasses() const { return static_cast<std::uint64_t>(m_result.m.rows()); }
  Matrix means() const { return m_result.m; }
  // The most probable result class of every point in use (the lower index among equals); -1 for
  // every point when no class survived.
  Labels labels() const { return m_labels; }
  // The expected covariance Winv_k / (nu_k - D - 1) of result class k (not finite for nu_k <= D + 1).
  // Throws ZException for k >= numClasses().
  Matrix covariance(std::uint64_t k) const;

protected:
  template <class, class>
  friend struct _ZVBGMMReduce;

  struct Statistics
  {
    Vector N;
    Matrix xbar;
    std::vector<Matrix> S;
  };

  bool checkData();
  bool initPriors(std::uint64_t requestedClasses);
  void setParameters(Vector alpha, Vector beta, Matrix m, Vector nu, std::vector<Matrix> list, bool listIsInverse,
                     ZVBGMMModel& model) const;
  void initFromGMM(ZVBGMMModel& model) const;
  void initFromParameters(ZVBGMMModel& model) const;
  void startAttempt(ZVBGMMModel& model) const;
  Vector eStep(ZVBGMMModel& model) const;
  Statistics statistics(const ZVBGMMModel& model) const;
  double computeLowerBound(const ZVBGMMModel& model, const Statistics& stats) const;
  void mStep(const Vector& N, const Matrix& xbar, const std::vector<Matrix>& S, ZVBGMMModel& model) const;
  // Iterates an started model until the criteria stop it, from the previous bound `previous`; calls
  // onIteration(t, L) after every stop test; returns the last iteration index and its bound.
  template <class OnIteration>
  std::pair<std::uint64_t, double> iterate(ZVBGMMModel& model, double previous, OnIteration&& onIteration) const;
  void runAttempt(ZVBGMMModel& model) const;
  void storeResult(const ZVBGMMModel& model);

  double totalWeight() const;
  Eigen::Index numPoints() const { return m_pData->rows(); }

  ZVBGMMModel m_prior;
  ZVBGMMModel m_model;
  ZVBGMMModel m_result;
  std::uint64_t m_dim = 0;
  std::uint64_t m_nclasses = 0;
  std::uint64_t m_attempts = 0;
  Matrix m_m0;
  double m_alpha0 = 0.0;
  Labels m_labels;
  Matrix m_responsibilities;
  ZTermCriteria m_termCriteria;
  std::int32_t m_verbose = 0;
  bool m_useWeights = false;
  Matrix m_ownData;
  Vector m_ownWeights;
  const Matrix* m_pData = nullptr;
  const Vector* m_pWeights = nullptr;
  bool m_dataValid = false;
  bool m_initFromParameters = false;
  Vector m_initWeights;
  Matrix m_initMeans;
  std::vector<Matrix> m_initCovs;

private:
  static constexpr double kLowest = std::numeric_limits<double>::lowest();
  static constexpr double kTwoPi = 6.283185307179586;
  void construct();
};

// ---------------------------------------------------------------------------------------------------

template <class T, class T2>
void _ZVBGMMReduce<T, T2>::operator()(const tbb::blocked_range<std::uint64_t>& range)
{
  for (std::uint64_t a = range.begin(); a != range.end(); ++a) {
    ZVBGMMModel attempt;
    m_vbgmm->runAttempt(attempt);
    if (attempt.lowerBound > m_best.lowerBound)
      m_best.swap(attempt);
  }
}

inline ZVBGMM::ZVBGMM(const Matrix& data, const Vector& weights, std::uint64_t nclasses, std::uint64_t attempts,
                      const Matrix& m0, double alpha0, const ZTermCriteria& termCriteria)
  : m_nclasses(nclasses)
  , m_attempts(attempts)
  , m_m0(m0)
  , m_alpha0(alpha0)
  , m_termCriteria(termCriteria)
  , m_useWeights(true)
  , m_pData(&data)
  , m_pWeights(&weights)
{
  if (detail::dropPointsBelowWeightFloor(data, weights, m_ownData, m_ownWeights)) {
    m_pData = &m_ownData;
    m_pWeights = &m_ownWeights;
  }
  construct();
}

inline ZVBGMM::ZVBGMM(const Matrix& data, std::uint64_t nclasses, std::uint64_t attempts, const Matrix& m0,
                      double alpha0, const ZTermCriteria& termCriteria)
  : m_nclasses(nclasses)
  , m_attempts(attempts)
  , m_m0(m0)
  , m_alpha0(alpha0)
  , m_termCriteria(termCriteria)
  , m_pData(&data)
{
  construct();
}

inline void ZVBGMM::construct()
{
  const std::uint64_t requested = m_nclasses;
  if (checkData() && !initPriors(requested)) {
    m_dataValid = false;
    m_nclasses = 0;
  }
}

inline bool ZVBGMM::checkData()
{
  m_dataValid = true;
  const Matrix& x = *m_pData;
  if (!detail::clusterInputUsable(m_nclasses, x.rows(), m_useWeights, m_useWeights ? m_pWeights->size() : 0,
                                  "number of initial class or number of data points is 0") ||
      !detail::clusterDataFinite(x, m_useWeights ? m_pWeights : nullptr)) {
    m_nclasses = 0;
    m_dataValid = false;
    return false;
  }
  // Distinct rows (within 1e-12 in every coordinate), counted until there are more than K.
  std::set<Vector, ZVectorLess> distinct;
  std::uint64_t count = 0;
  Eigen::Index i = 0;
  for (; i < x.rows() && count <= m_nclasses; ++i) {
    if (distinct.insert(x.row(i).transpose()).second)
      ++count;
  }
  if (i == x.rows() && count <= m_nclasses)
    m_nclasses = count;
  return true;
}

inline bool ZVBGMM::initPriors(std::uint64_t requestedClasses)
{
  m_dim = static_cast<std::uint64_t>(m_pData->cols());
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const auto d = static_cast<Eigen::Index>(m_dim);
  if (m_m0.size() > 0) {
    // A caller's m0 of the K it asked for, when the data hold fewer distinct rows: its first rows.
    if (m_m0.cols() == d && m_m0.rows() == static_cast<Eigen::Index>(requestedClasses) && k < m_m0.rows())
      m_m0.conservativeResize(k, d);
    if (m_m0.cols() != d || m_m0.rows() != k) {
      LOG(ERROR) << "Check failed: m_m0.cols() == m_pData->cols() && m_m0.rows() == static_cast<int>(m_nclasses) "
                 << "(prior means " << m_m0.rows() << " x " << m_m0.cols() << ", data " << m_pData->rows() << " x " << d
                 << ", " << k << " classes)";
      return false;
    }
  } else {
    m_m0 = Matrix::Zero(k, d);
  }
  setParameters(Vector::Constant(k, 1.0 * m_alpha0), Vector::Constant(k, 1.0), m_m0, Vector::Constant(k, 20.0),
                std::vector<Matrix>(static_cast<std::size_t>(k), 200.0 * Matrix::Identity(d, d)), false, m_prior);
  return true;
}

inline void ZVBGMM::setParameters(Vector alpha, Vector beta, Matrix m, Vector nu, std::vector<Matrix> list,
                                  bool listIsInverse, ZVBGMMModel& model) const
{
  using boost::math::digamma;
  using boost::math::lgamma;
  model.alpha = std::move(alpha);
  model.beta = std::move(beta);
  model.m = std::move(m);
  model.nu = std::move(nu);
  std::vector<Matrix> inverses;
  inverses.reserve(list.size());
  for (const Matrix& a : list)
    inverses.push_back(a.partialPivLu().inverse());
  if (listIsInverse) {
    model.Winv = std::move(list);
    model.W = std::move(inverses);
  } else {
    model.W = std::move(list);
    model.Winv = std::move(inverses);
  }
  const Eigen::Index k = model.alpha.size();
  const double d = static_cast<double>(m_dim);
  const double alphaSum = model.alpha.sum();
  const double digammaSum = digamma(alphaSum);
  model.expLogPi.resize(k);
  double logC = lgamma(alphaSum);
  for (Eigen::Index c = 0; c < k; ++c) {
    model.expLogPi(c) = digamma(model.alpha(c)) - digammaSum;
    logC -= lgamma(model.alpha(c));
  }
  model.logC = logC;
  model.expLogDetLambda.resize(k);
  model.logB.resize(k);
  model.entropy.resize(k);
  for (Eigen::Index c = 0; c < k; ++c) {
    const double nu = model.nu(c);
    const double ld = logdet(model.W[static_cast<std::size_t>(c)]);
    double sum = 0.0;
    for (double i = 1.0; i <= d; i += 1.0)
      sum += digamma((nu + 1.0 - i) / 2.0);
    model.expLogDetLambda(c) = sum + d * std::log(2.0) + ld;
    model.logB(c) = -(nu / 2.0) * ld - (nu * d / 2.0) * std::log(2.0) - multivariateLgamma(d, nu / 2.0);
    model.entropy(c) = -model.logB(c) - ((nu - d - 1.0) / 2.0) * model.expLogDetLambda(c) + nu * d / 2.0;
  }
}

inline double ZVBGMM::totalWeight() const
{
  return m_useWeights ? m_pWeights->head(numPoints()).sum() : static_cast<double>(numPoints());
}

inline void ZVBGMM::initFromGMM(ZVBGMMModel& model) const
{
  const ZTermCriteria criteria{2, 200, 1e-5};
  std::optional<ZGMM> gmm;
  if (m_useWeights)
    gmm.emplace(*m_pData, *m_pWeights, m_nclasses, criteria, 0);
  else
    gmm.emplace(*m_pData, m_nclasses, criteria, 0);
  gmm->setVerbose(m_verbose);
  (void)gmm->fit();
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const auto d = static_cast<Eigen::Index>(m_dim);
  const auto kg = static_cast<Eigen::Index>(std::min(gmm->numClasses(), m_nclasses));
  // A degenerate mixture (at most K distinct rows) reports each distinct row's share of the weight.
  Vector N = Vector::Zero(k);
  Matrix xbar = Matrix::Zero(k, d);
  std::vector<Matrix> S(static_cast<std::size_t>(k), Matrix::Zero(d, d));
  const Vector weights = gmm->weights();
  const Matrix means = gmm->means();
  std::vector<Matrix> covs = gmm->covariances();
  const double total = totalWeight();
  for (Eigen::Index c = 0; c < kg; ++c) {
    N(c) = weights(c) * total;
    xbar.row(c) = means.row(c);
    S[static_cast<std::size_t>(c)] = std::move(covs[static_cast<std::size_t>(c)]);
  }
  mStep(N, xbar, S, model);
}

inline void ZVBGMM::initFromParameters(ZVBGMMModel& model) const
{
  mStep(m_initWeights * totalWeight(), m_initMeans, m_initCovs, model);
}

inline void ZVBGMM::startAttempt(ZVBGMMModel& model) const
{
  if (m_initFromParameters)
    initFromParameters(model);
  else
    initFromGMM(model);
}

inline void ZVBGMM::setInitialParameters(const Vector& weights, const Matrix& means, const std::vector<Matrix>& covs)
{
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const auto d = static_cast<Eigen::Index>(m_dim);
  VORN_CHECK(weights.size() == k && means.rows() == k && means.cols() == d && covs.size() == m_nclasses,
             "initial parameters of another class count or dimension");
  for (const Matrix& cov : covs)
    VORN_CHECK(cov.rows() == d && cov.cols() == d, "initial covariance of another dimension");
  m_initWeights = weights;
  m_initMeans = means;
  m_initCovs = covs;
  m_initFromParameters = true;
}

inline ZVBGMM::Vector ZVBGMM::eStep(ZVBGMMModel& model) const
{
  const Matrix& x = *m_pData;
  const Eigen::Index n = x.rows();
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const double d = static_cast<double>(m_dim);
  Matrix& logRho = model.logResp;
  logRho.resize(n, k);
  // The classes are independent: each fills its own column.
  tbb::parallel_for(Eigen::Index(0), k, [&](Eigen::Index c) {
    const Matrix centred = x.rowwise() - model.m.row(c);
    const Matrix& w = model.W[static_cast<std::size_t>(c)];
    const Vector quadratic = (centred * w).cwiseProduct(centred).rowwise().sum();
    logRho.col(c).array() =
      model.expLogPi(c) + 0.5 * model.expLogDetLambda(c) - 0.5 * (d / model.beta(c) + model.nu(c) * quadratic.array());
  });
  // Row-wise log-sum-exp.
  const Vector peak = logRho.rowwise().maxCoeff();
  Vector logNorm = ((logRho.colwise() - peak).array().exp().rowwise().sum().log()).matrix() + peak;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (logNorm(i) == std::numeric_limits<double>::infinity())
      logNorm(i) = peak(i);
  }
  logRho.colwise() -= logNorm;
  model.resp = model.logResp;
  Eigen::Map<Eigen::ArrayXd> resp(model.resp.data(), model.resp.size());
  detail::expInPlace(resp);
  return logNorm;
}

inline ZVBGMM::Statistics ZVBGMM::statistics(const ZVBGMMModel& model) const
{
  const Matrix& x = *m_pData;
  const Eigen::Index n = x.rows();
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  Matrix weighted;
  if (m_useWeights)
    weighted = model.resp.array().colwise() * m_pWeights->head(n).array();
  const Matrix& wr = m_useWeights ? weighted : model.resp;
  Statistics stats;
  stats.N = wr.colwise().sum().transpose().array() + 1e-10;
  stats.xbar = (wr.transpose() * x).array().colwise() / stats.N.array();
  stats.S.resize(static_cast<std::size_t>(k));
  tbb::parallel_for(Eigen::Index(0), k, [&](Eigen::Index c) {
    const Matrix centred = x.rowwise() - stats.xbar.row(c);
    Matrix& s = stats.S[static_cast<std::size_t>(c)];
    s = (centred.array().colwise() * wr.col(c).array()).matrix().transpose() * centred;
    s /= stats.N(c);
  });
  return stats;
}

inline double ZVBGMM::computeLowerBound(const ZVBGMMModel& model, const Statistics& stats) const
{
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const double d = static_cast<double>(m_dim);
  const ZVBGMMModel& prior = m_prior;
  double likelihood = 0.0;      // E[ln p(X|Z, mu, Lambda)]
  double assignments = 0.0;     // E[ln p(Z|pi)]
  double meansPrior = 0.0;      // E[ln p(mu, Lambda)]
  double meansPosterior = 0.0;  // E[ln q(mu, Lambda)]
  for (Eigen::Index c = 0; c < k; ++c) {
    const auto ci = static_cast<std::size_t>(c);
    const Matrix& w = model.W[ci];
    const double nu = model.nu(c);
    const double beta = model.beta(c);
    const double eld = model.expLogDetLambda(c);
    const Vector dx = (stats.xbar.row(c) - model.m.row(c)).transpose();
    likelihood +=
      0.5 * stats.N(c) * (eld - d / beta - nu * (stats.S[ci] * w).trace() - nu * dx.dot(w * dx) - d * std::log(kTwoPi));
    assignments += stats.N(c) * model.expLogPi(c);
    const double beta0 = prior.beta(c);
    const Vector dm = (model.m.row(c) - prior.m.row(c)).transpose();
    meansPrior += 0.5 * (d * std::log(beta0 / kTwoPi) + eld - d * beta0 / beta - beta0 * nu * dm.dot(w * dm)) +
                  prior.logB(c) + 0.5 * (prior.nu(c) - d - 1.0) * eld - 0.5 * nu * (prior.Winv[ci] * w).trace();
    meansPosterior += 0.5 * eld + (d / 2.0) * std::log(beta / kTwoPi) - d / 2.0 - model.entropy(c);
  }
  const double weightsPrior = prior.logC + (m_alpha0 - 1.0) * model.expLogPi.sum();
  const Vector rowEntropy = model.resp.cwiseProduct(model.logResp).rowwise().sum();
  const double assignmentsPosterior = m_useWeights ? rowEntropy.dot(m_pWeights->head(numPoints())) : rowEntropy.sum();
  const double weightsPosterior = (model.alpha.array() - 1.0).matrix().dot(model.expLogPi) + model.logC;
  return likelihood + assignments + weightsPrior + meansPrior - assignmentsPosterior - weightsPosterior -
         meansPosterior;
}

inline void ZVBGMM::mStep(const Vector& N, const Matrix& xbar, const std::vector<Matrix>& S, ZVBGMMModel& model) const
{
  const auto k = static_cast<Eigen::Index>(m_nclasses);
  const ZVBGMMModel& prior = m_prior;
  Vector alpha = prior.alpha + N;
  Vector beta = prior.beta + N;
  Matrix m(k, static_cast<Eigen::Index>(m_dim));
  Vector nu(k);
  std::vector<Matrix> winv(static_cast<std::size_t>(k));
  for (Eigen::Index c = 0; c < k; ++c) {
    const auto ci = static_cast<std::size_t>(c);
    if (N(c) < 0.001) {
      m.row(c) = prior.m.row(c);
      winv[ci] = prior.Winv[ci];
      nu(c) = prior.nu(c);
      continue;
    }
    const double beta0 = prior.beta(c);
    m.row(c) = (N(c) * xbar.row(c) + beta0 * prior.m.row(c)) / beta(c);
    const Vector dx = (xbar.row(c) - prior.m.row(c)).transpose();
    winv[ci] = prior.Winv[ci] + N(c) * S[ci] + (beta0 * N(c) / (beta0 + N(c))) * (dx * dx.transpose());
    nu(c) = prior.nu(c) + N(c);
  }
  setParameters(std::move(alpha), std::move(beta), std::move(m), std::move(nu), std::move(winv), true, model);
}

template <class OnIteration>
std::pair<std::uint64_t, double> ZVBGMM::iterate(ZVBGMMModel& model, double previous, OnIteration&& onIteration) const
{
  for (std::uint64_t t = 0;; ++t) {
    (void)eStep(model);
    const Statistics stats = statistics(model);
    const double bound = computeLowerBound(model, stats);
    mStep(stats.N, stats.xbar, stats.S, model);
    const double change =
      std::abs(bound - previous) / ((std::abs(bound) + std::abs(previous) + 2.220446049250313e-16) * 0.5);
    if (t > 0 && bound - previous < -1.0)
      LOG(WARNING) << "Objective decreased! " << bound << " " << previous;
    const bool stop = m_termCriteria.shouldStop(t, change);
    onIteration(t, bound);
    previous = bound;
    if (stop)
      return {t, bound};
  }
}

inline void ZVBGMM::runAttempt(ZVBGMMModel& model) const
{
  ZVBGMMModel fresh;
  model.swap(fresh);
  startAttempt(model);
  const auto [last, bound] = iterate(model, model.lowerBound, [&](std::uint64_t t, double value) {
    model.lowerBound = value;
    if (m_verbose == 1)
      LOG(INFO) << "VBGMM Iter: " << t << " Loglikelihood: " << value;
  });
  (void)bound;
  model.iterations = last;
}

inline void ZVBGMM::storeResult(const ZVBGMMModel& model)
{
  const Eigen::Index n = model.resp.rows();
  const Eigen::Index k = model.resp.cols();
  std::vector<bool> winner(static_cast<std::size_t>(k), false);
  for (Eigen::Index i = 0; i < n; ++i) {
    Eigen::Index best = 0;
    model.resp.row(i).maxCoeff(&best);
    winner[static_cast<std::size_t>(best)] = true;
  }
  std::vector<Eigen::Index> kept;
  for (Eigen::Index c = 0; c < k; ++c) {
    if (model.nu(c) > m_prior.nu(c) && winner[static_cast<std::size_t>(c)])
      kept.push_back(c);
  }
  auto pick = [&](const std::vector<Matrix>& list) {
    std::vector<Matrix> out;
    out.reserve(kept.size());
    for (Eigen::Index c : kept)
      out.push_back(list[static_cast<std::size_t>(c)]);
    return out;
  };
  ZVBGMMModel result;
  result.alpha = model.alpha(kept);
  result.beta = model.beta(kept);
  result.W = pick(model.W);
  result.Winv = pick(model.Winv);
  result.nu = model.nu(kept);
  result.m = model.m(kept, Eigen::all);
  result.expLogPi = model.expLogPi(kept);
  result.expLogDetLambda = model.expLogDetLambda(kept);
  result.logB = model.logB(kept);
  result.entropy = model.entropy(kept);
  result.logC = model.logC;
  m_result.swap(result);
  m_responsibilities = model.resp(Eigen::all, kept);
  m_labels.assign(static_cast<std::size_t>(n), -1);
  if (kept.empty())
    return;
  for (Eigen::Index i = 0; i < n; ++i) {
    Eigen::Index best = 0;
    m_responsibilities.row(i).maxCoeff(&best);
    m_labels[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(best);
  }
}

inline double ZVBGMM::fit(bool parallel)
{
  if (!m_dataValid) {
    LOG(ERROR) << "Abort, Please check input data.";
    return -1.0;
  }
  double best = kLowest;
  std::uint64_t lastIteration = 0;
  if (parallel && m_attempts > 1) {
    _ZVBGMMReduce<double, double> body(this);
    tbb::parallel_reduce(tbb::blocked_range<std::uint64_t>(0, m_attempts, 1), body, tbb::auto_partitioner());
    if (body.m_best.lowerBound > kLowest)
      storeResult(body.m_best);
    best = body.m_best.lowerBound;
    lastIteration = body.m_best.iterations;
  } else {
    for (std::uint64_t a = 0; a < m_attempts; ++a) {
      startAttempt(m_model);
      const auto [last, bound] =
        iterate(m_model, std::numeric_limits<double>::infinity(), [&](std::uint64_t t, double value) {
          if (m_verbose != 1)
            return;
          if (m_attempts == 1)
            LOG(INFO) << "VBGMM Iter: " << t << " Loglikelihood: " << value;
          else
            LOG(INFO) << "VBGMM attempt " << a + 1 << " Iter: " << t << " Loglikelihood: " << value;
        });
      if (bound > best) {
        best = bound;
        storeResult(m_model);
        lastIteration = last;
      }
    }
  }
  if (m_verbose == 1 || m_verbose == 2) {
    if (lastIteration >= m_termCriteria.maxIterations)
      LOG(INFO) << "VBGMM maximum number of iterations (" << m_termCriteria.maxIterations << ") has been exceeded.";
    LOG(INFO) << "VBGMM Final Loglikelihood: " << best;
    LOG(INFO) << "VBGMM Final Centroids:\n" << m_result.m;
  }
  return best;
}

inline ZVBGMM::Matrix ZVBGMM::covariance(std::uint64_t k) const
{
  VORN_CHECK(k < numClasses(), "no such class in the result");
  const auto c = static_cast<std::size_t>(k);
  return m_result.Winv[c] / (m_result.nu(static_cast<Eigen::Index>(k)) - static_cast<double>(m_dim) - 1.0);
}

}  // namespace vorn
