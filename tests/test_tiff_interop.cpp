// TIFF files exchanged with libtiff's tools and ImageMagick, and the shared
// corpus of classic TIFF pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "interop.hpp"
#include "testutil.hpp"

using interop::Image;
using interop::WriteOptions;

namespace {

// Both commands use %i for the input path and %o for the output path. This one carries
// -auto-orient because it judges files with an Orientation tag. The GraphicsMagick command below
// leaves the tag alone, as its inputs here are libtiff's RGBA files and pictures that are already
// upright.
constexpr const char* IM_DECODE = "convert %i -auto-orient ppm:%o";
constexpr const char* GM_DECODE = "gm convert %i ppm:%o";

// libtiff's own decode (alpha dropped), read back through GraphicsMagick.
// ImageMagick is not used for this: it rounds 16-bit colour-map values
// (v / 257) where libtiff and we take the high byte, so 8-bit maps widened by
// a shift differ by one.
std::optional<Image> LibtiffDecode(const std::string& tif, const testutil::TempDir& tmp) {
    // The scratch names are fixed, so each call overwrites the files of the one before. The
    // picture comes back by value and does not depend on them afterwards.
    std::string rgba = tmp.file("rgba.tif");
    // A refusal by tiff2rgba gives nullopt and not a test failure. SharedCorpusEndsAsTabled relies
    // on this to try GraphicsMagick instead, while the other callers assert that a value is there.
    if (interop::RunPeer("tiff2rgba -n %i %o", tif, rgba) != 0) return std::nullopt;
    return interop::PeerDecode(GM_DECODE, rgba, tmp.file("libtiff.pnm"));
}

// Makes a grey picture by copying red over green and blue, so a pixel (10, 200, 30) becomes (10,
// 10, 10). With no luma weights there is no rounding, and an 8-bit grey file can be compared with
// this picture sample by sample. The loop steps by whole pixels and needs a sample count divisible
// by 3.
Image Grey(const Image& img) {
    Image g = img;
    for (size_t i = 0; i < g.rgb.size(); i += 3) g.rgb[i + 1] = g.rgb[i + 2] = g.rgb[i];
    return g;
}

// A source picture, written as PPM and turned into a TIFF by ImageMagick.
struct PeerCase {
    // Used as the trace text and also read by the test: a name that starts with "orient" selects
    // the ImageMagick reference, which applies the Orientation tag. A new case with a quarter turn
    // needs that prefix.
    const char* name;
    const char* makeTiff;  // convert options between the PPM and the TIFF
    const char* tiffcp;    // tiffcp options applied afterwards, or nullptr
};

// In the tiffcp options, -c picks the codec (lzw:2 adds the horizontal predictor), -r the rows per
// strip, -B big-endian order and -f lsb2msb the reversed bit order within bytes. For the 117 rows
// of the source, -r 7 gives 17 strips with 5 rows in the last, and -r 100000 puts everything into
// one strip.
const PeerCase PEER_CASES[] = {
    {"bilevel none", "-threshold 50% -depth 1", "-c none"},
    {"bilevel packbits", "-threshold 50% -depth 1", "-c packbits"},
    {"bilevel fill order 2", "-threshold 50% -depth 1", "-f lsb2msb"},
    {"bilevel fill order 2 lzw", "-threshold 50% -depth 1", "-f lsb2msb -c lzw"},
    {"grey 4 bit fill order 2", "-colorspace gray -type Grayscale -depth 4", "-f lsb2msb -c none"},
    {"grey 8 bit fill order 2", "-colorspace gray -type Grayscale -depth 8", "-f lsb2msb -c none"},
    {"grey 8 bit fill order 2 packbits", "-colorspace gray -type Grayscale -depth 8", "-f lsb2msb -c packbits"},
    {"rgb fill order 2 lzw", "-type TrueColor -depth 8", "-f lsb2msb -c lzw"},
    {"bilevel big-endian", "-threshold 50% -depth 1", "-B -c packbits"},
    {"bilevel min-is-white", "-threshold 50% -depth 1 -define tiff:photometric=min-is-white", "-r 5"},
    {"grey 4 bit", "-colorspace gray -type Grayscale -depth 4", "-c lzw"},
    {"grey 8 bit none", "-colorspace gray -type Grayscale -depth 8", "-c none -r 7"},
    {"grey 8 bit lzw", "-colorspace gray -type Grayscale -depth 8", "-c lzw"},
    {"grey 8 bit predictor", "-colorspace gray -type Grayscale -depth 8", "-c lzw:2 -r 1"},
    {"grey 8 bit single strip", "-colorspace gray -type Grayscale -depth 8", "-c none -r 100000"},
    {"palette 4 bit", "-colors 16 -type Palette -depth 4", "-c lzw"},
    {"palette 4 bit packbits", "-colors 16 -type Palette -depth 4", "-c packbits -B"},
    {"palette 8 bit lzw", "-colors 200 -type Palette", "-c lzw -r 3"},
    {"palette 8 bit packbits", "-colors 200 -type Palette", "-c packbits"},
    {"rgb none", "-type TrueColor -depth 8", "-c none"},
    {"rgb lzw", "-type TrueColor -depth 8", "-c lzw"},
    {"rgb predictor", "-type TrueColor -depth 8", "-c lzw:2"},
    {"rgb predictor big-endian", "-type TrueColor -depth 8", "-B -c lzw:2 -r 2"},
    {"rgb single strip", "-type TrueColor -depth 8", "-c none -r 100000"},
    {"rgb packbits", "-type TrueColor -depth 8", "-c packbits"},
    {"rgb im lzw", "-type TrueColor -depth 8 -compress lzw -define tiff:rows-per-strip=8", nullptr},
    // One strip of 71 KB and more, as ImageMagick and Pillow write LZW.
    {"rgb im lzw one strip", "-type TrueColor -depth 8 -compress lzw -define tiff:rows-per-strip=1000", nullptr},
    {"rgb lzw one strip", "-type TrueColor -depth 8", "-c lzw -r 100000"},
    {"rgb predictor one strip", "-type TrueColor -depth 8", "-c lzw:2 -r 100000"},
    {"rgb packbits one strip", "-type TrueColor -depth 8", "-c packbits -r 100000"},
    {"palette 8 bit lzw, strips of 40 KB", "-colors 200 -type Palette", "-c lzw -r 200"},
    {"orient TopRight", "-type TrueColor -depth 8 -orient TopRight", nullptr},
    {"orient BottomRight", "-type TrueColor -depth 8 -orient BottomRight", nullptr},
    {"orient BottomLeft", "-type TrueColor -depth 8 -orient BottomLeft", nullptr},
    {"orient LeftTop", "-type TrueColor -depth 8 -orient LeftTop", nullptr},
    {"orient RightTop", "-type TrueColor -depth 8 -orient RightTop", nullptr},
    {"orient RightBottom", "-type TrueColor -depth 8 -orient RightBottom", nullptr},
    {"orient LeftBottom", "-type TrueColor -depth 8 -orient LeftBottom", nullptr},
};

// One source picture goes through every row of the table: ImageMagick makes the TIFF, tiffcp may
// rewrite it, then our decode is compared with a peer's decode of the same file. The reference is
// never the source itself, because thresholding and colour reduction change the pixels before our
// reader sees them.
TEST(TiffInterop, FilesWrittenByPeersReadPixelEqual) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("tiffcp");
    testutil::TempDir tmp;
    // Odd sizes leave partly used bytes at the end of packed rows.
    Image source = interop::Noise(203, 117, 7, 5);
    // Has the same size as the noise, since the loop below walks both sample arrays with one
    // index.
    Image smooth = interop::Gradient(203, 117);
    // Averages noise and gradient sample by sample. The sum is formed as int, so 255 + 255 = 510
    // does not wrap before it is halved back to 255. The result has fine detail over a slow slope,
    // which gives the compressors and the predictor both literal data and regular data.
    for (size_t i = 0; i < source.rgb.size(); ++i)
        source.rgb[i] = static_cast<uint8_t>((source.rgb[i] + smooth.rgb[i]) / 2);
    std::string ppm = tmp.file("source.ppm");
    ASSERT_TRUE(interop::WritePpm(source, ppm));
    for (const PeerCase& c : PEER_CASES) {
        SCOPED_TRACE(c.name);
        std::string made = tmp.file("made.tif"), tif = tmp.file("case.tif");
        // An ASSERT inside the loop ends the whole test at the first case a tool cannot make,
        // while the EXPECT at the end lets the remaining cases run after a pixel mismatch.
        ASSERT_EQ(interop::RunPeer(std::string("convert %i ") + c.makeTiff + " %o", ppm, made), 0);
        // Cases without tiffcp options are read just as ImageMagick wrote them. This keeps its own
        // strip layout and LZW stream, or its Orientation tag, as the thing under test.
        if (c.tiffcp) {
            ASSERT_EQ(interop::RunPeer(std::string("tiffcp ") + c.tiffcp + " %i %o", made, tif), 0);
        } else {
            tif = made;
        }
        // The TIFF type is named here rather than probed for, and foundType is checked as well, so
        // a picture delivered by another driver does not count as a pass.
        auto ours = interop::Decode(tif, IFF_TYPE_TIFF);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        ASSERT_EQ(ours.foundType, IFF_TYPE_TIFF);
        // libtiff's RGBA interface does not turn the quarter-turned orientations.
        bool turned = std::string(c.name).rfind("orient", 0) == 0;
        // The ImageMagick reference is upright, so for the orientation cases our decode has to
        // come out upright too in order to match. The other cases are compared with libtiff's own
        // pixels.
        auto peer = turned ? interop::PeerDecode(IM_DECODE, tif, tmp.file("peer.pnm")) : LibtiffDecode(tif, tmp);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(interop::Compare(*peer, ours.image), "");
    }
}

