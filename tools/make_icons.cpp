// Build-time tool: draws the application's mark (a thick glowing blue ring on
// a dark navy square, two bright dots on the ring) at every size the program
// and the desktop need, so that all of them come from one drawing.
//
//   make_icons <out-dir> <out.cpp>
// writes <out-dir>/icon.png (32 x 32, the tray's image), <out-dir>/hicolor/
// <N>x<N>.png for N in 16, 24, 32, 48, 64, 128, 256, and <out.cpp> with the
// raw RGBA pixels of the 16 x 16 window image and the 32 x 32 tray image.

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rgba {
    double r, g, b, a;
};

// Straight alpha compositing of `top` over `under`.
Rgba over(Rgba top, Rgba under) {
    double a = top.a + under.a * (1 - top.a);
    if (a <= 0) return {0, 0, 0, 0};
    auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
    return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// The colour of one point of the mark, in a unit square (0..1 on both axes).
Rgba mark_at(double x, double y) {
    const Rgba navy{0.043, 0.063, 0.125, 1.0};
    const double cx = 0.5, cy = 0.5, radius = 0.31, half_width = 0.055;
    double d = std::hypot(x - cx, y - cy);
    double from_ring = std::abs(d - radius);
    Rgba colour = navy;
    // Soft outer glow, strongest at the ring.
    double glow = std::exp(-std::pow(std::max(0.0, from_ring - half_width) / 0.06, 2)) * 0.55;
    colour = over({0.15, 0.45, 1.0, glow}, colour);
    if (from_ring <= half_width) {
        // The ring itself: brighter towards its middle line.
        double t = 1 - from_ring / half_width;
        colour = over({0.20 + 0.25 * t, 0.55 + 0.25 * t, 1.0, 1.0}, colour);
    }
    // Two bright dots on the ring: at the left and at the upper right.
    const double pi = 3.14159265358979;
    for (double angle : {pi, -pi / 4}) {
        double dx = x - (cx + radius * std::cos(angle));
        double dy = y - (cy + radius * std::sin(angle));
        double dd = std::hypot(dx, dy);
        if (dd < 0.085)
            colour = over({0.90, 0.97, 1.0, std::min(1.0, (0.085 - dd) / 0.03)}, colour);
    }
    return colour;
}

// RGBA bytes of the mark at n x n pixels, 4 x 4 samples per pixel.
std::vector<std::uint8_t> draw(int n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * n * 4);
    const int samples = 4;
    for (int py = 0; py < n; ++py) {
        for (int px = 0; px < n; ++px) {
            double r = 0, g = 0, b = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    Rgba c =
                        mark_at((px + (sx + 0.5) / samples) / n, (py + (sy + 0.5) / samples) / n);
                    r += c.r;
                    g += c.g;
                    b += c.b;
                }
            }
            double k = 255.0 / (samples * samples);
            std::size_t at = (static_cast<std::size_t>(py) * n + px) * 4;
            out[at] = static_cast<std::uint8_t>(std::lround(std::clamp(r * k, 0.0, 255.0)));
            out[at + 1] = static_cast<std::uint8_t>(std::lround(std::clamp(g * k, 0.0, 255.0)));
            out[at + 2] = static_cast<std::uint8_t>(std::lround(std::clamp(b * k, 0.0, 255.0)));
            out[at + 3] = 255;
        }
    }
    return out;
}

void put32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    png += body;
    put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

std::string encode_png(const std::vector<std::uint8_t>& rgba, int n) {
    std::string raw;
    for (int y = 0; y < n; ++y) {
        raw.push_back('\0');  // no filter
        raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<std::size_t>(y) * n * 4,
                   static_cast<std::size_t>(n) * 4);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  9) != Z_OK) {
        std::cerr << "make_icons: compression failed\n";
        std::exit(1);
    }
    packed.resize(size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, static_cast<std::uint32_t>(n));
    put32(header, static_cast<std::uint32_t>(n));
    header +=
        std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        std::cerr << "make_icons: cannot write " << path << "\n";
        std::exit(1);
    }
}

std::string byte_array(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream s;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        s << (i % 16 == 0 ? "\n    " : " ") << int(bytes[i]) << ",";
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_icons <out-dir> <out.cpp>\n";
        return 2;
    }
    fs::path dir = argv[1];
    for (int n : {16, 24, 32, 48, 64, 128, 256}) {
        std::string name = std::to_string(n) + "x" + std::to_string(n) + ".png";
        write(dir / "hicolor" / name, encode_png(draw(n), n));
    }
    write(dir / "icons" / "icon.png", encode_png(draw(32), 32));
    std::ostringstream src;
    src << "// Generated by make_icons. Do not edit.\n#include \"config/images.hpp\"\n\n"
        << "namespace quorvik {\nnamespace {\n"
        << "const unsigned char window_pixels[] = {" << byte_array(draw(16)) << "\n};\n"
        << "const unsigned char tray_pixels[] = {" << byte_array(draw(32)) << "\n};\n"
        << "}  // namespace\n\n"
        << "RgbaImage window_image() { return {16, 16, window_pixels}; }\n"
        << "RgbaImage tray_image() { return {32, 32, tray_pixels}; }\n\n"
        << "}  // namespace quorvik\n";
    write(argv[2], src.str());
    return 0;
}
