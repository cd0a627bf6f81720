// OpenClaw's side of the local agents without running it: the folder rule,
// both configuration files against golden files, the switch to another
// provider, the node version rule, npm's prefix and who counts as a gateway.
#include "agents/openclaw_config.hpp"
#include "agents/llm_provider_table.hpp"
#include "agents/openclaw_gateway.hpp"
#include "agents/openclaw_program.hpp"
#include "agents/tool_environment.hpp"
#include "support/app_origin.hpp"
#include "support/openclaw_golden.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvik::test {
namespace {

using agents::LlmProviderTable;
using agents::ResolvedProvider;

// A user id is refused when it is empty, "." or "..", or holds a '/' or a NUL byte. Dots
// elsewhere, a leading "..", and text beyond ASCII are all accepted.
TEST(OpenClawConfig, RefusalsBeforeAnythingIsDone) {
    using agents::is_valid_user_id;
    using agents::refused_provider;
    for (const char* bad : {"", ".", "..", "/", "a/b", "../x"})
        EXPECT_FALSE(is_valid_user_id(bad)) << bad;
    // The literal is split so that "\0" is followed by '2' instead of being read as the octal
    // escape "\02". The length 3 keeps the embedded NUL in the string.
    EXPECT_FALSE(
        is_valid_user_id(std::string("4\0"
                                     "2",
                                     3)));
    for (const char* good : {"42", "user-1", "..hidden", "a.b", "名前"})
        EXPECT_TRUE(is_valid_user_id(good)) << good;
    EXPECT_EQ(agents::invalid_user_id_text(".."), "Invalid user id: ..");

    // nullopt means no refusal. A listed id always passes. An unlisted id passes when any base URL
    // is given, even an empty one. Only an unlisted id without a base URL is refused, with a
    // message that asks for one.
    EXPECT_EQ(refused_provider("qwen", std::nullopt), std::nullopt);
    EXPECT_EQ(refused_provider("mine", std::string("http://llm.lan/v1")), std::nullopt);
    EXPECT_EQ(refused_provider("mine", std::string()), std::nullopt);
    EXPECT_EQ(refused_provider("Qwen", std::nullopt),
              "Unknown LLM provider: Qwen (give baseUrl, its API address)");
}

// Without a user id the folder sits directly under the home's .quorvik/openclaw. With an id, it
// sits under users/<id> there.
TEST(OpenClawConfig, FolderPerUser) {
    using agents::openclaw_config_dir;
    EXPECT_EQ(openclaw_config_dir(std::nullopt, "/home/u"), "/home/u/.quorvik/openclaw");
    EXPECT_EQ(openclaw_config_dir(std::string("42"), "/home/u"),
              "/home/u/.quorvik/openclaw/users/42");
}

// Builds settings the way the real path does, through resolve. The origins are copied in
// app_page_origins' order, so the golden files depend on that order too.
agents::OpenClawSettings settings_for(const std::string& provider, const std::string& model,
                                      const std::optional<std::string>& base_url,
                                      std::uint16_t port, const std::string& workspace) {
    agents::OpenClawSettings s;
    s.provider = provider;
    s.resolved = LlmProviderTable::resolve(provider, model, base_url);
    s.port = port;
    s.token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    s.workspace = workspace;
    for (auto& origin : app_page_origins()) s.allowed_origins.push_back(origin);
    return s;
}

// The golden text is made for the given home and token. The file starts with the agents member,
// indented by two spaces, and has no trailing newline.
TEST(OpenClawConfig, QwenFilesMatchTheGoldenOnes) {
    auto s = settings_for("qwen", "", std::nullopt, agents::kDefaultGatewayPort,
                          "/home/u/.quorvik/openclaw/workspace");
    std::string config = agents::config_text(agents::openclaw_document(s));
    EXPECT_EQ(config, openclaw_golden("qwen-openclaw.json", "/home/u", s.token));
    EXPECT_EQ(config.substr(0, 14), "{\n  \"agents\": ");
    EXPECT_NE(config.back(), '\n');
    std::string auth =
        agents::config_text(agents::auth_profiles_document("qwen", "sk-qwen-example"));
    EXPECT_EQ(auth, openclaw_golden("qwen-auth-profiles.json"));
    // The auth profiles file likewise ends with its version member and a closing brace, with no
    // newline after it.
    EXPECT_EQ(auth.substr(auth.size() - 14), "\"version\": 1\n}");
}

// Port 0 must be written out like any other port. The key holds multi-byte characters and must
// come out as written in the golden file.
TEST(OpenClawConfig, UserFolderPortZeroAndTextBeyondAscii) {
    auto s = settings_for("anthropic", "", std::nullopt, 0,
                          "/home/u/.quorvik/openclaw/users/42/workspace");
    EXPECT_EQ(agents::config_text(agents::openclaw_document(s)),
              openclaw_golden("anthropic-user-openclaw.json", "/home/u", s.token));
    EXPECT_EQ(agents::config_text(agents::auth_profiles_document("anthropic", "clé-🔑-ключ")),
              openclaw_golden("anthropic-user-auth-profiles.json"));

    // A workspace beyond ASCII is written as UTF-8, not escaped.
    auto zoe = settings_for("deepseek", "", std::nullopt, 1, "/home/zoë/ws \"q\"");
    // The quotes inside the path are escaped, while ë stays as raw UTF-8 bytes.
    std::string text = agents::config_text(agents::openclaw_document(zoe));
    EXPECT_NE(text.find(R"("workspace": "/home/zoë/ws \"q\"")"), std::string::npos);
}

// The order is plain http first, then https, then the shell's own origin; settings_for and the
// golden files rely on it.
TEST(OpenClawConfig, OriginsComeFromTheShellsOwn) {
    auto origins = app_page_origins();
    EXPECT_EQ(origins[2], kAppOrigin);
    EXPECT_EQ(origins[0], "http://quorvik.localhost");
    EXPECT_EQ(origins[1], "https://quorvik.localhost");
}

// The golden input holds members added by the gateway and by a user. The switch may only change
// the provider's parts, so everything else must match the switched golden file.
TEST(OpenClawConfigSwitch, KeepsWhatTheGatewayAndTheUserAdded) {
    auto document = agents::parse_config_text(openclaw_golden("gateway-touched-openclaw.json"));
    ASSERT_TRUE(document) << document.error();
    auto resolved = LlmProviderTable::resolve("openai", "gpt-4.1", std::nullopt);
    ASSERT_TRUE(agents::switch_provider(*document, "openai", resolved));
    EXPECT_EQ(agents::config_text(*document), openclaw_golden("switched-openclaw.json"));
}

// A null document, an empty object, and null or missing agents, auth, models, defaults or model
// members are each turned into objects. Each input ends as the same three-member document. The
// expected text lists members in sorted order, as dump_json prints them.
TEST(OpenClawConfigSwitch, MissingAndNullMembersBecomeObjects) {
    auto resolved = LlmProviderTable::resolve("deepseek", "", std::nullopt);
    struct Case {
        const char* input;
        const char* expected;
    };
    const std::string provider_entry =
        R"({"api":"openai-completions","baseUrl":"https://api.deepseek.com/v1","models":[{"contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"deepseek-chat","input":["text"],"maxTokens":8192,"name":"deepseek-chat","reasoning":false}]})";
    const std::string three =
        R"({"agents":{"defaults":{"model":{"primary":"deepseek/deepseek-chat"}}},"auth":{"profiles":{"deepseek:default":{"mode":"api_key","provider":"deepseek"}}},"models":{"providers":{"deepseek":)" +
        provider_entry + "}}}";
    for (const char* input :
         {"null", "{}", R"({"agents":null,"auth":null,"models":null})",
          R"({"agents":{"defaults":null}})", R"({"agents":{"defaults":{"model":null}}})"}) {
        SCOPED_TRACE(input);
        auto document = agents::parse_config_text(input);
        ASSERT_TRUE(document);
        ASSERT_TRUE(agents::switch_provider(*document, "deepseek", resolved));
        EXPECT_EQ(dump_json(*document), three);
    }
    // models.mode stays absent when it was, and earlier entries go whole.
    auto document = agents::parse_config_text(
        R"({"models":{"providers":{"qwen":{},"zhipu":{}}},"auth":{"profiles":{"qwen:default":{}},"order":1}})");
    ASSERT_TRUE(document);
    ASSERT_TRUE(agents::switch_provider(*document, "deepseek", resolved));
    EXPECT_EQ((*document)["models"].size(), 1u);
    EXPECT_EQ((*document)["models"]["providers"].size(), 1u);
    EXPECT_EQ((*document)["auth"]["profiles"].size(), 1u);
    EXPECT_EQ((*document)["auth"]["order"], 1);
}

// Any member on the path to the provider settings that exists but is not an object, the document
// included, refuses the switch. The error names that member's path and its kind. The copy taken
// before proves the document is left untouched.
TEST(OpenClawConfigSwitch, MembersOfAnotherKindAreRefusedAndNothingChanges) {
    auto resolved = LlmProviderTable::resolve("deepseek", "", std::nullopt);
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"[]", "Failed to update config: the file holds an array, not an object"},
        {"\"text\"", "Failed to update config: the file holds a string, not an object"},
        {"7", "Failed to update config: the file holds a number, not an object"},
        {R"({"auth":[]})", "Failed to update config: auth holds an array, not an object"},
        {R"({"models":"x"})", "Failed to update config: models holds a string, not an object"},
        {R"({"agents":true})", "Failed to update config: agents holds a boolean, not an object"},
        {R"({"agents":{"defaults":1.5}})",
         "Failed to update config: agents.defaults holds a number, not an object"},
        {R"({"auth":{},"agents":{"defaults":{"model":"deepseek/x"}}})",
         "Failed to update config: agents.defaults.model holds a string, not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto document = agents::parse_config_text(c.input);
        ASSERT_TRUE(document);
        json before = *document;
        auto switched = agents::switch_provider(*document, "deepseek", resolved);
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error(), c.error);
        EXPECT_EQ(*document, before);
    }
    // Members that are replaced whole may be of any kind.
    auto document =
        agents::parse_config_text(R"({"auth":{"profiles":"x"},"models":{"providers":[]}})");
    ASSERT_TRUE(document);
    EXPECT_TRUE(agents::switch_provider(*document, "deepseek", resolved));
}

