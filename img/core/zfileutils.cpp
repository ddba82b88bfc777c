#include "img/core/zfileutils.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>
#include <locale.h>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <QByteArray>
#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QString>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zrandom.h"
#include "img/core/zformat.h"
#include "img/core/zsysteminfo.h"

namespace vorn {
namespace {

constexpr std::string_view kDefaultDelimiters(" ,\t:;[]\n\r\v\f", 11);
constexpr std::string_view kWhitespace("\t\n\v\f\r ", 6);
constexpr int kTempCreateAttempts = 100;
// Linux resolves at most 40 links in a path (ELOOP); a longer chain is a loop in practice.
constexpr int kMaxSymlinkDepth = 40;

QString randomSuffix()
{
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 35);
  QString suffix(6, QChar());
  for (QChar& ch : suffix)
    ch = QLatin1Char(kChars[pick(threadRandomEngine())]);
  return suffix;
}

// A number past the range of double, as the C library rounds it: ±infinity on overflow, ±0 or a
// subnormal on underflow. The C locale keeps "." the decimal point whatever the process locale is.
double outOfRangeNumber(std::string_view number)
{
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  const std::string copy(number);
  const int savedErrno = errno;
  const double value = strtod_l(copy.c_str(), nullptr, cLocale);
  errno = savedErrno;  // ERANGE here must not show up in a later file error
  return value;
}

double parseField(std::string_view field)
{
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (field.size() >= 3 && field.find("1.#") != std::string_view::npos) {
    if (field == "-1.#inf")
      return -std::numeric_limits<double>::infinity();
    if (field == "1.#inf")
      return std::numeric_limits<double>::infinity();
    return kNaN;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc())
    return value;
  if (ec == std::errc::result_out_of_range)
    return outOfRangeNumber(std::string_view(field.data(), static_cast<std::size_t>(ptr - field.data())));
  return kNaN;
}

QCollator& threadCollator()
{
  thread_local QCollator collator = [] {
    QLocale locale;
    // The C locale collates by code point and ignores numeric mode.
    if (locale.language() == QLocale::C)
      locale = QLocale(QLocale::English);
    QCollator c(locale);
    c.setNumericMode(true);
    return c;
  }();
  return collator;
}

}  // namespace

void checkRegularFile(const QString& path)
{
  struct stat st;
  if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
    throw ZException(fmt::format("{} is not a regular file", path));
}

std::ifstream openFileForReading(const QString& path, std::ios_base::openmode mode)
{
  checkRegularFile(path);
  errno = 0;
  std::ifstream in(QFile::encodeName(path).constData(), mode | std::ios_base::in);
  if (!in.is_open())
    throw ZException(fmt::format("Could not open file {} for reading", path), true);
  return in;
}

void openFileForWriting(std::ofstream& stream, const QString& path, std::ios_base::openmode mode)
{
  errno = 0;
  stream.open(QFile::encodeName(path).constData(), mode | std::ios_base::out);
  if (!stream.is_open())
    throw ZException(fmt::format("Could not open file {} for writing", path), true);
}

CFilePtr openCFile(const QString& path, const QString& mode)
{
  errno = 0;
  CFilePtr file(std::fopen(QFile::encodeName(path).constData(), mode.toLatin1().constData()));
  if (!file)
    throw ZException(fmt::format("Could not open file {}", path), true);
  return file;
}

void readExactly(std::istream& in, void* buffer, std::size_t n, std::size_t pieceSize)
{
  VORN_CHECK(pieceSize > 0);
  pieceSize = std::min<std::size_t>(pieceSize, std::numeric_limits<std::streamsize>::max());
  char* out = static_cast<char*>(buffer);
  while (n > 0) {
    const std::size_t piece = std::min(n, pieceSize);
    in.read(out, static_cast<std::streamsize>(piece));
    if (!in)
      throw ZException(fmt::format("Expect {} bytes, only read {} bytes", piece, in.gcount()), true);
    out += piece;
    n -= piece;
  }
}

ZPreadResult preadFully(int fd, void* buffer, std::uint64_t n, std::uint64_t offset, std::size_t pieceSize) noexcept
{
  auto* out = static_cast<char*>(buffer);
  ZPreadResult result;
  while (result.bytes < n) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - result.bytes, pieceSize));
    const ssize_t got = ::pread(fd, out + result.bytes, piece, static_cast<off_t>(offset + result.bytes));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      result.error = got < 0 ? errno : 0;
      break;
    }
    result.bytes += static_cast<std::uint64_t>(got);
  }
  errno = result.error;
  return result;
}

