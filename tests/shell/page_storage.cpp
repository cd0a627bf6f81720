/*
 * Reads and writes the page's localStorage file by running a small Python sqlite3 script, handing
 * it the file path, an action and the key and value as separate arguments. run_script spawns
 * python3 with its standard output on a pipe, reads it to the end, reaps the child and returns the
 * text only on a zero exit. write_page_item creates the storage folder first. read_page_item and
 * page_item_keys return empty when the file is absent, so a read never makes sqlite3 create an
 * empty file.
 */
#include "page_storage.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

// Passed to posix_spawnp so the script inherits this process's environment.
extern char** environ;

namespace quorvik::test {

namespace fs = std::filesystem;

namespace {

// Python's sqlite3 does the SQLite work; everything reaches it as arguments,
// so no text needs quoting for a shell. Reads change nothing: they may come
// while the program runs.
const char* kScript = R"(import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
what = sys.argv[2]
if what == 'write':
    c.execute('CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, '
              'value BLOB NOT NULL ON CONFLICT FAIL)')
    c.execute('INSERT INTO ItemTable VALUES (?, ?)', (sys.argv[3], sys.argv[4].encode('utf-16-le')))
    c.commit()
elif what == 'read':
    row = c.execute('SELECT value FROM ItemTable WHERE key = ?', (sys.argv[3],)).fetchone()
    if row is None:
        sys.exit(3)
    sys.stdout.write(bytes(row[0]).decode('utf-16-le'))
else:
    for (key,) in c.execute('SELECT key FROM ItemTable'):
        sys.stdout.write(key + '\n')
)";

// Runs the script with these arguments; its standard output, or nullopt when
// it fails.
std::optional<std::string> run_script(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", "-c", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the child from inheriting either pipe end; the dup2 onto its stdout is a
    // fresh descriptor without that flag, so only stdout stays open in it.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "python3", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end before reading; otherwise read would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // Reads until end of file, retrying on EINTR; any other error keeps what was read so far.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A missing key makes the script exit with 3, which lands here as nullopt; a child killed by a
    // signal is a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

fs::path page_storage_file(const fs::path& data_dir) {
    return data_dir / "localstorage" / "quorvik_localhost_0.localstorage";
}

bool write_page_item(const fs::path& data_dir, const std::string& key, const std::string& value) {
    std::error_code ec;
    fs::create_directories(data_dir / "localstorage", ec);
    // The program keeps its data folder to its user alone.
    fs::permissions(data_dir, fs::perms::owner_all, ec);
    return run_script({page_storage_file(data_dir).string(), "write", key, value}).has_value();
}

std::optional<std::string> read_page_item(const fs::path& data_dir, const std::string& key) {
    if (!fs::exists(page_storage_file(data_dir))) return std::nullopt;
    return run_script({page_storage_file(data_dir).string(), "read", key});
}

std::vector<std::string> page_item_keys(const fs::path& data_dir) {
    std::vector<std::string> keys;
    if (!fs::exists(page_storage_file(data_dir))) return keys;
    auto out = run_script({page_storage_file(data_dir).string(), "keys"});
    if (!out) return keys;
    std::istringstream lines(*out);
    // The script ends each key with a newline, so getline yields one key per line.
    for (std::string line; std::getline(lines, line);) keys.push_back(line);
    return keys;
}

}  // namespace quorvik::test
