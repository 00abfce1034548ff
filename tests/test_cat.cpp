// CATIA raster files: pictures built record by record here, in ASCII and in
// EBCDIC, and round trips of what the driver writes.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzmem.hpp"
#include "iff.hpp"
#include "interop.hpp"
#include "testutil.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// EBCDIC of the characters the records use, written here independently of
// the library's table (digits as F0..F9, as most mainframes write them).
uint8_t ToEbcdic(char c) {
    // The letters fall into three runs with gaps between them in EBCDIC, so one offset cannot
    // serve for the whole alphabet. 'K' becomes 0xD1 + 1 = 0xD2, while 'S' starts its run at 0xE2,
    // not 0xE1.
    if (c >= 'A' && c <= 'I') return static_cast<uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<uint8_t>(0xE2 + (c - 'S'));
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(0xF0 + (c - '0'));
    switch (c) {
        case ' ': return 0x40;
        case '.': return 0x4B;
        case '-': return 0x60;
        case ':': return 0x7A;
        case '_': return 0x6D;
        // A character without a mapping, such as a lower-case letter, marks the test as failed but
        // still yields a byte, so the record keeps its length.
        default: ADD_FAILURE() << "no EBCDIC for " << c; return 0;
    }
}

// Appends exactly 80 bytes: shorter text is filled up with blanks, longer text is cut. Padding
// comes before translation, so the filler is 0x20 in ASCII and 0x40 in EBCDIC. The offsets the
// tests use (240, 400 and so on) rest on this fixed length.
void AddRecord(Bytes& out, const std::string& text, bool ebcdic) {
    std::string rec = text;
    rec.resize(80, ' ');
    for (char c : rec) out.push_back(ebcdic ? ToEbcdic(c) : static_cast<uint8_t>(c));
}

// Right-aligns the number in six characters, so 13 gives "    13". The buffer has room for seven
// digits and the terminator; snprintf cuts anything longer.
std::string Field(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof(b), "%6u", v);
    return b;
}

// A picture as another system would store it: one colour index (or RGB
// triple) per pixel, packed the way its keyword says.
struct CatPicture {
    // Decides the layout in Build. A keyword that is not known there is still written, with a
    // colour table and one byte per pixel, which lets tests build files with unsupported formats.
    std::string keyword;
    uint32_t width = 0, height = 0;
    // Put into the size record as they are, so they must be six characters long for the Y field to
    // stay at its column.
    std::string widthField, heightField;  // raw fields; empty: from the numbers
    std::string precision = "     8";
    std::vector<std::array<uint8_t, 3>> colours;
    int colourCount = -1;                 // count written in the table record; -1: colours.size()
    // Build indexes this without checks: it needs height lines of width values, or of 3 * width
    // for TRUE_COLOR. An index must also fit the bits its format gives it, or it would spill into
    // a neighbouring line's bits.
    std::vector<std::vector<uint8_t>> pixels;  // [line][x] index, or [line][3x+c] for TRUE_COLOR
    // When false the file stops right after the last pixel row, so a reader that asks for one byte
    // too many meets the end of the file.
    bool endRecords = true;

    // Also the number of picture lines that share one stored row, since the pixels in a byte lie
    // below each other, not side by side. TRUE_COLOR and unknown keywords count as 1.
    int PixelsPerByte() const {
        if (keyword == "2_PIXELS_BYTE") return 2;
        if (keyword == "4_PIXELS_BYTE") return 4;
        if (keyword == "8_PIXELS_BYTE") return 8;
        return 1;
    }

