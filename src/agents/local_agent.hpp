#pragma once
// What the local agents (OpenClaw's gateway, pelmo) share: stop, status, the
// excerpt of a failed start's log and the health probe. An agent runs as one
// registry entry, but what listens on its port is a descendant of that entry's
// shell, or an agent left from an earlier run or started by hand, which the
// registry does not hold.

#include "agents/listening_port.hpp"
#include "ipc/command.hpp"
#include "process_manager/process_registry.hpp"
#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::agents {

using AgentTest = std::function<bool(const Listener&)>;

// The registry's pid of `name`, when it holds the entry.
std::optional<std::uint32_t> registry_pid(const ProcessRegistry& registry, std::string_view name);

// Stops the registry's `name`, then ends this user's agent (`is_agent`) still
// listening on `port`; anything else there stays.
boost::asio::awaitable<void> stop_local_agent(ipc::Turn<Processes>& processes, std::string name,
                                              std::uint16_t port, AgentTest is_agent);

// "running", "pid" and "port": the registry's `name` while it runs, else what
// listens on `port`. The caller holds the registry's turn.
boost::asio::awaitable<ordered_json> local_agent_status(ProcessRegistry& registry, std::string name,
                                                        std::uint16_t port);

// The last 20 captured output lines, for the log and the error, or a note
// that there are none.
std::string log_excerpt(const std::vector<std::string>& logs);

// Whether `url` answers a GET with a 2xx within two seconds.
boost::asio::awaitable<bool> answers_healthy(std::string url);

}  // namespace quorvik::agents
