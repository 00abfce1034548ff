// Starbase bitmap driver: files built byte by byte, read back through the
// library, and what the driver writes, checked byte by byte and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "interop.hpp"
#include "memimage.hpp"
#include "testutil.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using memimage::Mem;
using memimage::ReadImage;

// Stores a big-endian 32-bit word over bytes that must already exist. The detour through unsigned
// makes the shifts well defined for negative values: -1 becomes FF FF FF FF.
void PutWord(Bytes& b, size_t at, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (24 - 8 * i));
}

// The inverse of PutWord, used to check header words of written files; a word with its top bit set
// comes back negative.
int32_t GetWord(const Bytes& b, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u = (u << 8) | b[at + i];
    return static_cast<int32_t>(u);
}

Bytes FloatBytes(float f) {
    // Copying the bits with memcpy is the defined way to see a float as an integer. The bytes then
    // go out most significant first, so 1.0 becomes 3F 80 00 00.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
}

// The header keys of a Starbase file; bm_loc, end_loc and csize follow the
// map and the data unless set.
struct StarbFixture {
    // A negative value means that Build works the offset out. This leaves no way to store a
    // negative offset, but 255 or 304 can still be forced.
    int32_t bmLoc = -1, endLoc = -1;
    // Optional rather than negative when unset, because a test needs to store a csize of -5.
    std::optional<int32_t> csize;
    int32_t xStart = 0, yStart = 0, xLen = 0, yLen = 0;
    // The defaults describe one bank of 8-bit indices. In these tests bmMode -1 means banks of
    // bytes, 0 a single plane packed one bit per pixel, and -2 a separate bit plane for each bit
    // of depth.
    int32_t bmMode = -1, depth = 8, pixelAlign = 8, numBanks = 1, planeMask = 255, cmapMode = 4, backIndex = 0;
    std::vector<float> cmap;  // red, green, blue per entry
    Bytes data;

    Bytes Build() const {
        Bytes out(256, 0);
        // Eleven bytes are the ten letters and the string's closing zero, which is part of the
        // magic.
        std::memcpy(out.data(), "Bitmapfile", 11);
        int32_t entries = csize ? *csize : static_cast<int32_t>(cmap.size() / 3);
        // The map follows the 256-byte header with four bytes per value, so four entries put the
        // data at 256 + 4 × 12 = 304.
        int32_t loc = bmLoc >= 0 ? bmLoc : 256 + 4 * static_cast<int32_t>(cmap.size());
        PutWord(out, 16, 1);
        PutWord(out, 36, loc);
        PutWord(out, 40, endLoc >= 0 ? endLoc : loc + static_cast<int32_t>(data.size()));
        PutWord(out, 44, xStart);
        PutWord(out, 48, yStart);
        PutWord(out, 52, xLen);
        PutWord(out, 56, yLen);
        PutWord(out, 60, bmMode);
        PutWord(out, 64, depth);
        PutWord(out, 68, pixelAlign);
        PutWord(out, 72, numBanks);
        PutWord(out, 76, planeMask);
        PutWord(out, 80, cmapMode);
        PutWord(out, 84, entries);
        PutWord(out, 88, backIndex);
        for (float f : cmap) {
            Bytes b = FloatBytes(f);
            out.insert(out.end(), b.begin(), b.end());
        }
        // Pads with zeros when bmLoc lies beyond the map. The maximum keeps a smaller bmLoc, such
        // as 255, from cutting off header or map; the data then simply follows the map.
        out.resize(std::max<size_t>(out.size(), static_cast<size_t>(loc)), 0);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// A 4 x 2 byte bank with a 4-entry map.
StarbFixture OneBank() {
    // A valid file for the tests to start from: each one changes a field or two, so a failure can
    // be traced to that change.
    StarbFixture f;
    f.xLen = 4;
    f.yLen = 2;
    f.cmap = {0, 0, 0, 1, 1, 1, 0.5f, 0.25f, 1, 1, 0, 0};
    f.data = {0, 1, 2, 3, 3, 2, 1, 0};
    return f;
}

TEST(StarbRead, RecognisesTheMagicWithItsZero) {
    Bytes good = OneBank().Build();
    EXPECT_EQ(ReadImage(good, IFF_TYPE_STARBASE).found, IFF_TYPE_STARBASE);
    EXPECT_EQ(ReadImage(good, IFF_TYPE_PROBE).found, IFF_TYPE_STARBASE);
    Bytes noZero = good;
    // Index 10 is the byte right after the ten letters. A file that isn't recognised is no error:
    // the type found is 0 and the error stays 0.
    noZero[10] = 'x';
    memimage::Read r = ReadImage(noZero, IFF_TYPE_STARBASE);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.found, 0);
}

TEST(StarbRead, OneBankWithItsColourMap) {
    memimage::Read r = ReadImage(OneBank().Build(), IFF_TYPE_STARBASE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.width, 4u);
    EXPECT_EQ(r.height, 2u);
    EXPECT_EQ(r.aspectX, 1);
    EXPECT_EQ(r.aspectY, 1);
    EXPECT_EQ(r.hasCmap, 1);
    EXPECT_EQ(r.cmapSize, 4);
    EXPECT_EQ(r.bits, 8);
    // 0.5, 0.25, 1.0 read as 127, 63, 255.
    EXPECT_EQ(r.cmap, (Bytes{0, 0, 0, 255, 255, 255, 127, 63, 255, 255, 0, 0}));
    EXPECT_EQ(r.lines, (std::vector<Bytes>{{0, 1, 2, 3}, {3, 2, 1, 0}}));
}

TEST(StarbRead, MapValuesOutsideTheirRangeAreClamped) {
    StarbFixture f = OneBank();
    // Negative values and NaN become 0, and values above 1, infinity included, become 255. Between
    // the limits the product is cut off, not rounded: 0.999 × 255 = 254.7 gives 254.
    f.cmap = {-0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f, std::numeric_limits<float>::infinity(), 0.999f,
              1e-9f};
    // Two entries match the six floats above. The pixel data still holds indices 2 and 3, and the
    // read succeeds, so indices are not checked against the size of the map.
    f.csize = 2;
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.cmap, (Bytes{0, 0, 255, 255, 254, 0}));
}

