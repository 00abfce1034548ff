// Sun raster driver: peer interop (netpbm, ImageMagick, GraphicsMagick) and
// the edge cases of the format.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmnerrors.hpp"
#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using Bytes = std::vector<uint8_t>;

// %i stands for the raster file and %o for the PPM the peer makes of it. The sun: and ppm:
// prefixes name the formats outright, so the file extension doesn't decide.
const char* kNetpbmDecode = "rasttopnm %i > %o";
const char* kGmDecode = "gm convert sun:%i ppm:%o";
const char* kImDecode = "convert sun:%i ppm:%o";

void RequirePeers() {
    REQUIRE_TOOL("rasttopnm");
    REQUIRE_TOOL("pnmtorast");
    REQUIRE_TOOL("gm");
    REQUIRE_TOOL("convert");
}

// Every peer decodes the same file into tmp, overwriting the result of the one before, and its
// pixels are compared with ours. A failed ASSERT leaves only this helper: the remaining peers are
// skipped for this file, while the caller's loop goes on with the next one.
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
    // Selects which of the three source pictures the writer is given.
    enum { Colours, TrueColour, Bilevel } picture;
    // The decoders whose reading of this file can be trusted as a reference. The list differs by
    // case, because some peers show certain variants differently.
    std::vector<const char*> oracles;
};

// For each case a peer writes the raster, our reader decodes it, and the listed peers decode the
// same file for comparison. Where the source reached the writer unchanged, our pixels must also
// equal the source, which catches an error that reader and peers might share.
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
            // The picture is written as PPM first, and these two tools turn it into a bitmap. From
            // here on src names the bitmap, so that the writer starts from a 1-bit picture.
            ASSERT_EQ(testutil::Run("ppmtopgm " + testutil::Quote(src) + " | pamthreshold -simple > " +
                                    testutil::Quote(pbm) + " 2>/dev/null"),
                      0);
            src = pbm;
        }
        std::string ras = dir.file("peer.ras");
        ASSERT_EQ(interop::RunPeer(c.writer, src, ras), 0);
        // The type isn't given but probed, so the case also checks that a peer's file is
        // recognised as a Sun raster.
        auto ours = interop::Decode(ras, IFF_TYPE_PROBE);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ASSERT_EQ(ours.foundType, IFF_TYPE_SUN);
        ExpectOraclesAgree(ras, ours.image, c.oracles, dir.file("peer.ppm"));
        // A bilevel source went through grey conversion and thresholding before the peer saw it,
        // so for those files only the peers' decodings serve as reference.
        if (c.picture != PeerWritten::Bilevel) {
            EXPECT_EQ(interop::Compare(img, ours.image), "");
        }
    }
}

// ---- interop: files we write ----

// Our writer widens rows to the format's padding; the added pixels are zero
// (colour-map entry 0, or black).
TEST(SunInterop, PeersReadOurFiles) {
    RequirePeers();
    using C = interop::WriteOptions::Colour;
    // One picture with the way to store it: colour and cmapSize go to the writer, and oracles
    // lists the peers that must read back the same pixels.
    struct Case {
        const char* name;
        C colour;
        uint16_t cmapSize;
        Image picture;
        std::vector<const char*> oracles;
    };
    const std::vector<const char*> all = {kNetpbmDecode, kGmDecode, kImDecode};
    // GraphicsMagick and ImageMagick ignore the colour map of a 1-bit file
    // and show a set bit black; netpbm applies the map, as the format says.
    // Our writer stores the caller's map, and our own reader confirms it.
    const std::vector<const char*> mapAware = {kNetpbmDecode};
    // The widths cover rows with and without padding. 120 pixels of 24 bits take 360 bytes,
    // already even, while 101 take 303 and need one more. In 1-bit files, width 20 fills 3 bytes
    // and is padded to 4, and a single pixel still takes a 2-byte row.
    const Case cases[] = {
        {"24-bit", C::Rgb, 0, interop::Gradient(120, 21), all},
        {"24-bit, odd width", C::Rgb, 0, interop::Noise(101, 21, 3), all},
        {"8-bit", C::Indexed, 256, interop::Palette(120, 21, 200), all},
        {"8-bit, odd width", C::Indexed, 256, interop::Palette(75, 21, 100), all},
        {"1-bit", C::Indexed, 2, interop::Palette(64, 21, 2), mapAware},
        {"1-bit, width 20", C::Indexed, 2, interop::Palette(20, 21, 2), mapAware},
        {"1-bit, 1 x 1", C::Indexed, 2, interop::Palette(1, 1, 2), mapAware},
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interop::WriteOptions o;
        o.colour = c.colour;
        o.cmapSize = c.cmapSize;
        std::string ras = dir.file("ours.ras");
        ASSERT_EQ(interop::Encode(c.picture, ras, IFF_TYPE_SUN, o), 0u);
        // The header's width is the picture's: no padding columns show.
        const Image& expected = c.picture;
        for (const char* peer : c.oracles) {
            auto theirs = interop::PeerDecode(peer, ras, dir.file("peer.ppm"));
            ASSERT_TRUE(theirs) << peer;
            EXPECT_EQ(interop::Compare(expected, *theirs), "") << peer;
        }
        // Our own reader is checked last, and for the 1-bit cases it is the second opinion besides
        // netpbm.
        auto ours = interop::Decode(ras, IFF_TYPE_SUN);
        ASSERT_EQ(ours.error, 0u);
        EXPECT_EQ(interop::Compare(expected, ours.image), "");
    }
}

