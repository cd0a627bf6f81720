// The command kernel: declared arguments, services, the one answer of every
// call, and the plugin namespace with its permission check and resource ids.
#include "ipc/router.hpp"

#include "support/no_carrier.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace quorvik::test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Collects the answers of one call.
struct Answers : Reply {
    std::mutex mutex;
    std::vector<CommandOutcome> given;
    std::promise<void> first;
    void answer(CommandOutcome outcome) override {
        std::lock_guard lock(mutex);
        given.push_back(std::move(outcome));
        if (given.size() == 1) first.set_value();
    }
};

// Invokes and waits for the first answer; a moment later, for any second one.
std::vector<CommandOutcome> call(ipc::Router& router, std::string name, json args = json::object(),
                                 CallOrigin origin = {}) {
    auto answers = std::make_shared<Answers>();
    auto first = answers->first.get_future();
    Invocation inv;
    inv.command = std::move(name);
    inv.args = std::move(args);
    inv.reply = answers;
    inv.carrier = std::make_shared<NoCarrier>();
    inv.origin = std::move(origin);
    router.invoke(std::move(inv));
    EXPECT_EQ(first.wait_for(20s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);  // room for a second answer that must not come
    std::lock_guard lock(answers->mutex);
    return answers->given;
}

std::string one_error(const std::vector<CommandOutcome>& answers) {
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty() || answers[0].ok) return "<no error>";
    return answers[0].text;
}

struct Counter {
    int value = 0;
};

awaitable<CommandOutcome> add_to(Counter& counter, std::optional<std::uint64_t> by) {
    counter.value += static_cast<int>(by.value_or(1));
    co_return CommandOutcome::value(json(counter.value));
}

awaitable<CommandOutcome> throws(std::string) {
    throw std::runtime_error("broken");
    co_return CommandOutcome::null();
}

TEST(Router, ReadsDeclaredArgumentsAndHandsOverTheService) {
    ipc::Router router(runtime().executor());
    router.add("add", add_to, ipc::service<Counter>(), ipc::opt_u64("by"));
    // Before the service is managed: the state text, and nothing runs.
    EXPECT_EQ(one_error(call(router, "add")),
              "state not managed for field `state` on command `add`");
    auto counter = std::make_shared<Counter>();
    router.state().manage(counter);
    router.state().manage(std::make_shared<Counter>());  // the first one stays
    auto answers = call(router, "add", {{"by", 5u}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].text, "5");
    EXPECT_EQ(one_error(call(router, "add", {{"by", "5"}})),
              "invalid args `by` for command `add`: invalid type: string \"5\", expected u64");
    EXPECT_EQ(counter->value, 5);
}

using Journal = Locked<std::vector<int>>;

// Holds the journal across a suspension, so that a call that overtook another
// would show in the order.
awaitable<CommandOutcome> note(ipc::Turn<Journal> journal, std::optional<std::uint64_t> n) {
    auto guard = co_await journal.lock();
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100us);
    co_await pause.async_wait(boost::asio::use_awaitable);
    journal.value.push_back(static_cast<int>(n.value_or(0)));
    co_return CommandOutcome::null();
}

// A command that never waits for its turn gives it up when it ends.
awaitable<CommandOutcome> skip_turn(ipc::Turn<Journal>) {
    co_return CommandOutcome::null();
}

// Calls on a service behind a lock have it in the order they came, however
// their tasks are scheduled on the worker threads.
TEST(Router, CallsOnALockedServiceTakeItInTheOrderTheyCame) {
    ipc::Router router(runtime().executor());
    router.add("note", note, ipc::service<Journal>(), ipc::opt_u64("n"));
    router.add("skip", skip_turn, ipc::service<Journal>());
    auto journal = std::make_shared<Journal>();
    router.state().manage(journal);
    constexpr int kCalls = 300;
    std::vector<std::shared_ptr<Answers>> all;
    for (int i = 0; i < kCalls; ++i) {
        for (const char* name : {"note", "skip"}) {
            auto answers = std::make_shared<Answers>();
            Invocation inv;
            inv.command = name;
            inv.args = {{"n", static_cast<std::uint64_t>(i)}};  // as parsed from the wire
            inv.reply = answers;
            inv.carrier = std::make_shared<NoCarrier>();
            router.invoke(std::move(inv));
            all.push_back(answers);
        }
    }
    for (auto& answers : all) {
        ASSERT_EQ(answers->first.get_future().wait_for(20s), std::future_status::ready);
        std::lock_guard lock(answers->mutex);
        ASSERT_TRUE(answers->given.at(0).ok) << answers->given.at(0).text;
    }
    std::vector<int> expected(kCalls);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(journal->value, expected);
    EXPECT_FALSE(journal->mutex.is_locked());
}

