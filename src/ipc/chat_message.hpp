#pragma once

#include <string>

namespace quorvik {

// One earlier message of a conversation, as the page passes it to send_message.
struct ChatMessage {
    std::string role;
    std::string content;
};

}  // namespace quorvik
