// The pelmo agent's settings file, what the start reads back from it, and the
// bodies and address of the model set-up.
#include "agents/llm_provider_table.hpp"
#include "agents/pelmo.hpp"
#include "support/json.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvik::test {
namespace {

using agents::LlmConfig;
using agents::PelmoModelSettings;

const fs::path kGolden = fs::path(__FILE__).parent_path().parent_path() / "golden" / "llm-config";

// What install_pelmo writes for its arguments.
LlmConfig config_for(const std::string& provider, const std::string& key, const std::string& model,
                     std::optional<std::uint16_t> port, std::optional<std::string> base_url) {
    auto resolved = agents::LlmProviderTable::resolve(provider, model, base_url);
    LlmConfig c;
    c.api_key = key;
    c.base_url = resolved.endpoint;
    c.model = resolved.model;
    c.port = port.value_or(agents::kPelmoDefaultPort);
    c.provider = provider;
    return c;
}

TEST(PelmoFiles, SettingsFileMatchesTheGoldenFiles) {
    struct Case {
        const char* golden;
        LlmConfig config;
    } cases[] = {
        {"anthropic-without-base-url.json",
         config_for("anthropic", "sk-ant-test-key", "", std::nullopt, std::nullopt)},
        {"empty-base-url.json", config_for("openai", "sk-openai", "gpt-4.1", 9000, std::string())},
        {"default-port.json", config_for("qwen", "", "", std::nullopt, std::nullopt)},
        {"escapes-and-own-provider.json",
         config_for("ollama", "k\"\xC3\xA9\\\n\xE2\x9C\x93", " ", 65535,
                    std::string("http://127.0.0.1:11434/v1"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        std::string golden = read_file(kGolden / c.golden);
        ASSERT_FALSE(golden.empty());
        EXPECT_EQ(agents::llm_config_text(c.config), golden);
    }
}

TEST(PelmoFiles, TheStartReadsStringsAndDefaultsTheRest) {
    struct Case {
        const char* text;
        std::optional<PelmoModelSettings> settings;
    } cases[] = {
        {R"({"api_key":"k","base_url":"b","model":"m","port":1,"provider":"qwen"})",
         PelmoModelSettings{"qwen", "k", "m", "b"}},
        {R"({"provider":5,"api_key":"k","model":null,"base_url":["x"],"port":"x"})",
         PelmoModelSettings{"deepseek", "k", "deepseek-chat", ""}},
        {R"({})", PelmoModelSettings{}},
        {R"([1, 2])", PelmoModelSettings{}},
        {R"("text")", PelmoModelSettings{}},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"api_key": "k")", std::nullopt},
        {"{\"api_key\": \"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = agents::read_model_settings(c.text);
        ASSERT_EQ(got.has_value(), c.settings.has_value());
        if (!got) continue;
        EXPECT_EQ(got->provider, c.settings->provider);
        EXPECT_EQ(got->api_key, c.settings->api_key);
        EXPECT_EQ(got->model, c.settings->model);
        EXPECT_EQ(got->base_url, c.settings->base_url);
    }
}

TEST(PelmoFiles, SetupBodies) {
    PelmoModelSettings s{"qwen", "sk-1", "qwen-max", ""};
    EXPECT_EQ(agents::provider_config_body(s), R"({"api_key":"sk-1"})");
    EXPECT_EQ(agents::custom_provider_body(s),
              R"j({"api_key":"sk-1","base_url":"","id":"quorvik-custom","name":"ZALTO (qwen)"})j");
    EXPECT_EQ(agents::active_model_body(s, "dashscope"),
              R"({"model_id":"qwen-max","provider_id":"dashscope"})");
    s.base_url = "https://example.test/v1";
    EXPECT_EQ(agents::provider_config_body(s),
              R"({"api_key":"sk-1","base_url":"https://example.test/v1"})");
}

TEST(PelmoFiles, TheProviderIdStaysOnePathSegment) {
    const std::string base = "http://127.0.0.1:8088";
    struct Case {
        const char* id;
        const char* url;
    } cases[] = {
        {"dashscope", "http://127.0.0.1:8088/api/models/dashscope/config"},
        {"my.provider_2~x", "http://127.0.0.1:8088/api/models/my.provider_2~x/config"},
        {"../../admin", "http://127.0.0.1:8088/api/models/..%2F..%2Fadmin/config"},
        {"..", "http://127.0.0.1:8088/api/models/%2E%2E/config"},
        {"a b?c#d", "http://127.0.0.1:8088/api/models/a%20b%3Fc%23d/config"},
        {"\xC3\xA9", "http://127.0.0.1:8088/api/models/%C3%A9/config"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::provider_config_url(base, c.id), c.url);
}

TEST(PelmoFiles, PathsBelowTheHomeFolder) {
    auto p = agents::pelmo_paths("/home/u");
    EXPECT_EQ(p.dir, "/home/u/.quorvik/pelmo");
    EXPECT_EQ(p.venv, "/home/u/.quorvik/pelmo/venv");
    EXPECT_EQ(p.pip, "/home/u/.quorvik/pelmo/venv/bin/pip");
    EXPECT_EQ(p.program, "/home/u/.quorvik/pelmo/venv/bin/pelmo");
    EXPECT_EQ(p.config, "/home/u/.quorvik/pelmo/llm-config.json");
}

}  // namespace
}  // namespace quorvik::test
