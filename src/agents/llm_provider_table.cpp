/*
 * Maps a provider's short id to a constant row and builds the resolved endpoint, model and api
 * kind from that row plus the caller's overrides. lookup, is_listed and resolve all go through one
 * linear search of the table, and refused_provider uses is_listed to turn away an unlisted id that
 * has no base address of its own.
 */
#include "agents/llm_provider_table.hpp"

#include <array>

namespace quorvik::agents {

namespace {

// Searched in order, and its first row doubles as lookup's fallback for unlisted ids, so
// reordering the rows changes what those ids get.
constexpr std::array<LlmProviderRow, 8> kRows = {{
    {"deepseek", "https://api.deepseek.com/v1", "deepseek-chat", "openai-completions", "deepseek"},
    {"openrouter", "https://openrouter.ai/api/v1", "auto", "openai-completions", "openrouter"},
    {"zhipu", "https://open.bigmodel.cn/api/paas/v4", "glm-4", "openai-completions", "zhipu"},
    {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-max", "openai-completions",
     "dashscope"},
    {"moonshot", "https://api.moonshot.cn/v1", "kimi-k2.5", "openai-completions", "moonshot"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash",
     "google-generative-ai", "gemini"},
    {"openai", "https://api.openai.com/v1", "gpt-4o", "openai-completions", "openai"},
    {"anthropic", "https://api.anthropic.com", "claude-sonnet-4-20250514", "anthropic-messages",
     "anthropic"},
}};

// Points into the static table, so the result stays valid for the whole run; null when no id
// matches exactly.
const LlmProviderRow* find_row(std::string_view id) {
    for (const auto& row : kRows)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace

LlmProviderRow LlmProviderTable::lookup(std::string_view id) {
    if (const auto* row = find_row(id)) return *row;
    LlmProviderRow fallback = kRows[0];
    // The copy's id and agent_id view the caller's text, so the returned row must not outlive what
    // id points to.
    fallback.id = id;
    fallback.agent_id = id;
    return fallback;
}

bool LlmProviderTable::is_listed(std::string_view id) {
    return find_row(id) != nullptr;
}

ResolvedProvider LlmProviderTable::resolve(std::string_view id, std::string_view model,
                                           const std::optional<std::string>& base_url) {
    LlmProviderRow row = lookup(id);
    // For an unlisted id "x" with an empty model and no base_url, the result carries the first
    // row's endpoint and default model.
    return {base_url ? *base_url : std::string(row.endpoint),
            std::string(model.empty() ? row.default_model : model), std::string(row.openclaw_api)};
}

std::optional<std::string> refused_provider(std::string_view provider,
                                            const std::optional<std::string>& base_url) {
    if (base_url || LlmProviderTable::is_listed(provider)) return std::nullopt;
    return "Unknown LLM provider: " + std::string(provider) + " (give baseUrl, its API address)";
}

std::string LlmProviderTable::agent_provider_id(std::string_view id) {
    return std::string(id == "qwen" ? std::string_view("dashscope") : id);
}

}  // namespace quorvik::agents
