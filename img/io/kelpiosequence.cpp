// Image sequences: several files read as one image joined along a dimension, and the padded crop
// that centres smaller files in the joined image.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <QFileInfo>
#include <tbb/task_group.h>

#include "img/core/kelp.h"
#include "img/core/zcancellation.h"
#include "img/runtime/kelpinit.h"
#include "img/io/kelpio.h"
#include "img/core/kelpsubblock.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

namespace {

void checkExists(const QString& file)
{
  if (!QFileInfo::exists(file))
    throw ZException(fmt::format("file {} does not exist", file));
}

void checkRatios(std::size_t xRatio, std::size_t yRatio, std::size_t zRatio)
{
  VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
}

// Whether `info` can join `first` along catDim; `file` names the file of `info` unless it is a
// scene of the first file itself.
void checkFits(const KelpInfo& info, const KelpInfo& first, Dimension catDim, bool expandXY, const QString* file)
{
  auto fail = [&](const char* what) {
    if (file)
      throw ZException(fmt::format("Read sequence failed: image {} don't match, can not cat Img {} <{}> to Img 0 <{}>",
                                   what, *file, info, first));
    throw ZException(
      fmt::format("Read sequence failed: image {} don't match, can not cat Img <{}> to Img 0 <{}>", what, info, first));
  };
  if (info.voxelFormat != first.voxelFormat || info.bytesPerVoxel != first.bytesPerVoxel)
    fail("type");
  for (Dimension d : kAllDimensions) {
    if (d == catDim || (expandXY && (d == Dimension::X || d == Dimension::Y)))
      continue;
    if (info.size(d) != first.size(d))
      fail("dimension");
  }
}

// What one further file of a sequence contributes: its scenes' infos and, when asked for, their
// sub-block lists.
struct FileInfos
{
  KelpSubBlockLists lists;
  std::vector<KelpInfo> infos;
};

// Reads and checks one further file through the registry of the thread that runs it.
FileInfos readImgInfosTask(const QString& file, Dimension catDim, bool catScenes,
                           const std::vector<KelpInfo>& firstInfos, bool withLists, FileFormat format, bool expandXY)
{
  checkExists(file);
  FileInfos result;
  KelpIO::instance().readImgInfos(file, result.infos, withLists ? &result.lists : nullptr, format);
  if (result.infos.empty())
    throw ZException(fmt::format("Read sequence failed: img {} is empty", file));
  if (catScenes) {
    for (const KelpInfo& info : result.infos)
      checkFits(info, firstInfos.front(), catDim, expandXY, &file);
  } else {
    if (result.infos.size() != firstInfos.size())
      throw ZException("Read sequence failed: images have different number of scenes");
    for (std::size_t i = 0; i < result.infos.size(); ++i)
      checkFits(result.infos[i], firstInfos[i], catDim, expandXY, &file);
  }
  return result;
}

// Files 1 to n-1, in file order. With the flag they run as parallel tasks, else one after another
// here. Once a file has failed, no later file in the list starts reading (earlier ones still do),
// and when all have ended the failure of the first failed file in list order is thrown: the
// outcome depends neither on the flag nor on the timing. A task that never ran (an enclosing
// oneTBB cancellation) counts as cancelled.
std::vector<FileInfos> readFurtherFiles(const QStringList& files, Dimension catDim, bool catScenes,
                                        const std::vector<KelpInfo>& firstInfos, bool withLists, FileFormat format,
                                        bool expandXY)
{
  const auto count = static_cast<std::size_t>(files.size()) - 1;
  std::vector<std::optional<FileInfos>> results(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<std::size_t> firstFailed{count};
  auto run = [&](std::size_t i) {
    if (i > firstFailed.load())
      return;
    try {
      results[i] = readImgInfosTask(files[static_cast<qsizetype>(i) + 1], catDim, catScenes, firstInfos, withLists,
                                    format, expandXY);
    } catch (...) {
      errors[i] = std::current_exception();
      std::size_t seen = firstFailed.load();
      while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
      }
    }
  };
  if (FLAGS_kelp_use_multithreaded_image_sequence_reading) {
    tbb::task_group group;
    const auto carried = carryCancellation(run);
    for (std::size_t i = 0; i < count; ++i)
      group.run([&carried, i] { carried(i); });
    group.wait();
  } else {
    for (std::size_t i = 0; i < count; ++i)
      run(i);
  }
  for (const std::exception_ptr& error : errors) {
    if (error)
      std::rethrow_exception(error);
  }
  std::vector<FileInfos> out;
  out.reserve(count);
  for (std::optional<FileInfos>& result : results) {
    if (!result)
      throw ZCancellationException();
    out.push_back(std::move(*result));
  }
  return out;
}

void shiftAlong(KelpSubBlock& block, Dimension dim, std::int64_t by)
{
  switch (dim) {
    case Dimension::X:
      block.x += by;
      break;
    case Dimension::Y:
      block.y += by;
      break;
    case Dimension::Z:
      block.z += by;
      break;
    case Dimension::T:
      block.t += by;
      break;
    default:
      break;  // channels are not a sub-block coordinate
  }
}

// Appends `blocks` to `into`, moved to start at `offset` along dim; the objects stay shared.
void appendShifted(KelpSubBlocks& into, const KelpSubBlocks& blocks, Dimension dim, std::uint64_t offset)
{
  for (const std::shared_ptr<KelpSubBlock>& block : blocks) {
    if (block)
      shiftAlong(*block, dim, static_cast<std::int64_t>(offset));
    into.push_back(block);
  }
}

void grow(KelpInfo& into, const KelpInfo& added, Dimension catDim, bool expandXY)
{
  into.setSize(catDim, into.size(catDim) + added.size(catDim));
  if (expandXY) {
    into.width = std::max(into.width, added.width);
    into.height = std::max(into.height, added.height);
  }
}

// Joins the further files' results into the first file's infos and lists (in place).
void catImgInfos(std::vector<FileInfos>& results, const QStringList& files, Dimension catDim, bool catScenes,
                 std::vector<KelpInfo>& infos, KelpSubBlockLists* lists, FileFormat format, bool expandXY)
{
  if (lists)
    lists->resize(infos.size());
  if (catScenes) {
    for (FileInfos& result : results) {
      result.lists.resize(result.infos.size());
      for (std::size_t s = 0; s < result.infos.size(); ++s) {
        infos.push_back(std::move(result.infos[s]));
        if (lists)
          lists->push_back(std::move(result.lists[s]));
      }
    }
    for (std::size_t d = 1; d < infos.size(); ++d) {
      if (lists)
        appendShifted((*lists)[0], (*lists)[d], catDim, infos[0].size(catDim));
      grow(infos[0], infos[d], catDim, expandXY);
    }
    infos.resize(1);
    if (lists)
      lists->resize(1);
  } else {
    for (FileInfos& result : results) {
      result.lists.resize(result.infos.size());
      for (std::size_t d = 0; d < infos.size(); ++d) {
        if (lists)
          appendShifted((*lists)[d], result.lists[d], catDim, infos[d].size(catDim));
        grow(infos[d], result.infos[d], catDim, expandXY);
      }
    }
  }
  if (!lists || catDim != Dimension::C)
    return;
  // A plane of the joined image takes its channels from several files, so no file's own blocks
  // describe it: one tile block per plane reads it from the whole sequence, with the caller's
  // format and expansion.
  lists->assign(infos.size(), {});
  KelpSource source(files, catDim, catScenes, KelpRegion(), 0, format, expandXY, false);
  for (std::size_t s = 0; s < infos.size(); ++s) {
    const KelpInfo& info = infos[s];
    source.scene = s;
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      for (std::uint64_t z = 0; z < info.depth; ++z) {
        source.region =
          KelpRegion(ZVoxelCoordinate(0, 0, static_cast<std::int64_t>(z), 0, static_cast<std::int64_t>(t)),
                     ZVoxelCoordinate(static_cast<std::int64_t>(info.width), static_cast<std::int64_t>(info.height),
                                      static_cast<std::int64_t>(z) + 1, static_cast<std::int64_t>(info.numChannels),
                                      static_cast<std::int64_t>(t) + 1));
        (*lists)[s].push_back(std::make_shared<KelpTileSubBlock>(source, 1, 1, 1, ImgMergeMode::Interpolation));
      }
    }
  }
}

