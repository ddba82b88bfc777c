// What the task tables name but the fuzz build leaves out: the registration's and the correction's
// names, which only the start-of-run checks use (the readers never do). The lists are empty.
#include <vector>

#include <QString>

#include "img/chromatic/zchromaticshiftcorrectionsettings.h"
#include "img/register/zregistrationnames.h"

namespace vorn {

std::vector<QString> registrationMetricNames()
{
  return {};
}
std::vector<QString> registrationTransformNames(bool)
{
  return {};
}
std::vector<QString> registrationOptimizerNames()
{
  return {};
}
std::vector<QString> chromaticMetricNames()
{
  return {};
}
std::vector<QString> chromaticTransformNames()
{
  return {};
}
std::vector<QString> chromaticPresetNames()
{
  return {};
}

}  // namespace vorn
