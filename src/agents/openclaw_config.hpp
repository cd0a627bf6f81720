#pragma once
// OpenClaw's two configuration files as the program writes them: where they
// live for a user, what "openclaw.json" and "auth-profiles.json" hold, and the
// in-place switch of an existing "openclaw.json" to another provider. Pure:
// nothing here touches a file.

#include "agents/llm_provider_table.hpp"
#include "support/expected.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::agents {

inline constexpr std::uint16_t kDefaultGatewayPort = 18789;
inline constexpr std::string_view kOpenClawJson = "openclaw.json";
inline constexpr std::string_view kAuthProfilesJson = "auth-profiles.json";
// Below the configuration folder.
inline constexpr std::string_view kStateDir = "state";
inline constexpr std::string_view kAgentDir = "state/agents/main/agent";
inline constexpr std::string_view kWorkspaceDir = "workspace";

// A user id becomes one folder name: anything that could name another folder
// (empty, ".", "..", a "/") or cut a path short (NUL) is refused.
bool is_valid_user_id(std::string_view user_id);
// "Invalid user id: {id}"
std::string invalid_user_id_text(std::string_view user_id);

// {home}/.quorvik/openclaw, and for a user id, "users/{user_id}" below it.
std::string openclaw_config_dir(const std::optional<std::string>& user_id, const std::string& home);

// "{dir}/{relative}"
std::string config_path(const std::string& dir, std::string_view relative);

struct OpenClawSettings {
    std::string provider;
    ResolvedProvider resolved;
    std::uint16_t port = kDefaultGatewayPort;
    std::string token;
    std::string workspace;                     // full path
    std::vector<std::string> allowed_origins;  // of the page
};

// "auth-profiles.json": the one profile "{provider}:default" with the key.
json auth_profiles_document(std::string_view provider, std::string_view api_key);

// "openclaw.json" as an installation writes it.
json openclaw_document(const OpenClawSettings& settings);

// Points an existing "openclaw.json" at another provider: auth.profiles and
// models.providers are replaced whole, agents.defaults.model.primary is set,
// and everything else stays as found. Missing or null members on the way
// become objects; a member of another kind there is an error and leaves the
// document as it was.
Expected<void> switch_provider(json& document, std::string_view provider,
                               const ResolvedProvider& resolved);

// The files' text form: two-space indentation, keys in byte order, UTF-8 as
// is, no newline at the end.
std::string config_text(const json& document);

// Parses the text of "openclaw.json"; the error is the JSON reader's message.
Expected<json> parse_config_text(std::string_view text);

}  // namespace quorvik::agents
