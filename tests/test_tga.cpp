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

// The placeholders %i and %o stand for the input and output paths. Both commands write a PPM, so
// one comparison serves either peer. The tga: and ppm: prefixes name the formats outright instead
// of leaving gm to judge by file name.
const char* kGmDecode = "gm convert tga:%i ppm:%o";
const char* kNetpbmDecode = "tgatoppm %i > %o";

void RequirePeers() {
    REQUIRE_TOOL("gm");
    REQUIRE_TOOL("tgatoppm");
    REQUIRE_TOOL("ppmtotga");
}

// Keeps the top bits of each sample, right-aligned. The 5-bit value 3 becomes 24 when its bits are
// repeated and 25 when it is rounded, and both give 3 again after the shift by 3. The image is
// taken by value, so the caller's copy stays whole.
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
        // The result is dereferenced below, so a failed peer has to stop here. A fatal assertion
        // returns from this helper only; the calling test carries on with its next file.
        ASSERT_TRUE(theirs) << peer << " failed on " << file;
        if (ours.bits == 5)
            EXPECT_EQ(interop::Compare(TopBits(*theirs, 5), TopBits(ours.image, 5)), "") << peer << " on " << file;
        else
            EXPECT_EQ(interop::Compare(*theirs, ours.image), "") << peer << " on " << file;
    }
}

// A TARGA file put together byte by byte.
struct TgaBuilder {
    // The defaults describe a one-pixel, bottom-up, plain 24-bit file, so a test sets only what it
    // is about. Types 1, 2 and 3 are colour-mapped, true colour and grey; adding 8 gives the
    // run-length form.
    uint8_t type = 2;
    uint8_t depth = 24;
    uint16_t width = 1, height = 1;
    bool topDown = false;
    Bytes id;
    uint8_t cmapType = 0;
    uint16_t cmapFirst = 0, cmapLength = 0;
    uint8_t entryBits = 0;
    // Map and pixel bytes go into the file exactly as given, in file order. Nothing ties them to
    // the header fields, which lets a test build a file whose data is too short.
    Bytes cmap;
    Bytes pixels;

    // Lays out the 18-byte header, then the id, map and pixels, in the order the format fixes.
    // Two-byte fields are low byte first: a width of 300 is stored as 0x2C, 0x01. The id length
    // has a single byte, so an id may hold at most 255 bytes.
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
        // Bit 5 of the descriptor byte says that the first stored row is the top one. The other
        // bits stay zero, so no alpha depth is declared even for 16-bit and 32-bit pixels.
        f[17] = topDown ? 0x20 : 0;
        f.insert(f.end(), id.begin(), id.end());
        f.insert(f.end(), cmap.begin(), cmap.end());
        f.insert(f.end(), pixels.begin(), pixels.end());
        return f;
    }
};

