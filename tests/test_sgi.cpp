// SGI driver: peer interop both ways, both byte orders, run-length rows and
// the header rules.
#include <cstring>
#include <functional>

#include "ifdsgi.hpp"
#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using testutil::TempDir;

// Writes a binary PNM: P5 for grey, P6 for colour. A maximum of 65535 makes every sample two
// bytes, high byte first, which is why the low byte is pushed second.
void WritePnm(const Image& img, bool grey, bool sixteen, const std::string& path) {
    std::string head = std::string(grey ? "P5\n" : "P6\n") + std::to_string(img.width) + " " +
                       std::to_string(img.height) + (sixteen ? "\n65535\n" : "\n255\n");
    std::vector<uint8_t> out(head.begin(), head.end());
    for (size_t i = 0; i < img.rgb.size(); ++i) {
        // The picture holds three bytes per pixel even when grey, so only the first of each three
        // is kept. The picture must therefore already have equal red, green and blue.
        if (grey && i % 3) continue;
        out.push_back(img.rgb[i]);
        // A low byte unlike the high one, yet near enough that the peers'
        // scaling to 8 bits (rounded or not) lands on the high byte as ours does.
        const uint8_t high = img.rgb[i];
        // A 16-bit sample is 257 × high + (low - high), so scaling by 1/257 adds (low - high) /
        // 257 to the high byte. That stays from 0 to below one half: high 10 gets low 110, and
        // 2670 / 257 = 10.39; high 128 gets 255, and 33023 / 257 = 128.49.
        if (sixteen) out.push_back(static_cast<uint8_t>(high < 128 ? high + 100 : 255));
    }
    testutil::WriteFile(path, out);
}

// In these commands %i stands for the input file and %o for the output. The sgi: prefix fixes the
// format whatever the file is called, and -alpha off drops a fourth channel so that the result can
// be compared as plain RGB.
const char* const kSgiToPnm = "sgitopnm %i > %o";
const char* const kConvert = "convert sgi:%i -alpha off -depth 8 ppm:%o";
const char* const kGm = "gm convert sgi:%i -depth 8 ppm:%o";

void ExpectPeersAgree(const std::string& file, const Image& ours, const std::vector<const char*>& oracles,
                      const TempDir& dir) {
    std::vector<interop::Peer> peers;
    for (const char* oracle : oracles) peers.push_back({oracle, oracle});
    // PeersSee gives an empty string when the peers agree with our picture; otherwise its text
    // shows up in the failure message.
    EXPECT_EQ(interop::PeersSee(file, ours, peers, dir.path().string()), "");
}

// The picture is a function, so it is made when the test runs and not when the cases are listed.
// The grey flag chooses the source form and is also the grey value our decoder has to report.
struct ReadCase {
    const char* name;
    std::function<Image()> picture;
    bool grey, sixteen;
    const char* maker;
    std::vector<const char*> oracles = {kSgiToPnm, kConvert, kGm};
};

class SgiPeerRead : public ::testing::TestWithParam<ReadCase> {};

// A peer makes the file, and our decoding is compared with what the peers see in that same file,
// not with the source picture. Changes made by the maker's command, such as the added alpha
// channel of magick_rgba, therefore don't count as differences.
TEST_P(SgiPeerRead, MatchesPeerDecode) {
    const ReadCase& c = GetParam();
    REQUIRE_TOOL("pnmtosgi");
    REQUIRE_TOOL("sgitopnm");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    TempDir dir;
    std::string src = dir.file("src.pnm"), file = dir.file("peer.sgi");
    WritePnm(c.picture(), c.grey, c.sixteen, src);
    ASSERT_EQ(interop::RunPeer(c.maker, src, file), 0);
    auto ours = interop::Decode(file, IFF_TYPE_PROBE);
    ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
    ASSERT_EQ(ours.foundType, IFF_TYPE_SGI);
    EXPECT_EQ(ours.grey, c.grey ? 1 : 0);
    ExpectPeersAgree(file, ours.image, c.oracles, dir);
}

