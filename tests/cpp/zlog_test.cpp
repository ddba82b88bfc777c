/*
 * Checks the conversions between enumeration values and their texts in both directions, and the
 * fmt formatter of Compression. checkTable walks the values 0 to 128 of one enumeration and
 * compares each against a hand-written table, with expectedText supplying the text for values the
 * table leaves out. The remaining tests cover values outside that walk, near-miss texts and format
 * specs. They keep two behaviours apart: enumName gives an unnamed value such as 4 a placeholder
 * text, while enumToString and the formatter throw ZException for an unnamed value.
 */
#include "img/zlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/zexception.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// E cannot be deduced from the arguments, so callers must spell it out. A value missing from the
// table yields the type name and lowercase unpadded hex: 128 for Compression gives
// "Compression)0x80".
template <class E>
std::string expectedText(int v, const std::map<int, std::string>& names)
{
  auto it = names.find(v);
  if (it != names.end())
    return it->second;
  return fmt::format("{})0x{:x}", enumTypeName<E>(), v);
}

// Every served enumeration over 0..128, both directions.
template <class E>
void checkTable(std::string_view typeName, const std::map<int, std::string>& names)
{
  EXPECT_EQ(enumTypeName<E>(), typeName);
  for (int v = 0; v <= 128; ++v) {
    SCOPED_TRACE(fmt::format("{} {}", typeName, v));
    const E e = static_cast<E>(v);
    std::string text = expectedText<E>(v, names);
    EXPECT_EQ(enumName(e), text);
    // The table alone decides which values count as named; those must survive the round trip
    // through their text.
    if (names.count(v)) {
      EXPECT_EQ(enumToString(e), text);
      EXPECT_EQ(enumFromString<E>(text), e);
    } else {
      try {
        (void)enumToString(e);
        ADD_FAILURE() << "no throw";
      } catch (const ZException& ex) {
        EXPECT_EQ(std::string(ex.what()), fmt::format("invalid enum value {} of type {}", v, typeName));
      }
      // The placeholder is for display only: feeding it back must throw instead of recovering the
      // number.
      EXPECT_THROW(enumFromString<E>(text), ZException);
    }
  }
}

// The numbers are written out by hand, so renumbering or renaming an enumerator fails here.
// VoxelFormat starts at 1, which makes 0 an unnamed value.
TEST(EnumNames, TablesOfAllServedEnumerations)
{
  checkTable<VoxelFormat>("VoxelFormat", {{1, "Unsigned"}, {2, "Signed"}, {3, "Float"}});
  checkTable<VoxelSizeUnit>("VoxelSizeUnit", {{0, "none"}, {1, "inch"}, {2, "cm"}, {3, "mm"}, {4, "um"},
                                              {5, "nm"}, {6, "m"}, {7, "hm"}, {8, "km"}});
  checkTable<Dimension>("Dimension", {{0, "X"}, {1, "Y"}, {2, "Z"}, {3, "C"}, {4, "T"}});
  checkTable<FileFormat>("FileFormat",
                         {{0, "Unknown"}, {1, "HDF5Img"}, {2, "OmeTiff"}, {3, "Tiff"}, {4, "Vaa3DRaw"},
                          {5, "ZeissLsm"}, {6, "Jpeg"}, {7, "JpegXR"}, {8, "Png"}, {9, "FreeImage"},
                          {10, "MetaImage"}, {11, "ZeissCZI"}, {12, "ITKImage"}, {13, "Leica"}});
  checkTable<Compression>("Compression", {{0, "AUTO"}, {1, "NONE"}, {2, "LZW"}, {3, "JPEG"}, {4, "T85"},
                                          {5, "T43"}, {6, "PACKBITS"}, {7, "DEFLATE"}, {8, "ADOBE_DEFLATE"},
                                          {9, "DCS"}, {10, "JP2000"}, {11, "LZMA"}, {12, "ZSTD"},
                                          {13, "WEBP"}, {14, "JPEGXR"}});
  checkTable<ImgMergeMode>("ImgMergeMode", {{0, "Max"}, {1, "Min"}, {2, "Mean"}, {3, "Median"},
                                            {4, "First"}, {5, "Interpolation"}});
  // The named values are powers of two from 1 up, so the walk also meets many gaps, such as 3 or
  // 5, that need the placeholder.
  checkTable<PositionHint>("PositionHint", {{0, "None"}, {1, "Left"}, {2, "Right"}, {4, "Up"}, {8, "Down"},
                                            {16, "Front"}, {32, "Back"}});
}

TEST(EnumNames, UnnamedTextsAndOutOfRange)
{
  EXPECT_EQ(enumName(static_cast<VoxelFormat>(4)), "VoxelFormat)0x4");
  EXPECT_EQ(enumName(static_cast<Compression>(128)), "Compression)0x80");
  EXPECT_EQ(enumName(static_cast<PositionHint>(3)), "PositionHint)0x3");
  EXPECT_EQ(enumName(static_cast<VoxelFormat>(200)), "");
  EXPECT_THAT([] { (void)enumToString(static_cast<VoxelFormat>(200)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value 200 of type VoxelFormat"));
  // The message carries the number with its sign, and 65535 below must come out neither truncated
  // nor negative.
  EXPECT_THAT([] { (void)enumToString(static_cast<Dimension>(-1)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value -1 of type Dimension"));
  EXPECT_THAT([] { (void)enumToString(static_cast<VoxelFormat>(0xffff)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value 65535 of type VoxelFormat"));
}

TEST(EnumNames, FromStringIsExact)
{
  EXPECT_EQ(enumFromString<VoxelFormat>("Signed"), VoxelFormat::Signed);
  EXPECT_EQ(enumFromString<VoxelSizeUnit>("m"), VoxelSizeUnit::m);
  for (std::string bad : {"signed", " Signed", "2", "VoxelFormat)0x4", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT([&] { (void)enumFromString<VoxelFormat>(bad); },
                ::testing::ThrowsMessage<ZException>("invalid enum string: " + bad));
  }
  // Case matters: "m" is a name in the table, "M" is not.
  EXPECT_THROW(enumFromString<VoxelSizeUnit>("M"), ZException);
}

TEST(EnumNames, CompressionFormatter)
{
  EXPECT_EQ(fmt::format("compression {} is not supported", Compression::JPEG), "compression JPEG is not supported");
  // The spec applies to the name as to a string: width 6 puts two spaces before the four letters
  // of JPEG.
  EXPECT_EQ(fmt::format("[{:>6}]", Compression::JPEG), "[  JPEG]");
  // The width comes from the next argument: 5 less the three letters of LZW leaves two fill
  // characters.
  EXPECT_EQ(fmt::format("[{:*<{}}]", Compression::LZW, 5), "[LZW**]");
  EXPECT_EQ(fmt::format("[{:.2s}]", Compression::DEFLATE), "[DE]");
  // 15 is one past JPEGXR, the last entry. Formatting throws here, so a message that includes an
  // unnamed value is never produced.
  EXPECT_THAT([] { (void)fmt::format("compression {} is not supported", static_cast<Compression>(15)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value 15 of type Compression"));
}

}  // namespace
}  // namespace vorn
