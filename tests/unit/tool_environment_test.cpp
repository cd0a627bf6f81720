// PATH values for the agent programs, the Python probe (with fake "python" and
// "python3" scripts on a scratch PATH) and the random hex token.
#include "agents/tool_environment.hpp"

#include "peers/processes.hpp"
#include "platform/paths.hpp"
#include "support/runtime.hpp"
#include "support/test_support.hpp"
#include "unit/tool_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

namespace quorvik::test {
namespace {

using agents::PythonProbe;
using agents::detail::accepted_python_version;
using agents::detail::prepend_candidates;
using namespace std::chrono_literals;

// Sets (or, with nullopt, unsets) an environment variable; restored afterwards.
class ScopedEnv {
  public:
    // The old value is read before anything is changed, so the destructor can put it back. A
    // variable that was unset leaves old_ empty, which is different from one set to the empty
    // string.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again rather than set to "". This keeps cases with
    // a nullopt value from leaking an empty PATH or HOME into later cases.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copying is deleted so that exactly one object restores the variable. A copy destroyed early
    // would put back the old value while the original's change was still expected.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object. The string literals used in
    // this file do.
    const char* name_;
    // Holds the value from before construction; nullopt means the variable was not set at all.
    std::optional<std::string> old_;
};

// Each new candidate goes in front of the ones added before it, so the last candidate ends up
// first. For example, "/a", "/b", "/c" on "/usr/sbin" gives "/c:/b:/a:/usr/sbin". Empty candidates
// are skipped, and "/b/" counts as the "/b" already added.
TEST(PrependCandidates, AddsMissingFoldersInFrontInReverseOrder) {
    struct Case {
        std::string current;
        std::vector<std::string> candidates;
        std::string expected;
    };
    // In "/b:/x:/a" only "/c" is missing, so "/c" alone goes in front. "/x:/y:/x" keeps its
    // repeated "/x", which shows that entries already in the value are never deduplicated. The
    // root entry "/" matches itself.
    const Case cases[] = {
        {"/usr/sbin", {"/a", "/b", "/c"}, "/c:/b:/a:/usr/sbin"},
        {"/usr/sbin", {}, "/usr/sbin"},
        {"/usr/sbin", {"", "/a", ""}, "/a:/usr/sbin"},
        // A candidate listed twice, or already added, goes in once.
        {"/usr/sbin", {"/a", "/b", "/a", "/b/"}, "/b:/a:/usr/sbin"},
        // Present entries stay where they are; nothing is moved or removed.
        {"/b:/x:/a", {"/a", "/b", "/c"}, "/c:/b:/x:/a"},
        {"/x:/y:/x", {"/y"}, "/x:/y:/x"},
        {"/", {"/"}, "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepend_candidates(c.current, c.candidates), c.expected) << c.current;
    }
}

// Presence means an entry equal to the candidate once trailing slashes are dropped, so
// "/usr/local/bin//" counts. Prefixes, longer paths, a different case, a relative form, or an
// entry containing a space after the name do not.
TEST(PrependCandidates, PresenceComparesWholeEntries) {
    struct Case {
        std::string current;
        bool holds_usr_local_bin;
    };
    const Case cases[] = {
        {"/usr/local/bin", true},           {"/usr/sbin:/usr/local/bin", true},
        {"/usr/local/bin:/usr/sbin", true}, {"/usr/sbin:/usr/local/bin:/sbin", true},
        {"/usr/local/bin/", true},          {"/usr/local/bin//", true},
        {"/usr/local/bin-old", false},      {"/opt/usr/local/bin", false},
        {"/usr/local/bin/old", false},      {"/usr/local", false},
        {"/usr/local/bi", false},           {"/USR/LOCAL/BIN", false},
        {"usr/local/bin", false},           {"/usr/local/bin /sbin", false},
    };
    for (const auto& c : cases) {
        // When the folder is missing, the expected value is the candidate joined to the old value
        // with one ":".
        std::string expected = c.holds_usr_local_bin ? c.current : "/usr/local/bin:" + c.current;
        EXPECT_EQ(prepend_candidates(c.current, {"/usr/local/bin"}), expected) << c.current;
    }
    // A trailing "/" on the candidate's side is ignored as well.
    EXPECT_EQ(prepend_candidates("/usr/local/bin", {"/usr/local/bin/"}), "/usr/local/bin");
    // A missing candidate is added in its own spelling, trailing slash included. Only the
    // comparison ignores the slash.
    EXPECT_EQ(prepend_candidates("/usr/local/bin-old", {"/usr/local/bin/"}),
              "/usr/local/bin/:/usr/local/bin-old");
}

// Empty entries in the current value are dropped wherever they stand. For example, ":/x::/y:" with
// "/y" and "/a" keeps "/x:/y" and prepends only "/a". An empty value with nothing to add stays ""
// rather than becoming ":".
TEST(PrependCandidates, NeverEmitsAnEmptyEntry) {
    struct Case {
        std::string current;
        std::vector<std::string> candidates;
        std::string expected;
    };
    const Case cases[] = {
        {"", {"/a", "/b"}, "/b:/a"},
        {"", {}, ""},
        {"", {""}, ""},
        {":", {}, ""},
        {"::", {"/a"}, "/a"},
        {"/x::/y", {}, "/x:/y"},
        {"/x::/y", {"/a"}, "/a:/x:/y"},
        {":/x", {"/a"}, "/a:/x"},
        {"/x:", {"/a"}, "/a:/x"},
        {":/x::/y:", {"/y", "/a"}, "/a:/x:/y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepend_candidates(c.current, c.candidates), c.expected)
            << "\"" << c.current << "\"";
    }
}

// The second argument gets "/bin" appended, and the third is used as it stands. With an empty
// home, no home-based folder is listed, so none is built under the root. The list is given in
// search order, and prepend_candidates reverses it, so the last entry ends up first in PATH.
TEST(ToolCandidates, HomeBasedOnesNeedAHome) {
    using agents::detail::node_git_candidates;
    using agents::detail::python_candidates;
    using V = std::vector<std::string>;
    EXPECT_EQ(node_git_candidates("", "", ""), (V{"/usr/bin", "/usr/local/bin"}));
    EXPECT_EQ(node_git_candidates("", "/opt/npm", "/nvm/bin"),
              (V{"/usr/bin", "/usr/local/bin", "/opt/npm/bin", "/nvm/bin"}));
    EXPECT_EQ(node_git_candidates("/h", "", ""),
              (V{"/usr/bin", "/usr/local/bin", "/h/.npm-global/bin", "/h/.volta/bin",
                 "/h/.fnm/aliases/default/bin", "/h/.local/share/fnm/aliases/default/bin"}));
    EXPECT_EQ(python_candidates(""), (V{"/usr/local/bin"}));
    EXPECT_EQ(python_candidates("/h"), (V{"/h/miniconda3/bin", "/h/anaconda3/bin", "/h/.local/bin",
                                          "/h/.pyenv/shims", "/usr/local/bin"}));
}

// "node" and "stable" name the newest release, v24.1.0, never the pre-release v25.0.0-rc.1. "22"
// picks v22.12.0 over v22.9.1, so parts compare as numbers and not as text. Partial names match
// whole parts only: "2" does not match v22. "22." is refused, and so are more than three parts.
TEST(NvmVersions, WhatAVersionTextNames) {
    using agents::detail::nvm_version_named;
    // The list is not in version order, so the answers cannot come from the entries' positions.
    const std::vector<std::string> installed = {"v22.9.1",      "v20.19.0", "v22.12.0", "v24.1.0",
                                                "v25.0.0-rc.1", "system",   "v7"};
    struct Case {
        const char* text;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"node", "v24.1.0"},
        {"stable", "v24.1.0"},
        {"22", "v22.12.0"},
        {"v22", "v22.12.0"},
        {"22.9", "v22.9.1"},
        {"v22.9.1", "v22.9.1"},
        {"22.9.10", std::nullopt},
        {"18", std::nullopt},
        {"2", std::nullopt},
        {"25", std::nullopt},  // pre-releases only by their full name
        {"v25.0.0-rc.1", std::nullopt},
        {"lts/*", std::nullopt},
        {"", std::nullopt},
        {"22.", std::nullopt},
        {"22.12.0.1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nvm_version_named(c.text, installed), c.version) << c.text;
    // With no installed versions, there is no newest one to return.
    EXPECT_EQ(agents::detail::nvm_newest({}), std::nullopt);
}

// A version counts as installed only when its bin folder holds a node program. Without an alias
// file, the newest installed version is chosen. The alias file's text, trailing newline allowed,
// selects a version by the rules tested above.
TEST(NvmVersions, TheDefaultAliasInAHome) {
    TempDir home("quorvik-nvm");
    // Makes an executable node script in the version's bin folder, which is what marks the version
    // as installed.
    auto node = [&](const std::string& version) {
        auto bin = home.path() / ".nvm" / "versions" / "node" / version / "bin";
        fs::create_directories(bin);
        write_file(bin / "node", "#!/bin/sh\n");
        fs::permissions(bin / "node", fs::perms(0755));
    };
    // Nothing is installed yet, so there is no folder to return.
    EXPECT_EQ(agents::nvm_default_bin(home.str()), std::nullopt);
    node("v20.19.0");
    node("v22.12.0");
    // A folder without a node program is no installed version.
    fs::create_directories(home.path() / ".nvm" / "versions" / "node" / "v30.0.0");
    const std::string versions = home.str() + "/.nvm/versions/node/";
    // v30.0.0 has no node program, so v22.12.0 is the newest version that counts.
    EXPECT_EQ(agents::nvm_default_bin(home.str()), versions + "v22.12.0/bin");
    write_file(home.path() / ".nvm" / "alias" / "default", "20\n");
    EXPECT_EQ(agents::nvm_default_bin(home.str()), versions + "v20.19.0/bin");
    // "system" names no installed version. The answer is then nullopt, with no fallback to the
    // newest version.
    write_file(home.path() / ".nvm" / "alias" / "default", "system");
    EXPECT_EQ(agents::nvm_default_bin(home.str()), std::nullopt);
    // An alias that would read outside nvm's alias folder is not followed.
    write_file(home.path() / ".nvm" / "alias" / "default", "../../outside");
    // If the alias were followed, it would read "20" here and give v20.19.0. Getting v22.12.0
    // instead shows the fallback to the newest version.
    write_file(home.path() / "outside", "20");
    EXPECT_EQ(agents::nvm_default_bin(home.str()), versions + "v22.12.0/bin");
    // An empty home gives no answer rather than a path under the root.
    EXPECT_EQ(agents::nvm_default_bin(""), std::nullopt);
}

using OptText = std::optional<std::string>;

// For each variable, nullopt means unset and "" means set but empty. The test shows the two
// handled the same way.
struct NodeEnv {
    OptText path, home, npm_prefix, nvm_bin;
    std::string expected;
};

// The four home-based node folders, in the reverse of node_git_candidates' order, as they land in
// front of PATH.
const std::string kHomeFolders =
    "/home/u/.local/share/fnm/aliases/default/bin:/home/u/.fnm/aliases/default/bin:"
    "/home/u/.volta/bin:/home/u/.npm-global/bin";

// node_git_path reads PATH, HOME, NPM_CONFIG_PREFIX and NVM_BIN and prepends node_git_candidates
// to PATH. For example, on "/usr/sbin:/sbin" with HOME "/home/u" the reversed list is the home
// folders, then "/usr/local/bin", then "/usr/bin", then the old value. In the last case,
// "/home/u/.nvm/bin/" and the prefix's "/home/u/.nvm/bin" both match the entry already there, so
// neither is added.
TEST(NodeGitPath, FromTheEnvironment) {
    const NodeEnv cases[] = {
        {"/usr/sbin:/sbin", "/home/u", std::nullopt, std::nullopt,
         kHomeFolders + ":/usr/local/bin:/usr/bin:/usr/sbin:/sbin"},
        // NVM_BIN, the last candidate, ends up first.
        {"/usr/sbin", "/home/u", "/opt/npm", "/home/u/.nvm/versions/node/v20.11.0/bin",
         "/home/u/.nvm/versions/node/v20.11.0/bin:/opt/npm/bin:" + kHomeFolders +
             ":/usr/local/bin:/usr/bin:/usr/sbin"},
        {"/usr/sbin", "/home/u", "", "", kHomeFolders + ":/usr/local/bin:/usr/bin:/usr/sbin"},
        {"/usr/sbin", "/home/u", "/opt/npm", std::nullopt,
         "/opt/npm/bin:" + kHomeFolders + ":/usr/local/bin:/usr/bin:/usr/sbin"},
        // Without a home nothing goes to the root.
        {"/usr/sbin", std::nullopt, std::nullopt, std::nullopt,
         "/usr/local/bin:/usr/bin:/usr/sbin"},
        {"/usr/sbin", "", std::nullopt, "/nvm/bin", "/nvm/bin:/usr/local/bin:/usr/bin:/usr/sbin"},
        // No PATH, or an empty one: no empty entry at the end.
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/usr/local/bin:/usr/bin"},
        {"", "/home/u", std::nullopt, std::nullopt, kHomeFolders + ":/usr/local/bin:/usr/bin"},
        {"/usr/sbin::/sbin:", std::nullopt, std::nullopt, std::nullopt,
         "/usr/local/bin:/usr/bin:/usr/sbin:/sbin"},
        // Folders already there, whole, are not added again.
        {"/usr/local/bin/:/usr/bin", std::nullopt, std::nullopt, std::nullopt,
         "/usr/local/bin/:/usr/bin"},
        {"/usr/local/bin-old:/opt/usr/bin", std::nullopt, std::nullopt, std::nullopt,
         "/usr/local/bin:/usr/bin:/usr/local/bin-old:/opt/usr/bin"},
        {"/bin", "/home/u", std::nullopt, "/home/u/.volta/bin",
         kHomeFolders + ":/usr/local/bin:/usr/bin:/bin"},
        {"/home/u/.nvm/bin:/bin", std::nullopt, "/home/u/.nvm", "/home/u/.nvm/bin/",
         "/usr/local/bin:/usr/bin:/home/u/.nvm/bin:/bin"},
    };
    // The ScopedEnv objects live for one iteration, so each case sees only its own four variables
    // and the test process gets its environment back afterwards.
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path), home("HOME", c.home),
            npm("NPM_CONFIG_PREFIX", c.npm_prefix), nvm("NVM_BIN", c.nvm_bin);
        // The expected value is streamed to name the failing case.
        EXPECT_EQ(agents::node_git_path(), c.expected) << c.expected;
    }
}

// The Python folders are prepended to node_git_path's result, in reverse: shims, .local,
// anaconda3, miniconda3.
TEST(PythonPath, PythonFoldersBeforeTheNodeOnes) {
    ScopedEnv path("PATH", "/usr/sbin"), home("HOME", "/home/u"),
        npm("NPM_CONFIG_PREFIX", std::nullopt), nvm("NVM_BIN", "/nvm/bin");
    // /usr/local/bin is already there from the node folders.
    EXPECT_EQ(agents::python_path(),
              "/home/u/.pyenv/shims:/home/u/.local/bin:/home/u/anaconda3/bin:"
              "/home/u/miniconda3/bin:/nvm/bin:" +
                  kHomeFolders + ":/usr/local/bin:/usr/bin:/usr/sbin");
}

// "/home/u/.local/bin/" matches with its slash and stays where it is. "shims-old" is a different
// entry, so "/home/u/.pyenv/shims" is still added. The trailing "::" disappears.
TEST(PythonPath, FoldersAlreadyPresentStay) {
    ScopedEnv path("PATH", "/home/u/.local/bin/:/home/u/.pyenv/shims-old::"),
        home("HOME", "/home/u"), npm("NPM_CONFIG_PREFIX", std::nullopt),
        nvm("NVM_BIN", std::nullopt);
    EXPECT_EQ(agents::python_path(),
              "/home/u/.pyenv/shims:/home/u/anaconda3/bin:/home/u/miniconda3/bin:" + kHomeFolders +
                  ":/usr/local/bin:/usr/bin:/home/u/.local/bin/:/home/u/.pyenv/shims-old");
}

// python_path takes its home from the user database when HOME is unset, so the expectation is
// built from home_dir's answer. The test is skipped when the database has no home for the user.
TEST(PythonPath, HomeFromTheUserDatabaseWhenHomeIsUnset) {
    ScopedEnv path("PATH", "/usr/sbin"), home("HOME", std::nullopt),
        npm("NPM_CONFIG_PREFIX", std::nullopt), nvm("NVM_BIN", std::nullopt);
    auto user_home = home_dir();
    if (!user_home) GTEST_SKIP() << "the user has no home folder in the user database";
    // node_git_path reads only HOME, so its home folders are missing here.
    const auto& h = *user_home;
    // "/usr/local/bin" appears once, from the node folders, and is not moved ahead.
    EXPECT_EQ(agents::python_path(), h + "/.pyenv/shims:" + h + "/.local/bin:" + h +
                                         "/anaconda3/bin:" + h +
                                         "/miniconda3/bin:/usr/local/bin:/usr/bin:/usr/sbin");
}

// A version is accepted only when it has at least major.minor and is 3.10 or newer; 4.x counts.
// Parts compare as numbers: "3.010" passes as minor 10, while "3.9.13" and "3.2.10" fail. Each
// number must fit in 32 unsigned bits and may carry one leading "+". Exactly one space must follow
// a case-sensitive "Python", or the prefix may be absent. Surrounding whitespace is trimmed, while
// an inner space ("3.1 0") is refused. Text after the minor, such as "rc1" or a trailing ".", is
// returned as given.
TEST(AcceptedPythonVersion, ParsesTheVersionLine) {
    struct Case {
        std::string output;
        OptText version;
    };
    const Case cases[] = {
        {"Python 3.10.0\n", "3.10.0"},
        {"Python 3.12.1\r\n", "3.12.1"},
        {"Python 3.12.0rc1\n", "3.12.0rc1"},
        {"Python 3.10", "3.10"},
        {"Python 3.010", "3.010"},
        {"Python 3.11.", "3.11."},
        {"Python 4.0", "4.0"},
        {"Python 4294967295.0.1", "4294967295.0.1"},
        {"3.11.4", "3.11.4"},
        {"Python +3.+10", "+3.+10"},
        {"\xE3\x80\x80 Python 3.11.2\xE2\x80\x83\n", "3.11.2"},
        {"Python 3.11.\xFF", "3.11.\xEF\xBF\xBD"},
        {"Python 3.9.13\n", std::nullopt},
        {"Python 3.2.10", std::nullopt},
        {"Python 2.12.0", std::nullopt},
        {"Python 2.7.18", std::nullopt},
        {"Python 3", std::nullopt},
        {"3", std::nullopt},
        {"Python 3.", std::nullopt},
        {"Python .10", std::nullopt},
        {"Python 3.x.10", std::nullopt},
        {"Python 3.4294967296", std::nullopt},
        {"Python 4294967296.0", std::nullopt},
        {"Python -3.10", std::nullopt},
        {"Python ++3.10", std::nullopt},
        {"Python + 3.10", std::nullopt},
        {"Python 3.10 ", "3.10"},
        {"Python 3.1 0", std::nullopt},
        {"Python  3.11.0", std::nullopt},
        {"Python\t3.11.0", std::nullopt},
        {"python 3.11.0", std::nullopt},
        {"Python3.11.0", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_python_version(c.output), c.version) << "\"" << c.output << "\"";
    }
}

// Runs probe_python on the shared runtime and blocks on its future. answer.get() returns the
// result or rethrows what the coroutine threw.
std::optional<PythonProbe> probe(const std::string& path_value) {
    auto answer = boost::asio::co_spawn(runtime().executor(), agents::probe_python(path_value),
                                        boost::asio::use_future);
    // The bound only keeps a hung probe from hanging the test run.
    if (answer.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "the probe never answered";
        return std::nullopt;
    }
    return answer.get();
}

// Writes a /bin/sh script with the given body and sets its mode. The default 0755 makes it
// runnable; 0644 gives a program that cannot start.
std::string fake_program(const TempDir& dir, const std::string& name, const std::string& body,
                         fs::perms perms = fs::perms(0755)) {
    auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, perms);
    return path;
}

// probe_python tries "python" before "python3" on the given path value. A program wins only if it
// exits with status 0 on its own and prints an accepted version on stdout; stderr is not read. The
// "stdin is empty" case would hang on cat unless the child's stdin is at end of file. The reported
// path is the full path of the winner.
TEST(ProbePython, TriesPythonThenPython3) {
    struct Case {
        const char* what;
        OptText python, python3;  // script bodies; nullopt: no such program
        OptText winner;           // the name whose path is reported
        std::string version;
    };
    const Case cases[] = {
        {"3.10 accepted", "echo 'Python 3.10.0'", std::nullopt, "python", "3.10.0"},
        {"release candidate", "echo 'Python 3.12.0rc1'", "echo 'Python 3.11.0'", "python",
         "3.12.0rc1"},
        {"python first", "echo 'Python 3.11.0'", "echo 'Python 3.12.0'", "python", "3.11.0"},
        {"3.9 rejected", "echo 'Python 3.9.13'", "echo 'Python 3.11.4'", "python3", "3.11.4"},
        {"non-zero exit", "echo 'Python 3.12.1'; exit 1", "echo 'Python 3.10.12'", "python3",
         "3.10.12"},
        {"killed", "echo 'Python 3.12.1'; kill -KILL $$", "echo 'Python 3.10.12'", "python3",
         "3.10.12"},
        {"stderr only", "echo 'Python 3.12.1' >&2", "echo 'Python 3.11.9'", "python3", "3.11.9"},
        {"stderr ignored", "echo 'warning' >&2; echo 'Python 3.11.2'", std::nullopt, "python",
         "3.11.2"},
        {"stdin is empty", "/bin/cat; echo 'Python 3.11.2'", std::nullopt, "python", "3.11.2"},
        {"only python3", std::nullopt, "printf 'Python 3.13.0\\r\\n'", "python3", "3.13.0"},
        {"neither", std::nullopt, std::nullopt, std::nullopt, ""},
        {"bare major", "echo 3", "echo 'Python 3'", std::nullopt, ""},
        {"garbage", "echo garbage", "echo 'Python three.ten'", std::nullopt, ""},
        {"both too old", "echo 'Python 2.7.18'", "echo 'Python 3.8.10'", std::nullopt, ""},
        {"both fail", "exit 0", "exit 2", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps scripts from an earlier case off the path value.
        TempDir dir;
        if (c.python) fake_program(dir, "python", *c.python);
        if (c.python3) fake_program(dir, "python3", *c.python3);
        auto result = probe(dir.path().string());
        if (!c.winner) {
            // gtest evaluates the streamed message only on failure, that is, only when result
            // holds a value, so the dereference is reached only then.
            EXPECT_FALSE(result) << c.what << ": " << result->path << " " << result->version;
            continue;
        }
        // ASSERT ends the whole test when a case finds nothing, because the lines below would
        // dereference an empty optional.
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->path, dir / *c.winner) << c.what;
        EXPECT_EQ(result->version, c.version) << c.what;
    }
}

// The script prints its own PATH as the version's tail, which shows that the child runs with the
// probe's path value and not the test process's PATH.
TEST(ProbePython, ChildGetsThePathValue) {
    TempDir dir;
    fake_program(dir, "python", "echo \"Python 3.11.$PATH\"");
    std::string path_value = dir.path().string() + ":/nonexistent-folder";
    auto result = probe(path_value);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->version, "3.11." + path_value);
}

// Both folders hold an accepted python3. The one in the earlier folder of the path value is
// reported, with its full path.
TEST(ProbePython, PathIsTheFirstHitOnThePathValue) {
    TempDir first, second;
    fake_program(first, "python3", "echo 'Python 3.11.1'");
    fake_program(second, "python3", "echo 'Python 3.12.2'");
    auto result = probe(first.path().string() + ":" + second.path().string());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, first / "python3");
    EXPECT_EQ(result->version, "3.11.1");
}

