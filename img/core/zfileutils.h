// File and text helpers shared by the file formats: opening files by QString path with uniform
// messages, exact reads, the temporary file behind safe replacement of written files, the parser
// of text number tables, and the natural order of file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <QByteArray>
#include <QString>

namespace vorn {

// Paths are handed to the C and C++ file functions as QFile::encodeName(path). Every failure is a
// ZException carrying the system error text when errno is set.

// Refuses what is not a regular file (after following links) before anything opens it for reading:
// a FIFO or a device would block a reader for ever or never end. Throws "{} is not a regular file";
// a path that does not exist passes, so the opener reports it in its own words.
void checkRegularFile(const QString& path);

// An input stream on `path`, opened with `mode` | in (checkRegularFile first).
// Throws "Could not open file {} for reading".
std::ifstream openFileForReading(const QString& path, std::ios_base::openmode mode);

// Opens `stream` on `path` with `mode` | out (a plain output mode truncates).
// Throws "Could not open file {} for writing".
void openFileForWriting(std::ofstream& stream, const QString& path, std::ios_base::openmode mode);

struct CFileCloser
{
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using CFilePtr = std::unique_ptr<std::FILE, CFileCloser>;

// fopen(path, mode). Throws "Could not open file {}".
CFilePtr openCFile(const QString& path, const QString& mode);

// Reads are split into pieces of this size, so no single read request exceeds what every stream
// implementation handles.
inline constexpr std::size_t kReadPieceSize = std::size_t{1} << 30;

// Reads exactly `n` bytes into `buffer`, in pieces of at most `pieceSize` bytes. When a piece
// comes up short, throws "Expect {} bytes, only read {} bytes" with that piece's requested size
// and the bytes it delivered.
void readExactly(std::istream& in, void* buffer, std::size_t n, std::size_t pieceSize = kReadPieceSize);

// What preadFully delivered: `bytes` of the bytes asked for; when that is short, `error` is the
// errno of the read call that failed, or 0 when the file ended first.
struct ZPreadResult
{
  std::uint64_t bytes = 0;
  int error = 0;
};

// Reads `n` bytes at `offset` of the open file `fd` with pread, in calls of at most `pieceSize`
// (> 0) bytes, going on after short reads and retrying calls a signal interrupted,
// until all are read, the file ends (a call reads nothing) or a call fails. Leaves errno at the
// result's `error`, so a caller's ZException(..., true) names the system error only for a failed
// call, never for the end of the file. Callers word the failure themselves.
ZPreadResult preadFully(int fd, void* buffer, std::uint64_t n, std::uint64_t offset,
                        std::size_t pieceSize = kReadPieceSize) noexcept;

// The file a write of `path` replaces: `path` itself, or, when it is a symbolic link, the file the
// link finally points to (which may not exist yet), so that the link survives the write and its
// target gets the new content. Throws "Too many levels of symbolic links in {}" past 40 links.
QString replacementTarget(const QString& path);

// A fresh temporary path for writing `target`: in the target's folder, named "~$" + the target's
// file name + ".tmp" + six random characters [a-z0-9], so concurrent writers of one target never
// share a file. The file is not created; see createTempFile.
QString tempFileName(const QString& target);

// Like tempFileName of replacementTarget(target), but creates the file, empty, exclusively
// (O_CREAT | O_EXCL), drawing a new name while one exists. The name is then owned by the caller alone: open it for
// writing and hand it to commitTempFile. Throws "Could not create temporary file for {}" with the target.
QString createTempFile(const QString& target);

// The target that a path of tempFileName stands for ("~$" + name + ".tmp" + six characters
// [a-z0-9] gives name, in the same folder); any other path is returned unchanged. Writers that judge
// a file by its name (extension tests) judge a temporary file by its target's name.
QString tempFileTarget(const QString& path);

// Replaces replacementTarget(target) by `temp` with one atomic rename: readers see the old or the
// new file, never none. The temporary file first takes the mode (and, where allowed, the group) of
// the file it replaces and is flushed to disk; after the rename the folder is flushed, so a power
// loss leaves the old or the new content. A rename gives the target a new inode: hard links to the
// old file keep the old content. Throws "File {} does not exist" (temp missing), "Can not remove existing file {}"
// (target cannot be replaced, e.g. it is a directory) or "Can not rename file {}"; on a failed rename the temporary
// file is removed and the target is untouched. Once the call the thread works for is cancelled
// (cancellationRequested), the temporary file is removed and ZCancellationException thrown instead.
void commitTempFile(const QString& temp, const QString& target);

// Starts the disk writeback of the bytes [from, size) of the regular file open as `fd` once they
// are at least `piece` bytes, and then moves `from` to `size`: the sync before the file replaces
// its target (commitTempFile) then finds most pages on their way to the disk already, instead of
// flushing the whole file while the caller waits. Advisory only: a file system without it (or a
// failure) leaves the pages to that sync.
void startWriteback(int fd, std::uint64_t size, std::uint64_t& from, std::uint64_t piece);

// A file written under a temporary name beside its target (createTempFile) that does not replace
// the target yet: commit() does (commitTempFile), and a pending file destroyed uncommitted removes
// its temporary file, leaving the target as it was. Lets a writer fill several files at once, so
// their writeback overlaps, and put them in place in an order of its own.
class ZPendingFile
{
public:
  // Nothing pending: commit() does nothing (a file that was written in place).
  ZPendingFile() = default;
  // Creates the temporary file for `target` (createTempFile; throws as it does).
  explicit ZPendingFile(const QString& target);
  ZPendingFile(ZPendingFile&& other) noexcept;
  ZPendingFile& operator=(ZPendingFile&& other) noexcept;
  ZPendingFile(const ZPendingFile&) = delete;
  ZPendingFile& operator=(const ZPendingFile&) = delete;
  ~ZPendingFile();

