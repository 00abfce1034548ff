// PCX driver: peer interop both ways, hand-made files for the reading rules
// and the exact bytes we write.
#include <cstring>

#include "ifi.hpp"
#include "ifu.hpp"
#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using interop::Peer;

// A peer is a tool name, which REQUIRE_TOOL checks, and a command in which %i stands for the input
// path and %o for the output path. pcxtoppm writes to standard output, hence the redirection; the
// other two take the output format from the ppm: prefix.
const Peer kNetpbm{"pcxtoppm", "pcxtoppm %i > %o"};
const Peer kGm{"gm", "gm convert %i ppm:%o"};
const Peer kIm{"convert", "convert %i ppm:%o"};

// Silences the report hook for direct calls that are expected to fail.
struct QuietErrors {
    // The initializer does the work: it swaps the report hook for null and keeps the old one,
    // which the destructor puts back. The object therefore has to be declared before the calls it
    // silences and live until the last of them, closing included.
    CmnReportHook saved = CmnErrSetSink(nullptr);
    ~QuietErrors() { CmnErrSetSink(saved); }
};

// Builds a PCX file in memory: a 128-byte header, then whatever Data and TrailerPalette append.
// Header bytes the constructor does not set stay zero, so tests change single bytes afterwards to
// make the odd headers they need.
struct PcxFile {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(128, 0);

    PcxFile(uint8_t version, uint8_t bits, uint8_t planes, uint16_t width, uint16_t height, uint16_t bpl) {
        bytes[0] = 10;
        bytes[1] = version;
        // Encoding 1 means run-length coded lines. Tests for stored lines overwrite this byte with
        // 0 after construction.
        bytes[2] = 1;
        bytes[3] = bits;
        // The bounds are inclusive and the minimum at bytes 4 to 7 stays 0, so a width of 4 is
        // stored as a maximum of 3.
        Put16(8, static_cast<uint16_t>(width - 1));
        Put16(10, static_cast<uint16_t>(height - 1));
        bytes[65] = planes;
        Put16(66, bpl);
    }
    void Put16(size_t at, uint16_t v) {
        // Low byte first, whatever the host's byte order: 640 (0x0280) is stored as 80 02.
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Appends behind what is already there, so pixel data has to be added before the trailer
    // palette. Returning the object lets the case tables build a file in one expression; the table
    // entry then copies it.
    PcxFile& Data(std::initializer_list<uint8_t> data) {
        bytes.insert(bytes.end(), data);
        return *this;
    }
    // Appends 769 bytes: the mark, then 256 entries of three. Entry i is (i, 255 - i, i / 2), so
    // entry 1 is 1, 254, 0 and cannot be mistaken for the grey ramp's 1, 1, 1. A mark other than
    // 12 makes a palette the reader must not accept.
    PcxFile& TrailerPalette(uint8_t mark) {
        bytes.push_back(mark);
        for (int i = 0; i < 256; ++i) {
            bytes.push_back(static_cast<uint8_t>(i));
            bytes.push_back(static_cast<uint8_t>(255 - i));
            bytes.push_back(static_cast<uint8_t>(i / 2));
        }
        return *this;
    }
    // The returned path lies inside dir, so dir has to stay alive for as long as the file is read.
    std::string Save(const testutil::TempDir& dir, const std::string& name) const {
        std::string path = dir.file(name);
        testutil::WriteFile(path, bytes);
        return path;
    }
};

// Error codes are compared as text so that a failing test prints them in the form the tables use.
// The result has ten characters and fits the buffer with its terminator.
std::string Hex(CmnErr e) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08X", e);
    return b;
}

