// Files past 2 and 4 GiB without writing gigabytes: sparse files for the
// positions of the I/O layer and of the TIFF reader, a lowered classic limit
// for the BigTIFF form of the writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cmnerrors.hpp"
#include "interop.hpp"
#include "testutil.hpp"
#include "tiff.hpp"

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;

// Puts bytes at a place of a file, leaving a hole before them.
void PutAt(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), ssize_t(bytes.size()));
    ::close(fd);
}

void Le16(std::vector<uint8_t>& o, uint16_t v) { o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Le32(std::vector<uint8_t>& o, uint32_t v) {
    o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

TEST(LargeFiles, PositionsPastTwoAndFourGiBWriteAndReadBack) {
    testutil::TempDir tmp;
    const std::string path = tmp.file("sparse.bin");
    // Each place is written through the threaded writer, then read back.
    const uint64_t places[] = {2 * kGiB + 1, 4 * kGiB + 5, 6 * kGiB};
    IffOpenRec out{path.c_str(), nullptr, IFF_MODE_WRITE, 0};
    IfiFile* file = nullptr;
    ASSERT_EQ(IfiOpen(&out, IFF_MODE_WRITE, &file), 0u);
    for (size_t i = 0; i < std::size(places); ++i) {
        SCOPED_TRACE(places[i]);
        ASSERT_EQ(IfiSeek(file, static_cast<int64_t>(places[i]), IFI_SEEK_SET), 0u);
        const uint8_t mark[4] = {uint8_t(i), 0xA5, 0x5A, uint8_t(~i)};
        ASSERT_EQ(IfiWrite(mark, 1, sizeof(mark), file), 0u);
        uint64_t at = 0;
        ASSERT_EQ(IfiTell(file, &at), 0u);
        EXPECT_EQ(at, places[i] + sizeof(mark));
    }
    ASSERT_EQ(IfiClose(&file), 0u);

    IffOpenRec in{path.c_str(), nullptr, IFF_MODE_READ, 0};
    ASSERT_EQ(IfiOpen(&in, IFF_MODE_READ, &file), 0u);
    uint64_t size = 0;
    ASSERT_EQ(IfiSize(file, &size), 0u);
    EXPECT_EQ(size, 6 * kGiB + 4);
    for (size_t i = std::size(places); i-- > 0;) {
        SCOPED_TRACE(places[i]);
        ASSERT_EQ(IfiSeek(file, static_cast<int64_t>(places[i]), IFI_SEEK_SET), 0u);
        uint8_t mark[4] = {};
        ASSERT_EQ(IfiRead(mark, 1, sizeof(mark), file), 0u);
        EXPECT_EQ(mark[0], uint8_t(i));
        EXPECT_EQ(mark[3], uint8_t(~i));
    }
    // Relative steps of more than 2 GiB, both ways.
    ASSERT_EQ(IfiSeek(file, static_cast<int64_t>(places[0]), IFI_SEEK_SET), 0u);
    ASSERT_EQ(IfiSeek(file, static_cast<int64_t>(places[2] - places[0]), IFI_SEEK_CUR), 0u);
    uint8_t mark = 0;
    ASSERT_EQ(IfiRead(&mark, 1, 1, file), 0u);
    EXPECT_EQ(mark, 2);
    ASSERT_EQ(IfiSeek(file, -static_cast<int64_t>(places[2] + 1 - places[1]), IFI_SEEK_CUR), 0u);
    ASSERT_EQ(IfiRead(&mark, 1, 1, file), 0u);
    EXPECT_EQ(mark, 1);
    ASSERT_EQ(IfiClose(&file), 0u);
}

// A classic TIFF whose strip and directory lie past 2 and 3 GiB: offsets
// that a signed 32-bit position turned negative.
TEST(LargeFiles, ClassicTiffWithDataPastTwoGiBIsRead) {
    testutil::TempDir tmp;
    const std::string path = tmp.file("far.tif");
    const uint32_t stripAt = uint32_t(2 * kGiB + 12), ifdAt = uint32_t(3 * kGiB);
    std::vector<uint8_t> head = {'I', 'I'};
    Le16(head, 42);
    Le32(head, ifdAt);
    PutAt(path, 0, head);
    const std::vector<uint8_t> pixels = {0, 40, 80, 120, 160, 200};  // 3 x 2 grey
    PutAt(path, stripAt, pixels);
    std::vector<uint8_t> ifd;
    struct Tag {
        uint16_t tag, type;
        uint32_t value;
    };
    const Tag tags[] = {{256, TIFF_SHORT, 3}, {257, TIFF_SHORT, 2},       {258, TIFF_SHORT, 8},
                        {259, TIFF_SHORT, 1}, {262, TIFF_SHORT, 1},       {273, TIFF_LONG, stripAt},
                        {277, TIFF_SHORT, 1}, {278, TIFF_LONG, 2},        {279, TIFF_LONG, 6}};
    Le16(ifd, static_cast<uint16_t>(std::size(tags)));
    for (const Tag& t : tags) {
        Le16(ifd, t.tag);
        Le16(ifd, t.type);
        Le32(ifd, 1);
        Le32(ifd, t.value);
    }
    Le32(ifd, 0);
    PutAt(path, ifdAt, ifd);

    interop::Decoded d = interop::Decode(path, IFF_TYPE_TIFF);
    ASSERT_EQ(d.error, 0u) << std::hex << d.error;
    ASSERT_EQ(d.width, 3u);
    ASSERT_EQ(d.height, 2u);
    EXPECT_EQ(d.stored[1][2], 200);
    EXPECT_EQ(d.stored[0][1], 40);
}

// The limit a classic file may reach, lowered for one test.
struct ClassicLimit {
    explicit ClassicLimit(uint64_t bytes) { TiffSetClassicLimit(bytes); }
    ~ClassicLimit() { TiffSetClassicLimit(0); }
};

uint8_t Pattern(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 7) ^ (y * 3)); }