QString tempFileName(const QString& target)
{
  const QFileInfo info(target);
  return QDir(info.path()).filePath(QStringLiteral("~$%1.tmp").arg(info.fileName()) + randomSuffix());
}

QString uniqueSiblingName(const QString& path)
{
  const QFileInfo info(path);
  const QString name = info.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot <= 0 ? name : name.left(dot);
  const QString rest = dot <= 0 ? QString() : name.mid(dot);
  const QDir folder(info.path());
  for (int attempt = 0; attempt < kTempCreateAttempts; ++attempt) {
    const QString candidate = folder.filePath(stem + QLatin1Char('.') + randomSuffix() + rest);
    struct stat st;
    if (::lstat(QFile::encodeName(candidate).constData(), &st) != 0)
      return candidate;
  }
  throw ZException(fmt::format("Could not find a free file name beside {}", path));
}

QString replacementTarget(const QString& path)
{
  QString current = path;
  for (int depth = 0; depth <= kMaxSymlinkDepth; ++depth) {
    const QFileInfo info(current);
    if (!info.isSymLink())
      return current;
    // The link's text, relative to the link's folder when it is not absolute.
    QString next = info.symLinkTarget();
    if (next.isEmpty())
      return current;
    current = next;
  }
  throw ZException(fmt::format("Too many levels of symbolic links in {}", path));
}

QString createTempFile(const QString& target)
{
  const QString file = replacementTarget(target);
  for (int attempt = 0; attempt < kTempCreateAttempts; ++attempt) {
    const QString name = tempFileName(file);
    errno = 0;
    const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST)
      break;
  }
  throw ZException(fmt::format("Could not create temporary file for {}", target), true);
}

QString tempFileTarget(const QString& path)
{
  static const QRegularExpression kTempName(QStringLiteral("^~\\$(.+)\\.tmp[a-z0-9]{6}$"));
  const QFileInfo info(path);
  const QRegularExpressionMatch match = kTempName.match(info.fileName());
  if (!match.hasMatch())
    return path;
  return QDir(info.path()).filePath(match.captured(1));
}

namespace {

// Gives the temporary file the permission bits and group of the file it replaces (a new file keeps
// the default mode, 0666 less the umask) and flushes its content to disk. The group is kept only
// where the owner may set it; failing that is not an error.
void prepareReplacement(int fd, const QByteArray& targetName)
{
  struct stat old;
  if (::stat(targetName.constData(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd, old.st_mode & 07777) != 0)
      throw ZException("Can not copy the file mode", true);
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_gid != old.st_gid && ::fchown(fd, uid_t(-1), old.st_gid) == 0)
      ::fchmod(fd, old.st_mode & 07777);  // chown may clear set-group-id bits
  }
  if (::fsync(fd) != 0)
    throw ZException("Can not flush the file to disk", true);
}

// The encoded absolute path of the folder that holds the file of encoded name `fileName`.
QByteArray folderOf(const QByteArray& fileName)
{
  return QFile::encodeName(QFileInfo(QFile::decodeName(fileName)).absolutePath());
}

// Flushes the folder of encoded path `folder` (its entries: a rename in it reaches the disk).
void syncFolder(const QByteArray& folder)
{
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd);
  ::close(fd);
}

void syncFolderOf(const QByteArray& fileName)
{
  syncFolder(folderOf(fileName));
}

}  // namespace

