// The TIFF library and driver on small hand-built files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "interop.hpp"
#include "testutil.hpp"
#include "tiff.hpp"

namespace {

// Builds a TIFF file: header, pixel data and one directory after it.
class TiffBuilder {
public:
    // Writes the eight header bytes: the order mark twice, 42, and a zero directory offset that
    // holds the place. The first call to Data therefore returns 8, which a case below relies on
    // when it names its strips by the plain numbers 8 and 12.
    explicit TiffBuilder(bool bigEndian = false) : big_(bigEndian) {
        data_ = {uint8_t(big_ ? 'M' : 'I'), uint8_t(big_ ? 'M' : 'I')};
        Put16(42);
        Put32(0);  // patched by Finish
    }
    // Appends raw bytes; returns their offset.
    uint32_t Data(const std::vector<uint8_t>& bytes) {
        // The offset has to be taken before the insert, while the size still marks where the new
        // bytes will start. Callers put it into StripOffsets, so the data must be added before the
        // entry that points to it.
        uint32_t at = static_cast<uint32_t>(data_.size());
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return at;
    }
    // Values are turned into file byte order here, and the count is the number of values, not of
    // bytes. Nothing looks for an earlier entry of the same tag: to change one that is already
    // there, call Drop first, or the directory will hold the tag twice.
    TiffBuilder& Short(uint16_t tag, std::vector<uint16_t> v) {
        std::vector<uint8_t> raw;
        for (uint16_t x : v) Append16(raw, x);
        entries_.push_back({tag, TIFF_SHORT, static_cast<uint32_t>(v.size()), raw});
        return *this;
    }
    TiffBuilder& Long(uint16_t tag, std::vector<uint32_t> v) {
        std::vector<uint8_t> raw;
        for (uint32_t x : v) Append32(raw, x);
        entries_.push_back({tag, TIFF_LONG, static_cast<uint32_t>(v.size()), raw});
        return *this;
    }
    TiffBuilder& Rational(uint16_t tag, uint32_t num, uint32_t den) {
        std::vector<uint8_t> raw;
        Append32(raw, num);
        Append32(raw, den);
        entries_.push_back({tag, TIFF_RATIONAL, 1, raw});
        return *this;
    }
    // The count is the caller's and need not match the string: resize pads with zero bytes or
    // cuts. "2024:01:01 00:00:0" has 18 characters, so a count of 19 stores it with its ending
    // zero, while the full 19-character form needs 20.
    TiffBuilder& Ascii(uint16_t tag, const std::string& s, uint32_t count) {
        std::vector<uint8_t> raw(s.begin(), s.end());
        raw.resize(count, 0);
        entries_.push_back({tag, TIFF_ASCII, count, raw});
        return *this;
    }
    // An entry whose values are said to lie at `offset`, wherever that is.
    TiffBuilder& At(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset) {
        // The raw bytes stay empty and the offset is set, which makes Finish write the offset as
        // given, even for values that would have fitted into the entry itself. This is how a test
        // points a tag outside the file.
        entries_.push_back({tag, type, count, {}, offset});
        return *this;
    }
    TiffBuilder& Drop(uint16_t tag) {
        // Removes each entry with this tag and does nothing when there is none. The builder is
        // returned, so a test can chain Drop with a new Short or Long to replace a value.
        std::erase_if(entries_, [&](const Entry& e) { return e.tag == tag; });
        return *this;
    }
    // Lays out the file as header and data, then the values too long for their entries, then the
    // directory. It works on a copy of the data and only sorts the entries in place, so the
    // builder can be finished again. The sort is needed because TIFF wants the tags in ascending
    // order, while tests add them in any order.
    std::vector<uint8_t> Finish() {
        std::vector<uint8_t> out = data_;
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // Large values first, then the directory.
        std::vector<uint32_t> offsets;
        for (const Entry& e : entries_) {
            // An offset is noted for entries with short values too, though it goes unused there,
            // so that offsets[i] and entries_[i] keep belonging together in the loop below.
            offsets.push_back(static_cast<uint32_t>(out.size()));
            // An entry has four bytes for its value. Two SHORTs fill them exactly and stay inside;
            // three take six bytes and are stored out here.
            if (e.raw.size() > 4) out.insert(out.end(), e.raw.begin(), e.raw.end());
        }
        uint32_t ifd = static_cast<uint32_t>(out.size());
        // The header can be completed only now that the directory's place is known. For
        // GreyFile(4, 2) that is 8 header bytes plus 8 pixels, so 16; its seven entries take 2 + 7
        // * 12 + 4 bytes more and the file ends at 106.
        Set32(out, 4, ifd);
        Append16(out, static_cast<uint16_t>(entries_.size()));
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            Append16(out, e.tag);
            Append16(out, e.type);
            Append32(out, e.count);
            // A forced offset must be tested first: such an entry has no raw bytes and would
            // otherwise be written as four zeros.
            if (e.offset) {
                Append32(out, *e.offset);
            } else if (e.raw.size() > 4) {
                Append32(out, offsets[i]);
            } else {
                std::vector<uint8_t> v = e.raw;
                // Short values sit at the front of the field in both byte orders, so the padding
                // goes behind. A SHORT of 5 in a big-endian file is 00 05 00 00.
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            }
        }
        // A next-directory offset of zero ends the chain: these files hold one picture.
        Append32(out, 0);
        return out;
    }

private:
    // One directory entry before layout. The raw bytes are already in the file's byte order; the
    // offset, when set, is written in place of anything derived from them.
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> raw;
        std::optional<uint32_t> offset = std::nullopt;
    };
    void Append16(std::vector<uint8_t>& o, uint16_t v) {
        if (big_) o.insert(o.end(), {uint8_t(v >> 8), uint8_t(v)});
        else o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
    void Append32(std::vector<uint8_t>& o, uint32_t v) {
        if (big_) o.insert(o.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    // Overwrites four bytes that must already exist, going through Append32 so that the patched
    // number has the same byte order as the rest.
    void Set32(std::vector<uint8_t>& o, size_t at, uint32_t v) {
        std::vector<uint8_t> b;
        Append32(b, v);
        std::copy(b.begin(), b.end(), o.begin() + static_cast<long>(at));
    }
    void Put16(uint16_t v) { Append16(data_, v); }
    void Put32(uint32_t v) { Append32(data_, v); }
    // Set once by the constructor and not changed after, since entries and header are encoded as
    // they are added; a later change would mix both orders in one file.
    bool big_;
    std::vector<uint8_t> data_;
    std::vector<Entry> entries_;
};

// An 8-bit grey picture of w x h in one uncompressed strip, pixel (x, y) = x + 3y.
// Pixel (x, y) is base + x + 3y. With base 0 the data begin 00 01, which as
// LZW is a clear code packed the old way round.
TiffBuilder GreyFile(uint16_t w, uint16_t h, bool big = false, uint16_t photometric = 1, uint8_t base = 0) {
    TiffBuilder b(big);
    std::vector<uint8_t> px(size_t(w) * h);
    // Values wrap at 256, so tests on large pictures compare against the same cast: pixel (639,
    // 479) is 639 + 1437 = 2076, stored as 28.
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) px[y * w + x] = static_cast<uint8_t>(base + x + 3 * y);
    uint32_t at = b.Data(px);
    // Rows per strip equals the height and the byte count equals the pixel count, so the plain
    // file is sound with a single strip. The fault cases below start from it and damage one or two
    // tags by Drop and a new value.
    b.Short(256, {w}).Short(257, {h}).Short(258, {8}).Short(262, {photometric});
    b.Long(273, {at}).Long(278, {h}).Long(279, {uint32_t(px.size())});
    return b;
}

// A directory and one file name for a whole test. The directory must be declared before the path,
// whose initializer asks it for the name. Each Write goes to the same path, so tests finish with
// one file before they write the next.
struct Fixture {
    testutil::TempDir tmp;
    std::string path = tmp.file("t.tif");
    std::string Write(const std::vector<uint8_t>& bytes) {
        testutil::WriteFile(path, bytes);
        return path;
    }
};

// Opens and reads the directory of a file; the error of whichever step failed.
CmnErr ReadDir(const std::string& path, TiffDir* dir) {
    // The report hook is exchanged for none because most callers provoke errors on purpose. The
    // old hook is put back before returning, and there is no early return in between that could
    // leave it off.
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffOpenRec rec{path.c_str(), nullptr, IFF_MODE_READ, 0};
    TiffFile* tf = nullptr;
    CmnErr e = TiffFileOpen(&tf, &rec, IFF_MODE_READ);
    // The directory is read only from a file that opened, and the close below runs whenever a file
    // was obtained, also after a failed read. The error kept is that of opening or reading; what
    // closing returns is not looked at.
    if (!e) e = TiffReadDir(tf, dir);
    if (tf) TiffFileClose(&tf);
    CmnErrSetSink(saved);
    return CmnUnreported(e);
}

TEST(TiffDirectory, HeaderAndDirectoryFaults) {
    Fixture f;
    TiffDir dir;
    // Takes the bytes by value, so each patched file is a separate copy and the sound one can be
    // reused. The patch overwrites and does not insert, which keeps the later offsets right.
    auto withHeader = [&](std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    auto ok = GreyFile(4, 2).Finish();
    // Zero means that opening and reading the directory both succeed. Note the limits of this
    // step: a single strip may lack its byte count, two may not, and a count of 70000 passes for a
    // width of 70000 although the file is far shorter, since it holds one row. Whether the bytes
    // are really there comes out when the strip is read. For the refused sizes, 32768 samples of
    // 16 bits make a row of 65536 bytes, and 300 x 300 gives 90000, both against strips of 8
    // bytes.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CmnErr error;
    } cases[] = {
        {"sound", ok, 0},
        {"version 43", withHeader(ok, 2, {43, 0}), 0x0A040001u},
        {"byte order XX", withHeader(ok, 0, {'X', 'X'}), 0x0A040001u},
        {"first directory offset 0", withHeader(ok, 4, {0, 0, 0, 0}), 0x0A040002u},
        {"directory past the end", withHeader(ok, 4, {0xF0, 0xFF, 0, 0}), 0x0A040002u},
        {"palette without ColorMap", GreyFile(4, 2, false, 3).Finish(), 0x0A040002u},
        {"DateTime of 19", GreyFile(4, 2).Ascii(306, "2024:01:01 00:00:0", 19).Finish(), 0x00080001u},
        {"DateTime of 20", GreyFile(4, 2).Ascii(306, "2024:01:01 00:00:00", 20).Finish(), 0},
        // Sizes are 32-bit, but the strips must be able to hold the picture.
        {"width above 16 bits, strips of 8 bytes", GreyFile(4, 2).Drop(256).Long(256, {70000}).Finish(), 0x0A040002u},
        {"length above 16 bits, strips of 8 bytes", GreyFile(4, 2).Drop(257).Long(257, {65536}).Finish(), 0x0A040002u},
        {"width above 16 bits, strips to match",
         GreyFile(4, 2).Drop(256).Long(256, {70000}).Drop(279).Long(279, {70000}).Finish(), 0},
        {"width of 2^31 with counts past the end of the file",
         GreyFile(4, 2).Drop(256).Long(256, {0x80000000u}).Drop(279).Long(279, {0xFFFFFFFFu}).Finish(), 0x0A040002u},
        {"width 0", GreyFile(4, 2).Drop(256).Short(256, {0}).Finish(), 0x0A040002u},
        {"no StripOffsets (tiles)", GreyFile(4, 2).Drop(273).Finish(), 0x0A040002u},
        {"rows per strip 0", GreyFile(4, 2).Drop(278).Long(278, {0}).Finish(), 0x0A040002u},
        {"bits per sample 0", GreyFile(4, 2).Drop(258).Short(258, {0}).Finish(), 0x0A040002u},
        {"one strip without counts", GreyFile(4, 2).Drop(279).Finish(), 0},
        {"two strips without counts",
         GreyFile(4, 2).Drop(279).Drop(278).Drop(273).Long(278, {1}).Long(273, {8, 12}).Finish(), 0x0A040002u},
        {"fewer offsets than strips", GreyFile(4, 2).Drop(278).Long(278, {1}).Drop(279).Long(279, {4, 4}).Finish(),
         0x0A040002u},
        {"ColorMap array past the end", GreyFile(4, 2, false, 3).Long(320, std::vector<uint32_t>(3 * 256, 0)).Finish(),
         0},
        // Rows are streamed like strips: a row of 64 KB is no fault, but
        // these strips cannot hold it.
        {"row of 65536 bytes", GreyFile(4, 2).Drop(256).Short(256, {32768}).Drop(258).Short(258, {16}).Finish(),
         0x0A040002u},
        {"compressed strip beyond 16 bits",
         GreyFile(4, 2).Drop(256).Short(256, {300}).Drop(257).Short(257, {300}).Short(259, {5}).Finish(),
         0x0A040002u},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest evaluates the streamed part only when the comparison fails, so the second read
        // happens just for the message, on the file that is still at the path.
        EXPECT_EQ(ReadDir(f.Write(c.bytes), &dir), c.error) << std::hex << ReadDir(f.path, &dir);
        // The same directory object serves all cases, so what one read has allocated is released
        // before the next one fills it.
        TiffFreeDir(&dir);
    }
    // A value array whose offset leaves the file.
    auto bytes = GreyFile(4, 2, false, 3).Short(320, std::vector<uint16_t>(6, 1)).Finish();
    // Entry data sits before the directory: point the ColorMap's offset past the end.
    uint32_t ifd = bytes[4] | bytes[5] << 8;
    // Two bytes are enough for both numbers: the file was built little-endian and is far below 64
    // KB.
    uint16_t n = bytes[ifd] | bytes[ifd + 1] << 8;
    for (uint16_t i = 0; i < n; ++i) {
        // Entries are 12 bytes long and follow the two-byte count; the value or offset field
        // starts at byte 8 of an entry. Six SHORTs take 12 bytes, so here the field is an offset,
        // and 0x7F in its third byte adds 0x7F0000, about 8 million, to it.
        size_t e = ifd + 2 + 12u * i;
        if ((bytes[e] | bytes[e + 1] << 8) == 320) bytes[e + 10] = 0x7F;
    }
    EXPECT_EQ(ReadDir(f.Write(bytes), &dir), 0x0A040002u);
}

// Width and height are SHORTs stored inside their entries. The width 5 lies there as 00 05 00 00;
// swapped as one 32-bit number it would become 327680, so the swap has to follow the entry's type.
TEST(TiffDirectory, BigEndianValuesInPlaceAreSwappedByTheirOwnType) {
    Fixture f;
    // The type is left to the probe here, so the big-endian order mark must be recognised as TIFF
    // as well.
    auto d = interop::Decode(f.Write(GreyFile(5, 3, true).Finish()), IFF_TYPE_PROBE);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.foundType, IFF_TYPE_TIFF);
    EXPECT_EQ(d.width, 5u);
    EXPECT_EQ(d.height, 3u);
    EXPECT_EQ(d.stored[2][4], 4 + 6);
}

