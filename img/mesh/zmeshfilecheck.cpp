/*
 * Walks the bytes of a mesh file before an importer reads them and throws ZException at the first
 * count, size or index that does not fit; returning normally is the one sign of acceptance.
 * checkAssimpInput picks a check by extension, while checkVtpFile stands outside that dispatch.
 * The text formats are cut up by TextLines and Tokens, whose views point into the caller's bytes.
 * PLY is read in two stages, header into a PlyChecker and then its body. glTF resolves buffers,
 * views, accessors and primitives in that order, and VTK tags from XmlTags drive the decoding done
 * by ArrayData.
 */
#include "img/mesh/zmeshfilecheck.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

// There is no "\n" here because TextLines has already split on it. A carriage return in the middle
// of a line does separate tokens.
constexpr std::string_view kSpaces = " \t\r\f\v";

// The lines of a text, each without its line end ("\n" or "\r\n").
class TextLines
{
public:
  // Line numbers count from the starting position, not from the start of the text.
  explicit TextLines(std::string_view text, std::size_t pos = 0)
    : m_text(text)
    , m_pos(pos)
  {
  }
  // Returns false at the end and then leaves the caller's line as it was. "a\r\nb" gives "a" with
  // the position at 3, then "b" with the position at 4, then false.
  bool next(std::string_view& line)
  {
    if (m_pos >= m_text.size())
      return false;
    const std::size_t end = m_text.find('\n', m_pos);
    const std::size_t stop = end == std::string_view::npos ? m_text.size() : end;
    line = m_text.substr(m_pos, stop - m_pos);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // A final "\n" moves the position to the size of the text, so no extra empty line follows it.
    m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
    ++m_number;
    return true;
  }
  // The offset of the first byte after the last line returned. checkPlyFile cuts the body off
  // here, so it must be asked before another line is read.
  std::size_t position() const { return m_pos; }
  // 0 before the first call of next, then the 1-based number of the line just returned, which is
  // what the error messages print.
  std::uint64_t number() const { return m_number; }
  // The minimum keeps the subtraction from wrapping when the starting position lies past the end.
  std::size_t remaining() const { return m_text.size() - std::min(m_pos, m_text.size()); }

private:
  std::string_view m_text;
  std::size_t m_pos;
  std::uint64_t m_number = 0;
};

// The whitespace-separated tokens of one line, one at a time.
class Tokens
{
public:
  explicit Tokens(std::string_view line)
    : m_rest(line)
  {
  }
  // The token is a view into the line, not a copy. From "  12 3" the first call gives "12" and
  // leaves " 3"; a line of spaces gives false.
  bool next(std::string_view& token)
  {
    const std::size_t start = m_rest.find_first_not_of(kSpaces);
    if (start == std::string_view::npos) {
      m_rest = {};
      return false;
    }
    m_rest.remove_prefix(start);
    // The last token has no space after it, so the search gives npos and the minimum turns that
    // into the length of what is left.
    const std::size_t end = std::min(m_rest.find_first_of(kSpaces), m_rest.size());
    token = m_rest.substr(0, end);
    m_rest.remove_prefix(end);
    return true;
  }
  // True when nothing but whitespace is left. The header parsers use it to refuse surplus words on
  // a line.
  bool empty() const { return m_rest.find_first_not_of(kSpaces) == std::string_view::npos; }
  std::string_view rest() const { return m_rest; }

private:
  std::string_view m_rest;
};

// The whole token must be one decimal integer that fits 64 signed bits: "12a", "1.0" and an empty
// token all fail. The value has a meaning only when the result is true, because "12a" still stores
// 12 before it is refused.
bool parseInteger(std::string_view token, std::int64_t& value)
{
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
  if (!token.empty() && token.front() == '+')
    token.remove_prefix(1);
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size();
}

// Checks the spelling of a number rather than its size: "1e999" overflows a double but is
// accepted, since its callers use the result alone and drop the value.
bool parseNumber(std::string_view token, double& value)
{
  if (!token.empty() && token.front() == '+')
    token.remove_prefix(1);
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return (ec == std::errc() || ec == std::errc::result_out_of_range) && end == token.data() + token.size();
}

bool startsWith(std::string_view s, std::string_view prefix)
{
  return s.substr(0, prefix.size()) == prefix;
}

