/*
 * Checks how an image info is stored as HDF5 attributes of the group /img and how it is read back.
 * The C++ helpers write and read the file, while two Python scripts handle it from outside: one
 * prints each attribute's type, shape and value for comparison, the other damages one chosen
 * attribute so that the reader's answer can be observed. Each test starts from the same sample
 * info in a scratch directory of its own, and the C++ side closes its file before Python or a
 * second reader opens it.
 */
#include "img/io/kelpinfoio.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <H5Cpp.h>
#include <QString>

#include "tests/cpp/support/exception_test_support.h"
#include "img/io/zhdf5.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds a consistent info whose sizes 9, 7, 5, 3 and 2 all differ, so two swapped attributes
// would show. Two bytes per unsigned voxel give the data type text uint16, of which 12 bits are
// valid. The lists match the counts, with two time stamps for two time points and three names and
// colours for three channels. The position stays empty, which covers an attribute of length 0.
KelpInfo sampleInfo()
{
  KelpInfo info(9, 7, 5, 3, 2, 2, VoxelFormat::Unsigned);
  info.validBitCount = 12;
  info.voxelSizeUnit = VoxelSizeUnit::um;
  // These sizes are exact in binary, so they print in short form and compare equal without a
  // tolerance.
  info.voxelSizeX = 0.25;
  info.voxelSizeY = 0.5;
  info.voxelSizeZ = 2.0;
  info.timeStamps = {0.0, 1.5};
  info.channelNames = {"DAPI", "GFP", "long name with spaces"};
  info.channelColors = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 7, 128}};
  info.lastChannelIsAlphaChannel = true;
  return info;
}

// Replaces any file already at the path, which lets a loop reuse one name and start each case from
// undamaged attributes. The file closes when the function returns, before another reader opens it.
void writeFile(const std::string& path, const KelpInfo& info)
{
  const H5::H5File file(path, H5F_ACC_TRUNC);
  writeInfoAttributes(file.createGroup("/img"), info);
}

// Lets the reader's exceptions pass to the caller, where the failure tests collect their messages.
KelpInfo readFile(const std::string& path)
{
  const H5::H5File file(path, H5F_ACC_RDONLY);
  return readInfoAttributes(file.openGroup("/img"));
}

// Every attribute's dtype, shape and value as h5py sees them, then each attribute's type and
// dataspace as h5dump and h5ls report them (whitespace collapsed).
constexpr const char* kAttributeOracle = R"(
import re, subprocess, sys, h5py
with h5py.File(sys.argv[1], 'r') as f:
    g = f['img']
    for name in g.attrs:
        a = g.attrs.get_id(name)
        info = h5py.check_string_dtype(a.dtype)
        kind = 'vlen-str' if info is not None and info.length is None else a.dtype.str
        value = g.attrs[name]
        if hasattr(value, 'tolist'):
            value = value.tolist()
        print(f'{name}|{kind}|{a.shape}|{value}')
dump = subprocess.run(['h5dump', '-H', '-g', '/img', sys.argv[1]], capture_output=True, text=True).stdout
for chunk in dump.split('ATTRIBUTE "')[1:]:
    name, rest = chunk.split('"', 1)
    print('h5dump|' + name + '|' + ' '.join(rest.split('ATTRIBUTE')[0].split()))
ls = subprocess.run(['h5ls', '-v', sys.argv[1]], capture_output=True, text=True).stdout
for chunk in ls.split('Attribute: ')[1:]:
    print('h5ls|' + ' '.join(chunk.split('Location:')[0].split()))
)";