namespace {

// Gives `temp` the mode of the file `targetName` it replaces and flushes it (prepareReplacement);
// any failure removes `temp`.
void prepareTempFile(const QString& temp, const QByteArray& tempName, const QString& target,
                     const QByteArray& targetName)
{
  struct stat st;
  errno = 0;
  if (::lstat(tempName.constData(), &st) != 0) {
    const int statErrno = errno;
    ::unlink(tempName.constData());
    errno = statErrno;
    throw ZException(fmt::format("File {} does not exist", temp), true);
  }
  try {
    const int fd = ::open(tempName.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw ZException(fmt::format("Can not open file {}", temp), true);
    try {
      prepareReplacement(fd, targetName);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  } catch (const ZException& e) {
    ::unlink(tempName.constData());
    throw ZException(fmt::format("Can not replace file {}: {}", target, e.what()));
  }
  // The last moment before the rename: a cancelled call commits nothing, the target stays as it was.
  if (cancellationRequested()) {
    ::unlink(tempName.constData());
    throw ZCancellationException();
  }
}

}  // namespace

namespace {

// True for the local file systems on which a rename over an open file drops the name alone. Network
// and user-space ones may hide an open file under another name instead, in the rename itself.
bool freesRenamedOverFilesLater(int fd)
{
  constexpr std::array<long, 5> kLocal{0x01021994 /* tmpfs */, 0xEF53 /* ext2-4 */, 0x58465342 /* xfs */,
                                       0x9123683E /* btrfs */, 0xF2F52010 /* f2fs */};
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 &&
         std::find(kLocal.begin(), kLocal.end(), static_cast<long>(fs.f_type)) != kLocal.end();
}

// A descriptor of the large file (at least kHeldBytes) that `targetName` names now, when it is a
// regular file of one name on a local file system, or -1. A rename over it then only drops its
// name: its blocks and cached pages are freed when the descriptor closes (releaseHeldFile), not
// within the rename, which would make the writer wait as long as for much of the write.
int holdReplacedFile(const QByteArray& targetName)
{
  // From a few MiB on, freeing the blocks and cached pages costs the rename milliseconds, more
  // than the thread that closes the descriptor.
  constexpr off_t kHeldBytes = off_t(4) << 20;
  struct stat before;
  if (::lstat(targetName.constData(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
      before.st_size < kHeldBytes)
    return -1;
  const int fd = ::open(targetName.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      !freesRenamedOverFilesLater(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes a descriptor of holdReplacedFile on a thread of its own (freeing a replaced file takes
// time the caller need not wait), or here when no thread can be started.
void releaseHeldFile(int fd)
{
  if (fd < 0)
    return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

}  // namespace

void startWriteback(int fd, std::uint64_t size, std::uint64_t& from, std::uint64_t piece)
{
  if (fd < 0 || size <= from || size - from < piece)
    return;
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(size - from), SYNC_FILE_RANGE_WRITE);
  from = size;
}

namespace {

// commitTempFile up to the folder's flush; gives the replaced file's encoded name.
QByteArray replaceByTempFile(const QString& temp, const QString& target)
{
  const QString file = replacementTarget(target);
  const QByteArray tempName = QFile::encodeName(temp);
  const QByteArray targetName = QFile::encodeName(file);
  prepareTempFile(temp, tempName, file, targetName);
  const int replaced = holdReplacedFile(targetName);
  // rename(2) replaces the target atomically, so there is no moment without a file under its name.
  if (::rename(tempName.constData(), targetName.constData()) != 0) {
    const int renameErrno = errno;
    if (replaced >= 0)
      ::close(replaced);
    ::unlink(tempName.constData());
    errno = renameErrno;
    if (renameErrno == EISDIR || renameErrno == ENOTEMPTY || renameErrno == EEXIST)
      throw ZException(fmt::format("Can not remove existing file {}", file), true);
    throw ZException(fmt::format("Can not rename file {}", temp), true);
  }
  releaseHeldFile(replaced);
  return targetName;
}

}  // namespace

void commitTempFile(const QString& temp, const QString& target)
{
  syncFolderOf(replaceByTempFile(temp, target));
}

bool commitTempFileIfAbsent(const QString& temp, const QString& target)
{
  const QByteArray tempName = QFile::encodeName(temp);
  const QByteArray targetName = QFile::encodeName(target);
  prepareTempFile(temp, tempName, target, targetName);
  int result = ::renameat2(AT_FDCWD, tempName.constData(), AT_FDCWD, targetName.constData(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
    // A file system without the flag: a hard link is made only where no file is, or, where links
    // cannot be made either, the name is taken when nothing holds it now.
    result = ::link(tempName.constData(), targetName.constData());
    if (result == 0) {
      ::unlink(tempName.constData());
    } else if (errno != EEXIST) {
      struct stat st;
      if (::lstat(targetName.constData(), &st) == 0)
        errno = EEXIST;
      else
        result = ::rename(tempName.constData(), targetName.constData());
    }
  }
  if (result != 0) {
    if (errno == EEXIST)
      return false;
    const int renameErrno = errno;
    ::unlink(tempName.constData());
    errno = renameErrno;
    throw ZException(fmt::format("Can not rename file {}", temp), true);
  }
  syncFolderOf(targetName);
  return true;
}

ZPendingFile::ZPendingFile(const QString& target)
  : m_temp(createTempFile(target))
  , m_target(target)
{
}

ZPendingFile::ZPendingFile(ZPendingFile&& other) noexcept
  : m_temp(std::exchange(other.m_temp, QString()))
  , m_target(std::exchange(other.m_target, QString()))
{
}

ZPendingFile& ZPendingFile::operator=(ZPendingFile&& other) noexcept
{
  if (this != &other) {
    discard();
    m_temp = std::exchange(other.m_temp, QString());
    m_target = std::exchange(other.m_target, QString());
  }
  return *this;
}

ZPendingFile::~ZPendingFile()
{
  discard();
}

void ZPendingFile::discard() noexcept
{
  if (!m_temp.isEmpty())
    QFile::remove(m_temp);
  m_temp.clear();
}

QByteArray ZPendingFile::replaceTarget()
{
  if (m_temp.isEmpty())
    return {};
  const QString temp = std::exchange(m_temp, QString());
  try {
    return replaceByTempFile(temp, m_target);
  } catch (...) {
    QFile::remove(temp);
    throw;
  }
}

void ZPendingFile::commit()
{
  commitInOrder({this});
}

void ZPendingFile::commitInOrder(std::initializer_list<ZPendingFile*> files)
{
  std::vector<QByteArray> replaced;
  const auto syncFolders = [&] {
    std::vector<QByteArray> folders;
    for (const QByteArray& name : replaced) {
      QByteArray folder = folderOf(name);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        syncFolder(folder);
        folders.push_back(std::move(folder));
      }
    }
  };
  try {
    for (ZPendingFile* file : files)
      if (QByteArray name = file->replaceTarget(); !name.isEmpty())
        replaced.push_back(std::move(name));
  } catch (...) {
    syncFolders();
    throw;
  }
  syncFolders();
}

void writeThroughTempFile(const QString& target, const std::function<void(const QString& temp)>& write)
{
  ZPendingFile file(target);
  write(file.tempName());
  file.commit();
}

std::string_view trimWhitespace(std::string_view s)
{
  const std::size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

std::vector<std::string_view> splitFields(std::string_view s, std::string_view delimiters, bool keepEmpty,
                                          std::size_t maxFields)
{
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end =
      fields.size() + 1 >= maxFields ? std::string_view::npos : s.find_first_of(delimiters, start);
    const std::string_view field =
      s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (keepEmpty || !field.empty())
      fields.push_back(field);
    if (end == std::string_view::npos)
      return fields;
    start = end + 1;
  }
}

template <class T>
T stringToNumber(std::string_view text)
{
  constexpr const char* kind = std::is_floating_point_v<T> ? "Real number" : "Integer";
  T value{};
  const char* end = text.data() + text.size();
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>)
    result = std::from_chars(text.data(), end, value, std::chars_format::general);
  else
    result = std::from_chars(text.data(), end, value, 10);
  if (result.ptr != end)
    throw ZException(fmt::format("error: garbage left when converting {} to {}", text, kind));
  if (result.ec == std::errc::invalid_argument)
    throw ZException(fmt::format("error: invalid_argument when converting {} to {}", text, kind));
  if (result.ec == std::errc::result_out_of_range)
    throw ZException(fmt::format("error: result_out_of_range when converting {} to {}", text, kind));
  return value;
}

template double stringToNumber<double>(std::string_view);
template std::uint8_t stringToNumber<std::uint8_t>(std::string_view);
template std::int64_t stringToNumber<std::int64_t>(std::string_view);

std::string_view stripComment(std::string_view line, std::string_view prefix)
{
  if (prefix.empty() || prefix.size() > line.size())
    return line;
  std::size_t pos = line.find(prefix);
  if (pos == std::string_view::npos)
    return line;
  if (prefix != "#" || pos < 2)
    return line.substr(0, pos);
  // Some C libraries print infinities and NaNs as 1.#INF, 1.#IND, 1.#SNAN or 1.#QNAN.
  static constexpr std::array<std::string_view, 4> kSpecials = {"1.#INF", "1.#IND", "1.#SNAN", "1.#QNAN"};
  while (pos != std::string_view::npos) {
    const std::string_view from = line.substr(pos - 2);
    const bool special =
      std::any_of(kSpecials.begin(), kSpecials.end(), [from](std::string_view s) { return from.starts_with(s); });
    if (!special)
      return line.substr(0, pos);
    pos = line.find('#', pos + 1);
  }
  return line;
}

Eigen::VectorXd parseNumberLine(std::string_view line, double defaultValue, std::string_view delimiters,
                                std::string_view commentPrefix, std::int64_t count)
{
  const std::string_view rest = trimWhitespace(stripComment(line, commentPrefix));
  const bool defaultSet = delimiters.empty();
  const std::vector<std::string_view> fields =
    splitFields(rest, defaultSet ? kDefaultDelimiters : delimiters, !defaultSet);
  if (fields.empty())
    return {};
  const std::size_t n = count < 0 ? fields.size() : static_cast<std::size_t>(count);
  Eigen::VectorXd values(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i)
    values[static_cast<Eigen::Index>(i)] =
      i >= fields.size() || fields[i].empty() ? defaultValue : parseField(fields[i]);
  return values;
}

std::uint64_t parseUnsignedInteger(std::string_view text, int base)
{
  std::uint64_t result = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, result, base);
  if (ec == std::errc::invalid_argument)
    throw ZException(fmt::format("error: invalid_argument when converting {} to Integer", text));
  if (ec == std::errc::result_out_of_range)
    throw ZException(fmt::format("error: result_out_of_range when converting {} to Integer", text));
  if (ptr != end)
    throw ZException(fmt::format("error: garbage left when converting {} to Integer", text));
  return result;
}

Eigen::MatrixXd readMatrixFile(const QString& path, double defaultValue, std::string_view delimiters,
                               std::string_view commentPrefix)
{
  std::ifstream in = openFileForReading(path, std::ios_base::in);
  // Short lines are padded to the column count, so a small file could describe a huge table of
  // padding: the table may hold at most twice the numbers the file holds (and a few cells more, for
  // small ragged tables). Fields are parsed straight into the table, one at a time, as parseNumberLine
  // parses them, so the memory is the table's (and its final copy).
  constexpr std::uint64_t kSlackCells = 64;
  const std::uint64_t memoryLimit = ZSystemInfo::instance().memoryLimit;
  const bool defaultSet = delimiters.empty();
  const std::string_view separators = defaultSet ? kDefaultDelimiters : delimiters;
  std::vector<double> values;  // row-major
  std::uint64_t numbers = 0;   // fields the table keeps
  Eigen::Index rows = 0;
  Eigen::Index cols = 0;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view rest = trimWhitespace(stripComment(line, commentPrefix));
    const std::size_t rowStart = values.size();
    std::size_t fields = 0;
    for (std::size_t start = 0;;) {
      const std::size_t end = rest.find_first_of(separators, start);
      const std::string_view field =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if ((!defaultSet || !field.empty()) && (cols == 0 || fields < static_cast<std::size_t>(cols))) {
        values.push_back(field.empty() ? defaultValue : parseField(field));
        ++fields;
      }
      if (end == std::string_view::npos)
        break;
      start = end + 1;
    }
    if (fields == 0)
      continue;
    if (cols == 0)
      cols = static_cast<Eigen::Index>(fields);
    numbers += fields;
    const auto cells = static_cast<std::uint64_t>(rows + 1) * static_cast<std::uint64_t>(cols);
    if (cells > 2 * numbers + kSlackCells)
      throw ZException(fmt::format("Error while reading file {}: its lines make a table of {} rows of {} numbers, "
                                   "more than twice the {} numbers it holds",
                                   path, rows + 1, cols, numbers));
    if (memoryLimit != 0 && 2 * sizeof(double) * cells > memoryLimit)
      throw ZException(fmt::format("Error while reading file {}: a table of more than {} rows of {} numbers "
                                   "exceeds the memory limit",
                                   path, rows, cols));
    values.resize(rowStart + static_cast<std::size_t>(cols), defaultValue);
    ++rows;
  }
  if (in.bad())
    throw ZException(fmt::format("Error while reading file {}", path), true);
  if (rows == 0)
    return Eigen::MatrixXd(0, 0);
  return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(values.data(), rows,
                                                                                                  cols);
}

Eigen::MatrixXd removeNonFiniteRows(const Eigen::MatrixXd& m)
{
  std::vector<Eigen::Index> keep;
  for (Eigen::Index r = 0; r < m.rows(); ++r)
    if (m.row(r).allFinite())
      keep.push_back(r);
  return m(keep, Eigen::all);
}

bool naturalLess(const QString& a, const QString& b)
{
  return threadCollator().compare(a, b) < 0;
}

std::ostream& operator<<(std::ostream& out, const QString& s)
{
  const QByteArray utf8 = s.toUtf8();
  return out.write(utf8.constData(), utf8.size());
}

bool isValidUtf8(std::string_view s)
{
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto continuation = [&](const unsigned char* q, unsigned char lo, unsigned char hi) {
    return q < end && *q >= lo && *q <= hi;
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The first continuation byte's range excludes overlong forms, surrogates and code points
    // beyond U+10FFFF.
    int length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0)
        lo = 0xA0;
      if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0)
        lo = 0x90;
      if (c == 0xF4)
        hi = 0x8F;
    } else {
      return false;
    }
    if (!continuation(p + 1, lo, hi))
      return false;
    for (int i = 2; i < length; ++i)
      if (!continuation(p + i, 0x80, 0xBF))
        return false;
    p += length;
  }
  return true;
}

std::string utf8FromFileText(std::string_view bytes)
{
  if (isValidUtf8(bytes))
    return std::string(bytes);
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

}  // namespace vorn