// The cases vary who writes the file, run-length or verbatim storage, the number of channels and
// the sample width. The last lambda turns each name into part of the test's name, so names must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Peers, SgiPeerRead,
    ::testing::Values(
        ReadCase{"netpbm_rle_rgb", [] { return interop::Noise(37, 11, 1, 6); }, false, false, "pnmtosgi -rle %i > %o"},
        ReadCase{"netpbm_verbatim_rgb", [] { return interop::Gradient(29, 13); }, false, false,
                 "pnmtosgi -verbatim %i > %o"},
        ReadCase{"netpbm_rle_grey", [] { return interop::GreyRamp(70, 9, 7); }, true, false, "pnmtosgi -rle %i > %o"},
        ReadCase{"netpbm_verbatim_grey", [] { return interop::GreyRamp(15, 6, 256); }, true, false,
                 "pnmtosgi -verbatim %i > %o"},
        ReadCase{"netpbm_rle_16bit", [] { return interop::Noise(31, 7, 2, 4); }, false, true, "pnmtosgi -rle %i > %o"},
        // GraphicsMagick puts a 16-bit grey channel into red alone.
        ReadCase{"netpbm_verbatim_16bit_grey", [] { return interop::GreyRamp(12, 5, 256); }, true, true,
                 "pnmtosgi -verbatim %i > %o", {kSgiToPnm, kConvert}},
        ReadCase{"magick_rle_rgb", [] { return interop::Gradient(40, 10); }, false, false,
                 "convert %i -compress RLE sgi:%o"},
        ReadCase{"magick_verbatim_16bit", [] { return interop::Noise(9, 9, 3); }, false, true,
                 "convert %i -compress None sgi:%o"},
        ReadCase{"magick_rgba", [] { return interop::Noise(11, 4, 9); }, false, false,
                 "convert %i -alpha set -channel A -evaluate set 40% +channel sgi:%o"},
        ReadCase{"gm_rle_grey", [] { return interop::GreyRamp(33, 8, 256); }, true, false,
                 "gm convert %i -compress RLE sgi:%o"}),
    [](const auto& info) { return std::string(info.param.name); });

// Turns the header's multi-byte fields round, from one byte order to the
// other; one-byte verbatim pixels have no byte order.
std::vector<uint8_t> BigEndianHeader(std::vector<uint8_t> bytes) {
    auto swap = [&](size_t at, size_t width) { std::reverse(bytes.begin() + at, bytes.begin() + at + width); };
    // These are the magic, storage with bytes per sample, dimension, and the x, y and z sizes.
    // Storage and bytes per sample are one byte each but are turned as a single word, as
    // SgiFile::Bytes writes them too.
    for (size_t at = 0; at <= 10; at += 2) swap(at, 2);
    // The four-byte fields are the smallest and largest pixel value, the unused word after them,
    // and the colormap field at 104. The image name from 24 up to 104 is text and stays as it is.
    for (size_t at : {12, 16, 20, 104}) swap(at, 4);
    return bytes;
}

struct WriteCase {
    const char* name;
    std::function<Image()> picture;
    interop::WriteOptions::Colour colour;
    uint16_t bits;
};

class SgiPeerWrite : public ::testing::TestWithParam<WriteCase> {};