// A strip of any size is read as a stream: one strip of 300 KB.
TEST(TiffDirectory, SingleBigUncompressedStripIsRead) {
    Fixture f;
    TiffDir dir;
    ASSERT_EQ(ReadDir(f.Write(GreyFile(640, 480).Finish()), &dir), 0u);
    EXPECT_EQ(dir.rowsPerStrip, 480);
    EXPECT_EQ(dir.stripsPerImage, 1);
    // 640 * 480 is 307200 bytes, well above what 16 bits can count, so a strip size kept in a
    // short type would show here.
    EXPECT_EQ(dir.stripSize, 640u * 480);
    auto d = interop::Decode(f.path, IFF_TYPE_TIFF);
    ASSERT_EQ(d.error, 0u);
    // The last pixel of the last row proves that the stream was read to its end, and the one in
    // row 13 that rows in between start at the right place.
    EXPECT_EQ(d.stored[479][639], static_cast<uint8_t>(639 + 3 * 479));
    EXPECT_EQ(d.stored[13][1], static_cast<uint8_t>(1 + 39));
}

// These files are decoded as a whole, because the faults concern strip data and not just the tags.
// The two LZW cases use base 5: their data begin 05 06, whose first nine bits are code 10 and not
// the clear code 256. In the last case three bytes are offered for a row of four.
TEST(TiffDirectory, StripFaultsAreFoundWhenTheStripIsRead) {
    Fixture f;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CmnErr error;
    } cases[] = {
        {"count beyond the file", GreyFile(4, 2, false, 1, 5).Drop(279).Long(279, {70000}).Short(259, {5}).Finish(),
         0x0A040002u},
        {"offset past the end", GreyFile(4, 2).Drop(273).Long(273, {5000}).Finish(), 0x0A040002u},
        {"LZW without a clear code", GreyFile(4, 2, false, 1, 5).Short(259, {5}).Finish(), 0x0A040002u},
        {"strip shorter than a row", GreyFile(4, 2).Drop(279).Long(279, {3}).Finish(), 0x0A040002u},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = interop::Decode(f.Write(c.bytes), IFF_TYPE_TIFF);
        EXPECT_EQ(d.error, c.error) << std::hex << d.error;
    }
}

