// QVM driver: files built byte by byte, read back through the library, and
// what the driver writes, checked byte by byte and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interop.hpp"
#include "memimage.hpp"
#include "testutil.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using memimage::Mem;
using memimage::ReadImage;

// The fields of a QVM file as the fixture lays them out.
struct QvmFixture {
    // Build stores this number as it is but keeps at most 36 header bytes, so a smaller value cuts
    // fields off the end and a larger one merely claims a longer header.
    uint16_t headerLength = 36;
    uint8_t version = 3;
    uint16_t width = 0, height = 0;
    uint16_t aspectX = 1, aspectY = 1;
    uint8_t indexBits = 0, kind = 1, bits = 8, orientation = 0;
    uint16_t blockA = 0, blockB = 0;
    bool storeBlockB = true;  // versions 1 and 2 ignore the length; the bytes may be absent
    Bytes cmap, font, data;

    // Lays the parts out in file order: header, block A, block B, map, font, pixels. Nothing is
    // checked for consistency, which lets the tests describe files the reader has to refuse. An
    // empty cmap, font or data simply adds no bytes.
    Bytes Build() const {
        // Offsets that no statement below sets (19, 24 to 29, 34 and 35) stay zero.
        Bytes h(36, 0);
        // Seven letters plus the literal's terminating zero give the eight bytes copied; that zero
        // belongs to the magic.
        std::memcpy(h.data(), "QVMMAGE", 8);
        // Stores the low byte first and works at odd offsets such as 11, because it writes single
        // bytes: 300 is 0x012C and becomes 2C 01.
        auto put16 = [&](size_t at, uint16_t v) {
            h[at] = static_cast<uint8_t>(v);
            h[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        put16(8, headerLength);
        h[10] = version;
        put16(11, width);
        put16(13, height);
        put16(15, aspectX);
        put16(17, aspectY);
        h[20] = indexBits;
        h[21] = kind;
        h[22] = bits;
        h[23] = orientation;
        put16(30, blockA);
        put16(32, blockB);
        // The cut comes after all fields are set, so whatever lies beyond the length is lost even
        // if a test gave it a value: 34 drops just the last two zero bytes, while 22 drops the
        // precision, the orientation and both block lengths.
        h.resize(std::min<size_t>(headerLength, 36));
        Bytes out = h;
        // The filler bytes occur nowhere in the map of SmallIndexed, so a reader that skips too
        // few of them delivers a visibly wrong map. The header keeps the length of block B even
        // when its bytes are left out.
        out.insert(out.end(), blockA, 0xAA);
        if (storeBlockB) out.insert(out.end(), blockB, 0xBB);
        out.insert(out.end(), cmap.begin(), cmap.end());
        out.insert(out.end(), font.begin(), font.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// A 3 x 2 image of one byte per pixel with a 2-entry map.
QvmFixture SmallIndexed() {
    // One index bit means 2^1 entries of three bytes each, hence six map bytes. The default kind 1
    // stores a byte per pixel, and the 3-byte rows follow each other without padding.
    QvmFixture f;
    f.width = 3;
    f.height = 2;
    f.indexBits = 1;
    f.cmap = {10, 20, 30, 200, 210, 220};
    f.data = {0, 1, 1, 1, 0, 0};
    return f;
}

// The expected rows hold map indices, not colours.
const std::vector<Bytes> kSmallIndexedLines = {{0, 1, 1}, {1, 0, 0}};
const Bytes kSmallIndexedMap = {10, 20, 30, 200, 210, 220};

TEST(QvmRead, RecognisesOnlyTheWholeMagic) {
    Bytes good = SmallIndexed().Build();
    EXPECT_EQ(ReadImage(good, IFF_TYPE_QVM).found, IFF_TYPE_QVM);
    EXPECT_EQ(ReadImage(good, IFF_TYPE_PROBE).found, IFF_TYPE_QVM);
    Bytes noZero = good;
    // Byte 7 is the zero that ends the magic. With another value there the file counts as not
    // recognised, which shows as type 0 without an error.
    noZero[7] = 'X';
    memimage::Read r = ReadImage(noZero, IFF_TYPE_QVM);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.found, 0);
}

// The map follows the header and the extra blocks directly, so a wrong skip shifts both the map
// and the pixels. Comparing the two with the fixture's values therefore proves the offset that the
// reader worked out.
TEST(QvmRead, HeaderVersionsLengthsAndExtraBlocks) {
    struct Case {
        const char* what;
        uint8_t version;
        uint16_t headerLength, blockA, blockB;
        bool storeBlockB;
    };
    // Lengths above 255 expose a reader that takes just one byte: 300 would shrink to 44 and
    // 0x0102 to 2. In the cases for versions 1 and 2 the header names a block B that has no bytes
    // in the file, so skipping it would run into the map or past the end. A header of 34 bytes
    // still holds both lengths, which end at offset 33.
    const Case cases[] = {
        {"version 3 counts both blocks", 3, 36, 3, 5, true},
        {"version 1 ignores the length of block B", 1, 36, 2, 7, false},
        {"version 2 ignores the length of block B", 2, 36, 0, 300, false},
        {"block A uses its full 16 bits", 3, 36, 300, 0, true},
        {"block B uses its full 16 bits", 3, 36, 1, 0x0102, true},
        {"a header without the reserved tail", 3, 34, 0, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvmFixture f = SmallIndexed();
        f.version = c.version;
        f.headerLength = c.headerLength;
        f.blockA = c.blockA;
        f.blockB = c.blockB;
        f.storeBlockB = c.storeBlockB;
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.width, 3u);
        EXPECT_EQ(r.height, 2u);
        EXPECT_EQ(r.cmapSize, 2);
        EXPECT_EQ(r.cmap, kSmallIndexedMap);
        EXPECT_EQ(r.lines, kSmallIndexedLines);
    }
}

TEST(QvmRead, ShortHeaderLeavesMissingFieldsZero) {
    // 22 bytes end before the precision and the orientation.
    QvmFixture f = SmallIndexed();
    // Offsets 0 to 21 remain, so the kind at 21 is still read. The block lengths at 30 to 33 are
    // cut off as well, and the map starts at offset 22.
    f.headerLength = 22;
    f.orientation = 2;  // cut off: reads as 0
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.orientation, 0);
    EXPECT_EQ(r.bits, 8);  // no precision stored: the bytes are 8-bit values
    EXPECT_EQ(r.cmap, kSmallIndexedMap);
    EXPECT_EQ(r.lines, kSmallIndexedLines);
}

TEST(QvmRead, HeaderFieldsPassThrough) {
    QvmFixture f = SmallIndexed();
    f.aspectX = 5;
    f.aspectY = 6;
    f.bits = 6;
    f.orientation = 3;
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.aspectX, 5);
    EXPECT_EQ(r.aspectY, 6);
    EXPECT_EQ(r.bits, 6);
    EXPECT_EQ(r.orientation, 3);
    EXPECT_EQ(r.mirrored, 0);
    EXPECT_EQ(r.hasCmap, 1);
    EXPECT_EQ(r.grey, 0);
}

// Each case spoils one field of a file that is otherwise readable, so the error can be traced to
// that field. The type is still reported, because the magic is intact and the refusal comes after
// recognition.
TEST(QvmRead, RefusesHeadersItCannotRead) {
    struct Case {
        const char* what;
        // The lambdas below capture nothing, so they convert to plain function pointers.
        void (*change)(QvmFixture&);
    };
    const Case cases[] = {
        {"version 4", [](QvmFixture& f) { f.version = 4; }},
        {"version 0", [](QvmFixture& f) { f.version = 0; }},
        {"header length 37", [](QvmFixture& f) { f.headerLength = 37; }},
        {"header too short to hold the version", [](QvmFixture& f) { f.headerLength = 10; }},
        {"orientation 4", [](QvmFixture& f) { f.orientation = 4; }},
        {"a map of 2^9 entries", [](QvmFixture& f) { f.indexBits = 9; }},
        {"values of 9 bits", [](QvmFixture& f) { f.bits = 9; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvmFixture f = SmallIndexed();
        c.change(f);
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
        EXPECT_EQ(r.found, IFF_TYPE_QVM);
        EXPECT_EQ(r.error, 0x06040001u);
    }
}

TEST(QvmRead, FileBehindCommandBlockReadsAsAlone) {
    testutil::TempDir dir;
    Bytes qvm = SmallIndexed().Build();
    // The command block is plain text placed in front of the magic, so the image no longer starts
    // at offset 0 and every position in it moves by the length of the block.
    std::string block = "QVMCMD print\nscale 2\nQVMCMDEND\n";
    Bytes wrapped(block.begin(), block.end());
    wrapped.insert(wrapped.end(), qvm.begin(), qvm.end());
    testutil::WriteFile(dir.file("alone.qvm"), qvm);
    testutil::WriteFile(dir.file("wrapped.qvm"), wrapped);
    interop::Decoded alone = interop::Decode(dir.file("alone.qvm"));
    interop::Decoded behind = interop::Decode(dir.file("wrapped.qvm"));
    ASSERT_EQ(behind.error, 0u);
    EXPECT_EQ(behind.foundType, IFF_TYPE_QVM);
    EXPECT_EQ(interop::Compare(alone.image, behind.image), "");
    // Comparing the two images would not notice a mistake common to both, so one pixel is checked
    // against the fixture: it has index 1, whose map entry is 200, 210, 220.
    EXPECT_EQ(behind.image.at(1, 0)[0], 200);
}

// Ten pixels take two bytes a row, leftmost pixel in the highest bit. 0xA5 gives 1 0 1 0 0 1 0 1
// and the top two bits of 0xC0 give 1 1. In the second row the six low bits of 0x7F are set but
// lie beyond the width, so they must not show up.
TEST(QvmRead, OnePlaneCoversTheWholeWidth) {
    QvmFixture f;
    f.kind = 0;
    f.indexBits = 1;
    f.width = 10;
    f.height = 2;
    f.cmap = {0, 0, 0, 255, 255, 255};
    f.data = {0xA5, 0xC0, 0x0F, 0x7F};
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.lines[0], (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));
    EXPECT_EQ(r.lines[1], (Bytes{0, 0, 0, 0, 1, 1, 1, 1, 0, 1}));
}

// Sixteen colours as four planes, height 25: pixel x of row y has value
// (x + y) mod 16. The file ends with the last row of plane 3.
QvmFixture FourPlanes(uint16_t width, uint16_t height) {
    QvmFixture f;
    f.kind = 0;
    f.indexBits = 4;
    f.width = width;
    f.height = height;
    for (int i = 0; i < 16; ++i) f.cmap.insert(f.cmap.end(), {uint8_t(i * 16), uint8_t(i), uint8_t(255 - i)});
    // Plane rows are rounded up to whole bytes: 12 pixels take 2.
    size_t rb = (width + 7) / 8;
    f.data.assign(4 * rb * height, 0);
    // Plane p collects bit p of every pixel, and each plane is stored whole before the next. With
    // width 12 and height 25, pixel x = 9 of row 1 has value 10, binary 1010, so it sets bit 0x40
    // in planes 1 and 3, at byte p * 50 + 2 + 1.
    for (int p = 0; p < 4; ++p)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if ((((x + y) % 16) >> p) & 1) f.data[p * rb * height + y * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
    return f;
}

// The pixel check shows that the planes are combined properly; the list of seeks shows how often
// the reader went back to the file. The last refill starts at row 20 with five rows left, and for
// plane 3 those end the file, so a read of ten full rows there would hit the end.
TEST(QvmRead, FourPlanesRefillTheirCacheEveryTenRows) {
    QvmFixture f = FourPlanes(12, 25);
    Bytes file = f.Build();
    memimage::Read r = ReadImage(file, IFF_TYPE_QVM);
    ASSERT_EQ(r.error, 0u);
    for (uint32_t y = 0; y < 25; ++y)
        for (uint32_t x = 0; x < 12; ++x) ASSERT_EQ(r.lines[y][x], (x + y) % 16) << x << "," << y;
    // Four seeks per refill, at lines 0, 10 and 20 only.
    const uint32_t d = 36 + 48, rb = 2, plane = rb * 25;
    std::vector<uint32_t> expected;
    for (uint32_t line : {0u, 10u, 20u})
        for (uint32_t p = 0; p < 4; ++p) expected.push_back(d + p * plane + line * rb);
    // Seeks below d belong to the header and the map, whose number this test leaves open.
    std::vector<uint32_t> dataSeeks;
    for (uint32_t s : Mem().seeks)
        if (s >= d) dataSeeks.push_back(s);
    EXPECT_EQ(dataSeeks, expected);
}

TEST(QvmRead, UnreadableLayoutsFailAtTheFirstLine) {
    QvmFixture eightPlanes = SmallIndexed();
    eightPlanes.kind = 0;
    eightPlanes.indexBits = 8;
    // Eight index bits call for 256 entries of three bytes. Supplying them all lets the map be
    // read, so that the plane layout is what fails.
    eightPlanes.cmap.assign(768, 0);
    QvmFixture otherKind = SmallIndexed();
    otherKind.kind = 2;
    for (const QvmFixture& f : {eightPlanes, otherKind}) {
        memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
        EXPECT_EQ(r.error, 0x06040001u);
        EXPECT_EQ(r.width, 3u);  // the header itself was fine
        EXPECT_TRUE(r.lines.empty());
    }
}

TEST(QvmRead, TruncatedPixelsReportTheEnd) {
    QvmFixture f = SmallIndexed();
    f.data.pop_back();
    memimage::Read r = ReadImage(f.Build(), IFF_TYPE_QVM);
    EXPECT_EQ(r.error, 0x0808000Au);
    EXPECT_EQ(r.failedLine, 1u);
}

TEST(QvmRead, LinesComeInOrderInPassOne) {
    Mem().data = SmallIndexed().Build();
    memimage::HeaderReader r(IFF_TYPE_QVM);
    ASSERT_EQ(r.error, 0u);
    IffCB* cb = r.cb;
    Bytes cmap(6), line(3);
    ASSERT_EQ(IffRdCm(cb, cmap.data()), 0u);
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 1, 1, line.data())), 0x06080005u);
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 2, 0, line.data())), 0x06080005u);
}

