// The per-thread registry of file formats: read dispatch (a named format alone, or every format
// whose extension matches the file name, in key order, until one succeeds) and write dispatch
// through a temporary file that replaces the target only after the whole write succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelpenums.h"
#include "img/io/kelpformat.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpsource.h"
#include "img/core/zfileutils.h"

namespace vorn {

class Kelp;
class KelpSliceProvider;
class KelpBlockProvider;
struct ZVoxelCoordinate;

// Each thread has its own registry and format objects, built on the thread's first call and
// destroyed when it exits, so format parse state is never shared and nothing here takes a lock.
// Every failure is a ZException. ZCancellationException is never collected or wrapped: it
// leaves every dispatch at once, unchanged. Other exceptions (allocation failures, standard
// library exceptions) also pass unchanged and end the dispatch.
class KelpIO
{
public:
  KelpIO(const KelpIO&) = delete;
  KelpIO& operator=(const KelpIO&) = delete;
  ~KelpIO();

  // The calling thread's registry.
  static KelpIO& instance();
  // A registry of the caller's own, without the formats in `without`: for a read inside a format's
  // read that must neither use the thread's format objects (one of them is busy) nor come back to
  // the format it serves (a Leica collection reads the files it names through one).
  static std::unique_ptr<KelpIO> createPrivate(std::initializer_list<FileFormat> without);

  // The infos of every scene of file, and with subBlockLists given their sub-block lists. infos
  // is cleared first and stays empty on failure; a format that reports no scene fails with "empty
  // image". Messages of the format selection:
  // - a named format: "Read format '{}' is not supported" (numeric value when not registered, the
  //   description when it cannot read); its failure becomes "Try read file {} as '{}' format,
  //   failed: {}" (file, description, message);
  // - Unknown: "File {} is not supported" when no format claims the extension; when every
  //   candidate fails, one message of "\nTry read file {} as '{}' format, failed: {}" per
  //   candidate in key order.
  void readImgInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists,
                    FileFormat format);
  // Per scene, the regions that the file's full-resolution sub-blocks cover, columns (t, x, y,
  // width, height) joined along z. Throws "z jumping" when the blocks of a column leave a gap or
  // overlap in z.
  std::vector<std::vector<KelpRegion>> getInternalSubRegions(const QString& file, FileFormat format);
  // A region of a scene at the ratios (each at least 1) into img, which is cleared first and
  // receives the result only on success (it stays empty on failure). Format selection and messages
  // as readImgInfos.
  void readImg(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
               std::size_t yRatio, std::size_t zRatio, FileFormat format);

  // Image sequences: the files' images joined along catDim (X, Y, Z, C or T) scene by scene, or
  // with catScenes every scene of every file joined into one scene. With expandXY files may differ
  // in width and height (not along catDim X or Y: a failed check); the joined scene has the largest
  // of each and smaller files are centred, the extra voxel of an odd difference at the right or
  // bottom, padded with the smallest voxel value (the largest with expandWithMaxValue) of what is
  // read of that file: its whole x-y planes within the requested ranges of z, c and t.
  //
  // The infos of a sequence, one per joined scene, and with subBlockLists given the files'
  // sub-blocks placed in the joined image (along C one tile sub-block per plane over the whole
  // sequence, with the caller's format and expandXY). One file without catScenes is the
  // single-file readImgInfos. The first file is read on the calling thread; the others, with the
  // flag kelp_use_multithreaded_image_sequence_reading, in parallel on oneTBB workers through each
  // worker's own registry, else one after another on the calling thread; either way the result is
  // the same. After the first failure no further file is read (those not started fail with
  // ZCancellationException); when every read has ended the failure of the first failed file in list
  // order is thrown. Messages: "Read sequence failed: empty file list", "file {} does not exist",
  // "Read sequence failed: img 0 is empty" / "img {} is empty" (the file), "... image type don't
  // match ...", "... image dimension don't match ...", "... images have different number of
  // scenes", and the single-file read's own failures.
  void readImgInfos(const QStringList& files, Dimension catDim, bool catScenes, std::vector<KelpInfo>& infos,
                    KelpSubBlockLists* subBlockLists, FileFormat format, bool expandXY);
  // A region of a scene of a sequence at the ratios into img. Each file's piece of the region is
  // read at full resolution through the calling thread's registry, padded under expandXY, the
  // pieces are joined and the result zoomed by 1/ratio (Cubic with antialiasing). Ratios are
  // checked (each at least 1, a failed check) before anything is read. Throws "invalid scene for
  // image sequence", "Invalid image region. Image info: '{}', region: '{}'" and the failures of
  // readImgInfos; img is replaced only on success. One file without catScenes is the single-file
  // readImg.
  void readImgSequence(const QStringList& files, Dimension catDim, bool catScenes, const KelpRegion& region, Kelp& img,
                       std::size_t scene, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio, FileFormat format,
                       bool expandXY, bool expandWithMaxValue);
  // The whole scene of a sequence, as readImgSequence with the default region.
  void readWholeImgSequence(const QStringList& files, Dimension catDim, bool catScenes, Kelp& img, std::size_t scene,
                            std::size_t xRatio, std::size_t yRatio, std::size_t zRatio, FileFormat format,
                            bool expandXY, bool expandWithMaxValue);