// The file goes three ways: back through our own decoder, through the peers, and once more through
// our decoder with its header turned round. Each result has to equal the picture that was encoded.
TEST_P(SgiPeerWrite, PeersDecodeOurFile) {
    const WriteCase& c = GetParam();
    REQUIRE_TOOL("sgitopnm");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    TempDir dir;
    std::string file = dir.file("OURS.SGI"), turned = dir.file("turned.sgi");
    Image img = c.picture();
    interop::WriteOptions o;
    o.colour = c.colour;
    o.bits = c.bits;
    ASSERT_EQ(interop::Encode(img, file, IFF_TYPE_SGI, o), 0u);
    auto bytes = testutil::ReadFile(file);
    // Stops the test on a short file, because the lines below index into the header and
    // BigEndianHeader swaps bytes as far as 107.
    ASSERT_GE(bytes.size(), 512u);
    // The standard, big-endian header, as every other reader expects it.
    EXPECT_EQ(bytes[0], 0x01);
    // Together the two bytes are 0x01DA, or 474, the SGI magic; the other byte order would begin
    // with 0xDA.
    EXPECT_EQ(bytes[1], 0xDA);
    auto back = interop::Decode(file, IFF_TYPE_PROBE);
    ASSERT_EQ(back.error, 0u) << std::hex << back.error;
    EXPECT_EQ(back.foundType, IFF_TYPE_SGI);
    EXPECT_EQ(interop::Compare(img, back.image), "");
    ExpectPeersAgree(file, img, {kSgiToPnm, kConvert, kGm}, dir);
    // Files of the little-endian kind we wrote before still read back.
    testutil::WriteFile(turned, BigEndianHeader(bytes));
    // The encoder's header is big-endian, so here the helper yields a little-endian one, in spite
    // of its name.
    auto old = interop::Decode(turned, IFF_TYPE_PROBE);
    ASSERT_EQ(old.error, 0u) << std::hex << old.error;
    EXPECT_EQ(interop::Compare(img, old.image), "");
}

using Colour = interop::WriteOptions::Colour;