TEST(Router, EveryCallGetsExactlyOneAnswer) {
    ipc::Router router(runtime().executor());
    router.add("throws", throws, ipc::text("x"));
    router.add_now(
        "now", [](std::string x) { return CommandOutcome::value(json(x)); }, ipc::text("x"));
    EXPECT_EQ(one_error(call(router, "throws", {{"x", "y"}})), "internal error: broken");
    EXPECT_EQ(one_error(call(router, "throws")),
              "invalid args `x` for command `throws`: command throws missing required key x");
    EXPECT_EQ(one_error(call(router, "Throws")), "Command Throws not found");
    auto now = call(router, "now", {{"x", "y"}});
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].text, "\"y\"");

    Invocation unreadable;
    unreadable.command = "now";
    unreadable.unreadable = "recursion limit exceeded";
    auto answers = std::make_shared<Answers>();
    unreadable.reply = answers;
    router.invoke(std::move(unreadable));
    ASSERT_EQ(answers->given.size(), 1u);
    EXPECT_EQ(answers->given[0].text, "invalid args for command `now`: recursion limit exceeded");
}

TEST(Router, PluginCommandsNeedTheirPermission) {
    ipc::Router router(runtime().executor());
    router.add_plugin(
        "shell", "open",
        [](std::string path) -> awaitable<CommandOutcome> {
            co_return CommandOutcome::value(json(path));
        },
        ipc::text("path"));
    // No permission check installed: nothing of the namespace is granted.
    EXPECT_EQ(one_error(call(router, "plugin:shell|open", {{"path", "x"}})),
              "Command plugin:shell|open not allowed by ACL");

    std::vector<std::string> asked;
    router.set_permission_check([&](std::string_view key, const CallOrigin& origin) {
        asked.emplace_back(key);
        return origin.local && origin.window == "main" &&
               (key == "plugin:shell|open" || key == "plugin:window|title");
    });
    auto granted = call(router, "plugin:shell|open", {{"path", "x"}});
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].text, "\"x\"");
    EXPECT_EQ(one_error(call(router, "plugin:window|title")),
              "Command plugin:window|title not found");
    EXPECT_EQ(one_error(call(router, "plugin:window|set_title")),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(one_error(call(router, "plugin:shell|open", {{"path", "x"}}, {"other", true})),
              "Command plugin:shell|open not allowed by ACL");
    EXPECT_EQ(one_error(call(router, "plugin:shell|open", {{"path", "x"}}, {"main", false})),
              "Command plugin:shell|open not allowed by ACL");
    // The program's own commands never reach the check.
    EXPECT_EQ(one_error(call(router, "list_agents")), "Command list_agents not found");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "list_agents"), 0);
}

TEST(Router, ResourceIdsAreHandedOutOnceAndClosed) {
    ipc::ResourceTable table;
    auto a = table.add(std::make_shared<std::string>("release"));
    auto b = table.add(std::make_shared<int>(7));
    EXPECT_NE(a, b);
    EXPECT_EQ(*table.get<std::string>(a), "release");
    EXPECT_EQ(*table.get<int>(b), 7);
    EXPECT_TRUE(table.close(a));
    EXPECT_FALSE(table.close(a));
    EXPECT_EQ(table.get<std::string>(a), nullptr);
    EXPECT_NE(table.add(std::make_shared<int>(1)), a);  // ids are not reused
}

}  // namespace
}  // namespace quorvik::test