// --- Text screens -----------------------------------------------------------

// A font whose only glyph is character 'A': cell row r is the byte 0x80 | r,
// so that every row of the cell differs.
Bytes TinyFont() {
    // Room for 256 glyphs of 32 bytes, one byte per cell row. Glyph 'A' starts at 32 * 65 = 2080;
    // the row number stays below 32, so it never touches the 0x80 bit. All other glyphs, the space
    // among them, are blank.
    Bytes font(8192, 0);
    for (int r = 0; r < 32; ++r) font[32 * 'A' + r] = uint8_t(0x80 | r);
    return font;
}

// rows text rows; row t holds 'A' in column t mod 80 with attribute attr,
// spaces (glyph 0) in attribute 0x47 elsewhere.
QvmFixture TextScreen(uint16_t rows, uint8_t attr) {
    QvmFixture f;
    f.kind = 9;
    f.indexBits = 4;
    f.height = rows;
    // A text file gives its height in character rows. Width and aspect are left at zero here, and
    // the reader is expected to supply the pixel size and aspect itself.
    f.width = 0;
    f.aspectX = f.aspectY = 0;
    f.cmap.assign(48, 0);
    f.font = TinyFont();
    for (uint16_t t = 0; t < rows; ++t)
        for (int c = 0; c < 80; ++c) {
            // The glyph moves one column to the right with each row, so mixing up rows or columns
            // changes the picture. A cell is two bytes, character then attribute, which makes 160
            // bytes a row.
            bool glyph = c == t % 80;
            f.data.push_back(glyph ? 'A' : ' ');
            f.data.push_back(glyph ? attr : 0x47);
        }
    return f;
}

