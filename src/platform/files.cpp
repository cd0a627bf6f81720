#include "platform/files.hpp"

#include "platform/descriptor.hpp"
#include "platform/os_error.hpp"
#include "support/folder_links.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

namespace quorvik {

namespace {

namespace fs = std::filesystem;

// The kernel would read such a path only up to the NUL: a different file.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// A FIFO, a device or a socket where a file's bytes were to be read or written.
constexpr const char* kNotRegular = "not a regular file";

struct ListingCloser {
    void operator()(DIR* listing) const { close_listing(listing); }
};

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

Unexpected<std::string> os_failure(int code) {
    return unexpected(os_error_text(code));
}

// Writes all of `bytes` to the descriptor.
Expected<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string too_many_bytes(std::uint64_t limit) {
    return "more than " + std::to_string(limit) + " bytes to copy";
}

// One copy of a tree: its bounds, what it took so far, and what the copy
// holds, against which its links are judged once it is complete.
struct CopyWalk {
    CopyLimits limits;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t link_bytes = 0;
    // Folders on the way down from the source's top: meeting one again is a loop.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    // Folders this copy made: meeting one in the source would copy the copy.
    std::set<std::pair<dev_t, ino_t>> created;
    FolderLinks held;
};

Expected<std::string> read_link_at(int dir, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) return os_failure(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (target.size() >= 64 * 1024) return os_failure(ENAMETOOLONG);
        target.resize(target.size() * 2);
    }
}

// The regular file `name` of the folder `from` into a new file `name` of `to`.
// Opened without following a link, and without waiting on a FIFO put there
// meanwhile; what proves no regular file then is left out (false).
Expected<bool> copy_file_at(int from, int to, const std::string& name, CopyWalk& walk) {
    FileHandle source(
        ::openat(from, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!source.is_open()) {
        if (errno == ELOOP) return false;  // a link by now
        return os_failure(errno);
    }
    struct stat st;
    if (::fstat(source.native(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return false;
    // A file larger than what is left fails before a byte of it is written.
    if (static_cast<std::uint64_t>(st.st_size) > walk.limits.max_bytes - walk.bytes)
        return unexpected(too_many_bytes(walk.limits.max_bytes));
    int flags = ::fcntl(source.native(), F_GETFL);
    if (flags >= 0) ::fcntl(source.native(), F_SETFL, flags & ~O_NONBLOCK);
    mode_t mode = st.st_mode & 0777;
    FileHandle target(::openat(
        to, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode));
    if (!target.is_open()) return os_failure(errno);
    ::fchmod(target.native(), mode);  // the umask would cut it otherwise
    char buffer[64 * 1024];
    for (;;) {
        auto n = source.read_some(buffer, sizeof buffer);
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) break;
        // The size was a hint: the file may grow while it is read.
        if (*n > walk.limits.max_bytes - walk.bytes)
            return unexpected(too_many_bytes(walk.limits.max_bytes));
        walk.bytes += *n;
        if (auto w = write_all(target.native(), std::string_view(buffer, *n)); !w)
            return unexpected(std::move(w).error());
    }
    if (auto closed = target.close(); !closed) return unexpected(std::move(closed).error());
    return true;
}

// The open folder `from` into the open folder `to`, known to the copy as
// `folder`. Links are only noted here: they are made once the whole copy is
// there to judge them against.
Expected<void> copy_folder_at(int from, int to, FolderLinks::Id folder, CopyWalk& walk) {
    struct stat st;
    if (::fstat(from, &st) != 0) return os_failure(errno);
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(walk.ancestors.begin(), walk.ancestors.end(), id) != walk.ancestors.end() ||
        walk.created.count(id))
        return os_failure(ELOOP);
    if (::fstat(to, &st) == 0) walk.created.emplace(st.st_dev, st.st_ino);

    // The listing gets a descriptor of its own; `from` stays for the entries.
    int listed = ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return os_failure(errno);
    std::unique_ptr<DIR, ListingCloser> dir(::fdopendir(listed));
    if (!dir) {
        int code = errno;
        close_descriptor(listed);
        return os_failure(code);
    }
    walk.ancestors.push_back(id);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return os_failure(errno);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++walk.entries > walk.limits.max_entries)
            return unexpected("more than " + std::to_string(walk.limits.max_entries) +
                              " entries to copy");
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            return os_failure(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            FileHandle source(
                ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!source.is_open()) return os_failure(errno);
            if (::mkdirat(to, name.c_str(), 0777) != 0) return os_failure(errno);
            FileHandle target(
                ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target.is_open()) return os_failure(errno);
            auto inner = walk.held.add(folder, name, FolderLinks::Kind::Folder);
            if (auto copied = copy_folder_at(source.native(), target.native(), inner, walk);
                !copied)
                return copied;
        } else if (S_ISREG(st.st_mode)) {
            auto copied = copy_file_at(from, to, name, walk);
            if (!copied) return unexpected(std::move(copied).error());
            if (*copied) walk.held.add(folder, name, FolderLinks::Kind::Entry);
        } else if (S_ISLNK(st.st_mode)) {
            // Its text as it is now; a link gone meanwhile is not copied.
            if (auto target = read_link_at(from, name)) {
                walk.link_bytes += target->size();
                if (walk.link_bytes > walk.limits.max_link_bytes)
                    return unexpected("more than " + std::to_string(walk.limits.max_link_bytes) +
                                      " bytes of links to copy");
                walk.held.add(folder, name, FolderLinks::Kind::Link, std::move(*target));
            }
        }
        // FIFOs, devices and sockets have no bytes of their own to copy.
    }
    walk.ancestors.pop_back();
    return {};
}

// Makes, in the copy's folder `to` (known as `folder`, at `path` below the
// top) and below, the links that stay inside the copy; tells of the others.
Expected<void> make_links_at(int to, FolderLinks::Id folder, const FolderLinks& held,
                             std::string& path, const LeftOutLink& left_out) {
    for (const auto& [name, id] : held.children(folder)) {
        if (held.kind(id) == FolderLinks::Kind::Folder) {
            FileHandle inner(
                ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.is_open()) return os_failure(errno);
            std::size_t length = path.size();
            path += name + "/";
            auto made = make_links_at(inner.native(), id, held, path, left_out);
            path.resize(length);
            if (!made) return made;
        } else if (held.kind(id) == FolderLinks::Kind::Link) {
            if (held.leads_out(id)) {
                if (left_out) left_out(path + name, held.target(id));
            } else if (::symlinkat(held.target(id).c_str(), to, name.c_str()) != 0) {
                return os_failure(errno);
            }
        }
    }
    return {};
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close_descriptor(std::exchange(fd_, -1), opened_);
        fd_ = std::exchange(other.fd_, -1);
        opened_ = other.opened_;
    }
    return *this;
}