// What a file written through our driver must hold, as tiffdump shows it.
struct OwnCase {
    const char* name;
    // Also decides which test picture is made: an indexed one with the given number of colours, a
    // grey one or a gradient.
    WriteOptions::Colour colour;
    // The depth asked of the writer, which need not be the depth in the file. The 16-colour cases
    // ask for 8 and expect 4 bits per sample, and the two-colour cases ask for 8 and expect 1.
    uint16_t bits;
    int16_t compression;
    int colours;          // for Indexed pictures
    // The value expected in tag 262, in TIFF's numbering: 1 is BlackIsZero grey, 2 is RGB and 3 is
    // a palette. It also decides which extra tags the file must have.
    uint16_t photometric;
    uint16_t bitsPerSample;
    // The value expected in tag 259, in TIFF's numbering: 1 is uncompressed, 5 is LZW and 32773 is
    // PackBits. The compression field above holds the driver's own constant for the same choice.
    uint16_t tiffCompression;
};

// The two-colour pictures are expected as 1-bit palette images with photometric 3, not as
// BlackIsZero bilevel, so their two colours come from the ColorMap.
const OwnCase OWN_CASES[] = {
    {"rgb none", WriteOptions::Colour::Rgb, 8, IFF_COMP_NONE, 0, 2, 8, 1},
    {"rgb lzw", WriteOptions::Colour::Rgb, 8, IFF_COMP_LZW, 0, 2, 8, 5},
    {"grey none", WriteOptions::Colour::Grey, 8, IFF_COMP_NONE, 0, 1, 8, 1},
    {"grey lzw", WriteOptions::Colour::Grey, 8, IFF_COMP_LZW, 0, 1, 8, 5},
    {"grey 4 bit lzw", WriteOptions::Colour::Grey, 4, IFF_COMP_LZW, 0, 1, 4, 5},
    {"palette 256 none", WriteOptions::Colour::Indexed, 8, IFF_COMP_NONE, 256, 3, 8, 1},
    {"palette 256 lzw", WriteOptions::Colour::Indexed, 8, IFF_COMP_LZW, 256, 3, 8, 5},
    {"palette 16 none", WriteOptions::Colour::Indexed, 8, IFF_COMP_NONE, 16, 3, 4, 1},
    {"palette 16 lzw", WriteOptions::Colour::Indexed, 8, IFF_COMP_LZW, 16, 3, 4, 5},
    {"bilevel none", WriteOptions::Colour::Indexed, 8, IFF_COMP_NONE, 2, 3, 1, 1},
    {"bilevel lzw", WriteOptions::Colour::Indexed, 8, IFF_COMP_LZW, 2, 3, 1, 5},
    {"bilevel packbits", WriteOptions::Colour::Indexed, 8, IFF_COMP_RLE, 2, 3, 1, 32773},
};