// Checks how tags become the values of IffRdHd: colour map and grey flags, map size, bits, aspect,
// orientation and mirroring. Orientation tags count from 1 and come out as turns with a mirror
// flag: 3 gives 2 and 8 gives 3 without mirroring, 5 gives 1 with it. A value of 9 is an error.
TEST(TiffDriver, HeaderMapping) {
    Fixture f;
    auto palette = [](uint16_t bits, uint16_t top) {
        TiffBuilder b = GreyFile(4, 2, false, 3);
        // A ColorMap has three values for each index, so 8 bits need 3 << 8 = 768. They alternate
        // between 0 and the top value: with 255 no value exceeds a byte and the map is reported as
        // 8 bits, with 65535 as 16.
        std::vector<uint16_t> map(3u << bits);
        for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint16_t>(i % 2 ? top : 0);
        b.Drop(258).Short(258, {bits}).Short(320, map);
        return b;
    };
    // Where an error is expected the remaining columns are zeros that are not compared. The aspect
    // is the ratio of the resolutions: 200 x 100 dpi gives 50 to 100, since pixels twice as dense
    // across are half as wide. Without resolution tags it is 1 to 1.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CmnErr error;
        int16_t hasCmap, grey;
        uint16_t cmapSize, bits, aspectX, aspectY;
        int16_t orientation, mirrored;
    } cases[] = {
        {"BlackIsZero", GreyFile(4, 2).Finish(), 0, 0, 1, 0, 8, 1, 1, 0, 0},
        {"WhiteIsZero", GreyFile(4, 2, false, 0).Finish(), 0, 1, 1, 256, 16, 1, 1, 0, 0},
        {"BlackIsZero with curve", GreyFile(4, 2).Short(291, std::vector<uint16_t>(256, 5)).Finish(), 0, 1, 1, 256,
         16, 1, 1, 0, 0},
        {"palette of bytes", palette(8, 255).Finish(), 0, 1, 0, 256, 8, 1, 1, 0, 0},
        {"palette of words", palette(8, 65535).Finish(), 0, 1, 0, 256, 16, 1, 1, 0, 0},
        {"palette too short", GreyFile(4, 2, false, 3).Short(320, std::vector<uint16_t>(30, 1)).Finish(),
         0x0A040002u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"300 x 300 dpi", GreyFile(4, 2).Rational(282, 300, 1).Rational(283, 300, 1).Finish(), 0, 0, 1, 0, 8, 100,
         100, 0, 0},
        {"200 x 100 dpi", GreyFile(4, 2).Rational(282, 200, 1).Rational(283, 100, 1).Finish(), 0, 0, 1, 0, 8, 50,
         100, 0, 0},
        {"orientation 3", GreyFile(4, 2).Short(274, {3}).Finish(), 0, 0, 1, 0, 8, 1, 1, 2, 0},
        {"orientation 5", GreyFile(4, 2).Short(274, {5}).Finish(), 0, 0, 1, 0, 8, 1, 1, 1, 1},
        {"orientation 8", GreyFile(4, 2).Short(274, {8}).Finish(), 0, 0, 1, 0, 8, 1, 1, 3, 0},
        {"orientation 9", GreyFile(4, 2).Short(274, {9}).Finish(), 0x00080001u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"new subfile type 1", GreyFile(4, 2).Long(254, {1}).Finish(), 0x060400B4u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"new subfile type 4 (mask)", GreyFile(4, 2).Long(254, {4}).Finish(), 0, 0, 1, 0, 8, 1, 1, 0, 0},
        {"old subfile type 2", GreyFile(4, 2).Short(255, {2}).Finish(), 0x060400B4u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"planar RGB", GreyFile(4, 2, false, 2).Short(277, {3}).Short(284, {2}).Finish(), 0x060400B5u, 0, 0, 0, 0,
         0, 0, 0, 0},
        {"RGB of one sample", GreyFile(4, 2, false, 2).Finish(), 0x0A040002u, 0, 0, 0, 0, 0, 0, 0, 0},
        // Kinds the line reader cannot deliver are refused by the header
        // reader already, with what they are.
        {"separated", GreyFile(4, 2, false, 5).Finish(), 0x060400B7u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"YCbCr", GreyFile(4, 2, false, 6).Short(277, {3}).Finish(), 0x060400B7u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"CIE L*a*b*", GreyFile(4, 2, false, 8).Finish(), 0x060400B7u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"LogLuv", GreyFile(4, 2, false, 32845).Finish(), 0x060400B7u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"2 bits", GreyFile(4, 2).Drop(258).Short(258, {2}).Finish(), 0x060400B6u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"16 bits", GreyFile(4, 2).Drop(258).Short(258, {16}).Finish(), 0x060400B6u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"CCITT", GreyFile(4, 2).Short(259, {2}).Drop(258).Short(258, {1}).Finish(), 0x0A040003u, 0, 0, 0, 0, 0, 0,
         0, 0},
        {"JPEG", GreyFile(4, 2).Short(259, {7}).Finish(), 0x0A040003u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"predictor on 4 bits", GreyFile(4, 2).Short(259, {5}).Short(317, {2}).Drop(258).Short(258, {4}).Finish(),
         0x060400B6u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"old-style LZW", GreyFile(4, 2).Short(259, {5}).Finish(), 0x0A040003u, 0, 0, 0, 0, 0, 0, 0, 0},
        {"no photometric, 3 samples", GreyFile(4, 2).Drop(262).Short(277, {3}).Drop(279).Long(279, {8}).Finish(), 0, 0,
         0, 0, 8, 1, 1, 0, 0},
    };
    CmnReportHook saved = CmnErrSetSink(nullptr);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.Write(c.bytes);
        IffCB* cb = nullptr;
        IffFileRef ref{f.path.c_str(), nullptr};
        int16_t found = 0;
        // IffInit has to succeed for each case, even those with a bad directory or an unsupported
        // kind; the expected error belongs to IffRdHd.
        ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_TIFF, 1, &found), 0u);
        ASSERT_EQ(found, IFF_TYPE_TIFF);
        // Left without values on purpose of use: they are read below only when IffRdHd returned no
        // error.
        uint32_t w, h;
        uint16_t ax, ay, size, bits;
        int16_t map, grey, orient, mirrored;
        IffInterlace il{};
        CmnErr e = IffRdHd(cb, &w, &h, &ax, &ay, &map, &grey, &size, &bits, &orient, &mirrored, &il, nullptr);
        EXPECT_EQ(CmnUnreported(e), c.error) << std::hex << e;
        if (!e) {
            EXPECT_EQ(map, c.hasCmap);
            EXPECT_EQ(grey, c.grey);
            EXPECT_EQ(size, c.cmapSize);
            EXPECT_EQ(bits, c.bits);
            EXPECT_EQ(ax, c.aspectX);
            EXPECT_EQ(ay, c.aspectY);
            EXPECT_EQ(orient, c.orientation);
            EXPECT_EQ(mirrored, c.mirrored);
            EXPECT_EQ(il.passes, 1);
        }
        // Closing must report success also after the header was refused, so a failed IffRdHd still
        // leaves a control block that can be ended normally.
        EXPECT_EQ(IffTerm(&cb), 0u);
    }
    CmnErrSetSink(saved);
}

// Goes one step further than the header test: it reads the colour maps that the driver computes
// from the photometric tag or a response curve, then single lines.
TEST(TiffDriver, ColourMapsAndLines) {
    Fixture f;
    CmnReportHook saved = CmnErrSetSink(nullptr);
    // Opens the file up to and including its header, which the later IffRdCm and IffRdSc calls
    // need. An ASSERT in here leaves only the lambda, not the test. The caller ends the control
    // block before it opens the next file into the same variable.
    auto open = [&](const std::vector<uint8_t>& bytes, IffCB** cb, uint16_t* size, uint16_t* bits) {
        f.Write(bytes);
        IffFileRef ref{f.path.c_str(), nullptr};
        int16_t found = 0, map, grey, orient, mirrored;
        uint32_t w, h;
        uint16_t ax, ay;
        IffInterlace il{};
        ASSERT_EQ(IffInit(cb, IFF_MODE_READ, &ref, IFF_TYPE_TIFF, 1, &found), 0u);
        ASSERT_EQ(IffRdHd(*cb, &w, &h, &ax, &ay, &map, &grey, size, bits, &orient, &mirrored, &il, nullptr), 0u);
    };
    IffCB* cb = nullptr;
    uint16_t size = 0, bits = 0;
    // Bilevel WhiteIsZero without a curve: the inverted ramp.
    open(GreyFile(4, 2, false, 0).Drop(258).Short(258, {1}).Finish(), &cb, &size, &bits);
    // Filled with 1, which is neither of the expected values, so an entry that was not written
    // cannot pass.
    uint16_t ramp[2] = {1, 1};
    ASSERT_EQ(IffRdCm(cb, ramp), 0u);
    EXPECT_EQ(ramp[0], 65535);
    EXPECT_EQ(ramp[1], 0);
    IffTerm(&cb);
    // A response curve in hundredths of density (unit 2): 0 is white, 30103 about half.
    std::vector<uint16_t> curve(256, 0);
    curve[1] = 30103;
    open(GreyFile(4, 2).Short(291, curve).Finish(), &cb, &size, &bits);
    std::vector<uint16_t> grey(256);
    ASSERT_EQ(IffRdCm(cb, grey.data()), 0u);
    EXPECT_EQ(grey[0], 65535);
    // Read in hundredths, 30103 is a density of 301.03; white divided by ten to that power is far
    // below one step of 16 bits, hence 0.
    EXPECT_EQ(grey[1], 0);
    IffTerm(&cb);
    curve[1] = 301;  // density 3.01: 1/1023 of white
    open(GreyFile(4, 2).Short(290, {2}).Short(291, curve).Finish(), &cb, &size, &bits);
    ASSERT_EQ(IffRdCm(cb, grey.data()), 0u);
    // Ten to the power 3.01 is about 1023.3, so the level should be near 64. The tolerance of 1
    // leaves room for rounding either way.
    EXPECT_NEAR(grey[1], 65535 / 1023.3, 1.0);
    IffTerm(&cb);
    // Lines must come in order.
    open(GreyFile(4, 2).Finish(), &cb, &size, &bits);
    uint8_t line[4];
    // Row 1 is asked for first and must be refused; the next call then shows that the refusal has
    // not moved the reader, since row 0 still comes.
    EXPECT_EQ(CmnUnreported(IffRdSc(cb, 1, 1, line)), 0x00080001u);
    EXPECT_EQ(IffRdSc(cb, 1, 0, line), 0u);
    EXPECT_EQ(line[3], 3);
    IffTerm(&cb);
    CmnErrSetSink(saved);
}

// Fill order 2 puts the first pixel in the low bit of every byte, whatever
// the sample size: the bytes are turned round before they are read.
TEST(TiffDriver, ReadsWithTheFillOrder) {
    Fixture f;
    // 1 bit, width 10: pixel k of a row is (k % 3 == 0).
    auto packed = [](uint16_t fill, uint16_t bits) {
        // Builds two equal rows in the given fill order. For 1 bit, 0x92 0x40 is 10010010 01 and
        // padding, with ones at pixels 0, 3, 6 and 9; each byte reversed gives 0x49 0x02. For 4
        // bits, 0x12 0x34 0x50 holds the samples 1 to 5 and reverses to 0x48 0x2C 0x0A. Rows are
        // padded to whole bytes, so 10 pixels take two bytes and 5 nibbles take three.
        TiffBuilder b;
        std::vector<uint8_t> rows =
            bits == 1 ? (fill == 1 ? std::vector<uint8_t>{0x92, 0x40, 0x92, 0x40} : std::vector<uint8_t>{0x49, 0x02, 0x49, 0x02})
                      : (fill == 1 ? std::vector<uint8_t>{0x12, 0x34, 0x50, 0x12, 0x34, 0x50}
                                   : std::vector<uint8_t>{0x48, 0x2C, 0x0A, 0x48, 0x2C, 0x0A});
        uint32_t at = b.Data(rows);
        uint16_t w = bits == 1 ? 10 : 5;
        b.Short(256, {w}).Short(257, {2}).Short(258, {bits}).Short(262, {1}).Short(266, {fill});
        b.Long(273, {at}).Long(278, {2}).Long(279, {uint32_t(rows.size())});
        return b.Finish();
    };
    // The expected samples do not depend on the fill order: the second pass must undo the turned
    // bytes completely, padding included.
    for (uint16_t fill : {1, 2}) {
        auto d = interop::Decode(f.Write(packed(fill, 1)), IFF_TYPE_TIFF);
        ASSERT_EQ(d.error, 0u);
        EXPECT_EQ(d.stored[1], (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1})) << "fill order " << fill;
        d = interop::Decode(f.Write(packed(fill, 4)), IFF_TYPE_TIFF);
        ASSERT_EQ(d.error, 0u);
        EXPECT_EQ(d.stored[0], (std::vector<uint8_t>{1, 2, 3, 4, 5})) << "fill order " << fill;
    }
    TiffBuilder b;
    uint32_t at = b.Data({0x80, 0x01, 0xC0, 0x03});  // 1, 128, 3, 192 turned round
    b.Short(256, {4}).Short(257, {1}).Short(258, {8}).Short(262, {1}).Short(266, {2});
    b.Long(273, {at}).Long(278, {1}).Long(279, {4});
    auto d = interop::Decode(f.Write(b.Finish()), IFF_TYPE_TIFF);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.stored[0], (std::vector<uint8_t>{1, 128, 3, 192}));
}