// Files written by a peer, read through our library. The oracle is the
// writer's own family, confirmed by GraphicsMagick; every source picture has
// few enough colours to survive exactly.
TEST(PcxInterop, PeerWrittenFilesReadLikeThePeers) {
    // One row: the source picture, the command that turns it into a PCX file, the tools this
    // command needs, and the peers whose reading ours is held against.
    struct Case {
        std::string name;
        Image picture;
        std::vector<std::string> tools;
        std::string writer;
        std::vector<Peer> oracles;
    };
    // ImageMagick reads netpbm's 2- and 16-colour files as all black: it is
    // left out as an oracle for 1-bit planes.
    std::vector<Case> cases;
    // The widths sit at the edges of bit packing: a single pixel, then 17 = 2 × 8 + 1 and 641 = 80
    // × 8 + 1, where one pixel spills into a new byte and the rest of the line is padding.
    for (uint32_t w : {1u, 17u, 641u}) {
        std::string n = std::to_string(w);
        cases.push_back({"netpbm 2 colours w" + n, interop::Palette(w, 9, 2), {"ppmtopcx"}, "ppmtopcx %i > %o",
                         {kNetpbm, kGm}});
        cases.push_back({"netpbm 16 colours 4 planes w" + n, interop::Palette(w, 9, 16), {"ppmtopcx"},
                         "ppmtopcx -planes=4 %i > %o", {kNetpbm, kGm}});
        cases.push_back({"netpbm 4 colours 4 planes w" + n, interop::Palette(w, 7, 4), {"ppmtopcx"},
                         "ppmtopcx -planes=4 %i > %o", {kNetpbm, kGm}});
        cases.push_back({"netpbm 8 bit w" + n, interop::Palette(w, 9, 200), {"ppmtopcx"}, "ppmtopcx -8bit %i > %o",
                         {kNetpbm, kGm, kIm}});
        cases.push_back({"netpbm 24 bit w" + n, interop::Noise(w, 5, w), {"ppmtopcx"}, "ppmtopcx -24bit %i > %o",
                         {kNetpbm, kGm, kIm}});
        cases.push_back({"netpbm 2 bits packed w" + n, interop::Palette(w, 7, 4), {"ppmtopcx"},
                         "ppmtopcx -packed %i > %o", {kNetpbm, kGm}});
        cases.push_back({"netpbm 4 bits packed w" + n, interop::Palette(w, 7, 16), {"ppmtopcx"},
                         "ppmtopcx -packed %i > %o", {kNetpbm, kGm}});
        cases.push_back({"netpbm 4 colours 2 planes w" + n, interop::Palette(w, 7, 4), {"ppmtopcx"},
                         "ppmtopcx -planes=2 %i > %o", {kNetpbm, kGm}});
        cases.push_back({"netpbm 8 colours 3 planes w" + n, interop::Palette(w, 7, 8), {"ppmtopcx"},
                         "ppmtopcx -planes=3 %i > %o", {kNetpbm, kGm}});
        cases.push_back({"imagemagick 24 bit w" + n, interop::Noise(w, 5, w + 1), {"convert"}, "convert %i PCX:%o",
                         {kIm, kGm, kNetpbm}});
        // A fourth plane of alpha, here the red channel: the colours are read
        // as stored (netpbm composites them over black, ImageMagick over white).
        cases.push_back({"imagemagick 32 bit w" + n, interop::Noise(w, 5, w + 2), {"convert"},
                         "convert %i \\( +clone -channel R -separate \\) -alpha off -compose CopyOpacity -composite PCX:%o",
                         {kGm}});
        cases.push_back({"imagemagick 8 bit palette w" + n, interop::Palette(w, 9, 200), {"convert"},
                         "convert %i -type Palette PCX:%o", {kIm, kGm, kNetpbm}});
        cases.push_back({"imagemagick 8 bit 16 colours w" + n, interop::Palette(w, 5, 16), {"convert"},
                         "convert %i -type Palette PCX:%o", {kIm, kGm, kNetpbm}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The oracles are run as well as the writer, so their tools are added to the list before
        // anything is started.
        std::vector<std::string> tools = c.tools;
        for (const auto& o : c.oracles) tools.push_back(o.tool);
        for (const auto& t : tools) REQUIRE_TOOL(t);
        testutil::TempDir dir;
        ASSERT_TRUE(interop::WritePpm(c.picture, dir.file("in.ppm")));
        ASSERT_EQ(interop::RunPeer(c.writer, dir.file("in.ppm"), dir.file("peer.pcx")), 0);
        // Passing the source picture too makes this more than agreement among readers: a file on
        // which all readers agree but which lost the picture would also be noticed.
        EXPECT_EQ(interop::OursMatchesPeers(dir.file("peer.pcx"), IFF_TYPE_PCX, c.oracles, dir.path().string(),
                                            &c.picture),
                  "");
    }
}

// Lines stored without run-length coding (-compress none), as ImageMagick
// and GraphicsMagick write them; pcxtoppm refuses these files, so the
// writers read each other's.
TEST(PcxInterop, StoredLinesReadLikeTheWriters) {
    struct Form {
        const char* name;
        const char* options;
        int colours;  // of the source picture; 0: noise
        bool alpha;
    };
    const Form forms[] = {
        {"24 bit", "", 0, false},
        {"palette", "-type Palette", 200, false},
        {"16 colours", "-type Palette", 16, false},
        {"bilevel", "-monochrome", 2, false},
        // A fourth plane of alpha, here the red channel; the colours are read as stored.
        {"32 bit", "\\( +clone -channel R -separate \\) -alpha off -compose CopyOpacity -composite", 0, true},
    };
    // The tool is the program to look for, the prefix is how its command starts. They differ for
    // GraphicsMagick, where convert is a subcommand of gm.
    const struct {
        const char* name;
        const char* tool;
        const char* prefix;
    } writers[] = {{"imagemagick", "convert", "convert"}, {"graphicsmagick", "gm", "gm convert"}};
    for (const char* t : {"convert", "gm"}) REQUIRE_TOOL(t);
    for (const auto& w : writers) {
        for (const auto& f : forms) {
            // GraphicsMagick has no parentheses to make the alpha plane.
            if (f.alpha && std::string(w.tool) == "gm") continue;
            for (uint32_t width : {1u, 17u, 641u}) {
                SCOPED_TRACE(std::string(w.name) + " " + f.name + " width " + std::to_string(width));
                testutil::TempDir dir;
                // The bilevel form gets a grey ramp of two levels, since -monochrome reduces the
                // picture to black and white and would not keep two arbitrary colours. A count of
                // 0 selects noise, for the forms without a palette.
                const Image picture = f.colours == 2   ? interop::GreyRamp(width, 5, 2)
                                      : f.colours > 0 ? interop::Palette(width, 5, f.colours)
                                                      : interop::Noise(width, 5, width);
                ASSERT_TRUE(interop::WritePpm(picture, dir.file("in.ppm")));
                // The options go between input and output, for example "gm convert %i -type
                // Palette -compress none PCX:%o".
                const std::string writer = std::string(w.prefix) + " %i " + f.options + " -compress none PCX:%o";
                ASSERT_EQ(interop::RunPeer(writer, dir.file("in.ppm"), dir.file("peer.pcx")), 0);
                const auto bytes = testutil::ReadFile(dir.file("peer.pcx"));
                // Byte 2 is the encoding. Without this check a writer that ignored -compress none
                // would leave the test passing on run-length coded files, and stored lines would
                // go untested.
                ASSERT_EQ(bytes.at(2), 0) << "the writer coded its lines";
                // ImageMagick misreads 1-bit planes (GraphicsMagick writes its
                // bilevel files so), and composites alpha.
                std::vector<Peer> oracles = {kGm};
                if (!f.alpha && bytes.at(3) != 1) oracles.push_back(kIm);
                EXPECT_EQ(interop::OursMatchesPeers(dir.file("peer.pcx"), IFF_TYPE_PCX, oracles,
                                                    dir.path().string(), &picture),
                          "");
            }
        }
    }
}

// Files we write, decoded by every peer.
TEST(PcxInterop, OurFilesReadPixelEqualInPeers) {
    struct Case {
        int colours;
        uint32_t width, height;
    };
    // Each of the three colour counts is tried at widths 1, 17 and 641, so that both the nearly
    // empty line and the line that spills one pixel into a new byte are written.
    const Case cases[] = {{2, 1, 3}, {2, 17, 9}, {2, 641, 13}, {16, 1, 3}, {16, 17, 9},
                          {16, 641, 13}, {256, 1, 3}, {256, 17, 9}, {256, 641, 13}};
    for (const char* t : {"pcxtoppm", "gm", "convert"}) REQUIRE_TOOL(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " colours, width " + std::to_string(c.width));
        testutil::TempDir dir;
        Image picture = c.colours == 256 ? interop::PaletteNoise(c.width, c.height, 5, 256)
                                         : interop::Palette(c.width, c.height, c.colours);
        interop::WriteOptions o;
        o.colour = interop::WriteOptions::Colour::Indexed;
        o.compression = IFF_COMP_RLE;
        // The size of the colour map decides the form of the file: 2 entries give one plane of 1
        // bit, 16 give four planes of 1 bit, and 256 give one plane of 8 bits with the palette at
        // the end.
        o.cmapSize = static_cast<uint16_t>(c.colours);
        std::string path = dir.file("ours.pcx");
        ASSERT_EQ(interop::Encode(picture, path, IFF_TYPE_PCX, o), 0u);
        // ImageMagick 6.9.11 misreads every 1-bit-plane file, ours as well as
        // netpbm's (2 colours inverted, 16 colours garbled); netpbm and
        // GraphicsMagick agree with the format there.
        std::vector<Peer> peers = {kNetpbm, kGm};
        if (c.colours == 256) peers.push_back(kIm);
        EXPECT_EQ(interop::PeersSee(path, picture, peers, dir.path().string()), "");
        // Our own reader has to return the picture as well, so an error shared by our writer and
        // reader is caught by the peers above and a fault in reading alone is caught here.
        EXPECT_EQ(interop::Compare(picture, interop::Decode(path, IFF_TYPE_PCX).image), "");
    }
}

TEST(PcxRead, HeadersThatAreRefusedOrPassedOver) {
    // The two expected values are read together. Error 0 with found 0 means the file was passed
    // over as not PCX; an error with found 0 means it was refused before a type was reported; an
    // error with a nonzero found means the type was already reported when the header or the data
    // failed.
    struct Case {
        const char* name;
        PcxFile file;
        int16_t type;
        CmnErr error;
        int16_t found;
    };
    PcxFile otherMaker(5, 8, 1, 4, 1, 4);
    otherMaker.bytes[0] = 11;
    // Stored lines (encoding 0) are taken only with a header that makes sense.
    auto stored = [](PcxFile f) {
        // The file came in by value, so only this copy becomes a stored one.
        f.bytes[2] = 0;
        return f;
    };
    PcxFile otherEncoding(5, 8, 1, 4, 1, 4);
    // Neither of the two known encodings, 0 for stored and 1 for run-length coded, so the file is
    // passed over without an error.
    otherEncoding.bytes[2] = 2;
    PcxFile storedUpsideDown = stored(PcxFile(5, 8, 1, 4, 1, 4));
    // The height of 1 gives a yMax of 0, so a yMin of 3 puts the first line below the last.
    storedUpsideDown.Put16(6, 3);  // yMin after yMax
    PcxFile shortFile(5, 8, 1, 4, 1, 4);
    // Shorter than the 128-byte header but still starting with 10, so it counts as a damaged PCX
    // file and gives an error, also while probing.
    shortFile.bytes.resize(100);
    PcxFile shortOther(5, 8, 1, 4, 1, 4);
    shortOther.bytes.resize(40);
    // Also shorter than a header, but the first byte is not 10. The first byte has to be looked at
    // before the short length is called an error, or small files of other formats could not be
    // probed.
    shortOther.bytes[0] = 'G';
    // The short lines miss by one pixel: 17 pixels of 1 bit need 3 bytes where 2 are given, and 5
    // pixels of 2 bits need 10 bits where 8 are given. The stored file cut short needs 2 lines × 3
    // planes × 2 bytes = 12 bytes and has 7; the coded one ends on 0xC3, a count without its
    // value. Two planes of 8 bits are an error in a coded file but make a stored one pass as not
    // PCX, as the stored form has to earn its recognition.
    const Case cases[] = {
        // Version 6 is a PCX file we cannot read: an error, and probing stops.
        {"version 6 while probing", PcxFile(6, 8, 1, 4, 1, 4), IFF_TYPE_PROBE, 0x0604008Cu, 0},
        {"version 6", PcxFile(6, 8, 1, 4, 1, 4), IFF_TYPE_PCX, 0x0604008Cu, 0},
        {"version 1", PcxFile(1, 8, 1, 4, 1, 4), IFF_TYPE_PCX, 0, 0},
        {"version 4", PcxFile(4, 8, 1, 4, 1, 4), IFF_TYPE_PCX, 0, 0},
        {"manufacturer 11", otherMaker, IFF_TYPE_PCX, 0, 0},
        {"encoding 2", otherEncoding, IFF_TYPE_PCX, 0, 0},
        {"stored, version 1", stored(PcxFile(1, 8, 1, 4, 1, 4)), IFF_TYPE_PCX, 0, 0},
        {"stored, version 7", stored(PcxFile(7, 8, 1, 4, 1, 4)), IFF_TYPE_PCX, 0, 0},
        {"stored, 2 planes of 8 bits", stored(PcxFile(5, 8, 2, 4, 1, 4)), IFF_TYPE_PCX, 0, 0},
        {"stored, line shorter than the width", stored(PcxFile(5, 8, 3, 5, 1, 4)), IFF_TYPE_PCX, 0, 0},
        {"stored, first line after the last", storedUpsideDown, IFF_TYPE_PCX, 0, 0},
        {"stored, data cut short", stored(PcxFile(5, 8, 3, 2, 2, 2)).Data({1, 2, 3, 4, 5, 6, 7}), IFF_TYPE_PCX,
         0x0808000Au, 5},
        {"2 planes of 8 bits", PcxFile(5, 8, 2, 4, 1, 4), IFF_TYPE_PCX, 0x0604008Du, 0},
        {"5 planes of 1 bit", PcxFile(5, 1, 5, 4, 1, 2), IFF_TYPE_PCX, 0x0604008Du, 0},
        {"3 bits per pixel", PcxFile(5, 3, 1, 4, 1, 2), IFF_TYPE_PCX, 0x0604008Du, 0},
        {"2 bits in 4 planes", PcxFile(5, 2, 4, 4, 1, 2), IFF_TYPE_PCX, 0x0604008Du, 0},
        {"24-bit line shorter than the width", PcxFile(5, 8, 3, 5, 1, 4), IFF_TYPE_PCX, 0x06040003u, 5},
        {"2-bit line shorter than the width", PcxFile(5, 2, 1, 5, 1, 1), IFF_TYPE_PCX, 0x06040003u, 5},
        {"header cut short", shortFile, IFF_TYPE_PCX, 0x00040012u, 0},
        {"header cut short while probing", shortFile, IFF_TYPE_PROBE, 0x00040012u, 0},
        // A small file of another format is not ours: the probe goes on.
        {"another format's small file", shortOther, IFF_TYPE_PCX, 0, 0},
        // Bytes per line that cannot hold the width would make us read past the line.
        {"8-bit line shorter than the width", PcxFile(3, 8, 1, 9, 1, 8).Data({0x01}), IFF_TYPE_PCX, 0x06040003u, 5},
        {"1-bit line shorter than the width", PcxFile(3, 1, 4, 17, 1, 2), IFF_TYPE_PCX, 0x06040003u, 5},
        {"data cut short", PcxFile(3, 8, 1, 4, 2, 4).Data({1, 2, 3, 4, 0xC3}), IFF_TYPE_PCX, 0x0808000Au, 5},
    };
    // Each file gets a directory of its own. Both results are checked without stopping, so a
    // failing row shows its error and its found type together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        auto d = interop::Decode(c.file.Save(dir, "t.pcx"), c.type);
        EXPECT_EQ(Hex(d.error), Hex(c.error));
        EXPECT_EQ(d.foundType, c.found);
    }
}

