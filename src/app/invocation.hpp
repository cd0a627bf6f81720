#pragma once
// What crosses the boundary between the shell (or the test host) and the
// command layer: one page command with its reply handle, channels back to the
// page, and the few shell services that commands need (file dialogs).

#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

// The one answer of a command: a JSON value (as text) or an error text.
struct CommandOutcome {
    bool ok = true;
    std::string text;  // JSON text when ok, otherwise the error text

    static CommandOutcome value(const json& v) { return {true, dump_json(v)}; }
    static CommandOutcome value(const ordered_json& v) { return {true, dump_json(v)}; }
    static CommandOutcome null() { return {true, "null"}; }
    static CommandOutcome error(std::string message) { return {false, std::move(message)}; }
};

class Reply {
  public:
    virtual ~Reply() = default;
    // Called exactly once per command.
    virtual void answer(CommandOutcome outcome) = 0;
};

// A channel from the native side to a page callback. send() never blocks and
// reports false once the page has gone.
class Channel {
  public:
    virtual ~Channel() = default;
    virtual bool send(std::string json_text) = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};

class ShellServices {
  public:
    virtual ~ShellServices() = default;
    virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;
    // Open dialog with several files allowed; nullopt when cancelled.
    virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> pick_files(
        FileFilter filter) = 0;
    // Save dialog with a proposed name; nullopt when cancelled.
    virtual boost::asio::awaitable<std::optional<std::string>> save_file(std::string default_name,
                                                                         FileFilter filter) = 0;
};

struct Invocation {
    std::string command;
    json args;                   // normally an object
    bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
    std::shared_ptr<Reply> reply;
};

}  // namespace quorvik
