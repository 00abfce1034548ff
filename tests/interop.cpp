#include "interop.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "testutil.hpp"

namespace interop {
namespace {

// Scales with rounding below 8 bits, so that the top value maps to exactly 255: a 4-bit 7 gives (7
// * 255 + 7) / 15 = 119. bits must be at least 1, as 0 would make the divisor 0.
uint8_t To8(uint32_t v, uint16_t bits) {
    if (bits == 8) return static_cast<uint8_t>(v);
    if (bits > 8) return static_cast<uint8_t>(v >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Places a stored line in display orientation.
void PlaceLine(Image& img, const Decoded& d, uint32_t storedLine, const std::vector<uint8_t>& rgb) {
    // In the quarter-turn cases this is the display height, not the width.
    uint32_t n = d.width;  // pixels per stored line
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t x = 0, y = 0;
        uint32_t line = storedLine;
        uint32_t pix = d.mirrored ? n - 1 - i : i;
        switch (d.orientation) {
            case 0: x = pix; y = line; break;
            // With mirrored set, the two reversals in x cancel out (x becomes i), which leaves a
            // plain top-to-bottom flip.
            case 2: x = img.width - 1 - pix; y = img.height - 1 - line; break;
            // Stored lines are columns. One quarter turn: the first stored
            // line is the right column, read top to bottom; three: the left
            // column, read bottom to top. Mirrored flips the display left to
            // right (TIFF orientations 5 and 7).
            case 1: x = d.mirrored ? line : img.width - 1 - line; y = i; break;
            case 3: x = d.mirrored ? img.width - 1 - line : line; y = img.height - 1 - i; break;
            default: x = pix; y = line; break;
        }
        std::memcpy(img.at(x, y), &rgb[static_cast<size_t>(i) * 3], 3);
    }
}

}  // namespace

Decoded Decode(const std::string& path, int16_t fileType) { return DecodePage(path, 0, fileType); }

Decoded DecodePage(const std::string& path, uint32_t page, int16_t fileType) {
    Decoded d;
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    ref.page = page;
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    auto finish = [&](CmnErr e) {
        d.error = CmnUnreported(e);
        IffTerm(&cb);
        CmnErrSetSink(saved);
        return d;
    };
    CmnErr e = IffInit(&cb, IFF_MODE_READ, &ref, fileType, 0, &d.foundType);
    if (e || d.foundType == 0) return finish(e);
    IffHeader h;
    if ((e = IffReadHeader(cb, &h))) return finish(e);
    d.width = h.width;
    d.height = h.height;
    d.aspectX = h.aspectX;
    d.aspectY = h.aspectY;
    d.hasCmap = h.hasCmap;
    d.grey = h.grey;
    d.cmapSize = h.cmapSize;
    d.bits = h.bits;
    d.orientation = static_cast<int16_t>(h.orientation);
    d.mirrored = h.mirrored;
    d.passes = h.interlace.passes;
    std::vector<uint8_t> cmap;
    if (d.hasCmap) {
        cmap.resize(IffCmapBytes(d.cmapSize, d.grey, d.bits));
        e = IffRdCm(cb, cmap.data());
        if (e) return finish(e);
    }
    auto mapValue = [&](size_t index) -> uint32_t {
        if (d.bits > 8) {
            uint16_t v;
            std::memcpy(&v, &cmap[index * 2], 2);
            return v;
        }
        return cmap[index];
    };
    bool oneByte = d.hasCmap || d.grey;
    size_t comps = oneByte ? 1 : 3;
    bool turned = d.orientation == 1 || d.orientation == 3;
    d.image.width = turned ? d.height : d.width;
    d.image.height = turned ? d.width : d.height;
    d.image.rgb.assign(static_cast<size_t>(d.width) * d.height * 3, 0);
    d.stored.assign(d.height, {});
    std::vector<uint8_t> line(static_cast<size_t>(d.width) * comps);
    std::vector<uint8_t> rgb(static_cast<size_t>(d.width) * 3);
    const IffInterlace& il = h.interlace;
    for (uint16_t p = 0; p < il.passes; ++p) {
        uint32_t start = il.passes == 1 ? 0 : il.start[p];
        uint32_t step = il.passes == 1 ? 1 : il.step[p];
        for (uint32_t y = start; y < d.height; y += step) {
            e = IffRdSc(cb, static_cast<uint16_t>(p + 1), y, line.data());
            if (e) return finish(e);
            d.stored[y] = line;
            for (uint32_t x = 0; x < d.width; ++x) {
                uint8_t* o = &rgb[static_cast<size_t>(x) * 3];
                if (d.hasCmap) {
                    size_t idx = line[x];
                    if (idx >= d.cmapSize) idx = 0;
                    for (int c = 0; c < 3; ++c)
                        o[c] = To8(mapValue(d.grey ? idx : idx * 3 + c), d.bits);
                } else if (d.grey) {
                    o[0] = o[1] = o[2] = To8(line[x], d.bits > 8 ? 8 : d.bits);
                } else {
                    for (int c = 0; c < 3; ++c) o[c] = To8(line[x * 3 + c], d.bits > 8 ? 8 : d.bits);
                }
            }
            PlaceLine(d.image, d, y, rgb);
        }
    }
    return finish(CMN_OK);
}

// For indexed output a first walk over the pixels numbers the colours in order of appearance, and
// the line loop later looks each pixel up by the same 24-bit key. As in Decode, the error hook is
// off during the work and restored on each way out.
CmnErr Encode(const Image& img, const std::string& path, int16_t fileType, const WriteOptions& o) {
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    std::vector<uint8_t> cmap;
    std::map<uint32_t, uint8_t> index;
    bool indexed = o.colour == WriteOptions::Colour::Indexed;
    bool grey = o.colour == WriteOptions::Colour::Grey;
    uint16_t cmapSize = 0;
    if (indexed) {
        for (size_t i = 0; i < img.rgb.size(); i += 3) {
            uint32_t key = (img.rgb[i] << 16) | (img.rgb[i + 1] << 8) | img.rgb[i + 2];
            if (!index.count(key)) {
                // Reached when a 257th colour turns up, which a one-byte index can't number. No
                // session is open yet, so the hook is restored by hand here instead of through
                // done.
                if (index.size() == 256) {
                    CmnErrSetSink(saved);
                    return 0x00080001u;
                }
                uint8_t n = static_cast<uint8_t>(index.size());
                index[key] = n;
                for (int c = 0; c < 3; ++c) cmap.push_back(img.rgb[i + c]);
            }
        }
        // A requested size above the number of colours pads the map with black. It must not be
        // smaller, because resize would then cut entries that pixels still refer to.
        cmapSize = o.cmapSize ? o.cmapSize : static_cast<uint16_t>(index.size());
        cmap.resize(static_cast<size_t>(cmapSize) * 3, 0);
        // Keeps the high bits: at 4 bits, 200 becomes 12. Colours were numbered at full precision,
        // so two that become equal here still have separate entries.
        if (o.bits < 8)
            for (auto& v : cmap) v = static_cast<uint8_t>(v >> (8 - o.bits));
    }
    // Unlike in Decode, the result of IffTerm counts here: a file whose end fails to be written is
    // a failed write. An earlier error takes precedence.
    auto done = [&](CmnErr e) {
        CmnErr t = IffTerm(&cb);
        CmnErrSetSink(saved);
        return CmnUnreported(e ? e : t);
    };
    CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, fileType, 0, &found);
    if (e) return done(e);
    int16_t comp[3] = {o.compression, o.compression2, 0};
    // Orientation is passed as 0, so display rows go out unchanged as stored lines. The order is
    // header, then map, then lines.
    e = IffWtHd(cb, img.width, img.height, o.aspectX, o.aspectY, indexed ? 1 : 0, grey ? 1 : 0, cmapSize, o.bits, comp,
                0, 0, nullptr);
    if (e) return done(e);
    if (indexed) {
        e = IffWtCm(cb, cmap.data());
        if (e) return done(e);
    }
    size_t comps = (indexed || grey) ? 1 : 3;
    std::vector<uint8_t> line(static_cast<size_t>(img.width) * comps);
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            const uint8_t* p = img.at(x, y);
            if (indexed) {
                line[x] = index[(p[0] << 16) | (p[1] << 8) | p[2]];
            } else if (grey) {
                line[x] = o.bits < 8 ? static_cast<uint8_t>(p[0] >> (8 - o.bits)) : p[0];
            } else {
                for (int c = 0; c < 3; ++c)
                    line[x * 3 + c] = o.bits < 8 ? static_cast<uint8_t>(p[c] >> (8 - o.bits)) : p[c];
            }
        }
        e = IffWtSc(cb, y, line.data());
        if (e) return done(e);
    }
    return done(CMN_OK);
}