TEST(PcxRead, SmallFilesOfLaterFormatsStillProbe) {
    testutil::TempDir dir;
    const interop::Image dot = interop::Palette(1, 1, 2);
    interop::WriteOptions gif;
    gif.colour = interop::WriteOptions::Colour::Indexed;
    gif.compression = IFF_COMP_LZW;
    gif.cmapSize = 2;
    const std::string path = dir.file("dot.gif");
    ASSERT_EQ(interop::Encode(dot, path, IFF_TYPE_GIF, gif), 0u);
    // Guards the point of the test: the GIF has to be shorter than a PCX header, or the probe
    // would not meet the short-file path at all.
    ASSERT_LT(testutil::ReadFile(path).size(), 128u);
    // No type is given here, so the library has to find it by itself and get past the PCX check to
    // GIF.
    const auto d = interop::Decode(path);
    EXPECT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.foundType, IFF_TYPE_GIF);
}

TEST(PcxRead, ColourMapsByVersion) {
    // An expected error comes with an empty list of entries, because such a file yields no pixels
    // to compare.
    struct Case {
        const char* name;
        PcxFile file;
        CmnErr error;
        std::vector<uint8_t> firstEntries;  // the first two entries, red, green, blue
    };
    auto withHeaderPalette = [](PcxFile f) {
        // Fills the 16 entries at bytes 16 to 63 with 100 to 147. Entry 0 is then 100, 101, 102
        // and entry 1 is 103, 104, 105, values that neither the default map nor black and white
        // has in these places, so the result tells which map was used.
        for (int i = 0; i < 48; ++i) f.bytes[16 + i] = static_cast<uint8_t>(100 + i);
        return f;
    };
    // The first two pixels are indices 0 and 1.
    const Case cases[] = {
        {"16 colours, version 3: the default map", withHeaderPalette(PcxFile(3, 1, 4, 8, 1, 1)).Data({0x40, 0, 0, 0}), 0,
         {0, 0, 0, 0, 0, 168}},
        {"16 colours, version 5: the header palette", withHeaderPalette(PcxFile(5, 1, 4, 8, 1, 1)).Data({0x40, 0, 0, 0}),
         0, {100, 101, 102, 103, 104, 105}},
        {"16 colours, version 2: the header palette", withHeaderPalette(PcxFile(2, 1, 4, 8, 1, 1)).Data({0x40, 0, 0, 0}),
         0, {100, 101, 102, 103, 104, 105}},
        {"2 colours, version 2: black and white", withHeaderPalette(PcxFile(2, 1, 1, 8, 1, 2)).Data({0x40, 0}), 0,
         {0, 0, 0, 255, 255, 255}},
        {"2 colours, version 5, header palette of zeros: black and white", PcxFile(5, 1, 1, 8, 1, 2).Data({0x40, 0}),
         0, {0, 0, 0, 255, 255, 255}},
        {"2 colours, version 5: the header palette", withHeaderPalette(PcxFile(5, 1, 1, 8, 1, 2)).Data({0x40, 0}), 0,
         {100, 101, 102, 103, 104, 105}},
        {"256 colours, version 0: a grey ramp", PcxFile(0, 8, 1, 2, 1, 2).Data({0, 1}).TrailerPalette(12), 0,
         {0, 0, 0, 1, 1, 1}},
        {"256 colours, version 5: the palette at the end", PcxFile(5, 8, 1, 2, 1, 2).Data({0, 1}).TrailerPalette(12), 0,
         {0, 255, 0, 1, 254, 0}},
        {"256 colours, version 5, no mark 12", PcxFile(5, 8, 1, 2, 1, 2).Data({0, 1}).TrailerPalette(13), 0x06040090u,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        auto d = interop::Decode(c.file.Save(dir, "t.pcx"), IFF_TYPE_PCX);
        ASSERT_EQ(Hex(d.error), Hex(c.error));
        if (c.error) continue;
        // Three bytes for each of the two pixels. As their indices are 0 and 1, these six bytes
        // are the first two map entries.
        EXPECT_EQ(std::vector<uint8_t>(d.image.rgb.begin(), d.image.rgb.begin() + 6), c.firstEntries);
    }
}

TEST(PcxRead, ARunCarriesIntoTheNextLineOnlyInOneBitFiles) {
    testutil::TempDir dir;
    // 32 pixels, 4 bytes per line: C5 07 leaves three 07 bytes for line 1.
    PcxFile oneBit(3, 1, 1, 32, 2, 4);
    oneBit.Data({0x11, 0x22, 0xC5, 0x07, 0x33});
    auto d = interop::Decode(oneBit.Save(dir, "a.pcx"), IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    // Unpacks from the high bit down, the order of pixels from left to right: 0x11 becomes 0 0 0 1
    // 0 0 0 1.
    auto bitsOf = [](std::vector<uint8_t> bytes) {
        std::vector<uint8_t> px;
        for (uint8_t b : bytes)
            for (int k = 7; k >= 0; --k) px.push_back((b >> k) & 1);
        return px;
    };
    EXPECT_EQ(d.stored[0], bitsOf({0x11, 0x22, 0x07, 0x07}));
    EXPECT_EQ(d.stored[1], bitsOf({0x07, 0x07, 0x07, 0x33}));
    // netpbm and GraphicsMagick carry the run as well (ImageMagick inverts 1-bit files).
    for (const char* t : {"pcxtoppm", "gm"}) REQUIRE_TOOL(t);
    // The peers are given the same hand-made file, which still lies in dir from the decode above.
    EXPECT_EQ(interop::OursMatchesPeers(dir.file("a.pcx"), IFF_TYPE_PCX, {kNetpbm, kGm}, dir.path().string()), "");

}

TEST(PcxRead, AnEightBitRunStopsAtTheLineEnd) {
    testutil::TempDir dir;
    PcxFile eightBit(3, 8, 1, 4, 2, 4);
    eightBit.Data({0xC6, 0x09, 0x01, 0x02, 0xC1, 0xC3, 0x04});
    auto d = interop::Decode(eightBit.Save(dir, "b.pcx"), IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({9, 9, 9, 9}));
    EXPECT_EQ(d.stored[1], std::vector<uint8_t>({1, 2, 0xC3, 4}));
}

// Stored lines hold bytes as they are: those with the two high bits set are
// no run counts, and the padding at a line's end is skipped.
TEST(PcxRead, StoredLinesAreTakenAsTheyAre) {
    testutil::TempDir dir;
    PcxFile eightBit(5, 8, 1, 3, 2, 4);
    eightBit.bytes[2] = 0;
    // EE and DD are the fourth bytes of lines that have three pixels. Read as run codes, C6 09
    // would give six nines instead of two separate pixels.
    eightBit.Data({0xC6, 0x09, 0xFF, 0xEE, 0x01, 0xC1, 0xC3, 0xDD}).TrailerPalette(12);
    auto d = interop::Decode(eightBit.Save(dir, "s.pcx"), IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({0xC6, 0x09, 0xFF}));
    EXPECT_EQ(d.stored[1], std::vector<uint8_t>({0x01, 0xC1, 0xC3}));
    // 4 planes of 1 bit, 10 pixels in 2 bytes a plane.
    PcxFile planes(5, 1, 4, 10, 1, 2);
    planes.bytes[2] = 0;
    // The planes are C0 40, FF C0, 00 00 and 80 00, the first holding the lowest bit. Pixel 0 is
    // set in planes 0, 1 and 3, which gives 1 + 2 + 8 = 11; pixel 8 is set in plane 1 alone, which
    // gives 2; pixel 9 is set in planes 0 and 1, which gives 3.
    planes.Data({0xC0, 0x40, 0xFF, 0xC0, 0x00, 0x00, 0x80, 0x00});
    d = interop::Decode(planes.Save(dir, "p.pcx"), IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({11, 3, 2, 2, 2, 2, 2, 2, 2, 3}));
}

TEST(PcxRead, FourPlanesWithPaddedLines) {
    // 9 pixels in planes of 2 bytes (padded to 4): pixel value bit p comes from plane p.
    testutil::TempDir dir;
    PcxFile f(3, 1, 4, 9, 1, 4);
    // Pixels 0 to 3 are set in one plane each, which gives 1, 2, 4 and 8; pixel 8 is set in planes
    // 0 and 3, which gives 1 + 8 = 9. The padding is 3F and not zero, so reading it as pixels
    // would show, and its two high bits are clear, so it is no run count.
    f.Data({0x80, 0x80, 0x3F, 0x3F, 0x40, 0x00, 0x3F, 0x3F, 0x20, 0x00, 0x3F, 0x3F, 0x10, 0x80, 0x3F, 0x3F});
    auto d = interop::Decode(f.Save(dir, "p.pcx"), IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({1, 2, 4, 8, 0, 0, 0, 0, 9}));
}

TEST(PcxRead, TrueColourPlanesWithPaddedLines) {
    // 3 pixels in planes of 4 bytes: one run fills the last byte of red and
    // all of green; the padding is never a pixel.
    testutil::TempDir dir;
    PcxFile f(5, 8, 3, 3, 1, 4);
    // C5 77 gives five bytes: the padding of red and the four of green, padding included. The
    // planes of a line are one stretch of 12 coded bytes, so a run may cross from one to the next.
    // 99 is the padding of blue.
    f.Data({0x10, 0x20, 0x30, 0xC5, 0x77, 0x40, 0x50, 0x60, 0x99});
    auto d = interop::Decode(f.Save(dir, "t.pcx"), IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.hasCmap, 0);
    // The planes come out woven pixel by pixel: 10, 77, 40 are red, green and blue of the first
    // pixel.
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({0x10, 0x77, 0x40, 0x20, 0x77, 0x50, 0x30, 0x77, 0x60}));
    for (const char* t : {"pcxtoppm", "gm"}) REQUIRE_TOOL(t);
    EXPECT_EQ(interop::OursMatchesPeers(dir.file("t.pcx"), IFF_TYPE_PCX, {kNetpbm, kGm}, dir.path().string()), "");
}

TEST(PcxRead, LinesOnlyInOrder) {
    testutil::TempDir dir;
    std::string path = PcxFile(3, 8, 1, 2, 2, 2).Data({1, 2, 3, 4}).Save(dir, "o.pcx");
    QuietErrors quiet;
    struct Case {
        uint16_t pass;
        uint32_t line;
    };
    for (Case c : {Case{1, 1}, Case{2, 0}}) {
        // Each case opens the file anew, so that the refused read of one cannot influence the
        // next.
        IffCB* cb = nullptr;
        IffFileRef ref{path.c_str(), nullptr};
        int16_t found = 0;
        // The calls follow the order of the file: open, header, colour map, lines. Header and map
        // are read here although their values are not looked at, so that the refusal can come only
        // from the line request.
        ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_PCX, 0, &found), 0u);
        uint32_t w, h;
        uint16_t ax, ay, size, bits;
        int16_t hasCmap, grey, orient, mirr;
        IffInterlace il;
        ASSERT_EQ(IffRdHd(cb, &w, &h, &ax, &ay, &hasCmap, &grey, &size, &bits, &orient, &mirr, &il, nullptr), 0u);
        std::vector<uint8_t> cmap(768), line(2);
        ASSERT_EQ(IffRdCm(cb, cmap.data()), 0u);
        EXPECT_EQ(Hex(CmnUnreported(IffRdSc(cb, c.pass, c.line, line.data()))), Hex(0x06080005u));
        IffTerm(&cb);
    }
}

