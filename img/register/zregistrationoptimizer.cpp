#include "img/register/zregistrationoptimizer.h"

#include <exception>
#include <memory>

#include <ceres/gradient_problem.h>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"

namespace vorn {

namespace {

// The cost as the solver's first-order function. The solver gives no guarantee about exceptions
// that leave a callback, so the first one is kept for optimize() to rethrow after the solve, and
// this and every later evaluation report failure, which ends the solve.
class FirstOrderFunctionAdaptor : public ceres::FirstOrderFunction
{
public:
  FirstOrderFunctionAdaptor(ZRegistrationCostFunction* costFunction, std::exception_ptr* error)
    : m_costFunction(costFunction)
    , m_error(error)
  {
  }

  bool Evaluate(const double* parameters, double* cost, double* gradient) const override
  {
    if (*m_error)
      return false;
    try {
      throwIfCancelled();  // ends the solve within one evaluation
      return m_costFunction->evaluate(parameters, cost, gradient);
    } catch (...) {
      *m_error = std::current_exception();
      return false;
    }
  }

  int NumParameters() const override { return static_cast<int>(m_costFunction->numParameters()); }

private:
  ZRegistrationCostFunction* m_costFunction;
  std::exception_ptr* m_error;
};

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
  m_optimizedParameters = m_parameters;
  std::exception_ptr error;
  {
    // No manifold: the parameters are plain Euclidean values.
    ceres::GradientProblem problem(new FirstOrderFunctionAdaptor(m_costFunction, &error));
    ceres::Solve(m_options, problem, m_optimizedParameters.data(), &m_summary);
  }
  if (error)
    std::rethrow_exception(error);
  if (m_summary.termination_type == ceres::FAILURE)
    LOG(WARNING) << "Optimizer did not converge: " << m_summary.message;
}

}  // namespace vorn