// ---- edge cases ----

// A raster file put together word by word.
struct SunBuilder {
    // The defaults describe a 1 x 1 picture of 8 bits in a standard raster with a planar map, so a
    // test sets only the fields it is about.
    uint32_t width = 1, height = 1, depth = 8, type = 1, mapType = 1;
    Bytes map;
    Bytes data;
    // Can be set apart from map, so that a test can build a header that promises more map bytes
    // than the file has.
    uint32_t mapLength = UINT32_MAX;  // UINT32_MAX: the size of map

    // Writes eight big-endian words, then the map, then the data: the magic number comes out as 59
    // A6 6A 95. Nothing is checked or padded. The length word is simply the size of data, so row
    // padding and run codes must already be in there, and a file that is too short can be built on
    // purpose.
    Bytes Build() const {
        uint32_t words[8] = {0x59A66A95u, width, height, depth, static_cast<uint32_t>(data.size()), type, mapType,
                             mapLength == UINT32_MAX ? static_cast<uint32_t>(map.size()) : mapLength};
        Bytes f;
        for (uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(w >> shift));
        f.insert(f.end(), map.begin(), map.end());
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
};

// Planar map: n reds, n greens, n blues; entry i is (i, 2i, 3i).
Bytes PlanarMap(int n) {
    // The three planes start at 0, n and 2n. With n = 256, entry 5 has its red at 5, its green at
    // 261 and its blue at 517. Values wrap at 256, so entry 100 is (100, 200, 44).
    Bytes m(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        m[i] = static_cast<uint8_t>(i);
        m[n + i] = static_cast<uint8_t>(2 * i);
        m[2 * n + i] = static_cast<uint8_t>(3 * i);
    }
    return m;
}

class SunFile : public ::testing::Test {
protected:
    testutil::TempDir dir;
    // Every call overwrites the same file, so a decoded result must not depend on the file after
    // the next Write.
    std::string Write(const SunBuilder& b) {
        std::string path = dir.file("case.ras");
        testutil::WriteFile(path, b.Build());
        return path;
    }
    interop::Decoded Read(const SunBuilder& b) { return interop::Decode(Write(b), IFF_TYPE_SUN); }
    // Gives the final RGB of a pixel, after the colour map. The stored rows of a Decoded hold what
    // the reader delivered instead: map indices, or RGB bytes for true colour.
    Bytes Colour(const interop::Decoded& d, uint32_t x, uint32_t y) {
        return Bytes(d.image.at(x, y), d.image.at(x, y) + 3);
    }
};

TEST_F(SunFile, OneBitWithoutMapIsWhiteOnBlack) {
    SunBuilder b;
    b.width = 3;
    b.depth = 1;
    b.mapType = 0;
    // 0x40 is 0100 0000, and the leftmost pixel is the highest bit, so the pixels are 0, 1, 0. The
    // second byte pads the row to 16 bits.
    b.data = {0x40, 0x00};  // pixel 1 set
    auto d = Read(b);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    // The file has no map, so the reader must supply one of two entries in which 0 is white and 1
    // is black.
    EXPECT_EQ(d.cmapSize, 2);
    EXPECT_EQ(d.stored[0], (Bytes{0, 1, 0}));
    EXPECT_EQ(Colour(d, 0, 0), (Bytes{255, 255, 255}));
    EXPECT_EQ(Colour(d, 1, 0), (Bytes{0, 0, 0}));
}

TEST_F(SunFile, ByteEncodedRunsCarryIntoLaterRows) {
    // Rows of 100 bytes: a run of 200 starts 50 bytes before the end of row 0.
    SunBuilder b;
    b.width = 100;
    b.height = 3;
    b.type = 2;
    b.map = PlanarMap(256);
    for (uint8_t i = 0; i < 50; ++i) b.data.push_back(i);
    // A run is 0x80, the count less one, and the value: 199 means 200 sevens. 50 of them finish
    // row 0, 100 fill row 1 and 50 open row 2.
    b.data.insert(b.data.end(), {0x80, 199, 7});
    // A zero count after 0x80 is the escape for a literal 0x80, with no value byte following.
    b.data.insert(b.data.end(), {0x80, 0x00});  // one byte 0x80
    // Row 2 has 50 sevens and the 0x80, so it takes only the first 49 of these bytes, up to the
    // value 48. The rest is surplus that the reader must leave alone.
    for (uint8_t i = 0; i < 149; ++i) b.data.push_back(i);
    auto d = Read(b);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    EXPECT_EQ(Bytes(d.stored[0].begin() + 49, d.stored[0].begin() + 51), (Bytes{49, 7}));
    EXPECT_EQ(d.stored[1], Bytes(100, 7));
    EXPECT_EQ(Bytes(d.stored[2].begin(), d.stored[2].begin() + 53), [] {
        Bytes r(50, 7);
        r.insert(r.end(), {0x80, 0, 1});
        return r;
    }());
    EXPECT_EQ(d.stored[2][99], 48);
}

TEST_F(SunFile, PendingRunSpansSeveralNarrowRows) {
    SunBuilder b;
    b.width = 2;  // 2 bytes a row
    b.height = 4;
    b.type = 2;
    b.map = PlanarMap(256);
    // The run gives five nines. They fill rows 0 and 1 and the first byte of row 2, so the rest of
    // a run has to survive more than one row change. The literals 1, 2, 3 complete the picture.
    b.data = {0x80, 4, 9, 1, 2, 3};
    auto d = Read(b);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    EXPECT_EQ(d.stored, (std::vector<Bytes>{{9, 9}, {9, 9}, {9, 1}, {2, 3}}));
}

// Types 0 and 1 hold blue first and type 3 holds red first, but the reader delivers RGB for all of
// them. In 32-bit files the pad byte comes before the colours in either order.
TEST_F(SunFile, TrueColourByteOrderFollowsTheRasterType) {
    struct Case {
        const char* name;
        uint32_t depth, type;
        Bytes data;
        Bytes rgb;
    };
    const Case cases[] = {
        {"standard, blue first", 24, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {"old, blue first", 24, 0, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {"RGB order", 24, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"32-bit drops the leading pad", 32, 1, {0xAA, 1, 2, 3, 0xBB, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {"32-bit RGB order", 32, 3, {0xAA, 1, 2, 3, 0xBB, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SunBuilder b;
        b.width = 2;
        b.height = 2;
        b.depth = c.depth;
        b.type = c.type;
        b.mapType = 0;
        b.data = c.data;
        // The same bytes make up row 1. The check looks at that row, so it also fails if the
        // reader steps by a wrong row length.
        b.data.insert(b.data.end(), c.data.begin(), c.data.end());
        auto d = Read(b);
        ASSERT_EQ(d.error, 0u) << std::hex << d.error;
        EXPECT_EQ(d.hasCmap, 0);
        EXPECT_EQ(d.stored[1], c.rgb);
    }
}

TEST_F(SunFile, OddWidthRowsDropTheirPadding) {
    SunBuilder b;
    b.width = 101;
    b.height = 2;
    b.map = PlanarMap(256);
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 101; ++x) b.data.push_back(static_cast<uint8_t>(row * 100 + x));
        // 101 bytes are odd, so one pad byte completes the row. Its value occurs in no pixel, and
        // if it weren't skipped, row 1 would start with 0xEE instead of 100.
        b.data.push_back(0xEE);
    }
    auto d = Read(b);
    ASSERT_EQ(d.error, 0u);
    ASSERT_EQ(d.stored[1].size(), 101u);
    EXPECT_EQ(d.stored[1][0], 100);
    EXPECT_EQ(d.stored[1][100], 200);
}

// The size of a plane must come from the map's length, not from a fixed 256. With 300 entries the
// green of entry 5 lies at 305 and its blue at 605. Entries past 256 can't be reached by an 8-bit
// pixel, and the size reported stays 256.
TEST_F(SunFile, ColourMapForms) {
    struct Case {
        const char* name;
        uint32_t mapType;
        Bytes map;
        Bytes entry5;
    };
    Bytes interleaved;
    for (int i = 0; i < 256; ++i) interleaved.insert(interleaved.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
    const Case cases[] = {
        {"planar", 1, PlanarMap(256), {5, 10, 15}},
        {"planar, longer than 256 entries", 1, PlanarMap(300), {5, 10, 15}},
        {"interleaved", 2, interleaved, {5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SunBuilder b;
        b.width = 2;
        b.mapType = c.mapType;
        b.map = c.map;
        b.data = {5, 5};
        auto d = Read(b);
        ASSERT_EQ(d.error, 0u) << std::hex << d.error;
        EXPECT_EQ(d.cmapSize, 256);
        EXPECT_EQ(Colour(d, 0, 0), c.entry5);
    }
}

TEST_F(SunFile, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        SunBuilder file;
        CmnErr error;
    };
    // Each file starts from the builder's defaults and departs from them only where needed to
    // provoke its error.
    SunBuilder fourBit;
    fourBit.depth = 4;
    SunBuilder noMap;
    noMap.mapType = 0;
    noMap.data = {1, 2};
    SunBuilder tooWide;
    tooWide.width = 70000;
    tooWide.depth = 24;
    tooWide.mapType = 0;
    SunBuilder hugeMap;
    // The header claims 4294967280 bytes of map and none follow. As a signed 32-bit number this
    // would be -16, so a signed size check could let it through.
    hugeMap.mapLength = 0xFFFFFFF0u;
    SunBuilder cutPlain;
    cutPlain.width = 4;
    cutPlain.height = 2;
    cutPlain.map = PlanarMap(256);
    // Two rows of 4 need 8 bytes. Row 0 is complete, and row 1 ends after its first byte.
    cutPlain.data = {1, 2, 3, 4, 5};
    SunBuilder cutRun = cutPlain;
    cutRun.type = 2;
    // The run gives 7 of the 8 bytes, so the reader must fetch the last code, which ends right
    // after 0x80.
    cutRun.data = {0x80, 6, 1, 0x80};  // the run's count is missing
    const Case cases[] = {
        {"depth 4", fourBit, 0x06040001u},
        {"8-bit without a map", noMap, 0x060400A2u},
        {"wider than a line can be", tooWide, 0x06040001u},
        {"map beyond the file (2 GiB and more)", hugeMap, 0x0808000Au},
        {"truncated rows", cutPlain, 0x0808000Au},
        {"truncated byte-encoded rows", cutRun, 0x0808000Au},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second and third Read run only if the comparison fails, to print the code in
        // hexadecimal.
        EXPECT_EQ(Read(c.file).error, c.error) << std::hex << Read(c.file).error;
    }
}

// Uses the reader's calls directly, in their order: open, header, colour map, then lines. There is
// one pass only, and lines must be asked for from 0 upwards.
TEST_F(SunFile, LinesComeInOrderOnPassOne) {
    SunBuilder b;
    b.width = 2;
    b.height = 3;
    b.map = PlanarMap(256);
    b.data = {1, 1, 2, 2, 3, 3};
    std::string path = Write(b);
    // The refusals below are intended, so the report hook is taken out for the length of the test
    // and put back at the end.
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_SUN, 0, &found), 0u);
    uint32_t w, h;
    uint16_t ax, ay, size, bits;
    int16_t hasCmap, grey, orient, mirrored;
    IffInterlace il{};
    ASSERT_EQ(IffRdHd(cb, &w, &h, &ax, &ay, &hasCmap, &grey, &size, &bits, &orient, &mirrored, &il, nullptr), 0u);
    // Room for 256 entries of three bytes.
    Bytes map(768);
    ASSERT_EQ(IffRdCm(cb, map.data()), 0u);
    Bytes line(2);
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 1, 1, line.data())), 0x06080005u);
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 2, 0, line.data())), 0x06080005u);
    EXPECT_EQ(IffRdSc(cb, 1, 0, line.data()), 0u);
    EXPECT_EQ(IffRdSc(cb, 1, 1, line.data()), 0u);
    EXPECT_EQ(line, (Bytes{2, 2}));
    EXPECT_EQ(IffTerm(&cb), 0u);
    CmnErrSetSink(saved);
}

