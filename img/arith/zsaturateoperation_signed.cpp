// Kernel instances of the voxel arithmetic for left images of format Signed.
#include "img/arith/zsaturateoperation_pairs_p.h"

namespace vorn::detail {

#define VORN_LEFT_KERNELS_IN_Unsigned(T)
#define VORN_LEFT_KERNELS_IN_Float(T)
#define VORN_LEFT_KERNELS_IN_Signed(T)
#undef VORN_LEFT_KERNELS_IN_Signed
#define VORN_LEFT_KERNELS_IN_Signed(T) template struct LeftKernels<T>;
VORN_FOR_EACH_VOXEL_TYPE(VORN_LEFT_KERNELS_INSTANCE_)

}  // namespace vorn::detail