// Run-length packets: a run of count copies of one pixel, or raw pixels.
void RunPacket(Bytes& out, uint8_t count, const Bytes& pixel) {
    // The high bit marks a run and the low seven bits hold count - 1, so a run of 6 starts with
    // 0x85 and the longest, 128, with 0xFF. The count must be 1 to 128: zero would also come out
    // as 0xFF.
    out.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
    out.insert(out.end(), pixel.begin(), pixel.end());
}
// Takes whole pixels, 1 to 128 of them. Nine bytes at three per pixel give the header byte 2. With
// no pixels the subtraction wraps to 0xFF, which reads as a run.
void RawPacket(Bytes& out, const Bytes& pixels, size_t pixelBytes) {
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
    // The report hook that was in force before this reader, put back by the destructor.
    CmnReportHook saved;

    // The sink is turned off in the initialiser, before the file is opened, so that errors a test
    // provokes on purpose are not reported. An open error is kept in openError rather than
    // asserted, since a constructor cannot return one.
    explicit Reader(const std::string& path) : saved(CmnErrSetSink(nullptr)) {
        IffFileRef ref{path.c_str(), nullptr};
        openError = CmnUnreported(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_TARGA, 0, &found));
    }
    // Closes before putting the hook back, so closing is silent as well. Readers that overlap must
    // end in reverse order, as locals do: the inner one restores the null sink it found, the outer
    // one the real hook.
    ~Reader() {
        IffTerm(&cb);
        CmnErrSetSink(saved);
    }
    // Must come before Line, which sizes its buffer from the width, hasCmap and grey values filled
    // in here.
    CmnErr Header() {
        IffInterlace il{};
        return CmnUnreported(IffRdHd(cb, &width, &height, &ax, &ay, &hasCmap, &grey, &cmapSize, &bits, &orientation,
                                     &mirrored, &il, nullptr));
    }
    // Reads one line into out. Mapped and grey lines take one byte per pixel and all others three,
    // even when the file stores two or four. The buffer is zeroed first, so bytes left from an
    // earlier line cannot pass for a fresh result.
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
    // A grey picture mapped through a map of 8-bit grey entries.
    {"netpbm grey colour map, run-length", "pamtotga -cmap %i > %o", true},
    {"netpbm grey colour map, plain", "pamtotga -cmap -norle %i > %o", true},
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
        // The picture helper writes PPM, while the grey writers are given a PGM, so the grey
        // source takes a detour through ppmtopgm.
        if (c.grey) {
            ASSERT_TRUE(interop::WritePpm(img, dir.file("grey.ppm")));
            ASSERT_EQ(testutil::Run("ppmtopgm " + testutil::Quote(dir.file("grey.ppm")) + " > " + testutil::Quote(src)),
                      0);
        } else {
            ASSERT_TRUE(interop::WritePpm(img, src));
        }
        // The same peer.tga is used for every writer, so the exit status is checked before
        // decoding; otherwise a failed writer could leave the previous file to be tested again.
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
    std::string suite = testutil::TestImagesDir() + "/targa";
    REQUIRE_PATH(suite);
    testutil::TempDir dir;
    for (const char* name : {"CBW8.TGA", "CCM8.TGA", "CTC16.TGA", "CTC24.TGA", "CTC32.TGA", "UBW8.TGA", "UCM8.TGA",
                             "UTC16.TGA", "UTC24.TGA", "UTC32.TGA", "round_grill.tga"}) {
        SCOPED_TRACE(name);
        std::string file = suite + "/" + name;
        REQUIRE_PATH(file);
        // The type is left to probing here, so the foundType check below shows that these files
        // are recognised by their content. The peer-written files above are opened with the type
        // named.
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
        // A full 256-entry map is asked for although the picture is made with 200 colours: the
        // writer refuses a 16-entry map, as a later test shows.
        if (c.colour == C::Indexed) o.cmapSize = 256;
        ASSERT_EQ(interop::Encode(c.picture, tga, IFF_TYPE_TARGA, o), 0u);
        for (const char* peer : {kGmDecode, kNetpbmDecode}) {
            auto theirs = interop::PeerDecode(peer, tga, dir.file("peer.ppm"));
            ASSERT_TRUE(theirs) << peer;
            // Compared with the source picture and not with our own decode, so an error shared by
            // our writer and reader cannot cancel out.
            EXPECT_EQ(interop::Compare(c.picture, *theirs), "") << peer;
        }
    }
}

// ---- interop: top-down and run-length layouts no peer writes ----

// Packets that pay no heed to row ends: runs and raw stretches of the
// lengths given in turn, up to the pixel count.
Bytes PacketStream(size_t pixels, size_t pixelBytes, const std::vector<uint8_t>& lengths, uint32_t seed) {
    // Packets alternate, even ones being runs and odd ones raw, with lengths taken in a cycle. The
    // list must not be empty and its entries must be 1 to 128. The same arguments always give the
    // same bytes, so a failure can be repeated.
    Bytes out;
    // The xorshift steps below would stay at zero for ever if they started there; the added 7
    // keeps a seed of 0 from doing that.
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
        // The last packet is cut to the pixels that remain. For 3 by 17, which is 51 pixels, the
        // lengths 1, 7, 128 become a run of 1, a raw packet of 7 and a run of 43.
        uint8_t n = static_cast<uint8_t>(std::min<size_t>(lengths[k % lengths.size()], pixels - done));
        if (k % 2 == 0) {
            RunPacket(out, n, pixel());
        } else {
            Bytes raw;
            for (uint8_t i = 0; i < n; ++i) {
                Bytes p = pixel();
                raw.insert(raw.end(), p.begin(), p.end());
            }
            RawPacket(out, raw, pixelBytes);
        }
        done += n;
    }
    return out;
}

