#include "img/io/zhdf5guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <QFile>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"

namespace vorn {

namespace {

[[noreturn]] void refuse(const std::string& what)
{
  throw ZException("hdf5:" + what);
}

herr_t refuseExternalLink(const char* /*parentFile*/, const char* /*parentGroup*/, const char* childFile,
                          const char* childObject, unsigned* /*flags*/, hid_t /*fapl*/, void* /*data*/)
{
  noteHdf5Refusal(
    fmt::format("external link to {}:{} refused", childFile ? childFile : "", childObject ? childObject : ""));
  return -1;
}

// The little-endian unsigned number of `n` bytes (1 to 8; more bytes than 8 must be 0 above the
// low 8, as a larger value addresses nothing in a file of this platform).
std::uint64_t decode(const std::uint8_t* p, std::size_t n, bool& tooLarge)
{
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= 8) {
      tooLarge = tooLarge || p[i] != 0;
      continue;
    }
    v |= std::uint64_t{p[i]} << (8 * i);
  }
  return v;
}

// What HDF5 1.10 calls H5HG_ALIGN, H5HG_SIZEOF_HDR and H5HG_SIZEOF_OBJHDR.
constexpr std::uint64_t align8(std::uint64_t n)
{
  return (n + 7) / 8 * 8;
}
std::uint64_t collectionHeaderBytes(const Hdf5FileSizes& s)
{
  return align8(4 + 1 + 3 + s.length);
}
std::uint64_t objectHeaderBytes(const Hdf5FileSizes& s)
{
  return align8(2 + 2 + 4 + s.length);
}

// The stored form of a variable-length element: 4 bytes of length, an address, a 4-byte index.
constexpr std::size_t kStoredBytesRoom = 4 + 16 + 4;
constexpr const char kStoredTag[] = "vorn: a variable-length element as the file stores it";

// A conversion from any variable-length type to the opaque type of kStoredTag that leaves each
// element's stored bytes in place (moved to the opaque element's size), so that an attribute's
// heap references can be read without HDF5 reading the heap. Conversions to any other type are
// declined at their start, so HDF5's own (and other libraries' in the process) stay as they are.
herr_t keepStoredBytes(hid_t source, hid_t destination, H5T_cdata_t* cdata, size_t count, size_t stride,
                       size_t /*backgroundStride*/, void* buffer, void* /*background*/, hid_t /*dxpl*/)
{
  switch (cdata->command) {
    case H5T_CONV_INIT: {
      if (H5Tget_class(destination) != H5T_OPAQUE)
        return -1;
      char* tag = H5Tget_tag(destination);
      const bool ours = tag && std::strcmp(tag, kStoredTag) == 0;
      H5free_memory(tag);
      if (!ours)
        return -1;
      cdata->need_bkg = H5T_BKG_NO;
      return 0;
    }
    case H5T_CONV_CONV: {
      const std::size_t from = H5Tget_size(source), to = H5Tget_size(destination);
      if (from == 0 || from > to || (stride != 0 && stride < to))
        return -1;
      auto* bytes = static_cast<std::uint8_t*>(buffer);
      const std::size_t step = stride != 0 ? stride : to;
      // From the last element back: the opaque elements are the larger ones.
      for (std::size_t i = count; i-- > 0;) {
        std::memmove(bytes + i * step, bytes + i * (stride != 0 ? stride : from), from);
        std::memset(bytes + i * step + from, 0, to - from);
      }
      return 0;
    }
    default:
      return 0;
  }
}

// The opaque type of the stored bytes, registered with its conversion once per process.
hid_t storedBytesType()
{
  static hid_t type = H5I_INVALID_HID;
  static std::once_flag once;
  std::call_once(once, [] {
    const Hdf5Session session;
    const hid_t opaque = checkedHdf5(H5Tcreate(H5T_OPAQUE, kStoredBytesRoom), "H5Tcreate");
    checkedHdf5(H5Tset_tag(opaque, kStoredTag), "H5Tset_tag");
    const Hdf5Handle text = hdf5StringType();
    checkedHdf5(H5Tregister(H5T_PERS_SOFT, "vorn stored variable-length bytes", text, opaque, &keepStoredBytes),
                "H5Tregister");
    type = opaque;
  });
  return type;
}

void preadAll(int fd, std::uint8_t* to, std::uint64_t n, std::uint64_t at)
{
  // The message names the part left unread.
  if (const ZPreadResult read = preadFully(fd, to, n, at); read.bytes < n)
    throw ZException(fmt::format("hdf5:{} bytes at {} could not be read", n - read.bytes, at + read.bytes), true);
}

