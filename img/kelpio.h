// The per-thread registry of file formats: read dispatch (a named format alone, or every format
// whose extension matches the file name, in key order, until one succeeds) and write dispatch
// through a temporary file that replaces the target only after the whole write succeeded.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <QString>

#include "kelpenums.h"
#include "kelpformat.h"
#include "kelpinfo.h"
#include "kelpregion.h"
#include "kelpsource.h"

namespace vorn {

class Kelp;
class KelpSliceProvider;
class KelpBlockProvider;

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

  // The info of the source's scene restricted to its region. A source of one file without
  // catScenes reads through readImgInfos; "invalid image source" without files, "invalid scene"
  // for a scene beyond the file's, "region {} is not inside img <{}>" for a region the scene does
  // not contain.
  KelpInfo readImgInfo(const KelpSource& source);
  // The source's region of its scene at the ratios into img, as readImg of one file.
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
  void writeImg(const QString& file, KelpSliceProvider& provider, FileFormat format,
                const KelpWriteParameters& params);
  void writeImg(const QString& file, KelpBlockProvider& provider, FileFormat format,
                const KelpWriteParameters& params);

  // Test only: registers `format` under `key` on the calling thread's registry (a null format
  // removes the key) and returns the object it replaces, so a test can restore it. Formats of the
  // library are registered when the registry is built, never through this.
  std::unique_ptr<KelpFormat> registerFormatForTesting(FileFormat key, std::unique_ptr<KelpFormat> format);

private:
  KelpIO();

  std::vector<KelpFormat*> formatsAccepting(const QString& file,
                                            bool (KelpFormat::*accepts)(const QString&) const) const;
  KelpFormat& namedFormat(FileFormat format, bool forWriting) const;
  template <class Step>
  void dispatchRead(const QString& file, FileFormat format, const Step& step);
  template <class Write>
  void dispatchWrite(const QString& file, FileFormat format, const Write& write);

  std::map<FileFormat, std::unique_ptr<KelpFormat>> m_formats;
};

}  // namespace vorn
