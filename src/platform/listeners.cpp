/*
 * Finds which processes listen on a TCP port and ends a process tree, all by reading Linux /proc.
 * The kernel's TCP tables give the inodes of sockets listening on the port, and each process's fd
 * links are then scanned to match those inodes to pids, whose real uid and command line are read
 * afterwards. Ending a tree reads every /proc/<pid>/stat into a table, walks parent links (and the
 * process group, when the root leads one) from the root, and stops each of the user's own
 * processes with SIGSTOP over several rounds of rereading the table. Only then are all of them
 * killed and awaited, each through a pidfd where the kernel offers one.
 */
#include "platform/listeners.hpp"
#include "platform/descriptor.hpp"

#include "support/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace quorvik {

namespace {

// A whole file of /proc (their sizes read as 0, so read to the end).
std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        // EINTR retries the read; any other error closes the descriptor and gives nullopt, so a
        // partly read file is never returned.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close_descriptor(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Splits on runs of blanks and tabs, so leading, trailing and repeated separators give no empty
// fields; an empty or all-blank line gives an empty vector.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<unsigned> parse_hex(std::string_view text) {
    unsigned value = 0;
    // Parsing the text whole: "0050" gives 80 and "0A" gives 10, while "" or "5G" gives nullopt
    // because from_chars must consume every character.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ListeningSocket {
    std::uint64_t inode = 0;
    uid_t uid = 0;
};

// The state code of a listening socket in the kernel's TCP tables.
constexpr unsigned kTcpListen = 0x0A;

// The sockets of one of the kernel's TCP tables that listen on `port`. A line:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
// the local address as hex "ADDRESS:PORT".
void listening_sockets(const char* table, std::uint16_t port, std::vector<ListeningSocket>& out) {
    auto text = read_proc_file(table);
    if (!text) return;
    std::string_view rest(*text);
    bool header = true;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may have no newline; npos then empties rest so the loop ends after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        // Fields by index: 1 local address, 3 state, 7 uid, 9 inode. Lines with fewer than 10
        // fields are skipped.
        auto f = split_fields(line);
        if (f.size() < 10) continue;
        // rfind, because an IPv6 local address is also hex and only the part after the last colon
        // is the port.
        std::size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        auto local_port = parse_hex(f[1].substr(colon + 1));
        auto state = parse_hex(f[3]);
        auto uid = parse_unsigned<uid_t>(f[7]);
        auto inode = parse_unsigned<std::uint64_t>(f[9]);
        // Inode 0 belongs to no open socket, so it could never be matched to a process and is
        // dropped.
        if (!local_port || *local_port != port || !state || *state != kTcpListen || !uid ||
            !inode || *inode == 0)
            continue;
        out.push_back({*inode, *uid});
    }
}

std::optional<pid_t> pid_of_entry(const char* name) {
    // Only all-digit names in /proc are processes; "self", "net" and the like fail to parse and
    // are skipped.
    auto pid = parse_unsigned<std::uint32_t>(name);
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

template <typename F>
void for_each_pid(F&& f) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* e = ::readdir(proc)) {
        if (auto pid = pid_of_entry(e->d_name)) f(*pid);
    }
    close_listing(proc);
}

// "socket:[12345]" -> 12345
std::optional<std::uint64_t> socket_inode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    // The size check requires at least one character between "socket:[" and "]", so "socket:[]" is
    // refused before parsing.
    if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix ||
        link.back() != ']')
        return std::nullopt;
    return parse_unsigned<std::uint64_t>(
        link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

// Calls `f` with the inode of every socket that `pid` holds open; nothing when
// its files cannot be read (another user's process, or gone meanwhile).
template <typename F>
void each_socket_inode(pid_t pid, F&& f) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return;
    char link[64];
    while (dirent* e = ::readdir(fds)) {
        // Skips "." and "..", which are not descriptors.
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, link, sizeof link);
        // A link that fills the whole buffer may have been cut short, so it is skipped rather than
        // parsed as a wrong inode.
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) continue;
        if (auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n))))
            f(*inode);
    }
    close_listing(fds);
}

