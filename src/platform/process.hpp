#pragma once
// Child processes: started with posix_spawn, stdin from /dev/null, our pipe
// ends close-on-exec (so parallel children never hold each other's pipes),
// SIGPIPE and the signal mask reset to defaults in the child, and always
// reaped, also when nobody waits for them any more.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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
};

struct ChildProcess {
    pid_t pid = -1;
    int pidfd = -1;   // readable when the child has ended
    int out_fd = -1;  // read ends, when captured
    int err_fd = -1;
};

// The started child, or an error text ("program not found" when the program
// cannot be found, "nul byte found in provided data" when a text of the request
// holds a NUL, otherwise "{message} (os error N)").
std::variant<ChildProcess, std::string> spawn_process(const SpawnRequest& request);

// Full path of `name` on the given PATH value; names with a slash are returned
// as they are when they exist.
std::optional<std::string> find_program(std::string_view name, std::string_view path_value);

// Waits without blocking a thread until the child ends, reaps it and returns its
// exit code: the status for a normal exit, minus the signal number when a signal
// ended it. Takes ownership of pidfd.
boost::asio::awaitable<int> wait_for_exit(pid_t pid, int pidfd);

// Reaps the child on the runtime once it ends; nobody waits for it.
void reap_in_background(pid_t pid, int pidfd);

int exit_code_from_status(int status);

// Asks, without waiting, whether the child has ended; reaps it when it has.
struct ExitQuery {
    enum class State { Running, Exited, Failed } state = State::Running;
    int exit_code = 0;  // when Exited, as exit_code_from_status
};
ExitQuery try_reap(pid_t pid);

// Stops the process group led by `pid` (a child started with new_process_group)
// and reaps the leader: SIGTERM to the group, then SIGKILL to whatever of the
// group still runs after `grace`. Blocks the calling thread meanwhile. Returns
// the leader's exit code. Does not close pidfd.
int stop_process_group(pid_t pid, int pidfd, std::chrono::milliseconds grace);

}  // namespace quorvik