TEST(PcxRead, BehindACommandBlock) {
    testutil::TempDir dir;
    PcxFile f(5, 8, 1, 2, 1, 2);
    // C2 01 makes both pixels index 1, which entry 1 of the trailer palette turns into 1, 254, 0.
    f.Data({0xC2, 0x01}).TrailerPalette(12);
    std::string block = "QVMCMD first\nsecond\nQVMCMDEND\n";
    // The block goes before the header, so all header offsets move by its length while the palette
    // is still at the end of the file. The reader has to recognise the type behind the block and
    // count from there.
    f.bytes.insert(f.bytes.begin(), block.begin(), block.end());
    auto d = interop::Decode(f.Save(dir, "q.pcx"), IFF_TYPE_PROBE);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.foundType, IFF_TYPE_PCX);
    EXPECT_EQ(std::vector<uint8_t>(d.image.rgb.begin(), d.image.rgb.begin() + 3), std::vector<uint8_t>({1, 254, 0}));
}

// Writes through the library with an explicit header; returns the first error.
CmnErr WriteRaw(const std::string& path, uint32_t width, uint32_t height, int16_t hasCmap, int16_t grey,
                uint16_t size, uint16_t bits, int16_t compression, const std::vector<uint8_t>& cmap,
                const std::vector<std::vector<uint8_t>>& lines, std::vector<uint32_t> order = {}) {
    // Stays in force until the function returns, so the closing call inside fail is silent too.
    QuietErrors quiet;
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    int16_t comp[3] = {compression, 1, 0};
    // Closes before returning, so the control block is not left open. The result of this close is
    // dropped, since the first error is the one the tests ask about.
    auto fail = [&](CmnErr e) {
        IffTerm(&cb);
        return CmnUnreported(e);
    };
    if (CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_PCX, 0, &found)) return fail(e);
    if (CmnErr e = IffWtHd(cb, width, height, 1, 1, hasCmap, grey, size, bits, comp, 0, 0, nullptr)) return fail(e);
    if (CmnErr e = IffWtCm(cb, cmap.data())) return fail(e);
    // With no order given the lines go out from first to last. A given order holds indices into
    // lines, so each has to be below lines.size().
    if (order.empty())
        for (uint32_t y = 0; y < lines.size(); ++y) order.push_back(y);
    for (uint32_t y : order)
        if (CmnErr e = IffWtSc(cb, y, lines[y].data())) return fail(e);
    // Closing is part of writing, and its failure counts as a failure of the whole file.
    return CmnUnreported(IffTerm(&cb));
}