// A parse error reports where it happened. Empty text is refused, and nesting beyond 128 levels is
// refused even when the brackets balance.
TEST(OpenClawConfigSwitch, TextThatIsNoJson) {
    auto not_json = agents::parse_config_text("{\"gateway\": ");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().rfind("parse error at line 1, column 13: ", 0), 0u)
        << not_json.error();
    EXPECT_FALSE(agents::parse_config_text(""));
    auto deep = agents::parse_config_text(std::string(200, '[') + std::string(200, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nested deeper than 128 levels");
}

// Integers too large for 64 bits, positive or negative, are written back with all their digits.
// 1e2 comes out as 100.0, while the string "1e2" is left as it is.
TEST(OpenClawConfigSwitch, IntegersPastSixtyFourBitsKeepTheirDigits) {
    auto document = agents::parse_config_text(
        R"({"a":[123456789012345678901234567890,-18446744073709551617,1.25,1e2],"b":"1e2"})");
    ASSERT_TRUE(document) << document.error();
    auto resolved = LlmProviderTable::resolve("deepseek", "", std::nullopt);
    ASSERT_TRUE(agents::switch_provider(*document, "deepseek", resolved));
    std::string text = agents::config_text(*document);
    EXPECT_EQ(text.substr(0, text.find("\n  \"agents\"")), R"({
  "a": [
    123456789012345678901234567890,
    -18446744073709551617,
    1.25,
    100.0
  ],)");
    EXPECT_NE(text.find(R"("b": "1e2")"), std::string::npos) << text;
    // Where an object belongs, such a number is a number all the same.
    auto big = agents::parse_config_text(R"({"auth": 99999999999999999999999})");
    ASSERT_TRUE(big);
    auto switched = agents::switch_provider(*big, "deepseek", resolved);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "Failed to update config: auth holds a number, not an object");
    // A number too large even for a double is a parse error, not infinity.
    auto overflow = agents::parse_config_text(R"({"a": 1e999})");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "number overflow parsing '1e999'");
}

