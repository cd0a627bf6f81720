#pragma once
// Runs a child with both output streams captured and waits for it without
// holding a thread. A time-out ends only the wait: the child is not killed, its
// pipes keep being drained in the background until it closes them (so it never
// stalls on a full pipe nor dies of SIGPIPE), and it is reaped when it ends.

#include "platform/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace quorvik {

struct CapturedStream {
    std::string bytes;        // what was kept: at most the cap
    std::uint64_t total = 0;  // everything the child wrote
    bool truncated() const { return total > bytes.size(); }
};

struct CapturedRun {
    enum class Status {
        Finished,     // the child ended and both streams reached their end
        SpawnFailed,  // error holds spawn_process's text
        TimedOut,     // the wait ended first; the child runs on
        Failed,       // reading a stream failed; error holds the text
    };
    Status status = Status::Finished;
    std::string error;
    int exit_code = 0;  // as exit_code_from_status
    CapturedStream out;
    CapturedStream err;
};

// Spawns `request` with its output piped (capture_output is forced on) and
// waits until the child has ended and both streams are read to their end, or
// until `timeout` has passed (a zero timeout has passed as soon as the child is
// started: TimedOut, whatever the child does). Each stream keeps at most `max_bytes_per_stream`
// bytes; the rest is read and counted but dropped.
boost::asio::awaitable<CapturedRun> run_captured(
    SpawnRequest request, std::chrono::steady_clock::duration timeout,
    std::size_t max_bytes_per_stream = std::numeric_limits<std::size_t>::max());

// The same for a probe that must not outlive its time: the child runs in a
// process group of its own, and when `timeout` passes first the whole group
// is ended (SIGKILL) before the TimedOut result returns.
boost::asio::awaitable<CapturedRun> run_captured_or_end(
    SpawnRequest request, std::chrono::steady_clock::duration timeout,
    std::size_t max_bytes_per_stream = std::numeric_limits<std::size_t>::max());

}  // namespace quorvik
