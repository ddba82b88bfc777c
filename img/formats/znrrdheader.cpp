/*
 * Decides whether an NRRD header can be believed, first from its text alone and then against the
 * files on disk. Header text is split into key and value fields, these are turned into one
 * description of the data, and that description is compared with the bytes the files hold. Control
 * runs from checkNrrdFile through fileHead and parseNrrdHeaderText to readNrrdHeaderFields, then
 * back to a loop over the data files. The file check relies on what the parse has established: a
 * positive sample size, a byte total that fits a signed 64-bit number, and a data start whenever
 * no data file is named. Faults found here are thrown through fail, under the header file's name.
 */
#include "img/formats/znrrdheader.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/formats/zinflatecount.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

[[noreturn]] void fail(const std::string& file, std::string_view what)
{
  throw ZException(fmt::format("ERROR reading NRRD file {}: {}", file, what));
}

std::string lower(std::string_view text)
{
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The result is a view into the caller's characters, so it must not outlive them. A carriage
// return is dropped at the end but not at the front.
std::string_view trimmed(std::string_view text)
{
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitWords(std::string_view text)
{
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    const std::size_t j = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t')
      ++i;
    // Trailing blanks leave i and j both at the end of the text; without this test they would add
    // an empty word.
    if (i > j)
      out.push_back(text.substr(j, i - j));
  }
  return out;
}

// Succeeds only when the number fills the whole text: from_chars skips no blanks and takes no plus
// sign, and a minus sign fails for unsigned types. For "12a" the result is false although `value`
// already holds 12, so callers must not use it after a failure.
template <class T>
bool parseInteger(std::string_view text, T& value)
{
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// Names are matched exactly, so the caller lowercases them first. A result of 0 means an unknown
// or absent type, which parseNrrdHeaderText refuses before the size is used as a divisor.
u64 typeBytes(const std::string& type)
{
  static const struct
  {
    const char* name;
    u64 bytes;
  } kTypes[] = {
    {"signed char", 1},
    {"int8", 1},
    {"int8_t", 1},
    {"uchar", 1},
    {"unsigned char", 1},
    {"uint8", 1},
    {"uint8_t", 1},
    {"short", 2},
    {"short int", 2},
    {"signed short", 2},
    {"signed short int", 2},
    {"int16", 2},
    {"int16_t", 2},
    {"ushort", 2},
    {"unsigned short", 2},
    {"unsigned short int", 2},
    {"uint16", 2},
    {"uint16_t", 2},
    {"int", 4},
    {"signed int", 4},
    {"int32", 4},
    {"int32_t", 4},
    {"uint", 4},
    {"unsigned int", 4},
    {"uint32", 4},
    {"uint32_t", 4},
    {"longlong", 8},
    {"long long", 8},
    {"long long int", 8},
    {"signed long long", 8},
    {"signed long long int", 8},
    {"int64", 8},
    {"int64_t", 8},
    {"ulonglong", 8},
    {"unsigned long long", 8},
    {"unsigned long long int", 8},
    {"uint64", 8},
    {"uint64_t", 8},
    {"float", 4},
    {"double", 8},
  };
  for (const auto& t : kTypes)
    if (type == t.name)
      return t.bytes;
  return 0;
}

// The text of a file's first bytes, at most `limit`.
std::string fileHead(const QString& file, std::size_t limit)
{
  const CFilePtr in = openCFile(file, QStringLiteral("rb"));
  std::string text(limit, '\0');
  text.resize(std::fread(text.data(), 1, limit, in.get()));
  return text;
}

std::uint64_t sizeOf(const QString& file)
{
  const qint64 size = QFileInfo(file).size();
  return size < 0 ? 0 : static_cast<u64>(size);
}

// The offset after `lines` line ends from `offset` of the file; false when the file ends first.
bool skipLines(const QString& file, u64& offset, std::int64_t lines)
{
  if (lines == 0)
    return true;
  const CFilePtr in = openCFile(file, QStringLiteral("rb"));
  if (std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0)
    return false;
  // The count is tested before the next byte is read, so `offset` stops just after the last line
  // end. Skipping 2 lines of "a\nb\ndata" from 0 leaves it at 4.
  for (int ch; lines > 0 && (ch = std::fgetc(in.get())) != EOF;) {
    ++offset;
    if (ch == '\n')
      --lines;
  }
  return lines == 0;
}

}  // namespace

bool readNrrdHeaderFields(std::string_view text, std::vector<NrrdField>& fields, std::int64_t& dataStart)
{
  if (text.substr(0, 4) != "NRRD")
    return false;
  dataStart = -1;
  std::size_t pos = text.find('\n');
  if (pos == std::string_view::npos)
    return true;
  ++pos;  // past the magic line with its format version
  while (pos < text.size()) {
    // A last line without a line end runs to the end of the text. `pos` then becomes size + 1,
    // which ends the loop and is why the data start below is clamped: "NRRD0004\n\r" has 10 bytes
    // and gives 10, not 11.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // An empty line ends the header; so does one holding only a carriage return, so that headers
    // with CRLF line ends find their data where it starts.
    if (line.empty() || line == "\r") {
      dataStart = static_cast<std::int64_t>(std::min(pos, text.size()));
      return true;
    }
    // A line holding just a carriage return has already ended the header, so at least one
    // character is left here for front().
    if (line.back() == '\r')
      line.remove_suffix(1);
    if (line.front() == '#')
      continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The empty key marks such a line; parseNrrdHeaderText takes it as a file name once a LIST
      // has been announced and ignores it otherwise.
      fields.push_back(NrrdField{std::string(), std::string(line)});  // a name of a data-file list
      continue;
    }
    NrrdField f;
    // Metadata pairs get ":=" appended to their key below, so "type:=short" is stored under
    // "type:=" and cannot be mistaken for the type field.
    f.key = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    // "key:=value" lines are key-value pairs of the file's own metadata.
    if (!value.empty() && value.front() == '=')
      f.key.append(":=");
    f.value = std::string(trimmed(value.substr(!value.empty() && value.front() == '=' ? 1 : 0)));
    fields.push_back(std::move(f));
  }
  return true;
}