    // Lays out five description records (400 bytes), then the colour table unless the picture is
    // TRUE_COLOR, the pixel record, the packed rows and, if wanted, two end records. Only text
    // goes through the charset translation; colour entries and pixels are the same bytes in both
    // variants.
    Bytes Build(bool ebcdic) const {
        Bytes out;
        AddRecord(out, "BEGIN IMAGE", ebcdic);
        AddRecord(out, "MADE BY A TEST", ebcdic);
        AddRecord(out,
                  "IMAGE SIZE - X-AXIS : " + (widthField.empty() ? Field(width) : widthField) +
                      " - Y-AXIS : " + (heightField.empty() ? Field(height) : heightField),
                  ebcdic);
        AddRecord(out, "COLOR PREC : " + precision, ebcdic);
        AddRecord(out, "IMAGE FORMAT : " + keyword, ebcdic);
        if (keyword != "TRUE_COLOR") {
            // The count may differ from the number of colours held: a larger one adds black
            // entries, a smaller one leaves the last colours out.
            int count = colourCount < 0 ? static_cast<int>(colours.size()) : colourCount;
            AddRecord(out, "BEGIN COLOR TABLE . NUMBER OF COLORS : " + Field(static_cast<uint32_t>(count)), ebcdic);
            for (int i = 0; i < count; ++i) {
                std::array<uint8_t, 3> c = i < static_cast<int>(colours.size()) ? colours[i] : std::array<uint8_t, 3>{};
                // An entry takes four bytes: a zero, then blue, green and red, the reverse of the
                // order in colours.
                out.insert(out.end(), {0, c[2], c[1], c[0]});
            }
            while (out.size() % 80) out.push_back(0);
            // What precedes the table is a whole number of 80-byte records, so padding the total
            // size also pads the table itself. Two entries take 8 bytes and get 72 zeros; a table
            // of no entries gets none.
            AddRecord(out, "END COLOR TABLE", ebcdic);
        }
        AddRecord(out, "BEGIN PIXEL DESCRIPTION", ebcdic);
        const int p = PixelsPerByte();
        // One pass writes one stored row. With p = 8 and 20 lines, g takes 0, 8 and 16, giving
        // three rows.
        for (uint32_t g = 0; g < height; g += p) {
            if (keyword == "TRUE_COLOR") {
                for (uint32_t x = 0; x < width; ++x)
                    out.insert(out.end(), {0, pixels[g][3 * x + 2], pixels[g][3 * x + 1], pixels[g][3 * x]});
                continue;
            }
            const int bitsEach = 8 / p;
            for (uint32_t x = 0; x < width; ++x) {
                unsigned byte = 0;
                // The first line of a group lands in the highest bits. For two pixels per byte the
                // shifts are 4 and 0, so index 1 above index 5 gives 0x15. In a short last group
                // the test on height stops the loop and the low bits stay zero.
                for (int k = 0; k < p && g + k < height; ++k) byte |= pixels[g + k][x] << (8 - (k + 1) * bitsEach);
                out.push_back(static_cast<uint8_t>(byte));
            }
        }
        if (endRecords) {
            AddRecord(out, "END PIXEL DESCRIPTION", ebcdic);
            AddRecord(out, "END IMAGE DESCRIPTION", ebcdic);
        }
        return out;
    }
};

// Makes a picture with a colour table; colours must be at least 1 because it is the divisor for
// the pixel values.
CatPicture Indexed(const std::string& keyword, int colours, uint32_t width, uint32_t height) {
    CatPicture pic;
    pic.keyword = keyword;
    pic.width = width;
    pic.height = height;
    // The casts wrap values modulo 256: entry 7 has red 7 * 37 + 1 = 260, stored as 4.
    for (int i = 0; i < colours; ++i)
        pic.colours.push_back({static_cast<uint8_t>(i * 37 + 1), static_cast<uint8_t>(255 - i * 11), static_cast<uint8_t>(i * 5)});
    pic.pixels.assign(height, std::vector<uint8_t>(width));
    // The remainder keeps each index below colours, which is what lets Build pack it into the
    // format's few bits.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pic.pixels[y][x] = static_cast<uint8_t>((x * 3 + y * 7 + x * y) % colours);
    return pic;
}

CatPicture TrueColour(uint32_t width, uint32_t height) {
    CatPicture pic;
    pic.keyword = "TRUE_COLOR";
    pic.width = width;
    pic.height = height;
    pic.pixels.assign(height, std::vector<uint8_t>(width * 3));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 3; ++x) pic.pixels[y][x] = static_cast<uint8_t>(x * 29 + y * 13);
    return pic;
}

// Everything the library gives back for a file, without scaling.
struct CatRead {
    CmnErr error = 0;
    // Stays 0 when the file is not recognised; error is then 0 too, so tests must look at both.
    int16_t found = 0;
    uint32_t width = 0, height = 0;
    int16_t hasCmap = 0, grey = 0;
    uint16_t cmapSize = 0, bits = 0;
    Bytes cmap;
    // Holds the lines read before an error or before the caller's limit, so it can be shorter than
    // height.
    std::vector<Bytes> lines;
};