// Writes a w x h grey picture; the first error.
CmnErr WriteGrey(const std::string& path, uint32_t w, uint32_t h, int16_t compression, bool flat = false) {
    interop::Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) std::memset(img.at(x, y), flat ? 9 : Pattern(x, y), 3);
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Grey;
    o.compression = compression;
    return interop::Encode(img, path, IFF_TYPE_TIFF, o);
}

uint64_t Le64At(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

TEST(LargeFiles, WriterChoosesClassicOrBigTiffByWhereTheFileEnds) {
    REQUIRE_TOOL("tiffinfo");
    REQUIRE_TOOL("tifftopnm");
    testutil::TempDir tmp;
    const ClassicLimit limit(64 << 10);
    struct Case {
        const char* what;
        uint32_t w, h;
        int16_t compression;
        bool flat;
        uint16_t version;       // 42 classic, 43 BigTIFF
        uint64_t firstStrip;    // where the pixels begin
    } cases[] = {
        {"below the limit: classic, as always", 100, 100, IFF_COMP_NONE, false, 42, 8},
        {"past the limit: BigTIFF", 300, 300, IFF_COMP_NONE, false, 43, 16},
        {"LZW that might pass it but ends below: classic after the room kept", 300, 300, IFF_COMP_LZW, true, 42, 16},
        {"LZW past the limit: BigTIFF", 300, 400, IFF_COMP_LZW, false, 43, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.file("out.tif");
        ASSERT_EQ(WriteGrey(path, c.w, c.h, c.compression, c.flat), 0u);
        const std::vector<uint8_t> bytes = testutil::ReadFile(path);
        ASSERT_GE(bytes.size(), 16u);
        EXPECT_EQ(bytes[2] | bytes[3] << 8, c.version);
        if (c.version == 43) {
            EXPECT_EQ(bytes[4] | bytes[5] << 8, 8);  // bytes of an offset
            EXPECT_LT(Le64At(bytes, 8), bytes.size());
        }
        // libtiff's reading of the file is the judge of its layout.
        EXPECT_EQ(testutil::Run("tiffinfo -s " + testutil::Quote(path) + " 2>&1 | grep -Eq '^ +0: \\[ +" +
                                std::to_string(c.firstStrip) + ",'"),
                  0);
        auto peer = interop::PeerDecode("tifftopnm %i > %o 2>/dev/null", path, tmp.file("peer.pgm"));
        ASSERT_TRUE(peer.has_value());
        ASSERT_EQ(peer->width, c.w);
        ASSERT_EQ(peer->height, c.h);
        EXPECT_EQ(peer->at(c.w - 1, c.h - 1)[0], c.flat ? 9 : Pattern(c.w - 1, c.h - 1));
        // Our reader of classic files reads what we wrote classic.
        if (c.version == 42) EXPECT_EQ(interop::Decode(path, IFF_TYPE_TIFF).error, 0u);
    }
}

// A file opened without planning its size (the library used directly) ends
// at the classic limit with the reason, not with offsets that wrap.
TEST(LargeFiles, UnplannedClassicFileRefusesToPassItsLimit) {
    testutil::TempDir tmp;
    const ClassicLimit limit(4096);
    const std::string path = tmp.file("t.tif");
    IffOpenRec rec{path.c_str(), nullptr, IFF_MODE_WRITE, 0};
    TiffFile* tf = nullptr;
    CmnReportHook saved = CmnErrSetSink(nullptr);
    ASSERT_EQ(TiffFileOpen(&tf, &rec, IFF_MODE_WRITE), 0u);
    TiffDir dir;
    TiffDirDefaults(&dir);
    dir.imageWidth = 1000;
    dir.imageLength = 8;
    dir.bitsPerSample = 8;
    dir.photometric = TIFF_PHOTO_BLACK_IS_ZERO;
    dir.bytesPerRow = 1000;
    dir.rowsPerStrip = 1;
    dir.stripSize = 1000;
    dir.stripsPerImage = 8;
    std::vector<uint8_t> row(1000, 7);
    CmnErr e = CMN_OK;
    uint32_t written = 0;
    while (!e && written < 8) {
        e = TiffWriteStrip(tf, &dir, row.data(), 1000);
        if (!e) ++written;
    }
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(CmnUnreported(e), ERR_IFD_TOO_LARGE);
    TiffFileClose(&tf);
    TiffFreeDir(&dir);
    CmnErrSetSink(saved);
}

}  // namespace

// The widths of the I/O layer's calls are checked at compile time in
// test_call_widths.cpp.
