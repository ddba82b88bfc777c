// Distance-map instances for the Signed voxel types.
#include "img/segment/kelpsigneddistancemap_body_p.h"

namespace vorn::detail {

#define VORN_SDM_IN_Unsigned(T)
#define VORN_SDM_IN_Float(T)
#define VORN_SDM_IN_Signed(T)
#undef VORN_SDM_IN_Signed
#define VORN_SDM_IN_Signed(T) VORN_SDM_INSTANCE_(T)
#define VORN_SDM_SELECT_(T, Format, Bytes) VORN_SDM_IN_##Format(T)
VORN_FOR_EACH_VOXEL_TYPE(VORN_SDM_SELECT_)

}  // namespace vorn::detail