std::optional<uid_t> real_uid(pid_t pid) {
    auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    // Looking for the line start keeps the match on the "Uid:" line; its first field is the real
    // uid, followed by the effective, saved and file-system uids.
    std::size_t at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t end = status->find('\n', at + 1);
    auto f = split_fields(std::string_view(*status).substr(at + 5, end - (at + 5)));
    if (f.empty()) return std::nullopt;
    return parse_unsigned<uid_t>(f[0]);
}

std::vector<std::string> command_line_of(pid_t pid) {
    auto raw = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    if (!raw) return argv;
    std::size_t start = 0;
    while (start < raw->size()) {
        std::size_t end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        argv.emplace_back(*raw, start, end - start);
        start = end + 1;
    }
    // A program that rewrote its title leaves the rest of the old area as NULs.
    while (!argv.empty() && argv.back().empty()) argv.pop_back();
    return argv;
}

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = 0;
    unsigned long long start_time = 0;  // since boot, in clock ticks: with pid, names a process
};

std::optional<ProcEntry> read_stat(pid_t pid) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // "pid (comm) state ppid pgrp session ... starttime(22) ..."; comm may hold
    // blanks and parentheses, so the fields are counted from the last ')'.
    std::size_t paren = text->rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    // Counting from just after the last ')': f[0] is the state, f[1] ppid, f[2] pgrp, and
    // starttime, field 22 of the line, is f[19] because pid and comm come before the state.
    auto f = split_fields(std::string_view(*text).substr(paren + 1));
    // The state must be one character; a line that parses otherwise is not trusted.
    if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
    auto ppid = parse_unsigned<std::uint32_t>(f[1]);
    auto pgrp = parse_unsigned<std::uint32_t>(f[2]);
    auto start = parse_unsigned<unsigned long long>(f[19]);
    if (!ppid || !pgrp || !start) return std::nullopt;
    return ProcEntry{pid, static_cast<pid_t>(*ppid), static_cast<pid_t>(*pgrp), f[0][0], *start};
}

std::vector<ProcEntry> process_table() {
    std::vector<ProcEntry> table;
    for_each_pid([&](pid_t pid) {
        if (auto e = read_stat(pid)) table.push_back(*e);
    });
    return table;
}

// `root`, its descendants and, when `with_group`, the members of the group it
// leads and their descendants; the root first.
std::vector<ProcEntry> tree_of(const std::vector<ProcEntry>& table, const ProcEntry& root,
                               bool with_group) {
    // Keyed by parent pid, so equal_range gives all children of one process in a single lookup.
    std::multimap<pid_t, const ProcEntry*> children;
    for (const auto& e : table) children.emplace(e.ppid, &e);
    std::vector<ProcEntry> out{root};
    // seen keeps a pid from being added twice when it is both a group member and a descendant, or
    // when the table lists a cycle.
    std::set<pid_t> seen{root.pid};
    std::deque<pid_t> queue{root.pid};
    if (with_group) {
        for (const auto& e : table) {
            if (e.pgrp == root.pid && seen.insert(e.pid).second) {
                out.push_back(e);
                queue.push_back(e.pid);
            }
        }
    }
    while (!queue.empty()) {
        pid_t parent = queue.front();
        queue.pop_front();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (seen.insert(it->second->pid).second) {
                out.push_back(*it->second);
                queue.push_back(it->second->pid);
            }
        }
    }
    return out;
}

