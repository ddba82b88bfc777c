// The Java bridge's tests run in a process of their own: the runtime folders name the stand-in's
// archive folder before any ITK-backed format object exists, so the first one registers the
// bridge's reader with ITK.
#include <cstdlib>

#include <gtest/gtest.h>
#include <glog/logging.h>

#include "img/runtime/kelpinit.h"
#include "tests/cpp/support/standin.h"

int main(int argc, char** argv)
{
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  // The JVM reports these options on standard error, which would share chunks with the bridge's.
  unsetenv("JAVA_TOOL_OPTIONS");
  unsetenv("STANDIN_TRANSCRIPT");
  vorn::runtimeDirs()[vorn::kJavaArchiveDir] = QString::fromStdString(vorn::test::standInJarsDir());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
