// Shared by the converter tests: small input files of every readable kind,
// the picture the converter works from, and one conversion run the way the
// command line runs it (settings, request, a private working directory).
#pragma once

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "interop.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "testutil.hpp"

namespace convfix {

using Bytes = std::vector<uint8_t>;
using interop::Image;

inline void PutLe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutBe32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Black and white noise: two colours that LZW cannot squeeze much.
inline Image TwoColourNoise(uint32_t w, uint32_t h, uint32_t seed) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    uint32_t s = seed * 2654435761u + 7;
    for (size_t i = 0; i < img.rgb.size(); i += 3) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        std::memset(&img.rgb[i], (s >> 7) & 1 ? 255 : 0, 3);
    }
    return img;
}

// ---- TARGA files written by hand (bottom-up run-length, short maps) ----

// Run-length true colour (type 10), rows stored bottom first, one raw
// packet per row (width at most 128).
inline Bytes TgaRleBottomUp(const Image& img) {
    Bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutLe16(b, static_cast<uint16_t>(img.width));
    PutLe16(b, static_cast<uint16_t>(img.height));
    b.push_back(24);
    b.push_back(0);
    for (uint32_t r = img.height; r-- > 0;) {
        b.push_back(static_cast<uint8_t>(img.width - 1));
        for (uint32_t x = 0; x < img.width; ++x) {
            const uint8_t* p = img.at(x, r);
            b.insert(b.end(), {p[2], p[1], p[0]});
        }
    }
    return b;
}

// Uncompressed colour-mapped (type 1), top-down, 8-bit indices into a map
// of map.size() entries (which may be fewer than the indices reach).
inline Bytes TgaMapped(uint32_t w, uint32_t h, const std::vector<std::array<uint8_t, 3>>& map,
                       const std::vector<uint8_t>& indices) {
    Bytes b = {0, 1, 1};
    PutLe16(b, 0);
    PutLe16(b, static_cast<uint16_t>(map.size()));
    b.push_back(24);
    PutLe16(b, 0);
    PutLe16(b, 0);
    PutLe16(b, static_cast<uint16_t>(w));
    PutLe16(b, static_cast<uint16_t>(h));
    b.push_back(8);
    b.push_back(0x20);
    for (const auto& c : map) b.insert(b.end(), {c[2], c[1], c[0]});
    b.insert(b.end(), indices.begin(), indices.end());
    return b;
}

// ---- interlaced GIF: our writer stores the rows in interlaced order, then
// the image descriptor is flagged interlaced ----

inline std::vector<uint32_t> InterlacedRowOrder(uint32_t h) {
    std::vector<uint32_t> order;
    const uint32_t starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
        for (uint32_t y = starts[p]; y < h; y += steps[p]) order.push_back(y);
    return order;
}

inline bool WriteInterlacedGif(const Image& img, const std::string& path) {
    Image stored = img;
    std::vector<uint32_t> order = InterlacedRowOrder(img.height);
    for (uint32_t r = 0; r < img.height; ++r)
        std::memcpy(stored.at(0, r), img.at(0, order[r]), static_cast<size_t>(img.width) * 3);
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Indexed;
    o.compression = IFF_COMP_LZW;
    o.cmapSize = 256;
    if (interop::Encode(stored, path, IFF_TYPE_GIF, o) != 0) return false;
    Bytes b = testutil::ReadFile(path);
    size_t at = 13;
    if (b.size() > 10 && (b[10] & 0x80)) at += 3u << ((b[10] & 7) + 1);
    if (b.size() <= at + 9 || b[at] != 0x2C) return false;
    b[at + 9] |= 0x40;
    testutil::WriteFile(path, b);
    return true;
}

// ---- CAEDS pictures (read only): rows numbered downwards, one segment
// per row over the whole width ----

struct CaedsCmd {
    uint32_t cls, code;
    std::vector<int32_t> ints;
    std::vector<float> reals;
    std::vector<std::array<uint8_t, 3>> raster;
};

inline std::vector<CaedsCmd> CaedsPicture(const Image& img) {
    std::vector<CaedsCmd> pic = {{0, 1, {1, 2}, {}, {}},
                                 {0, 2, {0, 0, 640, 480}, {0.f, 0.f, 1.f, 1.f, 1.f, 1.f}, {}}};
    for (uint32_t y = 0; y < img.height; ++y) {
        pic.push_back({3, 2, {static_cast<int32_t>(img.height - 1 - y)}, {}, {}});
        CaedsCmd seg{3, 3, {0, static_cast<int32_t>(img.width)}, {}, {}};
        for (uint32_t x = 0; x < img.width; ++x) {
            const uint8_t* p = img.at(x, y);
            seg.raster.push_back({p[0], p[1], p[2]});
        }
        pic.push_back(seg);
        pic.push_back({3, 4, {}, {}, {}});
    }
    pic.push_back({0, 7, {}, {}, {}});
    return pic;
}

