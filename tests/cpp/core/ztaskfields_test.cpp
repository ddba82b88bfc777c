/*
 * Exercises the task table's write, read and check on one small struct whose table describes its
 * members once for the three operations. Writing follows the listed order and leaves out entries
 * whose condition fails. Reading follows the separate readStep numbers and hands the values of a
 * hooked group to its hook together. Checking takes a filled struct and throws a message naming
 * the bad setting. The tests compare exact JSON text and messages, so key order and wording count
 * as behaviour.
 */
#include "img/core/ztaskfields.h"

#include <cmath>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// A small task of every rule the tables use: a group read in the opposite order and applied together
// through its hook, a group read only when its trigger is present, an optional list, a flag that only
// true sets, a count and the firstPresent choice.
struct Settings
{
  // Starts empty, which write accepts but check refuses because the entry is nonEmpty, so the
  // check test has to fill it first.
  QStringList files;
  std::uint64_t scene = 0;
  double rate = 0.5;
  // The default is not empty, so a read without the key can be seen to empty the list.
  std::vector<std::uint64_t> channels{7};
  std::uint64_t width = 1;
  std::uint64_t height = 1;
  bool flag = false;
  std::uint64_t count = 1;
  std::int64_t index = 0;
  QString path;
  bool choice = false;
  // Counts runs of the group 1 hook: one for a successful read of both keys, none when either
  // value is refused.
  int applied = 0;

  static const task::Table<Settings>& table()
  {
    using task::Presence;
    // The array order is the written order. Here files comes before scene, yet scene has readStep
    // 0 and files readStep 1, so scene is read first.
    static const task::Field<Settings> fields[] = {
      {.key = "files", .member = &Settings::files, .setter = "setFiles", .readStep = 1, .group = 1, .nonEmpty = true},
      {.key = "scene", .member = &Settings::scene, .setter = "setFiles", .readStep = 0, .group = 1},
      {.key = "rate", .member = &Settings::rate, .setter = "setRate", .readStep = 2, .min = 0.0, .max = 1.0},
      {.key = "channels",
       .member = &Settings::channels,
       .setter = "setChannels",
       .readStep = 3,
       .presence = Presence::optional,
       .writeIf = [](const Settings& s) { return !s.channels.empty(); }},
      {.key = "width", .member = &Settings::width, .readStep = 5, .group = 2, .triggersGroup = true},
      {.key = "height", .member = &Settings::height, .readStep = 4, .group = 2},
      {.key = "flag",
       .member = &Settings::flag,
       .readStep = 6,
       .presence = Presence::setsOnlyTrue,
       .writeIf = [](const Settings& s) { return s.flag; }},
      {.key = "count",
       .member = &Settings::count,
       .setter = "setCount",
       .readStep = 7,
       .number = task::Number::count32},
      {.key = "index", .member = &Settings::index, .setter = "setIndex", .readStep = 8},
      {.key = "path", .member = &Settings::path, .readStep = 9, .presence = Presence::absent, .group = 3},
      {.key = "choice", .member = &Settings::choice, .readStep = 10, .presence = Presence::absent, .group = 3},
    };
    static const task::Group<Settings> groups[] = {
      {.id = 1,
       .apply =
         [](Settings& s, std::span<const task::Value> v) {
           // The span is indexed by read order, not by array order: scene is value 0 and files is
           // value 1. Changing a readStep means changing these indices too.
           s.files = task::take<QStringList>(v, 1);
           s.scene = task::take<std::uint64_t>(v, 0);
           ++s.applied;
         }},
      {.id = 2, .writeIf = [](const Settings& s) { return s.width > 1 || s.height > 1; }},
      {.id = 3,
       .firstPresent = true,
       .apply =
         [](Settings& s, std::span<const task::Value> v) {
           // Both members are assigned whichever key was present, so choosing path also overwrites
           // choice.
           s.path = task::take<QString>(v, 0);
           s.choice = task::take<bool>(v, 1);
         }},
    };
    static const task::Table<Settings> t{fields, groups};
    return t;
  }
};

boost::json::object parse(const char* text)
{
  return boost::json::parse(text).as_object();
}

// Boost.JSON objects keep insertion order, so comparing the serialized text also checks the order
// in which write adds the keys.
std::string written(const Settings& s)
{
  boost::json::object o;
  task::write(Settings::table(), s, o);
  return boost::json::serialize(o);
}

