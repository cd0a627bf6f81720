// The local Python agent through the real test host: the Python check with the
// machine's python3 and fake interpreters, the install into a real venv with
// pip and the stand-in wheel, and the start, model set-up, stop and status
// against the stand-in agent (tests/peers/pelmo), checked from its record.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/http_proxy.hpp"
#include "peers/processes.hpp"
#include "platform/listeners.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvik::test {
namespace {

const fs::path kGolden = fs::path(__FILE__).parent_path().parent_path() / "golden" / "llm-config";
const std::string kWheelDir = PELMO_WHEEL_DIR;
const std::string kStandIn = PELMO_STANDIN_DIR;

// A PATH without this machine's own additions (pyenv's shims and the like),
// so that fake interpreters in `first` are the ones found.
std::string plain_path(const fs::path& first) {
    return first.string() + ":/usr/local/bin:/usr/bin:/bin";
}

std::string fake_program(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::create_directories(dir);
    auto path = write_file(dir / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

// What a program prints for "--version" and does otherwise.
std::string interpreter(const std::string& version_line, const std::string& rest = "exit 1") {
    return "if [ \"$1\" = --version ]; then " + version_line + "; exit 0; fi\n" + rest;
}
const std::string kAbsent = "exit 127";

std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                    std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// The stand-in as pip installs a console script in `dir`: the agent's
// command line names this file, as the real agent's names its venv's.
std::string standin_command(const fs::path& dir) {
    fs::create_directories(dir);
    std::string text = "#!/usr/bin/env python3\nimport sys\n";
    text += "sys.path.insert(0, '" + kStandIn + "')\n";
    text += "from pelmo.cli import main\nsys.exit(main())\n";
    auto path = write_file(dir / "pelmo", text);
    fs::permissions(path, fs::perms(0755));
    return path;
}

int mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A home folder for the agent, with the stand-in's record and control file
// beside it, and the cleanup of every agent the test started.
class PelmoHome : public TempHome {
  public:
    ~PelmoHome() {
        // Agents outlive their program by design; a failed test leaves none.
        for (const auto& e : record("start")) {
            pid_t pid = e["pid"].get<pid_t>();
            if (alive(pid) &&
                read_file("/proc/" + std::to_string(pid) + "/cmdline").find("pelmo") !=
                    std::string::npos)
                ::kill(pid, SIGKILL);
        }
    }

    fs::path agent_dir() const { return path() / ".quorvik" / "pelmo"; }
    fs::path config() const { return agent_dir() / "llm-config.json"; }
    fs::path record_file() const { return path() / "record.jsonl"; }
    fs::path control_file() const { return path() / "control.json"; }

    // The stand-in in the venv's place, run from its sources.
    void install_standin() const { standin_command(agent_dir() / "venv" / "bin"); }
    void write_config(const std::string& text) const { write_file(config(), text); }
    void control(const json& settings) const { write_file(control_file(), settings.dump()); }

    std::vector<std::pair<std::string, std::string>> env(
        std::vector<std::pair<std::string, std::string>> more = {}) const {
        auto e = TempHome::env();
        e.emplace_back("PELMO_FAKE_RECORD", record_file().string());
        e.emplace_back("PELMO_FAKE_CONTROL", control_file().string());
        e.emplace_back("PIP_DISABLE_PIP_VERSION_CHECK", "1");
        e.emplace_back("PIP_NO_INDEX", "1");
        for (auto& m : more) e.push_back(std::move(m));
        return e;
    }

    // The record's entries of one kind (all kinds for "").
    std::vector<json> record(const std::string& kind = "") const {
        std::vector<json> out;
        std::ifstream in(record_file());
        std::string line;
        while (std::getline(in, line)) {
            auto e = json::parse(line, nullptr, false);
            if (!e.is_discarded() && (kind.empty() || e["kind"] == kind)) out.push_back(e);
        }
        return out;
    }
    // "METHOD path" of every request but the readiness checks, in order.
    std::vector<json> setup_requests() const {
        std::vector<json> out;
        for (auto& r : record("request"))
            if (r["method"] != "GET") out.push_back(r);
        return out;
    }
};

json start(HostProcess& host, std::uint16_t port) {
    return host.call("start_local_pelmo", {{"port", port}}, 120s);
}

pid_t agent_pid(HostProcess& host) {
    for (const auto& a : ok_of(host.call("list_agents")))
        if (a["name"] == "local-pelmo") return a["pid"].get<pid_t>();
    return -1;
}

// ---------------------------------------------------------------------------
// The Python check

TEST(PelmoPrerequisites, TheMachinesOwnPython) {
    TempHome home;
    HostProcess host({}, home.env());
    json reply = host.call("check_pelmo_prerequisites", json::object(), 60s);
    json r = ok_of(reply);
    // The members in their order.
    std::string raw = reply["_raw"];
    auto at = [&](const char* key) { return raw.find(std::string("\"") + key + "\":"); };
    EXPECT_LT(at("python_installed"), at("python_version"));
    EXPECT_LT(at("python_version"), at("python_path"));
    EXPECT_LT(at("python_path"), at("pip_installed"));
    EXPECT_LT(at("pip_installed"), at("can_auto_install"));

    ASSERT_EQ(r["python_installed"], true) << r;
    EXPECT_EQ(r["python_version"].get<std::string>().rfind("3.", 0), 0u) << r;
    std::string path = r["python_path"];
    ASSERT_EQ(path.front(), '/') << r;
    bool pip = std::system(("'" + path + "' -m pip --version >/dev/null 2>&1").c_str()) == 0;
    EXPECT_EQ(r["pip_installed"], pip);
    EXPECT_EQ(r["can_auto_install"], false);
}

TEST(PelmoPrerequisites, FakeInterpreters) {
    struct Case {
        const char* what;
        std::string python, python3, pip3;
        bool installed;
        std::string version;
        const char* path;  // "" or the fake's name
        bool pip;
    } cases[] = {
        {"3.9 as python3 only", kAbsent, interpreter("echo 'Python 3.9.13'"), "exit 0", false,
         "3.9.13", "", true},
        {"3.10 as python", interpreter("echo 'Python 3.10.0'", "[ \"$1 $2\" = '-m pip' ]"), kAbsent,
         "exit 1", true, "3.10.0", "python", true},
        {"garbage", interpreter("echo garbage"), interpreter("echo garbage"), "exit 1", false,
         "garbage", "", false},
        {"no pip module", kAbsent, interpreter("echo 'Python 3.12.1'", "exit 1"), "exit 0", true,
         "3.12.1", "python3", false},
        {"old python only as python", interpreter("echo 'Python 3.9.2'"), kAbsent, "exit 1", false,
         "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        fs::path bin = home.path() / "fake-bin";
        fake_program(bin, "python", c.python);
        fake_program(bin, "python3", c.python3);
        fake_program(bin, "pip3", c.pip3);
        auto env = home.env();
        env.emplace_back("PATH", plain_path(bin));
        HostProcess host({}, env);
        json r = ok_of(host.call("check_pelmo_prerequisites", json::object(), 60s));
        EXPECT_EQ(r["python_installed"], c.installed);
        EXPECT_EQ(r["python_version"], c.version);
        EXPECT_EQ(r["python_path"], *c.path ? (bin / c.path).string() : "");
        EXPECT_EQ(r["pip_installed"], c.pip);
        EXPECT_EQ(r["can_auto_install"], false);
    }
}

TEST(PelmoPrerequisites, AnInterpreterThatHangsIsEndedAfterItsTime) {
    TempHome home;
    fs::path bin = home.path() / "fake-bin";
    fake_program(bin, "python", "echo $$ >> \"$0.pids\"; sleep 600 & echo $! >> \"$0.pids\"; wait");
    fake_program(bin, "python3", interpreter("echo 'Python 3.11.4'", "[ \"$1 $2\" = '-m pip' ]"));
    auto env = home.env();
    env.emplace_back("PATH", plain_path(bin));
    HostProcess host({}, env);
    json r = ok_of(host.call("check_pelmo_prerequisites", json::object(), 60s));
    EXPECT_EQ(r["python_installed"], true);
    EXPECT_EQ(r["python_version"], "3.11.4");
    EXPECT_EQ(r["python_path"], (bin / "python3").string());
    EXPECT_EQ(r["pip_installed"], true);
    std::ifstream pids(bin / "python.pids");
    pid_t pid;
    int seen = 0;
    while (pids >> pid) {
        ++seen;
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
    }
    EXPECT_EQ(seen, 2);
}

TEST(PelmoPrerequisites, InstallingPythonIsTheUsersJob) {
    TempHome home;
    HostProcess host({}, home.env());
    EXPECT_EQ(err_of(host.call("install_python_for_pelmo")),
              "Please install Python 3.10+ from python.org and restart ZALTO");
    EXPECT_TRUE(entries(home.path()).empty());
}

// ---------------------------------------------------------------------------
// The install

json install(HostProcess& host, json args) {
    if (!args.contains("apiKey")) args["apiKey"] = "sk-test";
    if (!args.contains("model")) args["model"] = "";
    return host.call("install_pelmo", args, 300s);
}

TEST(PelmoInstall, RealVenvAndPipWriteTheGoldenFilesAndTheAgentStarts) {
    PelmoHome home;
    HostProcess host({}, home.env({{"PIP_FIND_LINKS", kWheelDir}}));
    EXPECT_EQ(ok_of(host.call("check_local_pelmo_installed")), false);

    struct Case {
        const char* golden;
        json args;
    } cases[] = {
        {"anthropic-without-base-url.json",
         {{"provider", "anthropic"}, {"apiKey", "sk-ant-test-key"}}},
        {"empty-base-url.json",
         {{"provider", "openai"},
          {"apiKey", "sk-openai"},
          {"model", "gpt-4.1"},
          {"port", 9000},
          {"baseUrl", ""}}},
        {"default-port.json", {{"provider", "qwen"}, {"apiKey", ""}, {"port", nullptr}}},
        {"escapes-and-own-provider.json",
         {{"provider", "ollama"},
          {"apiKey", "k\"\xC3\xA9\\\n\xE2\x9C\x93"},
          {"model", " "},
          {"port", 65535},
          {"baseUrl", "http://127.0.0.1:11434/v1"}}},
    };
    const std::string venv = (home.agent_dir() / "venv").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        json reply = install(host, c.args);
        EXPECT_EQ(reply["_raw"].get<std::string>(),
                  R"({"id":)" + std::to_string(reply["id"].get<int>()) +
                      R"(,"ok":{"success":true,"config_dir":")" + home.agent_dir().string() +
                      R"(","error":""}})");
        EXPECT_EQ(read_file(home.config()), read_file(kGolden / c.golden));
    }
    EXPECT_EQ(mode_of(home.config()), 0600);
    EXPECT_EQ(mode_of(home.agent_dir()), 0700);
    EXPECT_EQ(entries(home.agent_dir()), (std::set<std::string>{"llm-config.json", "venv"}));
    EXPECT_TRUE(fs::is_regular_file(home.agent_dir() / "venv" / "bin" / "pelmo"));
    EXPECT_EQ(ok_of(host.call("check_local_pelmo_installed")), true);

