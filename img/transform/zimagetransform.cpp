/*
 * Default behaviour for transform classes that do not override it; the vector overload of
 * setParameters checks the length, then forwards to the virtual pointer overload.
 */
#include "img/transform/zimagetransform.h"

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

ZImageTransform::~ZImageTransform() = default;

void ZImageTransform::setParameters(const std::vector<double>& para)
{
  VORN_CHECK(para.size() >= numParameters(),
             fmt::format("({} vs. {}) Incorrect number of parameters.", para.size(), numParameters()));
  // The pointer argument selects the pure virtual overload, so this does not recurse.
  setParameters(para.data());
}

std::vector<double> ZImageTransform::parameterScales(const double* /*imageSize*/) const
{
  return std::vector<double>(numParameters(), 1.0);
}

bool ZImageTransform::canCompose(const ZImageTransform* tfm) const
{
  VORN_CHECK(tfm);
  return false;
}

void ZImageTransform::compose(const ZImageTransform* /*tfm*/)
{
  // Reached when a class widens canCompose without overriding compose.
  VORN_CHECK(false);
}

}  // namespace vorn
