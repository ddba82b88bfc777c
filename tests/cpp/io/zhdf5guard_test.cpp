#include "img/io/zhdf5guard.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// A global heap collection as HDF5 writes it (8-byte lengths): the header, objects 1 ("first") and
// 2 ("a comment"), and free space to the end.
std::vector<std::uint8_t> collection(std::uint64_t size = 4096)
{
  std::vector<std::uint8_t> c(size, 0);
  const auto put = [&](std::size_t at, auto v) { std::memcpy(&c[at], &v, sizeof v); };
  std::memcpy(c.data(), "GCOL", 4);
  c[4] = 1;
  put(8, size);
  put(16, std::uint16_t{1});
  put(24, std::uint64_t{5});
  std::memcpy(&c[32], "first", 5);
  put(40, std::uint16_t{2});
  put(48, std::uint64_t{9});
  std::memcpy(&c[56], "a comment", 9);
  put(72, std::uint16_t{0});
  put(80, size - 72);
  return c;
}

template <class T>
std::vector<std::uint8_t> with(std::vector<std::uint8_t> c, std::size_t at, T value)
{
  std::memcpy(&c[at], &value, sizeof value);
  return c;
}

const std::vector<Hdf5HeapReference> kBoth = {{5, 2048, 1}, {9, 2048, 2}};

TEST(Hdf5HeapCollection, ObjectsAreCheckedAsHdf5WalksThem)
{
  EXPECT_NO_THROW(checkHdf5HeapCollection(collection(), 2048, Hdf5FileSizes{}, kBoth));
  // An empty string is an object of no bytes; a collection may end in bytes too few for an object.
  const std::vector<Hdf5HeapReference> empty = {{0, 2048, 3}};
  std::vector<std::uint8_t> c = with(with(collection(), 72, std::uint16_t{3}), 80, std::uint64_t{0});
  c = with(with(c, 88, std::uint16_t{0}), 96, std::uint64_t{4096 - 88 - 8});
  EXPECT_NO_THROW(checkHdf5HeapCollection(c, 2048, Hdf5FileSizes{}, empty));

  struct Case
  {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<Hdf5HeapReference> references;
    const char* message;
  };
  const std::vector<Case> cases = {
    {"cut short", std::vector<std::uint8_t>(10, 0), kBoth, "10 bytes, shorter than its header"},
    {"signature", with(collection(), 0, 'X'), kBoth, "no GCOL signature"},
    {"version", with(collection(), 4, std::uint8_t{2}), kBoth, "version 2, not 1"},
    {"declared size", with(collection(), 8, std::uint64_t{4095}), kBoth,
     "it declares a size other than its 4096 bytes"},
    // HDF5 walks free space of no size for ever.
    {"free space of no size", with(collection(), 80, std::uint64_t{0}), kBoth, "free space of no size at 72"},
    {"object past the end", with(collection(), 48, std::uint64_t{4050}), kBoth,
     "object 2 at 40 of 4072 bytes passes the collection's end"},
    {"object larger than the collection", with(collection(), 24, ~std::uint64_t{0}), kBoth,
     "object 1 at 16 declares 18446744073709551615 bytes"},
    {"free space past the end", with(collection(), 80, std::uint64_t{4096 - 72 + 8}), kBoth,
     "object 0 at 72 of 4032 bytes passes the collection's end"},
    // HDF5 copies the object's bytes into room for the string's: more would overflow it.
    {"object larger than its string", with(collection(), 24, std::uint64_t{8}), kBoth,
     "object 1 holds 8 bytes, the string 5"},
    {"string names no object", collection(), {{5, 2048, 7}}, "a string names object 7, which it does not hold"},
    {"string names the free space", collection(), {{5, 2048, 0}}, "a string names its free space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(test::messageOf([&] { checkHdf5HeapCollection(c.bytes, 2048, Hdf5FileSizes{}, c.references); }),
                HasSubstr(std::string("hdf5:global heap collection at 2048: ") + c.message));
  }
}

// Files of 4-byte lengths keep their headers padded to 16 bytes, the length after the first 8.
TEST(Hdf5HeapCollection, LengthsOfFourBytes)
{
  std::vector<std::uint8_t> c(64, 0);
  std::memcpy(c.data(), "GCOL", 4);
  c[4] = 1;
  const std::uint32_t size = 64, text = 3, rest = 64 - 40;
  std::memcpy(&c[8], &size, 4);
  c[16] = 1;
  std::memcpy(&c[24], &text, 4);
  std::memcpy(&c[32], "abc", 3);
  std::memcpy(&c[48], &rest, 4);  // free space at 40 (index 0, after 16 + 8 bytes), to the end
  const Hdf5FileSizes sizes{8, 4, 0};
  EXPECT_NO_THROW(checkHdf5HeapCollection(c, 96, sizes, std::vector<Hdf5HeapReference>{{3, 96, 1}}));
}

}  // namespace
}  // namespace vorn
