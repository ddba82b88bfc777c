/*
 * Checks the ITK-backed format mainly by comparing it with ITK's own readers. Small header texts
 * test the NRRD parsing helpers directly, including the layouts they must refuse. For NIfTI and
 * raw NRRD files, readWithItkAlone supplies the reference voxels, extents and tag count;
 * expectItkRead then reads a region through the format and compares it. The two sides store voxels
 * differently, planar here and interleaved in ITK, so the comparison computes an offset for each.
 * A last part covers the names and colours of ND2 channels.
 */
#include "img/formats/kelpitkimage.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <itkMetaDataObject.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>

#include "img/core/kelp.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;
using test::ScratchDir;

KelpInfo infoOf(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c, std::uint64_t t, std::uint64_t bpv)
{
  return KelpInfo(w, h, d, c, t, bpv, VoxelFormat::Unsigned);
}

// Binary mode keeps line endings as given, which matters because the tests count header bytes. The
// stream closes at the end of the statement, and a second call with the same name replaces the
// file.
QString writeText(const ScratchDir& dir, const std::string& name, const std::string& text)
{
  std::ofstream(dir.file(name), std::ios::binary) << text;
  return QString::fromStdString(dir.file(name));
}

TEST(NrrdAxisStrides, Cases)
{
  ScratchDir dir("nrrd_strides");
  struct Case
  {
    const char* name;
    std::string fields;
    KelpInfo info;
    std::optional<std::vector<std::int64_t>> strides;  // none: refused
  };
  // Strides are in bytes, in the order x, y, z, c, t. For sizes 3 640 480 40 the channel step is
  // 1, x is 3, y is 3 x 640 = 1920, z is 1920 x 480 = 921600. An axis of extent 1 takes the step
  // of the next axis present, or the full size if none follows: here t is 921600 x 40 = 36864000.
  // Equal sizes are settled by file order only when there are no kinds.
  const std::vector<Case> cases = {
    {"interleaved colour", "sizes: 3 640 480 40\nkinds: RGB-color domain domain domain\n",
     infoOf(640, 480, 40, 3, 1, 1), std::vector<std::int64_t>{3, 1920, 921600, 1, 36864000}},
    {"no kinds", "sizes: 300 200 40\n", infoOf(300, 200, 40, 1, 1, 1),
     std::vector<std::int64_t>{1, 300, 60000, 2400000, 2400000}},
    {"time and channels found by size", "sizes: 5 7 2 3\n", infoOf(5, 7, 1, 2, 3, 2),
     std::vector<std::int64_t>{2, 10, 70, 70, 140}},
    {"time kind", "sizes: 6 4 9\nkinds: domain domain time\n", infoOf(6, 4, 1, 1, 9, 1),
     std::vector<std::int64_t>{1, 6, 24, 24, 24}},
    {"square planes in the file's order", "sizes: 512 512 40\n", infoOf(512, 512, 40, 1, 1, 1),
     std::vector<std::int64_t>{1, 512, 262144, 10485760, 10485760}},
    {"equal sizes in the file's order", "sizes: 3 3 3 3\n", infoOf(3, 3, 3, 1, 3, 2),
     std::vector<std::int64_t>{2, 6, 18, 54, 54}},
    {"square planes with kinds", "sizes: 512 512 40\nkinds: domain domain domain\n", infoOf(512, 512, 40, 1, 1, 1),
     std::nullopt},
    {"kinds of another count", "sizes: 4 5 6\nkinds: domain domain\n", infoOf(4, 5, 6, 1, 1, 1), std::nullopt},
    {"no sizes", "kinds: domain\n", infoOf(4, 1, 1, 1, 1, 1), std::nullopt},
    {"two axes of the channel count", "sizes: 3 3 8\n", infoOf(8, 1, 1, 3, 1, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = writeText(dir, "h.nhdr", "NRRD0004\n" + c.fields + "encoding: raw\n\n");
    std::vector<std::int64_t> strides;
    const bool ok = parseNrrdAxisStrides(file, c.info, strides);
    // Has to stop here on a mismatch, as the expected strides are dereferenced next.
    ASSERT_EQ(ok, c.strides.has_value());
    if (ok) {
      EXPECT_EQ(strides, *c.strides);
    }
  }
}

TEST(NrrdHeader, LayoutCases)
{
  ScratchDir dir("nrrd_header");
  // Data files of 4 x 3 x 2 one-byte voxels (24 bytes) with something before them.
  std::ofstream(dir.file("data.raw"), std::ios::binary) << std::string(10, 'p') + std::string(24, 'v');
  // Exactly the 24 voxel bytes, under a name with a space, so the quoted forms must be unquoted
  // for the file to be found.
  std::ofstream(dir.file("my data.raw"), std::ios::binary) << std::string(24, 'v');
  const KelpInfo one = infoOf(4, 3, 2, 1, 1, 1);
  const KelpInfo three = infoOf(4, 3, 2, 3, 1, 1);
  itk::NrrdImageIO::Pointer io = itk::NrrdImageIO::New();  // only its byte order is asked
  struct Case
  {
    const char* name;
    std::string header;
    KelpInfo info;
    std::optional<std::int64_t> offset;  // none: refused
    std::string dataFile = "data.raw";
  };
  // The comment line in the shared head checks that such lines are passed over. The blank line
  // ending a header is left to each case.
  const std::string head = "NRRD0004\n# comment\nsizes: 4 3 2\nencoding: raw\n";
  // A skip of -1 counts back from the end: the file has 10 + 24 = 34 bytes and the voxels take 24,
  // so the data starts at 10, the same as with the explicit skip. Other negative skips are
  // refused.
  const std::vector<Case> cases = {
    {"detached", head + "data file: data.raw\nbyte skip: 10\n\n", one, 10},
    {"single quotes", head + "data file: 'my data.raw'\n\n", one, 0, "my data.raw"},
    {"double quotes", head + "data file: \"my data.raw\"\n\n", one, 0, "my data.raw"},
    {"skip -1 takes the last bytes", head + "data file: data.raw\nbyte skip: -1\n\n", one, 10},
    {"other negative skip", head + "data file: data.raw\nbyte skip: -2\n\n", one, std::nullopt},
    {"list of files", head + "data file: LIST\n\n", one, std::nullopt},
    {"missing data file", head + "data file: none.raw\n\n", one, std::nullopt},
    {"gzip", "NRRD0004\nsizes: 4 3 2\nencoding: gzip\ndata file: data.raw\n\n", one, std::nullopt},
    {"no encoding", "NRRD0004\nsizes: 4 3 2\ndata file: data.raw\n\n", one, std::nullopt},
    {"channels need a vector first kind", head + "kinds: domain domain domain\ndata file: data.raw\n\n", three,
     std::nullopt},
    {"channels first", head + "kinds: RGB-color domain domain\ndata file: data.raw\n\n", three, 0},
    {"not NRRD", "NRRX0004\n\n", one, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = writeText(dir, "h.nhdr", c.header);
    NrrdRawLayout layout;
    const bool ok = parseNrrdHeader(file, *io, c.info, layout);
    ASSERT_EQ(ok, c.offset.has_value());
    if (!ok)
      continue;
    EXPECT_EQ(layout.byteOffset, *c.offset);
    // The header names the data file without a folder, and the parser must return it relative to
    // the header's own folder.
    EXPECT_EQ(std::filesystem::path(layout.dataFile), std::filesystem::path(dir.file(c.dataFile)));
    EXPECT_EQ(layout.channelsInterleaved, c.info.numChannels > 1);
    // One-byte voxels have no byte order, so no swap may be asked for.
    EXPECT_FALSE(layout.swapBytes);
  }
}

TEST(NrrdHeader, AttachedDataStartsAfterTheSeparatorLine)
{
  ScratchDir dir("nrrd_attached");
  itk::NrrdImageIO::Pointer io = itk::NrrdImageIO::New();
  const KelpInfo info = infoOf(4, 3, 2, 1, 1, 1);
  struct Case
  {
    const char* name;
    std::string header;
    std::string data;
    std::optional<std::int64_t> offset;
  };
  const std::string lf = "NRRD0004\nsizes: 4 3 2\nencoding: raw\n";
  const std::string crlf = "NRRD0004\r\nsizes: 4 3 2\r\nencoding: raw\r\n";
  // Voxel bytes holding two line feeds in a row, where a header parser could stop early.
  const std::string voxels = std::string(8, 'a') + "\n\n" + std::string(14, 'b');
  const std::vector<Case> cases = {
    {"LF", lf + "\n", voxels, std::int64_t(lf.size() + 1)},
    {"CRLF", crlf + "\r\n", voxels, std::int64_t(crlf.size() + 2)},
    {"skip", lf + "byte skip: 3\n\n", "xyz" + voxels, std::int64_t(lf.size() + 13 + 1 + 3)},
    {"skip -1", lf + "byte skip: -1\n\n", "junk" + voxels, std::int64_t(lf.size() + 15 + 4)},
    {"header without data", lf, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = writeText(dir, "a.nrrd", c.header + c.data);
    NrrdRawLayout layout;
    const bool ok = parseNrrdHeader(file, *io, info, layout);
    ASSERT_EQ(ok, c.offset.has_value());
    if (ok) {
      EXPECT_EQ(layout.byteOffset, *c.offset);
    }
  }
  // A byte skip that is not a number names the file and the value.
  const QString bad = writeText(dir, "bad.nrrd", lf + "byte skip: 7x\n\n" + voxels);
  NrrdRawLayout layout;
  // A malformed number throws, unlike the layouts above, which are refused by returning false.
  EXPECT_EQ(messageOf([&] { parseNrrdHeader(bad, *io, info, layout); }),
            "invalid NRRD byte skip '7x' in " + bad.toStdString());
}

TEST(NrrdHelpers, KindsAxesAndCase)
{
  for (const char* kind : {"RGB-color", "3-vector", "covariant-vector", "2D-matrix", "complex", "3D-symmetric-tensor"})
    EXPECT_TRUE(isNrrdVectorKind(kind)) << kind;
  for (const char* kind : {"domain", "space", "list", "scalar", "quaternion", "3-normal", "time"})
    EXPECT_FALSE(isNrrdVectorKind(kind)) << kind;
  const std::vector<std::uint64_t> sizes{4, 7, 4, 9};
  std::vector<int> remaining{0, 1, 2, 3};
  // The size 4 belongs to axes 0 and 2, so the answer is -2 for ambiguous and the list stays as it
  // was. A size found nowhere gives -1.
  EXPECT_EQ(findUniqueAxis(remaining, sizes, 4), -2);
  EXPECT_EQ(remaining, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(findUniqueAxis(remaining, sizes, 5), -1);
  // A single match returns the axis number and removes it from the list, so that a later search
  // cannot claim the same axis again.
  EXPECT_EQ(findUniqueAxis(remaining, sizes, 9), 3);
  EXPECT_EQ(remaining, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(toLower("Data File: A.RAW"), "data file: a.raw");
}

TEST(KelpITKImage, IdentityAndWrites)
{
  KelpITKImage format;
  EXPECT_EQ(format.name(), "ITKImage");
  EXPECT_EQ(format.fileFormat(), FileFormat::ITKImage);
  EXPECT_FALSE(format.canWrite());
  EXPECT_EQ(format.extensions(), (QStringList{"nia", "nii", "nii.gz", "hdr", "img", "img.gz", "nrrd", "nhdr"}));
  const Kelp img(infoOf(2, 2, 1, 1, 1, 1));
  // The .tif name is not among the extensions, yet it gets the same message: writing is refused
  // whatever the name.
  for (const char* name : {"/tmp/x.nii", "/tmp/x.nrrd", "/tmp/x.tif"})
    EXPECT_EQ(messageOf([&] { format.write(name, img, KelpWriteParameters()); }),
              std::string("filename ") + name + " is not supported for writing");
}

// NIfTI files written by nibabel: every voxel type, three orientations and both byte orders, colour
// voxels; each as .nii, .nii.gz and an .hdr/.img pair. Prints the base names.
constexpr const char* kNiftiScript = R"PY(
import os, sys
import numpy as np
import nibabel as nib
d = sys.argv[1]
rng = np.random.default_rng(5)
affines = {'identity': np.diag([0.5, 0.75, 2.0, 1.0]), 'flipped': np.diag([-0.5, 0.75, -2.0, 1.0]),
           'permuted': np.array([[0, 0.75, 0, 3], [0, 0, 2.0, -1], [0.5, 0, 0, 7], [0, 0, 0, 1]])}
shape = (7, 5, 4, 3)
cases = [(t, 'identity', '<') for t in ['u1', 'i1', 'u2', 'i2', 'u4', 'i4', 'u8', 'i8', 'f4', 'f8']]
cases += [(t, o, e) for t in ['i2', 'f8', 'u8'] for o in affines for e in '<>']
cases += [('rgb', 'flipped', '<'), ('rgba', 'permuted', '>')]
for k, (t, o, e) in enumerate(cases):
    if t in ('rgb', 'rgba'):
        fields = [('R', 'u1'), ('G', 'u1'), ('B', 'u1')] + ([('A', 'u1')] if t == 'rgba' else [])
        a = rng.integers(0, 256, size=shape + (len(fields),), dtype=np.uint8).view(np.dtype(fields)).reshape(shape)
    elif t[0] == 'f':
        a = rng.standard_normal(shape).astype(t)
    else:
        i = np.iinfo(t)
        a = rng.integers(i.min, i.max, size=shape, dtype=t, endpoint=True)
    name = f'n{k}_{t}_{o}_{"be" if e == ">" else "le"}'
    for suffix in ['.nii', '.nii.gz', '.img']:
        for version, image, header in ((1, nib.Nifti1Image, nib.Nifti1Header), (2, nib.Nifti2Image, nib.Nifti2Header)):
            img = image(a, affines[o], header=header(endianness=e), dtype=a.dtype)
            img.header.set_zooms((0.5, 0.75, 2.0, 2.5))
            img.header['descrip'] = b'case %d' % k
            if o == 'permuted':
                img.set_qform(affines[o], code=1)
            if k % 4 == 1:
                img.header.set_xyzt_units('micron', 'msec')
            nib.save(img, os.path.join(d, name + ('_2' if version == 2 else '') + suffix))
    print(name)
)PY";

// ITK's NIfTI or NRRD reader on its own: the voxels in its order (components fastest, then x, y, z,
// t).
struct ItkVoxels
{
  std::vector<char> bytes;
  // Axes the file lacks stay at 1, so the offset arithmetic works for files with fewer dimensions.
  std::uint64_t extent[5] = {1, 1, 1, 1, 1};  // x, y, z, c, t
  std::uint64_t componentBytes = 0;
  std::size_t tags = 0;
};

// The default argument is evaluated at each call, so a new ITK reader is made every time and no
// state passes from one file to the next.
ItkVoxels readWithItkAlone(const std::string& path, itk::ImageIOBase::Pointer io = itk::NiftiImageIO::New())
{
  io->SetFileName(path);
  io->ReadImageInformation();
  ItkVoxels v;
  const unsigned n = io->GetNumberOfDimensions();
  // The fourth file dimension is time and goes to slot 4; slot 3 is filled from the number of
  // components. A 7 x 5 x 4 x 3 file therefore has 3 time points, not 3 channels.
  const int dims[4] = {0, 1, 2, 4};
  for (unsigned i = 0; i < n && i < 4; ++i)
    v.extent[dims[i]] = io->GetDimensions(i);
  v.extent[3] = io->GetNumberOfComponents();
  v.componentBytes = io->GetComponentSize();
  itk::ImageIORegion all(n);
  for (unsigned i = 0; i < n; ++i)
    all.SetSize(i, io->GetDimensions(i));
  io->SetIORegion(all);
  // ITK writes through a bare pointer, so the buffer must have its full size before the read.
  v.bytes.resize(io->GetImageSizeInBytes());
  io->Read(v.bytes.data());
  for (const std::string& key : io->GetMetaDataDictionary().GetKeys()) {
    std::string value;
    // ExposeMetaData returns true only for entries stored as strings, so the sum counts those and
    // passes over the rest.
    v.tags += itk::ExposeMetaData<std::string>(io->GetMetaDataDictionary(), key, value);
  }
  return v;
}

// Every voxel of `img`, the region `region` of the file, against ITK's voxels.
void expectItkVoxels(const Kelp& img, const ItkVoxels& v, const KelpRegion& region)
{
  const KelpInfo& info = img.info();
  // Starts are converted to unsigned, so they must not be negative. Ends are not used here, since
  // the image's own extents bound the loops.
  std::uint64_t start[5];
  for (int d = 0; d < 5; ++d)
    start[d] = static_cast<std::uint64_t>(region.start[static_cast<Dimension>(d)]);
  const std::uint64_t b = v.componentBytes;
  // Stops on a different voxel size, because both offsets and the compare length below rest on it.
  ASSERT_EQ(info.bytesPerVoxel, b);
  // Differences are counted and reported once, so one wrong offset does not print a message for
  // every voxel.
  std::uint64_t differ = 0;
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    for (std::uint64_t c = 0; c < info.numChannels; ++c)
      for (std::uint64_t z = 0; z < info.depth; ++z)
        for (std::uint64_t y = 0; y < info.height; ++y)
          for (std::uint64_t x = 0; x < info.width; ++x) {
            // Channels are whole planes here. For a 7 x 5 x 4 colour image, the voxel at x = 2 of
            // channel 1 lies at 1 x 4 x 5 x 7 + 2 = 142, times the voxel size.
            const std::uint64_t ours = (((c * info.depth + z) * info.height + y) * info.width + x) * b;
            // In ITK's order the components of a voxel lie side by side: the same voxel of a
            // three-component file is at 2 x 3 + 1 = 7. The region's start is added because ITK
            // holds the whole file.
            const std::uint64_t theirs =
              (((((t + start[4]) * v.extent[2] + z + start[2]) * v.extent[1] + y + start[1]) * v.extent[0] + x +
                start[0]) *
                 v.extent[3] +
               c + start[3]) *
              b;
            differ += std::memcmp(img.data(t) + ours, v.bytes.data() + theirs, b) != 0;
          }
  EXPECT_EQ(differ, 0u);
}

// The read of `region` of the file at `path` through the format: the region's extents, ITK's voxels
// and as many tags as ITK's dictionary holds.
void expectItkRead(KelpITKImage& format, const std::string& path, const ItkVoxels& v, const KelpRegion& region)
{
  Kelp img;
  format.read(QString::fromStdString(path), img, region, 0);
  const KelpInfo& info = img.info();
  // A negative end means up to the file's end. It is replaced by the real extent, so that end
  // minus start gives the expected size.
  KelpRegion resolved = region;
  for (int d = 0; d < 5; ++d)
    if (resolved.end[static_cast<Dimension>(d)] < 0)
      resolved.end[static_cast<Dimension>(d)] = static_cast<std::int64_t>(v.extent[d]);
  const std::uint64_t got[5] = {info.width, info.height, info.depth, info.numChannels, info.numTimes};
  // Wrong extents must stop the helper, since the voxel loops run over the image's extents and
  // could index past ITK's buffer.
  for (int d = 0; d < 5; ++d)
    ASSERT_EQ(got[d], static_cast<std::uint64_t>(resolved.end[static_cast<Dimension>(d)] -
                                                 resolved.start[static_cast<Dimension>(d)]));
  expectItkVoxels(img, v, resolved);
  EXPECT_EQ(img.metaTags().find(kWholeImageKey).size(), v.tags);
}

// Calls f(base path, suffix) for every file base name kNiftiScript wrote into `dir` and every
// suffix it wrote it with; returns the number of calls.
template <class F>
int forEachNiftiFile(const ScratchDir& dir, F f)
{
  // The script's printed output comes back as text with one base name on each line.
  std::istringstream names(test::runPython(dir, kNiftiScript, {dir.file("")}));
  int files = 0;
  for (std::string name; std::getline(names, name);) {
    if (name.empty())
      continue;
    for (const char* suffix : {".nii", ".nii.gz", ".img"}) {
      SCOPED_TRACE(name + suffix);
      // The count is returned so that callers can compare it with the expected number. Without
      // that, a script printing nothing would let the tests pass without a single comparison.
      ++files;
      f(dir.file(name), std::string(suffix));
    }
  }
  return files;
}

TEST(KelpITKImage, NiftiVoxelsReadByThisLibraryAreItksVoxels)
{
  ScratchDir dir("nifti_as_itk");
  KelpITKImage format;
  const int files = forEachNiftiFile(dir, [&](const std::string& base, const std::string& suffix) {
    const std::string path = base + suffix;
    const ItkVoxels v = readWithItkAlone(path);
    // The files are 7 x 5 x 4 with 3 time points. After the whole image come an inner box, the
    // last plane alone, and the corner column x = 6, y = 4 at the last time point, which would
    // show an error at the far edge.
    std::vector<KelpRegion> regions = {KelpRegion(),
                                       KelpRegion(ZVoxelCoordinate(1, 2, 1, 0, 1), ZVoxelCoordinate(6, 4, 3, -1, 3)),
                                       KelpRegion(ZVoxelCoordinate(0, 0, 3, 0, 0), ZVoxelCoordinate(-1, -1, 4, -1, -1)),
                                       KelpRegion(ZVoxelCoordinate(6, 4, 0, 0, 2), ZVoxelCoordinate(7, 5, 4, -1, 3))};
    // Starts at channel 1 and ends before 3, which suits both three and four components. With one
    // component it would lie outside the file.
    if (v.extent[3] > 1)
      regions.push_back(KelpRegion(ZVoxelCoordinate(2, 1, 0, 1, 0), ZVoxelCoordinate(5, 5, 2, 3, 2)));
    for (int pass = 0; pass < 2; ++pass) {  // the header parsed, then the kept one
      for (const KelpRegion& region : regions)
        expectItkRead(format, path, v, region);
    }
  });
  // Ten voxel types, then 3 types x 3 orientations x 2 byte orders = 18, then 2 colour cases make
  // 30 names, each with 3 suffixes.
  EXPECT_EQ(files, 3 * 30);
}

// The same files written as NIfTI-2, which ITK's reader here does not take: read by this library
// alone, they give the voxels ITK gives of their NIfTI-1 twins, the same info and the same tags
// (but the file type and the data offset).
TEST(KelpITKImage, Nifti2FilesReadAsItkReadsTheirNifti1Twins)
{
  ScratchDir dir("nifti2_as_itk");
  KelpITKImage format;
  const int files = forEachNiftiFile(dir, [&](const std::string& base, const std::string& suffix) {
    const std::string twin = base + suffix, path = base + "_2" + suffix;
    // ITK must refuse the file on its own. That shows the voxels compared below come from this
    // library's reading and not from ITK's.
    EXPECT_THROW(readWithItkAlone(path), itk::ExceptionObject);
    const ItkVoxels v = readWithItkAlone(twin);
    for (const KelpRegion& region :
         {KelpRegion(), KelpRegion(ZVoxelCoordinate(1, 2, 1, 0, 1), ZVoxelCoordinate(6, 4, 3, -1, 3))})
      expectItkRead(format, path, v, region);
    Kelp ours, theirs;
    format.read(QString::fromStdString(path), ours, KelpRegion(), 0);
    format.read(QString::fromStdString(twin), theirs, KelpRegion(), 0);
    EXPECT_EQ(ours.info(), theirs.info());
    // Turns the tags into lines of name and value in their stored order, so the comparison covers
    // the order too and a mismatch prints readable text. The value bytes are read as a C string.
    const auto lines = [](const Kelp& img) {
      std::vector<std::string> l;
      for (const KelpMetaTag& tag : img.metaTags().find(kWholeImageKey))
        if (tag.m_name != "nifti_type" && tag.m_name != "vox_offset")
          l.push_back(tag.m_name + " = " + reinterpret_cast<const char*>(tag.dataArray()));
      return l;
    };
    const std::vector<std::string> a = lines(ours), b = lines(theirs);
    // Different lengths must stop here, because the loop indexes both lists by the length of the
    // first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ(a[i], b[i]);
  });
  EXPECT_EQ(files, 3 * 30);
}

// Raw NRRD files whose axes ITK tells apart by their order alone (no kinds, equal sizes), read by
// region straight from the file: ITK's voxels, extents and tags.
TEST(KelpITKImage, RawNrrdRegionsOfEqualSizedAxesAreItksVoxels)
{
  ScratchDir dir("nrrd_as_itk");
  struct Case
  {
    const char* name;
    // In file order, fastest axis first. The fourth entry, where there is one, is time.
    std::vector<std::uint64_t> sizes;
    std::string fields;
    bool detached = false;
  };
  const std::vector<Case> cases = {
    {"square planes", {6, 6, 3}, ""},
    {"a cube, big-endian", {5, 5, 5}, "endian: big\n"},
    {"rows as long as the depth", {4, 3, 3}, ""},
    {"four equal axes", {3, 3, 3, 3}, "", true},
    {"one square plane", {7, 7}, ""},
    {"square planes with kinds", {6, 6, 3}, "kinds: domain domain domain\n"},
  };
  // A fixed seed gives the same voxels on each run, so a failure can be repeated.
  std::mt19937 random(17);
  KelpITKImage format;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sizes;
    std::uint64_t count = 1;
    for (const std::uint64_t n : c.sizes) {
      sizes += (sizes.empty() ? "" : " ") + std::to_string(n);
      count *= n;
    }
    // Two bytes for each voxel, to match the uint16 type in the header: sizes 6 6 3 give 108
    // voxels and 216 bytes.
    std::string voxels(2 * count, '\0');
    for (char& b : voxels)
      b = static_cast<char>(random());
    std::string header = "NRRD0004\ntype: uint16\ndimension: " + std::to_string(c.sizes.size()) + "\nsizes: " + sizes +
                         "\nencoding: raw\n" + c.fields;
    // Added only where the case states no byte order, so the field appears exactly once. Two-byte
    // voxels cannot be read without it.
    if (c.fields.find("endian") == std::string::npos)
      header += "endian: little\n";
    // The index of the case in the vector makes the name unique, so no file replaces another. The
    // loop variable has to stay a reference for this subtraction to work.
    const std::string name = std::string("n") + std::to_string(&c - cases.data());
    if (c.detached) {
      std::ofstream(dir.file(name + ".raw"), std::ios::binary) << voxels;
      writeText(dir, name + ".nhdr", header + "data file: " + name + ".raw\n\n");
    } else {
      writeText(dir, name + ".nrrd", header + "\n" + voxels);
    }
    const std::string path = dir.file(name + (c.detached ? ".nhdr" : ".nrrd"));
    const ItkVoxels v = readWithItkAlone(path, itk::NrrdImageIO::New());
    // Confirms that ITK assigns the axes in file order, with the fourth as time, before its voxels
    // serve as the reference.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      ASSERT_EQ(v.extent[i < 3 ? i : 4], c.sizes[i]);
    // The limits fit each file: x and y ends are at most 3, their smallest size, and z and t end
    // at 1 or at the file's end, which also suits the file with a single plane.
    const std::vector<KelpRegion> regions = {
      KelpRegion(), KelpRegion(ZVoxelCoordinate(1, 2, 0, 0, 0), ZVoxelCoordinate(3, -1, 1, -1, -1)),
      KelpRegion(ZVoxelCoordinate(2, 0, 0, 0, 0), ZVoxelCoordinate(-1, 2, -1, -1, 1)),
      KelpRegion(ZVoxelCoordinate(0, 1, 0, 0, 0), ZVoxelCoordinate(-1, 3, -1, -1, -1))};
    for (const KelpRegion& region : regions)
      expectItkRead(format, path, v, region);
  }
}

TEST(Nd2ChannelMetadata, NumbersFromTheSettingsNameTheKeys)
{
  const KelpInfo twoChannels(4, 3, 1, 2, 1, 1, VoxelFormat::Unsigned);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case
  {
    const char* name;
    Entries entries;
    std::vector<std::string> names;
    std::vector<col4> colours;
  };
  // The CH4 line ends with CRLF, so a match must tolerate the carriage return.
  const std::string lines2and4 = "Name: x\nCH2 {Laser Wavelength}: 488\nCH4 {Laser Wavelength}: 561\r\nEnd";
  // Every number has its own name and colour, so the result shows which number was used for a
  // channel.
  const Entries keys = {{"CH1ChannelDyeName", "one"}, {"CH2ChannelDyeName", "two"}, {"CH4ChannelDyeName", "four"},
                        {"CH1ChannelColor", "255"},   {"CH2ChannelColor", "65280"}, {"CH4ChannelColor", "16711680"}};
  const auto withSettings = [&](const std::string& settings) {
    Entries e = keys;
    e.emplace_back("sSpecSettings", settings);
    return e;
  };
  const col4 red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  // Numbers are used in text order: "CH4" before "CH2" gives four, then two. A single number for
  // two channels is too few, so the channel's index + 1 serves instead; surplus numbers are
  // ignored. The number 99999999999 exceeds 32 bits and is dropped without disturbing the rest. A
  // channel without keys keeps the name and colour it had.
  const std::vector<Case> cases = {
    {"numbers 2 and 4", withSettings(lines2and4), {"two", "four"}, {green, blue}},
    {"one number only: the channel's index + 1",
     withSettings("CH4 {Laser Wavelength}: 561"),
     {"one", "two"},
     {red, green}},
    {"no settings", keys, {"one", "two"}, {red, green}},
    {"lines that do not match",
     withSettings("CH2 {Laser Wavelength} 488\nxCH4 {Laser Wavelength}: 1\nCH4 Laser Wavelength: 1"),
     {"one", "two"},
     {red, green}},
    {"a number that does not fit is skipped",
     withSettings("CH99999999999 {Laser Wavelength}: 1\nCH4 {Laser Wavelength}: 1\nCH2 {Laser Wavelength}: 1"),
     {"four", "two"},
     {blue, green}},
    {"more numbers than channels",
     withSettings(lines2and4 + "\nCH1 {Laser Wavelength}: 1"),
     {"two", "four"},
     {green, blue}},
    {"a negative colour gives all bits",
     {{"CH1ChannelColor", "-1"}},
     twoChannels.channelNames,
     {{255, 255, 255, 255}, twoChannels.channelColors[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itk::MetaDataDictionary dictionary;
    for (const auto& [key, value] : c.entries)
      itk::EncapsulateMetaData<std::string>(dictionary, key, value);
    // Works on a copy, so names or colours set by one case cannot pass for the defaults of the
    // next.
    KelpInfo info = twoChannels;
    readNd2ChannelMetadata(dictionary, info);
    EXPECT_EQ(info.channelNames, c.names);
    EXPECT_EQ(info.channelColors, c.colours);
  }
  // The whole text must be a number in range: the trailing space is refused, and so is 4294967296,
  // which is 2 to the power of 32 and one more than 32 bits hold.
  for (const char* colour : {"green", "12 ", "", "4294967296"}) {
    SCOPED_TRACE(colour);
    itk::MetaDataDictionary dictionary;
    // Without a settings text the second channel looks for number 2, so this one key is enough to
    // reach the colour parser.
    itk::EncapsulateMetaData<std::string>(dictionary, "CH2ChannelColor", colour);
    KelpInfo info = twoChannels;
    EXPECT_EQ(messageOf([&] { readNd2ChannelMetadata(dictionary, info); }),
              std::string("parse nd2 channel color ") + colour + " error");
  }
  EXPECT_TRUE(isNd2File("a/b.ND2"));
  EXPECT_TRUE(isNd2File("b.nd2"));
  EXPECT_FALSE(isNd2File("b.nd2x"));
  // The extension needs its dot: a file named just nd2 does not count, while upper case does.
  EXPECT_FALSE(isNd2File("nd2"));
}

}  // namespace
}  // namespace vorn
