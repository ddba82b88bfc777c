// Registration cost values of fixed images of 2-byte voxels, against every moving type.
#include "img/register/zregistrationnumericdiffcostfunction_p.h"

#define VORN_REGISTRATION_FIXED_1(T)
#define VORN_REGISTRATION_FIXED_2(T) VORN_REGISTRATION_INSTANCE_(T)
#define VORN_REGISTRATION_FIXED_4(T)
#define VORN_REGISTRATION_FIXED_8(T)
#define VORN_REGISTRATION_PAIRS_(T, Format, Bytes) VORN_REGISTRATION_FIXED_##Bytes(T)
VORN_FOR_EACH_VOXEL_TYPE(VORN_REGISTRATION_PAIRS_)
