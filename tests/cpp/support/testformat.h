// A small file format for the dispatch tests: a fixed header (magic, the five extents, voxel type,
// voxel sizes, number of scenes) followed by the raw voxels of every time point of every scene,
// all scenes of one size. Registered on the calling thread's registry by ScopedTestFormat, or on
// every thread's by ScopedEveryThreadTestFormat; hooks let a test make any step fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/io/kelpformat.h"
#include "img/io/kelpio.h"
#include "img/core/kelpsource.h"
#include "img/core/kelpsubblock.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"

namespace vorn::test {

class TestFormat : public KelpFormat
{
public:
  struct Header
  {
    char magic[4] = {'V', 'T', 'S', 'T'};
    std::uint64_t extents[5] = {};
    std::uint64_t bytesPerVoxel = 1;
    std::uint16_t voxelFormat = 1;
    double voxelSizes[3] = {1, 1, 1};
    std::uint64_t scenes = 1;
  };

  TestFormat(FileFormat key, QString description, QStringList extensions, bool canWrite = true)
    : m_key(key)
    , m_description(std::move(description))
    , m_extensions(std::move(extensions))
    , m_canWrite(canWrite)
  {
  }
  // A format of another thread that uses the hooks and counters of `shared` (which must outlive
  // its use).
  explicit TestFormat(TestFormat& shared)
    : m_key(shared.m_key)
    , m_description(shared.m_description)
    , m_extensions(shared.m_extensions)
    , m_canWrite(shared.m_canWrite)
    , m_shared(&shared)
  {
  }

  bool canRead() const override { return true; }
  bool canWrite() const override { return m_canWrite; }
  QString name() const override { return m_description; }
  QString description() const override { return m_description; }
  QStringList extensions() const override { return m_extensions; }
  FileFormat fileFormat() const override { return m_key; }

  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override
  {
    TestFormat& h = *m_shared;
    ++h.readInfosCalls;
    if (h.failRead)
      h.failRead(file);
    if (h.noScene)
      return;
    auto [info, offset, scenes] = readHeader(file);
    for (std::uint64_t s = 0; s < scenes; ++s) {
      infos.push_back(info);
      if (subBlockLists)
        subBlockLists->push_back(h.subBlocks ? h.subBlocks(file, info) : KelpSubBlocks{});
    }
  }
  void readMetaTags(const QString&, KelpMetaTags&, std::size_t) override {}
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}

