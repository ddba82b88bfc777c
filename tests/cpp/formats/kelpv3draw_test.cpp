/*
 * Checks that Vaa3D raw files are refused early with a clear message when damaged, that a write
 * warns when the voxel type will not read back, and that planes and a whole image give the same
 * file. A small slice provider supplies predictable voxels and a header builder supplies damaged
 * files. The tests that need files write into their own scratch folder, and table cases reuse one
 * file name there. Expected failures share one pattern: the call sits in a try, ADD_FAILURE
 * follows it, and the ZException text is compared.
 */
#include "img/formats/kelpv3draw.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/io/kelpprovider.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::ScratchDir;
using ::testing::HasSubstr;

// Planes of `info` with voxel bytes from their position; `badPlane` comes out one row short.
class Planes : public KelpSliceProvider
{
public:
  // The default -1 equals no plane index, as z counts from 0, so all slices then have the full
  // shape.
  explicit Planes(KelpInfo info, std::int64_t badPlane = -1)
    : m_info(std::move(info))
    , m_badPlane(badPlane)
  {
  }
  KelpInfo imgInfo() const override { return m_info; }
  Kelp slice(std::uint64_t z, std::uint64_t) const override
  {
    // The plane keeps the channel count of the whole image, so one slice carries all channels at
    // that z.
    KelpInfo plane = m_info;
    plane.depth = 1;
    if (static_cast<std::int64_t>(z) == m_badPlane)
      plane.height -= 1;
    Kelp img(plane);
    // Byte 3 of plane 2 is 3 * 7 + 2 * 13 = 47, and sums wrap at 256. The z term makes
    // neighbouring planes differ, so planes written in the wrong order would show.
    for (std::uint64_t i = 0; i < img.bytesPerTimePoint(); ++i)
      img.data(0)[i] = static_cast<std::uint8_t>(i * 7 + z * 13);
    return img;
  }

private:
  KelpInfo m_info;
  std::int64_t m_badPlane;
};

int countWarnings(const test::LogCapture& log, const std::string& text)
{
  int n = 0;
  for (const auto& r : log.records())
    n += r.severity == google::GLOG_WARNING && r.text.find(text) != std::string::npos;
  return n;
}

// Header bytes for the bad-file table: signature, order, bytes per voxel, sizes.
std::string header(char order, std::uint16_t bpv, std::initializer_list<std::uint32_t> sizes, bool longForm = true)
{
  // Signature (24), order (1) and bytes per voxel (2) make 27 bytes; four sizes bring the long
  // form to 43 and the short form to 35. Numbers are copied in host order, so 'L' is true on a
  // little-endian host.
  std::string h = std::string("raw_image_stack_by_hpeng") + order;
  h.append(reinterpret_cast<const char*>(&bpv), 2);
  for (std::uint32_t s : sizes) {
    if (longForm) {
      h.append(reinterpret_cast<const char*>(&s), 4);
    } else {
      const auto s16 = static_cast<std::uint16_t>(s);
      h.append(reinterpret_cast<const char*>(&s16), 2);
    }
  }
  return h;
}

TEST(KelpV3DRawRead, BadFilesFailBeforeAnyAllocation)
{
  struct Case
  {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The overflow row keeps the first 27 bytes and fills the 16 size bytes with 0xff, which the
  // message shows as sizes of 65535. Their product still fits 64 bits, but times 8 bytes it does
  // not, so a wrapped product must not pass as a small size.
  const Case cases[] = {
    {"empty", "", "Expect 24 bytes, only read 0 bytes"},
    {"signature", std::string(43, 'x'), "File is not Vaa3D raw format."},
    {"bpv 3", header('L', 3, {1, 1, 1, 1}) + "abc", "Unsupported image type Unsigned with 3 bytes per voxel"},
    {"past the end", header('L', 2, {131072, 131072, 131072, 3}), "can not hold the 131072 x 131072 x 131072 x 3"},
    {"overflow", header('L', 8, {0, 0, 0, 0}).substr(0, 27) + std::string(16, '\xff'),
     "can not hold the 65535 x 65535 x 65535 x 65535 voxels of 8 bytes"},
    {"short form cut", header('L', 1, {3, 3, 3, 3}, false) + "ab", "can not hold the 3 x 3 x 3 x 3"},
    // 43 bytes declaring no voxels in 300 million channels (once seconds and a gigabyte of channel
    // descriptions before the read failed), and a height of 0 with one channel.
    {"no voxels in many channels", header('L', 1, {1, 0, 1, 300000000}),
     "declares an image of 1 x 0 x 1 x 300000000 voxels: no extent may be 0"},
    {"height 0", header('L', 2, {5, 0, 3, 1}), "declares an image of 5 x 0 x 3 x 1 voxels: no extent may be 0"},
  };
  const ScratchDir dir("kelpv3draw_bad");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = dir.file("bad.v3draw");
    test::writeBytes(file, k.bytes.data(), k.bytes.size());
    KelpV3DRaw format;
    std::vector<KelpInfo> infos;
    // Both entry points must refuse the file, though only the text from read is compared.
    EXPECT_THROW(format.readInfos(QString::fromStdString(file), infos, nullptr), ZException);
    Kelp img;
    try {
      format.read(QString::fromStdString(file), img, KelpRegion(), 0);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
    }
    EXPECT_TRUE(img.isEmpty());
  }
}

