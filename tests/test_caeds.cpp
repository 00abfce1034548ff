// CAEDS picture files: one command list encoded as formatted text and as
// framed binary records, read back through both variants.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "iff.hpp"
#include "interop.hpp"
#include "testutil.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

// One command of the picture. The encoders write class, code and the three counts as the head, and
// take the counts from the vectors and the text, so a Cmd can't announce a wrong one. The raster
// has no count in the head: the reader must learn its size from the second integer of the segment.
struct Cmd {
    uint32_t cls, code;
    std::vector<int32_t> ints;
    std::vector<float> reals;
    std::string text;
    std::vector<Rgb> raster;  // the data after a (3, 3) segment
};

using Picture = std::vector<Cmd>;

void Append(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Values on their own line after the head, each line with a trailing remark
// that the reader must drop.
Bytes EncodeText(const Picture& pic) {
    // A command without values carries the remark on its head line; otherwise it ends the value
    // line. kFirstHeader becomes "0 1 2 0 0", then " 1 2   remark".
    Bytes out;
    char b[64];
    for (const Cmd& c : pic) {
        std::snprintf(b, sizeof(b), "%u %u %zu %zu %zu", c.cls, c.code, c.ints.size(), c.reals.size(), c.text.size());
        Append(out, b);
        if (!c.ints.empty() || !c.reals.empty()) {
            Append(out, "\n");
            for (int32_t v : c.ints) Append(out, " " + std::to_string(v));
            for (float v : c.reals) {
                // Exponent form with four decimals: -2250 is written as -2.2500E+03, so sign and
                // exponent both have to be parsed.
                std::snprintf(b, sizeof(b), " %.4E", static_cast<double>(v));
                Append(out, b);
            }
        }
        Append(out, "   remark\n");
        // The text gets a line to itself with no remark behind it, since its length is announced
        // in the head.
        if (!c.text.empty()) Append(out, c.text + "\n");
        for (size_t i = 0; i < c.raster.size(); ++i) {
            // Fixed columns, nine characters a pixel and nothing between them: 255 next to 255
            // gives "255255", which can be split only by width.
            std::snprintf(b, sizeof(b), "%3u%3u%3u", c.raster[i][0], c.raster[i][1], c.raster[i][2]);
            Append(out, b);
            // Eight pixels make a line of 72 characters. The second condition ends a shorter last
            // line without adding an empty one after a full line.
            if (i % 8 == 7 || i + 1 == c.raster.size()) Append(out, "\n");
        }
    }
    return out;
}

// Most significant byte first, whatever the byte order of the host. The shift count must be
// signed, as the loop ends when it reaches -8.
void PutBig(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Frames a body with its length in front and behind; the length doesn't count the eight framing
// bytes. The 20 byte head thus takes 28 bytes in the file, and the offsets in
// BinaryRecordLengthsMustAgree build on that.
void Record(Bytes& out, const Bytes& body) {
    PutBig(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    PutBig(out, static_cast<uint32_t>(body.size()));
}

// Writes the head record and then a record for each kind of data the command has. Empty integers,
// reals or text leave no record at all, not one of length zero.
Bytes EncodeBinary(const Picture& pic) {
    Bytes out;
    for (const Cmd& c : pic) {
        Bytes head;
        for (uint32_t v : {c.cls, c.code, static_cast<uint32_t>(c.ints.size()), static_cast<uint32_t>(c.reals.size()),
                           static_cast<uint32_t>(c.text.size())})
            PutBig(head, v);
        Record(out, head);
        if (!c.ints.empty()) {
            Bytes body;
            for (int32_t v : c.ints) PutBig(body, static_cast<uint32_t>(v));
            Record(out, body);
        }
        if (!c.reals.empty()) {
            Bytes body;
            for (float v : c.reals) {
                uint32_t bits;
                // The float goes out as its bit pattern, copied because a cast would convert the
                // value to an integer.
                std::memcpy(&bits, &v, 4);
                PutBig(body, bits);
            }
            Record(out, body);
        }
        if (!c.text.empty()) {
            Bytes body;
            // Two characters go into each four byte word, followed by two zero bytes, and an odd
            // last one is paired with a blank. "COMMENT" gives four words, 16 bytes, while the
            // head still says 7.
            for (size_t i = 0; i < c.text.size(); i += 2) {
                body.push_back(static_cast<uint8_t>(c.text[i]));
                body.push_back(i + 1 < c.text.size() ? static_cast<uint8_t>(c.text[i + 1]) : ' ');
                body.insert(body.end(), {0, 0});
            }
            Record(out, body);
        }
        // Decided by the command and not by the raster, so a segment without pixels still gets its
        // record, of length zero. The negative pixel count case depends on this.
        if (c.cls == 3 && c.code == 3) {
            Bytes body;
            // Four bytes a pixel with the colour in the last three. The leading 0xEE is filler
            // that would show up in the decoded image if the reader took the wrong bytes.
            for (const Rgb& p : c.raster) body.insert(body.end(), {0xEE, p[0], p[1], p[2]});
            Record(out, body);
        }
    }
    return out;
}

const Cmd kComment{0, 3, {7}, {}, "COMMENT", {}};
const Cmd kFirstHeader{0, 1, {1, 2}, {}, "", {}};
// Six reals is one of the two counts that recognition accepts; the other is eight.
const Cmd kSecondHeader{0, 2, {0, 0, 640, 480}, {0.f, 0.f, 1.5f, -2.25e3f, 1.f, 1.f}, "", {}};
const Cmd kEnd{0, 7, {}, {}, "", {}};

Cmd RowStart(int32_t row) { return {3, 2, {row}, {}, "", {}}; }
Cmd RowEnd() { return {3, 4, {}, {}, "", {}}; }

// A colour that depends on column and row, so that a shifted or swapped pixel shows in the
// comparison. Column 10 of row 99 gives 10, 198 and 990 % 251 = 237.
Rgb Colour(uint32_t x, uint32_t row) {
    return {static_cast<uint8_t>(x), static_cast<uint8_t>(row * 2), static_cast<uint8_t>((x * row) % 251)};
}

// Keeps the announced count and the raster in step. A count of zero or less leaves the raster
// empty.
Cmd Segment(int32_t first, int32_t count, uint32_t row) {
    Cmd c{3, 3, {first, count}, {}, "", {}};
    for (int32_t i = 0; i < count; ++i) c.raster.push_back(Colour(static_cast<uint32_t>(first + i), row));
    return c;
}

// Puts comments before and between the headers, so every picture built here also checks that
// recognition skips them. The end command must stay last: BadPicturesFailWithTheirReason removes
// it with pop_back.
Picture Framed(std::vector<Cmd> body) {
    Picture pic{kComment, kFirstHeader, kComment, kSecondHeader};
    pic.insert(pic.end(), body.begin(), body.end());
    pic.push_back(kEnd);
    return pic;
}

// Rows 99 down to 0 over columns 10..209. Row 50 leaves a gap; other
// commands stand in between as they would in a real picture.
Picture HundredRows() {
    std::vector<Cmd> body;
    // Many integers and a long text in a command that adds nothing to the image: the reader has to
    // pass over exactly this much data to find the next head.
    body.push_back({1, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {}, std::string(90, 'T'), {}});
    for (int32_t row = 99; row >= 0; --row) {
        if (row % 7 == 0) body.push_back({3, 1, {}, {2.5f}, "", {}});
        body.push_back(RowStart(row));
        if (row == 50) {
            // Columns 20 to 199 are never sent and must come out as zero.
            body.push_back(Segment(10, 10, 50));
            body.push_back(Segment(200, 10, 50));
        } else {
            // The right half comes before the left, so a reader that merely appends segments would
            // swap the halves.
            body.push_back(Segment(110, 100, static_cast<uint32_t>(row)));
            body.push_back(Segment(10, 100, static_cast<uint32_t>(row)));
        }
        body.push_back(RowEnd());
        if (row % 13 == 0) body.push_back({2, 9, {4}, {1.f, 2.f}, "X", {}});
    }
    return Framed(body);
}

// The name depends only on the variant, so within one directory a returned path stands for the
// picture written last.
std::string WriteVariant(const testutil::TempDir& dir, const Picture& pic, int16_t type) {
    std::string path = dir.file(type == IFF_TYPE_CAEDS1 ? "p.txt" : "p.bin");
    testutil::WriteFile(path, type == IFF_TYPE_CAEDS1 ? EncodeText(pic) : EncodeBinary(pic));
    return path;
}

constexpr int16_t kVariants[] = {IFF_TYPE_CAEDS1, IFF_TYPE_CAEDS2};

TEST(Caeds, BothVariantsOfOnePictureDecodeToItsRows) {
    testutil::TempDir dir;
    const Picture pic = HundredRows();
    interop::Image expected;
    expected.width = 200;
    expected.height = 100;
    expected.rgb.assign(200 * 100 * 3, 0);
    for (uint32_t y = 0; y < 100; ++y) {
        const uint32_t row = 99 - y;
        for (uint32_t x = 10; x < 210; ++x) {
            if (row == 50 && x >= 20 && x < 200) continue;
            Rgb c = Colour(x, row);
            // The image starts at the lowest column used, so column 10 lands at x = 0 and column
            // 209 at x = 199.
            std::memcpy(expected.at(x - 10, y), c.data(), 3);
        }
    }
    for (int16_t type : kVariants) {
        SCOPED_TRACE(type);
        interop::Decoded d = interop::Decode(WriteVariant(dir, pic, type), type);
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.foundType, type);
        EXPECT_EQ(d.width, 200u);
        EXPECT_EQ(d.height, 100u);
        EXPECT_EQ(d.hasCmap, 0);
        EXPECT_EQ(d.grey, 0);
        EXPECT_EQ(d.bits, 8u);
        EXPECT_EQ(interop::Compare(expected, d.image), "");
    }
}

TEST(Caeds, TextRasterFieldsCountOnlyDigits) {
    testutil::TempDir dir;
    // Two rows, 1 and 0, of which only the first has a segment: four pixels from column 0.
    std::string text =
        "0 1 2 0 0\n1 2\n"
        "0 2 4 6 0\n0 0 9 9 1. 2. 3. 4. 5. 6.\n"
        "3 2 1 0 0\n1\n"
        "3 3 2 0 0\n0 4\n"
        " 17x1y999  1  2  3  4  5  6\n"  // the fourth pixel is missing from the line
        "3 4 0 0 0\n"
        "3 2 1 0 0\n0\n"
        "3 4 0 0 0\n"
        "0 7 0 0 0";  // no line end after the last command
    Bytes bytes(text.begin(), text.end());
    testutil::WriteFile(dir.file("f.txt"), bytes);
    interop::Decoded d = interop::Decode(dir.file("f.txt"), IFF_TYPE_CAEDS1);
    ASSERT_EQ(d.error, 0u);
    ASSERT_EQ(d.width, 4u);
    ASSERT_EQ(d.height, 2u);
    // Fields are three characters wide and anything but a digit counts as zero in its place: "x1y"
    // is read as 010, which is 10. 999 is limited to 255; wrapping would give 231. The missing
    // pixel is zero.
    EXPECT_EQ(d.stored[0], (Bytes{17, 10, 255, 1, 2, 3, 4, 5, 6, 0, 0, 0}));
    EXPECT_EQ(d.stored[1], Bytes(12, 0));
}

TEST(Caeds, RecognitionWantsTheTwoHeaderCommands) {
    testutil::TempDir dir;
    // Built in steps from the valid header: six reals and one more make seven, and eightReals adds
    // another to that copy.
    Cmd sevenReals = kSecondHeader;
    sevenReals.reals.push_back(0.f);
    Cmd eightReals = sevenReals;
    eightReals.reals.push_back(0.f);
    Cmd threeInts = kFirstHeader;
    threeInts.ints.push_back(3);
    Cmd withText = kFirstHeader;
    withText.text = "HI";
    // Row 0 has no segment, which is allowed as long as another row gives the columns. The end
    // command is listed because these pictures don't pass through Framed.
    const std::vector<Cmd> rows = {RowStart(1), Segment(0, 2, 1), RowEnd(), RowStart(0), RowEnd(), kEnd};
    auto picture = [&](const Cmd& first, const Cmd& second) {
        Picture p{first, second};
        p.insert(p.end(), rows.begin(), rows.end());
        return p;
    };
    struct {
        const char* name;
        Picture pic;
        bool recognized;
    } cases[] = {
        {"comments before and between", Framed({RowStart(1), Segment(0, 2, 1), RowEnd(), RowStart(0), RowEnd()}), true},
        {"eight reals", picture(kFirstHeader, eightReals), true},
        {"seven reals", picture(kFirstHeader, sevenReals), false},
        {"three integers", picture(threeInts, kSecondHeader), false},
        {"text in the first header", picture(withText, kSecondHeader), false},
        {"headers swapped", picture(kSecondHeader, kFirstHeader), false},
        {"no second header", {kFirstHeader}, false},
    };
    for (const auto& c : cases) {
        for (int16_t type : kVariants) {
            SCOPED_TRACE(std::string(c.name) + (type == IFF_TYPE_CAEDS1 ? " text" : " binary"));
            interop::Decoded d = interop::Decode(WriteVariant(dir, c.pic, type), type);
            // An unrecognized file is not an error: the type found is 0 and the error stays 0.
            EXPECT_EQ(d.error, 0u);
            EXPECT_EQ(d.foundType, c.recognized ? type : 0);
            if (c.recognized) {
                EXPECT_EQ(d.width, 2u);
            }
        }
    }
}

// Global because the report hook is a plain function and can't carry state.
int reports = 0;
void CountReport(CmnErr) { ++reports; }

TEST(Caeds, ForeignFilesAreTurnedAwayWithoutAReport) {
    testutil::TempDir dir;
    Bytes binaryHead = EncodeBinary({kFirstHeader});
    // Byte 27 is the low byte of the length behind the head: 4 bytes of length, 20 of head, then
    // the last of 4 more.
    binaryHead[27] = 24;  // the head framed 20 before and 24 after
    const Bytes inputs[] = {Bytes{'G', 'I', 'F', '8', '7', 'a', 0, 0}, Bytes{'1', ' ', '2', ' ', '3', ' ', '4'},
                            Bytes(8, 0xFF), binaryHead, EncodeText({kFirstHeader})};
    CmnReportHook saved = CmnErrSetSink(CountReport);
    reports = 0;
    for (const Bytes& in : inputs) {
        testutil::WriteFile(dir.file("x"), in);
        for (int16_t type : kVariants) {
            IffCB* cb = nullptr;
            // The reference keeps only a pointer to the characters, so the string must live until
            // IffTerm.
            const std::string name = dir.file("x");
            IffFileRef ref{name.c_str(), nullptr};
            int16_t found = -1;
            EXPECT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, type, 0, &found), 0u);
            EXPECT_EQ(found, 0);
            // The control block has to be ended even when no type was found.
            EXPECT_EQ(IffTerm(&cb), 0u);
        }
    }
    EXPECT_EQ(reports, 0);
    // Suppression was lifted again: errors are told as before.
    CmnError("test", 1, 0x06040003u, "CAEDS");
    EXPECT_EQ(reports, 1);
    CmnErrSetSink(saved);
}