// One file's part of a joined scene: a scene of the file with its info.
struct Piece
{
  QString file;
  std::size_t scene;
  KelpInfo info;
};

// The sequence infos, and in perFile the infos of every file as read.
void readSequenceInfos(const QStringList& files, Dimension catDim, bool catScenes, std::vector<KelpInfo>& infos,
                       KelpSubBlockLists* lists, FileFormat format, bool expandXY,
                       std::vector<std::vector<KelpInfo>>* perFile)
{
  if (files.isEmpty())
    throw ZException("Read sequence failed: empty file list");
  if (expandXY)
    VORN_CHECK(catDim != Dimension::X && catDim != Dimension::Y);
  infos.clear();
  checkExists(files.front());
  KelpIO::instance().readImgInfos(files.front(), infos, lists, format);
  if (infos.empty())
    throw ZException("Read sequence failed: img 0 is empty");
  if (catScenes) {
    for (std::size_t g = 1; g < infos.size(); ++g)
      checkFits(infos[g], infos[0], catDim, expandXY, nullptr);
  }
  std::vector<FileInfos> results =
    readFurtherFiles(files, catDim, catScenes, infos, lists != nullptr, format, expandXY);
  if (perFile) {
    perFile->clear();
    perFile->push_back(infos);
    for (const FileInfos& result : results)
      perFile->push_back(result.infos);
  }
  catImgInfos(results, files, catDim, catScenes, infos, lists, format, expandXY);
}