    // Every install ran every step, the venv over the existing one included.
    eventually([&] { return lines_with(host.log_lines(), "[Pelmo Install] ").size() >= 24; });
    auto logs = lines_with(host.log_lines(), "[Pelmo Install] ");
    ASSERT_EQ(logs.size(), 4u * 6);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logs[i * 6].rfind("[Pelmo Install] Using Python 3.", 0), 0u) << logs[i * 6];
        EXPECT_EQ(logs[i * 6 + 1], "[Pelmo Install] Creating venv at " + venv);
        EXPECT_EQ(logs[i * 6 + 2], "[Pelmo Install] Installing pelmo package via pip...");
        EXPECT_EQ(logs[i * 6 + 3], "[Pelmo Install] pelmo package installed successfully");
        EXPECT_EQ(logs[i * 6 + 4], "[Pelmo Install] Running pelmo init --defaults...");
        EXPECT_EQ(logs[i * 6 + 5], "[Pelmo Install] pelmo init completed");
    }
    EXPECT_EQ(home.record("init").size(), 4u);
    EXPECT_TRUE(fs::exists(home.path() / ".pelmo" / "config.json"));

    // The installed agent, from the last file: its own provider and address.
    std::uint16_t port = closed_port();
    EXPECT_EQ(ok_of(start(host, port)), "started");
    auto requests = home.setup_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/models/ollama/config");
    EXPECT_EQ(requests[0]["body"], (json{{"api_key", "k\"\xC3\xA9\\\n\xE2\x9C\x93"},
                                         {"base_url", "http://127.0.0.1:11434/v1"}}));
    EXPECT_EQ(requests[1]["body"], (json{{"model_id", " "}, {"provider_id", "ollama"}}));
    auto started = home.record("start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["argv"],
              (json{"app", "--host", "127.0.0.1", "--port", std::to_string(port)}));
    pid_t agent = started[0]["pid"].get<pid_t>();

    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", port}})), nullptr);
    EXPECT_FALSE(alive(agent));
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", port}})),
              (json{{"running", false}, {"pid", nullptr}, {"port", port}}));
}