TEST(Caeds, BadPicturesFailWithTheirReason) {
    testutil::TempDir dir;
    Picture truncated = HundredRows();
    truncated.pop_back();
    // Text and binary expectations are separate because a file that stops early fails differently
    // in each variant; the other cases share one code.
    struct {
        const char* name;
        Picture pic;
        CmnErr text, binary;
    } cases[] = {
        {"one row start", Framed({RowStart(4), Segment(0, 3, 4), RowEnd()}), 0x060400BEu, 0x060400BEu},
        {"rows without segments", Framed({RowStart(4), RowEnd(), RowStart(3), RowEnd()}), 0x060400BEu, 0x060400BEu},
        {"a row missing", Framed({RowStart(5), Segment(0, 1, 5), RowEnd(), RowStart(3), RowEnd()}), 0x06040003u,
         0x06040003u},
        {"an unknown raster command in a row",
         Framed({RowStart(1), Cmd{3, 5, {}, {}, "", {}}, RowEnd(), RowStart(0), Segment(0, 1, 0), RowEnd()}),
         0x06040003u, 0x06040003u},
        {"a segment before its row", Framed({Segment(0, 1, 1), RowStart(1), RowEnd(), RowStart(0), RowEnd()}),
         0x06040003u, 0x06040003u},
        {"a negative pixel count", Framed({RowStart(1), Cmd{3, 3, {0, -4}, {}, "", {}}, RowEnd(), RowStart(0), RowEnd()}),
         0x06040003u, 0x06040003u},
        {"a segment with one integer", Framed({RowStart(1), Cmd{3, 3, {0}, {}, "", {}}, RowEnd(), RowStart(0), RowEnd()}),
         0x06040003u, 0x06040003u},
        {"no end of picture", truncated, 0x00040012u, 0x0808000Au},
    };
    for (const auto& c : cases) {
        for (int16_t type : kVariants) {
            SCOPED_TRACE(std::string(c.name) + (type == IFF_TYPE_CAEDS1 ? " text" : " binary"));
            interop::Decoded d = interop::Decode(WriteVariant(dir, c.pic, type), type);
            // The headers are intact in all cases, so recognition succeeds and the fault shows
            // only when the picture itself is read.
            EXPECT_EQ(d.foundType, type);
            EXPECT_EQ(d.error, type == IFF_TYPE_CAEDS1 ? c.text : c.binary);
        }
    }
}

