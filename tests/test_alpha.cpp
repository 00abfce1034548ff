// Alpha of every reader that has it, composited over the command line's
// --background as the picture is read: each file written by a peer converts
// pixel-equal to ImageMagick's flatten over the same colour, and
// --background none keeps the stored colours, as every output did before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";

// What a converted file is compared with: ImageMagick's flatten of the file
// itself, or of the source PNG where ImageMagick misreads the file (its
// TARGA rows) and the writer keeps every value, or our own conversion of
// the source (16-bit samples keep their high byte, so they composite as
// the 8-bit source does; ImageMagick composites the 16 bits).
enum class Judge { File, Source, OursOfSource };

struct Maker {
    const char* name;
    const char* make;  // %i: an RGBA PNG made by ImageMagick, %o: the file
    const char* extension;
    Judge judge;
};

// The picture has a colour gradient and an alpha ramp across it, with
// columns fully transparent and fully opaque.
const char* const kSource =
    "convert -size 23x7 xc: -sparse-color barycentric '0,0 red 22,0 lime 0,6 blue 22,6 white' "
    "\\( -size 7x23 gradient:white-black -rotate 90 \\) -alpha off -compose CopyOpacity -composite PNG32:%o";

const Maker kMakers[] = {
    {"png rgba 8", "cp %i %o", "png", Judge::File},
    {"png rgba 16", "convert %i -depth 16 PNG64:%o", "png", Judge::OursOfSource},
    {"png grey alpha", "convert %i -colorspace gray -define png:color-type=4 %o", "png", Judge::File},
    {"png palette tRNS", "convert %i -channel A -threshold 50% +channel -colors 20 PNG8:%o", "png", Judge::File},
    {"png rgb tRNS", "convert %i -channel A -threshold 50% +channel -background black -alpha background "
                     "-alpha off ppm:- | pnmtopng -transparent =black > %o", "png", Judge::File},
    {"targa 32 bit", "gm convert %i %o", "tga", Judge::Source},
    {"pcx 32 bit", "convert %i %o", "pcx", Judge::File},
    {"pam rgb alpha", "convert %i %o", "pam", Judge::File},
    {"pam grey alpha", "convert %i -colorspace gray %o", "pam", Judge::File},
    {"sgi rgba", "convert %i %o", "sgi", Judge::File},
};

TEST(Alpha, CompositedOverTheBackgroundAsImageMagickFlattens) {
    for (const char* t : {"convert", "gm", "pnmtopng"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const std::string source = dir.file("source.png");
    ASSERT_EQ(interop::RunPeer(kSource, "", source), 0);
    struct Background {
        const char* option;   // for us
        const char* flatten;  // for ImageMagick, which flattens a grey picture in its own colour space
    };
    const Background backgrounds[] = {
        {"", "-colorspace sRGB -background black -flatten"},
        {"--background white", "-colorspace sRGB -background white -flatten"},
        {"--background '#369'", "-colorspace sRGB -background '#336699' -flatten"},
        {"--background none", "-colorspace sRGB -alpha off"},
    };
    auto convert = [&](const std::string& input, const std::string& option, const std::string& output) {
        return testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(input) + " " +
                             testutil::Quote(output) + " --type pnm --colours rgb " + option);
    };
    for (const auto& m : kMakers) {
        const std::string input = dir.file(std::string("in.") + m.extension);
        ASSERT_EQ(interop::RunPeer(m.make, source, input), 0) << m.name;
        for (const auto& b : backgrounds) {
            SCOPED_TRACE(std::string(m.name) + " " + b.option);
            const std::string ours = dir.file("ours.ppm");
            ASSERT_EQ(convert(input, b.option, ours), 0);
            std::optional<interop::Image> expected;
            if (m.judge == Judge::OursOfSource) {
                ASSERT_EQ(convert(source, b.option, dir.file("source.ppm")), 0);
                expected = interop::ReadPnm(dir.file("source.ppm"));
            } else {
                expected = interop::PeerDecode(std::string("convert %i ") + b.flatten + " ppm:%o",
                                               m.judge == Judge::File ? input : source, dir.file("im.ppm"));
            }
            ASSERT_TRUE(expected);
            const auto got = interop::ReadPnm(ours);
            ASSERT_TRUE(got);
            EXPECT_EQ(interop::Compare(*expected, *got), "");
        }
    }
}

// An RGBA PAM of 8 bits (as the peers write it; GraphicsMagick writes a grey
// picture as GRAYSCALE_ALPHA, taken as RGBA): its size and samples; empty
// when the file is anything else.
struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> samples;
    bool operator==(const Rgba&) const = default;
};

