/*
 * Exercises a stitching task from its settings to its merged image, using small generated inputs.
 * Settings are observed mostly through the JSON object the task writes, so the tests compare keys,
 * their order and values, then read the object back. Other tests turn a grid, a matrix file, a
 * selection image or connection text into pairs of zero-based tile indices with a position code.
 * The last part checks the thread limit, runs one whole stitch of two crops of a known pattern,
 * and calls the restitch steps one by one: grouping overlaps, choosing a radius and refining a
 * stored offset. Several tests reuse one task on purpose, to see which earlier settings a later
 * call or a failure leaves behind.
 */
#include "img/stitch/zstitchimage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include "img/core/kelp.h"
#include "img/core/kelpsource.h"
#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"
#include "img/runtime/kelpinit.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Pairs = ZStitchImage::PairTable;

// Boost.JSON iterates an object in insertion order while nothing is erased, so the list also shows
// the order in which the task wrote its keys.
std::vector<std::string> keysOf(const boost::json::object& o)
{
  std::vector<std::string> keys;
  for (const auto& kv : o)
    keys.emplace_back(kv.key());
  return keys;
}

boost::json::object written(const ZStitchImage& task)
{
  boost::json::object o;
  task.write(o);
  return o;
}

// Cells are listed with x running fastest, then y, then z. The caller must pass exactly w * h * d
// values, since the copy does not compare the list with the grid's size.
Kelp intGrid(std::uint64_t w, std::uint64_t h, std::uint64_t d, const std::vector<std::int32_t>& cells)
{
  Kelp grid(KelpInfo(w, h, d, 1, 1, 4, VoxelFormat::Signed));
  std::copy(cells.begin(), cells.end(), grid.typedData<std::int32_t>(0));
  return grid;
}

std::vector<std::int32_t> cellsOf(const Kelp& grid)
{
  const std::int32_t* p = grid.typedData<std::int32_t>(0);
  // Two pointers cannot initialise int32 elements, so the braces pick the iterator-range
  // constructor and copy the cells. The copy outlives the grid.
  return {p, p + grid.info().width * grid.info().height * grid.info().depth};
}

// Gives each test its own temporary directory, which QTemporaryDir deletes together with the
// fixture.
class ZStitchImageFiles : public ::testing::Test
{
protected:
  QString file(const std::string& name, const std::string& content)
  {
    const QString path = m_dir.filePath(QString::fromStdString(name));
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before the path is returned. A second call with the same name overwrites
    // the file.
    std::ofstream(path.toStdString()) << content;
    return path;
  }
  QTemporaryDir m_dir;
};

TEST(ZStitchImageTask, NewObjectWritesNineKeysInOrder)
{
  ZStitchImage task;
  const boost::json::object o = written(task);
  EXPECT_THAT(keysOf(o), ElementsAre("input_files", "input_files_scene", "result_file", "use_multithreading",
                                     "merge_mode", "start_resolution_intv_X", "start_resolution_intv_Y",
                                     "start_resolution_intv_Z", "max_overlap_rate"));
  // The default overlap rate 0.15 appears as 1.5E-1 because that is how Boost.JSON prints a
  // double.
  EXPECT_EQ(boost::json::serialize(o),
            R"({"input_files":[],"input_files_scene":0,"result_file":"","use_multithreading":true,)"
            R"("merge_mode":"Max","start_resolution_intv_X":1,"start_resolution_intv_Y":1,)"
            R"("start_resolution_intv_Z":1,"max_overlap_rate":1.5E-1})");
}