  // Reads the whole file and crops; the ratio read is the base class's.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override
  {
    TestFormat& h = *m_shared;
    ++h.readCalls;
    {
      std::lock_guard lock(h.m_mutex);
      h.readRegions.push_back(region);
    }
    if (h.failRead)
      h.failRead(file);
    auto [info, offset, scenes] = readHeader(file);
    VORN_CHECK(scene < scenes, "no such scene");
    Kelp whole(info);
    std::ifstream in = openFileForReading(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset + scene * info.numTimes * info.timeByteNumber()));
    for (std::uint64_t t = 0; t < info.numTimes; ++t)
      readExactly(in, whole.data(t), info.timeByteNumber());
    img = whole.crop(region);
  }

  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override
  {
    TestFormat& sh = *m_shared;
    {
      std::lock_guard lock(sh.m_mutex);
      sh.writtenNames.push_back(file);
    }
    checkWrite(file, img.info(), params);
    if (sh.failWrite)
      sh.failWrite(file);
    const KelpInfo& info = img.info();
    const Header h = headerOf(info, 1);
    std::ofstream out;
    openFileForWriting(out, file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      if (sh.failWriteAfterHeader) {
        out.write(reinterpret_cast<const char*>(img.data(t)), static_cast<std::streamsize>(info.timeByteNumber() / 2));
        out.flush();
        throw ZException("disk full");
      }
      out.write(reinterpret_cast<const char*>(img.data(t)), static_cast<std::streamsize>(info.timeByteNumber()));
    }
    if (!out)
      throw ZException("write failed");
  }

  static Header headerOf(const KelpInfo& info, std::uint64_t scenes)
  {
    Header h;
    std::uint64_t extents[5] = {info.width, info.height, info.depth, info.numChannels, info.numTimes};
    std::copy(std::begin(extents), std::end(extents), h.extents);
    h.bytesPerVoxel = info.bytesPerVoxel;
    h.voxelFormat = static_cast<std::uint16_t>(info.voxelFormat);
    h.voxelSizes[0] = info.voxelSizeX;
    h.voxelSizes[1] = info.voxelSizeY;
    h.voxelSizes[2] = info.voxelSizeZ;
    h.scenes = scenes;
    return h;
  }

  // Writes the scenes (one voxel type and size) into one file of this format, bypassing the registry.
  static void writeScenes(const QString& file, const std::vector<Kelp>& scenes)
  {
    VORN_CHECK(!scenes.empty());
    const KelpInfo& info = scenes.front().info();
    const Header h = headerOf(info, scenes.size());
    std::ofstream out;
    openFileForWriting(out, file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    for (const Kelp& img : scenes) {
      VORN_CHECK(img.info().isSameSize(info) && img.info().bytesPerVoxel == info.bytesPerVoxel);
      for (std::uint64_t t = 0; t < info.numTimes; ++t)
        out.write(reinterpret_cast<const char*>(img.data(t)), static_cast<std::streamsize>(info.timeByteNumber()));
    }
    VORN_CHECK(static_cast<bool>(out), "write failed");
  }

  // The info of every scene, the offset of the voxels and the number of scenes.
  std::tuple<KelpInfo, std::uint64_t, std::uint64_t> readHeader(const QString& file) const
  {
    std::ifstream in = openFileForReading(file, std::ios::binary);
    Header h;
    readExactly(in, &h, sizeof h);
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
    return {info, sizeof h, h.scenes};
  }

  // Hooks; set before use.
  std::function<void(const QString&)> failRead;
  std::function<KelpSubBlocks(const QString&, const KelpInfo&)> subBlocks;
  std::function<void(const QString&)> failWrite;
  bool noScene = false;
  bool failWriteAfterHeader = false;
  std::atomic<int> readInfosCalls{0};
  std::atomic<int> readCalls{0};
  std::vector<QString> writtenNames;
  // The region of every voxel read, in call order.
  std::vector<KelpRegion> readRegions;

private:
  FileFormat m_key;
  QString m_description;
  QStringList m_extensions;
  bool m_canWrite;
  TestFormat* m_shared = this;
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
    m_format = format.get();
    m_previous = KelpIO::instance().registerFormatForTesting(key, std::move(format));
  }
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

namespace vorn::test {

// Registers a TestFormat under `key` on the registry of every thread, those of oneTBB workers
// included, for the scope (KelpIO::setFormatFactoryForTesting); each thread gets its own object,
// all of them sharing the hooks and counters reached through operator->. Hooks must then be safe
// to call from several threads at once.
class ScopedEveryThreadTestFormat
{
public:
  ScopedEveryThreadTestFormat(FileFormat key, QString description, QStringList extensions)
    : m_key(key)
    , m_shared(key, std::move(description), std::move(extensions))
  {
    KelpIO::setFormatFactoryForTesting(key, [this] { return std::make_unique<TestFormat>(m_shared); });
  }
  ~ScopedEveryThreadTestFormat() { KelpIO::setFormatFactoryForTesting(m_key, nullptr); }
  ScopedEveryThreadTestFormat(const ScopedEveryThreadTestFormat&) = delete;
  ScopedEveryThreadTestFormat& operator=(const ScopedEveryThreadTestFormat&) = delete;

  TestFormat* operator->() { return &m_shared; }
  TestFormat& operator*() { return m_shared; }

private:
  FileFormat m_key;
  TestFormat m_shared;
};

}  // namespace vorn::test
