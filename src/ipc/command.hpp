#pragma once
// Declaring a page command once: its name, its handler, and where each of the
// handler's parameters comes from, in the order they are read.
//
//     router.add("toggle_skill", toggle_skill,
//                ipc::service<ClientService>(), ipc::text("name"), ipc::boolean("enabled"));
//
// with `awaitable<CommandOutcome> toggle_skill(ipc::Turn<ClientService>, std::string, bool)`.
// The router takes the services first and then reads the arguments in the
// declared order; the first rejected one answers the call and the handler
// does not run.

#include "ipc/args.hpp"
#include "ipc/invocation.hpp"
#include "ipc/managed.hpp"
#include "ipc/plugins.hpp"
#include "support/async_mutex.hpp"
#include "support/expected.hpp"
#include "support/locked.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::ipc {

using boost::asio::awaitable;

// One call being served: the arguments' reader, the carrier, the program's
// services. Lives as long as the command's task.
class Call {
  public:
    Call(std::string command, json args, bool bytes_payload, std::shared_ptr<Carrier> carrier,
         const ManagedState& state, ResourceTable& resources)
        : command_(std::move(command)),
          args_(std::move(args)),
          reader_(command_, args_, bytes_payload),
          carrier_(std::move(carrier)),
          state_(state),
          resources_(resources) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const std::string& command() const { return command_; }
    ArgReader& args() { return reader_; }
    Carrier& carrier() { return *carrier_; }
    const ManagedState& state() const { return state_; }
    ResourceTable& resources() { return resources_; }
    // Keeps a service alive for as long as the call runs.
    void hold(std::shared_ptr<void> service) { held_.push_back(std::move(service)); }

  private:
    std::string command_;
    json args_;
    ArgReader reader_;
    std::shared_ptr<Carrier> carrier_;
    const ManagedState& state_;
    ResourceTable& resources_;
    std::vector<std::shared_ptr<void>> held_;
};

// --- the argument kinds: each reads one key, in the way ArgReader describes ---

template <typename T, bool (ArgReader::*Read)(std::string_view, T&)>
struct KeyArg {
    using value_type = T;
    std::string_view key;
    Expected<T> read(Call& call) const {
        T value{};
        if (!(call.args().*Read)(key, value)) return unexpected(call.args().error());
        return value;
    }
};

using TextArg = KeyArg<std::string, &ArgReader::text>;
using OptTextArg = KeyArg<std::optional<std::string>, &ArgReader::opt_text>;
using BoolArg = KeyArg<bool, &ArgReader::boolean>;
using OptBoolArg = KeyArg<std::optional<bool>, &ArgReader::opt_bool>;
using OptU16Arg = KeyArg<std::optional<std::uint16_t>, &ArgReader::opt_u16>;
using OptU64Arg = KeyArg<std::optional<std::uint64_t>, &ArgReader::opt_u64>;
using U32Arg = KeyArg<std::uint32_t, &ArgReader::u32>;
using I32Arg = KeyArg<std::int32_t, &ArgReader::i32>;
using TextListArg = KeyArg<std::vector<std::string>, &ArgReader::text_list>;
using OptJsonListArg = KeyArg<std::optional<json>, &ArgReader::opt_json_list>;
using JsonArg = KeyArg<json, &ArgReader::value>;

inline TextArg text(std::string_view key) {
    return {key};
}
inline OptTextArg opt_text(std::string_view key) {
    return {key};
}
inline BoolArg boolean(std::string_view key) {
    return {key};
}
inline OptBoolArg opt_bool(std::string_view key) {
    return {key};
}
inline OptU16Arg opt_u16(std::string_view key) {
    return {key};
}
inline OptU64Arg opt_u64(std::string_view key) {
    return {key};
}
inline U32Arg u32(std::string_view key) {
    return {key};
}
inline I32Arg i32(std::string_view key) {
    return {key};
}
inline TextListArg text_list(std::string_view key) {
    return {key};
}
inline OptJsonListArg opt_json_list(std::string_view key) {
    return {key};
}
inline JsonArg value(std::string_view key) {
    return {key};
}