// Writing.

struct WrittenHeader {
    const char* name;
    interop::WriteOptions::Colour colour;
    uint16_t cmapSize;
    uint32_t width, height;
    // Seven words in file order: width, height, depth, data length, type, map type and map length.
    // The last one, words[6], also goes into the expected file size.
    std::vector<uint32_t> words;  // from the width on
    size_t rowBytes;
};

// Counts in words, so word i starts at byte 4 * i, and the file must reach at least four bytes
// further. The casts come before the shifts, because a byte of 0x80 or more shifted by 24 doesn't
// fit a signed int.
uint32_t WordAt(const Bytes& f, size_t i) {
    return (uint32_t(f[i * 4]) << 24) | (uint32_t(f[i * 4 + 1]) << 16) | (uint32_t(f[i * 4 + 2]) << 8) | f[i * 4 + 3];
}

// The header holds the true width; rows are padded to 16 bits and the
// length counts the padded rows.
TEST_F(SunFile, WritesTrueWidthAndPaddedRows) {
    using C = interop::WriteOptions::Colour;
    // 101 pixels of 24 bits take 303 bytes, padded to 304, and ten rows make 3040. 20 pixels of 1
    // bit take 3 bytes, padded to 4, and three rows make 12. The map lengths are three bytes per
    // entry: 6 for two colours, 768 for 256.
    const WrittenHeader cases[] = {
        {"24-bit of width 101", C::Rgb, 0, 101, 10, {101, 10, 24, 3040, 1, 0, 0}, 304},
        {"2 colours of width 20", C::Indexed, 2, 20, 3, {20, 3, 1, 12, 1, 1, 6}, 4},
        {"2 colours of width 1", C::Indexed, 2, 1, 1, {1, 1, 1, 2, 1, 1, 6}, 2},
        {"256 colours of width 7", C::Indexed, 256, 7, 2, {7, 2, 8, 16, 1, 1, 768}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two colours do for every case, since only the header and the file size are checked, not
        // the pixels.
        Image img = interop::Palette(c.width, c.height, 2);
        interop::WriteOptions o;
        o.colour = c.colour;
        o.cmapSize = c.cmapSize;
        std::string path = dir.file("out.ras");
        ASSERT_EQ(interop::Encode(img, path, IFF_TYPE_SUN, o), 0u);
        Bytes f = testutil::ReadFile(path);
        ASSERT_GE(f.size(), 32u);
        EXPECT_EQ(WordAt(f, 0), 0x59A66A95u);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(WordAt(f, i + 1), c.words[i]) << "word " << i + 1;
        EXPECT_EQ(f.size(), 32 + c.words[6] + c.rowBytes * c.height);
    }
}

TEST_F(SunFile, WidensLowPrecisionMaps) {
    // Four-bit values: the maximum becomes 255, others are shifted.
    Image img = interop::Palette(4, 1, 2);  // black and white
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Indexed;
    o.cmapSize = 2;
    o.bits = 4;
    std::string path = dir.file("four.ras");
    ASSERT_EQ(interop::Encode(img, path, IFF_TYPE_SUN, o), 0u);
    Bytes f = testutil::ReadFile(path);
    ASSERT_GE(f.size(), 38u);
    // The map follows the 32-byte header as two reds, two greens and two blues. Shifting alone
    // would turn the maximum 15 into 240, so white would come out slightly grey.
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 38), (Bytes{0, 255, 0, 255, 0, 255}));
}

