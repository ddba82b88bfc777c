// Paste kernels into destinations of 2-byte voxels, from every source type.
#include "img/combine/kelppaste_p.h"

namespace vorn::detail {

#define VORN_PASTE_DEST_2(T) template void pasteInto<T>(Kelp&, const Kelp&, const PasteBox&, PasteOp);
#define VORN_PASTE_DEST_1(T)
#define VORN_PASTE_DEST_4(T)
#define VORN_PASTE_DEST_8(T)
#define VORN_PASTE_INSTANCE_(T, Format, Bytes) VORN_PASTE_DEST_##Bytes(T)
VORN_FOR_EACH_VOXEL_TYPE(VORN_PASTE_INSTANCE_)

}  // namespace vorn::detail