namespace {

// Skips white space and comments running from # to the end of the line, then collects up to the
// next white space or #. That delimiter is peeked at, not consumed, so "640 480" yields "640" with
// the space still unread; header parsing relies on this. Returns false if the input ends before a
// token starts.
bool ReadToken(std::istream& in, std::string& tok) {
    tok.clear();
    int c;
    while ((c = in.get()) != EOF) {
        if (c == '#') {
            while ((c = in.get()) != EOF && c != '\n') {}
            continue;
        }
        if (!std::isspace(c)) {
            tok += static_cast<char>(c);
            break;
        }
    }
    while ((c = in.peek()) != EOF && !std::isspace(c) && c != '#') tok += static_cast<char>(in.get());
    return !tok.empty();
}

}  // namespace

// Handles text and binary rasters through one pixel loop, with packed bitmaps on a path of their
// own. A file that can't be opened, a wrong magic, a zero size, a maxval outside 1 to 65535 or a
// raster that ends early gives nullopt.
std::optional<Image> ReadPnm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string magic;
    if (!ReadToken(in, magic) || magic.size() != 2 || magic[0] != 'P') return std::nullopt;
    char kind = magic[1];
    uint32_t w = 0, h = 0, maxval = 1, depth = 0;
    std::string tok;
    if (kind == '7') {
        std::string line;
        // Takes the rest of the magic line, which ReadToken left unread. The loop below consumes
        // the ENDHDR line with its newline, so the raster starts at the next byte.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key;
            ls >> key;
            if (key == "WIDTH") ls >> w;
            else if (key == "HEIGHT") ls >> h;
            else if (key == "DEPTH") ls >> depth;
            else if (key == "MAXVAL") ls >> maxval;
            else if (key == "ENDHDR") break;
        }
    } else {
        if (!ReadToken(in, tok)) return std::nullopt;
        w = static_cast<uint32_t>(std::stoul(tok));
        if (!ReadToken(in, tok)) return std::nullopt;
        h = static_cast<uint32_t>(std::stoul(tok));
        // Bitmaps have no maxval field; asking for one would swallow raster data. Their maxval
        // stays 1.
        if (kind != '1' && kind != '4') {
            if (!ReadToken(in, tok)) return std::nullopt;
            maxval = static_cast<uint32_t>(std::stoul(tok));
        }
        in.get();  // the single white space before raster data
        depth = (kind == '3' || kind == '6') ? 3 : 1;
    }
    if (w == 0 || h == 0 || maxval == 0 || maxval > 65535) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    // Rounds to the nearest step like To8, but for any maxval: with 1023, a sample of 512 becomes
    // (130560 + 511) / 1023 = 128.
    auto scale = [&](uint32_t v) -> uint8_t {
        if (maxval == 255) return static_cast<uint8_t>(v);
        if (maxval == 65535) return static_cast<uint8_t>(v >> 8);
        return static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
    };
    bool plain = kind >= '1' && kind <= '3';
    bool bitmap = kind == '1' || kind == '4';
    int bytesPerSample = maxval > 255 ? 2 : 1;
    for (uint32_t y = 0; y < h; ++y) {
        if (bitmap && !plain) {
            // Packed rows are padded to whole bytes, so a row 10 pixels wide takes 2 bytes and the
            // next row starts on a fresh byte.
            std::vector<uint8_t> row((w + 7) / 8);
            in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()));
            for (uint32_t x = 0; x < w; ++x) {
                // The leftmost pixel is the highest bit, and a set bit means black: x = 9 is bit 6
                // of byte 1.
                uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
                std::memset(img.at(x, y), v, 3);
            }
            continue;
        }
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t s[4] = {0, 0, 0, 0};
            for (uint32_t c = 0; c < depth; ++c) {
                if (plain) {
                    if (bitmap) {
                        int ch;
                        // Digits of a text bitmap may stand side by side, so "0110" is four
                        // pixels; ReadToken would take it as one token.
                        while ((ch = in.get()) != EOF && std::isspace(ch)) {}
                        s[c] = ch == '1' ? 1 : 0;
                    } else {
                        if (!ReadToken(in, tok)) return std::nullopt;
                        s[c] = static_cast<uint32_t>(std::stoul(tok));
                    }
                } else {
                    uint8_t b[2] = {0, 0};
                    in.read(reinterpret_cast<char*>(b), bytesPerSample);
                    // Two-byte samples have the high byte first, whatever the machine's order.
                    s[c] = bytesPerSample == 2 ? (b[0] << 8) | b[1] : b[0];
                }
            }
            uint8_t* o = img.at(x, y);
            if (bitmap) {
                std::memset(o, s[0] ? 0 : 255, 3);
            } else if (depth >= 3) {
                // A fourth channel is read to stay in step with the raster but doesn't affect the
                // pixel.
                for (int c = 0; c < 3; ++c) o[c] = scale(s[c]);
            } else {
                std::memset(o, scale(s[0]), 3);
            }
        }
    }
    // Running out of data in get or read sets the fail state, which rejects a truncated raster. A
    // last text token that ends right at the end of the file sets just the end-of-file state and
    // is accepted.
    if (!in) return std::nullopt;
    return img;
}