// Runs the read calls in file order: open, header, colour map if there is one, then lines from 0
// upwards. linesToRead caps the last step, and 0 stops after header and map.
CatRead ReadCatia(const std::string& path, uint32_t linesToRead = UINT32_MAX) {
    CatRead r;
    // Error reporting is switched off while reading, since several tests provoke errors on
    // purpose; done puts the previous sink back.
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    // The single way out once the sink is changed. It closes the control block and restores the
    // sink whether the read succeeded, failed or found no CATIA file, so a new early return must
    // go through it as well.
    auto done = [&](CmnErr e) {
        r.error = CmnUnreported(e);
        IffTerm(&cb);
        CmnErrSetSink(saved);
        return r;
    };
    if (CmnErr e = IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_CATIA, 0, &r.found)) return done(e);
    if (!r.found) return done(0);
    uint16_t ax, ay;
    int16_t orient, mirrored;
    IffInterlace il{};
    if (CmnErr e = IffRdHd(cb, &r.width, &r.height, &ax, &ay, &r.hasCmap, &r.grey, &r.cmapSize, &r.bits, &orient,
                           &mirrored, &il, nullptr))
        return done(e);
    if (r.hasCmap) {
        // The header has to be read first, because the size of the map depends on its entry count,
        // grey flag and bits.
        r.cmap.resize(IffCmapBytes(r.cmapSize, r.grey, r.bits));
        if (CmnErr e = IffRdCm(cb, r.cmap.data())) return done(e);
    }
    // A pixel takes one byte as a map index and three as RGB. The cast makes the product size_t,
    // so a large width does not overflow 32 bits where size_t is wider.
    Bytes line(static_cast<size_t>(r.width) * (r.hasCmap ? 1 : 3));
    for (uint32_t y = 0; y < r.height && y < linesToRead; ++y) {
        if (CmnErr e = IffRdSc(cb, 1, y, line.data())) return done(e);
        // Stores a copy, so the same buffer can serve for the next line.
        r.lines.push_back(line);
    }
    return done(0);
}

// Gives the map a reader should return for a format with size entries: surplus colours are dropped
// and absent ones stay zero. Three colours with size 256 give 9 bytes of colour and 759 zeros.
Bytes ExpectedMap(const CatPicture& pic, uint16_t size) {
    Bytes m(static_cast<size_t>(size) * 3, 0);
    for (size_t i = 0; i < pic.colours.size() && i < size; ++i)
        for (int c = 0; c < 3; ++c) m[i * 3 + c] = pic.colours[i][c];
    return m;
}

struct FormatCase {
    const char* keyword;
    // Zero selects a true colour picture without a map.
    int colours;
    uint16_t cmapSize;
};

TEST(Catia, AsciiAndEbcdicPicturesReadTheSameInEveryFormat) {
    testutil::TempDir dir;
    const FormatCase cases[] = {{"TRUE_COLOR", 0, 0},
                                {"1_PIXEL_BYTE", 256, 256},
                                {"2_PIXELS_BYTE", 16, 16},
                                {"4_PIXELS_BYTE", 4, 4},
                                {"8_PIXELS_BYTE", 2, 2}};
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.keyword);
        // 13 lines: no format's group size divides it, so the last group is short.
        CatPicture pic = fc.colours ? Indexed(fc.keyword, fc.colours, 11, 13) : TrueColour(11, 13);
        // Both charsets are built from the same picture and checked against the same expectations,
        // so any difference between the two readings shows up.
        for (bool ebcdic : {false, true}) {
            SCOPED_TRACE(ebcdic ? "EBCDIC" : "ASCII");
            std::string path = dir.file(ebcdic ? "e.cat" : "a.cat");
            testutil::WriteFile(path, pic.Build(ebcdic));
            CatRead r = ReadCatia(path);
            // Fatal checks here and on the line count below keep the loop from indexing lines that
            // were never read.
            ASSERT_EQ(r.error, 0u);
            ASSERT_EQ(r.found, IFF_TYPE_CATIA);
            EXPECT_EQ(r.width, 11u);
            EXPECT_EQ(r.height, 13u);
            EXPECT_EQ(r.bits, 8u);
            EXPECT_EQ(r.hasCmap, fc.colours ? 1 : 0);
            EXPECT_EQ(r.cmapSize, fc.cmapSize);
            if (fc.colours) {
                EXPECT_EQ(r.cmap, ExpectedMap(pic, fc.cmapSize));
            }
            ASSERT_EQ(r.lines.size(), 13u);
            for (uint32_t y = 0; y < 13; ++y) EXPECT_EQ(r.lines[y], pic.pixels[y]) << "line " << y;
        }
    }
}