// One directory entry: its number, and the whole line tiffdump printed for it. The values stay as
// text and are searched for later.
struct DumpedTag {
    unsigned tag;
    std::string text;
};

// Runs tiffdump with its output sent to `out` and picks the directory entries from the text, in
// the order they are printed, which lets the caller check the order of the tags. A failed run
// gives an empty list, so callers have to check for that.
std::vector<DumpedTag> DumpTags(const std::string& path, const std::string& out) {
    std::vector<DumpedTag> tags;
    if (testutil::Run("tiffdump " + testutil::Quote(path) + " > " + testutil::Quote(out)) != 0) return tags;
    auto bytes = testutil::ReadFile(out);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        // The tag number is in the first pair of brackets. In "ImageWidth (256) SHORT (3) 1<301>"
        // the opening is found at 10 and the closing at 15, so the substring starts at 12, is 3
        // characters long and reads 256. The type number in the second pair is not reached.
        auto open = line.find(" (");
        auto close = line.find(") ");
        // Lines without such a pair are no entries. The order test also keeps the length in the
        // substring call from going below zero and wrapping.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // std::stoul throws when the text does not begin with a number or the number is too large.
        // Such a line is passed over and the scan goes on.
        try {
            unsigned tag = static_cast<unsigned>(std::stoul(line.substr(open + 2, close - open - 2)));
            // A number in brackets is not enough: in a directory heading with "(0x8)", std::stoul
            // reads the leading 0 and succeeds. Asking for a type name removes such lines. Entries
            // of other types, BYTE for example, are left out as well, so they would not appear in
            // the set compared later.
            if (line.find("SHORT") == std::string::npos && line.find("LONG") == std::string::npos &&
                line.find("RATIONAL") == std::string::npos && line.find("ASCII") == std::string::npos)
                continue;
            tags.push_back({tag, line});
        } catch (...) {
        }
    }
    return tags;
}

// Each file is checked twice over. Its structure is checked through tiffdump, and its pixels by
// decoding it with our reader, libtiff and GraphicsMagick. Agreement between the readers alone
// would not show that the writer stored the right picture, so 8-bit cases are also compared with
// the source.
TEST(TiffInterop, FilesWeWriteReadByPeers) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("tiffdump");
    testutil::TempDir tmp;
    for (const OwnCase& c : OWN_CASES) {
        SCOPED_TRACE(c.name);
        // The picture has to fit the colour model so that nothing is lost in writing: indexed
        // cases get no more colours than their map is meant to hold, and grey cases get equal
        // channels.
        Image img = c.colour == WriteOptions::Colour::Indexed ? interop::Palette(301, 157, c.colours)
                    : c.colour == WriteOptions::Colour::Grey  ? Grey(interop::Noise(301, 157, 3, 16))
                                                              : interop::Gradient(301, 157);
        WriteOptions o;
        o.colour = c.colour;
        o.bits = c.bits;
        o.compression = c.compression;
        std::string tif = tmp.file("own.tif");
        ASSERT_EQ(interop::Encode(img, tif, IFF_TYPE_TIFF, o), 0u);

        auto tags = DumpTags(tif, tmp.file("dump.txt"));
        // An empty list would let the loops below pass without checking anything.
        ASSERT_FALSE(tags.empty());
        // The set answers which tags are there, while the vector keeps their order for the
        // comparison of neighbours.
        std::set<unsigned> seen;
        for (size_t i = 0; i < tags.size(); ++i) {
            seen.insert(tags[i].tag);
            if (i) {
                // TIFF wants directory entries sorted by tag. The comparison is strict, so a tag
                // written twice fails here too, which the set alone would hide.
                EXPECT_LT(tags[i - 1].tag, tags[i].tag) << "tags in ascending order";
            }
        }
        // The sets are compared for equality, so an added tag fails just as a missing one does.
        // Whoever makes the writer put out a new tag has to add it here.
        std::set<unsigned> expected = {254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283};
        // PlanarConfiguration (284) is expected only in RGB files, which have several samples per
        // pixel. ColorMap (320) is expected only in palette files.
        if (c.photometric == 2) expected.insert(284);
        if (c.photometric == 3) expected.insert(320);
        EXPECT_EQ(seen, expected);
        // These checks do nothing for a tag that is absent. Its absence is caught by the
        // comparison of the sets above.
        for (const auto& t : tags) {
            // tiffdump prints values in angle brackets. With the closing bracket in the search
            // text, 1 does not match a longer number that starts with 1.
            if (t.tag == 262) { EXPECT_NE(t.text.find("<" + std::to_string(c.photometric) + ">"), std::string::npos); }
            if (t.tag == 259) { EXPECT_NE(t.text.find("<" + std::to_string(c.tiffCompression) + ">"), std::string::npos); }
            // The closing bracket is left out here because BitsPerSample has one value per sample:
            // an RGB file shows "<8 8 8>", which "<8" matches and "<8>" would not.
            if (t.tag == 258) { EXPECT_NE(t.text.find("<" + std::to_string(c.bitsPerSample)), std::string::npos); }
        }

        auto ours = interop::Decode(tif, IFF_TYPE_TIFF);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        auto peer = LibtiffDecode(tif, tmp);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(interop::Compare(*peer, ours.image), "");
        // A 4-bit file has only 16 grey levels and cannot give back the 8-bit source, so those
        // cases are held only to agreement between the decoders.
        if (c.bits == 8) {
            EXPECT_EQ(interop::Compare(img, *peer), "") << "lossless at 8 bits";
        }
        // A second decoder. GraphicsMagick rounds 16-bit map values (v / 257)
        // where libtiff takes the high byte: maps spread over 16 bits (v × 257)
        // read the same in both. ImageMagick is no judge here: it shows a
        // 1-bit palette image all black whatever its ColorMap holds.
        auto second = interop::PeerDecode(GM_DECODE, tif, tmp.file("second.pnm"));
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(interop::Compare(*second, ours.image), "") << "GraphicsMagick";
    }
}

