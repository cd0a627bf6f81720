#pragma once
// The router: the one place where a page call is decided. Every carrier (the
// GTK shell, the test host) hands each call to invoke() and nothing else; the
// router answers "not found", unreadable arguments and refused plugin calls
// itself, reads the declared arguments and runs the handler.
//
// Exactly one answer: every call gets one, whatever happens. A handler's
// exception becomes an error answer; a task that is torn down before it
// answered (the runtime stopping) answers with an error from its barrier.
//
// Threading: invoke() may be called from any thread. Commands added with
// add_now() run on the caller's thread before invoke() returns; every other
// command has its arguments read and its service's turn taken (ipc::Turn) on
// the caller's thread, then runs as a task of its own on the executor given
// to the router.

#include "ipc/command.hpp"
#include "ipc/managed.hpp"
#include "ipc/plugins.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quorvik::ipc {

using boost::asio::awaitable;

// "Command {} not found"
std::string command_not_found(std::string_view name);

namespace detail {

template <typename T>
struct is_ref_wrapper : std::false_type {};
template <typename T>
struct is_ref_wrapper<std::reference_wrapper<T>> : std::true_type {};

template <typename V>
decltype(auto) pass(std::optional<V>& slot) {
    if constexpr (is_ref_wrapper<V>::value) {
        return slot->get();
    } else {
        return std::move(*slot);
    }
}

// Reads every source in order; the first failure wins and stops the rest.
template <typename... Sources>
Expected<std::tuple<std::optional<typename Sources::value_type>...>> read_sources(
    Call& call, const std::tuple<Sources...>& sources) {
    std::tuple<std::optional<typename Sources::value_type>...> values;
    std::optional<std::string> error;
    auto one = [&](const auto& source, auto& slot) {
        if (error) return;
        auto v = source.read(call);
        if (!v) {
            error = std::move(v).error();
            return;
        }
        slot.emplace(std::move(*v));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (one(std::get<I>(sources), std::get<I>(values)), ...);
    }
    (std::index_sequence_for<Sources...>{});
    if (error) return unexpected(std::move(*error));
    return values;
}

awaitable<CommandOutcome> ready(CommandOutcome outcome);

}  // namespace detail

class Router {
  public:
    using TaskRunner = std::function<awaitable<CommandOutcome>(Call&)>;
    using NowRunner = std::function<CommandOutcome(Call&)>;

    explicit Router(boost::asio::any_io_executor tasks);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // A command that runs as a task: `handler` returns awaitable<CommandOutcome>.
    template <typename Handler, typename... Sources>
    void add(std::string_view name, Handler handler, Sources... sources) {
        add_task(name,
                 [handler, sources = std::tuple<Sources...>(std::move(sources)...)](
                     Call& call) -> awaitable<CommandOutcome> {
                     auto values = detail::read_sources(call, sources);
                     if (!values) {
                         auto outcome = CommandOutcome::error(std::move(values).error());
                         return detail::ready(std::move(outcome));
                     }
                     return std::apply([&](auto&... v) { return handler(detail::pass(v)...); },
                                       *values);
                 });
    }

    // A command answered on the calling thread: `handler` returns CommandOutcome.
    template <typename Handler, typename... Sources>
    void add_now(std::string_view name, Handler handler, Sources... sources) {
        add_immediate(name,
                      [handler, sources = std::tuple<Sources...>(std::move(sources)...)](
                          Call& call) -> CommandOutcome {
                          auto values = detail::read_sources(call, sources);
                          if (!values) return CommandOutcome::error(std::move(values).error());
                          return std::apply([&](auto&... v) { return handler(detail::pass(v)...); },
                                            *values);
                      });
    }

    // A shell command "plugin:{group}|{command}", run as a task once granted.
    template <typename Handler, typename... Sources>
    void add_plugin(std::string_view group, std::string_view command, Handler handler,
                    Sources... sources) {
        add(plugin_key(group, command), std::move(handler), std::move(sources)...);
    }

    void set_permission_check(PermissionCheck check);

    ManagedState& state() { return state_; }
    ResourceTable& resources() { return resources_; }

    bool has_command(std::string_view name) const;
    // Every command's name, in name order.
    std::vector<std::string> command_names() const;

    // Hands one call to its command; the answer goes through inv.reply.
    void invoke(Invocation inv);

  private:
    struct Entry {
        TaskRunner task;
        NowRunner now;
    };

    void add_task(std::string_view name, TaskRunner runner);
    void add_immediate(std::string_view name, NowRunner runner);

    boost::asio::any_io_executor tasks_;
    std::map<std::string, Entry, std::less<>> commands_;
    PermissionCheck permission_check_;
    ManagedState state_;
    ResourceTable resources_;
};

}  // namespace quorvik::ipc
