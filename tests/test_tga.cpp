// TARGA driver: peer interop (netpbm and GraphicsMagick; ImageMagick's
// TARGA row order is wrong for some files, so it is no oracle here), the
// classic conformance suite, and the edge cases of the format.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using Bytes = std::vector<uint8_t>;

const char* kGmDecode = "gm convert tga:%i ppm:%o";
const char* kNetpbmDecode = "tgatoppm %i > %o";

void RequirePeers() {
    REQUIRE_TOOL("gm");
    REQUIRE_TOOL("tgatoppm");
    REQUIRE_TOOL("ppmtotga");
}

Image TopBits(Image img, int bits) {
    for (auto& v : img.rgb) v = static_cast<uint8_t>(v >> (8 - bits));
    return img;
}

// Our decode must equal each oracle's decode of the same file. Both scale
// 5-bit values to 8 bits their own way (GraphicsMagick repeats the top bits,
// we and netpbm round), so those are compared at 5 bits.
void ExpectPeersAgree(const std::string& file, const interop::Decoded& ours, const std::string& tmp) {
    for (const char* peer : {kGmDecode, kNetpbmDecode}) {
        auto theirs = interop::PeerDecode(peer, file, tmp);
        ASSERT_TRUE(theirs) << peer << " failed on " << file;
        if (ours.bits == 5)
            EXPECT_EQ(interop::Compare(TopBits(*theirs, 5), TopBits(ours.image, 5)), "") << peer << " on " << file;
        else
            EXPECT_EQ(interop::Compare(*theirs, ours.image), "") << peer << " on " << file;
    }
}

// A TARGA file put together byte by byte.
struct TgaBuilder {
    uint8_t type = 2;
    uint8_t depth = 24;
    uint16_t width = 1, height = 1;
    bool topDown = false;
    Bytes id;
    uint8_t cmapType = 0;
    uint16_t cmapFirst = 0, cmapLength = 0;
    uint8_t entryBits = 0;
    Bytes cmap;
    Bytes pixels;

    Bytes Build() const {
        Bytes f(18, 0);
        f[0] = static_cast<uint8_t>(id.size());
        f[1] = cmapType;
        f[2] = type;
        f[3] = cmapFirst & 0xFF;
        f[4] = cmapFirst >> 8;
        f[5] = cmapLength & 0xFF;
        f[6] = cmapLength >> 8;
        f[7] = entryBits;
        f[12] = width & 0xFF;
        f[13] = width >> 8;
        f[14] = height & 0xFF;
        f[15] = height >> 8;
        f[16] = depth;
        f[17] = topDown ? 0x20 : 0;
        f.insert(f.end(), id.begin(), id.end());
        f.insert(f.end(), cmap.begin(), cmap.end());
        f.insert(f.end(), pixels.begin(), pixels.end());
        return f;
    }
};

// Run-length packets: a run of count copies of one pixel, or raw pixels.
void Run(Bytes& out, uint8_t count, const Bytes& pixel) {
    out.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
    out.insert(out.end(), pixel.begin(), pixel.end());
}
void Raw(Bytes& out, const Bytes& pixels, size_t pixelBytes) {
    out.push_back(static_cast<uint8_t>(pixels.size() / pixelBytes - 1));
    out.insert(out.end(), pixels.begin(), pixels.end());
}

// Low-level access for the line-order cases.
struct Reader {
    IffCB* cb = nullptr;
    int16_t found = 0;
    CmnErr openError = 0;
    uint32_t width = 0, height = 0;
    uint16_t ax = 0, ay = 0, cmapSize = 0, bits = 0;
    int16_t hasCmap = 0, grey = 0, orientation = 0, mirrored = 0;
    CmnReportHook saved;

    explicit Reader(const std::string& path) : saved(CmnErrSetSink(nullptr)) {
        IffFileRef ref{path.c_str(), nullptr};
        openError = CmnUnreported(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_TARGA, 0, &found));
    }
    ~Reader() {
        IffTerm(&cb);
        CmnErrSetSink(saved);
    }
    CmnErr Header() {
        IffInterlace il{};
        return CmnUnreported(IffRdHd(cb, &width, &height, &ax, &ay, &hasCmap, &grey, &cmapSize, &bits, &orientation,
                                     &mirrored, &il, nullptr));
    }
    CmnErr Line(uint32_t n, Bytes& out) {
        out.assign(static_cast<size_t>(width) * ((hasCmap || grey) ? 1 : 3), 0);
        return CmnUnreported(IffRdSc(cb, 1, n, out.data()));
    }
};

