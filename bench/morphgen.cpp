// Makes the deterministic pictures of the project: the bundled test card
// and photo-like images for the benchmarks, written through our library.
//
//   morphgen tintcard OUT.pcx
//   morphgen photo WIDTH HEIGHT OUT.tga
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "iff.hpp"

namespace {

// The comparison below reads the struct as three consecutive bytes, so a new member or another
// order changes how colours are told apart.
struct Rgb {
    uint8_t r, g, b;
    // memcmp compares unsigned bytes, which orders by r, then g, then b; std::map needs such a
    // strict order to find equal colours.
    bool operator<(const Rgb& o) const { return std::memcmp(this, &o, 3) < 0; }
};

// The test card: colour bars, a grey ramp, colour gradients and bursts of
// fine lines, in at most 256 colours.
Rgb TintCardPixel(int x, int y) {
    // Eight bars of 80 pixels fill a width of 640. x must stay below that, or the index x / 80
    // leaves the table.
    static const Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (y < 200) return bars[x / 80];
    if (y < 260) {
        // 32 grey steps of 20 pixels: x = 320 gives 16 * 255 / 31 = 131, and x = 639 gives exactly
        // 255.
        uint8_t v = static_cast<uint8_t>((x / 20) * 255 / 31);
        return {v, v, v};
    }
    if (y < 380) {
        // 64 steps of 10 pixels per colour. With the 8 bars, 30 further greys and 3 * 62 further
        // shades the card has 224 colours, which fits the limit of 256 in WriteIndexed.
        uint8_t v = static_cast<uint8_t>((x / 10) * 255 / 63);
        int band = (y - 260) / 40;
        if (band == 0) return {v, 0, 0};
        if (band == 1) return {0, v, 0};
        return {0, 0, v};
    }
    // Bursts: vertical lines of period 2, 4, 8 and 16 pixels, then
    // horizontal lines of period 2 and 4.
    int burst = x / 160;
    // Shifting x by the burst number doubles the line width each time: in burst 3, x = 480 gives
    // 60, even and black, while x = 488 gives 61, odd and white. The lower rows use only the
    // burst's lowest bit, so periods 2 and 4 alternate across the card.
    bool on;
    if (y < 440) on = ((x >> burst) & 1) != 0;
    else on = (((y - 440) >> (burst & 1)) & 1) != 0;
    return on ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

// The returned 1 becomes the exit status, since the writers hand it on to main.
int Fail(const char* what, CmnErr e) {
    std::fprintf(stderr, "morphgen: %s: %s\n", what, CmnErrText(e, nullptr, nullptr));
    return 1;
}

int WriteIndexed(const char* path, int16_t fileType, int16_t compression, int width, int height,
                 Rgb (*pixel)(int, int)) {
    // The whole picture is indexed before the file is opened, because the colour map is written
    // ahead of the scan lines.
    std::map<Rgb, uint8_t> index;
    std::vector<uint8_t> cmap;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = pixel(x, y);
            auto it = index.find(c);
            if (it == index.end()) {
                // Tested before the insertion, since a 257th colour would not fit the uint8_t
                // index.
                if (index.size() == 256) return Fail(path, 0x00080001u);
                // The size is taken before the insertion, so colours are numbered from 0 in order
                // of first appearance, matching their places in cmap. The test card's white corner
                // becomes 0.
                it = index.emplace(c, static_cast<uint8_t>(index.size())).first;
                cmap.insert(cmap.end(), {c.r, c.g, c.b});
            }
            pixels[static_cast<size_t>(y) * width + x] = it->second;
        }
    // Unused entries become black, so the map passed on always has 256 entries.
    cmap.resize(256 * 3, 0);
    IffCB* cb = nullptr;
    IffFileRef ref{path, nullptr};
    int16_t found;
    const int16_t comp[3] = {compression, 1, 0};
    CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, fileType, 0, &found);
    if (!e) e = IffWtHd(cb, width, height, 1, 1, 1, 0, 256, 8, comp, 0, 0, nullptr);
    if (!e) e = IffWtCm(cb, cmap.data());
    for (int y = 0; !e && y < height; ++y) e = IffWtSc(cb, y, &pixels[static_cast<size_t>(y) * width]);
    // IffTerm runs after a failure too, and its own error counts only when nothing failed earlier.
    CmnErr t = IffTerm(&cb);
    if (e || t) return Fail(path, e ? e : t);
    return 0;
}