TEST(StarbRead, PrecisionFromThePlaneMask) {
    struct Case {
        int32_t mask;
        uint16_t bits;
        Bytes map;  // the fixture's map at that precision
    };
    // The set bits among the low eight of the mask give the precision, and map values are scaled
    // to its largest value. 0x3F has six bits, so 0.5 becomes 0.5 × 63 = 31.5, cut to 31; with one
    // bit, 0.5 gives 0.
    const Case cases[] = {
        {0xFF, 8, {0, 0, 0, 255, 255, 255, 127, 63, 255, 255, 0, 0}},
        {0x3F, 6, {0, 0, 0, 63, 63, 63, 31, 15, 63, 63, 0, 0}},
        {0x01, 1, {0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0}},
        {0x300, 8, {0, 0, 0, 255, 255, 255, 127, 63, 255, 255, 0, 0}},  // none of the low eight planes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        StarbFixture f = OneBank();
        f.planeMask = c.mask;
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.bits, c.bits);
        EXPECT_EQ(r.cmap, c.map);
    }
}

TEST(StarbRead, HeaderChecks) {
    struct Case {
        const char* what;
        void (*change)(StarbFixture&);
        bool fails;
    };
    // The rows marked true must be refused and the others accepted, which marks the borders of a
    // rule: five banks are wrong in bank mode but allowed in plane mode, and a missing map matters
    // for indices but not for 24-bit colour.
    const Case cases[] = {
        {"bm_loc below 256", [](StarbFixture& f) { f.bmLoc = 255; }, true},
        {"end_loc at bm_loc", [](StarbFixture& f) { f.endLoc = 256 + 48; }, true},
        {"negative x_start", [](StarbFixture& f) { f.xStart = -1; }, true},
        {"negative y_start", [](StarbFixture& f) { f.yStart = -1; }, true},
        {"x_len 0", [](StarbFixture& f) { f.xLen = 0; }, true},
        {"negative y_len", [](StarbFixture& f) { f.yLen = -2; }, true},
        {"bm_mode -3", [](StarbFixture& f) { f.bmMode = -3; }, true},
        {"csize 257", [](StarbFixture& f) { f.csize = 257; }, true},
        {"negative csize", [](StarbFixture& f) { f.csize = -5; }, true},
        {"depth 2", [](StarbFixture& f) { f.depth = 2; }, true},
        {"negative back_index", [](StarbFixture& f) { f.backIndex = -1; }, true},
        {"pixel_align 4", [](StarbFixture& f) { f.pixelAlign = 4; }, true},
        {"cmap_mode 2", [](StarbFixture& f) { f.cmapMode = 2; }, true},
        {"5 banks in bank mode", [](StarbFixture& f) { f.numBanks = 5; }, true},
        {"no banks in bank mode", [](StarbFixture& f) { f.numBanks = 0; }, true},
        {"a width beyond 16 bits", [](StarbFixture& f) { f.xLen = 70000; }, true},
        {"indices without a map", [](StarbFixture& f) { f.cmap.clear(); }, true},
        {"true colour without a map",
         [](StarbFixture& f) {
             f.depth = 24;
             f.numBanks = 3;
             f.cmap.clear();
             // Three banks of 4 x 2 bytes.
             f.data.assign(24, 0);
         },
         false},
        {"5 banks in plane mode", [](StarbFixture& f) { f.numBanks = 5; f.bmMode = 0; f.data = {0x50, 0xA0}; }, false},
        {"pixel_align 1, cmap_mode 1", [](StarbFixture& f) { f.pixelAlign = 1; f.cmapMode = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StarbFixture f = OneBank();
        c.change(f);
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
        // The type is still reported when the header is refused, since the magic alone decides it.
        EXPECT_EQ(r.found, IFF_TYPE_STARBASE);
        EXPECT_EQ(r.error, c.fails ? 0x06040001u : 0u);
    }
}

TEST(StarbRead, OneBitPlaneMostSignificantBitFirst) {
    StarbFixture f;
    f.bmMode = 0;
    f.depth = 1;
    f.numBanks = 0;
    f.xLen = 10;
    f.yLen = 2;
    f.cmap = {0, 0, 0, 1, 1, 1};
    // Ten pixels take two bytes per row, and the last six bits are padding. 0xA5 is 10100101 and
    // 0xC0 adds 11. In the second row the padding bits of 0x7F are ones, so a reader that went
    // past the width would show them.
    f.data = {0xA5, 0xC0, 0x0F, 0x7F};
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.lines[0], (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));
    EXPECT_EQ(r.lines[1], (Bytes{0, 0, 0, 0, 1, 1, 1, 1, 0, 1}));
}

TEST(StarbRead, BitPlanesLeastSignificantBitFirst) {
    // Width 10, 2 rows. Pixel i of row y has value v(i, y); plane k, row y
    // holds bit k of each value, pixel i in bit i mod 8 of byte i / 8.
    auto value = [](uint32_t i, uint32_t y, uint32_t depth) -> uint32_t {
        // Spreads pixel and row over many bits, so that planes differ from one another. The
        // unsigned product wraps in a defined way, and the checks below call the same function
        // again for the expected values.
        uint32_t v = (i * 37u + y * 101u + 5u) * 2654435761u;
        return depth == 24 ? v & 0xFFFFFF : v & ((1u << depth) - 1);
    };
    for (int32_t depth : {4, 8, 24}) {
        SCOPED_TRACE(depth);
        StarbFixture f;
        f.bmMode = -2;
        f.depth = depth;
        f.xLen = 10;
        f.yLen = 2;
        // Indices are refused without a map, so depths 4 and 8 get 16 and 256 entries; 24-bit
        // pixels need none.
        if (depth < 24) f.cmap.assign(3 * (1u << depth), 0.5f);
        // Each plane has 2 rows of 2 bytes, ten bits rounded up to whole bytes.
        f.data.assign(static_cast<size_t>(depth) * 2 * 2, 0);
        // Planes follow one another whole, and rows lie inside each plane. Plane 3, row 1, pixel 9
        // is at (3 × 2 + 1) * 2 + 1 = byte 15, bit 1.
        for (int32_t k = 0; k < depth; ++k)
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t i = 0; i < 10; ++i)
                    if ((value(i, y, depth) >> k) & 1) f.data[(k * 2 + y) * 2 + i / 8] |= uint8_t(1u << (i % 8));
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
        ASSERT_EQ(r.error, 0u);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t i = 0; i < 10; ++i) {
                uint32_t v = value(i, y, depth);
                if (depth == 24) {
                    // Byte j of the pixel holds planes 8j to 8j + 7.
                    EXPECT_EQ(r.lines[y][3 * i], v & 0xFF);
                    EXPECT_EQ(r.lines[y][3 * i + 1], (v >> 8) & 0xFF);
                    EXPECT_EQ(r.lines[y][3 * i + 2], v >> 16);
                } else {
                    EXPECT_EQ(r.lines[y][i], v);
                }
            }
    }
}

