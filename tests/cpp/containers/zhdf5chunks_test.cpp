/*
 * Checks how the text printed by h5ls becomes maps of chunks and datasets, and which datasets the
 * raw reader may take on. The listing tests join sample texts, pass them to parseHdf5ChunkListing
 * and look the results up by key. A line that contradicts the listing's structure empties the
 * whole result and logs an error, while a number that cannot be converted throws. The rawReadable
 * cases skip the parser and fill in the dataset facts by hand, so that each can vary a single
 * property.
 */
#include "img/containers/zhdf5chunks.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using test::LogCapture;

// The lines h5ls 1.10 prints for a deflate dataset of 600 x 700 voxels (two of its chunks).
constexpr const char* kDeflateDataset = R"(/Img/TimePoint0/Channel1/Z2/Data Dataset {600/600, 700/700}
    Location:  1:5008
    Links:     1
    Chunks:    {512, 512} 524288 bytes
    Storage:   840000 logical bytes, 784296 allocated bytes, 107.10% utilization
    Filter-0:  deflate-1 OPT {6}
    Type:      native unsigned short
    Address: 5608
           Flags    Bytes     Address          Logical Offset
        ========== ======== ========== ==============================
        0x00000000   482575       8224 [0, 0, 0]
        0x00000001   524288     490799 [0, 512, 0]
)";

// A downsampled level: the 2 in the dataset's name becomes the last part of its keys. The
// attribute prints a type line of its own before the dataset's, which the parser must not mix up.
constexpr const char* kJpegXRLevel = R"(/Img/TimePoint0/Channel0/Z0/DownsampledBy2Data Dataset {300/300, 350/350}
    Attribute: x scalar
        Type:      variable-length null-terminated UTF-8 string
    Chunks:    {300, 350} 210000 bytes
    Filter-0:  HDF5 jpegxr filter-488 OPT {1061997773, 2, 300, 350}
    Type:      native unsigned short
        0x00000000    58121        4016 [0, 0, 0]
)";

// Has no filter line, and its one chunk holds 10 x 20 floats of 4 bytes, 800 bytes in all.
constexpr const char* kUnfilteredDataset = R"(/Img/TimePoint3/Channel0/Z0/Data Dataset {10/10, 20/20}
    Chunks:    {10, 20} 800 bytes
    Type:      native float
        0x00000000      800      99000 [0, 0, 0]
)";

TEST(Hdf5ChunkListing, ReadsRecordsAndFactsOfEachDataset)
{
  // The two lines in front belong to no dataset and must be passed over without an error.
  const std::string text = std::string("Opened \"a.vorn\" with sec2 driver.\n/                        Group\n") +
                           kDeflateDataset + kJpegXRLevel + kUnfilteredDataset;
  const Hdf5ChunkListing listing = parseHdf5ChunkListing(text);
  // Two chunks from the deflate dataset and one from each of the others. This is an ASSERT because
  // the lookups below throw on an absent key.
  ASSERT_EQ(listing.chunks.size(), 4u);
  // Keys are (column, row, z, c, t, f); the listing prints [row, column, 0].
  EXPECT_EQ(listing.chunks.at({0, 0, 2, 1, 0, 1}), (KelpHDF5Tile{8224, 482575, true, Compression::AUTO}));
  // Flag bit 0 is set, so the only filter was skipped and the chunk is not compressed. Its size
  // agrees: 512 x 512 voxels of 2 bytes are 524288 bytes. The printed offset [0, 512, 0] is row 0,
  // column 512, hence 512 first in the key.
  EXPECT_EQ(listing.chunks.at({512, 0, 2, 1, 0, 1}), (KelpHDF5Tile{490799, 524288, false, Compression::AUTO}));
  EXPECT_EQ(listing.chunks.at({0, 0, 0, 0, 0, 2}), (KelpHDF5Tile{4016, 58121, true, Compression::JPEGXR}));
  // Without a filter nothing was applied, whatever the flags say.
  EXPECT_EQ(listing.chunks.at({0, 0, 0, 0, 3, 1}), (KelpHDF5Tile{99000, 800, false, Compression::AUTO}));

  // Dataset keys are (t, c, z, f), the reverse of the order of these parts in a chunk's key.
  const Hdf5DatasetFacts& deflate = listing.datasets.at({0, 1, 2, 1});
  // Rows come first here, unlike in the chunk keys. Of each printed pair such as 600/600 one
  // number is kept.
  EXPECT_EQ(deflate.dims, (std::vector<std::uint64_t>{600, 700}));
  EXPECT_EQ(deflate.chunkDims, (std::vector<std::uint64_t>{512, 512}));
  EXPECT_EQ(deflate.type, "native unsigned short");
  EXPECT_EQ(deflate.filters, 1u);
  EXPECT_EQ(deflate.compression, Compression::AUTO);
  EXPECT_EQ(deflate.chunks, 2u);
  // The attribute's type line is not the dataset's.
  EXPECT_EQ(listing.datasets.at({0, 0, 0, 2}).type, "native unsigned short");
  EXPECT_EQ(listing.datasets.at({0, 0, 0, 2}).compression, Compression::JPEGXR);
  EXPECT_EQ(listing.datasets.at({3, 0, 0, 1}).filters, 0u);
}

