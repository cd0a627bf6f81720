#include "platform/files.hpp"

#include "platform/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvik {

namespace {

// The kernel would read such a path only up to the NUL: a different file.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

FileError os_failure(int code) {
    return FileError{os_error_text(code)};
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace

std::variant<FileInfo, FileError> file_info(const std::string& path) {
    if (has_nul(path)) return FileError{kNulInPath};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
    return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size)};
}

std::variant<OpenedFile, FileError> open_regular_file(const std::string& path) {
    if (has_nul(path)) return FileError{kNulInPath};
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0) return os_failure(errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return FileError{"not a regular file"};
    int flags = ::fcntl(f.fd, F_GETFL);
    if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    return OpenedFile{f.release(), static_cast<std::uint64_t>(st.st_size)};
}

std::variant<std::string, FileError> read_regular_file(const std::string& path) {
    auto opened = open_regular_file(path);
    if (auto* e = std::get_if<FileError>(&opened)) return std::move(*e);
    Fd f{std::get<OpenedFile>(opened).fd};
    std::string bytes;
    // The size is a hint only: files under /proc report 0 and still have content.
    bytes.reserve(std::get<OpenedFile>(opened).size);
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return os_failure(errno);
        }
    }
    return bytes;
}

std::optional<FileError> write_whole_file(const std::string& path, std::string_view bytes) {
    if (has_nul(path)) return FileError{kNulInPath};
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666)};
    if (f.fd < 0) return os_failure(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only here.
    if (::close(f.release()) != 0 && errno != EINTR) return os_failure(errno);
    return std::nullopt;
}

std::variant<std::vector<DirEntryRecord>, FileError> read_directory(const std::string& path) {
    if (has_nul(path)) return FileError{kNulInPath};
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return os_failure(errno);
    std::vector<DirEntryRecord> entries;
    int dfd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;  // the end, or a failed read: what was listed stands
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntryRecord record;
        record.name = e->d_name;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            record.meta =
                DirEntryRecord::Meta{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
        }
        entries.push_back(std::move(record));
    }
    ::closedir(dir);
    return entries;
}

}  // namespace quorvik
