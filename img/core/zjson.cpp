// Boost.JSON is used header-only: this is the one translation unit that compiles its sources.
#include <boost/json/src.hpp>

#include "img/core/zjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <ostream>

#include <boost/json/detail/format.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <QFile>
#include <QString>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"

namespace vorn {

namespace {

class JsonErrorCategory final : public boost::system::error_category
{
public:
  const char* name() const noexcept override { return "vorn.json"; }
  std::string message(int ev) const override
  {
    // An error code can carry a number that is no JsonError enumerator; such a value falls out of
    // the switch to the text below it.
    switch (static_cast<JsonError>(ev)) {
      case JsonError::outOfRange:
        return "out of range";
      case JsonError::sizeMismatch:
        return "source composite size does not match target size";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& jsonErrorCategory() noexcept
{
  // Error codes point to their category instead of copying it, so there must be one lasting
  // object; the local static is built on first use, safely across threads.
  static const JsonErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(JsonError e) noexcept
{
  // Through this a JsonError can be passed where an error_code is expected, as jsonAt and the
  // sized jsonArray do.
  return {static_cast<int>(e), jsonErrorCategory()};
}

namespace {

// An error_code keeps only a pointer to its location, and the caller's location is a temporary: keep one
// lasting copy per call site (their number is bounded by the code), so codes never point to a dead object.
const boost::source_location* lastingLocation(const boost::source_location& loc)
{
  using Key = std::tuple<std::string, std::uint_least32_t, std::uint_least32_t>;
  // The map is shared by all threads, so the lookup and the insertion happen under the lock.
  static std::mutex mutex;
  static std::map<Key, boost::source_location> known;
  const std::lock_guard lock(mutex);
  // A std::map never moves its nodes, so the returned address stays valid while other call sites
  // are added. try_emplace leaves an entry that is already there untouched, so codes made earlier
  // keep their location.
  return &known.try_emplace(Key{loc.file_name(), loc.line(), loc.column()}, loc).first->second;
}

}  // namespace

ZJsonReadError::ZJsonReadError(const boost::system::error_code& ec, std::string message)
  : boost::system::system_error(ec)
  , m_message(std::move(message))
{
}

void throwJsonError(const boost::system::error_code& ec, const boost::source_location& loc)
{
  // The location goes into the code, so what() shows it as Boost's own failures do.
  const boost::system::error_code located(ec.value(), ec.category(), lastingLocation(loc));
  boost::throw_exception(boost::system::system_error(located), loc);
}

namespace {

// The pointer of an if_*() accessor, or the code's failure when the value has another kind.
template <class T>
const T& required(const T* p, boost::json::error missing, const boost::source_location& loc)
{
  if (!p)
    throwJsonError(missing, loc);
  return *p;
}

}  // namespace

// The result refers into jv, which must outlive it; the same holds for the other accessors that
// return a reference or a view.
const boost::json::object& jsonObject(const boost::json::value& jv, const boost::source_location& loc)
{
  return required(jv.if_object(), boost::json::error::not_object, loc);
}

const boost::json::value& jsonAt(const boost::json::object& obj, std::string_view key,
                                 const boost::source_location& loc)
{
  const auto* found = obj.if_contains(key);
  if (!found)
    throwJsonError(JsonError::outOfRange, loc);
  return *found;
}

const boost::json::array& jsonArray(const boost::json::value& jv, const boost::source_location& loc)
{
  return required(jv.if_array(), boost::json::error::not_array, loc);
}

// The kind is checked before the size, so a value that is no array reports not_array and never a
// size mismatch.
const boost::json::array& jsonArray(const boost::json::value& jv, std::size_t size, const boost::source_location& loc)
{
  const auto& arr = jsonArray(jv, loc);
  if (arr.size() != size)
    throwJsonError(JsonError::sizeMismatch, loc);
  return arr;
}

std::string_view jsonString(const boost::json::value& jv, const boost::source_location& loc)
{
  const auto& s = required(jv.if_string(), boost::json::error::not_string, loc);
  return {s.data(), s.size()};
}

bool jsonBool(const boost::json::value& jv, const boost::source_location& loc)
{
  return required(jv.if_bool(), boost::json::error::not_bool, loc);
}

// Null reads as NaN, the reverse of what appendJsonDouble writes. Integers are converted, so 3
// gives 3.0; a string or another kind that is no number throws.
double jsonDouble(const boost::json::value& jv, const boost::source_location& loc)
{
  if (jv.is_null())
    return std::numeric_limits<double>::quiet_NaN();
  boost::system::error_code ec;
  const double d = jv.to_number<double>(ec);
  if (ec.failed())
    throwJsonError(ec, loc);
  return d;
}

// Elements follow the rules of jsonDouble: [1, null] gives 1.0 and NaN, and an element that is no
// number throws with the caller's location.
std::vector<double> jsonDoubles(const boost::json::value& jv, const boost::source_location& loc)
{
  const auto& arr = jsonArray(jv, loc);
  std::vector<double> result;
  result.reserve(arr.size());
  for (const auto& element : arr)
    result.push_back(jsonDouble(element, loc));
  return result;
}

void appendJsonDouble(std::string& out, double d)
{
  if (std::isnan(d)) {
    out += "null";
  } else if (std::isinf(d)) {
    // Beyond the double range, so every JSON reader takes it for an infinity.
    out += d < 0 ? "-1e99999" : "1e99999";
  } else {
    // Boost's serializer's own formatter, so finite doubles read exactly as its text.
    char buf[boost::json::detail::max_number_chars + 1];
    out.append(buf, boost::json::detail::format_double(buf, d));
  }
}

namespace {

// Unescaped stretches are copied in one piece instead of byte by byte. The text must already be
// known to be UTF-8, because nothing is checked here.
void appendEscaped(std::string& out, std::string_view s)
{
  // The escapes of Boost's serializer: quote, backslash and the control characters; other bytes
  // (UTF-8 sequences included) are copied unchanged.
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the stretch that is not yet in out; the bytes from run to i need no escape.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    char escape = 0;
    switch (ch) {
      case '"':
        escape = '"';
        break;
      case '\\':
        escape = '\\';
        break;
      case '\b':
        escape = 'b';
        break;
      case '\t':
        escape = 't';
        break;
      case '\n':
        escape = 'n';
        break;
      case '\f':
        escape = 'f';
        break;
      case '\r':
        escape = 'r';
        break;
      default:
        if (ch < 0x20)
          escape = 'u';
    }
    if (!escape)
      continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      out += "00";
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  // The stretch after the last escape, or the whole text when nothing was escaped.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

namespace {

// An empty holder means the text lies under no key, as at the top level; the shorter message is
// then used.
[[noreturn]] void failUtf8(std::string_view what, std::string_view holder)
{
  throw ZException(holder.empty()
                     ? fmt::format("Can not write JSON: {} is not valid UTF-8", what)
                     : fmt::format("Can not write JSON: {} of key \"{}\" is not valid UTF-8", what, holder));
}

// Every string and key of jv is UTF-8, else ZException naming the key that holds the string (the
// reader refuses any other text, so no text is written that cannot be read back).
void checkUtf8(const boost::json::value& jv, std::string_view key)
{
  if (const auto* text = jv.if_string()) {
    if (!isValidUtf8(*text))
      failUtf8("the string", key);
  } else if (const auto* arr = jv.if_array()) {
    // Elements have no name of their own, so they are reported under the key of the array: a bad
    // string in {"a": [...]} names "a".
    for (const auto& element : *arr)
      checkUtf8(element, key);
  } else if (const auto* obj = jv.if_object()) {
    for (const auto& kv : *obj) {
      // A key is checked before it is passed down as the holder, so the messages built further in
      // quote valid UTF-8. A bad key is itself reported under the key of the object around it.
      if (!isValidUtf8(kv.key()))
        failUtf8("a key", key);
      checkUtf8(kv.value(), kv.key());
    }
  }
}

void appendScalar(std::string& out, const boost::json::value& jv)
{
  // The longest 64-bit integers take 20 characters, sign included, so std::to_chars always has
  // room and its error code needs no test.
  char buf[32];
  switch (jv.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += jv.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, jv.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, jv.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_:
      appendJsonDouble(out, jv.get_double());
      return;
    case boost::json::kind::string:
      appendEscaped(out, jv.get_string());
      return;
    // Nothing is appended for containers; the callers lay those out themselves and must not send
    // them here.
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
}

// Writes no blanks or line breaks, for example {"a":[1,2]}. It recurses once per nesting level and
// relies on the caller having run checkUtf8.
void appendCompact(std::string& out, const boost::json::value& jv)
{
  if (const auto* obj = jv.if_object()) {
    out += '{';
    bool first = true;
    for (const auto& kv : *obj) {
      if (!first)
        out += ',';
      first = false;
      appendEscaped(out, kv.key());
      out += ':';
      appendCompact(out, kv.value());
    }
    out += '}';
  } else if (const auto* arr = jv.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : *arr) {
      if (!first)
        out += ',';
      first = false;
      appendCompact(out, element);
    }
    out += ']';
  } else {
    appendScalar(out, jv);
  }
}

// The indentation string is shared by the whole recursion: a container adds four blanks for its
// entries and takes them off again before its closing bracket, so the caller finds ind as it was.
void prettyPrintChecked(std::ostream& os, const boost::json::value& jv, std::string& ind)
{
  const auto* obj = jv.if_object();
  const auto* arr = jv.if_array();
  if (obj || arr) {
    os << (obj ? "{\n" : "[\n");
    ind += "    ";
    bool first = true;
    // The comma is written when the next entry begins, not when one ends, so the last entry gets
    // none.
    auto separate = [&] {
      if (!first)
        os << ",\n";
      first = false;
      os << ind;
    };
    if (obj) {
      for (const auto& kv : *obj) {
        separate();
        std::string key;
        appendEscaped(key, kv.key());
        os << key << " : ";
        prettyPrintChecked(os, kv.value(), ind);
      }
    } else {
      for (const auto& element : *arr) {
        separate();
        prettyPrintChecked(os, element, ind);
      }
    }
    // Ends the line of the last entry. An empty container has no such line, so it prints as its
    // two brackets with a blank line between them.
    os << "\n";
    ind.resize(ind.size() - 4);
    os << ind << (obj ? "}" : "]");
  } else {
    std::string scalar;
    appendScalar(scalar, jv);
    os << scalar;
  }
  // Inside a container ind holds at least four blanks, so the closing line break is written once,
  // by the outermost call.
  if (ind.empty())
    os << "\n";
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s)
{
  // The test comes before the first append, so out is unchanged when this throws.
  if (!isValidUtf8(s))
    failUtf8("the string", {});
  appendEscaped(out, s);
}

void appendJsonScalar(std::string& out, const boost::json::value& jv)
{
  checkUtf8(jv, {});
  if (jv.is_array() || jv.is_object())
    appendCompact(out, jv);  // containers have their own layout in each writer
  else
    appendScalar(out, jv);
}

void appendJsonCompact(std::string& out, const boost::json::value& jv)
{
  // Checking the whole tree first means that a bad string deep inside leaves no half-written JSON
  // in out.
  checkUtf8(jv, {});
  appendCompact(out, jv);
}

std::string jsonCompactString(const boost::json::value& jv)
{
  std::string out;
  appendJsonCompact(out, jv);
  return out;
}

namespace {

// Plain ASCII ranges, independent of the locale; the bytes of multi-byte UTF-8 characters are not
// word characters.
bool isWordChar(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Boost.JSON 1.81 refuses the literals NaN and Infinity: outside strings and comments they become
// null and 1e99999 (a "-" in front stays), the forms this library writes and reads back.
std::string replaceNonFiniteLiterals(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are copied whole, so a "NaN" within quotes stays text.
    if (c == '"') {
      std::size_t j = i + 1;
      // A backslash takes the next byte with it, so an escaped quote does not end the string.
      while (j < text.size() && text[j] != '"')
        j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool line = text[i + 1] == '/';
      std::size_t end = text.find(line ? "\n" : "*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + (line ? 1 : 2);
      out.append(text.substr(i, end - i));
      i = end;
    } else if (isWordChar(c)) {
      std::size_t j = i;
      while (j < text.size() && isWordChar(text[j]))
        ++j;
      // Whole words are compared, so a longer word that merely contains NaN is left as it is. For
      // -Infinity the sign has already been copied by the last branch, which gives -1e99999.
      const std::string_view word = text.substr(i, j - i);
      if (word == "NaN")
        out += "null";
      else if (word == "Infinity")
        out += "1e99999";
      else
        out.append(word);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The handler of Boost's own parser (a value stack), except for numbers with a fraction or an
// exponent: Boost 1.81 converts their digits inexactly (a double written in shortest form may read
// back one unit off in the last place), so the token's text is converted again, correctly rounded,
// by std::from_chars.
class ExactNumberHandler
{
public:
  // The parser requires these four limits of its handler and fails a document that exceeds one.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  // Finished values wait here until their container closes; at the end of a valid document one
  // value is left, which parseJson takes out.
  boost::json::value_stack stack;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // Nothing is needed at an opening bracket, because the closing one brings the element count.
  // Returning true tells the parser to go on.
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&)
  {
    // Replaces the last n keys and values on the stack by one object holding them.
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&)
  {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&)
  {
    // A key or string can arrive in several pieces; the stack gathers the characters until
    // push_key or push_string adds the last piece and completes it.
    stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&)
  {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&)
  {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&)
  {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&)
  {
    m_number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&)
  {
    // Integers are exact as the parser delivers them. The gathered text must still be dropped, or
    // it would become the front of the next number.
    m_number.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&)
  {
    m_number.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&)
  {
    // s is just the last piece of the token: after a part "1." and a final "25" the buffer holds
    // "1.25", which is what gets converted. Integers too large for 64 bits also arrive here as
    // doubles.
    m_number.append(s.data(), s.size());
    double exact = 0.0;
    const char* end = m_number.data() + m_number.size();
    const auto [ptr, ec] = std::from_chars(m_number.data(), end, exact);
    // Out of range (1e99999 for an infinity, say) keeps Boost's value: the infinity or the zero.
    if (ec == std::errc() && ptr == end)
      d = exact;
    m_number.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&)
  {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&)
  {
    stack.push_null();
    return true;
  }
  // Comments are accepted and dropped, so they are lost when a parsed value is written again.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

private:
  std::string m_number;  // the parts of a number token seen so far
};

}  // namespace

boost::json::value parseJson(std::string_view text)
{
  boost::json::parse_options options;
  // Deeper nesting is an error, which also bounds the recursion of checkUtf8 and the writers for
  // values that were parsed here.
  options.max_depth = 32;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  // Matches the writers, which refuse text that is not UTF-8.
  options.allow_invalid_utf8 = false;
  const std::string literal = replaceNonFiniteLiterals(text);
  boost::json::basic_parser<ExactNumberHandler> parser(options);
  // The value stack has to be prepared before the first value of a document is pushed.
  parser.handler().stack.reset();
  boost::system::error_code ec;
  // The false says that no more text follows, so a document that breaks off is an error instead of
  // a request for the rest.
  const std::size_t used = parser.write_some(false, literal.data(), literal.size(), ec);
  // The parser stops after one complete value without complaint; text left behind it is made an
  // error here.
  if (!ec && used < literal.size())
    ec = boost::json::error::extra_data;
  if (ec) {
    // The pre-pass keeps line breaks, so its lines are the text's; a column counts bytes.
    const std::string_view before(literal.data(), std::min(used, literal.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lineStart = before.rfind('\n');
    const std::size_t column = before.size() - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    throw ZJsonReadError(ec, fmt::format("{} at line {}, column {}", ec.message(), line, column));
  }
  return parser.handler().stack.release();
}

boost::json::object loadJsonObject(const QString& fileName)
{
  QByteArray bytes;
  // Must come before the open, which could block for ever on a FIFO.
  checkRegularFile(fileName);
  {
    // The inner scope closes the file before parsing begins.
    QFile file(fileName);
    // Cleared so that the exception below, which adds the system error text, does not pick up an
    // error left by an earlier call.
    errno = 0;
    if (!file.open(QIODevice::ReadOnly))
      throw ZException(fmt::format("Could not open file {}", fileName.toStdString()), true);
    bytes = file.readAll();
  }
  // An empty file counts as an object without members. One that holds just blanks goes to the
  // parser and fails there as incomplete.
  if (bytes.isEmpty())
    return {};
  // The parsed value is a temporary that lives to the end of this statement, so the object is
  // copied out of it in time. A document whose top level is not an object throws not_object.
  return jsonObject(parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

void prettyPrint(std::ostream& os, const boost::json::value& jv)
{
  // Checked before the first write, so a value with bad text leaves the stream untouched.
  checkUtf8(jv, {});
  std::string indent;
  prettyPrintChecked(os, jv, indent);
}

QString jsonTextAt(const boost::json::object& obj, std::string_view key, const boost::source_location& loc)
{
  // A missing key and a value that is no string fail with different codes, both at the caller's
  // location.
  const std::string_view s = jsonString(jsonAt(obj, key, loc), loc);
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace vorn

// Stands outside vorn because Boost.JSON finds the conversion by argument-dependent lookup, which
// searches the global namespace, where QString lives.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const QString& s)
{
  const QByteArray utf8 = s.toUtf8();
  // Replaces whatever jv held. The explicit length keeps null characters inside the text.
  jv.emplace_string().assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

// Throws not_string for any other kind, null included, instead of giving an empty text.
QString tag_invoke(const boost::json::value_to_tag<QString>&, const boost::json::value& jv)
{
  const std::string_view s = vorn::jsonString(jv);
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
