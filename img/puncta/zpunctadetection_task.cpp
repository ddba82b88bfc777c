// The puncta detection task's input, task form and output names. The work is in
// zpunctadetection_work.cpp.
#include <string_view>

#include <QFileInfo>

#include "img/core/zexception.h"
#include "img/puncta/zpunctadetection.h"

namespace vorn {

namespace {

// The folder of source (as QFileInfo gives it: "." for a bare name), "/", the file name up to its
// first ".", then suffix.
QString derivedName(const QString& source, const char* suffix)
{
  // For example, "/data/cell.v2.swc" with "_puncta.vornp" gives "/data/cell_puncta.vornp". Sources
  // in one folder that differ only after their first dot share one derived name.
  const QFileInfo info(source);
  return info.path() + "/" + info.baseName() + suffix;
}

}  // namespace

ZPunctaDetection::ZPunctaDetection(const QString& filename, std::uint64_t punctaChannel, std::uint64_t t,
                                   std::uint64_t scene)
  : ZPunctaDetection()
{
  // Three sizes that are not positive make setInputFile keep the voxel size read from the file.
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
  // These four are set before the file is read, so a throw from the read or the scene check leaves
  // them changed while m_imgInfo keeps its former value.
  m_inputFile = filename;
  m_punctaChannel = punctaChannel;
  m_t = t;
  m_scene = scene;
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(m_inputFile);
  // The scene is unsigned, so only the upper bound needs a test. A file that yields no infos fails
  // here even for scene 0.
  if (m_scene >= infos.size())
    throw ZException("invalid scene");
  KelpInfo info = infos[m_scene];
  // One positive size is enough to replace the unit and all three sizes, so a caller gives either
  // three real sizes or none.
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
  // -1 marks a threshold that was not chosen. A value already set here wins: 20 stays 20 when the
  // run has 30, while -1 becomes 30.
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
  // Only the first SWC file names the output; without one the name is empty.
  return m_swcFiles.isEmpty() ? QString() : derivedName(m_swcFiles.front(), "_ambiguous_puncta.vornp");
}

QString ZPunctaDetection::filteredPunctaFilename() const
{
  // The suffix is added to the result's own base name, so "/d/cell_puncta.vornp" gives
  // "/d/cell_puncta_filtered_puncta.vornp".
  return m_resultPunctaFilename.isEmpty() ? QString() : derivedName(m_resultPunctaFilename, "_filtered_puncta.vornp");
}

QString ZPunctaDetection::filteredSomaPunctaFilename() const
{
  return m_resultSomaPunctaFilename.isEmpty() ? QString()
                                              : derivedName(m_resultSomaPunctaFilename, "_filtered_soma_puncta.vornp");
}

void ZPunctaDetection::read(const boost::json::object& task)
{
  readTask(task);
}

void ZPunctaDetection::write(boost::json::object& task) const
{
  writeTask(task);
}

void ZPunctaDetection::checkSettings() const
{
  checkTask();
}

}  // namespace vorn
