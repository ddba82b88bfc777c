// The abstract base of every file format. The registry (kelpio.h) reaches
// formats only through this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpsubblock.h"
#include "img/core/kelpwriteparameters.h"

namespace vorn {

class Kelp;
class KelpSliceProvider;
class KelpBlockProvider;

// A file format. Objects belong to one thread's registry and are never shared between threads, so a
// format may keep the parse state of the last file it opened; every operation starts over from the
// file it is given. Failures are ZException unless stated otherwise.
//
// A format overrides at least one of the two reads: formats with resolution levels of their own the
// ratio form, every other format the plain form (the ratio form then zooms).
class KelpFormat
{
public:
  virtual ~KelpFormat();

  virtual bool canRead() const = 0;
  virtual bool canWrite() const = 0;
  // Short name.
  virtual QString name() const = 0;
  // Long name; every read and write dispatch message names the format by it.
  virtual QString description() const = 0;
  // File name extensions without the leading dot, tried in this order.
  virtual QStringList extensions() const = 0;
  virtual FileFormat fileFormat() const = 0;

  // One info per scene, without decoding voxels; when subBlockLists is given, also one list of
  // sub-blocks per scene.
  virtual void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) = 0;
  virtual void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) = 0;
  virtual void readMetaImages(const QString& file, KelpPlaneMap<Kelp>& images, const KelpRegion& region,
                              std::size_t scene) = 0;
  // A region of a scene reduced by the ratios (each at least 1). The default checks the ratios
  // (a failed check, ZException), reads at full resolution and, unless all ratios are 1, zooms by
  // 1/ratio with Cubic and antialiasing, giving ceil(extent / ratio) voxels per axis. On failure img
  // holds whatever the plain read left. Formats whose region reads cost what they return use
  // readByBands instead.
  virtual void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                    std::size_t yRatio, std::size_t zRatio);
  // A region of a scene at full resolution. The default reads at ratios 1, 1, 1.
  virtual void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene);
  // Throws when a write to file must not start. The default refuses a file name that
  // canWriteFile rejects: "filename {} is not supported for writing". A temporary name of the
  // write dispatch (zfileutils.h) is judged by its target's name. Overrides that add checks of the
  // info or parameters call it first.
  virtual void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params);
  // Writes the provider's image. The defaults run checkWrite with the provider's info, then the
  // image write of the provider's wholeImg (the whole image in memory); piece-by-piece writers
  // override them. The provider must outlive the call.
  virtual void write(const QString& file, KelpBlockProvider& provider, const KelpWriteParameters& params);
  virtual void write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params);
  // Writes img. The default does nothing: only read-only formats keep it, and the write dispatch
  // never calls them.
  virtual void write(const QString& file, const Kelp& img, const KelpWriteParameters& params);

  // canRead and the file name ends, case-insensitively, with "." and one of extensions().
  bool canReadFile(const QString& file) const;
  // The same test with canWrite.
  bool canWriteFile(const QString& file) const;

protected:
  // The default ratio read with the region read a band of rows at a time through the plain read
  // and each band zoomed as it comes (zoomByBands, kelpresize.h): the same voxels and info, with
  // memory for the output and a band or two of the region. For formats whose plain read of a band
  // of rows reads only those rows.
  void readByBands(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                   std::size_t yRatio, std::size_t zRatio);
  // Bytes of the region's rows a band holds (detail::setRatioReadBandBytes).
  static std::uint64_t ratioReadBandBytes();

private:
  bool hasExtensionOf(const QString& file) const;
};

namespace detail {
// Bytes of the region's rows a ratio read by bands holds per band.
inline constexpr std::uint64_t kRatioReadBandBytes = std::uint64_t{8} << 20;
// Sets them for the tests (0 restores the default).
void setRatioReadBandBytes(std::uint64_t bytes);
}  // namespace detail

}  // namespace vorn
