// The process registry with real children: output capture, the log cap,
// exit codes, replacement, and stops that leave nothing of the group behind.
#include "process_manager/process_registry.hpp"

#include "platform/process.hpp"
#include "platform/signals.hpp"

#include "peers/processes.hpp"
#include "support/runtime.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines logs_of(const ProcessRegistry& registry, const std::string& name, std::uint64_t n = 5000) {
    auto logs = registry.process_logs(name, n);
    if (!logs) {
        ADD_FAILURE() << logs.error();
        return {};
    }
    return *logs;
}

std::uint32_t start(ProcessRegistry& registry, const std::string& name, const std::string& command,
                    const Lines& args = {}, const std::optional<EnvMap>& env = std::nullopt,
                    ProcessHooks hooks = {}) {
    auto started = run(registry.process_start(name, command, args, env, std::move(hooks)));
    if (!started) {
        ADD_FAILURE() << started.error();
        return 0;
    }
    return *started;
}

void stop(ProcessRegistry& registry, const std::string& name) {
    run(registry.process_stop(name));
}

// Runs a command to its end and returns its whole log, once a last line on
// each stream shows that both were read through.
Lines run_to_end(const std::string& command, const Lines& args = {}) {
    ProcessRegistry registry;
    start(registry, "job", command + "; echo __end__; echo __end__ >&2", args);
    Lines lines;
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(eventually([&] {
        lines = logs_of(registry, "job");
        return has("[stdout] __end__") && has("[stderr] __end__");
    }));
    stop(registry, "job");
    std::erase(lines, "[stderr] __end__");
    lines.erase(std::find(lines.begin(), lines.end(), "[stdout] __end__"));
    return lines;
}

TEST(ProcessRegistry, CapturesBothStreamsLineByLine) {
    struct Case {
        const char* what;
        std::string command;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"plain lines", "printf 'one\\ntwo\\n'", {"[stdout] one", "[stdout] two"}},
        {"CRLF endings", "printf 'a\\r\\nb\\r\\n'", {"[stdout] a", "[stdout] b"}},
        {"a carriage return inside a line stays", "printf 'x\\ry\\n'", {"[stdout] x\ry"}},
        {"empty lines are lines", "printf '\\n\\n'", {"[stdout] ", "[stdout] "}},
        {"invalid UTF-8 line dropped",
         "printf 'ok1\\n\\377\\376bad\\nok2\\n'",
         {"[stdout] ok1", "[stdout] ok2"}},
        {"UTF-8 kept",
         "printf 'h\\303\\251llo \\342\\234\\223\\n'",
         {"[stdout] h\u00e9llo \u2713"}},
        {"standard error only", "echo e1 >&2; echo e2 >&2", {"[stderr] e1", "[stderr] e2"}},
        {"a long line across reads",
         "head -c 20000 /dev/zero | tr '\\0' x; echo",
         {"[stdout] " + std::string(20000, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines lines = run_to_end(c.command);
        // The end marker comes on stdout, so stderr lines may follow it.
        EXPECT_EQ(lines, c.expected);
    }
}

TEST(ProcessRegistry, ALastLineWithoutAnEndCountsAsALine) {
    ProcessRegistry registry;
    start(registry, "tail", "printf 'tail\\r'");
    Lines lines;
    ASSERT_TRUE(eventually([&] {
        lines = logs_of(registry, "tail");
        return !lines.empty();
    }));
    // Only a "\r" before a line end is part of the end.
    EXPECT_EQ(lines, (Lines{"[stdout] tail\r"}));
    stop(registry, "tail");
}

TEST(ProcessRegistry, KeepsTheLastThousandLines) {
    ProcessRegistry registry;
    start(registry, "counter", "seq 1 1001; echo done");
    Lines lines;
    ASSERT_TRUE(eventually([&] {
        lines = logs_of(registry, "counter");
        return !lines.empty() && lines.back() == "[stdout] done";
    }));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "[stdout] 3");  // 1 and 2 made room for 1001 and "done"
    EXPECT_EQ(lines[998], "[stdout] 1001");

    struct Case {
        std::uint64_t n;
        std::size_t size;
        const char* first;
    };
    for (const auto& c :
         {Case{0, 0, ""}, Case{2, 2, "[stdout] 1001"}, Case{5000, 1000, "[stdout] 3"}}) {
        Lines tail = logs_of(registry, "counter", c.n);
        ASSERT_EQ(tail.size(), c.size);
        if (c.size) {
            EXPECT_EQ(tail.front(), c.first);
        }
    }
    stop(registry, "counter");
}

// A line without an end (a progress bar redrawn with "\r", a binary dump)
// used to be gathered whole: 300 MB of it took the host to 580 MB.
TEST(ProcessRegistry, ALineIsCutAtItsCapAndTheRestOfItDropped) {
    const std::string x64k(LINE_MAX_BYTES, 'x');
    const std::string cut = "[stdout] " + x64k + std::string(kLineCutMarker);
    struct Case {
        const char* what;
        std::string command;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"exactly the cap is kept whole",
         "head -c 65536 /dev/zero | tr '\\0' x; echo; echo next",
         {"[stdout] " + x64k, "[stdout] next"}},
        {"16 MiB without a line end, then a line",
         "head -c 16777216 /dev/zero | tr '\\0' x; printf '\\nafter\\n'",
         {cut, "[stdout] after"}},
        {"one byte over", "head -c 65537 /dev/zero | tr '\\0' x; echo", {cut}},
        {"the cut never splits a character",
         "head -c 65535 /dev/zero | tr '\\0' x; printf '\\303\\251tail\\n'",
         {"[stdout] " + std::string(LINE_MAX_BYTES - 1, 'x') + std::string(kLineCutMarker)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines lines = run_to_end(c.command);
        ASSERT_EQ(lines.size(), c.expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].size(), c.expected[i].size()) << i;
            EXPECT_TRUE(lines[i] == c.expected[i]) << i << ": " << lines[i].substr(0, 40) << "..."
                                                   << lines[i].substr(lines[i].size() - 40);
        }
    }
}

