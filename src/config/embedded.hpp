#pragma once
// The tables that the build generates from the page and the icons.

#include "config/assets.hpp"

namespace quorvik {

AssetTable embedded_page();
AssetTable embedded_icons();

}  // namespace quorvik
