/*
 * Scores a parameter vector by warping the moving image with the transform and handing fixed and
 * warped buffers to the metric, and gets the gradient either in one pass or by warping again for
 * each shifted parameter. freezeAt belongs before a solve: the warp it keeps marks left-out voxels
 * with NaN, and evaluate applies that mask to each value until the next freeze. Both write into
 * the borrowed transform, so calls on one transform must not overlap. The name tables at the end
 * serve both the lookups and the lists of valid choices, so a new row is accepted and offered at
 * once.
 */
#include "img/register/zregistrationnumericdiffcostfunction.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <QLatin1String>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/register/zregistrationlinearcost.h"
#include "img/register/zregistrationnames.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"

namespace vorn {

ZRegistrationCostFunction::~ZRegistrationCostFunction() = default;

void ZRegistrationCostFunction::setUseMultithreading(bool value)
{
  m_useMultithreading = value;
}

bool ZRegistrationCostFunction::freezeAt(const double* /*parameters*/)
{
  return false;
}

std::size_t ZRegistrationCostFunction::numParameters() const
{
  return m_transform ? m_transform->numParameters() : 0;
}

// The flag is copied into the transform and metric set at this moment; one assigned later keeps
// its own flag until this is called again.
void ZRegistrationNumericDiffCostFunction::setUseMultithreading(bool value)
{
  m_useMultithreading = value;
  if (m_transform)
    m_transform->useMultithreading = value;
  if (m_metric)
    m_metric->useMultithreading = value;
}

namespace {

// The voxel types are resolved in two stages: the fixed type here, the moving type inside
// registrationValueForFixed. The parameters stay in the transform after the call.
double registrationValue(ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                         const Kelp& movingImg, Kelp& warped, const double* parameters, const Kelp* missing)
{
  transform.setParameters(parameters);
  return dispatchVoxel(fixedImg.info(), [&](auto tag) {
    using TFixed = typename decltype(tag)::type;
    return detail::registrationValueForFixed<TFixed>(transform, metric, fixedImg, movingImg, warped, missing);
  });
}

// The forward step of each parameter: |p[i]| * s, where that is 0 the mean of those steps over
// all parameters, and s itself where that is 0 too.
std::vector<double> forwardSteps(const double* p, std::size_t n, double s)
{
  // With p = {100, 0, 2} and s = 1e-6 the sum is 1.02e-4 and its mean 3.4e-5, so the steps are
  // 1e-4, 3.4e-5 and 2e-6. With all parameters 0, each step is s.
  double a = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    a += std::fabs(p[i]) * s;
  const double fallback = (n == 0 || a == 0.0) ? s : a / static_cast<double>(n);
  std::vector<double> steps(n);
  for (std::size_t i = 0; i < n; ++i) {
    steps[i] = std::fabs(p[i]) * s;
    // The gradient divides by the step, so a parameter at 0 must not keep a step of 0.
    if (steps[i] == 0.0)
      steps[i] = fallback;
  }
  return steps;
}

// Sets the transform's sampling to read NaN outside the image for its lifetime.
class NaNOutside
{
public:
  explicit NaNOutside(ZImageTransform& transform)
    : m_transform(transform)
    , m_saved(transform.sampling)
  {
    m_transform.sampling.outsideToFill = true;
    m_transform.sampling.fillValue = std::numeric_limits<double>::quiet_NaN();
  }
  // Restoring in the destructor puts the caller's sampling back even when the warp throws.
  ~NaNOutside() { m_transform.sampling = m_saved; }
  // A copy would write the saved sampling back a second time, at the end of its own life.
  NaNOutside(const NaNOutside&) = delete;
  NaNOutside& operator=(const NaNOutside&) = delete;

private:
  ZImageTransform& m_transform;
  SamplingParameters m_saved;
};

}  // namespace

bool ZRegistrationNumericDiffCostFunction::evaluate(const double* parameters, double* cost, double* gradient)
{
  VORN_CHECK(m_metric && m_transform, "Metric or Transform is not set");
  VORN_CHECK(m_fixedImg && m_movingImg, "Fixed or moving image is not set");
  // A 2-D warp writes one plane: a deeper fixed grid would leave the rest of the warped image unset.
  VORN_CHECK(!m_transform->is2DTransform() || m_fixedImg->info().depth == 1,
             "a 2-D transform registers single-plane images");
  // A freeze of other images (another level's) fixes nothing for these.
  const KelpInfo& f = m_fixedImg->info();
  const KelpInfo& w = m_frozenImg.info();
  // The mask is read with the index and voxel type of the warped image, so extents, format and
  // voxel size must all match before it may be used.
  const Kelp* missing = !m_frozenImg.isEmpty() && w.width == f.width && w.height == f.height && w.depth == f.depth &&
                            w.voxelFormat == m_movingImg->info().voxelFormat &&
                            w.bytesPerVoxel == m_movingImg->info().bytesPerVoxel
                          ? &m_frozenImg
                          : nullptr;
  // A copy, so that switching NaN masking on for this call leaves the caller's metric settings as
  // they were.
  ZImageMetric metric = *m_metric;
  metric.maskNaN = metric.maskNaN || missing;
  const std::size_t n = numParameters();
  // Asked anew at each call, since the transform and images may have been exchanged since the last
  // one; where it does not apply, the forward differences below take over.
  if (m_linearGradient && linearRegistrationCostApplies(*m_transform, metric, *m_fixedImg, *m_movingImg)) {
    const std::vector<double> steps = forwardSteps(parameters, n, m_relativeStep);
    *cost = linearRegistrationCost(*m_transform, metric, *m_fixedImg, *m_movingImg, missing, parameters, steps.data(),
                                   gradient);
    return true;
  }
  *cost = registrationValue(*m_transform, metric, *m_fixedImg, *m_movingImg, m_warpedImg, parameters, missing);
  // A caller that wants the value alone pays for one warp.
  if (!gradient)
    return true;

  const std::vector<double> q0(parameters, parameters + n);
  std::vector<double> q = q0;
  const std::vector<double> steps = forwardSteps(parameters, n, m_relativeStep);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = steps[i];
    q[i] += h;
    const double c = registrationValue(*m_transform, metric, *m_fixedImg, *m_movingImg, m_warpedImg, q.data(), missing);
    // The unshifted cost is the base of every difference, so it has to be computed first: a cost
    // going from 0.5 to 0.5002 over a step of 1e-4 gives a derivative of 2.
    gradient[i] = (c - *cost) / h;
    // Restored from the copy, because adding h and subtracting it again can leave a rounding error
    // that would carry into the remaining derivatives.
    q[i] = q0[i];
  }
  return true;
}