// Every file of the shared corpus: read pixel-equal to libtiff's decode, or
// refused with the error that names what it holds.
struct CorpusCase {
    // Path below the libtiffpic directory of the test images.
    const char* file;
    CmnErr error;  // 0: reads pixel-equal
    // Goes into the trace, so a failure tells which feature of the format the file was there for.
    const char* why;
};

// Files that probing must give to our own TIFF reader. A file stands either here or in
// LIBTIFF_CORPUS, since each test also checks which driver answered. When our reader learns or
// drops a format, the row has to move to the other table.
const CorpusCase CORPUS[] = {
    {"cramps.tif", 0, "8-bit WhiteIsZero, PackBits"},
    {"jello.tif", 0, "8-bit palette, PackBits"},
    {"jim___ah.tif", 0, "bilevel WhiteIsZero, one big uncompressed strip"},
    {"jim___cg.tif", 0, "8-bit BlackIsZero"},
    {"jim___dg.tif", 0, "8-bit WhiteIsZero with GrayResponseCurve"},
    {"jim___gg.tif", 0, "8-bit WhiteIsZero with GrayResponseCurve"},
    {"pc260001.tif", 0, "8-bit RGB, first of two directories"},
    {"strike.tif", 0, "RGB with associated alpha, dropped unless asked"},
    {"depth/flower-minisblack-04.tif", 0, "4-bit grey"},
    {"depth/flower-minisblack-08.tif", 0, "8-bit grey"},
    {"depth/flower-palette-04.tif", 0, "4-bit palette"},
    {"depth/flower-palette-08.tif", 0, "8-bit palette"},
    {"depth/flower-rgb-contig-04.tif", 0, "4-bit RGB"},
    {"depth/flower-rgb-contig-08.tif", 0, "8-bit RGB"},
};

// How the files our reader leaves are checked: against libtiff's own RGBA
// decode, against GraphicsMagick's 16-bit decode (whose high byte is what
// we keep of wider samples), or against ImageMagick's 8-bit decode (floats,
// and depths libtiff's RGBA interface has not).
enum class Reference { Libtiff, HighByte, HighByteNearly, Magick8, CmykHighByte };

// The files our own reader refuses: libtiff's driver reads them, or refuses
// them with the reason (error).
struct LibtiffCase {
    const char* file;
    // Chosen by what the peers can show of the format. A row with an error is not compared, so its
    // reference has no effect.
    Reference reference;
    // 0 when the picture must be read. Otherwise it is the exact error code the decode must end
    // with.
    CmnErr error;
    const char* why;
};

// HighByteNearly is kept for the 32-bit files alone. Samples of 10 to 24 bits must match exactly
// in the high byte, and so must the 16-bit CMYK files after their conversion to RGB.
const LibtiffCase LIBTIFF_CORPUS[] = {
    {"caspian.tif", Reference::Magick8, 0, "64-bit float planar RGB, Deflate"},
    {"cramps-tile.tif", Reference::Libtiff, 0, "tiles under the StripOffsets tag"},
    {"dscf0013.tif", Reference::Libtiff, 0, "YCbCr 2:1, through the RGBA interface"},
    {"fax2d.tif", Reference::Libtiff, 0, "CCITT G3 2-D"},
    {"g3test.tif", Reference::Libtiff, 0, "CCITT G3"},
    {"ladoga.tif", Reference::HighByte, 0, "16-bit grey"},
    {"off_l16.tif", Reference::Libtiff, 0, "LogL"},
    {"off_luv24.tif", Reference::Libtiff, 0, "LogLuv 24"},
    {"off_luv32.tif", Reference::Libtiff, 0, "LogLuv 32"},
    {"oxford.tif", Reference::Libtiff, 0, "planar RGB"},
    {"quad-jpeg.tif", Reference::Libtiff, 0, "JPEG YCbCr, decoded to RGB by the codec"},
    {"quad-lzw.tif", Reference::Libtiff, 0, "old-style LZW"},
    {"quad-tile.tif", Reference::Libtiff, 0, "tiles"},
    {"smallliz.tif", Reference::Libtiff, 0, "old-style JPEG"},
    {"text.tif", Reference::Libtiff, 0x060400C0u, "ThunderScan whose last strip ends early"},
    {"ycbcr-cat.tif", Reference::Libtiff, 0, "YCbCr"},
    {"zackthecat.tif", Reference::Libtiff, 0, "tiled YCbCr JPEG"},
    {"depth/flower-minisblack-02.tif", Reference::Libtiff, 0, "2-bit grey"},
    {"depth/flower-minisblack-06.tif", Reference::Magick8, 0, "6-bit grey"},
    {"depth/flower-minisblack-10.tif", Reference::HighByte, 0, "10-bit grey"},
    {"depth/flower-minisblack-12.tif", Reference::HighByte, 0, "12-bit grey"},
    {"depth/flower-minisblack-14.tif", Reference::HighByte, 0, "14-bit grey"},
    {"depth/flower-minisblack-16.tif", Reference::HighByte, 0, "16-bit grey"},
    {"depth/flower-minisblack-24.tif", Reference::HighByte, 0, "24-bit grey"},
    {"depth/flower-minisblack-32.tif", Reference::HighByteNearly, 0, "32-bit grey (the peer rounds to 16 bits)"},
    {"depth/flower-palette-02.tif", Reference::Libtiff, 0, "2-bit palette"},
    {"depth/flower-palette-16.tif", Reference::HighByte, 0, "16-bit palette, read as RGB"},
    {"depth/flower-rgb-contig-02.tif", Reference::Magick8, 0, "2-bit RGB"},
    {"depth/flower-rgb-contig-10.tif", Reference::HighByte, 0, "10-bit RGB"},
    {"depth/flower-rgb-contig-12.tif", Reference::HighByte, 0, "12-bit RGB"},
    {"depth/flower-rgb-contig-14.tif", Reference::HighByte, 0, "14-bit RGB"},
    {"depth/flower-rgb-contig-16.tif", Reference::HighByte, 0, "16-bit RGB"},
    {"depth/flower-rgb-contig-24.tif", Reference::HighByte, 0, "24-bit RGB"},
    {"depth/flower-rgb-contig-32.tif", Reference::HighByteNearly, 0, "32-bit RGB (the peer rounds to 16 bits)"},
    {"depth/flower-rgb-planar-02.tif", Reference::Magick8, 0, "planar 2-bit"},
    {"depth/flower-rgb-planar-04.tif", Reference::Magick8, 0, "planar 4-bit"},
    {"depth/flower-rgb-planar-08.tif", Reference::Libtiff, 0, "planar 8-bit"},
    {"depth/flower-rgb-planar-10.tif", Reference::HighByte, 0, "planar 10-bit"},
    {"depth/flower-rgb-planar-12.tif", Reference::HighByte, 0, "planar 12-bit"},
    {"depth/flower-rgb-planar-14.tif", Reference::HighByte, 0, "planar 14-bit"},
    {"depth/flower-rgb-planar-16.tif", Reference::HighByte, 0, "planar 16-bit"},
    {"depth/flower-rgb-planar-24.tif", Reference::HighByte, 0, "planar 24-bit"},
    {"depth/flower-rgb-planar-32.tif", Reference::HighByteNearly, 0, "planar 32-bit (the peer rounds to 16 bits)"},
    {"depth/flower-separated-contig-08.tif", Reference::Libtiff, 0, "CMYK"},
    {"depth/flower-separated-contig-16.tif", Reference::CmykHighByte, 0, "16-bit CMYK"},
    {"depth/flower-separated-planar-08.tif", Reference::Libtiff, 0, "planar CMYK"},
    {"depth/flower-separated-planar-16.tif", Reference::CmykHighByte, 0, "planar 16-bit CMYK"},
};

