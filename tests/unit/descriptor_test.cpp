// Closing descriptors: once each, and in the test builds a second close stops
// the program where it happens.
#include "platform/descriptor.hpp"
#include "platform/files.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvik::test {
namespace {

TEST(CloseGuard, ASecondCloseStopsTheProgramNamingThePlace) {
    if (!close_guard_enabled()) GTEST_SKIP() << "a build without the close guard";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            close_descriptor(fd);
            close_descriptor(fd);
        },
        "descriptor [0-9]+ was closed already: a second close by its owner at "
        ".*descriptor_test.cpp");
    EXPECT_DEATH(
        {
            FileHandle file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ::close(file.native());  // a second owner
        },
        "closed already: .*descriptor_test.cpp:[0-9]+");
}

// A handle closed on purpose reports the close and is empty afterwards; its
// end then closes nothing more (the guard would stop the test otherwise).
TEST(FileHandle, ClosedOnceWhenToldAndNotAgain) {
    TempDir dir;
    FileHandle file(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(file.close());
    FileHandle moved(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    FileHandle other = std::move(moved);
    other = FileHandle(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(other.is_open());
}

}  // namespace
}  // namespace quorvik::test