// Twenty lines in groups of eight need three rows of 7 bytes. The test first checks the builder's
// own bytes, then that the library gets all lines from those 21 bytes.
TEST(Catia, EightPixelsPerByteReadsOnlyThreeStoredRowsForTwentyLines) {
    testutil::TempDir dir;
    CatPicture pic = Indexed("8_PIXELS_BYTE", 2, 7, 20);
    pic.endRecords = false;  // a fourth row read would run off the end
    Bytes bytes = pic.Build(false);
    // Two colours take 8 bytes, padded to 80, so the rows start at offset 720.
    const size_t rows = 400 + 80 + 80 + 80 + 80;  // description, table record, entries, end, pixel record
    ASSERT_EQ(bytes.size(), rows + 3 * 7u);
    // The third row carries lines 16..19 in its top four bits.
    for (uint32_t x = 0; x < 7; ++x) {
        uint8_t b = bytes[rows + 14 + x];
        EXPECT_EQ(b & 0x0F, 0);
        for (int k = 0; k < 4; ++k) EXPECT_EQ((b >> (7 - k)) & 1, pic.pixels[16 + k][x]);
    }
    std::string path = dir.file("p.cat");
    testutil::WriteFile(path, bytes);
    CatRead r = ReadCatia(path);
    ASSERT_EQ(r.error, 0u);
    ASSERT_EQ(r.lines.size(), 20u);
    for (uint32_t y = 0; y < 20; ++y) EXPECT_EQ(r.lines[y], pic.pixels[y]) << "line " << y;
}

// The six places weigh 100000, 10000, 1000, 100, 10 and 1, and a character that is no digit adds
// nothing but keeps its place. "  6 4 " is thus 6 * 1000 + 4 * 10 = 6040, not 64.
TEST(Catia, SizeFieldsCountDigitsByTheirPlace) {
    testutil::TempDir dir;
    struct {
        const char* field;
        uint32_t value;
    } cases[] = {{"   640", 640}, {"  6 4 ", 6040}, {"000012", 12}, {"1.2   ", 100000 + 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        CatPicture pic = TrueColour(1, 1);
        pic.widthField = c.field;
        std::string path = dir.file("s.cat");
        testutil::WriteFile(path, pic.Build(false));
        // Only the header is read: the file holds a single pixel, far less than a line of the
        // claimed width.
        CatRead r = ReadCatia(path, 0);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.width, c.value);
        EXPECT_EQ(r.height, 1u);
    }
}

// Stored values are full bytes, and the reader shifts them right by 8 minus the precision. With 6
// the shift is 2, so 128 becomes 32 and 3 becomes 0; with 4 it is 4, so 240 becomes 15 and 15
// becomes 0.
TEST(Catia, PrecisionBelowEightShiftsMapAndTrueColourValues) {
    testutil::TempDir dir;
    CatPicture tc = TrueColour(2, 1);
    tc.precision = "     6";
    tc.pixels[0] = {255, 128, 4, 3, 0, 64};
    testutil::WriteFile(dir.file("t.cat"), tc.Build(false));
    CatRead t = ReadCatia(dir.file("t.cat"));
    ASSERT_EQ(t.error, 0u);
    EXPECT_EQ(t.bits, 6u);
    EXPECT_EQ(t.lines[0], (Bytes{63, 32, 1, 0, 0, 16}));

    // The same rule for map entries, this time in an EBCDIC file. Only the map is shifted, as
    // pixel values here are indices.
    CatPicture map = Indexed("8_PIXELS_BYTE", 2, 3, 2);
    map.precision = "     4";
    map.colours = {{255, 16, 15}, {0, 240, 128}};
    testutil::WriteFile(dir.file("m.cat"), map.Build(true));
    CatRead m = ReadCatia(dir.file("m.cat"));
    ASSERT_EQ(m.error, 0u);
    EXPECT_EQ(m.bits, 4u);
    EXPECT_EQ(m.cmap, (Bytes{15, 1, 0, 0, 15, 8}));
}