TEST(KelpV3DRawWrite, WarnsOncePerWriteAboutTheTypeThatReadsBack)
{
  struct Case
  {
    VoxelFormat format;
    std::uint64_t bytes;
    const char* readBack;  // nullptr: read back as written, no warning
  };
  // The header has a field for bytes per voxel but none for the voxel format, so 1 and 2 bytes
  // read back as Unsigned, 4 and 8 as Float.
  const Case cases[] = {
    {VoxelFormat::Unsigned, 1, nullptr},
    {VoxelFormat::Unsigned, 2, nullptr},
    {VoxelFormat::Float, 4, nullptr},
    {VoxelFormat::Float, 8, nullptr},
    {VoxelFormat::Signed, 1, "Unsigned voxels of 1 bytes"},
    {VoxelFormat::Signed, 2, "Unsigned voxels of 2 bytes"},
    {VoxelFormat::Unsigned, 4, "Float voxels of 4 bytes"},
    {VoxelFormat::Signed, 8, "Float voxels of 8 bytes"},
  };
  const ScratchDir dir("kelpv3draw_warn");
  const QString file = QString::fromStdString(dir.file("w.v3draw"));
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(k.format), k.bytes));
    const KelpInfo info(4, 3, 2, 2, 1, k.bytes, k.format);
    Planes planes(info);
    test::LogCapture log;
    KelpV3DRaw format;
    format.write(file, planes, KelpWriteParameters());
    Kelp whole(info);
    format.write(file, whole, KelpWriteParameters());
    const int warnings = countWarnings(log, "read back as");
    // Two writes, one from planes and one from an image, give one warning each. The image has 2
    // planes and 2 channels, so a warning per plane or channel would raise the count.
    EXPECT_EQ(warnings, k.readBack ? 2 : 0);
    // readBack is null for types that survive, and a std::string must not be built from null.
    if (k.readBack) {
      EXPECT_EQ(countWarnings(log, k.readBack), 2);
    }
  }
}

TEST(KelpV3DRawWrite, SliceProviderOutputEqualsTheImageWrite)
{
  const ScratchDir dir("kelpv3draw_slices");
  for (const KelpInfo& info :
       {KelpInfo(5, 3, 4, 3, 1, 2, VoxelFormat::Unsigned), KelpInfo(5, 3, 1, 3, 1, 1, VoxelFormat::Unsigned),
        KelpInfo(5, 3, 4, 1, 1, 8, VoxelFormat::Float)}) {
    SCOPED_TRACE(fmt::format("{}", info));
    // For the first shape each slice holds 5 * 3 * 3 * 2 = 90 bytes, and four slices make the 360
    // bytes of voxels.
    Planes planes(info);
    KelpV3DRaw format;
    const QString streamed = QString::fromStdString(dir.file("s.v3draw"));
    format.write(streamed, planes, KelpWriteParameters());
    Kelp whole = planes.wholeImg();
    const QString direct = QString::fromStdString(dir.file("d.v3draw"));
    format.write(direct, whole, KelpWriteParameters());
    EXPECT_EQ(test::readValues<char>(streamed.toStdString()), test::readValues<char>(direct.toStdString()));
    // Reading back is needed too: two equal files could still both hold misplaced voxels.
    Kelp back;
    format.read(streamed, back, KelpRegion(), 0);
    EXPECT_EQ(bytesOf(back), bytesOf(whole));
  }
}

TEST(KelpV3DRawWrite, SliceOfAnotherShapeFails)
{
  const ScratchDir dir("kelpv3draw_badslice");
  // Plane 2 has height 2 instead of 3. Planes 0 and 1 are good, so the error must name the plane
  // that differs.
  Planes planes(KelpInfo(5, 3, 4, 2, 1, 1, VoxelFormat::Unsigned), 2);
  try {
    KelpV3DRaw().write(QString::fromStdString(dir.file("b.v3draw")), planes, KelpWriteParameters());
    ADD_FAILURE() << "no exception";
  } catch (const ZException& e) {
    EXPECT_THAT(e.what(), HasSubstr("slice 2 of the provider has info"));
  }
}

TEST(KelpV3DRawWrite, CheckWriteRefusesSizesPastTheHeaderFields)
{
  KelpV3DRaw format;
  const KelpWriteParameters params;
  // 2^32 is the first value a 4-byte size cannot hold; big - 1 below is the last that fits, tried
  // with an upper-case extension.
  const std::uint64_t big = std::uint64_t{1} << 32;
  KelpInfo manyChannels(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned);
  manyChannels.numChannels = big;  // without the per-channel names and colours
  for (const KelpInfo& info : {KelpInfo(big, 1, 1, 1, 1, 1, VoxelFormat::Unsigned), manyChannels}) {
    try {
      format.checkWrite("a.v3draw", info, params);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr("does not fit the 32-bit sizes of a Vaa3D raw header"));
    }
  }
  EXPECT_NO_THROW(format.checkWrite("a.RAW", KelpInfo(big - 1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned), params));
}

}  // namespace
}  // namespace vorn