// Compares the written file with the output of h5py, h5dump and h5ls, then reads it back in C++.
// The outside tools catch a wrong stored type that a matching error in the writer and reader would
// hide.
TEST(InfoAttributes, WrittenWithExactTypesAndReadBackEqual)
{
  test::ScratchDir dir("infoio_roundtrip");
  const KelpInfo info = sampleInfo();
  writeFile(dir.file("a.vorn"), info);
  const std::string out = test::runPython(dir, kAttributeOracle, {dir.file("a.vorn")});
  // Each expected line is name, type, shape and value, where () marks a scalar. The closing
  // newline ends the match, so a width of 90 would not pass for 9.
  for (const char* line : {"NumberOfTimePoints|<u8|()|2\n", "NumberOfChannels|<u8|()|3\n", "Width|<u8|()|9\n",
                           "Height|<u8|()|7\n", "Depth|<u8|()|5\n", "DataType|vlen-str|()|uint16\n",
                           "ValidBitCount|<u8|()|12\n", "VoxelSizeUnit|vlen-str|()|um\n", "VoxelSizeX|<f8|()|0.25\n",
                           "VoxelSizeY|<f8|()|0.5\n", "VoxelSizeZ|<f8|()|2.0\n", "TimeStamps|<f8|(2,)|[0.0, 1.5]\n",
                           "ChannelNames|vlen-str|(3,)|['DAPI', 'GFP', 'long name with spaces']\n",
                           "ChannelColors||u1|(3, 4)|[[0, 0, 255, 255], [0, 255, 0, 255], [255, 0, 7, 128]]\n",
                           "Position|<f8|(0,)|[]\n", "LastChannelIsAlphaChannel|<i4|()|1\n"})
    EXPECT_THAT(out, HasSubstr(line));
  const std::string u64 = "DATATYPE H5T_STD_U64LE DATASPACE SCALAR";
  const std::string f64 = "DATATYPE H5T_IEEE_F64LE DATASPACE SCALAR";
  const std::string vlen =
    "DATATYPE H5T_STRING { STRSIZE H5T_VARIABLE; STRPAD H5T_STR_NULLTERM; CSET H5T_CSET_ASCII; CTYPE H5T_C_S1; }";
  // A braced list in a range-based for needs one element type, so the entries that are plain
  // literals are wrapped in std::string to match the concatenated ones.
  for (const std::string& line :
       {"NumberOfTimePoints|" + u64, "NumberOfChannels|" + u64, "Width|" + u64, "Height|" + u64, "Depth|" + u64,
        "DataType|" + vlen + " DATASPACE SCALAR", "ValidBitCount|" + u64, "VoxelSizeUnit|" + vlen + " DATASPACE SCALAR",
        "VoxelSizeX|" + f64, "VoxelSizeY|" + f64, "VoxelSizeZ|" + f64,
        std::string("TimeStamps|DATATYPE H5T_IEEE_F64LE DATASPACE SIMPLE { ( 2 ) / ( 2 ) }"),
        "ChannelNames|" + vlen + " DATASPACE SIMPLE { ( 3 ) / ( 3 ) }",
        std::string("ChannelColors|DATATYPE H5T_STD_U8LE DATASPACE SIMPLE { ( 3, 4 ) / ( 3, 4 ) }"),
        std::string("Position|DATATYPE H5T_IEEE_F64LE DATASPACE SIMPLE { ( 0 ) / ( 0 ) }"),
        std::string("LastChannelIsAlphaChannel|DATATYPE H5T_STD_I32LE DATASPACE SCALAR")}) {
    // Puts back the braces that h5dump prints around an attribute: "Width|DATATYPE ..." is
    // searched for as "h5dump|Width|{ DATATYPE ... }".
    const std::size_t bar = line.find('|');
    EXPECT_THAT(out, HasSubstr("h5dump|" + line.substr(0, bar) + "|{ " + line.substr(bar + 1) + " }"));
  }
  // h5ls names types by their native C equivalent, so these lines hold where unsigned long has 64
  // bits and the machine is little-endian.
  for (const char* line :
       {"h5ls|Width scalar Type: native unsigned long\n",
        "h5ls|DataType scalar Type: variable-length null-terminated ASCII string\n",
        "h5ls|VoxelSizeX scalar Type: native double\n", "h5ls|TimeStamps {2} Type: native double\n",
        "h5ls|ChannelNames {3} Type: variable-length null-terminated ASCII string\n",
        "h5ls|ChannelColors {3, 4} Type: native unsigned char\n", "h5ls|Position {0} Type: native double\n",
        "h5ls|LastChannelIsAlphaChannel scalar Type: native int\n"})
    EXPECT_THAT(out, HasSubstr(line));
  EXPECT_EQ(readFile(dir.file("a.vorn")), info);

  // A second round trip covers what the sample leaves out: a filled position, a false alpha flag,
  // another unit and a floating-point data type.
  KelpInfo placed = info;
  placed.position = {1.0, -2.5, 3.0};
  placed.lastChannelIsAlphaChannel = false;
  placed.voxelSizeUnit = VoxelSizeUnit::km;
  placed.setDataTypeString(QStringLiteral("float32"));
  writeFile(dir.file("b.vorn"), placed);
  EXPECT_EQ(readFile(dir.file("b.vorn")), placed);
}