// Shared access lists refusing external links, one per class, made once (HDF5 copies what it
// keeps of them).
hid_t refusingList(hid_t plistClass)
{
  static hid_t lists[3] = {H5I_INVALID_HID, H5I_INVALID_HID, H5I_INVALID_HID};
  static std::once_flag once;
  std::call_once(once, [] {
    const hid_t classes[3] = {H5P_LINK_ACCESS, H5P_GROUP_ACCESS, H5P_DATASET_ACCESS};
    for (int i = 0; i < 3; ++i) {
      lists[i] = hdf5AccessRefusingExternalLinks(classes[i]).release();  // kept for the process
    }
  });
  return plistClass == H5P_LINK_ACCESS ? lists[0] : plistClass == H5P_GROUP_ACCESS ? lists[1] : lists[2];
}

}  // namespace

Hdf5Handle openHdf5ForReading(const QString& file, hid_t fapl)
{
  checkRegularFile(file);
  const Hdf5Session session;
  return Hdf5Handle(checkedHdf5Errno(H5Fopen(QFile::encodeName(file).constData(), H5F_ACC_RDONLY, fapl), "H5Fopen"),
                    H5Fclose);
}

Hdf5Handle hdf5AccessRefusingExternalLinks(hid_t plistClass)
{
  const Hdf5Session session;
  Hdf5Handle list(checkedHdf5(H5Pcreate(plistClass), "H5Pcreate"), H5Pclose);
  checkedHdf5(H5Pset_elink_cb(list, &refuseExternalLink, nullptr), "H5Pset_elink_cb");
  return list;
}

Hdf5Handle openHdf5Group(hid_t parent, const std::string& path)
{
  const Hdf5Session session;
  return Hdf5Handle(checkedHdf5Errno(H5Gopen2(parent, path.c_str(), refusingList(H5P_GROUP_ACCESS)), "H5Gopen2"),
                    H5Gclose);
}

Hdf5Handle openHdf5Dataset(hid_t parent, const std::string& path, hid_t dapl)
{
  const Hdf5Session session;
  if (dapl < 0)
    dapl = refusingList(H5P_DATASET_ACCESS);
  Hdf5Handle dataset(checkedHdf5Errno(H5Dopen2(parent, path.c_str(), dapl), "H5Dopen2"), H5Dclose);
  checkHdf5DatasetStorage(dataset);
  return dataset;
}

void checkHdf5DatasetStorage(hid_t dataset)
{
  const Hdf5Session session;
  const Hdf5Handle dcpl(checkedHdf5(H5Dget_create_plist(dataset), "H5Dget_create_plist"), H5Pclose);
  const int external = checkedHdf5(H5Pget_external_count(dcpl), "H5Pget_external_count");
  if (external != 0) {
    char name[256] = {};
    off_t offset = 0;
    hsize_t bytes = 0;
    H5Pget_external(dcpl, 0, sizeof name, name, &offset, &bytes);
    refuse(fmt::format("dataset {} keeps its data in {} external file{} ({}{}): refused", hdf5ObjectName(dataset),
                       external, external == 1 ? "" : "s", name, external == 1 ? "" : " and others"));
  }
  if (checkedHdf5(H5Pget_layout(dcpl), "H5Pget_layout") == H5D_VIRTUAL)
    refuse(fmt::format("dataset {} is a virtual dataset (of other files' data): refused", hdf5ObjectName(dataset)));
}

void refuseHdf5FilteredDataset(hid_t dataset)
{
  const Hdf5Session session;
  const Hdf5Handle dcpl(checkedHdf5(H5Dget_create_plist(dataset), "H5Dget_create_plist"), H5Pclose);
  const int filters = checkedHdf5(H5Pget_nfilters(dcpl), "H5Pget_nfilters");
  if (filters == 0)
    return;
  unsigned flags = 0;
  std::size_t values = 0;
  unsigned config = 0;
  const H5Z_filter_t first =
    checkedHdf5(H5Pget_filter2(dcpl, 0, &flags, &values, nullptr, 0, nullptr, &config), "H5Pget_filter2");
  refuse(fmt::format("dataset {} is stored through {} filter{} (the first {}): refused", hdf5ObjectName(dataset),
                     filters, filters == 1 ? "" : "s", first));
}

bool hdf5LinkExists(hid_t group, const char* name)
{
  const Hdf5Session session;
  const htri_t exists = H5Lexists(group, name, refusingList(H5P_LINK_ACCESS));
  noteHdf5Refusal({});
  return exists > 0;
}