TEST(PelmoInstall, WithoutThePackagePipFailsAndNothingIsRolledBack) {
    PelmoHome home;
    HostProcess host({}, home.env());
    json r = ok_of(install(host, {{"provider", "deepseek"}}));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["config_dir"], "");
    std::string error = r["error"];
    EXPECT_EQ(error.rfind("pip install pelmo failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("No matching distribution found for pelmo"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(home.agent_dir() / "venv" / "bin" / "pip"));
    EXPECT_FALSE(fs::exists(home.config()));
    EXPECT_EQ(ok_of(host.call("check_local_pelmo_installed")), false);
    EXPECT_EQ(err_of(start(host, closed_port())), "Pelmo not installed. Run install first.");
}

TEST(PelmoInstall, AHalfMadeVenvIsMadeAfreshAndAFailedInitOnlyWarns) {
    PelmoHome home;
    // Left by an interpreter that is gone: "-m venv" over it fails every time.
    fs::path bin = home.agent_dir() / "venv" / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/nonexistent/python3", bin / "python3");
    fs::create_symlink("python3", bin / "python");
    write_file(home.agent_dir() / "venv" / "pyvenv.cfg", "home = /nonexistent\n");
    HostProcess host({}, home.env({{"PIP_FIND_LINKS", kWheelDir}, {"PELMO_FAKE_INIT", "fail"}}));
    json r = ok_of(install(host, {{"provider", "deepseek"}, {"model", "deepseek-reasoner"}}));
    EXPECT_EQ(r["success"], true) << r;
    host.wait_for_log("[Pelmo Install] pelmo init warning: ");
    auto logs = host.log_lines();
    EXPECT_EQ(lines_with(logs, "[Pelmo Install] Recreating the broken venv at " +
                                   (home.agent_dir() / "venv").string())
                  .size(),
              1u);
    EXPECT_EQ(lines_with(logs,
                         "[Pelmo Install] pelmo init warning: pelmo init: failed (told to "
                         "by PELMO_FAKE_INIT)")
                  .size(),
              1u);
    EXPECT_TRUE(lines_with(logs, "[Pelmo Install] pelmo init completed").empty());
    EXPECT_EQ(json::parse(read_file(home.config()))["model"], "deepseek-reasoner");
    EXPECT_EQ(ok_of(host.call("check_local_pelmo_installed")), true);
}

TEST(PelmoInstall, AVenvThatCannotBeMadeAfreshLeavesTheWorkingOneInPlace) {
    // The fake interpreter's "-m venv DIR" runs `venv`, with DIR in $3.
    struct Case {
        const char* what;
        std::string venv;
        bool kept;  // the earlier venv is there afterwards
        json result;
    } cases[] = {
        {"no venv module at all",
         "echo 'ensurepip is not available' >&2; exit 1",
         true,
         {{"success", false},
          {"config_dir", ""},
          {"error", "Failed to create Python venv: ensurepip is not available\n"}}},
        {"a renewal that fails, a fresh venv that works",
         "if [ -e \"$3/pyvenv.cfg\" ]; then echo 'cannot renew' >&2; exit 1; fi\n"
         "mkdir -p \"$3/bin\"; : > \"$3/pyvenv.cfg\"\n"
         "printf '#!/bin/sh\\nexit 0\\n' > \"$3/bin/pip\"; chmod +x \"$3/bin/pip\"",
         false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PelmoHome home;
        // A working install: its venv, its agent command and what pip put there.
        home.install_standin();
        const fs::path venv = home.agent_dir() / "venv";
        write_file(venv / "pyvenv.cfg", "home = /usr/bin\n");
        write_file(venv / "lib" / "site-packages" / "pelmo.pth", "installed\n");
        fs::path bin = home.path() / "fake-bin";
        fake_program(bin, "python", kAbsent);
        fake_program(bin, "python3", interpreter("echo 'Python 3.11.4'", c.venv));
        auto env = home.env();
        env.emplace_back("PATH", plain_path(bin));
        HostProcess host({}, env);
        json r = ok_of(install(host, {{"provider", "deepseek"}}));
        if (!c.result.is_null())
            EXPECT_EQ(r, c.result);
        else
            EXPECT_EQ(r["success"], true) << r;
        EXPECT_EQ(fs::exists(venv / "lib" / "site-packages" / "pelmo.pth"), c.kept);
        EXPECT_EQ(fs::exists(venv / "bin" / "pelmo"), c.kept);
        EXPECT_EQ(ok_of(host.call("check_local_pelmo_installed")), c.kept);
        // Nothing is left beside it.
        std::set<std::string> left = entries(home.agent_dir());
        left.erase("llm-config.json");
        EXPECT_EQ(left, (std::set<std::string>{"venv"}));
    }
}

TEST(PelmoInstall, StepsWithFakePrograms) {
    // A fake interpreter whose "-m venv DIR" runs `venv`, with DIR in $3.
    struct Case {
        const char* what;
        std::string venv;
        std::string error;  // the call's error
        json result;        // or its result
        const char* log;    // a line it logs
    } cases[] = {
        {"venv fails",
         "echo 'no ensurepip' >&2; echo second >&2; exit 1",
         "",
         {{"success", false},
          {"config_dir", ""},
          {"error", "Failed to create Python venv: no ensurepip\nsecond\n"}},
         nullptr},
        {"no pip in the venv", "mkdir -p \"$3/bin\"", "Failed to run pip: program not found",
         nullptr, nullptr},
        {"pip fails",
         "mkdir -p \"$3/bin\"; printf '#!/bin/sh\\necho nope >&2; exit 2\\n' > "
         "\"$3/bin/pip\"; chmod +x \"$3/bin/pip\"",
         "",
         {{"success", false}, {"config_dir", ""}, {"error", "pip install pelmo failed: nope\n"}},
         nullptr},
        {"no pelmo program",
         "mkdir -p \"$3/bin\"; printf '#!/bin/sh\\nexit 0\\n' > "
         "\"$3/bin/pip\"; chmod +x \"$3/bin/pip\"",
         "", nullptr, "[Pelmo Install] pelmo init skipped: program not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PelmoHome home;
        fs::path bin = home.path() / "fake-bin";
        fake_program(bin, "python", kAbsent);
        fake_program(bin, "python3", interpreter("echo 'Python 3.11.4'", c.venv));
        auto env = home.env();
        env.emplace_back("PATH", plain_path(bin));
        HostProcess host({}, env);
        json reply = install(host, {{"provider", "zhipu"}});
        if (!c.error.empty()) {
            EXPECT_EQ(err_of(reply), c.error);
        } else if (!c.result.is_null()) {
            EXPECT_EQ(ok_of(reply), c.result);
        } else {
            EXPECT_EQ(ok_of(reply)["success"], true);
            EXPECT_EQ(json::parse(read_file(home.config()))["base_url"],
                      "https://open.bigmodel.cn/api/paas/v4");
        }
        if (c.log) {
            host.wait_for_log(c.log);
            EXPECT_EQ(lines_with(host.log_lines(), c.log).size(), 1u);
        }
        // The log has its own stream: it may trail the answer.
        const std::string using_python =
            "[Pelmo Install] Using Python 3.11.4 at " + (bin / "python3").string();
        host.wait_for_log(using_python);
        EXPECT_EQ(lines_with(host.log_lines(), using_python).size(), 1u);
    }
}

TEST(PelmoInstall, RefusedBeforeAnythingIsMade) {
    struct Case {
        const char* what;
        json args;
        bool python;
        std::string error;
        json result;
    } cases[] = {
        {"no Python 3.10",
         {{"provider", "deepseek"}},
         false,
         "",
         {{"success", false},
          {"config_dir", ""},
          {"error", "Python 3.10+ not found. Please install it first."}}},
        // Its key would otherwise go to DeepSeek's address.
        {"unknown provider without an address",
         {{"provider", "mistral"}},
         true,
         "Unknown LLM provider: mistral (give baseUrl, its API address)",
         nullptr},
        {"missing model",
         {{"provider", "deepseek"}, {"model", nullptr}},
         true,
         "invalid args `model` for command `install_pelmo`",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        fs::path bin = home.path() / "fake-bin";
        fake_program(bin, "python", kAbsent);
        fake_program(bin, "python3",
                     c.python ? interpreter("echo 'Python 3.11.4'", "exit 0")
                              : interpreter("echo 'Python 3.9.0'"));
        auto env = home.env();
        env.emplace_back("PATH", plain_path(bin));
        HostProcess host({}, env);
        json reply = install(host, c.args);
        if (c.error.empty()) {
            EXPECT_EQ(ok_of(reply), c.result);
        } else {
            EXPECT_EQ(err_of(reply).rfind(c.error, 0), 0u) << err_of(reply);
        }
        EXPECT_FALSE(fs::exists(home.path() / ".quorvik"));
    }
}

// A home folder nobody may write to: a read-only mount where the tests run as
// root (for whom permission bits do not count), else a folder without write
// permission.
class ReadOnlyHome {
  public:
    explicit ReadOnlyHome(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        if (::getuid() != 0) {
            fs::permissions(dir_, fs::perms(0555));
            ok_ = true;
        } else {
            mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
            ok_ = mounted_;
        }
    }
    ~ReadOnlyHome() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::permissions(dir_, fs::perms(0755), ec);
    }
    bool ok() const { return ok_; }

  private:
    fs::path dir_;
    bool mounted_ = false;
    bool ok_ = false;
};

TEST(PelmoInstall, AReadOnlyHome) {
    TempHome base;
    fs::path home = base.path() / "home";
    ReadOnlyHome readonly(home);
    if (!readonly.ok()) GTEST_SKIP() << "no read-only folder can be made here";
    HostProcess host({},
                     {{"HOME", home.string()}, {"XDG_CONFIG_HOME", home.string() + "/.config"}});
    std::string error = err_of(install(host, {{"provider", "deepseek"}}));
    EXPECT_TRUE(error == "Failed to create config dir: Read-only file system (os error 30)" ||
                error == "Failed to create config dir: Permission denied (os error 13)")
        << error;
    EXPECT_EQ(ok_of(host.call("check_local_pelmo_installed")), false);
    EXPECT_EQ(err_of(start(host, closed_port())), "Pelmo not installed. Run install first.");
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
}

// ---------------------------------------------------------------------------
// The start and the model set-up

TEST(PelmoStart, StartsSetsTheModelUpAndAnswersStatusAndStop) {
    PelmoHome home;
    home.install_standin();
    home.write_config(
        R"({"api_key":"sk-live","base_url":"","model":"deepseek-chat","port":1,"provider":"deepseek"})");
    // Slow to listen, so that a second start comes while the first waits.
    home.control({{"listen_delay_ms", 1500}});
    HostProcess host({}, home.env());
    std::uint16_t port = closed_port();

    int first = host.send("start_local_pelmo", {{"port", port}});
    ASSERT_TRUE(eventually([&] { return agent_pid(host) > 0; }));
    pid_t shell = agent_pid(host);
    EXPECT_EQ(ok_of(start(host, closed_port())), "already_running");
    // Running by the registry, with the registry's pid, before anything listens.
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", port}})),
              (json{{"running", true}, {"pid", shell}, {"port", port}}));
    auto reply = host.wait_reply(first, 120s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ok_of(*reply), "started");

    auto started = home.record("start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["argv"],
              (json{"app", "--host", "127.0.0.1", "--port", std::to_string(port)}));
    pid_t agent = started[0]["pid"].get<pid_t>();
    EXPECT_TRUE(is_same_or_descendant(agent, shell));

    auto requests = home.setup_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[0]["path"], "/api/models/deepseek/config");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["body"], (json{{"api_key", "sk-live"}}));
    EXPECT_EQ(requests[1]["method"], "PUT");
    EXPECT_EQ(requests[1]["path"], "/api/models/active");
    EXPECT_EQ(requests[1]["body"],
              (json{{"model_id", "deepseek-chat"}, {"provider_id", "deepseek"}}));
    // Readiness first: the set-up came after the first healthy answer.
    auto all = home.record("request");
    auto first_setup =
        std::find_if(all.begin(), all.end(), [](const json& r) { return r["method"] != "GET"; });
    ASSERT_NE(first_setup, all.begin());
    EXPECT_EQ((first_setup - 1)->at("status"), 200);

    host.wait_for_log("[Pelmo LLM] Active model set to");
    auto logs = host.log_lines();
    std::vector<std::string> ours;
    for (const auto& l : logs)
        if (l.rfind("[Pelmo LLM] ", 0) == 0 || l.rfind("[Commands] Real Pelmo", 0) == 0)
            ours.push_back(l);
    EXPECT_EQ(ours, (std::vector<std::string>{
                        "[Commands] Real Pelmo started on port " + std::to_string(port),
                        "[Pelmo LLM] Provider 'deepseek' configured",
                        "[Pelmo LLM] Active model set to deepseek:deepseek-chat"}));

    EXPECT_EQ(ok_of(start(host, port)), "already_running");
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", port}})),
              (json{{"running", true}, {"pid", shell}, {"port", port}}));
    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", port}})), nullptr);
    EXPECT_FALSE(alive(agent));
    EXPECT_FALSE(alive(shell));
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    json status = host.call("get_local_pelmo_status", {{"port", port}});
    EXPECT_EQ(status["_raw"].get<std::string>(),
              R"({"id":)" + std::to_string(status["id"].get<int>()) +
                  R"(,"ok":{"running":false,"pid":null,"port":)" + std::to_string(port) + "}}");
}