TEST(Catia, ColourTableOfAnotherLengthKeepsPixelsInStep) {
    testutil::TempDir dir;
    // Longer than the format's map: the surplus and its padding are passed over.
    CatPicture longer = Indexed("2_PIXELS_BYTE", 16, 5, 3);
    // Makes 25 entries, 100 bytes padded to 160, where 16 entries would take 80. A reader that
    // assumed the format's own size would start the pixels 80 bytes early. The pixels were made
    // before this, so their indices stay below 16.
    for (int i = 0; i < 9; ++i) longer.colours.push_back({9, 9, 9});
    // Shorter: the entries that are missing read as black.
    CatPicture shorter = Indexed("1_PIXEL_BYTE", 3, 5, 3);
    for (const CatPicture* pic : {&longer, &shorter}) {
        SCOPED_TRACE(pic->keyword);
        testutil::WriteFile(dir.file("c.cat"), pic->Build(false));
        CatRead r = ReadCatia(dir.file("c.cat"));
        ASSERT_EQ(r.error, 0u);
        // cmapSize comes from the format (16 and 256 here), not from the count in the table
        // record, so ExpectedMap cuts the long table and fills up the short one.
        EXPECT_EQ(r.cmap, ExpectedMap(*pic, r.cmapSize));
        ASSERT_EQ(r.lines.size(), 3u);
        for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(r.lines[y], pic->pixels[y]);
    }
}

TEST(Catia, RecognitionNeedsAllFourDescriptionKeywords) {
    testutil::TempDir dir;
    Bytes good = TrueColour(2, 2).Build(false);
    Bytes noPrec = good;
    // Offset 240 is the fourth record, the one with the precision. Overwriting bytes in place
    // leaves the file's length and the other records as they were.
    std::memcpy(&noPrec[240], "COLOUR PREC", 11);
    // The description is five records of 80 bytes, so 399 is one byte too few.
    Bytes shortFile(good.begin(), good.begin() + 399);  // cannot hold the description
    Bytes qvmcmd;
    for (char c : std::string("QVMCMD\nnote\nQVMCMDEND\n")) qvmcmd.push_back(static_cast<uint8_t>(c));
    // The block is 22 bytes long, so the description no longer starts at offset 0 nor at a
    // multiple of 80.
    qvmcmd.insert(qvmcmd.end(), good.begin(), good.end());
    struct {
        const char* name;
        const Bytes* bytes;
        int16_t found;
    } cases[] = {{"complete", &good, IFF_TYPE_CATIA},
                 {"misspelt keyword", &noPrec, 0},
                 {"shorter than the description", &shortFile, 0},
                 {"behind a QVMCMD block", &qvmcmd, IFF_TYPE_CATIA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::WriteFile(dir.file("r.cat"), *c.bytes);
        CatRead r = ReadCatia(dir.file("r.cat"));
        // A file that is not recognised is no error; only found tells the cases apart.
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.found, c.found);
        if (c.found) {
            EXPECT_EQ(r.lines.size(), 2u);
        }
    }
}

// The first two cases have an unknown keyword, the last two a precision that is refused, 0 and 12.
// The four share one error code, and getting it rather than found = 0 shows that the file was
// still recognised as CATIA.
TEST(Catia, HeaderReadRefusesUnknownFormatsAndPrecisions) {
    testutil::TempDir dir;
    struct {
        const char* keyword;
        const char* precision;
    } cases[] = {{"16_PIXELS_BYTE", "     8"}, {"TRUE_COLOUR", "     8"}, {"TRUE_COLOR", "     0"}, {"TRUE_COLOR", "    12"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + c.precision);
        CatPicture pic = TrueColour(1, 1);
        pic.keyword = c.keyword;
        pic.precision = c.precision;
        testutil::WriteFile(dir.file("u.cat"), pic.Build(false));
        EXPECT_EQ(ReadCatia(dir.file("u.cat")).error, 0x06040001u);
    }
}

TEST(Catia, TruncatedRowsAndOutOfOrderLinesFail) {
    testutil::TempDir dir;
    CatPicture pic = Indexed("1_PIXEL_BYTE", 256, 9, 4);
    pic.endRecords = false;
    Bytes bytes = pic.Build(false);
    // Cuts the last pixel of the last row. This works only because endRecords is off; otherwise
    // the byte would come from an end record and the rows would be complete.
    bytes.resize(bytes.size() - 1);
    testutil::WriteFile(dir.file("t.cat"), bytes);
    EXPECT_EQ(ReadCatia(dir.file("t.cat")).error, 0x0808000Au);

    // The complete picture is opened by hand here, because ReadCatia asks for lines in ascending
    // order only.
    testutil::WriteFile(dir.file("o.cat"), pic.Build(false));
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    const std::string name = dir.file("o.cat");
    IffFileRef ref{name.c_str(), nullptr};
    int16_t found = 0;
    ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_CATIA, 0, &found), 0u);
    uint32_t w, h;
    uint16_t ax, ay, size, bits;
    int16_t hasCmap, grey, orient, mirrored;
    IffInterlace il{};
    ASSERT_EQ(IffRdHd(cb, &w, &h, &ax, &ay, &hasCmap, &grey, &size, &bits, &orient, &mirrored, &il, nullptr), 0u);
    // Room for 256 entries of three bytes, and for one line of nine indices.
    Bytes cmap(768), line(9);
    ASSERT_EQ(IffRdCm(cb, cmap.data()), 0u);
    EXPECT_EQ(IffRdSc(cb, 1, 1, line.data()), 0x06080005u);
    EXPECT_EQ(IffRdSc(cb, 2, 0, line.data()), 0x06080005u);
    EXPECT_EQ(IffRdSc(cb, 1, 0, line.data()), 0u);
    EXPECT_EQ(line, pic.pixels[0]);
    IffTerm(&cb);
    CmnErrSetSink(saved);
}

