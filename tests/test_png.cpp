// PNG files made by ImageMagick, GraphicsMagick, libvips and netpbm in many
// settings read pixel-equal to the peers' own decodes; the PNGs we write read
// pixel-equal in all of them; broken files fail with a reason.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "interop.hpp"
#include "pngwrite.hpp"
#include "testutil.hpp"

using interop::Image;
using interop::WriteOptions;

namespace {

// Decoders of a PNG with its alpha dropped; 16-bit samples come out as
// 16-bit PNM, whose high byte the harness keeps.
const interop::Peer kPngtopam{"pngtopam", "pngtopam %i > %o"};
// The ppm: prefix fixes the output format, so the name put in for %o needs no particular ending.
const interop::Peer kImDecode{"convert", "convert %i -alpha off ppm:%o"};

// The tool name only decides whether a case can run. The command itself goes through a shell,
// since many of the entries are pipelines with redirections.
struct MadeBy {
    const char* name;
    const char* tool;
    const char* make;  // %i: a PPM of the source picture, %o: the PNG
};

// Palette and grey cases start from pictures with few colours, so that the
// peers keep the exact values and the comparison is with the source too.
const MadeBy kPeerFiles[] = {
    {"im rgb 8", "convert", "convert %i PNG24:%o"},
    {"im rgb 16", "convert", "convert %i -depth 16 PNG48:%o"},
    {"im rgba 8", "convert", "convert %i -alpha set -channel A -fx 'i/w' +channel PNG32:%o"},
    {"im rgba 16", "convert", "convert %i -depth 16 -alpha set -channel A -fx 'j/h' +channel PNG64:%o"},
    {"im grey 8", "convert", "convert %i -colorspace gray -define png:color-type=0 -define png:bit-depth=8 %o"},
    {"im grey 16", "convert", "convert %i -colorspace gray -depth 16 -define png:color-type=0 %o"},
    {"im grey 1", "convert", "convert %i -colorspace gray -threshold 50% -define png:color-type=0 -define png:bit-depth=1 %o"},
    {"im grey 2", "convert", "convert %i -colorspace gray -depth 2 -define png:color-type=0 -define png:bit-depth=2 %o"},
    {"im grey 4", "convert", "convert %i -colorspace gray -depth 4 -define png:color-type=0 -define png:bit-depth=4 %o"},
    {"im grey alpha", "convert", "convert %i -colorspace gray -alpha set -channel A -fx 'i/w' +channel -define png:color-type=4 %o"},
    {"im palette 8", "convert", "convert %i -colors 200 PNG8:%o"},
    {"im palette tRNS", "convert", "convert %i -colors 30 -transparent-color black -fuzz 20% -transparent white PNG8:%o"},
    {"im interlaced rgb", "convert", "convert %i -interlace PNG PNG24:%o"},
    {"im interlaced rgba 16", "convert", "convert %i -interlace PNG -depth 16 -alpha set PNG64:%o"},
    {"im interlaced grey 2", "convert", "convert %i -interlace PNG -colorspace gray -depth 2 -define png:color-type=0 -define png:bit-depth=2 %o"},
    {"netpbm palette 1 bit", "pnmtopng", "ppmquant 2 %i 2>/dev/null | pnmtopng > %o"},
    {"netpbm palette 2 bit short", "pnmtopng", "ppmquant 3 %i 2>/dev/null | pnmtopng > %o"},
    {"netpbm palette 4 bit short", "pnmtopng", "ppmquant 11 %i 2>/dev/null | pnmtopng > %o"},
    {"netpbm palette interlaced", "pnmtopng", "ppmquant 7 %i 2>/dev/null | pnmtopng -interlace > %o"},
    {"netpbm palette tRNS", "pnmtopng", "ppmquant 9 %i 2>/dev/null | pnmtopng -transparent =black > %o"},
    {"netpbm rgb compressed 9", "pnmtopng", "pnmtopng -compression 9 %i > %o"},
    {"netpbm rgb 16", "pnmtopng", "pamdepth 65535 %i | pnmtopng > %o"},
    {"netpbm pamtopng", "pamtopng", "pamtopng %i > %o"},
    {"netpbm pamtopng interlaced", "pamtopng", "pamtopng -interlace %i > %o"},
    {"vips rgb", "vips", "vips copy %i %o[compression=1]"},
    {"vips interlaced", "vips", "vips copy %i %o[interlace]"},
    {"vips 16 bit", "vips", "vips copy %i %o[bitdepth=16]"},
    {"vips palette", "vips", "vips copy %i %o[palette,bitdepth=4]"},
    {"gm rgb", "gm", "gm convert %i -type TrueColor %o"},
    {"gm interlaced", "gm", "gm convert %i -interlace Line %o"},
    {"gm palette", "gm", "gm convert %i -colors 60 %o"},
};

// Each peer file is decoded by our library and by two independent programs, and the three results
// are compared. The width of 37 makes a 1-bit row end 5 bits into its fifth byte, and the first
// interlace pass has 5 by 3 pixels, both rounded up.
TEST(PngInterop, PeerFilesReadAsThePeersDecodeThem) {
    REQUIRE_TOOL("pngtopam");
    REQUIRE_TOOL("convert");
    testutil::TempDir dir;
    const std::string source = dir.file("source.ppm");
    // Odd sizes: rows that end inside a byte and Adam7 passes of uneven size.
    ASSERT_TRUE(interop::WritePpm(interop::PaletteNoise(37, 23, 5, 40), source));
    for (const auto& c : kPeerFiles) {
        SCOPED_TRACE(c.name);
        // A missing tool only skips its own cases on a developer's machine, but counts as a
        // failure in CI, where coverage would otherwise shrink unnoticed.
        if (!testutil::HaveTool(c.tool)) {
            if (testutil::InCi()) ADD_FAILURE() << "tool missing: " << c.tool;
            continue;
        }
        const std::string png = dir.file("peer.png");
        // The cases reuse one file name. Without the stop on failure, the checks below could read
        // the picture left by the case before.
        ASSERT_EQ(interop::RunPeer(c.make, source, png), 0);
        EXPECT_EQ(interop::OursMatchesPeers(png, IFF_TYPE_PROBE, {kPngtopam, kImDecode}, dir.path().string()), "");
        interop::Decoded d = interop::Decode(png);
        // The type was probed and not given, so this shows that the file was recognised as PNG and
        // not taken for another format.
        EXPECT_EQ(d.foundType, IFF_TYPE_PNG);
    }
}

TEST(PngInterop, MapsAndGreyKeepTheirShape) {
    REQUIRE_TOOL("pnmtopng");
    testutil::TempDir dir;
    const std::string source = dir.file("source.ppm");
    ASSERT_TRUE(interop::WritePpm(interop::Noise(40, 20, 3), source));
    // A colour map and greyness are separate flags. A 1-bit grey file has both, as it is presented
    // with a two-entry map, while deeper grey has no map and a map size of 0.
    struct Shape {
        const char* make;
        int16_t hasCmap, grey;
        uint16_t cmapSize;
    };
    const Shape shapes[] = {
        {"ppmquant 3 %i 2>/dev/null | pnmtopng > %o", 1, 0, 3},  // a short map stays short
        {"ppmtopgm %i | pgmtopbm 2>/dev/null | pnmtopng > %o", 1, 1, 2},
        {"ppmtopgm %i | pnmtopng > %o", 0, 1, 0},
        {"pnmtopng %i > %o", 0, 0, 0},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.make);
        ASSERT_EQ(interop::RunPeer(s.make, source, dir.file("x.png")), 0);
        interop::Decoded d = interop::Decode(dir.file("x.png"));
        // A failed decode stops the test here, because the fields compared below mean something
        // only after a good one.
        ASSERT_EQ(d.error, 0u);
        EXPECT_EQ(d.hasCmap, s.hasCmap);
        EXPECT_EQ(d.grey, s.grey);
        EXPECT_EQ(d.cmapSize, s.cmapSize);
    }
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. vips picks its format from the file ending, so its command writes to a .ppm name and
// then moves the file to the one expected.
const std::vector<interop::Peer>& AllPeers() {
    static const std::vector<interop::Peer> peers = {
        {"convert", "convert %i ppm:%o"},
        {"gm", "gm convert %i ppm:%o"},
        {"pngtopam", "pngtopam %i > %o"},
        {"vips", "vips copy %i %o.ppm && mv %o.ppm %o"},
    };
    return peers;
}

TEST(PngInterop, OurFilesReadAlikeInEveryPeer) {
    for (const auto& p : AllPeers()) REQUIRE_TOOL(p.tool);
    testutil::TempDir dir;
    struct Case {
        const char* name;
        Image picture;
        WriteOptions options;
    };
    WriteOptions indexed;
    indexed.colour = WriteOptions::Colour::Indexed;
    WriteOptions grey;
    grey.colour = WriteOptions::Colour::Grey;
    WriteOptions fullMap = indexed;
    fullMap.cmapSize = 256;
    const Case cases[] = {
        {"rgb", interop::Noise(41, 17, 9), WriteOptions{}},
        {"2 colours, 1 bit", interop::Palette(33, 9, 2), indexed},
        {"4 colours, 2 bits", interop::Palette(31, 9, 4), indexed},
        {"16 colours, 4 bits", interop::PaletteNoise(29, 9, 4, 16), indexed},
        {"5 colours, a short map", interop::Palette(19, 9, 5), indexed},
        {"256 colours", interop::PaletteNoise(40, 30, 2, 256), fullMap},
        {"grey samples", interop::GreyRamp(64, 4, 256), grey},
        // Several bands, each deflated on its own and joined into one stream.
        {"rgb, 4 bands", interop::Noise(700, 420, 5, 64), WriteOptions{}},
        {"grey samples, 3 bands", interop::GreyRamp(2500, 300, 256), grey},
        {"256 colours, 3 bands", interop::PaletteNoise(1500, 500, 3, 256), fullMap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = dir.file("ours.png");
        ASSERT_EQ(interop::Encode(c.picture, png, IFF_TYPE_PNG, c.options), 0u);
        EXPECT_EQ(interop::PeersSee(png, c.picture, AllPeers(), dir.path().string()), "");
        interop::Decoded back = interop::Decode(png);
        ASSERT_EQ(back.error, 0u);
        EXPECT_EQ(interop::Compare(c.picture, back.image), "");
    }
}

// The compressed rows of a PNG of ours: the IDAT chunks' data joined.
std::vector<uint8_t> Idat(const std::vector<uint8_t>& png) {
    std::vector<uint8_t> z;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) z.insert(z.end(), &png[at + 8], &png[at + 8 + length]);
        at += 12 + size_t(length);
    }
    return z;
}