TEST(PelmoStart, ARefusedProviderTakesTheCustomProviderPath) {
    PelmoHome home;
    home.install_standin();
    home.write_config(R"({"api_key":"sk-q","base_url":"https://dash.example/v1","model":"qwen-max",
                          "provider":"qwen"})");
    home.control(
        {{"status", {{"PUT /api/models/*/config", 404}, {"PUT /api/models/active", 500}}}});
    HostProcess host({}, home.env());
    std::uint16_t port = closed_port();
    EXPECT_EQ(ok_of(start(host, port)), "started");
    host.wait_for_log("[Pelmo LLM] Set active model returned");
    auto requests = home.setup_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/api/models/dashscope/config");
    EXPECT_EQ(requests[0]["body"],
              (json{{"api_key", "sk-q"}, {"base_url", "https://dash.example/v1"}}));
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["path"], "/api/models/custom-providers");
    EXPECT_EQ(requests[1]["body"], (json{{"api_key", "sk-q"},
                                         {"base_url", "https://dash.example/v1"},
                                         {"id", "quorvik-custom"},
                                         {"name", "ZALTO (qwen)"}}));
    EXPECT_EQ(requests[2]["path"], "/api/models/active");
    EXPECT_EQ(requests[2]["body"], (json{{"model_id", "qwen-max"}, {"provider_id", "dashscope"}}));
    EXPECT_EQ(lines_with(host.log_lines(), "[Pelmo LLM] "),
              (std::vector<std::string>{
                  "[Pelmo LLM] Provider config returned 404 Not Found, trying custom provider",
                  "[Pelmo LLM] Set active model returned 500 Internal Server Error"}));
    ok_of(host.call("stop_local_pelmo", {{"port", port}}));
}