TEST(Caeds, BinaryRecordLengthsMustAgree) {
    testutil::TempDir dir;
    const Picture pic = Framed({RowStart(1), Segment(0, 2, 1), RowEnd(), RowStart(0), Segment(0, 2, 0), RowEnd()});
    const Bytes good = EncodeBinary(pic);
    // Offsets of pieces of the first row-start command, after the headers.
    const size_t headers = EncodeBinary({kComment, kFirstHeader, kComment, kSecondHeader}).size();
    // Start of the segment command, behind the whole first row start: a 28 byte head record and a
    // 12 byte record for one integer.
    const size_t segment = headers + EncodeBinary({RowStart(1)}).size();
    // Each offset hits the low byte of a big-endian length. In the segment, 28 bytes of head and
    // 16 of integers come before the raster, whose two pixels take 8 bytes: +3 is its leading
    // length and +4 +8 +3 its trailing one.
    struct {
        const char* name;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"head framed 20 and 24", headers + 27, 24},
        {"head announced as 24", headers + 3, 24},
        {"integers longer than announced", headers + 28 + 3, 8},
        {"raster shorter than its pixels", segment + 28 + 16 + 3, 4},
        {"raster trailer differs", segment + 28 + 16 + 4 + 8 + 3, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so exactly one byte is wrong at a time.
        Bytes bad = good;
        bad[c.offset] = c.value;
        testutil::WriteFile(dir.file("b.bin"), bad);
        interop::Decoded d = interop::Decode(dir.file("b.bin"), IFF_TYPE_CAEDS2);
        EXPECT_EQ(d.foundType, IFF_TYPE_CAEDS2);
        EXPECT_EQ(d.error, 0x06040003u);
    }
}

