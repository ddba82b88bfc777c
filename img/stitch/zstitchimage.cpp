#include "img/stitch/zstitchimage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <Eigen/Core>
#include <fmt/format.h>
#include <QFileInfo>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"
#include "img/core/zsaturate.h"

namespace vorn {

namespace {

constexpr std::int32_t kEmptyCell = std::numeric_limits<std::int32_t>::min();

// An int32 grid of depth 1, zero-filled (a new signed image holds the type's minimum).
Kelp makeGrid(std::uint64_t width, std::uint64_t height)
{
  Kelp grid(KelpInfo(width, height, 1, 1, 1, 4, VoxelFormat::Signed));
  if (!grid.isEmpty())
    std::fill_n(grid.typedData<std::int32_t>(0), width * height, 0);
  return grid;
}

constexpr std::string_view kFieldSeparators = " ,\t:;[]\n\r\v\f";
constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::vector<std::string_view> splitFields(std::string_view text)
{
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = text.find_first_not_of(kFieldSeparators, pos);
    if (begin == std::string_view::npos)
      break;
    std::size_t end = text.find_first_of(kFieldSeparators, begin);
    if (end == std::string_view::npos)
      end = text.size();
    fields.push_back(text.substr(begin, end - begin));
    pos = end;
  }
  return fields;
}

// The whole field as a decimal int32: an optional '-', digits, nothing else.
std::int32_t parseTileNumber(std::string_view field)
{
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc::result_out_of_range)
    throw ZException(fmt::format("error: result_out_of_range when converting {} to Integer", field));
  if (ec != std::errc() || ptr != field.data() + field.size())
    throw ZException(fmt::format("error: garbage left when converting {} to Integer", field));
  return value;
}

[[noreturn]] void throwConnLine(const std::string& line)
{
  throw ZException(fmt::format("Can not parse line ({}) with format <{}>", line, "# img1, img2, img2 position"));
}

}  // namespace

ZStitchImage::ZStitchImage() = default;

ZStitchImage::~ZStitchImage() = default;

void ZStitchImage::setTileGridFromLayout(std::uint64_t numRows, std::uint64_t numCols)
{
  clearConfiguration();
  Kelp grid = makeGrid(numCols, numRows);
  if (!grid.isEmpty()) {
    std::int32_t* cells = grid.typedData<std::int32_t>(0);
    for (std::uint64_t i = 0; i < numRows * numCols; ++i)
      cells[i] = static_cast<std::int32_t>(i + 1);
  }
  m_tileGrid = std::move(grid);
}

void ZStitchImage::setTileGridFromMatrixFile(const QString& filename)
{
  clearConfiguration();
  const Eigen::MatrixXd matrix =
    readMatrixFile(filename, std::numeric_limits<double>::quiet_NaN(), std::string_view(), "#");
  Kelp grid = makeGrid(static_cast<std::uint64_t>(matrix.cols()), static_cast<std::uint64_t>(matrix.rows()));
  if (!grid.isEmpty()) {
    std::int32_t* cells = grid.typedData<std::int32_t>(0);
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
      for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
        const double v = std::trunc(matrix(r, c));
        const bool inRange = std::isfinite(v) && v >= std::numeric_limits<std::int32_t>::min() &&
                             v <= std::numeric_limits<std::int32_t>::max();
        cells[r * matrix.cols() + c] = inRange ? static_cast<std::int32_t>(v) : kEmptyCell;
      }
    }
  }
  m_tileGrid = std::move(grid);
}

void ZStitchImage::setTileGridFromTileSelectionImage(const QString& filename)
{
  clearConfiguration();
  const Kelp img(filename, KelpRegion(), 0, 1, 1, 1);
  parseTileConnImage(img);
}