// The i / 7 term keeps the pattern from simply repeating every 256 bytes, so misplaced rows or
// swapped components show up. Byte 7 is 259 + 1 = 260, stored as 4. One-byte pixels stay below 64,
// the size of the map built below.
Bytes PlainPixels(size_t pixels, size_t pixelBytes) {
    Bytes out(pixels * pixelBytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 37 + i / 7) % (pixelBytes == 1 ? 64 : 256));
    return out;
}

// Builds 64 entries of three bytes in the file's blue, green, red order. They are coloured, not
// grey: entry 10 is 40, 215, 20, that is red 20, green 215, blue 40. No two entries are alike, so
// a wrong index changes the picture.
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
        {"bottom-up plain 15-bit", 2, 15, false, 45},
        {"top-down run-length grey", 11, 8, true, 45},
        {"bottom-up run-length colour-mapped", 9, 8, false, 45},
        {"bottom-up run-length 32-bit", 10, 32, false, 45},
        // Narrower than a packet: left-over pixels span several rows.
        {"narrow top-down run-length", 10, 24, true, 3},
        {"narrow bottom-up run-length grey", 11, 8, false, 5},
    };
    // The eight lengths add up to 419, so the 765 pixels of a 45 by 17 picture go through the list
    // more than once. As 128 stands at both an even and an odd position, the longest run and the
    // longest raw packet both occur.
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
        // Rounds 15 bits up to two bytes: (15 + 1) / 8 is 2. The whole-byte depths are unaffected,
        // for example (24 + 1) / 8 is 3.
        size_t pixelBytes = (l.depth + 1) / 8;
        size_t pixels = static_cast<size_t>(b.width) * b.height;
        if (l.type == 1 || l.type == 9) {
            b.cmapType = 1;
            b.cmapLength = 64;
            b.entryBits = 24;
            b.cmap = GreyMap();
        }
        // Types from 9 up are the run-length ones. The width doubles as the seed, so the narrow
        // layouts get pixels of their own.
        b.pixels = l.type >= 9 ? PacketStream(pixels, pixelBytes, lengths, l.width) : PlainPixels(pixels, pixelBytes);
        std::string tga = dir.file("layout.tga");
        testutil::WriteFile(tga, b.Build());
        auto ours = interop::Decode(tga, IFF_TYPE_TARGA);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ExpectPeersAgree(tga, ours, dir.file("peer.ppm"));
    }
}

// ---- edge cases ----


// Three-byte file pixels are blue, green, red; a is (1,2,3) as red, green, blue.
const Bytes kA = {3, 2, 1}, kB = {6, 5, 4}, kC = {9, 8, 7}, kD = {12, 11, 10};
const Bytes kRgbA = {1, 2, 3}, kRgbB = {4, 5, 6}, kRgbC = {7, 8, 9}, kRgbD = {10, 11, 12};

// Joins pixels into one row; it serves both for bytes going into a file and for rows expected from
// the reader.
Bytes Row(std::initializer_list<Bytes> pixels) {
    Bytes r;
    for (const auto& p : pixels) r.insert(r.end(), p.begin(), p.end());
    return r;
}

class TgaFile : public ::testing::Test {
protected:
    testutil::TempDir dir;
    // Every case goes to the same path, so a later Write replaces the file an earlier one
    // returned.
    std::string Write(const TgaBuilder& b) {
        std::string path = dir.file("case.tga");
        testutil::WriteFile(path, b.Build());
        return path;
    }
    std::string Write(const Bytes& bytes) {
        std::string path = dir.file("case.tga");
        testutil::WriteFile(path, bytes);
        return path;
    }
};