Rgba ReadRgbaPam(const std::string& path) {
    const std::vector<uint8_t> bytes = testutil::ReadFile(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return {};
    auto field = [&](const std::string& name) -> std::string {
        const size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos || at > end) return "";
        const size_t from = at + name.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    };
    const bool grey = field("DEPTH") == "2" && field("TUPLTYPE") == "GRAYSCALE_ALPHA";
    const bool rgba = field("DEPTH") == "4" && field("TUPLTYPE") == "RGB_ALPHA";
    if (field("MAXVAL") != "255" || (!grey && !rgba)) return {};
    Rgba r;
    r.width = static_cast<uint32_t>(std::stoul(field("WIDTH")));
    r.height = static_cast<uint32_t>(std::stoul(field("HEIGHT")));
    const size_t pixels = size_t(r.width) * r.height, step = grey ? 2 : 4;
    if (bytes.size() - (end + 7) != pixels * step) return {};
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = &bytes[end + 7 + i * step];
        if (grey) r.samples.insert(r.samples.end(), {p[0], p[0], p[0], p[1]});
        else r.samples.insert(r.samples.end(), p, p + 4);
    }
    return r;
}

// What ImageMagick says a file holds: "srgba", "graya", "srgb", "gray".
std::string Channels(const std::string& path) {
    const std::string said = path + ".channels";
    if (testutil::Run("identify -format '%[channels]' " + testutil::Quote(path) + " > " + testutil::Quote(said)) != 0)
        return "";
    return testutil::ReadText(said);
}

// Grey and alpha of an RGBA picture, by the luma every grey output takes.
Rgba GreyOf(Rgba picture) {
    for (size_t i = 0; i < picture.samples.size(); i += 4) {
        const uint8_t* p = &picture.samples[i];
        const auto grey = static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8);
        picture.samples[i] = picture.samples[i + 1] = picture.samples[i + 2] = grey;
    }
    return picture;
}

// The colours multiplied by alpha, as libtiff's RGBA decode gives them
// (it leaves grey as it is).
Rgba Multiplied(Rgba picture) {
    for (size_t i = 0; i < picture.samples.size(); i += 4)
        for (size_t c = 0; c < 3; ++c)
            picture.samples[i + c] = static_cast<uint8_t>((picture.samples[i + c] * picture.samples[i + 3] + 127) / 255);
    return picture;
}

