// Planes and channels of an image seen as ITK images over the image's own voxel memory, so that
// ITK filters run on them without a copy.
#pragma once

#include <cstdint>

#include <itkImage.h>

#include "img/core/kelp.h"
#include "img/core/voxeltype.h"

namespace vorn {

// Plane z of channel c at time point t of img as a 2-D ITK image of T, which must be img's voxel
// type exactly. The view's region is (width, height) from index 0, its origin 0, its direction the
// identity, its spacing the voxel sizes in micrometres (1.0 when the unit is none). It reads and
// writes img's block of time point t and never frees it: img must outlive the view with that block
// in place (no resize, assignment, swap or clear). Throws ZException "wrapKelpPlaneAsITKImg wrap
// img <{}> to wrong type of itk img" for another voxel type, then "wrapKelpPlaneAsITKImg invalid pos
// of img, z:{} c:{}, t:{}, img:<{}>" for a position outside img or an empty img. No voxel is copied.
template <VoxelValue T>
typename itk::Image<T, 2>::Pointer wrapKelpPlaneAsITKImg(const Kelp& img, std::uint64_t z, std::uint64_t c,
                                                         std::uint64_t t);

// Channel c at time point t of img as a 3-D ITK image of T of size (width, height, depth), as
// wrapKelpPlaneAsITKImg. Throws "wrapKelpChannelAsITKImg wrap img <{}> to wrong type of itk img" and
// "wrapKelpChannelAsITKImg invalid pos of img, c:{}, t:{}, img:<{}>".
template <VoxelValue T>
typename itk::Image<T, 3>::Pointer wrapKelpChannelAsITKImg(const Kelp& img, std::uint64_t c, std::uint64_t t);

#define VORN_ITK_VIEW_EXTERN_(T, Format, Bytes)                                                                        \
  extern template itk::Image<T, 2>::Pointer wrapKelpPlaneAsITKImg<T>(const Kelp&, std::uint64_t, std::uint64_t,        \
                                                                     std::uint64_t);                                   \
  extern template itk::Image<T, 3>::Pointer wrapKelpChannelAsITKImg<T>(const Kelp&, std::uint64_t, std::uint64_t);
VORN_FOR_EACH_VOXEL_TYPE(VORN_ITK_VIEW_EXTERN_)
#undef VORN_ITK_VIEW_EXTERN_

}  // namespace vorn