// Byte-built RGB files that other writers make: no PhotometricInterpretation
// with three samples, and five samples of which the last two are extra
// channels; the first three samples are the colour. The peers give no
// verdict on the first (libtiff reads grey with two extra samples, the
// Magicks refuse it), so the fixture's own samples are the oracle.
TEST(TiffDriver, RgbWithoutPhotometricOrWithExtraSamples) {
    REQUIRE_TOOL("gm");
    Fixture f;
    struct Case {
        const char* name;
        uint16_t samples;
        bool photometric;
        const char* peer;
    } cases[] = {
        {"three samples, no photometric", 3, false, nullptr},
        {"five samples", 5, true, "gm convert %i ppm:%o"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t w = 7, h = 5;
        std::vector<uint8_t> px(size_t(w) * h * c.samples);
        // Neighbouring samples differ by about 37, so a swapped channel or a pixel step of the
        // wrong length does not go unnoticed as it would in a flat picture.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37 + i / 5);
        TiffBuilder b;
        uint32_t at = b.Data(px);
        // BitsPerSample carries one value for each sample, extra ones included, so its length
        // follows the case. With three or five SHORTs it no longer fits into the entry and is
        // stored outside.
        b.Short(256, {w}).Short(257, {h}).Short(258, std::vector<uint16_t>(c.samples, 8)).Short(277, {c.samples});
        if (c.photometric) b.Short(262, {2});
        // The extra samples are declared with 0, unspecified, so they must be skipped and not
        // taken for alpha.
        if (c.samples > 3) b.Short(338, std::vector<uint16_t>(c.samples - 3u, 0));
        b.Long(273, {at}).Long(278, {h}).Long(279, {uint32_t(px.size())});
        auto ours = interop::Decode(f.Write(b.Finish()), IFF_TYPE_TIFF);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        EXPECT_EQ(ours.grey, 0);
        // The other decoder is consulted only where the case names one; the comparison with the
        // built samples below runs for both.
        if (c.peer) {
            auto peer = interop::PeerDecode(c.peer, f.path, f.tmp.file("peer.ppm"));
            ASSERT_TRUE(peer.has_value());
            EXPECT_EQ(interop::Compare(*peer, ours.image), "");
        }
        // The source advances by all samples of a pixel, but only its first three are compared.
        // For five samples, pixel (1, 0) starts at byte 5.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                EXPECT_EQ(0, std::memcmp(ours.image.at(x, y), &px[(y * w + x) * c.samples], 3)) << x << "," << y;
    }
}

// The lines of a file read through the library with a background set (grey
// backgrounds keep grey pictures grey), every line as the caller gets it.
struct ReadBack {
    // The lines hold rows up to the first error. On an error the last of them may be incomplete,
    // so check the error before the content.
    CmnErr error = 0;
    IffHeader header;
    std::vector<std::vector<uint8_t>> lines;
};

// Without a background the alpha is kept: 8-bit lines come as RGBA.
ReadBack ReadOverBackground(const std::string& path, std::optional<uint8_t> background) {
    ReadBack r;
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffFileRef ref{path.c_str(), nullptr};
    IffCB* cb = nullptr;
    int16_t found = 0;
    // Three equal components make the background grey. Without a background the zeros are not
    // used, because the chain below then calls IffKeepAlpha.
    const uint8_t rgb[3] = {background.value_or(0), background.value_or(0), background.value_or(0)};
    // Each step runs only if the one before gave no error, and the assignment keeps the code of
    // the one that failed. Background or alpha must be chosen before the header is read, since the
    // header reports the form of lines that results from it.
    if (!(r.error = IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_TIFF, 0, &found)) &&
        !(r.error = background ? IffSetBackground(cb, rgb) : IffKeepAlpha(cb)) &&
        !(r.error = IffReadHeader(cb, &r.header))) {
        // The size of a line follows the header, not the file's tags: four bytes for RGBA, one for
        // a map index or a grey level, three for RGB. The test for RGBA comes first, because it
        // decides the line size whatever the other flags say.
        const size_t samples = r.header.rgbaLines ? 4 : r.header.hasCmap || r.header.grey ? 1 : 3;
        if (r.header.hasCmap) {
            // Room for three channels of two bytes each, the largest form of the map, so the
            // buffer suffices for grey or 8-bit maps as well. The content is not examined.
            std::vector<uint8_t> map(size_t(r.header.cmapSize) * 3 * 2);
            r.error = IffRdCm(cb, map.data());
        }
        for (uint32_t y = 0; y < r.header.height && !r.error; ++y) {
            // The line is appended at full size before the read, which then writes straight into
            // it.
            r.lines.emplace_back(r.header.width * samples);
            r.error = IffRdSc(cb, 1, y, r.lines.back().data());
        }
    }
    // Reached on each path, also when a step above failed, so that the file is closed before the
    // next case writes to the same path.
    IffTerm(&cb);
    r.error = CmnUnreported(r.error);
    CmnErrSetSink(saved);
    return r;
}

// A 16-entry TIFF colour map (red, then green, then blue) whose entry 1 is
// 16-bit pink and entry 2 green; the reader keeps the high bytes.
std::vector<uint16_t> PaletteOfTwo() {
    // The three colours lie in thirds of 16, so entry 1 is at places 1, 17 and 33. Its high bytes
    // are 255, 0 and 128, and those of entry 2 are 0, 255 and 0, as the palette cases expect.
    std::vector<uint16_t> map(48, 0);
    map[1] = 65535, map[16 + 1] = 0, map[32 + 1] = 32768;
    map[2] = 0, map[16 + 2] = 65535, map[32 + 2] = 0;
    return map;
}

// Alpha extra samples of every depth the reader takes, laid over a grey
// background at the picture's own precision, or kept: colour multiplied by
// alpha is freed of it first, the quotient cut (1 over 2 is 127, 50 over
// 200 is 63), alpha of fewer bits is spread over 8. Alpha may follow other
// extra samples. An index through a map (grey levels or a palette) with
// alpha comes through the map: grey or RGB over the background, RGBA kept;
// 1- and 4-bit samples kept are spread to 8 bits. A list of more extra
// samples than a pixel has gives no alpha.
TEST(TiffDriver, AlphaExtraSamplesAreLaidOverTheBackground) {
    Fixture f;
    // Some rows worked out. Grey 200 with alpha 128 over 100 is (200 * 128 + 100 * 127) / 255,
    // about 150. The byte 0x6C is grey 6 with alpha 12 of 15: freed of alpha it is 7, and laid
    // over white 7 * 12 / 15 + 3 = 8.6, so 9. Kept, it becomes 7 * 17 = 119 with alpha 12 * 17 =
    // 204.
    struct Case {
        const char* name;
        uint16_t photometric, bits, samples;
        std::vector<uint16_t> extra;
        std::vector<uint8_t> row;  // one row of packed samples
        uint16_t width;
        std::optional<uint8_t> background;  // none: kept
        bool alpha;
        std::vector<uint8_t> line;
        std::vector<uint16_t> colourMap = {};
    } cases[] = {
        {"grey 8, unassociated", 1, 8, 2, {2}, {200, 255, 200, 0, 200, 128}, 3, 100, true, {200, 100, 150}},
        {"grey 4, associated", 1, 4, 2, {1}, {0x6C, 0xFF, 0x00}, 3, 255, true, {9, 15, 15}},
        {"rgb 8, associated, kept", 2, 8, 4, {1}, {1, 2, 0, 2, 50, 100, 150, 200}, 2, std::nullopt, true,
         {127, 255, 0, 2, 63, 127, 191, 200}},
        {"grey 1, unassociated", 1, 1, 2, {2}, {0xE4}, 4, 255, true, {1, 1, 0, 1}},
        {"rgb, alpha after an unspecified sample", 2, 8, 5, {0, 2}, {10, 20, 30, 99, 0, 10, 20, 30, 99, 255}, 2, 60,
         true, {60, 60, 60, 10, 20, 30}},
        {"grey 4, associated, kept", 1, 4, 2, {1}, {0x6C, 0xFF, 0x00}, 3, std::nullopt, true,
         {119, 119, 119, 204, 255, 255, 255, 255, 0, 0, 0, 0}},
        {"rgb 1, kept", 2, 1, 4, {2}, {0xB4}, 2, std::nullopt, true, {255, 0, 255, 255, 0, 255, 0, 0}},
        {"white is zero", 0, 8, 2, {2}, {200, 0, 10, 255}, 2, 100, true, {100, 245}},
        {"white is zero, kept", 0, 8, 2, {2}, {200, 0, 10, 255}, 2, std::nullopt, true,
         {55, 55, 55, 0, 245, 245, 245, 255}},
        {"palette 4", 3, 4, 2, {2}, {0x1F, 0x20}, 2, 100, true, {255, 0, 128, 100, 100, 100}, PaletteOfTwo()},
        {"palette 4, kept", 3, 4, 2, {2}, {0x1F, 0x20}, 2, std::nullopt, true, {255, 0, 128, 255, 0, 255, 0, 0},
         PaletteOfTwo()},
        {"more extra samples than a pixel has", 1, 8, 2, {2, 2, 2}, {200, 0, 10, 255}, 2, 100, false, {200, 10}},
    };
    // One bit packs the same way: 0xE4 is the pairs 11, 10, 01, 00 of grey and alpha, so the
    // second and fourth pixel show the white background. 0xB4 is 1011 0100, magenta with full
    // alpha and green with none. With WhiteIsZero the level is inverted and the alpha is not: 10
    // becomes 245, its alpha stays 255.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        const uint32_t at = b.Data(c.row);
        // A picture of one row in one strip. Each sample of a pixel, alpha too, has the same
        // depth.
        b.Short(256, {c.width}).Short(257, {1}).Short(258, std::vector<uint16_t>(c.samples, c.bits));
        b.Short(262, {c.photometric}).Short(277, {c.samples}).Short(338, c.extra);
        b.Long(273, {at}).Long(278, {1}).Long(279, {uint32_t(c.row.size())});
        if (!c.colourMap.empty()) b.Short(320, c.colourMap);
        const ReadBack r = ReadOverBackground(f.Write(b.Finish()), c.background);
        ASSERT_EQ(r.error, 0u) << std::hex << r.error;
        // The header must say whether the alpha was used. In the case with too many extra samples
        // it says no, and the second sample is skipped instead of blended.
        EXPECT_EQ(r.header.alpha, c.alpha ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE);
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0], c.line);
    }
}

