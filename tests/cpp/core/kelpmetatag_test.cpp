/*
 * Tests the storage behind image metadata, from the raw bytes up to the map that files tags by
 * plane. AlignedBytes supplies aligned memory with deep copies, and KelpMetaTag keeps its data in
 * such a buffer, sized from its count and data type, or views a shared text until it is written.
 * KelpMetaTags sorts lists of tags under keys of time, channel and z, where -1 is an ordinary key
 * value. Changing a tag's count or type does not touch its bytes; resizeData() has to follow.
 */
#include "img/core/kelpmetatag.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"

namespace vorn {
namespace {

bool aligned(const void* p)
{
  // A null pointer passes this check too, so it says nothing about whether memory was allocated.
  return reinterpret_cast<std::uintptr_t>(p) % kBufferAlignment == 0;
}

TEST(AlignedBytes, ZeroSizeHoldsNoMemory)
{
  // Zero bytes are represented by a null pointer, which alignedFree must accept in turn.
  EXPECT_EQ(alignedAllocate(0), nullptr);
  alignedFree(nullptr);
  AlignedBytes empty(0);
  EXPECT_EQ(empty.data(), nullptr);
  AlignedBytes copy(empty);
  EXPECT_EQ(copy.size(), 0u);
}

TEST(AlignedBytes, CopyIsDeepMoveTakesOver)
{
  AlignedBytes a(5);
  ASSERT_TRUE(aligned(a.data()));
  std::memcpy(a.data(), "abcde", 5);

  AlignedBytes copy(a);
  ASSERT_NE(copy.data(), a.data());
  EXPECT_TRUE(aligned(copy.data()));
  copy.data()[0] = 'X';
  EXPECT_EQ(a.data()[0], 'a');

  // Kept before the move, because a gives up its pointer; the same address in moved proves that no
  // bytes were copied.
  const std::uint8_t* bytes = a.data();
  AlignedBytes moved(std::move(a));
  EXPECT_EQ(moved.data(), bytes);
  // Reading a after the move is deliberate: a moved-from buffer is required to be empty, not
  // merely valid.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);

  copy = moved;  // copy assignment over existing bytes
  EXPECT_EQ(std::memcmp(copy.data(), "abcde", 5), 0);
  // Self-assignment would lose the text if the old bytes were released before the new ones were
  // copied.
  copy = copy;
  EXPECT_EQ(std::memcmp(copy.data(), "abcde", 5), 0);
}

// The data array of a tag must keep its bytes across growing and shrinking.
TEST(AlignedBytes, ResizeKeepsPrefixAndZeroFills)
{
  AlignedBytes a(3);
  std::memcpy(a.data(), "\x01\x02\x03", 3);
  // Growing from 3 to 130 bytes must carry over the first three and set indices 3 to 129 to zero.
  a.resize(130);
  ASSERT_EQ(a.size(), 130u);
  EXPECT_TRUE(aligned(a.data()));
  EXPECT_EQ(a.data()[2], 3);
  for (std::size_t i = 3; i < 130; ++i)
    ASSERT_EQ(a.data()[i], 0) << i;
  a.resize(2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.data()[0], 1);
  EXPECT_EQ(a.data()[1], 2);
  // Shrinking to nothing ends in the same null state as a buffer built with size 0.
  a.resize(0);
  EXPECT_EQ(a.data(), nullptr);
}

TEST(KelpMetaTag, DataTypeSizesForEveryCode)
{
  // 0 marks a code that is no TIFF field type.
  const std::size_t expected[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8, 0, 0};
  // The code is the index into the table: code 3 takes 2 bytes, code 5 takes 8, and codes 0, 14,
  // 15, 19 and 20 must throw.
  for (std::uint16_t code = 0; code <= 20; ++code) {
    SCOPED_TRACE(code);
    if (expected[code] == 0) {
      // Caught by hand so that the full message, including the rejected code, can be compared.
      try {
        KelpMetaTag::dataTypeSize(code);
        ADD_FAILURE() << "no throw";
      } catch (const ZException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid DataType " + std::to_string(code));
      }
    } else {
      EXPECT_EQ(KelpMetaTag::dataTypeSize(code), expected[code]);
    }
  }
  EXPECT_THROW(KelpMetaTag::dataTypeSize(65535), ZException);
}

TEST(KelpMetaTag, TextConstructorsEndWithZero)
{
  // One text tag with the bytes, count and number it must end up with.
  struct Case
  {
    const char* name;
    KelpMetaTag tag;
    std::string bytes;  // expected data, closing zero included
    std::int32_t number;
  };
  // The strings with a closing zero are built with an explicit length, since a plain literal would
  // stop at that zero. The last literal is split before the e because \x9f would otherwise swallow
  // it as another hex digit. "Größe" is 5 characters but 7 UTF-8 bytes, so 8 with the zero.
  const Case cases[] = {
    {"empty text", KelpMetaTag("metadata", std::string_view()), std::string(1, '\0'), 0},
    {"byte text", KelpMetaTag("metadata", std::string_view("abc")), std::string("abc\0", 4), 0},
    {"empty QString", KelpMetaTag("ImageDescription", QString(), 270), std::string(1, '\0'), 270},
    // One character, two UTF-8 bytes: the count is in bytes.
    {"two-byte character", KelpMetaTag("ImageDescription", QString::fromUtf8("µ"), 270), std::string("\xc2\xb5\0", 3),
     270},
    {"mixed", KelpMetaTag("x", QString::fromUtf8("Größe"), 7),
     std::string("Gr\xc3\xb6\xc3\x9f"
                 "e\0",
                 8),
     7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tag.m_dataType, 2);
    EXPECT_EQ(c.tag.m_tag, c.number);
    // Sizes are asserted first because the comparison below reads that many bytes from the tag.
    ASSERT_EQ(c.tag.m_count, c.bytes.size());
    ASSERT_EQ(c.tag.m_data.size(), c.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.tag.dataArray()), c.bytes.size()), c.bytes);
    EXPECT_TRUE(aligned(c.tag.dataArray()));
  }
}

