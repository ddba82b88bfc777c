// A small file format for the dispatch tests: a fixed header (magic, the five extents, voxel type,
// voxel sizes) followed by the raw voxels of every time point. Registered on the calling thread's
// registry by ScopedTestFormat; hooks let a test make any step fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/kelp.h"
#include "img/kelpformat.h"
#include "img/kelpio.h"
#include "img/kelpsource.h"
#include "img/kelpsubblock.h"
#include "img/zexception.h"
#include "img/zfileutils.h"

namespace vorn::test {

class TestFormat : public KelpFormat
{
public:
  // Written and read as the raw bytes of the object, padding included, so a file suits only a
  // build with the same layout. With 8-byte alignment that is 4 + 4 padding + 40 + 8 + 2 + 6
  // padding + 24 = 88 bytes before the first voxel.
  struct Header
  {
    char magic[4] = {'V', 'T', 'S', 'T'};
    std::uint64_t extents[5] = {};
    std::uint64_t bytesPerVoxel = 1;
    std::uint16_t voxelFormat = 1;
    double voxelSizes[3] = {1, 1, 1};
  };

  TestFormat(FileFormat key, QString description, QStringList extensions, bool canWrite = true)
    : m_key(key), m_description(std::move(description)), m_extensions(std::move(extensions)), m_canWrite(canWrite)
  {
  }

  bool canRead() const override { return true; }
  bool canWrite() const override { return m_canWrite; }
  QString name() const override { return m_description; }
  QString description() const override { return m_description; }
  QStringList extensions() const override { return m_extensions; }
  FileFormat fileFormat() const override { return m_key; }

  // The call is counted before any hook runs, so failed calls count too. A failRead hook that
  // returns without throwing lets the read go on. With noScene set the lists stay as they were,
  // which gives a file without scenes and without an error.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override
  {
    ++readInfosCalls;
    if (failRead)
      failRead(file);
    if (noScene)
      return;
    KelpInfo info = readHeader(file).first;
    infos.push_back(info);
    // One entry is added even without the hook, so that subBlockLists keeps the same indices as
    // infos.
    if (subBlockLists)
      subBlockLists->push_back(subBlocks ? subBlocks(file, info) : KelpSubBlocks{});
  }
  void readMetaTags(const QString&, KelpMetaTags&, std::size_t) override {}
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}

  // Reads the whole file and crops; the ratio read is the base class's.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override
  {
    ++readCalls;
    if (failRead)
      failRead(file);
    // readInfos() reports at most one scene, so 0 is the only valid index.
    VORN_CHECK(scene == 0, "one scene only");
    auto [info, offset] = readHeader(file);
    Kelp whole(info);
    std::ifstream in = openFileForReading(file, std::ios::binary);
    // Voxels start right after the header, and the time points follow each other without gaps, so
    // one seek is enough for the whole loop.
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::uint64_t t = 0; t < info.numTimes; ++t)
      readExactly(in, whole.data(t), info.timeByteNumber());
    img = whole.crop(region);
  }

  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override
  {
    {
      // The name is recorded before any check or hook, so refused and failed writes are listed as
      // well. The lock covers this append only; writtenNames itself is public, so look at it after
      // the writes have finished.
      std::lock_guard lock(m_mutex);
      writtenNames.push_back(file);
    }
    checkWrite(file, img.info(), params);
    if (failWrite)
      failWrite(file);
    const KelpInfo& info = img.info();
    Header h;
    std::uint64_t extents[5] = {info.width, info.height, info.depth, info.numChannels, info.numTimes};
    std::copy(std::begin(extents), std::end(extents), h.extents);
    h.bytesPerVoxel = info.bytesPerVoxel;
    h.voxelFormat = static_cast<std::uint16_t>(info.voxelFormat);
    h.voxelSizes[0] = info.voxelSizeX;
    h.voxelSizes[1] = info.voxelSizeY;
    h.voxelSizes[2] = info.voxelSizeZ;
    std::ofstream out;
    openFileForWriting(out, file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      // Leaves a truncated file behind: the header and half of the first time point are flushed to
      // disk before the throw. For a time point of 32 bytes, 16 are written. Callers' handling of
      // partial output can be tested this way.
      if (failWriteAfterHeader) {
        out.write(reinterpret_cast<const char*>(img.data(t)), static_cast<std::streamsize>(info.timeByteNumber() / 2));
        out.flush();
        throw ZException("disk full");
      }
      out.write(reinterpret_cast<const char*>(img.data(t)), static_cast<std::streamsize>(info.timeByteNumber()));
    }
    if (!out)
      throw ZException("write failed");
  }

  // Returns the image description together with the offset of the first voxel, which is the header
  // size.
  std::pair<KelpInfo, std::uint64_t> readHeader(const QString& file) const
  {
    std::ifstream in = openFileForReading(file, std::ios::binary);
    Header h;
    readExactly(in, &h, sizeof h);
    // The magic has no terminating null, so the view needs the explicit length of 4.
    if (std::string_view(h.magic, 4) != "VTST")
      throw ZException("not a test file");
    KelpInfo info;
    info.width = h.extents[0];
    info.height = h.extents[1];
    info.depth = h.extents[2];
    info.numChannels = h.extents[3];
    info.numTimes = h.extents[4];
    info.bytesPerVoxel = h.bytesPerVoxel;
    info.voxelFormat = static_cast<VoxelFormat>(h.voxelFormat);
    info.voxelSizeX = h.voxelSizes[0];
    info.voxelSizeY = h.voxelSizes[1];
    info.voxelSizeZ = h.voxelSizes[2];
    info.updateDefaults();
    return {info, sizeof h};
  }

  // Hooks; set before use.
  std::function<void(const QString&)> failRead;
  // Supplies the sub-blocks that readInfos() reports for a file; when unset, an empty list is
  // reported.
  std::function<KelpSubBlocks(const QString&, const KelpInfo&)> subBlocks;
  std::function<void(const QString&)> failWrite;
  bool noScene = false;
  bool failWriteAfterHeader = false;
  // Atomic, because a test may have files read from several threads at once.
  std::atomic<int> readInfosCalls{0};
  std::atomic<int> readCalls{0};
  std::vector<QString> writtenNames;

private:
  FileFormat m_key;
  QString m_description;
  QStringList m_extensions;
  bool m_canWrite;
  std::mutex m_mutex;
};

// Registers a TestFormat on the calling thread's registry for the scope and restores what was
// registered under its key before.
class ScopedTestFormat
{
public:
  ScopedTestFormat(FileFormat key, QString description, QStringList extensions, bool canWrite = true)
    : m_key(key)
  {
    auto format = std::make_unique<TestFormat>(key, std::move(description), std::move(extensions), canWrite);
    // The raw pointer is taken before ownership moves to the registry; it serves operator-> and
    // operator* while the registration lasts.
    m_format = format.get();
    m_previous = KelpIO::instance().registerFormatForTesting(key, std::move(format));
  }
  // Must run on the thread that ran the constructor, since instance() is that thread's registry.
  // Scopes on the same key have to end in reverse order, or an outer format would be put back too
  // early.
  ~ScopedTestFormat() { KelpIO::instance().registerFormatForTesting(m_key, std::move(m_previous)); }
  ScopedTestFormat(const ScopedTestFormat&) = delete;
  ScopedTestFormat& operator=(const ScopedTestFormat&) = delete;

  TestFormat* operator->() const { return m_format; }
  TestFormat& operator*() const { return *m_format; }

private:
  FileFormat m_key;
  TestFormat* m_format;
  std::unique_ptr<KelpFormat> m_previous;
};

}  // namespace vorn::test
