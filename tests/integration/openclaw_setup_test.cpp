// The OpenClaw commands through the real test host, with stand-in node, npm and
// openclaw programs on its PATH (real git and python3): the installation's
// steps, files and refusals, the provider switch on broken files, the installed
// check, the prerequisites, the upgrade, and the gateway's start, status and
// stop against stand-in gateways that serve, die or never answer. The real
// OpenClaw runs in tests/openclaw/.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/http_proxy.hpp"
#include "peers/processes.hpp"
#include "platform/listeners.hpp"
#include "support/openclaw_golden.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <regex>

namespace quorvik::test {
namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void write_script(const fs::path& p, const std::string& text) {
    write_file(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// A folder of stand-in programs, first on the host's PATH. Each program
// appends "{name} {args}|prefix={npm_config_prefix}" to calls.log.
class FakeTools {
  public:
    // The folder sits inside the temporary home, so it goes away with it. create_directories does
    // not fail when the folder already exists.
    explicit FakeTools(const TempHome& home) : dir_(home.path() / "fakebin") {
        fs::create_directories(dir_);
    }

    // A program that prints `out` on standard output and `err` on standard
    // error, then exits with `code`.
    void tool(const std::string& name, const std::string& out, int code = 0,
              const std::string& err = "") const {
        // The output and error texts go into side files that the script prints with cat. Any text,
        // including quotes or bytes that are not UTF-8, therefore reaches the host unchanged
        // without being escaped into shell source. Only the name and the exit code are spliced
        // into the script.
        write_file(dir_ / (name + ".out"), out);
        write_file(dir_ / (name + ".err"), err);
        // "$*" joins the arguments with single spaces. ${npm_config_prefix-} expands to nothing
        // when the variable is unset. For example, after tool("node", "v24.24.0\n"), a host that
        // runs "node --version" adds the line "node --version|prefix=" to calls.log.
        write_script(dir_ / name,
                     "#!/bin/sh\n"
                     "here=$(dirname \"$0\")\n"
                     "echo \"" +
                         name +
                         " $*|prefix=${npm_config_prefix-}\" >> \"$here/calls.log\"\n"
                         "cat \"$here/" +
                         name +
                         ".out\"\n"
                         "cat \"$here/" +
                         name +
                         ".err\" >&2\n"
                         "exit " +
                         std::to_string(code) + "\n");
    }

    // npm: "prefix -g" answers `prefix`; everything else prints `err` on
    // standard error and exits with `code`.
    void npm(const std::string& prefix, int code = 0, const std::string& err = "") const {
        // Only the error text is kept in a side file. The prefix is spliced into the script
        // itself.
        write_file(dir_ / "npm.err", err);
        // "prefix -g" always exits 0, whatever `code` is. A test can therefore make the install
        // step fail while the prefix lookup before it still succeeds.
        write_script(dir_ / "npm",
                     "#!/bin/sh\n"
                     "here=$(dirname \"$0\")\n"
                     "echo \"npm $*|prefix=${npm_config_prefix-}\" >> \"$here/calls.log\"\n"
                     "if [ \"$1\" = prefix ]; then echo '" +
                         prefix +
                         "'; exit 0; fi\n"
                         "cat \"$here/npm.err\" >&2\n"
                         "exit " +
                         std::to_string(code) + "\n");
    }

    // Deleting the program lets the lookup on PATH fall through to the system folders that
    // path_value lists after this one.
    void remove(const std::string& name) const { fs::remove(dir_ / name); }

    // Returns one entry per logged call, in call order.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = read_file(dir_ / "calls.log");
        // A final newline adds no empty entry. For "a\nb\n", the loop pushes "a" and sets start to
        // 2, then pushes "b" and sets start to 4, which equals the size. Text without a final
        // newline keeps its last line, because substr with npos takes the rest.
        for (std::size_t start = 0; start < text.size();) {
            auto nl = text.find('\n', start);
            lines.push_back(text.substr(start, nl - start));
            start = nl == std::string::npos ? text.size() : nl + 1;
        }
        return lines;
    }
    // Each script appends with >>, so the next call creates the log again. After this, calls()
    // sees only what happens from now on.
    void clear_calls() const { fs::remove(dir_ / "calls.log"); }

    // The fake folder comes first so its programs shadow the system ones. The system folders
    // follow so that sh, dirname, cat, python3 and git still resolve; git is the real one unless a
    // test writes a fake for it.
    std::string path_value() const { return dir_.string() + ":/usr/local/bin:/usr/bin:/bin"; }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

// A stand-in gateway: serves GET /health with 200 on the port its
// configuration file names, writes what it was given into gateway.log beside
// it, and exits with 0 when the port is taken, as OpenClaw does.
constexpr const char* kServingGateway = R"PY(import http.server, json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
config = os.environ["OPENCLAW_CONFIG_PATH"]
with open(os.path.join(here, "gateway.log"), "a") as log:
    log.write("%s %s %s\n" % (config, os.environ["OPENCLAW_STATE_DIR"], os.getpid()))
port = json.load(open(config))["gateway"]["port"]
class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.end_headers()
    def log_message(self, *args):
        pass
try:
    server = http.server.HTTPServer(("127.0.0.1", port), Health)
except OSError as e:
    print("Gateway failed to start: %s" % e, flush=True)
    sys.exit(0)
print("listening on %d" % port, flush=True)
server.serve_forever()
)PY";

// Each test gets its own temporary home and fake-program folder. Members are built in declaration
// order, so home exists before tools(home) reads its path.
class OpenClawSetup : public ::testing::Test {
  protected:
    // Every test starts with an npm whose global prefix lies inside the temporary home and a node
    // that reports a release. No openclaw program is on PATH, so an install goes through npm.
    OpenClawSetup() : tools(home) {
        tools.npm(home.str() + "/npm-prefix");
        tools.tool("node", "v24.24.0\n");
    }

    // The host's environment is the home's variables plus a PATH that puts the fake folder first.
    std::vector<std::pair<std::string, std::string>> env() const {
        auto e = home.env();
        e.emplace_back("PATH", tools.path_value());
        return e;
    }

    // The OpenClaw program: "--version" answers; "gateway" runs the stand-in.
    void serving_openclaw() const {
        // The gateway script is placed beside the openclaw program. Its log, gateway.log,
        // therefore lands in the fake folder too, whichever process starts it.
        write_file(tools.dir() / "fake_gateway.py", kServingGateway);
        // exec lets python3 take over the shell's process, so the pid the gateway writes is that
        // of the process the openclaw script ran in. An unknown first argument matches no case,
        // and the script exits 0 without output.
        write_script(tools.dir() / "openclaw",
                     "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  --version) echo 'OpenClaw 2026.5.7 (stand-in)';;\n"
                     "  gateway) exec python3 \"$(dirname \"$0\")/fake_gateway.py\";;\n"
                     "esac\n");
    }

    // The onProgress argument names channel 7. The messages on it are drained only after the reply
    // has come, each with a one-second wait. The list therefore holds what the host sent before it
    // answered.
    json install(HostProcess& host, json args, std::vector<std::string>* progress = nullptr) {
        args["onProgress"] = "__CHANNEL__:7";
        json reply = host.call("install_openclaw", args, 60s);
        if (progress) {
            while (host.pending_channel_messages(7) > 0)
                progress->push_back(*host.next_channel_raw(7, 1s));
        }
        return reply;
    }

    // The folder an install without userId writes to. Each user's install goes to users/<id> below
    // it.
    fs::path shared_dir() const { return home.path() / ".quorvik" / "openclaw"; }
    fs::path user_dir(const std::string& id) const { return shared_dir() / "users" / id; }

    TempHome home;
    FakeTools tools;
};

// The four progress messages of a complete install, in order. The failing tests compare against a
// leading part of this list to show how far an install got: two messages for an npm failure, three
// for a folder failure.
const std::vector<std::string> kAllProgress = {
    R"({"message":"Checking prerequisites...","step":"check"})",
    R"({"message":"Installing OpenClaw (npm)...","step":"npm_install"})",
    R"({"message":"Writing configuration...","step":"config"})",
    R"({"message":"Installation complete","step":"done"})",
};

// Collects the value of every "insteadOf = X" line in ~/.gitconfig, each followed by a space. Two
// such lines give "A B ". If an install added the rules a second time, the string would list them
// twice.
std::string git_rewrite_values(const TempHome& home) {
    std::string text = read_file(home.path() / ".gitconfig");
    std::string values;
    std::regex line(R"(insteadOf = (\S+))");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        values += (*it)[1].str() + " ";
    return values;
}

TEST_F(OpenClawSetup, InstallRunsNpmAndWritesBothFiles) {
    HostProcess host({}, env());
    std::vector<std::string> progress;
    json reply = install(host, {{"provider", "qwen"}, {"apiKey", "sk-qwen-example"}, {"model", ""}},
                         &progress);
    // All four steps ran, in order, and none was reported twice.
    EXPECT_EQ(progress, kAllProgress);
    // The token is newly made per install: 48 lowercase hex digits.
    json result = ok_of(reply);
    std::string token = result["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
    // The record, in its field order.
    EXPECT_EQ(reply["_raw"],
              R"({"id":)" + reply["id"].dump() + R"(,"ok":{"success":true,"token":")" + token +
                  R"(","config_dir":")" + shared_dir().string() + R"(","error":""}})");