Hdf5HeapObjects parseHdf5HeapCollection(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                        const Hdf5FileSizes& sizes)
{
  const auto fail = [&](const std::string& what) {
    refuse(fmt::format("global heap collection at {}: {}", address, what));
  };
  const std::uint64_t header = collectionHeaderBytes(sizes), objectHeader = objectHeaderBytes(sizes);
  if (bytes.size() < header)
    fail(fmt::format("{} bytes, shorter than its header", bytes.size()));
  if (std::memcmp(bytes.data(), "GCOL", 4) != 0)
    fail("no GCOL signature");
  if (bytes[4] != 1)
    fail(fmt::format("version {}, not 1", bytes[4]));
  bool tooLarge = false;
  const std::uint64_t size = decode(bytes.data() + 8, sizes.length, tooLarge);
  if (tooLarge || size != bytes.size())
    fail(fmt::format("it declares a size other than its {} bytes", bytes.size()));
  // The objects as HDF5's reader finds them: an index, then the object's size at the end of its
  // header; index 0 is free space (its size counts its header). HDF5 trusts the sizes: one of 0
  // walks the same place for ever, one past the end reads beyond the collection.
  Hdf5HeapObjects objects;
  for (std::uint64_t p = header; p < size;) {
    if (size - p < objectHeader)
      break;  // too small for an object: free space
    const std::uint32_t index = std::uint32_t{bytes[p]} | std::uint32_t{bytes[p + 1]} << 8;
    const std::uint64_t objectSize = decode(bytes.data() + p + 8, sizes.length, tooLarge);
    if (tooLarge || objectSize > size)
      fail(fmt::format("object {} at {} declares {} bytes, more than the collection holds", index, p, objectSize));
    const std::uint64_t need = index > 0 ? objectHeader + align8(objectSize) : objectSize;
    if (need == 0)
      fail(fmt::format("free space of no size at {}", p));
    if (need > size - p)
      fail(fmt::format("object {} at {} of {} bytes passes the collection's end", index, p, need));
    if (index > 0)
      objects[index] = objectSize;
    p += need;
  }
  return objects;
}

void checkHdf5HeapReferences(const Hdf5HeapObjects& objects, std::uint64_t address,
                             std::span<const Hdf5HeapReference> references)
{
  const auto fail = [&](const std::string& what) {
    refuse(fmt::format("global heap collection at {}: {}", address, what));
  };
  for (const Hdf5HeapReference& r : references) {
    if (r.index == 0)
      fail("a string names its free space");
    const auto it = objects.find(r.index);
    if (it == objects.end())
      fail(fmt::format("a string names object {}, which it does not hold", r.index));
    if (it->second != r.length)
      fail(fmt::format("object {} holds {} bytes, the string {}", r.index, it->second, r.length));
  }
}

void checkHdf5HeapCollection(std::span<const std::uint8_t> bytes, std::uint64_t address, const Hdf5FileSizes& sizes,
                             std::span<const Hdf5HeapReference> references)
{
  checkHdf5HeapReferences(parseHdf5HeapCollection(bytes, address, sizes), address, references);
}

namespace {

// Caps of the walk: continuation chunks of one header, and the nesting of datatypes (HDF5 nests
// compound, enumeration, variable-length and array types without a bound of its own).
constexpr std::size_t kMaxHeaderChunks = 4096;
constexpr int kMaxDatatypeDepth = 32;
// HDF5's largest dataspace and array rank.
constexpr std::size_t kMaxRank = 32;

// What HDF5 calls the message types of object headers.
constexpr unsigned kContinuationMessage = 0x10;
constexpr unsigned kAttributeMessage = 0x0C;
constexpr unsigned kAttributeInfoMessage = 0x15;
// Message flags: the message is shared (kept in another header or the shared message heap).
constexpr unsigned kSharedMessageFlag = 0x02;

// Bounded reading of a byte range: every read is checked against the range's end, and a fault
// names where the range sits. Lengths and counts are decoded through checked arithmetic.
class Cursor
{
public:
  Cursor(std::span<const std::uint8_t> bytes, std::function<void(const std::string&)> fail)
    : m_bytes(bytes)
    , m_fail(std::move(fail))
  {
  }

