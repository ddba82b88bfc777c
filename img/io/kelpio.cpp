/*
 * Chooses the format for each read and write and runs the operation on it. Each thread has its own
 * registry of format objects; activeFormats lays the process-wide test factories over them. A
 * named format is used alone, while Unknown tries the formats that accept the file name, in key
 * order, until one succeeds. Reads collect into local objects and hand them over on success.
 * Writes refuse empty images first and then go through a temporary file, which either replaces the
 * target at once or is returned as a pending file.
 */
#include "img/io/kelpio.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <QFile>

#include "img/core/kelp.h"
#include "img/io/kelpformatfactories.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zfileutils.h"

namespace vorn {

namespace {

// Used alone, a format's failure is wrapped in `wrapText` (file, description, message).
template <class Step>
void runNamed(const QString& file, KelpFormat& format, std::string_view wrapText, const Step& step)
{
  // The text arrives as a parameter, so fmt can't check it at compile time. fmt::runtime allows
  // that, and the placeholders must fit file, description and message in this order.
  rethrowWrapped(
    [&] { step(format); },
    [&](const char* message) { return fmt::format(fmt::runtime(wrapText), file, format.description(), message); });
}

// The first candidate that succeeds ends the loop; each failure appends `entryText` (file,
// description, message), which begins with a line break.
template <class Step>
void runCandidates(const QString& file, const std::vector<KelpFormat*>& candidates, std::string_view entryText,
                   const Step& step)
{
  std::string errors;
  for (KelpFormat* format : candidates) {
    try {
      step(*format);
      return;
    } catch (const ZCancellationException&) {
      // Cancelling ends the loop at once: no further format is tried, and the failures collected
      // so far are dropped.
      throw;
    } catch (const ZException& e) {
      errors += fmt::format(fmt::runtime(entryText), file, format->description(), e.what());
    }
  }
  // Reached only when every candidate failed. The message then has one line per candidate in the
  // order tried, and starts with a line break.
  throw ZException(errors);
}

// The target is replaced only after the whole write succeeded; a failure removes the temporary
// file and leaves the target as it was. A MetaImage header with its data apart (any name but
// ".mha") is two files: the MetaImage writer puts both under temporary names and renames them itself.
template <class Write>
void writeFile(const QString& file, const KelpFormat& format, const Write& write, ZPendingFile* pending)
{
  // The writer gets the real name here, and pending is left as the caller passed it.
  if (format.fileFormat() == FileFormat::MetaImage && !file.endsWith(QStringLiteral(".mha"), Qt::CaseInsensitive)) {
    write(file);
    return;
  }
  if (!pending) {
    writeThroughTempFile(file, write);
    return;
  }
  // Handed over to the caller only after the write returned. If it throws, the local object is
  // destroyed and the caller's pending file is unchanged, so the next candidate starts afresh.
  ZPendingFile written(file);
  write(written.tempName());
  *pending = std::move(written);
}

void checkWritable(bool empty)
{
  if (empty)
    throw ZException("Can not write empty image.");
}

// The process-wide test factories; the generation tells each registry when to rebuild.
struct TestFactories
{
  // Guards factories. generation is atomic so that a registry can find out without locking that
  // nothing has changed.
  std::mutex mutex;
  std::map<FileFormat, KelpIO::FormatFactoryForTesting> factories;
  std::atomic<std::uint64_t> generation{1};
};

TestFactories& testFactories()
{
  static TestFactories instance;
  return instance;
}

}  // namespace

void KelpIO::setFormatFactoryForTesting(FileFormat key, FormatFactoryForTesting factory)
{
  TestFactories& f = testFactories();
  std::lock_guard lock(f.mutex);
  if (factory)
    f.factories[key] = std::move(factory);
  else
    f.factories.erase(key);
  // Raised while the lock is held, so a registry that rebuilds under the same lock sees the new
  // map and the new number together.
  f.generation.fetch_add(1);
}

// Returns the cached table unless this registry changed or a factory was set since. The pointers
// in it belong to m_formats and m_factoryFormats, so they last only until the next rebuild.
const std::map<FileFormat, KelpFormat*>& KelpIO::activeFormats() const
{
  TestFactories& f = testFactories();
  const std::uint64_t generation = f.generation.load();
  if (m_activeValid && generation == m_activeGeneration)
    return m_active;
  m_factoryFormats.clear();
  {
    std::lock_guard lock(f.mutex);
    // The factories run with the mutex held and therefore must not call
    // setFormatFactoryForTesting, which takes the same lock.
    for (const auto& [key, factory] : f.factories)
      m_factoryFormats.emplace(key, factory());
    // Read again under the lock: a factory set after the first load is already part of this table,
    // and the older number would cause a needless rebuild. A factory that throws leaves the old
    // number, so the next call tries again.
    m_activeGeneration = f.generation.load();
  }
  m_active.clear();
  for (const auto& [key, format] : m_formats)
    m_active.emplace(key, format.get());
  // Assignment instead of emplace, because a test factory has to win over the built-in format with
  // the same key; emplace would keep the existing entry.
  for (const auto& [key, format] : m_factoryFormats)
    m_active[key] = format.get();
  m_activeValid = true;
  return m_active;
}

KelpIO::KelpIO()
{
  for (FormatFactory factory : formatFactories()) {
    std::unique_ptr<KelpFormat> format = factory();
    const FileFormat key = format->fileFormat();
    // emplace does not replace an existing entry, so without this check the second of two formats
    // with the same key would vanish unnoticed.
    VORN_CHECK(m_formats.emplace(key, std::move(format)).second, "two formats under one key");
  }
}

KelpIO::~KelpIO() = default;

// Built on a thread's first call and destroyed when that thread ends. References to its formats
// must not be passed to other threads.
KelpIO& KelpIO::instance()
{
  thread_local KelpIO registry;
  return registry;
}

// Independent of the calling thread's registry, so leaving formats out here doesn't affect
// instance(). Test factories still apply, even for a key in without.
std::unique_ptr<KelpIO> KelpIO::createPrivate(std::initializer_list<FileFormat> without)
{
  std::unique_ptr<KelpIO> registry(new KelpIO());
  for (FileFormat format : without)
    registry->m_formats.erase(format);
  registry->m_activeValid = false;
  return registry;
}

// Replaces the format under key, or just removes it when format is null. The caller receives the
// previous one, or null, and can pass it back to restore the registry.
std::unique_ptr<KelpFormat> KelpIO::registerFormatForTesting(FileFormat key, std::unique_ptr<KelpFormat> format)
{
  std::unique_ptr<KelpFormat> previous;
  auto it = m_formats.find(key);
  if (it != m_formats.end()) {
    previous = std::move(it->second);
    m_formats.erase(it);
  }
  if (format)
    m_formats.emplace(key, std::move(format));
  // m_active may still point to the format just taken out, so it has to be rebuilt before its next
  // use.
  m_activeValid = false;
  return previous;
}

std::vector<KelpFormat*> KelpIO::formatsAccepting(const QString& file,
                                                  bool (KelpFormat::*accepts)(const QString&) const) const
{
  std::vector<KelpFormat*> result;
  for (const auto& [key, format] : activeFormats()) {
    // A test factory may have returned null; such an entry hides the built-in format and is passed
    // over here, while namedFormat reports it as a failed check.
    if (format && (format->*accepts)(file))
      result.push_back(format);
  }
  return result;
}

std::vector<KelpFormat*> KelpIO::readFormatsForFile(const QString& file) const
{
  return formatsAccepting(file, &KelpFormat::canReadFile);
}

std::vector<KelpFormat*> KelpIO::writeFormatsForFile(const QString& file) const
{
  return formatsAccepting(file, &KelpFormat::canWriteFile);
}

// Looks at the key and the direction only, not at the file name, so a named format can open a file
// with a foreign extension.
KelpFormat& KelpIO::namedFormat(FileFormat format, bool forWriting) const
{
  const char* const direction = forWriting ? "Write" : "Read";
  const std::map<FileFormat, KelpFormat*>& formats = activeFormats();
  auto it = formats.find(format);
  if (it == formats.end())
    throw ZException(fmt::format("{} format '{}' is not supported", direction, static_cast<std::int32_t>(format)));
  VORN_CHECK(it->second);
  if (!(forWriting ? it->second->canWrite() : it->second->canRead()))
    throw ZException(fmt::format("{} format '{}' is not supported", direction, it->second->description()));
  return *it->second;
}

template <class Step>
void KelpIO::dispatchRead(const QString& file, FileFormat format, const Step& step)
{
  // Comes before the choice of format, so a path that is no regular file gives one clear error
  // instead of a failure from each candidate.
  checkRegularFile(file);
  if (format != FileFormat::Unknown) {
    runNamed(file, namedFormat(format, false), "Try read file {} as '{}' format, failed: {}", step);
    return;
  }
  const std::vector<KelpFormat*> candidates = readFormatsForFile(file);
  if (candidates.empty())
    throw ZException(fmt::format("File {} is not supported", file));
  runCandidates(file, candidates, "\nTry read file {} as '{}' format, failed: {}", step);
}

template <class Write>
void KelpIO::dispatchWrite(const QString& file, FileFormat format, const Write& write, ZPendingFile* pending)
{
  // Each candidate goes through writeFile separately and so gets a temporary file of its own; what
  // a failed one wrote does not reach the next.
  const auto step = [&](KelpFormat& f) {
    writeFile(
      file, f, [&](const QString& name) { write(f, name); }, pending);
  };
  if (format != FileFormat::Unknown) {
    runNamed(file, namedFormat(format, true), "Try write file {} as '{}' format, failed: {}", step);
    return;
  }
  const std::vector<KelpFormat*> candidates = writeFormatsForFile(file);
  if (candidates.empty())
    throw ZException(fmt::format("Write file {} is not supported", file));
  runCandidates(file, candidates, "\nTry write {} as '{}' format, failed: {}", step);
}

void KelpIO::readImgInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists,
                          FileFormat format)
{
  infos.clear();
  dispatchRead(file, format, [&](KelpFormat& f) {
    // Cleared for each attempt, because a candidate that failed may have left lists that don't
    // belong to the next one's infos.
    if (subBlockLists)
      subBlockLists->clear();
    std::vector<KelpInfo> local;
    f.readInfos(file, local, subBlockLists);
    // Finding no scenes counts as a failure, so that the remaining candidates get their turn.
    if (local.empty())
      throw ZException("empty image");
    infos.swap(local);
  });
}

