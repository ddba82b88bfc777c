// Clustering for the oracle tests and the benchmark: the covariance, log-determinant and rank
// helpers, k-means (optionally from given seeds), the Gaussian mixture and the variational Bayesian
// mixture (its fit and its steps).
#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>
#include <tbb/global_control.h>

#include "img/cluster/zeigenutils.h"
#include "img/cluster/zgmm.h"
#include "img/cluster/zkmeans.h"
#include "img/cluster/zvbgmm.h"
#include "tests/cpp/support/kmeansseeds.h"
#include "tests/pymodule/bindings.h"

namespace vorn::testing_module {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Criteria = std::tuple<std::int32_t, std::uint64_t, double>;
using Kmeans = ZKmeans<double, float, ZDistanceEuclideanSquared<double>>;
using WeightedKmeans = ZKmeans<double, double, ZDistanceEuclideanSquared<double>>;

// Braces fill the result by position, so the tuple's element order has to follow that of
// ZTermCriteria.
ZTermCriteria criteriaOf(const Criteria& c)
{
  return {std::get<0>(c), std::get<1>(c), std::get<2>(c)};
}

// Runs fit() without the interpreter lock under a thread limit (0: none); returns its value and
// the milliseconds it took.
template <class F>
std::pair<double, double> timedFit(int threads, F&& fit)
{
  // Declared first and so destroyed last: the lock is taken back only after the thread limit has
  // ended, also when fit() throws. Until then fit() must not touch Python objects.
  py::gil_scoped_release release;
  // The limit holds only as long as this object lives, hence an optional at function scope; one
  // built inside the if would end before the fit. Zero or a negative count leaves it empty.
  std::optional<tbb::global_control> limit;
  if (threads > 0)
    limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  // Stored before the clock is read again, so the time covers the fit but neither the limit's
  // setup nor the later conversion to Python objects.
  const double value = fit();
  return {value, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
}

// Shared by both k-means types, which differ in a template argument and have no common type here.
// The object must already be configured; this installs the seeds, fits, then reads the results.
template <class K>
py::dict fitKmeans(K& kmeans, const std::optional<std::vector<MatrixXd>>& seeds, int threads)
{
  std::optional<test::FixedKmeansSeeds<K>> fixed;
  if (seeds) {
    // An empty list is an error, whereas None keeps the class's own seeding.
    if (seeds->empty())
      throw ZException("seeds: at least one seed matrix expected");
    // The seeds object stays alive to the end of the function and so throughout the fit.
    fixed.emplace(kmeans, *seeds);
  }
  const auto [potential, elapsed] = timedFit(threads, [&] { return kmeans.fit(); });
  py::dict out;
  out["potential"] = potential;
  out["centroids"] = kmeans.centroids();
  out["initial_centroids"] = kmeans.m_initialCentroids;
  out["labels"] = kmeans.labels();
  out["num_classes"] = kmeans.m_nclasses;
  out["attempts"] = kmeans.m_attempts;
  out["elapsed_ms"] = elapsed;
  return out;
}

py::dict kmeans(const MatrixXd& data, std::uint64_t k, std::uint64_t attempts, const Criteria& criteria,
                const std::optional<VectorXd>& weights, const std::optional<std::vector<MatrixXd>>& seeds,
                std::int32_t verbose, int threads)
{
  // Weights select another class, not just another constructor: its second template argument is
  // double instead of float. That is why each branch builds its own object and returns from there.
  if (weights) {
    WeightedKmeans kmeans(data, *weights, k, attempts, criteriaOf(criteria));
    kmeans.m_verbose = verbose;
    return fitKmeans(kmeans, seeds, threads);
  }
  Kmeans kmeans(data, k, attempts, criteriaOf(criteria));
  // Set before fitKmeans, since the fit happens inside that call.
  kmeans.m_verbose = verbose;
  return fitKmeans(kmeans, seeds, threads);
}

py::dict gmm(const MatrixXd& data, std::uint64_t k, const Criteria& criteria, const std::optional<VectorXd>& weights,
             std::int32_t verbose, int threads)
{
  // The optional lets either constructor build the mixture in place while keeping it in scope for
  // the fit and the reads after it.
  std::optional<ZGMM> mixture;
  if (weights)
    mixture.emplace(data, *weights, k, criteriaOf(criteria), verbose);
  else
    mixture.emplace(data, k, criteriaOf(criteria), verbose);
  const auto [nll, elapsed] = timedFit(threads, [&] { return mixture->fit(); });
  py::dict out;
  out["nll"] = nll;
  out["num_classes"] = mixture->numClasses();
  out["weights"] = mixture->weights();
  out["means"] = mixture->means();
  out["covariances"] = mixture->covariances();
  out["labels"] = mixture->labels();
  out["point_weights"] = mixture->pointWeights();
  py::list classes;
  // The bound is the mixture's own class count, not the k passed in, so the list agrees with
  // num_classes.
  for (std::uint64_t c = 0; c < mixture->numClasses(); ++c)
    classes.append(mixture->classPoints(c));
  out["class_points"] = classes;
  out["elapsed_ms"] = elapsed;
  return out;
}

// Access to the steps of the variational mixture.
class VbgmmSteps : public ZVBGMM
{
public:
  using ZVBGMM::computeLowerBound;
  using ZVBGMM::eStep;
  using ZVBGMM::m_model;
  using ZVBGMM::m_nclasses;
  using ZVBGMM::m_prior;
  using ZVBGMM::mStep;
  using ZVBGMM::statistics;
  using ZVBGMM::ZVBGMM;
};

// Used for both the model after the M-step and the prior, so the two dicts have the same keys and
// can be compared entry by entry.
py::dict modelDict(const ZVBGMMModel& model)
{
  py::dict out;
  out["alpha"] = model.alpha;
  out["beta"] = model.beta;
  out["m"] = model.m;
  out["nu"] = model.nu;
  out["W"] = model.W;
  out["Winv"] = model.Winv;
  out["exp_log_pi"] = model.expLogPi;
  out["exp_log_det_lambda"] = model.expLogDetLambda;
  out["log_b"] = model.logB;
  out["entropy"] = model.entropy;
  out["log_c"] = model.logC;
  return out;
}

// A template so that the plain mixture and VbgmmSteps share one choice of constructor. It fills
// the caller's optional in place, and callers use the mixture only after this returns.
template <class V>
void makeVbgmm(std::optional<V>& mixture, const MatrixXd& data, const std::optional<VectorXd>& weights, std::uint64_t k,
               std::uint64_t attempts, const MatrixXd& m0, double alpha0, const Criteria& criteria)
{
  if (weights)
    mixture.emplace(data, *weights, k, attempts, m0, alpha0, criteriaOf(criteria));
  else
    mixture.emplace(data, k, attempts, m0, alpha0, criteriaOf(criteria));
}

py::dict vbgmm(const MatrixXd& data, std::uint64_t k, std::uint64_t attempts, const MatrixXd& m0, double alpha0,
               const Criteria& criteria, const std::optional<VectorXd>& weights, bool parallel, std::int32_t verbose,
               int threads)
{
  std::optional<ZVBGMM> mixture;
  makeVbgmm(mixture, data, weights, k, attempts, m0, alpha0, criteria);
  // Verbosity is no constructor argument here, unlike for ZGMM, so it has to be set before the
  // fit.
  mixture->setVerbose(verbose);
  // The two controls are separate: parallel is handed to fit(), while threads caps oneTBB around
  // it.
  const auto [bound, elapsed] = timedFit(threads, [&] { return mixture->fit(parallel); });
  py::dict out;
  out["bound"] = bound;
  out["num_classes"] = mixture->numClasses();
  out["means"] = mixture->means();
  out["labels"] = mixture->labels();
  // One matrix per class; pybind11 turns the vector into a Python list.
  std::vector<MatrixXd> covs;
  for (std::uint64_t c = 0; c < mixture->numClasses(); ++c)
    covs.push_back(mixture->covariance(c));
  out["covariances"] = covs;
  out["elapsed_ms"] = elapsed;
  return out;
}

// From given responsibilities: the statistics and one M-step, then one E-step and the statistics and
// lower bound of that E-step.
py::dict vbgmmSteps(const MatrixXd& data, const MatrixXd& resp, const MatrixXd& m0, double alpha0,
                    const std::optional<VectorXd>& weights)
{
  std::optional<VbgmmSteps> mixture;
  // The class count comes from the columns of resp, so a 100 x 3 array asks for 3 classes. One
  // attempt and fixed criteria are enough because fit() is not called; the steps are run by hand
  // below.
  makeVbgmm(mixture, data, weights, static_cast<std::uint64_t>(resp.cols()), 1, m0, alpha0, {2, 200, 1e-5});
  // The mixture's class count is compared with the one requested, and the rows with the points,
  // before resp replaces the model's own. For 100 points, a resp of 99 rows stops here.
  VORN_CHECK(mixture->m_nclasses == static_cast<std::uint64_t>(resp.cols()) && resp.rows() == data.rows(),
             "responsibilities of another shape than the mixture");
  // A reference, so the steps below change the mixture's own model, not a copy.
  ZVBGMMModel& model = mixture->m_model;
  model.resp = resp;
  // The M-step takes its N, xbar and S from these statistics, so resp must be in place first.
  const auto first = mixture->statistics(model);
  mixture->mStep(first.N, first.xbar, first.S, model);
  py::dict out;
  // Recorded before the E-step, which is given the same model object.
  out["mstep"] = modelDict(model);
  out["N0"] = first.N;
  (void)mixture->eStep(model);
  // Computed afresh because the first statistics belong to the responsibilities passed in. The
  // lower bound below needs those of the E-step, and N0 and N keep the two counts apart.
  const auto second = mixture->statistics(model);
  out["resp"] = model.resp;
  out["log_resp"] = model.logResp;
  out["N"] = second.N;
  out["xbar"] = second.xbar;
  out["S"] = second.S;
  out["bound"] = mixture->computeLowerBound(model, second);
  out["prior"] = modelDict(mixture->m_prior);
  return out;
}

}  // namespace

// The lambdas fix the parameter types to double matrices and vectors, which tells pybind11 what to
// convert NumPy arrays to.
void bindCluster(py::module_& m)
{
  m.def(
    "covariance", [](const MatrixXd& x, bool bias) { return covariance(x, bias); }, py::arg("x"), py::arg("bias"));
  m.def(
    "weighted_covariance",
    [](const MatrixXd& x, const VectorXd& w, bool bias) { return weightedCovariance(x, w, bias); }, py::arg("x"),
    py::arg("weights"), py::arg("bias"));
  // The explicit VectorXd makes the result a column vector, which reaches Python as a
  // one-dimensional array.
  m.def(
    "weighted_mean", [](const MatrixXd& x, const VectorXd& w) { return VectorXd(weightedMean(x, w)); }, py::arg("x"),
    py::arg("weights"));
  m.def(
    "logdet", [](const MatrixXd& m) { return logdet(m); }, py::arg("m"));
  m.def(
    "matrix_rank", [](const MatrixXd& m, double thre) { return matrixRank(m, thre); }, py::arg("m"),
    py::arg("threshold") = -1.0);
  // Defaults are converted to Python objects when the function is registered; the Criteria tuple
  // relies on pybind11/stl.h for that. None for weights or seeds arrives as an empty optional.
  m.def("kmeans", &kmeans, py::arg("data"), py::arg("k"), py::arg("attempts") = 10,
        py::arg("criteria") = Criteria{2, 200, 1e-5}, py::arg("weights") = py::none(), py::arg("seeds") = py::none(),
        py::arg("verbose") = 0, py::arg("threads") = 0,
        "Fits k-means; seeds (k x d arrays) replace the seeding, handed to the attempts in turn. Returns a dict "
        "with potential, centroids, initial_centroids, labels, num_classes, attempts and elapsed_ms (the fit).");
  m.def("gmm", &gmm, py::arg("data"), py::arg("k"), py::arg("criteria") = Criteria{2, 200, 1e-5},
        py::arg("weights") = py::none(), py::arg("verbose") = 0, py::arg("threads") = 0,
        "Fits the Gaussian mixture. Returns a dict with nll, num_classes, weights, means, covariances, labels, "
        "point_weights, class_points and elapsed_ms (the fit).");
  m.def("vbgmm", &vbgmm, py::arg("data"), py::arg("k"), py::arg("attempts") = 10, py::arg("m0") = MatrixXd(),
        py::arg("alpha0") = 0.001, py::arg("criteria") = Criteria{2, 200, 1e-5}, py::arg("weights") = py::none(),
        py::arg("parallel") = true, py::arg("verbose") = 0, py::arg("threads") = 0,
        "Fits the variational Bayesian mixture. Returns a dict with bound, num_classes, means, labels, "
        "covariances and elapsed_ms (the fit).");
  // alpha0 and m0 default to the same values as in vbgmm, so single steps and whole fits start
  // from matching prior arguments unless the caller changes them.
  m.def("vbgmm_steps", &vbgmmSteps, py::arg("data"), py::arg("resp"), py::arg("m0") = MatrixXd(),
        py::arg("alpha0") = 0.001, py::arg("weights") = py::none(),
        "One M-step from the given responsibilities (mstep, N0), then one E-step (resp, log_resp), its "
        "statistics (N, xbar, S) and lower bound (bound); prior holds the prior's parameters.");
}

}  // namespace vorn::testing_module
