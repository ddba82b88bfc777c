// The two k-means instances: without weights (second type float) and with weights.
#include "img/cluster/zkmeans.h"

namespace vorn {

template class ZKmeans<double, float, ZDistanceEuclideanSquared<double>>;
template class ZKmeans<double, double, ZDistanceEuclideanSquared<double>>;

}  // namespace vorn