inline Bytes CaedsText(const Image& img) {
    Bytes out;
    char b[64];
    auto put = [&](const char* s) { out.insert(out.end(), s, s + std::strlen(s)); };
    for (const CaedsCmd& c : CaedsPicture(img)) {
        std::snprintf(b, sizeof(b), "%u %u %zu %zu 0", c.cls, c.code, c.ints.size(), c.reals.size());
        put(b);
        if (!c.ints.empty() || !c.reals.empty()) {
            put("\n");
            for (int32_t v : c.ints) put((" " + std::to_string(v)).c_str());
            for (float v : c.reals) {
                std::snprintf(b, sizeof(b), " %.4E", static_cast<double>(v));
                put(b);
            }
        }
        put("\n");
        for (size_t i = 0; i < c.raster.size(); ++i) {
            std::snprintf(b, sizeof(b), "%3u%3u%3u", c.raster[i][0], c.raster[i][1], c.raster[i][2]);
            put(b);
            if (i % 8 == 7 || i + 1 == c.raster.size()) put("\n");
        }
    }
    return out;
}

inline Bytes CaedsBinary(const Image& img) {
    Bytes out;
    auto record = [&](const Bytes& body) {
        PutBe32(out, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        PutBe32(out, static_cast<uint32_t>(body.size()));
    };
    for (const CaedsCmd& c : CaedsPicture(img)) {
        Bytes head;
        for (uint32_t v : {c.cls, c.code, static_cast<uint32_t>(c.ints.size()),
                           static_cast<uint32_t>(c.reals.size()), 0u})
            PutBe32(head, v);
        record(head);
        if (!c.ints.empty()) {
            Bytes body;
            for (int32_t v : c.ints) PutBe32(body, static_cast<uint32_t>(v));
            record(body);
        }
        if (!c.reals.empty()) {
            Bytes body;
            for (float v : c.reals) {
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                PutBe32(body, bits);
            }
            record(body);
        }
        if (c.cls == 3 && c.code == 3) {
            Bytes body;
            for (const auto& p : c.raster) body.insert(body.end(), {0xEE, p[0], p[1], p[2]});
            record(body);
        }
    }
    return out;
}

// ---- the picture as the converter sees it ----

// The input read through the library, every value raised to 8 bits the way
// the converter raises it (the top value of fewer bits becomes 255, others
// are shifted; values of more than 8 bits keep their high byte; indices past
// the map take colour 0), in display order.
struct Working {
    CmnErr error = 0;
    bool indexed = false, grey = false;
    uint16_t mapSize = 0, bits = 0;
    int16_t orientation = 0;
    uint16_t passes = 1;
    Image image;
    std::set<uint32_t> colours;
};

// What the pipeline makes of a sample or map value: wider values keep their
// high byte, narrower ones are widened exactly (v × 255 / (2^bits − 1)).
inline uint8_t Promote(uint32_t v, uint16_t bits) {
    if (bits > 8) return static_cast<uint8_t>(v >> (bits - 8));
    if (bits < 8) {
        const uint32_t max = (1u << bits) - 1;
        return static_cast<uint8_t>((v * 255 + max / 2) / max);
    }
    return static_cast<uint8_t>(v);
}

inline uint32_t Key(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }

inline Working ReadWorking(const std::string& path) {
    Working wk;
    interop::Decoded d = interop::Decode(path);
    wk.error = d.error;
    if (d.error || d.foundType == 0) {
        if (!wk.error) wk.error = 1;
        return wk;
    }
    wk.indexed = d.hasCmap;
    wk.grey = d.grey;
    wk.mapSize = d.cmapSize;
    wk.bits = d.bits;
    wk.orientation = d.orientation;
    wk.passes = d.passes;
    // The colour map again, raw.
    std::vector<uint8_t> cmap;
    if (d.hasCmap) {
        IffCB* cb = nullptr;
        IffFileRef ref{path.c_str(), nullptr};
        int16_t found = 0;
        CmnReportHook saved = CmnErrSetSink(nullptr);
        uint32_t w, h;
        uint16_t ax, ay, size, bits;
        int16_t map, grey, orient, mirr;
        IffInterlace il{};
        cmap.resize(IffCmapBytes(d.cmapSize, d.grey, d.bits));
        if (IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_PROBE, 0, &found) ||
            IffRdHd(cb, &w, &h, &ax, &ay, &map, &grey, &size, &bits, &orient, &mirr, &il, nullptr) ||
            IffRdCm(cb, cmap.data()))
            wk.error = 1;
        IffTerm(&cb);
        CmnErrSetSink(saved);
    }
    auto mapValue = [&](size_t index) -> uint32_t {
        if (d.bits > 8) {
            uint16_t v;
            std::memcpy(&v, &cmap[index * 2], 2);
            return v;
        }
        return cmap[index];
    };
    wk.image.width = d.width;
    wk.image.height = d.height;
    wk.image.rgb.assign(static_cast<size_t>(d.width) * d.height * 3, 0);
    for (uint32_t line = 0; line < d.height; ++line) {
        const std::vector<uint8_t>& s = d.stored[line];
        const uint32_t y = d.orientation == 2 ? d.height - 1 - line : line;
        const bool flip = (d.orientation == 2) != (d.mirrored != 0);
        for (uint32_t i = 0; i < d.width; ++i) {
            uint8_t* o = wk.image.at(flip ? d.width - 1 - i : i, y);
            if (d.hasCmap) {
                size_t idx = s[i] < d.cmapSize ? s[i] : 0;
                for (int c = 0; c < 3; ++c) o[c] = Promote(mapValue(d.grey ? idx : idx * 3 + c), d.bits);
            } else if (d.grey) {
                std::memset(o, Promote(s[i], d.bits), 3);
            } else {
                for (int c = 0; c < 3; ++c) o[c] = Promote(s[i * 3 + c], d.bits);
            }
        }
    }
    for (size_t i = 0; i < wk.image.rgb.size(); i += 3) wk.colours.insert(Key(&wk.image.rgb[i]));
    return wk;
}

