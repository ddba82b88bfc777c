#include "img/io/zhdf5guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::string objectName(hid_t object)
{
  char name[512] = {};
  const ssize_t n = H5Iget_name(object, name, sizeof name);
  return n > 0 ? std::string(name) : std::string("(unnamed)");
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
  while (n > 0) {
    const ssize_t got = ::pread(fd, to, std::min<std::uint64_t>(n, std::uint64_t{1} << 30), static_cast<off_t>(at));
    if (got <= 0)
      throw ZException(fmt::format("hdf5:global heap collection: {} bytes at {} could not be read", n, at), true);
    to += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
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
    refuse(fmt::format("dataset {} keeps its data in {} external file{} ({}{}): refused", objectName(dataset), external,
                       external == 1 ? "" : "s", name, external == 1 ? "" : " and others"));
  }
  if (checkedHdf5(H5Pget_layout(dcpl), "H5Pget_layout") == H5D_VIRTUAL)
    refuse(fmt::format("dataset {} is a virtual dataset (of other files' data): refused", objectName(dataset)));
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

Hdf5HeapChecks::Hdf5HeapChecks(hid_t file)
{
  const Hdf5Session session;
  {
    const Hdf5Handle fcpl(checkedHdf5(H5Fget_create_plist(file), "H5Fget_create_plist"), H5Pclose);
    hsize_t base = 0;
    checkedHdf5(H5Pget_sizes(fcpl, &m_sizes.address, &m_sizes.length), "H5Pget_sizes");
    checkedHdf5(H5Pget_userblock(fcpl, &base), "H5Pget_userblock");
    m_sizes.base = base;
  }
  if (m_sizes.address < 1 || m_sizes.address > 16 || m_sizes.length < 1 || m_sizes.length > 16)
    refuse(fmt::format("addresses of {} bytes and lengths of {} bytes are not read", m_sizes.address, m_sizes.length));
  const Hdf5Handle fapl(checkedHdf5(H5Fget_access_plist(file), "H5Fget_access_plist"), H5Pclose);
  if (H5Pget_driver(fapl) != H5FD_SEC2)
    refuse("variable-length strings are read from files of HDF5's default driver only");
  int* fd = nullptr;
  checkedHdf5(H5Fget_vfd_handle(file, fapl, reinterpret_cast<void**>(&fd)), "H5Fget_vfd_handle");
  struct stat st;
  if (!fd || ::fstat(*fd, &st) != 0)
    throw ZException("hdf5:global heap collection: the file's size is not known", true);
  m_fd = *fd;
  m_fileSize = static_cast<std::uint64_t>(st.st_size);
}

const Hdf5HeapObjects& Hdf5HeapChecks::collection(std::uint64_t address)
{
  if (const auto it = m_collections.find(address); it != m_collections.end())
    return it->second;
  const std::uint64_t header = collectionHeaderBytes(m_sizes);
  std::uint64_t at = 0;
  if (__builtin_add_overflow(m_sizes.base, address, &at) || at > m_fileSize || m_fileSize - at < header)
    refuse(
      fmt::format("global heap collection at {}: it lies beyond the end of the file ({} bytes)", address, m_fileSize));
  std::vector<std::uint8_t> bytes(header);
  preadAll(m_fd, bytes.data(), header, at);
  bool tooLarge = false;
  const std::uint64_t size = decode(bytes.data() + 8, m_sizes.length, tooLarge);
  if (tooLarge || size < header || size > m_fileSize - at)
    refuse(fmt::format("global heap collection at {}: its size {} does not fit the file ({} bytes)", address, size,
                       m_fileSize));
  bytes.resize(size);
  preadAll(m_fd, bytes.data() + header, size - header, at + header);
  return m_collections.emplace(address, parseHdf5HeapCollection(bytes, address, m_sizes)).first->second;
}

void Hdf5HeapChecks::check(std::span<const Hdf5HeapReference> references)
{
  for (const Hdf5HeapReference& r : references)
    if (r.collection != 0)  // 0: a null string, read from nowhere
      checkHdf5HeapReferences(collection(r.collection), r.collection, std::span(&r, 1));
}

std::vector<std::string> readHdf5VariableStrings(hid_t attribute, std::size_t count, H5T_cset_t charset,
                                                 Hdf5HeapChecks& checks)
{
  const Hdf5Session session;
  const hid_t stored = storedBytesType();
  const Hdf5Handle fileType(checkedHdf5(H5Aget_type(attribute), "H5Aget_type"), H5Tclose);
  if (checkedHdf5(H5Tis_variable_str(fileType), "H5Tis_variable_str") <= 0)
    refuse(fmt::format("attribute {} holds no variable-length strings", objectName(attribute)));
  const Hdf5Handle space(checkedHdf5(H5Aget_space(attribute), "H5Aget_space"), H5Sclose);
  if (checkedHdf5(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != hssize_t(count))
    refuse(fmt::format("attribute {} does not hold {} strings", objectName(attribute), count));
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
      refuse(fmt::format("attribute {} names a heap address beyond 64 bits", objectName(attribute)));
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