FileHandle::~FileHandle() {
    close_descriptor(fd_, opened_);
}

Expected<void> FileHandle::close() {
    if (int code = close_descriptor(std::exchange(fd_, -1), opened_); code != 0)
        return os_failure(code);
    return {};
}

Expected<std::size_t> FileHandle::read_some(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_failure(errno);
    }
}

bool FileHandle::seek(std::int64_t offset, int origin) {
    return ::lseek(fd_, offset, origin) >= 0;
}

Expected<FileInfo> file_info(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
    return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size)};
}

bool path_exists(const std::string& path) {
    struct stat st;
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
    struct stat st;
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

EntryKind entry_kind(const std::string& path) {
    struct stat st;
    if (has_nul(path) || ::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISFIFO(st.st_mode)) return EntryKind::Fifo;
    if (S_ISSOCK(st.st_mode)) return EntryKind::Socket;
    return EntryKind::Device;
}

Expected<std::string> read_link(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    return read_link_at(AT_FDCWD, path);
}

bool can_write_folder(const std::string& path) {
    if (path.empty() || has_nul(path)) return false;
    std::string at = path;
    for (;;) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) && ::access(at.c_str(), W_OK | X_OK) == 0;
        // Only a missing entry lets the parent decide.
        if (errno != ENOENT) return false;
        auto slash = at.find_last_of('/');
        if (slash == std::string::npos) return false;
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

namespace {
// O_NONBLOCK: opening a FIFO without a writer must not wait for one.
Expected<OpenedFile> open_checked(const std::string& path, bool regular_only) {
    if (has_nul(path)) return unexpected(kNulInPath);
    FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!f.is_open()) return os_failure(errno);
    struct stat st;
    if (::fstat(f.native(), &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (regular_only && !S_ISREG(st.st_mode)) return unexpected(kNotRegular);
    int flags = ::fcntl(f.native(), F_GETFL);
    if (flags >= 0) ::fcntl(f.native(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenedFile{std::move(f), static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

Expected<OpenedFile> open_regular_file(const std::string& path) {
    return open_checked(path, true);
}

Expected<OpenedFile> open_for_reading(const std::string& path) {
    return open_checked(path, false);
}

Expected<std::string> read_opened_file(OpenedFile& opened) {
    std::string bytes;
    // The size is a hint only: files under /proc report 0 and still have content.
    bytes.reserve(opened.size);
    char buffer[64 * 1024];
    for (;;) {
        auto n = opened.file.read_some(buffer, sizeof buffer);
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) break;
        bytes.append(buffer, *n);
    }
    return bytes;
}

Expected<std::string> read_regular_file(const std::string& path) {
    auto opened = open_regular_file(path);
    if (!opened) return unexpected(std::move(opened).error());
    return read_opened_file(*opened);
}

Expected<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    auto opened = open_regular_file(path);
    if (!opened) return unexpected(std::move(opened).error());
    std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (opened->size > max_bytes) return unexpected(too_large);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto n = opened->file.read_some(buffer, sizeof buffer);
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) break;
        // The size was a hint: the file may have grown since.
        if (bytes.size() + *n > max_bytes) return unexpected(too_large);
        bytes.append(buffer, *n);
    }
    return bytes;
}

Expected<void> write_whole_file(const std::string& path, std::string_view bytes) {
    if (has_nul(path)) return unexpected(kNulInPath);
    // Only a regular file is written: a FIFO would wait for a reader and a
    // device would take the bytes somewhere else. Looked at before opening,
    // and again on what was opened (without waiting, and before truncating),
    // in case the path changed in between.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
        if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
    }
    FileHandle f(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!f.is_open()) return os_failure(errno);
    if (::fstat(f.native(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
    int flags = ::fcntl(f.native(), F_GETFL);
    if (flags >= 0) ::fcntl(f.native(), F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(f.native(), 0) != 0) return os_failure(errno);
    if (auto written = write_all(f.native(), bytes); !written) return written;
    // Some file systems report a failed write only here.
    return f.close();
}

Expected<void> create_folders(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return os_failure(ec.value());
    return {};
}

Expected<void> create_private_folder(const std::string& dir) {
    if (has_nul(dir)) return unexpected(kNulInPath);
    // Parents as the user's umask makes them; the folder itself private.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        bool last = pos == std::string::npos;
        if (::mkdir(partial.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
            return os_failure(errno);
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
    return {};
}

Expected<void> make_folder_private(const std::string& dir) {
    if (has_nul(dir)) return unexpected(kNulInPath);
    if (::chmod(dir.c_str(), 0700) != 0) return os_failure(errno);
    return {};
}

Expected<void> write_private_file(const std::string& dir, const std::string& name,
                                  std::string_view bytes) {
    if (has_nul(name)) return unexpected(kNulInPath);
    if (auto made = create_private_folder(dir); !made) return made;
    std::string path = join(dir, name);
    std::string temp = join(dir, "." + name + ".tmp-" + new_uuid_v4().substr(0, 8));
    FileHandle f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (!f.is_open()) return os_failure(errno);
    auto fail = [&](int code) {
        ::unlink(temp.c_str());
        return os_failure(code);
    };
    if (auto written = write_all(f.native(), bytes); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::fsync(f.native()) != 0) return fail(errno);
    if (auto closed = f.close(); !closed) {
        ::unlink(temp.c_str());
        return closed;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

namespace {

// Gives this user write and search rights on the folder and every folder
// below it (links not followed), so that their entries can be removed.
void make_folders_writable(const fs::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        make_folders_writable(it->path());
}

}  // namespace

Expected<void> remove_tree(const std::string& path, Unwritable unwritable) {
    if (has_nul(path)) return unexpected(kNulInPath);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && unwritable == Unwritable::MakeWritable &&
        (ec.value() == EACCES || ec.value() == EPERM)) {
        make_folders_writable(path);
        ec.clear();
        fs::remove_all(path, ec);
    }
    if (ec) return os_failure(ec.value());
    return {};
}

Expected<std::string> canonical_path(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return os_failure(ec.value());
    return real.string();
}

Expected<void> copy_tree(const std::string& from, const std::string& to, const CopyLimits& limits,
                         const LeftOutLink& left_out) {
    if (has_nul(from) || has_nul(to)) return unexpected(kNulInPath);
    // The top folder as given: a link there is the caller's choice.
    FileHandle source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source.is_open()) return os_failure(errno);
    if (::mkdir(to.c_str(), 0777) != 0) return os_failure(errno);
    FileHandle target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.is_open()) return os_failure(errno);
    CopyWalk walk;
    walk.limits = limits;
    if (auto copied = copy_folder_at(source.native(), target.native(), FolderLinks::kTop, walk);
        !copied)
        return copied;
    if (auto judged = walk.held.judge(limits.max_link_steps); !judged)
        return unexpected(std::move(judged).error());
    std::string path;
    return make_links_at(target.native(), FolderLinks::kTop, walk.held, path, left_out);
}

Expected<std::string> create_partial_file(const std::string& target) {
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return os_failure(EISDIR);
    // Keep the temporary name within the 255-byte limit of a file name.
    std::string stem = "." + std::string(utf8_prefix(utf8_lossy(name), 200)) + ".part-";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = join(dir, stem + new_uuid_v4().substr(0, 8));
        FileHandle made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (made.is_open()) return path;
        if (errno != EEXIST) return os_failure(errno);
    }
    return os_failure(EEXIST);
}

std::size_t file_name_limit(const std::string& dir) {
    long limit = has_nul(dir) ? -1 : ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

Expected<void> check_name_fits(const std::string& dir, const std::string& name) {
    if (name.size() > file_name_limit(dir)) return os_failure(ENAMETOOLONG);
    return {};
}

Expected<void> check_file_target(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};  // nothing there yet (or a dangling link)
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
    return {};
}

namespace {

// Writes the bytes of `from` into the file at `to` itself, which keeps its
// inode: its mode, owner, links and everything else the file system holds.
Expected<void> copy_into(const std::string& from, const std::string& to) {
    auto source = open_regular_file(from);
    if (!source) return unexpected(std::move(source).error());
    FileHandle target(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!target.is_open()) return os_failure(errno);
    struct stat st;
    if (::fstat(target.native(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
    int flags = ::fcntl(target.native(), F_GETFL);
    if (flags >= 0) ::fcntl(target.native(), F_SETFL, flags & ~O_NONBLOCK);
    // Claim the room before the first byte is overwritten, so that a full disk
    // fails here and leaves the old content whole. File systems without
    // fallocate keep the unchecked copy.
    if (source->size > 0) {
        int code = ::posix_fallocate(target.native(), 0, static_cast<off_t>(source->size));
        if (code != 0 && code != EOPNOTSUPP && code != ENOSYS) {
            // A partial claim may have grown the file; give back its old size.
            if (::ftruncate(target.native(), st.st_size) != 0) {
            }
            return os_failure(code);
        }
    }
    std::vector<char> buffer(1 << 20);
    off_t written = 0;
    for (;;) {
        auto n = source->file.read_some(buffer.data(), buffer.size());
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) break;
        if (auto w = write_all(target.native(), std::string_view(buffer.data(), *n)); !w) return w;
        written += static_cast<off_t>(*n);
    }
    // Cut only now: an old file longer than the new one keeps no tail.
    if (::ftruncate(target.native(), written) != 0) return os_failure(errno);
    return target.close();
}

}  // namespace

Expected<void> replace_file(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return unexpected(kNulInPath);
    struct stat st;
    if (::lstat(to.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
        return {};
    }
    bool in_place = S_ISLNK(st.st_mode);  // the link stays, its file gets the bytes
    if (in_place && ::stat(to.c_str(), &st) != 0) st.st_mode = S_IFREG;  // a dangling link
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return unexpected(kNotRegular);
    // A file of its own is replaced whole, so that a failure cannot leave half
    // of it: the new one takes over the old one's owner and mode first. When
    // that cannot be (hard links, a link, another owner), the bytes go into
    // the file itself.
    if (!in_place && st.st_nlink <= 1 && ::chown(from.c_str(), st.st_uid, st.st_gid) == 0 &&
        ::chmod(from.c_str(), st.st_mode & 07777) == 0) {
        if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
        return {};
    }
    if (auto copied = copy_into(from, to); !copied) return copied;
    ::unlink(from.c_str());
    return {};
}

void remove_file(const std::string& path) {
    ::unlink(path.c_str());
}

Expected<std::vector<DirEntryRecord>> read_directory(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    std::unique_ptr<DIR, ListingCloser> dir(::opendir(path.c_str()));
    if (!dir) return os_failure(errno);
    std::vector<DirEntryRecord> entries;
    int dfd = ::dirfd(dir.get());
    // A failed read skips what it could not read; the walk goes on, unless the
    // listing keeps failing: then the listing is incomplete and says so.
    int failures_in_a_row = 0;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            int code = errno;
            if (code == 0) break;
            if (++failures_in_a_row > 16) return os_failure(code);
            continue;
        }
        failures_in_a_row = 0;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntryRecord record;
        record.name = e->d_name;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            record.is_dir = S_ISDIR(st.st_mode);
            record.size = static_cast<std::uint64_t>(st.st_size);
        } else {
            record.is_dir = e->d_type == DT_DIR;
        }
        entries.push_back(std::move(record));
    }
    return entries;
}

bool folder_writable(const std::string& path) {
    struct stat st {};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

bool is_runnable_file(const std::string& path) {
    struct stat st {};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

Expected<std::string> create_temp_folder(const std::string& parent, const std::string& prefix) {
    std::string name = parent + "/" + prefix + "XXXXXX";
    if (has_nul(name)) return unexpected(kNulInPath);
    // mkdtemp makes it 0700.
    if (!::mkdtemp(name.data())) return os_failure(errno);
    return name;
}

namespace {

// The lock of the folder `name` of the folder `dir`, taken without waiting:
// the handle that holds it, or nothing when another holds it or the name no
// longer gives that folder (removed, perhaps made anew, meanwhile).
Expected<std::optional<FileHandle>> try_hold_folder_at(int dir, const std::string& name) {
    FileHandle held(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        return os_failure(errno);
    }
    if (::flock(held.native(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        return os_failure(errno);
    }
    struct stat locked, named;
    if (::fstat(held.native(), &locked) != 0 ||
        ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino)
        return std::nullopt;
    return std::optional<FileHandle>(std::move(held));
}

// Empties the open folder `dir`, following no link; folders of this user's
// that are not writable are made so first.
Expected<void> remove_all_in(int dir) {
    std::vector<std::string> names;
    {
        int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return os_failure(errno);
        std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(listed));
        if (!listing) {
            int code = errno;
            close_descriptor(listed);
            return os_failure(code);
        }
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(listing.get());
            if (!entry) {
                if (errno != 0) return os_failure(errno);
                break;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
    }
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return os_failure(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            if ((st.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
            FileHandle inner(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.is_open()) return os_failure(errno);
            if (auto emptied = remove_all_in(inner.native()); !emptied) return emptied;
        }
        if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
            return os_failure(errno);
    }
    return {};
}

}  // namespace

Expected<HeldFolder> create_held_temp_folder(const std::string& parent, const std::string& prefix) {
    // Another process clearing left-over folders may take a new one for left
    // over in the moment before it is held, and remove it: then another is made.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto made = create_temp_folder(parent, prefix);
        if (!made) return unexpected(std::move(made).error());
        auto held = try_hold_folder_at(AT_FDCWD, *made);
        if (!held) return unexpected(std::move(held).error());
        if (*held) return HeldFolder{std::move(*made), std::move(**held)};
    }
    return os_failure(EBUSY);
}

Expected<FileHandle> lock_folder(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    FileHandle held(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.is_open()) return os_failure(errno);
    while (::flock(held.native(), LOCK_EX) != 0)
        if (errno != EINTR) return os_failure(errno);
    return held;
}

std::vector<std::pair<std::string, std::string>> remove_left_over_folders(
    const std::string& parent, const std::string& prefix,
    const std::function<bool(const std::string& path)>& settle) {
    std::vector<std::pair<std::string, std::string>> failed;
    if (has_nul(parent)) return failed;
    // A link put in the folder's place would have the clearing remove the
    // entries of whatever folder it names.
    FileHandle dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) {
        if (errno != ENOENT) failed.emplace_back(parent, os_error_text(errno));
        return failed;
    }
    std::vector<std::string> names;
    {
        int listed = ::openat(dir.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) {
            failed.emplace_back(parent, os_error_text(errno));
            return failed;
        }
        std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(listed));
        if (!listing) {
            failed.emplace_back(parent, os_error_text(errno));
            close_descriptor(listed);
            return failed;
        }
        while (dirent* entry = ::readdir(listing.get())) {
            std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0 && name != "." && name != "..")
                names.push_back(std::move(name));
        }
    }
    for (const auto& name : names) {
        std::string path = join(parent, name);
        auto held = try_hold_folder_at(dir.native(), name);
        if (!held) {
            failed.emplace_back(path, std::move(held).error());
            continue;
        }
        if (!*held) continue;  // in use, gone, or no folder
        if (settle && !settle(path)) continue;
        int fd = (*held)->native();
        struct stat st;
        if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
        auto removed = remove_all_in(fd);
        if (removed && ::unlinkat(dir.native(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            removed = os_failure(errno);
        if (!removed) failed.emplace_back(path, std::move(removed).error());
    }
    return failed;
}

Expected<void> create_new_folder(const std::string& path) {
    if (has_nul(path)) return unexpected(kNulInPath);
    if (::mkdir(path.c_str(), 0700) != 0) return os_failure(errno);
    return {};
}

Expected<void> set_folder_mode(const std::string& path, unsigned mode) {
    if (has_nul(path)) return unexpected(kNulInPath);
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_failure(errno);
    return {};
}

Expected<void> rename_entry(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return unexpected(kNulInPath);
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
    return {};
}

Expected<void> rename_keeping_mode(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return unexpected(kNulInPath);
    struct stat st;
    if (::stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::chmod(from.c_str(), st.st_mode & 07777) != 0)
        return os_failure(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
    return {};
}

Expected<bool> same_file_system(const std::string& a, const std::string& b) {
    if (has_nul(a) || has_nul(b)) return unexpected(kNulInPath);
    // One device is not enough: a bind mount shows its file system's, and a
    // rename from one mount to another fails all the same. Kernels before
    // 5.8 tell no mount, and the device alone decides.
    struct statx sa, sb;
    if (::statx(AT_FDCWD, a.c_str(), 0, STATX_MNT_ID, &sa) != 0 ||
        ::statx(AT_FDCWD, b.c_str(), 0, STATX_MNT_ID, &sb) != 0)
        return os_failure(errno);
    if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
    if (sa.stx_mask & sb.stx_mask & STATX_MNT_ID) return sa.stx_mnt_id == sb.stx_mnt_id;
    return true;
}

Expected<bool> rename_if_free(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return unexpected(kNulInPath);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_failure(errno);
    // No such rename here (NFS, 9p). A folder takes no second name, but a
    // plain rename of it fails on a taken name too, and replaces nothing but
    // an empty folder.
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        int code = errno;
        if ((code == EEXIST || code == ENOTEMPTY || code == ENOTDIR) && entry_exists(to))
            return false;
        return os_failure(code);
    }
    // A second name of a file fails just the same on a taken one.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return os_failure(errno);
    }
    ::unlink(from.c_str());
    return true;
}

Expected<void> exchange_entries(const std::string& a, const std::string& b) {
    if (has_nul(a) || has_nul(b)) return unexpected(kNulInPath);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_failure(errno);
    // No atomic exchange here: a -> spare, b -> a, spare -> b.
    std::string spare = a + ".exchange";
    if (::rename(a.c_str(), spare.c_str()) != 0) return os_failure(errno);
    if (::rename(b.c_str(), a.c_str()) != 0) {
        int saved = errno;
        ::rename(spare.c_str(), a.c_str());
        return os_failure(saved);
    }
    if (::rename(spare.c_str(), b.c_str()) != 0) {
        int saved = errno;
        // Both back under their own names: the caller removes what it thinks is `a`.
        if (::rename(a.c_str(), b.c_str()) == 0) ::rename(spare.c_str(), a.c_str());
        return os_failure(saved);
    }
    return {};
}

}  // namespace quorvik
