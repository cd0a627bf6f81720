/*
 * Writes log lines to a settable stream, falling back to standard output. Each line is built with
 * its newline in one buffer, then written and flushed under one mutex, so lines from different
 * threads do not interleave.
 */
#include "support/log.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace quorvik {

namespace {
std::mutex g_log_mutex;
std::atomic<std::FILE*> g_log_stream{nullptr};
}  // namespace

void set_log_stream(std::FILE* stream) {
    g_log_stream.store(stream);
}

void log_line(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    // Read once per line, so a change of stream applies from the next line on.
    std::FILE* out = g_log_stream.load();
    if (!out) out = stdout;
    std::lock_guard lk(g_log_mutex);
    std::fwrite(buf.data(), 1, buf.size(), out);
    std::fflush(out);
}

void log_command(std::string_view text) {
    std::string line;
    line.reserve(kCommandTag.size() + 1 + text.size());
    line.append(kCommandTag).append(" ").append(text);
    log_line(line);
}

}  // namespace quorvik