// ---- interop: files written by the peers ----

struct PeerWritten {
    const char* name;
    const char* writer;  // %i is a PPM (or PGM for grey), %o the TARGA file
    bool grey;
};

const PeerWritten kPeerWritten[] = {
    {"netpbm true colour, run-length", "ppmtotga -rgb %i > %o", false},
    {"netpbm true colour, plain", "ppmtotga -rgb -norle %i > %o", false},
    {"netpbm colour-mapped, run-length", "ppmtotga -cmap %i > %o", false},
    {"netpbm colour-mapped, plain", "ppmtotga -cmap -norle %i > %o", false},
    {"netpbm 15-bit colour map", "ppmtotga -cmap16 %i > %o", false},
    {"netpbm grey, run-length", "ppmtotga -mono %i > %o", true},
    {"netpbm grey, plain", "ppmtotga -mono -norle %i > %o", true},
    {"GraphicsMagick true colour", "gm convert ppm:%i tga:%o", false},
    {"GraphicsMagick colour-mapped", "gm convert ppm:%i -type palette tga:%o", false},
    {"GraphicsMagick grey", "gm convert pgm:%i -type grayscale tga:%o", true},
};

TEST(TgaInterop, ReadsPeerWrittenFiles) {
    RequirePeers();
    testutil::TempDir dir;
    // Few colours, so that the colour-mapped writers keep every one, and a
    // width that is no multiple of a packet.
    Image picture = interop::Palette(131, 23, 40);
    Image grey = interop::GreyRamp(131, 23, 256);
    for (const auto& c : kPeerWritten) {
        SCOPED_TRACE(c.name);
        std::string src = dir.file(c.grey ? "src.pgm" : "src.ppm");
        std::string tga = dir.file("peer.tga");
        const Image& img = c.grey ? grey : picture;
        if (c.grey) {
            ASSERT_TRUE(interop::WritePpm(img, dir.file("grey.ppm")));
            ASSERT_EQ(testutil::Run("ppmtopgm " + testutil::Quote(dir.file("grey.ppm")) + " > " + testutil::Quote(src)),
                      0);
        } else {
            ASSERT_TRUE(interop::WritePpm(img, src));
        }
        ASSERT_EQ(interop::RunPeer(c.writer, src, tga), 0);
        auto ours = interop::Decode(tga, IFF_TYPE_TARGA);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ASSERT_EQ(ours.foundType, IFF_TYPE_TARGA);
        ExpectPeersAgree(tga, ours, dir.file("peer.ppm"));
    }
}

// The classic conformance images and one with an extension area.
TEST(TgaInterop, ReadsConformanceSuite) {
    RequirePeers();
    std::string suite = testutil::SharedDir() + "/testimages/targa";
    REQUIRE_PATH(suite);
    testutil::TempDir dir;
    for (const char* name : {"CBW8.TGA", "CCM8.TGA", "CTC16.TGA", "CTC24.TGA", "CTC32.TGA", "UBW8.TGA", "UCM8.TGA",
                             "UTC16.TGA", "UTC24.TGA", "UTC32.TGA", "round_grill.tga"}) {
        SCOPED_TRACE(name);
        std::string file = suite + "/" + name;
        REQUIRE_PATH(file);
        auto ours = interop::Decode(file, IFF_TYPE_PROBE);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ASSERT_EQ(ours.foundType, IFF_TYPE_TARGA);
        ExpectPeersAgree(file, ours, dir.file("peer.ppm"));
    }
}

// ---- interop: files we write, read by the peers ----

struct OurWrite {
    const char* name;
    interop::WriteOptions::Colour colour;
    Image picture;
};

