// Judging a folder's links in memory: which lead out, followed through the
// folder's other links as the system follows them.
#include "support/folder_links.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvik::test {
namespace {

using Kind = FolderLinks::Kind;

struct Entry {
    std::string path;
    std::string link;  // empty: a folder when the path ends in "/", else a file
};

// The paths of the links that lead out of a folder of `entries`.
std::set<std::string> leading_out(const std::vector<Entry>& entries) {
    FolderLinks held;
    std::vector<std::pair<std::string, FolderLinks::Id>> links;
    for (const auto& e : entries) {
        if (!e.link.empty()) {
            links.emplace_back(e.path, held.add_path(e.path, Kind::Link, e.link));
        } else if (e.path.back() == '/') {
            held.add_path(e.path, Kind::Folder);
        } else {
            held.add_path(e.path, Kind::Entry);
        }
    }
    EXPECT_TRUE(held.judge(1'000'000));
    std::set<std::string> out;
    for (const auto& [path, id] : links)
        if (held.leads_out(id)) out.insert(path);
    return out;
}

TEST(FolderLinks, WhichLeadOut) {
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        std::set<std::string> out;
    };
    const std::vector<Case> cases = {
        {"inside, and into a sibling", {{"a/f", ""}, {"b/", ""}, {"b/l", "../a/f"}}, {}},
        {"absolute or empty", {{"abs", "/etc/passwd"}, {"empty", ""}}, {"abs"}},
        {"one step above", {{"up", ".."}, {"a/up2", "../.."}}, {"up", "a/up2"}},
        {"out and back in by name", {{"a/", ""}, {"l", "../top/a"}}, {"l"}},
        {"through a link to the top, then up", {{"a/", ""}, {"a/b", ".."}, {"c", "a/b/.."}}, {"c"}},
        {"through a chain",
         {{"a/d/", ""}, {"a/d/up", "../.."}, {"a/u", "d/up"}, {"c", "a/u/.."}},
         {"c"}},
        {"a name that is not there counts as a folder",
         {{"l", "missing/../.."}, {"m", "missing/../f"}, {"f", ""}},
         {"l"}},
        {"below a file counts as a folder too", {{"f", ""}, {"l", "f/x/../../.."}}, {"l"}},
        {"a loop", {{"l1", "l2"}, {"l2", "l1"}, {"self", "self/x"}}, {"l2", "self"}},
        // "b" leads out and is left out: "a" then names nothing there, which
        // is harmless; "c" climbs through where "b" was, so it goes too.
        {"through a link that is left out",
         {{"b", "../x"}, {"a", "b"}, {"c", "b/../.."}},
         {"b", "c"}},
        {"deep and back", {{"d/d/d/", ""}, {"l", "d/d/d/../../../d/./d/"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(leading_out(c.entries), c.out);
    }
}

// Each link is resolved once: thousands of links through one long chain cost
// a few steps each, and a bound on the steps ends what costs more.
TEST(FolderLinks, StepsAreBounded) {
    FolderLinks held;
    std::string down, up;
    for (int i = 0; i < 500; ++i) {
        down += "a/";
        up += "../";
    }
    held.add_path(down, Kind::Folder);
    held.add_path("SKILL.md", Kind::Entry);
    for (int i = 0; i < 40; ++i)
        held.add_path("l" + std::to_string(i), Kind::Link,
                      down + up + (i < 39 ? "l" + std::to_string(i + 1) : "SKILL.md"));
    std::vector<FolderLinks::Id> heads;
    for (int i = 0; i < 10'000; ++i)
        heads.push_back(held.add_path("h" + std::to_string(i), Kind::Link, "l0"));
    // 40 links of 1,000 steps each, then 10,000 of a few.
    ASSERT_TRUE(held.judge(100'000));
    for (auto id : heads) EXPECT_FALSE(held.leads_out(id));

    FolderLinks costly;
    costly.add_path(down, Kind::Folder);
    costly.add_path("l", Kind::Link, down + up);
    auto judged = costly.judge(500);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error(), "links take more than 500 steps to resolve");
}

// A chain as long as the folder is large is judged without recursion.
TEST(FolderLinks, LongChainsNeedNoDeepStack) {
    FolderLinks held;
    constexpr int kLinks = 200'000;
    held.add_path("end", Kind::Entry);
    for (int i = 0; i < kLinks; ++i)
        held.add_path("l" + std::to_string(i), Kind::Link,
                      i + 1 < kLinks ? "l" + std::to_string(i + 1) : "end");
    auto first = held.add_path("first", Kind::Link, "l0");
    ASSERT_TRUE(held.judge(10'000'000));
    EXPECT_FALSE(held.leads_out(first));
}

}  // namespace
}  // namespace quorvik::test