INSTANTIATE_TEST_SUITE_P(Peers, SgiPeerWrite,
                         ::testing::Values(WriteCase{"rgb", [] { return interop::Noise(23, 17, 6); }, Colour::Rgb, 8},
                                           WriteCase{"grey", [] { return interop::GreyRamp(30, 8, 256); },
                                                     Colour::Grey, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixture built field by field.
struct SgiFile {
    // Picks the byte order of the header and the tables. The bytes in data are copied as given, so
    // a test with wider samples has to order them itself.
    bool big = true;
    uint8_t storage = 0, bpc = 1;
    // The defaults describe a verbatim picture of one pixel and one channel, so a test sets only
    // what it is about.
    uint16_t dimension = 2, x = 1, y = 1, z = 1;
    // One entry per row and channel, used with storage 1. All starts come before all lengths, four
    // bytes each, so with a single row the pixel data begins at 512 + 4 + 4 = 520, the start the
    // tests below give.
    std::vector<uint32_t> starts, lengths;
    std::vector<uint8_t> data;  // after the header (and tables)

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(512, 0);
        // Writes the low width bytes of v in place: 474 in two bytes is 01 DA when big and DA 01
        // when little. The bytes must already exist.
        auto put = [&](size_t at, uint32_t v, size_t width) {
            for (size_t i = 0; i < width; ++i)
                out[at + i] = static_cast<uint8_t>(v >> (8 * (big ? width - 1 - i : i)));
        };
        put(0, 474, 2);
        put(2, uint32_t{storage} << 8 | bpc, 2);
        put(4, dimension, 2);
        put(6, x, 2);
        put(8, y, 2);
        put(10, z, 2);
        put(16, 255, 4);
        for (const auto* table : {&starts, &lengths})
            for (uint32_t v : *table) {
                // Room is made first because put only overwrites.
                out.resize(out.size() + 4);
                put(out.size() - 4, v, 4);
            }
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

interop::Decoded DecodeFixture(const TempDir& dir, const SgiFile& f) {
    std::string path = dir.file("fx.sgi");
    testutil::WriteFile(path, f.Bytes());
    return interop::Decode(path, IFF_TYPE_SGI);
}

// In a packet byte the low seven bits are a count and the high bit tells literals from repeats.
// 0x83 copies the three bytes 10, 20, 30; 0x02 repeats the next byte, 7, twice; 0x00 ends the row.
// That gives the five pixels of x from seven stored bytes.
TEST(SgiRead, RunLengthPacketsExpand) {
    for (bool big : {true, false}) {
        TempDir dir;
        SgiFile f;
        f.big = big;
        f.storage = 1;
        f.x = 5;
        f.starts = {520};
        f.lengths = {7};
        f.data = {0x83, 10, 20, 30, 0x02, 7, 0x00};
        auto r = DecodeFixture(dir, f);
        ASSERT_EQ(r.error, 0u) << std::hex << r.error;
        EXPECT_EQ(r.stored, (std::vector<std::vector<uint8_t>>{{10, 20, 30, 7, 7}}));
    }
}

TEST(SgiRead, RowsAreStoredFromTheBottomUp) {
    TempDir dir;
    SgiFile f;
    f.y = 100;
    // Each row holds its own place in the file as its pixel value, so the first decoded line must
    // be 99, the last row stored.
    for (int row = 0; row < 100; ++row) f.data.push_back(static_cast<uint8_t>(row));
    auto r = DecodeFixture(dir, f);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.stored[0][0], 99);
    EXPECT_EQ(r.stored[99][0], 0);
}

// A file in the other byte order reads the same: a peer's 16-bit run-length
// file with every multi-byte field and sample turned round.
TEST(SgiRead, LittleEndianFilesReadLikeBigEndianOnes) {
    REQUIRE_TOOL("pnmtosgi");
    TempDir dir;
    std::string src = dir.file("src.pnm"), file = dir.file("big.sgi"), little = dir.file("little.sgi");
    WritePnm(interop::Noise(21, 6, 4, 5), false, true, src);
    ASSERT_EQ(interop::RunPeer("pnmtosgi -rle %i > %o", src, file), 0);
    auto bytes = testutil::ReadFile(file);
    auto turned = BigEndianHeader(bytes);  // the same swap goes both ways
    // Six rows of three channels, with a start and a length for each, make 36 entries or 144
    // bytes, so the packets begin at 656.
    const size_t entries = size_t{6} * 3 * 2;
    for (size_t i = 0; i < entries; ++i) std::reverse(turned.begin() + 512 + 4 * i, turned.begin() + 516 + 4 * i);
    // With 16-bit samples the run-length packets, counts included, are made of two-byte units, so
    // one loop can turn them all. The bound leaves an odd last byte alone.
    for (size_t at = 512 + 4 * entries; at + 1 < turned.size(); at += 2) std::swap(turned[at], turned[at + 1]);
    testutil::WriteFile(little, turned);
    auto a = interop::Decode(file, IFF_TYPE_SGI), b = interop::Decode(little, IFF_TYPE_SGI);
    ASSERT_EQ(a.error, 0u);
    ASSERT_EQ(b.error, 0u) << std::hex << b.error;
    EXPECT_EQ(interop::Compare(a.image, b.image), "");
}

TEST(SgiRead, OneDimensionalImageFailsOnItsFirstRow) {
    TempDir dir;
    SgiFile f;
    f.dimension = 1;
    f.x = 4;
    f.data = {1, 2, 3, 4};
    // The four pixels are all present, so the error comes from the dimension and not from missing
    // data. Type and width are filled in all the same, which shows that the header itself was
    // accepted.
    auto r = DecodeFixture(dir, f);
    EXPECT_EQ(r.foundType, IFF_TYPE_SGI);
    EXPECT_EQ(r.width, 4u);
    EXPECT_EQ(r.error, 0x06040001u);
}

TEST(SgiRead, RawDataDescriptorPointsAtThePixels) {
    TempDir dir;
    SgiFile f;
    f.dimension = 3;
    f.z = 3;
    f.data = {1, 2, 3};
    std::string path = dir.file("raw.sgi");
    testutil::WriteFile(path, f.Bytes());
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_SGI, 0, &found), 0u);
    uint32_t w, h;
    uint16_t ax, ay, size, bits;
    int16_t map, grey, orient, mirrored;
    IffInterlace il{};
    // The starting values would fail the checks below, so those pass only if IffRdHd fills in the
    // descriptor. The offset is 512 because a verbatim file has no tables between header and
    // pixels.
    IfdSgiRawData raw{nullptr, -1, 0};
    ASSERT_EQ(IffRdHd(cb, &w, &h, &ax, &ay, &map, &grey, &size, &bits, &orient, &mirrored, &il, &raw), 0u);
    EXPECT_NE(raw.stream, nullptr);
    EXPECT_EQ(raw.kind, 2);
    EXPECT_EQ(raw.offset, 512u);
    EXPECT_EQ(IffTerm(&cb), 0u);
}

TEST(SgiWrite, FewerBitsAreWidenedExactlyAndTheRangeRecorded) {
    TempDir dir;
    Image img = interop::GreyRamp(4, 1, 16);  // levels 0, 17, 34, 51
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Grey;
    o.bits = 4;
    std::string path = dir.file("G4.SGI");
    ASSERT_EQ(interop::Encode(img, path, IFF_TYPE_SGI, o), 0u);
    auto bytes = testutil::ReadFile(path);
    ASSERT_EQ(bytes.size(), 516u);
    // 4-bit v becomes v × 17: the levels come back as they were.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512, bytes.end()), (std::vector<uint8_t>{0, 17, 34, 51}));
    // In order: magic 0x01DA, storage 0 with one byte per sample, dimension 2, width 4, height 1,
    // one channel, smallest value 0, largest 255. The largest is that of the widened samples, not
    // the 15 of four bits.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20),
              (std::vector<uint8_t>{0x01, 0xDA, 0, 1, 0, 2, 0, 4, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 255}));
    EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[24]), "no name");
}

