/*
 * Holds the parameters of a puncta detection run and describes their task-file form in one table,
 * which ties each key to a member or a computed value, a setter name and a place in the read
 * order. Ordinary parameters pair one key with one setter, while the seven keys of the input form
 * a group that ends in a single setInputFile call. Voxel sizes have no member of their own: they
 * are computed from m_imgInfo whenever the table is asked for them, so they need an info with a
 * voxel-size unit. A new parameter therefore takes a member, a setter and a table row with its own
 * readStep.
 */
#include "img/puncta/zpunctadetectionsettings.h"

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/puncta/zpunctaio.h"

namespace vorn {

// Starting values come from the member initialisers in the header, such as 20 for the split size
// and 0.95 for the radius confidence; the input file and both result names start empty.
ZPunctaDetectionSettings::ZPunctaDetectionSettings() = default;

ZPunctaDetectionSettings::~ZPunctaDetectionSettings() = default;

void ZPunctaDetectionSettings::setResultPunctaFilename(const QString& filename)
{
  m_resultPunctaFilename = filename;
}

void ZPunctaDetectionSettings::setResultSomaPunctaFilename(const QString& filename)
{
  m_resultSomaPunctaFilename = filename;
}

// Signed because the default is -1; passing -1 brings that default back.
void ZPunctaDetectionSettings::setPunctaThreshold(std::int64_t thre)
{
  m_punctaThreshold = thre;
}

void ZPunctaDetectionSettings::setSomaPunctaThreshold(std::int64_t thre)
{
  m_somaPunctaThreshold = thre;
}

// The key and the member say split size, the setter does not. Its table row names it in a plain
// string, so a rename here has to be repeated there by hand.
void ZPunctaDetectionSettings::setSplitThreshold(std::int64_t thre)
{
  m_splitSizeThreshold = thre;
}

void ZPunctaDetectionSettings::setConfidenceRegionForRadiusEstimate(double confRadius)
{
  m_confRadius = confRadius;
}

void ZPunctaDetectionSettings::setConfidenceRegionForOverlapArea(double confOverlapArea)
{
  m_confOverlapArea = confOverlapArea;
}

void ZPunctaDetectionSettings::setOverlapRateThreshold(double thre)
{
  m_overlapRateThreshold = thre;
}

void ZPunctaDetectionSettings::setSeedSizeThreshold(std::int64_t thre)
{
  m_seedSizeThreshold = thre;
}

void ZPunctaDetectionSettings::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}

void ZPunctaDetectionSettings::setDendriteChannel(std::int64_t dendriteChannel)
{
  m_dendriteChannel = dendriteChannel;
}

// Micrometres, stored without conversion. Neither the member nor the key max_dendrite_tube_radius
// shows the unit.
void ZPunctaDetectionSettings::setMaxDendriteTubeRadiusInUm(double maxDendriteTubeRadius)
{
  m_maxDendriteTubeRadius = maxDendriteTubeRadius;
}

void ZPunctaDetectionSettings::setDendriteThreshold(double thre)
{
  m_dendriteThreshold = thre;
}

// Replaces the whole list; earlier files are not kept. The task key is swc_paths.
void ZPunctaDetectionSettings::setSwcFiles(const QStringList& swcFiles)
{
  m_swcFiles = swcFiles;
}

void ZPunctaDetectionSettings::setMaxDistToBranchInUm(double dist)
{
  m_maxDistToBranch = dist;
}

void ZPunctaDetectionSettings::setAmbiguousFactor(double factor)
{
  m_ambiguousFactor = factor;
}

double ZPunctaDetectionSettings::voxelSizeInUm(int axis) const
{
  // Tested before the general case, because the next message quotes the file name and would show
  // empty quotes here. An info that has a unit passes both tests even when no file name is set.
  if (m_imgInfo.voxelSizeUnit == VoxelSizeUnit::none && m_inputFile.isEmpty())
    throw ZException("no resolution info: no input file set (setInputFile, task key \"input_file\")");
  if (m_imgInfo.voxelSizeUnit == VoxelSizeUnit::none)
    throw ZException(fmt::format(
      "no resolution info in '{}': give the voxel sizes in micrometres, setInputFile(filename, punctaChannel, t, "
      "scene, voxelSizeInUmX, voxelSizeInUmY, voxelSizeInUmZ), or construct with an info that has them, "
      "ZPunctaDetection(filename, imgInfo, punctaChannel, t, scene)",
      m_inputFile.toStdString()));
  // Axis 0 is x, 1 is y and any other value falls through to z; the table passes only 0, 1 and 2.
  return axis == 0 ? m_imgInfo.voxelSizeXInUm() : axis == 1 ? m_imgInfo.voxelSizeYInUm() : m_imgInfo.voxelSizeZInUm();
}