// openclaw_release finds a dotted three-part version after an optional "v", a space or a '/',
// keeping any "+" or "-" suffix. Two parts give no release. In these cases only 2026.5.7 is
// pinned, alone or with "+" build text; a prerelease or another release is not.
TEST(OpenClawRelease, WhichReleaseAVersionTextNames) {
    struct Case {
        const char* text;
        std::optional<std::string> release;
        bool pinned;
    };
    const Case cases[] = {
        {"OpenClaw 2026.5.7 (eeef486)", "2026.5.7", true},
        {"2026.5.7", "2026.5.7", true},
        {"v2026.5.7", "2026.5.7", true},
        {"openclaw/2026.5.7 linux-x64", "2026.5.7", true},
        {"OpenClaw 2026.5.7+build.3", "2026.5.7+build.3", true},
        {"OpenClaw 2026.9.2 (1a2b3c4)", "2026.9.2", false},
        {"OpenClaw 2026.5.7-beta.1", "2026.5.7-beta.1", false},
        {"OpenClaw 2026.5", std::nullopt, false},
        {"OpenClaw", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agents::openclaw_release(c.text), c.release) << c.text;
        EXPECT_EQ(agents::is_pinned_release(c.text), c.pinned) << c.text;
    }
}

// These cases set the rule: 22.12 or later within major 22, and any version of major 23 or above.
// Older majors fail. One or more leading 'v' and a '+' sign are accepted, and a major-only text
// passes only above 22. A minus sign, a non-digit part or a major that overflows fails.
TEST(NodeVersion, PinnedReleasesMinimum) {
    struct Case {
        const char* text;
        bool supported;
    };
    const Case cases[] = {
        {"v24.24.0", true},
        {"v22.12.0", true},
        {"v22.11.9", false},
        {"v23.0.0", true},
        {"v20.20.2", false},
        {"v18.0.0", false},
        {"v16.20.2", false},
        {"22.12.0", true},
        {"vv22.12", true},
        {"v22", false},
        {"v25", true},
        {"v+24.1.0", true},
        {"", false},
        {"node", false},
        {"v-22.12.0", false},
        {"v22.x.0", false},
        {"v99999999999.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agents::node_version_supported(c.text), c.supported) << c.text;
}

// npmrc_prefix uses the last prefix line, trims spaces and CR, strips surrounding quotes and
// expands '~' against the home given. Lines starting with ';' or '#', relative paths, ${}
// references and keys that only contain "prefix" yield nothing.
TEST(NpmPrefix, TheUsersNpmrcPrefix) {
    using agents::detail::npmrc_prefix;
    struct Case {
        const char* text;
        std::optional<std::string> prefix;
    };
    const Case cases[] = {
        {"prefix=/opt/npm\n", "/opt/npm"},
        {"  prefix = /opt/npm  \r\n", "/opt/npm"},
        {"registry=https://r.example/\nprefix=~/.npm-packages\n", "/home/u/.npm-packages"},
        {"prefix=\"/opt/with space\"", "/opt/with space"},
        {"prefix=/a\nprefix=/b", "/b"},
        {"; prefix=/a\n# prefix=/b\n", std::nullopt},
        {"prefix=relative/dir", std::nullopt},
        {"prefix=${HOME}/npm", std::nullopt},
        {"prefixes=/a\nmy-prefix=/b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(npmrc_prefix(c.text, "/home/u"), c.prefix) << c.text;
    // With the other inputs empty, the prefix's bin directory is the last candidate.
    EXPECT_EQ(agents::detail::node_git_candidates("", "", "", "/opt/npm").back(), "/opt/npm/bin");
}

// The configured prefix is kept only when both its lib/node_modules and its bin are writable. /usr
// fails on bin although its lib/node_modules is writable, so the home's .npm-global is used
// instead.
TEST(NpmPrefix, AUserPrefixWhenTheConfiguredOneIsNotWritable) {
    using agents::detail::user_prefix_override;
    std::set<std::string> writable = {"/home/u/npm/lib/node_modules", "/home/u/npm/bin",
                                      "/usr/lib/node_modules"};
    auto can = [&](const std::string& p) { return writable.count(p) > 0; };
    EXPECT_EQ(user_prefix_override(std::string("/home/u/npm"), "/home/u", can), std::nullopt);
    EXPECT_EQ(user_prefix_override(std::string("/usr"), "/home/u", can), "/home/u/.npm-global");
    EXPECT_EQ(user_prefix_override(std::string("/opt/x"), "/home/u", can), "/home/u/.npm-global");
    // npm could not say, or there is no home to fall back to: npm's own choice.
    EXPECT_EQ(user_prefix_override(std::nullopt, "/home/u", can), std::nullopt);
    EXPECT_EQ(user_prefix_override(std::string("/usr"), "", can), std::nullopt);
}

// pid 0 leaves only the command line to judge by. A name that merely begins with openclaw does not
// count.
TEST(OpenClawGateway, WhoCountsAsAGateway) {
    struct Case {
        std::vector<std::string> argv;
        bool gateway;
    };
    const Case cases[] = {
        {{"openclaw"}, true},
        {{"/usr/bin/node", "/home/u/.npm-global/bin/openclaw", "gateway"}, true},
        {{"python3", "-m", "http.server"}, false},
        {{"openclaw-gateway-lookalike"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        agents::Listener l;
        l.pid = 0;  // no process to read an environment from
        l.own_user = true;
        l.command_line = c.argv;
        EXPECT_EQ(agents::is_openclaw_gateway(l), c.gateway) << testing::PrintToString(c.argv);
    }
}

}  // namespace
}  // namespace quorvik::test