// The 8 pixels of a glyph row drawn in foreground fg over background bg.
Bytes GlyphPixels(uint8_t glyphRow, uint8_t fg, uint8_t bg) {
    Bytes px(8);
    // The highest bit is the leftmost pixel: 0x83 gives fg at pixels 0, 6 and 7 and bg between
    // them.
    for (int k = 0; k < 8; ++k) px[k] = (glyphRow & (0x80 >> k)) ? fg : bg;
    return px;
}

TEST(QvmText, RendersCharactersThroughTheStoredFont) {
    // Attribute 0x1E: foreground 14, background 1; with bit 7 set (0x9E) the same.
    for (uint8_t attr : {uint8_t(0x1E), uint8_t(0x9E)}) {
        SCOPED_TRACE(int(attr));
        memimage::Read r = ReadImage(TextScreen(25, attr).Build(), IFF_TYPE_QVM);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.width, 640u);
        EXPECT_EQ(r.height, 400u);
        EXPECT_EQ(r.aspectX, 1600);
        EXPECT_EQ(r.aspectY, 1920);
        ASSERT_EQ(r.lines.size(), 400u);
        // 16-pixel cells: line 16 + 3 is cell row 3 of text row 1, glyph in column 1.
        for (uint32_t line : {0u, 3u, 15u, 19u, 399u}) {
            uint32_t t = line / 16, cellRow = line % 16;
            Bytes glyph(r.lines[line].begin() + 8 * t, r.lines[line].begin() + 8 * t + 8);
            EXPECT_EQ(glyph, GlyphPixels(uint8_t(0x80 | cellRow), 14, 1)) << line;
            // A space in attribute 0x47: glyph 0, so background 4 only.
            uint32_t other = (t + 1) % 80;
            EXPECT_EQ(Bytes(r.lines[line].begin() + 8 * other, r.lines[line].begin() + 8 * other + 8), Bytes(8, 4));
        }
    }
}

