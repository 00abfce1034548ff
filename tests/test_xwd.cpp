// XWD driver: peer interop both ways, the byte and bit orders of other
// servers, and the header and colour-map rules.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using testutil::TempDir;

// Indices of the 32-bit header words, in file order, so word F_X sits at byte 4 * F_X. The enum is
// unscoped so that a name can index Dump::h directly. The order is the layout: moving or inserting
// a name shifts the words after it. The last index is 24, which gives the 25 words and 100 bytes
// used below.
enum W : size_t {
    F_HSIZE, F_VERSION, F_FORMAT, F_DEPTH, F_WIDTH, F_HEIGHT, F_XOFF, F_BYTE_ORDER, F_UNIT, F_BIT_ORDER, F_PAD, F_BPP, F_BPL, F_VISUAL,
    F_RMASK, F_GMASK, F_BMASK, F_BPRGB, F_CMAP_ENTRIES, F_COLOURS, F_WW, F_WH, F_WX, F_WY, F_BORDER
};

// The first byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
// by 24 would not fit a signed int. The other shifts stay within int.
uint32_t Big32(const uint8_t* p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void PutBig32(uint32_t v, uint8_t* p) {
    // The most significant byte goes first: the shifts run 24, 16, 8, 0, so 0x00000107 is stored
    // as 00 00 01 07.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A dump split into its header words, the bytes up to the pixels and the rows.
struct Dump {
    // The words tests edit. They are a second copy of the first 100 bytes of head, and Bytes()
    // lets this copy win, so a change made to those bytes in head is lost.
    std::array<uint32_t, 25> h{};
    std::vector<uint8_t> head;  // header, name and colour entries
    // One element per stored line: height lines for a Z dump, depth times height for an XY pixmap.
    // Changing the height or depth word does not add or drop lines here.
    std::vector<std::vector<uint8_t>> rows;

    // Expects a complete dump: the offsets come straight from the header words and are used as
    // they are. Tests parse peer-written files with it and cut bytes off only after Bytes() has
    // run.
    static Dump Parse(const std::vector<uint8_t>& bytes) {
        Dump d;
        for (size_t i = 0; i < 25; ++i) d.h[i] = Big32(&bytes[4 * i]);
        // The header size word already covers the name, so the pixels start after it plus 12 bytes
        // per colour entry. With a header of 103 bytes and 2 colours they start at 127.
        size_t data = d.h[F_HSIZE] + 12 * d.h[F_COLOURS];
        d.head.assign(bytes.begin(), bytes.begin() + static_cast<long>(data));
        // Format 1 stores a whole set of lines for each bit of depth: a 4-bit picture 2 lines high
        // has 8 stored lines. For other formats the header height is the line count.
        size_t planes = d.h[F_FORMAT] == 1 ? d.h[F_DEPTH] : 1;
        for (size_t y = 0; y < d.h[F_HEIGHT] * planes; ++y) {
            auto at = bytes.begin() + static_cast<long>(data + y * d.h[F_BPL]);
            d.rows.emplace_back(at, at + d.h[F_BPL]);
        }
        return d;
    }
    // Puts the parts back together, with the header words taken from h. Nothing is checked for
    // consistency, which lets tests write headers that contradict their data. Head must hold at
    // least 100 bytes.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out = head;
        for (size_t i = 0; i < 25; ++i) PutBig32(h[i], &out[4 * i]);
        for (const auto& r : rows) {
            size_t start = out.size();
            out.insert(out.end(), r.begin(), r.end());
            // Brings the line to exactly the length the header states: a shorter row is padded
            // with zeros, a longer one is cut. Tests can therefore assign just the pixel bytes,
            // and lowering F_BPL to 3 really shortens 4-byte rows.
            out.resize(start + h[F_BPL]);
        }
        return out;
    }
};

// A colour-mapped or grey dump built from scratch.
Dump MakeDump(uint32_t width, uint32_t height, uint32_t depth, uint32_t bpp, uint32_t visual,
              const std::vector<std::array<uint32_t, 4>>& colours, uint32_t cmapEntries) {
    // The defaults describe a Z dump with high byte and high bit first, 32-bit units and no colour
    // masks. Callers patch h afterwards for other layouts.
    Dump d;
    // Bytes per line is the row's bit count rounded up to whole 32-bit words: 6 pixels of 4 bits
    // are 24 bits, (24 + 31) / 32 = 1 word, so 4 bytes.
    d.h = {0, 7, 2, depth, width, height, 0, 1, 32, 1, 32, bpp, (bpp * width + 31) / 32 * 4, visual, 0, 0, 0, 8,
           cmapEntries, static_cast<uint32_t>(colours.size()), width, height, 0, 0, 0};
    // 100 bytes of words plus the name "fx" and its closing zero. This must match the bytes
    // appended to head below, or the colour entries are looked for in the wrong place.
    d.h[F_HSIZE] = 100 + 3;
    // Placeholder for the header words, which Bytes() fills in from h.
    d.head.assign(100, 0);
    for (char c : std::string("fx")) d.head.push_back(static_cast<uint8_t>(c));
    d.head.push_back(0);
    for (const auto& c : colours) {
        // An entry is the pixel value in 4 bytes, then red, green and blue as 16-bit numbers with
        // the high byte first, then a flag byte and a zero. Zero-filling the array supplies that
        // last byte.
        uint8_t e[12] = {};
        PutBig32(c[0], e);
        for (int k = 0; k < 3; ++k) {
            e[4 + 2 * k] = static_cast<uint8_t>(c[1 + k] >> 8);
            e[5 + 2 * k] = static_cast<uint8_t>(c[1 + k]);
        }
        e[10] = 7;
        d.head.insert(d.head.end(), e, e + 12);
    }
    // A black or index-0 picture of the right size, for callers that don't set pixels. An XY dump
    // needs more lines and has to replace this.
    d.rows.assign(height, std::vector<uint8_t>(d.h[F_BPL], 0));
    return d;
}

void WritePbm(const Image& img, const std::string& path) {
    std::vector<uint8_t> out;
    std::string head = "P4\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n";
    out.assign(head.begin(), head.end());
    for (uint32_t y = 0; y < img.height; ++y) {
        // PBM rows start on a byte boundary, so the width is rounded up: 37 pixels take 5 bytes
        // and the 3 spare bits stay 0.
        std::vector<uint8_t> row((img.width + 7) / 8, 0);
        for (uint32_t x = 0; x < img.width; ++x)
            if (img.at(x, y)[0] < 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    testutil::WriteFile(path, out);
}

void WritePgm(const Image& img, const std::string& path) {
    std::vector<uint8_t> out;
    std::string head = "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    out.assign(head.begin(), head.end());
    // Takes the red sample of each pixel, which stands for all three when the picture is grey. A
    // coloured picture would lose its green and blue here.
    for (size_t i = 0; i < img.rgb.size(); i += 3) out.push_back(img.rgb[i]);
    testutil::WriteFile(path, out);
}

enum class Source { Pbm, Pgm, Ppm };

// The source format steers the peer: pnmtoxwd is given a PBM for the 1-bit dumps, a PGM for the
// 8-bit grey one and a PPM for the mapped and direct-colour ones.
void WriteSource(const Image& img, Source kind, const std::string& path) {
    if (kind == Source::Pbm) WritePbm(img, path);
    else if (kind == Source::Pgm) WritePgm(img, path);
    else interop::WritePpm(img, path);
}

// Peer commands that turn the dump %i into a PNM file %o. The two below ask for 8-bit samples, the
// precision of Image, so that a wider source doesn't yield a 16-bit file.
const char* const kXwdToPnm = "xwdtopnm %i > %o";
const char* const kConvert = "convert xwd:%i -depth 8 ppm:%o";
const char* const kGm = "gm convert xwd:%i -depth 8 ppm:%o";

void ExpectPeersAgree(const std::string& file, const Image& ours, const std::vector<const char*>& oracles,
                      const TempDir& dir) {
    std::vector<interop::Peer> peers;
    // The command text fills both members of the peer.
    for (const char* oracle : oracles) peers.push_back({oracle, oracle});
    // An empty string means agreement; otherwise the text itself appears in the failure message.
    // EXPECT rather than ASSERT lets the calling test go on.
    EXPECT_EQ(interop::PeersSee(file, ours, peers, dir.path().string()), "");
}

// Peer-written dumps read pixel-equal to the peers' own decode.
struct ReadCase {
    const char* name;
    std::function<Image()> picture;
    Source source;
    const char* maker;  // writes the dump %o from %i
    std::vector<const char*> oracles;
};

class XwdPeerRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(XwdPeerRead, MatchesPeerDecode) {
    const ReadCase& c = GetParam();
    REQUIRE_TOOL("pnmtoxwd");
    REQUIRE_TOOL("xwdtopnm");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    TempDir dir;
    std::string src = dir.file("src.pnm"), dump = dir.file("peer.xwd");
    WriteSource(c.picture(), c.source, src);
    ASSERT_EQ(interop::RunPeer(c.maker, src, dump), 0);
    // Decoding with the probe type makes the test cover recognition of the format too, which the
    // foundType check below relies on.
    auto ours = interop::Decode(dump, IFF_TYPE_PROBE);
    ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
    ASSERT_EQ(ours.foundType, IFF_TYPE_XWD);
    // Our decode is compared with the peers' decode of the same dump, not with the source picture,
    // so colour changes made by the maker while writing don't count against us.
    ExpectPeersAgree(dump, ours.image, c.oracles, dir);
}

// xwdtopnm misreads 24-bit-per-pixel dumps (ImageMagick's among them), so
// ImageMagick and GraphicsMagick judge the true-colour ones.
INSTANTIATE_TEST_SUITE_P(
    Peers, XwdPeerRead,
    ::testing::Values(
        ReadCase{"netpbm_1bit", [] { return interop::Palette(37, 9, 2); }, Source::Pbm, "pnmtoxwd %i > %o",
                 {kXwdToPnm, kConvert}},
        ReadCase{"netpbm_8bit_pseudo", [] { return interop::Palette(41, 13, 60); }, Source::Ppm,
                 "pnmtoxwd %i > %o", {kXwdToPnm, kConvert}},
        // ImageMagick and GraphicsMagick refuse pnmtoxwd's 8-bit StaticGray
        // dumps ("improper image header").
        ReadCase{"netpbm_8bit_grey", [] { return interop::GreyRamp(23, 11, 256); }, Source::Pgm,
                 "pnmtoxwd %i > %o", {kXwdToPnm}},
        ReadCase{"netpbm_32bit_direct", [] { return interop::Noise(19, 7, 3); }, Source::Ppm,
                 "pnmtoxwd -directcolor %i > %o", {kConvert, kGm}},
        ReadCase{"magick_24bit", [] { return interop::Gradient(33, 17); }, Source::Ppm, "convert %i xwd:%o",
                 {kConvert, kGm}},
        ReadCase{"magick_8bit_pseudo", [] { return interop::Palette(30, 6, 5); }, Source::Ppm,
                 "convert %i -type palette -colors 5 +dither PNG8:%o.png && convert %o.png xwd:%o",
                 {kXwdToPnm, kConvert}},
        ReadCase{"gm_24bit", [] { return interop::Noise(21, 9, 8); }, Source::Ppm, "gm convert %i xwd:%o",
                 {kConvert, kGm}},
        ReadCase{"gm_8bit_pseudo", [] { return interop::Palette(27, 8, 16); }, Source::Ppm,
                 "gm convert %i -colors 16 xwd:%o", {kXwdToPnm, kConvert, kGm}}),
    [](const auto& info) { return std::string(info.param.name); });

// Mirrors the bits inside each byte and leaves the byte order alone: 0x0D (00001101) becomes 0xB0
// (10110000).
void ReverseBits(std::vector<uint8_t>& row) {
    for (auto& b : row) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
        b = r;
    }
}

void ReverseGroups(std::vector<uint8_t>& row, size_t group, size_t used) {
    // Reverses whole groups within the first used bytes. Bytes after the last whole group keep
    // their place, so row padding isn't pulled into a pixel. A group of 1 changes nothing.
    for (size_t i = 0; i + group <= used; i += group) std::reverse(row.begin() + i, row.begin() + i + group);
}

// Peer files rewritten as servers of other byte and bit orders store them;
// ImageMagick and GraphicsMagick read them through Xlib's rules.
struct OrderCase {
    const char* name;
    std::function<Image()> picture;
    Source source;
    const char* maker;
    std::function<void(Dump&)> reorder;
};

// Builds an edit for a 1-bit dump stored with high byte and high bit first. The settings are
// captured by value because the function runs long after this call has returned. Take a 32-bit
// unit 80 00 00 00, its first pixel set: orders (0, 1) give 00 00 00 80, (1, 0) give 00 00 00 01
// and (0, 0) give 01 00 00 00.
std::function<void(Dump&)> BitmapOrder(uint32_t byteOrder, uint32_t bitOrder, uint32_t unit) {
    return [=](Dump& d) {
        uint32_t bpl = (d.h[F_BPL] + 3) / 4 * 4;
        for (auto& r : d.rows) {
            // Padding comes before any swap: the last unit must be whole, or its bytes would not
            // be reversed. A 45-pixel line needs 6 bytes and grows to 8.
            r.resize(bpl, 0);
            if (bitOrder == 0) ReverseBits(r);
            // Bytes are swapped when the two orders differ. When they agree, pixels already run
            // through the bytes in sequence, so the unit size has no effect on the data.
            if (byteOrder != bitOrder) ReverseGroups(r, unit / 8, r.size());
        }
        d.h[F_BYTE_ORDER] = byteOrder;
        d.h[F_BIT_ORDER] = bitOrder;
        d.h[F_UNIT] = unit;
        d.h[F_PAD] = 32;
        d.h[F_BPL] = bpl;
    };
}

// Builds an edit for pixels of whole bytes stored high byte first. The bit order goes into the
// header alone, since it has no bearing on such pixels; the cases pass both values to show that.
std::function<void(Dump&)> LsbPixels(uint32_t bitOrder) {
    return [=](Dump& d) {
        size_t bytes = d.h[F_BPP] / 8;
        // The limit is the pixel bytes of the row, so padding stays put. With 24 bits per pixel,
        // 12 34 56 becomes 56 34 12.
        for (auto& r : d.rows) ReverseGroups(r, bytes, bytes * d.h[F_WIDTH]);
        d.h[F_BYTE_ORDER] = 0;
        d.h[F_BIT_ORDER] = bitOrder;
    };
}

class XwdByteOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(XwdByteOrder, ReadsLikeTheOriginal) {
    const OrderCase& c = GetParam();
    REQUIRE_TOOL("pnmtoxwd");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    TempDir dir;
    std::string src = dir.file("src.pnm"), dump = dir.file("orig.xwd"), moved = dir.file("moved.xwd");
    WriteSource(c.picture(), c.source, src);
    ASSERT_EQ(interop::RunPeer(c.maker, src, dump), 0);
    // The edit works on the peer's real dump, so the name, colour entries and remaining header
    // words stay as the peer wrote them.
    Dump d = Dump::Parse(testutil::ReadFile(dump));
    c.reorder(d);
    testutil::WriteFile(moved, d.Bytes());
    auto original = interop::Decode(dump, IFF_TYPE_XWD);
    auto ours = interop::Decode(moved, IFF_TYPE_XWD);
    ASSERT_EQ(original.error, 0u);
    ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
    // The rearranged dump must show the same picture as the peer's own, which ties the two layouts
    // together. The peers then read the rearranged file, which also checks that the edit itself
    // produced a valid dump.
    EXPECT_EQ(interop::Compare(original.image, ours.image), "");
    ExpectPeersAgree(moved, ours.image, {kConvert, kGm}, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, XwdByteOrder,
    ::testing::Values(
        // Pixels of a bitmap unit in reverse: the bytes of each unit are reversed first.
        OrderCase{"bitmap_lsb_bytes_msb_bits_32", [] { return interop::Palette(45, 5, 2); }, Source::Pbm,
                  "pnmtoxwd %i > %o", BitmapOrder(0, 1, 32)},
        OrderCase{"bitmap_lsb_bytes_msb_bits_16", [] { return interop::Palette(45, 5, 2); }, Source::Pbm,
                  "pnmtoxwd %i > %o", BitmapOrder(0, 1, 16)},
        OrderCase{"bitmap_msb_bytes_lsb_bits_32", [] { return interop::Palette(45, 5, 2); }, Source::Pbm,
                  "pnmtoxwd %i > %o", BitmapOrder(1, 0, 32)},
        // A PC server's bitmap: the first pixel is the low bit of the first byte.
        OrderCase{"bitmap_lsb_bytes_lsb_bits_32", [] { return interop::Palette(45, 5, 2); }, Source::Pbm,
                  "pnmtoxwd %i > %o", BitmapOrder(0, 0, 32)},
        OrderCase{"truecolour_24_lsb", [] { return interop::Gradient(29, 6); }, Source::Ppm, "convert %i xwd:%o",
                  LsbPixels(1)},
        OrderCase{"directcolour_32_lsb", [] { return interop::Noise(17, 5, 4); }, Source::Ppm,
                  "pnmtoxwd -directcolor %i > %o", LsbPixels(0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Our dumps decode pixel-equal through the peers.
struct WriteCase {
    const char* name;
    std::function<Image()> picture;
    interop::WriteOptions options;
    std::function<Image(Image)> expect;  // what the file should show
    std::vector<const char*> oracles;
};

// Sets the colour form and sample width and leaves the other options at their defaults.
// RefusesWhatTheFormCannotStore adds a compression on top.
interop::WriteOptions Opts(interop::WriteOptions::Colour colour, uint16_t bits = 8) {
    interop::WriteOptions o;
    o.colour = colour;
    o.bits = bits;
    return o;
}

Image Same(Image img) { return img; }
// 16 levels per channel, as exact widening of 4-bit samples gives them
// (v × 17): written with 4 bits, they come back as they were.
Image Levels4(Image img) {
    // 0xAB has the high half 10, and 10 * 17 = 170 = 0xAA. Applying it twice changes nothing, so
    // one case can use it both to make the picture and to state the expected result.
    for (auto& v : img.rgb) v = static_cast<uint8_t>((v >> 4) * 17);
    return img;
}

class XwdPeerWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(XwdPeerWrite, PeersDecodeOurFile) {
    const WriteCase& c = GetParam();
    REQUIRE_TOOL("xwdtopnm");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    TempDir dir;
    std::string file = dir.file("OURS.XWD");
    Image img = c.picture();
    ASSERT_EQ(interop::Encode(img, file, IFF_TYPE_XWD, c.options), 0u);
    // The expectation is computed from the picture, not from our own decode, so an error made
    // alike in writing and reading still shows up against it.
    Image expected = c.expect(img);
    auto back = interop::Decode(file, IFF_TYPE_PROBE);
    ASSERT_EQ(back.error, 0u) << std::hex << back.error;
    EXPECT_EQ(back.foundType, IFF_TYPE_XWD);
    EXPECT_EQ(interop::Compare(expected, back.image), "");
    // Peers are held to the expected picture, independently of what our reader returned.
    ExpectPeersAgree(file, expected, c.oracles, dir);
}

using Colour = interop::WriteOptions::Colour;

// xwdtopnm misreads our 24-bit-per-pixel rows and ignores the colour map of
// a 1-bit dump (it shows pixel value 1 as black), so it judges only the
// 8-bit mapped forms.
INSTANTIATE_TEST_SUITE_P(
    Peers, XwdPeerWrite,
    ::testing::Values(
        WriteCase{"bitmap_2_colours", [] { return interop::Palette(35, 7, 2); }, Opts(Colour::Indexed), Same,
                  {kConvert, kGm}},
        WriteCase{"pseudo_200_colours", [] { return interop::Noise(40, 10, 5, 5); }, Opts(Colour::Indexed), Same,
                  {kXwdToPnm, kConvert, kGm}},
        WriteCase{"truecolour", [] { return interop::Gradient(31, 9); }, Opts(Colour::Rgb), Same, {kConvert, kGm}},
        WriteCase{"truecolour_4_bits", [] { return Levels4(interop::Noise(13, 4, 2)); }, Opts(Colour::Rgb, 4),
                  Levels4, {kConvert, kGm}},
        WriteCase{"grey_levels", [] { return interop::GreyRamp(26, 5, 256); }, Opts(Colour::Grey),
                  Same, {kXwdToPnm, kConvert, kGm}},
        WriteCase{"grey_16_levels", [] { return interop::GreyRamp(9, 5, 16); }, Opts(Colour::Grey, 4), Same,
                  {kXwdToPnm, kConvert, kGm}}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> EncodeAndRead(const Image& img, const std::string& path, const interop::WriteOptions& o) {
    // A failed encode is recorded but doesn't stop the helper, because ASSERT can't be used in a
    // function that returns a value.
    EXPECT_EQ(interop::Encode(img, path, IFF_TYPE_XWD, o), 0u);
    return testutil::ReadFile(path);
}

TEST(XwdWrite, HeaderCarriesBaseNameAndFormLayout) {
    TempDir dir;
    auto bytes = EncodeAndRead(interop::Palette(10, 3, 200), dir.file("SUNSET.XWD"), Opts(Colour::Indexed));
    // Guards the reads below, which index into the header and name without further checks.
    ASSERT_GT(bytes.size(), 107u);
    // 100 bytes of words, the six letters of SUNSET and the closing zero. The extension is not
    // part of the stored name.
    EXPECT_EQ(Big32(&bytes[0]), 107u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[100]), "SUNSET");
    EXPECT_EQ(Big32(&bytes[4 * F_DEPTH]), 8u);
    EXPECT_EQ(Big32(&bytes[4 * F_VISUAL]), 3u);
    // Ten 1-byte pixels, padded to a multiple of 4.
    EXPECT_EQ(Big32(&bytes[4 * F_BPL]), 12u);

    bytes = EncodeAndRead(interop::Gradient(10, 3), dir.file("RGB.XWD"), Opts(Colour::Rgb));
    // Ten 3-byte pixels are 30 bytes, padded to 32.
    EXPECT_EQ(Big32(&bytes[4 * F_BPL]), 32u);
    EXPECT_EQ(Big32(&bytes[4 * F_VISUAL]), 4u);
    EXPECT_EQ(Big32(&bytes[4 * F_RMASK]), 0xFF0000u);
    // The name RGB and its zero take 4 bytes, and true colour writes no colour entries, so three
    // lines of 32 bytes follow at once.
    EXPECT_EQ(bytes.size(), 100u + 4 + 32 * 3);
    EXPECT_EQ(bytes[104 + 30], 0);  // row padding
}

// The two entries of a 1-bit map are written black and white, the brighter
// one white, whatever colours they had.
TEST(XwdWrite, TwoEntryMapBecomesBlackAndWhite) {
    struct Case {
        std::array<uint8_t, 3> first, second;
        uint16_t white;  // entry written white
    };
    // The third case settles how brightness is measured: the plain sums are 200 and 260, so the
    // second entry wins, while a luminance weighting (about 60 against 34) would pick the first.
    for (const Case& c : {Case{{255, 255, 255}, {0, 0, 0}, 0}, Case{{0, 0, 0}, {255, 255, 255}, 1},
                          Case{{200, 0, 0}, {0, 10, 250}, 1}, Case{{90, 90, 90}, {10, 10, 10}, 0}}) {
        TempDir dir;
        Image img;
        img.width = 2;
        // Two pixels in one row, where the first colour is expected to become entry 0 and the
        // second entry 1.
        img.height = 1;
        img.rgb = {c.first[0], c.first[1], c.first[2], c.second[0], c.second[1], c.second[2]};
        auto bytes = EncodeAndRead(img, dir.file("BW.XWD"), Opts(Colour::Indexed));
        ASSERT_EQ(Big32(&bytes[4 * F_DEPTH]), 1u);
        ASSERT_EQ(Big32(&bytes[4 * F_COLOURS]), 2u);
        const size_t map = Big32(&bytes[0]);
        for (size_t e = 0; e < 2; ++e) {
            const uint8_t* entry = &bytes[map + 12 * e];
            EXPECT_EQ(Big32(entry), e);
            const uint8_t level = e == c.white ? 0xFF : 0x00;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(entry[4 + 2 * k], level) << "entry " << e;
            EXPECT_EQ(entry[10], 7);
        }
        // The pixels keep their indices: pixel 1 is entry 1.
        EXPECT_EQ(bytes[map + 24], 0x40);
    }
}

TEST(XwdWrite, RefusesWhatTheFormCannotStore) {
    TempDir dir;
    Image img = interop::Gradient(4, 4);
    auto o = Opts(Colour::Rgb);
    o.compression = IFF_COMP_RLE;
    EXPECT_EQ(interop::Encode(img, dir.file("A.XWD"), IFF_TYPE_XWD, o), 0x06040001u);
    // The options are built afresh, so the compression set above is gone and the 12-bit samples
    // are the sole reason for this refusal.
    o = Opts(Colour::Rgb, 12);
    EXPECT_EQ(interop::Encode(img, dir.file("B.XWD"), IFF_TYPE_XWD, o), 0x06040001u);
}

Image DecodeBytes(const TempDir& dir, const Dump& d, interop::Decoded* out = nullptr) {
    // The file name is fixed: callers pass dir.file("fx.xwd") to the peers afterwards, and a
    // second call with the same directory replaces the file.
    std::string path = dir.file("fx.xwd");
    testutil::WriteFile(path, d.Bytes());
    auto r = interop::Decode(path, IFF_TYPE_XWD);
    EXPECT_EQ(r.error, 0u) << std::hex << r.error;
    if (out) *out = r;
    return r.image;
}

TEST(XwdRead, ColourEntriesFindTheirSlots) {
    TempDir dir;
    // 256 map entries, 200 colour entries; entry 5 claims pixel value 300.
    std::vector<std::array<uint32_t, 4>> colours;
    // The colours identify the entry: the high byte of red is i and that of blue is 255 - i, so
    // entry 199 reads as 199, 0x12, 56.
    for (uint32_t i = 0; i < 200; ++i) colours.push_back({i, i << 8, 0x1200, 0xFFFF - (i << 8)});
    // A pixel value beyond the 256-entry map can't name a slot. The expected result shows that the
    // entry then fills the slot of its own position, 5.
    colours[5][0] = 300;
    Dump d = MakeDump(4, 1, 8, 8, 3, colours, 256);
    d.rows[0] = {5, 199, 200, 255};
    interop::Decoded r;
    Image img = DecodeBytes(dir, d, &r);
    // The map size follows the header's map entries, not the 200 colours present. Slots 200 and
    // 255 have no entry and come out black.
    ASSERT_EQ(r.cmapSize, 256);
    const std::vector<uint8_t> want = {5, 0x12, 250, 199, 0x12, 56, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(img.rgb, want);
}

// Sub-byte pixels take their order within a byte from the byte order.
// ImageMagick and GraphicsMagick refuse 2-bit pixmaps ("invalid colormap
// index"), so xwdtopnm alone judges those.
TEST(XwdRead, PackedPixelsFollowTheByteOrder) {
    REQUIRE_TOOL("xwdtopnm");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    struct Case {
        uint32_t bpp, byteOrder;
        std::vector<uint8_t> row;
        std::vector<const char*> oracles;
    };
    // The same six indices for all four cases. As 2-bit pixels, 0 1 2 3 is 00 01 10 11 = 0x1B high
    // bits first and 11 10 01 00 = 0xE4 low bits first; the 4-bit forms just swap the digits of
    // each byte.
    const std::vector<uint8_t> want = {0, 1, 2, 3, 1, 3};
    for (const Case& c : {Case{4, 1, {0x01, 0x23, 0x13}, {kXwdToPnm, kConvert, kGm}},
                          Case{4, 0, {0x10, 0x32, 0x31}, {kXwdToPnm, kConvert, kGm}},
                          Case{2, 1, {0x1B, 0x70}, {kXwdToPnm}}, Case{2, 0, {0xE4, 0x0D}, {kXwdToPnm}}}) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bits, byte order " + std::to_string(c.byteOrder));
        TempDir dir;
        std::vector<std::array<uint32_t, 4>> colours;
        for (uint32_t i = 0; i < 4; ++i) colours.push_back({i, i * 0x5555, 0xFFFF - i * 0x5555, 0x8080});
        Dump d = MakeDump(6, 1, c.bpp, c.bpp, 3, colours, 1u << c.bpp);
        d.h[F_BYTE_ORDER] = c.byteOrder;
        d.h[F_BIT_ORDER] = c.byteOrder;
        // Three or two bytes of pixels; Bytes() pads the line to the 4 bytes in the header.
        d.rows[0].assign(c.row.begin(), c.row.end());
        interop::Decoded r;
        DecodeBytes(dir, d, &r);
        ASSERT_EQ(r.stored.size(), 1u);
        // The stored indices are compared rather than colours, so a wrong pixel order can't be
        // hidden by the map.
        EXPECT_EQ(r.stored[0], want);
        ExpectPeersAgree(dir.file("fx.xwd"), r.image, c.oracles, dir);
    }
}

// xwdtopnm cannot read XY pixmaps deeper than 1 bit, GraphicsMagick none.
TEST(XwdRead, XyPixmapPlanesBuildThePixels) {
    REQUIRE_TOOL("convert");
    TempDir dir;
    std::vector<std::array<uint32_t, 4>> colours;
    for (uint32_t i = 0; i < 8; ++i) colours.push_back({i, i * 0x2020, 0x1010 * i, 0xE0E0 - i * 0x2020});
    Dump d = MakeDump(10, 2, 4, 1, 3, colours, 16);
    d.h[F_FORMAT] = 1;
    d.h[F_BPL] = 4;
    std::vector<std::vector<uint8_t>> pixels = {{0, 1, 2, 3, 4, 5, 6, 7, 7, 1}, {7, 6, 5, 4, 3, 2, 1, 0, 2, 4}};
    // MakeDump laid out one line per picture row; four planes of two rows need eight.
    d.rows.assign(8, std::vector<uint8_t>(4, 0));
    for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 10; ++x)
                if ((pixels[y][x] >> (3 - p)) & 1) d.rows[p * 2 + y][x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    interop::Decoded r;
    DecodeBytes(dir, d, &r);
    EXPECT_EQ(r.stored, pixels);
    ExpectPeersAgree(dir.file("fx.xwd"), r.image, {kConvert}, dir);
}

// Screens of every depth and default visual class an X server offers
// (Xvfb, dumped by xwd; tests/fixtures/xwd/make.sh). The XY dump of a screen
// reads like its Z dump, and the Z dump like the peers that read it, at
// the precision they agree on: they truncate narrow components where we
// round, so those are compared in their top bits. No peer reads XY dumps of
// true colour.
TEST(XwdRead, ScreensOfEveryDepthAndVisualClass) {
    // xwdtopnm keeps the ten bits of a 30-bit screen; their top eight are ours.
    const char* const kXwdToPnmTenBits = "xwdtopnm %i | pamdepth 65535 > %o";
    struct Case {
        const char* screen;
        std::vector<const char*> oracles;
        int bits;  // compared in the top bits
    };
    const Case cases[] = {
        {"depth8-staticgray", {kXwdToPnm}, 8},
        {"depth8-grayscale", {kXwdToPnm}, 8},
        {"depth8-staticcolor", {kXwdToPnm}, 8},
        {"depth8-pseudocolor", {kXwdToPnm, kConvert, kGm}, 8},
        {"depth8-truecolor", {kXwdToPnm}, 2},
        {"depth8-directcolor", {kXwdToPnm}, 8},
        {"depth15-truecolor", {kConvert, kGm}, 5},
        {"depth15-directcolor", {kConvert, kGm}, 8},
        {"depth16-truecolor", {kConvert, kGm}, 5},
        {"depth16-directcolor", {kConvert, kGm}, 8},
        {"depth24-truecolor", {kXwdToPnm, kConvert, kGm}, 8},
        {"depth24-directcolor", {kConvert, kGm}, 8},
        {"depth30-truecolor", {kXwdToPnmTenBits}, 8},
        {"depth30-directcolor", {kConvert, kGm}, 8},
    };
    for (const char* t : {"xwdtopnm", "pamdepth", "convert", "gm"}) REQUIRE_TOOL(t);
    // Drops the low bits in which rounding and truncation differ. At 5 bits, our 132 and a peer's
    // 131 both become 16; at 8 bits the samples are unchanged.
    auto topBits = [](Image img, int bits) {
        for (auto& v : img.rgb) v = static_cast<uint8_t>(v >> (8 - bits));
        return img;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        TempDir dir;
        const std::string base = std::string(MORPH_SOURCE_DIR) + "/tests/fixtures/xwd/" + c.screen;
        auto z = interop::Decode(base + ".xwd", IFF_TYPE_PROBE);
        auto xy = interop::Decode(base + "-xy.xwd", IFF_TYPE_PROBE);
        ASSERT_EQ(z.error, 0u) << std::hex << z.error;
        ASSERT_EQ(xy.error, 0u) << std::hex << xy.error;
        EXPECT_EQ(z.foundType, IFF_TYPE_XWD);
        // Both sides are our own decode, so full precision is required here, unlike in the peer
        // comparison below.
        EXPECT_EQ(interop::Compare(z.image, xy.image), "");
        for (const char* oracle : c.oracles) {
            auto theirs = interop::PeerDecode(oracle, base + ".xwd", dir.file("peer.pnm"));
            // A peer that delivers no picture ends the test before its result is dereferenced.
            ASSERT_TRUE(theirs) << oracle;
            EXPECT_EQ(interop::Compare(topBits(*theirs, c.bits), topBits(z.image, c.bits)), "") << oracle;
        }
    }
}

// Each pixel is two bytes, high byte first as MakeDump sets it, so the width is half the byte
// count. The masks give red 5 bits, green 6 and blue 5, and there are no colour entries.
Dump Rgb565(std::vector<uint8_t> row) {
    Dump d = MakeDump(static_cast<uint32_t>(row.size() / 2), 1, 16, 16, 4, {}, 0);
    d.h[F_RMASK] = 0xF800;
    d.h[F_GMASK] = 0x07E0;
    d.h[F_BMASK] = 0x001F;
    d.h[F_BPRGB] = 6;
    d.rows[0] = row;
    return d;
}

// Narrow components are widened to the full 8 bits: full scale stays full.
// ImageMagick truncates in-between values (16 of 31 gives 131) where we
// round (132), so it judges the extremes only.
TEST(XwdRead, NarrowMasksAreScaledToEightBits) {
    REQUIRE_TOOL("convert");
    TempDir dir;
    Image img = DecodeBytes(dir, Rgb565({0xFF, 0xFF, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F}));
    EXPECT_EQ(img.rgb, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
    // This has to come before the next DecodeBytes, which overwrites fx.xwd with the in-between
    // value the peer would round differently.
    ExpectPeersAgree(dir.file("fx.xwd"), img, {kConvert}, dir);
    // 0x8410 splits into 16, 32 and 16. 16 * 255 / 31 = 131.6 rounds to 132, and 32 * 255 / 63 =
    // 129.5 rounds to 130.
    img = DecodeBytes(dir, Rgb565({0x84, 0x10}));
    EXPECT_EQ(img.rgb, (std::vector<uint8_t>{132, 130, 132}));
}

// Without colour entries a colour-mapped dump delivers its values as grey.
TEST(XwdRead, MaplessStaticGrayIsGrey) {
    TempDir dir;
    Dump d = MakeDump(4, 1, 4, 8, 0, {}, 0);
    d.rows[0] = {0, 5, 10, 15};
    interop::Decoded r;
    Image img = DecodeBytes(dir, d, &r);
    EXPECT_EQ(r.grey, 1);
    // The precision comes from the depth, 4, not from the 8 bits each pixel occupies, and the
    // stored values stay unscaled.
    EXPECT_EQ(r.bits, 4);
    EXPECT_EQ(r.stored[0], (std::vector<uint8_t>{0, 5, 10, 15}));
}

TEST(XwdRead, BadDumpsGiveClearErrors) {
    // A valid base that each case spoils: 103 bytes of header and name, 24 of colour entries and
    // two lines of 4 pixels, 135 bytes in all.
    auto pseudo = [] {
        return MakeDump(4, 2, 8, 8, 3, {{0, 0, 0, 0}, {1, 0xFFFF, 0xFFFF, 0xFFFF}}, 2);
    };
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
        CmnErr error;
    };
    // The cut at 120 bytes falls inside the second colour entry (115 to 126), while dropping 2
    // bytes cuts the last line. The wide dump needs 2501 * 4 = 10004 bytes per line.
    const Case cases[] = {
        {"version 6", [&] { Dump d = pseudo(); d.h[F_VERSION] = 6; return d.Bytes(); }, 0x06040001u},
        {"depth 12", [&] { Dump d = pseudo(); d.h[F_DEPTH] = 12; d.h[F_BPP] = 16; return d.Bytes(); }, 0x06040001u},
        {"more entries than the map", [&] { Dump d = pseudo(); d.h[F_CMAP_ENTRIES] = 1; return d.Bytes(); },
         0x06040001u},
        {"row beyond the line buffer",
         [] { Dump d = MakeDump(2501, 1, 24, 32, 4, {}, 0); d.h[F_RMASK] = 0xFF0000; d.h[F_GMASK] = 0xFF00;
              // All three masks are set here so that the width, not absent masks, is what gets the
              // dump refused.
              d.h[F_BMASK] = 0xFF; return d.Bytes(); }, 0x06040001u},
        {"lines shorter than the pixels", [&] { Dump d = pseudo(); d.h[F_BPL] = 3; return d.Bytes(); },
         0x06040001u},
        {"true colour without masks", [] { return MakeDump(2, 1, 24, 24, 4, {}, 0).Bytes(); }, 0x06040001u},
        {"truncated rows", [&] { auto b = pseudo().Bytes(); b.resize(b.size() - 2); return b; }, 0x0808000Au},
        {"truncated colour entries", [&] { auto b = pseudo().Bytes(); b.resize(120); return b; }, 0x0808000Au},
        {"xy bitmap rows", [&] { Dump d = pseudo(); d.h[F_FORMAT] = 0; d.h[F_DEPTH] = 1; return d.Bytes(); },
         0x06040002u},
        {"shorter than a header", [] { return std::vector<uint8_t>(60, 0); }, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("bad.xwd");
        testutil::WriteFile(path, c.bytes());
        auto r = interop::Decode(path, IFF_TYPE_XWD);
        EXPECT_EQ(r.error, c.error) << std::hex << r.error;
        // Data too short for a header is no decode error: the file simply isn't recognised, even
        // though the caller asked for this type.
        if (!c.error) {
            EXPECT_EQ(r.foundType, 0) << "not an XWD file";
        }
    }
}

}  // namespace