int open_pidfd(pid_t pid) {
    // Returns -1 with errno set on failure; ENOSYS means the kernel has no pidfd_open.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

struct Target {
    pid_t pid;
    int pidfd;  // -1 where the kernel has no pidfds
};

// Through the pidfd where there is one, so that a reused pid is never hit.
void send_signal(const Target& t, int sig) {
    if (t.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, t.pidfd, sig, nullptr, 0);
    else
        ::kill(t.pid, sig);
}

bool gone(const Target& t) {
    if (t.pidfd >= 0) {
        pollfd p{t.pidfd, POLLIN, 0};
        // A pidfd becomes readable once its process has exited, so a zero-time poll reports that
        // without blocking.
        return ::poll(&p, 1, 0) > 0;
    }
    auto e = read_stat(t.pid);
    // Without a pidfd, a process whose stat cannot be read or that is a zombie ('Z') or dead ('X')
    // counts as gone.
    return !e || e->state == 'Z' || e->state == 'X';
}

void wait_all_gone(const std::vector<Target>& targets, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::vector<pollfd> running;
        bool without_pidfd = false;
        for (const auto& t : targets) {
            if (gone(t)) continue;
            if (t.pidfd >= 0)
                running.push_back({t.pidfd, POLLIN, 0});
            else
                without_pidfd = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Returns when every target is gone or the deadline has passed, whichever comes first.
        if ((running.empty() && !without_pidfd) || left.count() <= 0) return;
        if (without_pidfd) {
            // A process without a pidfd cannot be waited on, so the loop polls /proc every 5 ms
            // instead.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            // Wakes when any of them ends; then look at all again.
            ::poll(running.data(), running.size(), static_cast<int>(left.count()));
        }
    }
}

}  // namespace

std::vector<PortListener> find_port_listeners(std::uint16_t port) {
    // Port 0 is never a listening port in these tables, so nothing is looked up.
    if (port == 0) return {};
    std::vector<ListeningSocket> sockets;
    listening_sockets("/proc/net/tcp", port, sockets);
    listening_sockets("/proc/net/tcp6", port, sockets);
    if (sockets.empty()) return {};

    std::unordered_map<std::uint64_t, uid_t> wanted;
    // emplace keeps the first uid when the same inode appears twice.
    for (const auto& s : sockets) wanted.emplace(s.inode, s.uid);
    std::set<std::uint64_t> held;
    std::map<pid_t, PortListener> by_pid;
    for_each_pid([&](pid_t pid) {
        each_socket_inode(pid, [&](std::uint64_t inode) {
            auto it = wanted.find(inode);
            if (it == wanted.end()) return;
            // held records which sockets some readable process holds, so the rest can be reported
            // without a pid below.
            held.insert(inode);
            // try_emplace keeps one entry per pid even when a process holds several matching
            // sockets, e.g. one IPv4 and one IPv6.
            by_pid.try_emplace(pid, PortListener{pid, it->second, {}});
        });
    });

    std::vector<PortListener> out;
    for (auto& [pid, listener] : by_pid) {
        // The process's real uid replaces the socket's owner uid when its status can be read;
        // otherwise the socket's uid stays.
        if (auto uid = real_uid(pid)) listener.uid = *uid;
        listener.command_line = command_line_of(pid);
        out.push_back(std::move(listener));
    }
    std::set<std::uint64_t> reported;
    for (const auto& s : sockets) {
        // A socket held only by a process whose fds cannot be read is reported once per inode with
        // pid 0 and the socket's uid.
        if (!held.count(s.inode) && reported.insert(s.inode).second)
            out.push_back(PortListener{0, s.uid, {}});
    }
    return out;
}

bool is_same_or_descendant(pid_t pid, pid_t ancestor) {
    if (pid <= 0 || ancestor <= 0) return false;
    // Each step goes to an older process; the bound only guards against a
    // table that changes under the walk.
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        auto e = read_stat(pid);
        if (!e) return false;
        pid = e->ppid;
    }
    return pid == ancestor;
}

bool is_own_process(const PortListener& listener) {
    // pid 0, a socket with no visible holder, never counts as own.
    return listener.pid > 0 && listener.uid == ::getuid();
}

pid_t current_process_id() {
    return ::getpid();
}

