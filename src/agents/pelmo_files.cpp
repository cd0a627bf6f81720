// The pelmo agent's folder, its settings file and the bodies that carry the
// settings to the running agent.
#include "agents/pelmo.hpp"

#include "platform/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorvik::agents {

// Every path is built by plain concatenation with "/", so home is used as given: "/home/a" gives
// program "/home/a/.quorvik/pelmo/venv/bin/pelmo".
PelmoPaths pelmo_paths(std::string_view home) {
    PelmoPaths p;
    p.dir = std::string(home) + "/.quorvik/pelmo";
    p.venv = p.dir + "/venv";
    p.pip = p.venv + "/bin/pip";
    p.program = p.venv + "/bin/pelmo";
    p.config = p.dir + "/" + kLlmConfigName;
    return p;
}

// A missing entry and a non-regular entry, such as a directory at that path, both count as not
// installed.
bool pelmo_installed(const PelmoPaths& paths) {
    auto info = file_info(paths.program);
    return info && info->is_regular;
}

// Port is written as a JSON number and the other members as strings, with empty strings written
// too.
std::string llm_config_text(const LlmConfig& config) {
    json file = json::object();
    file["api_key"] = config.api_key;
    file["base_url"] = config.base_url;
    file["model"] = config.model;
    file["port"] = config.port;
    file["provider"] = config.provider;
    return dump_json_pretty(file);
}

std::optional<PelmoModelSettings> read_model_settings(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    PelmoModelSettings settings;
    // Valid JSON that is no object, such as "[]" or "5", keeps every default.
    if (!parsed->is_object()) return settings;
    auto take = [&](const char* key, std::string& into) {
        auto it = parsed->find(key);
        // A member of another type is ignored, so {"model": 5} keeps "deepseek-chat".
        if (it != parsed->end() && it->is_string()) into = it->get<std::string>();
    };
    take("provider", settings.provider);
    take("api_key", settings.api_key);
    take("model", settings.model);
    take("base_url", settings.base_url);
    return settings;
}

std::string provider_config_body(const PelmoModelSettings& settings) {
    json body = {{"api_key", settings.api_key}};
    // api_key is always sent, even when empty; base_url is omitted when empty.
    if (!settings.base_url.empty()) body["base_url"] = settings.base_url;
    return dump_json(body);
}

std::string custom_provider_body(const PelmoModelSettings& settings) {
    // base_url is sent even when empty, and the provider name is embedded in the display name.
    return dump_json(json{{"api_key", settings.api_key},
                          {"base_url", settings.base_url},
                          {"id", "quorvik-custom"},
                          {"name", "ZALTO (" + settings.provider + ")"}});
}

std::string active_model_body(const PelmoModelSettings& settings, std::string_view agent_id) {
    return dump_json(json{{"model_id", settings.model}, {"provider_id", std::string(agent_id)}});
}

std::string provider_config_url(std::string_view base, std::string_view agent_id) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string url(base);
    url += "/api/models/";
    // A segment of only dots would be folded away with its neighbour.
    bool dots_only = agent_id == "." || agent_id == "..";
    // Bytes outside the unreserved set become %XX, so "a/b" becomes "a%2Fb" and ".." becomes
    // "%2E%2E".
    for (unsigned char c : agent_id) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // The high nibble comes first, then the low one: byte 0x2F gives '2' then 'F'.
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    url += "/config";
    return url;
}

}  // namespace quorvik::agents