// Reads a 16-bit header field, low byte first; at + 1 has to lie inside the file.
uint16_t Field(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] | f[at + 1] << 8); }

TEST(PcxWrite, TwoColoursOfOddWidth) {
    testutil::TempDir dir;
    std::string path = dir.file("w.pcx");
    std::vector<uint8_t> line(17, 0);
    // The first and the last pixel are set, so the packed line is 80 00 80 and a wrong bit order
    // or a lost 17th pixel would show.
    line[0] = 1;
    line[16] = 1;
    ASSERT_EQ(WriteRaw(path, 17, 1, 1, 0, 2, 8, IFF_COMP_RLE, {10, 20, 30, 40, 50, 60}, {line}), 0u);
    auto f = testutil::ReadFile(path);
    // Header and four data bytes, with no palette behind them, as two colours fit in the header.
    // 0x80 has only one of the two high bits set and no neighbours are equal, so nothing needs a
    // count.
    ASSERT_EQ(f.size(), 128u + 4u);
    EXPECT_EQ(f[1], 5);
    EXPECT_EQ(f[3], 1);
    EXPECT_EQ(f[65], 1);
    EXPECT_EQ(Field(f, 66), 4);  // 32 pixels
    EXPECT_EQ(Field(f, 8), 16);
    // The writer repeats the largest x here; bytes 14 and 15 repeat the largest y in the same way.
    EXPECT_EQ(Field(f, 12), 16);
    EXPECT_EQ(Field(f, 68), 1);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.begin() + 22), std::vector<uint8_t>({10, 20, 30, 40, 50, 60}));
    // 0x80 0x00 0x80 0x00: the zero pair is a run.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 128, f.end()), std::vector<uint8_t>({0x80, 0x00, 0x80, 0x00}));
}