TEST_F(SunFile, RefusesRequestsTheFormatCannotStore) {
    struct Case {
        const char* name;
        int16_t hasCmap, grey;
        uint16_t cmapSize;
        int16_t compression;
        CmnErr error;
        // The small default size keeps the other cases clear of the size limit, so each is refused
        // for its own reason. Only the last case replaces it.
        uint32_t width = 8, height = 4;
    };
    // The last case needs 40000 * 40000 * 3 = 4800000000 bytes of rows, more than the 4294967295
    // that 32 bits hold. The header call has to notice this before a row is written.
    const Case cases[] = {
        {"grey", 0, 1, 0, 0, 0x06080008u},
        {"16 colours", 1, 0, 16, 0, 0x06080009u},
        {"a map without entries", 1, 0, 0, 0, 0x06080009u},
        {"run-length", 0, 0, 0, 2, 0x06080010u},
        {"more rows than the 32-bit length field counts", 0, 0, 0, 0, ERR_IFD_TOO_LARGE, 40000, 40000},
    };
    CmnReportHook saved = CmnErrSetSink(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IffCB* cb = nullptr;
        std::string path = dir.file("refused.ras");
        IffFileRef ref{path.c_str(), nullptr};
        int16_t found = 0;
        // Opening must succeed, because the refusal is expected from the header call, where the
        // format first learns what is to be stored.
        ASSERT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_SUN, 1, &found), 0u);
        int16_t comp[3] = {c.compression, 1, 0};
        EXPECT_EQ(CmnUnreported(IffWtHd(cb, c.width, c.height, 1, 1, c.hasCmap, c.grey, c.cmapSize, 8, comp, 0, 0,
                                        nullptr)),
                  c.error);
        // A refused header still leaves a control block that has to be closed, and closing must
        // not report an error of its own.
        EXPECT_EQ(IffTerm(&cb), 0u);
    }
    // Rows go out in order.
    IffCB* cb = nullptr;
    std::string path = dir.file("order.ras");
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    ASSERT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_SUN, 1, &found), 0u);
    int16_t comp[3] = {0, 1, 0};
    ASSERT_EQ(IffWtHd(cb, 2, 2, 1, 1, 0, 0, 0, 8, comp, 0, 0, nullptr), 0u);
    Bytes line(6, 1);
    // Row 1 is refused while row 0 is still due, and row 0 is accepted afterwards, so the refused
    // call hasn't changed the writer's place. Closing then succeeds with one of two rows written.
    EXPECT_EQ(CmnUnreported(IffWtSc(cb, 1, line.data())), 0x06080006u);
    EXPECT_EQ(IffWtSc(cb, 0, line.data()), 0u);
    EXPECT_EQ(IffTerm(&cb), 0u);
    CmnErrSetSink(saved);
}