TEST(Caeds, LinesComeInOrderFromTheFirstPass) {
    testutil::TempDir dir;
    const std::string path = WriteVariant(dir, HundredRows(), IFF_TYPE_CAEDS2);
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_CAEDS2, 0, &found), 0u);
    uint32_t w, h;
    uint16_t ax, ay, size, bits;
    int16_t hasCmap, grey, orient, mirrored;
    IffInterlace il{};
    ASSERT_EQ(IffRdHd(cb, &w, &h, &ax, &ay, &hasCmap, &grey, &size, &bits, &orient, &mirrored, &il, nullptr), 0u);
    Bytes line(w * 3);
    EXPECT_EQ(IffRdSc(cb, 1, 1, line.data()), 0x00080001u);
    EXPECT_EQ(IffRdSc(cb, 2, 0, line.data()), 0x00080001u);
    ASSERT_EQ(IffRdSc(cb, 1, 0, line.data()), 0u);
    Rgb first = Colour(10, 99);
    EXPECT_EQ((Bytes{line[0], line[1], line[2]}), (Bytes(first.begin(), first.end())));
    EXPECT_EQ(IffRdSc(cb, 1, 0, line.data()), 0x00080001u);
    EXPECT_EQ(IffTerm(&cb), 0u);
    CmnErrSetSink(saved);
}