TEST(PelmoStart, TheUsersProxyGetsNoneOfTheAgentsRequests) {
    LoggingProxy proxy;
    PelmoHome home;
    home.install_standin();
    home.write_config(R"({"api_key":"sk-secret","provider":"openai","model":"gpt-4o"})");
    HostProcess host({}, home.env({{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}}));
    std::uint16_t port = closed_port();
    EXPECT_EQ(ok_of(start(host, port)), "started");
    EXPECT_TRUE(host.wait_for_log("[Pelmo LLM] Active model set to openai:gpt-4o"));
    // Readiness and set-up went to the agent itself.
    EXPECT_EQ(home.setup_requests().size(), 2u);
    for (const auto& r : proxy.requests()) ADD_FAILURE() << r.method << " " << r.target;
    ok_of(host.call("stop_local_pelmo", {{"port", port}}));
}

TEST(PelmoStart, SetupRequestsWithoutAnAnswerAreOnlyLogged) {
    PelmoHome home;
    home.install_standin();
    home.write_config(R"({"api_key":"sk","provider":"openai","model":"gpt-4o"})");
    home.control({{"status", {{"PUT /api/models/*", "hang"}}}});
    HostProcess host({}, home.env());
    std::uint16_t port = closed_port();
    EXPECT_EQ(ok_of(start(host, port)), "started");
    host.wait_for_log("[Pelmo LLM] Failed to set active model: ");
    auto logs = lines_with(host.log_lines(), "[Pelmo LLM] ");
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].rfind("[Pelmo LLM] Failed to configure provider: ", 0), 0u) << logs[0];
    EXPECT_EQ(logs[1].rfind("[Pelmo LLM] Failed to set active model: ", 0), 0u) << logs[1];
    EXPECT_EQ(home.setup_requests().size(), 2u);
    ok_of(host.call("stop_local_pelmo", {{"port", port}}));
}

