// Image-pair metrics of fixed buffers of 2-byte voxels, against every moving type.
#include "img/match/zimagemetric_p.h"

#define VORN_METRIC_FIXED_1(T)
#define VORN_METRIC_FIXED_2(T) VORN_METRIC_INSTANCE_(T)
#define VORN_METRIC_FIXED_4(T)
#define VORN_METRIC_FIXED_8(T)
#define VORN_METRIC_PAIRS_(T, Format, Bytes) VORN_METRIC_FIXED_##Bytes(T)
VORN_FOR_EACH_VOXEL_TYPE(VORN_METRIC_PAIRS_)
