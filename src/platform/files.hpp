#pragma once
// Whole-file reads and writes, look-ups and folder listings, with the
// platform's own error texts ("{message} (os error N)").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvik {

struct FileError {
    std::string message;
};

struct FileInfo {
    bool is_dir = false;
    bool is_regular = false;
    std::uint64_t size = 0;
};

// Looks the path up, following links.
std::variant<FileInfo, FileError> file_info(const std::string& path);

// An open regular file: the descriptor (close-on-exec; the caller owns it) and
// its size at the time it was opened.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;
};

// Opens a regular file for reading. Anything else (a folder, a FIFO, a device)
// is refused before a byte is read, so that it can neither block the caller
// nor feed it without end.
std::variant<OpenedFile, FileError> open_regular_file(const std::string& path);

// All bytes of a regular file, under the same rule as open_regular_file.
std::variant<std::string, FileError> read_regular_file(const std::string& path);

// Creates or truncates the file and writes all bytes; missing folders are not
// created. Returns the failure, if any.
std::optional<FileError> write_whole_file(const std::string& path, std::string_view bytes);

struct DirEntryRecord {
    std::string name;  // raw bytes of the entry's name
    // The entry's own record (a link is not followed); nullopt when it could
    // not be read.
    struct Meta {
        bool is_dir = false;
        std::uint64_t size = 0;
    };
    std::optional<Meta> meta;
};

// The entries of a folder in the order the file system returns them, without
// "." and "..".
std::variant<std::vector<DirEntryRecord>, FileError> read_directory(const std::string& path);

}  // namespace quorvik