// Copies through memcpy because p may have any alignment. The bytes are taken in the order of the
// host, so the result is the little-endian value on little-endian machines. The caller must have
// made certain that sizeof(T) bytes are there.
template <class T>
T loadLittle(const char* p)
{
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// ------------------------------------------------------------------------------------------------
// PLY

enum class PlyType
{
  // The order of the enumerators matters: plySize uses them as indexes into its table.
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Float32,
  Float64
};

// Accepts both spellings of each type, such as "uchar" and "uint8". An unknown name gives false
// and leaves the type unchanged.
bool plyType(std::string_view name, PlyType& type)
{
  // clang-format off
  static constexpr std::pair<std::string_view, PlyType> kNames[] = {
    {"char", PlyType::Int8}, {"int8", PlyType::Int8}, {"uchar", PlyType::UInt8}, {"uint8", PlyType::UInt8},
    {"short", PlyType::Int16}, {"int16", PlyType::Int16}, {"ushort", PlyType::UInt16}, {"uint16", PlyType::UInt16},
    {"int", PlyType::Int32}, {"int32", PlyType::Int32}, {"uint", PlyType::UInt32}, {"uint32", PlyType::UInt32},
    {"float", PlyType::Float32}, {"float32", PlyType::Float32}, {"double", PlyType::Float64},
    {"float64", PlyType::Float64}};
  // clang-format on
  for (const auto& [n, t] : kNames)
    if (n == name) {
      type = t;
      return true;
    }
  return false;
}

std::size_t plySize(PlyType type)
{
  // One entry per PlyType, in the order of the enumeration; a new type needs an entry at the same
  // place.
  static constexpr std::size_t kSizes[] = {1, 1, 2, 2, 4, 4, 4, 8};
  return kSizes[static_cast<int>(type)];
}

bool plyInteger(PlyType type)
{
  return type != PlyType::Float32 && type != PlyType::Float64;
}

// What a property means to the importer's reading of it.
enum class PlyRole
{
  // The values are stepped over. In a text file they are not even parsed, so any word will do.
  Other,
  VertexIndices,  // face corners, or tri-strip elements (-1 restarts the strip)
  // One integer per face, not a list.
  MaterialIndex,
};

// One property line of the header. For a list, `type` is the type of the entries and `countType`
// that of the length before them; for a single value `countType` has no meaning.
struct PlyProperty
{
  std::string name;
  bool list = false;
  PlyType countType = PlyType::UInt8;
  PlyType type = PlyType::Float32;
  PlyRole role = PlyRole::Other;
};

// One element line with the property lines that followed it. The order of the properties is the
// order of the values in a record, so it must stay that of the header.
struct PlyElement
{
  std::string name;
  // At most 4294967295, which the header parser enforces.
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
  // Set for the element named "tristrips". It lets -1 through as an index and lifts the limits on
  // the number of corners.
  bool strips = false;
};

// A binary value of an integer type, as a signed 64-bit number.
std::int64_t plyBinaryInteger(const char* p, PlyType type, bool bigEndian)
{
  unsigned char b[8];
  const std::size_t n = plySize(type);
  // Puts the bytes in b with the least significant first whatever the file's order. The big-endian
  // bytes 00 00 01 02 become 02 01 00 00, which is 258.
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(p[bigEndian ? n - 1 - i : i]);
  switch (type) {
    case PlyType::Int8:
      return static_cast<std::int8_t>(b[0]);
    case PlyType::UInt8:
      return b[0];
    case PlyType::Int16:
      // The sum is an int from 0 to 65535; the cast brings back the sign, so FF FF gives -1.
      return static_cast<std::int16_t>(b[0] | (b[1] << 8));
    case PlyType::UInt16:
      return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    case PlyType::Int32:
      return static_cast<std::int32_t>(loadLittle<std::uint32_t>(reinterpret_cast<const char*>(b)));
    case PlyType::UInt32:
      return loadLittle<std::uint32_t>(reinterpret_cast<const char*>(b));
    default:
      // The floating types end here. They do not arrive in practice, because the header parser
      // admits only integer types for list counts and for properties with a role.
      return 0;
  }
}

// The description gathered from a PLY header. checkPlyFile fills all three fields first and then
// calls one of the two walks, which share the rules in checkIndex and checkCorners. Since the
// totals are known before the walk, faces may come before the vertices they name.
struct PlyChecker
{
  std::vector<PlyElement> elements;
  // Stays 0 without a vertex element, and then no vertex index is in range.
  std::uint64_t numVertices = 0;
  std::uint64_t numMaterials = 0;

  // The value is signed and 64 bits wide, so that a negative index is seen as such and the largest
  // 32-bit unsigned one still fits. A property without a role passes.
  void checkIndex(const PlyElement& element, const PlyProperty& property, std::int64_t value,
                  std::uint64_t record) const
  {
    if (property.role == PlyRole::VertexIndices) {
      // The strip restart is not an index, so it must be let through before the range test, which
      // refuses negatives.
      if (element.strips && value == -1)
        return;
      if (value < 0 || static_cast<std::uint64_t>(value) >= numVertices)
        throw ZException(fmt::format("PLY {} record {}: vertex index {} is out of range for {} vertices", element.name,
                                     record, value, numVertices));
    } else if (property.role == PlyRole::MaterialIndex) {
      // A file without materials still has room for index 0: max(0, 1) is 1. With three materials
      // the indices 0 to 2 pass.
      if (value < 0 || static_cast<std::uint64_t>(value) >= std::max<std::uint64_t>(numMaterials, 1))
        throw ZException(fmt::format("PLY {} record {}: material index {} is out of range for {} materials",
                                     element.name, record, value, numMaterials));
    }
  }

  // Must run before the entries of a list are visited. The callers convert the count to an
  // unsigned number, and a negative one would become huge.
  void checkCorners(const PlyElement& element, const PlyProperty& property, std::int64_t count,
                    std::uint64_t record) const
  {
    if (count < 0)
      throw ZException(
        fmt::format("PLY {} record {}: the list {} has {} entries", element.name, record, property.name, count));
    // The importer's triangulation fails an internal assertion on a face without corners.
    if (property.role == PlyRole::VertexIndices && !element.strips &&
        (count == 0 || static_cast<std::uint64_t>(count) > kMaxMeshFaceCorners))
      throw ZException(fmt::format("PLY {} record {}: a face of {} corners (1 to {})", element.name, record, count,
                                   kMaxMeshFaceCorners));
  }

  // Records lie one after the other without padding. Throughout the walk pos stays at or below the
  // size of the body, so `body.size() - pos` cannot wrap; each step tests the room left before it
  // moves pos.
  void walkBinary(std::string_view body, bool bigEndian) const
  {
    std::size_t pos = 0;
    for (const PlyElement& element : elements) {
      // A list adds only its count field, since it may have no entries. A face made of one list
      // with a one-byte count therefore needs at least 1 byte.
      std::uint64_t minBytes = 0;
      for (const PlyProperty& p : element.properties)
        minBytes += plySize(p.list ? p.countType : p.type);
      if (element.count > (body.size() - pos) / minBytes)
        throw ZException(fmt::format("PLY element {} announces {} records of at least {} bytes; the file holds {} "
                                     "bytes after its header",
                                     element.name, element.count, minBytes, body.size()));
      for (std::uint64_t r = 0; r < element.count; ++r)
        for (const PlyProperty& p : element.properties) {
          if (!p.list) {
            const std::size_t size = plySize(p.type);
            // Compares with the bytes left, not with pos plus size, so that no sum can overflow.
            if (size > body.size() - pos)
              throw ZException(fmt::format("PLY file ends inside {} record {}", element.name, r));
            if (p.role != PlyRole::Other)
              checkIndex(element, p, plyBinaryInteger(body.data() + pos, p.type, bigEndian), r);
            pos += size;
            continue;
          }
          const std::size_t countSize = plySize(p.countType);
          if (countSize > body.size() - pos)
            throw ZException(fmt::format("PLY file ends inside {} record {}", element.name, r));
          const std::int64_t count = plyBinaryInteger(body.data() + pos, p.countType, bigEndian);
          pos += countSize;
          // Comes before the unsigned conversion below, which relies on the count not being
          // negative.
          checkCorners(element, p, count, r);
          const std::size_t size = plySize(p.type);
          // Dividing the room left avoids the product of count and size, which could overflow.
          // With 10 bytes left and entries of 4 bytes, a count of 2 passes and 3 does not.
          if (static_cast<std::uint64_t>(count) > (body.size() - pos) / size)
            throw ZException(fmt::format("PLY file ends inside {} record {}", element.name, r));
          // Entries without a role need no decoding: the whole list is passed over in one step
          // below.
          if (p.role != PlyRole::Other)
            for (std::int64_t k = 0; k < count; ++k)
              checkIndex(element, p, plyBinaryInteger(body.data() + pos + k * size, p.type, bigEndian), r);
          pos += static_cast<std::size_t>(count) * size;
        }
    }
  }

  // The importer reads one record per line.
  void walkText(std::string_view body) const
  {
    // One TextLines serves all elements, so each element goes on at the line where the one before
    // it stopped.
    TextLines lines(body);
    for (const PlyElement& element : elements) {
      // A line that holds a value takes at least one character and a line end, which the last line
      // may lack. The 3 bytes "1\n2" hold (3 + 1) / 2 = 2 lines. Testing this first refuses an
      // absurd count before the loop starts.
      if (element.count > (lines.remaining() + 1) / 2)
        throw ZException(fmt::format("PLY element {} announces {} records; the {} bytes left hold at most {} lines",
                                     element.name, element.count, lines.remaining(), (lines.remaining() + 1) / 2));
      for (std::uint64_t r = 0; r < element.count; ++r) {
        std::string_view line;
        // Blank lines are not skipped. One stands for a record and then fails for want of its
        // first property.
        if (!lines.next(line))
          throw ZException(fmt::format("PLY file ends before {} record {} of {}", element.name, r, element.count));
        Tokens tokens(line);
        std::string_view token;
        // Puts the next token into the shared variable that `integer` parses, so it must be called
        // first for each value.
        auto need = [&](const PlyProperty& p) {
          if (!tokens.next(token))
            throw ZException(fmt::format("PLY {} record {} (line {}) ends before its property {}", element.name, r,
                                         lines.number(), p.name));
        };
        // The message shows at most 32 characters of the token, which keeps it short when the file
        // holds one endless word.
        auto integer = [&](const PlyProperty& p) {
          std::int64_t value = 0;
          if (!parseInteger(token, value))
            throw ZException(fmt::format("PLY {} record {} (line {}): '{}' of {} is no integer", element.name, r,
                                         lines.number(), token.substr(0, 32), p.name));
          return value;
        };
        for (const PlyProperty& p : element.properties) {
          need(p);
          if (!p.list) {
            // A value without a role has been consumed by `need` and is left unparsed.
            if (p.role != PlyRole::Other)
              checkIndex(element, p, integer(p), r);
            continue;
          }
          const std::int64_t count = integer(p);
          checkCorners(element, p, count, r);
          // Ends at the latest when the line runs out of tokens, because `need` throws then. A
          // huge count therefore costs no more than the length of its line. Tokens left over after
          // the last property are ignored.
          for (std::int64_t k = 0; k < count; ++k) {
            need(p);
            if (p.role != PlyRole::Other)
              checkIndex(element, p, integer(p), r);
          }
        }
      }
    }
  }
};

}  // namespace