// ---- writing ----------------------------------------------------------------

std::string RecordText(const Bytes& b, size_t offset) {
    // The length is passed explicitly because written records contain a zero byte, at which a
    // plain C string would end. The caller must make sure that 80 bytes follow offset.
    std::string s(reinterpret_cast<const char*>(&b[offset]), 80);
    return s;
}

// The writer's records differ from those of AddRecord: a zero byte follows the text, then blanks
// up to 80. "BEGIN IMAGE" has its zero at byte 11 and blanks from byte 12.
std::string AsciiRecord(const std::string& text) {
    std::string rec = text;
    rec.push_back('\0');
    rec.resize(80, ' ');
    return rec;
}

TEST(Catia, WrittenPicturesReadBackWithTheirBytesInPlace) {
    testutil::TempDir dir;
    struct {
        const char* name;
        interop::Image img;
        interop::WriteOptions::Colour colour;
        uint16_t cmapSize;
        const char* keyword;
        // Four bytes an entry, rounded up to a multiple of 80: 256 entries take 1024 and become
        // 1040, 16 take 64 and become 80.
        size_t tableBytes;  // entries and padding
        size_t rowBytes;
        // Five lines divided by the lines per row and rounded up: 5 for one, 3 for two, 1 for
        // eight.
        size_t rows;
    } cases[] = {
        {"true colour", interop::Gradient(13, 5), interop::WriteOptions::Colour::Rgb, 0, "TRUE_COLOR", 0, 52, 5},
        {"256 colours", interop::Palette(13, 5, 200), interop::WriteOptions::Colour::Indexed, 256, "1_PIXEL_BYTE", 1040, 13, 5},
        {"16 colours", interop::Palette(13, 5, 16), interop::WriteOptions::Colour::Indexed, 16, "2_PIXELS_BYTE", 80, 13, 3},
        {"2 colours", interop::Palette(13, 5, 2), interop::WriteOptions::Colour::Indexed, 2, "8_PIXELS_BYTE", 80, 13, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ascii;
        // ASCII has to come first, as its bytes are kept as the reference for the EBCDIC file.
        for (int16_t charset : {1, 2}) {
            SCOPED_TRACE(charset == 1 ? "ASCII" : "EBCDIC");
            interop::WriteOptions o;
            o.colour = c.colour;
            o.cmapSize = c.cmapSize;
            o.compression2 = charset;
            std::string path = dir.file(charset == 1 ? "a.cat" : "e.cat");
            ASSERT_EQ(interop::Encode(c.img, path, IFF_TYPE_CATIA, o), 0u);
            interop::Decoded d = interop::Decode(path, IFF_TYPE_CATIA);
            ASSERT_EQ(d.error, 0u);
            EXPECT_EQ(interop::Compare(c.img, d.image), "");

            Bytes b = testutil::ReadFile(path);
            // The table's share is its heading record, the entries with padding, and its end
            // record. The 160 bytes at the end of the sum are the two closing records.
            const size_t table = c.cmapSize ? 80 + c.tableBytes + 80 : 0;
            ASSERT_EQ(b.size(), 400 + table + 80 + c.rowBytes * c.rows + 160);
            if (charset == 1) {
                ascii = b;
                char size[80];
                std::snprintf(size, sizeof(size), "IMAGE SIZE - X-AXIS : %6u - Y-AXIS : %6u", 13u, 5u);
                EXPECT_EQ(RecordText(b, 0), AsciiRecord("BEGIN IMAGE"));
                EXPECT_EQ(RecordText(b, 80), AsciiRecord("IMAGE GENERATED USING THE QVM CATIA IMAGE FILE GENERATOR"));
                EXPECT_EQ(RecordText(b, 160), AsciiRecord(size));
                EXPECT_EQ(RecordText(b, 240), AsciiRecord("COLOR PREC :      8"));
                EXPECT_EQ(RecordText(b, 320), AsciiRecord(std::string("IMAGE FORMAT : ") + c.keyword));
                // Walks to the pixel record: offset 400 without a table, or past the table's three
                // parts.
                size_t at = 400;
                if (c.cmapSize) {
                    char head[80];
                    std::snprintf(head, sizeof(head), "BEGIN COLOR TABLE . NUMBER OF COLORS : %6u", c.cmapSize);
                    EXPECT_EQ(RecordText(b, at), AsciiRecord(head));
                    // Padding after the last entry must be zero; with 16 entries that is bytes 544
                    // to 559.
                    for (size_t i = 400 + 80 + c.cmapSize * 4u; i < 400 + 80 + c.tableBytes; ++i) EXPECT_EQ(b[i], 0) << i;
                    for (size_t i = 0; i < c.cmapSize; ++i) EXPECT_EQ(b[480 + 4 * i], 0);
                    at += 80 + c.tableBytes;
                    EXPECT_EQ(RecordText(b, at), AsciiRecord("END COLOR TABLE"));
                    at += 80;
                }
                EXPECT_EQ(RecordText(b, at), AsciiRecord("BEGIN PIXEL DESCRIPTION"));
                EXPECT_EQ(RecordText(b, b.size() - 160), AsciiRecord("END PIXEL DESCRIPTION"));
                EXPECT_EQ(RecordText(b, b.size() - 80), AsciiRecord("END IMAGE DESCRIPTION"));
                if (c.cmapSize == 0) {
                    // First pixel: 0, blue, green, red.
                    const uint8_t* px = c.img.at(0, 0);
                    EXPECT_EQ((Bytes{b[at + 80], b[at + 81], b[at + 82], b[at + 83]}), (Bytes{0, px[2], px[1], px[0]}));
                }
            } else {
                // Text records translated, binary parts as in the ASCII file.
                ASSERT_EQ(b.size(), ascii.size());
                // Bytes 0, 1 and 5 are 'B', 'E' and the blank of "BEGIN IMAGE". Byte 11 is the
                // zero after the text, which becomes 0x41, and byte 12 is filler.
                EXPECT_EQ((Bytes{b[0], b[1], b[5], b[11], b[12]}), (Bytes{0xC2, 0xC5, 0x40, 0x41, 0x40}));
                // The X field starts 22 bytes into the third record, at 182. ToEbcdic writes
                // digits as F0 to F9, so between them the tests cover reading of both digit forms.
                EXPECT_EQ(b[182 + 4], 0xB1);  // "    13": digits as B0..B9
                for (size_t i = 480; c.cmapSize && i < 480 + c.tableBytes; ++i) ASSERT_EQ(b[i], ascii[i]) << i;
                // Counting back from the end finds the rows whether or not there is a table.
                size_t rowsAt = b.size() - 160 - c.rowBytes * c.rows;
                for (size_t i = rowsAt; i < b.size() - 160; ++i) ASSERT_EQ(b[i], ascii[i]) << i;
            }
        }
    }
}

// Writes through the in-memory callbacks, which show each write at once.
struct MemWriter {
    IffCB* cb = nullptr;
    CmnReportHook saved;
    MemWriter() : saved(CmnErrSetSink(nullptr)) {}
    // Runs on a failed ASSERT too, so the control block is closed and the previous sink restored
    // before the next test.
    ~MemWriter() {
        IffTerm(&cb);
        CmnErrSetSink(saved);
    }
    CmnErr Open() {
        IffFileRef ref{nullptr, fuzzmem::Callbacks()};
        int16_t found = 0;
        return IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_CATIA, 0, &found);
    }
    // The defaults give an uncompressed ASCII file: comp0 is the compression, comp1 the character
    // set, 1 for ASCII and 2 for EBCDIC. The aspect values are fixed at 1.
    CmnErr Header(uint32_t w, uint32_t h, int16_t hasCmap, int16_t grey, uint16_t size, uint16_t bits,
                  int16_t comp0 = 0, int16_t comp1 = 1) {
        int16_t comp[3] = {comp0, comp1, 0};
        return IffWtHd(cb, w, h, 1, 1, hasCmap, grey, size, bits, comp, 0, 0, nullptr);
    }
};