TEST(ProcessRegistry, TheLogIsBoundedInBytesToo) {
    ProcessRegistry registry;
    // 100 lines of 64 KiB: 6.4 MiB of output, more than the log keeps.
    start(registry, "wide",
          "i=0; while [ $i -lt 100 ]; do head -c 65536 /dev/zero | tr '\\0' x; echo; "
          "i=$((i+1)); done; echo done");
    Lines lines;
    ASSERT_TRUE(eventually([&] {
        lines = logs_of(registry, "wide");
        return !lines.empty() && lines.back() == "[stdout] done";
    }));
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size();
    EXPECT_LE(bytes, LOG_MAX_BYTES);
    EXPECT_GT(bytes, LOG_MAX_BYTES - 2 * (LINE_MAX_BYTES + 9));  // only the oldest went
    EXPECT_EQ(lines.size(), LOG_MAX_BYTES / (LINE_MAX_BYTES + 9) + 1);
    EXPECT_EQ(lines[lines.size() - 2], "[stdout] " + std::string(LINE_MAX_BYTES, 'x'));
    stop(registry, "wide");
}

// The whole output of a command that ends by itself.
Lines output_of(const std::string& command, const Lines& args, std::size_t expected_lines) {
    ProcessRegistry registry;
    start(registry, "job", command, args);
    Lines lines;
    EXPECT_TRUE(eventually([&] {
        lines = logs_of(registry, "job");
        return !registry.process_is_running("job") && lines.size() >= expected_lines;
    }));
    stop(registry, "job");
    return lines;
}