// Reads the header line by line into a PlyChecker, keeps track of the format, and hands the bytes
// after the end_header line to the walk for text or binary data. Property lines belong to the
// latest element line, so the order of the header lines counts.
void checkPlyFile(std::string_view bytes)
{
  TextLines lines(bytes);
  std::string_view line;
  {
    std::string_view first;
    Tokens magic(line);
    // The conditions depend on their order: the line must be read before `magic` is rebuilt from
    // it, and only then can its first token be taken. "ply" must stand alone on the line.
    if (!lines.next(line) || !(magic = Tokens(line)).next(first) || first != "ply" || !magic.empty())
      throw ZException("Not a PLY file: it does not start with the line \"ply\"");
  }
  PlyChecker checker;
  // -1 means that no format line has been seen, which lets one variable detect both a second line
  // and a missing one.
  int format = -1;  // 0 text, 1 little-endian, 2 big-endian
  bool ended = false;
  // Tests `ended` before it reads, so no line after end_header is consumed. What follows may be
  // binary and must start exactly at the position of `lines`.
  while (!ended && lines.next(line)) {
    Tokens tokens(line);
    std::string_view keyword;
    if (!tokens.next(keyword))
      continue;
    // Builds the exception without throwing it. The callers write the throw themselves, so it is
    // visible that the branch ends there.
    auto fault = [&](std::string_view what) {
      return ZException(fmt::format("PLY header line {}: {}", lines.number(), what));
    };
    std::string_view a, b, c, d;
    if (keyword == "comment" || keyword == "obj_info") {
      continue;
    } else if (keyword == "end_header") {
      ended = true;
    } else if (keyword == "format") {
      // The version after the format name must be present, but its value is not looked at.
      if (format != -1 || !tokens.next(a) || !tokens.next(b) || !tokens.empty())
        throw fault("a second or malformed format line");
      if (a == "ascii")
        format = 0;
      else if (a == "binary_little_endian")
        format = 1;
      else if (a == "binary_big_endian")
        format = 2;
      else
        throw fault(fmt::format("unknown format '{}'", a.substr(0, 32)));
    } else if (keyword == "element") {
      // Read as a signed 64-bit number so that "-1" parses and is then refused as negative, not as
      // a malformed line.
      std::int64_t count = 0;
      if (!tokens.next(a) || !tokens.next(b) || !tokens.empty() || !parseInteger(b, count) || count < 0 ||
          count > std::numeric_limits<std::uint32_t>::max())
        throw fault("an element line is not 'element <name> <count>' with a count of 0 to 4294967295");
      // Names must be unique because the totals for vertices and materials are later picked by
      // name, and a second element would replace the first one's count.
      for (const PlyElement& e : checker.elements)
        if (e.name == a)
          throw fault(fmt::format("a second element {}", a.substr(0, 32)));
      PlyElement element;
      element.name = std::string(a);
      element.count = static_cast<std::uint64_t>(count);
      element.strips = a == "tristrips";
      checker.elements.push_back(std::move(element));
    } else if (keyword == "property") {
      if (checker.elements.empty())
        throw fault("a property before any element");
      // The reference stays valid in this branch because nothing is added to the elements until it
      // ends.
      PlyElement& element = checker.elements.back();
      PlyProperty p;
      if (!tokens.next(a))
        throw fault("a property without a type");
      if (a == "list") {
        // In "property list uchar int vertex_indices" b is the count type, c the entry type and d
        // the name.
        if (!tokens.next(b) || !tokens.next(c) || !tokens.next(d) || !tokens.empty() || !plyType(b, p.countType) ||
            !plyType(c, p.type) || !plyInteger(p.countType))
          throw fault("a list property is not 'property list <integer type> <type> <name>'");
        p.list = true;
        p.name = std::string(d);
      } else {
        if (!plyType(a, p.type) || !tokens.next(b) || !tokens.empty())
          throw fault("a property is not 'property <type> <name>'");
        p.name = std::string(b);
      }
      const bool faces = element.name == "face" || element.strips;
      if (faces && (p.name == "vertex_indices" || p.name == "vertex_index")) {
        // Roles go to integer types alone, on which plyBinaryInteger relies.
        if (!p.list || !plyInteger(p.type))
          throw fault("the vertex indices are not a list of integers");
        p.role = PlyRole::VertexIndices;
      } else if (element.name == "face" && p.name == "material_index") {
        // A single value is required here, so checkIndex sees one material index per face record.
        if (p.list || !plyInteger(p.type))
          throw fault("the material index is not an integer");
        p.role = PlyRole::MaterialIndex;
      } else if (element.name == "vertex" && p.list) {
        throw fault("a list property of the vertices");
      }
      // Must come before the push below, which moves the name out of p.
      for (const PlyProperty& q : element.properties)
        if (q.name == p.name)
          throw fault(fmt::format("a second property {}", p.name.substr(0, 32)));
      element.properties.push_back(std::move(p));
    } else {
      throw fault(fmt::format("unknown keyword '{}'", keyword.substr(0, 32)));
    }
  }
  if (!ended)
    throw ZException("PLY header has no end_header line");
  if (format == -1)
    throw ZException("PLY header has no format line");
  // Done after the whole header is read, so the elements may appear in any order. The totals must
  // be set before a walk starts, since checkIndex compares with them.
  for (const PlyElement& e : checker.elements) {
    if (e.count > 0 && e.properties.empty())
      throw ZException(fmt::format("PLY element {} has {} records and no property", e.name, e.count));
    if (e.name == "vertex")
      checker.numVertices = e.count;
    if (e.name == "material")
      checker.numMaterials = e.count;
  }
  const std::string_view body = bytes.substr(lines.position());
  if (format == 0)
    checker.walkText(body);
  else
    checker.walkBinary(body, format == 2);
}

// ------------------------------------------------------------------------------------------------
// OFF

void checkOffFile(std::string_view bytes)
{
  // Takes the keyword, the counts, then one line per vertex and one line per face. Blank lines are
  // skipped only before the keyword; later on, each line is taken for the record that is due.
  TextLines lines(bytes);
  std::string_view line;
  // The keyword, then the three counts on its line or on the next.
  std::string_view keyword;
  // Lives outside the loop because the counts may follow on the keyword's line: "OFF 8 6 12"
  // leaves " 8 6 12" to be read below.
  Tokens tokens({});
  // If the file has nothing but blank lines, the keyword stays empty and the comparison below
  // refuses it.
  while (lines.next(line)) {
    tokens = Tokens(line);
    if (tokens.next(keyword))
      break;
  }
  if (keyword != "OFF" && keyword != "COFF" && keyword != "NOFF" && keyword != "CNOFF" && keyword != "STOFF" &&
      keyword != "STCOFF" && keyword != "STNOFF" && keyword != "STCNOFF")
    throw ZException("Not an OFF file: it does not start with OFF, COFF, NOFF or CNOFF (and an ST prefix)");
  // Only the very next line is tried, so a blank line between the keyword and the counts is an
  // error.
  if (tokens.empty()) {
    if (!lines.next(line))
      throw ZException("OFF file ends before its counts");
    tokens = Tokens(line);
  }
  std::int64_t counts[3] = {0, 0, 0};
  std::string_view token;
  // The number of edges must be present and in range, though nothing after this uses it.
  for (std::int64_t& count : counts)
    if (!tokens.next(token) || !parseInteger(token, count) || count < 0 ||
        count > std::numeric_limits<std::uint32_t>::max())
      throw ZException(fmt::format("OFF line {}: the counts are not three integers 'vertices faces edges' of 0 to "
                                   "4294967295",
                                   lines.number()));
  if (!tokens.empty())
    throw ZException(fmt::format("OFF line {}: more than three counts", lines.number()));
  const auto numVertices = static_cast<std::uint64_t>(counts[0]);
  const auto numFaces = static_cast<std::uint64_t>(counts[1]);
  // Each count is below 2^32, so their sum fits easily in 64 bits. The bound on lines is the one
  // explained for PLY text: at least two bytes a line, except for the last.
  if (numVertices + numFaces > (lines.remaining() + 1) / 2)
    throw ZException(fmt::format("OFF file announces {} vertices and {} faces, one a line; the {} bytes left hold at "
                                 "most {} lines",
                                 numVertices, numFaces, lines.remaining(), (lines.remaining() + 1) / 2));
  for (std::uint64_t v = 0; v < numVertices; ++v) {
    if (!lines.next(line))
      throw ZException(fmt::format("OFF file ends before vertex {} of {}", v, numVertices));
    Tokens t(line);
    // Only the first three tokens are read. What the longer keywords add to a vertex, such as
    // normals or colours, is ignored.
    for (int k = 0; k < 3; ++k) {
      double value = 0;
      if (!t.next(token) || !parseNumber(token, value))
        throw ZException(fmt::format("OFF line {}: vertex {} is not three numbers", lines.number(), v));
    }
  }
  for (std::uint64_t f = 0; f < numFaces; ++f) {
    if (!lines.next(line))
      throw ZException(fmt::format("OFF file ends before face {} of {}", f, numFaces));
    Tokens t(line);
    std::int64_t corners = 0;
    // The limits apply before the indices are read, so the loop below has a bounded length.
    if (!t.next(token) || !parseInteger(token, corners) || corners < 1 ||
        static_cast<std::uint64_t>(corners) > kMaxMeshFaceCorners)
      throw ZException(fmt::format("OFF line {}: face {} does not start with a corner count of 1 to {}", lines.number(),
                                   f, kMaxMeshFaceCorners));
    for (std::int64_t k = 0; k < corners; ++k) {
      std::int64_t index = 0;
      if (!t.next(token) || !parseInteger(token, index))
        throw ZException(
          fmt::format("OFF line {}: face {} has fewer than {} vertex indices", lines.number(), f, corners));
      // Tokens after the last index, such as a face colour, are not looked at.
      if (index < 0 || static_cast<std::uint64_t>(index) >= numVertices)
        throw ZException(
          fmt::format("OFF line {}: face {} names vertex {} of {}", lines.number(), f, index, numVertices));
    }
  }
}

// ------------------------------------------------------------------------------------------------
// STL

