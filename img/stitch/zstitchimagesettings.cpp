/*
 * Holds the parameters of a stitching run and maps them to the keys of a task file. The setters
 * assign members and judge nothing, so a bad value surfaces only at the task check or in the run.
 * Both input lists pass through one sort, because a tile's number follows from its file's place in
 * the list. The setters that choose how tiles are paired share one clear, which keeps their
 * choices exclusive. The static table gives each key its member and read step; where a group has
 * an apply function, its values go through the matching setter and so get the same sorting and
 * clearing.
 */
#include "img/stitch/zstitchimagesettings.h"

#include <algorithm>

#include "img/core/zfileutils.h"

namespace vorn {

ZStitchImageSettings::ZStitchImageSettings() = default;

ZStitchImageSettings::~ZStitchImageSettings() = default;

// Sorts in place by naturalLess. Duplicates stay in the list, and names that compare equal come
// out in no fixed order, since std::sort is not stable.
void ZStitchImageSettings::sortNatural(QStringList& list)
{
  std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) { return naturalLess(a, b); });
}

void ZStitchImageSettings::setInputFilenames(const QStringList& filenames, std::size_t scene)
{
  m_inputFilenames = filenames;
  // Where each file is one tile, tile k is entry k after this sort: a grid cell holding 3 means
  // the third sorted file, whatever order the caller passed.
  sortNatural(m_inputFilenames);
  m_inputScene = scene;
}

void ZStitchImageSettings::setResultFilename(const QString& filename)
{
  m_resultFilename = filename;
}

// An empty list leaves the matcher's channel choice alone. The list does not apply to a tile and
// its twin of the second set, which are matched on the common channels.
void ZStitchImageSettings::setUseChannels(const std::vector<std::size_t>& channels)
{
  m_channelsToUse = channels;
}

void ZStitchImageSettings::setRemoveBackgroundForChannels(const std::vector<std::size_t>& channels)
{
  m_channelsToRemoveBackground = channels;
}

// Decides how the placed tiles are combined in the result; the voxels within a downsampling block
// are combined by the separate block merge mode.
void ZStitchImageSettings::setMergeMode(ImgMergeMode mode)
{
  m_mergeMode = mode;
}

// A block of 1 leaves its axis as it is. The blocks also set the scale of the result, since the
// merge reads its tiles at the same ratios: with a width of 4, a stored x offset of 1000 becomes
// 250 in a restitch.
void ZStitchImageSettings::setDownsampleBeforeStitching(std::size_t blockWidth, std::size_t blockHeight,
                                                        std::size_t blockDepth, ImgMergeMode blockMergeMode)
{
  m_blockWidth = blockWidth;
  m_blockHeight = blockHeight;
  m_blockDepth = blockDepth;
  m_blockMergeMode = blockMergeMode;
}

void ZStitchImageSettings::setStartResolution(std::size_t intvX, std::size_t intvY, std::size_t intvZ)
{
  m_startIntvX = intvX;
  m_startIntvY = intvY;
  m_startIntvZ = intvZ;
}

void ZStitchImageSettings::setConcatenateOnly()
{
  m_concatenateOnly = true;
}

// Besides limiting the search, the rate sets two distances. For tiles 1000 voxels wide, 0.15 gives
// a restitch radius of 1000 * 0.15 / 5 = 30, and a nominal grid step of 1000 - 75 = 925 where no
// good pair gives one.
void ZStitchImageSettings::setMaxOverlapRate(double maxOverlapRate)
{
  m_maxOverlapRate = maxOverlapRate;
}

// The run pairs entry k of the first list with entry k of this one, so the names of both sets must
// sort alike. If the two lists differ in length, the second set takes no part in the stitching.
void ZStitchImageSettings::set2ndInput(const QStringList& fns, std::size_t scene,
                                       const std::vector<std::size_t>& chsToUse,
                                       const std::vector<std::size_t>& chsToRemoveBackground,
                                       std::size_t commonChannelOfInput, std::size_t commonChannelOf2ndInput)
{
  m_input2Filenames = fns;
  sortNatural(m_input2Filenames);
  m_input2Scene = scene;
  m_input2ChannelsToUse = chsToUse;
  m_input2ChannelsToRemoveBackground = chsToRemoveBackground;
  // Each common channel is an index into its own set's channels; the two are used only to match a
  // tile with its twin.
  m_inputCommonChannel = commonChannelOfInput;
  m_input2CommonChannel = commonChannelOf2ndInput;
}

void ZStitchImageSettings::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}