TEST_F(TgaFile, RunPacketsCarryAcrossRowEnds) {
    // Bottom-up, width 4: a run of 6 crosses into the second stored row and a
    // raw packet of 3 into the third.
    TgaBuilder b;
    b.type = 10;
    b.width = 4;
    b.height = 3;
    RunPacket(b.pixels, 6, kA);
    RawPacket(b.pixels, Row({kB, kC, kB}), 3);
    RunPacket(b.pixels, 3, kD);
    auto d = interop::Decode(Write(b), IFF_TYPE_TARGA);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    // Run-length rows are delivered in file order, here bottom row first, and the orientation and
    // mirrored values tell the caller so. Plain bottom-up files report 0 and 0 instead, because
    // their rows can be fetched top first.
    EXPECT_EQ(d.orientation, 2);
    EXPECT_EQ(d.mirrored, 1);
    ASSERT_EQ(d.stored.size(), 3u);
    EXPECT_EQ(d.stored[0], Row({kRgbA, kRgbA, kRgbA, kRgbA}));
    EXPECT_EQ(d.stored[1], Row({kRgbA, kRgbA, kRgbB, kRgbC}));
    // The run of 6 leaves two A pixels for the second row, where B and C of the raw packet
    // complete it. The packet's last B opens this row and the run of three D pixels ends the
    // picture at 12 pixels.
    EXPECT_EQ(d.stored[2], Row({kRgbB, kRgbD, kRgbD, kRgbD}));
}

TEST_F(TgaFile, LeftOverPixelsFillSeveralNarrowRows) {
    // Width 2: a run of 5 fills two rows and starts the third.
    TgaBuilder b;
    b.type = 11;
    b.depth = 8;
    b.width = 2;
    b.height = 4;
    b.topDown = true;
    RunPacket(b.pixels, 5, {9});
    RawPacket(b.pixels, {1, 2, 3}, 1);
    auto d = interop::Decode(Write(b), IFF_TYPE_TARGA);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    EXPECT_EQ(d.orientation, 0);
    EXPECT_EQ(d.mirrored, 0);
    EXPECT_EQ(d.stored, (std::vector<Bytes>{{9, 9}, {9, 9}, {9, 1}, {2, 3}}));
}

TEST_F(TgaFile, RunLengthLinesComeInOrderAndRestartAtZero) {
    TgaBuilder b;
    b.type = 10;
    b.width = 2;
    b.height = 8;
    // Each row is filled with its own number, so the bytes of a line tell which row was really
    // read.
    for (uint8_t i = 0; i < 8; ++i) RunPacket(b.pixels, 2, {i, i, i});
    std::string path = Write(b);
    {
        Reader r(path);
        ASSERT_EQ(r.Header(), 0u);
        Bytes line;
        // The start of a run-length row is known only once the rows before it have been unpacked,
        // so a line asked for ahead of its turn is refused.
        EXPECT_EQ(r.Line(1, line), 0x06080005u) << "line 1 before line 0";
        for (uint32_t n = 0; n <= 3; ++n) ASSERT_EQ(r.Line(n, line), 0u);
        EXPECT_EQ(line, Bytes(6, 3));
        EXPECT_EQ(r.Line(5, line), 0x06080005u);
        ASSERT_EQ(r.Line(0, line), 0u);
        EXPECT_EQ(line, Bytes(6, 0));
        ASSERT_EQ(r.Line(1, line), 0u);
        EXPECT_EQ(line, Bytes(6, 1));
    }
}

TEST_F(TgaFile, PlainBottomUpRowsAreFoundBySeeking) {
    TgaBuilder b;
    b.width = 2;
    b.height = 3;
    b.pixels = Row({kA, kA, kB, kB, kC, kD});  // bottom row first
    std::string path = Write(b);
    auto d = interop::Decode(path, IFF_TYPE_TARGA);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.orientation, 0);
    EXPECT_EQ(d.mirrored, 0);
    EXPECT_EQ(d.stored[0], Row({kRgbC, kRgbD}));
    EXPECT_EQ(d.stored[2], Row({kRgbA, kRgbA}));
    // Any order is fine.
    Reader r(path);
    ASSERT_EQ(r.Header(), 0u);
    Bytes line;
    ASSERT_EQ(r.Line(2, line), 0u);
    ASSERT_EQ(r.Line(0, line), 0u);
    EXPECT_EQ(line, Row({kRgbC, kRgbD}));
}