TEST(Caeds, OpeningForWritingFailsAndLeavesTheFileAlone) {
    testutil::TempDir dir;
    const Bytes before = EncodeText(HundredRows());
    const std::string path = dir.file("keep.txt");
    testutil::WriteFile(path, before);
    CmnReportHook saved = CmnErrSetSink(nullptr);
    for (int16_t type : kVariants) {
        IffCB* cb = nullptr;
        IffFileRef ref{path.c_str(), nullptr};
        int16_t found = 0;
        EXPECT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, type, 0, &found), 0x05080020u);
        // A failed open still needs IffTerm, which also resets the pointer.
        EXPECT_EQ(IffTerm(&cb), 0u);
        EXPECT_EQ(cb, nullptr);
    }
    CmnErrSetSink(saved);
    // Compared after both attempts, so neither variant may have truncated or changed the file.
    EXPECT_EQ(testutil::ReadFile(path), before);
}

std::string traced;
void KeepTrace(const char* text) { traced += text; }

TEST(Caeds, EveryCommandReadIsTracedAtLevelOne) {
    testutil::TempDir dir;
    const Picture pic = Framed({RowStart(1), Segment(3, 2, 1), RowEnd(), RowStart(0), RowEnd()});
    const std::string path = WriteVariant(dir, pic, IFF_TYPE_CAEDS1);
    const int16_t savedLevel = CmnDebugLevel;
    const CmnTraceHook savedSink = CmnTraceSink;
    CmnTraceSink = KeepTrace;
    for (int16_t level : {0, 1}) {
        CmnDebugLevel = level;
        traced.clear();
        interop::Decoded d = interop::Decode(path, IFF_TYPE_CAEDS1);
        ASSERT_EQ(d.error, 0u);
        if (level == 0) {
            EXPECT_EQ(traced, "");
            continue;
        }
        // Recognition reads the two headers, the extent scan the whole picture,
        // then each line its row.
        EXPECT_EQ(traced.rfind("Read command 0 3\nRead command 0 1\nRead command 0 3\nRead command 0 2\n", 0), 0u);
        size_t rowStarts = 0;
        for (size_t at = 0; (at = traced.find("Read command 3 2\n", at)) != std::string::npos; ++at) ++rowStarts;
        // Two rows, each read once by the extent scan and once when its line is decoded.
        EXPECT_EQ(rowStarts, 4u);
        EXPECT_NE(traced.find("Read command 0 7\n"), std::string::npos);
    }
    CmnDebugLevel = savedLevel;
    CmnTraceSink = savedSink;
}

