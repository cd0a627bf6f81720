#pragma once
// The earlier messages of a conversation as send_message takes them: each in
// object form {"role","content"} or as a ["role","content"] pair.

#include "ipc/command.hpp"
#include "support/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::commands {

struct ChatMessage {
    std::string role;
    std::string content;
};

// One history item; nullopt and `reason` set when it cannot be read.
std::optional<ChatMessage> read_chat_message(const json& item, std::string& reason);

// {"content","role"} per message, in order.
json chat_messages_to_json(const std::vector<ChatMessage>& history);

// The argument kind: a list of messages under `key`.
struct ChatHistoryArg {
    using value_type = std::vector<ChatMessage>;
    std::string_view key;
    Expected<value_type> read(ipc::Call& call) const;
};
inline ChatHistoryArg chat_history(std::string_view key) {
    return {key};
}

}  // namespace quorvik::commands
