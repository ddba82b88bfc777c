/*
 * Backs the shared HDF5 helpers: a failed call becomes a ZException, and identifiers close
 * themselves. A refusal noted by a callback waits in a thread-local text until throwHdf5 on the
 * same thread consumes it; without one, the message comes from HDF5's error stack, so throw before
 * another HDF5 call replaces that stack.
 */
#include "img/io/zhdf5handle.h"

#include <vector>

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

std::string hdf5ErrorStackText()
{
  std::vector<std::string> descriptions;
  // Walking downward starts at the API call and ends at the innermost error, so front() is the
  // outermost description and back() the deepest.
  H5Ewalk2(
    H5E_DEFAULT, H5E_WALK_DOWNWARD,
    [](unsigned, const H5E_error2_t* error, void* data) -> herr_t {
      if (error->desc && *error->desc)
        static_cast<std::vector<std::string>*>(data)->emplace_back(error->desc);
      return 0;
    },
    &descriptions);
  if (descriptions.empty())
    return {};
  std::string text = ": " + descriptions.front();
  if (descriptions.size() > 1 && descriptions.back() != descriptions.front())
    text += "; " + descriptions.back();
  return text;
}

namespace {
thread_local std::string tRefusal;
}  // namespace

void noteHdf5Refusal(std::string why)
{
  tRefusal = std::move(why);
}

void throwHdf5(const char* call, bool appendErrno)
{
  if (!tRefusal.empty()) {
    // Emptied before throwing, or a later unrelated failure on this thread would report this
    // refusal.
    const std::string why = std::exchange(tRefusal, {});
    throw ZException(fmt::format("hdf5:{} failed: {}", call, why));
  }
  throw ZException(fmt::format("hdf5:{} failed{}", call, hdf5ErrorStackText()), appendErrno);
}

Hdf5Handle hdf5StringType(H5T_cset_t charset)
{
  // H5T_C_S1 itself is immutable, hence the copy.
  Hdf5Handle type(checkedHdf5(H5Tcopy(H5T_C_S1), "H5Tcopy"), H5Tclose);
  checkedHdf5(H5Tset_size(type, H5T_VARIABLE), "H5Tset_size");
  checkedHdf5(H5Tset_cset(type, charset), "H5Tset_cset");
  return type;
}

Hdf5Handle hdf5ScalarSpace()
{
  return Hdf5Handle(checkedHdf5(H5Screate(H5S_SCALAR), "H5Screate"), H5Sclose);
}

Hdf5Handle hdf5SimpleSpace(std::initializer_list<hsize_t> dims)
{
  return Hdf5Handle(
    checkedHdf5(H5Screate_simple(static_cast<int>(dims.size()), std::data(dims), nullptr), "H5Screate_simple"),
    H5Sclose);
}

herr_t Hdf5Handle::reset() noexcept
{
  herr_t result = 0;
  if (m_id >= 0) {
    // A close that fails (a full disk) is reported by the caller, not printed by HDF5.
    const Hdf5Session session;
    result = m_close(m_id);
  }
  // Cleared even when closing failed, so the destructor won't close it again.
  m_id = H5I_INVALID_HID;
  return result;
}

std::string hdf5ObjectName(hid_t object)
{
  const Hdf5Session session;
  char name[512] = {};
  // Names over 511 characters arrive truncated but null-terminated.
  const ssize_t n = H5Iget_name(object, name, sizeof name);
  return n > 0 ? std::string(name) : std::string("(unnamed)");
}

Hdf5Session::Hdf5Session()
  : m_lock(hdf5Mutex)
{
  H5Eget_auto2(H5E_DEFAULT, &m_printer, &m_printerData);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Hdf5Session::~Hdf5Session()
{
  // Runs before m_lock is destroyed, so the mutex is still held.
  H5Eset_auto2(H5E_DEFAULT, m_printer, m_printerData);
}

}  // namespace vorn