// Builds the new mask by one warp, drops it if too little of the grid is covered, and otherwise
// compares its NaN positions with those of the previous mask.
bool ZRegistrationNumericDiffCostFunction::freezeAt(const double* parameters)
{
  const bool wasFrozen = !m_frozenImg.isEmpty();
  // NaN is the mark of a left-out voxel, and integer voxels cannot hold it. Whichever condition
  // fails, the old mask is discarded, which counts as a change only if there was one.
  if (!parameters || !m_maskOutside || !m_transform || !m_metric || !m_fixedImg || !m_movingImg ||
      m_movingImg->info().voxelFormat != VoxelFormat::Float ||
      m_transform->sampling.boundaryMode != BoundaryMode::Clamp) {
    m_frozenImg = Kelp();
    return wasFrozen;
  }
  // The old mask is set aside for the comparison at the end, while the warp below fills
  // m_frozenImg.
  Kelp before = std::move(m_frozenImg);
  {
    // Lives only for this block, so later evaluations sample with the transform's own settings
    // again.
    const NaNOutside outside(*m_transform);
    ZImageMetric metric = *m_metric;
    metric.maskNaN = true;
    // Called for the warp it leaves in m_frozenImg; the metric value is ignored. No earlier mask
    // is passed, or voxels left out before would stay left out.
    registrationValue(*m_transform, metric, *m_fixedImg, *m_movingImg, m_frozenImg, parameters, nullptr);
  }
  const KelpInfo& a = before.info();
  const KelpInfo& b = m_frozenImg.info();
  // Where most of the grid would be left out, the solve could shrink the overlap to where the
  // images happen to agree: below half of the grid covered, nothing is left out.
  const std::size_t n = b.width * b.height * b.depth;
  const std::size_t covered = dispatchVoxel(b, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* v = m_frozenImg.typedData<T>(0);
    // Only NaN differs from itself, so this counts the voxels that are not NaN.
    return static_cast<std::size_t>(std::count_if(v, v + n, [](T x) { return x == x; }));
  });
  // Doubling avoids the rounding of n / 2. Of 100 voxels, 50 covered keep the mask (100 < 100 is
  // false) and 49 drop it.
  if (2 * covered < n) {
    m_frozenImg = Kelp();
    return wasFrozen;
  }
  // A first mask counts as a change without a comparison, and equal extents are needed for the
  // loop below, which reads both buffers with one index.
  if (!wasFrozen || a.width != b.width || a.height != b.height || a.depth != b.depth)
    return true;
  return dispatchVoxel(b, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_floating_point_v<T>) {
      const T* x = before.typedData<T>(0);
      const T* y = m_frozenImg.typedData<T>(0);
      // Only the NaN positions are compared: the intensities differ with any motion, but do not
      // alter which voxels take part.
      for (std::size_t i = 0; i < n; ++i)
        if ((x[i] != x[i]) != (y[i] != y[i]))
          return true;
    }
    return false;
  });
}