// A program that fails to start is skipped like a refused one, and the search goes on to python3
// instead of failing.
TEST(ProbePython, ProgramThatCannotStartIsPassedOver) {
    TempDir dir;
    fake_program(dir, "python3", "echo 'Python 3.11.1'");
    fake_program(dir, "python", "echo 'Python 3.13.0'", fs::perms(0644));
    auto result = probe(dir.path().string());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, dir / "python3");

    // The mode is set again so that only the missing interpreter keeps this script from starting.
    dir.write("python", "#!/nonexistent/sh\necho 'Python 3.13.0'\n");
    fs::permissions(dir / "python", fs::perms(0755));
    result = probe(dir.path().string());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, dir / "python3");
}

// The second argument bounds each program's run to 1000 ms. The hanging script records its own pid
// and its sleeping child's pid. After the probe moves on to python3, both processes must be gone,
// not only the direct child.
TEST(ProbePython, AnInterpreterThatHangsIsEndedWithWhatItStarted) {
    TempDir dir;
    // It starts a child of its own that would keep the pipes open.
    fake_program(dir, "python", "sleep 300 & echo $! > \"$0.child\"; echo $$ > \"$0.pid\"; wait");
    fake_program(dir, "python3", "echo 'Python 3.11.7'");
    auto answer = boost::asio::co_spawn(runtime().executor(),
                                        agents::probe_python(dir.path().string(), 1000ms),
                                        boost::asio::use_future);
    // Sixty seconds is far above the 1000 ms bound, so a timeout here means the probe itself hung.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, dir / "python3");
    for (const char* file : {"python.pid", "python.child"}) {
        pid_t pid = std::stoi(read_file(dir.path() / file));
        // The ending may complete after the probe answers, so this polls instead of checking once.
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << file;
    }
}