TEST(Hdf5ChunkListing, OtherObjectsKeepTheirChunksAndCarriageReturnsAreDropped)
{
  // The second dataset is not a level of the image. If its lines were credited to the level before
  // it, the chunk at [0, 0, 0] would count as a duplicate and the shuffle as a second filter.
  const std::string text = std::string(kJpegXRLevel) + "/Img/TimePoint0/Channel0/Z0/Extra Dataset {4/4}\r\n"
                                                       "    Filter-0:  shuffle-2 OPT {2}\r\n"
                                                       "        0x00000000        4      15280 [0, 0, 0]\r\n"
                                                       "        0x00000000        4      15290 [2, 0, 0]\r\n"
                                                       "/Img/TimePoint1 Group\r\n";
  const Hdf5ChunkListing listing = parseHdf5ChunkListing(text);
  EXPECT_EQ(listing.chunks.size(), 1u);
  EXPECT_EQ(listing.datasets.size(), 1u);
  // Still 1: the shuffle belongs to the other dataset.
  EXPECT_EQ(listing.datasets.at({0, 0, 0, 2}).filters, 1u);
}

struct BadListing
{
  const char* name;
  // A std::string, as most texts are pieced together from the constants above.
  std::string text;
};

class Hdf5ChunkListingRefused : public ::testing::TestWithParam<BadListing>
{};

TEST_P(Hdf5ChunkListingRefused, IsDroppedWithTheLine)
{
  // Must exist before the parse, or the logged error would be missed.
  const LogCapture log;
  const Hdf5ChunkListing listing = parseHdf5ChunkListing(GetParam().text);
  // Nothing is kept from the lines around the bad one: the first case is followed by a complete,
  // valid dataset and still gives an empty listing.
  EXPECT_TRUE(listing.empty());
  EXPECT_TRUE(listing.chunks.empty());
  EXPECT_TRUE(log.contains(google::GLOG_ERROR, "parse hdf5 chunk error: "));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, Hdf5ChunkListingRefused,
  ::testing::Values(
    BadListing{"ChunkBeforeAnyObject", std::string("        0x00000000     1828      11156 [0, 0, 0]\n") + kDeflateDataset},
    BadListing{"DuplicateChunk", std::string(kUnfilteredDataset) + "        0x00000000      800      99800 [0, 0, 0]\n"},
    // Both name the dataset of time point 1: which one a reader of the path opens is not this one's to say.
    BadListing{"DuplicateDataset", "/Img/TimePoint1/Channel0/Z0/Data Dataset {1/1, 1/1}\n"
                                   "/Img/TimePoint01/Channel0/Z0/Data Dataset {1/1, 1/1}\n"}),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Hdf5ChunkListing, NumbersPastTheRangeAreRefused)
{
  // Twenty nines are more than 64 bits can hold. Here the error leaves the parser as an exception,
  // and a plain string in ThrowsMessage has to equal the whole message.
  EXPECT_THAT(
    [] { parseHdf5ChunkListing("/Img/TimePoint99999999999999999999/Channel0/Z0/Data Dataset {1/1}\n"); },
    ::testing::ThrowsMessage<ZException>("error: result_out_of_range when converting 99999999999999999999 to Integer"));
  // One 0x is taken off as the prefix. The remaining 0x01 converts as far as its 0 and stops at
  // the x, which is the garbage the message speaks of.
  EXPECT_THAT([] { parseHdf5ChunkListing(std::string(kUnfilteredDataset) + "  0x0x01 1 2 [0, 0, 0]\n"); },
              ::testing::ThrowsMessage<ZException>("error: garbage left when converting 0x01 to Integer"));
}

