// Netpbm files (P1-P7) made by netpbm and ImageMagick read as netpbm itself
// scales them to 8 bits; what we write reads alike in every peer; the odd
// corners of the format (comments, several images, odd maxvals) and broken
// files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interop.hpp"
#include "testutil.hpp"

using interop::Image;
using interop::WriteOptions;

namespace {

// netpbm's own exact scaling to 8 bits, alpha left out.
const interop::Peer kNetpbm8{
    "pamdepth", "(pamchannel -infile %i 0 1 2 2>/dev/null || pamchannel -infile %i 0) | pamdepth 255 > %o"};

struct MadeBy {
    const char* name;
    const char* make;  // %i: an 8-bit PPM of the source picture
    char magic;        // the form the command makes
};

const MadeBy kPeerFiles[] = {
    {"P1 plain bitmap", "ppmtopgm %i | pgmtopbm 2>/dev/null | pnmtoplainpnm > %o", '1'},
    {"P2 plain grey", "ppmtopgm %i | pnmtoplainpnm > %o", '2'},
    {"P2 plain maxval 1000", "ppmtopgm %i | pamdepth 1000 | pnmtoplainpnm > %o", '2'},
    {"P3 plain colour", "pnmtoplainpnm %i > %o", '3'},
    {"P3 plain 16 bit", "pamdepth 65535 %i | pnmtoplainpnm > %o", '3'},
    {"P4 raw bitmap", "ppmtopgm %i | pgmtopbm 2>/dev/null > %o", '4'},
    {"P5 raw grey", "ppmtopgm %i > %o", '5'},
    {"P5 maxval 3", "ppmtopgm %i | pamdepth 3 > %o", '5'},
    {"P5 maxval 15", "ppmtopgm %i | pamdepth 15 > %o", '5'},
    {"P5 16 bit", "ppmtopgm %i | pamdepth 65535 > %o", '5'},
    {"P6 raw colour", "cat %i > %o", '6'},
    {"P6 maxval 100", "pamdepth 100 %i > %o", '6'},
    {"P6 maxval 300", "pamdepth 300 %i > %o", '6'},
    {"P6 16 bit", "pamdepth 65535 %i > %o", '6'},
    {"P7 RGB", "convert %i PAM:%o", '7'},
    {"P7 RGB_ALPHA", "convert %i -alpha set -channel A -fx 'i/w' +channel PAM:%o", '7'},
    {"P7 RGB_ALPHA 16 bit", "convert %i -depth 16 -alpha set PAM:%o", '7'},
    {"P7 GRAYSCALE", "convert %i -colorspace gray PAM:%o", '7'},
    {"P7 GRAYSCALE_ALPHA", "convert %i -colorspace gray -alpha set -channel A -fx 'j/h' +channel PAM:%o", '7'},
    {"P7 BLACKANDWHITE", "ppmtopgm %i | pgmtopbm 2>/dev/null | pamtopam > %o", '7'},
};

TEST(PnmInterop, PeerFilesReadAsNetpbmScalesThem) {
    REQUIRE_TOOL("pamdepth");
    REQUIRE_TOOL("convert");
    testutil::TempDir dir;
    const std::string source = dir.file("source.ppm");
    // 43 wide: enough that the raw bitmap passes the legacy probes (see
    // below); 2900: rows long enough to be read past the read-ahead.
    for (const uint32_t width : {43u, 2900u}) {
    ASSERT_TRUE(interop::WritePpm(interop::Noise(width, width > 100 ? 3 : 9, 8), source));
    for (const auto& c : kPeerFiles) {
        SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width));
        const std::string pnm = dir.file("made.pnm");
        ASSERT_EQ(interop::RunPeer(c.make, source, pnm), 0);
        ASSERT_EQ(testutil::ReadFile(pnm).at(1), uint8_t(c.magic));
        EXPECT_EQ(interop::OursMatchesPeers(pnm, IFF_TYPE_PROBE, {kNetpbm8}, dir.path().string()), "");
        EXPECT_EQ(interop::Decode(pnm).foundType, IFF_TYPE_PNM);
    }
    }
}

