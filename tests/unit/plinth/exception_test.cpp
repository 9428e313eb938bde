/*
 * Checks the text and errno that Plinth exceptions carry. A SystemException appends ": " and the
 * strerror text to its description and keeps the number, and the text stays the same when it is
 * reached through a base type. CanceledException has a fixed description, while a plain Exception
 * gives back the one it was constructed with.
 */
#include "platform/plinth/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using namespace Plinth;

TEST(ExceptionTest, SystemExceptionAppendsTheErrnoText) {
    SystemException error(EACCES, "Failed to open /etc/x");
    EXPECT_EQ(std::string(error.what()),
              std::string("Failed to open /etc/x: ") + std::strerror(EACCES));
    EXPECT_EQ(error.GetErrorNumber(), EACCES);

    // Caught as the framework's base types, the text is the same.
    const Throwable& base = error;
    EXPECT_STREQ(base.what(), error.what());
}

TEST(ExceptionTest, CanceledExceptionIsAnException) {
    CanceledException canceled;
    const Exception* asBase = &canceled;
    EXPECT_STREQ(asBase->what(), "Operation canceled");
    EXPECT_EQ(std::string(Exception("description text").what()), "description text");
}

}  // namespace
