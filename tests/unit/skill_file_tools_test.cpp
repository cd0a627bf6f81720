// read_file, write_file and list_directory on real files under a scratch folder.
#include "skill_executor/file_tools.hpp"
#include "unit/tool_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>

namespace quorvik::test {
namespace {

// Returns the error text of `read_file` for `path`; the test fails inside `err` if the read
// succeeds.
std::string read_error(const std::string& path) {
    return err(call_tool("read_file", {{"path", path}}));
}

// `size` counts bytes, not characters. CR, LF and an embedded NUL come back unchanged. An empty
// file gives an empty string and size 0.
TEST(ReadFile, ContentAndByteSize) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::size_t size;
    };
    // The length 15 given to `std::string` keeps the NUL and "end"; without it the string would
    // stop at the NUL.
    const Case cases[] = {{"\xC3\xA9", 2}, {"", 0}, {std::string("line\r\nnext\n\0end", 15), 15}};
    for (const auto& c : cases) {
        // The same name "f" is rewritten for each case, so each read sees only that case's bytes.
        std::string path = dir.write("f", c.bytes);
        EXPECT_EQ(ok(call_tool("read_file", {{"path", path}})),
                  (json{{"content", c.bytes}, {"path", path}, {"size", c.size}}));
    }
}

// Each refusal carries its own text. OS errors end with "(os error N)", where N is the errno value
// (2 for a missing file, 21 for a directory).
TEST(ReadFile, Refusals) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    // A FIFO has no writer here, so a plain blocking open or read of it would wait for ever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string text;
    };
    // Both an invalid byte and a multi-byte sequence cut short at end of file are refused.
    const Case cases[] = {
        {dir.write("bad", "ok\xFF\xFE"), "Failed to read file: stream did not contain valid UTF-8"},
        {dir.write("cut", "\xC3"), "Failed to read file: stream did not contain valid UTF-8"},
        {dir / "missing", "Failed to read file: No such file or directory (os error 2)"},
        {dir.path().string(), "Failed to read file: Is a directory (os error 21)"},
        // Neither may hang nor fill memory.
        {fifo, "Failed to read file: not a regular file"},
        {"/dev/zero", "Failed to read file: not a regular file"},
        {std::string("/etc/hostname\0x", 15),
         "Failed to read file: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.path), c.text) << c.path;
}

// Files under /proc report a size of 0 in their metadata yet have content. The read goes until end
// of file, and `size` is the number of bytes actually read.
TEST(ReadFile, ProcFilesReadPastTheirZeroSize) {
    auto r = ok(call_tool("read_file", {{"path", "/proc/self/status"}}));
    EXPECT_NE(r["content"].get<std::string>().find("Pid:"), std::string::npos);
    EXPECT_GT(r["size"].get<std::size_t>(), 0u);
}

// The caller is the connection's one thread. A file that reports no size (as
// under /proc) may take any time to read, so it is read on another thread: the
// thread that read /proc/thread-self/status is the one its "Pid:" names.
TEST(ReadFile, AFileWithoutASizeIsNotReadOnTheCallersThread) {
    // `run` drives the coroutine to completion. `gettid` is taken before the `co_await`, on the
    // thread that calls the tool.
    auto [caller, read] = run([]() -> boost::asio::awaitable<std::pair<pid_t, ToolResult>> {
        pid_t caller = ::gettid();
        json args = {{"path", "/proc/thread-self/status"}};
        ToolResult read = co_await skill_executor_execute(tool_services(),
                                                          std::string("read_file"), args);
        co_return std::pair<pid_t, ToolResult>(caller, std::move(read));
    }());
    std::string status = ok(read)["content"];
    // The search includes the leading newline so it matches the "Pid:" line and not a key ending
    // in "Pid:". The offset of 6 skips "\nPid:\t".
    auto at = status.find("\nPid:\t");
    ASSERT_NE(at, std::string::npos) << status;
    pid_t reader = std::stoi(status.substr(at + 6));
    // For /proc/thread-self/status, that Pid line holds the id of the reading thread, so a
    // different id means the read ran on another thread.
    EXPECT_NE(reader, caller);
}

// Relative paths resolve against the process's working folder. A leading "~" is an ordinary folder
// name and is not expanded to a home folder.
TEST(FilePaths, RelativeToTheWorkingFolderAndTildeIsLiteral) {
    TempDir dir;
    fs::create_directory(dir.path() / "~");
    dir.write("~/note.txt", "tilde");
    dir.write("plain.txt", "plain");
    // The working folder is process-wide. It is restored right after the calls and before any
    // check, so later tests see the usual folder.
    auto before = fs::current_path();
    fs::current_path(dir.path());
    auto plain = call_tool("read_file", {{"path", "plain.txt"}});
    auto tilde = call_tool("read_file", {{"path", "~/note.txt"}});
    auto written = call_tool("write_file", {{"path", "~/new.txt"}, {"content", "n"}});
    fs::current_path(before);
    EXPECT_EQ(ok(plain)["content"], "plain");
    EXPECT_EQ(ok(tilde)["content"], "tilde");
    // The reported path is echoed exactly as given, not resolved.
    EXPECT_EQ(ok(written)["path"], "~/new.txt");
    // The new file lands in the literal "~" folder under the scratch folder.
    EXPECT_EQ(read_file(dir.path() / "~" / "new.txt"), "n");
}

// Each write replaces the whole file. After 18 bytes, the 5-byte write leaves no old tail, and the
// empty write leaves an empty file. `bytesWritten` counts bytes, so the second text gives 5.
TEST(WriteFile, CreatesTruncatesAndCountsBytes) {
    TempDir dir;
    std::string path = dir / "out.txt";
    struct Case {
        std::string content;
        std::size_t bytes;
    };
    const Case cases[] = {{"first, longer text", 18}, {"\xC3\xA9t\xC3\xA9", 5}, {"", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ok(call_tool("write_file", {{"path", path}, {"content", c.content}})),
                  (json{{"bytesWritten", c.bytes}, {"path", path}}));
        EXPECT_EQ(read_file(path), c.content);
    }
}

// Missing parent folders are not created, so the write fails with errno 2 and nothing appears on
// disk. A directory as the target fails with errno 21.
TEST(WriteFile, Failures) {
    TempDir dir;
    EXPECT_EQ(err(call_tool("write_file", {{"path", dir / "no-such/dir/f.txt"}, {"content", "x"}})),
              "Failed to write file: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "no-such"));
    EXPECT_EQ(err(call_tool("write_file", {{"path", dir.path().string()}, {"content", "x"}})),
              "Failed to write file: Is a directory (os error 21)");
}

// An empty folder gives count 0 and an empty array. A regular file, a missing path, a path below a
// file and the empty string all give the same "Not a directory" text with the path quoted back.
TEST(ListDirectory, EmptyFolderFileAndMissingPath) {
    TempDir dir;
    fs::create_directory(dir.path() / "empty");
    std::string empty = dir / "empty";
    EXPECT_EQ(ok(call_tool("list_directory", {{"path", empty}})),
              (json{{"count", 0}, {"entries", json::array()}, {"path", empty}}));
    std::string file = dir.write("f.txt", "abc");
    for (const std::string& p : {file, dir / "missing", dir / "f.txt/below", std::string()}) {
        EXPECT_EQ(err(call_tool("list_directory", {{"path", p}})), "Not a directory: " + p);
    }
}

// Each entry is described by its own `lstat` record, not by what a link points to. A link to a
// folder is not a folder, and its size is the length of its target text. The dangling link's
// target "nowhere" is 7 bytes.
TEST(ListDirectory, EntriesAreJudgedByTheirOwnRecord) {
    TempDir dir;
    fs::create_directory(dir.path() / "target");
    dir.write("target/inside.txt", "1234");
    std::string folder = dir / "listed";
    fs::create_directory(folder);
    dir.write("listed/three.txt", "abc");
    fs::create_directory(dir.path() / "listed" / "sub");
    std::string link_target = dir / "target";
    fs::create_directory_symlink(link_target, dir.path() / "listed" / "link-to-dir");
    fs::create_symlink("nowhere", dir.path() / "listed" / "dangling");
    // A name byte that is not valid UTF-8 does not drop the entry; it is replaced in the name.
    dir.write("listed/bad-\xFF-name", "");

    auto r = ok(call_tool("list_directory", {{"path", folder}}));
    EXPECT_EQ(r["path"], folder);
    // Five entries: three.txt, sub, link-to-dir, dangling and the file with the bad name.
    EXPECT_EQ(r["count"], 5);
    std::map<std::string, json> by_name;
    for (const auto& e : r["entries"]) {
        // Each entry has exactly three keys: isDir, name and size.
        EXPECT_EQ(e.size(), 3u);
        by_name[e["name"]] = e;
    }
    // A folder's own size depends on the file system, so the expected value is read with `lstat`
    // rather than written as a constant.
    struct stat sub;
    ASSERT_EQ(::lstat((dir / "listed/sub").c_str(), &sub), 0);
    auto dir_size = static_cast<std::uint64_t>(sub.st_size);
    EXPECT_EQ(by_name["three.txt"], (json{{"isDir", false}, {"name", "three.txt"}, {"size", 3}}));
    EXPECT_EQ(by_name["sub"], (json{{"isDir", true}, {"name", "sub"}, {"size", dir_size}}));
    // A link's own size is the length of what it points to.
    EXPECT_EQ(by_name["link-to-dir"],
              (json{{"isDir", false}, {"name", "link-to-dir"}, {"size", link_target.size()}}));
    EXPECT_EQ(by_name["dangling"], (json{{"isDir", false}, {"name", "dangling"}, {"size", 7}}));
    EXPECT_EQ(by_name.count("bad-\xEF\xBF\xBD-name"), 1u);

    // The listed path itself is followed when it is a link.
    fs::create_directory_symlink(link_target, dir.path() / "via-link");
    // Only the path being listed is followed through a link. Its single entry is judged by its own
    // record: 4 bytes, not a folder.
    auto via = ok(call_tool("list_directory", {{"path", dir / "via-link"}}));
    EXPECT_EQ(via["count"], 1);
    EXPECT_EQ(via["entries"][0], (json{{"isDir", false}, {"name", "inside.txt"}, {"size", 4}}));
}

// Root can read a mode-0 folder, so the refusal cannot be seen as root.
TEST(ListDirectory, UnreadableFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    std::string locked = dir / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    // Afterwards the mode goes back to 0700 so `TempDir` can remove the folder.
    EXPECT_EQ(err(call_tool("list_directory", {{"path", locked}})),
              "Failed to read directory: Permission denied (os error 13)");
    ::chmod(locked.c_str(), 0700);
}

// Runs `body` as an unprivileged user when the tests run as root (who may
// look into every folder), in a child process; returns what it printed.
std::string as_unprivileged(const std::function<std::string()>& body) {
    // Without root there is nothing to drop, and `body` runs in this process.
    if (::geteuid() != 0) return body();
    int fds[2];
    // If there is no pipe, the returned marker makes the caller's JSON parse fail visibly.
    if (::pipe(fds) != 0) return "<no pipe>";
    // A child process is needed because `setuid` cannot be undone: dropping rights in the test
    // process itself would leave it unprivileged for later tests.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is set before the user, because once the user is changed the process may no
        // longer change its group. If either call fails, the child exits with 2 and the parent
        // gets an empty string.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::string out = body();
        // The child's output goes back through the pipe; the exit code 3 marks a short write.
        ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    // Reading stops at end of file. That comes only once every write end is closed: the parent's
    // own end just above, and the child's end when it exits.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    ::close(fds[0]);
    // `waitpid` reaps the child; its exit status is not checked, and a failed child shows up as
    // empty or short output.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// A folder that may be listed but not looked into: each entry's own record
// cannot be read, and each is still listed, its type from the listing.
TEST(ListDirectory, EntriesWhoseRecordCannotBeReadAreKept) {
    // The scratch folder is opened to 0755 so the unprivileged user can reach the folder inside
    // it.
    TempDir dir;
    ::chmod(dir.str().c_str(), 0755);
    std::string half_open = dir / "half-open";
    fs::create_directory(half_open);
    write_file(fs::path(half_open) / "file.txt", "12345");
    fs::create_directory(fs::path(half_open) / "sub");
    ::chmod(half_open.c_str(), 0444);  // read, no search
    // `skill_list_directory` is called directly, and its result is turned into text so it can
    // cross from the child process.
    std::string listed = as_unprivileged([&] {
        auto r = skill_list_directory({{"path", half_open}});
        return r ? dump_json(*r) : "error: " + r.error();
    });
    ::chmod(half_open.c_str(), 0755);
    // Parsing without exceptions makes an "error: ..." text or a short output yield a non-object.
    // The assert then prints that text.
    auto result = json::parse(listed, nullptr, false);
    ASSERT_TRUE(result.is_object()) << listed;
    EXPECT_EQ(result["count"], 2);
    std::map<std::string, json> by_name;
    for (const auto& e : result["entries"]) by_name[e["name"]] = e;
    // When an entry's record cannot be read, size falls back to 0 and isDir comes from the folder
    // listing itself.
    EXPECT_EQ(by_name["file.txt"], json({{"isDir", false}, {"name", "file.txt"}, {"size", 0}}));
    EXPECT_EQ(by_name["sub"], json({{"isDir", true}, {"name", "sub"}, {"size", 0}}));
}

}  // namespace
}  // namespace quorvik::test