// The smallest (largest) voxel of img in the form that matches the joined scene's voxel format.
Kelp cropPadWithOwnValue(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end,
                         VoxelFormat format, bool withMax)
{
  switch (format) {
    case VoxelFormat::Float: {
      double min = 0, max = 0;
      img.minMax(min, max);
      return cropPad(img, start, end, withMax ? max : min);
    }
    case VoxelFormat::Signed: {
      std::int64_t min = 0, max = 0;
      img.minMax(min, max);
      return cropPad(img, start, end, withMax ? max : min);
    }
    default: {
      std::uint64_t min = 0, max = 0;
      img.minMax(min, max);
      return cropPad(img, start, end, withMax ? max : min);
    }
  }
}

bool coversWhole(const KelpRegion& region, const KelpInfo& info)
{
  KelpRegion whole;
  whole.resolveEnd(info);
  KelpRegion r = region;
  r.resolveEnd(info);
  return r == whole;
}

// Reads `pieceRegion` of a piece (in the piece's own coordinates along catDim, the joined scene's
// in x and y) at full resolution; under expandXY a piece smaller than the scene is centred in it.
Kelp readPiece(const Piece& piece, const KelpRegion& pieceRegion, const KelpInfo& scene, FileFormat format,
               bool expandXY, bool expandWithMaxValue)
{
  KelpIO& io = KelpIO::instance();
  Kelp img;
  const bool padded = expandXY && (piece.info.width < scene.width || piece.info.height < scene.height);
  if (!padded) {
    io.readImg(piece.file, img, coversWhole(pieceRegion, piece.info) ? KelpRegion() : pieceRegion, piece.scene, 1, 1, 1,
               format);
    return img;
  }
  KelpRegion fileRegion = pieceRegion;
  fileRegion.start.x = 0;
  fileRegion.start.y = 0;
  fileRegion.end.x = -1;
  fileRegion.end.y = -1;
  io.readImg(piece.file, img, coversWhole(fileRegion, piece.info) ? KelpRegion() : fileRegion, piece.scene, 1, 1, 1,
             format);
  const auto offsetX = static_cast<std::int64_t>((scene.width - piece.info.width) / 2);
  const auto offsetY = static_cast<std::int64_t>((scene.height - piece.info.height) / 2);
  const KelpInfo& read = img.info();
  const ZVoxelCoordinate start(pieceRegion.start.x - offsetX, pieceRegion.start.y - offsetY, 0, 0, 0);
  const ZVoxelCoordinate end(pieceRegion.end.x - offsetX, pieceRegion.end.y - offsetY,
                             static_cast<std::int64_t>(read.depth), static_cast<std::int64_t>(read.numChannels),
                             static_cast<std::int64_t>(read.numTimes));
  return cropPadWithOwnValue(img, start, end, scene.voxelFormat, expandWithMaxValue);
}

