// The user's agent processes through the real test host: real children,
// their logs, listing and stopping.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/processes.hpp"
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace quorvik::test {
namespace {

json launch(HostProcess& host, const std::string& name, const std::string& command,
            const json& args = json::array()) {
    return host.call("launch_agent", {{"name", name}, {"command", command}, {"args", args}});
}

json logs(HostProcess& host, const std::string& name, const json& lines = nullptr) {
    json args = {{"name", name}};
    if (!lines.is_null()) args["lines"] = lines;
    return host.call("get_agent_logs", args);
}

TEST(AgentCommands, RunsAServerTheUserTypedAndStopsIt) {
    TempHome home;
    HostProcess host({}, home.env());
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());

    // The command is a command line; the argument is one more word after it.
    json pid = ok_of(launch(host, "web", "python3 -u -m http.server --bind 127.0.0.1", {"0"}));
    ASSERT_TRUE(pid.is_number_unsigned());

    std::string port;
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : ok_of(logs(host, "web"))) {
            std::smatch m;
            std::string text = line.get<std::string>();
            if (std::regex_search(
                    text, m, std::regex(R"(^\[stdout\] Serving HTTP on 127\.0\.0\.1 port (\d+))")))
                port = m[1];
        }
        return !port.empty();
    }));
    HttpRequest request;
    request.url = "http://127.0.0.1:" + port + "/";
    auto answer = http_request_blocking(std::move(request));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The server logs each request on its standard error.
    ASSERT_TRUE(eventually([&] {
        json lines = ok_of(logs(host, "web"));
        return lines.back().get<std::string>().find("[stderr] 127.0.0.1 - - ") == 0;
    }));

    json listed = host.call("list_agents");
    EXPECT_EQ(listed["_raw"].get<std::string>(),
              R"({"id":)" + std::to_string(listed["id"].get<int>()) +
                  R"(,"ok":[{"name":"web","status":"running","pid":)" + pid.dump() + "}]}");

    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "web"}})), nullptr);
    EXPECT_FALSE(alive(pid.get<pid_t>()));
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    EXPECT_EQ(err_of(logs(host, "web")), "Agent 'web' not found");
    EXPECT_EQ(host.close_and_wait(), 0);
}

TEST(AgentCommands, LogLineCounts) {
    TempHome home;
    HostProcess host({}, home.env());
    ok_of(launch(host, "count", "seq 1 150"));
    ASSERT_TRUE(eventually([&] { return ok_of(logs(host, "count", 1000)).size() == 150; }));
    struct Case {
        json lines;
        std::size_t size;
        std::string first;
    };
    for (const auto& c : {Case{nullptr, 100, "[stdout] 51"}, Case{0, 0, ""},
                          Case{3, 3, "[stdout] 148"}, Case{1000, 150, "[stdout] 1"}}) {
        SCOPED_TRACE(c.lines.dump());
        json got = ok_of(logs(host, "count", c.lines));
        ASSERT_EQ(got.size(), c.size);
        if (c.size) {
            EXPECT_EQ(got[0], c.first);
        }
    }
    // An agent that ended by itself stays listed as it was last seen.
    json listed = ok_of(host.call("list_agents"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "running");
    EXPECT_EQ(err_of(logs(host, "count", -1))
                  .rfind("invalid args `lines` for command `get_agent_logs`", 0),
              0u);
    ok_of(host.call("stop_agent", {{"name", "count"}}));
}

TEST(AgentCommands, ASecondLaunchReplacesTheFirstAndUnknownNamesAreFine) {
    TempHome home;
    HostProcess host({}, home.env());
    json first = ok_of(launch(host, "dup", "sleep 300"));
    json second = ok_of(launch(host, "dup", "sleep", {"301"}));
    EXPECT_NE(first, second);
    EXPECT_FALSE(alive(first.get<pid_t>()));
    EXPECT_TRUE(alive(second.get<pid_t>()));
    json listed = ok_of(host.call("list_agents"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["pid"], second);

    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "never-launched"}})), nullptr);
    EXPECT_EQ(err_of(logs(host, "never-launched")), "Agent 'never-launched' not found");

    // A program that does not exist still starts its shell, which says so.
    ok_of(launch(host, "missing", "no-such-program-here"));
    ASSERT_TRUE(eventually([&] {
        json lines = ok_of(logs(host, "missing"));
        return !lines.empty() && lines[0].get<std::string>().find("not found") != std::string::npos;
    }));
    ok_of(host.call("stop_agent", {{"name", "dup"}}));
    ok_of(host.call("stop_agent", {{"name", "missing"}}));
    EXPECT_FALSE(alive(second.get<pid_t>()));
}

