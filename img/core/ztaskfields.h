// The fields of a long process's task file, declared once per task class in one table: each field's
// key, member, JSON form, read rule, write rule and the check a run makes of it. The task reader,
// the writer and the start-of-run settings check are the generic loops below over such a table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/zjson.h"

namespace vorn {

namespace task {

// Values of the fields, in the order of the member pointer kinds of Member<S>.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, QString, QStringList,
                           std::vector<std::uint64_t>, ImgMergeMode, Kelp>;

template <class S>
using Member = std::variant<std::monostate, bool S::*, std::int64_t S::*, std::uint64_t S::*, double S::*, QString S::*,
                            QStringList S::*, std::vector<std::uint64_t> S::*, ImgMergeMode S::*, Kelp S::*>;

// How a number is held in the task file. Signed members are always 32-bit integers there.
enum class Number : std::uint8_t
{
  natural,  // as the member: unsigned 64-bit integers, doubles
  count32,  // an unsigned member held as a signed 32-bit integer that is not negative
};

enum class Presence : std::uint8_t
{
  required,     // a missing key fails the read
  optional,     // a missing key gives the member's empty value
  absent,       // a missing key leaves the member (or its group) as it is
  setsOnlyTrue  // a flag: only a present true sets it; false or missing leave it
};

// A field. Fields are listed in the order the writer writes them; readStep orders the reader.
template <class S>
struct Field
{
  std::string_view key;
  Member<S> member = {};
  // The setter that stores the field, for messages.
  std::string_view setter = {};
  int readStep = 0;
  Presence presence = Presence::required;
  Number number = Number::natural;
  // Fields of one group (non-zero) are read together and assigned once all of them were read.
  int group = 0;
  // The group is read only when this field is present (else it stays as it is).
  bool triggersGroup = false;
  // Written only when this holds (null: always; a group's own condition comes first).
  bool (*writeIf)(const S&) = nullptr;
  // A field without member: its written value (a double), read into its group's values only.
  double (*computed)(const S&) = nullptr;

  // Start-of-run checks. An int32 or count32 field must fit its 32-bit form.
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool nonEmpty = false;  // a text or list that a run needs
  // The valid names of a text field (with suffixOnly, of its file name's ending after the last ".",
  // ignoring case; an empty text passes); checked when checkIf is null or holds.
  std::vector<QString> (*choices)() = nullptr;
  bool suffixOnly = false;
  bool (*checkIf)(const S&) = nullptr;
  // The text of an unknown name with {} for the value; the choices are appended.
  std::string_view unknownText = {};
};

template <class S>
struct Group
{
  int id = 0;
  // Only the first present field of the group is read (the others stay absent in the values).
  bool firstPresent = false;
  // Written only when this holds (null: always).
  bool (*writeIf)(const S&) = nullptr;
  // Takes the group's values, in read order (absent fields as monostate); null: each value is
  // assigned to its field's member.
  void (*apply)(S&, std::span<const Value>) = nullptr;
};

template <class S>
struct Table
{
  std::span<const Field<S>> fields;
  std::span<const Group<S>> groups = {};
};

// Non-template parts.
namespace detail {

enum class Kind : std::uint8_t
{
  none,
  boolean,
  int32,
  count32,
  uint64,
  number,
  text,
  textList,
  indexList,
  mergeMode,
  image
};

// The value at key converted to kind, or monostate when the key is missing and the presence
// allows it; failures throw ZJsonReadError (ZException for a negative count or an unknown name) naming the key and what
// was expected.
Value readValue(const boost::json::object& task, std::string_view key, Kind kind, Presence presence);
void writeValue(boost::json::object& task, std::string_view key, const Value& value);

// Start-of-run checks: throw ZException naming the setting (noun from the key, setter, key), the
// value and what is valid.
void checkNumber(std::string_view key, std::string_view setter, double value, double min, double max,
                 std::string_view valueText);
void checkNonEmpty(std::string_view key, std::string_view setter, bool empty);
void checkChoice(std::string_view key, std::string_view setter, const QString& value,
                 const std::vector<QString>& choices, std::string_view unknownText, bool suffixOnly);

template <class S>
Kind kindOf(const Field<S>& f)
{
  if (f.computed)
    return Kind::number;
  switch (f.member.index()) {
    case 1:
      return Kind::boolean;
    case 2:
      return Kind::int32;
    case 3:
      return f.number == Number::count32 ? Kind::count32 : Kind::uint64;
    case 4:
      return Kind::number;
    case 5:
      return Kind::text;
    case 6:
      return Kind::textList;
    case 7:
      return Kind::indexList;
    case 8:
      return Kind::mergeMode;
    case 9:
      return Kind::image;
    default:
      return Kind::none;
  }
}

template <class S>
Value get(const Field<S>& f, const S& s)
{
  if (f.computed)
    return f.computed(s);
  return std::visit(
    [&](auto member) -> Value {
      if constexpr (std::is_same_v<decltype(member), std::monostate>)
        return {};
      else
        return s.*member;
    },
    f.member);
}

template <class S>
void set(const Field<S>& f, S& s, const Value& v)
{
  std::visit(
    [&](auto member) {
      if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if (const T* p = std::get_if<T>(&v))
          s.*member = *p;
      }
    },
    f.member);
}

template <class S>
const Group<S>* groupOf(const Table<S>& table, int id)
{
  for (const Group<S>& g : table.groups)
    if (g.id == id)
      return &g;
  return nullptr;
}

// The field indices in read order (stable by readStep).
template <class S>
std::vector<std::size_t> readOrder(const Table<S>& table)
{
  std::vector<std::size_t> order(table.fields.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return table.fields[a].readStep < table.fields[b].readStep; });
  return order;
}

}  // namespace detail