TEST(QvmText, CellHeightFollowsTheRowCount) {
    struct Case {
        uint16_t rows;
        uint32_t cell;
        uint32_t drawnLines;  // lines covered by text rows; the rest is background
    };
    // The picture is 400 lines high whatever the row count. 43 rows of 8 cover 344 lines and leave
    // 56 of index 0; 60 rows would need 480, so the last ten are not drawn. 0x119 is 281, whose
    // low byte is 25, and it must come out just as 25 rows do.
    const Case cases[] = {{25, 16, 400}, {50, 8, 400}, {43, 8, 344}, {0x119, 16, 400}, {60, 8, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        memimage::Read r = ReadImage(TextScreen(c.rows, 0x1E).Build(), IFF_TYPE_QVM);
        ASSERT_EQ(r.error, 0u);
        ASSERT_EQ(r.lines.size(), 400u);
        for (uint32_t line = 0; line < 400; ++line) {
            if (line < c.drawnLines) {
                uint32_t t = line / c.cell;
                Bytes glyph(r.lines[line].begin() + 8 * t, r.lines[line].begin() + 8 * t + 8);
                // Every row of the glyph has its own byte, so a wrong cell height shows up as a
                // wrong pattern rather than only as a wrong position.
                ASSERT_EQ(glyph, GlyphPixels(uint8_t(0x80 | (line % c.cell)), 14, 1)) << line;
            } else {
                ASSERT_EQ(r.lines[line], Bytes(640, 0)) << line;
            }
        }
    }
}

TEST(QvmText, NeedsAColourForEveryAttribute) {
    // These give no map, 2 entries and 8 entries, all fewer than the 16 colours that the four bits
    // of a foreground or background can select.
    for (uint8_t indexBits : {0, 1, 3}) {
        QvmFixture f = TextScreen(25, 0x1E);
        f.indexBits = indexBits;
        f.cmap.assign(indexBits ? 3u << indexBits : 0, 0);
        EXPECT_EQ(ReadImage(f.Build(), IFF_TYPE_QVM).error, 0x06040001u) << int(indexBits);
    }
}

// --- Writing ----------------------------------------------------------------

memimage::Image Indexed(uint32_t width, uint32_t height, uint16_t colours) {
    memimage::Image img;
    img.width = width;
    img.height = height;
    img.hasCmap = 1;
    img.cmapSize = colours;
    // The products wrap at 256, but the first byte alone keeps the entries distinct: entry 40 is
    // 40, 24, 215.
    for (uint32_t i = 0; i < colours; ++i) img.cmap.insert(img.cmap.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(~i)});
    for (uint32_t y = 0; y < height; ++y) {
        Bytes line(width);
        // Every index stays below the number of colours. That number must not be 0, because it is
        // the divisor here.
        for (uint32_t x = 0; x < width; ++x) line[x] = uint8_t((x * 3 + y * 5) % colours);
        img.lines.push_back(line);
    }
    return img;
}