TEST(PelmoStart, TheSettingsFileAsFound) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::vector<std::string> lines;  // "[Pelmo LLM] " lines
        std::vector<json> bodies;        // of the set-up requests
    } cases[] = {
        {"missing", std::nullopt, {}, {}},
        {"not JSON", "{\"api_key\": \"sk\",", {}, {}},
        {"not UTF-8", "{\"api_key\": \"sk\xFF\"}", {}, {}},
        {"empty key",
         R"({"api_key":"","provider":"openai"})",
         {"[Pelmo LLM] No API key provided, skipping LLM configuration"},
         {}},
        {"members of the wrong type",
         R"({"api_key":"sk","provider":7,"model":null,"port":"x"})",
         {"[Pelmo LLM] Provider 'deepseek' configured",
          "[Pelmo LLM] Active model set to deepseek:deepseek-chat"},
         {{{"api_key", "sk"}}, {{"model_id", "deepseek-chat"}, {"provider_id", "deepseek"}}}},
        {"no object",
         "[\"sk\"]",
         {"[Pelmo LLM] No API key provided, skipping LLM configuration"},
         {}},
    };
    PelmoHome home;
    home.install_standin();
    HostProcess host({}, home.env());
    std::size_t seen_lines = 0, seen_requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home.config());
        if (c.file) home.write_config(*c.file);
        std::uint16_t port = closed_port();
        EXPECT_EQ(ok_of(start(host, port)), "started");
        // The log comes on its own stream: it may trail the answer.
        std::vector<std::string> lines;
        eventually([&] {
            lines = lines_with(host.log_lines(), "[Pelmo LLM] ");
            return lines.size() >= seen_lines + c.lines.size();
        });
        EXPECT_EQ(std::vector<std::string>(lines.begin() + seen_lines, lines.end()), c.lines);
        seen_lines = lines.size();
        auto requests = home.setup_requests();
        std::vector<json> bodies;
        for (auto i = seen_requests; i < requests.size(); ++i)
            bodies.push_back(requests[i]["body"]);
        EXPECT_EQ(bodies, c.bodies);
        seen_requests = requests.size();
        ok_of(host.call("stop_local_pelmo", {{"port", port}}));
    }
}