// A tag of a kept text views its bytes until it is written: writes and resizes go to a copy of its
// own, the text and the other tags of it stay as they were.
TEST(KelpMetaTag, SharedTextIsViewedUntilWritten)
{
  // The empty text matters because its tag still has one byte, the closing zero.
  for (const std::string& value : {std::string(), std::string("abc"), std::string(5000, 'q')}) {
    SCOPED_TRACE(value.size());
    const auto text = std::make_shared<const std::string>(value);
    const std::string bytes = value + '\0';
    // The count is one more than the text length: the view takes in the terminator that c_str()
    // guarantees, so no copy is needed to end with zero.
    KelpMetaTag tag("metadata", text);
    const KelpMetaTag copy = tag;
    EXPECT_EQ(tag.m_dataType, 2);
    ASSERT_EQ(tag.m_count, bytes.size());
    ASSERT_EQ(tag.m_data.size(), bytes.size());
    // The cast makes both list entries pointers to const. Reading through them uses the const
    // dataArray(), which leaves the view in place.
    for (const KelpMetaTag* t : {static_cast<const KelpMetaTag*>(&tag), &copy}) {
      EXPECT_TRUE(t->m_data.isShared());
      EXPECT_EQ(t->dataArray(), reinterpret_cast<const std::uint8_t*>(text->c_str()));
    }
    // The non-const dataArray() is what separates the tag from the text. For the empty text this
    // overwrites the closing zero itself, leaving the single byte 'x'.
    tag.dataArray()[0] = 'x';
    EXPECT_FALSE(tag.m_data.isShared());
    EXPECT_TRUE(aligned(tag.dataArray()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.dataArray()), bytes.size()), 'x' + bytes.substr(1));
    EXPECT_EQ(*text, value);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.dataArray()), bytes.size()), bytes);

    // Starts from copy, which still views the text, so this covers a resize without an earlier
    // write. "abc" has 4 bytes and grows to 6, with the two new ones zero.
    KelpMetaTag resized = copy;
    resized.m_count = bytes.size() + 2;
    resized.resizeData();
    EXPECT_FALSE(resized.m_data.isShared());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resized.dataArray()), bytes.size() + 2), bytes + '\0' + '\0');
    EXPECT_EQ(*text, value);
  }
}

TEST(KelpMetaTag, FieldWiseConstructionAndResize)
{
  KelpMetaTag tag("XResolution", 282, 5, 2);  // two rationals
  EXPECT_EQ(tag.m_name, "XResolution");
  ASSERT_EQ(tag.m_data.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i)
    tag.dataArray()[i] = static_cast<std::uint8_t>(i + 1);

  // Three items of 8 bytes make 24: the first 16 bytes stay and the new 8 are zero.
  tag.m_count = 3;
  tag.resizeData();
  ASSERT_EQ(tag.m_data.size(), 24u);
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(tag.dataArray()[i], i + 1);
  for (std::size_t i = 16; i < 24; ++i)
    EXPECT_EQ(tag.dataArray()[i], 0);

  tag.m_count = 1;
  tag.resizeData();
  ASSERT_EQ(tag.m_data.size(), 8u);
  EXPECT_EQ(tag.dataArray()[7], 8);

  // Copies are deep.
  KelpMetaTag copy = tag;
  copy.dataArray()[0] = 99;
  EXPECT_EQ(tag.dataArray()[0], 1);

  EXPECT_THROW(KelpMetaTag("bad", 1, 14, 1), ZException);
  // The size is worked out again from the current type on each resize, so a type spoiled after
  // construction is refused here as well.
  tag.m_dataType = 0;
  EXPECT_THROW(tag.resizeData(), ZException);
}

