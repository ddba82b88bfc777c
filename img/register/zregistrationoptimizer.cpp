#include "img/register/zregistrationoptimizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <ceres/gradient_problem.h>
#include <ceres/iteration_callback.h>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"

namespace vorn {

namespace {

// The cost as the solver's first-order function. The solver gives no guarantee about exceptions
// that leave a callback, so the first one is kept for optimize() to rethrow after the solve, and
// this and every later evaluation report failure, which ends the solve.
// The solver's variables are the parameters divided by their scales, u = p / s: the cost is
// evaluated at p = s u and its gradient multiplied by s (the chain rule), so that a unit step of
// every variable moves the image by about one voxel and one line search serves all of them.
class FirstOrderFunctionAdaptor : public ceres::FirstOrderFunction
{
public:
  FirstOrderFunctionAdaptor(ZRegistrationCostFunction* costFunction, std::vector<double> scales,
                            std::exception_ptr* error)
    : m_costFunction(costFunction)
    , m_scales(std::move(scales))
    , m_parameters(m_scales.size())
    , m_error(error)
  {
  }

  bool Evaluate(const double* variables, double* cost, double* gradient) const override
  {
    if (*m_error)
      return false;
    try {
      throwIfCancelled();  // ends the solve within one evaluation
      const std::size_t n = m_scales.size();
      for (std::size_t i = 0; i < n; ++i)
        m_parameters[i] = variables[i] * m_scales[i];
      const bool ok = m_costFunction->evaluate(m_parameters.data(), cost, gradient);
      if (gradient)
        for (std::size_t i = 0; i < n; ++i)
          gradient[i] *= m_scales[i];
      return ok;
    } catch (...) {
      *m_error = std::current_exception();
      return false;
    }
  }

  int NumParameters() const override { return static_cast<int>(m_costFunction->numParameters()); }

private:
  ZRegistrationCostFunction* m_costFunction;
  std::vector<double> m_scales;
  // The solver evaluates serially: one scratch vector serves every evaluation.
  mutable std::vector<double> m_parameters;
  std::exception_ptr* m_error;
};

// Ends a solve after two steps in a row shorter than the tolerance.
class SmallStepsCallback : public ceres::IterationCallback
{
public:
  explicit SmallStepsCallback(double tolerance)
    : m_tolerance(tolerance)
  {
  }
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override
  {
    if (summary.iteration == 0 || !summary.step_is_valid)
      return ceres::SOLVER_CONTINUE;
    m_small = summary.step_norm < m_tolerance ? m_small + 1 : 0;
    return m_small >= 2 ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
  }

private:
  double m_tolerance;
  int m_small = 0;
};

// The scales in use: m_parameterScales where every one is finite and above 0, else all 1.
std::vector<double> scalesInUse(const std::vector<double>& scales, std::size_t n)
{
  const bool usable =
    scales.size() == n && std::all_of(scales.begin(), scales.end(), [](double s) { return std::isfinite(s) && s > 0; });
  return usable ? scales : std::vector<double>(n, 1.0);
}

}  // namespace

ZRegistrationOptimizer::ZRegistrationOptimizer()
{
  ceres::GradientProblemSolver::Options& o = m_options;
  o.line_search_direction_type = ceres::LBFGS;
  o.line_search_type = ceres::WOLFE;
  o.nonlinear_conjugate_gradient_type = ceres::FLETCHER_REEVES;
  o.max_lbfgs_rank = 100;
  o.use_approximate_eigenvalue_bfgs_scaling = false;
  o.line_search_interpolation_type = ceres::CUBIC;
  o.min_line_search_step_size = 1e-9;
  o.line_search_sufficient_function_decrease = 1e-4;
  o.max_line_search_step_contraction = 1e-3;
  o.min_line_search_step_contraction = 0.6;
  o.max_num_line_search_step_size_iterations = 20;
  o.max_num_line_search_direction_restarts = 5;
  o.line_search_sufficient_curvature_decrease = 0.9;
  o.max_line_search_step_expansion = 10.0;
  o.max_num_iterations = 100;
  o.max_solver_time_in_seconds = 1e9;
  o.function_tolerance = 1e-8;
  o.gradient_tolerance = 1e-10;
  o.parameter_tolerance = 1e-8;
  o.logging_type = ceres::PER_MINIMIZER_ITERATION;
  o.minimizer_progress_to_stdout = false;
  o.update_state_every_iteration = false;
  o.callbacks.clear();
}

void ZRegistrationOptimizer::optimize()
{
  VORN_CHECK(m_costFunction, "'m_costFunction' Must be non nullptr");
  VORN_CHECK(m_parameters.size() == m_costFunction->numParameters(),
             "Number of Optimizer Parameters don't match number of Cost Function Parameters.");
  VORN_CHECK(m_parameterScales.empty() || m_parameterScales.size() == m_parameters.size(),
             "Number of Parameter Scales don't match number of Parameters.");
  const std::vector<double> scales = scalesInUse(m_parameterScales, m_parameters.size());
  std::vector<double> variables(m_parameters.size());
  for (std::size_t i = 0; i < variables.size(); ++i)
    variables[i] = m_parameters[i] / scales[i];
  std::exception_ptr error;
  {
    // No manifold: the variables are plain Euclidean values.
    ceres::GradientProblem problem(new FirstOrderFunctionAdaptor(m_costFunction, scales, &error));
    SmallStepsCallback smallSteps(m_stepTolerance);
    ceres::GradientProblemSolver::Options options = m_options;
    if (m_stepTolerance > 0.0)
      options.callbacks.push_back(&smallSteps);
    ceres::Solve(options, problem, variables.data(), &m_summary);
  }
  if (error)
    std::rethrow_exception(error);
  m_optimizedParameters.resize(variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i)
    m_optimizedParameters[i] = variables[i] * scales[i];
  if (m_summary.termination_type == ceres::FAILURE)
    LOG(WARNING) << "Optimizer did not converge: " << m_summary.message;
}

}  // namespace vorn