// SampleFormat and ExtraSamples, read since: one whose values cannot be
// read is passed over, and the file reads as it did without it; signed and
// floating-point samples are refused by name here (libtiff's driver takes
// them when probing), "undefined" ones read as unsigned.
TEST(TiffDriver, SampleFormatAndExtraSamples) {
    Fixture f;
    struct Case {
        const char* name;
        // Adds the tag under test to a fresh grey file, so the remaining tags are the same in each
        // case and a difference can come only from this one.
        std::function<void(TiffBuilder&)> tag;
        CmnErr error;
    } cases[] = {
        {"sample format beyond the file", [](TiffBuilder& b) { b.At(339, TIFF_SHORT, 3, 0xFFFFFF00u); }, 0},
        {"extra samples beyond the file", [](TiffBuilder& b) { b.At(338, TIFF_SHORT, 3, 0xFFFFFF00u); }, 0},
        {"sample format of an unknown type", [](TiffBuilder& b) { b.At(339, 12, 1, 2); }, 0},
        {"undefined samples", [](TiffBuilder& b) { b.Short(339, {4}); }, 0},
        {"signed samples", [](TiffBuilder& b) { b.Short(339, {2}); }, 0x060400B8u},
        {"floating-point samples", [](TiffBuilder& b) { b.Short(339, {3}); }, 0x060400B8u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b = GreyFile(5, 3);
        c.tag(b);
        const auto ours = interop::Decode(f.Write(b.Finish()), IFF_TYPE_TIFF);
        EXPECT_EQ(ours.error, c.error) << std::hex << ours.error;
        // A refused file has no pixels to compare. For the others the picture must be the plain
        // grey ramp, as if the added tag were absent.
        if (c.error) continue;
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(ours.image.at(x, y)[0], x + 3 * y);
    }
}

// Writes through the driver and reads the directory back with the library.
struct Written {
    // The error covers both halves, writing and reading back. The directory and bytes are filled
    // only when writing succeeded.
    CmnErr error = 0;
    TiffDir dir;
    std::vector<uint8_t> bytes;
};

// Runs the whole writing sequence: open, header, colour map if there is one, rows from 0 upward,
// close. The pixel function is given the index of a sample, not of a pixel, so for RGB its x runs
// to 3w - 1. The last argument stops the rows early while the header still claims the full height.
Written WriteImage(const std::string& path, uint32_t w, uint32_t h, int16_t hasCmap, int16_t grey, uint16_t cmapSize,
                   uint16_t bits, int16_t compression, const std::function<uint8_t(uint32_t, uint32_t)>& pixel,
                   const void* cmap = nullptr, uint32_t lines = UINT32_MAX) {
    Written r;
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    int16_t comp[3] = {compression, 1, 0};
    // A map index or a grey level is one sample; anything else is written as RGB with three.
    size_t comps = hasCmap || grey ? 1 : 3;
    std::vector<uint8_t> line(w * comps);
    r.error = IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_TIFF, 1, &found);
    if (!r.error) r.error = IffWtHd(cb, w, h, 1, 1, hasCmap, grey, cmapSize, bits, comp, 0, 0, nullptr);
    if (!r.error && hasCmap) r.error = IffWtCm(cb, cmap);
    for (uint32_t y = 0; !r.error && y < h && y < lines; ++y) {
        for (uint32_t x = 0; x < w * comps; ++x) line[x] = pixel(x, y);
        r.error = IffWtSc(cb, y, line.data());
    }
    CmnErr t = IffTerm(&cb);
    // Closing can fail by itself, because strips and the directory may still have to go out then.
    // An earlier error keeps precedence, since it is the cause.
    if (!r.error) r.error = t;
    // If the first close left the control block in place, a second call ends it.
    if (cb) IffTerm(&cb);
    r.error = CmnUnreported(r.error);
    CmnErrSetSink(saved);
    // Only a file that was written without error is loaded and parsed again, so a writer's error
    // cannot be replaced by one from the reader.
    if (!r.error) {
        r.bytes = testutil::ReadFile(path);
        r.error = ReadDir(path, &r.dir);
    }
    return r;
}

TEST(TiffWriter, StripLayoutAndTags) {
    Fixture f;
    std::vector<uint8_t> cmap(256 * 3);
    // The map is interleaved, three bytes for each colour. Red of entry 85 is byte 255 and blue of
    // entry 0 is byte 2, the two values looked up in the file's separate thirds below.
    for (size_t i = 0; i < cmap.size(); ++i) cmap[i] = static_cast<uint8_t>(i);
    auto r = WriteImage(f.path, 640, 480, 1, 0, 256, 8, IFF_COMP_NONE,
                        [](uint32_t x, uint32_t y) { return uint8_t(x ^ y); }, cmap.data());
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.begin() + 4), std::string("II*\0", 4));
    // 13 rows of 640 bytes are 8320, just over 8 KB. 480 rows make 36 such strips, 468 rows, and a
    // last one with the remaining 12.
    EXPECT_EQ(r.dir.rowsPerStrip, 13);
    EXPECT_EQ(r.dir.stripsPerImage, 37);
    EXPECT_EQ(r.dir.stripByteCounts[0], 13u * 640);
    EXPECT_EQ(r.dir.stripByteCounts[36], 12u * 640);
    // The first strip follows the eight header bytes at once; the directory comes later in the
    // file.
    EXPECT_EQ(r.dir.stripOffsets[0], 8u);
    EXPECT_EQ(r.dir.photometric, 3);
    EXPECT_EQ(r.dir.fillOrder, 1);
    // Spread over 16 bits: 255 becomes 0xFFFF, 2 becomes 0x0202.
    EXPECT_EQ(TiffThird(r.dir.colorMap, 0)[85], 0xFFFF);
    EXPECT_EQ(TiffThird(r.dir.colorMap, 2)[0], 0x0202);
    auto d = interop::Decode(f.path, IFF_TYPE_TIFF);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.stored[479][639], uint8_t(639 ^ 479));
    // The map was handed over in bytes, yet it reads back as 16 bits, because the spread values no
    // longer fit into a byte.
    EXPECT_EQ(d.bits, 16);

    // 16 colours: 4 bits, first pixel in the high nibble.
    r = WriteImage(f.path, 3, 1, 1, 0, 16, 8, IFF_COMP_NONE, [](uint32_t x, uint32_t) { return uint8_t(x + 1); },
                   cmap.data());
    // 16 colours need 3 * 16 = 48 map values and two pixels share a byte: 1, 2, 3 become 0x12 and
    // 0x30, with the unused low nibble zero.
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.dir.bitsPerSample, 4);
    EXPECT_EQ(r.dir.colorMap.size(), 48u);
    EXPECT_EQ(r.bytes[8], 0x12);
    EXPECT_EQ(r.bytes[9], 0x30);
    // One colour still takes a bit per pixel.
    r = WriteImage(f.path, 3, 1, 1, 0, 1, 8, IFF_COMP_NONE, [](uint32_t, uint32_t) { return uint8_t(0); },
                   cmap.data());
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.dir.bitsPerSample, 1);
}

// The strip tables grow as rows come: a picture claiming 2^31 - 1 rows of
// 46341 pixels (a billion strips) costs nothing before its rows, and one
// closed after three rows is written as the three rows it has.
TEST(TiffWriter, AClaimedHeightCostsNothingBeforeItsRows) {
    Fixture f;
    for (int16_t compression : {IFF_COMP_NONE, IFF_COMP_LZW}) {
        SCOPED_TRACE(compression);
        // Only three rows are supplied out of the claimed 2147483647. The height in the directory
        // must be the number of rows received, or a reader would look for strips that do not
        // exist.
        auto r = WriteImage(f.path, 46341, 0x7FFFFFFF, 0, 1, 0, 8, compression,
                            [](uint32_t x, uint32_t y) { return uint8_t(x + y); }, nullptr, 3);
        ASSERT_EQ(r.error, 0u) << std::hex << r.error;
        EXPECT_EQ(r.dir.imageLength, 3u);
        EXPECT_EQ(r.dir.stripsPerImage, 3u);
        // Three uncompressed rows are about 139 KB. The bound of 4 MB leaves room for tables but
        // not for ones sized by the claimed height.
        EXPECT_LT(r.bytes.size(), size_t(4) << 20);
        auto d = interop::Decode(f.path, IFF_TYPE_TIFF);
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.height, 3u);
        // The very last sample of the last row, 46342 cut to a byte, which is 6: a wide row has to
        // survive both compressions to its end.
        EXPECT_EQ(d.stored[2][46340], uint8_t(46340 + 2));
    }
}