// The bands, deflated apart on any number of threads, make one zlib stream
// whose checksum zlib accepts, no more than 1 % larger than zlib's own
// stream of the same filtered rows at the same level in one go; and every
// number of threads writes the same bytes. The picture is 12 bands of eight
// rows of noise over and over: a band that did not start from the window
// before it would find no match for its first 28 KB, several times the 1 %.
TEST(PngWrite, BandsMakeOneStreamTheSizeOfOne) {
    testutil::TempDir dir;
    const Image noise = interop::Noise(1200, 8, 4);
    Image picture = interop::Gradient(1200, 900);
    for (uint32_t y = 0; y < 900; ++y)
        std::memcpy(picture.at(0, y), noise.at(0, y % 8), size_t(1200) * 3);
    std::vector<uint8_t> first;
    const unsigned saved = PngEncodeThreads();
    for (unsigned threads : {0u, 3u}) {
        SCOPED_TRACE(threads);
        PngSetEncodeThreads(threads);
        ASSERT_EQ(interop::Encode(picture, dir.file("g.png"), IFF_TYPE_PNG, WriteOptions{}), 0u);
        const std::vector<uint8_t> png = testutil::ReadFile(dir.file("g.png"));
        if (first.empty()) first = png;
        EXPECT_TRUE(png == first);
    }
    PngSetEncodeThreads(saved);
    const std::vector<uint8_t> z = Idat(first);
    std::vector<uint8_t> rows(size_t(1200 * 3 + 1) * 900 + 1);
    uLongf got = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &got, z.data(), z.size()), Z_OK);  // checks the Adler-32 too
    ASSERT_EQ(got, uLongf(1200 * 3 + 1) * 900);
    z_stream one{};
    ASSERT_EQ(deflateInit2(&one, PNG_LEVEL, Z_DEFLATED, 15, 8, Z_FILTERED), Z_OK);
    std::vector<uint8_t> whole(deflateBound(&one, got));
    one.next_in = rows.data();
    one.avail_in = static_cast<uInt>(got);
    one.next_out = whole.data();
    one.avail_out = static_cast<uInt>(whole.size());
    ASSERT_EQ(deflate(&one, Z_FINISH), Z_STREAM_END);
    const double single = double(one.total_out);
    deflateEnd(&one);
    EXPECT_LE(double(z.size()), single * 1.01) << z.size() << " bytes against " << single;
}