TEST(ProcessRegistry, ArgumentsArriveWholeAndTheCommandIsACommandLine) {
    // Each argument reaches the program as one, never parsed by the shell.
    Lines expected{"[stdout] [a b]",      "[stdout] [$HOME]", "[stdout] ['q']",
                   "[stdout] [;echo hi]", "[stdout] []",      "[stdout] [*]"};
    EXPECT_EQ(output_of("printf '[%s]\\n'", {"a b", "$HOME", "'q'", ";echo hi", "", "*"}, 6),
              expected);
    EXPECT_EQ(output_of("python3 -c 'import sys; print(sys.argv[1:], flush=True)'",
                        {"1", "two words"}, 1),
              (Lines{"[stdout] ['1', 'two words']"}));
    // The command itself is a command line: words, quotes and operators.
    EXPECT_EQ(run_to_end("echo 'x  y' && echo z"), (Lines{"[stdout] x  y", "[stdout] z"}));
    // No arguments: the command alone.
    EXPECT_EQ(output_of("echo alone", {}, 1), (Lines{"[stdout] alone"}));
}

// Without arguments the command line runs exactly as typed; appending "$@"
// to it turned these into syntax errors or swallowed the arguments.
TEST(ProcessRegistry, ACommandLineAloneRunsAsItWasTyped) {
    struct Case {
        std::string command;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"for x in a b; do echo $x; done", {"[stdout] a", "[stdout] b"}},
        {"if true; then echo yes; fi", {"[stdout] yes"}},
        {"echo shown # and a comment", {"[stdout] shown"}},
        {"echo $#", {"[stdout] 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(output_of(c.command, {}, c.expected.size()), c.expected);
    }
    EXPECT_EQ(shell_command_line("a; b", {}), (Lines{"-c", "a; b"}));
    EXPECT_EQ(shell_command_line("node", {"x y"}), (Lines{"-c", "node \"$@\"", "sh", "x y"}));
}

TEST(ProcessRegistry, AQuotedProgramPathIsOneWordOfTheCommand) {
    // A home folder may hold blanks, quotes or "$": the program still runs.
    TempDir dir;
    for (std::string name : {"plain", "two words", "it's", "$HOME;x", "back\\slash"}) {
        SCOPED_TRACE(name);
        fs::path program = dir.path() / name;
        write_file(program, "#!/bin/sh\necho \"ran $1\"\n");
        fs::permissions(program, fs::perms(0755));
        EXPECT_EQ(output_of(shell_quote(program.string()), {"arg"}, 1),
                  (Lines{"[stdout] ran arg"}));
    }
}

TEST(ProcessRegistry, EnvironmentAddsToTheInheritedOne) {
    ::setenv("QUORVIK_TEST_INHERITED", "inherited", 1);
    ProcessRegistry registry;
    EnvMap env{{"QUORVIK_TEST_GIVEN", "given"}, {"HOME", "/nowhere"}};
    start(registry, "env", "echo $QUORVIK_TEST_INHERITED $QUORVIK_TEST_GIVEN $HOME; echo __end__",
          {}, env);
    Lines lines;
    ASSERT_TRUE(eventually([&] {
        lines = logs_of(registry, "env");
        return !lines.empty() && lines.back() == "[stdout] __end__";
    }));
    EXPECT_EQ(lines.front(), "[stdout] inherited given /nowhere");
    stop(registry, "env");
    ::unsetenv("QUORVIK_TEST_INHERITED");
}

// A text handed over (a secret) waits on the child's descriptor 3, whole and
// then at its end: it is not in the child's environment, and a child started
// beside it finds nothing there.
TEST(ProcessRegistry, AHandedOverTextIsOnDescriptorThreeAlone) {
    ProcessRegistry registry;
    const std::string text = "first 'line' \"$HOME\"\nsecond line";
    auto started = run(registry.process_start(
        "handed",
        "cat <&3; echo; echo again: $(cat <&3 | wc -c); grep -c second /proc/$$/environ; "
        "echo __end__",
        {}, std::nullopt, {}, text));
    ASSERT_TRUE(started) << started.error();
    start(registry, "beside", "{ cat <&3; } 2>/dev/null; echo; echo __end__");
    Lines handed, beside;
    ASSERT_TRUE(eventually([&] {
        handed = logs_of(registry, "handed");
        beside = logs_of(registry, "beside");
        return !handed.empty() && handed.back() == "[stdout] __end__" && !beside.empty() &&
               beside.back() == "[stdout] __end__";
    }));
    EXPECT_EQ(handed, (Lines{"[stdout] first 'line' \"$HOME\"", "[stdout] second line",
                             "[stdout] again: 0", "[stdout] 0", "[stdout] __end__"}));
    EXPECT_EQ(beside, (Lines{"[stdout] ", "[stdout] __end__"}));
    stop(registry, "handed");
    stop(registry, "beside");

    // A pipe takes no more without a reader: the start fails, nothing runs.
    auto too_long =
        run(registry.process_start("long", "exit 0", {}, std::nullopt, {}, std::string(4097, 'x')));
    EXPECT_FALSE(too_long);
    EXPECT_TRUE(registry.registry_list_entries().empty());
}

TEST(ProcessRegistry, ExitCodesAreKeptAfterTheChildIsReaped) {
    ProcessRegistry registry;
    std::uint32_t pid = start(registry, "fails", "echo bye; exit 3");
    ASSERT_TRUE(eventually([&] { return !registry.process_is_running("fails"); }));
    // Still listed, now stopped, with its pid.
    auto items = registry.registry_list_entries();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, AgentStatus::Stopped);
    EXPECT_EQ(items[0].pid, pid);
    EXPECT_FALSE(registry.process_is_running("fails"));

    ASSERT_TRUE(eventually([&] { return logs_of(registry, "fails").size() == 1; }));
    ProcessStatus status = registry.process_status("fails");
    EXPECT_EQ(status.exit_code, 3);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.logs, (Lines{"[stdout] bye"}));
    EXPECT_TRUE(registry.registry_list_entries().empty());

    ProcessStatus again = registry.process_status("fails");
    EXPECT_FALSE(again.exit_code.has_value());
    EXPECT_FALSE(again.running);
    EXPECT_TRUE(again.logs.empty());
}