TEST(QvmWrite, TwoColoursAsOnePlaneByteForByte) {
    memimage::Image img = Indexed(10, 2, 2);
    img.lines = {{1, 0, 1, 1, 0, 0, 0, 0, 1, 1}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1}};
    img.aspectX = 4;
    img.aspectY = 3;
    img.bits = 8;
    ASSERT_EQ(memimage::WriteImage(img, IFF_TYPE_QVM), 0u);
    Bytes expected = {'Q', 'V', 'M', 'M', 'A', 'G', 'E', 0, 36, 0, 3, 10, 0, 2, 0, 4, 0, 3, 0, 0, 1, 0, 8, 0};
    expected.resize(36, 0);
    expected.insert(expected.end(), img.cmap.begin(), img.cmap.end());
    // Each row is two bytes, the unused low bits zero.
    expected.insert(expected.end(), {0xB0, 0xC0, 0x40, 0x40});
    EXPECT_EQ(Mem().data, expected);
}

TEST(QvmWrite, RoundTripsEveryStorableMap) {
    struct Case {
        uint16_t colours;
        uint8_t indexBits, kind;
        size_t rowBytes;
    };
    // Two colours are packed into one plane, so 17 pixels need 3 bytes; the larger maps take a
    // byte per pixel, and without a map a pixel is three bytes, 51 a row. For two colours the file
    // is 36 + 6 + 15 = 57 bytes long.
    const Case cases[] = {{2, 1, 0, 3}, {16, 4, 1, 17}, {64, 6, 1, 17}, {256, 8, 1, 17}, {0, 0, 1, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colours);
        // The case without a map still asks for one colour, as Indexed divides by the count; the
        // map is then removed and each index widened to three samples.
        memimage::Image img = Indexed(17, 5, c.colours ? c.colours : 1);
        if (c.colours == 0) {
            img.hasCmap = 0;
            img.cmapSize = 0;
            img.cmap.clear();
            for (auto& line : img.lines) {
                Bytes rgb;
                for (size_t x = 0; x < line.size(); ++x)
                    rgb.insert(rgb.end(), {uint8_t(x * 9), line[x], uint8_t(x ^ 0x5A)});
                line = rgb;
            }
        }
        img.orientation = 2;
        ASSERT_EQ(memimage::WriteImage(img, IFF_TYPE_QVM), 0u);
        // A copy, so that the checks below do not depend on what later calls do with the shared
        // memory file.
        const Bytes file = Mem().data;
        ASSERT_EQ(file.size(), 36 + 3u * c.colours + 5 * c.rowBytes);
        EXPECT_EQ(file[20], c.indexBits);
        EXPECT_EQ(file[21], c.kind);
        EXPECT_EQ(file[23], 2);
        memimage::Read r = ReadImage(file, IFF_TYPE_QVM);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.cmapSize, c.colours);
        EXPECT_EQ(r.cmap, img.cmap);
        EXPECT_EQ(r.lines, img.lines);
        EXPECT_EQ(r.orientation, 2);
    }
}