std::vector<PortListener> own_processes() {
    const pid_t self = ::getpid();
    const uid_t me = ::getuid();
    std::vector<PortListener> out;
    for_each_pid([&](pid_t pid) {
        // A process whose status cannot be read gives nullopt, which differs from any uid and so
        // is skipped.
        if (pid == self || real_uid(pid) != me) return;
        out.push_back(PortListener{pid, me, command_line_of(pid)});
    });
    // readdir order is not specified, so the list is sorted by pid.
    std::sort(out.begin(), out.end(),
              [](const PortListener& a, const PortListener& b) { return a.pid < b.pid; });
    return out;
}

std::optional<std::string> executable_of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink does not add a NUL, so n is the length; n equal to the buffer size may mean a
    // cut-off path and is refused.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> process_environment_value(pid_t pid, std::string_view name) {
    if (pid <= 0 || name.empty()) return std::nullopt;
    auto env_text = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!env_text) return std::nullopt;
    std::string_view rest(*env_text);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        // The '=' check right after the name keeps "PATH" from matching "PATHX=..."; the first
        // matching entry wins, and "NAME=" gives an empty string.
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
            entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool process_environment_has(pid_t pid, std::string_view name) {
    return process_environment_value(pid, name).has_value();
}

std::vector<pid_t> force_end_process_tree(pid_t pid, std::chrono::milliseconds wait) {
    const pid_t self = ::getpid();
    const uid_t me = ::getuid();
    // Empty when the pid is invalid or this process itself; the caller's own process is never
    // signalled.
    if (pid <= 0 || pid == self) return {};

    std::vector<Target> targets;
    std::set<pid_t> looked_at;
    // Takes `e` when it is ours and still the process the table showed, and
    // stops it where it is.
    auto take = [&](const ProcEntry& e) {
        // looked_at makes each pid considered once, so a process not taken in one round is not
        // retried in later rounds.
        if (e.pid == self || !looked_at.insert(e.pid).second) return false;
        if (real_uid(e.pid) != me) return false;
        // Opening the pidfd before rereading stat pins the process: if the start time then still
        // matches the table, the pidfd refers to that same process, not a newer one with a reused
        // pid.
        int fd = open_pidfd(e.pid);
        // ENOSYS leaves fd at -1 and falls back to signalling by pid; any other failure means the
        // process cannot be pinned.
        if (fd < 0 && errno != ENOSYS) return false;  // gone meanwhile
        auto now = read_stat(e.pid);
        if (!now || now->start_time != e.start_time || now->state == 'Z') {
            close_descriptor(fd);
            return false;
        }
        targets.push_back({e.pid, fd});
        // SIGSTOP freezes the process so it cannot start more children while the tree is still
        // being collected.
        send_signal(targets.back(), SIGSTOP);
        return true;
    };

    auto table = process_table();
    auto root =
        std::find_if(table.begin(), table.end(), [&](const ProcEntry& e) { return e.pid == pid; });
    if (root == table.end()) return {};
    const ProcEntry root_entry = *root;
    // The root must be ours and still alive; otherwise no process is signalled.
    if (!take(root_entry)) return {};
    const bool leads_group = root_entry.pgrp == root_entry.pid;
    // Children started before their parent was stopped show up in the next
    // look at the table; a few rounds catch every generation.
    for (int round = 0; round < 16; ++round) {
        bool took = false;
        for (const auto& e : tree_of(table, root_entry, leads_group)) took = take(e) || took;
        // Round 0 never breaks, because the root alone was already taken and its children appear
        // only in a reread table; after that, a round that takes nobody ends the search, up to 16
        // rounds.
        if (!took && round > 0) break;
        table = process_table();
    }

    // SIGKILL ends stopped processes as well, so no SIGCONT is needed.
    for (const auto& t : targets) send_signal(t, SIGKILL);
    wait_all_gone(targets, wait);
    // Every taken pid is returned, including those still not gone when the wait ran out.
    std::vector<pid_t> ended;
    for (const auto& t : targets) {
        ended.push_back(t.pid);
        close_descriptor(t.pidfd);
    }
    return ended;
}

}  // namespace quorvik
