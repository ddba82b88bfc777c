// The pieces every user of HDF5's C interface in the library shares: identifiers closed on scope
// exit, the session an HDF5 use runs in (hdf5Mutex held, HDF5's own error printing off), and the
// ZException of a failed HDF5 call.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include <hdf5.h>

#include "img/io/zhdf5.h"

namespace vorn {

// ": " and the first and the deepest description on the calling thread's HDF5 error stack, or
// nothing when the stack is empty.
std::string hdf5ErrorStackText();

// Throws ZException "hdf5:" + call + " failed" + hdf5ErrorStackText(), with the errno text when
// appendErrno is set and errno is not 0; or, when a callback of ours refused a step of the failed
// call on this thread (noteHdf5Refusal), "hdf5:" + call + " failed: " + the refusal.
[[noreturn]] void throwHdf5(const char* call, bool appendErrno = false);

// Notes why a callback of ours made HDF5 fail on this thread, for throwHdf5 to say it (an empty
// text forgets the note).
void noteHdf5Refusal(std::string why);

// `result`, or throwHdf5(call) when it is negative (HDF5's failure value of identifiers, herr_t
// and counts).
template <class Id>
Id checkedHdf5(Id result, const char* call, bool appendErrno = false)
{
  if (result < 0)
    throwHdf5(call, appendErrno);
  return result;
}

// checkedHdf5 with the errno text appended, as the calls that touch files use it.
template <class Id>
Id checkedHdf5Errno(Id result, const char* call)
{
  return checkedHdf5(result, call, true);
}

// An HDF5 identifier, closed when it goes out of scope. Closing runs in an Hdf5Session, so a handle may
// outlive the session it was opened in.
class Hdf5Handle
{
public:
  Hdf5Handle() noexcept = default;
  Hdf5Handle(hid_t id, herr_t (*close)(hid_t)) noexcept
    : m_id(id)
    , m_close(close)
  {
  }
  Hdf5Handle(Hdf5Handle&& other) noexcept
    : m_id(std::exchange(other.m_id, H5I_INVALID_HID))
    , m_close(other.m_close)
  {
  }
  Hdf5Handle& operator=(Hdf5Handle&& other) noexcept
  {
    if (this != &other) {
      reset();
      m_id = std::exchange(other.m_id, H5I_INVALID_HID);
      m_close = other.m_close;
    }
    return *this;
  }
  ~Hdf5Handle() { reset(); }
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;

  operator hid_t() const noexcept { return m_id; }
  // Closes the identifier now; returns HDF5's result (0 when there was none).
  herr_t reset() noexcept;
  // Gives up the identifier unclosed (for one kept for the process).
  hid_t release() noexcept { return std::exchange(m_id, H5I_INVALID_HID); }

private:
  hid_t m_id = H5I_INVALID_HID;
  herr_t (*m_close)(hid_t) = nullptr;
};

// The variable-length C string type in the given character set.
Hdf5Handle hdf5StringType(H5T_cset_t charset = H5T_CSET_ASCII);
// A scalar dataspace, and a simple one of the given extents.
Hdf5Handle hdf5ScalarSpace();
Hdf5Handle hdf5SimpleSpace(std::initializer_list<hsize_t> dims);

// The object's path in its file, for messages ("(unnamed)" when it has none).
std::string hdf5ObjectName(hid_t object);

// Holds hdf5Mutex and keeps HDF5 from printing errors: failures are reported by exceptions that
// carry HDF5's description, not on standard error. The printer in place before is restored at the
// end, so sessions nest.
class Hdf5Session
{
public:
  Hdf5Session();
  ~Hdf5Session();
  Hdf5Session(const Hdf5Session&) = delete;
  Hdf5Session& operator=(const Hdf5Session&) = delete;

private:
  std::lock_guard<std::recursive_mutex> m_lock;
  H5E_auto2_t m_printer = nullptr;
  void* m_printerData = nullptr;
};

}  // namespace vorn