// GraphicsMagick's 16-bit CMYK samples, each cut to its high byte and made
// RGB as libtiff's RGBA interface makes 8-bit CMYK.
std::optional<Image> CmykHighByteDecode(const std::string& tif, const testutil::TempDir& tmp) {
    // The raw CMYK dump has no header, so the size has to come from a second command. Both
    // commands name directory [0], which keeps size and samples from the same picture, and the
    // quotes keep the shell from treating the brackets as a pattern.
    const std::string raw = tmp.file("cmyk.raw"), size = tmp.file("size.txt");
    if (interop::RunPeer("gm convert %i'[0]' -depth 16 cmyk:%o", tif, raw) != 0) return std::nullopt;
    if (interop::RunPeer("gm identify -format '%w %h' %i'[0]' >%o", tif, size) != 0) return std::nullopt;
    Image img;
    const auto sizeText = testutil::ReadFile(size);
    std::istringstream(std::string(sizeText.begin(), sizeText.end())) >> img.width >> img.height;
    const auto bytes = testutil::ReadFile(raw);
    // Four channels of two bytes make 8 bytes per pixel, so a 3 by 2 picture must give exactly 48.
    // This check has to come before the loop, which indexes the bytes by the pixel count and not
    // by the length of the dump.
    if (img.width == 0 || bytes.size() != size_t(img.width) * img.height * 8) return std::nullopt;
    img.rgb.resize(size_t(img.width) * img.height * 3);
    for (size_t p = 0; p < size_t(img.width) * img.height; ++p) {
        // Big-endian 16-bit samples: the first byte is the high byte.
        const uint32_t k = 255u - bytes[8 * p + 6];
        // Cyan, magenta and yellow have their high bytes at offsets 0, 2 and 4 of the pixel, and
        // black at 6. With black 51 and cyan 55, k is 204 and red is 204 * 200 / 255 = 160. The
        // division cuts the fraction off, and the largest product, 65025, fits easily.
        for (int c = 0; c < 3; ++c) img.rgb[3 * p + c] = static_cast<uint8_t>(k * (255u - bytes[8 * p + 2 * c]) / 255u);
    }
    return img;
}

// At most one level apart in every sample; empty when so.
std::string CompareNearly(const Image& expected, const Image& actual) {
    // Pictures of different size are left to Compare, which words the message. The loop below can
    // then use one index for both sample arrays.
    if (expected.width != actual.width || expected.height != actual.height) return interop::Compare(expected, actual);
    for (size_t i = 0; i < expected.rgb.size(); ++i)
        if (std::abs(int(expected.rgb[i]) - int(actual.rgb[i])) > 1)
            return "sample " + std::to_string(i) + ": " + std::to_string(expected.rgb[i]) + " vs " +
                   std::to_string(actual.rgb[i]);
    return "";
}


// What --identify accepts, --convert reads; what it refuses, both refuse
// with the same message and status.
void ExpectIdentifyAgreesWithConvert(const std::string& path, CmnErr error, const testutil::TempDir& tmp) {
    // The program itself is run, not the library, because exit status and the text on stderr are
    // part of what is checked.
    const std::string morphast = std::string(MORPH_BIN_DIR) + "/morphast";
    const std::string out = tmp.file("id.txt"), err = tmp.file("err.txt");
    const int id = testutil::Run(testutil::Quote(morphast) + " --identify " + testutil::Quote(path) + " >" +
                                 testutil::Quote(out) + " 2>" + testutil::Quote(err));
    // Has to be read before the second run, which sends its stderr to the same file.
    auto idErr = testutil::ReadFile(err);
    const int conv = testutil::Run(testutil::Quote(morphast) + " --convert " + testutil::Quote(path) + " " +
                                   testutil::Quote(tmp.file("o.tga")) + " --quiet >/dev/null 2>" + testutil::Quote(err));
    auto convErr = testutil::ReadFile(err);
    // Leaves nothing for the next call, which uses the same name. Removing a file that does not
    // exist is no error, so this also works after a refused conversion.
    std::filesystem::remove(tmp.file("o.tga"));
    // An error code of any value becomes exit status 1. Which error it was shows only in the
    // message.
    EXPECT_EQ(id, error ? 1 : 0);
    EXPECT_EQ(conv, id);
    // For an accepted file the status is all that counts, and what it may have printed on stderr
    // is not looked at.
    if (!error) return;
    // The message is looked for as a part of the output, so the program may put a prefix or a file
    // name around it.
    const std::string message = CmnErrText(error, nullptr, nullptr);
    EXPECT_NE(std::string(idErr.begin(), idErr.end()).find(message), std::string::npos) << message;
    EXPECT_NE(std::string(convErr.begin(), convErr.end()).find(message), std::string::npos) << message;
}

