#include "config/app_context.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quorvik {

AppContext build_app_context(AssetTable assets, AssetTable icons) {
    if (!find_asset(assets, "/index.html"))
        throw std::runtime_error("embedded page has no /index.html");
    if (!find_asset(icons, "/icons/icon.png"))
        throw std::runtime_error("tray icon icons/icon.png is missing");
    AppContext context;
    context.assets = assets;
    context.icons = icons;
    context.platform_url = platform_url_from_environment();
    return context;
}

std::optional<std::string> platform_url_from_environment() {
    const char* value = std::getenv("QUORVIK_PLATFORM_URL");
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace quorvik