TEST(TgaInterop, PeersReadOurFiles) {
    RequirePeers();
    testutil::TempDir dir;
    using C = interop::WriteOptions::Colour;
    const OurWrite cases[] = {
        {"true colour", C::Rgb, interop::Gradient(203, 31)},
        {"colour-mapped", C::Indexed, interop::Palette(203, 31, 200)},
        {"grey", C::Grey, interop::GreyRamp(203, 31, 256)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tga = dir.file("ours.tga");
        interop::WriteOptions o;
        o.colour = c.colour;
        if (c.colour == C::Indexed) o.cmapSize = 256;
        ASSERT_EQ(interop::Encode(c.picture, tga, IFF_TYPE_TARGA, o), 0u);
        for (const char* peer : {kGmDecode, kNetpbmDecode}) {
            auto theirs = interop::PeerDecode(peer, tga, dir.file("peer.ppm"));
            ASSERT_TRUE(theirs) << peer;
            EXPECT_EQ(interop::Compare(c.picture, *theirs), "") << peer;
        }
    }
}

// ---- interop: top-down and run-length layouts no peer writes ----

// Packets that pay no heed to row ends: runs and raw stretches of the
// lengths given in turn, up to the pixel count.
Bytes PacketStream(size_t pixels, size_t pixelBytes, const std::vector<uint8_t>& lengths, uint32_t seed) {
    Bytes out;
    uint32_t r = seed * 2654435761u + 7;
    auto pixel = [&] {
        Bytes p(pixelBytes);
        for (auto& b : p) {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            b = static_cast<uint8_t>(r);
        }
        if (pixelBytes == 1) p[0] %= 64;  // stays within a small colour map
        return p;
    };
    size_t done = 0;
    for (size_t k = 0; done < pixels; ++k) {
        uint8_t n = static_cast<uint8_t>(std::min<size_t>(lengths[k % lengths.size()], pixels - done));
        if (k % 2 == 0) {
            Run(out, n, pixel());
        } else {
            Bytes raw;
            for (uint8_t i = 0; i < n; ++i) {
                Bytes p = pixel();
                raw.insert(raw.end(), p.begin(), p.end());
            }
            Raw(out, raw, pixelBytes);
        }
        done += n;
    }
    return out;
}

Bytes PlainPixels(size_t pixels, size_t pixelBytes) {
    Bytes out(pixels * pixelBytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 37 + i / 7) % (pixelBytes == 1 ? 64 : 256));
    return out;
}

Bytes GreyMap() {
    Bytes m;
    for (int i = 0; i < 64; ++i) {
        m.push_back(static_cast<uint8_t>(i * 4));
        m.push_back(static_cast<uint8_t>(255 - i * 4));
        m.push_back(static_cast<uint8_t>(i * 2));
    }
    return m;
}

struct Layout {
    const char* name;
    uint8_t type;
    uint8_t depth;
    bool topDown;
    uint16_t width;
};

TEST(TgaInterop, PeersAgreeOnLayouts) {
    RequirePeers();
    testutil::TempDir dir;
    const Layout layouts[] = {
        {"top-down plain true colour", 2, 24, true, 45},
        {"top-down plain 32-bit", 2, 32, true, 45},
        {"top-down plain colour-mapped", 1, 8, true, 45},
        {"top-down run-length true colour", 10, 24, true, 45},
        {"top-down run-length 16-bit", 10, 16, true, 45},
        {"top-down run-length grey", 11, 8, true, 45},
        {"bottom-up run-length colour-mapped", 9, 8, false, 45},
        {"bottom-up run-length 32-bit", 10, 32, false, 45},
        // Narrower than a packet: left-over pixels span several rows.
        {"narrow top-down run-length", 10, 24, true, 3},
        {"narrow bottom-up run-length grey", 11, 8, false, 5},
    };
    const std::vector<uint8_t> lengths = {1, 7, 128, 50, 2, 128, 13, 90};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        TgaBuilder b;
        b.type = l.type;
        b.depth = l.depth;
        b.width = l.width;
        b.height = 17;
        b.topDown = l.topDown;
        b.id = {'t', 'e', 's', 't'};
        size_t pixelBytes = (l.depth + 1) / 8;
        size_t pixels = static_cast<size_t>(b.width) * b.height;
        if (l.type == 1 || l.type == 9) {
            b.cmapType = 1;
            b.cmapLength = 64;
            b.entryBits = 24;
            b.cmap = GreyMap();
        }
        b.pixels = l.type >= 9 ? PacketStream(pixels, pixelBytes, lengths, l.width) : PlainPixels(pixels, pixelBytes);
        std::string tga = dir.file("layout.tga");
        testutil::WriteFile(tga, b.Build());
        auto ours = interop::Decode(tga, IFF_TYPE_TARGA);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ExpectPeersAgree(tga, ours, dir.file("peer.ppm"));
    }
}

}  // namespace