    // The golden file is filled in with the home path and the token, because the written
    // configuration holds both.
    EXPECT_EQ(read_file(shared_dir() / "openclaw.json"),
              openclaw_golden("qwen-openclaw.json", home.str(), token));
    const fs::path agent = shared_dir() / "state" / "agents" / "main" / "agent";
    EXPECT_EQ(read_file(agent / "auth-profiles.json"), openclaw_golden("qwen-auth-profiles.json"));
    // The two folders above the agent folder and the workspace folder must all be readable by the
    // owner only.
    for (const auto& dir :
         {shared_dir(), shared_dir() / "state", agent, shared_dir() / "workspace"})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(shared_dir() / "openclaw.json"), 0600u);
    EXPECT_EQ(mode_of(agent / "auth-profiles.json"), 0600u);
    // Only the two files: no temporary file is left beside them.
    EXPECT_EQ(entries(shared_dir()),
              (std::set<std::string>{"openclaw.json", "state", "workspace"}));
    EXPECT_EQ(entries(agent), (std::set<std::string>{"auth-profiles.json"}));

    // npm is asked for its global prefix before the install, and the pinned release is installed.
    // The empty prefix= shows that the host set no npm_config_prefix, because the reported prefix
    // could be used.
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{"npm prefix -g|prefix=",
                                        "npm install -g openclaw@2026.5.7|prefix="}));
    EXPECT_EQ(git_rewrite_values(home), "ssh://git@github.com/ git@github.com: ");

    // Again for a user, with a registry, port 0 and a key beyond ASCII: the
    // user's own folder, a new token, and git's rules not repeated.
    tools.clear_calls();
    // The second call reuses the same host process. Port 0 and a key with non-ASCII characters
    // must both be written as given.
    json second = ok_of(install(host, {{"provider", "anthropic"},
                                       {"apiKey", "clé-🔑-ключ"},
                                       {"model", ""},
                                       {"port", 0},
                                       {"registry", "https://registry.example/"},
                                       {"userId", "42"}}));
    // Each install makes a fresh token, even on the same host.
    EXPECT_NE(second["token"], token);
    EXPECT_EQ(second["config_dir"], user_dir("42").string());
    EXPECT_EQ(read_file(user_dir("42") / "openclaw.json"),
              openclaw_golden("anthropic-user-openclaw.json", home.str(), second["token"]));
    EXPECT_EQ(
        read_file(user_dir("42") / "state" / "agents" / "main" / "agent" / "auth-profiles.json"),
        openclaw_golden("anthropic-user-auth-profiles.json"));
    // The registry reaches npm as a --registry= flag after the package name.
    EXPECT_EQ(tools.calls().back(),
              "npm install -g openclaw@2026.5.7 --registry=https://registry.example/|prefix=");
    // The same string as after the first install shows that the rules were not appended again.
    EXPECT_EQ(git_rewrite_values(home), "ssh://git@github.com/ git@github.com: ");
    // The shared installation is untouched.
    EXPECT_EQ(read_file(shared_dir() / "openclaw.json"),
              openclaw_golden("qwen-openclaw.json", home.str(), token));

    EXPECT_EQ(ok_of(host.call("check_local_openclaw_installed", {{"userId", "42"}})), true);
    // User 7 never installed, so only user 42's own folder counts as installed.
    EXPECT_EQ(ok_of(host.call("check_local_openclaw_installed", {{"userId", "7"}})), false);
}

// An openclaw program that reports the pinned release makes npm unneeded. The only logged call is
// the version probe: npm is not even asked for its prefix.
TEST_F(OpenClawSetup, AnInstalledOpenClawSkipsNpm) {
    tools.tool("openclaw", "OpenClaw 2026.5.7 (stand-in)\n");
    HostProcess host({}, env());
    std::vector<std::string> progress;
    json result = ok_of(install(host,
                                {{"provider", "custom"},
                                 {"apiKey", "k"},
                                 {"model", "m"},
                                 {"baseUrl", "http://127.0.0.1:9/v1"}},
                                &progress));
    EXPECT_EQ(progress, kAllProgress);
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"openclaw --version|prefix="}));
    json config = json::parse(read_file(shared_dir() / "openclaw.json"));
    // The custom provider keeps the given baseUrl. The primary model is written as "custom/m",
    // that is provider and model joined by a slash.
    EXPECT_EQ(config["models"]["providers"]["custom"]["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(config["agents"]["defaults"]["model"]["primary"], "custom/m");
}

TEST_F(OpenClawSetup, AnotherReleaseThanThePinnedOneIsReplaced) {
    struct Case {
        const char* printed;
        bool pinned;
    };
    // The printed text counts as the pinned release only when it carries that exact version. A
    // pre-release suffix, a later patch or text with no version all lead to a reinstall through
    // npm.
    const Case cases[] = {
        {"OpenClaw 2026.9.2 (1a2b3c4)\n", false},
        {"OpenClaw 2026.5.7-beta.1\n", false},
        {"OpenClaw 2026.5.8\n", false},
        {"openclaw version unknown\n", false},
        {"OpenClaw 2026.5.7 (eeef486)\n", true},
        {"v2026.5.7\n", true},
        {"openclaw/2026.5.7 linux-x64 node-v24.24.0\n", true},
    };
    // One host serves all the cases. The openclaw program is rewritten before each case, and
    // calls.log is cleared so that each case sees only its own calls.
    HostProcess host({}, env());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        tools.tool("openclaw", c.printed);
        tools.clear_calls();
        std::vector<std::string> progress;
        json result =
            ok_of(install(host, {{"provider", "qwen"}, {"apiKey", "k"}, {"model", ""}}, &progress));
        EXPECT_EQ(result["success"], true);
        EXPECT_EQ(progress, kAllProgress);
        std::vector<std::string> expected = {"openclaw --version|prefix="};
        // When the version is not the pinned one, the probe is followed by the same npm prefix
        // lookup and install as a fresh install.
        if (!c.pinned) {
            expected.push_back("npm prefix -g|prefix=");
            expected.push_back("npm install -g openclaw@2026.5.7|prefix=");
        }
        EXPECT_EQ(tools.calls(), expected);

        // Which release is there, and whether the page can talk to it.
        std::string version = std::string(c.printed, std::strlen(c.printed) - 1);
        // A port nobody listens on, so only the version fields of the status matter here.
        json status = ok_of(host.call("get_local_openclaw_status", {{"port", closed_port()}}));
        EXPECT_EQ(status["version"], version);
        EXPECT_EQ(status["version_supported"], c.pinned);
        // The prerequisites command runs the probe itself and must reach the same verdict as the
        // status.
        json prerequisites = ok_of(host.call("check_openclaw_prerequisites"));
        EXPECT_EQ(prerequisites["openclaw_version"], version);
        EXPECT_EQ(prerequisites["openclaw_version_supported"], c.pinned);
    }
}

