// What every fuzz target shares: quiet logging, so the readers' warnings do not drown the
// fuzzer's output. Include it in exactly one source of each target.
#pragma once

#include <glog/logging.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}