// Spoils the attributes of a valid file the way another writer might.
constexpr const char* kSpoilOracle = R"(
import sys, h5py, numpy as np
path, case = sys.argv[1], sys.argv[2]
with h5py.File(path, 'a') as f:
    a = f['img'].attrs
    if case == 'upper-case unit':
        a['VoxelSizeUnit'] = 'UM'
    elif case == 'colours 3x3':
        a['ChannelColors'] = np.zeros((3, 3), np.uint8)
    elif case == 'colours 1-D':
        a['ChannelColors'] = np.zeros(12, np.uint8)
    elif case == 'no ValidBitCount':
        del a['ValidBitCount']
    elif case == 'two names':
        a['ChannelNames'] = np.array(['a', 'b'], dtype=h5py.string_dtype())
    elif case == 'latin-1 names':
        a['ChannelNames'] = np.array([b'Gr\xfcn', b'\xb5m', b'plain'], dtype=h5py.string_dtype('ascii'))
    elif case == 'utf-8 names':
        a['ChannelNames'] = np.array(['Gr\u00fcn', '\u00b5m', 'plain'], dtype=h5py.string_dtype())
    elif case == 'scalar time stamps':
        a['TimeStamps'] = 1.0
    elif case == 'position 2-D':
        a['Position'] = np.zeros((1, 3))
    elif case == 'width of two values':
        a['Width'] = np.array([9, 9], np.uint64)
    elif case == 'data type text':
        a['DataType'] = 'complex64'
    elif case == 'width as text':
        a['Width'] = 'nine'
)";

// Damages one attribute per case and compares the message of the resulting exception. The name of
// a case is also the script's argument and must match one of its branches, or the file stays as
// written.
TEST(InfoAttributes, BadAttributesGiveTheirMessages)
{
  struct Case
  {
    const char* name;
    const char* message;  // exact, or the start when it ends with ':'
  };
  // The flat colour array holds 12 values, as many as the valid 3 x 4 table, so it is the number
  // of dimensions that gets it refused. The 3 x 3 table has the right number of dimensions but
  // three values per colour instead of four. Messages that come from the HDF5 library are compared
  // by their prefix.
  const std::vector<Case> cases = {
    {"upper-case unit", "invalid voxel size unit UM"},
    {"colours 3x3", "wrong ChannelColors dimension"},
    {"colours 1-D", "wrong ChannelColors dimension number"},
    {"no ValidBitCount", "hdf5:"},
    {"scalar time stamps", "wrong TimeStamps dimension number"},
    {"position 2-D", "wrong Position dimension number"},
    {"width of two values", "wrong Width dimension number"},
    {"data type text", "invalid data type string complex64"},
    {"width as text", "hdf5:"},
  };
  test::ScratchDir dir("infoio_bad");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file("bad.vorn");
    // The file is written anew for each case, so the damage of the previous one does not carry
    // over.
    writeFile(path, sampleInfo());
    test::runPython(dir, kSpoilOracle, {path, k.name});
    const std::string message = test::messageOf([&] { readFile(path); });
    if (std::string_view(k.message).ends_with(':'))
      EXPECT_THAT(message, StartsWith(k.message));
    else
      EXPECT_EQ(message, k.message);
  }
}

// By default the HDF5 library prints its error stack, marked HDF5-DIAG, to the standard error
// stream. The capture surrounds just the read, and the details must arrive in the exception
// instead.
TEST(InfoAttributes, MissingAttributeNamesItWithoutPrintingHdf5Errors)
{
  test::ScratchDir dir("infoio_missing");
  const std::string path = dir.file("a.vorn");
  writeFile(path, sampleInfo());
  test::runPython(dir, kSpoilOracle, {path, "no ValidBitCount"});
  ::testing::internal::CaptureStderr();
  const std::string message = test::messageOf([&] { readFile(path); });
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(message, StartsWith("hdf5:H5Aopen failed: "));
  EXPECT_THAT(message, HasSubstr("ValidBitCount"));
  EXPECT_THAT(printed, Not(HasSubstr("HDF5-DIAG")));
}