// Reads the fields from a task object in the table's read order. A field outside a group is
// assigned right after its own lookup; a group's fields are assigned together after all of them
// were read, so a failure inside a group leaves the whole group as it was, and the fields assigned
// before a failing key keep their new values.
template <class S>
void read(const Table<S>& table, S& s, const boost::json::object& task)
{
  const std::vector<std::size_t> order = detail::readOrder(table);
  for (std::size_t k = 0; k < order.size();) {
    const Field<S>& f = table.fields[order[k]];
    if (f.group == 0) {
      const Value v = detail::readValue(task, f.key, detail::kindOf(f), f.presence);
      if (f.presence == Presence::setsOnlyTrue) {
        if (const bool* b = std::get_if<bool>(&v); b && *b)
          detail::set(f, s, v);
      } else {
        detail::set(f, s, v);
      }
      ++k;
      continue;
    }
    // The run of consecutive fields (in read order) of this group.
    std::size_t end = k;
    while (end < order.size() && table.fields[order[end]].group == f.group)
      ++end;
    const Group<S>* g = detail::groupOf(table, f.group);
    bool triggered = true;
    for (std::size_t j = k; j < end; ++j)
      if (table.fields[order[j]].triggersGroup)
        triggered = task.contains(table.fields[order[j]].key);
    if (triggered) {
      std::vector<Value> values;
      bool found = false;
      for (std::size_t j = k; j < end; ++j) {
        const Field<S>& member = table.fields[order[j]];
        if (g && g->firstPresent && found) {
          values.emplace_back();
          continue;
        }
        values.push_back(detail::readValue(task, member.key, detail::kindOf(member), member.presence));
        found = found || !std::holds_alternative<std::monostate>(values.back());
      }
      if (g && g->apply) {
        g->apply(s, values);
      } else {
        for (std::size_t j = k; j < end; ++j)
          detail::set(table.fields[order[j]], s, values[j - k]);
      }
    }
    k = end;
  }
}

// Adds the fields to a task object in the table's order, each where its rules say it is written.
template <class S>
void write(const Table<S>& table, const S& s, boost::json::object& task)
{
  for (const Field<S>& f : table.fields) {
    if (f.group != 0) {
      const Group<S>* g = detail::groupOf(table, f.group);
      if (g && g->writeIf && !g->writeIf(s))
        continue;
    }
    if (f.writeIf && !f.writeIf(s))
      continue;
    detail::writeValue(task, f.key, detail::get(f, s));
  }
}

// The start-of-run checks of every field: 32-bit forms that must fit, ranges, texts and lists a
// run needs, and names among their choices. Throws ZException naming the setting, the value and
// what is valid.
template <class S>
void check(const Table<S>& table, const S& s)
{
  for (const Field<S>& f : table.fields) {
    if (f.checkIf && !f.checkIf(s))
      continue;
    const Value v = detail::get(f, s);
    double lo = f.min;
    double hi = f.max;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      lo = std::max<double>(lo, std::numeric_limits<std::int32_t>::min());
      hi = std::min<double>(hi, std::numeric_limits<std::int32_t>::max());
      if (*i < lo || *i > hi)
        detail::checkNumber(f.key, f.setter, static_cast<double>(*i), lo, hi, std::to_string(*i));
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      lo = std::max(lo, 0.0);
      if (f.number == Number::count32)
        hi = std::min<double>(hi, std::numeric_limits<std::int32_t>::max());
      if (static_cast<double>(*u) < lo || static_cast<double>(*u) > hi)
        detail::checkNumber(f.key, f.setter, static_cast<double>(*u), lo, hi, std::to_string(*u));
    } else if (const auto* d = std::get_if<double>(&v)) {
      // Only a field with a range judges its number here (NaN included); others are the work's.
      if ((std::isfinite(f.min) || std::isfinite(f.max)) && !(*d >= lo && *d <= hi))
        detail::checkNumber(f.key, f.setter, *d, lo, hi, {});
    } else if (const auto* text = std::get_if<QString>(&v)) {
      if (f.nonEmpty)
        detail::checkNonEmpty(f.key, f.setter, text->isEmpty());
      if (f.choices && !(f.suffixOnly && text->isEmpty()))
        detail::checkChoice(f.key, f.setter, *text, f.choices(), f.unknownText, f.suffixOnly);
    } else if (const auto* list = std::get_if<QStringList>(&v)) {
      if (f.nonEmpty)
        detail::checkNonEmpty(f.key, f.setter, list->isEmpty());
    }
  }
}

// The task-file form of a settings class S over its field table: S derives from Form<S>, declares
// `static const Table<S>& taskTable()` and makes Form<S> a friend so that the table may stay private.
template <class S>
class Form
{
public:
  void readTask(const boost::json::object& task) { task::read(S::taskTable(), static_cast<S&>(*this), task); }
  void writeTask(boost::json::object& task) const { task::write(S::taskTable(), static_cast<const S&>(*this), task); }
  void checkTask() const { task::check(S::taskTable(), static_cast<const S&>(*this)); }

protected:
  Form() = default;
  ~Form() = default;
};

// The value of a group's values span, or fallback when absent.
template <class T>
T take(std::span<const Value> values, std::size_t i, T fallback = T())
{
  const T* p = i < values.size() ? std::get_if<T>(&values[i]) : nullptr;
  return p ? *p : fallback;
}

}  // namespace task

}  // namespace vorn