TEST(ZStitchImageTask, InputsSortNaturallyAndKeysFollowTheSetters)
{
  ZStitchImage task;
  // Natural order compares digit runs as numbers, so t2 comes before t10; a plain string sort
  // would give t1, t10, t2.
  task.setInputFilenames({"t10.tif", "t2.tif", "t1.tif"}, 3);
  task.setUseChannels({1});
  task.setDownsampleBeforeStitching(2, 1, 1);
  task.setConcatenateOnly();
  task.setConnInfoFromConnTextFile("conn.txt");
  task.set2ndInput({"b10", "b9"}, 1, {}, {2}, 4, 5);
  const boost::json::object o = written(task);
  EXPECT_EQ(boost::json::serialize(o.at("input_files")), R"(["t1.tif","t2.tif","t10.tif"])");
  EXPECT_EQ(boost::json::serialize(o.at("input_2_files")), R"(["b9","b10"])");
  // Optional keys take fixed places among the permanent ones instead of being appended: the
  // channel and block keys stand before merge_mode, and the connection file and second input
  // follow max_overlap_rate. Code that adds a key must keep this sequence.
  EXPECT_THAT(keysOf(o),
              ElementsAre("input_files", "input_files_scene", "result_file", "use_multithreading", "channels_to_use",
                          "downsample_block_width", "downsample_block_height", "downsample_block_depth",
                          "downsample_block_merge_mode", "merge_mode", "concatenate_only", "start_resolution_intv_X",
                          "start_resolution_intv_Y", "start_resolution_intv_Z", "max_overlap_rate", "conn_text_file",
                          "input_2_files", "input_2_files_scene", "input_2_channels_to_remove_background",
                          "input_common_channel", "input_2_common_channel"));
  // No mode was passed to the setter, so this is its default.
  EXPECT_EQ(o.at("downsample_block_merge_mode").as_string(), "Mean");

  // Read back into a new object, the task writes the same text.
  ZStitchImage copy;
  copy.read(o);
  EXPECT_EQ(boost::json::serialize(written(copy)), boost::json::serialize(o));
}

TEST(ZStitchImageTask, OneConfigurationAtATime)
{
  ZStitchImage task;
  task.setConnInfoFromConnTextFile("conn.txt");
  // Choosing a grid drops the connection file. The grid, the connection file and restitching
  // replace one another, and blind stitching clears whichever of the grid or restitching was set.
  task.setTileGrid(intGrid(2, 1, 1, {1, 2}));
  EXPECT_TRUE(task.connTextFile().isEmpty());
  EXPECT_FALSE(task.tileGrid().isEmpty());
  task.setRestitch();
  EXPECT_TRUE(task.tileGrid().isEmpty());
  EXPECT_TRUE(written(task).at("restitch").as_bool());
  task.setBlindStitching();
  EXPECT_FALSE(task.restitch());
  // Two rows of three columns, numbered from 1 along the rows.
  task.setTileGridFromLayout(2, 3);
  EXPECT_THAT(cellsOf(task.tileGrid()), ElementsAre(1, 2, 3, 4, 5, 6));
  task.setBlindStitching();
  EXPECT_TRUE(task.tileGrid().isEmpty());

  // A file with both a grid and a connection file sets the grid only.
  boost::json::object o = written(ZStitchImage());
  ZStitchImage withGrid;
  withGrid.setTileGridFromLayout(1, 2);
  // Borrows the stored form of a grid from another task, so the test does not depend on how a grid
  // is encoded in JSON.
  o["tile_grid"] = written(withGrid).at("tile_grid");
  o["conn_text_file"] = "conn.txt";
  task.read(o);
  EXPECT_THAT(cellsOf(task.tileGrid()), ElementsAre(1, 2));
  EXPECT_TRUE(task.connTextFile().isEmpty());
}

TEST(ZStitchImageTask, BlockOfOneLosesItsModeOnReload)
{
  ZStitchImage task;
  // A 1 x 1 x 1 block leaves the image as it is, and the task writes none of the block's keys. The
  // Max given here is therefore lost once the task is saved.
  task.setDownsampleBeforeStitching(1, 1, 1, ImgMergeMode::Max);
  const boost::json::object o = written(task);
  EXPECT_FALSE(o.contains("downsample_block_width"));
  EXPECT_FALSE(o.contains("downsample_block_merge_mode"));
}

