#include "img/io/zhdf5guard.h"

#include <cctype>
#include <cstdint>
#include <span>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include "img/core/zexception.h"
#include "img/io/zhdf5handle.h"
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

// Datatypes as HDF5 encodes them (H5Tencode: two bytes of its own, then the datatype message),
// parsed to the size HDF5 gives them; every shorter prefix of an encoding is refused, as the
// attribute check refuses a datatype that passes its declared size.
struct EncodedType
{
  const char* name;
  Hdf5Handle (*make)();
  std::uint64_t storedSize;  // 0: H5Tget_size of the type
};

Hdf5Handle copied(hid_t type)
{
  return Hdf5Handle(H5Tcopy(type), H5Tclose);
}

Hdf5Handle compound()
{
  Hdf5Handle t(H5Tcreate(H5T_COMPOUND, 40), H5Tclose);
  H5Tinsert(t, "a", 0, H5T_STD_I8LE);
  H5Tinsert(t, "b double", 8, H5T_IEEE_F64BE);
  const hsize_t dims[2] = {2, 3};
  const Hdf5Handle array(H5Tarray_create2(H5T_STD_I16LE, 2, dims), H5Tclose);
  H5Tinsert(t, "c", 16, array);
  const Hdf5Handle inner(H5Tcreate(H5T_COMPOUND, 4), H5Tclose);
  H5Tinsert(inner, "x", 0, H5T_STD_U32LE);
  H5Tinsert(t, "inner", 32, inner);
  return t;
}

const EncodedType kEncodedTypes[] = {
  {"int32", [] { return copied(H5T_STD_I32LE); }, 0},
  {"double big-endian", [] { return copied(H5T_IEEE_F64BE); }, 0},
  {"bit field", [] { return copied(H5T_STD_B16LE); }, 0},
  {"fixed string",
   [] {
     Hdf5Handle t = copied(H5T_C_S1);
     H5Tset_size(t, 7);
     return t;
   },
   0},
  {"opaque",
   [] {
     Hdf5Handle t(H5Tcreate(H5T_OPAQUE, 5), H5Tclose);
     H5Tset_tag(t, "a tag of some length");
     return t;
   },
   0},
  {"object reference", [] { return copied(H5T_STD_REF_OBJ); }, 0},
  {"compound with array and compound members", &compound, 0},
  {"enumeration",
   [] {
     Hdf5Handle t(H5Tenum_create(H5T_STD_U8LE), H5Tclose);
     for (unsigned char v = 0; v < 3; ++v)
       H5Tenum_insert(t, v == 0 ? "FALSE" : v == 1 ? "TRUE" : "a longer name", &v);
     return t;
   },
   0},
  {"variable-length sequence", [] { return Hdf5Handle(H5Tvlen_create(H5T_STD_I64LE), H5Tclose); }, 16},
  {"variable-length string", [] { return hdf5StringType(H5T_CSET_UTF8); }, 16},
  {"array of variable-length strings",
   [] {
     const hsize_t dims[1] = {3};
     const Hdf5Handle text = hdf5StringType();
     return Hdf5Handle(H5Tarray_create2(text, 1, dims), H5Tclose);
   },
   48},
};

class Hdf5Datatypes : public ::testing::TestWithParam<EncodedType>
{};

TEST_P(Hdf5Datatypes, ParseToHdf5sSizeAndNoFurther)
{
  const Hdf5Session session;
  const Hdf5Handle type = GetParam().make();
  ASSERT_GE(type, 0);
  std::size_t n = 0;
  ASSERT_GE(H5Tencode(type, nullptr, &n), 0);
  std::vector<std::uint8_t> encoded(n);
  ASSERT_GE(H5Tencode(type, encoded.data(), &n), 0);
  ASSERT_GT(n, 2u);
  const std::span<const std::uint8_t> message(encoded.data() + 2, n - 2);
  const std::uint64_t expected = GetParam().storedSize ? GetParam().storedSize : H5Tget_size(type);
  EXPECT_EQ(parseHdf5Datatype(message, Hdf5FileSizes{}), expected);
  for (std::size_t k = 0; k < message.size(); ++k)
    EXPECT_THAT(test::messageOf([&] { parseHdf5Datatype(message.first(k), Hdf5FileSizes{}); }),
                HasSubstr("hdf5:datatype: "))
      << "prefix of " << k << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Encodings, Hdf5Datatypes, ::testing::ValuesIn(kEncodedTypes), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return name;
});

// Members past their compound's size, unknown classes and nesting without end are refused.
TEST(Hdf5Datatypes, CraftedEncodingsAreRefused)
{
  const auto u32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
  // A compound of 4 bytes (version 1, one member "x" at offset 2 of a 4-byte integer).
  std::vector<std::uint8_t> member = {0x16, 1, 0, 0, 4, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0};
  member.resize(member.size() + 4 + 28);
  u32(member, 16, 2);
  const std::vector<std::uint8_t> integer = {0x10, 0, 0, 0, 4, 0, 0, 0, 0, 0, 32, 0};
  member.insert(member.end(), integer.begin(), integer.end());
  EXPECT_THAT(test::messageOf([&] { parseHdf5Datatype(member, Hdf5FileSizes{}); }),
              HasSubstr("compound member 0 ends at byte 6, past the compound's 4"));
  u32(member, 16, 0);
  EXPECT_EQ(parseHdf5Datatype(member, Hdf5FileSizes{}), 4u);

  std::vector<std::uint8_t> unknown = integer;
  unknown[0] = 0x1B;
  EXPECT_THAT(test::messageOf([&] { parseHdf5Datatype(unknown, Hdf5FileSizes{}); }), HasSubstr("datatype class 11"));
  // Variable-length of variable-length of ... 40 deep.
  std::vector<std::uint8_t> deep;
  for (int i = 0; i < 40; ++i)
    deep.insert(deep.end(), {0x19, 0, 0, 0, 16, 0, 0, 0});
  deep.insert(deep.end(), integer.begin(), integer.end());
  EXPECT_THAT(test::messageOf([&] { parseHdf5Datatype(deep, Hdf5FileSizes{}); }), HasSubstr("nested deeper than 32"));
}

}  // namespace
}  // namespace vorn