// Joins the full-resolution blocks of each scene that lie on top of each other in z into one
// region per column. Blocks at z 0 and z 4, each 4 deep, become one region from z 0 to 8; a
// further block at z 10 in that column throws "z jumping".
std::vector<std::vector<KelpRegion>> KelpIO::getInternalSubRegions(const QString& file, FileFormat format)
{
  std::vector<KelpInfo> infos;
  KelpSubBlockLists subBlockLists;
  readImgInfos(file, infos, &subBlockLists, format);
  std::vector<std::vector<KelpRegion>> result(infos.size());
  for (std::size_t scene = 0; scene < infos.size() && scene < subBlockLists.size(); ++scene) {
    // (t, x, y, width, height) name a column; z and depth place a block in it.
    using Piece =
      std::tuple<std::int64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint64_t>;
    // The order of the set does the work: blocks of one column become neighbours with rising z, so
    // one pass can join them. Identical entries, such as blocks that differ only in channel,
    // collapse into one.
    std::set<Piece> pieces;
    for (const std::shared_ptr<KelpSubBlock>& block : subBlockLists[scene]) {
      if (block && block->xRatio == 1 && block->yRatio == 1 && block->zRatio == 1)
        pieces.emplace(block->t, block->x, block->y, block->width, block->height, block->z, block->depth);
    }
    std::vector<KelpRegion>& regions = result[scene];
    std::tuple<std::int64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t> column;
    for (const auto& [t, x, y, width, height, z, depth] : pieces) {
      const auto thisColumn = std::make_tuple(t, x, y, width, height);
      // column starts out as all zeros, which is no real column yet; the test for empty keeps
      // back() from being called before there is a region.
      if (!regions.empty() && thisColumn == column) {
        if (z != regions.back().end.z)
          throw ZException("z jumping");
        regions.back().end.z += static_cast<std::int64_t>(depth);
        continue;
      }
      // The region spans all channels of the scene and one time point, whatever channel its blocks
      // belong to.
      regions.emplace_back(ZVoxelCoordinate(x, y, z, 0, t),
                           ZVoxelCoordinate(x + static_cast<std::int64_t>(width), y + static_cast<std::int64_t>(height),
                                            z + static_cast<std::int64_t>(depth),
                                            static_cast<std::int64_t>(infos[scene].numChannels), t + 1));
      column = thisColumn;
    }
  }
  return result;
}

