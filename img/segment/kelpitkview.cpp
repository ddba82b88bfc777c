/*
 * Gives ITK a window onto voxel memory that a Kelp owns. Both public functions take one path:
 * check the voxel type, check the position, step from the block of the time point to the first
 * voxel wanted, and pass that address to importView, which describes it to ITK as one contiguous
 * region. Plane and channel views differ only in that offset and in the dimension D.
 */
#include "img/segment/kelpitkview.h"

#include <fmt/format.h>
#include <itkImportImageFilter.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

// Imports count voxels from the first voxel of a block part into a D-dimensional ITK image of T
// with the info's sizes (the first D of width, height, depth) and spacing, without taking the memory.
template <class T, unsigned D>
typename itk::Image<T, D>::Pointer importView(const KelpInfo& info, const T* first)
{
  using Importer = itk::ImportImageFilter<T, D>;
  typename Importer::Pointer importer = Importer::New();
  typename Importer::SizeType size;
  typename Importer::IndexType start;
  const std::uint64_t extents[3] = {info.width, info.height, info.depth};
  // The product of the first D extents: for a 10 x 5 x 4 image a 2-D view imports 50 voxels, a 3-D
  // one 200.
  std::uint64_t count = 1;
  for (unsigned d = 0; d < D; ++d) {
    size[d] = static_cast<itk::SizeValueType>(extents[d]);
    start[d] = 0;
    count *= extents[d];
  }
  typename Importer::RegionType region;
  region.SetIndex(start);
  region.SetSize(size);
  importer->SetRegion(region);
  double origin[D] = {};
  importer->SetOrigin(origin);
  double spacing[D];
  const bool hasUnit = info.voxelSizeUnit != VoxelSizeUnit::none;
  const double sizes[3] = {hasUnit ? info.voxelSizeXInUm() : 1.0, hasUnit ? info.voxelSizeYInUm() : 1.0,
                           hasUnit ? info.voxelSizeZInUm() : 1.0};
  for (unsigned d = 0; d < D; ++d)
    spacing[d] = sizes[d];
  importer->SetSpacing(spacing);
  // ITK's pixel type is not const; the container never frees (or, here, writes) the memory.
  importer->SetImportPointer(const_cast<T*>(first), static_cast<itk::SizeValueType>(count), false);
  // The output takes its region, spacing and buffer when the filter runs, so this follows every
  // Set call.
  importer->Update();
  // The returned smart pointer keeps the image alive after the local importer is gone.
  return importer->GetOutput();
}

}  // namespace

template <VoxelValue T>
typename itk::Image<T, 2>::Pointer wrapKelpPlaneAsITKImg(const Kelp& img, std::uint64_t z, std::uint64_t c,
                                                         std::uint64_t t)
{
  const KelpInfo& info = img.info();
  if (!img.isType<T>())
    throw ZException(fmt::format("wrapKelpPlaneAsITKImg wrap img <{}> to wrong type of itk img", info));
  if (img.isEmpty() || z >= info.depth || c >= info.numChannels || t >= info.numTimes)
    throw ZException(fmt::format("wrapKelpPlaneAsITKImg invalid pos of img, z:{} c:{}, t:{}, img:<{}>", z, c, t, info));
  const std::uint64_t plane = info.width * info.height;
  // Planes follow each other within a channel, and channels within the block: with 10 x 5 planes,
  // depth 4, c = 1 and z = 2 the view starts at voxel (1 x 4 + 2) x 50 = 300.
  return importView<T, 2>(info, img.typedData<T>(t) + (c * info.depth + z) * plane);
}

template <VoxelValue T>
typename itk::Image<T, 3>::Pointer wrapKelpChannelAsITKImg(const Kelp& img, std::uint64_t c, std::uint64_t t)
{
  const KelpInfo& info = img.info();
  if (!img.isType<T>())
    throw ZException(fmt::format("wrapKelpChannelAsITKImg wrap img <{}> to wrong type of itk img", info));
  if (img.isEmpty() || c >= info.numChannels || t >= info.numTimes)
    throw ZException(fmt::format("wrapKelpChannelAsITKImg invalid pos of img, c:{}, t:{}, img:<{}>", c, t, info));
  return importView<T, 3>(info, img.typedData<T>(t) + c * info.depth * info.height * info.width);
}

#define VORN_ITK_VIEW_INSTANCE_(T, Format, Bytes)                                                                      \
  template itk::Image<T, 2>::Pointer wrapKelpPlaneAsITKImg<T>(const Kelp&, std::uint64_t, std::uint64_t,               \
                                                              std::uint64_t);                                          \
  template itk::Image<T, 3>::Pointer wrapKelpChannelAsITKImg<T>(const Kelp&, std::uint64_t, std::uint64_t);
// The template bodies are visible only here, so the types the header declares extern must be
// instantiated here to link.
VORN_FOR_EACH_VOXEL_TYPE(VORN_ITK_VIEW_INSTANCE_)
#undef VORN_ITK_VIEW_INSTANCE_

}  // namespace vorn