TEST(ProcessRegistry, StatusOfARunningAndOfAnExitedChild) {
    ProcessRegistry registry;
    start(registry, "sleeper", "sleep 30");
    ProcessStatus running = registry.process_status("sleeper");
    EXPECT_TRUE(running.running);
    EXPECT_FALSE(running.exit_code.has_value());
    EXPECT_EQ(registry.registry_list_entries().size(), 1u);
    stop(registry, "sleeper");
    EXPECT_TRUE(registry.registry_list_entries().empty());

    // Queried straight away, without process_is_running first.
    start(registry, "quick", "exit 7");
    ProcessStatus status;
    ASSERT_TRUE(eventually([&] {
        status = registry.process_status("quick");
        return !status.running;
    }));
    EXPECT_EQ(status.exit_code, 7);
}

TEST(ProcessRegistry, UnknownNames) {
    ProcessRegistry registry;
    auto logs = registry.process_logs("ghost's", 10);
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error(), "Agent 'ghost's' not found");
    EXPECT_FALSE(registry.process_is_running("ghost"));
    ProcessStatus status = registry.process_status("ghost");
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.exit_code.has_value());
    EXPECT_TRUE(status.logs.empty());
    stop(registry, "ghost");  // nothing to do, and no failure
}

TEST(ProcessRegistry, NamesAreExactAndAStartReplacesTheEarlierEntry) {
    ProcessRegistry registry;
    int stops = 0;
    ProcessHooks hooks;
    hooks.on_stop = [&] { ++stops; };
    std::uint32_t first = start(registry, "agent", "echo first; sleep 30", {}, std::nullopt, hooks);
    start(registry, "Agent", "sleep 30");
    ASSERT_TRUE(eventually([&] { return logs_of(registry, "agent").size() == 1; }));

    std::uint32_t second = start(registry, "agent", "sleep 30");
    EXPECT_EQ(stops, 1);
    EXPECT_NE(first, second);
    EXPECT_FALSE(alive(static_cast<pid_t>(first)));
    EXPECT_TRUE(alive(static_cast<pid_t>(second)));
    EXPECT_TRUE(logs_of(registry, "agent").empty());  // a fresh log
    EXPECT_EQ(registry.registry_list_entries().size(), 2u);

    stop(registry, "agent");
    stop(registry, "Agent");
    EXPECT_EQ(stops, 1);  // the hook belonged to the replaced entry only
    EXPECT_FALSE(alive(static_cast<pid_t>(second)));
}