TEST(PcxWrite, EightBitLinesArePaddedAndThePaletteFollows) {
    testutil::TempDir dir;
    std::string path = dir.file("w.pcx");
    std::vector<uint8_t> cmap(768);
    for (int i = 0; i < 768; ++i) cmap[i] = static_cast<uint8_t>(i / 3);
    // The width of 5 is odd and is rounded up to 6 bytes per line, with a zero as the last one.
    ASSERT_EQ(WriteRaw(path, 5, 2, 1, 0, 256, 8, IFF_COMP_RLE, cmap, {{5, 5, 5, 0xC7, 0x41}, {1, 2, 3, 4, 5}}), 0u);
    auto f = testutil::ReadFile(path);
    EXPECT_EQ(Field(f, 66), 6);
    EXPECT_EQ(f[3], 8);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.begin() + 64), std::vector<uint8_t>(48, 0));
    // Cuts off the trailer: one byte for the mark and 768 for the palette.
    std::vector<uint8_t> data(f.begin() + 128, f.end() - 769);
    EXPECT_EQ(data, std::vector<uint8_t>({0xC3, 5, 0xC1, 0xC7, 0x41, 0, 1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(f[f.size() - 769], 12);
    EXPECT_EQ(std::vector<uint8_t>(f.end() - 768, f.end()), cmap);
}

TEST(PcxWrite, NarrowColourMapsAreWidened) {
    testutil::TempDir dir;
    std::string path = dir.file("w.pcx");
    std::vector<uint8_t> cmap(48, 0);
    // The map has 4 bits per colour, so 15 is the brightest value and has to become 255 in the
    // file. Widening multiplies by 17, which maps 0 to 15 evenly onto 0 to 255.
    cmap[0] = 15;
    cmap[1] = 7;
    ASSERT_EQ(WriteRaw(path, 3, 1, 1, 0, 16, 4, IFF_COMP_RLE, cmap, {{0, 1, 15}}), 0u);
    auto f = testutil::ReadFile(path);
    EXPECT_EQ(f[16], 255);
    EXPECT_EQ(f[17], 119);  // 7 × 17
    EXPECT_EQ(f[65], 4);
    auto d = interop::Decode(path, IFF_TYPE_PCX);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({0, 1, 15}));
}

// Lines of a long picture, with runs, noise and bytes that look like counts.
std::vector<std::vector<uint8_t>> LongPicture(uint32_t width, uint32_t height, uint16_t colours) {
    std::vector<std::vector<uint8_t>> lines(height, std::vector<uint8_t>(width));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Every third line changes its value after nine pixels and so gives runs. The others
            // mix x and y by a multiplication that wraps in 32 bits, which is well defined for
            // unsigned values, so the noise is the same on each call. With 256 colours it also
            // reaches 0xC0 and above, the values that need a count.
            uint32_t v = y % 3 == 0 ? x / 9 + y : (x * 2654435761u ^ y * 97u) >> 11;
            // The remainder keeps each pixel inside the colour map.
            lines[y][x] = static_cast<uint8_t>(v % colours);
        }
    return lines;
}

