#include "img/stitch/zstitchimage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>
#include <QFileInfo>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"
#include "img/stitch/ztileconfig.h"

namespace vorn {

namespace {

QStringList readStringList(const boost::json::value& jv)
{
  QStringList result;
  for (const boost::json::value& item : jsonArray(jv)) {
    const std::string_view s = jsonString(item);
    result.push_back(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
  }
  return result;
}

std::vector<std::size_t> readIndexList(const boost::json::value& jv)
{
  std::vector<std::size_t> result;
  for (const boost::json::value& item : jsonArray(jv))
    result.push_back(jsonExact<std::uint64_t>(item));
  return result;
}

boost::json::array indexArray(const std::vector<std::size_t>& values)
{
  boost::json::array result;
  for (std::size_t v : values)
    result.emplace_back(static_cast<std::uint64_t>(v));
  return result;
}

ImgMergeMode readMergeMode(const boost::json::value& jv)
{
  return enumFromString<ImgMergeMode>(jsonString(jv));
}

boost::json::value mergeModeValue(ImgMergeMode mode)
{
  return boost::json::value(boost::json::string(enumToString(mode)));
}

}  // namespace

ZStitchImage::ZStitchImage() = default;

ZStitchImage::~ZStitchImage() = default;

void ZStitchImage::sortNatural(QStringList& list)
{
  std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) { return naturalLess(a, b); });
}

void ZStitchImage::setInputFilenames(const QStringList& filenames, std::size_t scene)
{
  m_inputFilenames = filenames;
  sortNatural(m_inputFilenames);
  m_inputScene = scene;
}

void ZStitchImage::setResultFilename(const QString& filename)
{
  m_resultFilename = filename;
}

void ZStitchImage::setUseChannels(const std::vector<std::size_t>& channels)
{
  m_channelsToUse = channels;
}

void ZStitchImage::setRemoveBackgroundForChannels(const std::vector<std::size_t>& channels)
{
  m_channelsToRemoveBackground = channels;
}

void ZStitchImage::setMergeMode(ImgMergeMode mode)
{
  m_mergeMode = mode;
}

void ZStitchImage::setDownsampleBeforeStitching(std::size_t blockWidth, std::size_t blockHeight, std::size_t blockDepth,
                                                ImgMergeMode blockMergeMode)
{
  m_blockWidth = blockWidth;
  m_blockHeight = blockHeight;
  m_blockDepth = blockDepth;
  m_blockMergeMode = blockMergeMode;
}

void ZStitchImage::setStartResolution(std::size_t intvX, std::size_t intvY, std::size_t intvZ)
{
  m_startIntvX = intvX;
  m_startIntvY = intvY;
  m_startIntvZ = intvZ;
}

void ZStitchImage::setConcatenateOnly()
{
  m_concatenateOnly = true;
}

void ZStitchImage::setMaxOverlapRate(double maxOverlapRate)
{
  m_maxOverlapRate = maxOverlapRate;
}

void ZStitchImage::set2ndInput(const QStringList& fns, std::size_t scene, const std::vector<std::size_t>& chsToUse,
                               const std::vector<std::size_t>& chsToRemoveBackground, std::size_t commonChannelOfInput,
                               std::size_t commonChannelOf2ndInput)
{
  m_input2Filenames = fns;
  sortNatural(m_input2Filenames);
  m_input2Scene = scene;
  m_input2ChannelsToUse = chsToUse;
  m_input2ChannelsToRemoveBackground = chsToRemoveBackground;
  m_inputCommonChannel = commonChannelOfInput;
  m_input2CommonChannel = commonChannelOf2ndInput;
}

void ZStitchImage::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}

void ZStitchImage::clearConfiguration()
{
  m_restitch = false;
  m_tileGrid.clear();
  m_connTextFile.clear();
}

void ZStitchImage::setTileGrid(const Kelp& tileGrid)
{
  clearConfiguration();
  m_tileGrid = tileGrid;
}

void ZStitchImage::setConnInfoFromConnTextFile(const QString& filename)
{
  clearConfiguration();
  m_connTextFile = filename;
}

