/*
 * Builds the page side of the bridge and judges where the page may go. Page calls arrive as JSON
 * text forwarded by the isolated-world script, and parse_bridge_message turns them into
 * BridgeCall. Replies and channel messages travel the other way through PageQueue: push appends
 * JSON items under a mutex and schedules one drain, then take and delivered wrap them into a
 * single receive([...]) script and release their bytes from the Outflow backlog. A generation
 * counter ties every item and batch to one committed page, so next_generation voids whatever is
 * queued or in flight. The URL helpers reduce http(s) URLs to origins and decide Allow, Refuse or
 * OpenExternally.
 */
#include "shell/bridge.hpp"

#include "app/app_commands.hpp"
#include "ipc/wire.hpp"

#include <cctype>

namespace quorvik::shell {

namespace {

// Compares only the first prefix.size() bytes, folding ASCII case through unsigned char so that
// bytes above 127 never reach tolower as negative values; a string shorter than the prefix never
// matches.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

bool is_app_url(std::string_view url) {
    // The origin match ignores letter case, and the bare origin with nothing after it is accepted.
    if (!starts_with_nocase(url, kAppOrigin)) return false;
    std::string_view rest = url.substr(kAppOrigin.size());
    // "quorvik://localhost.evil" or "quorvik://localhost:1" is another origin.
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string bridge_script(std::string_view origin) {
    // The origin becomes a quoted, escaped JSON string, which is also a valid JavaScript string
    // literal once spliced into the script.
    std::string quoted = dump_json(json(std::string(origin)));
    // Runs in an isolated world at document start: page scripts can neither
    // see `handler` nor replace JSON, addEventListener or the listener itself.
    return R"JS((() => {
  const handler = window.webkit.messageHandlers.)JS" +
           std::string(kMessageHandler) + R"JS(;
  const origin = )JS" +
           quoted +
           R"JS(;
  window.addEventListener("message", (e) => {
    if (e.source !== window || e.origin !== origin) return;
    const d = e.data;
    if (!d || d.__quorvik !== "invoke") return;
    handler.postMessage(JSON.stringify({ id: d.id, cmd: d.cmd, args: d.args, bytes: d.bytes }));
  });
})();
)JS";
}

// The property is neither writable nor configurable, so later page scripts can read the address
// but can neither assign nor redefine it.
std::string platform_url_script(std::string_view url) {
    // JSON text is a JavaScript string literal; nothing in it can end the statement.
    return "Object.defineProperty(window, \"__QUORVIK_PLATFORM_URL__\", {value: " +
           dump_json(json(std::string(url))) + ", writable: false, configurable: false});\n";
}

std::optional<BridgeCall> parse_bridge_message(std::string_view text) {
    auto wire = ipc::parse_wire_call(text);
    if (!wire) {
        // A parse failure still yields a bad call when the error carries a number id, so the page
        // can be answered with kBadRequest; a missing or non-number id leaves nothing to reply to.
        if (!wire.error().id.is_number()) return std::nullopt;
        BridgeCall bad;
        bad.id = dump_json(wire.error().id);
        bad.bad = true;
        return bad;
    }
    // Non-number ids are dropped even on a well-formed call. The id is kept as its JSON text so
    // push_reply can splice it back unchanged; for example, 7 stays the text 7.
    if (!wire->id.is_number()) return std::nullopt;
    BridgeCall call;
    call.id = dump_json(wire->id);
    call.command = std::move(wire->command);
    call.args = std::move(wire->args);
    call.bytes = wire->bytes;
    call.unreadable = std::move(wire->unreadable);
    return call;
}

PageQueue::PageQueue(std::function<void()> schedule_drain)
    : schedule_drain_(std::move(schedule_drain)) {}

std::uint64_t PageQueue::generation() const {
    std::lock_guard lk(mutex_);
    return generation_;
}

void PageQueue::next_generation() {
    {
        // The generation is bumped and the items cleared under one lock, so a later push for the
        // old page sees a mismatch and is refused.
        std::lock_guard lk(mutex_);
        ++generation_;
        items_.clear();
    }
    // The old page's backlog is void; nobody waits for it any more.
    flow_.clear();
}

void PageQueue::push_reply(std::uint64_t generation, const std::string& id,
                           const CommandOutcome& outcome) {
    // The id is already JSON text and goes in raw, and a success value is inserted raw as well. An
    // error message is encoded as a JSON string. For example, id 3 with ok text [1] gives
    // {"kind":"reply","id":3,"ok":true,"value":[1]}.
    std::string item = R"({"kind":"reply","id":)" + id;
    if (outcome.ok) {
        item += R"(,"ok":true,"value":)" + outcome.text + "}";
    } else {
        item += R"(,"ok":false,"error":)" + dump_json(json(outcome.text)) + "}";
    }
    push(generation, std::move(item));
}

bool PageQueue::push_channel(std::uint64_t generation, std::uint32_t channel,
                             std::string_view message) {
    std::string item;
    item.reserve(message.size() + 48);
    // The message is appended raw, so it must already be JSON text; the channel is written as a
    // decimal number.
    item.append(R"({"kind":"channel","channel":)")
        .append(std::to_string(channel))
        .append(R"(,"message":)")
        .append(message)
        .append("}");
    return push(generation, std::move(item));
}

