// The image's sum, extrema and histogram, over the range statistics and the histogram kernels.
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/kelpconvert.h"
#include "img/core/zexception.h"
#include "img/stats/zhistogram.h"
#include "img/core/zsaturate.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {
namespace {

template <class T>
std::vector<const T*> timeBuffers(const Kelp& img)
{
  std::vector<const T*> buffers(img.info().numTimes);
  for (std::size_t t = 0; t < buffers.size(); ++t)
    buffers[t] = img.typedData<T>(t);
  return buffers;
}

}  // namespace

double Kelp::sum() const
{
  if (isEmpty())
    return 0.0;
  checkBlocks("sum");
  const std::uint64_t n = m_info.timeVoxelNumber();
  return dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    double total = 0.0;
    for (std::uint64_t t = 0; t < m_buffers.size(); ++t) {
      const T* first = typedData<T>(t);
      total += parallel_sum(first, first + n);
    }
    return total;
  });
}

template <class R>
void Kelp::minMaxAs(R& min, R& max) const
{
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (isEmpty()) {
      min = R(0);
      max = R(0);
      return;
    }
    checkBlocks("minMax");
    // Joined in the voxel type, so a time point of NaN only does not decide an integer result.
    const std::uint64_t n = m_info.timeVoxelNumber();
    std::pair<T, T> extrema = parallel_minmax(typedData<T>(0), typedData<T>(0) + n);
    for (std::uint64_t t = 1; t < m_info.numTimes; ++t)
      extrema = mergeMinMax(extrema, parallel_minmax(typedData<T>(t), typedData<T>(t) + n));
    // Floating extrema truncate toward zero into integer results; everything clamps.
    min = truncatingSaturateCast<R>(extrema.first);
    max = truncatingSaturateCast<R>(extrema.second);
  });
}

void Kelp::minMax(std::uint64_t& min, std::uint64_t& max) const
{
  minMaxAs(min, max);
}
void Kelp::minMax(std::int64_t& min, std::int64_t& max) const
{
  minMaxAs(min, max);
}
void Kelp::minMax(double& min, double& max) const
{
  minMaxAs(min, max);
}

std::vector<std::uint64_t> Kelp::histogram(const Kelp& mask) const
{
  std::vector<std::uint64_t> counts(histogramBinCount(m_info.bytesPerVoxel), 0);
  const bool masked = !mask.isEmpty();
  if (masked && !mask.info().isSameSize(m_info))
    throw ZException(fmt::format("histogram mask has different size <{}> than current img <{}>", mask.info(), m_info));
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Plain variables, not a structured binding: clang before 16 cannot capture bindings.
    const auto range = voxelValueRange<T>(m_info);
    const auto lo = std::get<0>(range);
    const auto hi = std::get<1>(range);
    if (!masked) {
      if (isEmpty())
        return;
      checkBlocks("histogram");
      histogramRange<T>(timeBuffers<T>(*this), m_info.timeVoxelNumber(), counts, lo, hi);
      return;
    }
    // A non-empty mask of the same extents makes the image non-empty too.
    checkBlocks("histogram");
    dispatchVoxel(mask.info(), [&](auto maskTag) {
      using M = HistogramMaskClass<typename decltype(maskTag)::type>;
      mask.checkBlocks("histogram mask");
      std::vector<const M*> masks(m_info.numTimes);
      for (std::size_t t = 0; t < masks.size(); ++t)
        masks[t] = reinterpret_cast<const M*>(mask.data(t));
      histogramRange<T, M>(timeBuffers<T>(*this), masks, m_info.timeVoxelNumber(), counts, lo, hi);
    });
  });
  return counts;
}

}  // namespace vorn
