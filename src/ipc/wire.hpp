#pragma once
// One page call as a carrier receives it, a JSON object
//   {"id": ..., "cmd": "<name>", "args": {...}, "bytes": false}
// read the same way by every carrier, so that a call whose arguments cannot
// be read still has its id and name and gets its answer.

#include "support/expected.hpp"
#include "support/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvik::ipc {

struct WireCall {
    json id;  // as the carrier sent it
    std::string command;
    json args = json::object();
    bool bytes = false;
    // Why the arguments could not be read: nested deeper than kMaxJsonDepth,
    // or the reader's words for where the text stopped being JSON.
    std::optional<std::string> unreadable;
    // {"window": label, "local": bool}: where a test host's caller says the
    // call comes from. The window knows that itself and never reads it.
    std::optional<json> origin;
};

// A line that is no call: still answered, under its id when that could be
// read, so that the caller's call does not wait for good.
struct NoCall {
    json id;  // null when the line has none that could be read
};

// NoCall when the text is no JSON object with a text "cmd", or its "bytes" is
// there and neither a boolean nor null. An escape of a lone UTF-16 surrogate
// reads as U+FFFD; a call whose text stops being JSON after its "cmd" is
// still a call, with `unreadable` set.
Expected<WireCall, NoCall> parse_wire_call(std::string_view text);

}  // namespace quorvik::ipc