  std::size_t at() const { return m_at; }
  std::size_t left() const { return m_bytes.size() - m_at; }
  [[noreturn]] void fail(const std::string& what) const
  {
    m_fail(what);
    std::abort();  // m_fail throws
  }
  const std::uint8_t* take(std::uint64_t n, const char* what)
  {
    if (n > left())
      fail(fmt::format("its {} ({} bytes at {}) passes its end ({} bytes)", what, n, m_at, m_bytes.size()));
    const std::uint8_t* p = m_bytes.data() + m_at;
    m_at += static_cast<std::size_t>(n);
    return p;
  }
  std::uint64_t number(std::size_t n, const char* what)
  {
    const std::uint8_t* p = take(n, what);
    bool tooLarge = false;
    const std::uint64_t v = decode(p, n, tooLarge);
    if (tooLarge)
      fail(fmt::format("its {} does not fit 64 bits", what));
    return v;
  }
  // A null-terminated name within the range; `padded` (HDF5's older encodings) advances past it to
  // the next multiple of 8 of its length.
  void name(const char* what, bool padded)
  {
    const void* nul = std::memchr(m_bytes.data() + m_at, 0, left());
    if (!nul)
      fail(fmt::format("its {} at {} has no end", what, m_at));
    const std::size_t length = static_cast<const std::uint8_t*>(nul) - (m_bytes.data() + m_at) + 1;
    take(padded ? align8(length) : length, what);
  }

private:
  std::span<const std::uint8_t> m_bytes;
  std::function<void(const std::string&)> m_fail;
  std::size_t m_at = 0;
};

std::uint64_t checkedTimes(const Cursor& c, std::uint64_t a, std::uint64_t b, const char* what)
{
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    c.fail(fmt::format("its {} pass 2^64 bytes", what));
  return r;
}

// The datatype at the cursor: its stored element size, or the larger one its members imply (HDF5
// gives variable-length and array types the size of their parts, whatever the stored size says).
// Compound members must lie within the compound.
std::uint64_t datatype(Cursor& c, const Hdf5FileSizes& sizes, int depth)
{
  if (depth > kMaxDatatypeDepth)
    c.fail(fmt::format("datatypes nested deeper than {}", kMaxDatatypeDepth));
  const std::uint8_t* head = c.take(8, "datatype header");
  const unsigned cls = head[0] & 0x0F, version = head[0] >> 4;
  const std::uint32_t bits = std::uint32_t{head[1]} | std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]} << 16;
  const std::uint64_t size =
    std::uint64_t{head[4]} | std::uint64_t{head[5]} << 8 | std::uint64_t{head[6]} << 16 | std::uint64_t{head[7]} << 24;
  if (version < 1 || version > 3)
    c.fail(fmt::format("datatype version {}", version));
  switch (cls) {
    case 0:  // fixed-point: bit offset, precision
    case 4:  // bit field
      c.take(4, "datatype properties");
      return size;
    case 1:  // floating-point: bit offset, precision, exponent and mantissa places, exponent bias
      c.take(12, "datatype properties");
      return size;
    case 2:  // time: precision
      c.take(2, "datatype properties");
      return size;
    case 3:  // string
    case 7:  // reference
      return size;
    case 5:  // opaque: a tag of the (padded) length the class bits hold
      c.take(bits & 0xFF, "opaque tag");
      return size;
    case 6: {  // compound
      const unsigned members = bits & 0xFFFF;
      std::size_t offsetBytes = 1;
      while (offsetBytes < 4 && (size >> (8 * offsetBytes)) != 0)
        ++offsetBytes;
      for (unsigned m = 0; m < members; ++m) {
        c.name("member name", version < 3);
        const std::uint64_t offset = c.number(version < 3 ? 4 : offsetBytes, "member offset");
        std::uint64_t elements = 1;
        if (version == 1) {
          const std::uint8_t* d = c.take(28, "member dimensions");  // rank, reserved, permutation, reserved, 4 sizes
          const unsigned rank = d[0];
          if (rank > 4)
            c.fail(fmt::format("a compound member of rank {}", rank));
          for (unsigned i = 0; i < rank; ++i) {
            const std::uint8_t* e = d + 12 + 4 * i;
            elements = checkedTimes(c, elements,
                                    std::uint64_t{e[0]} | std::uint64_t{e[1]} << 8 | std::uint64_t{e[2]} << 16 |
                                      std::uint64_t{e[3]} << 24,
                                    "member dimensions");
          }
        }
        const std::uint64_t memberSize = checkedTimes(c, elements, datatype(c, sizes, depth + 1), "member dimensions");
        std::uint64_t end = 0;
        if (__builtin_add_overflow(offset, memberSize, &end) || end > size)
          c.fail(fmt::format("compound member {} ends at byte {}, past the compound's {}", m, end, size));
      }
      return size;
    }
    case 8: {  // enumeration: the base type, the names, then the values
      const unsigned members = bits & 0xFFFF;
      const std::uint64_t base = datatype(c, sizes, depth + 1);
      for (unsigned m = 0; m < members; ++m)
        c.name("member name", version < 3);
      // HDF5 copies the values at the base type's stored size, not a larger implied one; both
      // are the same in a sound file, and a larger one only asks more of the bytes.
      c.take(checkedTimes(c, members, base, "enumeration values"), "enumeration values");
      return size;
    }
    case 9: {  // variable-length: the base type; stored as a length, a heap address and an index
      datatype(c, sizes, depth + 1);
      return std::max<std::uint64_t>(size, 4 + sizes.address + 4);
    }
    case 10: {  // array
      if (version < 2)
        c.fail("an array datatype of version 1");
      const unsigned rank = c.take(1, "array rank")[0];
      if (rank > kMaxRank)
        c.fail(fmt::format("an array of rank {}", rank));
      if (version == 2)
        c.take(3, "array reserved bytes");
      std::uint64_t elements = 1;
      for (unsigned i = 0; i < rank; ++i)
        elements = checkedTimes(c, elements, c.number(4, "array dimensions"), "array dimensions");
      if (version == 2)
        c.take(4 * std::uint64_t{rank}, "array permutation");
      return std::max(size, checkedTimes(c, elements, datatype(c, sizes, depth + 1), "array dimensions"));
    }
    default:
      c.fail(fmt::format("datatype class {}", cls));
  }
}