// The script deletes itself before printing. Once its run is over, the name no longer resolves on
// the path value, and the bare name "python3" is reported with the version it printed.
TEST(ProbePython, BareNameWhenTheProgramIsNotFoundAfterItsRun) {
    TempDir dir;
    fake_program(dir, "python3", "/bin/rm -- \"$0\"; echo 'Python 3.12.3'");
    auto result = probe(dir.path().string());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, "python3");
    EXPECT_EQ(result->version, "3.12.3");
}

// Only lowercase digits count. An empty text passes.
bool all_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// append_random_hex appends end minus start lowercase hex digits, or none when end is not above
// start. The difference is computed without 32-bit overflow: INT32_MIN to INT32_MIN + 3 gives 3
// digits.
TEST(AppendRandomHex, AppendsEndMinusStartDigits) {
    struct Case {
        std::int32_t start, end;
        std::size_t added;
    };
    const Case cases[] = {
        {0, 48, 48},
        {0, 1, 1},
        {-3, 2, 5},
        {INT32_MIN, INT32_MIN + 3, 3},
        {INT32_MAX - 2, INT32_MAX, 2},
        {5, 5, 0},
        {10, 3, 0},
        {0, INT32_MIN, 0},
        // Subtracted in 32 bits this would wrap around to 1.
        {INT32_MAX, INT32_MIN, 0},
    };
    for (const auto& c : cases) {
        // The "tok-" prefix checks that digits are appended and that nothing already in the string
        // is replaced.
        std::string text = "tok-";
        agents::append_random_hex(c.start, c.end, text);
        EXPECT_EQ(text.size(), 4 + c.added) << c.start << ".." << c.end;
        EXPECT_EQ(text.substr(0, 4), "tok-");
        EXPECT_TRUE(all_hex(text.substr(4))) << text;
    }
}

