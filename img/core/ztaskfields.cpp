/*
 * Moves typed settings between a JSON task object and Value variants, and words the errors for
 * settings that do not fit. readValue looks the key up and convert decodes it by Kind; conversion
 * errors are then reworded to name the key and what was expected. writeValue goes the other way,
 * choosing the JSON form from the type the variant holds. The functions at the end report on
 * values already in hand, throwing ZException with text built by noun and where.
 */
#include "img/core/ztaskfields.h"

#include <cmath>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zlog.h"

namespace vorn::task::detail {

namespace {

// The list comes from the enum's own declaration, so the message follows when a mode is added
// there.
std::string mergeModeNames()
{
  std::string names;
  for (const auto& e : vornEnumDeclaration(static_cast<ImgMergeMode*>(nullptr)).entries)
    names += (names.empty() ? "" : ", ") + std::string(e.name);
  return names;
}

std::string expected(Kind kind)
{
  switch (kind) {
    case Kind::boolean:
      return "true or false";
    case Kind::int32:
      return "an integer from -2147483648 to 2147483647";
    case Kind::count32:
      return "a count from 0 to 2147483647";
    case Kind::uint64:
      return "an integer from 0 to 18446744073709551615";
    case Kind::number:
      return "a number";
    case Kind::text:
      return "a string";
    case Kind::textList:
      return "an array of strings";
    case Kind::indexList:
      return "an array of integers from 0 to 18446744073709551615";
    case Kind::mergeMode:
      return "one of " + mergeModeNames();
    case Kind::image:
      return "an image (an object with \"info\" and \"data\")";
    case Kind::none:
      break;
  }
  return "a value";
}

// What a JSON value is, for messages: its kind, and a scalar's text.
std::string found(const boost::json::value& jv)
{
  switch (jv.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return jv.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      std::string text;
      appendJsonScalar(text, jv);
      return text;
    }
    case boost::json::kind::string: {
      std::string text;
      appendJsonString(text, jsonString(jv));
      return "the string " + text;
    }
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

// A null jv means the key is absent, which gives the "is missing" wording instead of a description
// of the value.
[[noreturn]] void fail(std::string_view key, const boost::json::value* jv, Kind kind,
                       const boost::system::error_code& ec)
{
  const std::string what = jv ? fmt::format("key \"{}\" is {} ({})", key, found(*jv), ec.message())
                              : fmt::format("key \"{}\" is missing ({})", key, ec.message());
  throw ZJsonReadError(ec, fmt::format("{}; expected {}", what, expected(kind)));
}

Value convert(const boost::json::value& jv, Kind kind)
{
  switch (kind) {
    case Kind::boolean:
      return jsonBool(jv);
    case Kind::int32:
      return static_cast<std::int64_t>(jsonExact<std::int32_t>(jv));
    case Kind::count32:
      // Here -1 becomes 18446744073709551615, so readValue reads the int32 again to reject it.
      return static_cast<std::uint64_t>(jsonExact<std::int32_t>(jv));  // the sign is checked by the caller
    case Kind::uint64:
      return jsonExact<std::uint64_t>(jv);
    case Kind::number:
      return jsonDouble(jv);
    case Kind::text:
      return boost::json::value_to<QString>(jv);
    case Kind::textList: {
      QStringList list;
      // One bad item throws out of the loop, so no partial list is returned; an error that reaches
      // fail then describes the whole array, not the item.
      for (const boost::json::value& item : jsonArray(jv))
        list.push_back(boost::json::value_to<QString>(item));
      return list;
    }
    case Kind::indexList: {
      std::vector<std::uint64_t> list;
      for (const boost::json::value& item : jsonArray(jv))
        list.push_back(jsonExact<std::uint64_t>(item));
      return list;
    }
    case Kind::mergeMode:
      return enumFromString<ImgMergeMode>(jsonString(jv));
    case Kind::image:
      return boost::json::value_to<Kelp>(jv);
    case Kind::none:
      break;
  }
  return {};
}

// Text and lists get a typed empty value, so an absent optional text reads the same as ""; the
// other kinds get a default-constructed Value.
Value emptyValue(Kind kind)
{
  switch (kind) {
    case Kind::textList:
      return QStringList();
    case Kind::indexList:
      return std::vector<std::uint64_t>();
    case Kind::text:
      return QString();
    default:
      return {};
  }
}

}  // namespace

Value readValue(const boost::json::object& task, std::string_view key, Kind kind, Presence presence)
{
  // Only a missing key counts as absent; a key that holds null goes on to convert.
  const boost::json::value* jv = task.if_contains(key);
  if (!jv) {
    if (presence == Presence::required)
      fail(key, nullptr, kind, make_error_code(JsonError::outOfRange));
    return presence == Presence::optional ? emptyValue(kind) : Value();
  }
  try {
    Value v = convert(*jv, kind);
    // A negative count would widen to a count near 2^64.
    if (kind == Kind::count32 && jsonExact<std::int32_t>(*jv) < 0)
      throw ZException(fmt::format("key \"{}\" is {}; expected {}", key, found(*jv), expected(kind)));
    return v;
  } catch (const ZJsonReadError&) {
    throw;
  } catch (const boost::system::system_error& e) {
    fail(key, jv, kind, e.code());
  } catch (const ZCancellationException&) {
    // A cancellation keeps its type here, so callers can tell it from a bad setting.
    throw;
  } catch (const ZException& e) {
    // The negative-count message thrown above already names the key and the expected range, so
    // wrapping it would repeat both.
    if (kind == Kind::count32)
      throw;
    throw ZException(fmt::format("key \"{}\": {}; expected {}", key, e.what(), expected(kind)));
  }
}

void writeValue(boost::json::object& task, std::string_view key, const Value& value)
{
  // The subscript adds the key with null when it is missing and otherwise returns the stored
  // value, so a second write replaces the first.
  boost::json::value& out = task[key];
  std::visit(
    [&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::monostate>)
        out = nullptr;
      else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>)
        out = boost::json::value_from(v);
      else if constexpr (std::is_same_v<T, ImgMergeMode>)
        out = boost::json::string(enumToString(v));
      else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>)
        out = v;
      else
        out = boost::json::value_from(v);
    },
    value);
}

