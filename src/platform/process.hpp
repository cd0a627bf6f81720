#pragma once
// Child processes. Spawning is ours: posix_spawn, stdin from /dev/null, our
// pipe ends close-on-exec (so parallel children never hold each other's
// pipes), SIGPIPE, SIGXFSZ and the signal mask reset to defaults in the child,
// and, on request, a process group of its own. Boost.Process v2's launchers
// fork with io_context fork notifications, which are not safe while other
// threads run the io_context, and know no process groups; its process handle
// waits for the pidfd's one readiness edge after a look at the child, and
// misses a child that ends in between. Ours looks again after each bounded
// wait.
//
// Every child is reaped: by the first look that sees it ended (wait(),
// ended_within()), and a child that nobody waits for by reap_in_background().
// A reaped child's id may go to any new process, so nothing is signalled by
// it any more; the leader of a group is reaped only once nothing of its group
// runs (a watch over all processes looks for that while any such leader
// waits), or when its handle goes.

#include "support/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvik {

struct SpawnRequest {
    // A path, or a bare name looked up on PATH (the child's PATH when env_set has one).
    std::string program;
    std::vector<std::string> args;                             // argv[1..]
    std::vector<std::pair<std::string, std::string>> env_set;  // added to the inherited environment
    bool capture_output = false;                               // standard output and error to pipes
    bool stdin_null = true;                                    // otherwise inherited
    std::optional<std::string> cwd;
    // Leader of a process group of its own, so that everything it starts can be
    // stopped with it.
    bool new_process_group = false;
    // Text the child reads on descriptor kHandoverDescriptor, a pipe that
    // holds just it (at most 4 KiB) and ends there: how a secret reaches a
    // child. The environment would do it no good: what a child started with
    // stays in /proc/PID/environ, which every process of the user can read,
    // the child's own children among them, whatever the child unsets.
    std::optional<std::string> handover;
};

inline constexpr int kHandoverDescriptor = 3;

// One child of ours: its id and the pidfd that tells when it ends. Safe to
// use from several coroutines at once.
class ProcessHandle {
  public:
    // `leads_group`: the child was started as the leader of a group of its own.
    ProcessHandle(boost::asio::any_io_executor executor, int pid, int pidfd,
                  bool leads_group = false);
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&&) noexcept;
    ProcessHandle& operator=(ProcessHandle&&) = delete;

    // The child's id, also once it has been reaped.
    std::uint32_t id() const;

    // Completes when the child has ended and returns its exit code (the status
    // for a normal exit, minus the signal number when a signal ended it); the
    // pidfd is closed then. Await it once.
    boost::asio::awaitable<int> wait();

    // Completes when the child has ended or `limit` has passed; true when it
    // ended.
    boost::asio::awaitable<bool> ended_within(std::chrono::milliseconds limit);

    // Sends `sig` to the child, or to every process of the group it leads;
    // false when nothing was sent because the child has been reaped.
    bool signal(int sig);
    bool signal_group(int sig);
    // Whether a process of the group it leads still runs. Never once the
    // leader has been reaped: a leader that ended is reaped only once none
    // does.
    bool group_runs();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // the group watch holds a leader that ended weakly
};

struct Child {
    ProcessHandle handle;
    std::optional<boost::asio::readable_pipe> out;  // when captured
    std::optional<boost::asio::readable_pipe> err;
};

// The started child, or an error text ("program not found" when the program
// cannot be found, "nul byte found in provided data" when a text of the request
// holds a NUL, otherwise "{message} (os error N)"). Its handle and pipes live
// on `executor`.
Expected<Child> spawn_process(boost::asio::any_io_executor executor, const SpawnRequest& request);

// Full path of `name` on the given PATH value; names with a slash are returned
// as they are when they exist.
std::optional<std::string> find_program(std::string_view name, std::string_view path_value);

// `text` as one word of a command line of the system's shell, read back
// exactly as it is: a program's path with blanks, quotes or "$" in it.
std::string shell_quote(std::string_view text);

// Reaps the child on the runtime once it ends; nobody waits for it.
void reap_in_background(ProcessHandle handle);

// Stops the process group that `leader` leads (a child started with
// new_process_group): SIGTERM to the group, then SIGKILL to whatever of it
// still runs after `grace`. Completes when nothing of the group runs any more.
// A leader reaped before had nothing left running in its group: nothing is
// signalled then.
boost::asio::awaitable<void> stop_process_group(ProcessHandle& leader,
                                                std::chrono::milliseconds grace);

}  // namespace quorvik
