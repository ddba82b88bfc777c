// The names a registration is chosen by, from the tables of the units that act on them: the start-of-
// run checks of the tasks offer them as the valid choices.
#pragma once

#include <vector>

#include <QString>

namespace vorn {

// The metric names of registrationMetricType, in its table's order.
std::vector<QString> registrationMetricNames();
// The transform names of createRegistrationTransform for planes (volume false) or volumes.
std::vector<QString> registrationTransformNames(bool volume);
// The line-search direction names of the registration's solver.
std::vector<QString> registrationOptimizerNames();

}  // namespace vorn
