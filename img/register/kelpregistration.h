// Registration of one moving image onto one fixed image: the gradient solver over a registration
// cost, run coarse to fine over resolution levels; and the Gaussian pre-smoothing of the planes
// that callers register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "img/register/zregistrationoptimizer.h"

class QString;

namespace vorn {

class Kelp;
struct KelpInfo;
class ZImageTransform;
class ZRegistrationCostFunction;

// Configured through its fields (nothing is owned: images, cost and transform belong to the
// caller), run, read through the transform; a second run starts where the first left the
// transform, on the images and options the fields then name. Single-threaded itself: the
// parallelism lies in each cost value (m_useMultithreading) and in the zooms of the level images.
class KelpRegistration
{
public:
  // Chooses the line-search direction by name, compared exactly: "LBFGS", "BFGS", "Steepest
  // Descent", "Nonlinear Conjugate Gradient". The line search stays Wolfe and the L-BFGS rank 100.
  // Any other name fails the check with "impossible optimizer type selection".
  void setOptimizer(const QString& name);

  // Registers m_movingImg (its first channel at its first time point) onto m_fixedImg (one channel,
  // one time point) by the parameters of m_transform, which hold the start at full resolution and
  // on return the registered parameters at full resolution. Level L (from the coarsest down to 0)
  // solves on both images zoomed by 0.5^L (Cubic, antialiased; level 0 on the images themselves),
  // starting from the previous level's result with translations and rotation centre doubled. Of
  // the m_numScales levels (0 counts as 1) only those up to the first whose fixed image is 1 x 1 x 1
  // run: the levels above it hold a constant cost and would leave the parameters as they are.
  // Logs each level's parameters, scales and the solver's report at INFO. Returns the final cost
  // of the level-0 solve. Fails the checks of a missing transform or cost, of missing or empty
  // images and of a fixed image with several channels or time points (ZException); errors of the
  // cost pass through. A cost that is not finite at the start or the end of a level's solve (no
  // voxel left to compare, or infinite voxels) throws ZException "Registration of {m_name} failed:
  // the cost at the start (end) of the solve of level {L} is {cost}, which is not finite": such a
  // solve moves nothing and would pass the start for a result.
  double run();

  const Kelp* m_fixedImg = nullptr;
  const Kelp* m_movingImg = nullptr;
  ZRegistrationOptimizer m_optimizer;
  ZRegistrationCostFunction* m_costFunction = nullptr;
  ZImageTransform* m_transform = nullptr;
  bool m_useMultithreading = true;
  std::size_t m_numScales = 1;
  // What is registered, in error messages: "pair (0, 1)", "channel 1 to channel 0".
  std::string m_name = "the image pair";
  // At the coarsest level, the translation that phase correlation finds between the level images
  // is added to the start when the cost is lower there: the solve then begins near the optimum
  // and needs few steps, and shifts beyond the metric's reach of the start are found.
  bool m_startFromPhaseCorrelation = false;
  // Above 0: a plane gets levels beyond m_numScales until the coarsest level's shorter side is at
  // most this many voxels, so that the long first solve runs on small images and the finer levels
  // only refine. 0 runs the levels asked for.
  std::uint64_t m_coarsestExtent = 0;

private:
  std::size_t addedLevels(const KelpInfo& fixed, std::size_t numScales) const;
};

// Smooths the plane src (width x height doubles, x fastest) into dst (the same size; may be src)
// with Gaussian kernels of 11 taps (sigmaX along x first, then sigmaY along y), the plane padded by
// 5 voxels of padValue on every side; rows and columns in parallel when useMultithreading is set,
// with the same result as serially.
void smoothForRegistration(const double* src, std::size_t width, std::size_t height, double sigmaX, double sigmaY,
                           double* dst, double padValue, bool useMultithreading);

}  // namespace vorn