// Reads the (valid, inside) region of a scene of the sequence; an empty region means the whole scene.
void readSequenceRegion(const QStringList& files, Dimension catDim, bool catScenes, const KelpRegion* region, Kelp& img,
                        std::size_t scene, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio,
                        FileFormat format, bool expandXY, bool expandWithMaxValue)
{
  checkRatios(xRatio, yRatio, zRatio);
  std::vector<KelpInfo> infos;
  std::vector<std::vector<KelpInfo>> perFile;
  readSequenceInfos(files, catDim, catScenes, infos, nullptr, format, expandXY, &perFile);
  if (scene >= infos.size())
    throw ZException("invalid scene for image sequence");
  const KelpInfo& joined = infos[scene];
  KelpRegion r;
  if (region) {
    checkRegionInside(*region, joined);
    r = *region;
  }
  r.resolveEnd(joined);

  std::vector<Piece> pieces;
  for (qsizetype f = 0; f < files.size(); ++f) {
    const std::vector<KelpInfo>& fileInfos = perFile[static_cast<std::size_t>(f)];
    if (catScenes) {
      for (std::size_t s = 0; s < fileInfos.size(); ++s)
        pieces.push_back({files[f], s, fileInfos[s]});
    } else {
      pieces.push_back({files[f], scene, fileInfos[scene]});
    }
  }

  const std::int64_t regionStart = r.start[catDim];
  const std::int64_t regionEnd = r.end[catDim];
  std::vector<Kelp> images;
  std::int64_t offset = 0;
  for (const Piece& piece : pieces) {
    const auto length = static_cast<std::int64_t>(piece.info.size(catDim));
    if (offset < regionEnd && offset + length > regionStart) {
      KelpRegion pieceRegion = r;
      pieceRegion.start[catDim] = std::max<std::int64_t>(regionStart - offset, 0);
      pieceRegion.end[catDim] = std::min(regionEnd, offset + length) - offset;
      images.push_back(readPiece(piece, pieceRegion, joined, format, expandXY, expandWithMaxValue));
    }
    offset += length;
  }

  Kelp result = images.size() == 1 ? std::move(images.front()) : Kelp::concat(images, catDim);
  if (xRatio > 1 || yRatio > 1 || zRatio > 1)
    result = std::as_const(result).zoom(1.0 / static_cast<double>(xRatio), 1.0 / static_cast<double>(yRatio),
                                        1.0 / static_cast<double>(zRatio), Interpolant::Cubic, true, false);
  img.swap(result);
}

}  // namespace

void KelpIO::readImgInfos(const QStringList& files, Dimension catDim, bool catScenes, std::vector<KelpInfo>& infos,
                          KelpSubBlockLists* subBlockLists, FileFormat format, bool expandXY)
{
  if (files.size() == 1 && !catScenes) {
    readImgInfos(files.front(), infos, subBlockLists, format);
    return;
  }
  readSequenceInfos(files, catDim, catScenes, infos, subBlockLists, format, expandXY, nullptr);
}