TEST_F(TgaFile, PlainRowsReadInBlocksMatchTheirRows) {
    // Rows of 900 bytes, 700 of them: the file spans three blocks of
    // rows read at once, in either row order.
    for (bool topDown : {false, true}) {
        TgaBuilder b;
        b.width = 300;
        b.height = 700;
        b.topDown = topDown;
        // Every pixel carries its column in blue and its row in green and red, the row split
        // because it passes 255. Row 699 is 2 * 256 + 187, so red is 2 and green 187.
        for (uint32_t row = 0; row < b.height; ++row)
            for (uint32_t x = 0; x < b.width; ++x)
                b.pixels.insert(b.pixels.end(), {uint8_t(x), uint8_t(row), uint8_t(row >> 8)});
        // Builds what the reader should deliver for a line, in red, green, blue order. It uses
        // only the size and row order of b, so it still holds after the pixel data is cut short
        // below.
        auto expected = [&](uint32_t line) {
            const uint32_t row = topDown ? line : b.height - 1 - line;  // bottom row first in the file
            Bytes out;
            for (uint32_t x = 0; x < b.width; ++x) out.insert(out.end(), {uint8_t(row >> 8), uint8_t(row), uint8_t(x)});
            return out;
        };
        std::string path = Write(b);
        Reader r(path);
        ASSERT_EQ(r.Header(), 0u);
        Bytes line;
        // In order across every block's ends, then back and forth.
        for (uint32_t n = 0; n < b.height; ++n) {
            ASSERT_EQ(r.Line(n, line), 0u) << n;
            ASSERT_EQ(line, expected(n)) << n << (topDown ? " top-down" : " bottom-up");
        }
        for (uint32_t n : {5u, 698u, 291u, 290u, 350u, 0u, 699u, 1u}) {
            ASSERT_EQ(r.Line(n, line), 0u) << n;
            EXPECT_EQ(line, expected(n)) << n << (topDown ? " top-down" : " bottom-up");
        }
        // Cut short within the last stored row: every row the file holds
        // still reads, and the cut one fails as it would read alone.
        b.pixels.pop_back();
        // This writes over the path that r still has open, so r is not read again after this
        // point.
        Reader cut(Write(b));
        ASSERT_EQ(cut.Header(), 0u);
        const uint32_t cutLine = topDown ? b.height - 1 : 0;
        for (uint32_t n : {cutLine ? 0u : 1u, cutLine ? cutLine - 1 : b.height - 1u, 350u}) {
            ASSERT_EQ(cut.Line(n, line), 0u) << n;
            EXPECT_EQ(line, expected(n)) << n << (topDown ? " top-down, cut" : " bottom-up, cut");
        }
        EXPECT_EQ(cut.Line(cutLine, line), 0x0808000Au) << (topDown ? "top-down" : "bottom-up");
    }
}

TEST_F(TgaFile, SixteenBitPixelsSplitIntoFiveBitComponents) {
    TgaBuilder b;
    b.depth = 16;
    b.width = 3;
    // Three little-endian words: 0x7FFF is white, 0x001F has only the low five bits set, which are
    // blue, and 0x7C00 only the red ones. The stored rows keep the values at 0 to 31, unscaled.
    b.pixels = {0xFF, 0x7F, 0x1F, 0x00, 0x00, 0x7C};
    auto d = interop::Decode(Write(b), IFF_TYPE_TARGA);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.bits, 5);
    EXPECT_EQ(d.stored[0], (Bytes{31, 31, 31, 0, 0, 31, 31, 0, 0}));
}

// Grey of 16 bits is a grey byte, then an alpha byte, plain or run-length.
// No peer reads it (ImageMagick takes 5:5:5 colour, GraphicsMagick refuses it).
TEST_F(TgaFile, SixteenBitGreyIsGreyAndAlpha) {
    TgaBuilder plain;
    plain.type = 3;
    plain.depth = 16;
    plain.width = 3;
    plain.height = 2;
    plain.pixels = {10, 255, 20, 128, 30, 0, 40, 255, 50, 64, 60, 1};  // bottom row first
    TgaBuilder runs = plain;
    runs.type = 11;
    runs.pixels.clear();
    RawPacket(runs.pixels, {10, 255, 20, 128}, 2);
    // The run of four supplies the last pixel of the first stored row and all of the second, so it
    // crosses a row end with two-byte pixels.
    RunPacket(runs.pixels, 4, {30, 0});
    for (const TgaBuilder& b : {plain, runs}) {
        SCOPED_TRACE(b.type);
        auto d = interop::Decode(Write(b), IFF_TYPE_TARGA);
        ASSERT_EQ(d.error, 0u) << std::hex << d.error;
        EXPECT_EQ(d.grey, 1);
        EXPECT_EQ(d.bits, 8);
        // Shown top row first: the file's second row, then its first.
        const Bytes shown = b.type == 3 ? Bytes{40, 50, 60, 10, 20, 30} : Bytes{30, 30, 30, 10, 20, 30};
        // Greys are read from the image, which is in shown order for both files. Alpha has no
        // effect on them: the pixels of value 30 have alpha 0 and still come out as 30.
        Bytes greys;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x) greys.push_back(d.image.at(x, y)[0]);
        EXPECT_EQ(greys, shown);
    }
}

