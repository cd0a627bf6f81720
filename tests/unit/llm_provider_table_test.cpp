// The provider table: every row, the fallback for ids outside it, and what
// resolve takes from the caller.
#include "agents/llm_provider_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvik::test {
namespace {

using agents::LlmProviderTable;
using agents::ResolvedProvider;

// lookup returns a full row for every id. An id outside the table gets the fallback row's values,
// with agent_id set to the id exactly as given. The match is exact: a change of case, a leading
// space, the empty id or an added suffix all fall outside the table.
TEST(LlmProviderTable, EveryRowAndTheFallback) {
    struct Row {
        const char* id;
        const char* endpoint;
        const char* model;
        const char* api;
        const char* agent_id;
    };
    const Row rows[] = {
        {"deepseek", "https://api.deepseek.com/v1", "deepseek-chat", "openai-completions",
         "deepseek"},
        {"openrouter", "https://openrouter.ai/api/v1", "auto", "openai-completions", "openrouter"},
        {"zhipu", "https://open.bigmodel.cn/api/paas/v4", "glm-4", "openai-completions", "zhipu"},
        {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-max",
         "openai-completions", "dashscope"},
        {"moonshot", "https://api.moonshot.cn/v1", "kimi-k2.5", "openai-completions", "moonshot"},
        {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash",
         "google-generative-ai", "gemini"},
        {"openai", "https://api.openai.com/v1", "gpt-4o", "openai-completions", "openai"},
        {"anthropic", "https://api.anthropic.com", "claude-sonnet-4-20250514", "anthropic-messages",
         "anthropic"},
        // Not in the table: DeepSeek's values under the id itself.
        {"OpenAI", "https://api.deepseek.com/v1", "deepseek-chat", "openai-completions", "OpenAI"},
        {" deepseek", "https://api.deepseek.com/v1", "deepseek-chat", "openai-completions",
         " deepseek"},
        {"", "https://api.deepseek.com/v1", "deepseek-chat", "openai-completions", ""},
        {"qwen2", "https://api.deepseek.com/v1", "deepseek-chat", "openai-completions", "qwen2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("id \"") + r.id + "\"");
        auto row = LlmProviderTable::lookup(r.id);
        EXPECT_EQ(row.endpoint, r.endpoint);
        EXPECT_EQ(row.default_model, r.model);
        EXPECT_EQ(row.openclaw_api, r.api);
        EXPECT_EQ(row.agent_id, r.agent_id);
        // No endpoint, listed or fallback, ends in a slash.
        EXPECT_EQ(row.endpoint.back() == '/', false);
    }
    // Only a listed id is mapped to a different agent id; "qwen" is the row whose agent id differs
    // from its own. An unlisted id such as "Qwen" passes through unchanged.
    EXPECT_EQ(LlmProviderTable::agent_provider_id("qwen"), "dashscope");
    EXPECT_EQ(LlmProviderTable::agent_provider_id("Qwen"), "Qwen");
    EXPECT_EQ(LlmProviderTable::agent_provider_id("gemini"), "gemini");
    EXPECT_TRUE(LlmProviderTable::is_listed("anthropic"));
    // is_listed is case-sensitive, like lookup.
    EXPECT_FALSE(LlmProviderTable::is_listed("Anthropic"));
}

// resolve takes the endpoint from base_url whenever one is present, even an empty one, and from
// the row otherwise. It keeps the caller's model unless it is empty, and always takes the api kind
// from the row. An unlisted id such as "mine" uses the fallback row.
TEST(LlmProviderTable, ResolveTakesWhatTheCallerGave) {
    struct Case {
        const char* id;
        const char* model;
        std::optional<std::string> base_url;
        // Aggregate order is endpoint, model, api kind, matching the three comparisons below.
        ResolvedProvider expected;
    };
    const Case cases[] = {
        {"gemini",
         "",
         std::nullopt,
         {"https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash",
          "google-generative-ai"}},
        {"anthropic",
         "",
         std::nullopt,
         {"https://api.anthropic.com", "claude-sonnet-4-20250514", "anthropic-messages"}},
        // A base address, even an empty one, replaces the endpoint, never the api kind.
        {"anthropic", "m", "", {"", "m", "anthropic-messages"}},
        {"deepseek",
         "",
         "http://127.0.0.1:9/v1",
         {"http://127.0.0.1:9/v1", "deepseek-chat", "openai-completions"}},
        // Only the empty model selects the default.
        {"openai", "  ", std::nullopt, {"https://api.openai.com/v1", "  ", "openai-completions"}},
        {"mine",
         "",
         "http://llm.lan/v1",
         {"http://llm.lan/v1", "deepseek-chat", "openai-completions"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto got = LlmProviderTable::resolve(c.id, c.model, c.base_url);
        EXPECT_EQ(got.endpoint, c.expected.endpoint);
        EXPECT_EQ(got.model, c.expected.model);
        EXPECT_EQ(got.openclaw_api, c.expected.openclaw_api);
    }
}

}  // namespace
}  // namespace quorvik::test