// Every configuration setter starts here. A new kind of configuration must be reset here too, or
// it would outlive a later choice of another kind.
void ZStitchImageSettings::clearConfiguration()
{
  m_restitch = false;
  m_tileGrid.clear();
  m_connTextFile.clear();
}

// The grid passed in must not be this object's own, because the clear comes before the copy.
void ZStitchImageSettings::setTileGrid(const Kelp& tileGrid)
{
  clearConfiguration();
  m_tileGrid = tileGrid;
}

// Stores only the path; the file is read when the run builds its pair table.
void ZStitchImageSettings::setConnInfoFromConnTextFile(const QString& filename)
{
  clearConfiguration();
  m_connTextFile = filename;
}

// Whether a restitch is possible is decided in the run: it needs a single .czi input, no second
// input and no concatenate-only flag.
void ZStitchImageSettings::setRestitch()
{
  clearConfiguration();
  m_restitch = true;
}

// With nothing configured, the run pairs every two input files without a position hint, so 4 files
// give 6 pairs.
void ZStitchImageSettings::setBlindStitching()
{
  clearConfiguration();
}

// The write conditions of the three configuration keys exclude each other, grid before path before
// restitch, so at most one of them is written.
const task::Table<ZStitchImageSettings>& ZStitchImageSettings::taskTable()
{
  using task::Presence;
  using task::take;
  using task::Value;
  using Indices = std::vector<std::uint64_t>;
  // These ids tie a field's .group to the entry of groups with the same .id.
  enum Group
  {
    input = 1,
    input2,
    block,
    configuration
  };
  // Write order; readStep gives the read order.
  static const task::Field<Settings> fields[] = {
    {.key = "input_files",
     .member = &Settings::m_inputFilenames,
     .setter = "setInputFilenames",
     .readStep = 1,
     .group = input},
    {.key = "input_files_scene",
     .member = &Settings::m_inputScene,
     .setter = "setInputFilenames",
     .readStep = 0,
     .group = input},
    {.key = "result_file", .member = &Settings::m_resultFilename, .setter = "setResultFilename", .readStep = 2},
    {.key = "use_multithreading",
     .member = &Settings::m_useMultithreading,
     .setter = "setUseMultithreading",
     .readStep = 3},
    {.key = "channels_to_use",
     .member = &Settings::m_channelsToUse,
     .setter = "setUseChannels",
     .readStep = 4,
     .presence = Presence::optional,
     .writeIf = [](const Settings& s) { return !s.m_channelsToUse.empty(); }},
    {.key = "channels_to_remove_background",
     .member = &Settings::m_channelsToRemoveBackground,
     .setter = "setRemoveBackgroundForChannels",
     .readStep = 5,
     .presence = Presence::optional,
     .writeIf = [](const Settings& s) { return !s.m_channelsToRemoveBackground.empty(); }},
    {.key = "downsample_block_width",
     .member = &Settings::m_blockWidth,
     .setter = "setDownsampleBeforeStitching",
     .readStep = 16,
     .group = block,
     .triggersGroup = true,
     .min = 1},
    {.key = "downsample_block_height",
     .member = &Settings::m_blockHeight,
     .setter = "setDownsampleBeforeStitching",
     .readStep = 15,
     .group = block,
     .min = 1},
    {.key = "downsample_block_depth",
     .member = &Settings::m_blockDepth,
     .setter = "setDownsampleBeforeStitching",
     .readStep = 14,
     .group = block,
     .min = 1},
    {.key = "downsample_block_merge_mode",
     .member = &Settings::m_blockMergeMode,
     .setter = "setDownsampleBeforeStitching",
     .readStep = 13,
     .group = block},
    {.key = "merge_mode", .member = &Settings::m_mergeMode, .setter = "setMergeMode", .readStep = 12},
    {.key = "concatenate_only",
     .member = &Settings::m_concatenateOnly,
     .setter = "setConcatenateOnly",
     .readStep = 20,
     .presence = Presence::setsOnlyTrue,
     .writeIf = [](const Settings& s) { return s.m_concatenateOnly; }},
    {.key = "start_resolution_intv_X",
     .member = &Settings::m_startIntvX,
     .setter = "setStartResolution",
     .readStep = 19},
    {.key = "start_resolution_intv_Y",
     .member = &Settings::m_startIntvY,
     .setter = "setStartResolution",
     .readStep = 18},
    {.key = "start_resolution_intv_Z",
     .member = &Settings::m_startIntvZ,
     .setter = "setStartResolution",
     .readStep = 17},
    {.key = "max_overlap_rate",
     .member = &Settings::m_maxOverlapRate,
     .setter = "setMaxOverlapRate",
     .readStep = 21,
     .min = 0.01,
     .max = 1.0},
    {.key = "tile_grid",
     .member = &Settings::m_tileGrid,
     .setter = "setTileGrid",
     .readStep = 22,
     .presence = Presence::absent,
     .group = configuration,
     .writeIf = [](const Settings& s) { return !s.m_tileGrid.isEmpty(); }},
    {.key = "conn_text_file",
     .member = &Settings::m_connTextFile,
     .setter = "setConnInfoFromConnTextFile",
     .readStep = 23,
     .presence = Presence::absent,
     .group = configuration,
     .writeIf = [](const Settings& s) { return s.m_tileGrid.isEmpty() && !s.m_connTextFile.isEmpty(); }},
    {.key = "restitch",
     .member = &Settings::m_restitch,
     .setter = "setRestitch",
     .readStep = 24,
     .presence = Presence::absent,
     .group = configuration,
     .writeIf = [](const Settings& s) { return s.m_tileGrid.isEmpty() && s.m_connTextFile.isEmpty() && s.m_restitch; }},
    {.key = "input_2_files",
     .member = &Settings::m_input2Filenames,
     .setter = "set2ndInput",
     .readStep = 11,
     .group = input2,
     .triggersGroup = true},
    {.key = "input_2_files_scene",
     .member = &Settings::m_input2Scene,
     .setter = "set2ndInput",
     .readStep = 10,
     .group = input2},
    {.key = "input_2_channels_to_use",
     .member = &Settings::m_input2ChannelsToUse,
     .setter = "set2ndInput",
     .readStep = 6,
     .presence = Presence::optional,
     .group = input2,
     .writeIf = [](const Settings& s) { return !s.m_input2ChannelsToUse.empty(); }},
    {.key = "input_2_channels_to_remove_background",
     .member = &Settings::m_input2ChannelsToRemoveBackground,
     .setter = "set2ndInput",
     .readStep = 7,
     .presence = Presence::optional,
     .group = input2,
     .writeIf = [](const Settings& s) { return !s.m_input2ChannelsToRemoveBackground.empty(); }},
    {.key = "input_common_channel",
     .member = &Settings::m_inputCommonChannel,
     .setter = "set2ndInput",
     .readStep = 9,
     .group = input2},
    {.key = "input_2_common_channel",
     .member = &Settings::m_input2CommonChannel,
     .setter = "set2ndInput",
     .readStep = 8,
     .group = input2},
  };
  // Each group's values come in read order.
  static const task::Group<Settings> groups[] = {
    {.id = input,
     .apply =
       [](Settings& s, std::span<const Value> v) {
         // Slots follow readStep, not the order of the fields above: the scene (step 0) is slot 0,
         // the files (step 1) slot 1.
         s.setInputFilenames(take<QStringList>(v, 1), take<std::uint64_t>(v, 0));
       }},
    {.id = input2,
     .writeIf = [](const Settings& s) { return !s.m_input2Filenames.isEmpty(); },
     .apply =
       [](Settings& s, std::span<const Value> v) {
         // Steps 6 to 11 fill slots 0 to 5: channels to use, background channels, second common
         // channel, first common channel, scene, files. Changing a readStep within the group means
         // changing these indices too.
         s.set2ndInput(take<QStringList>(v, 5), take<std::uint64_t>(v, 4), take<Indices>(v, 0), take<Indices>(v, 1),
                       take<std::uint64_t>(v, 3), take<std::uint64_t>(v, 2));
       }},
    {.id = block,
     .writeIf = [](const Settings& s) { return s.m_blockWidth > 1 || s.m_blockHeight > 1 || s.m_blockDepth > 1; }},
    // The first present key wins; none (or restitch false) means blind stitching.
    {.id = configuration,
     .firstPresent = true,
     .apply =
       [](Settings& s, std::span<const Value> v) {
         // Slots 0, 1 and 2 are the grid, the path and the restitch flag (steps 22 to 24). get_if
         // gives null when a slot holds another type, which passes control to the next test.
         if (const Kelp* grid = std::get_if<Kelp>(&v[0]))
           s.setTileGrid(*grid);
         else if (const QString* path = std::get_if<QString>(&v[1]))
           s.setConnInfoFromConnTextFile(*path);
         else if (take<bool>(v, 2))
           s.setRestitch();
         else
           s.clearConfiguration();
       }},
  };
  // Static like the two arrays it is built from, so the returned reference stays valid after the
  // call.
  static const task::Table<Settings> table{fields, groups};
  return table;
}

}  // namespace vorn