TEST_F(TgaFile, ColourMapStartsAtItsFirstIndexAfterTheIdField) {
    TgaBuilder b;
    b.type = 1;
    b.depth = 8;
    b.width = 2;
    // A long id with a filler byte: a reader that failed to skip it would take 0xEE bytes for map
    // entries.
    b.id = Bytes(200, 0xEE);
    b.cmapType = 1;
    b.cmapFirst = 16;
    b.cmapLength = 240;
    b.entryBits = 24;
    for (int i = 0; i < 240; ++i) {
        Bytes bgr = {static_cast<uint8_t>(i), 100, 200};
        b.cmap.insert(b.cmap.end(), bgr.begin(), bgr.end());
    }
    b.pixels = {16, 255};
    auto d = interop::Decode(Write(b), IFF_TYPE_TARGA);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    // The size counts the 16 indices below the first entry: 16 + 240 = 256. Pixel 16 therefore
    // uses the first stored entry, with blue 0, and pixel 255 the last, with blue 239.
    EXPECT_EQ(d.cmapSize, 256);
    EXPECT_EQ(d.bits, 8);
    EXPECT_EQ(d.stored[0], (Bytes{16, 255}));
    EXPECT_EQ(Bytes(d.image.at(0, 0), d.image.at(0, 0) + 3), (Bytes{200, 100, 0}));
    EXPECT_EQ(Bytes(d.image.at(1, 0), d.image.at(1, 0) + 3), (Bytes{200, 100, 239}));
}

struct Refused {
    const char* name;
    uint8_t cmapType, type, depth, entryBits;
    CmnErr error;  // 0: not taken for a TARGA file at all
};