// Coded a batch of lines at a time on another thread, a long picture is the
// file that coding each line in turn gives: the same header, the lines one
// after the other as a one-line file holds each, the same palette.
TEST(PcxWrite, LongPicturesAreCodedAsLineByLine) {
    testutil::TempDir dir;
    std::vector<uint8_t> cmap(768);
    for (int i = 0; i < 768; ++i) cmap[i] = static_cast<uint8_t>(i * 7);
    for (uint16_t colours : {256, 16, 2}) {
        SCOPED_TRACE(colours);
        // The odd width makes 8-bit lines carry a padding byte as well, 204 for 203 pixels.
        const uint32_t width = 203, height = 333;  // five batches and part of a sixth
        auto lines = LongPicture(width, height, colours);
        std::string path = dir.file("long.pcx");
        ASSERT_EQ(Hex(WriteRaw(path, width, height, 1, 0, colours, 8, IFF_COMP_RLE, cmap, lines)), Hex(0));
        auto f = testutil::ReadFile(path);
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < height; ++y) {
            std::string one = dir.file("one.pcx");
            ASSERT_EQ(WriteRaw(one, width, 1, 1, 0, colours, 8, IFF_COMP_RLE, cmap, {lines[y]}), 0u);
            auto g = testutil::ReadFile(one);
            if (y == 0) expected.assign(g.begin(), g.begin() + 128);
            // Takes the coded line alone: the header is cut off in front and, with 256 colours,
            // the 769 bytes of mark and palette behind. With 16 or 2 colours there is no trailer
            // to cut.
            expected.insert(expected.end(), g.begin() + 128, g.end() - (colours == 256 ? 769 : 0));
            // The palette follows the last line once, so it is taken from the last one-line file
            // only.
            if (y == height - 1 && colours == 256) expected.insert(expected.end(), g.end() - 769, g.end());
        }
        // The headers differ only in the height.
        expected[10] = static_cast<uint8_t>(height - 1);
        // The largest y is 332 (0x014C), stored as 4C 01. The one-line file has 0 here and in the
        // copy at bytes 14 and 15, so both places are patched.
        expected[11] = static_cast<uint8_t>((height - 1) >> 8);
        expected[14] = expected[10];
        expected[15] = expected[11];
        EXPECT_TRUE(f == expected);
        auto d = interop::Decode(path, IFF_TYPE_PCX);
        ASSERT_EQ(Hex(d.error), Hex(0));
        ASSERT_EQ(d.stored.size(), height);
        // A step of 41 is not a multiple of 3, so the sample takes in lines with runs as well as
        // lines of noise.
        for (uint32_t y = 0; y < height; y += 41) EXPECT_EQ(d.stored[y], lines[y]) << y;
    }
}

// A file in memory whose writes fail past a limit; counts the writes tried
// after the first failure.
struct LimitedFile {
    std::vector<uint8_t> data;
    // The limit counts bytes from the start of the file; its default lets everything through.
    size_t pos = 0, limit = SIZE_MAX;
    // Once set it stays set, so later writes fail even where they would fit, until a test puts a
    // fresh object in place.
    bool failed = false;
    int afterFailure = 0;
};
LimitedFile& Limited() {
    // One object shared by all callbacks, as they capture nothing and ignore the handle, which is
    // set to 0 on opening. Only one such file can therefore be in use at a time.
    static LimitedFile f;
    return f;
}
const IfiCallbacks* LimitedCallbacks() {
    // In order: open, close, seek, tell, read and write. Reading fails in all cases, since this
    // file is there to be written.
    static const IfiCallbacks table = {
        [](const IffOpenRec*, int16_t, uint32_t* h) { *h = 0; Limited().pos = 0; return CmnErr(CMN_OK); },
        [](uint32_t) { return CmnErr(CMN_OK); },
        [](uint32_t, int64_t offset, int16_t origin) {
            LimitedFile& f = Limited();
            // Origin 0 counts from the start, 1 from the current position, anything else from the
            // end.
            f.pos = origin == 0 ? size_t(offset) : origin == 1 ? f.pos + offset : f.data.size() + offset;
            return CmnErr(CMN_OK);
        },
        [](uint32_t, uint64_t* at) { *at = static_cast<uint64_t>(Limited().pos); return CmnErr(CMN_OK); },
        [](void*, size_t, size_t, uint32_t) { return CmnErr(0x0808000Au); },
        [](const void* buffer, size_t size, size_t count, uint32_t) {
            LimitedFile& f = Limited();
            size_t n = size_t(size) * count;
            if (f.failed) ++f.afterFailure;
            // A write that would pass the limit is refused whole: with a limit of 3000, 200 bytes
            // at position 2900 leave data and position as they were. Refused attempts after the
            // first are counted just before.
            if (f.failed || f.pos + n > f.limit) {
                f.failed = true;
                return CmnErr(0x00040014u);
            }
            // Grows but does not shrink, so writing again at an earlier position leaves the bytes
            // behind it alone.
            if (f.data.size() < f.pos + n) f.data.resize(f.pos + n);
            std::memcpy(f.data.data() + f.pos, buffer, n);
            f.pos += n;
            return CmnErr(CMN_OK);
        },
        nullptr,
    };
    return &table;
}