// Reading changes the task step by step, so a failure keeps what was applied before it. The input
// files need their scene first; the second input set is applied before the merge mode is parsed,
// although writing puts it after the merge mode.
TEST(ZStitchImageTask, ReadOrderDecidesWhatAFailureKeeps)
{
  const boost::json::object base = written(ZStitchImage());
  // Each edit breaks one key of an otherwise readable object. inputsSet tells whether reading got
  // past the inputs before it failed.
  struct Case
  {
    const char* name;
    void (*edit)(boost::json::object&);
    const char* error;
    bool inputsSet;
  };
  const Case cases[] = {
    {"no scene", [](boost::json::object& o) { o.erase("input_files_scene"); }, "out of range", false},
    {"no merge mode", [](boost::json::object& o) { o.erase("merge_mode"); }, "out of range", true},
    {"lower-case mode", [](boost::json::object& o) { o["merge_mode"] = "max"; }, "invalid enum string: max", true},
    {"scene not a number", [](boost::json::object& o) { o["input_files_scene"] = "0"; }, "not a number", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object o = base;
    o["input_files"] = boost::json::array{"b.tif", "a.tif"};
    o["result_file"] = "out.tif";
    o["use_multithreading"] = false;
    o["channels_to_use"] = boost::json::array{1};
    o["input_2_files"] = boost::json::array{"c.tif"};
    o["input_2_files_scene"] = 0;
    o["input_common_channel"] = 0;
    o["input_2_common_channel"] = 1;
    c.edit(o);
    ZStitchImage task;
    try {
      task.read(o);
      // Without this a read that succeeds would skip the catch block unnoticed. The failure is not
      // fatal, so the state checks below still run.
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    const boost::json::object after = written(task);
    EXPECT_EQ(after.at("input_files").as_array().size(), c.inputsSet ? 2u : 0u);
    EXPECT_EQ(after.contains("channels_to_use"), c.inputsSet);
    EXPECT_EQ(after.contains("input_2_files"), c.inputsSet);
    // The file says false and a new task starts with true. The flag is thus false exactly when
    // reading got far enough to apply it.
    EXPECT_EQ(after.at("use_multithreading").as_bool(), !c.inputsSet);
  }

  // A second set without its common channel leaves the second set as it was.
  ZStitchImage task;
  task.set2ndInput({"old.tif"}, 0, {}, {}, 0, 0);
  boost::json::object o = base;
  o["input_2_files"] = boost::json::array{"new.tif"};
  o["input_2_files_scene"] = 0;
  // The base object has no input_common_channel, so its lookup throws. The old set must survive,
  // which means the keys are fetched before the set is replaced.
  o["input_2_common_channel"] = 0;
  EXPECT_THROW(task.read(o), boost::system::system_error);
  EXPECT_EQ(boost::json::serialize(written(task).at("input_2_files")), R"(["old.tif"])");

  // "concatenate_only" false leaves a set flag set.
  task.setConcatenateOnly();
  // Starts again from the base, because the incomplete second set still held in o would make the
  // read throw.
  o = base;
  o["concatenate_only"] = false;
  task.read(o);
  EXPECT_TRUE(written(task).at("concatenate_only").as_bool());
}

TEST(ZStitchImageGrid, PairsOfGrids)
{
  // Pairs are keyed by zero-based tile indices, and the value says where the second tile lies as
  // seen from the first. The codes add up from bits: left 1, right 2, up 4, down 8, back 32. The
  // result is the largest number in the grid, gaps included.
  struct Case
  {
    const char* name;
    Kelp grid;
    Pairs pairs;
    std::size_t result;
  };
  ZStitchImage layout;
  layout.setTileGridFromLayout(2, 3);
  // Zero marks an empty cell. In the full layout no diagonal pairs appear, since the tiles have
  // face neighbours; in the 3 x 2 grid tile 3 has none, so it is joined to tile 2 by right + down
  // = 2 + 8 = 10. In the last case tile 1 is at (0, 1, 0) and tile 2 at (1, 0, 1): 2 + 4 + 32 =
  // 38. The row ending in 7 yields index 6 and result 7 though 5 and 6 are absent.
  const Case cases[] = {
    {"layout 2 x 3",
     layout.tileGrid(),
     {{{0, 1}, 2}, {{0, 3}, 8}, {{1, 2}, 2}, {{1, 4}, 8}, {{2, 5}, 8}, {{3, 4}, 2}, {{4, 5}, 2}},
     6},
    {"one diagonal pair", intGrid(2, 2, 1, {1, 0, 0, 2}), {{{0, 1}, 10}}, 2},
    {"diagonal for the tile without a face neighbour",
     intGrid(3, 2, 1, {1, 2, 0, 0, 0, 3}),
     {{{0, 1}, 2}, {{1, 2}, 10}},
     3},
    {"left and down", intGrid(2, 2, 1, {0, 1, 2, 0}), {{{0, 1}, 9}}, 2},
    {"back", intGrid(1, 1, 2, {1, 2}), {{{0, 1}, 32}}, 2},
    {"largest value 7", intGrid(5, 1, 1, {1, 2, 3, 4, 7}), {{{0, 1}, 2}, {{1, 2}, 2}, {{2, 3}, 2}, {{3, 6}, 2}}, 7},
    {"right, up and back", intGrid(2, 2, 2, {0, 0, 1, 0, 0, 2, 0, 0}), {{{0, 1}, 38}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs pairs;
    EXPECT_EQ(ZStitchImage::connectionsFromGrid(c.grid, pairs), c.result);
    EXPECT_EQ(pairs, c.pairs);
  }

  // A marker entry that no grid here could produce. It must still be alone in the table after the
  // three refusals, so a failing call leaves the caller's pairs untouched.
  Pairs pairs{{{9, 9}, 1}};
  EXPECT_EQ(messageOf([&] {
              ZStitchImage::connectionsFromGrid(intGrid(3, 1, 1, {1, 0, 2}), pairs);
            }),
            "Can not stitch because images are not connected. Abort.");
  EXPECT_EQ(messageOf([&] { ZStitchImage::connectionsFromGrid(intGrid(1, 1, 1, {1}), pairs); }),
            "Can not stitch because images are not connected. Abort.");
  Kelp bytes(KelpInfo(2, 1, 1, 1, 1, 1, VoxelFormat::Unsigned));
  EXPECT_THAT(messageOf([&] { ZStitchImage::connectionsFromGrid(bytes, pairs); }),
              HasSubstr("grid.info().isType<int32_t>()"));
  EXPECT_EQ(pairs, (Pairs{{{9, 9}, 1}}));
}

TEST_F(ZStitchImageFiles, MatrixFileGrids)
{
  // The smallest int32 stands for a cell without a usable number, distinct from a 0 written in the
  // file.
  constexpr std::int32_t kEmpty = std::numeric_limits<std::int32_t>::min();
  ZStitchImage task;
  task.setRestitch();
  // The comment line is skipped and the short second row is padded to the width of the first,
  // which gives the fourth cell its marker.
  task.setTileGridFromMatrixFile(file("m1.txt", "# the grid\n1 2\n3\n"));
  EXPECT_FALSE(task.restitch());
  EXPECT_EQ(task.tileGrid().info().width, 2u);
  EXPECT_TRUE(task.tileGrid().info().isInt32());
  EXPECT_THAT(cellsOf(task.tileGrid()), ElementsAre(1, 2, 3, kEmpty));
  // Commas, semicolons and blanks all separate columns. Fractions are cut towards zero, so 2.9
  // becomes 2 and -0.5 becomes 0. 3e9 exceeds the int32 maximum of 2147483647 and nan has no
  // integer value, so both become the marker; -2147483648 already equals it.
  task.setTileGridFromMatrixFile(file("m2.txt", "2.9, -0.5; 3e9 -2147483648 nan\n"));
  EXPECT_THAT(cellsOf(task.tileGrid()), ElementsAre(2, 0, kEmpty, kEmpty, kEmpty));

  task.setConnInfoFromConnTextFile("c.txt");
  // The earlier configuration is gone even though the file cannot be read: a failed call leaves
  // the task with neither a connection file nor a grid.
  EXPECT_THROW(task.setTileGridFromMatrixFile(m_dir.filePath("absent.txt")), ZException);
  EXPECT_TRUE(task.connTextFile().isEmpty());
  EXPECT_TRUE(task.tileGrid().isEmpty());
}

TEST(ZStitchImageGrid, TileSelectionImage)
{
  // 3 x 2 blocks of 4 x 3 voxels, 2 voxels of background between and around them; the first and
  // the last block are selected.
  Kelp img(KelpInfo(20, 12, 1, 1, 1, 1, VoxelFormat::Unsigned));
  std::uint8_t* p = img.typedData<std::uint8_t>(0);
  // Blocks repeat every 4 + 2 = 6 voxels in x and 3 + 2 = 5 in y, starting at 2. The last block
  // (bx 2, by 1) covers x 14 to 17 and y 7 to 9. Selected blocks hold 255, the others 128.
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 3; ++bx)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          p[(2 + by * 5 + y) * 20 + 2 + bx * 6 + x] = (bx + by * 3 == 0 || bx + by * 3 == 5) ? 255 : 128;
  ZStitchImage task;
  task.parseTileConnImage(img);
  EXPECT_EQ(task.tileGrid().info().width, 3u);
  EXPECT_EQ(task.tileGrid().info().height, 2u);
  // Unselected blocks keep their cell but get 0; the selected ones are numbered from 1 along the
  // rows.
  EXPECT_THAT(cellsOf(task.tileGrid()), ElementsAre(1, 0, 0, 0, 0, 2));

  Kelp flat(KelpInfo(5, 5, 1, 1, 1, 1, VoxelFormat::Unsigned));
  EXPECT_EQ(messageOf([&] { task.parseTileConnImage(flat); }), "can not find any block in conn image");
  // The 3 x 2 grid from the first image must not survive the failed parse.
  EXPECT_TRUE(task.tileGrid().isEmpty());
}

TEST_F(ZStitchImageFiles, ConnectionTextLines)
{
  // An empty error marks a line that must parse. Otherwise it is the start of the expected
  // message, and pairs holds what the table contains after the failure.
  struct Case
  {
    const char* text;
    Pairs pairs;
    std::size_t result;
    const char* error;
  };
  const std::string format = " with format <# img1, img2, img2 position>";
  // File numbers start at 1 and indices at 0, so "007 [2]" gives the pair (6, 1), kept in the
  // order written, with result 7. Positions on one line are combined as bits: Right Down is 10,
  // while Right Right stays 2. A later line for the same pair replaces the earlier one, hence 8
  // and not 10. Left is refused, as are lower-case words, signs, decimals, zero and a tile paired
  // with itself.
  const Case cases[] = {
    {"1 2 Right Down\n", {{{0, 1}, 10}}, 2, ""},
    {"1,2;Down", {{{0, 1}, 8}}, 2, ""},
    {"1 2 Right Right\n", {{{0, 1}, 2}}, 2, ""},
    {"  007\t[2]  Back  # a comment\n", {{{6, 1}, 32}}, 7, ""},
    {"1 2 Right\n1 2 Down\n", {{{0, 1}, 8}}, 2, ""},
    {"1 2 Right\n3 4 Down\n", {{{0, 1}, 2}, {{2, 3}, 8}}, 4, ""},
    {"# only\n\n   \n# comments\n", {}, 0, ""},
    {"1 2\n", {}, 0, "Wrong connection text format: 1 2"},
    {"2 3 Down\n2 1 Left\n", {{{1, 2}, 8}}, 0, "Can not parse line (2 1 Left)"},
    {"1 2 down\n", {}, 0, "Can not parse line (1 2 down)"},
    {"+1 2 Down\n", {}, 0, "error: garbage left when converting +1 to Integer"},
    {"1.0 2 Down\n", {}, 0, "error: garbage left when converting 1.0 to Integer"},
    {"1 - Down\n", {}, 0, "error: garbage left when converting - to Integer"},
    {"0 2 Down\n", {}, 0, "Can not parse line (0 2 Down)"},
    {"1 1 Right\n", {}, 0, "Can not parse line (1 1 Right)"},
    {"99999999999 2 Down\n", {}, 0, "error: result_out_of_range when converting 99999999999 to Integer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QString path = file("conn" + std::to_string(n++) + ".txt", c.text);
    Pairs pairs;
    if (*c.error == '\0') {
      EXPECT_EQ(ZStitchImage::readConnTextFile(path, pairs), c.result);
    } else {
      const std::string message = messageOf([&] { ZStitchImage::readConnTextFile(path, pairs); });
      EXPECT_THAT(message, StartsWith(c.error));
      if (std::string(c.error).starts_with("Can not parse")) {
        EXPECT_THAT(message, HasSubstr(format));
      }
    }
    // Checked after failures too. Unlike the grid conversion, the reader fills the table line by
    // line, so "2 3 Down" stays when the next line is refused.
    EXPECT_EQ(pairs, c.pairs);
  }
  Pairs pairs;
  EXPECT_THAT(messageOf([&] { ZStitchImage::readConnTextFile(m_dir.filePath("absent.txt"), pairs); }),
              StartsWith("Could not open file"));
}

TEST_F(ZStitchImageFiles, TileNames)
{
  const QString path = file("tile.tif", "x");
  KelpSource source(path, KelpRegion(), 0, FileFormat::Unknown);
  EXPECT_EQ(ZStitchImage::tileName(source, 0), QDir(m_dir.path()).absoluteFilePath("tile.tif"));
  // An end of -1 means up to the end of that axis and is printed as "end". A default region, as
  // above, adds no suffix.
  source.region = KelpRegion({0, 0, 0, 0, 0}, {512, 512, -1, -1, -1});
  EXPECT_EQ(ZStitchImage::tileName(source, 0),
            QDir(m_dir.path()).absoluteFilePath("tile.tif") + " [x=0:512, y=0:512, z=0:end, c=0:end, t=0:end]");
  // A source without a file name is called by its index plus one.
  EXPECT_EQ(ZStitchImage::tileName(KelpSource(), 4), "5");
  KelpSource nameless;
  nameless.region = KelpRegion({0, 0, 3, 1, 0}, {-1, -1, 6, 2, 1});
  EXPECT_EQ(ZStitchImage::tileName(nameless, 0), "1 [x=0:end, y=0:end, z=3:6, c=1:2, t=0:1]");
}

TEST(ZStitchImageDriver, ThreadLimitFollowsTheMemory)
{
  // One tile takes 2048 * 2048 * 100 * 2 * 2 = 1677721600 bytes. The expected limits match memory
  // divided by three times the tile size, rounded down, but at least 1: 17179869184 / 5033164800
  // is 3.4, giving 3; two tile sizes give 0.67, raised to 1; 3000 / 3 gives 1000.
  const KelpInfo tile(2048, 2048, 100, 2, 1, 2, VoxelFormat::Unsigned);
  EXPECT_EQ(ZStitchImage::stitchThreadLimit(tile, 17179869184ULL), 3u);
  EXPECT_EQ(ZStitchImage::stitchThreadLimit(tile, 1677721600ULL * 2), 1u);
  // Not reduced to the number of processors.
  EXPECT_EQ(ZStitchImage::stitchThreadLimit(KelpInfo(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned), 3000), 1000u);
}

// A uint16 plane of a pattern that matches itself only at offset 0.
Kelp patternPlane(int width, int height)
{
  Kelp img(KelpInfo(width, height, 1, 1, 1, 2, VoxelFormat::Unsigned));
  std::uint16_t* p = img.typedData<std::uint16_t>(0);
  // The remainder keeps values below 65521, within uint16. The sum is computed as int and stays
  // under 1.9 million for the largest plane used here, 400 x 200.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p[y * width + x] = static_cast<std::uint16_t>((x * x * 7 + y * y * 13 + x * y * 3) % 65521);
  return img;
}

// Two tiles of one pattern, the second 40 voxels to the right of the first.
TEST_F(ZStitchImageFiles, RunCapsThreadsAndResetsTheFftFlag)
{
  const Kelp whole = patternPlane(200, 120);
  const std::uint16_t* p = whole.typedData<std::uint16_t>(0);
  const QString a = m_dir.filePath("a.tif");
  const QString b = m_dir.filePath("b.tif");
  whole.crop(KelpRegion({0, 0, 0, 0, 0}, {160, 120, -1, -1, -1})).save(a);
  // Starts at column 40 and ends at 200, so columns 40 to 159 of the pattern are in both tiles.
  whole.crop(KelpRegion({40, 0, 0, 0, 0}, {200, 120, -1, -1, -1})).save(b);
  const QString conn = file("conn.txt", "1 2 Right\n");

  ZStitchImage task;
  task.setInputFilenames({a, b});
  task.setResultFilename(m_dir.filePath("out.tif"));
  task.setConnInfoFromConnTextFile(conn);
  // The tiles share 120 of their 160 columns, a rate of 0.75, far above the default limit of 0.15.
  task.setMaxOverlapRate(1.0);
  task.setStartResolution(0, 0, 0);
  QString ready;
  // A connection to a lambda without a context object is direct, so the path is stored during the
  // emit and no event loop is needed.
  QObject::connect(&task, &ZStitchImage::resultReady, [&](const QString& path) { ready = path; });
  {
    // The cap follows the memory figure (the matcher checks its maps against the same figure, so
    // the run sees the machine's own).
    const std::uint64_t cap = ZStitchImage::stitchThreadLimit(KelpInfo(160, 120, 1, 1, 1, 2, VoxelFormat::Unsigned),
                                                              ZSystemInfo::instance().totalPhysicalMemory);
    // Must exist before the run starts, or the messages checked below would be missed.
    test::LogCapture log;
    task.run();
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "using maximum " + std::to_string(cap) + " threads to stitch."));
    EXPECT_TRUE(
      log.contains(google::GLOG_INFO, "img 1 -- img 2, img 2 position hint: Right, offset: (40, 0, 0, 0, 0)"));
  }
  EXPECT_EQ(ready, m_dir.filePath("out.tif"));
  // The flag is global to the process. A value left over from the run would affect later FFT work,
  // so it has to be back at 0 after a success and, as checked at the end, after a refusal.
  EXPECT_EQ(FLAGS_kelp_global_fft_number_of_threads, 0u);
  const Kelp result(m_dir.filePath("out.tif"));
  EXPECT_EQ(result.info().width, 200u);
  // Both tiles hold the same values where they overlap, so the default Max merge must reproduce
  // the pattern voxel for voxel. One wrong column in the offset would show here.
  EXPECT_TRUE(std::equal(p, p + 200 * 120, result.typedData<std::uint16_t>(0)));

  // The setter accepts the value; the range is enforced by run, which names the setter and the
  // JSON key in its message.
  task.setMaxOverlapRate(1.5);
  EXPECT_EQ(messageOf([&] { task.run(); }), "max overlap rate 1.5 is out of range (setMaxOverlapRate, task key "
                                            "\"max_overlap_rate\"); expected from 0.01 to 1");
  EXPECT_EQ(FLAGS_kelp_global_fft_number_of_threads, 0u);
}

// Access to the restitch steps.
class RestitchSteps : public ZStitchImage
{
public:
  using ZStitchImage::groupRestitchRegions;
  using ZStitchImage::matchRestitchRegion;
  using ZStitchImage::RestitchContext;
  using ZStitchImage::RestitchPairs;
  using ZStitchImage::restitchRadius;
};

// Builds a region of one slice, one channel and one time point. The ends are exclusive: x 0 with
// width 10 ends at 10.
KelpRegion tileRegion(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t t = 0)
{
  return KelpRegion({x, y, 0, 0, t}, {x + w, y + h, 1, 1, t + 1});
}

// Keeps the table's own iteration order. The tests compare it with ascending lists, so they rely
// on the table being ordered by key.
std::vector<std::pair<std::uint64_t, std::uint64_t>> keysOf(const RestitchSteps::RestitchPairs& pairs)
{
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  for (const auto& [key, offset] : pairs)
    keys.push_back(key);
  return keys;
}

TEST(ZStitchImageRestitch, GroupsTheLargestOverlaps)
{
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  {
    // A 2 x 2 mosaic overlapping by a tenth: face rates 0.1, diagonal rates 0.01. Either the fit
    // separates the two rates (the four face pairs) or it keeps one group (all six pairs).
    const std::vector<KelpRegion> regions = {tileRegion(0, 0, 100, 100), tileRegion(90, 0, 100, 100),
                                             tileRegion(0, 90, 100, 100), tileRegion(90, 90, 100, 100)};
    RestitchSteps::RestitchPairs pairs;
    RestitchSteps::groupRestitchRegions(regions, pairs);
    const std::vector<Key> faces = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};
    const std::vector<Key> all = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    const auto keys = keysOf(pairs);
    EXPECT_TRUE(keys == faces || keys == all);
    // An offset is the start of the second tile minus the start of the first, so it can be
    // negative: for tiles 1 and 2 it is (0, 90) - (90, 0) = (-90, 90).
    EXPECT_EQ(pairs.at({0, 1}), ZVoxelCoordinate(90, 0, 0, 0, 0));
    EXPECT_EQ(pairs.at({1, 3}), ZVoxelCoordinate(0, 90, 0, 0, 0));
    // The diagonal pair exists just in the one-group outcome, and at would throw for an absent
    // key.
    if (keys == all) {
      EXPECT_EQ(pairs.at({1, 2}), ZVoxelCoordinate(-90, 90, 0, 0, 0));
    }
  }
  {
    // Two tiles side by side: one pair, whatever the single rate's centroid.
    RestitchSteps::RestitchPairs pairs;
    RestitchSteps::groupRestitchRegions({tileRegion(0, 0, 50, 40), tileRegion(45, 3, 50, 40)}, pairs);
    ASSERT_EQ(keysOf(pairs), (std::vector<Key>{{0, 1}}));
    EXPECT_EQ(pairs.at({0, 1}), ZVoxelCoordinate(45, 3, 0, 0, 0));
  }
  {
    // A tile that only touches a neighbour (end == start) does not overlap it.
    const char* text = "Can not do restitching because images are not connected. Abort.";
    // In the last case the first two tiles share two columns, but the third starts at 18, where
    // the second ends. One unattached tile is enough to refuse the whole set, and the pair already
    // possible is not returned.
    const std::vector<std::vector<KelpRegion>> cases = {
      {},
      {tileRegion(0, 0, 10, 10)},
      {tileRegion(0, 0, 10, 10), tileRegion(8, 0, 10, 10), tileRegion(18, 0, 10, 10)},
    };
    for (const auto& regions : cases) {
      RestitchSteps::RestitchPairs pairs;
      EXPECT_EQ(messageOf([&] { RestitchSteps::groupRestitchRegions(regions, pairs); }), text);
      EXPECT_TRUE(pairs.empty());
    }
  }
}

TEST(ZStitchImageRestitch, RadiusIsAFifthOfTheLargestOverlap)
{
  const KelpInfo a(1000, 800, 1, 1, 1, 1, VoxelFormat::Unsigned);
  const KelpInfo b(990, 700, 1, 1, 1, 1, VoxelFormat::Unsigned);
  // Takes the larger size on each axis, whichever tile has it: 1000 * 0.15 / 5 = 30 and 800 * 0.15
  // / 5 = 24. The single slice still gets a radius of 1.
  EXPECT_EQ(RestitchSteps::restitchRadius(a, b, 0.15), (std::array<std::size_t, 3>{30, 24, 1}));
  EXPECT_EQ(RestitchSteps::restitchRadius(b, a, 1.0), (std::array<std::size_t, 3>{200, 160, 1}));
}

// Tiles of one TIFF file as regions: the refinement finds the true offset within the radius, at the
// scale of the downsample block.
TEST_F(ZStitchImageFiles, RestitchRefinesStoredOffsetsOfRegions)
{
  // Overlaps of 240 x 200 voxels: at the block 2 x 2 x 1 still above the matcher's 10000.
  const Kelp whole = patternPlane(400, 200);
  const QString path = m_dir.filePath("whole.tif");
  whole.save(path);
  // The stored offset is in full-resolution voxels, while the found one and the radius are in
  // voxels of the downsampled tiles.
  struct Case
  {
    const char* name;
    std::size_t block;
    ZVoxelCoordinate stored;
    ZVoxelCoordinate found;
    const char* radius;
  };
  // At full resolution the radius is 320 * 0.15 / 5 = 9.6, logged as 10, and 200 * 0.15 / 5 = 6;
  // the stored offset is off by 9 and 5, just inside. With the block the tiles are 160 x 100,
  // giving 4.8, logged as 5, and 3; the errors shrink to about 4.5 and 2.5, and the true 80
  // becomes 40.
  const Case cases[] = {
    {"full resolution", 1, {89, -5, 0, 0, 0}, {80, 0, 0, 0, 0}, "radius: 10, 6, 1"},
    {"block 2 x 2 x 1", 2, {89, 5, 0, 0, 0}, {40, 0, 0, 0, 0}, "radius: 5, 3, 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestitchSteps task;
    task.setDownsampleBeforeStitching(c.block, c.block, 1);
    task.setStartResolution(0, 0, 0);
    RestitchSteps::RestitchContext context;
    // Regions and tiles are filled in the same order, because the task below names its pair by the
    // indices 0 and 1.
    context.regions = {tileRegion(0, 0, 320, 200), tileRegion(80, 0, 320, 200)};
    for (const KelpRegion& r : context.regions)
      context.tiles.push_back(ZStitchImage::StitchTile::of(KelpSource(path, r, 0, FileFormat::Unknown), whole.info()));
    context.tasks.emplace_back(0, 1, c.stored);
    test::LogCapture log;
    task.matchRestitchRegion(context, 0);
    // Stops here if the pair was not stored, since the lookups below would throw.
    ASSERT_EQ(context.results.size(), 1u);
    EXPECT_EQ(context.results.at({0, 1}).offset, c.found);
    // Both tiles are cut from the same voxels. The shift of 80 is a multiple of the block size 2,
    // so the downsampled blocks line up and the correlation stays at 1.
    EXPECT_NEAR(context.results.at({0, 1}).ncc, 1.0, 1e-6);
    EXPECT_TRUE(log.contains(google::GLOG_INFO, c.radius));
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "tile 1 ("));
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "-- tile 2 ("));
    EXPECT_FALSE(log.contains(google::GLOG_WARNING, "weak match"));
  }
}

