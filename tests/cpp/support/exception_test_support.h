// The message of the ZException a call throws, for tests that pin exact texts.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn::test {

// what() of the ZException f throws; a failure and an empty text when it throws none.
template <class F>
std::string messageOf(F&& f)
{
  try {
    f();
  } catch (const ZException& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ZException";
  return {};
}

}  // namespace vorn::test
