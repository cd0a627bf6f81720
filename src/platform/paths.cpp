/*
 * Finds where the user's home and download folders are, the running executable's path, the
 * program's arguments and the host name, from environment variables, the password database, the
 * XDG user-dirs file and /proc/self. Each lookup stands alone and shares no state. Failures give
 * nullopt or an empty list; only executable_path returns the system's error text.
 */
#include "platform/paths.hpp"
#include "platform/descriptor.hpp"

#include "platform/os_error.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace quorvik {

std::optional<std::string> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no limit; 16384 bytes then hold the entry's
    // strings.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw;
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir)
        return std::string(result->pw_dir);
    return std::nullopt;
}

std::optional<std::string> xdg_download_dir() {
    auto home = home_dir();
    std::string config;
    // Only an absolute XDG_CONFIG_HOME counts; an unset or relative one falls back to
    // $HOME/.config.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
        config = x;
    } else if (home) {
        config = *home + "/.config";
    } else {
        return std::nullopt;
    }
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l(line);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (l.substr(0, key.size()) != key) continue;
        l.remove_prefix(key.size());
        // The first XDG_DOWNLOAD_DIR line decides: a value not in double quotes gives nullopt, and
        // later lines are not tried.
        if (l.size() < 2 || l.front() != '"' || l.back() != '"') return std::nullopt;
        l = l.substr(1, l.size() - 2);
        std::string value;
        if (l.substr(0, 5) == "$HOME") {
            if (!home) return std::nullopt;
            // With home /home/u, "$HOME/Downloads" becomes /home/u/Downloads.
            value = *home + std::string(l.substr(5));
        } else if (!l.empty() && l.front() == '/') {
            value = std::string(l);
        } else {
            return std::nullopt;
        }
        // "$HOME/" alone means the download folder is disabled.
        if (home && (value == *home || value == *home + "/")) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

Expected<std::string> executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return unexpected(os_error_text(errno));
    // readlink does not say how long the full target is, so a result that fills the buffer is
    // taken as cut off.
    if (static_cast<std::size_t>(n) == sizeof buf) return unexpected(os_error_text(ENAMETOOLONG));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return args;
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    close_stream(f);
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        // The first NUL-separated field is the program name; a trailing NUL ends the loop without
        // adding an empty argument.
        if (!first) args.emplace_back(all, start, end - start);
        first = false;
        start = end + 1;
    }
    return args;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
    // A name cut off at the buffer's size may lack its NUL, so the last byte is forced to one.
    buf[HOST_NAME_MAX] = '\0';
    return std::string(buf);
}

}  // namespace quorvik