bool WritePpm(const Image& img, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << img.width << " " << img.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
    return static_cast<bool>(out);
}

// Builds the command in one pass over the template, so a "%i" inside a path is not expanded again.
// Other percent signs are copied as they are.
int RunPeer(const std::string& tmpl, const std::string& in, const std::string& out) {
    std::string cmd;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 'i' || tmpl[i + 1] == 'o')) {
            cmd += testutil::Quote(tmpl[i + 1] == 'i' ? in : out);
            ++i;
        } else {
            cmd += tmpl[i];
        }
    }
    // The redirection is appended to the text, so in a template with a pipeline it silences the
    // last command alone.
    return testutil::Run(cmd + " 2>/dev/null");
}

// The exit status is checked before the file is read, because callers reuse one temporary path and
// it may still hold an earlier peer's picture.
std::optional<Image> PeerDecode(const std::string& tmpl, const std::string& in, const std::string& tmpPnm) {
    if (RunPeer(tmpl, in, tmpPnm) != 0) return std::nullopt;
    return ReadPnm(tmpPnm);
}

// The first argument is reported as "expected" and the second as "got". Different sizes end the
// comparison at once, since coordinates of one picture need not exist in the other.
std::string Compare(const Image& a, const Image& b) {
    std::ostringstream s;
    if (a.width != b.width || a.height != b.height) {
        s << "size " << a.width << "x" << a.height << " vs " << b.width << "x" << b.height;
        return s.str();
    }
    size_t diffs = 0;
    std::string first;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) {
            const uint8_t* p = a.at(x, y);
            const uint8_t* q = b.at(x, y);
            if (std::memcmp(p, q, 3) != 0) {
                // Counts all differing pixels but describes just the first in row order. The int
                // casts make the channels print as numbers, not characters.
                if (diffs++ == 0) {
                    std::ostringstream f;
                    f << "first difference at (" << x << "," << y << "): expected " << int(p[0]) << "," << int(p[1])
                      << "," << int(p[2]) << " got " << int(q[0]) << "," << int(q[1]) << "," << int(q[2]);
                    first = f.str();
                }
            }
        }
    if (!diffs) return {};
    s << diffs << " pixels differ; " << first;
    return s.str();
}