TEST_F(OpenClawSetup, NpmThatFailsLeavesNothingBehind) {
    struct Case {
        int code;
        std::string err;
        std::string expected;
    };
    // The error text is "npm install failed: " followed by npm's whole standard error, kept as is.
    // Empty standard error leaves just the prefix. A byte that is not UTF-8 becomes the
    // replacement character.
    const Case cases[] = {
        {1, "npm ERR! code E404\nnpm ERR! 404 Not Found - openclaw\n",
         "npm install failed: npm ERR! code E404\nnpm ERR! 404 Not Found - openclaw\n"},
        {254, "", "npm install failed: "},
        {1, "bad \xff byte", "npm install failed: bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // npm is rewritten per case with that case's exit code and error text. A new host is
        // started for each case.
        tools.npm(home.str() + "/npm-prefix", c.code, c.err);
        HostProcess host({}, env());
        std::vector<std::string> progress;
        json reply =
            install(host, {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}}, &progress);
        // A failed npm is a normal answer with success false, not an error. The record still
        // carries every field, with an empty token and config_dir.
        EXPECT_EQ(reply["_raw"],
                  R"({"id":)" + reply["id"].dump() +
                      R"(,"ok":{"success":false,"token":"","config_dir":"","error":)" +
                      json(c.expected).dump() + "}}");
        // Progress stops after the npm step.
        EXPECT_EQ(progress, (std::vector<std::string>{kAllProgress[0], kAllProgress[1]}));
        // Nothing under ~/.quorvik exists, so the install made no folder or file before npm
        // succeeded.
        EXPECT_FALSE(fs::exists(home.path() / ".quorvik"));
    }

    // An npm that cannot be started at all rejects the call.
    write_script(tools.dir() / "npm", "#!/no/such/interpreter\n");
    HostProcess host({}, env());
    std::vector<std::string> progress;
    json reply =
        install(host, {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}}, &progress);
    // The script's interpreter does not exist, so starting npm fails with ENOENT. The error is
    // returned as a rejected call, not as success false.
    EXPECT_EQ(err_of(reply), "Failed to run npm: No such file or directory (os error 2)");
    // The check and npm steps were still reported before the start failed.
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_FALSE(fs::exists(home.path() / ".quorvik"));
}

// A file stands where a folder of the prefix would go, so the prefix cannot be made under any
// user, root included.
TEST_F(OpenClawSetup, AGlobalPrefixTheUserCannotWriteMeansTheUsersOwn) {
    // As root every folder is writable: a prefix below a file is not, for anyone.
    write_file(home.path() / "blocked", "a file, not a folder");
    // npm now reports a global prefix below that file.
    tools.npm(home.str() + "/blocked/usr");
    HostProcess host({}, env());
    ok_of(install(host, {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}}));
    // With the reported prefix unusable, the host points npm_config_prefix at ~/.npm-global in the
    // home.
    EXPECT_EQ(tools.calls().back(),
              "npm install -g openclaw@2026.5.7|prefix=" + home.str() + "/.npm-global");

    // The upgrade takes the same way.
    tools.clear_calls();
    // A null registry adds no --registry flag. The answer is "unknown" because no openclaw program
    // is on PATH to report a version afterwards.
    EXPECT_EQ(ok_of(host.call("upgrade_openclaw", {{"registry", nullptr}}, 60s)), "unknown");
    EXPECT_EQ(tools.calls().back(),
              "npm install -g openclaw@2026.5.7|prefix=" + home.str() + "/.npm-global");
}

TEST_F(OpenClawSetup, RefusalsComeBeforeAnything) {
    HostProcess host({}, env());
    struct Case {
        json args;
        std::string error;
    };
    // Provider names are matched case by case: "DeepSeek" is refused while "deepseek" is accepted
    // elsewhere. An empty user id, "..", and an id holding slashes are all refused, and the bad id
    // is echoed back.
    const Case cases[] = {
        {{{"provider", "DeepSeek"}, {"apiKey", "k"}, {"model", ""}},
         "Unknown LLM provider: DeepSeek (give baseUrl, its API address)"},
        {{{"provider", "qwen"}, {"apiKey", "k"}, {"model", ""}, {"userId", ".."}},
         "Invalid user id: .."},
        {{{"provider", "qwen"}, {"apiKey", "k"}, {"model", ""}, {"userId", ""}},
         "Invalid user id: "},
        {{{"provider", "qwen"}, {"apiKey", "k"}, {"model", ""}, {"userId", "a/../../b"}},
         "Invalid user id: a/../../b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        std::vector<std::string> progress;
        // The refusal comes before the check step, so no progress is sent at all.
        EXPECT_EQ(err_of(install(host, c.args, &progress)), c.error);
        EXPECT_TRUE(progress.empty());
        // Updating the configuration refuses the same arguments with the same words.
        EXPECT_EQ(err_of(host.call("update_local_openclaw_config", c.args)), c.error);
    }
    // No folder, no call to a fake program and no ~/.gitconfig: the refusal comes before the git
    // rules and before npm.
    EXPECT_FALSE(fs::exists(home.path() / ".quorvik"));
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(fs::exists(home.path() / ".gitconfig"));

    // "." and a plain "x/y" are refused as well, both by the installed check and by the gateway
    // start.
    for (const char* id : {"", ".", "..", "x/y"}) {
        EXPECT_EQ(err_of(host.call("check_local_openclaw_installed", {{"userId", id}})),
                  std::string("Invalid user id: ") + id);
        EXPECT_EQ(err_of(host.call("start_local_openclaw", {{"userId", id}})),
                  std::string("Invalid user id: ") + id);
    }
    // The page's own arguments still have the frame's checks.
    EXPECT_EQ(err_of(host.call("check_local_openclaw_installed"))
                  .rfind("invalid args `userId` for command `check_local_openclaw_installed`", 0),
              0u);
    // Port 70000 is above 65535, so argument decoding rejects it before the command runs.
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(err_of(host.call("start_local_openclaw", {{"port", 70000}}))
                  .rfind("invalid args `port` for command `start_local_openclaw`", 0),
              0u);
}

TEST_F(OpenClawSetup, BothAgentsRefuseAnUnknownProviderInTheSameWords) {
    HostProcess host({}, env());
    // Upper case, an unknown name and the empty string are all refused. The message names the
    // provider as given.
    for (const char* provider : {"mistral", "OpenAI", ""}) {
        SCOPED_TRACE(provider);
        json args = {{"provider", provider}, {"apiKey", "k"}, {"model", ""}};
        const std::string expected =
            std::string("Unknown LLM provider: ") + provider + " (give baseUrl, its API address)";
        EXPECT_EQ(err_of(install(host, args)), expected);
        EXPECT_EQ(err_of(host.call("update_local_openclaw_config", args)), expected);
        // The other agent's install gives the same message, and it writes nothing either.
        EXPECT_EQ(err_of(host.call("install_pelmo", args, 60s)), expected);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".quorvik"));
}