TEST(TiffInterop, SharedCorpusEndsAsTabled) {
    std::string dir = testutil::TestImagesDir() + "/libtiffpic";
    REQUIRE_PATH(dir);
    REQUIRE_TOOL("tiff2rgba");
    REQUIRE_TOOL("gm");
    testutil::TempDir tmp;
    for (const CorpusCase& c : CORPUS) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.why);
        std::string path = dir + "/" + c.file;
        REQUIRE_PATH(path);
        // The type is probed here, since the choice of driver is itself under test. IFF_TYPE_TIFF
        // as the answer means that our reader took the file and did not leave it to libtiff.
        auto ours = interop::Decode(path, IFF_TYPE_PROBE);
        EXPECT_EQ(ours.foundType, IFF_TYPE_TIFF);
        EXPECT_EQ(ours.error, c.error) << std::hex << ours.error;
        ExpectIdentifyAgreesWithConvert(path, c.error, tmp);
        // After an error, expected or not, there is no picture to compare. An unexpected one has
        // already been recorded by the EXPECT above, and going on lets the rest of the corpus run.
        if (c.error || ours.error) continue;
        auto peer = LibtiffDecode(path, tmp);
        // libtiff's RGBA interface has no 4-bit RGB; GraphicsMagick reads it.
        if (!peer) peer = interop::PeerDecode(GM_DECODE, path, tmp.file("gm.pnm"));
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(interop::Compare(*peer, ours.image), "");
    }
}

// The counterpart of the test above for files our reader declines. Probing must end at libtiff's
// driver, and the decoded picture is then held against the reference its row names.
TEST(TiffInterop, WhatOurReaderLeavesLibtiffReads) {
    std::string dir = testutil::TestImagesDir() + "/libtiffpic";
    REQUIRE_PATH(dir);
    REQUIRE_TOOL("tiff2rgba");
    REQUIRE_TOOL("gm");
    REQUIRE_TOOL("convert");
    testutil::TempDir tmp;
    for (const LibtiffCase& c : LIBTIFF_CORPUS) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.why);
        std::string path = dir + "/" + c.file;
        REQUIRE_PATH(path);
        auto ours = interop::Decode(path, IFF_TYPE_PROBE);
        EXPECT_EQ(ours.foundType, IFF_TYPE_LIBTIFF);
        EXPECT_EQ(ours.error, c.error) << std::hex << ours.error;
        // A refusal here is of the data, which --identify does not read.
        if (c.error || ours.error) continue;
        // Only files that decoded without error come this far, so both commands are expected to
        // succeed.
        ExpectIdentifyAgreesWithConvert(path, 0, tmp);
        std::optional<Image> peer;
        switch (c.reference) {
            case Reference::Libtiff: peer = LibtiffDecode(path, tmp); break;
            case Reference::HighByte:
            case Reference::HighByteNearly:
                // Sixteen bits are asked for so that the peer does not round to 8 by itself. For
                // the sample 0x12FF the high byte is 18, while 4863 / 257 rounds to 19, and an
                // exact comparison would then fail.
                peer = interop::PeerDecode("gm convert %i'[0]' -depth 16 ppm:%o", path, tmp.file("gm.pnm"));
                break;
            case Reference::CmykHighByte: peer = CmykHighByteDecode(path, tmp); break;
            case Reference::Magick8: peer = interop::PeerDecode("convert %i'[0]' -depth 8 ppm:%o", path, tmp.file("im.pnm")); break;
        }
        ASSERT_TRUE(peer.has_value());
        // Rounding 32 bits to 16 can carry into the high byte: 0x12FFFFFF becomes 0x1300, whose
        // high byte is 0x13, where cutting gives 0x12. One level of difference is therefore
        // accepted for these files and for no others.
        if (c.reference == Reference::HighByteNearly) EXPECT_EQ(CompareNearly(*peer, ours.image), "");
        else EXPECT_EQ(interop::Compare(*peer, ours.image), "");
    }
}

}  // namespace