// Three banks, blue first: pixel x of row y is red x + y, green 100 + y, blue 200 - x.
StarbFixture ThreeBanks(int32_t width, int32_t height) {
    StarbFixture f;
    f.depth = 24;
    f.numBanks = 3;
    f.xLen = width;
    f.yLen = height;
    // Each colour is stored as one whole picture before the next begins. For the sizes used below,
    // the largest value is 200, so nothing wraps and the test can compare with plain sums.
    for (int bank = 0; bank < 3; ++bank)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                f.data.push_back(bank == 2 ? uint8_t(x + y) : bank == 1 ? uint8_t(100 + y) : uint8_t(200 - x));
    return f;
}

TEST(StarbRead, ThreeBanksThroughATenRowCache) {
    // 20 rows fill the ten-row cache exactly twice; 25 leave a last batch of five.
    for (int32_t height : {20, 25}) {
        SCOPED_TRACE(height);
        memimage::Read r = ReadImage(ThreeBanks(6, height).Build(), IFF_TYPE_STARBASE);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.hasCmap, 0);
        EXPECT_EQ(r.cmapSize, 0);
        ASSERT_EQ(r.lines.size(), static_cast<size_t>(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 6; ++x) {
                ASSERT_EQ(r.lines[y][3 * x], x + y);
                ASSERT_EQ(r.lines[y][3 * x + 1], 100 + y);
                ASSERT_EQ(r.lines[y][3 * x + 2], 200 - x);
            }
        // One seek per bank for every ten rows.
        std::vector<uint32_t> expected;
        // At height 25 a bank is 6 × 25 = 150 bytes, so the first batch seeks to 256, 406 and 556
        // and the second, 60 bytes further on, to 316, 466 and 616. A seek for every row would
        // make the list longer and fail.
        for (int32_t line = 0; line < height; line += 10)
            for (int32_t b = 0; b < 3; ++b) expected.push_back(256 + line * 6 + b * 6 * height);
        std::vector<uint32_t> dataSeeks;
        // Without a map the data begins at 256, so smaller offsets belong to the header and are
        // left out.
        for (uint32_t s : Mem().seeks)
            if (s >= 256) dataSeeks.push_back(s);
        EXPECT_EQ(dataSeeks, expected);
    }
}

