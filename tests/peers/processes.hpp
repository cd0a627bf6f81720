#pragma once
// Looking at real processes from tests: waiting for a condition, and what
// /proc says of a process or a process group.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvik::test {

// Polls `done` until it holds or a generous bound passes (one that a loaded
// two-core machine running sanitized code still meets).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct ProcStat {
    char state = 0;  // 0 when the process is gone
    int ppid = 0;
    int pgrp = 0;
};

inline ProcStat proc_stat(const std::filesystem::path& stat_file) {
    std::string text;
    try {
        std::ifstream in(stat_file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // The process ended between the open and the read ("No such process").
        return {};
    }
    // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
    auto paren = text.rfind(')');
    ProcStat s;
    if (paren == std::string::npos ||
        std::sscanf(text.c_str() + paren + 1, " %c %d %d", &s.state, &s.ppid, &s.pgrp) != 3)
        return {};
    return s;
}

// Running, sleeping or stopped: not gone and not a zombie.
inline bool alive(pid_t pid) {
    char s = proc_stat("/proc/" + std::to_string(pid) + "/stat").state;
    return s != 0 && s != 'Z' && s != 'X';
}

// Peak resident memory of a process in KiB (VmHWM), 0 when unknown.
inline long peak_memory_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A variable of the environment that a process started with (a later
// unsetenv does not show in /proc); nullopt when it has none or is gone.
inline std::optional<std::string> start_environment_value(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = name + "=";
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return std::nullopt;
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

// `root` and every process below it, parents before their children.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        ProcStat s = proc_stat(entry.path() / "stat");
        if (s.state != 0) parent_of.emplace_back(std::stoi(name), s.ppid);
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : parent_of)
            if (ppid == out[i]) out.push_back(pid);
    return out;
}

// A program in a process group of its own, started outside the code under
// test, that announces itself with a line "{prefix}<value>" on its standard
// output; the whole group is killed when it goes.
class SpawnedProgram {
  public:
    SpawnedProgram(std::vector<std::string> argv, const std::string& prefix) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
            } else if (line.rfind(prefix, 0) == 0) {
                value_ = line.substr(prefix.size());
                announced_ = true;
                break;
            } else {
                line.clear();
            }
        }
        ::close(out[0]);
    }
    ~SpawnedProgram() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    bool announced() const { return announced_; }
    const std::string& value() const { return value_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool announced_ = false;
    std::string value_;
};

}  // namespace quorvik::test
