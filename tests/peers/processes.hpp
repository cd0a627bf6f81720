#pragma once
// Looking at real processes from tests: waiting for a condition, and what
// /proc says of a process or a process group.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {

// Polls `done` until it holds or a generous bound passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct ProcStat {
    char state = 0;  // 0 when the process is gone
    int pgrp = 0;
};

inline ProcStat proc_stat(const std::filesystem::path& stat_file) {
    std::ifstream in(stat_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
    auto paren = text.rfind(')');
    ProcStat s;
    int ppid = 0;
    if (paren == std::string::npos ||
        std::sscanf(text.c_str() + paren + 1, " %c %d %d", &s.state, &ppid, &s.pgrp) != 3)
        return {};
    return s;
}

// Running, sleeping or stopped: not gone and not a zombie.
inline bool alive(pid_t pid) {
    char s = proc_stat("/proc/" + std::to_string(pid) + "/stat").state;
    return s != 0 && s != 'Z' && s != 'X';
}

// Live processes whose process group is `pgid`.
inline std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        ProcStat s = proc_stat(entry.path() / "stat");
        if (s.pgrp == pgid && s.state != 0 && s.state != 'Z' && s.state != 'X')
            members.push_back(std::stoi(name));
    }
    return members;
}

}  // namespace quorvik::test