TEST(SgiWrite, RefusesWhatTheFormCannotStore) {
    TempDir dir;
    interop::WriteOptions o;
    o.compression = IFF_COMP_RLE;
    EXPECT_EQ(interop::Encode(interop::Gradient(3, 3), dir.file("A.SGI"), IFF_TYPE_SGI, o), 0x06040001u);
    // Clears the compression, so the second refusal is due to the indexed colours alone.
    o = {};
    o.colour = interop::WriteOptions::Colour::Indexed;
    EXPECT_EQ(interop::Encode(interop::Palette(3, 3, 4), dir.file("B.SGI"), IFF_TYPE_SGI, o), 0x06040001u);
}

TEST(SgiRead, BadFilesGiveClearErrors) {
    // A valid file, the same one RunLengthPacketsExpand decodes; each case that uses it spoils one
    // table entry.
    auto rle = [] {
        SgiFile f;
        f.storage = 1;
        f.x = 5;
        f.starts = {520};
        f.lengths = {7};
        f.data = {0x83, 10, 20, 30, 0x02, 7, 0x00};
        return f;
    };
    struct Case {
        const char* name;
        std::function<SgiFile()> file;
        CmnErr error;
    };
    // Length 3 covers only 0x83, 10 and 20, so the literal packet lacks its third byte. Start 600
    // lies behind the 527 bytes of the file. 5462 rows of 3 channels need 16386 entries, or 65544
    // bytes in each table.
    const Case cases[] = {
        {"row longer than the row buffer", [&] { auto f = rle(); f.lengths = {23}; return f; }, 0x06040002u},
        {"row length 0xFFFF", [&] { auto f = rle(); f.lengths = {0xFFFF}; return f; }, 0x06040002u},
        {"literal past the row", [&] { auto f = rle(); f.lengths = {3}; return f; }, 0x06040002u},
        // Offsets are 64-bit: a row start past 2 GiB is a place like any other, beyond this file.
        {"row start past 2 GiB", [&] { auto f = rle(); f.starts = {0x80000000u}; return f; }, 0x0808000Au},
        {"tables past their limit", [] { SgiFile f; f.storage = 1; f.y = 5462; f.z = 3; f.dimension = 3; return f; },
         0x06040002u},
        {"row beyond the end", [&] { auto f = rle(); f.starts = {600}; return f; }, 0x0808000Au},
        {"truncated verbatim", [] { SgiFile f; f.x = 4; f.data = {1, 2}; return f; }, 0x0808000Au},
        {"storage 2", [] { SgiFile f; f.storage = 2; f.data = {1}; return f; }, 0x06040001u},
        {"3 bytes per sample", [] { SgiFile f; f.bpc = 3; f.data = {1, 2, 3}; return f; }, 0x06040001u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto r = DecodeFixture(dir, c.file());
        EXPECT_EQ(r.error, c.error) << std::hex << r.error;
    }
}

}  // namespace
