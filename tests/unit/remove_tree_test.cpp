// Removing a tree that holds folders this user may not write (mode 0555): by
// default that fails; made writable on the way, it all goes.
#include "platform/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quorvik::test {
namespace {

// Runs `body` in a child, as an unprivileged user when the tests run as root
// (who may write into every folder); its exit code.
int in_child_without_privileges(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(RemoveTree, UnwritableFoldersFailOrAreMadeWritable) {
    TempDir dir;
    ::chmod(dir.str().c_str(), 0777);
    // Made by the user that removes them, in a folder of that user's.
    int code = in_child_without_privileges([&] {
        auto own = fs::path(dir.str()) / "own";
        fs::create_directories(own / "elsewhere");
        ::chmod((own / "elsewhere").c_str(), 0555);
        for (std::string top : {"plain", "forced"}) {
            auto base = own / top;
            fs::create_directories(base / "a" / "locked" / "deeper");
            std::ofstream(base / "a" / "locked" / "deeper" / "f") << "x";
            ::chmod((base / "a" / "locked" / "deeper").c_str(), 0555);
            ::chmod((base / "a" / "locked").c_str(), 0500);
            // A link to a folder elsewhere is removed, never followed and changed.
            fs::create_directory_symlink(own / "elsewhere", base / "a" / "outside");
        }
        auto plain = remove_tree((own / "plain").string());
        if (plain || plain.error() != "Permission denied (os error 13)") return 1;
        if (!remove_tree((own / "forced").string(), Unwritable::MakeWritable)) return 2;
        if (fs::exists(fs::symlink_status(own / "forced"))) return 3;
        struct stat st;
        if (::stat((own / "elsewhere").c_str(), &st) != 0 || (st.st_mode & 07777) != 0555) return 4;
        return remove_tree(own.string(), Unwritable::MakeWritable) ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quorvik::test
