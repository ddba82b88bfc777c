/*
 * Keeps one engine per thread, so callers draw numbers without locking.
 */
#include "img/core/zrandom.h"

namespace vorn {

std::mt19937_64& threadRandomEngine()
{
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace vorn
