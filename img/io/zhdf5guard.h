// HDF5 files of ours (vorn images, .vornp puncta) read as files from strangers: only the named file
// is read (a regular file; external links, external raw storage and virtual datasets, which name
// other files, are refused), and the variable-length strings of attributes are read only after the
// global heap objects that hold them were checked against the file, since HDF5 1.10 trusts them
// (a damaged collection crashes its reader or loops for ever); likewise the attributes of an object
// are opened only after its object header was checked, which HDF5 1.10 decodes unbounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <hdf5.h>
#include <QString>

#include "img/io/zhdf5handle.h"

namespace vorn {

// Opens `file` read-only with the file access list `fapl` (H5P_DEFAULT for HDF5's own), after
// checkRegularFile: a FIFO or device would block HDF5's open for ever.
Hdf5Handle openHdf5ForReading(const QString& file, hid_t fapl = H5P_DEFAULT);

// A new access list of `plistClass` (H5P_LINK_ACCESS, H5P_GROUP_ACCESS or H5P_DATASET_ACCESS) whose
// traversal of an external link fails; the failure's ZException then says "external link to
// <file>:<object> refused".
Hdf5Handle hdf5AccessRefusingExternalLinks(hid_t plistClass);

// The group or dataset at `path` below `parent`, opened through such lists (a dataset access list
// of the caller's, which must refuse external links too, may be given). A dataset is refused when
// its data lie in external files or it is a virtual dataset (checkHdf5DatasetStorage).
Hdf5Handle openHdf5Group(hid_t parent, const std::string& path);
Hdf5Handle openHdf5Dataset(hid_t parent, const std::string& path, hid_t dapl = H5I_INVALID_HID);

// Throws ZException "hdf5:dataset <name> keeps its data in <n> external files ... refused" or
// "hdf5:dataset <name> is a virtual dataset, refused" before anything reads the dataset's data.
void checkHdf5DatasetStorage(hid_t dataset);

// Throws ZException "hdf5:dataset <name> is stored through <n> filter(s) (the first <id>): refused"
// for a dataset with a filter pipeline. HDF5 1.10 copies a whole chunk out of whatever its filters
// return, however short, so such a dataset is read only by code that undoes its filters itself
// (img/containers/zhdf5chunkcodec.h).
void refuseHdf5FilteredDataset(hid_t dataset);

// Whether `group` holds a link `name` (one path component); an error counts as absent.
bool hdf5LinkExists(hid_t group, const char* name);

// A variable-length element as the file stores it: the sequence's length, the file address of the
// global heap collection holding it (0 for a null sequence) and the object's index there.
struct Hdf5HeapReference
{
  std::uint32_t length = 0;
  std::uint64_t collection = 0;
  std::uint32_t index = 0;
};

// The sizes of a file's addresses and lengths (superblock fields) and the address its addresses
// count from (the end of the user block).
struct Hdf5FileSizes
{
  std::size_t address = 8;
  std::size_t length = 8;
  std::uint64_t base = 0;
};

// The objects of a global heap collection by index (index 0, free space, left out) with their sizes.
using Hdf5HeapObjects = std::unordered_map<std::uint32_t, std::uint64_t>;

// Walks a global heap collection as HDF5 1.10's reader walks it, `bytes` being the whole
// collection (its size read from its header). Throws ZException "hdf5:global heap collection at
// <address>: <fault>" for a bad signature or version, a size that does not match the bytes, and
// objects beyond the collection or of no size (on which HDF5 would loop for ever).
Hdf5HeapObjects parseHdf5HeapCollection(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                        const Hdf5FileSizes& sizes);

// Finds the objects `references` name among those of the collection at `address`: each must be
// there, at an index other than 0, and hold `length` bytes (HDF5 copies the object into room for
// `length`). Throws ZException as parseHdf5HeapCollection does.
void checkHdf5HeapReferences(const Hdf5HeapObjects& objects, std::uint64_t address,
                             std::span<const Hdf5HeapReference> references);

// parseHdf5HeapCollection, then checkHdf5HeapReferences.
void checkHdf5HeapCollection(std::span<const std::uint8_t> bytes, std::uint64_t address, const Hdf5FileSizes& sizes,
                             std::span<const Hdf5HeapReference> references);

// The sizes and bytes of a file as the checks read them: `read` copies `n` bytes from `address`
// (counted from `sizes.base`), which the caller checked lie below `end`, the file's last address.
struct Hdf5FileBytes
{
  Hdf5FileSizes sizes;
  std::uint64_t end = 0;
  std::function<void(std::uint64_t address, std::uint8_t* to, std::size_t n)> read;
};

// Walks the object header at `address` (version 1 or 2, with its continuation chunks) as HDF5
// 1.10's reader walks it before it decodes attributes, which it trusts: every message lies within
// its chunk; each attribute message's name, datatype and dataspace lie within the message, its
// name ends in a null, its datatype and dataspace parse within their sizes, and the data they
// imply (elements times the element's stored size) lie within the message too. Attributes kept
// elsewhere (dense storage named by an attribute info message, shared messages or a shared
// datatype or dataspace) are refused: no writer of ours makes them and checking them is out of
// reach. Throws ZException "hdf5:object header at <address>: <fault>".
void checkHdf5ObjectHeader(const Hdf5FileBytes& file, std::uint64_t address);

// The datatype encoded in `bytes` (it must lie within them), as the attribute checks parse it:
// the element's size as HDF5 stores it, or the larger that its members' sizes imply. Throws
// ZException "hdf5:datatype: <fault>".
std::uint64_t parseHdf5Datatype(std::span<const std::uint8_t> bytes, const Hdf5FileSizes& sizes);

// The checks of one open file before HDF5 reads what it trusts: its sizes, its bytes as HDF5's
// driver reads them (the default driver's descriptor, no other driver), the global heap
// collections of its strings and the object headers of its attributes, each read and walked once
// per file. Lives no longer than the file's identifier.
class Hdf5FileChecks
{
public:
  explicit Hdf5FileChecks(hid_t file);
  Hdf5FileChecks(const Hdf5FileChecks&) = delete;
  Hdf5FileChecks& operator=(const Hdf5FileChecks&) = delete;

