// The chromatic shift correction task: one channel of a multi-channel image (the target) moved onto
// another (the reference) by intensity registration, or by the fixed shift of an objective preset,
// and the whole image written with the corrected target channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>

#include "img/chromatic/zchromaticshiftcorrectionsettings.h"
#include "img/core/voxeltype.h"
#include "img/runtime/kelpprocess.h"

namespace vorn {

class Kelp;

class ZChromaticShiftCorrection
  : public KelpProcess
  , public ZChromaticShiftCorrectionSettings
{
  Q_OBJECT

public:
  // Per channel of the image being corrected. The foreground is the voxels above zero (not zero for
  // unsigned types; NaN and -0.0 are no foreground).
  struct ChannelStatistics
  {
    double minimum = 0.0;
    double maximum = 0.0;
    // Median of the foreground; 0 without foreground.
    double foregroundMedian = 0.0;
    // Sample standard deviation (divisor n - 1) of the foreground; 0 without foreground, NaN for one
    // foreground voxel.
    double foregroundStdDev = 0.0;
  };

  ZChromaticShiftCorrection();
  ~ZChromaticShiftCorrection() override;
  ZChromaticShiftCorrection(const ZChromaticShiftCorrection&) = delete;
  ZChromaticShiftCorrection& operator=(const ZChromaticShiftCorrection&) = delete;

  // The parameters and their setters are ZChromaticShiftCorrectionSettings'.

  void read(const boost::json::object& task) override;
  void write(boost::json::object& task) const override;
  void checkSettings() const override;

  // Replaces statistics() by measureChannelStatistics<T>(img).
  template <VoxelValue T>
  void channelStatistics(const Kelp& img);

  // Registers the target channel onto the reference channel (both below the channel count and
  // different; statistics() measured on img) and writes img with the target channel warped to the
  // result file. A channel without contrast, before or after the intensity preparation, throws
  // ZException "Can not register channel {target} to channel {reference}: at least one image is
  // empty. Abort" and writes nothing. Names of metric, transform and optimizer are judged after the
  // preparation. Holds four channels of doubles, the driver's levels and a copy of img.
  template <VoxelValue T>
  void registerChannels(const Kelp& img, std::uint64_t referenceChannel, std::uint64_t targetChannel);

  // Shifts the target channel by the preset's shift (voxels; "40x_1z" ... "63x_4z", exact names)
  // with cubic sampling, the channel's minimum (maximum on a bright background) read outside, and
  // writes img so changed to the result file. An unknown name throws "Unknown preset name: {}. Abort"
  // before anything is written.
  template <VoxelValue T>
  void applyPreset(const Kelp& img, std::int64_t targetChannel, const QString& presetName);

  // The records of the last measurement, indexed by channel.
  const std::vector<ChannelStatistics>& statistics() const noexcept { return m_channelStatistics; }

Q_SIGNALS:
  void resultReady(const QString& path);

protected:
  void doWork() override;

private:
  std::vector<ChannelStatistics> m_channelStatistics;
};

// One record per channel of time point 0 of img, whose voxel type is T. Minimum and maximum ignore
// NaN; a float channel of NaN only gives NaN for both. An image with a zero extent throws ZException.
// Holds one channel's foreground in T besides the image, freed before the next channel.
template <VoxelValue T>
std::vector<ZChromaticShiftCorrection::ChannelStatistics> measureChannelStatistics(const Kelp& img);

template <VoxelValue T>
void ZChromaticShiftCorrection::channelStatistics(const Kelp& img)
{
  m_channelStatistics = measureChannelStatistics<T>(img);
}

#define VORN_CHROMATIC_EXTERN_(T, Format, Bytes)                                                                       \
  extern template std::vector<ZChromaticShiftCorrection::ChannelStatistics> measureChannelStatistics<T>(const Kelp&);  \
  extern template void ZChromaticShiftCorrection::registerChannels<T>(const Kelp&, std::uint64_t, std::uint64_t);      \
  extern template void ZChromaticShiftCorrection::applyPreset<T>(const Kelp&, std::int64_t, const QString&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_CHROMATIC_EXTERN_)
#undef VORN_CHROMATIC_EXTERN_

}  // namespace vorn