// Inputs with alpha written to each output that holds it keep their alpha
// and colours exactly: by default from an RGB input and from grey with
// alpha (as grey and alpha), with --colours rgba from a palette's tRNS and
// grey, with --colours grey-alpha from RGBA. Each output decodes equal to
// ImageMagick's decode of the input in ImageMagick, GraphicsMagick,
// netpbm, libvips and libtiff (ImageMagick's TARGA rows are upside down, so
// GraphicsMagick alone judges TARGA; TARGA has no grey and alpha form that
// peers read, so grey and alpha goes there as RGBA).
TEST(Alpha, KeptWhereTheOutputHoldsIt) {
    for (const char* t : {"convert", "gm", "pngtopam", "vips", "tiff2rgba", "tiffset"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const std::string source = dir.file("source.png");
    ASSERT_EQ(interop::RunPeer(kSource, "", source), 0);
    const char* const greyAlpha = "convert %i -colorspace gray -define png:color-type=4 %o";
    struct Input {
        const char* name;
        const char* make;
        const char* colours;
        const char* channels;  // what the output holds
    };
    const Input inputs[] = {
        {"rgba", "cp %i %o", "", "srgba"},
        {"palette tRNS", "convert %i -channel A -threshold 50% +channel -colors 20 PNG8:%o", "--colours rgba", "srgba"},
        {"grey alpha as rgba", greyAlpha, "--colours rgba", "srgba"},
        {"grey alpha", greyAlpha, "", "graya"},
        {"rgba as grey alpha", "cp %i %o", "--colours gray-alpha", "graya"},
    };
    struct Output {
        const char* extension;
        const char* options;
        std::vector<const char*> decoders;  // %i: our file, %o: an RGBA PAM
    };
    const std::vector<const char*> tiffDecoders = {
        "convert %i -depth 8 pam:%o", "gm convert %i -depth 8 pam:%o",
        "vips copy %i %o.png && convert %o.png -depth 8 pam:%o"};
    const Output outputs[] = {
        {"png", "", {"convert %i -depth 8 pam:%o", "gm convert %i -depth 8 pam:%o", "pngtopam -alphapam %i > %o",
                     "vips copy %i %o.png && convert %o.png -depth 8 pam:%o"}},
        {"pam", "", {"convert %i -depth 8 pam:%o", "gm convert %i -depth 8 pam:%o"}},
        {"tga", "", {"gm convert %i -depth 8 pam:%o"}},
        {"tif", "", tiffDecoders},
        {"tif", "--type tiff-lzw", tiffDecoders},
        {"tif", "--type tiff-lzw --tiff-predictor none", tiffDecoders},
    };
    // tiff2rgba marks its output's alpha associated; marked unassociated,
    // ImageMagick gives its samples as they are.
    const char* const libtiff = "tiff2rgba %i %o.tif && tiffset -s 338 1 2 %o.tif && convert %o.tif -depth 8 pam:%o";
    for (const auto& in : inputs) {
        const std::string input = dir.file("in.png");
        ASSERT_EQ(interop::RunPeer(in.make, source, input), 0) << in.name;
        ASSERT_EQ(interop::RunPeer("convert %i -colorspace sRGB -depth 8 pam:%o", input, dir.file("expected.pam")), 0);
        Rgba expected = ReadRgbaPam(dir.file("expected.pam"));
        ASSERT_FALSE(expected.samples.empty()) << in.name;
        if (std::string(in.channels) == "graya") expected = GreyOf(expected);
        for (const auto& out : outputs) {
            SCOPED_TRACE(std::string(in.name) + " to " + out.extension + " " + out.options);
            const std::string ours = dir.file(std::string("ours.") + out.extension);
            ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(input) + " " +
                                    testutil::Quote(ours) + " " + in.colours + " " + out.options),
                      0);
            const bool targa = std::string(out.extension) == "tga";
            EXPECT_EQ(Channels(ours), targa ? "srgba" : in.channels);
            for (const char* decoder : out.decoders) {
                SCOPED_TRACE(decoder);
                ASSERT_EQ(interop::RunPeer(decoder, ours, dir.file("peer.pam")), 0);
                EXPECT_TRUE(ReadRgbaPam(dir.file("peer.pam")) == expected);
            }
            if (std::string(out.extension) != "tif") continue;
            ASSERT_EQ(interop::RunPeer(libtiff, ours, dir.file("peer.pam")), 0);
            const bool grey = std::string(in.channels) == "graya";
            EXPECT_TRUE(ReadRgbaPam(dir.file("peer.pam")) == (grey ? expected : Multiplied(expected)));
        }
    }
}

// Whether two pictures have the same size and alpha and colours within
// `levels` of each other.
bool AlphaEqualColoursNear(const Rgba& a, const Rgba& b, int levels) {
    if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size() || a.samples.empty())
        return false;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const int gap = std::abs(int(a.samples[i]) - int(b.samples[i]));
        if (gap > (i % 4 == 3 ? 0 : levels)) return false;
    }
    return true;
}