  const Hdf5FileSizes& sizes() const { return m_bytes.sizes; }
  // Checks each reference with an address (0 is a null string) against its collection.
  void check(std::span<const Hdf5HeapReference> references);
  // checkHdf5ObjectHeader of the object `object` (of this file), before anything opens its
  // attributes (H5Aopen, H5Aexists and their kin decode every attribute message of the header).
  void checkAttributes(hid_t object);

private:
  const Hdf5HeapObjects& collection(std::uint64_t address);
  // Copies `n` bytes at `address` (from the base) through m_window: the object headers of a file's
  // groups lie close together, so one read serves many.
  void readNear(std::uint64_t address, std::uint8_t* to, std::size_t n);

  Hdf5FileBytes m_bytes;
  std::uint64_t m_windowAt = 0;
  std::vector<std::uint8_t> m_window;
  int m_fd = -1;
  std::uint64_t m_fileSize = 0;
  std::unordered_map<std::uint64_t, Hdf5HeapObjects> m_collections;
  std::unordered_set<std::uint64_t> m_headers;
};

// The `count` strings (`charset`) of the variable-length string attribute `attribute` of the file
// `checks` was made for: their heap references are taken from the attribute's stored bytes
// (without HDF5 reading the heap) and checked, and only then does HDF5 read the strings. Throws
// ZException.
std::vector<std::string> readHdf5VariableStrings(hid_t attribute, std::size_t count, H5T_cset_t charset,
                                                 Hdf5FileChecks& checks);

}  // namespace vorn