// Small hand-made files for the corners netpbm's tools do not make. They are
// read as PNM: files this short stop the probe in the legacy drivers before
// ours (the Sun raster header alone is 32 bytes).
TEST(PnmRead, CommentsSeveralImagesAndPlainForms) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint8_t> rgb;  // expected, 8-bit RGB
    };
    const Case cases[] = {
        {"comments everywhere", "P2 # a comment\n# another\n2 # width\n1\n# before maxval\n4\n0 4",
         {0, 0, 0, 255, 255, 255}},
        {"bits run together", "P1\n3 1\n101", {0, 0, 0, 255, 255, 255, 0, 0, 0}},
        {"two images: the first is read", "P5 1 1 255\n\x80P5 1 1 255\n\x10", {128, 128, 128}},
        {"maxval 2 rounds", "P3 3 1 2\n0 0 0  1 1 1  2 2 2\n", {0, 0, 0, 128, 128, 128, 255, 255, 255}},
        {"PAM without TUPLTYPE, grey by depth", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x40",
         {64, 64, 64}},
        {"PAM comment line", "P7\n# made by hand\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03",
         {1, 2, 3}},
        {"sample above maxval", "P2 1 1 10\n11", {255, 255, 255}},
        // A tuple type that names nothing of ours, or none at all: the depth
        // tells grey, grey and alpha, RGB, RGB and alpha (alpha dropped), as
        // GraphicsMagick reads them.
        {"PAM with an empty TUPLTYPE line", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE\nENDHDR\n\x01\x02\x03",
         {1, 2, 3}},
        {"PAM of unknown type, depth 1", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n\x09",
         {9, 9, 9}},
        {"PAM of unknown type, depth 2", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n\x09\x80",
         {9, 9, 9}},
        {"PAM of unknown type, depth 3", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE FOO BAR\nENDHDR\n\x01\x02\x03",
         {1, 2, 3}},
        {"PAM of unknown type, depth 4", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n\x01\x02\x03\x04",
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::WriteFile(dir.file("x.pnm"), std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        interop::Decoded d = interop::Decode(dir.file("x.pnm"), IFF_TYPE_PNM);
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.foundType, IFF_TYPE_PNM);
        EXPECT_EQ(d.image.rgb, c.rgb);
    }
}