TEST(PelmoStart, ReadinessOnTheSecondAddressAndAfterSomeAttempts) {
    PelmoHome home;
    home.install_standin();
    HostProcess host({}, home.env());
    // The second agent is unhealthy until the test has seen a whole attempt
    // refused; then it turns healthy.
    for (const json& control : {json{{"health", "version_404"}}, json{{"health", "down"}}}) {
        SCOPED_TRACE(control.dump());
        std::vector<std::string> checks;
        // An agent that begins to listen between the two checks of one
        // attempt is seen only by the second: that start shows nothing of the
        // first address, and is tried again.
        for (int start = 0; start < 5; ++start) {
            home.control(control);
            fs::remove(home.record_file());
            std::uint16_t port = closed_port();
            int id = host.send("start_local_pelmo", {{"port", port}});
            if (control["health"] == "down") {
                EXPECT_TRUE(eventually(
                    [&] {
                        auto refused = home.record("request");
                        return refused.size() >= 2 && refused[1]["path"] == "/";
                    },
                    120s))
                    << "no refused attempt on both addresses";
                home.control(json::object());
            }
            auto reply = host.wait_reply(id, 120s);
            ASSERT_TRUE(reply) << "the start did not answer";
            EXPECT_EQ(ok_of(*reply), "started");
            checks.clear();
            for (const auto& r : home.record("request"))
                checks.push_back(r["path"].get<std::string>() + " " +
                                 std::to_string(r["status"].get<int>()));
            ok_of(host.call("stop_local_pelmo", {{"port", port}}));
            if (checks != std::vector<std::string>{"/ 200"}) break;
        }
        if (control["health"] == "version_404") {
            // Unhealthy first address, healthy second, in the same attempt.
            EXPECT_EQ(checks, (std::vector<std::string>{"/api/version 404", "/ 200"}));
        } else {
            ASSERT_GE(checks.size(), 3u);
            EXPECT_EQ(checks[0], "/api/version 503");
            EXPECT_EQ(checks[1], "/ 503");
            EXPECT_EQ(checks.back(), "/api/version 200");
        }
    }
}

TEST(PelmoStart, AnAgentThatExitsAtOnce) {
    PelmoHome home;
    home.install_standin();
    home.control({{"exit_at_start", 3}});
    HostProcess host({}, home.env());
    std::uint16_t port = closed_port();
    // Sixty attempts of a second each: the agent's state is not looked at meanwhile.
    std::string error = err_of(start(host, port));
    EXPECT_EQ(error.rfind("Pelmo process exited (exit code 3) before becoming ready.\nLogs:\n", 0),
              0u)
        << error;
    EXPECT_NE(error.find("[stdout] pelmo: starting on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(error.find("[stderr] pelmo: exiting at once with code 3"), std::string::npos);
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    for (const auto& e : home.record("start")) EXPECT_FALSE(alive(e["pid"].get<pid_t>()));
}

TEST(PelmoStart, AnAgentThatNeverAnswersHealthy) {
    PelmoHome home;
    home.install_standin();
    home.control({{"health", "down"}});
    home.write_config(R"({"api_key":"sk"})");
    HostProcess host({}, home.env());
    std::uint16_t port = closed_port();
    EXPECT_EQ(ok_of(start(host, port)), "started_no_health");
    // The line carries the last 20 captured lines after its own text.
    const std::string failed = "[Commands] Pelmo started but health check failed. Logs:";
    std::vector<std::string> logs;
    auto line = logs.end();
    // The line and the twenty after it may come in more than one read.
    eventually(
        [&] {
            logs = host.log_lines();
            line = std::find(logs.begin(), logs.end(), failed);
            return line != logs.end() && logs.end() - line >= 21;
        },
        60s);
    ASSERT_NE(line, logs.end());
    ASSERT_GE(logs.end() - line, 21);
    for (auto l = line + 1; l != line + 21; ++l)
        EXPECT_TRUE(l->rfind("[stderr] ", 0) == 0 || l->rfind("[stdout] ", 0) == 0) << *l;
    EXPECT_TRUE(home.setup_requests().empty());
    auto started = home.record("start");
    ASSERT_EQ(started.size(), 1u);
    pid_t agent = started[0]["pid"].get<pid_t>();
    EXPECT_TRUE(alive(agent));
    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", port}})), nullptr);
    EXPECT_FALSE(alive(agent));
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
}

TEST(PelmoStart, AnotherProgramOnThePortGetsNoKey) {
    HttpTestServer other([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    PelmoHome home;
    home.install_standin();
    home.write_config(R"({"api_key":"sk-secret","provider":"openai"})");
    HostProcess host({}, home.env());
    EXPECT_EQ(err_of(start(host, other.port())),
              "Port " + std::to_string(other.port()) +
                  " is taken by another program; Pelmo cannot use it");
    for (const auto& r : other.requests()) {
        EXPECT_EQ(r.method, "GET") << r.target;
        EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
    }
    EXPECT_TRUE(lines_with(host.log_lines(), "[Pelmo LLM]").empty());
    EXPECT_TRUE(lines_with(host.log_lines(), "[Commands] Real Pelmo").empty());
    // Our agent could not listen there; it is not left behind.
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    for (const auto& e : home.record("start"))
        EXPECT_TRUE(eventually([&] { return !alive(e["pid"].get<pid_t>()); }));
}

TEST(PelmoStart, TheAgentOfAnEarlierRunGivesWayToTheNewStart) {
    PelmoHome home;
    home.install_standin();
    home.write_config(R"({"api_key":"sk-live","provider":"openai","model":"gpt-4o"})");
    std::uint16_t port = closed_port();
    {
        HostProcess first({}, home.env());
        EXPECT_EQ(ok_of(start(first, port)), "started");
        EXPECT_EQ(first.close_and_wait(), 0);
    }
    auto started = home.record("start");
    ASSERT_EQ(started.size(), 1u);
    pid_t earlier = started[0]["pid"].get<pid_t>();
    ASSERT_TRUE(alive(earlier)) << "the agent did not outlive its program";

    // The program starts again, and so does its agent on the same port.
    HostProcess host({}, home.env());
    EXPECT_EQ(ok_of(start(host, port)), "started");
    EXPECT_TRUE(eventually([&] { return !alive(earlier); })) << "the earlier agent still runs";
    started = home.record("start");
    ASSERT_EQ(started.size(), 2u);
    pid_t agent = started[1]["pid"].get<pid_t>();
    EXPECT_TRUE(alive(agent));
    EXPECT_TRUE(is_same_or_descendant(agent, agent_pid(host)));
    // The new one got the model set-up.
    EXPECT_TRUE(host.wait_for_log("[Pelmo LLM] Active model set to openai:gpt-4o"));
    auto requests = home.setup_requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2]["pid"], agent);
    EXPECT_EQ(requests[3]["pid"], agent);
    ok_of(host.call("stop_local_pelmo", {{"port", port}}));
    EXPECT_FALSE(alive(agent));
}

TEST(PelmoStart, APelmoTheUserRunsFromTheirOwnVenvIsLeftAloneAndRefused) {
    PelmoHome home;
    home.install_standin();
    home.write_config(R"({"api_key":"sk-secret","provider":"openai"})");
    std::uint16_t port = closed_port();
    std::string theirs = standin_command(home.path() / "projects" / "mine" / ".venv" / "bin");
    SpawnedProgram by_hand({theirs, "app", "--host", "127.0.0.1", "--port", std::to_string(port)},
                           "INFO:     pelmo ");
    ASSERT_TRUE(by_hand.announced());

    HostProcess host({}, home.env());
    EXPECT_EQ(err_of(start(host, port)),
              "Port " + std::to_string(port) + " is taken by another program; Pelmo cannot use it");
    EXPECT_TRUE(alive(by_hand.pid()));
    EXPECT_TRUE(lines_with(host.log_lines(), "[Pelmo LLM]").empty());
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    // The program's own agent found the port taken and is gone (on a busy
    // machine it may be ended before it got as far as recording its start).
    for (const auto& started : home.record("start")) {
        if (started["pid"].get<pid_t>() != by_hand.pid()) {
            EXPECT_TRUE(eventually([&] { return !alive(started["pid"].get<pid_t>()); }));
        }
    }

    // Nor does a stop end it.
    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", port}})), nullptr);
    EXPECT_TRUE(host.wait_for_log("[Commands] Port " + std::to_string(port) +
                                  " is held by another program (pid " +
                                  std::to_string(by_hand.pid())));
    EXPECT_TRUE(alive(by_hand.pid()));
}

TEST(PelmoStart, NotInstalled) {
    PelmoHome home;
    home.write_config(R"({"api_key":"sk"})");
    HostProcess host({}, home.env());
    EXPECT_EQ(err_of(start(host, closed_port())), "Pelmo not installed. Run install first.");
    EXPECT_EQ(err_of(host.call("start_local_pelmo", {{"port", 70000}}))
                  .rfind("invalid args `port` for command `start_local_pelmo`", 0),
              0u);
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
}

// ---------------------------------------------------------------------------
// Stop and status by the port

TEST(PelmoStop, AnAgentLeftFromAnEarlierRunIsFoundAndEndedByItsPort) {
    PelmoHome home;
    home.install_standin();
    std::uint16_t port = closed_port();
    {
        HostProcess first({}, home.env());
        EXPECT_EQ(ok_of(start(first, port)), "started");
        EXPECT_EQ(first.close_and_wait(), 0);
    }
    auto started = home.record("start");
    ASSERT_EQ(started.size(), 1u);
    pid_t agent = started[0]["pid"].get<pid_t>();
    ASSERT_TRUE(alive(agent));

    HostProcess host({}, home.env());
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", port}})),
              (json{{"running", true}, {"pid", agent}, {"port", port}}));
    // The port is matched exactly: its first digits are another port.
    std::uint16_t prefix = port / 10;
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", prefix}}))["pid"], nullptr);
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", 0}})),
              (json{{"running", false}, {"pid", nullptr}, {"port", 0}}));
    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", prefix}})), nullptr);
    EXPECT_TRUE(alive(agent));

    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", port}})), nullptr);
    EXPECT_TRUE(eventually([&] { return !alive(agent); }));
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", port}})),
              (json{{"running", false}, {"pid", nullptr}, {"port", port}}));
}

