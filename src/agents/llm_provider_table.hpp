#pragma once
// The LLM providers the user can pick in the page, by their short id: each
// one's API endpoint, default model, the "api" kind OpenClaw's configuration
// wants, and the id the local Python agent knows it by. Constant data; any
// task may read it.

#include <optional>
#include <string>
#include <string_view>

namespace quorvik::agents {

struct LlmProviderRow {
    std::string_view id;
    std::string_view endpoint;  // never ends in "/"
    std::string_view default_model;
    std::string_view openclaw_api;
    std::string_view agent_id;
};

struct ResolvedProvider {
    std::string endpoint;
    std::string model;
    std::string openclaw_api;
};

struct LlmProviderTable {
    // The row of `id` (exact, case-sensitive match); an id outside the table
    // gets DeepSeek's values with its own id as the agent id.
    static LlmProviderRow lookup(std::string_view id);

    // Whether `id` has a row of its own.
    static bool is_listed(std::string_view id);

    // The endpoint is `base_url` whenever one is given (even empty); the model
    // is `model` unless it is empty; the api kind is always the row's.
    static ResolvedProvider resolve(std::string_view id, std::string_view model,
                                    const std::optional<std::string>& base_url);

    // "dashscope" for "qwen"; every other id unchanged.
    static std::string agent_provider_id(std::string_view id);
};

// An id outside the table without a base address of its own would send the
// user's key to another vendor's endpoint: both agents refuse such a call, in
// these words.
std::optional<std::string> refused_provider(std::string_view provider,
                                            const std::optional<std::string>& base_url);

}  // namespace quorvik::agents