// The elements of the dataspace at the cursor (0 for a null dataspace).
std::uint64_t dataspace(Cursor& c, const Hdf5FileSizes& sizes)
{
  const std::uint8_t* head = c.take(4, "dataspace header");
  const unsigned version = head[0], rank = head[1], flags = head[2];
  if (version < 1 || version > 2)
    c.fail(fmt::format("dataspace version {}", version));
  if (rank > kMaxRank)
    c.fail(fmt::format("a dataspace of rank {}", rank));
  // Version 1: 4 more reserved bytes, rank 0 is a scalar; version 2: the type (scalar, simple, null).
  const unsigned type = version == 1 ? (rank == 0 ? 0 : 1) : head[3];
  if (version == 1)
    c.take(4, "dataspace reserved bytes");
  if (type > 2)
    c.fail(fmt::format("dataspace type {}", type));
  std::uint64_t elements = type == 2 ? 0 : 1;
  for (unsigned i = 0; i < rank; ++i)
    elements = checkedTimes(c, elements, c.number(sizes.length, "dataspace dimensions"), "dataspace dimensions");
  if (flags & 1)
    c.take(checkedTimes(c, rank, sizes.length, "dataspace maxima"), "dataspace maxima");
  if (flags & 2)
    c.fail("a dataspace with a permutation");
  return type == 2 ? 0 : elements;
}

// The attribute message of `bytes` (the message's data).
void attributeMessage(std::span<const std::uint8_t> bytes, const Hdf5FileSizes& sizes,
                      const std::function<void(const std::string&)>& fail)
{
  Cursor c(bytes, fail);
  const std::uint8_t* head = c.take(8, "attribute header");
  const unsigned version = head[0], flags = head[1];
  const std::uint64_t nameSize = std::uint64_t{head[2]} | std::uint64_t{head[3]} << 8;
  const std::uint64_t typeSize = std::uint64_t{head[4]} | std::uint64_t{head[5]} << 8;
  const std::uint64_t spaceSize = std::uint64_t{head[6]} | std::uint64_t{head[7]} << 8;
  if (version < 1 || version > 3)
    c.fail(fmt::format("attribute message version {}", version));
  if (version >= 2 && flags != 0)
    c.fail("an attribute of a shared datatype or dataspace");
  if (version == 3)
    c.take(1, "name character set");
  // Version 1 pads the name, datatype and dataspace each to a multiple of 8 bytes.
  const auto padded = [&](std::uint64_t n) { return version == 1 ? align8(n) : n; };
  if (nameSize == 0)
    c.fail("an attribute without a name");
  const std::uint8_t* name = c.take(nameSize, "attribute name");
  if (name[nameSize - 1] != 0)
    c.fail("an attribute name without its null");
  c.take(padded(nameSize) - nameSize, "attribute name");
  const std::uint8_t* type = c.take(typeSize, "attribute datatype");
  c.take(padded(typeSize) - typeSize, "attribute datatype");
  const std::uint8_t* space = c.take(spaceSize, "attribute dataspace");
  c.take(padded(spaceSize) - spaceSize, "attribute dataspace");
  const auto inner = [&](const char* what) {
    return [&fail, what](const std::string& fault) { fail(fmt::format("attribute {}: {}", what, fault)); };
  };
  Cursor typeCursor(std::span(type, typeSize), inner("datatype"));
  const std::uint64_t elementSize = datatype(typeCursor, sizes, 0);
  Cursor spaceCursor(std::span(space, spaceSize), inner("dataspace"));
  const std::uint64_t elements = dataspace(spaceCursor, sizes);
  const std::uint64_t data = checkedTimes(c, elements, elementSize, "attribute data");
  if (data > c.left())
    c.fail(
      fmt::format("its data of {} elements of {} bytes pass its end ({} bytes left)", elements, elementSize, c.left()));
}