void checkStlFile(std::string_view bytes)
{
  // The importer takes a file for binary when 84 + 50 n equals its size in 32-bit arithmetic, which
  // wraps: the count must then hold in 64 bits too.
  if (bytes.size() >= 84) {
    // The count stands after an 80-byte header, hence the minimum of 84 bytes. It is widened to 64
    // bits so that the products below do not wrap by themselves.
    const std::uint64_t count = loadLittle<std::uint32_t>(bytes.data() + 80);
    // A count of 85899346 gives 4294967384 bytes, which wraps to 88. A file of 88 bytes would then
    // pass for binary in 32-bit arithmetic, and the 64-bit comparison below refuses it.
    const std::uint32_t wrapped = static_cast<std::uint32_t>(count * 50 + 84);
    // The second half covers files above 4 GiB, whose own size is cut to 32 bits for the
    // comparison.
    if (wrapped == bytes.size() || (bytes.size() > std::numeric_limits<std::uint32_t>::max() &&
                                    wrapped == static_cast<std::uint32_t>(bytes.size()))) {
      if (84 + 50 * count != bytes.size())
        throw ZException(fmt::format("Binary STL file announces {} triangles, {} bytes; the file has {}", count,
                                     84 + 50 * count, bytes.size()));
      // The size settles it: the contents of the triangles are not read. A file whose size does
      // not match goes on to the text parser, even if its bytes are binary.
      return;
    }
  }
  // Text: solids of facets of three vertices each.
  TextLines lines(bytes);
  std::string_view line;
  // The path is Outside, InSolid at solid, InFacet at facet, InLoop at outer loop, LoopDone at
  // endloop, back to InSolid at endfacet and Outside at endsolid. Each keyword is accepted in one
  // state only.
  enum State
  {
    Outside,
    InSolid,
    InFacet,
    InLoop,
    LoopDone,
  } state = Outside;
  // The vertices of the current loop, from 0 to 3; set back to 0 by each outer loop.
  int vertices = 0;
  // Tells a text with at least one solid from a file of blank lines, which would otherwise end in
  // the valid state Outside.
  bool anySolid = false;
  while (lines.next(line)) {
    Tokens tokens(line);
    std::string_view keyword, token;
    if (!tokens.next(keyword))
      continue;
    auto fault = [&](std::string_view what) {
      return ZException(fmt::format("STL line {}: {}", lines.number(), what));
    };
    // Reads on in the tokens of the current line, so the numbers must stand on the same line as
    // their keyword.
    auto numbers = [&](int n) {
      for (int k = 0; k < n; ++k) {
        double value = 0;
        if (!tokens.next(token) || !parseNumber(token, value))
          throw fault(fmt::format("{} is not followed by {} numbers", keyword, n));
      }
    };
    if (keyword == "solid") {
      // The name after solid is free text and is not read.
      if (state != Outside)
        throw fault("solid inside a solid");
      state = InSolid;
      anySolid = true;
    } else if (keyword == "endsolid") {
      if (state != InSolid)
        throw fault("endsolid outside a solid or inside a facet");
      state = Outside;
    } else if (keyword == "facet") {
      if (state != InSolid)
        throw fault("facet outside a solid");
      // A facet line may end after its keyword. If anything follows, it must be "normal" and three
      // numbers.
      if (tokens.next(token)) {
        if (token != "normal")
          throw fault("facet not followed by normal");
        numbers(3);
      }
      state = InFacet;
    } else if (keyword == "outer") {
      if (state != InFacet || !tokens.next(token) || token != "loop")
        throw fault("outer loop outside a facet");
      state = InLoop;
      vertices = 0;
    } else if (keyword == "vertex") {
      // Refuses a fourth vertex before the counter moves, so it cannot pass 3.
      if (state != InLoop || vertices == 3)
        throw fault("a vertex outside a loop or a fourth vertex of a facet");
      numbers(3);
      ++vertices;
    } else if (keyword == "endloop") {
      if (state != InLoop || vertices != 3)
        throw fault("a loop of other than three vertices");
      // A state of its own, not a return to InFacet, so a second outer loop in the same facet is
      // refused.
      state = LoopDone;
    } else if (keyword == "endfacet") {
      if (state != LoopDone)
        throw fault("endfacet without its loop");
      state = InSolid;
    } else {
      throw fault(fmt::format("unknown keyword '{}'", keyword.substr(0, 32)));
    }
  }
  if (!anySolid)
    throw ZException("Not an STL file: neither binary (84 + 50 bytes per triangle) nor text starting with solid");
  // The end of the file may stand in for a missing endsolid, but not for the end of a facet.
  if (state != Outside && state != InSolid)
    throw ZException("STL file ends inside a facet");
}

// ------------------------------------------------------------------------------------------------
// OBJ

void checkObjFile(std::string_view bytes)
{
  // Assimp's OBJ parser takes a NUL for the end of its buffer and trims a line past it.
  if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos)
    throw ZException(fmt::format("OBJ file holds a NUL byte at offset {}", nul));
  // Only lines whose keyword is exactly "f" are examined, and only their number of corners is
  // checked.
  TextLines lines(bytes);
  std::string_view line;
  while (lines.next(line)) {
    Tokens tokens(line);
    std::string_view keyword, token;
    if (!tokens.next(keyword) || keyword != "f")
      continue;
    std::uint64_t corners = 0;
    // Throws at the first corner past the limit, so the rest of an oversized line is not scanned.
    while (tokens.next(token))
      if (++corners > kMaxMeshFaceCorners)
        throw ZException(
          fmt::format("OBJ line {}: a face of more than {} corners", lines.number(), kMaxMeshFaceCorners));
    if (corners == 0)
      throw ZException(fmt::format("OBJ line {}: a face without corners", lines.number()));
  }
}

// ------------------------------------------------------------------------------------------------
// glTF

namespace {

using boost::json::value;

// An entry of a glTF collection: an array (2.0) indexed by number, or an object (1.0) keyed by id.
const value* gltfEntry(const value* collection, const value& reference)
{
  // A null result covers each kind of failure: no collection, an index past the end, an unknown
  // id, or a reference of the wrong kind for the collection. The pointer leads into the parsed
  // document and lives as long as that does.
  if (collection == nullptr)
    return nullptr;
  if (collection->is_array() && reference.is_int64()) {
    const std::int64_t i = reference.as_int64();
    const auto& a = collection->as_array();
    return i >= 0 && static_cast<std::uint64_t>(i) < a.size() ? &a[static_cast<std::size_t>(i)] : nullptr;
  }
  // Boost.JSON stores an integer as unsigned only when it is too large for a signed 64-bit one,
  // but both kinds are accepted.
  if (collection->is_array() && reference.is_uint64()) {
    const std::uint64_t i = reference.as_uint64();
    const auto& a = collection->as_array();
    return i < a.size() ? &a[static_cast<std::size_t>(i)] : nullptr;
  }
  if (collection->is_object() && reference.is_string())
    return collection->as_object().if_contains(reference.as_string());
  return nullptr;
}

// A missing collection counts as an empty one. For an object the ids are dropped and f gets the
// values alone; a number or string in its place is an error.
template <class F>
void gltfForEach(const value* collection, F&& f)
{
  if (collection == nullptr)
    return;
  if (collection->is_array()) {
    for (const value& v : collection->as_array())
      f(v);
  } else if (collection->is_object()) {
    for (const auto& kv : collection->as_object())
      f(kv.value());
  } else {
    throw ZException("glTF collection is neither an array nor an object");
  }
}

// Null both when the key is missing and when the value is no object, so callers can chain lookups
// without testing the kind first.
const value* gltfMember(const value& object, std::string_view key)
{
  return object.is_object() ? object.as_object().if_contains(key) : nullptr;
}

// A non-negative integer member (absent: `fallback`), at most 2^53.
std::uint64_t gltfCount(const value& object, std::string_view key, std::uint64_t fallback, std::string_view what)
{
  const value* v = gltfMember(object, key);
  if (v == nullptr)
    return fallback;
  // -1 stays for a string, a boolean or another kind of value and fails the range test below.
  double d = -1;
  if (v->is_int64())
    d = static_cast<double>(v->as_int64());
  else if (v->is_uint64())
    d = static_cast<double>(v->as_uint64());
  else if (v->is_double())
    d = v->as_double();
  // The range test comes first because converting a double outside the range of the integer is
  // undefined; written as a negation, it refuses NaN too. The round trip then rejects fractions:
  // 12.0 is a count, 1.5 is not. Up to 2^53 a double holds each integer exactly.
  if (!(d >= 0 && d <= 9007199254740992.0) || d != static_cast<double>(static_cast<std::uint64_t>(d)))
    throw ZException(fmt::format("glTF {}: {} is not a count", what, key));
  return static_cast<std::uint64_t>(d);
}

// Works from the number of characters and decodes none. Four characters give 3 bytes, and a rest
// of 3 or 2 gives 2 or 1: "TWE=" loses its padding, leaves 3 characters and counts as 2 bytes.
std::uint64_t base64Size(std::string_view data)
{
  while (!data.empty() && data.back() == '=')
    data.remove_suffix(1);
  return data.size() / 4 * 3 + (data.size() % 4 == 3 ? 2 : data.size() % 4 == 2 ? 1 : 0);
}

}  // namespace