void ZStitchImage::setRestitch()
{
  clearConfiguration();
  m_restitch = true;
}

void ZStitchImage::setBlindStitching()
{
  clearConfiguration();
}

void ZStitchImage::setTileGridFromLayout(std::uint64_t numRows, std::uint64_t numCols)
{
  clearConfiguration();
  Kelp grid = emptyTileGrid(numCols, numRows);
  if (!grid.isEmpty()) {
    std::int32_t* cells = grid.typedData<std::int32_t>(0);
    for (std::uint64_t i = 0; i < numRows * numCols; ++i)
      cells[i] = static_cast<std::int32_t>(i + 1);
  }
  m_tileGrid = std::move(grid);
}

void ZStitchImage::setTileGridFromTileSelectionImage(const QString& filename)
{
  clearConfiguration();
  // Channel 0 at time point 0 is all the parse reads.
  const Kelp img(filename, KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, -1, 1, 1)), 0, 1, 1, 1);
  parseTileConnImage(img);
}

void ZStitchImage::setTileGridFromMatrixFile(const QString& filename)
{
  clearConfiguration();
  m_tileGrid = tileGridFromMatrixFile(filename);
}

void ZStitchImage::parseTileConnImage(const Kelp& img)
{
  try {
    m_tileGrid = tileGridFromSelectionPicture(img);
  } catch (...) {
    m_tileGrid.clear();
    throw;
  }
}

std::size_t ZStitchImage::connectionsFromGrid(const Kelp& grid, PairTable& pairs)
{
  if (!grid.info().isInt32())
    detail::checkFailed("grid.info().isType<int32_t>()", {}, __FILE__, __LINE__);
  struct Neighbour
  {
    int dx, dy, dz;
    std::int32_t hint;
    int level;
  };
  static constexpr Neighbour kForward[] = {
    {1, 0, 0, 2, 1},   {0, 1, 0, 8, 1},   {0, 0, 1, 32, 1},   {1, 1, 0, 10, 2}, {-1, 1, 0, 9, 2},
    {-1, 0, 1, 33, 2}, {0, -1, 1, 36, 2}, {1, 0, 1, 34, 2},   {0, 1, 1, 40, 2}, {1, 1, 1, 42, 3},
    {-1, 1, 1, 41, 3}, {1, -1, 1, 38, 3}, {-1, -1, 1, 37, 3},
  };
  const auto w = static_cast<std::int64_t>(grid.info().width);
  const auto h = static_cast<std::int64_t>(grid.info().height);
  const auto d = static_cast<std::int64_t>(grid.info().depth);
  if (grid.isEmpty())
    return 0;
  const std::int32_t* cells = grid.typedData<std::int32_t>(0);
  auto cell = [&](std::int64_t x, std::int64_t y, std::int64_t z) { return cells[(z * h + y) * w + x]; };

  std::map<std::int32_t, int> levels;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::int32_t, int>> found;
  for (std::int64_t z = 0; z < d; ++z) {
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        const std::int32_t a = cell(x, y, z);
        if (a < 1)
          continue;
        levels.try_emplace(a, 10);
        for (const Neighbour& n : kForward) {
          const std::int64_t nx = x + n.dx, ny = y + n.dy, nz = z + n.dz;
          if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d)
            continue;
          const std::int32_t b = cell(nx, ny, nz);
          if (b < 1)
            continue;
          found[{static_cast<std::uint64_t>(a - 1), static_cast<std::uint64_t>(b - 1)}] = {n.hint, n.level};
          int& la = levels[a];
          la = std::min(la, n.level);
          auto [itB, fresh] = levels.try_emplace(b, 10);
          itB->second = std::min(itB->second, n.level);
        }
      }
    }
  }
  for (const auto& [tile, level] : levels) {
    if (level == 10)
      throw ZException("Can not stitch because images are not connected. Abort.");
  }
  std::size_t result = 0;
  for (const auto& [key, value] : found) {
    const int level = value.second;
    if (level != levels.at(static_cast<std::int32_t>(key.first + 1)) &&
        level != levels.at(static_cast<std::int32_t>(key.second + 1)))
      continue;
    pairs[key] = value.first;
    result = std::max<std::size_t>(result, std::max(key.first, key.second) + 1);
  }
  return result;
}