// These headers get past the checks of HeaderChecks; the layout is refused only when the first
// line is asked for. The width is therefore known while no line has been delivered.
TEST(StarbRead, LayoutsTheLinesCannotCarryFailAtTheFirstLine) {
    struct Case {
        const char* what;
        void (*change)(StarbFixture&);
    };
    const Case cases[] = {
        {"bit planes of depth 1", [](StarbFixture& f) { f.bmMode = -2; f.depth = 1; }},
        {"two banks", [](StarbFixture& f) { f.depth = 24; f.cmap.clear(); f.numBanks = 2; }},
        {"three banks of indices", [](StarbFixture& f) { f.numBanks = 3; }},
        {"one bank of true colour", [](StarbFixture& f) { f.depth = 24; f.cmap.clear(); }},
        {"one plane of true colour", [](StarbFixture& f) { f.depth = 24; f.cmap.clear(); f.bmMode = 0; }},
        {"an unknown layout", [](StarbFixture& f) { f.bmMode = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StarbFixture f = OneBank();
        c.change(f);
        // More bytes than any of these layouts would need for 4 x 2 pixels, so the error can't
        // come from running out of data.
        f.data.assign(64, 0);
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
        EXPECT_EQ(r.error, 0x06040001u);
        EXPECT_EQ(r.width, 4u);  // the header itself was fine
        EXPECT_TRUE(r.lines.empty());
    }
}

TEST(StarbRead, LinesComeInOrderInPassOne) {
    Mem().data = OneBank().Build();
    memimage::HeaderReader r(IFF_TYPE_STARBASE);
    ASSERT_EQ(r.error, 0u);
    IffCB* cb = r.cb;
    Bytes cmap(12), line(4);
    ASSERT_EQ(IffRdCm(cb, cmap.data()), 0u);
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 1, 1, line.data())), 0x06080005u);
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 2, 0, line.data())), 0x06080005u);
}

