// The parameters of the stitching task, their setters and their task-file form, apart from the
// work so that readers of task files stand without the process framework.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/ztaskfields.h"

namespace vorn {

class ZStitchImageSettings : public task::Form<ZStitchImageSettings>
{
public:
  // The setters store their values unchecked; checkTask (at the start of a run) judges them.
  void setInputFilenames(const QStringList& filenames, std::size_t scene = 0);
  void setResultFilename(const QString& filename);
  void setUseChannels(const std::vector<std::size_t>& channels);
  void setRemoveBackgroundForChannels(const std::vector<std::size_t>& channels);
  void setMergeMode(ImgMergeMode mode);
  void setDownsampleBeforeStitching(std::size_t blockWidth, std::size_t blockHeight, std::size_t blockDepth,
                                    ImgMergeMode blockMergeMode = ImgMergeMode::Mean);
  void setStartResolution(std::size_t intvX, std::size_t intvY, std::size_t intvZ);
  // Nothing clears the flag again but a new object.
  void setConcatenateOnly();
  void setMaxOverlapRate(double maxOverlapRate);
  void set2ndInput(const QStringList& fns, std::size_t scene, const std::vector<std::size_t>& chsToUse,
                   const std::vector<std::size_t>& chsToRemoveBackground, std::size_t commonChannelOfInput,
                   std::size_t commonChannelOf2ndInput);
  void setUseMultithreading(bool v);

  // The tile configuration: at most one of a tile grid, a connection text file and the restitch
  // flag is set. Each of these first clears all three (restitch, grid, path, in that order), so a
  // builder that fails leaves no configuration.
  void setTileGrid(const Kelp& tileGrid);
  void setConnInfoFromConnTextFile(const QString& filename);
  void setRestitch();
  void setBlindStitching();

  const Kelp& tileGrid() const noexcept { return m_tileGrid; }
  const QString& connTextFile() const noexcept { return m_connTextFile; }
  bool restitch() const noexcept { return m_restitch; }

  static void sortNatural(QStringList& list);

  // The task form (readTask, writeTask and checkTask, from task::Form). Reading follows the keys'
  // read order (z, y, x of the start resolution, the second input's channels before its files,
  // ...), writing their write order; optional keys, groups assigned together and the configuration
  // key that wins are as the field table says. Failures are ZJsonReadError naming the key
  // (ZException for an unknown merge mode or a bad tile grid); fields read before a failing key
  // keep their new values.
  // checkTask throws ZException naming the setting, the value and the valid range: a maximum
  // overlap rate outside [0.01, 1.0], a downsample block of 0.

protected:
  ZStitchImageSettings();
  ~ZStitchImageSettings();
  ZStitchImageSettings(const ZStitchImageSettings&) = delete;
  ZStitchImageSettings& operator=(const ZStitchImageSettings&) = delete;

  void clearConfiguration();

  QStringList m_inputFilenames;
  std::size_t m_inputScene = 0;
  QString m_resultFilename;
  std::vector<std::size_t> m_channelsToUse;
  std::vector<std::size_t> m_channelsToRemoveBackground;
  ImgMergeMode m_mergeMode = ImgMergeMode::Max;
  std::size_t m_blockWidth = 1;
  std::size_t m_blockHeight = 1;
  std::size_t m_blockDepth = 1;
  ImgMergeMode m_blockMergeMode = ImgMergeMode::Mean;
  bool m_concatenateOnly = false;
  std::size_t m_startIntvX = 1;
  std::size_t m_startIntvY = 1;
  std::size_t m_startIntvZ = 1;
  double m_maxOverlapRate = 0.15;
  Kelp m_tileGrid;
  QString m_connTextFile;
  bool m_restitch = false;
  QStringList m_input2Filenames;
  std::size_t m_input2Scene = 0;
  std::vector<std::size_t> m_input2ChannelsToUse;
  std::vector<std::size_t> m_input2ChannelsToRemoveBackground;
  std::size_t m_inputCommonChannel = 0;
  std::size_t m_input2CommonChannel = 0;
  bool m_useMultithreading = true;

private:
  friend class task::Form<ZStitchImageSettings>;
  using Settings = ZStitchImageSettings;
  static const task::Table<Settings>& taskTable();
};

}  // namespace vorn
