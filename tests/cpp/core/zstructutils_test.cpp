/*
 * Checks a writer and a reader that move through a byte buffer field by field, with no padding and
 * the lowest byte first. Each call advances an offset, and a field that would pass the end throws
 * and leaves the offset where it was.
 */
#include "img/core/zstructutils.h"

#include <array>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ZStructWriter, PacksLittleEndianFieldsWithoutGaps)
{
  std::array<std::uint8_t, 17> mem{};
  // The fields fill 2 + 2 + 4 + 8 = 16 bytes; the seventeenth keeps its 0xEE unless the writer
  // runs over.
  mem.fill(0xEE);
  ZStructWriter w(mem.data(), 16);
  w.writeBytes("II").write(std::uint16_t{43}).write(std::uint32_t{0x01020304}).write(std::int64_t{-2});
  EXPECT_EQ(w.offset(), 16u);
  EXPECT_THAT(mem, ElementsAre('I', 'I', 43, 0, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE));
}

TEST(ZStructWriter, AFieldPastTheBufferFailsTheCheckAndWritesNothing)
{
  std::array<std::uint8_t, 12> mem{};
  // The writer is told of 10 bytes out of 12, so a stray 4-byte write at offset 8 would still show
  // in the array.
  ZStructWriter w(mem.data(), 10);
  w.write(std::uint64_t{7});
  test::LogCapture log;
  EXPECT_THAT(test::messageOf([&] { w.write(std::uint32_t{0xFFFFFFFF}); }),
              HasSubstr("offset + dataSize <= memSize Buffer overflow detected: 12 10 ("));
  EXPECT_TRUE(log.contains(google::GLOG_ERROR, "Check failed: offset + dataSize <= memSize"));
  EXPECT_THAT(mem, ElementsAre(7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(w.offset(), 8u);
  EXPECT_THAT(test::messageOf([&] { w.zeros(3); }),
              HasSubstr("offset + dataSize <= memSize Buffer overflow detected: 11 10 ("));
}

TEST(ZStructReader, ReadsFieldsInOrderAndRefusesToReadPastTheEnd)
{
  const std::array<std::uint8_t, 14> mem{0x2A, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 0x3F, 'A', 'B', 'C', 'D'};
  ZStructReader r(mem);
  EXPECT_EQ(r.read<std::uint16_t>(), 42);
  EXPECT_EQ(r.read<std::int32_t>(), -1);
  EXPECT_EQ(r.read<float>(), 1.0f);
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_THAT(r.bytes(2), ElementsAre('A', 'B'));
  EXPECT_THAT(test::messageOf([&] { r.read<std::uint32_t>(); }),
              HasSubstr("offset + dataSize <= memSize Buffer overflow detected: 16 14 ("));
  EXPECT_EQ(r.offset(), 12u);
  // The sum 12 + SIZE_MAX must not wrap: as a 64-bit value it would be 11 and pass the limit of
  // 14.
  EXPECT_THAT(test::messageOf([&] { r.skip(SIZE_MAX); }),
              HasSubstr("offset + dataSize <= memSize Buffer overflow detected: 18446744073709551627 14 ("));
}

}  // namespace
}  // namespace vorn
