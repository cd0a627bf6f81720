#pragma once
// The application's mark as raw pixels, compiled into the program and used in
// place (nothing is decoded at start). The build draws them.

#include <cstddef>

namespace quorvik {

struct RgbaImage {
    int width = 0;
    int height = 0;
    const unsigned char* pixels = nullptr;  // width * height * 4 bytes, RGBA
    std::size_t size() const { return static_cast<std::size_t>(width) * height * 4; }
};

// 16 x 16, the window's icon.
RgbaImage window_image();
// 32 x 32, the pixels of "icons/icon.png", the configured tray icon.
RgbaImage tray_image();

}  // namespace quorvik