TEST(StarbRead, TruncatedBankReportsTheEnd) {
    StarbFixture f = OneBank();
    f.data.pop_back();
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_STARBASE);
    EXPECT_EQ(r.error, 0x0808000Au);
    EXPECT_EQ(r.failedLine, 1u);
}

// --- Writing ----------------------------------------------------------------

memimage::Image Indexed(uint32_t width, uint32_t height, uint16_t colours) {
    memimage::Image img;
    img.width = width;
    img.height = height;
    img.hasCmap = 1;
    img.cmapSize = colours;
    // Red climbs evenly from 0 to 255, green falls and blue steps by seven, wrapping beyond entry
    // 36, so swapped channels show up. Dividing by colours - 1 means that at least two colours are
    // needed.
    for (uint32_t i = 0; i < colours; ++i)
        img.cmap.insert(img.cmap.end(), {uint8_t(i * 255 / (colours - 1)), uint8_t(255 - i), uint8_t(i * 7)});
    for (uint32_t y = 0; y < height; ++y) {
        Bytes line(width);
        // The remainder keeps each index inside the map.
        for (uint32_t x = 0; x < width; ++x) line[x] = uint8_t((x * 3 + y * 5) % colours);
        img.lines.push_back(line);
    }
    return img;
}

memimage::Image Rgb(uint32_t width, uint32_t height) {
    memimage::Image img;
    img.width = width;
    img.height = height;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes line(static_cast<size_t>(width) * 3);
        // Each channel follows its own rule, so a mix-up of channels, rows or columns changes the
        // result.
        for (uint32_t x = 0; x < width; ++x) {
            line[x * 3] = uint8_t(x * 11);
            line[x * 3 + 1] = uint8_t(y * 13);
            line[x * 3 + 2] = uint8_t(x ^ y);
        }
        img.lines.push_back(line);
    }
    return img;
}

TEST(StarbWrite, TwoColoursAsOnePlaneByteForByte) {
    memimage::Image img = Indexed(20, 2, 2);
    // Packed from the highest bit, the pixels 10110000 11111111 0101 give B0 FF 50, with the last
    // four bits zero. In the second row only pixel 19 is set, the fourth bit of the third byte,
    // which gives 10.
    img.lines[0] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1};
    img.lines[1].assign(20, 0);
    img.lines[1][19] = 1;
    const Bytes original = img.lines[0];
    ASSERT_EQ(memimage::WriteImage(img, IFF_TYPE_STARBASE), 0u);
    const Bytes& file = Mem().data;

    Bytes header(256, 0);
    // Ten bytes are enough here, as the buffer is zeroed and already supplies the closing zero.
    std::memcpy(header.data(), "Bitmapfile", 10);
    // Pairs of offset and value. The map has two entries of 12 bytes, so bm_loc at 36 is 256 + 24
    // = 280.
    const int32_t words[][2] = {{16, 1},  {36, 280}, {40, 320}, {44, 0}, {48, 0}, {52, 20}, {56, 2}, {60, 0},
                                {64, 1},  {68, 1},   {72, 0},   {76, 255}, {80, 1}, {84, 2}, {88, 0}};
    for (const auto& w : words) PutWord(header, static_cast<size_t>(w[0]), w[1]);
    const char* comment = "Image Converted To StarBase Using QVM Software";
    std::memcpy(header.data() + 192, comment, std::strlen(comment));
    ASSERT_GE(file.size(), 256u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 256), header);
    // Map entries 0 and 1: (0, 1.0, 0) and (1.0, 254/255, 7/255); then 3-byte rows.
    Bytes expected = header;
    for (float v : {0.0f, 1.0f, 0.0f, 1.0f, 254 / 255.0f, 7 / 255.0f}) {
        Bytes b = FloatBytes(v);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    expected.insert(expected.end(), {0xB0, 0xFF, 0x50, 0x00, 0x00, 0x10});
    EXPECT_EQ(file, expected);
    EXPECT_EQ(img.lines[0], original);  // the caller's line is not packed in place
}