TEST(Catia, SixteenColoursWriteARowAfterEveryPairAndAtTheEnd) {
    MemWriter w;
    ASSERT_EQ(w.Open(), 0u);
    ASSERT_EQ(w.Header(4, 5, 1, 0, 16, 8), 0u);
    Bytes cmap(48, 7);
    ASSERT_EQ(IffWtCm(w.cb, cmap.data()), 0u);
    const size_t afterMap = fuzzmem::Written().size();
    EXPECT_EQ(afterMap, 400u + 80 + 80 + 80);
    const size_t expected[5] = {80, 84, 84, 88, 92 + 160};  // record, then rows after lines 1, 3, 4
    const uint8_t lines[5][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 0}, {15, 14, 13, 12}};
    for (uint32_t y = 0; y < 5; ++y) {
        ASSERT_EQ(IffWtSc(w.cb, y, lines[y]), 0u);
        EXPECT_EQ(fuzzmem::Written().size() - afterMap, expected[y]) << "after line " << y;
    }
    const Bytes& out = fuzzmem::Written();
    const uint8_t* rows = &out[afterMap + 80];
    EXPECT_EQ((Bytes(rows, rows + 12)), (Bytes{0x15, 0x26, 0x37, 0x48, 0x9D, 0xAE, 0xBF, 0xC0, 0xF0, 0xE0, 0xD0, 0xC0}));
}