// Unwraps a GLB container if there is one, parses the JSON, then checks buffers, views, accessors
// and the references of the primitives. Each stage looks up and measures the one before it again.
// `sideFileSize` gives the size of a file named by a buffer's uri, or nothing when there is no
// such regular file.
void checkGltfFile(std::string_view bytes, const MeshSideFileSize& sideFileSize)
{
  std::string_view json = bytes;
  // The size of the binary part of a GLB file. It stays unset for plain JSON and for a version 2
  // file without such a chunk, and a buffer without a uri is then refused.
  std::optional<std::uint64_t> binaryChunk;
  if (startsWith(bytes, "glTF")) {
    // 20 bytes are what both versions place before the JSON text, so the fixed offsets read below
    // lie inside the file.
    if (bytes.size() < 20)
      throw ZException("GLB file ends inside its header");
    const std::uint32_t version = loadLittle<std::uint32_t>(bytes.data() + 4);
    const std::uint64_t length = loadLittle<std::uint32_t>(bytes.data() + 8);
    if (version != 1 && version != 2)
      throw ZException(fmt::format("GLB version {} (1 or 2 are read)", version));
    // The announced length may be smaller than the file, in which case the bytes after it are left
    // alone. The lower bound of 20 keeps the subtraction of `jsonStart` from wrapping.
    if (length > bytes.size() || length < 20)
      throw ZException(fmt::format("GLB header announces {} bytes; the file has {}", length, bytes.size()));
    const std::uint64_t jsonLength = loadLittle<std::uint32_t>(bytes.data() + 12);
    const std::uint64_t jsonStart = 20;
    if (jsonLength > length - jsonStart)
      throw ZException(fmt::format("GLB content of {} bytes does not fit in {}", jsonLength, length));
    json = bytes.substr(jsonStart, jsonLength);
    if (version == 2) {
      // The chunk after the JSON starts at a multiple of four bytes: a JSON length of 5 is rounded
      // up to 8, so the next chunk is at 28.
      const std::uint64_t next = jsonStart + (jsonLength + 3) / 4 * 4;
      // Fewer than 8 bytes cannot hold a chunk header and mean that there is no binary chunk. The
      // test also keeps the subtraction two lines below from wrapping.
      if (next + 8 <= length) {
        const std::uint64_t binLength = loadLittle<std::uint32_t>(bytes.data() + next);
        if (binLength > length - next - 8)
          throw ZException(fmt::format("GLB binary chunk of {} bytes does not fit in {}", binLength, length));
        binaryChunk = binLength;
      }
    } else {
      // In version 1 all that follows the JSON up to the announced length is the binary part.
      binaryChunk = length - jsonStart - jsonLength;
    }
  }
  boost::json::parse_options options;
  // Deeper nesting is reported through the error code as a failed parse, like any other syntax
  // error.
  options.max_depth = 64;
  boost::system::error_code ec;
  // The lookups below keep pointers into this value, so it must stay unchanged until the function
  // ends.
  const value root = boost::json::parse(json, ec, {}, options);
  if (ec || !root.is_object())
    throw ZException(
      fmt::format("glTF content is no JSON object: {}", ec ? ec.message() : std::string("not an object")));

  // The bytes each buffer holds.
  const value* buffers = gltfMember(root, "buffers");
  const value* views = gltfMember(root, "bufferViews");
  const value* accessors = gltfMember(root, "accessors");
  // Returns the declared length of a buffer after comparing it with the bytes that really stand
  // behind it: the GLB binary part, a base64 uri or a file beside this one.
  auto bufferSize = [&](const value& buffer) {
    const std::uint64_t declared = gltfCount(buffer, "byteLength", 0, "buffer");
    std::uint64_t available = 0;
    const value* uri = gltfMember(buffer, "uri");
    if (uri == nullptr || (uri->is_string() && (uri->as_string() == "data:," || uri->as_string().empty()))) {
      if (!binaryChunk)
        throw ZException("glTF buffer without a uri outside a GLB file");
      available = *binaryChunk;
    } else if (!uri->is_string()) {
      throw ZException("glTF buffer uri is not a string");
    } else {
      const std::string_view text = uri->as_string();
      if (startsWith(text, "data:")) {
        const std::size_t comma = text.find(',');
        // The marker is looked for only before the comma, so data that happen to contain it do not
        // count.
        if (comma == std::string_view::npos || text.substr(0, comma).find(";base64") == std::string_view::npos)
          throw ZException("glTF buffer data uri is not base64");
        available = base64Size(text.substr(comma + 1));
      } else {
        // Asked again each time a view or an accessor leads to this buffer, so the callback may
        // see the same name many times and should answer cheaply and consistently.
        const std::optional<std::uint64_t> size = sideFileSize(std::string(text));
        if (!size)
          throw ZException(fmt::format("glTF buffer file '{}' is not a regular file", text.substr(0, 256)));
        available = *size;
      }
    }
    if (declared > available)
      throw ZException(fmt::format("glTF buffer announces {} bytes and holds {}", declared, available));
    // The declared length is returned, not the available one, so views are held to what the buffer
    // announces even when more bytes exist.
    return declared;
  };
  std::vector<std::uint64_t> sizes;
  gltfForEach(buffers, [&](const value& b) { sizes.push_back(bufferSize(b)); });

  // Returns the length and the stride of a view, after checking that it lies inside its buffer. A
  // stride of 0 means that the view gives none.
  auto viewLength = [&](const value& view) {
    const value* ref = gltfMember(view, "buffer");
    const value* buffer = ref ? gltfEntry(buffers, *ref) : nullptr;
    if (buffer == nullptr)
      throw ZException("glTF buffer view names no buffer");
    const std::uint64_t size = bufferSize(*buffer);
    const std::uint64_t offset = gltfCount(view, "byteOffset", 0, "buffer view");
    const std::uint64_t length = gltfCount(view, "byteLength", 0, "buffer view");
    const std::uint64_t stride = gltfCount(view, "byteStride", 0, "buffer view");
    // The offset is tested first so that the subtraction cannot wrap. In a buffer of 100 bytes, a
    // view of 20 bytes at 90 fails because only 10 are left.
    if (offset > size || length > size - offset)
      throw ZException(
        fmt::format("glTF buffer view of {} bytes at {} outside its buffer of {}", length, offset, size));
    if (stride > 255)
      throw ZException(fmt::format("glTF buffer view stride {} (at most 255)", stride));
    return std::pair(length, stride);
  };
  // Checks the views that no accessor uses as well; the results are dropped.
  gltfForEach(views, [&](const value& v) { viewLength(v); });

  // Tests that `count` elements starting at `offset` fit in the view. It serves plain accessors
  // and both halves of a sparse one.
  auto accessorBytes = [&](const value& accessor, std::uint64_t count, const value* viewRef, std::uint64_t offset,
                           std::uint64_t elementSize, const char* what) {
    // An empty accessor reads nothing, so its view is not even looked up.
    if (count == 0)
      return;
    if (viewRef == nullptr) {
      // Zeros the importer allocates itself: no more than the file could describe.
      if (count > (16 * bytes.size() + 4096) / elementSize)
        throw ZException(fmt::format("glTF {} of {} elements without data", what, count));
      return;
    }
    const value* view = gltfEntry(views, *viewRef);
    if (view == nullptr)
      throw ZException(fmt::format("glTF {} names no buffer view", what));
    const auto [length, viewStride] = viewLength(*view);
    // The view's stride comes first, then one on the accessor itself; neither may be less than the
    // element. Without a stride the elements lie close together.
    const std::uint64_t stride =
      std::max<std::uint64_t>(viewStride != 0 ? viewStride : gltfCount(accessor, "byteStride", 0, what), elementSize);
    // The last element needs its own bytes but not a full stride. Three elements of 12 bytes with
    // stride 16 fit in 44 bytes: (44 - 0 - 12) / 16 is 2, which is count - 1. The earlier
    // conditions must stay in front, because they keep the subtractions in the last one from
    // wrapping.
    if (stride > 255 + elementSize || offset > length || elementSize > length - offset ||
        count - 1 > (length - offset - elementSize) / stride)
      throw ZException(fmt::format("glTF {} of {} elements of {} bytes at {} outside its buffer view of {}", what,
                                   count, elementSize, offset, length));
  };
  // The bytes of one component, or 0 for an unknown code, which the callers turn into an error.
  auto componentSize = [](std::uint64_t type) -> std::uint64_t {
    switch (type) {
      case 5120:
      case 5121:
        return 1;
      case 5122:
      case 5123:
        return 2;
      case 5125:
      case 5126:
        return 4;
      default:
        return 0;
    }
  };
  auto checkAccessor = [&](const value& accessor) {
    const std::uint64_t count = gltfCount(accessor, "count", 0, "accessor");
    const std::uint64_t component = componentSize(gltfCount(accessor, "componentType", 0, "accessor"));
    const value* type = gltfMember(accessor, "type");
    static constexpr std::pair<std::string_view, std::uint64_t> kTypes[] = {
      {"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}, {"MAT2", 4}, {"MAT3", 9}, {"MAT4", 16}};
    // Stays 0 for a missing type, one that is no string, or a name outside the table, and is
    // refused below.
    std::uint64_t components = 0;
    if (type != nullptr && type->is_string())
      for (const auto& [name, n] : kTypes)
        if (type->as_string() == name)
          components = n;
    if (component == 0 || components == 0)
      throw ZException("glTF accessor of an unknown component type or type");
    if (count > std::numeric_limits<std::uint32_t>::max())
      throw ZException(fmt::format("glTF accessor of {} elements", count));
    accessorBytes(accessor, count, gltfMember(accessor, "bufferView"), gltfCount(accessor, "byteOffset", 0, "accessor"),
                  component * components, "accessor");
    // A sparse accessor is checked in addition to its base data: n indices and n replacement
    // values, each in a view of its own.
    if (const value* sparse = gltfMember(accessor, "sparse")) {
      const std::uint64_t n = gltfCount(*sparse, "count", 0, "sparse accessor");
      if (n > count)
        throw ZException(fmt::format("glTF sparse accessor of {} of {} elements", n, count));
      const value* indices = gltfMember(*sparse, "indices");
      const value* values = gltfMember(*sparse, "values");
      if (indices == nullptr || values == nullptr)
        throw ZException("glTF sparse accessor without indices or values");
      const std::uint64_t indexSize = componentSize(gltfCount(*indices, "componentType", 0, "sparse indices"));
      if (indexSize == 0)
        throw ZException("glTF sparse indices of an unknown component type");
      const value* indexView = gltfMember(*indices, "bufferView");
      const value* valueView = gltfMember(*values, "bufferView");
      // Must be refused here, because accessorBytes takes a missing view to mean data made of
      // zeros.
      if (indexView == nullptr || valueView == nullptr)
        throw ZException("glTF sparse accessor without a buffer view");
      accessorBytes(*indices, n, indexView, gltfCount(*indices, "byteOffset", 0, "sparse indices"), indexSize,
                    "sparse indices");
      // The replacement values have the element size of the accessor itself: ten VEC3 of 4-byte
      // components need 120 bytes.
      accessorBytes(*values, n, valueView, gltfCount(*values, "byteOffset", 0, "sparse values"), component * components,
                    "sparse values");
    }
  };
  gltfForEach(accessors, checkAccessor);

  // Every accessor a primitive names exists.
  gltfForEach(gltfMember(root, "meshes"), [&](const value& mesh) {
    gltfForEach(gltfMember(mesh, "primitives"), [&](const value& primitive) {
      auto named = [&](const value& ref) {
        if (gltfEntry(accessors, ref) == nullptr)
          throw ZException("glTF primitive names no accessor");
      };
      // A primitive without a mode counts as mode 4, so it passes both special cases below.
      const std::uint64_t mode = gltfCount(primitive, "mode", 4, "primitive");
      const value* indices = gltfMember(primitive, "indices");
      if (indices != nullptr) {
        named(*indices);
        // Assimp closes an indexed line loop with the first line it kept, and dereferences a null
        // one when every pair names a missing vertex; a loop gives no triangle either way.
        if (mode == 2)
          throw ZException("glTF line loop with indices (not read: a mesh holds triangles)");
      }
      const value* attributes = gltfMember(primitive, "attributes");
      if (attributes != nullptr && attributes->is_object())
        for (const auto& kv : attributes->as_object())
          named(kv.value());
      // Assimp makes count - 2 triangles of a strip or a fan, in unsigned arithmetic: fewer than
      // three corners would ask for four billion faces.
      const value* corners = indices != nullptr ? indices : attributes ? gltfMember(*attributes, "POSITION") : nullptr;
      // The reference found here is either the indices or the POSITION attribute, and `named` has
      // accepted both by now. The lookup on the next line can therefore be dereferenced; these
      // checks must keep their order.
      if ((mode == 5 || mode == 6) && corners != nullptr) {
        const std::uint64_t count = gltfCount(*gltfEntry(accessors, *corners), "count", 0, "accessor");
        if (count < 3)
          throw ZException(fmt::format("glTF triangle {} of {} corners", mode == 5 ? "strip" : "fan", count));
      }
      // Each morph target maps names to accessors just as the attributes do. A target that is no
      // object names none and is passed over.
      if (const value* targets = gltfMember(primitive, "targets"))
        gltfForEach(targets, [&](const value& target) {
          if (target.is_object())
            for (const auto& kv : target.as_object())
              named(kv.value());
        });
    });
  });
}

// ------------------------------------------------------------------------------------------------
// VTK XML poly data

namespace {

// The tags of an XML text, one at a time, with the text between them; comments and processing
// instructions are skipped. Enough for the files VTK writes; document type declarations and
// character data sections are refused.
class XmlTags
{
public:
  // Keeps a view of the text. The names, values and texts of the tags point into it, so it must
  // outlive them.
  explicit XmlTags(std::string_view text)
    : m_text(text)
  {
  }

  struct Tag
  {
    std::string_view name;
    // In the order of the file and without decoding entities. When a key appears twice,
    // `attribute` gives the first value.
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    bool closing = false;
    bool empty = false;     // <a/>
    std::string_view text;  // the text before this tag
    std::size_t end = 0;    // the offset after the tag
    // Gives an empty view for a missing key as well as for an empty value; `has` tells the two
    // apart.
    std::string_view attribute(std::string_view key) const
    {
      for (const auto& [k, v] : attributes)
        if (k == key)
          return v;
      return {};
    }
    bool has(std::string_view key) const
    {
      for (const auto& a : attributes)
        if (a.first == key)
          return true;
      return false;
    }
  };

  // Returns false once no "<" is left, and any text after the last tag is then not reported.
  // Malformed markup throws. Whether closing tags match the open ones is left to the caller.
  bool next(Tag& tag)
  {
    for (;;) {
      const std::size_t open = m_text.find('<', m_pos);
      if (open == std::string_view::npos)
        return false;
      const std::string_view text = m_text.substr(m_pos, open - m_pos);
      std::string_view rest = m_text.substr(open);
      // Must come before the test for "<!" below, which would otherwise refuse comments as
      // declarations.
      if (startsWith(rest, "<?") || startsWith(rest, "<!--")) {
        const std::size_t close = m_text.find(startsWith(rest, "<?") ? "?>" : "-->", open);
        if (close == std::string_view::npos)
          throw ZException("XML ends inside a comment or processing instruction");
        m_pos = close + 2;
        continue;
      }
      if (startsWith(rest, "<!"))
        throw ZException("XML with a document type or character data section");
      // Callers reuse one Tag, so the attributes and flags of the previous one must be cleared.
      tag = Tag();
      tag.text = text;
      std::size_t p = open + 1;
      if (p < m_text.size() && m_text[p] == '/') {
        tag.closing = true;
        ++p;
      }
      // The slash is among the stop characters, so that "<a/>" gives the name "a".
      const std::size_t nameEnd = m_text.find_first_of(" \t\r\n/>", p);
      if (nameEnd == std::string_view::npos || nameEnd == p)
        throw ZException("XML ends inside a tag or has a tag without a name");
      tag.name = m_text.substr(p, nameEnd - p);
      p = nameEnd;
      for (;;) {
        p = m_text.find_first_not_of(" \t\r\n", p);
        if (p == std::string_view::npos)
          throw ZException("XML ends inside a tag");
        if (m_text[p] == '>') {
          ++p;
          break;
        }
        if (m_text[p] == '/') {
          if (p + 1 >= m_text.size() || m_text[p + 1] != '>')
            throw ZException("XML tag with a stray /");
          tag.empty = true;
          p += 2;
          break;
        }
        // The key is whatever stands before the equals sign, trimmed, so `a = "1"` gives the key
        // "a" and the value "1".
        const std::size_t eq = m_text.find('=', p);
        if (eq == std::string_view::npos || eq + 1 >= m_text.size())
          throw ZException("XML attribute without a value");
        const std::string_view key = trim(m_text.substr(p, eq - p));
        std::size_t q = m_text.find_first_not_of(" \t\r\n", eq + 1);
        if (q == std::string_view::npos || (m_text[q] != '"' && m_text[q] != '\''))
          throw ZException("XML attribute value without quotes");
        // Looks for the same quote that opened the value, so the other kind may occur inside it. A
        // ">" inside quotes does not end the tag either.
        const std::size_t close = m_text.find(m_text[q], q + 1);
        if (close == std::string_view::npos)
          throw ZException("XML ends inside an attribute value");
        tag.attributes.emplace_back(key, m_text.substr(q + 1, close - q - 1));
        p = close + 1;
      }
      tag.end = p;
      m_pos = p;
      return true;
    }
  }

private:
  // The search for the last character cannot fail, because the first search has found one.
  static std::string_view trim(std::string_view s)
  {
    const std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos)
      return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The 6-bit value of a base64 character, or -1 for anything else. Padding gives -1 too, but
// `decode` deals with it before it asks.
int base64Value(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// The data of one array: raw bytes, or base64 text (whitespace ignored).
class ArrayData
{
public:
  ArrayData(std::string_view data, bool base64)
    : m_data(data)
    , m_base64(base64)
  {
  }
  // The decoded bytes. Base64 text may be several encoded pieces, each ending in its padding.
  std::uint64_t size() const
  {
    // For base64 the text is decoded once just to count, without storing the bytes, so each call
    // costs time in proportion to the text.
    if (!m_base64)
      return m_data.size();
    std::uint64_t n = 0;
    decode(std::numeric_limits<std::uint64_t>::max(), [&n](char) { ++n; });
    return n;
  }
  // The first n bytes (fewer when the data end first).
  std::string prefix(std::size_t n) const
  {
    // substr cuts n to the data that exist, so a short result tells the caller that the data ended
    // early.
    if (!m_base64)
      return std::string(m_data.substr(0, n));
    std::string out;
    decode(n, [&out](char c) { out.push_back(c); });
    return out;
  }

private:
  // Hands the decoded bytes to `put` one by one and stops after `limit` of them, so a short prefix
  // of a long text is cheap to get.
  template <class F>
  void decode(std::uint64_t limit, F&& put) const
  {
    std::uint64_t produced = 0;
    std::uint32_t bits = 0;
    int count = 0;
    // Takes bytes from the top of a 24-bit group. "TWFu" gathers 0x4D616E, which comes out as 4D,
    // 61, 6E. A shorter group must first be shifted up to 24 bits.
    auto emit = [&](int bytes) {
      for (int k = 0; k < bytes && produced < limit; ++k, ++produced)
        put(static_cast<char>((bits >> (8 * (2 - k))) & 0xff));
    };
    for (const char c : m_data) {
      if (produced >= limit)
        return;
      // Decoding goes on after the padding, since a header and its data may be encoded separately
      // and joined. The second character of "==" finds a count of 0 and does nothing.
      if (c == '=') {
        // A piece ends: 2 or 3 characters give 1 or 2 bytes.
        if (count >= 2) {
          bits <<= 6 * (4 - count);
          emit(count - 1);
        }
        bits = 0;
        count = 0;
        continue;
      }
      const int v = base64Value(c);
      // Characters outside the alphabet, line breaks and indentation among them, are dropped and
      // do not break up a group.
      if (v < 0)
        continue;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      if (++count == 4) {
        emit(3);
        bits = 0;
        count = 0;
      }
    }
    // The end of the text closes a group without padding in the same way. A single leftover
    // character holds only 6 bits and gives no byte.
    if (count >= 2) {
      bits <<= 6 * (4 - count);
      emit(count - 1);
    }
  }

  std::string_view m_data;
  bool m_base64;
};

std::uint64_t vtkTypeSize(std::string_view type)
{
  // clang-format off
  static constexpr std::pair<std::string_view, std::uint64_t> kTypes[] = {
    {"Int8", 1}, {"UInt8", 1}, {"Int16", 2}, {"UInt16", 2}, {"Int32", 4}, {"UInt32", 4}, {"Int64", 8},
    {"UInt64", 8}, {"Float32", 4}, {"Float64", 8}};
  // clang-format on
  for (const auto& [name, size] : kTypes)
    if (name == type)
      return size;
  // 0 marks a type that is not read; the caller refuses it, so the value never serves as a size.
  return 0;
}

// The fallback is for a missing attribute only and is not compared with the maximum. An attribute
// that is present but empty is an error.
std::uint64_t vtkCount(const XmlTags::Tag& tag, std::string_view key, std::uint64_t fallback, std::uint64_t max)
{
  if (!tag.has(key))
    return fallback;
  std::int64_t v = 0;
  const std::string_view text = tag.attribute(key);
  if (!parseInteger(text, v) || v < 0 || static_cast<std::uint64_t>(v) > max)
    throw ZException(
      fmt::format("VTK file: {} {}=\"{}\" is not a count of 0 to {}", tag.name, key, text.substr(0, 32), max));
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Goes through the tags once with a stack of the open names. A DataArray start tag only records
// what is expected; its data are checked when the next tag arrives, because they are the text
// before that tag. The appended data are cut off first, since raw bytes could look like markup.
void checkVtpFile(std::string_view bytes)
{
  // Nothing is larger than what the file's bytes could hold once inflated.
  const std::uint64_t maxCount = 1032 * bytes.size() + 1024;
  std::string_view xml = bytes;
  std::string_view appended;
  bool hasAppended = false;
  bool appendedBase64 = false;
  if (const std::size_t at = bytes.find("<AppendedData"); at != std::string_view::npos) {
    const std::size_t tagEnd = bytes.find('>', at);
    if (tagEnd == std::string_view::npos)
      throw ZException("VTK file ends inside its AppendedData tag");
    // The data start after this mark, and the offsets of the arrays are counted from there.
    const std::size_t mark = bytes.find('_', tagEnd);
    if (mark == std::string_view::npos)
      throw ZException("VTK file's AppendedData has no '_' before its data");
    XmlTags tagOnly(bytes.substr(at, tagEnd + 1 - at));
    XmlTags::Tag t;
    if (!tagOnly.next(t))
      throw ZException("VTK file with a malformed AppendedData tag");
    const std::string_view encoding = t.attribute("encoding");
    if (encoding != "raw" && encoding != "base64")
      throw ZException(
        fmt::format("VTK file's appended data encoding '{}' (raw or base64 are read)", encoding.substr(0, 32)));
    appendedBase64 = encoding == "base64";
    appended = bytes.substr(mark + 1);
    hasAppended = true;
    // The XML ends before the appended data, so the tags that enclose them are never closed here.
    // That is why the stack is not required to be empty at the end.
    xml = bytes.substr(0, at);
  }

  XmlTags tags(xml);
  XmlTags::Tag tag;
  std::vector<std::string> stack;
  // The width in bytes of each number in the header of a data array: 4, or 8 when the file says
  // UInt64.
  std::uint64_t headerSize = 4;
  bool bigEndian = false;
  int compressor = 0;  // 0 none, 1 zlib, 2 lz4
  bool sawFile = false;
  // These counts belong to the Piece read last. They are overwritten by the next one, so an array
  // must be measured while its own Piece is current.
  std::uint64_t numPoints = 0, numCells = 0;
  std::uint64_t cells[4] = {0, 0, 0, 0};  // Verts, Lines, Strips, Polys
  // Reads the k-th number of a data header in the file's byte order, most significant byte first.
  // The little-endian bytes 10 01 00 00 give 272. The header must hold at least k + 1 numbers.
  auto headerWord = [&](const std::string& header, std::size_t k) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < headerSize; ++b) {
      const auto byte = static_cast<unsigned char>(header[k * headerSize + (bigEndian ? b : headerSize - 1 - b)]);
      v = (v << 8) | byte;
    }
    return v;
  };

  // The DataArray open at the moment, awaiting its text.
  struct Pending
  {
    std::uint64_t expected = 0;  // values (tuples x components), or ~0 when any count fits
    std::uint64_t valueSize = 0;
    std::string format;
    // Counted in the characters of the file, so for base64 it is applied before decoding.
    std::uint64_t offset = 0;
  };
  std::optional<Pending> pending;

  // Finds out from the array's header how many bytes it decodes to, compares that with the data
  // present, and last with the number of values expected. Nothing is inflated.
  auto checkData = [&](const Pending& p, const ArrayData& data) {
    const std::uint64_t available = data.size();
    std::uint64_t total = 0;  // the decoded bytes the header announces
    if (compressor == 0) {
      const std::string header = data.prefix(headerSize);
      if (header.size() < headerSize)
        throw ZException("VTK data array ends before its header");
      total = headerWord(header, 0);
      // The subtraction cannot wrap, because a full header has just been read from the same data.
      if (total > available - headerSize)
        throw ZException(fmt::format("VTK data array announces {} bytes and holds {}", total, available - headerSize));
    } else {
      const std::string first = data.prefix(3 * headerSize);
      if (first.size() < 3 * headerSize)
        throw ZException("VTK compressed data array ends before its header");
      // Three numbers lead: the number of blocks, the size of a block and that of the last one;
      // the compressed size of each block follows. Three blocks of 32768 with a last one of 1000
      // decode to 66536 bytes.
      const std::uint64_t blocks = headerWord(first, 0);
      const std::uint64_t blockSize = headerWord(first, 1);
      const std::uint64_t lastSize = headerWord(first, 2);
      // The reader inflates every block into a buffer of the block size, the last one too.
      if (blocks > 0 && (blockSize == 0 || lastSize > blockSize))
        throw ZException(
          fmt::format("VTK compression header: a last block of {} bytes in blocks of {}", lastSize, blockSize));
      // Each block needs a number of its own in the header. The test also keeps the product and
      // the prefix requested below within the size of the data.
      if (blocks > available / headerSize)
        throw ZException(fmt::format("VTK compression header announces {} blocks in {} bytes", blocks, available));
      const std::string header = data.prefix((3 + blocks) * headerSize);
      if (header.size() < (3 + blocks) * headerSize)
        throw ZException("VTK compressed data array ends inside its block sizes");
      // Deflate expands at most about 1032 to 1 and LZ4 stays below 256 to 1. The 64 bytes added
      // below give some room to very small blocks.
      const std::uint64_t ratio = compressor == 1 ? 1032 : 256;
      std::uint64_t compressedTotal = 0;
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t compressed = headerWord(header, 3 + b);
        // A last size of 0 means that the last block is a full one.
        const std::uint64_t size = b + 1 == blocks && lastSize != 0 ? lastSize : blockSize;
        // The compressed size is compared with the data first, which keeps its product with the
        // ratio small.
        if (compressed > available || size > ratio * compressed + 64)
          throw ZException(
            fmt::format("VTK compressed block {} of {} bytes from {} compressed bytes", b, size, compressed));
        compressedTotal += compressed;
        total += size;
      }
      if (compressedTotal > available)
        throw ZException(fmt::format("VTK compressed blocks of {} bytes in {}", compressedTotal, available));
      // Since the reader's buffer has the block size, that size may not go far beyond the decoded
      // total; up to 65536 bytes are allowed for small arrays.
      if (blocks > 0 && blockSize > std::max<std::uint64_t>(total, 1 << 16))
        throw ZException(fmt::format("VTK compression block size {} for {} bytes", blockSize, total));
    }
    // More bytes than expected are accepted, fewer are not. The product cannot wrap, since the
    // DataArray branch limits it to `maxCount`.
    if (p.expected != ~std::uint64_t(0) && total < p.expected * p.valueSize)
      throw ZException(
        fmt::format("VTK data array of {} values of {} bytes holds {} bytes", p.expected, p.valueSize, total));
  };

  auto checkAppended = [&](const Pending& p) {
    if (p.offset > appended.size())
      throw ZException(fmt::format("VTK data array at offset {} of {} appended bytes", p.offset, appended.size()));
    checkData(p, ArrayData(appended.substr(p.offset), appendedBase64));
  };

  while (tags.next(tag)) {
    // A data array's data are the text before its first inner tag (information keys) or its end.
    if (pending) {
      // Copied and cleared before the tag is handled, because this same tag may open the next
      // DataArray.
      const Pending p = *pending;
      pending.reset();
      if (p.format == "ascii") {
        std::uint64_t values = 0;
        Tokens words(tag.text);
        std::string_view w;
        // Stops as soon as enough words are found; they are counted and not parsed as numbers.
        while (values < p.expected && words.next(w))
          ++values;
        if (p.expected != ~std::uint64_t(0) && values < p.expected)
          throw ZException(fmt::format("VTK text data array of {} values holds {}", p.expected, values));
      } else if (p.format == "binary") {
        // Data inside the XML are base64 whatever the encoding of the appended data.
        checkData(p, ArrayData(tag.text, true));
      } else {
        checkAppended(p);
      }
    }
    if (tag.closing) {
      // Closing tags must mirror the open ones exactly, because `parent` below decides how an
      // array is measured.
      if (stack.empty() || stack.back() != tag.name)
        throw ZException(fmt::format("VTK file: </{}> closes no open tag", tag.name.substr(0, 32)));
      stack.pop_back();
      continue;
    }
    // A view of the string on the stack, so it must not be used after the push at the end of the
    // loop.
    const std::string_view parent = stack.empty() ? std::string_view() : std::string_view(stack.back());
    if (tag.name == "VTKFile") {
      if (!stack.empty() || sawFile)
        throw ZException("VTK file with a nested or second VTKFile");
      sawFile = true;
      if (tag.attribute("type") != "PolyData")
        throw ZException(fmt::format("VTK file of type '{}' (PolyData is read)", tag.attribute("type").substr(0, 32)));
      const std::string_view order = tag.attribute("byte_order");
      // The byte order has no default: a missing attribute is refused like an unknown one, since
      // each data header depends on it.
      if (order != "LittleEndian" && order != "BigEndian")
        throw ZException(fmt::format("VTK file byte order '{}'", order.substr(0, 32)));
      bigEndian = order == "BigEndian";
      const std::string_view header = tag.attribute("header_type");
      if (header == "UInt64")
        headerSize = 8;
      else if (!header.empty() && header != "UInt32")
        throw ZException(fmt::format("VTK file header type '{}'", header.substr(0, 32)));
      const std::string_view c = tag.attribute("compressor");
      if (c == "vtkZLibDataCompressor")
        compressor = 1;
      else if (c == "vtkLZ4DataCompressor")
        compressor = 2;
      else if (!c.empty())
        throw ZException(fmt::format("VTK file compressor '{}' (zlib and LZ4 are read)", c.substr(0, 64)));
    } else if (!sawFile) {
      throw ZException("Not a VTK XML file: no VTKFile tag first");
    } else if (parent == "DataArray" || parent == "InformationKey" || parent == "Value") {
      // Information keys of an array.
    } else if (tag.name == "Piece") {
      numPoints = vtkCount(tag, "NumberOfPoints", 0, maxCount);
      const char* keys[4] = {"NumberOfVerts", "NumberOfLines", "NumberOfStrips", "NumberOfPolys"};
      numCells = 0;
      // The total of the four kinds is what an array under CellData must cover.
      for (int k = 0; k < 4; ++k) {
        cells[k] = vtkCount(tag, keys[k], 0, maxCount);
        numCells += cells[k];
      }
    } else if (tag.name == "DataArray") {
      Pending p;
      p.valueSize = vtkTypeSize(tag.attribute("type"));
      if (p.valueSize == 0)
        throw ZException(fmt::format("VTK data array of type '{}'", tag.attribute("type").substr(0, 32)));
      const std::uint64_t components = vtkCount(tag, "NumberOfComponents", 1, 1024);
      if (components == 0)
        throw ZException("VTK data array of 0 components");
      // All bits set means that the number of tuples is unknown. It stays so for connectivity
      // arrays unless they state their own number.
      std::uint64_t tuples = ~std::uint64_t(0);
      if (parent == "Points" || parent == "PointData")
        tuples = numPoints;
      else if (parent == "CellData")
        tuples = numCells;
      else if (tag.attribute("Name") == "offsets") {
        // The offsets array of a section has one entry per cell of that section, so its length
        // follows from the matching count of the Piece.
        const int k = parent == "Verts"    ? 0
                      : parent == "Lines"  ? 1
                      : parent == "Strips" ? 2
                      : parent == "Polys"  ? 3
                                           : -1;
        if (k >= 0)
          tuples = cells[k];
      }
      if (tag.has("NumberOfTuples")) {
        const std::uint64_t n = vtkCount(tag, "NumberOfTuples", 0, maxCount);
        // An array may announce more tuples than the Piece implies but cannot lower the
        // requirement: with 100 points, a NumberOfTuples of 40 still demands 100.
        tuples = tuples == ~std::uint64_t(0) ? n : std::max(tuples, n);
      }
      if (tuples != ~std::uint64_t(0)) {
        // The division in the first test keeps the product in the second from wrapping. 100 points
        // of 3 components of 4 bytes amount to 300 values, or 1200 bytes.
        if (tuples > maxCount / components || tuples * components > maxCount / p.valueSize)
          throw ZException(fmt::format("VTK data array of {} tuples of {} components in a file of {} bytes", tuples,
                                       components, bytes.size()));
        p.expected = tuples * components;
      } else {
        p.expected = ~std::uint64_t(0);
      }
      p.format = std::string(tag.attribute("format"));
      if (p.format != "ascii" && p.format != "binary" && p.format != "appended")
        throw ZException(fmt::format("VTK data array format '{}'", p.format.substr(0, 32)));
      if (p.format == "appended") {
        if (!hasAppended)
          throw ZException("VTK appended data array without AppendedData");
        p.offset = vtkCount(tag, "offset", 0, std::numeric_limits<std::int64_t>::max());
      }
      // An open tag has its data still to come. A self-closing one has no text, so appended data
      // are checked at once, and other formats pass only when no value is required or the number
      // is unknown.
      if (!tag.empty)
        pending = p;
      else if (p.format == "appended")
        checkAppended(p);
      else if (p.expected != 0 && p.expected != ~std::uint64_t(0))
        throw ZException("VTK data array without data");
    }
    // Self-closing tags have no closing tag to take them off again, so they are not pushed.
    if (!tag.empty)
      stack.emplace_back(tag.name);
  }
  if (!sawFile)
    throw ZException("Not a VTK XML file: no VTKFile tag");
}

// ------------------------------------------------------------------------------------------------

void checkAssimpInput(std::string_view extension, std::string_view bytes, const MeshSideFileSize& sideFileSize)
{
  // The extension is compared as it is, in lower case and without a dot, so the caller must bring
  // it into that form. An extension not listed returns without a check.
  if (extension == "ply")
    checkPlyFile(bytes);
  else if (extension == "off")
    checkOffFile(bytes);
  else if (extension == "stl")
    checkStlFile(bytes);
  else if (extension == "obj")
    checkObjFile(bytes);
  else if (extension == "gltf" || extension == "glb")
    checkGltfFile(bytes, sideFileSize);
  else if (extension == "assbin")
    // Its importer trusts every length in the file (a string's length overruns a buffer on the
    // stack); no check short of reading the whole dump ourselves would make that safe.
    throw ZException("Assimp dumps (.assbin) are not read: their importer trusts every length in the file");
}

}  // namespace vorn
