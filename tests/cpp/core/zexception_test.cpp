/*
 * Pins down the text an exception carries and what building one does to errno, then the
 * cancellation subclass and the check macro. errno is shared by all code of a thread, so the errno
 * tests set it right before building the exception, and the order of their steps matters.
 */
#include "img/core/zexception.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>
#include <QString>

namespace vorn {
namespace {

TEST(ZException, AppendsAndClearsErrno)
{
  errno = ENOENT;
  ZException e("File write failed", true);
  EXPECT_EQ(std::string(e.what()), "File write failed  <errno: " + std::generic_category().message(ENOENT) + ">");
  EXPECT_EQ(errno, 0);
  // errno is now 0: a second exception of the same thread appends nothing.
  ZException again(std::string("File write failed"), true);
  EXPECT_STREQ(again.what(), "File write failed");
}

TEST(ZException, WithoutFlagKeepsErrno)
{
  errno = EACCES;
  ZException e("plain");
  EXPECT_STREQ(e.what(), "plain");
  EXPECT_EQ(errno, EACCES);
  errno = 0;
}

TEST(ZException, QStringIsUtf8)
{
  ZException e(QString::fromUtf8("Größe µm"));
  EXPECT_STREQ(e.what(), "Größe µm");
}

TEST(ZException, CancellationIsEmptyAndCaughtAsZException)
{
  try {
    throw ZCancellationException();
  } catch (const ZException& e) {
    EXPECT_STREQ(e.what(), "");
    // Catching by reference keeps the thrown type, so a handler for the base can still tell a
    // cancellation from an error.
    EXPECT_NE(dynamic_cast<const ZCancellationException*>(&e), nullptr);
    return;
  }
  FAIL() << "not caught";
}

TEST(VornCheck, ThrowsWithConditionDetailAndPosition)
{
  int expand = 5, tileSize = 4;
  try {
    VORN_CHECK(expand < tileSize, "tile too small");
    FAIL() << "no throw";
  } catch (const ZException& e) {
    std::string what = e.what();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(what.rfind("Check failed: expand < tileSize tile too small", 0), 0u) << what;
    EXPECT_NE(what.find("tests/cpp/zexception_test.cpp:"), std::string::npos) << what;
  }
  EXPECT_NO_THROW(VORN_CHECK(tileSize < expand));
}

}  // namespace
}  // namespace vorn