// Alpha beside the indices of a map (a palette, grey levels that white is
// zero inverts) and beside 4-bit samples is kept: converted by default to
// PNG and PAM, each decodes as peers decode the TIFF. ImageMagick ignores
// white-is-zero when the grey has alpha and GraphicsMagick inverts the
// alpha too, so libvips judges that file; libvips spreads 4-bit alpha by a
// shift (2 becomes 32, not 34), so ImageMagick and GraphicsMagick judge
// those. A 16-bit colour map keeps its high byte, as it does without alpha,
// where the peers round: a level apart.
TEST(Alpha, KeptBesideMapIndicesAndFewBitSamples) {
    for (const char* t : {"convert", "gm", "vips", "tiffset"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const std::string source = dir.file("source.png");
    ASSERT_EQ(interop::RunPeer(kSource, "", source), 0);
    const char* const magick = "convert %i -depth 8 pam:%o";
    const char* const graphics = "gm convert %i -depth 8 pam:%o";
    const char* const vips = "vips copy %i %o.png && convert %o.png -depth 8 pam:%o";
    struct Case {
        const char* name;
        const char* make;  // %i: the RGBA source, %o: the TIFF
        const char* channels;
        std::vector<const char*> judges;  // %i: the TIFF, %o: an RGBA PAM
        int levels;
    };
    const Case cases[] = {
        {"4-bit rgba", "convert %i -depth 4 -define tiff:alpha=unassociated -compress none %o", "srgba",
         {magick, graphics}, 0},
        {"4-bit grey alpha", "convert %i -colorspace gray -depth 4 -define tiff:alpha=unassociated -compress none %o",
         "graya", {magick, graphics}, 0},
        {"white is zero", "convert %i -colorspace gray -define tiff:alpha=unassociated -compress lzw %o && "
                          "tiffset -s 262 0 %o", "graya", {vips}, 0},
        {"4-bit palette", "convert %i -colors 10 -type PaletteAlpha -compress none %o", "srgba",
         {magick, graphics}, 1},
        {"8-bit palette", "convert %i -colors 60 -type PaletteAlpha -compress lzw %o", "srgba",
         {magick, graphics}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tif = dir.file("in.tif");
        ASSERT_EQ(interop::RunPeer(c.make, source, tif), 0);
        for (const char* extension : {"png", "pam"}) {
            SCOPED_TRACE(extension);
            const std::string ours = dir.file(std::string("ours.") + extension);
            ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(tif) + " " +
                                    testutil::Quote(ours)),
                      0);
            EXPECT_EQ(Channels(ours), c.channels);
            ASSERT_EQ(interop::RunPeer(magick, ours, dir.file("ours-decoded.pam")), 0);
            const Rgba decoded = ReadRgbaPam(dir.file("ours-decoded.pam"));
            for (const char* judge : c.judges) {
                SCOPED_TRACE(judge);
                ASSERT_EQ(interop::RunPeer(judge, tif, dir.file("peer.pam")), 0);
                EXPECT_TRUE(AlphaEqualColoursNear(decoded, ReadRgbaPam(dir.file("peer.pam")), c.levels));
            }
        }
    }
}

// TIFFs with alpha written by libvips and libtiff's tiffcp, and our own
// read back, keep their alpha: converted by default they decode in
// ImageMagick as ImageMagick decodes the TIFF.
TEST(Alpha, TiffAlphaOfOtherWritersReadBack) {
    for (const char* t : {"convert", "vips", "tiffcp"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const std::string source = dir.file("source.png");
    ASSERT_EQ(interop::RunPeer(kSource, "", source), 0);
    const std::string ours = testutil::Quote(kMorphast) + " --quiet --convert %i ";
    struct Case {
        const char* name;
        std::string make;  // %i: the RGBA source, %o: the TIFF
        const char* channels;
    };
    const Case cases[] = {
        {"libvips", "vips copy %i %o", "srgba"},
        {"libvips LZW predictor", "vips copy %i '%o[compression=lzw,predictor=horizontal]'", "srgba"},
        {"libvips grey alpha", "convert %i -colorspace gray -define png:color-type=4 %o.png && vips copy %o.png %o",
         "graya"},
        {"ours through tiffcp LZW predictor", ours + "%o.tif && tiffcp -c lzw:2 %o.tif %o", "srgba"},
        {"ours grey alpha", ours + "%o --colours grey-alpha --type tiff-lzw", "graya"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tif = dir.file("in.tif"), back = dir.file("back.png");
        ASSERT_EQ(interop::RunPeer(c.make, source, tif), 0);
        ASSERT_EQ(interop::RunPeer("convert %i -colorspace sRGB -depth 8 pam:%o", tif, dir.file("expected.pam")), 0);
        const Rgba expected = ReadRgbaPam(dir.file("expected.pam"));
        ASSERT_FALSE(expected.samples.empty());
        ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(tif) + " " +
                                testutil::Quote(back)),
                  0);
        EXPECT_EQ(Channels(back), c.channels);
        ASSERT_EQ(interop::RunPeer("convert %i -depth 8 pam:%o", back, dir.file("back.pam")), 0);
        EXPECT_TRUE(ReadRgbaPam(dir.file("back.pam")) == expected);
    }
}

// A palette with transparent entries written as a palette PNG keeps them
// (tRNS): the file stays indexed and decodes RGBA-equal in every peer.
TEST(Alpha, PaletteTransparencyKeptInIndexedPng) {
    for (const char* t : {"convert", "gm", "pngtopam", "vips"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const std::string source = dir.file("source.png"), input = dir.file("in.png"), ours = dir.file("ours.png");
    ASSERT_EQ(interop::RunPeer(kSource, "", source), 0);
    ASSERT_EQ(interop::RunPeer("convert %i -channel A -threshold 50% +channel -colors 20 PNG8:%o", source, input), 0);
    ASSERT_EQ(interop::RunPeer("convert %i -depth 8 pam:%o", input, dir.file("expected.pam")), 0);
    const Rgba expected = ReadRgbaPam(dir.file("expected.pam"));
    ASSERT_FALSE(expected.samples.empty());
    for (const char* colours : {"", "--colours 256"}) {
        SCOPED_TRACE(colours);
        ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(input) + " " +
                                testutil::Quote(ours) + " " + colours),
                  0);
        const std::vector<uint8_t> file = testutil::ReadFile(ours);
        ASSERT_GT(file.size(), 26u);
        EXPECT_EQ(file[25], 3) << "a palette PNG";
        for (const char* decoder : {"convert %i -depth 8 pam:%o", "gm convert %i -depth 8 pam:%o",
                                    "pngtopam -alphapam %i > %o", "vips copy %i %o.png && convert %o.png -depth 8 pam:%o"}) {
            SCOPED_TRACE(decoder);
            ASSERT_EQ(interop::RunPeer(decoder, ours, dir.file("peer.pam")), 0);
            EXPECT_TRUE(ReadRgbaPam(dir.file("peer.pam")) == expected);
        }
    }
}

// The chunks of a PNG file that say how it holds its colours.
struct PngForm {
    int colourType = -1;
    size_t paletteEntries = 0, transparentEntries = 0;
    std::vector<uint8_t> transparency;  // tRNS
};

PngForm FormOf(const std::string& path) {
    const std::vector<uint8_t> b = testutil::ReadFile(path);
    PngForm form;
    for (size_t at = 8; at + 12 <= b.size();) {
        const size_t length = (size_t(b[at]) << 24) | (size_t(b[at + 1]) << 16) | (size_t(b[at + 2]) << 8) | b[at + 3];
        const std::string type(b.begin() + at + 4, b.begin() + at + 8);
        const uint8_t* data = &b[at + 8];
        if (at + 12 + length > b.size()) break;
        if (type == "IHDR") form.colourType = data[9];
        if (type == "PLTE") form.paletteEntries = length / 3;
        if (type == "tRNS") form.transparency.assign(data, data + length);
        at += 12 + length;
    }
    form.transparentEntries = form.transparency.size();
    return form;
}

// An RGBA picture (as ReadRgbaPam gives it) from an RGB one and alphas.
Rgba WithAlpha(const interop::Image& rgb, const std::vector<uint8_t>& alpha) {
    Rgba r{rgb.width, rgb.height, {}};
    for (size_t i = 0; i < alpha.size(); ++i) {
        r.samples.insert(r.samples.end(), rgb.rgb.begin() + i * 3, rgb.rgb.begin() + i * 3 + 3);
        r.samples.push_back(alpha[i]);
    }
    return r;
}

// Alpha equal everywhere, colours where the pixel is seen.
std::string SameWhereSeen(const Rgba& expected, const Rgba& got) {
    if (expected.width != got.width || expected.height != got.height || expected.samples.size() != got.samples.size())
        return "sizes differ";
    for (size_t i = 0; i < expected.samples.size(); i += 4) {
        const bool seen = expected.samples[i + 3] != 0;
        if (got.samples[i + 3] != expected.samples[i + 3] ||
            (seen && !std::equal(&got.samples[i], &got.samples[i + 3], &expected.samples[i])))
            return "pixel " + std::to_string(i / 4) + " differs";
    }
    return "";
}

// A picture with alpha reduced to a palette PNG: its fully transparent
// pixels take one transparent entry (tRNS of one value) and every other
// pixel is composited over the background and mapped to the other
// entries, as peers decode it. With 256 entries the 161 pixels keep their
// composited colours exactly; with 16 the alpha is exact and the peers see
// what we read back. A map of 16 greys does the same with 15 greys and the
// transparent entry in the background's grey. A picture with no fully
// transparent pixel, or the classic palette, gets no transparent entry.
TEST(Alpha, FullyTransparentPixelsTakeOneTransparentEntry) {
    for (const char* t : {"convert", "gm", "pngtopam", "vips"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const std::string source = dir.file("source.png");
    ASSERT_EQ(interop::RunPeer(kSource, "", source), 0);
    struct Case {
        const char* name;
        const char* make;     // the input from the source
        const char* options;  // ours
        const char* background;
        bool exact;                 // colours equal to the composited input
        size_t transparentEntries;  // 0: the file has no transparency
        size_t mostEntries;
    };
    const Case cases[] = {
        {"256 over black", "cp %i %o", "--colours 256", "black", true, 1, 256},
        {"256 over white", "cp %i %o", "--colours 256 --background white", "white", true, 1, 256},
        {"256 alpha dropped", "cp %i %o", "--colours 256 --background none", "", true, 1, 256},
        {"16", "cp %i %o", "--colours 16", "black", false, 1, 16},
        {"16 diffused", "cp %i %o", "--colours 16 --diffusion", "black", false, 1, 16},
        {"palette of 20 to 16", "convert %i -channel A -threshold 50% +channel -colors 20 PNG8:%o", "--colours 16",
         "black", false, 1, 16},
        {"none fully transparent", "convert %i -channel A +level 2%,100% +channel PNG32:%o", "--colours 16", "black",
         false, 0, 16},
        {"classic palette", "cp %i %o", "--colours 256 --palette classic", "black", false, 0, 256},
        {"16 greys", "cp %i %o", "--colours 16-grey", "black", false, 1, 16},
        {"16 greys over a colour", "cp %i %o", "--colours 16-grey --background '#369'", "'#369'", false, 1, 16},
    };
    // Each gives alpha, opaque where the file has none.
    const std::vector<const char*> decoders = {
        "convert %i -alpha on -depth 8 pam:%o", "gm convert %i -matte -depth 8 pam:%o", "pngtopam -alphapam %i > %o",
        "vips copy %i %o.png && convert %o.png -alpha on -depth 8 pam:%o"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file("in.png"), ours = dir.file("ours.png");
        ASSERT_EQ(interop::RunPeer(c.make, source, input), 0);
        ASSERT_EQ(interop::RunPeer("convert %i -depth 8 pam:%o", input, dir.file("in.pam")), 0);
        const Rgba in = ReadRgbaPam(dir.file("in.pam"));
        ASSERT_FALSE(in.samples.empty());
        ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(input) + " " +
                                testutil::Quote(ours) + " " + c.options),
                  0);
        const PngForm form = FormOf(ours);
        EXPECT_EQ(form.colourType, 3);
        EXPECT_LE(form.paletteEntries, c.mostEntries);
        ASSERT_EQ(form.transparentEntries, c.transparentEntries);
        if (c.transparentEntries) EXPECT_EQ(form.transparency[0], 0);
        // What is seen: alpha 0 or 255, the colours over the background.
        std::vector<uint8_t> alpha;
        for (size_t i = 3; i < in.samples.size(); i += 4)
            alpha.push_back(in.samples[i] == 0 && c.transparentEntries ? 0 : 255);
        const std::string flatten = *c.background ? std::string("convert %i -background ") + c.background + " -flatten ppm:%o"
                                                  : std::string("convert %i -alpha off ppm:%o");
        const auto composited = interop::PeerDecode(flatten, input, dir.file("flat.ppm"));
        ASSERT_TRUE(composited);
        const interop::Decoded back = interop::Decode(ours);
        ASSERT_EQ(back.error, 0u);
        const Rgba expected = WithAlpha(c.exact ? *composited : back.image, alpha);
        if (std::string(c.options).find("grey") != std::string::npos)
            for (size_t i = 0; i < expected.samples.size(); i += 4)
                ASSERT_TRUE(expected.samples[i] == expected.samples[i + 1] && expected.samples[i] == expected.samples[i + 2])
                    << "pixel " << i / 4 << " is not grey";
        for (const char* decoder : decoders) {
            SCOPED_TRACE(decoder);
            ASSERT_EQ(interop::RunPeer(decoder, ours, dir.file("peer.pam")), 0);
            EXPECT_EQ(SameWhereSeen(expected, ReadRgbaPam(dir.file("peer.pam"))), "");
        }
    }
}

// Reads a file through the library with a background set; every line as
// the caller gets it.
struct Read {
    CmnErr error = 0;
    IffHeader header;
    std::vector<std::vector<uint8_t>> lines;
};

Read ReadOver(const std::string& path, const uint8_t* background) {
    Read r;
    IffFileRef ref{path.c_str(), nullptr};
    IffCB* cb = nullptr;
    int16_t found = 0;
    if ((r.error = IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_PROBE, 0, &found)) ||
        (r.error = IffSetBackground(cb, background)) || (r.error = IffReadHeader(cb, &r.header))) {
        IffTerm(&cb);
        return r;
    }
    const size_t samples = r.header.hasCmap || r.header.grey ? 1 : 3;
    for (uint32_t y = 0; y < r.header.height && !r.error; ++y) {
        r.lines.emplace_back(r.header.width * samples);
        r.error = IffRdSc(cb, 1, y, r.lines.back().data());
    }
    IffTerm(&cb);
    return r;
}

// TARGA's 16-bit forms, top-down: 5:5:5 colour whose attribute bit is
// alpha (when the descriptor counts one), and grey with an alpha byte,
// which over a colour background is handed over as RGB.
TEST(Alpha, TargaSixteenBitForms) {
    testutil::TempDir dir;
    auto targa = [](uint8_t type, uint8_t descriptor, std::vector<uint8_t> pixels) {
        std::vector<uint8_t> f(18, 0);
        f[2] = type;
        f[12] = static_cast<uint8_t>(pixels.size() / 2);
        f[14] = 1;
        f[16] = 16;
        f[17] = descriptor;
        f.insert(f.end(), pixels.begin(), pixels.end());
        return f;
    };
    const uint8_t grey[3] = {100, 100, 100}, blue[3] = {0, 0, 255};
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const uint8_t* background;
        int16_t grey;
        std::vector<uint8_t> line;
    };
    // 0x7C00 is red, 0x83E0 green with the attribute bit set; grey 100 is 12 of 31.
    const Case cases[] = {
        {"colour, one attribute bit", targa(2, 0x21, {0x00, 0x7C, 0xE0, 0x83}), grey, 0, {12, 12, 12, 0, 31, 0}},
        {"colour, no attribute bits", targa(2, 0x20, {0x00, 0x7C, 0xE0, 0x83}), grey, 0, {31, 0, 0, 0, 31, 0}},
        {"grey and alpha over grey", targa(3, 0x28, {200, 255, 200, 0, 200, 128}), grey, 1, {200, 100, 150}},
        {"grey and alpha over blue", targa(3, 0x28, {200, 255, 200, 0}), blue, 0, {200, 200, 200, 0, 0, 255}},
        {"grey and alpha, no background", targa(3, 0x28, {200, 255, 200, 0}), nullptr, 1, {200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::WriteFile(dir.file("t.tga"), c.file);
        const Read r = ReadOver(dir.file("t.tga"), c.background);
        ASSERT_EQ(r.error, 0u) << std::hex << r.error;
        EXPECT_EQ(r.header.grey, c.grey);
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0], c.line);
    }
}

}  // namespace
