#pragma once
// Which process listens on a local agent's TCP port, and the forced end of
// the agent's own listeners there. The registry holds the shell that started
// an agent; the listener is one of its descendants (or a gateway left from an
// earlier run), which the registry's stop does not reach. Both calls block
// briefly: run them where blocking is allowed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::agents {

// One listener on the port as the agent commands see it.
struct Listener {
    std::uint32_t pid = 0;  // 0: a socket whose process we cannot look into
    bool own_user = false;  // runs as this user
    std::vector<std::string> command_line;
};

// Every listener on exactly `port` (80 never matches 8080; port 0 matches
// nothing), each process once.
std::vector<Listener> listeners_on(std::uint16_t port);

// The pid of the first listener on `port` that a process holds; none when
// nothing (visible) listens.
std::optional<std::uint32_t> find_listening_pid(std::uint16_t port);

// True when one of the command line's words names `program` as its last path
// component ("openclaw" matches "/usr/lib/node_modules/.bin/openclaw").
bool runs_program(const Listener& listener, std::string_view program);

// True when one of the command line's words is exactly `word` (a full path
// names one file only).
bool runs_agent(const Listener& listener, const std::string& word);

// True when something listens on `port` and every listener is `root` or one
// of its descendants: the program there is the one that was started.
bool listened_only_by(std::uint16_t port, std::uint32_t root);

// Forcibly ends every listener on `port` that is ours (this user's, and
// `is_agent` says it is the agent), with what it started. Any other listener
// is left running and logged with the command layer's tag. Returns the pids
// that were ended.
std::vector<std::uint32_t> kill_listening_processes(
    std::uint16_t port, const std::function<bool(const Listener&)>& is_agent);

}  // namespace quorvik::agents
