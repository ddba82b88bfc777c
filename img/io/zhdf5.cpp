#include "img/io/zhdf5.h"

namespace vorn {

std::recursive_mutex hdf5Mutex;

}  // namespace vorn