TEST(TiffWriter, CompressionChoices) {
    Fixture f;
    uint8_t bw[6] = {0, 0, 0, 255, 255, 255};
    // Stripes four pixels wide of the values 0 and 1, so that the same picture fits both the
    // 2-colour and the 256-colour cases. The width of 37 does not end on a byte: a 1-bit row takes
    // five bytes with three bits unused.
    auto stripes = [](uint32_t x, uint32_t) { return uint8_t(x / 4 % 2); };
    struct Case {
        const char* name;
        uint16_t cmapSize;
        int16_t compression;
        CmnErr error;
    } cases[] = {
        {"PackBits on 8 bits", 256, IFF_COMP_RLE, 0x00080001u},
        {"PackBits on 1 bit", 2, IFF_COMP_RLE, 0},
        {"LZW on 1 bit", 2, IFF_COMP_LZW, 0},
        {"CCITT on 8 bits", 256, IFF_COMP_CCITT_G4, 0x00080001u},
        {"CCITT on 1 bit: refused by the strip codec", 2, IFF_COMP_CCITT_MH, 0x0A040003u},
        {"unknown code", 2, 4, 0x00080001u},
    };
    std::vector<uint8_t> cmap(256 * 3, 0);
    // Entries 0 and 1 become black and white; the rest stay zero. The map is large enough for the
    // 256-colour cases, and the small ones use its start.
    std::memcpy(cmap.data(), bw, 6);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = WriteImage(f.path, 37, 5, 1, 0, c.cmapSize, 8, c.compression, stripes, cmap.data());
        EXPECT_EQ(r.error, c.error) << std::hex << r.error;
        if (!c.error) {
            auto d = interop::Decode(f.path, IFF_TYPE_TIFF);
            ASSERT_EQ(d.error, 0u);
            for (uint32_t x = 0; x < 37; ++x) EXPECT_EQ(d.stored[4][x], x / 4 % 2);
        }
    }
    // Tags left at their defaults stay out of the directory.
    auto r = WriteImage(f.path, 9, 2, 0, 1, 0, 8, IFF_COMP_LZW, [](uint32_t x, uint32_t) { return uint8_t(x); });
    ASSERT_EQ(r.error, 0u);
    // The file is little-endian. The top byte is widened before its shift, because a promoted int
    // would overflow for values from 0x80.
    uint32_t ifd = r.bytes[4] | r.bytes[5] << 8 | r.bytes[6] << 16 | uint32_t(r.bytes[7]) << 24;
    uint16_t n = r.bytes[ifd] | r.bytes[ifd + 1] << 8;
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t tag = r.bytes[ifd + 2 + 12 * i] | r.bytes[ifd + 3 + 12 * i] << 8;
        // These are FillOrder, Orientation, Predictor and GrayResponseUnit. This LZW file leaves
        // the predictor out too, so grey rows of this kind are coded without differences.
        EXPECT_TRUE(tag != 266 && tag != 274 && tag != 317 && tag != 290) << tag;
    }
    // A line out of sequence.
    CmnReportHook saved = CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{f.path.c_str(), nullptr};
    int16_t found = 0, comp[3] = {0, 1, 0};
    ASSERT_EQ(IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_TIFF, 1, &found), 0u);
    ASSERT_EQ(IffWtHd(cb, 4, 4, 1, 1, 0, 1, 0, 8, comp, 0, 0, nullptr), 0u);
    uint8_t line[4] = {};
    // Row 1 is offered while row 0 is expected. The error code is the one the reader gives for a
    // line out of order.
    EXPECT_EQ(CmnUnreported(IffWtSc(cb, 1, line)), 0x00080001u);
    IffTerm(&cb);
    CmnErrSetSink(saved);
}

TEST(TiffWriter, GreyMapBecomesAResponseCurve) {
    Fixture f;
    // A grey map has one byte for each entry, not three. It runs backwards, index 0 white and
    // index 255 black, so it cannot be confused with the plain ramp.
    std::vector<uint8_t> levels(256);
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<uint8_t>(255 - i);
    auto r = WriteImage(f.path, 4, 2, 1, 1, 256, 8, IFF_COMP_NONE, [](uint32_t x, uint32_t) { return uint8_t(x); },
                        levels.data());
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.dir.photometric, 1);
    // Unit 4 means ten-thousandths, so the largest value stands for a density of 6.5535. TIFF
    // measures density, which grows as the level falls; black has no finite density and takes the
    // maximum.
    EXPECT_EQ(r.dir.grayResponseUnit, 4);
    ASSERT_EQ(r.dir.grayResponseCurve.size(), 256u);
    EXPECT_EQ(r.dir.grayResponseCurve[255], 65535) << "black: the largest density";
    auto d = interop::Decode(f.path, IFF_TYPE_TIFF);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.bits, 16);
    // The high byte of each level comes back.
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(d.image.at(x, 0)[0], 255 - x);
}

TEST(TiffCodecs, LzwRoundTripsAndClearsAt4094) {
    // Small inputs at the edges of the coder, the empty one included, then a long run and noise
    // that fills the table more than once.
    std::vector<std::vector<uint8_t>> inputs = {{}, {7}, {1, 1}, std::vector<uint8_t>(20000, 9)};
    auto noise = interop::Noise(100, 100, 1).rgb;
    inputs.push_back(noise);
    for (const auto& in : inputs) {
        std::vector<uint8_t> coded(TiffLzwBound(in.size()));
        size_t n = 0, m = 0;
        ASSERT_EQ(TiffLzwEncode(in.data(), in.size(), coded.data(), &n), 0u);
        ASSERT_LE(n, coded.size());
        // One byte more than needed, so that a decoder which produces too much would succeed and
        // then be caught by the comparison of lengths. It also gives the empty input a real
        // buffer.
        std::vector<uint8_t> out(in.size() + 1);
        ASSERT_EQ(TiffLzwDecode(coded.data(), n, out.data(), out.size(), &m), 0u);
        out.resize(m);
        EXPECT_EQ(out, in);
    }
    // Walk the codes of the noise as a decoder would and find the clears.
    std::vector<uint8_t> coded(TiffLzwBound(noise.size()));
    size_t n = 0;
    ASSERT_EQ(TiffLzwEncode(noise.data(), noise.size(), coded.data(), &n), 0u);
    size_t bit = 0;
    // The walk tracks only the code count and the width, not the strings. Codes 256 and 257 are
    // clear and end, so new entries start at 258.
    unsigned width = 9, next = 258, clears = 0;
    bool first = true;
    for (;;) {
        // Keeps the walk inside the coded bytes if the end code is missing or a width is wrong.
        ASSERT_LE(bit + width, n * 8);
        unsigned code = 0;
        // Codes are packed with the highest bit first and run across byte borders, so they are
        // collected bit by bit.
        for (unsigned k = 0; k < width; ++k, ++bit) code = code << 1 | ((coded[bit / 8] >> (7 - bit % 8)) & 1);
        if (code == 257) break;
        if (code == 256) {
            // The first clear opens the strip and has no full table before it; the check applies
            // from the second on.
            if (clears++) {
                EXPECT_EQ(next, 4094u) << "a clear comes when the next free code is 4094";
            }
            width = 9;
            next = 258;
            first = true;
            continue;
        }
        // The first code after a clear adds no entry, because an entry needs a preceding code. The
        // reading side is thus always one entry behind the writing side.
        if (!first) ++next;
        first = false;
        // That lag explains the limits: the writer goes to 10 bits when its next code is 512, and
        // at that moment the reader's is 511. The same holds for 1023 and 2047.
        width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
    }
    EXPECT_GE(clears, 2u);
    // Output that does not fit, and codes the table does not hold yet.
    std::vector<uint8_t> small(10);
    size_t m = 0;
    // The noise decodes to 30000 bytes and ten are offered: the decoder must stop with an error
    // and not write past the size it was given.
    EXPECT_EQ(CmnUnreported(TiffLzwDecode(coded.data(), n, small.data(), small.size(), &m)), 0x0A040002u);
    const uint8_t beyond[] = {0x80, 0x00, 0x40, 0x38};  // clear, 'A'... then code 448
    std::vector<uint8_t> out(16);
    EXPECT_EQ(CmnUnreported(TiffLzwDecode(beyond, sizeof beyond, out.data(), out.size(), &m)), 0x0A040002u);
    // A strip that ends without its end code.
    std::vector<uint8_t> one(TiffLzwBound(1));
    ASSERT_EQ(TiffLzwEncode(noise.data(), 1, one.data(), &n), 0u);
    // One byte is coded as clear, literal and end, 27 bits in four bytes. Without the last byte 24
    // bits remain, so only six of the nine bits of the end code are there.
    EXPECT_EQ(CmnUnreported(TiffLzwDecode(one.data(), n - 1, out.data(), out.size(), &m)), 0x0A040002u);
}

