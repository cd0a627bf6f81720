/*
 * Finds the processes listening on a TCP port and decides which of them may be ended. listeners_on
 * turns the platform's records into Listener values, with pid 0 where the owner cannot be seen and
 * own_user set only for a visible pid that is_own_process accepts. The other functions read that
 * list to find a pid, match a program, check ownership by a process tree, or end the user's agent
 * listeners.
 */
#include "agents/listening_port.hpp"

#include "platform/listeners.hpp"
#include "support/log.hpp"

#include <algorithm>

namespace quorvik::agents {

std::vector<Listener> listeners_on(std::uint16_t port) {
    std::vector<Listener> out;
    for (auto& l : find_port_listeners(port)) {
        out.push_back(Listener{static_cast<std::uint32_t>(l.pid), l.pid > 0 && is_own_process(l),
                               std::move(l.command_line)});
    }
    return out;
}

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port) {
    // The first listener whose process can be seen wins; nullopt when the port is free or no owner
    // is visible.
    for (const auto& l : listeners_on(port))
        if (l.pid != 0) return l.pid;
    return std::nullopt;
}

bool runs_program(const Listener& listener, std::string_view program) {
    for (std::string_view word : listener.command_line) {
        // Only the part after the last slash is compared, so "/usr/bin/node" matches "node"; any
        // word of the command line can match, arguments included.
        auto slash = word.rfind('/');
        if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
        if (word == program) return true;
    }
    return false;
}

bool runs_agent(const Listener& listener, const std::string& word) {
    // Unlike runs_program, the whole word must match exactly, path and all.
    const auto& words = listener.command_line;
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool listened_only_by(std::uint16_t port, std::uint32_t root) {
    auto listeners = listeners_on(port);
    // A port nobody listens on counts as not held by the tree.
    if (listeners.empty()) return false;
    for (const auto& l : listeners) {
        // A socket whose process cannot be seen is someone else's.
        if (l.pid == 0 ||
            !is_same_or_descendant(static_cast<pid_t>(l.pid), static_cast<pid_t>(root)))
            return false;
    }
    return true;
}

std::vector<std::uint32_t> kill_listening_processes(
    std::uint16_t port, const std::function<bool(const Listener&)>& is_agent) {
    std::vector<std::uint32_t> ended;
    for (const auto& l : listeners_on(port)) {
        if (l.pid == 0) continue;
        // Listeners of other users, or that is_agent rejects, are logged and left running.
        if (!l.own_user || !is_agent(l)) {
            std::string who = l.command_line.empty() ? "?" : l.command_line.front();
            log_command("Port " + std::to_string(port) + " is held by another program (pid " +
                        std::to_string(l.pid) + ", " + who + "); left running");
            continue;
        }
        // A pid is reported as ended only when force_end_process_tree returns a non-empty result.
        if (!force_end_process_tree(static_cast<int>(l.pid)).empty()) ended.push_back(l.pid);
    }
    return ended;
}

}  // namespace quorvik::agents
