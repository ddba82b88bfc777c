// The objective presets of the chromatic shift correction: fixed shifts measured per objective.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/chromatic/zchromaticwarp_p.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"

namespace vorn {

namespace {

// Shifts along x, y and z in voxels of the image, whatever its voxel size.
const std::map<QString, std::vector<double>>& presetShifts()
{
  // Built once, on the first call, and shared afterwards, so the reference handed out stays valid
  // for the whole run. Each entry holds x, y and z in that order, and z is 0 in all of them.
  static const std::map<QString, std::vector<double>> presets = {
    {QStringLiteral("40x_1z"), {-0.481418, 0.702386, 0}}, {QStringLiteral("40x_2z"), {-1.29442, 1.44593, 0}},
    {QStringLiteral("40x_4z"), {-2.56525, 2.57374, 0}},   {QStringLiteral("63x_1z"), {-0.440559, 2.27874, 0}},
    {QStringLiteral("63x_2z"), {-0.891503, 4.75318, 0}},  {QStringLiteral("63x_4z"), {-2.137, 10.1926, 0}},
  };
  return presets;
}

}  // namespace

// Names come out in the key order of the map, from "40x_1z" to "63x_4z". The settings offer them
// as method choices after "Registration".
std::vector<QString> chromaticPresetNames()
{
  std::vector<QString> names;
  for (const auto& entry : presetShifts())
    names.push_back(entry.first);
  return names;
}

template <VoxelValue T>
void ZChromaticShiftCorrection::applyPreset(const Kelp& img, std::int64_t targetChannel, const QString& presetName)
{
  const std::map<QString, std::vector<double>>& presets = presetShifts();
  // The choice of class must use the same depth < 2 test as writeWithWarpedChannel, which calls
  // the 2-D or the 3-D warp by that test.
  std::unique_ptr<ZImageTransform> transform;
  if (img.info().depth < 2)
    transform = std::make_unique<ZImageTranslation2DTransform>();
  else
    transform = std::make_unique<ZImageTranslation3DTransform>();
  const auto preset = presets.find(presetName);
  if (preset == presets.end())
    throw ZException(fmt::format("Unknown preset name: {}. Abort", presetName));
  LOG(INFO) << fmt::format("Use {} preset: {}", presetName, preset->second);
  transform->setParameters(preset->second);
  // The transform's own multithreading stays on: the shift always runs in parallel.
  const auto target = static_cast<std::uint64_t>(targetChannel);
  // Needs channelStatistics to have run on img. at() throws for a channel without a record, so a
  // targetChannel of -1, which the cast turns into 2^64 - 1, fails here before a file is written.
  detail::writeWithWarpedChannel<T>(img, target, m_channelStatistics.at(target), m_brightBackground, *transform,
                                    m_resultFile);
}

#define VORN_CHROMATIC_PRESET_(T, Format, Bytes)                                                                       \
  template void ZChromaticShiftCorrection::applyPreset<T>(const Kelp&, std::int64_t, const QString&);
// The header declares these instantiations extern and the body is visible only here, so each voxel
// type must be instantiated here or its callers do not link.
VORN_FOR_EACH_VOXEL_TYPE(VORN_CHROMATIC_PRESET_)
#undef VORN_CHROMATIC_PRESET_

}  // namespace vorn