// A listening IPv6 socket of this process on `port`, or -1 when another
// program has one there. The status names one listener of a port, whatever
// its address: a test run beside this one (a browser, a web view) may listen
// on the same number over IPv6.
int listen_six(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PelmoStop, AnotherProgramOnThePortKeepsRunning) {
    std::unique_ptr<HttpTestServer> server;
    int six = -1;
    for (int tries = 0; tries < 20 && six < 0; ++tries) {
        server = std::make_unique<HttpTestServer>(
            [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "ok"); });
        six = listen_six(server->port());
    }
    ASSERT_GE(six, 0) << "no port free over both IPv4 and IPv6";
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } close_six{six};
    HttpTestServer& other = *server;
    TempHome home;
    HostProcess host({}, home.env());
    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", other.port()}})), nullptr);
    EXPECT_TRUE(host.wait_for_log("[Commands] Port " + std::to_string(other.port()) +
                                  " is held by another program (pid " +
                                  std::to_string(::getpid())));
    HttpRequest request;
    request.url = other.base_url() + "/";
    auto answer = http_request_blocking(std::move(request));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Status tells of whatever listens there.
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", other.port()}})),
              (json{{"running", true}, {"pid", ::getpid()}, {"port", other.port()}}));
    // Nothing asked about the default port's agent: a stop with no agent anywhere is null.
    EXPECT_EQ(ok_of(host.call("stop_local_pelmo", {{"port", closed_port()}})), nullptr);
}

}  // namespace
}  // namespace quorvik::test