bool PageQueue::push(std::uint64_t generation, std::string item) {
    bool schedule = false;
    {
        std::lock_guard lk(mutex_);
        // A mismatch means the page is gone: the item is dropped without touching the backlog or
        // scheduling a drain.
        if (generation != generation_) return false;
        if (!items_.empty()) items_.push_back(',');
        items_.append(item);
        // Each item is charged its size plus one, whether or not a comma was written. n items of
        // total length L therefore count L + n here, matching take(), where L + (n - 1) commas + 1
        // is also L + n.
        flow_.add(item.size() + 1);
        // Only the push that finds no drain pending schedules one. The callback runs after the
        // lock is released, so it can call back into the queue without deadlocking on mutex_.
        if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) schedule_drain_();
    return true;
}

PageQueue::Batch PageQueue::take() {
    Batch batch;
    std::string items;
    {
        std::lock_guard lk(mutex_);
        // scheduled_ is cleared in the same lock as the swap, so a push arriving after this take()
        // schedules a fresh drain for itself.
        scheduled_ = false;
        items.swap(items_);
        batch.generation = generation_;
    }
    // An empty batch keeps bytes 0 and an empty script, which delivered() ignores.
    if (items.empty()) return batch;
    // Counted as push() counted it: each item and one separator.
    batch.bytes = items.size() + 1;
    // The guard makes the script do nothing on a page that has not defined the receiver.
    constexpr std::string_view head = "window.__QUORVIK_IPC__ && window.__QUORVIK_IPC__.receive([";
    constexpr std::string_view tail = "]);";
    batch.script.reserve(head.size() + items.size() + tail.size());
    batch.script.append(head).append(items).append(tail);
    return batch;
}

void PageQueue::delivered(const Batch& batch) {
    // A batch from an older generation is not subtracted: next_generation already cleared that
    // backlog, and removing it again would take from the new page's count.
    if (batch.bytes == 0) return;
    {
        std::lock_guard lk(mutex_);
        // What an earlier page was sent went void with it.
        if (batch.generation != generation_) return;
    }
    flow_.remove(batch.bytes);
}

// The bytes leave the backlog as soon as the script is built, on the assumption that the caller
// runs it right away.
std::string PageQueue::drain() {
    Batch batch = take();
    delivered(batch);
    return std::move(batch.script);
}

// Letters become two-case bracket sets, glob metacharacters become one-character brackets so they
// match themselves, and anything else is copied as is. For example, "a?1" gives "*.[aA][?]1".
std::string case_insensitive_glob(std::string_view extension) {
    std::string glob = "*.";
    for (char c : extension) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(u));
            glob += static_cast<char>(std::toupper(u));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Taken literally, not as a wildcard of its own.
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

std::string web_origin(std::string_view url) {
    std::string scheme;
    if (starts_with_nocase(url, "https://"))
        scheme = "https";
    else if (starts_with_nocase(url, "http://"))
        scheme = "http";
    else
        return "";
    std::string_view rest = url.substr(scheme.size() + 3);
    // The authority runs up to the first slash, question mark or hash; a backslash inside it is
    // refused below.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // "https://platform.zalto.chat@evil" is evil's: no user info at all.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos)
        return "";
    std::string host(authority);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme == "https" && host.ends_with(":443")) ||
        (scheme == "http" && host.ends_with(":80")))
        host.resize(host.size() - (scheme == "https" ? 4 : 3));
    if (host.empty() || host.back() == ':') return "";
    return scheme + "://" + host;
}

std::vector<std::string> frame_origins(const std::optional<std::string>& platform_url) {
    std::string platform(kPlatformWebOrigin);
    if (platform_url) {
        // The page's rule: ws becomes http, wss becomes https.
        std::string_view url = *platform_url;
        std::string as_http;
        if (starts_with_nocase(url, "wss://"))
            as_http = "https://" + std::string(url.substr(6));
        else if (starts_with_nocase(url, "ws://"))
            as_http = "http://" + std::string(url.substr(5));
        if (std::string origin = web_origin(as_http); !origin.empty()) platform = origin;
    }
    return {platform, std::string(kTradingWebOrigin)};
}

bool keeps_top_document(std::string_view url) {
    // Only app URLs and about:blank qualify; about:srcdoc and blob URLs, which judge_navigation
    // allows for frames, are not accepted for the top document.
    return is_app_url(url) || url == "about:blank";
}

NavigationVerdict judge_navigation(std::string_view url, bool from_link,
                                   const std::vector<std::string>& frame_origins) {
    if (is_app_url(url)) return NavigationVerdict::Allow;
    // Documents that take their origin from the frame that made them.
    if (url == "about:blank" || url == "about:srcdoc") return NavigationVerdict::Allow;
    // A blob URL counts as the app's when what follows "blob:" is itself an app URL.
    if (starts_with_nocase(url, "blob:") && is_app_url(url.substr(5)))
        return NavigationVerdict::Allow;
    // Web, mail and telephone links, as the opener takes them.
    if (from_link && is_openable_url(url)) return NavigationVerdict::OpenExternally;
    if (!from_link) {
        // An empty origin from a non-http(s) URL is never compared, so it cannot match even an
        // empty list entry.
        std::string origin = web_origin(url);
        for (const auto& allowed : frame_origins)
            if (!origin.empty() && origin == allowed) return NavigationVerdict::Allow;
    }
    // Anything not matched above is refused; a followed link never reaches the frame-origin check.
    return NavigationVerdict::Refuse;
}

}  // namespace quorvik::shell