TEST(ProcessRegistry, StopEndsTheWholeGroup) {
    struct Case {
        const char* what;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"children in the background", "sleep 300 & echo $!; sleep 300 & echo $!; wait"},
        // Ignores SIGTERM, so only the SIGKILL after the grace period ends it.
        {"a grandchild deaf to SIGTERM",
         "sh -c 'trap \"\" TERM; echo $$; while :; do sleep 1; done' & wait"},
        {"a child that already left its parent", "(sleep 300 & echo $!) ; sleep 300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessRegistry registry;
        auto leader = static_cast<pid_t>(start(registry, "tree", c.command));
        Lines lines;
        ASSERT_TRUE(eventually([&] {
            lines = logs_of(registry, "tree");
            return !lines.empty();
        }));
        std::vector<pid_t> started;
        for (const auto& line : lines) started.push_back(std::stoi(line.substr(9)));
        ASSERT_FALSE(live_group_members(leader).empty());

        stop(registry, "tree");
        EXPECT_TRUE(registry.registry_list_entries().empty());
        EXPECT_FALSE(alive(leader));
        for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << pid;
        EXPECT_TRUE(live_group_members(leader).empty());
    }
}

// Gone, not even a zombie of this process's.
bool reaped(pid_t pid) {
    ProcStat s = proc_stat("/proc/" + std::to_string(pid) + "/stat");
    return s.state == 0 || s.ppid != ::getpid();
}

TEST(ProcessRegistry, StopAfterTheLeaderEndedStillEndsWhatItStarted) {
    ProcessRegistry registry;
    auto leader = static_cast<pid_t>(start(registry, "orphaning", "sleep 300 & echo $!"));
    Lines lines;
    ASSERT_TRUE(eventually([&] {
        lines = logs_of(registry, "orphaning");
        return !lines.empty();
    }));
    pid_t orphan = std::stoi(lines[0].substr(9));
    ASSERT_TRUE(eventually([&] { return !registry.process_is_running("orphaning"); }));
    EXPECT_TRUE(alive(orphan));
    stop(registry, "orphaning");
    EXPECT_FALSE(alive(orphan));
    EXPECT_TRUE(live_group_members(leader).empty());
    // The leader, kept unreaped while its group ran, goes once the entry does.
    EXPECT_TRUE(eventually([&] { return reaped(leader); }));
}

// Makes `pid` the id of the next process that starts; false where the system
// does not let it be chosen (it takes root).
bool next_pid_will_be(pid_t pid) {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string last = std::to_string(pid - 1);
    bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    return written;
}

// No process, zombies included, has `id` as its id or its group's.
bool id_unused(pid_t id) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        ProcStat s = proc_stat(entry.path() / "stat");
        if (s.state != 0 && (std::stoi(name) == id || s.pgrp == id)) return false;
    }
    return true;
}