// A stop sent right behind its launch used to overtake it now and then (8 of
// 30 agents stayed running): commands on the registry take it in the order
// the page sent them.
TEST(AgentCommands, AStopRightBehindItsLaunchEndsIt) {
    TempHome home;
    HostProcess host({}, home.env());
    std::vector<std::pair<int, int>> ids;
    for (int i = 0; i < 30; ++i) {
        std::string name = "pair-" + std::to_string(i);
        int launched = host.send(
            "launch_agent", {{"name", name}, {"command", "sleep 300"}, {"args", json::array()}});
        int stopped = host.send("stop_agent", {{"name", name}});
        ids.emplace_back(launched, stopped);
    }
    std::vector<pid_t> pids;
    for (auto [launched, stopped] : ids) {
        auto pid = host.wait_reply(launched);
        ASSERT_TRUE(pid);
        pids.push_back(ok_of(*pid).get<pid_t>());
        auto stop = host.wait_reply(stopped);
        ASSERT_TRUE(stop);
        EXPECT_TRUE(ok_of(*stop).is_null());
    }
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    std::size_t running = 0;
    for (pid_t pid : pids) {
        if (!alive(pid)) continue;
        ++running;
        ::kill(-pid, SIGKILL);
    }
    EXPECT_EQ(running, 0u);
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    auto listing = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return static_cast<std::size_t>(std::distance(listing, fs::directory_iterator()));
}

// Gone, not even a zombie of the host's.
bool reaped_by(pid_t child, pid_t parent) {
    ProcStat s = proc_stat("/proc/" + std::to_string(child) + "/stat");
    return s.state == 0 || s.ppid != parent;
}

// Each agent that had ended used to keep a descriptor for as long as it was
// listed: 1,100 of them took a program with 1,024 descriptors to "Too many
// open files" on every later launch and import.
TEST(AgentCommands, AnAgentThatEndedHoldsNoDescriptor) {
    TempHome home;
    HostProcess host({}, home.env());
    // What the first launch opens for good is counted in from the start.
    json first = ok_of(launch(host, "first", "/bin/true"));
    ASSERT_TRUE(eventually([&] { return reaped_by(first.get<pid_t>(), host.pid()); }));
    std::size_t before = open_descriptors(host.pid());

    constexpr int kAgents = 300;
    std::vector<json> pids;
    for (int i = 0; i < kAgents; ++i)
        pids.push_back(ok_of(launch(host, "true-" + std::to_string(i), "/bin/true")));
    ASSERT_TRUE(eventually([&] {
        return std::all_of(pids.begin(), pids.end(), [&](const json& pid) {
            return reaped_by(pid.get<pid_t>(), host.pid());
        });
    }));
    std::size_t after = 0;
    EXPECT_TRUE(eventually([&] { return (after = open_descriptors(host.pid())) <= before + 3; }))
        << before << " descriptors before, " << after << " after";

    // Listed as before: as last recorded, with the pid of its launch.
    json listed = ok_of(host.call("list_agents"));
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kAgents + 1));
    std::map<std::string, json> by_name;
    for (const auto& agent : listed) by_name[agent["name"].get<std::string>()] = agent;
    for (int i = 0; i < kAgents; ++i) {
        const json& agent = by_name["true-" + std::to_string(i)];
        EXPECT_EQ(agent["status"], "running") << i;
        EXPECT_EQ(agent["pid"], pids[i]) << i;
    }
    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "true-7"}})), nullptr);
    EXPECT_EQ(ok_of(host.call("list_agents")).size(), static_cast<std::size_t>(kAgents));
    EXPECT_EQ(ok_of(logs(host, "true-8")), json::array());
    EXPECT_EQ(host.close_and_wait(), 0);
}