TEST(TaskFields, WriteOrderAndConditionsReadBackToTheSameObject)
{
  Settings s;
  // Width and height are missing because both are 1, and flag because it is false.
  EXPECT_EQ(written(s),
            R"({"files":[],"scene":0,"rate":5E-1,"channels":[7],"count":1,"index":0,"path":"","choice":false})");
  s.files = {"a", "b"};
  s.channels.clear();
  // Only height changes, but the condition belongs to the group, so width is written as well with
  // its value of 1.
  s.height = 3;
  s.flag = true;
  s.path = "conn.txt";
  const std::string text = written(s);
  EXPECT_EQ(text, R"({"files":["a","b"],"scene":0,"rate":5E-1,"width":1,"height":3,"flag":true,"count":1,)"
                  R"("index":0,"path":"conn.txt","choice":false})");
  Settings back;
  // The text has no channels key while the new struct starts with {7}. Were the default kept, the
  // second text would gain "channels":[7] and differ.
  task::read(Settings::table(), back, parse(text.c_str()));
  EXPECT_EQ(written(back), text);
  EXPECT_EQ(back.applied, 1);
}

TEST(TaskFields, GroupsOptionalKeysAndFlagsKeepTheirRules)
{
  Settings s;
  s.flag = true;
  s.width = 4;
  // No trigger: the block keeps its value; flag false keeps the set flag; channels missing: emptied;
  // the first present choice wins, a later one is not even read.
  task::read(Settings::table(), s,
             parse(R"({"files":["x"],"scene":2,"rate":1,"height":9,"flag":false,"count":3,"index":-4,)"
                   R"("path":"p","choice":"not a bool"})"));
  EXPECT_EQ(s.files, QStringList{"x"});
  EXPECT_EQ(s.scene, 2u);
  EXPECT_EQ(s.width, 4u);
  // The 9 has its own key and an earlier readStep than width, but without the width trigger the
  // group is not applied.
  EXPECT_EQ(s.height, 1u);
  EXPECT_TRUE(s.flag);
  EXPECT_TRUE(s.channels.empty());
  EXPECT_EQ(s.path, "p");
  EXPECT_FALSE(s.choice);

  // A failure inside a group leaves the whole group; fields before a failing key keep their values.
  Settings t;
  // The bad scene is met at step 0, before files at step 1, and the valid files value must not
  // slip through.
  EXPECT_THAT([&] { task::read(Settings::table(), t, parse(R"({"files":["y"],"scene":-1})")); },
              ThrowsMessage<ZJsonReadError>(
                "key \"scene\" is -1 (not exact); expected an integer from 0 to 18446744073709551615"));
  EXPECT_TRUE(t.files.isEmpty());
  EXPECT_EQ(t.applied, 0);
  // Steps 0 to 2 succeed, so group 1 and the rate are already stored when step 7 finds no count.
  EXPECT_THAT([&] { task::read(Settings::table(), t, parse(R"({"files":["y"],"scene":1,"rate":0.25})")); },
              ThrowsMessage<ZJsonReadError>("key \"count\" is missing (out of range); expected a count from 0 to "
                                            "2147483647"));
  EXPECT_EQ(t.files, QStringList{"y"});
  EXPECT_EQ(t.rate, 0.25);
  // The value -2 is an integer that can be read but lies outside the count range, hence a message
  // without a reading error in brackets. The old count of 1 stays.
  EXPECT_THAT([&] { task::read(Settings::table(), t, parse(R"({"files":["y"],"scene":1,"rate":0.25,"count":-2})")); },
              ThrowsMessage<ZException>("key \"count\" is -2; expected a count from 0 to 2147483647"));
  EXPECT_EQ(t.count, 1u);
}

TEST(TaskFields, ChecksNameTheSettingTheValueAndTheRange)
{
  // The limits are tried one step outside: 2147483648 against a maximum of 2147483647, and
  // -2147483649 against a minimum of -2147483648. The 64-bit members can hold both values, so it
  // is check that must refuse them.
  struct Case
  {
    const char* name;
    void (*change)(Settings&);
    const char* message;
  } cases[] = {
    {"empty list", [](Settings& s) { s.files.clear(); }, "no files set (setFiles, task key \"files\")"},
    {"rate", [](Settings& s) { s.rate = 1.5; },
     "rate 1.5 is out of range (setRate, task key \"rate\"); expected from 0 to 1"},
    {"NaN rate", [](Settings& s) { s.rate = std::nan(""); }, "rate nan is out of range"},
    {"count", [](Settings& s) { s.count = 1ull << 31; },
     "count 2147483648 is out of range (setCount, task key \"count\"); expected from 0 to 2147483647"},
    {"index", [](Settings& s) { s.index = -(1ll << 31) - 1; },
     "index -2147483649 is out of range (setIndex, task key \"index\"); expected from -2147483648 to 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.files = {"a"};
    // Passing before the change shows that the later failure comes from that single change.
    EXPECT_NO_THROW(task::check(Settings::table(), s));
    c.change(s);
    EXPECT_THAT([&] { task::check(Settings::table(), s); }, ThrowsMessage<ZException>(HasSubstr(c.message)));
  }
}

}  // namespace
}  // namespace vorn
