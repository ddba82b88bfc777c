// One gradient solve of a registration cost: the line-search solver's options and summary, the
// starting point and the result.
#pragma once

#include <vector>

#include <ceres/gradient_problem_solver.h>

namespace vorn {

class ZRegistrationCostFunction;

// Runs the line-search gradient solver over m_costFunction from m_parameters. Every option the
// solve depends on is set by the constructor, so the solver library's own defaults never matter:
// LBFGS directions of rank 100, Wolfe line search with cubic interpolation, at most 100 iterations,
// function tolerance 1e-8, gradient tolerance 1e-10, parameter tolerance 1e-8 (the rest below).
class ZRegistrationOptimizer
{
public:
  ZRegistrationOptimizer();

  // One solve from m_parameters into m_optimizedParameters and m_summary. Checks that the cost is
  // set ("'m_costFunction' Must be non nullptr"), that m_parameters has the cost's number of
  // parameters and that m_parameterScales is empty or as long (failed checks, ZException). The
  // solver works on the parameters divided by their scales (u = p / s; the cost sees p = s u and
  // the gradient is multiplied by s), so that parameters of different units (matrix entries,
  // angles, voxels) take comparable steps; without scales, or with one that is not finite and
  // positive, every scale is 1. m_optimizedParameters are parameters again, and the summary's
  // costs are the cost's own. A solve that does not converge is no error (a FAILURE termination
  // is logged as a warning); an exception thrown by the cost ends the solve and is rethrown here,
  // the first one if several were.
  void optimize();

  ZRegistrationCostFunction* m_costFunction = nullptr;
  ceres::GradientProblemSolver::Options m_options;
  // Above 0: the solve also ends, as converged, after two steps in a row that each moved the
  // scaled variables by less than this (with the transform's parameter scales a unit of every
  // variable moves the image by about a voxel, so this is about voxels). 0 leaves the ending to
  // the solver's tolerances, which run on long after the motion stops mattering.
  double m_stepTolerance = 0.0;
  ceres::GradientProblemSolver::Summary m_summary;
  std::vector<double> m_parameters;
  std::vector<double> m_optimizedParameters;
  std::vector<double> m_parameterScales;
};

}  // namespace vorn