// Smooth gradients with texture: a stand-in for a photograph.
void PhotoRow(int width, int height, int y, uint8_t* rgb) {
    // Seeding from y makes each row reproducible without the rows before it; the product wraps
    // modulo 2^32.
    uint32_t seed = static_cast<uint32_t>(y) * 2654435761u + 12345u;
    for (int x = 0; x < width; ++x) {
        // One xorshift step per pixel.
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
        // The grain runs from -8 to 8 and is shared by the three channels, so it changes
        // brightness more than hue.
        const int grain = static_cast<int>(seed % 17) - 8;
        const double r = 128 + 100 * std::sin(6.0 * fx + 2.0 * fy) + 20 * std::sin(40.0 * fx * fy);
        const double g = 128 + 90 * std::cos(5.0 * fy - 3.0 * fx) + 25 * std::sin(31.0 * fy);
        const double b = 110 + 80 * std::sin(4.0 * (fx + fy)) + 30 * std::cos(23.0 * fx);
        const double v[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            // The clamp is needed at both ends: red can reach 248 + 8 = 256 and blue can fall to 0
            // - 8 = -8.
            int s = static_cast<int>(v[c]) + grain;
            rgb[x * 3 + c] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    }
}

int WritePhoto(const char* path, int16_t fileType, int width, int height) {
    IffCB* cb = nullptr;
    IffFileRef ref{path, nullptr};
    int16_t found;
    const int16_t comp[3] = {0, 1, 0};
    // Only one row is held at a time, so memory grows with the width and not with the height.
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, fileType, 0, &found);
    if (!e) e = IffWtHd(cb, width, height, 1, 1, 0, 0, 0, 8, comp, 0, 0, nullptr);
    for (int y = 0; !e && y < height; ++y) {
        PhotoRow(width, height, y, row.data());
        e = IffWtSc(cb, y, row.data());
    }
    CmnErr t = IffTerm(&cb);
    if (e || t) return Fail(path, e ? e : t);
    return 0;
}

int16_t TypeOf(const std::string& path) {
    auto ends = [&](const char* ext) {
        size_t n = std::strlen(ext);
        // The length test keeps the pointer from starting before a path shorter than the
        // extension. Case is ignored.
        return path.size() >= n && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
    };
    if (ends(".tif") || ends(".tiff")) return IFF_TYPE_TIFF;
    if (ends(".pcx")) return IFF_TYPE_PCX;
    if (ends(".gif")) return IFF_TYPE_GIF;
    // An unknown or missing extension falls back to Targa.
    return IFF_TYPE_TARGA;
}

}  // namespace

int main(int argc, char** argv) {
    // With no report hook the library prints nothing itself, so an error appears once, through
    // Fail.
    CmnErrSetSink(nullptr);
    if (argc == 3 && std::strcmp(argv[1], "tintcard") == 0)
        return WriteIndexed(argv[2], IFF_TYPE_PCX, IFF_COMP_RLE, 640, 480, TintCardPixel);
    if (argc == 5 && std::strcmp(argv[1], "photo") == 0) {
        int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
        // atoi yields 0 for text that is not a number, so such arguments are refused here as well.
        // Status 2 means a bad command line, 1 a failed write.
        if (w < 1 || h < 1 || w > 65535 || h > 65535) {
            std::fprintf(stderr, "morphgen: bad size\n");
            return 2;
        }
        return WritePhoto(argv[4], TypeOf(argv[4]), w, h);
    }
    std::fprintf(stderr, "usage: morphgen tintcard OUT.pcx | morphgen photo WIDTH HEIGHT OUT.tga\n");
    return 2;
}