TEST_F(OpenClawSetup, FoldersThatCannotBeMade) {
    HostProcess host({}, env());
    json args = {{"provider", "qwen"}, {"apiKey", "k"}, {"model", ""}, {"userId", "u"}};
    struct Case {
        fs::path blocker;  // a file where a folder or a file of the install goes
        bool blocker_is_folder;
        std::string error;
    };
    // Each case puts a file where the install needs a folder, or a folder where it writes a file.
    // The error names the step that failed, with the system error: 20 for a file in the way of a
    // folder, 21 for a folder in the way of a file.
    const Case cases[] = {
        {home.path() / ".quorvik", false,
         "Failed to create config dirs: Not a directory (os error 20)"},
        {user_dir("u") / "state" / "agents", false,
         "Failed to create config dirs: Not a directory (os error 20)"},
        {user_dir("u") / "workspace", false,
         "Failed to create workspace: Not a directory (os error 20)"},
        {user_dir("u") / "state" / "agents" / "main" / "agent" / "auth-profiles.json", true,
         "Failed to write auth-profiles: Is a directory (os error 21)"},
        {user_dir("u") / "openclaw.json", true,
         "Failed to write openclaw.json: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocker);
        // Starts each case from an empty ~/.quorvik, so one blocker never meets another. The same
        // host is reused for every case.
        fs::remove_all(home.path() / ".quorvik");
        if (c.blocker_is_folder)
            fs::create_directories(c.blocker);
        else
            write_file(c.blocker, "in the way");
        std::vector<std::string> progress;
        EXPECT_EQ(err_of(install(host, args, &progress)), c.error);
        // Every case fails in the configuration step: the check and npm steps were reported, the
        // done step was not.
        EXPECT_EQ(progress,
                  (std::vector<std::string>{kAllProgress[0], kAllProgress[1], kAllProgress[2]}));
        // Whatever was written is whole: no temporary files are left.
        if (!fs::is_directory(home.path() / ".quorvik")) continue;
        // Walks every entry under ~/.quorvik and fails on any name that contains ".tmp-".
        for (const auto& e : fs::recursive_directory_iterator(home.path() / ".quorvik"))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

// Every update test starts from user 9's finished install, made through npm with the qwen
// provider.
class OpenClawUpdate : public OpenClawSetup {
  protected:
    // The host is created in SetUp, after the base constructor has written the fake npm and node.
    // It stays alive for the whole test.
    void SetUp() override {
        host = std::make_unique<HostProcess>(std::vector<std::string>{}, env());
        token = ok_of(install(*host, {{"provider", "qwen"},
                                      {"apiKey", "sk-qwen-example"},
                                      {"model", ""},
                                      {"userId", "9"}}))["token"];
    }
    fs::path config() const { return user_dir("9") / "openclaw.json"; }
    fs::path auth() const {
        return user_dir("9") / "state" / "agents" / "main" / "agent" / "auth-profiles.json";
    }
    // By default the update switches user 9 to openai with model gpt-4.1. json::update replaces
    // top-level keys with those in extra, so passing {"userId": null} replaces "9" with null.
    json update(const json& extra = json::object()) {
        json args = {
            {"provider", "openai"}, {"apiKey", "sk-new"}, {"model", "gpt-4.1"}, {"userId", "9"}};
        args.update(extra);
        // The update needs no long timeout because it never runs npm.
        return host->call("update_local_openclaw_config", args);
    }

    std::unique_ptr<HostProcess> host;
    std::string token;
};

TEST_F(OpenClawUpdate, SwitchesTheProviderAndKeepsTheRest) {
    // What a gateway run leaves in the file, in its own layout.
    std::string touched = openclaw_golden("gateway-touched-openclaw.json", "/home/u", "tok");
    // A file laid out by a gateway rather than by the install. The switch must keep its other
    // contents while changing the provider.
    write_file(config(), touched);
    EXPECT_EQ(ok_of(update()), nullptr);
    // The expected file needs no home or token filled in, because it keeps the values the touched
    // file already held.
    EXPECT_EQ(read_file(config()), openclaw_golden("switched-openclaw.json"));
    // auth-profiles is rewritten whole for the new provider alone, so the qwen key is gone.
    EXPECT_EQ(read_file(auth()), R"({
  "lastGood": {
    "openai": "openai:default"
  },
  "profiles": {
    "openai:default": {
      "key": "sk-new",
      "provider": "openai",
      "type": "api_key"
    }
  },
  "version": 1
})");
    // Rewriting both files keeps them readable by the owner only.
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_EQ(mode_of(auth()), 0600u);

    // The page's proxy update on the file the installation wrote: token and port stay.
    write_file(config(), openclaw_golden("qwen-openclaw.json", home.str(), token));
    // The proxy switch: deepseek with a baseUrl and no model. The model falls back to the
    // provider's default, "deepseek/deepseek-chat".
    EXPECT_EQ(ok_of(update({{"provider", "deepseek"},
                            {"model", ""},
                            {"baseUrl", "https://platform.example/api/llm-proxy/v1"}})),
              nullptr);
    json doc = json::parse(read_file(config()));
    EXPECT_EQ(doc["gateway"]["auth"]["token"], token);
    EXPECT_EQ(doc["gateway"]["port"], 18789);
    // Only the new provider remains among the providers. The gateway's token and its port 18789
    // are left as they were.
    EXPECT_EQ(doc["models"]["providers"].size(), 1u);
    EXPECT_EQ(doc["models"]["providers"]["deepseek"]["baseUrl"],
              "https://platform.example/api/llm-proxy/v1");
    EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "deepseek/deepseek-chat");
}

TEST_F(OpenClawUpdate, BrokenFilesAreAnsweredAndLeftAsTheyAre) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Each refusal leaves both files byte for byte as they were. Syntax errors give the reader's
    // position. A top level, models or agents.defaults.model of the wrong type is named with its
    // actual type. Invalid UTF-8 is refused when the file is read. Numbers beyond a double are
    // reported as overflow. An over-long integer where an object belongs still parses as a number.
    const Case cases[] = {
        {"{\"gateway\": {\"port\": 1",
         "Failed to parse config: parse error at line 1, column 23: "
         "syntax error while parsing object - unexpected end of "
         "input; expected '}'"},
        {"",
         "Failed to parse config: parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"[1, 2]", "Failed to update config: the file holds an array, not an object"},
        {R"({"models": "none"})", "Failed to update config: models holds a string, not an object"},
        {R"({"agents": {"defaults": {"model": "qwen/qwen-max"}}})",
         "Failed to update config: agents.defaults.model holds a string, not an object"},
        {"{\"meta\": \"caf\xe9\"}", "Failed to read config: stream did not contain valid UTF-8"},
        // Numbers past what a double holds are the reader's refusals too.
        {R"({"limits": {"max": 1e999}})",
         "Failed to parse config: number overflow parsing '1e999'"},
        {R"({"limits": [-1E+400]})", "Failed to parse config: number overflow parsing '-1E+400'"},
        {R"({"models": 123456789012345678901234})",
         "Failed to update config: models holds a number, not an object"},
    };
    // Kept so that every case can show the profiles file was never touched.
    std::string auth_before = read_file(auth());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(config(), c.text);
        EXPECT_EQ(err_of(update()), c.error);
        // The bad configuration is not rewritten or removed.
        EXPECT_EQ(read_file(config()), c.text);
        EXPECT_EQ(read_file(auth()), auth_before);
    }

    fs::remove(config());
    fs::create_directories(config());
    // A folder in the configuration file's place fails at the read, with EISDIR.
    EXPECT_EQ(err_of(update()), "Failed to read config: Is a directory (os error 21)");
    fs::remove(config());
    // Once the file is gone, the answer is that nothing is installed, not a read error.
    EXPECT_EQ(err_of(update()), "OpenClaw not installed");
    // Only the user's own folder counts.
    EXPECT_EQ(err_of(update({{"userId", "10"}})), "OpenClaw not installed");
    // A null userId means the shared folder, which this test never installed into.
    EXPECT_EQ(err_of(update({{"userId", nullptr}})), "OpenClaw not installed");
}

