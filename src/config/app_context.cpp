/*
 * Builds, at start-up, the program's fixed configuration and the context the shell runs with.
 * build_app_context first checks that the embedded page and tray icon exist, then calls
 * build_app_config and copies its window, tray and name out as shorthands. build_app_config fills
 * the plugin settings as JSON, and updater_settings later reads the updater's part back out of
 * that JSON, so the two must agree on its keys.
 */
#include "config/app_context.hpp"

#include "config/build_config.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quorvik {

std::string_view app_version() {
    return QUORVIK_VERSION_TEXT;
}

std::string_view configured_update_endpoint() {
    return QUORVIK_UPDATE_ENDPOINT_TEXT;
}

std::string_view configured_update_pubkey() {
    return QUORVIK_UPDATE_PUBKEY_TEXT;
}

namespace {

// Enough of a URL to refuse a malformed development address.
bool looks_like_url(std::string_view url) {
    auto scheme = url.find("://");
    return scheme != std::string_view::npos && scheme > 0 && url.size() > scheme + 3;
}

}  // namespace

AppConfig build_app_config() {
    AppConfig c;
    if (!looks_like_url(c.page.dev_url))
        throw std::runtime_error("development address does not parse: " + c.page.dev_url);
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    json updater = json::object();
    updater["active"] = true;
    updater["dialog"] = false;
    updater["endpoints"] = json::array({std::string(configured_update_endpoint())});
    updater["pubkey"] = std::string(configured_update_pubkey());
    updater["windows"] = json{{"installMode", "passive"}};
    c.plugins = json::object();
    c.plugins["shell"] = json{{"open", true}};
    c.plugins["updater"] = std::move(updater);
    c.package.name = c.identity.product_name;
    // The identity's version comes from app_version(); a build whose version text is not semver
    // throws here rather than starting.
    auto version = parse_semver(c.identity.version);
    if (!version) throw std::runtime_error("version does not parse: " + c.identity.version);
    c.package.version = *version;
    // Keeps a pointer to the object that permission_catalogue() returns, not a copy.
    c.permissions.catalogue = &permission_catalogue();
    c.permissions.commands = resolve_capability(permission_catalogue(), app_capability());
    return c;
}

UpdaterSettings updater_settings(const AppConfig& config) {
    UpdaterSettings s;
    // at() throws when "updater", "endpoints" or "pubkey" is absent; build_app_config always sets
    // all three.
    const json& u = config.plugins.at("updater");
    // Entries that are not strings are skipped, not refused.
    for (const auto& e : u.at("endpoints"))
        if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    s.pubkey = u.at("pubkey").get<std::string>();
    return s;
}

AppContext build_app_context(AssetTable assets, AssetTable icons) {
    // Both asset checks run before any configuration is built, so a missing asset throws before a
    // bad version would.
    if (!find_asset(assets, "/index.html"))
        throw std::runtime_error("embedded page has no /index.html");
    if (!find_asset(icons, "/icons/icon.png"))
        throw std::runtime_error("tray icon icons/icon.png is missing");
    AppContext context;
    context.config = build_app_config();
    context.product_name = context.config.identity.product_name;
    context.window = context.config.window;
    context.tray = context.config.tray;
    context.assets = assets;
    context.icons = icons;
    context.window_image = window_image();
    context.tray_image = tray_image();
    context.platform_url = platform_url_from_environment();
    context.developer_tools = QUORVIK_DEVTOOLS != 0;
    return context;
}

std::optional<std::string> platform_url_from_environment() {
    const char* value = std::getenv("QUORVIK_PLATFORM_URL");
    // An empty value counts as unset, so the page keeps its own default.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace quorvik