void ZStitchImage::parseTileConnImage(const Kelp& img)
{
  auto fail = [this](const char* message) {
    m_tileGrid.clear();
    throw ZException(message);
  };
  if (img.isEmpty())
    fail("can not find any block in conn image");
  double mn = 0;
  double mx = 0;
  img.view(0, 0).minMax(mn, mx);
  const double mid = (mn + mx) * 0.5;
  const double low = (mid + mn) * 0.5;
  const double high = (mid + mx) * 0.5;
  const std::uint64_t width = img.info().width;
  const std::uint64_t height = img.info().height;
  // Plane 0 of channel 0 at time point 0, as doubles.
  std::vector<double> plane(width * height);
  dispatchVoxel(img.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* src = img.typedData<T>(0);
    for (std::uint64_t i = 0; i < plane.size(); ++i)
      plane[i] = static_cast<double>(src[i]);
  });
  auto at = [&](std::uint64_t x, std::uint64_t y) { return plane[y * width + x]; };

  auto countRising = [&](std::uint64_t lines, std::uint64_t length, auto value) {
    for (std::uint64_t line = 0; line < lines; ++line) {
      std::uint64_t count = 0;
      double prev = mn;
      for (std::uint64_t i = 0; i < length; ++i) {
        const double v = value(line, i);
        if (v > low && v > prev)
          ++count;
        prev = v;
      }
      if (count != 0)
        return count;
    }
    return std::uint64_t{0};
  };
  const std::uint64_t numCols = countRising(height, width, [&](std::uint64_t y, std::uint64_t x) { return at(x, y); });
  const std::uint64_t numRows = countRising(width, height, [&](std::uint64_t x, std::uint64_t y) { return at(x, y); });
  if (numCols == 0 || numRows == 0)
    fail("can not find any block in conn image");

  m_tileGrid = makeGrid(numCols, numRows);
  std::int32_t* cells = m_tileGrid.typedData<std::int32_t>(0);
  std::uint64_t col = 0;
  std::uint64_t row = 0;
  std::int32_t nextTile = 1;
  for (std::uint64_t y = 1; y + 1 < height; ++y) {
    for (std::uint64_t x = 1; x + 1 < width; ++x) {
      // The voxel as an int32 (truncated toward zero, saturated), compared as a double.
      const double d = static_cast<double>(saturateCast<std::int32_t>(std::trunc(at(x, y))));
      if (!(d > low && d > at(x - 1, y) && d > at(x, y - 1)))
        continue;
      if (d > high) {
        if (row >= numRows)
          fail("can not parse tile conn image");
        cells[row * numCols + col] = nextTile++;
      }
      if (++col == numCols) {
        col = 0;
        ++row;
      }
    }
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
  std::ifstream in = openFileForReading(path, std::ios_base::in);
  std::size_t result = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = stripComment(line, "#");
    const std::size_t begin = text.find_first_not_of(kWhitespace);
    text = begin == std::string_view::npos ? std::string_view() : text.substr(begin);
    text = text.substr(0, text.find_last_not_of(kWhitespace) + 1);
    const std::vector<std::string_view> fields = splitFields(text);
    if (fields.empty())
      continue;
    if (fields.size() < 3)
      throw ZException(fmt::format("Wrong connection text format: {}", line));
    const std::int32_t img1 = parseTileNumber(fields[0]);
    const std::int32_t img2 = parseTileNumber(fields[1]);
    // A tile is never its own neighbour.
    if (img1 < 1 || img2 < 1 || img1 == img2)
      throwConnLine(line);
    std::int32_t hint = 0;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (fields[i] == "Down")
        hint |= static_cast<std::int32_t>(PositionHint::Down);
      else if (fields[i] == "Right")
        hint |= static_cast<std::int32_t>(PositionHint::Right);
      else if (fields[i] == "Back")
        hint |= static_cast<std::int32_t>(PositionHint::Back);
      else
        throwConnLine(line);
    }
    pairs[{static_cast<std::uint64_t>(img1 - 1), static_cast<std::uint64_t>(img2 - 1)}] = hint;
    result = std::max<std::size_t>(result, static_cast<std::size_t>(std::max(img1, img2)));
  }
  if (in.bad())
    throw ZException(fmt::format("Error while reading file {}", path), true);
  return result;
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
  readTask(task);
}

void ZStitchImage::write(boost::json::object& task) const
{
  writeTask(task);
}

void ZStitchImage::checkSettings() const
{
  checkTask();
}

}  // namespace vorn