void KelpIO::readImgSequence(const QStringList& files, Dimension catDim, bool catScenes, const KelpRegion& region,
                             Kelp& img, std::size_t scene, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio,
                             FileFormat format, bool expandXY, bool expandWithMaxValue)
{
  if (files.size() == 1 && !catScenes) {
    readImg(files.front(), img, region, scene, xRatio, yRatio, zRatio, format);
    return;
  }
  readSequenceRegion(files, catDim, catScenes, region == KelpRegion() ? nullptr : &region, img, scene, xRatio, yRatio,
                     zRatio, format, expandXY, expandWithMaxValue);
}

void KelpIO::readWholeImgSequence(const QStringList& files, Dimension catDim, bool catScenes, Kelp& img,
                                  std::size_t scene, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio,
                                  FileFormat format, bool expandXY, bool expandWithMaxValue)
{
  readImgSequence(files, catDim, catScenes, KelpRegion(), img, scene, xRatio, yRatio, zRatio, format, expandXY,
                  expandWithMaxValue);
}

KelpInfo KelpIO::readImgInfo(const KelpSource& source)
{
  if (source.filenames.isEmpty())
    throw ZException("invalid image source");
  std::vector<KelpInfo> infos;
  readImgInfos(source.filenames, source.catDim, source.catScenes, infos, nullptr, source.format, source.expandXY);
  checkScene(source.scene, infos.size());
  const KelpInfo& info = infos[source.scene];
  // The region comes from the caller and the extents from the file; regionInfo relies on both fitting.
  if (source.region.isInvalid() || !source.region.isInside(info))
    throw ZException(fmt::format("region {} is not inside img <{}>", source.region, info));
  return source.region.regionInfo(info);
}

void KelpIO::readImg(const KelpSource& source, Kelp& img, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio)
{
  if (source.filenames.isEmpty()) {
    img.clear();
    throw ZException("invalid image source");
  }
  readImgSequence(source.filenames, source.catDim, source.catScenes, source.region, img, source.scene, xRatio, yRatio,
                  zRatio, source.format, source.expandXY, source.expandWithMaxValue);
}

namespace {

template <class P>
Kelp cropPadAs(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, P padValue)
{
  const KelpInfo& info = img.info();
  if (img.isEmpty())
    throw ZException(fmt::format("Can not crop empty img <{}>", info));
  for (Dimension d : kAllDimensions) {
    if (end[d] < start[d])
      throw ZException(fmt::format("Try to crop pad img with invalid region <{}> to <{}>", start, end));
  }
  bool inside = true;
  bool overlaps = true;
  for (Dimension d : kAllDimensions) {
    if (end[d] == start[d])
      return Kelp();
    const auto extent = static_cast<std::int64_t>(info.size(d));
    inside = inside && start[d] >= 0 && end[d] <= extent;
    overlaps = overlaps && std::max<std::int64_t>(start[d], 0) < std::min(end[d], extent);
  }
  if (inside)
    return img.crop(KelpRegion(start, end));
  KelpInfo padded = info;
  padded.width = static_cast<std::uint64_t>(end.x - start.x);
  padded.height = static_cast<std::uint64_t>(end.y - start.y);
  padded.depth = static_cast<std::uint64_t>(end.z - start.z);
  padded.numChannels = static_cast<std::uint64_t>(end.c - start.c);
  padded.numTimes = static_cast<std::uint64_t>(end.t - start.t);
  padded.updateDefaults();
  Kelp result(padded);
  result.fill(padValue);
  if (overlaps)
    result.paste(img, ZVoxelCoordinate(-start.x, -start.y, -start.z, -start.c, -start.t));
  return result;
}

}  // namespace

Kelp cropPad(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, double padValue)
{
  return cropPadAs(img, start, end, padValue);
}

Kelp cropPad(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, std::uint64_t padValue)
{
  return cropPadAs(img, start, end, padValue);
}

Kelp cropPad(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, std::int64_t padValue)
{
  return cropPadAs(img, start, end, padValue);
}

}  // namespace vorn