// Two names for three channels are no error: the reader logs a warning, keeps both names and adds
// the third.
TEST(InfoAttributes, FewerNamesThanChannelsWarnAndAreFilledIn)
{
  test::ScratchDir dir("infoio_names");
  const std::string path = dir.file("a.vorn");
  writeFile(path, sampleInfo());
  test::runPython(dir, kSpoilOracle, {path, "two names"});
  // Created before the read, so that the warning falls within its lifetime.
  test::LogCapture log;
  const KelpInfo info = readFile(path);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "ChannelNames dimension does not match image dimension"));
  // Stops the test on a wrong size, since the lines below index the list.
  ASSERT_EQ(info.channelNames.size(), 3u);
  EXPECT_EQ(info.channelNames[0], "a");
  EXPECT_EQ(info.channelNames[1], "b");
  // The expected third name comes from updateDefaults itself: the copy drops the name and has it
  // filled in again, so the test does not depend on its wording.
  KelpInfo filled = info;
  filled.channelNames.pop_back();
  filled.updateDefaults();
  EXPECT_EQ(info.channelNames, filled.channelNames);
}

// Names stored as UTF-8 stay; bytes of another writer that are no UTF-8 are read as Latin-1, so
// the info holds UTF-8 text whatever the file holds.
TEST(InfoAttributes, ChannelNamesAreReadAsUtf8)
{
  test::ScratchDir dir("infoio_encodings");
  for (const char* spoil : {"latin-1 names", "utf-8 names"}) {
    SCOPED_TRACE(spoil);
    const std::string path = dir.file("a.vorn");
    writeFile(path, sampleInfo());
    test::runPython(dir, kSpoilOracle, {path, spoil});
    // The single byte fc is no valid UTF-8 and is taken as Latin-1, which turns it into c3 bc;
    // likewise b5 becomes c2 b5. The UTF-8 file already holds those pairs, so both files give the
    // same names.
    EXPECT_EQ(readFile(path).channelNames, (std::vector<std::string>{"Gr\xc3\xbcn", "\xc2\xb5m", "plain"}));
  }
}

// Attributes are created, not replaced, so a second write to the same group fails at an attribute
// that already exists.
TEST(InfoAttributes, WritingTwiceFailsAndKeepsTheFirstAttributes)
{
  test::ScratchDir dir("infoio_twice");
  const std::string path = dir.file("a.vorn");
  const KelpInfo info = sampleInfo();
  {
    // The inner scope closes the group and the file before readFile opens the same path with other
    // access flags.
    const H5::H5File file(path, H5F_ACC_TRUNC);
    const H5::Group group = file.createGroup("/img");
    writeInfoAttributes(group, info);
    KelpInfo other = info;
    // A different number of time points would reveal, in the final comparison, a value that the
    // second write had replaced.
    other.numTimes = 5;
    other.updateDefaults();
    EXPECT_THAT(test::messageOf([&] { writeInfoAttributes(group, other); }), StartsWith("hdf5:H5Acreate2 failed"));
  }
  EXPECT_EQ(readFile(path), info);
}

// The writer checks the list sizes after it has stored the scalars, so a refused info leaves a
// partly filled group: VoxelSizeZ is there, TimeStamps is not.
TEST(InfoAttributes, InconsistentInfoFailsAfterTheScalars)
{
  test::ScratchDir dir("infoio_inconsistent");
  KelpInfo info = sampleInfo();
  // Leaves two names for three channels.
  info.channelNames.pop_back();
  const H5::H5File file(dir.file("a.vorn"), H5F_ACC_TRUNC);
  const H5::Group group = file.createGroup("/img");
  EXPECT_THAT(test::messageOf([&] { writeInfoAttributes(group, info); }),
              HasSubstr("info.channelNames.size() == info.numChannels"));
  EXPECT_TRUE(group.attrExists("VoxelSizeZ"));
  EXPECT_FALSE(group.attrExists("TimeStamps"));
}

TEST(InfoAttributes, TheLockIsRecursiveAndSerialisesOtherThreads)
{
  test::ScratchDir dir("infoio_lock");
  const std::string path = dir.file("a.vorn");
  writeFile(path, sampleInfo());
  std::unique_lock lock(hdf5Mutex);
  EXPECT_EQ(readFile(path), sampleInfo());  // the caller may hold the lock already
  // launch::async forces a second thread. A deferred call would run inside get() on this thread,
  // which already owns the mutex, and would show nothing about blocking.
  auto other = std::async(std::launch::async, [&] { return readFile(path); });
  // This is an EXPECT because an early return would destroy the future before the lock, and the
  // future's destructor would wait for a thread that cannot get the mutex.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The lock must be released before get(), which otherwise waits for ever.
  lock.unlock();
  EXPECT_EQ(other.get(), sampleInfo());
}

}  // namespace
}  // namespace vorn
