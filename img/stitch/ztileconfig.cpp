/*
 * Turns connection files, number matrices and pictures into tile pairs or tile grids. A connection
 * file runs line by line through comment stripping, splitFields and parseTileNumber into the
 * caller's table. Both grid readers start from emptyTileGrid: one copies matrix entries into the
 * cells, the other first measures the grid with countRising and then scans the picture again to
 * number its bright blocks. Tile numbers read from a connection file or given to picture blocks
 * count from 1, while the keys of the pair table count from 0.
 */
#include "img/stitch/ztileconfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zsaturate.h"

namespace vorn {

namespace {

// Marks a matrix entry with no usable int32 value, which keeps it distinct from an entry that
// really is 0.
constexpr std::int32_t kEmptyCell = std::numeric_limits<std::int32_t>::min();

constexpr std::string_view kFieldSeparators = " ,\t:;[]\n\r\v\f";
constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// Runs of separators count as one, so no field is empty: "[1, 2]: Right" gives "1", "2" and
// "Right". The fields are views into text, whose characters must outlive them.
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
  // from_chars stops quietly at the first character it can't use, so "3a" yields 3 with ptr short
  // of the end; comparing ptr with the end rejects it.
  if (ec != std::errc() || ptr != field.data() + field.size())
    throw ZException(fmt::format("error: garbage left when converting {} to Integer", field));
  return value;
}

[[noreturn]] void throwConnLine(const std::string& line)
{
  throw ZException(fmt::format("Can not parse line ({}) with format <{}>", line, "# img1, img2, img2 position"));
}

// The block columns (along x) or rows (along y) of plane 0: the first line whose count of rising
// voxels above `low` is not 0 gives it.
template <class At>
std::uint64_t countRising(std::uint64_t lines, std::uint64_t length, double mn, double low, const At& at)
{
  for (std::uint64_t line = 0; line < lines; ++line) {
    std::uint64_t count = 0;
    // Starting from the minimum lets a block that touches the start of the line count as a rise.
    double prev = mn;
    for (std::uint64_t i = 0; i < length; ++i) {
      const double v = at(line, i);
      if (v > low && v > prev)
        ++count;
      prev = v;
    }
    if (count != 0)
      return count;
  }
  return 0;
}

}  // namespace

// A new signed image holds the type's minimum: the cells are set to 0.
Kelp emptyTileGrid(std::uint64_t width, std::uint64_t height)
{
  Kelp grid(KelpInfo(width, height, 1, 1, 1, 4, VoxelFormat::Signed));
  if (!grid.isEmpty())
    std::fill_n(grid.typedData<std::int32_t>(0), width * height, 0);
  return grid;
}

Kelp tileGridFromMatrixFile(const QString& filename)
{
  const Eigen::MatrixXd matrix =
    readMatrixFile(filename, std::numeric_limits<double>::quiet_NaN(), std::string_view(), "#");
  Kelp grid = emptyTileGrid(static_cast<std::uint64_t>(matrix.cols()), static_cast<std::uint64_t>(matrix.rows()));
  if (!grid.isEmpty()) {
    std::int32_t* cells = grid.typedData<std::int32_t>(0);
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
      for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
        // Truncating before the range test accepts 2147483647.5 as 2147483647 and turns -0.7 into
        // 0. The test must precede the cast, since converting NaN or an out-of-range double to
        // int32 is undefined.
        const double v = std::trunc(matrix(r, c));
        const bool inRange = std::isfinite(v) && v >= std::numeric_limits<std::int32_t>::min() &&
                             v <= std::numeric_limits<std::int32_t>::max();
        cells[r * matrix.cols() + c] = inRange ? static_cast<std::int32_t>(v) : kEmptyCell;
      }
    }
  }
  return grid;
}

