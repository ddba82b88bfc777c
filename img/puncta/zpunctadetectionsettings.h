// The parameters of the puncta detection task, their setters and their task-file form, apart from
// the work so that readers of task files stand without the process framework.
#pragma once

#include <cstdint>

#include <boost/json/object.hpp>
#include <QString>
#include <QStringList>

#include "img/core/kelpinfo.h"
#include "img/core/ztaskfields.h"

namespace vorn {

class ZPunctaDetectionSettings : public task::Form<ZPunctaDetectionSettings>
{
public:
  // Chooses the input (the task reads it through this): see ZPunctaDetection::setInputFile.
  virtual void setInputFile(const QString& filename, std::uint64_t punctaChannel, std::uint64_t t, std::uint64_t scene,
                            double voxelSizeInUmX = -1.0, double voxelSizeInUmY = -1.0,
                            double voxelSizeInUmZ = -1.0) = 0;

  // The setters store their values unchecked; checkTask (at the start of a run) judges them.
  void setResultPunctaFilename(const QString& filename);
  void setResultSomaPunctaFilename(const QString& filename);
  void setPunctaThreshold(std::int64_t thre);
  void setSomaPunctaThreshold(std::int64_t thre);
  void setSplitThreshold(std::int64_t thre);
  void setConfidenceRegionForRadiusEstimate(double confRadius);
  void setConfidenceRegionForOverlapArea(double confOverlapArea);
  void setOverlapRateThreshold(double thre);
  void setSeedSizeThreshold(std::int64_t thre);
  void setUseMultithreading(bool v);
  void setDendriteChannel(std::int64_t dendriteChannel);
  void setMaxDendriteTubeRadiusInUm(double maxDendriteTubeRadius);
  void setDendriteThreshold(double thre);
  void setSwcFiles(const QStringList& swcFiles);
  void setMaxDistToBranchInUm(double dist);
  void setAmbiguousFactor(double factor);

  // The task form (readTask, writeTask and checkTask, from task::Form): read needs every key; the
  // input's keys come first and go to setInputFile together, so the file is read again. write gives
  // the voxel sizes in micrometres and throws ZException "no resolution info ..." (saying how to
  // give them) without a voxel-size unit. Failures are ZJsonReadError naming the key and what was
  // expected.
  // checkTask throws ZException naming the setting, the value and what is valid: no input file, no
  // voxel-size unit, an integer beyond the task file's 32 bits, a result file whose ending names no
  // puncta writer.

protected:
  ZPunctaDetectionSettings();
  ~ZPunctaDetectionSettings();
  ZPunctaDetectionSettings(const ZPunctaDetectionSettings&) = delete;
  ZPunctaDetectionSettings& operator=(const ZPunctaDetectionSettings&) = delete;

  // The input info's voxel size along one axis in micrometres; without a voxel-size unit throws
  // ZException "no resolution info in '{file}'" and how to give the sizes.
  double voxelSizeInUm(int axis) const;

  QString m_inputFile;
  KelpInfo m_imgInfo;
  std::uint64_t m_punctaChannel = 0;
  std::uint64_t m_t = 0;
  std::uint64_t m_scene = 0;
  std::int64_t m_punctaThreshold = -1;
  std::int64_t m_somaPunctaThreshold = -1;
  std::int64_t m_splitSizeThreshold = 20;
  double m_confRadius = 0.95;
  double m_confOverlapArea = 0.8;
  double m_overlapRateThreshold = 0.8;
  std::int64_t m_seedSizeThreshold = 6;
  bool m_useMultithreading = true;
  std::int64_t m_dendriteChannel = -1;
  double m_maxDendriteTubeRadius = 2.6;
  double m_dendriteThreshold = 100.0;
  double m_maxDistToBranch = 2.5;
  double m_ambiguousFactor = 1.0;
  QStringList m_swcFiles;
  QString m_resultPunctaFilename;
  QString m_resultSomaPunctaFilename;

private:
  friend class task::Form<ZPunctaDetectionSettings>;
  using Settings = ZPunctaDetectionSettings;
  static const task::Table<Settings>& taskTable();
};

}  // namespace vorn