namespace {

// A TIFF of every orientation, made by ImageMagick (the tag set, the pixels
// stored as they were), converted to every output type: each output is
// upright (orientation 0, not mirrored) and pixel-equal to GraphicsMagick's
// -auto-orient of the input. The picture has fewer colours than a palette
// holds, so the palette outputs are exact too; a crop is taken from the
// upright picture, and 4-bit grey and RGB inputs both go through.
TEST(TiffInterop, EveryOrientationIsWrittenUprightInEveryOutput) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    testutil::TempDir tmp;
    const std::string morphast = std::string(MORPH_BIN_DIR) + "/morphast";
    // 27 colours far apart, in no pattern that a turn or a mirror keeps.
    Image source;
    // The sides differ, so a quarter turn that is left out or done twice already shows in the
    // size: the last four orientations come out 23 wide and 37 high.
    source.width = 37;
    source.height = 23;
    for (uint32_t y = 0; y < source.height; ++y)
        for (uint32_t x = 0; x < source.width; ++x) {
            // k runs from 0 to 26 and its three base-3 digits become red, green and blue at levels
            // 0, 127 and 254, so each k has its own colour. At x = 1, y = 1 it is 7 + 3 + 1 = 11,
            // which gives (254, 0, 127).
            const uint32_t k = (x * 7 + y * 3 + (x * y) % 5) % 27;
            source.rgb.insert(source.rgb.end(), {uint8_t(k % 3 * 127), uint8_t(k / 3 % 3 * 127), uint8_t(k / 9 * 127)});
        }
    ASSERT_TRUE(interop::WritePpm(source, tmp.file("src.ppm")));
    // In the order of the TIFF Orientation values 1 to 8. The first four keep width and height,
    // the last four exchange them.
    const char* orientations[] = {"TopLeft",  "TopRight", "BottomRight", "BottomLeft",
                                  "LeftTop",  "RightTop", "RightBottom", "LeftBottom"};
    // The crops have to fit both shapes of the upright picture, 37 by 23 and 23 by 37. The first
    // reaches column 20 and row 16, the second column 21 and row 21, so both stay within 23 either
    // way.
    struct Output {
        const char* type;
        const char* options;
    } outputs[] = {{"gif", ""},     {"pcx", ""},        {"sun", ""},   {"targa", "--colours rgb"},
                   {"xwd", ""},     {"sgi", "--colours rgb"}, {"tiff", "--colours rgb"}, {"qvm", ""},
                   {"catia", ""},   {"starbase", ""},   {"png", "--colours rgb"},
                   {"tiff", "--colours rgb --crop 3,5,17,11"}, {"gif", "--crop 2,1,19,20"}};
    for (const char* o : orientations) {
        for (const char* kind : {"-type TrueColor -depth 8", "-colorspace gray -type Grayscale -depth 4"}) {
            SCOPED_TRACE(std::string(o) + " " + kind);
            const std::string in = tmp.file("in.tif");
            ASSERT_EQ(interop::RunPeer(std::string("convert %i ") + kind + " -orient " + o + " %o", tmp.file("src.ppm"), in), 0);
            // Decoded once for each input and shared by all outputs. The crop is cut from this
            // upright picture, so the numbers given to --crop count in upright coordinates.
            auto upright = interop::PeerDecode("gm convert %i -auto-orient ppm:%o", in, tmp.file("up.ppm"));
            ASSERT_TRUE(upright.has_value());
            for (const auto& out : outputs) {
                SCOPED_TRACE(std::string(out.type) + " " + out.options);
                // The name has no extension, so the format is set by --type alone. Each output
                // overwrites the one before.
                const std::string file = tmp.file("out");
                ASSERT_EQ(testutil::Run(testutil::Quote(morphast) + " --convert " + testutil::Quote(in) + " " +
                                        testutil::Quote(file) + " --type " + out.type + " " + out.options +
                                        " --quiet"),
                          0);
                auto ours = interop::Decode(file);
                ASSERT_EQ(ours.error, 0u);
                // Equal pixels are not enough: the output must not carry a turn or mirror of its
                // own, or a viewer would apply it to a picture that is already upright.
                EXPECT_EQ(ours.orientation, 0);
                EXPECT_EQ(ours.mirrored, 0);
                Image want = *upright;
                // Start as the whole picture and keep these values when the options hold no crop,
                // because sscanf writes nothing before its literal text has matched.
                unsigned x0 = 0, y0 = 0, w = want.width, h = want.height;
                // Tries the form with "--colours rgb" first, then the bare one. For "--crop
                // 2,1,19,20" the first pattern stops at the r of crop and changes nothing, and the
                // second reads all four numbers. Options in another order or with other words
                // before --crop would match neither, and the whole picture would be expected.
                if (std::sscanf(out.options, "--colours rgb --crop %u,%u,%u,%u", &x0, &y0, &w, &h) != 4)
                    std::sscanf(out.options, "--crop %u,%u,%u,%u", &x0, &y0, &w, &h);
                Image cut;
                cut.width = w;
                cut.height = h;
                // Copies the wanted rectangle row by row, three samples per pixel. Without a crop
                // this gives the whole upright picture, so one comparison serves both kinds of
                // output.
                for (unsigned y = 0; y < h; ++y)
                    for (unsigned x = 0; x < w; ++x)
                        cut.rgb.insert(cut.rgb.end(), want.at(x0 + x, y0 + y), want.at(x0 + x, y0 + y) + 3);
                EXPECT_EQ(interop::Compare(cut, ours.image), "");
            }
        }
    }
}

}  // namespace

namespace {

// RGBA of 8 bits a sample as a peer decodes a file (%i to raw RGBA at %o).
std::vector<uint8_t> PeerRgba(const std::string& decode, const std::string& file, const testutil::TempDir& tmp) {
    const std::string raw = tmp.file("peer.rgba");
    // The name is used again for every decode. Removing the old file first keeps an earlier result
    // from being taken for this one if the peer writes nothing.
    std::filesystem::remove(raw);
    if (interop::RunPeer(decode, file, raw) != 0) return {};
    return testutil::ReadFile(raw);
}

// Empty when both hold the same alpha, and the same colour wherever alpha
// is not 0 (a pixel nobody sees has no colour of account).
std::string CompareRgba(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
    // Two empty buffers count as a difference, because PeerRgba returns an empty one when the peer
    // fails. Without this, two failed decodes would compare as equal.
    if (expected.size() != actual.size() || expected.empty())
        return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size());
    for (size_t i = 0; i < expected.size(); i += 4) {
        const bool seen = expected[i + 3] != 0;
        // Where the expected alpha is 0 the loop starts at sample 3 and compares alpha alone.
        // Expected (10, 20, 30, 0) matches (0, 0, 0, 0), but not (10, 20, 30, 1).
        for (size_t c = seen ? 0 : 3; c < 4; ++c)
            if (expected[i + c] != actual[i + c])
                return "pixel " + std::to_string(i / 4) + " sample " + std::to_string(c) + ": " +
                       std::to_string(expected[i + c]) + " vs " + std::to_string(actual[i + c]);
    }
    return "";
}