// A reaped child's id may go to any new process. A stop of its entry used to
// send SIGTERM to that id's group all the same, ending a stranger that had
// taken the id (with 32,768 ids, one wrap of them after the child ended).
// A leader that ended before the rest of its group is reaped once that rest
// has ended too, and its id is free from then on as well.
TEST(ProcessRegistry, AStopAfterTheChildWasReapedLeavesAStrangerWithItsIdAlone) {
    struct Case {
        const char* what;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"a child that ended alone", "exit 0"},
        {"a leader that ended before its group", "sleep 0.3 & exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessRegistry registry;
        auto gone = static_cast<pid_t>(start(registry, "gone", c.command));
        ASSERT_TRUE(eventually([&] { return reaped(gone); }));
        // The id is free once the group's last zombie is gone too (the
        // system's init may reap it seconds later).
        ASSERT_TRUE(eventually([&] { return id_unused(gone); }));
        // The stranger leads a group of its own, as every agent does.
        SpawnRequest request;
        request.program = "sleep";
        request.args = {"300"};
        request.new_process_group = true;
        std::optional<Child> stranger;
        // Tests beside this one may start processes hundreds of times a
        // second for a while (groups that fork on): tries go on until then.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stranger && std::chrono::steady_clock::now() < give_up) {
            if (!next_pid_will_be(gone))
                GTEST_SKIP() << "the next process id cannot be chosen here";
            auto spawned = spawn_process(runtime().executor(), request);
            ASSERT_TRUE(spawned) << spawned.error();
            if (static_cast<pid_t>(spawned->handle.id()) == gone) {
                stranger.emplace(std::move(*spawned));
            } else {  // another process took the id first
                ::kill(static_cast<pid_t>(spawned->handle.id()), SIGKILL);
                run(spawned->handle.wait());
            }
        }
        ASSERT_TRUE(stranger) << "other processes took the id first every time";

        stop(registry, "gone");
        EXPECT_TRUE(registry.registry_list_entries().empty());
        EXPECT_TRUE(alive(gone));
        ::kill(-gone, SIGKILL);
        EXPECT_EQ(run(stranger->handle.wait()), -SIGKILL);
    }
}

// The program ignores SIGPIPE and SIGXFSZ for itself, and an ignored signal
// stays ignored across exec: its children get the defaults back.
TEST(ProcessRegistry, AChildStartsWithTheDefaultSignalDispositions) {
    auto ignored_signals = [](const std::string& status_line) {
        return std::stoull(status_line.substr(status_line.find(':') + 1), nullptr, 16);
    };
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    struct sigaction old_pipe = {};
    struct sigaction old_xfsz = {};
    ::sigaction(SIGPIPE, nullptr, &old_pipe);
    ::sigaction(SIGXFSZ, nullptr, &old_xfsz);
    ignore_write_signals();
    std::string own;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigIgn:", 0) == 0) own = line;
    }
    ProcessRegistry registry;
    start(registry, "signals", "grep SigIgn: /proc/self/status");
    Lines lines;
    bool logged = eventually([&] {
        lines = logs_of(registry, "signals");
        return !lines.empty();
    });
    stop(registry, "signals");
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
    ASSERT_TRUE(logged);
    ASSERT_EQ(ignored_signals(own) & (bit(SIGPIPE) | bit(SIGXFSZ)), bit(SIGPIPE) | bit(SIGXFSZ));
    ASSERT_EQ(lines[0].rfind("[stdout] SigIgn:", 0), 0u) << lines[0];
    EXPECT_EQ(ignored_signals(lines[0].substr(9)) & (bit(SIGPIPE) | bit(SIGXFSZ)), 0u) << lines[0];
}

TEST(ProcessRegistry, TheExitHookRunsWhenTheChildEnds) {
    ProcessRegistry registry;
    std::promise<int> ended;
    ProcessHooks hooks;
    hooks.on_exit = [&](int code) { ended.set_value(code); };
    start(registry, "short", "sleep 0.2; exit 4", {}, std::nullopt, std::move(hooks));
    auto code = ended.get_future();
    EXPECT_EQ(code.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(code.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(code.get(), 4);
    stop(registry, "short");
}

TEST(ProcessRegistry, OutputLinesGoToTheLineHookAsTheyAreLogged) {
    ProcessRegistry registry;
    std::mutex mutex;
    Lines pushed;
    ProcessHooks hooks;
    hooks.on_line = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        pushed.emplace_back(line);
    };
    start(registry, "talker", "echo one; echo two >&2; echo three", {}, std::nullopt,
          std::move(hooks));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return pushed.size() == 3;
    }));
    std::lock_guard lock(mutex);
    Lines out, err;
    for (const auto& line : pushed) (line.rfind("[stdout] ", 0) == 0 ? out : err).push_back(line);
    EXPECT_EQ(out, (Lines{"[stdout] one", "[stdout] three"}));
    EXPECT_EQ(err, (Lines{"[stderr] two"}));
    stop(registry, "talker");
}

}  // namespace
}  // namespace quorvik::test