TEST_F(OpenClawUpdate, IntegersTooLargeForSixtyFourBitsAreWrittenBackAsTheyWere) {
    // Integers beyond 64 bits, the 64-bit limits themselves, a fraction and a digit string all sit
    // in a section the update does not touch.
    write_file(config(), R"({
  "limits": {"big": 12345678901234567890123, "list": [18446744073709551616, -9223372036854775809],
             "max": 18446744073709551615, "min": -9223372036854775808, "ratio": 0.5,
             "big_text": "12345678901234567890123"}
})");
    EXPECT_EQ(ok_of(update()), nullptr);
    std::string text = read_file(config());
    // Keys come out sorted: "big_text" follows "big" and "ratio" ends the list. Each level is
    // indented two more spaces, and every integer keeps all its digits.
    EXPECT_NE(text.find(R"(  "limits": {
    "big": 12345678901234567890123,
    "big_text": "12345678901234567890123",
    "list": [
      18446744073709551616,
      -9223372036854775809
    ],
    "max": 18446744073709551615,
    "min": -9223372036854775808,
    "ratio": 0.5
  },)"),
              std::string::npos)
        << text;
    json doc = json::parse(text);
    EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "openai/gpt-4.1");
    // A second switch reads its own output back the same way.
    EXPECT_EQ(ok_of(update({{"provider", "deepseek"}, {"model", ""}})), nullptr);
    std::string again = read_file(config());
    EXPECT_NE(again.find("\"big\": 12345678901234567890123,"), std::string::npos) << again;
    EXPECT_EQ(again.find("e+"), std::string::npos) << again;
}

TEST_F(OpenClawUpdate, AMissingAgentFolderAfterTheConfigIsWritten) {
    // The configuration file remains, while the folder holding auth-profiles is gone.
    fs::remove_all(user_dir("9") / "state");
    // The configuration is written before auth-profiles, so the error comes from the second write.
    EXPECT_EQ(err_of(update()),
              "Failed to write auth-profiles: No such file or directory (os error 2)");
    json doc = json::parse(read_file(config()));
    // The first write stays in place even though the call failed.
    EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "openai/gpt-4.1");
    // The write does not make missing folders again.
    EXPECT_FALSE(fs::exists(user_dir("9") / "state"));
}

TEST_F(OpenClawSetup, InstalledCheckLooksAtTheUsersFolderOnly) {
    HostProcess host({}, env());
    // A configuration in the shared folder does not count as user 1's install.
    write_file(shared_dir() / "openclaw.json", "{}");
    EXPECT_EQ(ok_of(host.call("check_local_openclaw_installed", {{"userId", "1"}})), false);
    // The check looks only for the file in the user's folder, and its contents are never parsed.
    write_file(user_dir("1") / "openclaw.json", "not even JSON");
    EXPECT_EQ(ok_of(host.call("check_local_openclaw_installed", {{"userId", "1"}})), true);
    EXPECT_EQ(ok_of(host.call("check_local_openclaw_installed", {{"userId", "2"}})), false);
}

TEST_F(OpenClawSetup, PrerequisitesFromWhatTheToolsPrint) {
    struct Tool {
        std::string out;
        int code;
    };
    struct Case {
        Tool node, npm, git, openclaw;
        std::string expected;
    };
    // Each tool's output is trimmed of surrounding space. npm and git count as installed on exit
    // code 0 alone, even with empty output. A node exit code other than 0 gives an empty version.
    // node counts as installed only from 22.12 on, so v22.11.0 does not. An openclaw that exits 1
    // is not installed and reports no version. Bytes that are not UTF-8 become replacement
    // characters.
    const Case cases[] = {
        {{"v24.24.0\n", 0},
         {"11.19.1\n", 0},
         {"git version 2.39.5\n", 0},
         {"OpenClaw 2026.5.7 (eeef486)\n", 0},
         R"j({"node_installed":true,"node_version":"v24.24.0","npm_installed":true,"git_installed":true,"git_version":"git version 2.39.5","openclaw_installed":true,"openclaw_version":"OpenClaw 2026.5.7 (eeef486)","openclaw_version_supported":true})j"},
        // Older than the pinned release needs; git's whole sentence is its version.
        {{"v22.11.0", 0},
         {"", 0},
         {"  git version 2.39.5 (Apple Git-143)  ", 0},
         {"", 1},
         R"j({"node_installed":false,"node_version":"v22.11.0","npm_installed":true,"git_installed":true,"git_version":"git version 2.39.5 (Apple Git-143)","openclaw_installed":false,"openclaw_version":"","openclaw_version_supported":false})j"},
        {{"v16.20.2\n", 0},
         {"x", 1},
         {"", 127},
         {"\xff\xfe garbage\n", 0},
         R"j({"node_installed":false,"node_version":"v16.20.2","npm_installed":false,"git_installed":false,"git_version":"","openclaw_installed":true,"openclaw_version":"�� garbage","openclaw_version_supported":false})j"},
        {{"node says hello", 0},
         {"1", 0},
         {"git", 0},
         {"OpenClaw", 0},
         R"j({"node_installed":false,"node_version":"node says hello","npm_installed":true,"git_installed":true,"git_version":"git","openclaw_installed":true,"openclaw_version":"OpenClaw","openclaw_version_supported":false})j"},
        {{"v22.12.0", 3},
         {"1", 0},
         {"git", 0},
         {"OpenClaw", 0},
         R"j({"node_installed":false,"node_version":"","npm_installed":true,"git_installed":true,"git_version":"git","openclaw_installed":true,"openclaw_version":"OpenClaw","openclaw_version_supported":false})j"},
    };
    // One host answers every case. The four tools are rewritten before each call, so each answer
    // comes from a new run of the tools.
    HostProcess host({}, env());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        tools.tool("node", c.node.out, c.node.code);
        tools.tool("npm", c.npm.out, c.npm.code);
        tools.tool("git", c.git.out, c.git.code);
        tools.tool("openclaw", c.openclaw.out, c.openclaw.code);
        json reply = host.call("check_openclaw_prerequisites");
        // The raw record is compared so that the field order is checked as well.
        EXPECT_EQ(reply["_raw"], R"({"id":)" + reply["id"].dump() + R"(,"ok":)" + c.expected + "}");
    }
}