// Twenty 48-digit tokens must all differ. The digit counts follow from 16 000 / 16 = 1000 each,
// with spread sqrt(16 000 × 1/16 × 15/16) ≈ 30.6. Ten spreads give about 694..1306, widened to
// 690..1310.
TEST(AppendRandomHex, DigitsAreFreshAndEvenlySpread) {
    std::set<std::string> tokens;
    for (int i = 0; i < 20; ++i) {
        std::string token;
        agents::append_random_hex(0, 48, token);
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 20u);

    // 16 000 digits: about 1000 of each, with a spread of about 31; the bounds
    // are ten spreads away.
    std::string many;
    agents::append_random_hex(0, 16000, many);
    ASSERT_EQ(many.size(), 16000u);
    std::array<int, 16> counts{};
    for (char ch : many) {
        // A digit's index in this string is its value, which picks its counter; npos would mean a
        // character outside the hex set.
        auto digit = std::string_view("0123456789abcdef").find(ch);
        ASSERT_NE(digit, std::string_view::npos) << ch;
        ++counts[digit];
    }
    for (std::size_t d = 0; d < counts.size(); ++d) {
        EXPECT_GT(counts[d], 690) << d;
        EXPECT_LT(counts[d], 1310) << d;
    }
}

}  // namespace
}  // namespace quorvik::test
