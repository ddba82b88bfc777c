// The process-wide cache of parsed file structure (directories, headers, tile records): repeated
// reads of one file reuse what its first read parsed, and a changed file is parsed afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>

namespace vorn {

// What tells one content of a file from another without reading it: device, inode, size, and the
// modification and status-change times with their nanoseconds. A rewrite in place keeps the name
// and may keep the size, but moves the change time (and, unless set back, the modification time).
struct ZFileIdentity
{
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  friend bool operator==(const ZFileIdentity&, const ZFileIdentity&) = default;
};

// The identity of the regular file at `path` (links followed), or of the open descriptor `fd`;
// nothing for anything else.
std::optional<ZFileIdentity> fileIdentity(const QString& path);
std::optional<ZFileIdentity> fileIdentity(int fd);

// True while a change of the file could still leave its identity as it is: file times tick with
// the kernel's coarse clock, so a second write within one tick keeps them. Structures of files
// changed less than kRacyChangeNanoseconds ago (or in the future) are not kept.
inline constexpr std::int64_t kRacyChangeNanoseconds = 100'000'000;
bool changedJustNow(const ZFileIdentity& identity);

// A size-bounded, thread-safe cache of parsed structures, least recently used first out. An
// entry is found by the file's identity and a kind naming the parser (one file may hold entries of
// several parsers), so it is checked on every open: an entry of an older content is never found.
class ZFileStructureCache
{
public:
  // Bytes the entries may hold together by default; an entry above a quarter of it is not kept.
  static constexpr std::uint64_t kDefaultCapacity = std::uint64_t{128} << 20;

  static ZFileStructureCache& instance();

  // The entry, or null; a found entry becomes the most recently used.
  std::shared_ptr<const void> find(const ZFileIdentity& identity, std::string_view kind);
  // Keeps `value`, whose memory is about `bytes` bytes, replacing an entry of the same key, then
  // drops the least recently used entries until the rest fit.
  void insert(const ZFileIdentity& identity, std::string_view kind, std::shared_ptr<const void> value,
              std::uint64_t bytes);
  void clear();
  void setCapacity(std::uint64_t bytes);

  struct Statistics
  {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t capacity = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  Statistics statistics() const;

  ZFileStructureCache();
  ~ZFileStructureCache();
  ZFileStructureCache(const ZFileStructureCache&) = delete;
  ZFileStructureCache& operator=(const ZFileStructureCache&) = delete;

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Further files a structure was read from (the data file a header names, the documents an XML
// refers to) with their identities when they were read: a kept structure holds while they are
// unchanged too.
class ZFileDependencies
{
public:
  // Notes the file's identity now; call it before reading the file.
  void add(const QString& path);
  bool unchanged() const;
  std::uint64_t bytes() const;

private:
  struct File
  {
    QString path;
    std::optional<ZFileIdentity> identity;
  };
  std::vector<File> m_files;
};

struct AnyKeptStructure
{
  template <class T>
  bool operator()(const T&) const noexcept
  {
    return true;
  }
};

// The structure of `kind` of a file: the kept one when the file's identity (identify(), an
// optional ZFileIdentity) has not changed and valid(kept) holds, else parse() (giving
// std::shared_ptr<const T>), kept with its size in bytes (bytesOf) when the identity is the same
// after the parse. A file without an identity (not a regular file) is parsed every time.
template <class T, class Identify, class Parse, class Bytes, class Valid = AnyKeptStructure>
std::shared_ptr<const T> cachedStructure(Identify&& identify, std::string_view kind, Parse&& parse, Bytes&& bytesOf,
                                         Valid&& valid = {})
{
  const std::optional<ZFileIdentity> before = identify();
  ZFileStructureCache& cache = ZFileStructureCache::instance();
  if (before)
    if (std::shared_ptr<const void> found = cache.find(*before, kind)) {
      std::shared_ptr<const T> kept = std::static_pointer_cast<const T>(found);
      if (valid(*kept))
        return kept;
    }
  std::shared_ptr<const T> parsed = parse();
  if (before && parsed && !changedJustNow(*before) && identify() == before)
    cache.insert(*before, kind, parsed, bytesOf(*parsed));
  return parsed;
}

// The same for the file at `path`.
template <class T, class Parse, class Bytes, class Valid = AnyKeptStructure>
std::shared_ptr<const T> cachedFileStructure(const QString& path, std::string_view kind, Parse&& parse, Bytes&& bytesOf,
                                             Valid&& valid = {})
{
  return cachedStructure<T>([&] { return fileIdentity(path); }, kind, std::forward<Parse>(parse),
                            std::forward<Bytes>(bytesOf), std::forward<Valid>(valid));
}

}  // namespace vorn
