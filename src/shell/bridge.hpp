#pragma once
// The page bridge without the web engine: the script that carries page calls
// to native, the parsing of what it sends, and the one ordered queue that
// carries replies and channel messages back to the page.
//
// page -> native: the page posts
//   window.postMessage({__quorvik: "invoke", id, cmd, args, bytes}, "*")
// and a script living in an isolated world of the top frame forwards it as
//   JSON.stringify({id, cmd, args, bytes}).
// native -> page: items are batched into one call of
//   window.__QUORVIK_IPC__.receive([...items]) in the page's own world.

#include "ipc/invocation.hpp"
#include "support/app_origin.hpp"
#include "support/json.hpp"
#include "support/outflow.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::shell {

inline constexpr std::string_view kScheme = quorvik::kAppScheme;
inline constexpr std::string_view kAppOrigin = quorvik::kAppOrigin;
inline constexpr std::string_view kStartUrl = "quorvik://localhost/index.html";
inline constexpr std::string_view kBridgeWorld = "quorvik-bridge";
inline constexpr std::string_view kMessageHandler = "quorvik";

// True for a URL whose origin is the app's ("quorvik://localhost/...").
bool is_app_url(std::string_view url);

// The isolated-world script. It forwards only messages that the top window
// posted to itself from the app origin; other frames cannot fake e.source.
std::string bridge_script(std::string_view origin = kAppOrigin);

// A page-world script that hands the page the platform server's address
// (read-only) before any page script runs.
std::string platform_url_script(std::string_view url);

// What the window answers a message that is no call but has a number id.
inline constexpr std::string_view kBadRequest = "bad request";

struct BridgeCall {
    std::string id;  // the page's id as JSON text, spliced back into the reply
    std::string command;
    json args = json::object();
    bool bytes = false;
    std::optional<std::string> unreadable;  // the arguments could not be read
    // No call but for its id: no text "cmd", a "bytes" that is no boolean, or
    // no JSON before the name. It is answered kBadRequest.
    bool bad = false;
};

// nullopt for a message without a number id, which nothing can answer. A
// message with one that is not {id, cmd: string, ...} is `bad`. A call whose
// arguments cannot be read (nested too deeply, or no JSON) keeps its id and
// name. A lone surrogate, which JSON.stringify writes as an escape, reads as
// U+FFFD.
std::optional<BridgeCall> parse_bridge_message(std::string_view text);

// Replies and channel messages on their way to the page. push_* may be called
// from any thread; take() and drain() only on the UI thread. Items keep the
// order in which they were pushed. Items produced for an earlier page (before
// a reload) are dropped.
//
// What was pushed counts against the page's backlog (flow()) until the page
// has run the script that carries it: the connection's read loop waits for
// room there, so a page that reads slowly holds the server back instead of
// filling memory.
class PageQueue {
  public:
    // Called (from the pushing thread) whenever the queue goes from empty to
    // non-empty; it must arrange for drain() to run on the UI thread.
    explicit PageQueue(std::function<void()> schedule_drain);

    std::uint64_t generation() const;
    // A new page has been committed: everything meant for the old one is void.
    void next_generation();

    void push_reply(std::uint64_t generation, const std::string& id, const CommandOutcome& outcome);
    // false when the page that the channel belonged to is gone.
    bool push_channel(std::uint64_t generation, std::uint32_t channel, std::string_view message);

    // Everything queued as one script ("" when nothing is due), and what it
    // carries off the backlog once the page has run it (delivered()).
    struct Batch {
        std::string script;
        std::size_t bytes = 0;
        std::uint64_t generation = 0;
    };
    Batch take();
    void delivered(const Batch& batch);
    // take() and delivered() at once, for a page that runs the script now.
    std::string drain();

    Outflow& flow() { return flow_; }

  private:
    bool push(std::uint64_t generation, std::string item);

    std::function<void()> schedule_drain_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 1;
    std::string items_;  // comma-separated JSON items of generation_
    bool scheduled_ = false;
    Outflow flow_{kPageBacklogBytes};
};

// A glob that matches "*.ext" in any letter case: "jpg" -> "*.[jJ][pP][gG]".
std::string case_insensitive_glob(std::string_view extension);

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

// The pages that the page may show in its frames live here: the platform's
// customer service and the maker's trading analysis.
inline constexpr std::string_view kPlatformWebOrigin = "https://platform.zalto.chat";
inline constexpr std::string_view kTradingWebOrigin = "https://trade.zalto.chat";

// "scheme://host[:port]" of an http(s) URL, scheme and host lower-cased and a
// default port left out; "" for anything else (user info included).
std::string web_origin(std::string_view url);

// The origins the page's frames may load: the platform's (the HTTP form of
// `platform_url` when the program was given one) and the trading analysis'.
std::vector<std::string> frame_origins(const std::optional<std::string>& platform_url);

// Keeps the page on its own origin. `from_link` is true for a followed link
// or a new-window request; only those hand an http(s), mailto or tel URL that
// the opener accepts to the desktop's handler, so that a frame's or a
// script's navigation cannot launch one.
// Other navigations to one of `frame_origins` are allowed: they are the
// page's frames (the window keeps its top document on the app's origin
// itself, see keeps_top_document()).
NavigationVerdict judge_navigation(std::string_view url, bool from_link,
                                   const std::vector<std::string>& frame_origins = {});

// Whether the window's top document may become `url`: only the app's own.
bool keeps_top_document(std::string_view url);

}  // namespace quorvik::shell