void KelpIO::readImg(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                     std::size_t yRatio, std::size_t zRatio, FileFormat format)
{
  // Emptied first, so that after any failure img is empty and does not keep the voxels of an
  // earlier read.
  img.clear();
  dispatchRead(file, format, [&](KelpFormat& f) {
    // A format may fail halfway with part of the image filled in; a fresh local for each attempt
    // keeps that out of img and away from the next candidate.
    Kelp local;
    f.read(file, local, region, scene, xRatio, yRatio, zRatio);
    img.swap(local);
  });
}

void KelpIO::writeImg(const QString& file, const Kelp& img, FileFormat format, const KelpWriteParameters& params)
{
  checkWritable(img.numBuffers() == 0 || img.info().isEmpty());
  dispatchWrite(file, format, [&](KelpFormat& f, const QString& name) { f.write(name, img, params); });
}

// Writes the image but leaves the target as it was: the caller decides through the returned object
// when the temporary file takes its place. A MetaImage in two files is the exception; its writer
// renames the files itself, and the returned object stays default-constructed.
ZPendingFile KelpIO::writePendingImg(const QString& file, const Kelp& img, FileFormat format,
                                     const KelpWriteParameters& params)
{
  checkWritable(img.numBuffers() == 0 || img.info().isEmpty());
  ZPendingFile pending;
  dispatchWrite(
    file, format, [&](KelpFormat& f, const QString& name) { f.write(name, img, params); }, &pending);
  return pending;
}

ZPendingFile KelpIO::writePendingImg(const QString& file, KelpSliceProvider& provider, FileFormat format,
                                     const KelpWriteParameters& params)
{
  // Only the info is examined; the provider's voxels are first requested by the format that writes
  // them.
  checkWritable(provider.imgInfo().isEmpty());
  ZPendingFile pending;
  dispatchWrite(
    file, format, [&](KelpFormat& f, const QString& name) { f.write(name, provider, params); }, &pending);
  return pending;
}

void KelpIO::writeImg(const QString& file, KelpSliceProvider& provider, FileFormat format,
                      const KelpWriteParameters& params)
{
  checkWritable(provider.imgInfo().isEmpty());
  dispatchWrite(file, format, [&](KelpFormat& f, const QString& name) { f.write(name, provider, params); });
}

void KelpIO::writeImg(const QString& file, KelpBlockProvider& provider, FileFormat format,
                      const KelpWriteParameters& params)
{
  checkWritable(provider.imgInfo().isEmpty());
  dispatchWrite(file, format, [&](KelpFormat& f, const QString& name) { f.write(name, provider, params); });
}

}  // namespace vorn