// Four-bit values are spread over the full byte range, which is multiplication by 17: 15 becomes
// 255 and 7 becomes 119. The entries start at 480, after the description and the table heading,
// and hold zero, blue, green, red.
TEST(Catia, ColourMapBelowEightBitsIsWidenedWithoutTouchingTheCallersMap) {
    MemWriter w;
    ASSERT_EQ(w.Open(), 0u);
    ASSERT_EQ(w.Header(1, 1, 1, 0, 2, 4), 0u);
    const Bytes cmap = {15, 7, 0, 1, 2, 3};
    Bytes copy = cmap;
    ASSERT_EQ(IffWtCm(w.cb, copy.data()), 0u);
    EXPECT_EQ(copy, cmap);
    const Bytes& out = fuzzmem::Written();
    ASSERT_GE(out.size(), 488u);
    EXPECT_EQ((Bytes(out.begin() + 480, out.begin() + 488)), (Bytes{0, 0, 119, 255, 0, 51, 34, 17}));
}

// A refused header must leave the output empty, so the checks have to come before the first record
// is written. Four colours are refused here although the reader accepts 4_PIXELS_BYTE. The width
// 1000000 needs seven digits, one more than the size field has.
TEST(Catia, HeaderWriteRefusesWhatTheFormatCannotHold) {
    struct {
        const char* name;
        uint32_t width;
        int16_t hasCmap, grey;
        uint16_t size;
        int16_t comp0, comp1;
        CmnErr error;
    } cases[] = {
        {"grey", 4, 0, 1, 0, 0, 1, 0x06080008u},
        {"compression", 4, 0, 0, 0, 2, 1, 0x0608000Du},
        {"character set 3", 4, 0, 0, 0, 0, 3, 0x00080001u},
        {"character set 0", 4, 0, 0, 0, 0, 0, 0x00080001u},
        {"4 colours", 4, 1, 0, 4, 0, 1, 0x06080009u},
        {"a map of no entries", 4, 1, 0, 0, 0, 1, 0x06080009u},
        {"seven-digit width", 1000000, 0, 0, 0, 0, 1, 0x06040002u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh writer for each case, closed at the end of the pass, so no state carries over
        // from a refused header.
        MemWriter w;
        ASSERT_EQ(w.Open(), 0u);
        EXPECT_EQ(w.Header(c.width, 2, c.hasCmap, c.grey, c.size, 8, c.comp0, c.comp1), c.error);
        EXPECT_TRUE(fuzzmem::Written().empty());
    }
}

TEST(Catia, LinesMustBeWrittenInOrder) {
    MemWriter w;
    ASSERT_EQ(w.Open(), 0u);
    ASSERT_EQ(w.Header(2, 3, 0, 0, 0, 8), 0u);
    const uint8_t line[6] = {};
    EXPECT_EQ(IffWtSc(w.cb, 1, line), 0x06080006u);
    EXPECT_EQ(IffWtSc(w.cb, 0, line), 0u);
    EXPECT_EQ(IffWtSc(w.cb, 0, line), 0x06080006u);
}

}  // namespace