TEST_F(OpenClawSetup, NodeInstalledWithNvmIsFound) {
    // No node among the stand-ins: a desktop session's PATH without nvm's.
    tools.remove("node");
    // Five node releases are laid out as nvm does. Each prints its own version, so the answer
    // shows which one was picked.
    const fs::path nvm = home.path() / ".nvm";
    for (const char* version : {"v20.19.0", "v22.12.0", "v22.9.1", "v24.1.0", "v25.0.0-rc.1"})
        write_script(nvm / "versions" / "node" / version / "bin" / "node",
                     std::string("#!/bin/sh\necho ") + version + "\n");
    struct Case {
        std::vector<std::pair<std::string, std::string>> aliases;  // below ~/.nvm/alias
        const char* node;
    };
    const Case cases[] = {
        {{{"default", "22\n"}}, "v22.12.0"},
        {{{"default", "v20.19"}}, "v20.19.0"},
        {{{"default", "v22.9.1"}}, "v22.9.1"},
        {{{"default", "lts/*"}, {"lts/*", "lts/jod"}, {"lts/jod", "v22.9.1"}}, "v22.9.1"},
        {{{"default", "node"}}, "v24.1.0"},
        // An alias that names nothing installed, or none: the newest release.
        {{{"default", "18"}}, "v24.1.0"},
        {{}, "v24.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // Removing the alias folder keeps one case's aliases from leaking into the next.
        fs::remove_all(nvm / "alias");
        for (const auto& [name, text] : c.aliases) write_file(nvm / "alias" / name, text);
        // A new host for each case, so no earlier answer about node can carry over.
        HostProcess host({}, env());
        json r = ok_of(host.call("check_openclaw_prerequisites"));
        EXPECT_EQ(r["node_version"], c.node);
        // The pinned release needs node 22.12 or later.
        EXPECT_EQ(r["node_installed"],
                  std::string(c.node) == "v22.12.0" || std::string(c.node) == "v24.1.0");
    }
    // NVM_BIN, where a shell that loaded nvm started the program, comes first.
    auto with_nvm_bin = env();
    // NVM_BIN names the v20.19.0 folder, which wins over every alias and over the newest release.
    with_nvm_bin.emplace_back("NVM_BIN", (nvm / "versions" / "node" / "v20.19.0" / "bin").string());
    HostProcess host({}, with_nvm_bin);
    EXPECT_EQ(ok_of(host.call("check_openclaw_prerequisites"))["node_version"], "v20.19.0");
}

TEST_F(OpenClawSetup, UpgradeInstallsThePinnedReleaseAgain) {
    HostProcess host({}, env());
    // No OpenClaw answers afterwards: "unknown". An empty registry is passed as such.
    EXPECT_EQ(ok_of(host.call("upgrade_openclaw", {{"registry", ""}}, 60s)), "unknown");
    EXPECT_EQ(tools.calls().back(), "npm install -g openclaw@2026.5.7 --registry=|prefix=");

    tools.tool("openclaw", "OpenClaw 2026.5.7 (eeef486)\n");
    // With an openclaw program present, the upgrade answers with the version that program prints
    // after the install.
    EXPECT_EQ(ok_of(host.call("upgrade_openclaw", json::object(), 60s)),
              "OpenClaw 2026.5.7 (eeef486)");
    // The last call is the version probe after the install, so the install is the call before it.
    EXPECT_EQ(tools.calls().end()[-2], "npm install -g openclaw@2026.5.7|prefix=");

    tools.npm(home.str() + "/npm-prefix", 1, "  npm ERR! network\n");
    // The error keeps npm's standard error exactly, leading spaces included. The words here differ
    // from those of the install.
    EXPECT_EQ(err_of(host.call("upgrade_openclaw", json::object(), 60s)),
              "npm update failed:   npm ERR! network\n");
    tools.npm(home.str() + "/npm-prefix", 1, "");
    EXPECT_EQ(err_of(host.call("upgrade_openclaw", json::object(), 60s)), "npm update failed: ");
}

// A process outside the host that listens on `address`:`port`.
class Listener : public SpawnedProgram {
  public:
    // The Python child binds, listens and prints "up", then waits in signal.pause() until it is
    // killed. SpawnedProgram waits for that "up" line.
    Listener(const std::string& address, std::uint16_t port)
        : SpawnedProgram({"python3", "-c",
                          "import socket,signal\ns=socket.socket()\ns.bind(('" + address + "'," +
                              std::to_string(port) +
                              "))\ns.listen()\nprint('up',flush=True)\nsignal.pause()\n"},
                         "up") {}
    bool up() const { return announced(); }
};

TEST_F(OpenClawSetup, StatusWhenNothingRunsAndForAListenerOfAnotherRun) {
    // The version text has leading spaces and a byte that is not UTF-8.
    tools.tool("openclaw", "  \xff OpenClaw?\n");
    HostProcess host({}, env());
    std::uint16_t port = closed_port();
    json reply = host.call("get_local_openclaw_status", {{"port", port}});
    // The version comes back trimmed, with the bad byte replaced. pid is null while nothing
    // listens, and unknown text is not the supported release.
    EXPECT_EQ(reply["_raw"],
              R"({"id":)" + reply["id"].dump() + R"(,"ok":{"running":false,"pid":null,"port":)" +
                  std::to_string(port) + R"(,"version":"� OpenClaw?","version_supported":false}})");

    // A process the host never started, listening on the asked port.
    Listener other("127.0.0.1", port);
    ASSERT_TRUE(other.up());
    json status = ok_of(host.call("get_local_openclaw_status", {{"port", port}}));
    EXPECT_EQ(status["running"], true);
    // The status reports whoever holds the port, here the outside listener's pid.
    EXPECT_EQ(status["pid"], other.pid());

    tools.remove("openclaw");
    // Without a port argument the status uses 18789. With no openclaw program left, the version is
    // empty.
    status = ok_of(host.call("get_local_openclaw_status"));
    EXPECT_EQ(status["port"], 18789);
    EXPECT_EQ(status["version"], "");
}

TEST_F(OpenClawSetup, AHangingVersionProbeHoldsUpNoOtherAgentCommand) {
    // "--version" answers only once the test lets it.
    write_script(tools.dir() / "openclaw",
                 "#!/bin/sh\n"
                 "here=$(dirname \"$0\")\n"
                 "echo $$ >> \"$here/probes\"\n"
                 "while [ ! -e \"$here/release\" ]; do sleep 0.05; done\n"
                 "echo 'OpenClaw 2026.5.7 (stand-in)'\n");
    HostProcess host({}, env());
    std::uint16_t port = closed_port();
    // Sent without waiting, so the test can issue other commands while this one is still running.
    int status_id = host.send("get_local_openclaw_status", {{"port", port}});
    // The probe's shell wrote its pid, so the status command has reached the version probe.
    ASSERT_TRUE(eventually([&] { return fs::exists(tools.dir() / "probes"); }))
        << "the status never ran the version probe";
    // The registry's other commands answer while the probe runs.
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    EXPECT_EQ(ok_of(host.call("get_local_pelmo_status", {{"port", port}}))["running"], false);
    EXPECT_EQ(ok_of(host.call("stop_local_openclaw", json::object(), 30s)), nullptr);
    // A 0 ms wait only checks that the status has not answered yet.
    EXPECT_FALSE(host.wait_reply(status_id, 0ms)) << "the status answered before its probe ended";

    // Creating this file makes the probe script leave its loop and print the version.
    write_file(tools.dir() / "release", "");
    auto reply = host.wait_reply(status_id, 60s);
    ASSERT_TRUE(reply) << "the status never answered after its probe ended";
    EXPECT_EQ(ok_of(*reply), (json{{"running", false},
                                   {"pid", nullptr},
                                   {"port", port},
                                   {"version", "OpenClaw 2026.5.7 (stand-in)"},
                                   {"version_supported", true}}));
}

TEST_F(OpenClawSetup, AVersionProbeThatNeverEndsIsEndedAfterItsTime) {
    // The probe writes its own pid and then that of a 600-second sleep. It waits on the sleep, so
    // it never prints anything.
    write_script(tools.dir() / "openclaw",
                 "#!/bin/sh\n"
                 "here=$(dirname \"$0\")\n"
                 "echo $$ >> \"$here/probes\"\n"
                 "sleep 600 & echo $! >> \"$here/probes\"\n"
                 "wait\n");
    HostProcess host({}, env());
    std::uint16_t port = closed_port();
    // Both commands run a version probe. Each probe writes two pids, so four are expected in
    // total.
    int status_id = host.send("get_local_openclaw_status", {{"port", port}});
    int prerequisites_id = host.send("check_openclaw_prerequisites");
    auto status = host.wait_reply(status_id, 120s);
    ASSERT_TRUE(status) << "the status never answered";
    // After its time limit the probe counts as giving no version. The status still answers, with
    // an empty version.
    EXPECT_EQ(ok_of(*status), (json{{"running", false},
                                    {"pid", nullptr},
                                    {"port", port},
                                    {"version", ""},
                                    {"version_supported", false}}));
    auto prerequisites = host.wait_reply(prerequisites_id, 120s);
    ASSERT_TRUE(prerequisites) << "the prerequisites never answered";
    EXPECT_EQ(ok_of(*prerequisites)["openclaw_installed"], false);
    // node still counts as installed: only the openclaw probe hung.
    EXPECT_EQ(ok_of(*prerequisites)["node_installed"], true);

    std::ifstream probes(tools.dir() / "probes");
    pid_t pid;
    int seen = 0;
    // Every logged pid must end, the sleep child as well as the shell that started it.
    while (probes >> pid) {
        ++seen;
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "probe process " << pid;
    }
    EXPECT_EQ(seen, 4);
}

TEST_F(OpenClawSetup, StartWaitsForHealthAndStopEndsOnlyTheGateway) {
    serving_openclaw();
    std::uint16_t port = closed_port();
    pid_t left_over = 0;
    {
        HostProcess first({}, env());
        // Starting before any install is refused with this message.
        EXPECT_EQ(err_of(first.call("start_local_openclaw", {{"port", port}})),
                  "OpenClaw not installed. Run install first.");
        ok_of(install(first,
                      {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}, {"port", port}}));
        // The install wrote the port into the shared configuration, and the start answers
        // "started".
        EXPECT_EQ(ok_of(first.call("start_local_openclaw", {{"port", port}}, 60s)), "started");
        EXPECT_TRUE(first.wait_for_log("[Commands] Local OpenClaw started on port " +
                                       std::to_string(port)));
        // The stand-in was given both files of the shared folder.
        std::string given = read_file(tools.dir() / "gateway.log");
        // The first line of the gateway log starts with the shared configuration path and the
        // state folder, as the gateway found them in its environment.
        EXPECT_EQ(given.rfind((shared_dir() / "openclaw.json").string() + " " +
                                  (shared_dir() / "state").string() + " ",
                              0),
                  0u)
            << given;
        // The pid is the last field on the line. For a line ending " 4242\n", rfind(' ') finds the
        // space before 4242, and stoi stops at the newline.
        left_over = std::stoi(given.substr(given.rfind(' ') + 1));
        json status = ok_of(first.call("get_local_openclaw_status", {{"port", port}}));
        EXPECT_EQ(status["running"], true);
        EXPECT_EQ(status["version"], "OpenClaw 2026.5.7 (stand-in)");
        // The status pid differs from the gateway's own pid.
        EXPECT_NE(status["pid"], left_over);  // the registry's own process, the shell
        // A second start while the gateway runs starts nothing new.
        EXPECT_EQ(ok_of(first.call("start_local_openclaw", {{"port", port}})), "already_running");
        // The host ends with exit code 0 and, by the test's own check right after, does not end
        // the gateway.
        EXPECT_EQ(first.close_and_wait(), 0);
    }
    // The program has ended; its gateway runs on.
    ASSERT_TRUE(alive(left_over));

    HostProcess second({}, env());
    // A new host, with no child of its own, finds the earlier gateway through the port.
    json status = ok_of(second.call("get_local_openclaw_status", {{"port", port}}));
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], left_over);
    // A new start ends the gateway of before and answers from its own.
    EXPECT_EQ(ok_of(second.call("start_local_openclaw", {{"port", port}}, 60s)), "started");
    EXPECT_TRUE(eventually([&] { return !alive(left_over); }));
    std::string given = read_file(tools.dir() / "gateway.log");
    pid_t gateway = std::stoi(given.substr(given.rfind(' ') + 1));
    EXPECT_NE(gateway, left_over);
    EXPECT_TRUE(alive(gateway));

    // Another program on the same port, at another loopback address.
    Listener other("127.0.0.2", port);
    ASSERT_TRUE(other.up());
    // The stop ends only the host's own gateway and leaves the other listener running.
    EXPECT_EQ(ok_of(second.call("stop_local_openclaw", json::object(), 30s)), nullptr);
    EXPECT_TRUE(eventually([&] { return !alive(gateway); }));
    EXPECT_TRUE(alive(other.pid()));
    // The program as its command line names it: "python3", or the full path
    // of the interpreter a version manager's shim ran.
    auto held = second.wait_for_log("[Commands] Port " + std::to_string(port) +
                                    " is held by another program (pid " +
                                    std::to_string(other.pid()) + ", ");
    ASSERT_TRUE(held);
    // The log names the other program as "python3", or as an interpreter path ending in python3
    // and an optional version such as python3.11.
    EXPECT_TRUE(std::regex_search(*held, std::regex("(, |/)python3[.0-9]*\\); left running")))
        << *held;
    // After the stop, the status reports the other program as the port's holder.
    EXPECT_EQ(ok_of(second.call("get_local_openclaw_status", {{"port", port}}))["pid"],
              other.pid());
}