// The table is built on the first call and shared by all objects, so its rows hold member pointers
// and capture-free functions that are given the settings object, never values of one object.
const task::Table<ZPunctaDetectionSettings>& ZPunctaDetectionSettings::taskTable()
{
  using task::take;
  using task::Value;
  // Links the rows to their group: the .group of the seven input rows must equal the .id in groups
  // below.
  constexpr int input = 1;
  // Asks the registry for its endings instead of listing them, so a new writer is accepted here
  // without a change. Formats that can only be read stay out: spots.apo has a listed ending,
  // spots.marker does not.
  constexpr auto writeFormats = [] {
    std::vector<QString> endings;
    for (const QString& e : ZPunctaIO::instance().writeExtensions())
      endings.push_back(e);
    return endings;
  };
  // Write order; readStep gives the read order. The input's keys are read first (voxel sizes z, y,
  // x, then scene, t, channel, file) and handed to setInputFile together.
  static const task::Field<Settings> fields[] = {
    {.key = "input_file",
     .member = &Settings::m_inputFile,
     .setter = "setInputFile",
     .readStep = 6,
     .group = input,
     .nonEmpty = true},
    {.key = "voxel_size_in_um_x",
     .setter = "setInputFile",
     .readStep = 2,
     .group = input,
     .computed = [](const Settings& s) { return s.voxelSizeInUm(0); }},
    {.key = "voxel_size_in_um_y",
     .setter = "setInputFile",
     .readStep = 1,
     .group = input,
     .computed = [](const Settings& s) { return s.voxelSizeInUm(1); }},
    {.key = "voxel_size_in_um_z",
     .setter = "setInputFile",
     .readStep = 0,
     .group = input,
     .computed = [](const Settings& s) { return s.voxelSizeInUm(2); }},
    {.key = "puncta_channel",
     .member = &Settings::m_punctaChannel,
     .setter = "setInputFile",
     .readStep = 5,
     .group = input},
    {.key = "t", .member = &Settings::m_t, .setter = "setInputFile", .readStep = 4, .group = input},
    {.key = "scene", .member = &Settings::m_scene, .setter = "setInputFile", .readStep = 3, .group = input},
    {.key = "puncta_threshold", .member = &Settings::m_punctaThreshold, .setter = "setPunctaThreshold", .readStep = 7},
    {.key = "soma_puncta_threshold",
     .member = &Settings::m_somaPunctaThreshold,
     .setter = "setSomaPunctaThreshold",
     .readStep = 8},
    {.key = "split_size_threshold",
     .member = &Settings::m_splitSizeThreshold,
     .setter = "setSplitThreshold",
     .readStep = 9},
    {.key = "conf_radius",
     .member = &Settings::m_confRadius,
     .setter = "setConfidenceRegionForRadiusEstimate",
     .readStep = 10},
    {.key = "conf_overlap_area",
     .member = &Settings::m_confOverlapArea,
     .setter = "setConfidenceRegionForOverlapArea",
     .readStep = 11},
    {.key = "overlap_rate_threshold",
     .member = &Settings::m_overlapRateThreshold,
     .setter = "setOverlapRateThreshold",
     .readStep = 12},
    {.key = "seed_size_threshold",
     .member = &Settings::m_seedSizeThreshold,
     .setter = "setSeedSizeThreshold",
     .readStep = 13},
    {.key = "use_multithreading",
     .member = &Settings::m_useMultithreading,
     .setter = "setUseMultithreading",
     .readStep = 14},
    {.key = "dendrite_channel", .member = &Settings::m_dendriteChannel, .setter = "setDendriteChannel", .readStep = 15},
    {.key = "max_dendrite_tube_radius",
     .member = &Settings::m_maxDendriteTubeRadius,
     .setter = "setMaxDendriteTubeRadiusInUm",
     .readStep = 16},
    {.key = "dendrite_threshold",
     .member = &Settings::m_dendriteThreshold,
     .setter = "setDendriteThreshold",
     .readStep = 17},
    {.key = "max_dist_to_branch",
     .member = &Settings::m_maxDistToBranch,
     .setter = "setMaxDistToBranchInUm",
     .readStep = 18},
    {.key = "ambiguous_factor", .member = &Settings::m_ambiguousFactor, .setter = "setAmbiguousFactor", .readStep = 19},
    {.key = "swc_paths", .member = &Settings::m_swcFiles, .setter = "setSwcFiles", .readStep = 20},
    {.key = "detected_puncta_filename",
     .member = &Settings::m_resultPunctaFilename,
     .setter = "setResultPunctaFilename",
     .readStep = 21,
     .choices = writeFormats,
     .suffixOnly = true,
     .unknownText = "no puncta writer for '{}'"},
    {.key = "detected_soma_puncta_filename",
     .member = &Settings::m_resultSomaPunctaFilename,
     .setter = "setResultSomaPunctaFilename",
     .readStep = 22,
     .choices = writeFormats,
     .suffixOnly = true,
     .unknownText = "no puncta writer for '{}'"},
  };
  static const task::Group<Settings> groups[] = {
    {.id = input,
     .apply =
       [](Settings& s, std::span<const Value> v) {
         // Each index is the readStep of its row: 6 is the file, 5 the channel, 4 t, 3 the scene,
         // and 2, 1, 0 the voxel sizes x, y, z. Renumbering a row without changing its index here
         // would swap values, and x, y and z share a type, so the compiler would not notice. The
         // call is virtual and reaches the derived class.
         s.setInputFile(take<QString>(v, 6), take<std::uint64_t>(v, 5), take<std::uint64_t>(v, 4),
                        take<std::uint64_t>(v, 3), take<double>(v, 2), take<double>(v, 1), take<double>(v, 0));
       }},
  };
  // fields and groups are static too, so they last as long as the table built from them.
  static const task::Table<Settings> table{fields, groups};
  return table;
}

}  // namespace vorn
