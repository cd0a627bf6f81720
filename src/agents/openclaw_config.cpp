/*
 * Builds, edits, reads and writes the gateway's JSON configuration documents: the full settings
 * document, the auth profiles document, and an in-place provider switch that checks every object
 * on its paths before changing any. Reading goes through a SAX builder that keeps integers too
 * large for 64 bits as marked strings. config_text turns those strings back into their digits, so
 * a document that is read and then written keeps such numbers exact.
 */
#include "agents/openclaw_config.hpp"

#include "support/text.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace quorvik::agents {

namespace {

// An integer too large for 64 bits would come back from the reader as a
// float and be written out rounded (12345678901234567890123 as
// 1.2345678901234568e+22). It stands in the document as this marker with its
// digits instead, and the text form writes the digits back as they were.
// The marker opens with a control character and a number drawn once per run,
// so no text that a file holds can pass for one.
const std::string& kept_number_marker() {
    // Built once on first use; every later call returns the same marker, so only markers made in
    // this run are recognised.
    static const std::string marker = [] {
        std::random_device device;
        char text[40];
        std::snprintf(text, sizeof text, "\x01kept-number-%08x%08x:", device(), device());
        return std::string(text);
    }();
    return marker;
}

bool is_kept_number(const json& value) {
    const std::string& marker = kept_number_marker();
    return value.is_string() &&
           value.get_ref<const std::string&>().compare(0, marker.size(), marker) == 0;
}

// Takes an optional leading minus, then one or more digits: "-123" passes, while "-", "1.0" and
// "1e5" do not.
bool is_integer_literal(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The reader's own document builder, but for integers that did not fit.
class ConfigReader : public nlohmann::detail::json_sax_dom_parser<json> {
  public:
    // The second argument lets the base builder throw on errors, which parse_config_text catches.
    explicit ConfigReader(json& root) : json_sax_dom_parser(root, true) {}

    // sax_parse is given ConfigReader's own type, so this hides the base member without being
    // virtual. Only a literal made entirely of digits is kept as marker plus text; real fractions
    // and exponents stay floats.
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (!is_integer_literal(text)) return json_sax_dom_parser::number_float(value, text);
        json::string_t kept = kept_number_marker() + text;
        return json_sax_dom_parser::string(kept);
    }
};

// Names a value's kind for error text; a kept integer is a string underneath but is reported as a
// number.
const char* kind_name(const json& value) {
    if (is_kept_number(value)) return "a number";
    switch (value.type()) {
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "a number";
        default:
            return "a value";
    }
}

json provider_entry(const ResolvedProvider& resolved) {
    json model;
    model["contextWindow"] = 128000;
    model["cost"] = {{"cacheRead", 0}, {"cacheWrite", 0}, {"input", 0}, {"output", 0}};
    model["id"] = resolved.model;
    model["input"] = json::array({"text"});
    model["maxTokens"] = 8192;
    model["name"] = resolved.model;
    model["reasoning"] = false;
    json entry;
    entry["api"] = resolved.openclaw_api;
    entry["baseUrl"] = resolved.endpoint;
    entry["models"] = json::array({std::move(model)});
    return entry;
}

std::string profile_id(std::string_view provider) {
    return std::string(provider) + ":default";
}

std::string primary_model(std::string_view provider, const ResolvedProvider& resolved) {
    return std::string(provider) + "/" + resolved.model;
}

}  // namespace

bool is_valid_user_id(std::string_view user_id) {
    return is_plain_name(user_id);
}

std::string invalid_user_id_text(std::string_view user_id) {
    return "Invalid user id: " + std::string(user_id);
}

// Home "/h" with user "u" gives "/h/.quorvik/openclaw/users/u"; the id is appended as given.
std::string openclaw_config_dir(const std::optional<std::string>& user_id,
                                const std::string& home) {
    std::string dir = home + "/.quorvik/openclaw";
    if (user_id) dir += "/users/" + *user_id;
    return dir;
}

std::string config_path(const std::string& dir, std::string_view relative) {
    return dir + "/" + std::string(relative);
}

json auth_profiles_document(std::string_view provider, std::string_view api_key) {
    std::string id = profile_id(provider);
    json profile;
    profile["key"] = api_key;
    profile["provider"] = provider;
    profile["type"] = "api_key";
    json doc;
    doc["lastGood"][std::string(provider)] = id;
    doc["profiles"][id] = std::move(profile);
    doc["version"] = 1;
    return doc;
}