// The pids of the stand-in gateways, in the order they started.
std::vector<pid_t> gateway_pids(const FakeTools& tools) {
    // Each log line holds a configuration path, a state folder and a pid, separated by white
    // space. The loop stops at the first line that does not read as that.
    std::vector<pid_t> pids;
    std::ifstream log(tools.dir() / "gateway.log");
    std::string config, state;
    pid_t pid;
    while (log >> config >> state >> pid) pids.push_back(pid);
    return pids;
}

TEST_F(OpenClawSetup, AfterARestartTheStopFindsTheGatewayOnItsPort) {
    serving_openclaw();
    std::uint16_t port = closed_port();
    {
        HostProcess first({}, env());
        ok_of(install(first, {{"provider", "deepseek"},
                              {"apiKey", "k"},
                              {"model", ""},
                              {"port", port},
                              {"userId", "7"}}));
        // The start names user 7, so the gateway runs on that user's files.
        EXPECT_EQ(ok_of(first.call("start_local_openclaw", {{"port", port}, {"userId", "7"}}, 60s)),
                  "started");
        EXPECT_EQ(first.close_and_wait(), 0);
    }
    auto pids = gateway_pids(tools);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(alive(pids[0]));
    // The port is kept where only the user may read it.
    const fs::path kept = home.path() / ".quorvik" / "local-openclaw.json";
    // The port is kept beside the other settings, with mode 0600.
    EXPECT_EQ(json::parse(read_file(kept)), (json{{"port", port}}));
    EXPECT_EQ(mode_of(kept), 0600u);

    // Logout in the next run: the gateway on that port goes.
    HostProcess second({}, env());
    // The stop is given no port. It finds the port in the kept file and ends the gateway the first
    // host started.
    EXPECT_EQ(ok_of(second.call("stop_local_openclaw", json::object(), 30s)), nullptr);
    EXPECT_TRUE(eventually([&] { return !alive(pids[0]); })) << "the gateway still runs";
}

TEST_F(OpenClawSetup, AStartAfterAUserChangeRunsTheNewUsersGateway) {
    serving_openclaw();
    std::uint16_t port = closed_port();
    // Each user installs and starts on the same port, each time in a new host that exits without a
    // stop.
    for (const char* user : {"alice", "bob"}) {
        SCOPED_TRACE(user);
        HostProcess host({}, env());
        ok_of(install(host, {{"provider", "deepseek"},
                             {"apiKey", std::string("key-") + user},
                             {"model", ""},
                             {"port", port},
                             {"userId", user}}));
        EXPECT_EQ(ok_of(host.call("start_local_openclaw", {{"port", port}, {"userId", user}}, 60s)),
                  "started");
        // The program ends without a stop, its gateway running on.
        EXPECT_EQ(host.close_and_wait(), 0);
    }
    auto pids = gateway_pids(tools);
    ASSERT_EQ(pids.size(), 2u);
    // The second user's start ended the first user's gateway.
    EXPECT_TRUE(eventually([&] { return !alive(pids[0]); })) << "alice's gateway still runs";
    EXPECT_TRUE(alive(pids[1]));
    // What listens is bob's, on bob's files.
    EXPECT_EQ(process_environment_value(pids[1], "OPENCLAW_CONFIG_PATH"),
              (user_dir("bob") / "openclaw.json").string());
    // A third host, given nothing, still stops the last gateway.
    HostProcess host({}, env());
    EXPECT_EQ(ok_of(host.call("stop_local_openclaw", json::object(), 30s)), nullptr);
    EXPECT_TRUE(eventually([&] { return !alive(pids[1]); }));
}