  // The info of the source's scene restricted to its region: one file without catScenes through
  // the single-file readImgInfos, anything else through the sequence form. "invalid image source"
  // without files, "invalid scene" for a scene beyond the source's, "region {} is not inside img
  // <{}>" for a region the scene does not contain.
  KelpInfo readImgInfo(const KelpSource& source);
  // The source's region of its scene at the ratios into img: one file without catScenes as the
  // single-file readImg, anything else as readImgSequence; "invalid image source" without files.
  void readImg(const KelpSource& source, Kelp& img, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio);

  // The registered formats, in key order, whose canReadFile (canWriteFile) accepts the name.
  // The registry keeps ownership.
  std::vector<KelpFormat*> readFormatsForFile(const QString& file) const;
  std::vector<KelpFormat*> writeFormatsForFile(const QString& file) const;

  // Writes to file. Empty data (no voxels, or an extent 0 in the image or the provider's info)
  // fails with "Can not write empty image." before anything else. A named format must be
  // registered and able to write ("Write format '{}' is not supported", with the numeric value or
  // the description); its failure becomes "Try write file {} as '{}' format, failed: {}". With
  // Unknown every format whose canWriteFile accepts the name is tried in key order ("Write file {}
  // is not supported" when there is none), failures collected as "\nTry write {} as '{}' format,
  // failed: {}".
  //
  // The format writes into a fresh temporary file beside the target (zfileutils.h), which then
  // replaces the target with one rename; a failed attempt removes it and leaves the target as it
  // was. MetaImage (named, or an Unknown write to a name ending in ".mhd") writes the target in
  // place, since its header names the data file it writes beside itself.
  void writeImg(const QString& file, const Kelp& img, FileFormat format, const KelpWriteParameters& params);
  void writeImg(const QString& file, KelpSliceProvider& provider, FileFormat format, const KelpWriteParameters& params);
  void writeImg(const QString& file, KelpBlockProvider& provider, FileFormat format, const KelpWriteParameters& params);
  // As writeImg, but the written file does not replace `file` yet: the returned pending file does
  // so when committed, and removes itself when dropped (nothing pending for MetaImage's in-place
  // writes). Lets a caller write several files at once and put them in place in its own order.
  ZPendingFile writePendingImg(const QString& file, const Kelp& img, FileFormat format,
                               const KelpWriteParameters& params);
  ZPendingFile writePendingImg(const QString& file, KelpSliceProvider& provider, FileFormat format,
                               const KelpWriteParameters& params);

  // Test only: registers `format` under `key` on the calling thread's registry (a null format
  // removes the key) and returns the object it replaces, so a test can restore it. Formats of the
  // library are registered when the registry is built, never through this.
  std::unique_ptr<KelpFormat> registerFormatForTesting(FileFormat key, std::unique_ptr<KelpFormat> format);
  // Test only: a process-wide factory for `key` (a null factory removes it). Every thread's
  // registry, whether built before or after, serves a format made by the factory on that thread
  // under `key` from its next lookup on, in place of what it registers there itself; so a test
  // format reaches worker threads too. Each thread makes its own object, so the factory's formats
  // must share whatever state the test looks at in a thread-safe way.
  using FormatFactoryForTesting = std::function<std::unique_ptr<KelpFormat>()>;
  static void setFormatFactoryForTesting(FileFormat key, FormatFactoryForTesting factory);

private:
  KelpIO();

  std::vector<KelpFormat*> formatsAccepting(const QString& file,
                                            bool (KelpFormat::*accepts)(const QString&) const) const;
  KelpFormat& namedFormat(FileFormat format, bool forWriting) const;
  template <class Step>
  void dispatchRead(const QString& file, FileFormat format, const Step& step);
  // Writes through the first format that succeeds; the written file replaces `file` at once, or,
  // with `pending`, is handed over uncommitted there.
  template <class Write>
  void dispatchWrite(const QString& file, FileFormat format, const Write& write, ZPendingFile* pending = nullptr);

  // The formats a lookup sees: m_formats with the process-wide test factories' formats over them.
  const std::map<FileFormat, KelpFormat*>& activeFormats() const;

  std::map<FileFormat, std::unique_ptr<KelpFormat>> m_formats;
  // Rebuilt on the registry's own thread when the factories or m_formats changed; never shared.
  mutable std::map<FileFormat, std::unique_ptr<KelpFormat>> m_factoryFormats;
  mutable std::map<FileFormat, KelpFormat*> m_active;
  mutable std::uint64_t m_activeGeneration = 0;
  mutable bool m_activeValid = false;
};

// A copy of img over the region [start, end), which may reach outside the image: voxels outside
// take padValue saturated into the voxel type. A region inside the image is a plain crop; an
// extent 0 gives an empty image; outside the image the info keeps every field except the extents
// (time stamps, channel names and colours follow the new counts). Throws "Can not crop empty img
// <{}>" and "Try to crop pad img with invalid region <{}> to <{}>" for an end below its start.
Kelp cropPad(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, double padValue);
Kelp cropPad(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, std::uint64_t padValue);
Kelp cropPad(const Kelp& img, const ZVoxelCoordinate& start, const ZVoxelCoordinate& end, std::int64_t padValue);

}  // namespace vorn