TEST_F(ZStitchImageFiles, RestitchRefusesWhatIsNotOneCziFile)
{
  Kelp img(KelpInfo(8, 8, 1, 1, 1, 1, VoxelFormat::Unsigned));
  const QString tif = m_dir.filePath("a.tif");
  img.save(tif);
  const QString out = m_dir.filePath("out.tif");
  // Stands for the result of an earlier run, which a refused run must not truncate.
  std::ofstream(out.toStdString()) << "old result";
  struct Case
  {
    const char* name;
    QStringList inputs;
    const char* text;
  };
  // The two czi files are never created, so the expected text also shows that the number of inputs
  // is judged before a failure to open them can surface.
  const Case cases[] = {
    {"a TIFF file", {tif}, "restitching requires single czi file as input"},
    {"two files", {m_dir.filePath("a.czi"), m_dir.filePath("b.czi")}, "restitching requires single czi file as input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZStitchImage task;
    task.setInputFilenames(c.inputs);
    task.setResultFilename(out);
    task.setRestitch();
    EXPECT_EQ(messageOf([&] { task.run(); }), c.text);
    std::ifstream in(out.toStdString());
    // The empty braces make the end-of-stream iterator, so the whole file is compared.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old result");
  }
}

}  // namespace
}  // namespace vorn
