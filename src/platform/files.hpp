#pragma once
// Files and folders, with the platform's own error texts ("{message} (os
// error N)"). Every file call of the program goes through here.

#include "support/expected.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvik {

// An open file with one owner: the handle closes it, once, either when told
// to (close(), which reports a failed write the file system held back) or
// when it goes. Where it was opened is kept for the close guard's report.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd, std::source_location opened = std::source_location::current())
        : fd_(fd), opened_(opened) {}
    FileHandle(FileHandle&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), opened_(other.opened_) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    bool is_open() const { return fd_ >= 0; }
    // Reads up to `size` bytes; 0 at the end. The error text on failure.
    Expected<std::size_t> read_some(char* buffer, std::size_t size);
    bool seek(std::int64_t offset, int origin);
    // Closes the file now; the handle is empty afterwards, whatever the outcome.
    Expected<void> close();
    // The descriptor, for the platform layer's own use (the HTTP client). The
    // handle keeps it: whoever reads it never closes it.
    int native() const { return fd_; }

  private:
    int fd_ = -1;
    std::source_location opened_;
};

struct FileInfo {
    bool is_dir = false;
    bool is_regular = false;
    std::uint64_t size = 0;
};

// Looks the path up, following links.
Expected<FileInfo> file_info(const std::string& path);

// Whether anything is there, links followed; a dangling link is nothing.
bool path_exists(const std::string& path);

// Whether the entry itself exists, a link not followed.
bool entry_exists(const std::string& path);

// Whether the entry itself is a symbolic link.
bool is_link(const std::string& path);

// What the entry itself is, a link not followed.
enum class EntryKind { Missing, Folder, File, Link, Fifo, Device, Socket };
EntryKind entry_kind(const std::string& path);

// The text of the symbolic link `path`.
Expected<std::string> read_link(const std::string& path);

// Whether this user may write into the folder `path`, or create it: the path
// itself when it exists, else its nearest existing parent, must be a folder
// the user may write into.
bool can_write_folder(const std::string& path);

// An open file and its size at the time it was opened.
struct OpenedFile {
    FileHandle file;
    std::uint64_t size = 0;
};

// Opens a regular file for reading. Anything else (a folder, a FIFO, a device)
// is refused before a byte is read, so that it can neither block the caller
// nor feed it without end.
Expected<OpenedFile> open_regular_file(const std::string& path);

// Opens anything but a folder for reading (an upload's source); opening a FIFO
// does not wait for a writer.
Expected<OpenedFile> open_for_reading(const std::string& path);

// The rest of an opened file's bytes.
Expected<std::string> read_opened_file(OpenedFile& opened);

// All bytes of a regular file, under the same rule as open_regular_file.
Expected<std::string> read_regular_file(const std::string& path);
// The same, for a file that may hold at most `max_bytes`: a larger one is
// refused ("larger than N bytes") without reading more than that.
Expected<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes);

// Creates or truncates the file and writes all bytes; missing folders are not
// created. Anything but a regular file (a FIFO, a device) is refused with "not
// a regular file" before it is opened for good, so that it can neither block
// the caller nor take the bytes elsewhere.
Expected<void> write_whole_file(const std::string& path, std::string_view bytes);

// The one writer of files that hold keys or tokens: creates `dir` (and its
// parents) when missing, the folder itself private to the user (0700), then
// writes a temporary file there (0600), syncs it and renames it over `name`, so
// that a reader sees the old file or the new one, never a part.
Expected<void> write_private_file(const std::string& dir, const std::string& name,
                                  std::string_view bytes);

// Creates the folder and its missing parents, the folder itself private to the
// user (0700) when it is made here; an existing folder is fine.
Expected<void> create_private_folder(const std::string& dir);

// Makes an existing folder private to the user (0700).
Expected<void> make_folder_private(const std::string& dir);

// Creates the folder and its parents; an existing folder is fine.
Expected<void> create_folders(const std::string& path);

// What removing a tree does with a folder in it that is not writable (mode
// 0555): fail on it, or make it writable (when it is this user's) and go on.
enum class Unwritable { Fail, MakeWritable };

// Removes the entry and, for a folder, everything in it; links are removed,
// not followed.
Expected<void> remove_tree(const std::string& path, Unwritable unwritable = Unwritable::Fail);

// The path with links and "." and ".." resolved; it must exist.
Expected<std::string> canonical_path(const std::string& path);

// The most one copy of a folder takes in: bytes of its files, entries of any
// kind met on the way, bytes of its links' texts (held in memory until the
// copy is judged) and steps to judge its links.
struct CopyLimits {
    std::uint64_t max_bytes = 0;
    std::uint64_t max_entries = 0;
    std::uint64_t max_link_bytes = 0;
    std::uint64_t max_link_steps = 0;
};

// Told of each link that a copy leaves out: its path below the copy's top
// ("docs/up") and its text.
using LeftOutLink = std::function<void(const std::string& path, const std::string& target)>;