TEST(PnmRead, BrokenFilesFailWithAReason) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        CmnErr error;
    };
    const Case cases[] = {
        {"rows cut short", std::string("P5 4 4 255\n") + std::string(9, 'x'), 0x0808000Au},
        {"plain rows cut short", "P2 2 2 255\n1 2 3", 0x0808000Au},
        {"long rows cut short", std::string("P5 9000 2 255\n") + std::string(17990, 'x'), 0x0808000Au},
        {"width 0", "P5 0 4 255\n", 0x060400C0u},
        {"maxval 0", "P5 1 1 0\n", 0x060400C0u},
        {"maxval 65536", "P5 1 1 65536\n", 0x060400C0u},
        {"letters for a width", "P6 x 1 255\n", 0x060400C0u},
        {"no ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\n", 0x060400C0u},
        {"CMYK tuple type", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", 0x06040001u},
        {"unknown tuple type, depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n", 0x06040001u},
        // Past 65535 the picture is measured against the file.
        {"wider than 65535, rows not in the file", "P5 70000 1 255\n" + std::string(100, 'x'), 0x060400C0u},
        {"plain, wider than 65535, samples not in the file", "P3 70000 1 255\n1 2 3\n", 0x060400C0u},
        {"too wide", "P5 600000000 1 255\n", 0x06040001u},
        {"bad plain bit", "P1 2 1\n0 2", 0x060400C0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::WriteFile(dir.file("x.pnm"), std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(interop::Decode(dir.file("x.pnm"), IFF_TYPE_PNM).error, c.error);
    }
    // Files that only start like a P: not ours, and no error while probing.
    for (const char* other : {"P8 1 1 255\n", "Px 1 1 255\n", "P7x 1 1 255\n"}) {
        testutil::WriteFile(dir.file("y.bin"), std::vector<uint8_t>(other, other + std::strlen(other)));
        interop::Decoded d = interop::Decode(dir.file("y.bin"), IFF_TYPE_PNM);
        EXPECT_EQ(d.foundType, 0) << other;
        EXPECT_EQ(d.error, 0u) << other;
    }
}

TEST(PnmInterop, OurFilesReadAlikeInEveryPeer) {
    const std::vector<interop::Peer> peers = {
        {"convert", "convert %i ppm:%o"},
        {"gm", "gm convert %i ppm:%o"},
        {"pnmtopnm", "pnmtopnm %i > %o"},
        {"vips", "vips copy %i %o.ppm && mv %o.ppm %o"},
    };
    for (const auto& p : peers) REQUIRE_TOOL(p.tool);
    testutil::TempDir dir;
    WriteOptions indexed;
    indexed.colour = WriteOptions::Colour::Indexed;
    WriteOptions grey;
    grey.colour = WriteOptions::Colour::Grey;
    struct Case {
        const char* name;
        Image picture;
        WriteOptions options;
        char magic;
    };
    const Case cases[] = {
        {"rgb", interop::Noise(23, 11, 4), WriteOptions{}, '6'},
        {"indexed colour, through its map", interop::PaletteNoise(23, 11, 4, 30), indexed, '6'},
        {"indexed grey", interop::GreyRamp(23, 11, 16), indexed, '5'},
        {"grey samples", interop::GreyRamp(64, 3, 256), grey, '5'},
    };
    for (const auto& c : cases) {
        // A .pam name gets the same samples under a P7 header.
        for (const char* name : {"ours.pnm", "ours.PAM"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name);
            const bool pam = name[5] == 'P';
            const std::string out = dir.file(name);
            ASSERT_EQ(interop::Encode(c.picture, out, IFF_TYPE_PNM, c.options), 0u);
            const std::vector<uint8_t> bytes = testutil::ReadFile(out);
            EXPECT_EQ(bytes.at(1), uint8_t(pam ? '7' : c.magic));
            if (pam) {
                const std::string type = c.magic == '5' ? "TUPLTYPE GRAYSCALE\n" : "TUPLTYPE RGB\n";
                EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(type), std::string::npos);
            }
            EXPECT_EQ(interop::PeersSee(out, c.picture, peers, dir.path().string()), "");
            interop::Decoded back = interop::Decode(out);
            ASSERT_EQ(back.error, 0u);
            EXPECT_EQ(interop::Compare(c.picture, back.image), "");
        }
    }
}

// Widths are 32-bit: a PPM wider than 65535 is read like any other and
// written back the same; GraphicsMagick reads our copy alike.
TEST(PnmInterop, PicturesWiderThan65535) {
    REQUIRE_TOOL("gm");
    testutil::TempDir dir;
    const Image wide = interop::Noise(70001, 3, 9);
    ASSERT_TRUE(interop::WritePpm(wide, dir.file("wide.ppm")));
    auto ours = interop::Decode(dir.file("wide.ppm"), IFF_TYPE_PNM);
    ASSERT_EQ(ours.error, 0u);
    EXPECT_EQ(interop::Compare(wide, ours.image), "");
    WriteOptions o;
    o.colour = WriteOptions::Colour::Rgb;
    ASSERT_EQ(interop::Encode(wide, dir.file("copy.ppm"), IFF_TYPE_PNM, o), 0u);
    EXPECT_EQ(testutil::ReadFile(dir.file("copy.ppm")), testutil::ReadFile(dir.file("wide.ppm")));
    auto peer = interop::PeerDecode("gm convert %i ppm:%o", dir.file("copy.ppm"), dir.file("peer.ppm"));
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(interop::Compare(wide, *peer), "");
}

}  // namespace