// A count read from a file must not wrap the byte size to a small buffer.
TEST(KelpMetaTag, HugeCountIsRefused)
{
  // Type 16 takes 8 bytes, so 2^62 - 1 items would need 2^65 - 8 bytes, more than 64 bits can
  // hold.
  EXPECT_THROW(KelpMetaTag("huge", 1, 16, std::numeric_limits<std::uint64_t>::max() / 4), ZException);
}

TEST(KelpMetaTags, IndexingInsertsReadOnlyLookupDoesNot)
{
  KelpMetaTags tags;
  const KelpMetaTags& view = tags;
  // Looking up an absent key yields an empty list and must leave the map as it was.
  EXPECT_TRUE(view.find({0, 1, 2}).empty());
  EXPECT_TRUE(view.find(kWholeImageKey).empty());
  EXPECT_EQ(tags.size(), 0u);

  // add() files a tag under the whole-image key {-1, -1, -1}, as the lookup below confirms.
  tags.add(KelpMetaTag("a", std::string_view("1")));
  tags.add(KelpMetaTag("b", std::string_view("2")));
  tags[{0, -1, 3}].push_back(KelpMetaTag("plane", std::string_view("3")));
  EXPECT_TRUE((tags[{5, 5, 5}].empty()));  // inserts
  EXPECT_EQ(tags.size(), 3u);

  const auto& whole = view.find({-1, -1, -1});
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].m_name, "a");  // insertion order
  EXPECT_EQ(whole[1].m_name, "b");
  EXPECT_EQ(view.find({0, -1, 3}).size(), 1u);
  EXPECT_TRUE(view.find({0, 0, 3}).empty());  // -1 is a key of its own, not a pattern match
  EXPECT_EQ(tags.size(), 3u);
}

TEST(KelpMetaTags, KeysAreOrderedTCZ)
{
  KelpMetaTags tags;
  const KelpPlaneKey keys[] = {{1, 0, 0}, {0, 2, -1}, {0, -1, 5}, {-1, -1, -1}, {0, 2, 0}, {0, 0, 9}};
  // Indexing alone creates the entry, so the keys appear without any tags.
  for (const KelpPlaneKey& k : keys)
    tags[k];
  std::vector<KelpPlaneKey> order;
  for (const auto& [key, list] : tags)
    order.push_back(key);
  // Keys compare by time, then channel, then z, and -1 sorts before 0: {0, -1, 5} comes before {0,
  // 0, 9} although its channel is -1.
  const std::vector<KelpPlaneKey> expected = {{-1, -1, -1}, {0, -1, 5}, {0, 0, 9}, {0, 2, -1}, {0, 2, 0}, {1, 0, 0}};
  EXPECT_EQ(order, expected);
}

TEST(KelpMetaTags, CopyIsDeepMoveLeavesSourceEmpty)
{
  KelpMetaTags tags;
  tags.add(KelpMetaTag("a", std::string_view("x")));
  KelpMetaTags copy = tags;
  copy[kWholeImageKey][0].dataArray()[0] = 'y';
  EXPECT_EQ(tags.find(kWholeImageKey)[0].dataArray()[0], 'x');

  KelpMetaTags moved = std::move(tags);
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(moved.find(kWholeImageKey).size(), 1u);
  // The target already holds 'y', so finding 'x' afterwards shows that the old content was
  // replaced, not merged.
  copy = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copy.find(kWholeImageKey)[0].dataArray()[0], 'x');
}

// An image keeps a map of images of its own type, declared while that type is incomplete.
struct Node
{
  int value = 0;
  // Node is not complete until its closing brace, so a map that needed the size of its element in
  // its own declaration would not compile.
  KelpPlaneMap<Node> children;
};

TEST(KelpPlaneMap, HoldsItsOwnIncompleteElementType)
{
  Node root;
  root.children[{0, -1, 0}].push_back(Node{7, {}});
  const Node& constRoot = root;
  ASSERT_EQ(constRoot.children.find({0, -1, 0}).size(), 1u);
  EXPECT_EQ(constRoot.children.find({0, -1, 0})[0].value, 7);
  EXPECT_TRUE(constRoot.children.find({1, -1, 0}).empty());
  EXPECT_EQ(root.children.size(), 1u);
}

}  // namespace
}  // namespace vorn