std::size_t ZStitchImage::readConnTextFile(const QString& path, PairTable& pairs)
{
  return readTileConnectionFile(path, pairs);
}

QString ZStitchImage::tileName(const KelpSource& source, std::size_t index)
{
  const QString base =
    source.filenames.isEmpty() ? QString::number(index + 1) : QFileInfo(source.filenames.front()).absoluteFilePath();
  if (source.region == KelpRegion())
    return base;
  auto range = [&](std::int64_t start, std::int64_t end) {
    return end < 0 ? QStringLiteral("%1:end").arg(start) : QStringLiteral("%1:%2").arg(start).arg(end);
  };
  const KelpRegion& r = source.region;
  return base + QStringLiteral(" [x=%1, y=%2, z=%3, c=%4, t=%5]")
                  .arg(range(r.start.x, r.end.x), range(r.start.y, r.end.y), range(r.start.z, r.end.z),
                       range(r.start.c, r.end.c), range(r.start.t, r.end.t));
}

std::uint64_t ZStitchImage::stitchThreadLimit(const KelpInfo& referenceInfo, std::uint64_t totalPhysicalMemory)
{
  const std::uint64_t bytes = referenceInfo.width * referenceInfo.height * referenceInfo.depth *
                              referenceInfo.numChannels * referenceInfo.numTimes * referenceInfo.bytesPerVoxel;
  const double limit = std::floor(static_cast<double>(totalPhysicalMemory) / static_cast<double>(bytes) / 3.0);
  // An empty tile (0 bytes) gives infinity: no cap beyond the scheduler's own.
  if (!(limit >= 1.0))
    return 1;
  if (limit >= static_cast<double>(std::numeric_limits<int>::max()))
    return static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  return static_cast<std::uint64_t>(limit);
}

void ZStitchImage::read(const boost::json::object& task)
{
  const std::size_t scene = jsonExact<std::uint64_t>(jsonAt(task, "input_files_scene"));
  setInputFilenames(readStringList(jsonAt(task, "input_files")), scene);
  const boost::json::value& resultFile = jsonAt(task, "result_file");
  (void)jsonString(resultFile);
  m_resultFilename = boost::json::value_to<QString>(resultFile);
  m_useMultithreading = jsonBool(jsonAt(task, "use_multithreading"));
  m_channelsToUse.clear();
  if (const boost::json::value* v = task.if_contains("channels_to_use"))
    m_channelsToUse = readIndexList(*v);
  m_channelsToRemoveBackground.clear();
  if (const boost::json::value* v = task.if_contains("channels_to_remove_background"))
    m_channelsToRemoveBackground = readIndexList(*v);
  if (task.contains("input_2_files")) {
    std::vector<std::size_t> chsToUse;
    if (const boost::json::value* v = task.if_contains("input_2_channels_to_use"))
      chsToUse = readIndexList(*v);
    std::vector<std::size_t> chsToRemoveBackground;
    if (const boost::json::value* v = task.if_contains("input_2_channels_to_remove_background"))
      chsToRemoveBackground = readIndexList(*v);
    const std::size_t common2 = jsonExact<std::uint64_t>(jsonAt(task, "input_2_common_channel"));
    const std::size_t common1 = jsonExact<std::uint64_t>(jsonAt(task, "input_common_channel"));
    const std::size_t scene2 = jsonExact<std::uint64_t>(jsonAt(task, "input_2_files_scene"));
    const QStringList files2 = readStringList(jsonAt(task, "input_2_files"));
    set2ndInput(files2, scene2, chsToUse, chsToRemoveBackground, common1, common2);
  }
  m_mergeMode = readMergeMode(jsonAt(task, "merge_mode"));
  if (task.contains("downsample_block_width")) {
    const ImgMergeMode mode = readMergeMode(jsonAt(task, "downsample_block_merge_mode"));
    const std::size_t depth = jsonExact<std::uint64_t>(jsonAt(task, "downsample_block_depth"));
    const std::size_t height = jsonExact<std::uint64_t>(jsonAt(task, "downsample_block_height"));
    const std::size_t width = jsonExact<std::uint64_t>(jsonAt(task, "downsample_block_width"));
    setDownsampleBeforeStitching(width, height, depth, mode);
  }
  m_startIntvZ = jsonExact<std::uint64_t>(jsonAt(task, "start_resolution_intv_Z"));
  m_startIntvY = jsonExact<std::uint64_t>(jsonAt(task, "start_resolution_intv_Y"));
  m_startIntvX = jsonExact<std::uint64_t>(jsonAt(task, "start_resolution_intv_X"));
  if (const boost::json::value* v = task.if_contains("concatenate_only")) {
    if (jsonBool(*v))
      m_concatenateOnly = true;
  }
  m_maxOverlapRate = jsonDouble(jsonAt(task, "max_overlap_rate"));
  if (const boost::json::value* v = task.if_contains("tile_grid")) {
    setTileGrid(boost::json::value_to<Kelp>(*v));
  } else if (const boost::json::value* v = task.if_contains("conn_text_file")) {
    (void)jsonString(*v);
    setConnInfoFromConnTextFile(boost::json::value_to<QString>(*v));
  } else if (const boost::json::value* v = task.if_contains("restitch"); v && jsonBool(*v)) {
    setRestitch();
  } else {
    clearConfiguration();
  }
}

