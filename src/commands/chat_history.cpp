/*
 * Parses a chat-history argument into ChatMessage values and converts them back to JSON.
 * ChatHistoryArg::read takes the value under its key from the call's arguments and requires an
 * array. It passes each element to read_chat_message, stops at the first bad one and rejects the
 * key with that element's reason. An element may be an object with string fields role and content,
 * or an array of exactly two strings with role first. The checks run in a fixed order, so each bad
 * input yields one specific reason.
 */
#include "commands/chat_history.hpp"

namespace quorvik::commands {

std::optional<ChatMessage> read_chat_message(const json& item, std::string& reason) {
    if (item.is_object()) {
        // Keys are examined in byte order: "content" before "role".
        auto content = item.find("content");
        auto role = item.find("role");
        // Type errors come before missing fields, so {"role": 5} reports role's type and not the
        // missing content.
        if (content != item.end() && !content->is_string()) {
            reason = invalid_type(*content, "a string");
            return std::nullopt;
        }
        if (role != item.end() && !role->is_string()) {
            reason = invalid_type(*role, "a string");
            return std::nullopt;
        }
        // Missing role is reported before missing content, so {} yields "missing field `role`".
        if (role == item.end()) {
            reason = "missing field `role`";
            return std::nullopt;
        }
        if (content == item.end()) {
            reason = "missing field `content`";
            return std::nullopt;
        }
        return ChatMessage{role->get<std::string>(), content->get<std::string>()};
    }
    if (item.is_array()) {
        const std::string expected = "struct ChatMessage with 2 elements";
        if (item.empty()) {
            reason = "invalid length 0, expected " + expected;
            return std::nullopt;
        }
        // The first element's type is checked before the length, so [5] reports a type error while
        // ["user"] reports invalid length 1.
        if (!item[0].is_string()) {
            reason = invalid_type(item[0], "a string");
            return std::nullopt;
        }
        if (item.size() < 2) {
            reason = "invalid length 1, expected " + expected;
            return std::nullopt;
        }
        if (!item[1].is_string()) {
            reason = invalid_type(item[1], "a string");
            return std::nullopt;
        }
        // Extra elements are refused only after both strings pass; ["user","hi","x"] gives
        // "invalid length 3, expected fewer elements in array".
        if (item.size() > 2) {
            reason = "invalid length " + std::to_string(item.size()) +
                     ", expected fewer elements in array";
            return std::nullopt;
        }
        return ChatMessage{item[0].get<std::string>(), item[1].get<std::string>()};
    }
    reason = invalid_type(item, "struct ChatMessage");
    return std::nullopt;
}

json chat_messages_to_json(const std::vector<ChatMessage>& history) {
    json out = json::array();
    // Each message becomes an object with the two keys that read_chat_message accepts, so the
    // output can be read back.
    for (const auto& m : history) out.push_back({{"content", m.content}, {"role", m.role}});
    return out;
}

Expected<std::vector<ChatMessage>> ChatHistoryArg::read(ipc::Call& call) const {
    auto& args = call.args();
    json list;
    // When the key cannot be read, args.value has already recorded why, so only that error is
    // returned.
    if (!args.value(key, list)) return unexpected(args.error());
    if (!list.is_array()) {
        args.reject(key, invalid_type(list, "a sequence"));
        return unexpected(args.error());
    }
    std::vector<ChatMessage> history;
    history.reserve(list.size());
    for (const auto& item : list) {
        std::string reason;
        auto message = read_chat_message(item, reason);
        if (!message) {
            // One bad element fails the whole list, and no partial history is returned.
            args.reject(key, reason);
            return unexpected(args.error());
        }
        history.push_back(std::move(*message));
    }
    return history;
}

}  // namespace quorvik::commands