// Stops at the first disagreement. In the peer comparisons the peer's picture is the expected
// side, so "got" shows our pixels. With no peers and no expected picture, a successful decode is
// enough for an empty result.
std::string OursMatchesPeers(const std::string& file, int16_t fileType, const std::vector<Peer>& peers,
                             const std::string& tmpDir, const Image* expected) {
    Decoded ours = Decode(file, fileType);
    if (ours.error) {
        std::ostringstream s;
        s << "our decode failed with 0x" << std::hex << ours.error;
        return s.str();
    }
    if (ours.foundType == 0) return "our library did not recognise the file";
    if (expected) {
        std::string diff = Compare(*expected, ours.image);
        if (!diff.empty()) return "ours vs the source picture: " + diff;
    }
    for (const auto& peer : peers) {
        auto theirs = PeerDecode(peer.decode, file, tmpDir + "/peer.pnm");
        if (!theirs) return peer.tool + " could not decode the file";
        std::string diff = Compare(*theirs, ours.image);
        if (!diff.empty()) return peer.tool + " vs ours: " + diff;
    }
    return {};
}

// Our decoder takes no part here: the expected side is the source picture and "got" is what the
// peer read. An empty peer list gives an empty result.
std::string PeersSee(const std::string& file, const Image& expected, const std::vector<Peer>& peers,
                     const std::string& tmpDir) {
    for (const auto& peer : peers) {
        auto theirs = PeerDecode(peer.decode, file, tmpDir + "/peer.pnm");
        if (!theirs) return peer.tool + " could not decode the file";
        std::string diff = Compare(expected, *theirs);
        if (!diff.empty()) return peer.tool + ": " + diff;
    }
    return {};
}

