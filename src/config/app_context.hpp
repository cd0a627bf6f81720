#pragma once
// The application context built once at start, before the event loop: the
// program's fixed description (identity, the one window, the tray entry, the
// plugins' settings, the package information), the embedded page, the images
// and the permission table. Nothing of it is read from a file, and nothing in
// it changes while the program runs.

#include "config/assets.hpp"
#include "config/images.hpp"
#include "config/permissions.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// The version of this build; the page and the build share its one source.
std::string_view app_version();

// The application's identifier; also its name on the user's session bus.
inline constexpr std::string_view kApplicationId = "com.quorvik.desktop";

struct Identity {
    std::string product_name = "ZALTO Desktop";
    std::string version{app_version()};
    std::string identifier{kApplicationId};
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // served from the embedded page
    std::string title = "ZALTO Desktop";
    double width = 1200;  // logical pixels
    double height = 800;
    bool center = true;
};

struct TrayConfig {
    std::string id = "main";  // the entry names none; the shell calls it "main"
    std::string icon = "icons/icon.png";
    std::string tooltip = "ZALTO Desktop";
    bool icon_as_template = true;
    bool menu_on_left_click = true;
};

struct PageSource {
    std::string frontend_dist = "../dist";
    // Only development builds load the page from here; this program never does.
    std::string dev_url = "http://localhost:5173/";
};

struct PackageInfo {
    std::string name;
    Semver version;
    std::string authors = "Quorvik";
    std::string description = "Quorvik Desktop Client";
    std::string package_name = "quorvik-desktop";
};

struct Permissions {
    const PermissionCatalogue* catalogue = nullptr;
    CommandPermissionTable commands;
};

// What the updater plugin takes from the configuration.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a Minisign public-key file; empty: this build has none
};

struct AppConfig {
    Identity identity;
    WindowConfig window;
    TrayConfig tray;
    PageSource page;
    std::vector<std::string> bundle_icons;
    // Keyed by plugin name: exactly "shell" and "updater".
    json plugins;
    PackageInfo package;
    Permissions permissions;
};

struct AppContext {
    AppConfig config;
    // Shorthands the shell reads.
    std::string product_name = "ZALTO Desktop";
    WindowConfig window;
    TrayConfig tray;
    AssetTable assets;  // the page
    AssetTable icons;   // "/icons/icon.png"
    RgbaImage window_image;
    RgbaImage tray_image;
    // The platform server's address handed to the page (QUORVIK_PLATFORM_URL),
    // for tests and self-hosted servers; absent: the page's own default.
    std::optional<std::string> platform_url;
    // Content-Security-Policy sent with every file of the page; empty: none.
    std::string page_policy{kPageContentSecurityPolicy};
    // Whether the web view offers its developer tools (never in a release build).
    bool developer_tools = false;
};

// The release feed's address with the build's placeholders; the build sets it.
std::string_view configured_update_endpoint();
// The build's Minisign public key (base64 of the key file); may be empty.
std::string_view configured_update_pubkey();

// The fixed description, from the build's settings. Throws when the version
// or the development address does not parse.
AppConfig build_app_config();

// The updater's settings out of the plugin settings.
UpdaterSettings updater_settings(const AppConfig& config);

// QUORVIK_PLATFORM_URL when it is set and not empty.
std::optional<std::string> platform_url_from_environment();

// Throws when the embedded page is unusable (no index.html).
AppContext build_app_context(AssetTable assets, AssetTable icons);

}  // namespace quorvik