  // The temporary file to write; empty when nothing is pending.
  const QString& tempName() const noexcept { return m_temp; }
  // Replaces the target by the temporary file (commitTempFile, cancellation and throws included);
  // afterwards nothing is pending, also when it threw (the temporary file is then gone).
  void commit();
  // Commits the files in their order, but flushes each folder once, after its last rename, instead
  // of after every file: files written together reach their places with one wait for the folder.
  // Stops at the first failure and throws it; the files before it are committed (their folders
  // flushed), the ones after it still pending.
  static void commitInOrder(std::initializer_list<ZPendingFile*> files);

private:
  // commit() without the folder's flush; gives the replaced file's encoded name (empty when
  // nothing was pending).
  QByteArray replaceTarget();
  void discard() noexcept;

  QString m_temp;
  QString m_target;
};

// Writes `target` as a whole: write(temp) fills a file made by createTempFile, which then replaces
// the target (commitTempFile). Any failure removes the temporary file and leaves the target as it
// was, and passes on.
void writeThroughTempFile(const QString& target, const std::function<void(const QString& temp)>& write);

// Like commitTempFile (cancellation included), but `target` (taken as it is, not through links) is never replaced: true
// when `temp` now has that name, false when a file (or link) of that name exists, and `temp` then stays where it is for
// the caller to commit under another name or remove. Other failures remove `temp` and throw "Can not rename file {}".
bool commitTempFileIfAbsent(const QString& temp, const QString& target);

// A name beside `path` that no file has now: its folder, its file name up to the last dot, a dot,
// six random characters [a-z0-9] and the rest from the last dot ("x.raw" gives "x.k3v9qz.raw").
// Nothing is created; commitTempFileIfAbsent claims such a name.
QString uniqueSiblingName(const QString& path);

// The part of `line` before the first comment `prefix`. An empty prefix means no comments. For
// the prefix "#", the "#" of 1.#INF, 1.#IND, 1.#SNAN and 1.#QNAN does not start a comment.
std::string_view stripComment(std::string_view line, std::string_view prefix);

// The numbers of one text line, after stripping the comment and trimming whitespace. Empty
// `delimiters` split at any of " ,\t:;[]\n\r\v\f" and drop empty fields; given delimiters keep
// empty fields. A line without fields gives an empty vector; otherwise the vector has `count`
// entries (the number of fields when count < 0), missing and empty fields taking `defaultValue`.
// A field that does not start with a number ("+1", " 1") is NaN; "1.#inf" and "-1.#inf" are
// infinities, other fields with "1.#" NaN. Numbers past the range of double give ±infinity or ±0.
Eigen::VectorXd parseNumberLine(std::string_view line, double defaultValue, std::string_view delimiters,
                                std::string_view commentPrefix, std::int64_t count);

// The whole of `text` as an unsigned number in `base` (no sign, no blanks). Throws "error:
// invalid_argument when converting {} to Integer" when it does not start with a digit, "error:
// result_out_of_range when converting {} to Integer" past 2^64 - 1, and "error: garbage left when
// converting {} to Integer" when characters follow the number, the text in place of {}.
std::uint64_t parseUnsignedInteger(std::string_view text, int base = 10);

// `s` without leading and trailing ASCII white space (space, tab, LF, VT, FF, CR).
std::string_view trimWhitespace(std::string_view s);

// The fields of `s` between the delimiter characters, empty ones dropped unless keepEmpty is set
// (then an empty text is one empty field); at most maxFields of them, the last holding the rest of
// `s` (delimiters included), so that a line of millions of delimiters costs no more fields.
std::vector<std::string_view> splitFields(std::string_view s, std::string_view delimiters, bool keepEmpty,
                                          std::size_t maxFields = std::numeric_limits<std::size_t>::max());

// One whole text field as a number of type T (double, std::uint8_t or std::int64_t; explicitly
// instantiated for those): doubles in the general format ("inf", "infinity", "nan" in any case, no
// "+", no hexadecimal), integers in decimal (the unsigned type without a sign). Throws, in this
// order, "error: garbage left when converting {} to Real number" (or "... to Integer") when the
// number does not take the whole field, "error: invalid_argument when converting {} to ..." for
// an empty field and "error: result_out_of_range when converting {} to ..." past the type's range.
template <class T>
T stringToNumber(std::string_view text);

// The numbers of a text table, one row per line that has fields. The first such line fixes the
// column count; shorter later lines are filled with `defaultValue`, longer ones cut. A table
// without data gives a 0 x 0 matrix. A table may hold at most twice as many cells as the file has
// numbers (plus 64): more padding is refused as it is read ("Error while reading file {}: its lines
// make a table of {} rows of {} numbers, more than twice the {} numbers it holds"), so memory follows
// the file. Throws "Could not open file {} for reading" (a path that is not a regular file too) or
// "Error while reading file {}".
Eigen::MatrixXd readMatrixFile(const QString& path, double defaultValue, std::string_view delimiters,
                               std::string_view commentPrefix);

// A copy of `m` without the rows that hold an infinity or NaN, the other rows in their order.
Eigen::MatrixXd removeNonFiniteRows(const Eigen::MatrixXd& m);

// Numeric-aware order of names ("a2" before "a10"), with one collator per thread for the locale
// current at the thread's first call (English collation where that locale is C, which has no
// numeric collation).
bool naturalLess(const QString& a, const QString& b);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF).
bool isValidUtf8(std::string_view s);

// A text stored in a file by a writer that did not say its encoding, as UTF-8: bytes that are
// UTF-8 already stay, any other bytes are read as Latin-1 (which gives every byte a character).
std::string utf8FromFileText(std::string_view bytes);

// Writes the UTF-8 bytes of `s`.
std::ostream& operator<<(std::ostream& out, const QString& s);

}  // namespace vorn