// Empty when no sample is more than `tolerance` levels apart.
std::string CompareWithin(const Image& expected, const Image& actual, int tolerance) {
    // Different sizes go to Compare for the message, and the loop may then index both pictures
    // alike. With a tolerance of 0 this asks for exact equality.
    if (expected.width != actual.width || expected.height != actual.height) return interop::Compare(expected, actual);
    for (size_t i = 0; i < expected.rgb.size(); ++i)
        if (std::abs(int(expected.rgb[i]) - int(actual.rgb[i])) > tolerance)
            return "sample " + std::to_string(i) + ": " + std::to_string(expected.rgb[i]) + " vs " +
                   std::to_string(actual.rgb[i]);
    return "";
}

// The alpha of the files our own reader takes: kept where the output holds
// it, colour and alpha as ImageMagick decodes the input (GraphicsMagick for
// TARGA, whose rows ImageMagick turns over), and laid over --background as
// ImageMagick flattens. Colour multiplied by alpha is freed of it in 8
// bits, so its flattening may be a level apart; 4-bit colour is laid over
// the background at its own precision, and composited, never kept.
TEST(TiffInterop, OurReaderHandsOverAlpha) {
    for (const char* t : {"convert", "gm", "tiffcp"}) REQUIRE_TOOL(t);
    testutil::TempDir tmp;
    const std::string morphast = std::string(MORPH_BIN_DIR) + "/morphast";
    const std::string source = tmp.file("source.png");
    // Builds a picture 23 by 7 with four corner colours blended across it. The alpha is a
    // white-to-black ramp turned on its side, so it runs over the 23 columns between clear and
    // opaque, with the partial values in between that compositing needs. PNG32 keeps it stored as
    // RGBA.
    ASSERT_EQ(testutil::Run("convert -size 23x7 xc: -sparse-color barycentric '0,0 red 22,0 lime 0,6 blue 22,6 white' "
                            "\\( -size 7x23 gradient:white-black -rotate 90 \\) -alpha off -compose CopyOpacity "
                            "-composite PNG32:" + testutil::Quote(source)),
              0);
    const std::string strike = testutil::TestImagesDir() + "/libtiffpic/strike.tif";
    struct Case {
        const char* name;
        std::string make;  // %i: the RGBA source, %o: the TIFF
        int tolerance;     // of the flattened picture
        // Whether the alpha is also compared in formats that can hold it. When false, only the
        // flattened pictures are checked.
        bool kept;
        // Extra options for the conversions that keep alpha. The grey case asks for rgba there,
        // and the flattened conversions pass their own --colours rgb instead.
        const char* colours;
    } cases[] = {
        {"rgba", "convert %i -depth 8 -compress none %o", 0, true, ""},
        {"rgba LZW predictor", "convert %i -depth 8 -compress lzw -define tiff:predictor=2 %o", 0, true, ""},
        {"rgba PackBits big-endian", "convert %i -depth 8 -compress none tif:%o.t && tiffcp -B -c packbits %o.t %o", 0,
         true, ""},
        {"grey alpha", "convert %i -colorspace gray -depth 8 -compress lzw %o", 0, true, "--colours rgba"},
        {"rgba associated", "convert %i -depth 8 -compress lzw -define tiff:alpha=associated %o", 1, true, ""},
        {"strike.tif, associated", "cp " + testutil::Quote(strike) + " %o", 1, true, ""},
        {"rgba 4 bit", "convert %i -depth 4 -compress none %o", 17, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tif = tmp.file("in.tif");
        ASSERT_EQ(interop::RunPeer(c.make, source, tif), 0);
        // The driver is checked before any conversion, because libtiff's driver could deliver the
        // same pixels and the test would then say nothing about our reader.
        const auto plain = interop::Decode(tif);
        ASSERT_EQ(plain.error, 0u) << std::hex << plain.error;
        EXPECT_EQ(plain.foundType, IFF_TYPE_TIFF) << "libtiff's driver took it";
        // Returns the exit status and takes the current TIFF from the loop. No output type is
        // passed, so the extension of `out` is what tells the formats apart.
        auto convert = [&](const std::string& out, const std::string& options) {
            return testutil::Run(testutil::Quote(morphast) + " --quiet --convert " + testutil::Quote(tif) + " " +
                                 testutil::Quote(out) + " " + options);
        };
        if (c.kept) {
            // Taken from the TIFF and not from the source PNG, so what ImageMagick changed in
            // making the file does not count against us. The sRGB colour space gives grey input
            // three equal colour channels, as the rgba output has.
            const auto want = PeerRgba("convert %i -colorspace sRGB -depth 8 rgba:%o", tif, tmp);
            for (const auto& [extension, decode] :
                 {std::pair{"png", "convert %i -depth 8 rgba:%o"}, std::pair{"pam", "convert %i -depth 8 rgba:%o"},
                  std::pair{"tga", "gm convert %i -depth 8 rgba:%o"}}) {
                SCOPED_TRACE(extension);
                const std::string out = tmp.file(std::string("kept.") + extension);
                ASSERT_EQ(convert(out, c.colours), 0);
                EXPECT_EQ(CompareRgba(want, PeerRgba(decode, out, tmp)), "");
            }
        }
        // Over black the background adds nothing, so only the scaling of the colour by alpha
        // shows. The second colour has three different channels, 51, 102 and 153, which brings out
        // a background that is left out or has its channels exchanged.
        for (const char* background : {"black", "#336699"}) {
            SCOPED_TRACE(background);
            const std::string out = tmp.file("flat.ppm");
            // The single quotes are needed because an unquoted # at the start of a word begins a
            // comment in the shell.
            ASSERT_EQ(convert(out, std::string("--colours rgb --background '") + background + "'"), 0);
            const auto want = interop::PeerDecode(
                std::string("convert %i -colorspace sRGB -background '") + background + "' -flatten ppm:%o", tif,
                tmp.file("im.ppm"));
            const auto got = interop::ReadPnm(out);
            // Both are optional values and are dereferenced in the next step, so a failed decode
            // has to end the test here.
            ASSERT_TRUE(want && got);
            // The tolerance comes from the case: 0 for plain alpha, 1 where colour was stored
            // multiplied by alpha, and 17 for 4-bit input, which is one step between neighbouring
            // 4-bit levels (255 / 15).
            EXPECT_EQ(CompareWithin(*want, *got, c.tolerance), "");
        }
    }
}

}  // namespace