// LZW as the format defines it, with a plain map for a dictionary: codes
// from 258 in order, a clear when the next would be 4094, widths growing
// one code early. The fast encoder's dictionary must change no code.
std::vector<uint8_t> ReferenceLzw(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    unsigned bits = 0;
    auto put = [&](unsigned code, unsigned width) {
        // The low bits of the accumulator are the ones still to be written. Older bits are shifted
        // upward and cut away by the cast to a byte. At most 7 are left over from the last code,
        // so with 12 new ones no more than 19 are pending.
        acc = acc << width | code;
        for (bits += width; bits >= 8; bits -= 8) out.push_back(uint8_t(acc >> (bits - 8)));
    };
    // The width depends on the next free code, not on the code being written: with 511 free it is
    // 9, with 512 free already 10, although no code in the table needs ten bits yet.
    auto widthFor = [](unsigned next) { return next < 512 ? 9u : next < 1024 ? 10u : next < 2048 ? 11u : 12u; };
    // The key is the code of the string so far and the byte that follows it; the value is the code
    // of the longer string.
    std::map<std::pair<unsigned, uint8_t>, unsigned> dict;
    unsigned next = 258;
    put(256, 9);
    if (!in.empty()) {
        unsigned current = in[0];
        for (size_t i = 1; i < in.size(); ++i) {
            auto found = dict.find({current, in[i]});
            if (found != dict.end()) {
                current = found->second;
                continue;
            }
            // The code is written before the table grows, so its width comes from the old value of
            // next. Swapping the two would widen the codes one step too soon.
            put(current, widthFor(next));
            // When 4094 is the next free code no entry is made for this pair; the table is emptied
            // instead. The highest code ever assigned is therefore 4093. The clear itself still
            // has the old width of 12.
            if (next == 4094) {
                put(256, 12);
                dict.clear();
                next = 258;
            } else {
                dict[{current, in[i]}] = next++;
            }
            current = in[i];
        }
        put(current, widthFor(next));
        // The decoder will add an entry on reading the last code, so the end code's width has to
        // count it. If next was 511 there, the end code takes 10 bits.
        ++next;
    }
    put(257, widthFor(next));
    // The last bits move to the top of the final byte, with zeros below them.
    if (bits) out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

TEST(TiffCodecs, LzwCodesAreTheFormatsOwn) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    auto pattern = [](size_t n, auto f) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = f(i);
        return v;
    };
    // No byte pair twice: every byte after the first misses, so the table
    // fills at a known byte and the clear can fall on a strip's last one.
    std::vector<uint8_t> distinctPairs;
    // For each a the bytes run a, x, a, x + 1, so that neither the pair (a, x) nor (x, a) returns
    // later.
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned x = a + 1; x < 256; ++x) distinctPairs.insert(distinctPairs.end(), {uint8_t(a), uint8_t(x)});
    // The first byte makes no entry and each later one makes one. Codes 258 to 4093 are 3836
    // entries, filled after 3837 bytes; the next miss, at byte 3838, brings the clear. The three
    // cases built with this lie directly around it.
    auto firstBytes = [&](size_t n) { return std::vector<uint8_t>(distinctPairs.begin(), distinctPairs.begin() + n); };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {200}},
        {"ends a byte before the clear", firstBytes(3837)},
        {"ends on the clear", firstBytes(3838)},
        {"ends a byte after the clear", firstBytes(3839)},
        {"noise over many clears", interop::Noise(300, 200, 7).rgb},
        {"four levels of noise", interop::PaletteNoise(257, 190, 3, 4).rgb},
        {"one long run", std::vector<uint8_t>(100000, 0)},
        {"slow gradient", pattern(70000, [](size_t i) { return uint8_t(i / 300 + (i % 3)); })},
        {"all byte pairs", pattern(65536 * 2, [](size_t i) { return uint8_t(i % 2 ? i / 2 >> 8 : i / 2); })},
    };
    // The plain-map coder is slow under the sanitizers: each case once.
    std::vector<std::vector<uint8_t>> reference;
    for (const Case& c : cases) reference.push_back(ReferenceLzw(c.data));
    TiffLzwTable* table = nullptr;
    ASSERT_EQ(TiffLzwNewTable(&table), 0u);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const std::vector<uint8_t>& want = reference[k];
        std::vector<uint8_t> got(TiffLzwBound(c.data.size()));
        // Twice through one table: what a strip leaves behind must not leak into the next.
        for (int round = 0; round < 2; ++round) {
            // The encoder returns the coded length, and the buffer is cut to it for the
            // comparison.
            got.resize(TiffLzwEncodeWith(table, c.data.data(), c.data.size(), got.data()));
            EXPECT_EQ(got, want) << c.name << ", round " << round;
            // Coded output is usually shorter than its bound, so the buffer must be brought back
            // to full size before the second round writes to it.
            got.resize(TiffLzwBound(c.data.size()));
        }
    }
    // Two strips in one pass, of the same length and of different ones.
    TiffLzwTable* partner = nullptr;
    // Coding two strips at once needs a table for each, since their dictionaries grow
    // independently.
    ASSERT_EQ(TiffLzwNewTable(&partner), 0u);
    // Each case is paired with each, itself included, in both positions: one strip may end, clear
    // or be empty while the other still runs. The tables stay in use across all pairs, so
    // leftovers from one would show in the next.
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (size_t j = 0; j < std::size(cases); ++j) {
            const Case& a = cases[i];
            const Case& b = cases[j];
            std::vector<uint8_t> codedA(TiffLzwBound(a.data.size())), codedB(TiffLzwBound(b.data.size()));
            TiffLzwStrip first{a.data.data(), a.data.size(), codedA.data(), 0};
            TiffLzwStrip second{b.data.data(), b.data.size(), codedB.data(), 0};
            TiffLzwEncodeTwo(table, partner, &first, &second);
            codedA.resize(first.coded);
            codedB.resize(second.coded);
            EXPECT_EQ(codedA, reference[i]) << a.name << " beside " << b.name;
            EXPECT_EQ(codedB, reference[j]) << b.name << " beside " << a.name;
        }
    }
    TiffLzwFreeTable(&partner);
    TiffLzwFreeTable(&table);
}