// Fields may come in any order, so checks that combine several of them wait until the loop is
// done. A repeated field replaces the earlier one, and unknown keys are ignored. A missing
// dimension, type or encoding keeps a starting value that the later checks refuse.
NrrdHeader parseNrrdHeaderText(std::string_view text, const std::string& file)
{
  if (text.size() < 8 || text.substr(0, 7) != "NRRD000" || text[7] < '1' || text[7] > '5')
    fail(file, "the file does not start with the magic NRRD0001 to NRRD0005");
  std::vector<NrrdField> fields;
  NrrdHeader h;
  if (!readNrrdHeaderFields(text, fields, h.dataStart))
    fail(file, "the file does not start with NRRD");
  std::int64_t dimension = -1;
  std::string type, encoding;
  bool list = false;
  for (const NrrdField& f : fields) {
    if (list && f.key.empty()) {
      if (!trimmed(f.value).empty())
        h.dataFiles.emplace_back(trimmed(f.value));
      continue;
    }
    if (f.key == "dimension") {
      if (!parseInteger(f.value, dimension))
        fail(file, fmt::format("the dimension '{}' is not a number", f.value.substr(0, 32)));
    } else if (f.key == "sizes") {
      h.sizes.clear();
      for (std::string_view w : splitWords(f.value)) {
        u64 size = 0;
        if (!parseInteger(w, size) || size == 0)
          fail(file, fmt::format("the size '{}' is not a positive number", std::string(w.substr(0, 32))));
        h.sizes.push_back(size);
        // Stopping at six sizes bounds the vector for a very long line and still leads to an
        // error, since no accepted dimension equals six.
        if (h.sizes.size() > kNrrdMaxDimension)
          break;
      }
    } else if (f.key == "type") {
      type = lower(f.value);
    } else if (f.key == "encoding") {
      encoding = lower(f.value);
    } else if (f.key == "byte skip" || f.key == "byteskip") {
      if (!parseInteger(f.value, h.byteSkip))
        fail(file, fmt::format("invalid NRRD byte skip '{}' in {}", f.value.substr(0, 32), file));
      if (h.byteSkip < -1)
        fail(file, fmt::format("the byte skip {} is not -1 or more", h.byteSkip));
    } else if (f.key == "line skip" || f.key == "lineskip") {
      if (!parseInteger(f.value, h.lineSkip) || h.lineSkip < 0)
        fail(file, fmt::format("the line skip '{}' is not 0 or more", f.value.substr(0, 32)));
    } else if (f.key == "data file" || f.key == "datafile") {
      h.dataFiles.clear();
      const std::vector<std::string_view> w = splitWords(f.value);
      if (!w.empty() && w[0] == "LIST") {
        list = true;
      } else if (w.size() >= 4 && w[0].find('%') != std::string_view::npos) {
        // The words are a name pattern, first, last and step. For "s%03d.raw 1 10 3" the quotient
        // is 3, giving the four numbers 1, 4, 7 and 10. A step of 0 is refused before it can
        // divide, and the limit on the quotient keeps the list to 65536 names.
        std::int64_t first = 0, last = 0, step = 0;
        if (!parseInteger(w[1], first) || !parseInteger(w[2], last) || !parseInteger(w[3], step) || step == 0 ||
            (last - first) / step < 0 || (last - first) / step >= 65536)
          fail(file, fmt::format("the data file pattern '{}' is damaged", f.value.substr(0, 64)));
        const std::string pattern(w[0]);
        for (std::int64_t i = first; step > 0 ? i <= last : i >= last; i += step) {
          // The one conversion of the pattern is an integer one; anything else is refused.
          const std::size_t percent = pattern.find('%');
          const std::size_t conversion = pattern.find_first_not_of("0123456789", percent + 1);
          if (conversion == std::string::npos || pattern[conversion] != 'd' ||
              pattern.find('%', percent + 1) != std::string::npos || conversion - percent > 3)
            fail(file, fmt::format("the data file pattern '{}' is not a name with one %d", pattern.substr(0, 64)));
          // Just the checked conversion, with at most two digits of width, becomes the format; the
          // rest of the pattern is joined as plain text. With "s%03d.raw" and 7, the spec is
          // "%03d" and the name "s007.raw".
          const std::string spec = pattern.substr(percent, conversion - percent + 1);
          char number[32];
          std::snprintf(number, sizeof number, spec.c_str(), static_cast<int>(i));
          h.dataFiles.push_back(pattern.substr(0, percent) + number + pattern.substr(conversion + 1));
        }
      } else {
        // The whole value is used rather than its first word, so a file name may contain blanks.
        std::string name(trimmed(f.value));
        if (!name.empty() && (name.front() == '"' || name.front() == '\''))
          name.erase(0, 1);
        if (!name.empty() && (name.back() == '"' || name.back() == '\''))
          name.pop_back();
        if (name.empty())
          fail(file, "the data file has no name");
        h.dataFiles.push_back(name);
      }
    }
  }
  if (dimension < 1 || dimension > static_cast<std::int64_t>(kNrrdMaxDimension))
    fail(file, fmt::format("the dimension {} is not 1 to {}", dimension, kNrrdMaxDimension));
  if (h.sizes.size() != static_cast<std::size_t>(dimension))
    fail(file, fmt::format("{} sizes for dimension {}", h.sizes.size(), dimension));
  h.bytesPerSample = typeBytes(type);
  if (h.bytesPerSample == 0)
    fail(file, fmt::format("the type '{}' is not read", type.substr(0, 32)));
  // Accepted spellings are reduced to four names, which checkNrrdFile compares literally.
  if (encoding == "raw")
    h.encoding = "raw";
  else if (encoding == "gz" || encoding == "gzip")
    h.encoding = "gzip";
  else if (encoding == "txt" || encoding == "text" || encoding == "ascii")
    h.encoding = "ascii";
  else if (encoding == "hex")
    h.encoding = "hex";
  else
    fail(file, fmt::format("the encoding '{}' is not read", encoding.substr(0, 32)));
  if (h.byteSkip == -1 && h.encoding != "raw")
    fail(file, "a byte skip of -1 needs raw data");
  // The running product stays below 2^63 before each multiplication by a 64-bit size, so 128 bits
  // cannot overflow and the test after it sees the true value.
  unsigned __int128 bytes = h.bytesPerSample;
  for (const u64 s : h.sizes) {
    bytes *= s;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
      fail(file, "the sizes declare more bytes than a file can hold");
  }
  h.dataBytes = static_cast<u64>(bytes);
  if (list && h.dataFiles.empty())
    fail(file, "the data file list is empty");
  // A header with separate data files may run to the end of the text. Attached data need the
  // offset, and checkNrrdFile converts it to unsigned relying on this check.
  if (h.dataFiles.empty() && h.dataStart < 0)
    fail(file, fmt::format("the header does not end within {} bytes and names no data file", text.size()));
  if (!h.dataFiles.empty() && h.dataBytes % h.dataFiles.size() != 0)
    fail(file, fmt::format("{} data files do not share {} bytes evenly", h.dataFiles.size(), h.dataBytes));
  return h;
}