// "__CHANNEL__:<n>": the handler gets the channel itself.
struct ChannelArg {
    using value_type = std::shared_ptr<Channel>;
    std::string_view key;
    Expected<value_type> read(Call& call) const {
        std::uint32_t id = 0;
        if (!call.args().channel(key, id)) return unexpected(call.args().error());
        return call.carrier().channel(id);
    }
};
inline ChannelArg channel(std::string_view key) {
    return {key};
}

// --- what the page does not send ---

// A command's turn at a service behind a lock (Locked<V>). The router takes
// the turn as the call arrives, before the command's task exists, so that the
// commands on one service get it in the order the page sent them however
// their tasks happen to run. The handler waits for it with lock():
//
//     auto guard = co_await processes.lock();
//     processes.value.process_stop(name);
//
// A turn that is never waited on is given up when the command ends.
template <typename L>
class Turn {
  public:
    Turn(L& service, AsyncMutex::Ticket ticket)
        : value(service.value), service_(service), ticket_(std::move(ticket)) {}

    // Waits until the calls that came before this one have had the service.
    awaitable<AsyncMutex::Guard> lock() { return ticket_.wait(); }

    // After that first turn is over: the service again, behind every call
    // that came meanwhile (a command that waits between two looks at it).
    awaitable<AsyncMutex::Guard> lock_again() { return service_.mutex.lock(); }

    typename L::value_type& value;

  private:
    L& service_;
    AsyncMutex::Ticket ticket_;
};

namespace detail {
template <typename T>
std::shared_ptr<T> managed_service(Call& call, std::string& error) {
    auto service = call.state().get<T>();
    if (!service) {
        error = "state not managed for field `state` on command `" + call.command() + "`";
        return nullptr;
    }
    call.hold(service);
    return service;
}
}  // namespace detail

// The managed service T; before it is managed the call fails with the shell's
// state text. A service behind a lock comes as its Turn.
template <typename T>
struct ServiceArg {
    using value_type = std::reference_wrapper<T>;
    Expected<value_type> read(Call& call) const {
        std::string error;
        auto service = detail::managed_service<T>(call, error);
        if (!service) return unexpected(std::move(error));
        return std::ref(*service);
    }
};
template <typename V>
struct ServiceArg<Locked<V>> {
    using value_type = Turn<Locked<V>>;
    Expected<value_type> read(Call& call) const {
        std::string error;
        auto service = detail::managed_service<Locked<V>>(call, error);
        if (!service) return unexpected(std::move(error));
        return value_type(*service, service->mutex.reserve());
    }
};
template <typename T>
ServiceArg<T> service() {
    return {};
}

// The file dialogs of the calling window.
struct DialogsArg {
    using value_type = std::reference_wrapper<Dialogs>;
    Expected<value_type> read(Call& call) const { return std::ref(call.carrier().dialogs()); }
};
inline DialogsArg dialogs() {
    return {};
}

// The handles given to the page (resource ids), for the shell's own commands.
struct ResourcesArg {
    using value_type = std::reference_wrapper<ResourceTable>;
    Expected<value_type> read(Call& call) const { return std::ref(call.resources()); }
};
inline ResourcesArg resources() {
    return {};
}

// A record of several keys read in order into one struct:
//     ipc::record<Args>(ipc::field(&Args::url, ipc::text("url")), ...)
template <typename R, typename Kind>
struct Field {
    typename Kind::value_type R::*member;
    Kind kind;
};
template <typename R, typename Kind>
Field<R, Kind> field(typename Kind::value_type R::*member, Kind kind) {
    return {member, kind};
}

template <typename R, typename... Kinds>
struct RecordArg {
    using value_type = R;
    std::tuple<Field<R, Kinds>...> fields;
    Expected<R> read(Call& call) const {
        R record{};
        std::optional<std::string> error;
        std::apply(
            [&](const auto&... f) {
                [[maybe_unused]] auto one = [&](const auto& field) {
                    if (error) return;
                    auto v = field.kind.read(call);
                    if (!v) {
                        error = std::move(v).error();
                        return;
                    }
                    record.*(field.member) = std::move(*v);
                };
                (one(f), ...);
            },
            fields);
        if (error) return unexpected(std::move(*error));
        return record;
    }
};
template <typename R, typename... Kinds>
RecordArg<R, Kinds...> record(Field<R, Kinds>... fields) {
    return {{std::move(fields)...}};
}

}  // namespace quorvik::ipc
