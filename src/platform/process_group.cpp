#include "platform/process_group.hpp"
#include "platform/descriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace quorvik {

namespace {

// Up to `size - 1` bytes of a small /proc file, NUL-terminated; false when
// it is gone or unreadable.
bool read_small(const char* path, char* buf, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, buf, size - 1);
    close_descriptor(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

// A process's state and group from its /proc stat file (e.g. "/proc/42/stat");
// false when it is gone or unreadable.
bool read_stat(const char* path, char& state, pid_t& pgrp) {
    char buf[512];
    if (!read_small(path, buf, sizeof buf)) return false;
    // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
    const char* close_paren = std::strrchr(buf, ')');
    int ppid = 0, group = 0;
    if (!close_paren || std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &group) != 3)
        return false;
    pgrp = static_cast<pid_t>(group);
    return true;
}

bool running(char state) {
    return state != 'Z' && state != 'X';
}

// The last process id given out, the last field of /proc/loadavg.
std::optional<long> last_given_id() {
    char buf[128];
    if (!read_small("/proc/loadavg", buf, sizeof buf)) return std::nullopt;
    const char* last = std::strrchr(buf, ' ');
    char* end = nullptr;
    long id = last ? std::strtol(last + 1, &end, 10) : 0;
    if (!last || end == last + 1 || id <= 0) return std::nullopt;
    return id;
}

// Ids are given out in turn below this, from low again after the top.
long id_limit() {
    char buf[32];
    long limit =
        read_small("/proc/sys/kernel/pid_max", buf, sizeof buf) ? std::strtol(buf, nullptr, 10) : 0;
    return limit > 1 ? limit : 4194304;  // the kernel's highest
}

// Calls `member` with the id and group of each running process until it
// returns false; false when the processes cannot be looked at.
//
// A listing of /proc is no snapshot: a process started while it is read is
// missed when the listing has passed its place, and what started it may have
// ended before its own stat is read. A group that forks on and on (each
// process starting the next and ending) would look empty. So every id given
// out since the listing began is looked at by itself as well, until no new
// one was given out meanwhile; and the listing is read twice, for a process
// whose id was given out before the first one began but that became visible
// only after the listing passed its place (it is visible before what started
// it can end). Where no last id can be read (a /proc that shows the processes
// alone), the listings are all there is to go by: a group that forks on may
// then be missed, but leaders that ended are still reaped and a stop still
// sees its group end.
template <typename F>
bool for_each_running_process(F&& member) {
    auto since = last_given_id();
    auto look = [&](pid_t pid) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        char state = 0;
        pid_t pgrp = 0;
        return !read_stat(path, state, pgrp) || !running(state) || member(pid, pgrp);
    };
    std::unordered_set<pid_t> listed;
    for (int listing = 0; listing < 2; ++listing) {
        DIR* proc = ::opendir("/proc");
        if (!proc) return false;
        bool go = true;
        while (dirent* e = go ? ::readdir(proc) : nullptr) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            auto pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (listing == 0 ? listed.insert(pid).second : !listed.count(pid)) go = look(pid);
        }
        close_listing(proc);
        if (!go) return true;
    }
    if (!since) return true;
    // Ids given out faster than they can be looked at: no look is whole.
    long limit = id_limit();
    long budget = limit;
    for (;;) {
        auto now = last_given_id();
        if (!now) return false;
        if (*now == *since) return true;
        for (long id = *since; id != *now;) {
            id = id + 1 < limit ? id + 1 : 1;
            if (--budget < 0) return false;
            if (!look(static_cast<pid_t>(id))) return true;
        }
        since = now;
    }
}

}  // namespace

bool process_group_alive(pid_t pgid) {
    if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
    bool alive = false;
    if (!for_each_running_process([&](pid_t, pid_t pgrp) { return !(alive = pgrp == pgid); }))
        return true;
    return alive;
}

std::optional<std::unordered_map<pid_t, pid_t>> running_process_groups() {
    std::unordered_map<pid_t, pid_t> groups;
    bool looked = for_each_running_process([&](pid_t pid, pid_t pgrp) {
        groups.try_emplace(pgrp, pid);
        return true;
    });
    if (!looked) return std::nullopt;
    return groups;
}

bool process_runs_in_group(pid_t pid, pid_t pgid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char state = 0;
    pid_t pgrp = 0;
    return read_stat(path, state, pgrp) && running(state) && pgrp == pgid;
}

}  // namespace quorvik
