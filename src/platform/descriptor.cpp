/*
 * Wraps close, closedir and fclose with one outcome. A null or negative handle and EINTR count as
 * success, and other errors return errno. With QUORVIK_CLOSE_GUARD defined, EBADF instead aborts
 * the program after naming the caller's source location.
 */
#include "platform/descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorvik {

namespace {

#ifdef QUORVIK_CLOSE_GUARD
constexpr bool kGuard = true;
#else
constexpr bool kGuard = false;
#endif

// One write, straight to stderr: the program stops right after it, and the
// log's own lock may be held by the thread that erred.
[[noreturn]] void stop_at(const char* what, int fd, const std::source_location& where) {
    std::string line = std::string("[Platform] ") + what;
    if (fd >= 0) line += " " + std::to_string(fd);
    line += " was closed already: a second close by its owner at ";
    line += where.file_name();
    line += ":" + std::to_string(where.line()) + " (" + where.function_name() + ")\n";
    // Loops until the whole line is written, and gives up on an error or a zero-byte write.
    for (std::size_t at = 0; at < line.size();) {
        ssize_t n = ::write(2, line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    std::abort();
}

int outcome(int rc, const char* what, int fd, const std::source_location& where) {
    if (rc == 0) return 0;
    int code = errno;
    // EINTR is taken as closed: on Linux the descriptor is released even then, so a retry could
    // close one reused meanwhile.
    if (code == EINTR) return 0;
    if (code == EBADF && kGuard) stop_at(what, fd, where);
    return code;
}

}  // namespace

int close_descriptor(int fd, std::source_location where) {
    if (fd < 0) return 0;
    return outcome(::close(fd), "descriptor", fd, where);
}

int close_listing(DIR* listing, std::source_location where) {
    if (!listing) return 0;
    // The number is taken before closing, because closedir frees the handle; it is used only in
    // the message.
    int fd = ::dirfd(listing);
    return outcome(::closedir(listing), "the listing's descriptor", fd, where);
}

int close_stream(std::FILE* stream, std::source_location where) {
    if (!stream) return 0;
    int fd = ::fileno(stream);
    return outcome(std::fclose(stream), "the stream's descriptor", fd, where);
}

bool close_guard_enabled() {
    return kGuard;
}

}  // namespace quorvik