Kelp tileGridFromSelectionPicture(const Kelp& img)
{
  auto fail = [](const char* message) { throw ZException(message); };
  Kelp grid;
  if (img.isEmpty())
    fail("can not find any block in conn image");
  double mn = 0;
  double mx = 0;
  img.view(0, 0).minMax(mn, mx);
  // The thresholds lie at a quarter and three quarters of the brightness range. For 0 to 255, low
  // is 63.75 and high 191.25: a block of 128 is an unselected position, one of 255 a selected
  // tile.
  const double mid = (mn + mx) * 0.5;
  const double low = (mid + mn) * 0.5;
  const double high = (mid + mx) * 0.5;
  const std::uint64_t width = img.info().width;
  const std::uint64_t height = img.info().height;
  // Plane 0 of channel 0 at time point 0, read in its own voxel type (a picture of many megapixels
  // is not copied), each voxel as a double where it is compared.
  dispatchVoxel(img.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* src = img.typedData<T>(0);
    const auto at = [&](std::uint64_t x, std::uint64_t y) { return static_cast<double>(src[y * width + x]); };
    // Columns are counted along picture rows and rows along picture columns, so the second call
    // swaps the line and position arguments.
    const std::uint64_t numCols =
      countRising(height, width, mn, low, [&](std::uint64_t y, std::uint64_t x) { return at(x, y); });
    const std::uint64_t numRows =
      countRising(width, height, mn, low, [&](std::uint64_t x, std::uint64_t y) { return at(x, y); });
    // A picture of one uniform value ends here: low equals that value, and no voxel exceeds it.
    if (numCols == 0 || numRows == 0)
      fail("can not find any block in conn image");

    grid = emptyTileGrid(numCols, numRows);
    std::int32_t* cells = grid.typedData<std::int32_t>(0);
    std::uint64_t col = 0;
    std::uint64_t row = 0;
    std::int32_t nextTile = 1;
    for (std::uint64_t y = 1; y + 1 < height; ++y) {
      for (std::uint64_t x = 1; x + 1 < width; ++x) {
        // The voxel as an int32 (truncated toward zero, saturated), compared as a double.
        const double d = static_cast<double>(saturateCast<std::int32_t>(std::trunc(at(x, y))));
        // In an evenly filled block with darker surroundings this holds at the top left corner
        // alone, so each such block is met once. The loops start at 1 because the left and upper
        // neighbours are read.
        if (!(d > low && d > at(x - 1, y) && d > at(x, y - 1)))
          continue;
        // Dim blocks write nothing and leave their cell at 0. The row test guards this write,
        // because a picture with more corners than numRows x numCols would run past the grid.
        if (d > high) {
          if (row >= numRows)
            fail("can not parse tile conn image");
          cells[row * numCols + col] = nextTile++;
        }
        // Bright and dim blocks both advance the cell, but bright ones alone use up a number. In a
        // 2 x 2 grid, bright, dim, bright, bright gives 1 0 in the first row and 2 3 in the
        // second.
        if (++col == numCols) {
          col = 0;
          ++row;
        }
      }
    }
  });
  return grid;
}

std::size_t readTileConnectionFile(const QString& path, TilePairTable& pairs)
{
  std::ifstream in = openFileForReading(path, std::ios_base::in);
  std::size_t result = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = stripComment(line, "#");
    const std::size_t begin = text.find_first_not_of(kWhitespace);
    text = begin == std::string_view::npos ? std::string_view() : text.substr(begin);
    // On blank text find_last_not_of returns npos, and npos + 1 wraps to 0, which gives an empty
    // view and a skipped line.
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
    // Assignment replaces an earlier hint: "1 2 Right" followed by "1 2 Down" leaves Down. Words
    // are combined within one line only, and the pair 2 1 is a separate key.
    pairs[{static_cast<std::uint64_t>(img1 - 1), static_cast<std::uint64_t>(img2 - 1)}] = hint;
    result = std::max<std::size_t>(result, static_cast<std::size_t>(std::max(img1, img2)));
  }
  // getline also ends the loop on a read error, which would otherwise pass for the end of the
  // file.
  if (in.bad())
    throw ZException(fmt::format("Error while reading file {}", path), true);
  return result;
}

}  // namespace vorn
