#pragma once
// Which processes listen on a TCP port, and the forced end of a process with
// what it started. Linux: the kernel's socket tables (/proc/net/tcp and tcp6)
// and the open files of each process (/proc/<pid>/fd). Both block the calling
// thread briefly; run them where blocking is allowed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

struct PortListener {
    // 0 for a socket that no process we may look into holds (another user's).
    pid_t pid = 0;
    // The process's real user id; for pid 0 the socket's owner.
    uid_t uid = 0;
    // argv as the process shows it now (a program may have rewritten it);
    // empty when it cannot be read.
    std::vector<std::string> command_line;
};

// Every process with a TCP socket in the LISTEN state on `port`, on any local
// address, IPv4 or IPv6, each process once, in the order of their pids; the
// sockets that no visible process holds come last, one entry each with pid 0.
// The port is compared as a number (80 never matches 8080); port 0 matches
// nothing. Connections on the port (established, time-wait) and UDP sockets
// never count.
std::vector<PortListener> find_port_listeners(std::uint16_t port);

// True when the listener is a process of this user (its real user id is ours).
bool is_own_process(const PortListener& listener);

// The calling process's own id.
pid_t current_process_id();

// Every process of this user (its real user id is ours) but the caller, in the
// order of their pids, told as a listener is: pid, user id, argv.
std::vector<PortListener> own_processes();

// The program file that process `pid` runs; none when it cannot be read.
std::optional<std::string> executable_of(pid_t pid);

// Whether the environment that process `pid` was started with holds the
// variable `name`; false when it cannot be read (another user's process, or
// gone).
bool process_environment_has(pid_t pid, std::string_view name);

// The value of that variable in that environment; none when it is not there
// or cannot be read.
std::optional<std::string> process_environment_value(pid_t pid, std::string_view name);

// True when `pid` is `ancestor` or descends from it, by the parent links that
// the process table shows now.
bool is_same_or_descendant(pid_t pid, pid_t ancestor);

// Ends `pid` forcibly (SIGKILL), together with what it started as far as the
// process table shows: its descendants by parent id and, when it leads its
// process group, the rest of that group. Only processes whose real user id is
// ours are touched, never the calling process itself. The processes are first
// stopped (SIGSTOP), so that none of them starts another one unseen between
// the look at the table and the kill. Waits up to `wait` for the ended
// processes to be gone (a zombie counts as gone). Returns the pids that were
// signalled, `pid` first; empty when `pid` is not ours or no longer runs.
std::vector<pid_t> force_end_process_tree(
    pid_t pid, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace quorvik