json openclaw_document(const OpenClawSettings& s) {
    json doc;
    json& defaults = doc["agents"]["defaults"];
    defaults["maxConcurrent"] = 2;
    defaults["model"]["primary"] = primary_model(s.provider, s.resolved);
    defaults["subagents"]["maxConcurrent"] = 4;
    defaults["workspace"] = s.workspace;

    doc["auth"]["profiles"][profile_id(s.provider)] = {{"mode", "api_key"},
                                                       {"provider", s.provider}};
    doc["commands"] = {{"native", "auto"}, {"nativeSkills", "auto"}};

    json& gateway = doc["gateway"];
    gateway["auth"] = {{"mode", "token"}, {"token", s.token}};
    gateway["bind"] = "loopback";
    gateway["controlUi"]["allowedOrigins"] = s.allowed_origins;
    gateway["mode"] = "local";
    gateway["port"] = s.port;

    doc["meta"]["lastTouchedVersion"] = "quorvik-local-install";
    doc["models"]["mode"] = "merge";
    doc["models"]["providers"][s.provider] = provider_entry(s.resolved);
    doc["skills"]["install"]["nodeManager"] = "npm";
    return doc;
}

Expected<void> switch_provider(json& document, std::string_view provider,
                               const ResolvedProvider& resolved) {
    // Every object on the three paths is looked at before anything changes.
    if (!document.is_null() && !document.is_object())
        return unexpected(std::string("Failed to update config: the file holds ") +
                          kind_name(document) + ", not an object");
    struct Step {
        std::array<const char*, 3> keys;
        const char* name;
    };
    // Each step walks up to three keys and stops at the first null key. A missing key ends the
    // walk with nothing to check, because the writes below create it.
    constexpr std::array<Step, 5> steps = {
        {{{"auth", nullptr, nullptr}, "auth"},
         {{"models", nullptr, nullptr}, "models"},
         {{"agents", nullptr, nullptr}, "agents"},
         {{"agents", "defaults", nullptr}, "agents.defaults"},
         {{"agents", "defaults", "model"}, "agents.defaults.model"}}};
    if (document.is_object()) {
        for (const auto& step : steps) {
            const json* at = &document;
            for (const char* key : step.keys) {
                // A non-object parent leaves at on that parent. An earlier, shorter step has
                // already checked that parent, so here it can only be null, which passes.
                if (!key || !at->is_object()) break;
                auto it = at->find(key);
                if (it == at->end()) {
                    at = nullptr;
                    break;
                }
                at = &*it;
            }
            // A null member passes because the writes turn it into an object, while "agents": 5 is
            // refused as "agents holds a number" before anything changes.
            if (at && !at->is_null() && !at->is_object())
                return unexpected(std::string("Failed to update config: ") + step.name + " holds " +
                                  kind_name(*at) + ", not an object");
        }
    }

    // operator[] makes a null (or missing) member an object on the way.
    json profiles;
    profiles[profile_id(provider)] = {{"mode", "api_key"}, {"provider", provider}};
    // Replaces the whole profiles and providers objects, dropping every other provider's entry;
    // inside defaults, only the primary model is set and its siblings stay.
    document["auth"]["profiles"] = std::move(profiles);
    json providers;
    providers[std::string(provider)] = provider_entry(resolved);
    document["models"]["providers"] = std::move(providers);
    document["agents"]["defaults"]["model"]["primary"] = primary_model(provider, resolved);
    return {};
}

std::string config_text(const json& document) {
    std::string text = dump_json_pretty(document);
    // Each kept integer's marker, as the writer escaped it, goes for its digits.
    std::string opening = dump_json(json(kept_number_marker()));
    // The dumped form is searched because the writer escapes the marker's control character. With
    // its closing quote gone, opening matches the start of any kept integer's string.
    opening.pop_back();  // the closing quote
    for (auto at = text.find(opening); at != std::string::npos; at = text.find(opening, at)) {
        auto digits = at + opening.size();
        auto close = text.find('"', digits);
        if (close == std::string::npos) break;
        std::string literal = text.substr(digits, close - digits);
        // The whole quoted string, from its opening quote to its closing one, becomes the bare
        // digits, and the search resumes just past them.
        text.replace(at, close + 1 - at, literal);
        at += literal.size();
    }
    return text;
}

Expected<json> parse_config_text(std::string_view text) {
    // Depth is checked on the raw text, so over-nested input is refused before any document is
    // built.
    if (json_nesting_depth(text) > kMaxJsonDepth)
        return unexpected("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    json document;
    ConfigReader reader(document);
    try {
        json::sax_parse(text.begin(), text.end(), &reader);
        return document;
    } catch (const json::exception& e) {
        // Every refusal of the reader ("[json.exception.parse_error.101] parse
        // error at line 1, ...", "[json.exception.out_of_range.406] number
        // overflow parsing '1e999'") without its tag.
        std::string_view what = e.what();
        auto tag_end = what.find("] ");
        // Strips through the first "] " only when the message starts with "["; any other message
        // is returned whole.
        if (what.substr(0, 1) == "[" && tag_end != std::string_view::npos)
            what.remove_prefix(tag_end + 2);
        return unexpected(std::string(what));
    }
}

}  // namespace quorvik::agents