// One dataset as the listing would describe it, the voxel type the image expects of it, and the
// verdict.
struct RawCase
{
  const char* name;
  // The type in the words of h5ls. Native names and explicit little-endian ones are both accepted
  // if they agree with format and bytes; big-endian is refused.
  std::string type;
  std::vector<std::uint64_t> dims;
  std::vector<std::uint64_t> chunkDims;
  std::uint64_t filters;
  Compression compression;
  // Set in the cases with a filter other than deflate or JPEG XR. One such filter is enough for a
  // refusal, even next to deflate.
  bool otherFilter;
  VoxelFormat format;
  std::uint64_t bytes;
  bool readable;
};

class RawReadable : public ::testing::TestWithParam<RawCase>
{};

TEST_P(RawReadable, OnlyWhatTheRawReaderDecodesExactly)
{
  const RawCase& c = GetParam();
  Hdf5DatasetFacts facts;
  facts.type = c.type;
  facts.dims = c.dims;
  facts.chunkDims = c.chunkDims;
  facts.filters = c.filters;
  facts.compression = c.compression;
  facts.otherFilter = c.otherFilter;
  // Width comes before height here and in the call below, while the dims of the facts are rows
  // first.
  const KelpInfo info(1300, 600, 1, 1, 1, c.bytes, c.format);
  // Level 1 of a 1300 x 600 image: chunks of 512 x 512.
  EXPECT_EQ(rawReadable(facts, info, 1300, 600), c.readable);
}

// Rows, then columns, of the 1300 x 600 image. The case with 1299 columns shows that one missing
// column is enough to refuse.
const std::vector<std::uint64_t> kDims{600, 1300};
// Must equal the chunk shape expected for the level: 256 x 256 is refused though nothing else
// differs.
const std::vector<std::uint64_t> kChunks{512, 512};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, RawReadable,
  ::testing::Values(
    RawCase{"Deflate", "native unsigned short", kDims, kChunks, 1, Compression::AUTO, false, VoxelFormat::Unsigned, 2, true},
    RawCase{"Unfiltered", "native double", kDims, kChunks, 0, Compression::NONE, false, VoxelFormat::Float, 8, true},
    RawCase{"LittleEndianText", "32-bit little-endian integer", kDims, kChunks, 1, Compression::AUTO, false,
            VoxelFormat::Signed, 4, true},
    RawCase{"LongLong", "native long long", kDims, kChunks, 1, Compression::AUTO, false, VoxelFormat::Signed, 8, true},
    RawCase{"JpegXR", "native unsigned char", kDims, kChunks, 1, Compression::JPEGXR, false, VoxelFormat::Unsigned, 1, true},
    RawCase{"BigEndian", "16-bit big-endian unsigned integer", kDims, kChunks, 1, Compression::AUTO, false,
            VoxelFormat::Unsigned, 2, false},
    RawCase{"OtherType", "native short", kDims, kChunks, 1, Compression::AUTO, false, VoxelFormat::Unsigned, 2, false},
    RawCase{"ShuffleAndDeflate", "native unsigned short", kDims, kChunks, 2, Compression::NONE, true,
            VoxelFormat::Unsigned, 2, false},
    RawCase{"OtherFilter", "native unsigned short", kDims, kChunks, 1, Compression::NONE, true, VoxelFormat::Unsigned, 2,
            false},
    RawCase{"JpegXROfSigned", "native short", kDims, kChunks, 1, Compression::JPEGXR, false, VoxelFormat::Signed, 2, false},
    RawCase{"OtherChunks", "native unsigned short", kDims, {256, 256}, 1, Compression::AUTO, false, VoxelFormat::Unsigned,
            2, false},
    RawCase{"OtherExtents", "native unsigned short", {600, 1299}, kChunks, 1, Compression::AUTO, false,
            VoxelFormat::Unsigned, 2, false},
    RawCase{"NotChunked", "native unsigned short", kDims, {}, 0, Compression::NONE, false, VoxelFormat::Unsigned, 2,
            false}),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace vorn