namespace {

constexpr std::pair<std::string_view, ZImageMetricType> kMetricNames[] = {
  {"Mean Differences", ZImageMetricType::MeanDifferences},
  {"Mean Squared Differences", ZImageMetricType::MeanSquaredDifferences},
  {"Log Absolute Differences", ZImageMetricType::LogAbsoluteDifferences},
  {"Normalized Cross-Correlation", ZImageMetricType::NormalizedCrossCorrelation},
  {"Normalized Mutual Information", ZImageMetricType::NormalizedMutualInformation},
};

// The length is passed along because a string_view need not end in a null character. The
// comparison is case-sensitive: "rigid" does not match "Rigid".
bool sameName(const QString& name, std::string_view table)
{
  return name == QLatin1String(table.data(), static_cast<qsizetype>(table.size()));
}

// The unnamed depth keeps the signature of TransformFactory, so the function fits the table. A 512
// x 256 plane gets the centre (256, 128).
template <class Transform>
std::unique_ptr<ZImageTransform> centred2D(std::uint64_t width, std::uint64_t height, std::uint64_t)
{
  auto t = std::make_unique<Transform>();
  t->rotationCenter = {static_cast<double>(width) * 0.5, static_cast<double>(height) * 0.5};
  return t;
}

// For transforms created without setting a rotation centre; the extents are accepted only to fit
// TransformFactory.
template <class Transform>
std::unique_ptr<ZImageTransform> uncentred(std::uint64_t, std::uint64_t, std::uint64_t)
{
  return std::make_unique<Transform>();
}

std::unique_ptr<ZImageTransform> centredRigid3D(std::uint64_t width, std::uint64_t height, std::uint64_t depth)
{
  auto t = std::make_unique<ZImageRigid3DTransform>();
  t->rotationCenter = {static_cast<double>(width) * 0.5, static_cast<double>(height) * 0.5,
                       static_cast<double>(depth) * 0.5};
  return t;
}

using TransformFactory = std::unique_ptr<ZImageTransform> (*)(std::uint64_t, std::uint64_t, std::uint64_t);

// The transforms of planes (depth 1) and of volumes, by name.
constexpr std::pair<std::string_view, TransformFactory> kPlaneTransforms[] = {
  {"YTranslation", uncentred<ZImageYTranslation2DTransform>},
  {"Translation", uncentred<ZImageTranslation2DTransform>},
  {"Rigid", centred2D<ZImageRigid2DTransform>},
  {"Similarity", centred2D<ZImageSimilarity2DTransform>},
  {"Affine", centred2D<ZImageAffine2DTransform>},
};
constexpr std::pair<std::string_view, TransformFactory> kVolumeTransforms[] = {
  {"Translation", uncentred<ZImageTranslation3DTransform>},
  {"Rigid", centredRigid3D},
};

std::unique_ptr<ZImageTransform> transformOfName(const QString& name, std::uint64_t width, std::uint64_t height,
                                                 std::uint64_t depth)
{
  using Entries = std::span<const std::pair<std::string_view, TransformFactory>>;
  // The tables are arrays of different lengths, hence different types; the span gives both
  // branches one type. A depth of 0 also selects the planes.
  for (const auto& [known, make] : depth <= 1 ? Entries(kPlaneTransforms) : Entries(kVolumeTransforms))
    if (sameName(name, known))
      return make(width, height, depth);
  // An unknown name is reported as null, which createRegistrationTransform turns into a failed
  // check.
  return nullptr;
}

// A template because the tables differ in length and in the type of their second member; only the
// names are read, in table order.
template <class Table>
std::vector<QString> namesOf(const Table& table)
{
  std::vector<QString> names;
  for (const auto& entry : table)
    names.push_back(QString::fromLatin1(entry.first.data(), static_cast<qsizetype>(entry.first.size())));
  return names;
}

}  // namespace

ZImageMetricType registrationMetricType(const QString& name)
{
  const auto* entry = std::find_if(std::begin(kMetricNames), std::end(kMetricNames),
                                   [&](const auto& e) { return sameName(name, e.first); });
  // Must precede the dereference: for an unknown name, entry points past the last row.
  VORN_CHECK(entry != std::end(kMetricNames), "impossible metric type selection");
  return entry->second;
}

std::vector<QString> registrationMetricNames()
{
  return namesOf(kMetricNames);
}

std::vector<QString> registrationTransformNames(bool volume)
{
  return volume ? namesOf(kVolumeTransforms) : namesOf(kPlaneTransforms);
}

std::unique_ptr<ZImageTransform> createRegistrationTransform(const QString& name, std::uint64_t width,
                                                             std::uint64_t height, std::uint64_t depth)
{
  std::unique_ptr<ZImageTransform> t = transformOfName(name, width, height, depth);
  VORN_CHECK(t, "impossible transform type selection");
  // Clamp is also the mode that freezeAt requires; with another one it would build no mask.
  t->sampling = SamplingParameters{Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
  // Rebuilds the identity about the new rotation centre.
  t->setParameters(t->parameters());
  return t;
}

}  // namespace vorn