TEST(PcxWrite, LongPicturesFailingOrClosedEarly) {
    testutil::TempDir dir;
    std::vector<uint8_t> cmap(768, 9);
    const uint32_t width = 203, height = 333;
    auto lines = LongPicture(width, height, 256);
    std::string path = dir.file("good.pcx");
    ASSERT_EQ(WriteRaw(path, width, height, 1, 0, 256, 8, IFF_COMP_RLE, cmap, lines), 0u);
    auto good = testutil::ReadFile(path);
    // The palette row stops 10 bytes before the end: the trailer takes 769 bytes, so the lines all
    // fit and the failure falls into the palette.
    struct Case {
        const char* name;
        size_t limit;
        uint32_t lines;  // given before the close
        CmnErr error;
    } cases[] = {
        {"a write fails early", 3000, height, 0x00040014u},
        {"a write fails in the middle", good.size() / 2, height, 0x00040014u},
        {"the palette fails", good.size() - 10, height, 0x00040014u},
        {"closed after 100 lines", SIZE_MAX, 100, 0},
        {"closed after 1 line", SIZE_MAX, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is static, so data, position and the failure mark of the previous case have
        // to be cleared before the file is opened.
        Limited() = LimitedFile{};
        Limited().limit = c.limit;
        QuietErrors quiet;
        IffCB* cb = nullptr;
        IffFileRef ref{nullptr, LimitedCallbacks()};
        int16_t found = 0, comp[3] = {IFF_COMP_RLE, 1, 0};
        CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_PCX, 0, &found);
        if (!e) e = IffWtHd(cb, width, height, 1, 1, 1, 0, 256, 8, comp, 0, 0, nullptr);
        if (!e) e = IffWtCm(cb, cmap.data());
        // Stops at the first error. As lines are coded in batches, a failed write may show up at a
        // later line or only at the close, so the result here does not tell which line failed.
        for (uint32_t y = 0; !e && y < c.lines; ++y) e = IffWtSc(cb, y, lines[y].data());
        // Called whether or not an error came before, since lines may still be waiting to be
        // written. Its own error counts only if there was none earlier.
        CmnErr t = IffTerm(&cb);
        // Closes again if the first call left the control block in place.
        if (cb) IffTerm(&cb);
        EXPECT_EQ(Hex(CmnUnreported(e ? e : t)), Hex(c.error));
        const LimitedFile& f = Limited();
        EXPECT_EQ(f.afterFailure, 0);
        // What went out is the start of the whole file: the lines in order.
        size_t kept = std::min(f.data.size(), good.size() - 769);
        EXPECT_TRUE(std::equal(f.data.begin() + 128, f.data.begin() + kept, good.begin() + 128));
        if (!c.error) {
            // Every line given is in the file, as coding each in turn leaves it.
            size_t coded = 0;
            for (uint32_t y = 0; y < c.lines; ++y) {
                // Twice the line length is the worst case, in which each byte needs a count of its
                // own.
                std::vector<uint8_t> out(2 * 204);
                std::vector<uint8_t> padded(lines[y]);
                // The zero that brings 203 pixels to the 204 bytes the file holds per line.
                padded.push_back(0);
                uint16_t n = 0;
                ASSERT_EQ(IfuRLEncode(204, 1, 2, &n, padded.data(), out.data()), 0u);
                coded += n;
            }
            // Header and coded lines make up the whole file, so a picture closed before its last
            // line gets no palette.
            EXPECT_EQ(f.data.size(), 128 + coded);
        }
    }
}

TEST(PcxWrite, Refusals) {
    struct Case {
        const char* name;
        int16_t hasCmap, grey;
        uint16_t size;
        int16_t compression;
        uint32_t width;
        CmnErr error;
    };
    // 70000 pixels would need a largest x of 69999, more than 16 bits hold. 65535 pixels do fit
    // the bounds, but an 8-bit line is rounded up to 65536 bytes, which the 16-bit field for bytes
    // per line cannot hold.
    const Case cases[] = {
        {"no colour map", 0, 0, 0, IFF_COMP_RLE, 4, 0x06080007u},
        {"grey map", 1, 1, 256, IFF_COMP_RLE, 4, 0x06080008u},
        {"8 entries", 1, 0, 8, IFF_COMP_RLE, 4, 0x06080009u},
        {"no compression", 1, 0, 256, IFF_COMP_NONE, 4, 0x0608000Au},
        {"too wide for the 16-bit bounds", 1, 0, 16, IFF_COMP_RLE, 70000, 0x060400C1u},
        {"too wide for an even 8-bit line", 1, 0, 256, IFF_COMP_RLE, 65535, 0x060400C1u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        // No lines are given, so each refusal has to come without a single line being written.
        EXPECT_EQ(Hex(WriteRaw(dir.file("r.pcx"), c.width, 1, c.hasCmap, c.grey, c.size, 8, c.compression,
                               std::vector<uint8_t>(768), {})),
                  Hex(c.error));
    }
    testutil::TempDir dir;
    EXPECT_EQ(Hex(WriteRaw(dir.file("s.pcx"), 2, 2, 1, 0, 2, 8, IFF_COMP_RLE, std::vector<uint8_t>(6), {{0, 1}, {1, 0}},
                           {1, 0})),
              Hex(0x06080006u));
}

}  // namespace
