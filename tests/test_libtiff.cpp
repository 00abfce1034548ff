// The TIFF files our own reader leaves to libtiff: written by tiffcp (every
// codec it has, tiles, planes, 16 bits), ImageMagick, GraphicsMagick and
// netpbm, read pixel-equal to libtiff's own decode or the writer's; what
// neither driver reads is refused with the feature named; the pages of a
// multi-page file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cmnerror.hpp"
#include "interop.hpp"
#include "testutil.hpp"

using interop::Image;

namespace {

// What a case is compared with: libtiff's RGBA decode (alpha dropped, read
// back through GraphicsMagick); GraphicsMagick's 16-bit decode, whose high
// byte is what we keep of wider samples; ImageMagick's decode in display
// orientation.
enum class Reference { Libtiff, HighByte, MagickUpright };

std::optional<Image> ReferenceDecode(Reference r, const std::string& tif, const testutil::TempDir& tmp) {
    switch (r) {
        case Reference::Libtiff: {
            const std::string rgba = tmp.file("rgba.tif");
            if (interop::RunPeer("tiff2rgba -n %i %o", tif, rgba) != 0) return std::nullopt;
            return interop::PeerDecode("gm convert %i ppm:%o", rgba, tmp.file("libtiff.pnm"));
        }
        case Reference::HighByte:
            return interop::PeerDecode("gm convert %i'[0]' -depth 16 ppm:%o", tif, tmp.file("gm.pnm"));
        case Reference::MagickUpright:
            return interop::PeerDecode("convert %i'[0]' -auto-orient -depth 8 ppm:%o", tif, tmp.file("im.pnm"));
    }
    return std::nullopt;
}

struct WriterCase {
    const char* name;
    const char* tool;  // the program the command needs
    // %i: the source picture (PPM); %o: the TIFF to make. "%o.t" is a
    // scratch name beside it.
    const char* command;
    Reference reference;
};

#define VIA_TIFFCP(opts) "convert %i -depth 8 tif:%o.t && tiffcp " opts " %o.t %o"
#define GREY_VIA_TIFFCP(opts) "convert %i -colorspace gray -type Grayscale -depth 8 tif:%o.t && tiffcp " opts " %o.t %o"
#define BILEVEL_VIA_TIFFCP(opts) "convert %i -threshold 50% -depth 1 tif:%o.t && tiffcp " opts " %o.t %o"
#define WIDE_VIA_TIFFCP(opts) "convert %i -depth 16 tif:%o.t && tiffcp " opts " %o.t %o"

const WriterCase WRITER_CASES[] = {
    {"tiffcp Deflate", "tiffcp", VIA_TIFFCP("-c zip"), Reference::Libtiff},
    {"tiffcp Deflate with predictor", "tiffcp", VIA_TIFFCP("-c zip:2"), Reference::Libtiff},
    {"tiffcp LZMA", "tiffcp", VIA_TIFFCP("-c lzma"), Reference::Libtiff},
    {"tiffcp ZSTD", "tiffcp", VIA_TIFFCP("-c zstd"), Reference::Libtiff},
    {"tiffcp WebP", "tiffcp", VIA_TIFFCP("-c webp"), Reference::Libtiff},
    {"tiffcp LERC", "tiffcp", VIA_TIFFCP("-c lerc"), Reference::Libtiff},
    {"tiffcp JPEG YCbCr", "tiffcp", VIA_TIFFCP("-c jpeg -r 16"), Reference::Libtiff},
    {"tiffcp JPEG RGB", "tiffcp", VIA_TIFFCP("-c jpeg:r -r 16"), Reference::Libtiff},
    {"tiffcp JPEG grey", "tiffcp", GREY_VIA_TIFFCP("-c jpeg -r 8"), Reference::Libtiff},
    {"tiffcp tiles", "tiffcp", VIA_TIFFCP("-t -c none"), Reference::Libtiff},
    {"tiffcp tiles 32x48 LZW", "tiffcp", VIA_TIFFCP("-t -w 32 -l 48 -c lzw"), Reference::Libtiff},
    {"tiffcp tiles JPEG", "tiffcp", VIA_TIFFCP("-t -w 64 -l 64 -c jpeg"), Reference::Libtiff},
    {"tiffcp grey tiles PackBits", "tiffcp", GREY_VIA_TIFFCP("-t -w 16 -l 16 -c packbits"), Reference::Libtiff},
    {"tiffcp planes", "tiffcp", VIA_TIFFCP("-p separate -c lzw -r 5"), Reference::Libtiff},
    {"tiffcp planes in one strip each", "tiffcp", VIA_TIFFCP("-p separate -c zip -r 100000"), Reference::Libtiff},
    {"tiffcp planes of tiles", "tiffcp", VIA_TIFFCP("-p separate -t -w 32 -l 32 -c zip"), Reference::Libtiff},
    {"tiffcp BigTIFF", "tiffcp", VIA_TIFFCP("-8 -c lzw"), Reference::Libtiff},
    {"tiffcp CCITT G3", "tiffcp", BILEVEL_VIA_TIFFCP("-c g3"), Reference::Libtiff},
    {"tiffcp CCITT G3 2-D", "tiffcp", BILEVEL_VIA_TIFFCP("-c g3:2d:fill"), Reference::Libtiff},
    {"tiffcp CCITT G4", "tiffcp", BILEVEL_VIA_TIFFCP("-c g4"), Reference::Libtiff},
    {"tiffcp CCITT G4 tiles", "tiffcp", BILEVEL_VIA_TIFFCP("-t -w 32 -l 32 -c g4"), Reference::Libtiff},
    {"tiffcp JBIG", "tiffcp", BILEVEL_VIA_TIFFCP("-c jbig"), Reference::Libtiff},
    {"tiffcp 16-bit Deflate", "tiffcp", WIDE_VIA_TIFFCP("-c zip"), Reference::HighByte},
    {"tiffcp 16-bit tiles", "tiffcp", WIDE_VIA_TIFFCP("-t -w 16 -l 16 -c lzw"), Reference::HighByte},
    {"tiffcp 16-bit big-endian", "tiffcp", WIDE_VIA_TIFFCP("-B -c none"), Reference::HighByte},
    {"ImageMagick Deflate", "convert", "convert %i -depth 8 -compress zip %o", Reference::Libtiff},
    {"ImageMagick JPEG", "convert", "convert %i -depth 8 -compress jpeg %o", Reference::Libtiff},
    {"ImageMagick tiles", "convert", "convert %i -depth 8 -define tiff:tile-geometry=64x32 %o", Reference::Libtiff},
    {"ImageMagick planes", "convert", "convert %i -depth 8 -interlace plane -compress lzw %o", Reference::Libtiff},
    {"ImageMagick 16-bit planes big-endian", "convert", "convert %i -depth 16 -interlace plane -endian MSB %o",
     Reference::HighByte},
    {"ImageMagick 16-bit grey", "convert", "convert %i -colorspace gray -depth 16 %o", Reference::HighByte},
    {"ImageMagick 2-bit grey", "convert", "convert %i -colorspace gray -depth 2 %o", Reference::Libtiff},
    {"ImageMagick CMYK", "convert", "convert %i -depth 8 -colorspace cmyk %o", Reference::Libtiff},
    {"ImageMagick Group 4", "convert", "convert %i -threshold 50% -compress group4 %o", Reference::Libtiff},
    // ImageMagick warns of the predictor tag it cannot set, and exits with 1.
    {"ImageMagick float", "convert",
     "convert %i -define quantum:format=floating-point -depth 32 -compress none %o 2>/dev/null; test -s %o",
     Reference::MagickUpright},
    {"ImageMagick tiles turned", "convert", "convert %i -depth 8 -orient RightTop -define tiff:tile-geometry=32x32 %o",
     Reference::MagickUpright},
    {"GraphicsMagick Deflate", "gm", "gm convert %i -depth 8 -compress zip %o", Reference::Libtiff},
    {"GraphicsMagick JPEG", "gm", "gm convert %i -depth 8 -compress jpeg %o", Reference::Libtiff},
    {"GraphicsMagick 16-bit", "gm", "gm convert %i -depth 16 %o", Reference::HighByte},
    {"GraphicsMagick CMYK", "gm", "gm convert %i -depth 8 -colorspace cmyk %o", Reference::Libtiff},
    {"netpbm Deflate", "pnmtotiff", "pnmtotiff -flate %i >%o", Reference::Libtiff},
    {"netpbm Group 4", "pnmtotiff", "ppmtopgm %i | pgmtopbm -threshold | pnmtotiff -g4 >%o", Reference::Libtiff},
    {"netpbm 16-bit", "pnmtotiff", "pnmdepth 65535 %i | pnmtotiff >%o", Reference::HighByte},
};

TEST(LibtiffInterop, FilesOurReaderLeavesReadPixelEqual) {
    REQUIRE_TOOL("tiff2rgba");
    REQUIRE_TOOL("gm");
    testutil::TempDir tmp;
    // Odd sizes leave partly used tiles, bytes and subsampled blocks.
    Image source = interop::Noise(203, 117, 11, 5);
    const Image smooth = interop::Gradient(203, 117);
    for (size_t i = 0; i < source.rgb.size(); ++i)
        source.rgb[i] = static_cast<uint8_t>((source.rgb[i] + smooth.rgb[i]) / 2);
    const std::string ppm = tmp.file("source.ppm");
    ASSERT_TRUE(interop::WritePpm(source, ppm));
    for (const WriterCase& c : WRITER_CASES) {
        SCOPED_TRACE(c.name);
        REQUIRE_TOOL(c.tool);
        const std::string tif = tmp.file("case.tif");
        ASSERT_EQ(interop::RunPeer(c.command, ppm, tif), 0);
        const auto ours = interop::Decode(tif);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        EXPECT_EQ(ours.foundType, IFF_TYPE_LIBTIFF) << "our own reader took it";
        const auto peer = ReferenceDecode(c.reference, tif, tmp);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(interop::Compare(*peer, ours.image), "");
    }
}

// A small TIFF built by tiffcp and then given a tag value no reader has.
std::string Retagged(const testutil::TempDir& tmp, const std::string& name, const char* make, const char* tiffset) {
    const std::string ppm = tmp.file("small.ppm"), tif = tmp.file(name);
    EXPECT_TRUE(interop::WritePpm(interop::Gradient(17, 9), ppm));
    EXPECT_EQ(interop::RunPeer(make, ppm, tif), 0);
    EXPECT_EQ(testutil::Run(std::string("tiffset ") + tiffset + " " + testutil::Quote(tif) + " >/dev/null 2>&1"), 0);
    return tif;
}

std::string CliError(const std::string& args) {
    testutil::TempDir tmp;
    const std::string err = tmp.file("err.txt");
    testutil::Run(testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphast") + " " + args + " >/dev/null 2>" +
                  testutil::Quote(err));
    const auto text = testutil::ReadFile(err);
    return std::string(text.begin(), text.end());
}

// What neither driver reads is refused with what it is, by name and number,
// from --identify and --convert alike; a tiled file is never "invalid".
TEST(LibtiffDriver, WhatNeitherReadsIsNamed) {
    REQUIRE_TOOL("tiffcp");
    REQUIRE_TOOL("tiffset");
    testutil::TempDir tmp;
    struct Case {
        const char* name;
        const char* make;
        const char* tiffset;
        const char* message;
    } cases[] = {
        {"JPEG 2000", "convert %i -depth 8 tif:%o.t && tiffcp -t -c none %o.t %o", "-s 259 34712",
         "TIFF compression JPEG 2000 (34712) not supported"},
        {"a compression without a name", "convert %i -depth 8 tif:%o.t && tiffcp -c none %o.t %o", "-s 259 40000",
         "TIFF compression unknown (40000) not supported"},
        {"colour filter array", "convert %i -depth 8 tif:%o.t && tiffcp -t -c none %o.t %o", "-s 262 32803",
         "TIFF photometric interpretation colour filter array (32803) not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tif = Retagged(tmp, "odd.tif", c.make, c.tiffset);
        const auto ours = interop::Decode(tif);
        EXPECT_EQ(ours.foundType, IFF_TYPE_LIBTIFF);
        EXPECT_EQ(ours.error == 0x060400B8u || ours.error == 0x060400C0u, true) << std::hex << ours.error;
        for (const std::string& args : {"--identify " + testutil::Quote(tif),
                                        "--convert " + testutil::Quote(tif) + " " + testutil::Quote(tmp.file("o.png"))}) {
            const std::string said = CliError(args);
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
            EXPECT_EQ(said.find("Invalid Tiff file"), std::string::npos) << said;
        }
    }
}

// The pages of `convert a b c pages.tif` (NewSubfileType 2): the first is
// our own reader's, the others libtiff's; a page beyond the last is named.
TEST(LibtiffDriver, EveryPageOfAMultiPageFileReads) {
    REQUIRE_TOOL("convert");
    testutil::TempDir tmp;
    const Image pages[] = {interop::Gradient(40, 30), interop::Noise(40, 30, 3, 4), interop::Noise(31, 17, 5, 6)};
    std::string names;
    for (size_t i = 0; i < std::size(pages); ++i) {
        const std::string name = tmp.file("p" + std::to_string(i) + ".ppm");
        ASSERT_TRUE(interop::WritePpm(pages[i], name));
        names += testutil::Quote(name) + " ";
    }
    const std::string tif = tmp.file("pages.tif");
    ASSERT_EQ(testutil::Run("convert " + names + "-depth 8 -compress lzw " + testutil::Quote(tif)), 0);
    for (uint32_t page = 0; page < std::size(pages); ++page) {
        SCOPED_TRACE(page);
        const auto ours = interop::DecodePage(tif, page);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        EXPECT_EQ(ours.foundType, page == 0 ? IFF_TYPE_TIFF : IFF_TYPE_LIBTIFF);
        EXPECT_EQ(interop::Compare(pages[page], ours.image), "");
    }
    const auto beyond = interop::DecodePage(tif, 3);
    EXPECT_EQ(beyond.error, 0x060400B9u) << std::hex << beyond.error;
    // The command line counts from 1.
    const std::string out = tmp.file("third.ppm");
    ASSERT_EQ(testutil::Run(testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphast") + " --convert " +
                            testutil::Quote(tif) + " " + testutil::Quote(out) + " --page 3 --quiet"),
              0);
    EXPECT_EQ(interop::Compare(pages[2], interop::Decode(out).image), "");
    const std::string beyondSaid =
        CliError("--convert " + testutil::Quote(tif) + " " + testutil::Quote(tmp.file("o.png")) + " --page 4");
    EXPECT_NE(beyondSaid.find("No image 4 in the file: it holds 3"), std::string::npos) << beyondSaid;
    EXPECT_NE(CliError("--identify --page 2 " + testutil::Quote(tmp.file("p0.ppm"))).find("it holds 1"),
              std::string::npos);
}

std::string CliOutput(const std::string& args) {
    testutil::TempDir tmp;
    const std::string out = tmp.file("out.txt");
    testutil::Run(testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphast") + " " + args + " >" +
                  testutil::Quote(out) + " 2>/dev/null");
    const auto text = testutil::ReadFile(out);
    return std::string(text.begin(), text.end());
}

// --identify names the layout, the codec, the depth and the kind of a TIFF
// file, whichever of the two drivers reads it, and counts its images.
TEST(LibtiffDriver, IdentifyTellsTheKind) {
    REQUIRE_TOOL("tiffcp");
    testutil::TempDir tmp;
    const std::string ppm = tmp.file("s.ppm");
    ASSERT_TRUE(interop::WritePpm(interop::Gradient(48, 40), ppm));
    struct Case {
        const char* make;
        const char* said;
    } cases[] = {
        {"convert %i -depth 16 tif:%o.t && tiffcp -t -c lzw %o.t %o", "TIFF 48x40 tiled LZW 16-bit RGB, 24-bit RGB\n"},
        {"convert %i -depth 8 tif:%o.t && tiffcp -p separate -c zip %o.t %o",
         "TIFF 48x40 planar Deflate 8-bit RGB, 24-bit RGB\n"},
        {"convert %i -colorspace gray -depth 8 -compress none %o", "TIFF 48x40 uncompressed 8-bit grey, 256 grey levels\n"},
        {"convert %i -threshold 50% -compress group4 %o", "TIFF 48x40 CCITT G4 1-bit grey (white is zero), 256 grey levels\n"},
        {"convert %i %i %i -depth 8 -compress lzw %o", "TIFF 48x40 LZW 8-bit RGB, 24-bit RGB, 3 images\n"},
        {"convert %i -depth 8 -alpha set -compress zip %o", "TIFF 48x40 Deflate 8-bit RGB with alpha, 24-bit RGB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        const std::string tif = tmp.file("k.tif");
        ASSERT_EQ(interop::RunPeer(c.make, ppm, tif), 0);
        EXPECT_EQ(CliOutput("--identify " + testutil::Quote(tif)), tif + ": " + c.said);
    }
    // The same in JSON, for the last file.
    const std::string tif = tmp.file("k.tif");
    ASSERT_EQ(interop::RunPeer("convert %i %i -depth 8 -compress lzw %o", ppm, tif), 0);
    EXPECT_EQ(CliOutput("--identify --json " + testutil::Quote(tif)),
              "{\"file\":\"" + tif +
                  "\",\"format\":\"TIFF\",\"width\":48,\"height\":40,\"colours\":16777216,\"kind\":\"rgb\","
                  "\"detail\":\"LZW 8-bit RGB\",\"images\":2,\"error\":null}\n");
}

}  // namespace

namespace {

// The band a file needs (a row of tiles here) is held to the caller's
// memory limit: refused with the sizes named when it passes it.
TEST(LibtiffDriver, ABandBeyondTheMemoryLimitIsRefused) {
    REQUIRE_TOOL("tiffcp");
    testutil::TempDir tmp;
    const std::string ppm = tmp.file("s.ppm"), tif = tmp.file("t.tif");
    ASSERT_TRUE(interop::WritePpm(interop::Gradient(203, 117), ppm));
    ASSERT_EQ(interop::RunPeer("convert %i -depth 8 tif:%o.t && tiffcp -t -w 64 -l 64 -c zip %o.t %o", ppm, tif), 0);
    CmnReportHook saved = CmnErrSetSink(nullptr);
    for (const auto& [limit, error] : {std::pair<uint64_t, CmnErr>{16u << 10, 0x060400C2u}, {1u << 20, 0u}}) {
        SCOPED_TRACE(limit);
        IffCB* cb = nullptr;
        IffFileRef ref{tif.c_str(), nullptr};
        ref.memoryLimit = limit;
        int16_t found = 0;
        ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
        EXPECT_EQ(found, IFF_TYPE_LIBTIFF);
        IffHeader h;
        EXPECT_EQ(CmnUnreported(IffReadHeader(cb, &h)), error);
        IffTerm(&cb);
    }
    CmnErrSetSink(saved);
}

}  // namespace

namespace {

std::vector<uint8_t> Rgba(const std::string& image, const testutil::TempDir& tmp) {
    const std::string raw = tmp.file("rgba.raw");
    if (interop::RunPeer("convert %i'[0]' -depth 8 rgba:%o", image, raw) != 0) return {};
    return testutil::ReadFile(raw);
}

// The alpha sample of a file libtiff reads goes to an output that holds
// alpha exactly, colour and alpha as ImageMagick decodes the input.
TEST(LibtiffDriver, AlphaIsHandedOverWhereTheOutputHoldsIt) {
    REQUIRE_TOOL("tiffcp");
    REQUIRE_TOOL("convert");
    testutil::TempDir tmp;
    const std::string rgba = tmp.file("rgba.tif"), greya = tmp.file("greya.tif");
    ASSERT_EQ(testutil::Run("convert -size 43x29 gradient:red-blue \\( -size 43x29 gradient:white-black \\) -alpha off "
                            "-compose copy_opacity -composite -depth 8 " + testutil::Quote(rgba)),
              0);
    ASSERT_EQ(testutil::Run("convert " + testutil::Quote(rgba) + " -colorspace gray " + testutil::Quote(greya)), 0);
    const std::string associated = tmp.file("associated.tif");
    ASSERT_EQ(testutil::Run("convert " + testutil::Quote(rgba) + " -define tiff:alpha=associated " +
                            testutil::Quote(associated)),
              0);
    // Colour multiplied by alpha has none left where alpha is 0: there it
    // is of no account.
    struct Case {
        const char* name;
        const std::string* from;
        const char* tiffcp;
        const char* options;  // grey with alpha is kept as RGBA when asked
    } cases[] = {
        {"tiled", &rgba, "-t -w 16 -l 16 -c zip", ""},
        {"planes", &rgba, "-p separate -c lzw", ""},
        {"planes in one strip each", &rgba, "-p separate -c zip -r 100000", ""},
        {"grey tiled", &greya, "-t -w 16 -l 16 -c lzw", " --colours rgba"},
        {"associated, tiled", &associated, "-t -w 16 -l 16 -c zip", ""},
        {"associated, planes", &associated, "-p separate -c lzw", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tif = tmp.file("case.tif"), png = tmp.file("case.png");
        ASSERT_EQ(testutil::Run("tiffcp " + std::string(c.tiffcp) + " " + testutil::Quote(*c.from) + " " +
                                testutil::Quote(tif)),
                  0);
        EXPECT_EQ(interop::Decode(tif).foundType, IFF_TYPE_LIBTIFF);
        ASSERT_EQ(testutil::Run(testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphast") + " --convert " +
                                testutil::Quote(tif) + " " + testutil::Quote(png) + " --quiet" + c.options),
                  0);
        auto want = Rgba(tif, tmp), got = Rgba(png, tmp);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(want.size(), got.size());
        if (c.from == &associated)
            for (size_t i = 0; i < want.size(); i += 4)
                if (want[i + 3] == 0) std::copy_n(got.begin() + long(i), 3, want.begin() + long(i));
        EXPECT_TRUE(want == got) << "RGBA differs";
    }
}

}  // namespace

namespace {

// A little-endian TIFF of one uncompressed strip whose samples are signed
// integers of `bits` (8, 16 or 32): `samples` 1 is grey, 3 RGB. Written here,
// as no peer here writes signed samples.
std::vector<uint8_t> SignedTiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                                const std::vector<int64_t>& values) {
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t data = static_cast<uint32_t>(f.size());
    for (int64_t v : values) put(static_cast<uint64_t>(v), bits / 8);
    const uint32_t dataBytes = static_cast<uint32_t>(f.size()) - data;
    // Per-sample values of three shorts go beside the directory.
    const uint32_t perSample = static_cast<uint32_t>(f.size());
    for (uint16_t s = 0; s < 3; ++s) put(bits, 2);
    for (uint16_t s = 0; s < 3; ++s) put(2, 2);  // SampleFormat: signed integer
    const uint32_t directory = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(directory >> (8 * i));
    struct Tag {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const bool rgb = samples == 3;
    const Tag tags[] = {
        {256, 4, 1, width}, {257, 4, 1, height},
        {258, 3, samples, rgb ? perSample : bits}, {259, 3, 1, 1}, {262, 3, 1, rgb ? 2u : 1u},
        {273, 4, 1, data}, {277, 3, 1, samples}, {278, 4, 1, height}, {279, 4, 1, dataBytes},
        {339, 3, samples, rgb ? perSample + 6 : 2u},
    };
    put(std::size(tags), 2);
    for (const Tag& t : tags) {
        put(t.tag, 2);
        put(t.type, 2);
        put(t.count, 4);
        put(t.value, 4);
    }
    put(0, 4);
    return f;
}

// Signed samples (two's complement) are moved up by half their range and
// keep their high byte: the most negative value is black, 0 is mid-grey
// (128), the largest white, at every depth, in grey and RGB, whatever
// layout and codec tiffcp gives them. ImageMagick's 16-bit grey decode
// does the same; GraphicsMagick, libtiff's tiff2rgba and ImageMagick's
// other decodes take the bits as unsigned, so that -1 shows white beside
// a black 0; libvips clamps what is negative to black.
TEST(LibtiffDriver, SignedSamplesAreCentredOnMidGrey) {
    REQUIRE_TOOL("tiffcp");
    testutil::TempDir tmp;
    // Each value in 8-bit terms; wider samples carry low bits beside them.
    const int64_t levels[] = {-128, -127, -64, -1, 0, 1, 64, 126, 127};
    constexpr uint32_t kWidth = std::size(levels), kHeight = 3;
    struct Case {
        const char* name;
        uint16_t bits, samples;
        const char* tiffcp;  // options, or nullptr for the file as written
    } cases[] = {
        {"grey 8", 8, 1, nullptr},
        {"grey 16", 16, 1, nullptr},
        {"grey 32", 32, 1, nullptr},
        {"rgb 8", 8, 3, nullptr},
        {"rgb 16", 16, 3, nullptr},
        {"rgb 32 big-endian", 32, 3, "-B -c none"},
        {"grey 16 tiles Deflate", 16, 1, "-t -w 16 -l 16 -c zip"},
        {"rgb 8 planes LZW", 8, 3, "-p separate -c lzw"},
        {"rgb 8 LZW with predictor", 8, 3, "-c lzw:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> values;
        Image want;
        want.width = kWidth;
        want.height = kHeight;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (int64_t level : levels) {
                // Red (or grey) climbs, green falls, blue stays at 0.
                const int64_t wide[3] = {level, -level - 1, 0};
                for (uint16_t s = 0; s < c.samples; ++s) {
                    const int64_t low = (int64_t(1) << (c.bits - 8)) - 1 - y;  // below the high byte
                    values.push_back(wide[s] * (int64_t(1) << (c.bits - 8)) + (c.bits > 8 ? low : 0));
                }
                for (int k = 0; k < 3; ++k)
                    want.rgb.push_back(static_cast<uint8_t>(wide[c.samples == 3 ? k : 0] + 128));
            }
        const std::string written = tmp.file("signed.tif"), tif = tmp.file("case.tif");
        testutil::WriteFile(written, SignedTiff(kWidth, kHeight, c.bits, c.samples, values));
        if (c.tiffcp) {
            ASSERT_EQ(testutil::Run(std::string("tiffcp ") + c.tiffcp + " " + testutil::Quote(written) + " " +
                                    testutil::Quote(tif)),
                      0);
        }
        const std::string& file = c.tiffcp ? tif : written;
        const auto ours = interop::Decode(file);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        EXPECT_EQ(ours.foundType, IFF_TYPE_LIBTIFF) << "our own reader took it as unsigned";
        EXPECT_EQ(interop::Compare(want, ours.image), "");
    }
    const std::string file = tmp.file("said.tif");
    testutil::WriteFile(file, SignedTiff(1, 1, 16, 1, {-5}));
    EXPECT_EQ(CliOutput("--identify " + testutil::Quote(file)), file + ": TIFF 1x1 uncompressed 16-bit signed grey, 256 grey levels\n");
}

}  // namespace