// A value is divided by the largest one its bits can hold: 255, 15 or 4095. The stored floats are
// compared byte for byte, so a different rounding would fail.
TEST(StarbWrite, MapValuesBecomeFractionsOfTheirRange) {
    struct Case {
        uint16_t bits;
        std::vector<uint16_t> values;  // one entry: red, green, blue
        std::vector<float> stored;
    };
    const Case cases[] = {
        {8, {255, 0, 128}, {1.0f, 0.0f, 128 / 255.0f}},
        {4, {15, 7, 1}, {1.0f, 7 / 15.0f, 1 / 15.0f}},
        {12, {4095, 2048, 0}, {1.0f, 2048 / 4095.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        memimage::Image img = Indexed(3, 1, 256);
        img.bits = c.bits;
        // Map values of more than eight bits take two bytes each, in the machine's own order,
        // which is why they are copied in with memcpy below. Only the first entry is set; the rest
        // stay zero.
        img.cmap.assign(256 * 3 * (c.bits > 8 ? 2 : 1), 0);
        for (size_t i = 0; i < 3; ++i) {
            if (c.bits > 8)
                std::memcpy(&img.cmap[2 * i], &c.values[i], 2);
            else
                img.cmap[i] = static_cast<uint8_t>(c.values[i]);
        }
        ASSERT_EQ(memimage::WriteImage(img, IFF_TYPE_STARBASE), 0u);
        const Bytes& file = Mem().data;
        // Header, 256 entries of three floats, and one byte for each of the three pixels.
        ASSERT_EQ(file.size(), 256u + 12 * 256 + 3);
        for (size_t i = 0; i < 3; ++i) {
            Bytes b = FloatBytes(c.stored[i]);
            EXPECT_EQ(Bytes(file.begin() + 256 + 4 * i, file.begin() + 260 + 4 * i), b) << i;
        }
    }
}

TEST(StarbWrite, RoundTripsEveryColourChoice) {
    struct Case {
        uint16_t colours;
        int32_t bmMode, depth, numBanks, cmapMode;
        size_t dataBytes;  // for 13 x 4
    };
    // A count of 0 stands for 24-bit colour without a map. Two colours use the one-plane form,
    // where 13 pixels need two bytes per row; the other indexed cases use one byte per pixel.
    const Case cases[] = {
        {2, 0, 1, 0, 1, 4 * 2},       {16, -1, 8, 1, 0, 13 * 4}, {256, -1, 8, 1, 4, 13 * 4},
        {64, -1, 8, 1, 4, 13 * 4},    {0, -1, 24, 3, 4, 3 * 13 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colours);
        memimage::Image img = c.colours ? Indexed(13, 4, c.colours) : Rgb(13, 4);
        ASSERT_EQ(memimage::WriteImage(img, IFF_TYPE_STARBASE), 0u);
        // This has to be a copy: ReadImage also works through Mem(), and the file is still needed
        // for it.
        const Bytes file = Mem().data;
        int32_t bmLoc = 256 + 12 * c.colours;
        ASSERT_EQ(file.size(), bmLoc + c.dataBytes);
        EXPECT_EQ(GetWord(file, 36), bmLoc);
        // The length in end_loc counts a byte for each pixel of each bank. For two colours it is
        // therefore 13 × 4 = 52, while the packed rows take 8 bytes.
        EXPECT_EQ(GetWord(file, 40), bmLoc + 13 * 4 * (c.colours ? 1 : 3));
        EXPECT_EQ(GetWord(file, 60), c.bmMode);
        EXPECT_EQ(GetWord(file, 64), c.depth);
        EXPECT_EQ(GetWord(file, 72), c.numBanks);
        EXPECT_EQ(GetWord(file, 80), c.cmapMode);
        EXPECT_EQ(GetWord(file, 84), c.colours);
        memimage::Read r = ReadImage(file, IFF_TYPE_STARBASE);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.cmapSize, c.colours);
        // The reader cuts fractions off, so this holds only as long as no stored fraction, scaled
        // up again, lands just below its whole number. Keep that in mind when changing either side
        // of the scaling.
        EXPECT_EQ(r.cmap, img.cmap);
        EXPECT_EQ(r.lines, img.lines);
    }
}

TEST(StarbWrite, TrueColourBanksBlueFirst) {
    memimage::Image img = Rgb(2, 2);
    img.lines = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    ASSERT_EQ(memimage::WriteImage(img, IFF_TYPE_STARBASE), 0u);
    const Bytes& file = Mem().data;
    // The lines hold red, green and blue together for each pixel; the file holds every blue value
    // first, then the greens, then the reds. Inside a bank the rows keep their order from the top.
    EXPECT_EQ(Bytes(file.begin() + 256, file.end()), (Bytes{3, 6, 9, 12, 2, 5, 8, 11, 1, 4, 7, 10}));
}

// Takes the path through a real file on disk, where the other round trips use Mem(). Both pictures
// go to the same name, so the second replaces the first.
TEST(StarbWrite, NamedFileRoundTrip) {
    testutil::TempDir dir;
    interop::Image img = interop::Palette(21, 9, 16);
    interop::WriteOptions indexed;
    indexed.colour = interop::WriteOptions::Colour::Indexed;
    indexed.cmapSize = 16;
    interop::Image rgb = interop::Gradient(21, 9);
    interop::WriteOptions direct;
    for (auto [pic, options] : {std::pair{img, indexed}, std::pair{rgb, direct}}) {
        ASSERT_EQ(interop::Encode(pic, dir.file("s.sb"), IFF_TYPE_STARBASE, options), 0u);
        interop::Decoded d = interop::Decode(dir.file("s.sb"));
        ASSERT_EQ(d.error, 0u);
        EXPECT_EQ(d.foundType, IFF_TYPE_STARBASE);
        EXPECT_EQ(interop::Compare(pic, d.image), "");
    }
}

TEST(StarbWrite, RefusesWhatTheFormatCannotStore) {
    struct Case {
        const char* what;
        void (*change)(memimage::Image&);
        CmnErr error;
    };
    // Every case spoils a valid 16-colour picture of 4 x 2. Where lines are cleared, the size
    // alone has to cause the refusal, before any line is written.
    const Case cases[] = {
        {"grey lines", [](memimage::Image& i) { i.hasCmap = 0; i.cmapSize = 0; i.grey = 1; }, 0x06080008u},
        {"compression", [](memimage::Image& i) { i.compression = IFF_COMP_LZW; }, 0x06080010u},
        {"300 entries", [](memimage::Image& i) { i.cmapSize = 300; i.cmap.resize(900); }, 0x06080009u},
        {"a map of no entries", [](memimage::Image& i) { i.cmapSize = 0; }, 0x06080009u},
        {"map values of no bits", [](memimage::Image& i) { i.bits = 0; }, 0x06040002u},
        {"a width beyond 16 bits", [](memimage::Image& i) { i.width = 70000; i.lines.clear(); }, 0x060400C1u},
        {"data beyond 2 GiB",
         [](memimage::Image& i) {
             // The width still fits in 16 bits, so only the product is too large: 65535 × 40000 =
             // 2621400000 bytes, above the 2147483647 that a signed offset word can hold.
             i.width = 65535;
             i.height = 40000;
             i.lines.clear();
         },
         0x060400C1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memimage::Image img = Indexed(4, 2, 16);
        c.change(img);
        EXPECT_EQ(memimage::WriteImage(img, IFF_TYPE_STARBASE), c.error);
    }
}

TEST(StarbWrite, LinesComeInOrder) {
    memimage::Image img = Indexed(4, 3, 16);
    // The sink belongs to the whole program, so it is kept here and put back at the end for the
    // tests that follow.
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{nullptr, memimage::Callbacks()};
    int16_t found = 0, comp[3] = {0, 1, 0};
    ASSERT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_STARBASE, 0, &found), 0u);
    ASSERT_EQ(IffWtHd(cb, 4, 3, 1, 1, 1, 0, 16, 8, comp, 0, 0, nullptr), 0u);
    ASSERT_EQ(IffWtCm(cb, img.cmap.data()), 0u);
    EXPECT_EQ(CmnUnreported(IffWtSc(cb, 1, img.lines[0].data())), 0x06080006u);
    IffTerm(&cb);
    CmnErrSetSink(saved);
}

TEST(StarbWrite, FailureToFinishTheFileIsReported) {
    Mem().failClose = true;
    CmnErr e = memimage::WriteImage(Rgb(4, 2), IFF_TYPE_STARBASE);
    // Mem() is shared between tests, so the flag is cleared before the check; left on, it would
    // make later writes fail too.
    Mem().failClose = false;
    // All lines were accepted, and the failure appears only on closing. WriteImage has to pass
    // that error on, or an incomplete file would count as written.
    EXPECT_EQ(e, 0x00040014u);
}

}  // namespace
