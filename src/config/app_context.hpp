#pragma once
// The application context built once at start: window, tray icon, product
// name and the embedded page.

#include "config/assets.hpp"

#include <optional>
#include <string>

namespace quorvik {

struct WindowConfig {
    std::string label = "main";
    std::string title = "ZALTO Desktop";
    int width = 1200;
    int height = 800;
};

struct TrayConfig {
    std::string id = "main";
    std::string icon = "icons/icon.png";
    std::string tooltip = "ZALTO Desktop";
};

struct AppContext {
    std::string product_name = "ZALTO Desktop";
    WindowConfig window;
    TrayConfig tray;
    AssetTable assets;  // the page
    AssetTable icons;   // "/icons/icon.png"
    // The platform server's address handed to the page (QUORVIK_PLATFORM_URL),
    // for tests and self-hosted servers; absent: the page's own default.
    std::optional<std::string> platform_url;
    // Content-Security-Policy sent with every file of the page; empty: none.
    std::string page_policy{kPageContentSecurityPolicy};
};

// QUORVIK_PLATFORM_URL when it is set and not empty.
std::optional<std::string> platform_url_from_environment();

// Throws when the embedded page is unusable (no index.html).
AppContext build_app_context(AssetTable assets, AssetTable icons);

}  // namespace quorvik
