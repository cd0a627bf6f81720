// run_shell and run_claude_code with real child processes; claude is a fake
// script on PATH that records what it was given.
#include "unit/tool_test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace quorvik::test {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the test's children, restored afterwards.
class EnvVar {
  public:
    // The old value is read before setenv overwrites it; only the pointer to the name is kept, so
    // the name must outlive this object, as the string literals used here do.
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Restores the saved value, or unsets the variable when it had none, so a variable absent
    // before the test is absent again afterwards.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable was unset at construction, which keeps "unset" apart from "set to an
    // empty string".
    std::optional<std::string> old_;
};

// The "timeout" key is added only when one is given, so calls without it send just the command.
json shell(const std::string& command, std::optional<std::uint64_t> timeout = std::nullopt) {
    json args = {{"command", command}};
    if (timeout) args["timeout"] = *timeout;
    return ok(call_tool("run_shell", args));
}

// Waits for something another process does; the bound only ends a broken run.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
    // Polls every 20ms; the last check after the deadline still counts a condition that became
    // true during the final sleep.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST(RunShell, ResultsAndExitCodes) {
    struct Case {
        std::string command;
        int exit_code;
        std::string out;
        std::string err;
    };
    // Together these cases show several rules. Commands are trimmed of ASCII and Unicode blanks,
    // and a blank-only command succeeds with empty output. A death by signal reports the negated
    // signal number (HUP gives -1, KILL gives -9). Invalid bytes come back as U+FFFD. Stdin is
    // empty, so cat ends at once. $0 shows that the command runs under /bin/sh.
    const Case cases[] = {
        {"  \n echo out; echo err >&2 \t\n", 0, "out\n", "err\n"},
        {"\xE3\x80\x80printf x\xE2\x80\x83", 0, "x", ""},  // Unicode blanks around it
        {"   ", 0, "", ""},
        {"echo partial; exit 1", 1, "partial\n", ""},
        {"exit 255", 255, "", ""},
        {"kill -HUP $$", -1, "", ""},
        {"kill -KILL $$", -9, "", ""},
        {"printf 'a\\377b'; printf '\\376' >&2", 0,
         "a\xEF\xBF\xBD"
         "b",
         "\xEF\xBF\xBD"},
        {"cat; echo stdin-was-empty", 0, "stdin-was-empty\n", ""},
        {"echo \"$0\"", 0, "/bin/sh\n", ""},
    };
    // The command is streamed with each failure so the failing case can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(shell(c.command),
                  (json{{"exitCode", c.exit_code}, {"stderr", c.err}, {"stdout", c.out}}))
            << c.command;
    }
}

// The explicit length 8 keeps the embedded NUL, which otherwise would end the literal at "echo a".
TEST(RunShell, SpawnFailure) {
    EXPECT_EQ(err(call_tool("run_shell", {{"command", std::string("echo a\0b", 8)}})),
              "Failed to spawn command: nul byte found in provided data");
}

// A time-out of 0 fails before "sleep 2" could end. The 1s case shows the message carries the
// configured seconds.
TEST(RunShell, TimeOutZeroAnswersAtOnce) {
    EXPECT_EQ(err(call_tool("run_shell", {{"command", "sleep 2"}, {"timeout", 0}})),
              "Command timed out after 0s");
    EXPECT_EQ(err(call_tool("run_shell", {{"command", "sleep 5"}, {"timeout", 1}})),
              "Command timed out after 1s");
}

// A /proc entry stays while the process runs and also while it is an unreaped zombie; it goes only
// once the process has been reaped.
bool is_live_or_zombie(pid_t pid) {
    return fs::exists("/proc/" + std::to_string(pid));
}

TEST(RunShell, ChildOutlivingItsTimeOutIsDrainedAndReaped) {
    TempDir dir;
    // The shell itself writes a megabyte on each stream after the time-out: an
    // undrained pipe would block it, a closed one would kill it by SIGPIPE, and
    // either way "done" would never be written.
    std::string command = "echo $$ > '" + (dir / "pid") +
                          "'; sleep 0.3; s=" + std::string(999, 'z') +
                          "; i=0; while [ $i -lt 1000 ]; do echo \"$s\"; echo \"$s\" >&2; "
                          "i=$((i+1)); done; echo end > '" +
                          (dir / "done") + "'";
    // The tool answers while the shell is still sleeping, so every check below is about a process
    // that outlives the call.
    EXPECT_EQ(err(call_tool("run_shell", {{"command", command}, {"timeout", 0}})),
              "Command timed out after 0s");
    // The pid is parsed only once its trailing newline is there, so a half-written file is never
    // read.
    ASSERT_TRUE(
        eventually([&] { return read_file(dir.path() / "pid").find('\n') != std::string::npos; }));
    pid_t pid = std::stoi(read_file(dir.path() / "pid"));
    // With 1000 lines of 1000 bytes, each stream carries about a megabyte, far beyond a pipe
    // buffer.
    ASSERT_TRUE(eventually([&] { return read_file(dir.path() / "done") == "end\n"; }));
    // Once it ends it is reaped: no zombie stays behind.
    EXPECT_TRUE(eventually([&] { return !is_live_or_zombie(pid); }))
        << read_file("/proc/" + std::to_string(pid) + "/stat");
}