TEST(Caeds, PictureBehindACommandBlockReadsAsIfAlone) {
    testutil::TempDir dir;
    const Picture pic = Framed({RowStart(1), Segment(3, 2, 1), RowEnd(), RowStart(0), Segment(4, 1, 0), RowEnd()});
    for (int16_t type : kVariants) {
        SCOPED_TRACE(type);
        Bytes bytes;
        // The block is 21 bytes long, so the binary records behind it don't start on a word
        // boundary and offsets must count from the picture's start.
        Append(bytes, "QVMCMD\nRUN\nQVMCMDEND\n");
        Bytes body = type == IFF_TYPE_CAEDS1 ? EncodeText(pic) : EncodeBinary(pic);
        bytes.insert(bytes.end(), body.begin(), body.end());
        testutil::WriteFile(dir.file("q"), bytes);
        interop::Decoded d = interop::Decode(dir.file("q"), type);
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.foundType, type);
        EXPECT_EQ(d.width, 2u);
        EXPECT_EQ(d.height, 2u);
        Rgb c = Colour(4, 0);
        // Row 1 covers columns 3 and 4 and row 0 only column 4. The width comes from all rows
        // together, so row 0 starts with a zero pixel.
        EXPECT_EQ(d.stored[1], (Bytes{0, 0, 0, c[0], c[1], c[2]}));
    }
}

}  // namespace
