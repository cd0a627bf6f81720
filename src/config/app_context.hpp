#pragma once
// The application context built once at start: window, tray icon, product
// name and the embedded page.

#include "config/assets.hpp"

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
    // Content-Security-Policy sent with every file of the page; empty: none.
    std::string page_policy{kPageContentSecurityPolicy};
};

// Throws when the embedded page is unusable (no index.html).
AppContext build_app_context(AssetTable assets, AssetTable icons);

}  // namespace quorvik
