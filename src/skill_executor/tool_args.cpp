/*
 * Looks up one key in a tool's argument object: string_arg and u64_arg give back only values of
 * their own type, while any_arg copies whatever is stored there, with null meaning absent.
 */
#include "skill_executor/tool_args.hpp"

namespace quorvik {

namespace {
const json* find_arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
}  // namespace

// The pointer points into args, so it stays valid only while that JSON value lives and is not
// changed.
const std::string* string_arg(const json& args, const char* key) {
    const json* value = find_arg(args, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> u64_arg(const json& args, const char* key) {
    const json* value = find_arg(args, key);
    if (!value) return std::nullopt;
    // The parser keeps non-negative integers unsigned; values built in code may
    // be signed.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

json any_arg(const json& args, const char* key) {
    const json* value = find_arg(args, key);
    return value ? *value : json(nullptr);
}

}  // namespace quorvik