// An Adam7 picture is put together in an unnamed file of $TMPDIR, gone
// once the file is closed.
TEST(PngRead, InterlacedPicturesAreAssembledInTmpdir) {
    REQUIRE_TOOL("pnmtopng");
    // Two directories, so that the inputs stay out of tmp and the checks there see nothing but the
    // scratch file.
    testutil::TempDir dir, tmp;
    const Image pic = interop::Noise(45, 31, 7);
    ASSERT_TRUE(interop::WritePpm(pic, dir.file("src.ppm")));
    ASSERT_EQ(interop::RunPeer("pnmtopng -interlace %i > %o", dir.file("src.ppm"), dir.file("adam7.png")), 0);
    // Points TMPDIR at the given directory and puts it back in the destructor, which also runs
    // when an ASSERT leaves the test early. It is set up after the peer has run, so the peer's own
    // temporary files don't land there.
    struct TmpdirFor {
        std::string kept;
        bool had;
        explicit TmpdirFor(const std::string& path) : had(std::getenv("TMPDIR") != nullptr) {
            // The value is copied because the pointer from getenv may become invalid once setenv
            // changes the variable.
            if (had) kept = std::getenv("TMPDIR");
            setenv("TMPDIR", path.c_str(), 1);
        }
        // A variable that was unset before is removed again, because setting it to an empty text
        // would not be the same state.
        ~TmpdirFor() { had ? setenv("TMPDIR", kept.c_str(), 1) : unsetenv("TMPDIR"); }
    } tmpdir(tmp.path().string());
    // The descriptors open into tmp.
    auto scratch = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            // A descriptor can be gone by the time its link is read. The error code form skips it
            // instead of throwing.
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
            if (!ec && target.rfind(tmp.path().string() + "/", 0) == 0) ++n;
        }
        return n;
    };
    const std::string name = dir.file("adam7.png");
    IffFileRef ref{name.c_str(), nullptr};
    IffCB* cb = nullptr;
    int16_t found = 0;
    ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
    ASSERT_EQ(found, IFF_TYPE_PNG);
    IffHeader h;
    ASSERT_EQ(IffReadHeader(cb, &h), 0u);
    std::vector<uint8_t> row(size_t(h.width) * 3);
    // Row 0 gets its pixels from passes 1, 2, 4 and 6, so even the first row needs data from far
    // into the file. That is why the picture has to be assembled somewhere before rows can be
    // handed out.
    ASSERT_EQ(IffRdSc(cb, 1, 0, row.data()), 0u);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.end()), std::vector<uint8_t>(pic.rgb.begin(), pic.rgb.begin() + row.size()));
    EXPECT_EQ(scratch(), 1);
    IffTerm(&cb);
    // IffTerm must close the scratch file. Having no name, it then disappears without a separate
    // delete.
    EXPECT_EQ(scratch(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(PngRead, BrokenFilesFailWithAReason) {
    REQUIRE_TOOL("pnmtopng");
    testutil::TempDir dir;
    ASSERT_TRUE(interop::WritePpm(interop::Noise(50, 40, 1), dir.file("src.ppm")));
    ASSERT_EQ(interop::RunPeer("pnmtopng %i > %o", dir.file("src.ppm"), dir.file("good.png")), 0);
    const std::vector<uint8_t> good = testutil::ReadFile(dir.file("good.png"));
    struct Damage {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> crc = good;
    // The signature takes 8 bytes, the chunk length 4, its type 4 and the header data 13, so the
    // checksum starts at byte 8 + 4 + 4 + 13 = 29.
    crc[29] ^= 0x55;  // inside the IHDR checksum
    std::vector<uint8_t> data = good;
    // The header ends at byte 33 and stays intact, so this error has to be found after the header
    // has been accepted. The second condition keeps the loop inside a short file.
    for (size_t i = 60; i < 90 && i < data.size(); ++i) data[i] ^= 0xA5;  // inside the compressed rows
    // Eight bytes are enough to recognise a PNG, but no header follows them.
    std::vector<uint8_t> signatureOnly(good.begin(), good.begin() + 8);
    const Damage cases[] = {{"cut in half", cut}, {"bad header checksum", crc}, {"damaged rows", data},
                            {"signature only", signatureOnly}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::WriteFile(dir.file("bad.png"), c.bytes);
        interop::Decoded d = interop::Decode(dir.file("bad.png"));
        // Any error will do, since the four kinds of damage are noticed at different points and
        // need not share a code.
        EXPECT_NE(d.error, 0u);
    }
}

// An IHDR chunk with its checksum, after the signature.
std::vector<uint8_t> PngHeader(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        for (int k = 3; k >= 0; --k) png.push_back(static_cast<uint8_t>(v >> (8 * k)));
    png.insert(png.end(), {depth, colourType, 0, 0, 0});
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 12; i < png.size(); ++i) {
        c ^= png[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    c ^= 0xFFFFFFFFu;
    for (int k = 3; k >= 0; --k) png.push_back(static_cast<uint8_t>(c >> (8 * k)));
    return png;
}

// Rows wider than 65535 pixels are read, plain and Adam7, when the file
// can hold them; a header that asks for more than deflate could fit in the
// file is refused before a row is made.
TEST(PngRead, WideFilesAreReadWhenTheFileHoldsThem) {
    REQUIRE_TOOL("pnmtopng");
    REQUIRE_TOOL("pngtopam");
    testutil::TempDir dir;
    ASSERT_TRUE(interop::WritePpm(interop::Noise(70000, 2, 3), dir.file("wide.ppm")));
    for (const char* make : {"pnmtopng %i > %o", "pnmtopng -interlace %i > %o"}) {
        SCOPED_TRACE(make);
        ASSERT_EQ(interop::RunPeer(make, dir.file("wide.ppm"), dir.file("wide.png")), 0);
        EXPECT_EQ(interop::OursMatchesPeers(dir.file("wide.png"), IFF_TYPE_PNG, {kPngtopam}, dir.path().string()), "");
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"70000 x 1, no rows", PngHeader(70000, 1, 8, 2)},
        {"widest 16-bit RGBA", PngHeader(0x7FFFFFFF, 1, 16, 6)},
        {"wide and tall", PngHeader(70000, 0x7FFFFFFF, 8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::WriteFile(dir.file("header.png"), c.bytes);
        interop::Decoded d = interop::Decode(dir.file("header.png"));
        EXPECT_EQ(d.error, 0x060400C0u);  // "Invalid PNG file: size beyond the file"
    }
}

// Adam7 pictures of every small shape, whose later passes are empty.
TEST(PngRead, InterlacedPicturesOfAnySize) {
    REQUIRE_TOOL("pnmtopng");
    REQUIRE_TOOL("pngtopam");
    REQUIRE_TOOL("convert");
    testutil::TempDir dir;
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {2, 1}, {5, 1}, {9, 1}, {1, 2}, {1, 5}, {3, 2}, {2, 3}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const Image pic = interop::Noise(w, h, w * 16 + h);
        ASSERT_TRUE(interop::WritePpm(pic, dir.file("src.ppm")));
        ASSERT_EQ(interop::RunPeer("pnmtopng -interlace %i > %o", dir.file("src.ppm"), dir.file("a.png")), 0);
        EXPECT_EQ(interop::OursMatchesPeers(dir.file("a.png"), IFF_TYPE_PNG, {kPngtopam, kImDecode},
                                            dir.path().string(), &pic),
                  "");
    }
}

}  // namespace
