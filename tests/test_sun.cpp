// Sun raster driver: peer interop (netpbm, ImageMagick, GraphicsMagick) and
// the edge cases of the format.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using Bytes = std::vector<uint8_t>;

const char* kNetpbmDecode = "rasttopnm %i > %o";
const char* kGmDecode = "gm convert sun:%i ppm:%o";
const char* kImDecode = "convert sun:%i ppm:%o";

void RequirePeers() {
    REQUIRE_TOOL("rasttopnm");
    REQUIRE_TOOL("pnmtorast");
    REQUIRE_TOOL("gm");
    REQUIRE_TOOL("convert");
}

void ExpectOraclesAgree(const std::string& file, const Image& ours, const std::vector<const char*>& oracles,
                        const std::string& tmp) {
    for (const char* peer : oracles) {
        auto theirs = interop::PeerDecode(peer, file, tmp);
        ASSERT_TRUE(theirs) << peer << " failed on " << file;
        EXPECT_EQ(interop::Compare(*theirs, ours), "") << peer;
    }
}

// ---- interop: files written by the peers ----

struct PeerWritten {
    const char* name;
    const char* writer;  // %i is a PNM file, %o the raster file
    enum { Colours, TrueColour, Bilevel } picture;
    std::vector<const char*> oracles;
};

TEST(SunInterop, ReadsPeerWrittenFiles) {
    RequirePeers();
    // ImageMagick misreads netpbm's byte-encoded rasters, so it judges only
    // plain ones.
    const PeerWritten cases[] = {
        {"netpbm 8-bit, byte-encoded", "pnmtorast %i > %o", PeerWritten::Colours, {kNetpbmDecode, kGmDecode}},
        {"netpbm 8-bit, standard", "pnmtorast -standard %i > %o", PeerWritten::Colours,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        {"netpbm 24-bit, byte-encoded", "pnmtorast %i > %o", PeerWritten::TrueColour, {kNetpbmDecode, kGmDecode}},
        {"netpbm 24-bit, standard", "pnmtorast -standard %i > %o", PeerWritten::TrueColour,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        {"netpbm 1-bit, byte-encoded", "pnmtorast %i > %o", PeerWritten::Bilevel, {kNetpbmDecode, kGmDecode}},
        {"netpbm 1-bit, standard", "pnmtorast -standard %i > %o", PeerWritten::Bilevel,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        {"ImageMagick 24-bit, RGB order", "convert %i sun:%o", PeerWritten::TrueColour,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        {"ImageMagick 8-bit", "convert %i -type palette sun:%o", PeerWritten::Colours,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        {"ImageMagick 1-bit", "convert %i -type bilevel sun:%o", PeerWritten::Bilevel,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        // ImageMagick blends its own alpha on decoding; the others drop it.
        {"ImageMagick 32-bit", "convert %i -alpha set -channel A -fx 0.5 sun:%o", PeerWritten::TrueColour,
         {kNetpbmDecode, kGmDecode}},
        {"GraphicsMagick 24-bit", "gm convert %i sun:%o", PeerWritten::TrueColour,
         {kNetpbmDecode, kGmDecode, kImDecode}},
        {"GraphicsMagick 8-bit", "gm convert %i -type palette sun:%o", PeerWritten::Colours,
         {kNetpbmDecode, kGmDecode, kImDecode}},
    };
    testutil::TempDir dir;
    // Odd widths, so that every row carries a padding byte.
    const Image colours = interop::Palette(101, 19, 60);
    const Image trueColour = interop::Noise(101, 19, 5);
    const Image bilevel = interop::Palette(77, 19, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image& img = c.picture == PeerWritten::Colours    ? colours
                           : c.picture == PeerWritten::TrueColour ? trueColour
                                                                  : bilevel;
        std::string src = dir.file("src.ppm");
        ASSERT_TRUE(interop::WritePpm(img, src));
        if (c.picture == PeerWritten::Bilevel) {
            std::string pbm = dir.file("src.pbm");
            ASSERT_EQ(testutil::Run("ppmtopgm " + testutil::Quote(src) + " | pamthreshold -simple > " +
                                    testutil::Quote(pbm) + " 2>/dev/null"),
                      0);
            src = pbm;
        }
        std::string ras = dir.file("peer.ras");
        ASSERT_EQ(interop::RunPeer(c.writer, src, ras), 0);
        auto ours = interop::Decode(ras, IFF_TYPE_PROBE);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ASSERT_EQ(ours.foundType, IFF_TYPE_SUN);
        ExpectOraclesAgree(ras, ours.image, c.oracles, dir.file("peer.ppm"));
        if (c.picture != PeerWritten::Bilevel) {
            EXPECT_EQ(interop::Compare(img, ours.image), "");
        }
    }
}

// ---- interop: files we write ----

// Our writer widens rows to the format's padding; the added pixels are zero
// (colour-map entry 0, or black).
Image Widened(const Image& img, uint32_t width, const uint8_t* pad) {
    Image out;
    out.width = width;
    out.height = img.height;
    out.rgb.resize(static_cast<size_t>(width) * img.height * 3);
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(out.at(x, y), x < img.width ? img.at(x, y) : pad, 3);
    return out;
}

TEST(SunInterop, PeersReadOurFiles) {
    RequirePeers();
    using C = interop::WriteOptions::Colour;
    struct Case {
        const char* name;
        C colour;
        uint16_t cmapSize;
        Image picture;
        uint32_t storedWidth;
        std::vector<const char*> oracles;
    };
    const std::vector<const char*> all = {kNetpbmDecode, kGmDecode, kImDecode};
    // GraphicsMagick and ImageMagick ignore the colour map of a 1-bit file
    // and show a set bit black; netpbm applies the map, as the format says.
    // Our writer stores the caller's map, and our own reader confirms it.
    const std::vector<const char*> mapAware = {kNetpbmDecode};
    const Case cases[] = {
        {"24-bit", C::Rgb, 0, interop::Gradient(120, 21), 120, all},
        {"24-bit, odd width", C::Rgb, 0, interop::Noise(101, 21, 3), 102, all},
        {"8-bit", C::Indexed, 256, interop::Palette(120, 21, 200), 120, all},
        {"8-bit, odd width", C::Indexed, 256, interop::Palette(75, 21, 100), 76, all},
        {"1-bit", C::Indexed, 2, interop::Palette(64, 21, 2), 64, mapAware},
        {"1-bit, width 20", C::Indexed, 2, interop::Palette(20, 21, 2), 32, mapAware},
    };
    testutil::TempDir dir;
    const uint8_t black[3] = {0, 0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interop::WriteOptions o;
        o.colour = c.colour;
        o.cmapSize = c.cmapSize;
        std::string ras = dir.file("ours.ras");
        ASSERT_EQ(interop::Encode(c.picture, ras, IFF_TYPE_SUN, o), 0u);
        // Colour-map entry 0 is the colour met first.
        Image expected = Widened(c.picture, c.storedWidth, c.colour == C::Rgb ? black : c.picture.at(0, 0));
        for (const char* peer : c.oracles) {
            auto theirs = interop::PeerDecode(peer, ras, dir.file("peer.ppm"));
            ASSERT_TRUE(theirs) << peer;
            EXPECT_EQ(interop::Compare(expected, *theirs), "") << peer;
        }
        auto ours = interop::Decode(ras, IFF_TYPE_SUN);
        ASSERT_EQ(ours.error, 0u);
        EXPECT_EQ(interop::Compare(expected, ours.image), "");
    }
}

}  // namespace