TEST_F(TgaFile, RefusesWhatItCannotDeliver) {
    // Two outcomes are told apart. A file known as TARGA but of an unsupported kind gives an
    // error, while a header that does not look like TARGA gives no error and no type. foundType
    // stays 0 either way.
    const Refused cases[] = {
        {"compressed colour-mapped type 32", 1, 32, 8, 24, 0x06040001u},
        {"compressed colour-mapped type 33", 1, 33, 8, 24, 0x06040001u},
        {"colour-mapped with 16-bit indices", 1, 1, 16, 24, 0x06040001u},
        {"colour-mapped without a map", 0, 1, 8, 0, 0x06040001u},
        {"grey with 15-bit pixels", 0, 3, 15, 0, 0x06040001u},
        {"true colour with 8-bit pixels", 0, 2, 8, 0, 0x06040001u},
        {"colour-map type 2", 2, 2, 24, 0, 0},
        {"image type 4", 0, 4, 24, 0, 0},
        {"pixel depth 12", 0, 2, 12, 0, 0},
        {"map entry size 12", 1, 1, 8, 12, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TgaBuilder b;
        b.cmapType = c.cmapType;
        b.type = c.type;
        b.depth = c.depth;
        b.entryBits = c.entryBits;
        b.cmapLength = c.cmapType ? 1 : 0;
        // One map entry in whole bytes: 24 bits give 3 and the invalid 12 gives 1. With the
        // one-pixel picture, the files are then refused for their header fields and not for
        // missing data.
        b.cmap = Bytes(c.cmapType ? (c.entryBits + 1) / 8 : 0, 0);
        b.pixels = Bytes(4, 0);
        auto d = interop::Decode(Write(b), IFF_TYPE_TARGA);
        EXPECT_EQ(d.error, c.error) << std::hex << d.error;
        EXPECT_EQ(d.foundType, 0);
    }
}

TEST_F(TgaFile, TruncatedDataEndsWithEndOfFile) {
    TgaBuilder plain;
    plain.width = 4;
    plain.height = 4;
    plain.topDown = true;
    // One byte short of the 48 that the picture needs.
    plain.pixels = Bytes(4 * 4 * 3 - 1, 7);
    TgaBuilder runs = plain;
    runs.type = 10;
    runs.pixels.clear();
    // Twelve pixels fill the first three rows, so the data runs out only in the fourth. There 0x83
    // announces a run of 4, but just one of the pixel's three bytes follows.
    RunPacket(runs.pixels, 12, kA);
    runs.pixels.push_back(0x83);  // a run whose pixel is missing
    runs.pixels.push_back(1);
    for (const auto* b : {&plain, &runs}) {
        auto d = interop::Decode(Write(*b), IFF_TYPE_TARGA);
        EXPECT_EQ(d.error, 0x0808000Au) << std::hex << d.error;
    }
}

// Writing.

struct WriteCase {
    const char* name;
    interop::WriteOptions::Colour colour;
    Bytes header;
};

TEST_F(TgaFile, WritesBottomUpPlainFiles) {
    using C = interop::WriteOptions::Colour;
    // The expected 18 header bytes. In the mapped case bytes 5 and 6 are 0, 1, which is 256
    // entries, and byte 7 is 24 bits per entry. The final 0 stands for bottom-up order.
    const WriteCase cases[] = {
        {"true colour", C::Rgb, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 0}},
        {"colour-mapped", C::Indexed, {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0}},
        {"grey", C::Grey, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0}},
    };
    Image img = interop::GreyRamp(3, 2, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interop::WriteOptions o;
        o.colour = c.colour;
        o.cmapSize = 256;
        std::string path = dir.file("out.tga");
        ASSERT_EQ(interop::Encode(img, path, IFF_TYPE_TARGA, o), 0u);
        Bytes f = testutil::ReadFile(path);
        bool mapped = c.colour == C::Indexed;
        size_t pixelBytes = c.colour == C::Rgb ? 3 : 1;
        // Header, map if there is one, and six pixels, with nothing after them: 36, 792 and 24
        // bytes for the three cases.
        ASSERT_EQ(f.size(), 18 + (mapped ? 768 : 0) + 6 * pixelBytes);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 18), c.header);
        // The last stored row is the top one.
        size_t top = f.size() - 3 * pixelBytes;
        if (c.colour == C::Grey) {
            EXPECT_EQ(Bytes(f.begin() + top, f.end()), (Bytes{0, 51, 102}));
        } else if (c.colour == C::Rgb) {
            EXPECT_EQ(Bytes(f.begin() + top, f.begin() + top + 6), (Bytes{0, 0, 0, 51, 51, 51}));
        }
    }
}

TEST_F(TgaFile, RaisesLowPrecisionValuesToEightBits) {
    // Six-bit map values are widened exactly (v × 255 / 63); indices stay as they are.
    Image img = interop::Palette(4, 1, 4);
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Indexed;
    o.cmapSize = 256;
    o.bits = 6;
    std::string path = dir.file("six.tga");
    ASSERT_EQ(interop::Encode(img, path, IFF_TYPE_TARGA, o), 0u);
    Bytes f = testutil::ReadFile(path);
    ASSERT_EQ(f.size(), 18u + 768 + 4);
    const uint8_t* first = img.at(0, 0);
    // Map entries are stored blue first, hence components 2, 1, 0. Adding 31 before dividing by 63
    // rounds to nearest: a sample of 200 is 50 in six bits, and (50 * 255 + 31) / 63 is 202. The
    // check relies on the first pixel's colour being map entry 0.
    EXPECT_EQ(Bytes(f.begin() + 18, f.begin() + 21),
              (Bytes{static_cast<uint8_t>(((first[2] >> 2) * 255 + 31) / 63),
                     static_cast<uint8_t>(((first[1] >> 2) * 255 + 31) / 63),
                     static_cast<uint8_t>(((first[0] >> 2) * 255 + 31) / 63)}));
    auto d = interop::Decode(path, IFF_TYPE_TARGA);
    ASSERT_EQ(d.error, 0u);
    Bytes indices(f.end() - 4, f.end());
    EXPECT_EQ(d.stored[0], indices);
    // Widening the indices by mistake would turn index 1 into 4, which this limit catches.
    EXPECT_LT(*std::max_element(indices.begin(), indices.end()), 4);
}