// Takes the path through a file on disk instead of the memory image, and expects every pixel back
// unchanged.
TEST(QvmWrite, NamedFileRoundTrip) {
    testutil::TempDir dir;
    interop::Image img = interop::Gradient(33, 7);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(img, dir.file("g.qvm"), IFF_TYPE_QVM, rgb), 0u);
    interop::Decoded d = interop::Decode(dir.file("g.qvm"));
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.foundType, IFF_TYPE_QVM);
    EXPECT_EQ(interop::Compare(img, d.image), "");
}

TEST(QvmWrite, RefusesWhatTheFormatCannotStore) {
    struct Case {
        const char* what;
        void (*change)(memimage::Image&);
        CmnErr error;
    };
    // The base is a 4 x 2 image of 16 colours. Where a change needs a larger map, the buffer grows
    // with it: 32 entries take 96 bytes, and so do 16 entries once each value occupies two. The
    // lines are cleared for the width of 70000 because they hold just 4 pixels each.
    const Case cases[] = {
        {"32 colours", [](memimage::Image& i) { i.cmapSize = 32; i.cmap.resize(96); }, 0x06040001u},
        {"a map of no entries", [](memimage::Image& i) { i.cmapSize = 0; }, 0x06040001u},
        {"compression", [](memimage::Image& i) { i.compression = IFF_COMP_RLE; }, 0x0608000Du},
        {"grey lines", [](memimage::Image& i) { i.hasCmap = 0; i.cmapSize = 0; i.grey = 1; }, 0x06080008u},
        {"a width beyond 16 bits", [](memimage::Image& i) { i.width = 70000; i.lines.clear(); }, 0x060400C1u},
        {"map values of 12 bits", [](memimage::Image& i) { i.bits = 12; i.cmap.resize(96); }, 0x06040002u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memimage::Image img = Indexed(4, 2, 16);
        c.change(img);
        EXPECT_EQ(memimage::WriteImage(img, IFF_TYPE_QVM), c.error);
    }
}

TEST(QvmWrite, LinesComeInOrder) {
    memimage::Image img = Indexed(4, 3, 16);
    std::swap(img.lines[1], img.lines[2]);
    // The sink set before the test is kept here and put back in its last statement.
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{nullptr, memimage::Callbacks()};
    int16_t found = 0, comp[3] = {0, 1, 0};
    // The calls have a fixed order: open, header, map, then lines from 0 upwards.
    ASSERT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_QVM, 0, &found), 0u);
    ASSERT_EQ(IffWtHd(cb, 4, 3, 1, 1, 1, 0, 16, 8, comp, 0, 0, nullptr), 0u);
    ASSERT_EQ(IffWtCm(cb, img.cmap.data()), 0u);
    ASSERT_EQ(IffWtSc(cb, 0, img.lines[0].data()), 0u);
    EXPECT_EQ(CmnUnreported(IffWtSc(cb, 2, img.lines[0].data())), 0x06080006u);
    IffTerm(&cb);
    CmnErrSetSink(saved);
}

TEST(QvmWrite, FailureToFinishTheFileIsReported) {
    // The image itself is one the format can store, so the error has to come from closing the file
    // and reach the caller through WriteImage. The flag lives in the shared Mem() and is cleared
    // at once, or later writes would fail too.
    Mem().failClose = true;
    CmnErr e = memimage::WriteImage(Indexed(4, 2, 16), IFF_TYPE_QVM);
    Mem().failClose = false;
    EXPECT_EQ(e, 0x00040014u);
}

}  // namespace