// An attribute info message: dense storage (a fractal heap of attributes) is refused.
void attributeInfoMessage(std::span<const std::uint8_t> bytes, const Hdf5FileSizes& sizes,
                          const std::function<void(const std::string&)>& fail)
{
  Cursor c(bytes, fail);
  const std::uint8_t* head = c.take(2, "attribute info header");
  if (head[0] != 0)
    c.fail(fmt::format("attribute info version {}", head[0]));
  if (head[1] & 1)
    c.take(2, "maximum creation index");
  const std::uint8_t* heap = c.take(sizes.address, "fractal heap address");
  if (!std::all_of(heap, heap + sizes.address, [](std::uint8_t b) { return b == 0xFF; }))
    c.fail("attributes in dense storage: refused");
}

}  // namespace

std::uint64_t parseHdf5Datatype(std::span<const std::uint8_t> bytes, const Hdf5FileSizes& sizes)
{
  Cursor c(bytes, [](const std::string& what) { refuse("datatype: " + what); });
  return datatype(c, sizes, 0);
}

void checkHdf5ObjectHeader(const Hdf5FileBytes& file, std::uint64_t address)
{
  std::string where = fmt::format("object header at {}", address);
  const auto fail = [&](const std::string& what) { refuse(where + ": " + what); };
  // The bytes [at, at + n) of the file, which must lie within it.
  const auto load = [&](std::uint64_t at, std::uint64_t n, const char* what) {
    if (at > file.end || n > file.end - at)
      fail(fmt::format("its {} ({} bytes at {}) lie beyond the end of the file", what, n, at));
    std::vector<std::uint8_t> bytes(n);
    if (n > 0)
      file.read(at, bytes.data(), n);
    return bytes;
  };

  // The prefix: version 1 (16 bytes, then the first chunk) or version 2 ("OHDR", flags, optional
  // times and attribute phase values, the first chunk's size, the chunk, a checksum).
  const std::uint64_t prefixRoom = std::min<std::uint64_t>(file.end - std::min(address, file.end), 64);
  const std::vector<std::uint8_t> prefix = load(address, prefixRoom, "prefix");
  Cursor p(prefix, fail);
  struct Chunk
  {
    std::uint64_t at, size;
  };
  std::vector<Chunk> chunks;
  bool v2 = false;
  bool creationOrder = false;
  if (prefix.size() >= 4 && std::memcmp(prefix.data(), "OHDR", 4) == 0) {
    p.take(4, "signature");
    const unsigned version = p.take(1, "version")[0];
    if (version != 2)
      fail(fmt::format("version {} after OHDR", version));
    const unsigned flags = p.take(1, "flags")[0];
    creationOrder = flags & 0x04;
    if (flags & 0x20)
      p.take(16, "times");
    if (flags & 0x10)
      p.take(4, "attribute phase values");
    const std::uint64_t size = p.number(std::size_t{1} << (flags & 3), "first chunk size");
    chunks.push_back({address + p.at(), size});
    v2 = true;
  } else {
    const unsigned version = p.take(1, "version")[0];
    if (version != 1)
      fail(fmt::format("version {}", version));
    p.take(7, "prefix");
    const std::uint64_t size = p.number(4, "first chunk size");
    chunks.push_back({address + 16, size});
  }

  std::unordered_set<std::uint64_t> visited;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (chunks.size() > kMaxHeaderChunks)
      fail(fmt::format("more than {} chunks", kMaxHeaderChunks));
    const Chunk chunk = chunks[k];
    where = fmt::format("object header at {}, chunk at {}", address, chunk.at);
    if (!visited.insert(chunk.at).second)
      fail("a continuation to a chunk already read");
    const std::vector<std::uint8_t> bytes = load(chunk.at, chunk.size, "chunk");
    Cursor c(bytes, fail);
    // Continuation chunks of version 2 open with "OCHK" and end with a checksum.
    std::size_t end = bytes.size();
    if (v2 && k > 0) {
      if (bytes.size() < 8 || std::memcmp(bytes.data(), "OCHK", 4) != 0)
        fail("a continuation chunk without OCHK");
      c.take(4, "signature");
      end -= 4;
    }
    const std::size_t messageHeader = v2 ? 4 + (creationOrder ? 2 : 0) : 8;
    while (end - c.at() >= messageHeader) {
      const std::size_t start = c.at();
      const std::uint8_t* h = c.take(messageHeader, "message header");
      const unsigned type = v2 ? h[0] : unsigned{h[0]} | unsigned{h[1]} << 8;
      const std::uint64_t size =
        v2 ? std::uint64_t{h[1]} | std::uint64_t{h[2]} << 8 : std::uint64_t{h[2]} | std::uint64_t{h[3]} << 8;
      const unsigned flags = v2 ? h[3] : h[4];
      if (size > end - c.at())
        fail(fmt::format("message {} at {} of {} bytes passes the chunk's end", type, start, size));
      const std::span<const std::uint8_t> data(c.take(size, "message"), size);
      const std::string message = fmt::format("message {} at {}", type, start);
      const auto messageFail = [&](const std::string& what) { fail(message + ": " + what); };
      if ((type == kAttributeMessage || type == kAttributeInfoMessage) && (flags & kSharedMessageFlag))
        messageFail("a shared attribute message");
      if (type == kAttributeMessage) {
        attributeMessage(data, file.sizes, messageFail);
      } else if (type == kAttributeInfoMessage) {
        attributeInfoMessage(data, file.sizes, messageFail);
      } else if (type == kContinuationMessage) {
        Cursor m(data, messageFail);
        const std::uint64_t at = m.number(file.sizes.address, "continuation address");
        const std::uint64_t n = m.number(file.sizes.length, "continuation length");
        chunks.push_back({at, n});
      }
    }
  }
}