inline Image Crop(const Image& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    Image out;
    out.width = w;
    out.height = h;
    out.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(out.at(0, y), img.at(x0, y0 + y), static_cast<size_t>(w) * 3);
    return out;
}

// ---- one conversion ----

struct Job {
    std::string input, output;
    int16_t type = 2;
    int16_t choice = 0;
    bool diffusion = false;
    bool crop = false;
    uint16_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    float factor = 0;  // 0: no resize
};

// The settings as the command line builds them; empty message on success.
inline Settings MakeSettings(const Job& j, std::string* message) {
    Settings s;
    s.inputName = j.input;
    s.outputName = j.output;
    s.outputType = j.type;
    s.colourChoice = j.choice;
    s.diffusion = j.diffusion ? 1 : 0;
    char text[OUT_MESSAGE_SIZE];
    uint32_t w = 0, h = 0;
    uint16_t ax = 1, ay = 1;
    int32_t colours = 0;
    int16_t grey = 0;
    VfyFile(j.input.c_str(), text, &w, &h, &colours, &ax, &ay, &grey);
    CmnErrSetSink(nullptr);
    if (message) *message = text;
    s.input = InputInfo{w, h, colours, ax, ay, grey};
    s.inputSelected = 1;
    if (j.crop) {
        s.areaSet = 1;
        s.areaX = j.cropX;
        s.areaY = j.cropY;
        s.areaWidth = j.cropW;
        s.areaHeight = j.cropH;
    }
    if (j.factor > 0) {
        s.useFactor = true;
        s.factor = j.factor;
    }
    UpdateOutputSettings(s);
    return s;
}

struct Outcome {
    int16_t cancelled = 0;
    std::string message;
};

// Runs the request with the working directory set to dir (where the
// temporary file goes), and restores the directory afterwards.
inline Outcome RunIn(const std::string& dir, const OutputRequest& request) {
    char previous[4096];
    Outcome o;
    if (!getcwd(previous, sizeof(previous)) || chdir(dir.c_str()) != 0) {
        o.message = "test: cannot enter " + dir;
        return o;
    }
    char text[OUT_MESSAGE_SIZE] = "not run";
    OutputImage(&request, &o.cancelled, text);
    CmnErrSetSink(nullptr);
    o.message = text;
    if (chdir(previous) != 0) o.message += " (test: cannot go back)";
    return o;
}

// Names in dir, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
}

}  // namespace convfix
