// The vorn format: the library's own HDF5 files. Every 2-D plane of the image is a chunked,
// compressed dataset "/Img/TimePoint{t}/Channel{c}/Z{z}/Data" with downsampled copies
// "DownsampledBy{f}Data" beside it, so regions are read at lower resolutions without reading
// everything, and large files are read as sub-blocks, one per stored 512 x 512 chunk position and
// level, whose chunks are decoded straight from the file on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/containers/zhdf5chunks.h"
#include "img/core/kelpsubblock.h"
#include "img/io/kelpformat.h"

namespace vorn {

// Lists where the chunks of `file` lie by running the lister h5ls of the resources folder
// (runtimeDirs()[kResourcesDir] + "/h5ls") with "-v", "-a", "-r" and the file's absolute path, as a
// child process (30 s to start, no limit to finish), and parsing its output
// (parseHdf5ChunkListing). Returns an empty listing without a message when the folder is empty,
// and with one logged when h5ls is missing ("can not find h5ls in resources folder "), does not
// start ("can not start h5ls"), cannot be waited for ("h5ls error"), or ends other than with exit
// code 0 (its output may then be cut short). Throws the number conversion errors of the parser.
Hdf5ChunkListing listHdf5Chunks(const QString& file);

// One stored chunk position of one level of one plane, all channels. The base fields are in
// full-resolution voxels: x = f x column offset, y = f x row offset, width and height f times the
// valid part, depth 1, ratios (f, f, 1). read and readInfo keep no state and may run on any thread
// at once; each read opens the file afresh.
class KelpHDF5SubBlock : public KelpSubBlock
{
public:
  // tiles: the level dataset's path per channel; info: the valid part of the chunk at its level
  // (depth 1, one time point, all channels); the stored chunk is storedWidth x storedHeight.
  // Throws (a failed check) unless there is one path per channel.
  KelpHDF5SubBlock(QString file, std::vector<std::string> tiles, KelpInfo info, std::uint64_t f, std::int64_t t,
                   std::int64_t z, std::uint64_t columnOffset, std::uint64_t rowOffset, std::uint64_t storedWidth,
                   std::uint64_t storedHeight);
  ~KelpHDF5SubBlock() override;

  // The chunk's valid part at its level, every channel. With one chunk record per channel it is
  // decoded from the file without the HDF5 library or its lock: a chunk not stored keeps 0 (the
  // type's minimum for Signed voxels), and when no chunk is stored the file is not opened. Without
  // records it is read through HDF5 under hdf5Mutex, with a warning. Throws "empty hdf5 sub block",
  // "read {file} folly:{fault}" for a fault of the direct read (a record beyond the file, a short
  // read, a chunk of the wrong size or shape, a codec error), and "read {file} hdf5:{...}" for an
  // HDF5 failure.
  std::shared_ptr<Kelp> read() const override;
  KelpInfo readInfo() const override;

  // One record per channel, or none (the HDF5 path). Throws (a failed check) for another count.
  void setTiles(std::vector<KelpHDF5Tile> records);
  const std::vector<KelpHDF5Tile>& tiles() const noexcept { return m_records; }

private:
  std::shared_ptr<Kelp> readThroughHdf5() const;
  std::shared_ptr<Kelp> readRaw() const;

  QString m_file;
  std::vector<std::string> m_tiles;
  KelpInfo m_info;
  std::uint64_t m_f;
  std::uint64_t m_columnOffset;
  std::uint64_t m_rowOffset;
  std::vector<KelpHDF5Tile> m_records;
  KelpInfo m_storedInfo;
  bool m_allChunksMissing = false;
};

// The format under FileFormat::HDF5Img ("HDF5 img", extensions "vorn" and "h5"). No state.
class KelpHDF5 : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("HDF5 img"); }
  QString description() const override { return QStringLiteral("HDF5 img"); }
  QStringList extensions() const override { return {QStringLiteral("vorn"), QStringLiteral("h5")}; }
  FileFormat fileFormat() const override { return FileFormat::HDF5Img; }

  // One info and, when asked, one list of KelpHDF5SubBlock ordered by factor, column offset, row
  // offset, time point and plane. The chunk listing runs first, outside hdf5Mutex; sub-blocks get
  // records where every channel's dataset is listed and raw-readable (zhdf5chunks.h), and a
  // dataset with chunks not stored also has the fill value 0 (Signed: the type's minimum). Throws
  // "hdf5:..." for HDF5 failures and "std:..." for the others, both with the errno text, and "std:"
  // with "too many sub blocks ..." when the sub-blocks would exceed what the file can describe.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // A scene other than 0 fails with "invalid scene"; there is nothing to read.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString& file, KelpPlaneMap<Kelp>& images, const KelpRegion& region,
                      std::size_t scene) override;
  using KelpFormat::read;
  // The region at the ratios from the coarsest stored level whose factor L exceeds neither x nor y
  // ratio: its window starts at the region's start / L (halves away from zero, moved back where
  // that would pass the level's edge), then the remainder is zoomed (Cubic, antialiasing) by
  // L / xRatio, L / yRatio and 1 / zRatio. Throws "invalid scene", "Invalid image region. Image
  // info: '{}', region: '{}'", a failed check for a ratio of 0, and "hdf5:..." for HDF5 failures.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override;
  // The file name test of the base; then JPEGXR compression of other than Unsigned 1- or 2-byte
  // voxels fails with "image can not be compressed with jpegxr", before any file exists.
  void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params) override;
  // The three writers. Each holds hdf5Mutex only while it calls HDF5 (never while it asks a
  // provider or encodes chunks); a failure removes the file it was writing. JPEG XR at a quality
  // outside [0.01, 1] stores every chunk raw (filter mask 1) with one warning per write.
  //
  // Block writer: empty "Data" datasets holding the fill value, then each block merged into every
  // plane it covers (copied where no earlier block wrote, the larger value kept where blocks
  // overlap), then every plane's levels. Blocks must lie inside the image: a negative coordinate
  // fails a check, a block beyond the depth, channels or time points throws naming it, one beyond
  // the width or height "wrong slice data dimension".
  void write(const QString& file, KelpBlockProvider& provider, const KelpWriteParameters& params) override;
  // Slice writer: one slice (all channels of a plane) in memory at a time; each must have the
  // image's width, height and channels (another voxel type is converted, saturated).
  void write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params) override;
  // Image writer: writes views of the image's planes; only the levels are new images.
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;
};

}  // namespace vorn