// Every process of /proc, as one look at it: pid and stat.
std::vector<std::pair<pid_t, ProcStat>> processes() {
    std::vector<std::pair<pid_t, ProcStat>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        ProcStat s = proc_stat(entry.path() / "stat");
        if (s.state != 0) out.emplace_back(std::stoi(name), s);
    }
    return out;
}

// Process groups with a running member.
std::set<pid_t> live_groups() {
    std::set<pid_t> groups;
    for (const auto& [pid, s] : processes())
        if (s.state != 'Z' && s.state != 'X') groups.insert(s.pgrp);
    return groups;
}

// Children of `parent` that have ended and that it has not reaped.
std::vector<pid_t> zombie_children(pid_t parent) {
    std::vector<pid_t> zombies;
    for (const auto& [pid, s] : processes())
        if (s.ppid == parent && s.state == 'Z') zombies.push_back(pid);
    return zombies;
}

bool groups_ended(const std::vector<pid_t>& leaders) {
    auto live = live_groups();
    return std::none_of(leaders.begin(), leaders.end(),
                        [&](pid_t leader) { return live.count(leader) != 0; });
}

// The leader of an agent's group that ended before the rest of it was kept
// unreaped while the group ran, and nothing looked at it again: 300 such
// agents left the program 300 zombies until each was stopped.
TEST(AgentCommands, NoZombieIsLeftOnceAnAgentsGroupHasEnded) {
    TempHome home;
    HostProcess host({}, home.env());
    constexpr int kAgents = 300;
    std::vector<pid_t> leaders;
    for (int i = 0; i < kAgents; ++i)
        leaders.push_back(
            ok_of(launch(host, "bg-" + std::to_string(i), "sleep 0.3 & exit 0")).get<pid_t>());
    ASSERT_TRUE(eventually([&] { return groups_ended(leaders); }));
    std::vector<pid_t> zombies;
    EXPECT_TRUE(eventually([&] { return (zombies = zombie_children(host.pid())).empty(); }))
        << zombies.size() << " zombies, the first " << zombies.front();

    // Listed as before: as last recorded, with the pid of its launch.
    json listed = ok_of(host.call("list_agents"));
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kAgents));
    std::map<std::string, json> by_name;
    for (const auto& agent : listed) by_name[agent["name"].get<std::string>()] = agent;
    for (int i = 0; i < kAgents; ++i) {
        const json& agent = by_name["bg-" + std::to_string(i)];
        EXPECT_EQ(agent["status"], "running") << i;
        EXPECT_EQ(agent["pid"], leaders[i]) << i;
    }
    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "bg-3"}})), nullptr);
    EXPECT_EQ(ok_of(host.call("list_agents")).size(), static_cast<std::size_t>(kAgents - 1));
    EXPECT_EQ(host.close_and_wait(), 0);
}

