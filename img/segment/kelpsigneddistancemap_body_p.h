// The body of the typed distance-map step, included by its instance files only: each pulls in a
// share of the twenty ITK filter pipelines (ten voxel types in 2-D and 3-D).
#pragma once

#include <cstring>

#include <itkImage.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include "img/segment/kelpitkview.h"
#include "img/segment/kelpsigneddistancemap_p.h"

namespace vorn::detail {

template <VoxelValue T, unsigned D>
void mapView(const typename itk::Image<T, D>::Pointer& view, const SignedDistanceMapSettings& settings, float* out)
{
  using Filter = itk::SignedMaurerDistanceMapImageFilter<itk::Image<T, D>, itk::Image<float, D>>;
  typename Filter::Pointer filter = Filter::New();
  filter->SetInput(view);
  filter->SetInsideIsPositive(settings.insideIsPositive);
  filter->SetSquaredDistance(settings.squaredDistance);
  // Distances in voxel steps, whatever voxel sizes the view carries; the background value stays 0.
  filter->SetUseImageSpacing(false);
  filter->SetNumberOfWorkUnits(settings.workUnits);
  filter->Update();
  const itk::Image<float, D>* map = filter->GetOutput();
  const std::size_t count = map->GetLargestPossibleRegion().GetNumberOfPixels();
  if (count != 0)
    std::memcpy(out, map->GetBufferPointer(), count * sizeof(float));
}

template <VoxelValue T>
void signedDistanceMapChannel(const Kelp& img, std::uint64_t c, std::uint64_t t, bool planar,
                              const SignedDistanceMapSettings& settings, Kelp& result)
{
  const KelpInfo& info = img.info();
  // The view comes first: it refuses an empty input before the result's blocks are touched.
  if (planar) {
    const typename itk::Image<T, 2>::Pointer view = wrapKelpPlaneAsITKImg<T>(img, 0, c, t);
    mapView<T, 2>(view, settings, result.typedData<float>(t) + c * info.width * info.height * info.depth);
  } else {
    const typename itk::Image<T, 3>::Pointer view = wrapKelpChannelAsITKImg<T>(img, c, t);
    mapView<T, 3>(view, settings, result.typedData<float>(t) + c * info.width * info.height * info.depth);
  }
}

}  // namespace vorn::detail

// The explicit instantiation of the step for voxels of type T; the build writes one unit per voxel
// format that instantiates its types (img/segment/CMakeLists.txt).
#define VORN_SDM_INSTANCE_(T)                                                                                          \
  template void vorn::detail::signedDistanceMapChannel<T>(const vorn::Kelp&, std::uint64_t, std::uint64_t, bool,       \
                                                          const vorn::detail::SignedDistanceMapSettings&,              \
                                                          vorn::Kelp&);