TEST_F(SunFile, ReadsTheSameBehindACommandBlock) {
    SunBuilder b;
    b.width = 5000;  // rows longer than the read-ahead buffer
    b.height = 4;
    b.type = 2;
    b.map = PlanarMap(256);
    // Each run is 100 bytes of value i. 50 runs fill a row and 200 fill the picture, so the values
    // go from 0 to 199 and the last pixel is 199.
    for (int i = 0; i < 4 * 5000 / 100; ++i) b.data.insert(b.data.end(), {0x80, 99, static_cast<uint8_t>(i)});
    // This is a copy, so changing b further down doesn't affect the wrapped file.
    Bytes plain = b.Build();
    std::string block = "QVMCMD\nQVMCMDEND\n";
    Bytes wrapped(block.begin(), block.end());
    wrapped.insert(wrapped.end(), plain.begin(), plain.end());
    std::string path = dir.file("wrapped.ras");
    testutil::WriteFile(path, wrapped);
    // Probing has to look past the command block to find the raster's magic number, and reading
    // has to start from there as well.
    auto behind = interop::Decode(path, IFF_TYPE_PROBE);
    ASSERT_EQ(behind.error, 0u) << std::hex << behind.error;
    EXPECT_EQ(behind.foundType, IFF_TYPE_SUN);
    EXPECT_EQ(behind.stored[3][4999], 199);
    b.type = 1;
    b.data.clear();
    // i / 100 gives the same pixels as the runs above, now plain and without a command block.
    // Equal images therefore show that neither the block nor the encoding changes the result.
    for (int i = 0; i < 4 * 5000; ++i) b.data.push_back(static_cast<uint8_t>(i / 100));
    auto alone = Read(b);
    ASSERT_EQ(alone.error, 0u);
    EXPECT_EQ(interop::Compare(alone.image, behind.image), "");
}

}  // namespace