Hdf5FileChecks::Hdf5FileChecks(hid_t file)
{
  const Hdf5Session session;
  Hdf5FileSizes& sizes = m_bytes.sizes;
  {
    const Hdf5Handle fcpl(checkedHdf5(H5Fget_create_plist(file), "H5Fget_create_plist"), H5Pclose);
    hsize_t base = 0;
    checkedHdf5(H5Pget_sizes(fcpl, &sizes.address, &sizes.length), "H5Pget_sizes");
    checkedHdf5(H5Pget_userblock(fcpl, &base), "H5Pget_userblock");
    sizes.base = base;
  }
  if (sizes.address < 1 || sizes.address > 16 || sizes.length < 1 || sizes.length > 16)
    refuse(fmt::format("addresses of {} bytes and lengths of {} bytes are not read", sizes.address, sizes.length));
  const Hdf5Handle fapl(checkedHdf5(H5Fget_access_plist(file), "H5Fget_access_plist"), H5Pclose);
  if (H5Pget_driver(fapl) != H5FD_SEC2)
    refuse("variable-length strings and attributes are read from files of HDF5's default driver only");
  int* fd = nullptr;
  checkedHdf5(H5Fget_vfd_handle(file, fapl, reinterpret_cast<void**>(&fd)), "H5Fget_vfd_handle");
  struct stat st;
  if (!fd || ::fstat(*fd, &st) != 0)
    throw ZException("hdf5:the file's size is not known", true);
  m_fd = *fd;
  m_fileSize = static_cast<std::uint64_t>(st.st_size);
  m_bytes.end = m_fileSize > sizes.base ? m_fileSize - sizes.base : 0;
  m_bytes.read = [this](std::uint64_t at, std::uint8_t* to, std::size_t n) { readNear(at, to, n); };
}

void Hdf5FileChecks::readNear(std::uint64_t address, std::uint8_t* to, std::size_t n)
{
  constexpr std::size_t kWindowBytes = 64 << 10;
  if (address >= m_windowAt && address - m_windowAt <= m_window.size() &&
      n <= m_window.size() - (address - m_windowAt)) {
    std::memcpy(to, m_window.data() + (address - m_windowAt), n);
    return;
  }
  if (n >= kWindowBytes) {
    preadAll(m_fd, to, n, m_bytes.sizes.base + address);
    return;
  }
  // The caller checked that the n bytes lie within the file: the window holds them.
  m_window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, m_bytes.end - address)));
  m_windowAt = address;
  preadAll(m_fd, m_window.data(), m_window.size(), m_bytes.sizes.base + address);
  std::memcpy(to, m_window.data(), n);
}

