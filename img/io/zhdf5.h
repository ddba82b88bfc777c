// The lock that serialises the library's own use of the HDF5 library.
#pragma once

#include <mutex>

namespace vorn {

// Held by every piece of the library that calls HDF5. Recursive, because the HDF5 format holds it
// across its file operations and calls helpers (the info attributes) that take it again.
extern std::recursive_mutex hdf5Mutex;

}  // namespace vorn