// Whoever holds the output pipes once the leader has ended, its group's end
// is seen: the pipes' end may come long before it or never.
TEST(AgentCommands, TheLeaderGoesOnceItsGroupEndsWhoeverHoldsItsOutput) {
    struct Case {
        const char* what;
        std::string command;  // prints the pid of what it leaves behind
        bool outlives_the_group;
    };
    const std::vector<Case> cases = {
        {"the rest of the group", "sleep 1 & echo $!", false},
        {"nobody: the rest of the group closed them", "sleep 1 >/dev/null 2>&1 & echo $!", false},
        {"a process that left the group", "setsid sleep 300 & echo $!", true},
    };
    TempHome home;
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto leader = ok_of(launch(host, "left", c.command)).get<pid_t>();
        json lines;
        ASSERT_TRUE(eventually([&] { return !(lines = ok_of(logs(host, "left"))).empty(); }));
        pid_t left = std::stoi(lines[0].get<std::string>().substr(9));
        ASSERT_TRUE(eventually([&] { return groups_ended({leader}); }));
        EXPECT_TRUE(eventually([&] { return reaped_by(leader, host.pid()); }));
        EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "left"}})), nullptr);
        if (c.outlives_the_group) {
            EXPECT_TRUE(alive(left));  // not of the group any more: as before
            ::kill(left, SIGKILL);
        }
    }
    EXPECT_TRUE(zombie_children(host.pid()).empty());
    EXPECT_EQ(host.close_and_wait(), 0);
}

// The leader that ended first still holds its group's id while the rest of the
// group runs, so a stop ends that rest: with it holding the output pipes or
// not.
TEST(AgentCommands, AStopAfterTheLeaderEndedEndsTheRestOfItsGroup) {
    TempHome home;
    HostProcess host({}, home.env());
    for (const std::string command :
         {"sleep 300 & echo $!", "sleep 300 >/dev/null 2>&1 & echo $!"}) {
        SCOPED_TRACE(command);
        auto leader = ok_of(launch(host, "rest", command)).get<pid_t>();
        json lines;
        ASSERT_TRUE(eventually([&] { return !(lines = ok_of(logs(host, "rest"))).empty(); }));
        pid_t rest = std::stoi(lines[0].get<std::string>().substr(9));
        ASSERT_TRUE(eventually(
            [&] { return proc_stat("/proc/" + std::to_string(leader) + "/stat").state == 'Z'; }));
        ASSERT_TRUE(alive(rest));
        EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "rest"}})), nullptr);
        EXPECT_FALSE(alive(rest));
        EXPECT_TRUE(live_group_members(leader).empty());
        EXPECT_TRUE(eventually([&] { return reaped_by(leader, host.pid()); }));
        if (alive(rest)) ::kill(rest, SIGKILL);
    }
    EXPECT_EQ(host.close_and_wait(), 0);
}

// Where /proc/loadavg cannot be read, the last id given out is unknown: every
// look over the processes failed, so each agent that ended was kept a zombie
// until stopped, and each stop waited out its grace and the SIGKILL after it.
// The listing of /proc still tells when a group has ended.
TEST(AgentCommands, WithoutTheLastIdGivenOutGroupsAreStillSeenToEnd) {
    TempHome home;
    auto env = preloading(QUORVIK_NO_LOADAVG_PRELOAD);
    for (auto& variable : home.env()) env.push_back(variable);
    HostProcess host({}, env);
    auto ended = ok_of(launch(host, "ended", "true")).get<pid_t>();
    EXPECT_TRUE(eventually([&] { return reaped_by(ended, host.pid()); }));

    auto leader = ok_of(launch(host, "rest", "sleep 300 & echo $!")).get<pid_t>();
    json lines;
    ASSERT_TRUE(eventually([&] { return !(lines = ok_of(logs(host, "rest"))).empty(); }));
    pid_t rest = std::stoi(lines[0].get<std::string>().substr(9));
    ASSERT_TRUE(eventually(
        [&] { return proc_stat("/proc/" + std::to_string(leader) + "/stat").state == 'Z'; }));
    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "rest"}})), nullptr);
    EXPECT_FALSE(alive(rest));
    EXPECT_TRUE(eventually([&] { return reaped_by(leader, host.pid()); }));
    if (alive(rest)) ::kill(rest, SIGKILL);
    EXPECT_TRUE(zombie_children(host.pid()).empty());
    EXPECT_EQ(host.close_and_wait(), 0);
}