TEST(RunShell, ParallelShellsDoNotHoldEachOthersPipes) {
    // Each "a" leaves a long-lived process behind with its own output away
    // from our pipes. Had it inherited the pipe of any shell started at the same
    // moment, that shell would wait for it and time out.
    constexpr int kPairs = 6;
    // co_spawn with use_future starts every call on the runtime executor without waiting, so the
    // lingering and quick shells overlap in time.
    std::vector<std::future<ToolResult>> lingering, quick;
    for (int i = 0; i < kPairs; ++i) {
        lingering.push_back(boost::asio::co_spawn(
            runtime().executor(),
            skill_executor_execute(
                tool_services(), "run_shell",
                {{"command", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, {"timeout", 20}}),
            boost::asio::use_future));
        quick.push_back(boost::asio::co_spawn(
            runtime().executor(),
            skill_executor_execute(tool_services(), "run_shell",
                                   {{"command", "echo quick"}, {"timeout", 20}}),
            boost::asio::use_future));
    }
    // A quick shell that was held by a lingering child would have timed out after 20s and failed
    // here.
    for (auto& q : quick) EXPECT_EQ(ok(q.get())["stdout"], "quick\n");
    // Each lingering shell printed the pid of its background sleep via $!. Killing it stops it
    // from running on after the test; the is_object guard skips the kill when the result is not an
    // object.
    for (auto& l : lingering) {
        json r = ok(l.get());
        if (r.is_object()) ::kill(std::stoi(r["stdout"].get<std::string>()), SIGTERM);
    }
}

TEST(RunShell, OutputLargerThanThePipeOnBothStreams) {
    // 20 rounds of 100000 bytes give 2,000,000 bytes on each stream, interleaved, so both pipes
    // must be read at the same time.
    auto r = shell(
        "i=0; while [ $i -lt 20 ]; do head -c 100000 /dev/zero | tr '\\0' a; "
        "head -c 100000 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done");
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(r["stdout"], std::string(2000000, 'a'));
    EXPECT_EQ(r["stderr"], std::string(2000000, 'b'));
}

TEST(RunShell, EachStreamIsCappedAt16MiBAndSaysSo) {
    constexpr std::size_t kCap = 16 * 1024 * 1024;
    const std::string note = "\n[output truncated at 16777216 bytes]";
    // 17,000,000 bytes are written. Only the first 16,777,216 are kept, followed by the note, and
    // the rest is read and dropped.
    auto r = shell("head -c 17000000 /dev/zero | tr '\\0' x; echo small >&2");
    EXPECT_EQ(r["exitCode"], 0);  // read to the end: the writer never stalled
    EXPECT_EQ(r["stdout"], std::string(kCap, 'x') + note);
    EXPECT_EQ(r["stderr"], "small\n");

    // Exactly 16,777,216 bytes fit the cap, so no note is added.
    r = shell("head -c 16777216 /dev/zero | tr '\\0' y >&2");
    EXPECT_EQ(r["stderr"], std::string(kCap, 'y'));  // exactly the cap: nothing cut

    // A character cut by the cap is left out whole.
    r = shell("head -c 16777215 /dev/zero | tr '\\0' x; printf '\\303\\251tail'");
    EXPECT_EQ(r["stdout"], std::string(kCap - 1, 'x') + note);
}

class RunClaudeCode : public ::testing::Test {
  protected:
    // The fake claude records its physical working directory (pwd -P), each argument terminated by
    // a NUL, and $CLAUDE_PROMPT. It then replays rec/out and rec/err when a test has written them,
    // and exits 0.
    void SetUp() override {
        fs::create_directories(bin_);
        std::string script = "#!/bin/sh\nrec='" + rec_.string() +
                             "'\n"
                             "pwd -P > \"$rec/cwd\"\n"
                             ": > \"$rec/argv\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$rec/argv\"; done\n"
                             "printf '%s' \"$CLAUDE_PROMPT\" > \"$rec/env_prompt\"\n"
                             "[ -f \"$rec/out\" ] && cat \"$rec/out\"\n"
                             "[ -f \"$rec/err\" ] && cat \"$rec/err\" >&2\n"
                             "exit 0\n";
        std::ofstream(bin_ / "claude") << script;
        // owner_all includes execute permission, which the shell needs to run the script via PATH.
        fs::permissions(bin_ / "claude", fs::perms::owner_all);
        fs::create_directories(rec_);
        fs::create_directories(project_);
        // Putting bin_ first makes the fake claude win over any real one. The PATH is restored
        // when path_ is destroyed with the fixture.
        path_.emplace("PATH", bin_.string() + ":" + std::getenv("PATH"));
    }

    // Every argument ends in a NUL, so the last piece is included too. "-p\0p\0" gives {"-p","p"},
    // and an empty file gives an empty vector.
    std::vector<std::string> argv() {
        std::vector<std::string> out;
        std::string all = read_file(rec_ / "argv");
        std::size_t start = 0, nul;
        while ((nul = all.find('\0', start)) != std::string::npos) {
            out.push_back(all.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }
    std::string cwd() {
        std::string c = read_file(rec_ / "cwd");
        // pwd ends its output with a newline, which would break comparisons with canonical paths.
        if (!c.empty() && c.back() == '\n') c.pop_back();
        return c;
    }
    static std::vector<std::string> expected_argv(const std::string& prompt,
                                                  std::string turns = "25") {
        return {"-p", prompt, "--output-format", "text", "--max-turns", turns};
    }

    // Members are built in declaration order, so dir_ exists before bin_, rec_ and project_ are
    // derived from it. path_ is destroyed first, restoring PATH before the directory goes.
    TempDir dir_;
    fs::path bin_ = dir_.path() / "bin";
    fs::path rec_ = dir_.path() / "rec";
    fs::path project_ = dir_.path() / "project";
    std::optional<EnvVar> path_;
};

TEST_F(RunClaudeCode, PromptArrivesWholeAndFolderIsEntered) {
    std::ofstream(rec_ / "out") << "hello\n";
    // Quotes, $HOME, backticks, $(...), CRLF and %PATH% would each change the prompt, or create
    // "pwned", if any shell interpreted it.
    const std::string prompt =
        "say \"hi\" & 'bye'; $HOME `touch pwned` $(touch pwned)\r\nnext %PATH% \\ !x\n";
    auto r =
        ok(call_tool("run_claude_code",
                     {{"prompt", prompt}, {"project_path", project_.string()}, {"max_turns", 7}}));
    EXPECT_EQ(r, (json{{"exitCode", 0}, {"output", "hello\n"}, {"stderr", ""}}));
    EXPECT_EQ(argv(), expected_argv(prompt, "7"));
    EXPECT_EQ(read_file(rec_ / "env_prompt"), prompt);
    // The expected path is canonicalised because pwd -P resolves symlinks in the temporary
    // directory.
    EXPECT_EQ(cwd(), fs::canonical(project_).string());
    EXPECT_FALSE(fs::exists(project_ / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(RunClaudeCode, FolderNameWithShellSyntax) {
    fs::path odd = dir_.path() / "a b; $(touch pwned) 'q' \"d\" `touch pwned2` & x\nline";
    fs::create_directories(odd);
    auto r = ok(call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", odd.string()}}));
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(argv(), expected_argv("p"));
    EXPECT_EQ(cwd(), fs::canonical(odd).string());
    for (const auto& where : {odd, dir_.path(), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(where / "pwned"));
        EXPECT_FALSE(fs::exists(where / "pwned2"));
    }
}

TEST_F(RunClaudeCode, TildeMeansTheHomeFolder) {
    fs::path home = dir_.path() / "home dir";
    fs::create_directories(home / "proj");
    // With no project_path, the working directory is HOME, so HOME is pointed at a fresh folder
    // for this test.
    EnvVar home_var("HOME", home.string());
    LogCapture log;
    ok(call_tool("run_claude_code", {{"prompt", "p"}}));
    EXPECT_EQ(cwd(), fs::canonical(home).string());
    ok(call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", "~/proj"}}));
    EXPECT_EQ(cwd(), fs::canonical(home / "proj").string());
    // Only "~" and "~/": anything else is a folder name like any other.
    auto r = ok(call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", "~proj"}}));
    // "~proj" is tried as the relative folder ./~proj, which does not exist, so cd fails with exit
    // code 2.
    EXPECT_EQ(r["exitCode"], 2);
    EXPECT_NE(r["stderr"].get<std::string>().find("can't cd to ./~proj"), std::string::npos);
    auto lines = log.lines();
    // One log line per call. The second shows project_path as given (unexpanded) along with the
    // defaults of 25 turns and 300s.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "[SkillExecutor] run_claude_code: project=~/proj, max_turns=25, timeout=300s");
}

TEST_F(RunClaudeCode, RelativeFolderIsTakenLiterally) {
    // "-" is not the previous folder, and CDPATH is not searched.
    fs::create_directories(dir_.path() / "cdpath" / "proj");
    EnvVar cdpath("CDPATH", (dir_.path() / "cdpath").string());
    // The "./" prefix seen in the error means "-" is a folder name, and CDPATH is never consulted.
    // The missing rec/cwd shows claude never started.
    for (std::string folder : {"-", "proj"}) {
        auto r = ok(call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", folder}}));
        EXPECT_EQ(r["exitCode"], 2) << folder;
        EXPECT_NE(r["stderr"].get<std::string>().find("can't cd to ./" + folder), std::string::npos)
            << r["stderr"];
        EXPECT_FALSE(fs::exists(rec_ / "cwd")) << folder;
    }
}

TEST_F(RunClaudeCode, OutputIsCutAt8000BytesOnACharacterBoundary) {
    const std::string note = "...\n\n[Output truncated, total ";
    struct Case {
        std::string out;
        std::string output;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    std::string replacements;
    for (int i = 0; i < 2666; ++i) replacements += replacement;
    // The total counts bytes after lossy decoding. 7999 a's plus a two-byte é make 8001, and the
    // cut falls back to 7999. Each of 3000 0xFF bytes becomes a three-byte U+FFFD, making 9000
    // bytes; 8000 allows 2666 whole replacements, which is 7998 bytes.
    const Case cases[] = {
        {std::string(8000, 'a'), std::string(8000, 'a')},
        {std::string(8001, 'a'), std::string(8000, 'a') + note + "8001 chars]"},
        {std::string(7999, 'a') + "\xC3\xA9", std::string(7999, 'a') + note + "8001 chars]"},
        // Bad bytes count as the replacement characters they become.
        {std::string(3000, '\xFF'), replacements + note + "9000 chars]"},
    };
    for (const auto& c : cases) {
        std::ofstream(rec_ / "out", std::ios::binary | std::ios::trunc) << c.out;
        std::ofstream(rec_ / "err", std::ios::binary | std::ios::trunc) << std::string(20000, 'e');
        auto r = ok(
            call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", project_.string()}}));
        EXPECT_EQ(r["output"], c.output) << c.out.size();
        // 20000 bytes are well below the 16 MiB stream cap, so stderr is returned whole.
        EXPECT_EQ(r["stderr"], std::string(20000, 'e'));  // never cut
    }
}

TEST_F(RunClaudeCode, OutputPastTheShellsCapIsCountedNotKept) {
    // A claude that writes without end fills no memory: each stream keeps
    // at most what run_shell keeps, and the output's total still counts all.
    std::ofstream(rec_ / "out", std::ios::binary) << std::string(17000000, 'o');
    std::ofstream(rec_ / "err", std::ios::binary) << std::string(17000000, 'e');
    auto r =
        ok(call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", project_.string()}}));
    EXPECT_EQ(r["exitCode"], 0);
    // Only 16 MiB of stdout is kept, yet the reported total is the full 17,000,000.
    EXPECT_EQ(r["output"],
              std::string(8000, 'o') + "...\n\n[Output truncated, total 17000000 chars]");
    EXPECT_EQ(r["stderr"],
              std::string(16 * 1024 * 1024, 'e') + "\n[output truncated at 16777216 bytes]");
}

TEST_F(RunClaudeCode, MissingProgramOrFolderIsAnExitCode) {
    fs::path empty_bin = dir_.path() / "empty-bin";
    fs::create_directories(empty_bin);
    {
        // With only an empty directory on PATH, /bin/sh cannot find claude and reports exit code
        // 127.
        EnvVar path("PATH", empty_bin.string());
        auto r = ok(
            call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", project_.string()}}));
        EXPECT_EQ(r["exitCode"], 127);
        EXPECT_EQ(r["output"], "");
        EXPECT_NE(r["stderr"].get<std::string>().find("claude: not found"), std::string::npos) << r;
    }
    auto r =
        ok(call_tool("run_claude_code", {{"prompt", "p"}, {"project_path", (dir_ / "missing")}}));
    EXPECT_EQ(r["exitCode"], 2);
    EXPECT_NE(r["stderr"].get<std::string>().find("can't cd"), std::string::npos) << r;
    // Neither call reached the fake script: the first found no claude and the second failed at cd.
    EXPECT_FALSE(fs::exists(rec_ / "argv"));  // claude never ran
}

TEST_F(RunClaudeCode, TimeOutAndSpawnFailure) {
    EXPECT_EQ(err(call_tool("run_claude_code", {{"prompt", "p"}, {"timeout", 0}})),
              "Claude Code timed out after 0s");
    // The explicit length 3 keeps the NUL inside the prompt, and spawning refuses it before claude
    // runs.
    EXPECT_EQ(err(call_tool("run_claude_code", {{"prompt", std::string("a\0b", 3)}})),
              "Failed to spawn claude: nul byte found in provided data");
}

}  // namespace
}  // namespace quorvik::test
