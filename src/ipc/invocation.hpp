#pragma once
// What crosses between a carrier of page calls (the GTK shell, the test host)
// and the router: one call with its reply handle, channels back to the page,
// and the carrier's own services that some commands need (file dialogs).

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
    // The router calls it exactly once per call.
    virtual void answer(CommandOutcome outcome) = 0;
};

// A channel from the native side to a page callback. send() never blocks and
// reports false once the page has gone.
class Channel {
  public:
    virtual ~Channel() = default;
    virtual bool send(std::string json_text) = 0;
    // Completes once the page has room for more: a producer that can wait
    // (the connection's read loop) asks before each message, so that a page
    // that reads slowly holds the producer back instead of filling memory.
    virtual boost::asio::awaitable<void> room() { co_return; }
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // Open dialog with several files allowed; nullopt when cancelled.
    virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> pick_files(
        FileFilter filter) = 0;
    // Save dialog with a proposed name; nullopt when cancelled.
    virtual boost::asio::awaitable<std::optional<std::string>> save_file(std::string default_name,
                                                                         FileFilter filter) = 0;
};

// What the carrier of a call offers its command: channels to the page that
// made the call, and the dialogs of its window.
class Carrier {
  public:
    virtual ~Carrier() = default;
    virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;
    virtual Dialogs& dialogs() = 0;
};

// Where a call comes from, for the permission check of plugin commands.
struct CallOrigin {
    std::string window = "main";  // label of the calling window
    bool local = true;            // the application's own page, not a remote address
};

struct Invocation {
    std::string command;
    json args = json::object();  // normally an object
    bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
    // Set when the call's arguments could not be read at all (nested deeper
    // than the JSON depth limit, say): the router answers with it.
    std::optional<std::string> unreadable;
    std::shared_ptr<Reply> reply;
    std::shared_ptr<Carrier> carrier;
    CallOrigin origin;
};

}  // namespace quorvik