// One number k sets all three channels, so the count of distinct k limits the count of colours: k
// = 10 gives (10, 245, 70). Keep colours within 1 to 256, as k must fit the red byte.
Image PaletteNoise(uint32_t w, uint32_t h, uint32_t seed, int colours) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    // The + 1 gives seed 0 a nonzero state; the xor and shift steps below would never leave 0.
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < img.rgb.size(); i += 3) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        uint32_t k = s % static_cast<uint32_t>(colours);
        img.rgb[i] = static_cast<uint8_t>(k);
        img.rgb[i + 1] = static_cast<uint8_t>(255 - k);
        img.rgb[i + 2] = static_cast<uint8_t>(k * 7);
    }
    return img;
}

// Red runs 0 to 255 across and green 0 to 255 down; at width 5, x = 2 gives 2 * 255 / 4 = 127. A
// side of one pixel gets 0, which avoids dividing by 0. Blue wraps modulo 256, so x + y = 40 gives
// 280 - 256 = 24.
Image Gradient(uint32_t w, uint32_t h) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.at(x, y);
            p[0] = static_cast<uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
            p[1] = static_cast<uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
            p[2] = static_cast<uint8_t>((x + y) * 7);
        }
    return img;
}

// Draws a fresh number for each channel, not each pixel, so the channels vary independently. With
// levels = 4 the values are 0, 85, 170 and 255; levels must be at least 1.
Image Noise(uint32_t w, uint32_t h, uint32_t seed, int levels) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& v : img.rgb) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        int level = static_cast<int>(s % static_cast<uint32_t>(levels));
        v = static_cast<uint8_t>(levels > 1 ? level * 255 / (levels - 1) : 0);
    }
    return img;
}

Image Palette(uint32_t w, uint32_t h, int colours) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // x / 3 makes short runs of equal pixels, while the y terms shift the pattern from row
            // to row. At x = 6, y = 1 the sum is 2 + 5 + 0 = 7 before the modulo.
            uint32_t k = (x / 3 + y * 5 + (x * y) / 7) % static_cast<uint32_t>(colours);
            uint8_t* p = img.at(x, y);
            p[0] = static_cast<uint8_t>(k * 37);
            p[1] = static_cast<uint8_t>(k * 91 + 11);
            p[2] = static_cast<uint8_t>(255 - k * 13);
            // Two colours become pure black and white, values that survive a reduction to 1 bit
            // and back.
            if (colours == 2) p[0] = p[1] = p[2] = k ? 255 : 0;
        }
    return img;
}

// Spaces the levels evenly over 0 to 255. With 16 levels, x = 4, y = 1 is level 7 and value 119;
// Encode at 4 bits stores 119 >> 4 = 7, and To8 turns that back into 119.
Image GreyRamp(uint32_t w, uint32_t h, int levels) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            int level = static_cast<int>((x + y * 3) % static_cast<uint32_t>(levels));
            uint8_t v = static_cast<uint8_t>(levels > 1 ? level * 255 / (levels - 1) : 0);
            std::memset(img.at(x, y), v, 3);
        }
    return img;
}

}  // namespace interop
