#include "ipc/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <exception>

namespace quorvik::ipc {

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

namespace detail {
awaitable<CommandOutcome> ready(CommandOutcome outcome) {
    co_return outcome;
}
}  // namespace detail

namespace {

// The exactly-one-answer barrier: the first answer goes to the carrier, any
// later one is dropped, and a barrier destroyed unanswered answers with an
// error, so no call is ever left without its answer.
class Answer {
  public:
    explicit Answer(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        give(CommandOutcome::error("internal error: the command ended without an answer"));
    }

    void give(CommandOutcome outcome) {
        if (answered_.exchange(true) || !reply_) return;
        reply_->answer(std::move(outcome));
    }

  private:
    std::shared_ptr<Reply> reply_;
    std::atomic<bool> answered_{false};
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The call lives as long as its task: the handler's arguments refer into it.
awaitable<void> run_task(awaitable<CommandOutcome> task, std::unique_ptr<Call> /*call*/,
                         std::shared_ptr<Answer> answer) {
    CommandOutcome outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // No exception leaves a task: the page always gets its one answer.
    if (failure) outcome = CommandOutcome::error("internal error: " + describe(failure));
    answer->give(std::move(outcome));
}

}  // namespace

Router::Router(boost::asio::any_io_executor tasks) : tasks_(std::move(tasks)) {}

void Router::add_task(std::string_view name, TaskRunner runner) {
    commands_.insert_or_assign(std::string(name), Entry{std::move(runner), {}});
}

void Router::add_immediate(std::string_view name, NowRunner runner) {
    commands_.insert_or_assign(std::string(name), Entry{{}, std::move(runner)});
}

void Router::set_permission_check(PermissionCheck check) {
    permission_check_ = std::move(check);
}

bool Router::has_command(std::string_view name) const {
    return commands_.find(name) != commands_.end();
}

std::vector<std::string> Router::command_names() const {
    std::vector<std::string> names;
    names.reserve(commands_.size());
    for (const auto& [name, entry] : commands_) names.push_back(name);
    return names;
}

void Router::invoke(Invocation inv) {
    auto answer = std::make_shared<Answer>(std::move(inv.reply));
    // Shell commands pass the permission check first; the program's own
    // commands are never checked.
    if (is_plugin_command(inv.command) &&
        !(permission_check_ && permission_check_(inv.command, inv.origin))) {
        answer->give(CommandOutcome::error(not_allowed(inv.command)));
        return;
    }
    auto it = commands_.find(inv.command);
    if (it == commands_.end()) {
        answer->give(CommandOutcome::error(command_not_found(inv.command)));
        return;
    }
    if (inv.unreadable) {
        answer->give(CommandOutcome::error("invalid args for command `" + inv.command +
                                           "`: " + *inv.unreadable));
        return;
    }
    auto call =
        std::make_unique<Call>(std::move(inv.command), std::move(inv.args), inv.bytes_payload,
                               std::move(inv.carrier), state_, resources_);
    const Entry& entry = it->second;
    if (entry.now) {
        CommandOutcome outcome;
        try {
            outcome = entry.now(*call);
        } catch (const std::exception& e) {
            outcome = CommandOutcome::error(std::string("internal error: ") + e.what());
        }
        answer->give(std::move(outcome));
        return;
    }
    // The arguments are read, and the service's turn taken, here and now: the
    // calls on one service then get it in the order they came, not in the
    // order their tasks happen to run.
    std::optional<awaitable<CommandOutcome>> task;
    try {
        task.emplace(entry.task(*call));
    } catch (const std::exception& e) {
        answer->give(CommandOutcome::error(std::string("internal error: ") + e.what()));
        return;
    }
    boost::asio::co_spawn(tasks_, run_task(std::move(*task), std::move(call), std::move(answer)),
                          boost::asio::detached);
}

}  // namespace quorvik::ipc
