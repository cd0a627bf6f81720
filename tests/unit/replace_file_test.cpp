// replace_file onto targets that must be written in place (a link, a file
// with another hard link).
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace quorvik::test {
namespace {

struct ChildResult {
    bool replaced = false;
    std::string error;
};

// Runs replace_file in a child whose files may not grow past `limit` bytes,
// standing in for a disk that is full before the new content fits.
ChildResult replace_with_size_limit(const std::string& from, const std::string& to,
                                    rlim_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) return {false, "<no pipe>"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both `limit`, so the child cannot raise its own cap.
        struct rlimit rl {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
        auto r = replace_file(from, to);
        std::string out = r ? "" : r.error();
        ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? (r ? 0 : 1) : 3);
    }
    ::close(fds[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.error.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.replaced = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Codes 2 and 3, or death by a signal, replace any partial text so the checks below cannot
    // pass by accident.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) result.error = "<child failed>";
    return result;
}

TEST(ReplaceFile, InPlaceCopyWithoutRoomKeepsTheOldContent) {
    const std::string old_bytes(300 * 1024, 'o');
    const std::string new_bytes(600 * 1024, 'n');
    for (bool symlink : {false, true}) {
        TempDir dir;
        std::string real = dir.write("real", old_bytes);
        std::string target = dir / "target";
        if (symlink) {
            ASSERT_EQ(::symlink(real.c_str(), target.c_str()), 0);
        } else {
            ASSERT_EQ(::link(real.c_str(), target.c_str()), 0);
        }
        std::string temp = dir.write(".target.part", new_bytes);

        // 450 KiB lies between the old 300 KiB and the new 600 KiB, so the in-place copy runs out
        // of room partway.
        auto result = replace_with_size_limit(temp, target, 450 * 1024);

        EXPECT_FALSE(result.replaced) << "symlink=" << symlink;
        EXPECT_EQ(result.error, os_error_text(EFBIG)) << "symlink=" << symlink;
        // Compare sizes first: a failure should not print 600 KiB.
        EXPECT_EQ(fs::file_size(real), old_bytes.size()) << "symlink=" << symlink;
        EXPECT_TRUE(read_file(real) == old_bytes) << "symlink=" << symlink;
        // Both names must still read the whole old content, so the failed copy left nothing half
        // written.
        EXPECT_TRUE(read_file(target) == old_bytes) << "symlink=" << symlink;
    }
}

TEST(ReplaceFile, InPlaceCopyOfShorterContentLeavesNoOldTail) {
    TempDir dir;
    std::string target = dir.write("target", std::string(600 * 1024, 'o'));
    std::string other = dir / "other";
    ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
    std::string temp = dir.write(".target.part", "new content");

    auto r = replace_file(temp, target);

    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(read_file(other), "new content");
    // A count of 2 shows that the new bytes went into the shared file, with no rename in between.
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    // The temporary file is gone once the replace succeeds.
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace quorvik::test