const Hdf5HeapObjects& Hdf5FileChecks::collection(std::uint64_t address)
{
  const Hdf5FileSizes& sizes = m_bytes.sizes;
  if (const auto it = m_collections.find(address); it != m_collections.end())
    return it->second;
  const std::uint64_t header = collectionHeaderBytes(sizes);
  std::uint64_t at = 0;
  if (__builtin_add_overflow(sizes.base, address, &at) || at > m_fileSize || m_fileSize - at < header)
    refuse(
      fmt::format("global heap collection at {}: it lies beyond the end of the file ({} bytes)", address, m_fileSize));
  std::vector<std::uint8_t> bytes(header);
  preadAll(m_fd, bytes.data(), header, at);
  bool tooLarge = false;
  const std::uint64_t size = decode(bytes.data() + 8, sizes.length, tooLarge);
  if (tooLarge || size < header || size > m_fileSize - at)
    refuse(fmt::format("global heap collection at {}: its size {} does not fit the file ({} bytes)", address, size,
                       m_fileSize));
  bytes.resize(size);
  preadAll(m_fd, bytes.data() + header, size - header, at + header);
  return m_collections.emplace(address, parseHdf5HeapCollection(bytes, address, sizes)).first->second;
}

void Hdf5FileChecks::check(std::span<const Hdf5HeapReference> references)
{
  for (const Hdf5HeapReference& r : references)
    if (r.collection != 0)  // 0: a null string, read from nowhere
      checkHdf5HeapReferences(collection(r.collection), r.collection, std::span(&r, 1));
}

void Hdf5FileChecks::checkAttributes(hid_t object)
{
  const Hdf5Session session;
  H5O_info_t info;
  checkedHdf5(H5Oget_info2(object, &info, H5O_INFO_BASIC), "H5Oget_info2");
  if (m_headers.insert(info.addr).second)
    checkHdf5ObjectHeader(m_bytes, info.addr);
}

std::vector<std::string> readHdf5VariableStrings(hid_t attribute, std::size_t count, H5T_cset_t charset,
                                                 Hdf5FileChecks& checks)
{
  const Hdf5Session session;
  const hid_t stored = storedBytesType();
  const Hdf5Handle fileType(checkedHdf5(H5Aget_type(attribute), "H5Aget_type"), H5Tclose);
  if (checkedHdf5(H5Tis_variable_str(fileType), "H5Tis_variable_str") <= 0)
    refuse(fmt::format("attribute {} holds no variable-length strings", hdf5ObjectName(attribute)));
  const Hdf5Handle space(checkedHdf5(H5Aget_space(attribute), "H5Aget_space"), H5Sclose);
  if (checkedHdf5(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != hssize_t(count))
    refuse(fmt::format("attribute {} does not hold {} strings", hdf5ObjectName(attribute), count));
  const Hdf5FileSizes& sizes = checks.sizes();
  std::vector<std::uint8_t> raw(count * kStoredBytesRoom);
  if (count > 0)
    checkedHdf5(H5Aread(attribute, stored, raw.data()), "H5Aread");
  std::vector<Hdf5HeapReference> references(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = raw.data() + i * kStoredBytesRoom;
    bool tooLarge = false;
    Hdf5HeapReference r;
    r.length = static_cast<std::uint32_t>(decode(p, 4, tooLarge));
    r.collection = decode(p + 4, sizes.address, tooLarge);
    r.index = static_cast<std::uint32_t>(decode(p + 4 + sizes.address, 4, tooLarge));
    if (tooLarge)
      refuse(fmt::format("attribute {} names a heap address beyond 64 bits", hdf5ObjectName(attribute)));
    references[i] = r;
  }
  checks.check(references);

  const Hdf5Handle type = hdf5StringType(charset);
  std::vector<char*> texts(count, nullptr);
  if (count > 0)
    checkedHdf5(H5Aread(attribute, type, texts.data()), "H5Aread");
  std::vector<std::string> result;
  result.reserve(count);
  for (const char* text : texts)
    result.emplace_back(text ? text : "");
  H5Dvlen_reclaim(type, space, H5P_DEFAULT, texts.data());
  return result;
}

}  // namespace vorn
