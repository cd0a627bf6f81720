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

namespace quorvik {

namespace {

// A process's state and group from its /proc stat file (e.g. "/proc/42/stat");
// false when it is gone or unreadable.
bool read_stat(const char* path, char& state, pid_t& pgrp) {
    char buf[512];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    close_descriptor(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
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

// Calls `member` with the id and group of each running process until it
// returns false; false when the processes cannot be looked at.
template <typename F>
bool for_each_running_process(F&& member) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    char path[sizeof("/proc//stat") + sizeof(dirent::d_name)];
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        char state = 0;
        pid_t pgrp = 0;
        if (!read_stat(path, state, pgrp) || !running(state)) continue;
        if (!member(static_cast<pid_t>(std::atoi(e->d_name)), pgrp)) break;
    }
    close_listing(proc);
    return true;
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
