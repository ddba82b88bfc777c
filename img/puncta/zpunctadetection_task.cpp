// The puncta detection task's input, task form and output names. The work is in
// zpunctadetection_work.cpp.
#include <string_view>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <QFileInfo>

#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "img/puncta/zpunctadetection.h"

namespace vorn {

namespace {

// The folder of source (as QFileInfo gives it: "." for a bare name), "/", the file name up to its
// first ".", then suffix.
QString derivedName(const QString& source, const char* suffix)
{
  const QFileInfo info(source);
  return info.path() + "/" + info.baseName() + suffix;
}

}  // namespace

ZPunctaDetection::ZPunctaDetection(const QString& filename, std::uint64_t punctaChannel, std::uint64_t t,
                                   std::uint64_t scene)
  : ZPunctaDetection()
{
  setInputFile(filename, punctaChannel, t, scene, -1.0, -1.0, -1.0);
}

ZPunctaDetection::ZPunctaDetection(const QString& filename, const KelpInfo& imgInfo, std::uint64_t punctaChannel,
                                   std::uint64_t t, std::uint64_t scene)
  : ZPunctaDetection()
{
  // "no resolution info" for an info without unit, before the file is read.
  const double z = imgInfo.voxelSizeZInUm();
  const double y = imgInfo.voxelSizeYInUm();
  const double x = imgInfo.voxelSizeXInUm();
  setInputFile(filename, punctaChannel, t, scene, x, y, z);
}

void ZPunctaDetection::setInputFile(const QString& filename, std::uint64_t punctaChannel, std::uint64_t t,
                                    std::uint64_t scene, double voxelSizeInUmX, double voxelSizeInUmY,
                                    double voxelSizeInUmZ)
{
  m_inputFile = filename;
  m_punctaChannel = punctaChannel;
  m_t = t;
  m_scene = scene;
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(m_inputFile);
  if (m_scene >= infos.size())
    throw ZException("invalid scene");
  KelpInfo info = infos[m_scene];
  if (voxelSizeInUmX > 0 || voxelSizeInUmY > 0 || voxelSizeInUmZ > 0) {
    info.voxelSizeUnit = VoxelSizeUnit::um;
    info.voxelSizeX = voxelSizeInUmX;
    info.voxelSizeY = voxelSizeInUmY;
    info.voxelSizeZ = voxelSizeInUmZ;
  }
  m_imgInfo = std::move(info);
}

void ZPunctaDetection::adoptRunChoices(const ZPunctaDetection& run)
{
  if (m_punctaThreshold == -1)
    m_punctaThreshold = run.m_punctaThreshold;
  if (m_somaPunctaThreshold == -1)
    m_somaPunctaThreshold = run.m_somaPunctaThreshold;
}

QString ZPunctaDetection::punctaFilename(const QString& swcFile)
{
  return derivedName(swcFile, "_puncta.vornp");
}

QString ZPunctaDetection::somaPunctaFilename(const QString& swcFile)
{
  return derivedName(swcFile, "_soma_puncta.vornp");
}

QString ZPunctaDetection::ambiguousPunctaFilename() const
{
  return m_swcFiles.isEmpty() ? QString() : derivedName(m_swcFiles.front(), "_ambiguous_puncta.vornp");
}

QString ZPunctaDetection::filteredPunctaFilename() const
{
  return m_resultPunctaFilename.isEmpty() ? QString() : derivedName(m_resultPunctaFilename, "_filtered_puncta.vornp");
}

QString ZPunctaDetection::filteredSomaPunctaFilename() const
{
  return m_resultSomaPunctaFilename.isEmpty() ? QString()
                                              : derivedName(m_resultSomaPunctaFilename, "_filtered_soma_puncta.vornp");
}

void ZPunctaDetection::read(const boost::json::object& task)
{
  // Everything setInputFile needs is looked up first, so a failure among these keys changes nothing.
  const double z = jsonDouble(jsonAt(task, "voxel_size_in_um_z"));
  const double y = jsonDouble(jsonAt(task, "voxel_size_in_um_y"));
  const double x = jsonDouble(jsonAt(task, "voxel_size_in_um_x"));
  const auto scene = jsonExact<std::uint64_t>(jsonAt(task, "scene"));
  const auto t = jsonExact<std::uint64_t>(jsonAt(task, "t"));
  const auto punctaChannel = jsonExact<std::uint64_t>(jsonAt(task, "puncta_channel"));
  const QString inputFile = jsonTextAt(task, "input_file");
  setInputFile(inputFile, punctaChannel, t, scene, x, y, z);

  m_punctaThreshold = jsonInt32At(task, "puncta_threshold");
  m_somaPunctaThreshold = jsonInt32At(task, "soma_puncta_threshold");
  m_splitSizeThreshold = jsonInt32At(task, "split_size_threshold");
  m_confRadius = jsonDouble(jsonAt(task, "conf_radius"));
  m_confOverlapArea = jsonDouble(jsonAt(task, "conf_overlap_area"));
  m_overlapRateThreshold = jsonDouble(jsonAt(task, "overlap_rate_threshold"));
  m_seedSizeThreshold = jsonInt32At(task, "seed_size_threshold");
  m_useMultithreading = jsonBool(jsonAt(task, "use_multithreading"));
  m_dendriteChannel = jsonInt32At(task, "dendrite_channel");
  m_maxDendriteTubeRadius = jsonDouble(jsonAt(task, "max_dendrite_tube_radius"));
  m_dendriteThreshold = jsonDouble(jsonAt(task, "dendrite_threshold"));
  m_maxDistToBranch = jsonDouble(jsonAt(task, "max_dist_to_branch"));
  m_ambiguousFactor = jsonDouble(jsonAt(task, "ambiguous_factor"));
  QStringList swcFiles;
  for (const boost::json::value& item : jsonArray(jsonAt(task, "swc_paths")))
    swcFiles.push_back(boost::json::value_to<QString>(item));
  m_swcFiles = std::move(swcFiles);
  m_resultPunctaFilename = jsonTextAt(task, "detected_puncta_filename");
  m_resultSomaPunctaFilename = jsonTextAt(task, "detected_soma_puncta_filename");
}

void ZPunctaDetection::write(boost::json::object& task) const
{
  task["input_file"] = boost::json::value_from(m_inputFile);
  task["voxel_size_in_um_x"] = m_imgInfo.voxelSizeXInUm();
  task["voxel_size_in_um_y"] = m_imgInfo.voxelSizeYInUm();
  task["voxel_size_in_um_z"] = m_imgInfo.voxelSizeZInUm();
  task["puncta_channel"] = m_punctaChannel;
  task["t"] = m_t;
  task["scene"] = m_scene;
  task["puncta_threshold"] = m_punctaThreshold;
  task["soma_puncta_threshold"] = m_somaPunctaThreshold;
  task["split_size_threshold"] = m_splitSizeThreshold;
  task["conf_radius"] = m_confRadius;
  task["conf_overlap_area"] = m_confOverlapArea;
  task["overlap_rate_threshold"] = m_overlapRateThreshold;
  task["seed_size_threshold"] = m_seedSizeThreshold;
  task["use_multithreading"] = m_useMultithreading;
  task["dendrite_channel"] = m_dendriteChannel;
  task["max_dendrite_tube_radius"] = m_maxDendriteTubeRadius;
  task["dendrite_threshold"] = m_dendriteThreshold;
  task["max_dist_to_branch"] = m_maxDistToBranch;
  task["ambiguous_factor"] = m_ambiguousFactor;
  task["swc_paths"] = boost::json::value_from(m_swcFiles);
  task["detected_puncta_filename"] = boost::json::value_from(m_resultPunctaFilename);
  task["detected_soma_puncta_filename"] = boost::json::value_from(m_resultSomaPunctaFilename);
}

}  // namespace vorn