// A group whose first process seen running ends while another runs on: the
// leader stays unreaped, and a stop ends the one that runs on.
TEST(AgentCommands, ALeaderWaitsForTheLastOfItsGroup) {
    TempHome home;
    HostProcess host({}, home.env());
    auto leader =
        ok_of(launch(host, "two", "sleep 0.5 & echo $!; sleep 300 & echo $!")).get<pid_t>();
    json lines;
    ASSERT_TRUE(eventually([&] { return (lines = ok_of(logs(host, "two"))).size() == 2; }));
    pid_t first = std::stoi(lines[0].get<std::string>().substr(9));
    pid_t rest = std::stoi(lines[1].get<std::string>().substr(9));
    ASSERT_TRUE(eventually([&] { return !alive(first); }));
    // A group that ends after that one is seen ending: the group of the first
    // has been looked at since.
    auto probe = ok_of(launch(host, "probe", "sleep 0.2 & exit 0")).get<pid_t>();
    ASSERT_TRUE(eventually([&] { return reaped_by(probe, host.pid()); }));
    ProcStat kept = proc_stat("/proc/" + std::to_string(leader) + "/stat");
    EXPECT_EQ(kept.state, 'Z');
    EXPECT_EQ(kept.ppid, host.pid());
    ASSERT_TRUE(alive(rest));
    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "two"}})), nullptr);
    EXPECT_FALSE(alive(rest));
    EXPECT_TRUE(eventually([&] { return reaped_by(leader, host.pid()); }));
    if (alive(rest)) ::kill(rest, SIGKILL);
    EXPECT_EQ(host.close_and_wait(), 0);
}

// A group in which each process starts the next and ends: no process of it
// lives long, but the group always runs. A look over /proc missed the one
// started while it was being read, took the group for ended and reaped its
// leader; a stop then signalled nothing and the group ran on for good.
TEST(AgentCommands, AGroupThatForksOnKeepsItsLeaderAndIsStopped) {
    TempHome home;
    HostProcess host({}, home.env());
    constexpr int kAgents = 20;
    std::vector<pid_t> leaders;
    for (int i = 0; i < kAgents; ++i)
        leaders.push_back(
            ok_of(launch(host, "chain-" + std::to_string(i), "f() { sleep 0.01; f & }; f & exit 0"))
                .get<pid_t>());
    // Each probe's leader is reaped after a look that took in every group.
    for (int i = 0; i < 5; ++i) {
        auto probe = ok_of(launch(host, "probe", "sleep 0.2 & exit 0")).get<pid_t>();
        ASSERT_TRUE(eventually([&] { return reaped_by(probe, host.pid()); }));
    }
    for (int i = 0; i < kAgents; ++i) {
        EXPECT_FALSE(reaped_by(leaders[i], host.pid())) << i;
        EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "chain-" + std::to_string(i)}})),
                  nullptr);
    }
    // Gone, zombies included (the system's init reaps those in its own time).
    auto group_gone = [](pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; };
    for (int i = 0; i < kAgents; ++i) {
        EXPECT_TRUE(eventually([&] { return group_gone(leaders[i]); }, std::chrono::seconds(30)))
            << i;
        if (!group_gone(leaders[i])) ::kill(-leaders[i], SIGKILL);
    }
    EXPECT_EQ(host.close_and_wait(), 0);
}

TEST(AgentCommands, ChildrenOutliveTheProgram) {
    TempHome home;
    json pid;
    {
        HostProcess host({}, home.env());
        pid = ok_of(launch(host, "survivor", "sleep 300"));
        EXPECT_EQ(host.close_and_wait(), 0);
    }
    EXPECT_TRUE(alive(pid.get<pid_t>()));
    ::kill(-pid.get<pid_t>(), SIGKILL);
}

}  // namespace
}  // namespace quorvik::test
