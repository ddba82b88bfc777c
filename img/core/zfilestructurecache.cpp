/*
 * Holds type-erased values in a least-recently-used cache bounded by bytes, keyed by a file's
 * identity and a kind string. Callers take the identity from a path or descriptor, try find, and
 * after a miss pass their value to insert. A changed size, inode or time stamp makes a different
 * key, so the outdated entry is no longer found and ages out. One mutex guards the list, the index
 * and the counters. Dependency lists work apart from the cache, comparing recorded identities with
 * fresh ones.
 */
#include "img/core/zfilestructurecache.h"

#include <algorithm>
#include <ctime>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <sys/stat.h>

#include <QFile>
#include <QString>

namespace vorn {

namespace {

std::optional<ZFileIdentity> identityOf(const struct stat& st)
{
  // Directories, pipes and devices get no identity, the same result as a failed stat.
  if (!S_ISREG(st.st_mode))
    return std::nullopt;
  ZFileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modifiedSeconds = st.st_mtim.tv_sec;
  id.modifiedNanoseconds = st.st_mtim.tv_nsec;
  id.changedSeconds = st.st_ctim.tv_sec;
  id.changedNanoseconds = st.st_ctim.tv_nsec;
  return id;
}

}  // namespace

std::optional<ZFileIdentity> fileIdentity(const QString& path)
{
  struct stat st
  {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0)
    return std::nullopt;
  return identityOf(st);
}

std::optional<ZFileIdentity> fileIdentity(int fd)
{
  struct stat st
  {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  return identityOf(st);
}

// Time stamps can be too coarse to tell two quick writes apart, so a recent change makes an
// identity unreliable. A stamp in the future gives a negative age and counts as recent too.
bool changedJustNow(const ZFileIdentity& identity)
{
  struct timespec now
  {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](std::int64_t seconds, std::int64_t nanoseconds) {
    // In 64 bits the product would overflow beyond about 9.2e9 seconds.
    return static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
  };
  const __int128 latest = std::max(ns(identity.modifiedSeconds, identity.modifiedNanoseconds),
                                   ns(identity.changedSeconds, identity.changedNanoseconds));
  return ns(now.tv_sec, now.tv_nsec) - latest < kRacyChangeNanoseconds;
}

namespace {

struct Key
{
  ZFileIdentity identity;
  std::string kind;

  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash
{
  std::size_t operator()(const Key& k) const noexcept
  {
    const ZFileIdentity& i = k.identity;
    std::size_t h = std::hash<std::string>()(k.kind);
    for (const std::uint64_t v :
         {i.device, i.inode, i.size, static_cast<std::uint64_t>(i.modifiedSeconds),
          static_cast<std::uint64_t>(i.modifiedNanoseconds), static_cast<std::uint64_t>(i.changedNanoseconds)})
      h = h * 0x9E3779B97F4A7C15ull + std::hash<std::uint64_t>()(v);
    return h;
  }
};

struct Entry
{
  Key key;
  std::shared_ptr<const void> value;
  std::uint64_t bytes = 0;
};

}  // namespace

struct ZFileStructureCache::State
{
  mutable std::mutex mutex;
  std::list<Entry> order;  // most recently used first
  // List iterators survive splicing and the removal of other entries, so the index can keep them.
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index;
  std::uint64_t bytes = 0;
  std::uint64_t capacity = kDefaultCapacity;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  // The caller holds the mutex. With capacity 100 and entries of 30, 40 and 40 bytes, the last is
  // dropped, leaving 70.
  void trim()
  {
    while (bytes > capacity && !order.empty()) {
      bytes -= order.back().bytes;
      // Must precede pop_back, which destroys the key used here.
      index.erase(order.back().key);
      order.pop_back();
    }
  }
};

ZFileStructureCache::ZFileStructureCache()
  : m_state(std::make_unique<State>())
{
}

ZFileStructureCache::~ZFileStructureCache() = default;

ZFileStructureCache& ZFileStructureCache::instance()
{
  static ZFileStructureCache cache;
  return cache;
}

std::shared_ptr<const void> ZFileStructureCache::find(const ZFileIdentity& identity, std::string_view kind)
{
  State& s = *m_state;
  const std::lock_guard lock(s.mutex);
  const auto it = s.index.find(Key{identity, std::string(kind)});
  if (it == s.index.end()) {
    ++s.misses;
    return nullptr;
  }
  ++s.hits;
  s.order.splice(s.order.begin(), s.order, it->second);
  // The returned shared_ptr keeps the value alive even if the entry is evicted later.
  return it->second->value;
}

void ZFileStructureCache::insert(const ZFileIdentity& identity, std::string_view kind,
                                 std::shared_ptr<const void> value, std::uint64_t bytes)
{
  State& s = *m_state;
  // The entry's own bookkeeping counts too, so that many small entries stay bounded.
  bytes += sizeof(Entry) + kind.size() + 64;
  const std::lock_guard lock(s.mutex);
  Key key{identity, std::string(kind)};
  // The old entry goes first, even when the new value then proves too large to keep.
  if (const auto it = s.index.find(key); it != s.index.end()) {
    s.bytes -= it->second->bytes;
    s.order.erase(it->second);
    s.index.erase(it);
  }
  // Keeps one big value from displacing most of the others: at capacity 1000, anything above 250
  // is not stored.
  if (bytes > s.capacity / 4)
    return;
  s.order.push_front(Entry{key, std::move(value), bytes});
  s.index.emplace(std::move(key), s.order.begin());
  s.bytes += bytes;
  s.trim();
}

void ZFileStructureCache::clear()
{
  State& s = *m_state;
  const std::lock_guard lock(s.mutex);
  s.index.clear();
  s.order.clear();
  // Capacity and the hit and miss counts survive a clear.
  s.bytes = 0;
}

void ZFileStructureCache::setCapacity(std::uint64_t bytes)
{
  State& s = *m_state;
  const std::lock_guard lock(s.mutex);
  s.capacity = bytes;
  s.trim();
}

ZFileStructureCache::Statistics ZFileStructureCache::statistics() const
{
  const State& s = *m_state;
  const std::lock_guard lock(s.mutex);
  return Statistics{s.order.size(), s.bytes, s.capacity, s.hits, s.misses};
}

void ZFileDependencies::add(const QString& path)
{
  m_files.push_back(File{path, fileIdentity(path)});
}

bool ZFileDependencies::unchanged() const
{
  // A file that had no identity when added counts as changed, even if it is still absent; an empty
  // list is unchanged.
  for (const File& f : m_files)
    if (!f.identity || fileIdentity(f.path) != f.identity)
      return false;
  return true;
}

std::uint64_t ZFileDependencies::bytes() const
{
  std::uint64_t total = sizeof(ZFileDependencies);
  for (const File& f : m_files)
    total += sizeof(File) + 2 * static_cast<std::uint64_t>(f.path.size());
  return total;
}

}  // namespace vorn