// A count byte up to 127 announces that many literals plus one; 0xFE is -2 and repeats the next
// byte three times. A pair between literals stays literal, as 03 1 2 2 3 takes five bytes where
// split packets would take six. A run is limited to 128, so 130 equal bytes become 0x81 for 128
// and 0xFF for 2.
TEST(TiffCodecs, PackBits) {
    struct Case {
        std::vector<uint8_t> row, coded;
    } cases[] = {
        {{1, 1, 1, 2, 3}, {0xFE, 1, 1, 2, 3}},
        {{1, 2, 3, 3}, {0x01, 1, 2, 0xFF, 3}},
        {{1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
        {{5, 6, 7, 7, 7}, {0x01, 5, 6, 0xFE, 7}},
        {std::vector<uint8_t>(130, 4), {0x81, 4, 0xFF, 4}},
        {{9}, {0x00, 9}},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> out(TiffPackBitsBound(c.row.size()));
        size_t n = 0, m = 0;
        // The third argument is the length of a row; here the whole input is one row, so packets
        // may reach across all of it.
        ASSERT_EQ(TiffPackBitsEncode(c.row.data(), c.row.size(), c.row.size(), out.data(), &n), 0u);
        out.resize(n);
        EXPECT_EQ(out, c.coded);
        std::vector<uint8_t> back(c.row.size());
        ASSERT_EQ(TiffPackBitsDecode(out.data(), out.size(), back.data(), back.size(), &m), 0u);
        EXPECT_EQ(m, c.row.size());
        EXPECT_EQ(back, c.row);
    }
    // 200 distinct bytes: literals of at most 128; two rows never share a packet.
    std::vector<uint8_t> row(200);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> out(TiffPackBitsBound(row.size()));
    size_t n = 0;
    ASSERT_EQ(TiffPackBitsEncode(row.data(), row.size(), 100, out.data(), &n), 0u);
    EXPECT_EQ(n, 202u);
    // 99 means 100 literals: each row of 100 has its own packet of 101 bytes. The total of 202
    // alone would not prove it, since one row of 200, split into 128 and 72, would have the same
    // size.
    EXPECT_EQ(out[0], 99);
    EXPECT_EQ(out[101], 99);
    // A no-op count, and input that stops inside a packet.
    const uint8_t odd[] = {0x80, 0xFD, 7, 0x05, 1, 2};
    uint8_t back[10] = {};
    size_t m = 0;
    // 0x80 does nothing, 0xFD repeats 7 four times, and 0x05 promises six literals of which two
    // are present. The decoder delivers those two without an error, six bytes in all.
    ASSERT_EQ(TiffPackBitsDecode(odd, sizeof odd, back, sizeof back, &m), 0u);
    EXPECT_EQ(m, 6u);
    EXPECT_EQ(back[4], 1);
    EXPECT_EQ(back[5], 2);
}

TEST(TiffCodecs, PredictorUndoesItself) {
    std::vector<uint8_t> rows = {10, 20, 30, 40, 50, 60, 5, 5, 5, 5, 5, 5};
    auto copy = rows;
    // The stride of 3 takes each sample from the same colour of the pixel before: 40 - 10, 50 -
    // 20, 60 - 30. The first pixel of each row stays as it is, so the second row keeps its 5, 5, 5
    // and does not depend on the first.
    ASSERT_EQ(TiffPredict(rows.data(), rows.size(), 6, 3), 0u);
    EXPECT_EQ(rows, (std::vector<uint8_t>{10, 20, 30, 30, 30, 30, 5, 5, 5, 0, 0, 0}));
    ASSERT_EQ(TiffUnpredict(rows.data(), rows.size(), 6, 3), 0u);
    EXPECT_EQ(rows, copy);
    // Rows long and short beside the blocks the differences are taken in,
    // against one difference at a time.
    for (size_t stride : {1u, 3u, 4u, 17u}) {
        // A row as long as the stride has no differences at all; adding 15 or 16 bytes gives just
        // that many. The fixed lengths are long rows, and some are no multiple of the stride.
        for (size_t bytesPerRow : {stride, stride + 15, stride + 16, size_t(1923), size_t(4000)}) {
            SCOPED_TRACE(std::to_string(stride) + " / " + std::to_string(bytesPerRow));
            auto noise = interop::Noise(static_cast<uint32_t>(bytesPerRow), 3, static_cast<uint32_t>(stride)).rgb;
            std::vector<uint8_t> want(noise.begin(), noise.begin() + 3 * bytesPerRow);
            std::vector<uint8_t> got = want;
            // The expected values are worked out from the copy that is still unchanged, so this
            // must happen before TiffPredict overwrites it. The index runs down to the stride
            // itself, the first byte that has a left neighbour; bytes before it are kept.
            for (size_t r = 0; r < 3; ++r)
                for (size_t i = bytesPerRow; i-- > stride;)
                    want[r * bytesPerRow + i] = uint8_t(got[r * bytesPerRow + i] - got[r * bytesPerRow + i - stride]);
            ASSERT_EQ(TiffPredict(got.data(), got.size(), bytesPerRow, stride), 0u);
            EXPECT_EQ(got, want);
        }
    }
}

// Restores the number of LZW workers when a test ends.
struct EncodeThreads {
    // Initialized before the constructor body runs, so it holds the number from before the change.
    // The destructor restores it also when an ASSERT leaves the test early, and undoes later
    // changes made in the same scope.
    unsigned saved = TiffEncodeThreads();
    explicit EncodeThreads(unsigned n) { TiffSetEncodeThreads(n); }
    ~EncodeThreads() { TiffSetEncodeThreads(saved); }
};

// Noise on a gradient: strips whose tables fill and clear, and others that
// stay short, so that workers finish out of order.
uint8_t Textured(uint32_t x, uint32_t y) {
    // The value depends on x and y alone, so each run with another number of workers gets the same
    // picture. The products wrap as unsigned numbers, which is well defined. Rows alternate in
    // bands of 25 between noise and gradient.
    uint32_t h = (x * 2654435761u) ^ (y * 40503u);
    return y % 50 < 25 ? static_cast<uint8_t>(h >> 13) : static_cast<uint8_t>(x / 3 + y);
}

TEST(TiffStripWorkers, TheFileIsTheSameWhateverTheNumberOfWorkers) {
    Fixture f;
    // 641 x 203 RGB: 1923 bytes a row, 5 rows a strip. In line, strips are
    // coded in pairs: an odd count leaves the last alone, and a picture
    // closed early leaves one waiting when the directory is written.
    struct Case {
        const char* name;
        uint32_t height, lines, strips;
    } cases[] = {
        {"41 strips, the last of 3 rows", 203, UINT32_MAX, 41},
        {"40 whole strips", 200, UINT32_MAX, 40},
        {"closed after 21 whole strips", 203, 105, 21},
        {"closed within strip 22", 203, 108, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero workers means coding in line. That file is the reference for the runs below, after
        // it has been decoded and checked itself.
        EncodeThreads none(0);
        auto inLine = WriteImage(f.path, 641, c.height, 0, 0, 0, 8, IFF_COMP_LZW, Textured, nullptr, c.lines);
        ASSERT_EQ(inLine.error, 0u);
        ASSERT_EQ(inLine.dir.stripsPerImage, c.strips);
        // A picture closed early has only the rows it was given: 105 rows are 21 strips of five,
        // 108 leave three rows in a 22nd.
        const uint32_t rows = std::min(c.height, c.lines);
        auto d = interop::Decode(f.path, IFF_TYPE_TIFF);
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.image.height, rows);
        // A sample of the pixels is enough here. Green of pixel x is sample 3x + 1, the index that
        // WriteImage passed to the function.
        for (uint32_t y = 0; y < rows; y += 7)
            for (uint32_t x = 0; x < 641; x += 5) ASSERT_EQ(d.image.at(x, y)[1], Textured(3 * x + 1, y)) << x << "," << y;
        for (unsigned workers : {1u, 2u, 5u, 16u}) {
            SCOPED_TRACE(workers);
            TiffSetEncodeThreads(workers);
            auto r = WriteImage(f.path, 641, c.height, 0, 0, 0, 8, IFF_COMP_LZW, Textured, nullptr, c.lines);
            ASSERT_EQ(r.error, 0u);
            // Equality of whole files is required, not just of pictures: strips must be written in
            // order at the same offsets, whichever worker finishes first.
            EXPECT_TRUE(r.bytes == inLine.bytes);
            EXPECT_EQ(r.dir.stripOffsets, inLine.dir.stripOffsets);
            EXPECT_EQ(r.dir.stripByteCounts, inLine.dir.stripByteCounts);
        }
    }
}

// A file in memory whose writes fail once `limit` bytes have gone out.
struct FailingStore {
    // The failure is sticky. Once a write has been refused, all later ones are refused and
    // counted, even those that would lie below the limit.
    std::vector<uint8_t> data;
    size_t pos = 0;
    size_t limit = SIZE_MAX;
    int writesAfterFailure = 0;
    bool failed = false;
};
// The callbacks are plain functions without captured state, so they reach the store through this
// one shared object. A test has to reset it before use.
FailingStore& Store() {
    static FailingStore s;
    return s;
}
const IfiCallbacks* FailingCallbacks() {
    static const IfiCallbacks table = {
        [](const IffOpenRec*, int16_t, uint32_t* h) { *h = 0; Store().pos = 0; return CmnErr(CMN_OK); },
        [](uint32_t) { return CmnErr(CMN_OK); },
        [](uint32_t, int64_t offset, int16_t origin) {
            // Origins 0, 1 and any other number mean start, current position and end, as with
            // fseek. Seeking back matters because a header can be rewritten after the data.
            FailingStore& s = Store();
            s.pos = origin == 0 ? size_t(offset) : origin == 1 ? s.pos + offset : s.data.size() + offset;
            return CmnErr(CMN_OK);
        },
        [](uint32_t, uint64_t* at) { *at = static_cast<uint64_t>(Store().pos); return CmnErr(CMN_OK); },
        [](void*, size_t, size_t, uint32_t) { return CmnErr(0x0808000Au); },
        [](const void* buffer, size_t size, size_t count, uint32_t) {
            FailingStore& s = Store();
            size_t n = size_t(size) * count;
            if (s.failed) ++s.writesAfterFailure;
            // A write that would cross the limit is refused as a whole and stores nothing, so the
            // data never grow beyond the limit.
            if (s.failed || s.pos + n > s.limit) {
                s.failed = true;
                return CmnErr(0x00040014u);
            }
            // Grows only when the write passes the end; overwriting earlier bytes leaves the
            // length as it is.
            if (s.data.size() < s.pos + n) s.data.resize(s.pos + n);
            std::memcpy(s.data.data() + s.pos, buffer, n);
            s.pos += n;
            return CmnErr(CMN_OK);
        },
        nullptr,
    };
    return &table;
}

TEST(TiffStripWorkers, AWriteErrorComesBackAndLaterStripsAreDropped) {
    Fixture f;
    EncodeThreads none(0);
    // The same picture written without failure gives the size from which the limits are derived,
    // and the bytes that a broken file must agree with.
    auto good = WriteImage(f.path, 641, 203, 0, 0, 0, 8, IFF_COMP_LZW, Textured);
    ASSERT_EQ(good.error, 0u);
    size_t total = good.bytes.size();
    struct Case {
        const char* name;
        size_t limit;
    } cases[] = {
        {"in the first strip", 100},
        {"in the middle", total / 2},
        {"in the last strips", total - 3000},
        {"in the directory", total - 20},
    };
    for (unsigned workers : {0u, 1u, 4u}) {
        TiffSetEncodeThreads(workers);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            FailingStore& s = Store();
            // Clears data, position, failure flag and counter of the case before; the open
            // callback resets only the position.
            s = FailingStore{};
            s.limit = c.limit;
            CmnReportHook saved = CmnErrSetSink(nullptr);
            IffCB* cb = nullptr;
            // The path is null and the callbacks take its place, so nothing of this output reaches
            // the disk.
            IffFileRef ref{nullptr, FailingCallbacks()};
            int16_t found = 0, comp[3] = {IFF_COMP_LZW, 1, 0};
            CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_TIFF, 1, &found);
            if (!e) e = IffWtHd(cb, 641, 203, 1, 1, 0, 0, 0, 8, comp, 0, 0, nullptr);
            std::vector<uint8_t> line(641 * 3);
            for (uint32_t y = 0; !e && y < 203; ++y) {
                // The same function of sample index and row as in WriteImage, which makes the
                // bytes comparable with the good file.
                for (uint32_t x = 0; x < line.size(); ++x) line[x] = Textured(x, y);
                e = IffWtSc(cb, y, line.data());
            }
            CmnErr t = IffTerm(&cb);
            if (cb) IffTerm(&cb);
            CmnErrSetSink(saved);
            // The failure may surface in a row call or not before the close, depending on the
            // limit and on the workers. Either is accepted, but the code must be the store's own.
            EXPECT_EQ(CmnUnreported(e ? e : t), 0x00040014u);
            EXPECT_TRUE(s.failed);
            // Strips queued behind the failed one are dropped, not written
            // out of order (in line, the driver's close still tries its last
            // rows once).
            if (workers) {
                EXPECT_EQ(s.writesAfterFailure, 0);
            }
            // What did go out is the start of the good file: strips in order.
            size_t kept = std::min(s.data.size(), c.limit);
            // Needed before the comparison, which would otherwise read past the end of the good
            // file.
            ASSERT_LE(kept, total);
            // The first eight bytes are left out because they hold the directory offset, which is
            // filled in only once the directory's place is known and so can differ in a file that
            // broke off.
            EXPECT_TRUE(std::equal(s.data.begin() + 8, s.data.begin() + kept, good.bytes.begin() + 8));
        }
    }
}

}  // namespace