// Compares four characters and no version, so parseNrrdHeaderText may still refuse a file accepted
// here.
bool hasNrrdMagic(const QString& file)
{
  if (!QFileInfo(file).isFile())
    return false;
  try {
    return fileHead(file, 4) == "NRRD";
  } catch (const ZException&) {
    return false;
  }
}

void checkNrrdFile(const QString& file)
{
  checkRegularFile(file);
  const std::string name = file.toStdString();
  const NrrdHeader h = parseNrrdHeaderText(fileHead(file, kNrrdHeaderLimit), name);
  struct Piece
  {
    QString path;
    u64 start;
  };
  std::vector<Piece> pieces;
  if (h.dataFiles.empty()) {
    pieces.push_back({file, static_cast<u64>(h.dataStart)});
  } else {
    const QDir folder = QFileInfo(file).absoluteDir();
    for (const std::string& dataFile : h.dataFiles) {
      // Relative names are resolved from the header's folder, not the working directory;
      // QDir::filePath leaves absolute names as they are.
      const QString path = QDir::cleanPath(folder.filePath(QFile::decodeName(dataFile.c_str())));
      if (!QFileInfo(path).isFile())
        fail(name, fmt::format("the data file {} is not a regular file", path));
      pieces.push_back({path, 0});
    }
  }
  const u64 perFile = h.dataBytes / pieces.size();
  const u64 samples = perFile / h.bytesPerSample;
  for (Piece& p : pieces) {
    const std::string pieceName = p.path.toStdString();
    // Lines are skipped in every piece separately and in its stored bytes, so for gzip this
    // happens before inflating.
    if (!skipLines(p.path, p.start, h.lineSkip))
      fail(name, fmt::format("{} ends within its {} skipped lines", pieceName, h.lineSkip));
    const u64 size = sizeOf(p.path);
    // A start beyond the end of the file gives 0 here instead of wrapping around.
    const u64 available = size - std::min(size, p.start);
    // A byte skip of -1 counts as 0: the raw data must then fit between the start and the end of
    // the file, so they cannot reach back into an attached header.
    const u64 skip = h.byteSkip > 0 ? static_cast<u64>(h.byteSkip) : 0;
    // The skip is compared before it is subtracted, to avoid unsigned wraparound. Hex needs two
    // digits per byte; for ascii, "1 2 3 4" has 7 bytes and (7 + 1) / 2 covers 4 samples. Both are
    // lower bounds from the length alone, as the characters are not examined. For gzip the byte
    // skip counts inflated bytes, and its sum with perFile cannot wrap because both are below
    // 2^63.
    bool enough = false;
    if (h.encoding == "raw")
      enough = available >= skip && available - skip >= perFile;
    else if (h.encoding == "hex")
      enough = available >= skip && (available - skip) / 2 >= perFile;
    else if (h.encoding == "ascii")  // a digit and a separator per sample, but for the last
      enough = available >= skip && (available - skip + 1) / 2 >= samples;
    else
      enough = countInflatedBytes(p.path, p.start, skip + perFile) >= skip + perFile;
    if (!enough)
      fail(name,
           fmt::format("{} holds less than the {} bytes of {} data its sizes declare", pieceName, perFile, h.encoding));
  }
}

}  // namespace vorn
