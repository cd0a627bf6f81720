// PATH values for the agent programs, read from a set environment.
#include "agents/tool_environment.hpp"

#include "platform/paths.hpp"
#include "unit/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace quorvik::test {
namespace {

using agents::detail::prepend_candidates;

// Sets (or, with nullopt, unsets) an environment variable; restored afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PrependCandidates, AddsMissingFoldersInFrontInReverseOrder) {
    struct Case {
        std::string current;
        std::vector<std::string> candidates;
        std::string expected;
    };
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
        std::string expected = c.holds_usr_local_bin ? c.current : "/usr/local/bin:" + c.current;
        EXPECT_EQ(prepend_candidates(c.current, {"/usr/local/bin"}), expected) << c.current;
    }
    // A trailing "/" on the candidate's side is ignored as well.
    EXPECT_EQ(prepend_candidates("/usr/local/bin", {"/usr/local/bin/"}), "/usr/local/bin");
    EXPECT_EQ(prepend_candidates("/usr/local/bin-old", {"/usr/local/bin/"}),
              "/usr/local/bin/:/usr/local/bin-old");
}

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

using OptText = std::optional<std::string>;

struct NodeEnv {
    OptText path, home, npm_prefix, nvm_bin;
    std::string expected;
};

const std::string kHomeFolders =
    "/home/u/.local/share/fnm/aliases/default/bin:/home/u/.fnm/aliases/default/bin:"
    "/home/u/.volta/bin:/home/u/.npm-global/bin";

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
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path), home("HOME", c.home),
            npm("NPM_CONFIG_PREFIX", c.npm_prefix), nvm("NVM_BIN", c.nvm_bin);
        EXPECT_EQ(agents::node_git_path(), c.expected) << c.expected;
    }
}

TEST(PythonPath, PythonFoldersBeforeTheNodeOnes) {
    ScopedEnv path("PATH", "/usr/sbin"), home("HOME", "/home/u"),
        npm("NPM_CONFIG_PREFIX", std::nullopt), nvm("NVM_BIN", "/nvm/bin");
    // /usr/local/bin is already there from the node folders.
    EXPECT_EQ(agents::python_path(),
              "/home/u/.pyenv/shims:/home/u/.local/bin:/home/u/anaconda3/bin:"
              "/home/u/miniconda3/bin:/nvm/bin:" +
                  kHomeFolders + ":/usr/local/bin:/usr/bin:/usr/sbin");
}

TEST(PythonPath, FoldersAlreadyPresentStay) {
    ScopedEnv path("PATH", "/home/u/.local/bin/:/home/u/.pyenv/shims-old::"),
        home("HOME", "/home/u"), npm("NPM_CONFIG_PREFIX", std::nullopt),
        nvm("NVM_BIN", std::nullopt);
    EXPECT_EQ(agents::python_path(),
              "/home/u/.pyenv/shims:/home/u/anaconda3/bin:/home/u/miniconda3/bin:" + kHomeFolders +
                  ":/usr/local/bin:/usr/bin:/home/u/.local/bin/:/home/u/.pyenv/shims-old");
}

TEST(PythonPath, HomeFromTheUserDatabaseWhenHomeIsUnset) {
    ScopedEnv path("PATH", "/usr/sbin"), home("HOME", std::nullopt),
        npm("NPM_CONFIG_PREFIX", std::nullopt), nvm("NVM_BIN", std::nullopt);
    auto user_home = home_dir();
    if (!user_home) GTEST_SKIP() << "the user has no home folder in the user database";
    // node_git_path reads only HOME, so its home folders are missing here.
    const auto& h = *user_home;
    EXPECT_EQ(agents::python_path(), h + "/.pyenv/shims:" + h + "/.local/bin:" + h +
                                         "/anaconda3/bin:" + h +
                                         "/miniconda3/bin:/usr/local/bin:/usr/bin:/usr/sbin");
}

}  // namespace
}  // namespace quorvik::test