namespace {

// "num_scales" -> "num scales": the setting as words.
std::string noun(std::string_view key)
{
  std::string words(key);
  for (char& c : words)
    if (c == '_')
      c = ' ';
  return words;
}

std::string where(std::string_view key, std::string_view setter)
{
  return setter.empty() ? fmt::format("task key \"{}\"", key) : fmt::format("{}, task key \"{}\"", setter, key);
}

std::string numberText(double d)
{
  // The shortest text that reads back to the same double: 5.0 gives 5.
  return fmt::format("{}", d);
}

}  // namespace

void checkNumber(std::string_view key, std::string_view setter, double value, double min, double max,
                 std::string_view valueText)
{
  // The caller's text replaces the double, which matters for integers a double cannot hold:
  // 9007199254740993 would show as 9007199254740992.
  const std::string shown = valueText.empty() ? numberText(value) : std::string(valueText);
  // An infinite bound drops out of the range text, so min 1 with max infinity reads "at least 1".
  std::string range;
  if (std::isinf(min))
    range = fmt::format("at most {}", numberText(max));
  else if (std::isinf(max))
    range = fmt::format("at least {}", numberText(min));
  else
    range = fmt::format("from {} to {}", numberText(min), numberText(max));
  throw ZException(fmt::format("{} {} is out of range ({}); expected {}", noun(key), shown, where(key, setter), range));
}

void checkNonEmpty(std::string_view key, std::string_view setter, bool empty)
{
  if (empty)
    throw ZException(fmt::format("no {} set ({})", noun(key), where(key, setter)));
}

void checkChoice(std::string_view key, std::string_view setter, const QString& value,
                 const std::vector<QString>& choices, std::string_view unknownText, bool suffixOnly)
{
  // In suffix mode only the text after the last dot is compared, ignoring case: "scan.TIF" matches
  // the choice "tif", but a choice "ome.tif" could not match. Without the dot >= 0 test a plain
  // "tif" would pass too, because mid(0) is the whole string. Outside suffix mode the match is
  // exact, case included.
  const qsizetype dot = value.lastIndexOf('.');
  for (const QString& c : choices) {
    if (!suffixOnly && c == value)
      return;
    if (suffixOnly && dot >= 0 && value.mid(dot + 1).compare(c, Qt::CaseInsensitive) == 0)
      return;
  }
  QStringList names;
  for (const QString& c : choices)
    names.push_back(suffixOnly ? "." + c : c);
  const std::string list = names.join(", ").toStdString();
  // unknownText is a format string that receives the value. It is known only at run time, so a
  // malformed one throws fmt::format_error instead of failing to compile.
  if (!unknownText.empty())
    throw ZException(fmt::format("{} ({}); one of {}", fmt::format(fmt::runtime(unknownText), value.toStdString()),
                                 where(key, setter), list));
  throw ZException(
    fmt::format("unknown {} '{}' ({}); one of {}", noun(key), value.toStdString(), where(key, setter), list));
}

}  // namespace vorn::task::detail
