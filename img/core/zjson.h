// The JSON layer over Boost.JSON: the text this library writes, checked accessors that fail with
// boost::system::system_error, and the conversions of QString and QStringList.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/json/array.hpp>
#include <boost/json/conversion.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

class QString;

namespace vorn {

// Failures Boost.JSON 1.81 has no code for (or no matching text); they live in their own category
// "vorn.json" and are thrown the same way as Boost's own codes.
enum class JsonError : int
{
  outOfRange = 1,    // "out of range": a required key is missing
  sizeMismatch = 2,  // "source composite size does not match target size"
};

const boost::system::error_category& jsonErrorCategory() noexcept;
boost::system::error_code make_error_code(JsonError e) noexcept;

// A failure of reading JSON whose message says where and what was expected (the line and column of
// a parse error, the file, key and expected value of a task file). It carries the JSON layer's code
// and is a boost::system::system_error as the layer's other failures (Python sees RuntimeError).
class ZJsonReadError : public boost::system::system_error
{
public:
  ZJsonReadError(const boost::system::error_code& ec, std::string message);
  const char* what() const noexcept override { return m_message.c_str(); }

private:
  std::string m_message;
};

// Throws boost::system::system_error with the code; loc is the failing access.
[[noreturn]] void throwJsonError(const boost::system::error_code& ec,
                                 const boost::source_location& loc = BOOST_CURRENT_LOCATION);

// Checked accessors. Each throws boost::system::system_error with the boost::json code (or JsonError)
// whose text names the fault: "value is not an object", "out of range", "value is not an array",
// "source composite size does not match target size", "value is not a string", "value is not boolean",
// "not a number", "not exact".
const boost::json::object& jsonObject(const boost::json::value& jv,
                                      const boost::source_location& loc = BOOST_CURRENT_LOCATION);
const boost::json::value& jsonAt(const boost::json::object& obj, std::string_view key,
                                 const boost::source_location& loc = BOOST_CURRENT_LOCATION);
const boost::json::array& jsonArray(const boost::json::value& jv,
                                    const boost::source_location& loc = BOOST_CURRENT_LOCATION);
// An array of exactly `size` elements, as a fixed-size composite (tuple, colour) reads it.
const boost::json::array& jsonArray(const boost::json::value& jv, std::size_t size,
                                    const boost::source_location& loc = BOOST_CURRENT_LOCATION);
std::string_view jsonString(const boost::json::value& jv, const boost::source_location& loc = BOOST_CURRENT_LOCATION);
bool jsonBool(const boost::json::value& jv, const boost::source_location& loc = BOOST_CURRENT_LOCATION);
// Any JSON number as a double; null reads as NaN, since NaN is written as null.
double jsonDouble(const boost::json::value& jv, const boost::source_location& loc = BOOST_CURRENT_LOCATION);
std::vector<double> jsonDoubles(const boost::json::value& jv,
                                const boost::source_location& loc = BOOST_CURRENT_LOCATION);

// The number converted exactly to the integer type T: an integer in range, or an integral double in
// range; anything else fails with "not exact" (or "not a number" for a non-number).
template <class T>
T jsonExact(const boost::json::value& jv, const boost::source_location& loc = BOOST_CURRENT_LOCATION)
{
  static_assert(std::numeric_limits<T>::is_integer);
  boost::system::error_code ec;
  const T result = jv.to_number<T>(ec);
  if (ec.failed())
    throwJsonError(ec, loc);
  return result;
}

// Task-file fields: the number at key converted exactly to int32 and widened to 64 bits, and the
// string at key.
inline std::int64_t jsonInt32At(const boost::json::object& obj, std::string_view key,
                                const boost::source_location& loc = BOOST_CURRENT_LOCATION)
{
  return jsonExact<std::int32_t>(jsonAt(obj, key, loc), loc);
}
QString jsonTextAt(const boost::json::object& obj, std::string_view key,
                   const boost::source_location& loc = BOOST_CURRENT_LOCATION);

// Writers of the library's JSON text. Numbers and strings are written exactly as Boost.JSON's
// serializer writes them (doubles in shortest round-trip form with an exponent: 1E0, 0E0), except that
// a NaN is written as null and an infinity as 1e99999 or -1e99999, so that the text is valid JSON and
// reads back to the same value. A string or key that is not UTF-8 (isValidUtf8, zfileutils.h) throws ZException "Can
// not write JSON: the string of key \"{}\" is not valid UTF-8" (or "a key of key ...", without the key part where no
// key holds it) before anything is written.
void appendJsonDouble(std::string& out, double d);
void appendJsonString(std::string& out, std::string_view s);
// A value that is not an object or an array (null, bool, number, string).
void appendJsonScalar(std::string& out, const boost::json::value& jv);

// The compact text: no spaces or line breaks, keys in insertion order.
void appendJsonCompact(std::string& out, const boost::json::value& jv);
std::string jsonCompactString(const boost::json::value& jv);

// Parses one JSON text. Comments, trailing commas, nesting up to 32 levels and the literals NaN,
// Infinity and -Infinity outside strings (read as null and as the infinities) are accepted; invalid
// UTF-8 is not. Numbers are converted correctly rounded, so every double this library writes reads
// back bit for bit. Throws ZJsonReadError "{code's text} at line {}, column {}" (counted from 1)
// for text that is no such JSON.
boost::json::value parseJson(std::string_view text);

// Reads the JSON file fileName (parseJson), whose top level must be an object; a file of zero bytes
// gives an empty object. Throws ZException "{} is not a regular file" for a FIFO, a device or a
// folder (checkRegularFile), "Could not open file {}" (with the system error text) when the file
// cannot be opened, and boost::system::system_error for text that is no such JSON or no object.
boost::json::object loadJsonObject(const QString& fileName);

// Writes jv indented by four spaces per level, members as "key" : value, in the library's number
// text (NaN as null, infinities as 1e99999 and -1e99999), ending with a line feed. Text that is not
// UTF-8 throws as the writers above do, before anything is written.
void prettyPrint(std::ostream& os, const boost::json::value& jv);

}  // namespace vorn

template <>
struct boost::system::is_error_code_enum<vorn::JsonError> : std::true_type
{
};

// Text conversions, in the global namespace so that argument-dependent lookup finds them for QString
// wherever it appears (QStringList and other containers included). The JSON string holds the UTF-8 bytes.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const QString& s);
QString tag_invoke(const boost::json::value_to_tag<QString>&, const boost::json::value& jv);