void ZStitchImage::write(boost::json::object& task) const
{
  task["input_files"] = boost::json::value_from(m_inputFilenames);
  task["input_files_scene"] = static_cast<std::uint64_t>(m_inputScene);
  task["result_file"] = boost::json::value_from(m_resultFilename);
  task["use_multithreading"] = m_useMultithreading;
  if (!m_channelsToUse.empty())
    task["channels_to_use"] = indexArray(m_channelsToUse);
  if (!m_channelsToRemoveBackground.empty())
    task["channels_to_remove_background"] = indexArray(m_channelsToRemoveBackground);
  if (m_blockWidth > 1 || m_blockHeight > 1 || m_blockDepth > 1) {
    task["downsample_block_width"] = static_cast<std::uint64_t>(m_blockWidth);
    task["downsample_block_height"] = static_cast<std::uint64_t>(m_blockHeight);
    task["downsample_block_depth"] = static_cast<std::uint64_t>(m_blockDepth);
    task["downsample_block_merge_mode"] = mergeModeValue(m_blockMergeMode);
  }
  task["merge_mode"] = mergeModeValue(m_mergeMode);
  if (m_concatenateOnly)
    task["concatenate_only"] = true;
  task["start_resolution_intv_X"] = static_cast<std::uint64_t>(m_startIntvX);
  task["start_resolution_intv_Y"] = static_cast<std::uint64_t>(m_startIntvY);
  task["start_resolution_intv_Z"] = static_cast<std::uint64_t>(m_startIntvZ);
  task["max_overlap_rate"] = m_maxOverlapRate;
  if (!m_tileGrid.isEmpty())
    task["tile_grid"] = boost::json::value_from(m_tileGrid);
  else if (!m_connTextFile.isEmpty())
    task["conn_text_file"] = boost::json::value_from(m_connTextFile);
  else if (m_restitch)
    task["restitch"] = true;
  if (!m_input2Filenames.isEmpty()) {
    task["input_2_files"] = boost::json::value_from(m_input2Filenames);
    task["input_2_files_scene"] = static_cast<std::uint64_t>(m_input2Scene);
    if (!m_input2ChannelsToUse.empty())
      task["input_2_channels_to_use"] = indexArray(m_input2ChannelsToUse);
    if (!m_input2ChannelsToRemoveBackground.empty())
      task["input_2_channels_to_remove_background"] = indexArray(m_input2ChannelsToRemoveBackground);
    task["input_common_channel"] = static_cast<std::uint64_t>(m_inputCommonChannel);
    task["input_2_common_channel"] = static_cast<std::uint64_t>(m_input2CommonChannel);
  }
}

}  // namespace vorn
