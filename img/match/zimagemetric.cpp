/*
 * Checks a pair of images and hands their voxels to the typed metric code. The voxel types are
 * resolved in two stages: the fixed type here, the moving type inside the function called from
 * here. The metric kind is checked in that inner call, so image errors are reported before an
 * unimplemented kind.
 */
#include "img/match/zimagemetric.h"

#include <string_view>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"

namespace vorn {

namespace detail {

void checkImplementedMetric(ZImageMetricType type)
{
  switch (type) {
    case ZImageMetricType::MeanDifferences:
    case ZImageMetricType::MeanSquaredDifferences:
    case ZImageMetricType::LogAbsoluteDifferences:
    case ZImageMetricType::NormalizedCrossCorrelation:
      return;
    case ZImageMetricType::NormalizedMutualInformation:
      // No computation is defined for it: evaluating it as 0 would give registration a flat cost
      // and a run that reports success without moving.
      throw ZException("image metric Normalized Mutual Information is not implemented");
  }
  // Reached by a value cast from outside the enumeration, which matches no case above; the message
  // then carries its number.
  throw ZException(fmt::format("image metric {} is not implemented", static_cast<std::int32_t>(type)));
}

}  // namespace detail

double evaluateMetric(const ZImageMetric& metric, const Kelp& fixedImg, const Kelp& movingImg)
{
  const KelpInfo& f = fixedImg.info();
  const KelpInfo& m = movingImg.info();
  if (fixedImg.isEmpty() || movingImg.isEmpty())
    throw ZException(fmt::format("evaluateMetric requires non-empty imgs as input: fixed <{}>, moving <{}>", f, m));
  // Only the fixed extents are passed on, and the moving buffer is indexed with them, so a smaller
  // moving image would be read past its end.
  if (f.width != m.width || f.height != m.height || f.depth != m.depth)
    throw ZException(fmt::format("evaluateMetric requires same size img as input: fixed <{}>, moving <{}>", f, m));
  return dispatchVoxel(f, [&](auto tag) {
    using TFixed = typename decltype(tag)::type;
    return detail::evaluateMetricForFixed(metric, fixedImg.typedData<TFixed>(0), m.voxelFormat, m.bytesPerVoxel,
                                          movingImg.data(0), f.width, f.height, f.depth);
  });
}

}  // namespace vorn