TEST_F(OpenClawSetup, AnotherProgramAnsweringOnThePortIsRefused) {
    // Any path, /health included, answers 200, so a health answer alone does not make a listener a
    // gateway of this user's folder.
    serving_openclaw();
    // A health answer from a program that is no gateway of this user's folder.
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    // A gateway the user started by hand, on a configuration of their own.
    fs::path own = home.path() / "hand-made";
    std::uint16_t hand_port = closed_port();
    write_file(own / "openclaw.json", json{{"gateway", {{"port", hand_port}}}}.dump());
    std::string script = (tools.dir() / "fake_gateway.py").string();
    // The hand-started gateway uses the same script, so it too appends its line to the fake
    // folder's gateway.log.
    SpawnedProgram by_hand({"env", "OPENCLAW_CONFIG_PATH=" + (own / "openclaw.json").string(),
                            "OPENCLAW_STATE_DIR=" + own.string(), "python3", "-u", script},
                           "listening on ");
    ASSERT_TRUE(by_hand.announced());

    HostProcess host({}, env());
    // Each install rewrites the shared configuration with that port before the start is tried.
    for (std::uint16_t port : {server.port(), hand_port}) {
        SCOPED_TRACE(port);
        ok_of(install(host,
                      {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}, {"port", port}}));
        EXPECT_EQ(err_of(host.call("start_local_openclaw", {{"port", port}}, 60s)),
                  "Port " + std::to_string(port) +
                      " is taken by another program; OpenClaw "
                      "cannot use it");
        // A refused start leaves no agent in the host's list.
        EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    }
    EXPECT_TRUE(alive(by_hand.pid()));
    // The program's own stand-ins found the ports taken and are gone.
    for (pid_t pid : gateway_pids(tools)) {
        // The hand-started gateway's line is skipped. Every other gateway found its port taken and
        // exited with 0.
        if (pid != by_hand.pid()) {
            EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
        }
    }
}

TEST_F(OpenClawSetup, AGatewayTheUserRunsOnTheirOwnConfigurationOutlivesTheStop) {
    serving_openclaw();
    fs::path own = home.path() / "my-own-openclaw";
    std::uint16_t port = closed_port();
    // The user's own configuration names the same port.
    write_file(own / "openclaw.json", json{{"gateway", {{"port", port}}}}.dump());
    std::string script = (tools.dir() / "fake_gateway.py").string();
    SpawnedProgram by_hand({"env", "OPENCLAW_CONFIG_PATH=" + (own / "openclaw.json").string(),
                            "OPENCLAW_STATE_DIR=" + own.string(), "python3", "-u", script},
                           "listening on ");
    ASSERT_TRUE(by_hand.announced());
    // The program's gateway last ran on that same port.
    write_file(home.path() / ".quorvik" / "local-openclaw.json", json{{"port", port}}.dump());

    // Logout: the user's gateway is not the program's to end.
    HostProcess host({}, env());
    // The stop ends nothing here. It only logs the holder's pid.
    EXPECT_EQ(ok_of(host.call("stop_local_openclaw", json::object(), 30s)), nullptr);
    EXPECT_TRUE(host.wait_for_log("[Commands] Port " + std::to_string(port) +
                                  " is held by another program (pid " +
                                  std::to_string(by_hand.pid())));
    EXPECT_TRUE(alive(by_hand.pid()));
}

TEST_F(OpenClawSetup, TheUsersProxyGetsNoHealthCheck) {
    serving_openclaw();
    LoggingProxy proxy;
    auto with_proxy = env();
    // Every request the host sends through http_proxy reaches the logging proxy.
    with_proxy.emplace_back("http_proxy", proxy.url());
    HostProcess host({}, with_proxy);
    std::uint16_t port = closed_port();
    ok_of(
        install(host, {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}, {"port", port}}));
    EXPECT_EQ(ok_of(host.call("start_local_openclaw", {{"port", port}}, 60s)), "started");
    // The health check on the loopback port must go direct. Any request the proxy saw fails the
    // test.
    for (const auto& r : proxy.requests()) ADD_FAILURE() << r.method << " " << r.target;
    EXPECT_EQ(ok_of(host.call("stop_local_openclaw", json::object(), 30s)), nullptr);
}

TEST_F(OpenClawSetup, GatewaysThatNeverBecomeReady) {
    // Three programs in turn, each with a fresh host: one that dies at once
    // with output, one that dies without, one that runs but never answers.
    struct Case {
        std::string script;
        std::string expected;  // the answer: an error, or a value
        bool error;
    };
    // A script that exits with output gets its lines back, each prefixed "[stderr]". One that
    // exits silently reports "(no logs captured)". One that never answers still starts, with
    // "started_no_health".
    const Case cases[] = {
        {"#!/bin/sh\necho 'loading config' >&2\necho 'cannot listen: boom' >&2\nexit 3\n",
         "OpenClaw process exited (exit code 3) before becoming ready.\nLogs:\n"
         "[stderr] loading config\n[stderr] cannot listen: boom",
         true},
        {"#!/bin/sh\nexit 0\n",
         "OpenClaw process exited (exit code 0) before becoming ready.\nLogs:\n(no logs captured)",
         true},
        {"#!/bin/sh\necho 'waiting forever'\nexec sleep 600\n", "started_no_health", false},
    };
    // Each case has its own home and host. The unique_ptrs keep the references taken from
    // emplace_back valid as the vectors grow.
    std::vector<std::unique_ptr<TempHome>> homes;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    std::vector<int> ids;
    for (const auto& c : cases) {
        auto& h = homes.emplace_back(std::make_unique<TempHome>());
        // The FakeTools object holds only the folder path, so the scripts it wrote stay after it
        // goes out of scope.
        FakeTools fakes(*h);
        fakes.npm(h->str() + "/npm-prefix");
        write_script(fakes.dir() / "openclaw", c.script);
        auto e = h->env();
        e.emplace_back("PATH", fakes.path_value());
        auto& host =
            hosts.emplace_back(std::make_unique<HostProcess>(std::vector<std::string>{}, e));
        // A minimal configuration makes the start find an install without running npm.
        write_file(h->path() / ".quorvik" / "openclaw" / "openclaw.json", "{}");
        // All three starts are sent before any reply is awaited, so their waits overlap.
        ids.push_back(host->send("start_local_openclaw", {{"port", closed_port()}}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expected);
        auto reply = hosts[i]->wait_reply(ids[i], 120s);
        ASSERT_TRUE(reply);
        if (cases[i].error) {
            EXPECT_EQ(err_of(*reply), cases[i].expected);
            // A gateway that died is logged and never listed as an agent.
            EXPECT_TRUE(hosts[i]->wait_for_log("[Commands] OpenClaw process died ("));
            EXPECT_TRUE(ok_of(hosts[i]->call("list_agents")).empty());
        } else {
            EXPECT_EQ(ok_of(*reply), cases[i].expected);
            EXPECT_TRUE(
                hosts[i]->wait_for_log("[Commands] OpenClaw started but health check "
                                       "failed on port "));
            EXPECT_TRUE(hosts[i]->wait_for_log("[stdout] waiting forever"));
            json agents = ok_of(hosts[i]->call("list_agents"));
            ASSERT_EQ(agents.size(), 1u);
            // The agent's pid is that of the shell that ran the script.
            pid_t shell = agents[0]["pid"];
            EXPECT_EQ(ok_of(hosts[i]->call("stop_local_openclaw", json::object(), 30s)), nullptr);
            // The shell and the program it started are gone.
            EXPECT_TRUE(live_group_members(shell).empty());
        }
    }
}

}  // namespace
}  // namespace quorvik::test
