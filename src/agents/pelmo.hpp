#pragma once
// The local Python agent "pelmo": a package that pip installs into a private
// virtual environment under ~/.quorvik/pelmo, run there as a local HTTP
// service ("local-pelmo" in the process registry) and set up for the user's
// LLM provider through its own HTTP interface, from "llm-config.json".

#include "ipc/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik::agents {

inline constexpr std::uint16_t kPelmoDefaultPort = 8088;
inline constexpr const char* kPelmoProcessName = "local-pelmo";
inline constexpr const char* kLlmConfigName = "llm-config.json";

// Where the agent lives below the home folder.
struct PelmoPaths {
    std::string dir;      // ~/.quorvik/pelmo
    std::string venv;     // dir/venv
    std::string pip;      // the venv's pip
    std::string program;  // the venv's "pelmo" command
    std::string config;   // dir/llm-config.json
};
PelmoPaths pelmo_paths(std::string_view home);

// Whether the agent's command is in the venv. The installed check and the
// start ask the same question.
bool pelmo_installed(const PelmoPaths& paths);

// What "llm-config.json" holds: the provider's key, address and model.
struct LlmConfig {
    std::string api_key;
    std::string base_url;
    std::string model;
    std::uint16_t port = kPelmoDefaultPort;
    std::string provider;
};

// The file's exact text: pretty JSON, two spaces, keys in byte order, no
// newline at the end.
std::string llm_config_text(const LlmConfig& config);

// What the start takes from the file: each member when it is a JSON string,
// else its default (all defaults for JSON that is no object).
struct PelmoModelSettings {
    std::string provider = "deepseek";
    std::string api_key;
    std::string model = "deepseek-chat";
    std::string base_url;
};

// nullopt when the text is not valid UTF-8 JSON: the start then sets nothing up.
std::optional<PelmoModelSettings> read_model_settings(std::string_view text);

// The bodies of the model set-up requests (compact JSON, keys in byte order).
std::string provider_config_body(const PelmoModelSettings& settings);
std::string custom_provider_body(const PelmoModelSettings& settings);
std::string active_model_body(const PelmoModelSettings& settings, std::string_view agent_id);

// The agent's provider settings address for `agent_id`, the id as one path
// segment (percent-encoded), so that no id can point the key elsewhere.
std::string provider_config_url(std::string_view base, std::string_view agent_id);

// check_pelmo_prerequisites, install_python_for_pelmo, install_pelmo,
// check_local_pelmo_installed.
void add_pelmo_install_commands(ipc::Router& router);
// start_local_pelmo, stop_local_pelmo, get_local_pelmo_status.
void add_pelmo_runtime_commands(ipc::Router& router);

}  // namespace quorvik::agents
