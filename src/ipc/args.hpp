#pragma once
// Reads page-command arguments by key and kind, with the rejection texts the
// page sees: "invalid args `{key}` for command `{cmd}`: {reason}".

#include "support/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// The JSON reader's description of a value in a type mismatch ("integer `5`").
std::string describe_unexpected(const json& value);
std::string invalid_type(const json& value, std::string_view expected);

class ArgReader {
  public:
    // Each key is read once: texts and values are moved out of `args`, so that
    // a large argument is held once.
    ArgReader(std::string_view command, json& args, bool bytes_payload)
        : command_(command), args_(args), bytes_payload_(bytes_payload) {}

    // Each returns false after recording the rejection; the first rejection wins.
    bool text(std::string_view key, std::string& out);
    bool opt_text(std::string_view key, std::optional<std::string>& out);
    bool boolean(std::string_view key, bool& out);
    bool opt_bool(std::string_view key, std::optional<bool>& out);
    bool opt_u16(std::string_view key, std::optional<std::uint16_t>& out);
    bool opt_u64(std::string_view key, std::optional<std::uint64_t>& out);
    bool u32(std::string_view key, std::uint32_t& out);
    bool i32(std::string_view key, std::int32_t& out);
    bool text_list(std::string_view key, std::vector<std::string>& out);
    bool opt_json_list(std::string_view key, std::optional<json>& out);
    bool value(std::string_view key, json& out);
    bool channel(std::string_view key, std::uint32_t& out);

    // Records why `key` is refused, for kinds read outside the kernel; false.
    bool reject(std::string_view key, std::string_view reason);

    const std::string& error() const { return error_; }

  private:
    // The value under key: nullptr when missing; sets the bytes-payload error.
    json* find(std::string_view key, bool& failed);
    // An optional key: absent or null empties `out`; any other value goes to
    // `read(json&)`, which fills `out` or rejects.
    template <typename T, typename Read>
    bool optional(std::string_view key, std::optional<T>& out, Read read);
    bool missing(std::string_view key);

    std::string_view command_;
    json& args_;
    bool bytes_payload_;
    std::string error_;
};

// "__CHANNEL__:<n>" -> n
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);

}  // namespace quorvik