TEST_F(TgaFile, RefusesRequestsTheFormatCannotStore) {
    struct Case {
        const char* name;
        uint32_t width;
        int16_t hasCmap, grey;
        uint16_t cmapSize, bits;
        int16_t compression;
        CmnErr error;
    };
    // Each row breaks one rule of the writer. The width field has 16 bits, so 70000 would be
    // stored as 4464 if it were not refused.
    const Case cases[] = {
        {"16-entry map", 8, 1, 0, 16, 8, 0, 0x06040001u},
        {"grey with a map", 8, 1, 1, 256, 8, 0, 0x06040001u},
        {"run-length", 8, 0, 0, 0, 8, 2, 0x06040001u},
        {"more than 8 bits", 8, 0, 0, 0, 12, 0, 0x06040001u},
        {"wider than the header holds", 70000, 0, 0, 0, 8, 0, 0x060400C1u},
    };
    CmnReportHook saved = CmnErrSetSink(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IffCB* cb = nullptr;
        std::string path = dir.file("refused.tga");
        IffFileRef ref{path.c_str(), nullptr};
        int16_t found = 0;
        ASSERT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_TARGA, 1, &found), 0u);
        int16_t comp[3] = {c.compression, 1, 0};
        EXPECT_EQ(CmnUnreported(IffWtHd(cb, c.width, 4, 1, 1, c.hasCmap, c.grey, c.cmapSize, c.bits, comp, 0, 0,
                                        nullptr)),
                  c.error);
        // Closing must succeed even though no header was accepted, so a caller can always clean up
        // after a refusal.
        EXPECT_EQ(IffTerm(&cb), 0u);
    }
    CmnErrSetSink(saved);
}

TEST_F(TgaFile, AFileThatCannotBeOpenedClosesCleanly) {
    CmnReportHook saved = CmnErrSetSink(nullptr);
    for (int16_t mode : {IFF_MODE_READ, IFF_MODE_WRITE}) {
        for (int16_t type : {IFF_TYPE_TARGA, IFF_TYPE_SUN}) {
            SCOPED_TRACE(type);
            // The parent directory does not exist, so opening fails for writing as well as for
            // reading.
            std::string path = dir.file("missing/dir/x.img");
            IffCB* cb = nullptr;
            IffFileRef ref{path.c_str(), nullptr};
            int16_t found = 0;
            EXPECT_EQ(CmnUnreported(IffInit(&cb, mode, &ref, type, 0, &found)), 0x00040011u);
            // Closing after a failed open must still work and leave the pointer null. The second
            // format in the loop checks that this holds beyond TARGA.
            EXPECT_EQ(IffTerm(&cb), 0u);
            EXPECT_EQ(cb, nullptr);
        }
    }
    CmnErrSetSink(saved);
}

// A command block ahead of the file is skipped, and every offset counts
// from the byte after it, the run-length walk included.
TEST_F(TgaFile, ReadsTheSameBehindACommandBlock) {
    for (uint8_t type : {2, 10}) {
        SCOPED_TRACE(int(type));
        TgaBuilder b;
        b.type = type;
        b.width = 300;
        b.height = 40;
        b.id = {1, 2, 3};
        // The packet lengths add up to 336, out of step with the 300-pixel rows, so runs cross row
        // ends and the run-length walk has pixels to carry over.
        b.pixels = type == 2 ? PlainPixels(300 * 40, 3) : PacketStream(300 * 40, 3, {128, 3, 77, 128}, 9);
        Bytes plain = b.Build();
        std::string block = "QVMCMD first\nsecond line\nQVMCMDEND\n";
        Bytes wrapped(block.begin(), block.end());
        wrapped.insert(wrapped.end(), plain.begin(), plain.end());
        auto alone = interop::Decode(Write(plain), IFF_TYPE_TARGA);
        // Both files share one path, so the first is fully decoded before this one replaces it.
        // Probing must find the type past the 35 bytes of the block.
        auto behind = interop::Decode(Write(wrapped), IFF_TYPE_PROBE);
        ASSERT_EQ(alone.error, 0u);
        ASSERT_EQ(behind.error, 0u) << std::hex << behind.error;
        EXPECT_EQ(behind.foundType, IFF_TYPE_TARGA);
        EXPECT_EQ(interop::Compare(alone.image, behind.image), "");
    }
}

}  // namespace
