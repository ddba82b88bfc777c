// The NRRD header read and bounded by this library before ITK's reader sees the file: ITK's reader
// trusts the dimension, the sizes and the data files a header names, so every one of them is
// checked here against what the files hold. No ITK type appears here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace vorn {

struct NrrdField
{
  std::string key;  // lowercased
  std::string value;
};

// The fields of an NRRD header held in `text` (from its magic line on) up to the empty line that
// ends it; `dataStart` is the offset just after that line, or -1 when the header runs to the end of
// the text. False when the text does not start with "NRRD". Comment lines and lines without a
// colon are skipped; CRLF line ends are accepted.
bool readNrrdHeaderFields(std::string_view text, std::vector<NrrdField>& fields, std::int64_t& dataStart);

// An NRRD header's description of its data.
struct NrrdHeader
{
  std::vector<std::uint64_t> sizes;
  std::uint64_t bytesPerSample = 0;
  std::string encoding;                // raw, gzip, ascii or hex
  std::vector<std::string> dataFiles;  // as written (names relative to the header's folder); none: attached
  std::int64_t byteSkip = 0;           // -1: the data are the file's last bytes (raw only)
  std::int64_t lineSkip = 0;
  std::int64_t dataStart = -1;  // after the header, for attached data
  std::uint64_t dataBytes = 0;  // sizes x bytesPerSample
};

// The most axes read: x, y, z, t and one axis of samples per voxel.
inline constexpr std::size_t kNrrdMaxDimension = 5;

// Parses the header in `text` (the file's first bytes, at most kNrrdHeaderLimit) and checks it on
// its own: magic, a dimension of 1 to kNrrdMaxDimension, as many sizes (each at least 1, their
// product's bytes without overflow), a known type and encoding, byte and line skips, data-file
// names and lists. Throws a ZException naming `file` and the fault.
NrrdHeader parseNrrdHeaderText(std::string_view text, const std::string& file);

// The most header bytes read.
inline constexpr std::size_t kNrrdHeaderLimit = std::size_t{1} << 20;

// Checks an NRRD file before any other reader opens it: the header file and every data file must be
// regular files, and the data they hold (counted while inflating for gzip, without keeping it) must
// cover what the sizes declare. Throws a ZException naming the file and the fault.
void checkNrrdFile(const QString& file);

// True when the file starts with "NRRD" (false for files that cannot be read).
bool hasNrrdMagic(const QString& file);

}  // namespace vorn