// Copies the folder `from` (a link there is followed) to `to`, a new folder
// made here. Below `from` only folders and regular files are copied, and no
// link is followed: each link's text is read once, and once the copy is
// complete, a link is made in it when it is relative and resolves inside the
// copy at every step, the copy's other links followed; it is left out
// otherwise (and `left_out` told), as FIFOs, devices and sockets are. More
// than the limits fail the copy ("more than N bytes to copy", "more than N
// entries to copy", "more than N bytes of links to copy", "links take more
// than N steps to resolve"); a copy into itself is refused; the first error
// ends it, leaving what was copied for the caller to remove.
Expected<void> copy_tree(const std::string& from, const std::string& to, const CopyLimits& limits,
                         const LeftOutLink& left_out = {});

// Creates an empty hidden file beside `target` for a body to stream into, and
// returns its path.
Expected<std::string> create_partial_file(const std::string& target);

// The longest file name, in bytes, that the folder's file system takes (255
// where it does not say).
std::size_t file_name_limit(const std::string& dir);

// Whether `name` fits that limit in `dir`; the system's text when it does not.
Expected<void> check_name_fits(const std::string& dir, const std::string& name);

// Whether a file may be written at `path`: nothing there yet, or a regular
// file (links followed). A folder fails with the system's text, anything else
// (a FIFO, a device) with "not a regular file".
Expected<void> check_file_target(const std::string& path);

// Puts the finished file `from` (in the same folder) in the place of `to`. A
// new name is renamed into place. An existing regular file keeps what it had:
// renamed over when the new file can take its owner and mode, otherwise (hard
// links, a symbolic link, another owner) written into in place, its inode
// kept. Anything but a regular file is refused as check_file_target does.
Expected<void> replace_file(const std::string& from, const std::string& to);
void remove_file(const std::string& path);

struct DirEntryRecord {
    std::string name;  // raw bytes of the entry's name
    bool is_dir = false;
    std::uint64_t size = 0;
};

// The entries of a folder in the order the file system returns them, without
// "." and "..". Each entry is judged by its own record (a link is not
// followed); an entry whose record cannot be read keeps the type the listing
// gives and size 0. Only entries that the listing itself fails on are left out.
Expected<std::vector<DirEntryRecord>> read_directory(const std::string& path);

// Whether this user may create, rename and remove entries in the folder.
bool folder_writable(const std::string& path);

// Whether the path is a regular file that this user may run.
bool is_runnable_file(const std::string& path);

// A new folder, private to the user (0700), named `prefix` and six random
// characters, inside `parent`; returns its path.
Expected<std::string> create_temp_folder(const std::string& parent, const std::string& prefix);

// A folder that this process holds: an exclusive lock on it, which the system
// drops when the process ends (or the handle goes), so that a folder that
// nobody holds is known to be left over.
struct HeldFolder {
    std::string path;
    FileHandle hold;
};

// A new folder as create_temp_folder makes it, held from the start.
Expected<HeldFolder> create_held_temp_folder(const std::string& parent, const std::string& prefix);

// Waits for the exclusive lock of the folder `path` and takes it: held until
// the handle goes, or the process ends.
Expected<FileHandle> lock_folder(const std::string& path);

// Removes the folders in `parent` whose names begin with `prefix` that nobody
// holds (left by a process that ended before it could remove them), each as
// remove_tree with MakeWritable does; never one that is held. No link is
// followed, `parent` itself included: a link there clears nothing. `settle`
// is asked, from a folder's path and while the folder is held, before it
// goes: it may move out what must not be lost, and false keeps the folder.
// The paths of those it could not remove, with why.
std::vector<std::pair<std::string, std::string>> remove_left_over_folders(
    const std::string& parent, const std::string& prefix,
    const std::function<bool(const std::string& path)>& settle = {});

// Creates the folder `path`, private to the user (0700); fails when anything
// has that name already.
Expected<void> create_new_folder(const std::string& path);

// Sets a folder's permission bits (0755).
Expected<void> set_folder_mode(const std::string& path, unsigned mode);

// Gives the entry `from` the name `to`, on the same file system; an entry at
// `to` is replaced as rename(2) does (a folder only by a folder, and only an
// empty one).
Expected<void> rename_entry(const std::string& from, const std::string& to);

// Renames the finished file `from` over the entry `to` as rename_entry does (a
// link there is replaced, not followed), the new file first given the mode of
// the file that `to` names, if any: a file the user made private stays so.
Expected<void> rename_keeping_mode(const std::string& from, const std::string& to);

// Whether the two existing paths (links followed) lie on one mount of one file
// system, so that an entry can be renamed from the one to the other.
Expected<bool> same_file_system(const std::string& a, const std::string& b);

// Gives the entry `from` the name `to` (same file system) only while no entry
// has that name, a link even a dangling one included, in one step: true once
// done, false with nothing changed when the name is taken, so that an entry
// made there meanwhile is never replaced. Where renames take no flags (NFS,
// 9p), a folder `from` may still replace an empty folder made there meanwhile.
Expected<bool> rename_if_free(const std::string& from, const std::string& to);

// Swaps two entries of one folder or file system: each name then names what
// the other did. Atomic where the file system can; elsewhere two renames, the
// first undone when the second fails.
Expected<void> exchange_entries(const std::string& a, const std::string& b);

}  // namespace quorvik
