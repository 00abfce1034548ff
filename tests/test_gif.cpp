// GIF driver and LZW codec: peer interop both ways, the shared corpus, and
// hand-made code streams for the decoder's rules.
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

using interop::Image;
using interop::Peer;

// The three decoder commands share one template form, with %i for the GIF to read and %o for the
// picture to write. giftopnm writes to standard output and needs the shell redirect, while the
// other two take the file name themselves. Their "ppm:" prefix fixes the output format whatever
// extension the name has.
const Peer kGiftopnm{"giftopnm", "giftopnm %i > %o"};
const Peer kGm{"gm", "gm convert %i ppm:%o"};
const Peer kIm{"convert", "convert %i ppm:%o"};

// giflib's gif2rgb writes bare RGB; the size comes from the case.
Peer Gif2Rgb(uint32_t w, uint32_t h) {
    // The shell puts a P6 header in front of the raw triples, so the result reads like the other
    // peers' output. The && matters: when gif2rgb fails, the braces do not run, so no header
    // without pixels is left and the command's status stays non-zero.
    return {"gif2rgb", "gif2rgb -1 -o %o.rgb %i && { printf 'P6\\n" + std::to_string(w) + " " + std::to_string(h) +
                           "\\n255\\n'; cat %o.rgb; } > %o"};
}

// Reads a 16-bit little-endian field, as GIF stores its sizes: bytes 0x80 0x02 give 0x0280, which
// is 640. The caller must make sure that at + 1 lies inside the vector.
uint16_t Le(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Turns an error code into text, so that a failed comparison prints the code in hexadecimal. "0x"
// and eight digits with the ending null take 11 of the 16 bytes.
std::string Hex(CmnErr e) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08X", e);
    return b;
}

// Switches error reporting off for one scope. The member initialiser clears the sink and keeps the
// hook handed back, and the destructor installs that hook again, also when a failed assertion
// leaves the test early. Nested objects unwind in reverse order, so the outermost one restores the
// first hook.
struct QuietErrors {
    CmnReportHook saved = CmnErrSetSink(nullptr);
    ~QuietErrors() { CmnErrSetSink(saved); }
};

// LSB-first code packing into sub-blocks, for hand-made streams.
class CodeWriter {
public:
    // A stream should open with the clear code. Until then next_ is 0 rather than the first free
    // entry, so the width would not follow a decoder's.
    explicit CodeWriter(int minCodeSize) : width_(minCodeSize + 1), clear_(1 << minCodeSize) {}
    // Writes a code at the width a decoder expects and follows its table growth.
    void Code(int code) {
        // The new code goes above the bits still waiting. At most 7 bits wait and a code has at
        // most 12, so the 32-bit accumulator has room to spare.
        acc_ |= static_cast<uint32_t>(code) << bits_;
        bits_ += width_;
        while (bits_ >= 8) {
            bytes_.push_back(static_cast<uint8_t>(acc_));
            acc_ >>= 8;
            bits_ -= 8;
        }
        // The clear code itself has already been written at the old width, and the reset holds
        // from the next code on. Entries clear and clear + 1 are the clear and end codes, which
        // makes clear + 2 the first free one: 6 for a minimum code size of 2.
        if (code == clear_) {
            next_ = clear_ + 2;
            width_ = MinWidth();
            first_ = true;
            return;
        }
        // The first code after a clear defines no entry, because a decoder has no earlier string
        // to extend. With a minimum code size of 2 the codes start at 3 bits and next_ at 6. The
        // second code makes next_ 7, the third makes it 8, and so the fourth code is written with
        // 4 bits. At 4096 the table is full, and both next_ and the 12-bit width stay put.
        if (!first_ && next_ < 4096) {
            ++next_;
            if (next_ >= (1 << width_) && width_ < 12) ++width_;
        }
        first_ = false;
    }
    // Works on a copy and leaves the writer unchanged. Leftover bits go out as one last byte
    // padded with zeros at the top. The bytes are then cut into blocks of up to 255, each behind
    // its length, and a zero length ends the chain. With no data at all the result is that single
    // zero.
    std::vector<uint8_t> Blocks() {
        std::vector<uint8_t> data = bytes_;
        if (bits_) data.push_back(static_cast<uint8_t>(acc_));
        std::vector<uint8_t> out;
        for (size_t i = 0; i < data.size(); i += 255) {
            size_t n = std::min<size_t>(255, data.size() - i);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
        }
        out.push_back(0);
        return out;
    }

private:
    // Recovers the starting width from clear_, since the minimum code size is not kept: a clear
    // code of 4 gives w = 2 and a width of 3, the same value the constructor set.
    int MinWidth() const {
        int w = 0;
        while ((1 << w) < clear_) ++w;
        return w + 1;
    }
    int width_;
    int clear_;
    int next_ = 0;
    bool first_ = true;
    uint32_t acc_ = 0;
    int bits_ = 0;
    std::vector<uint8_t> bytes_;
};

// A GIF87a file with a 4-entry global map (index i is (i, 2i, 3i)).
struct GifFile {
    // The file built so far, open to the tests, which patch header bytes or append extensions
    // directly. Nothing checks the order of the pieces, so the caller adds extensions, frames and
    // the terminator in file order.
    std::vector<uint8_t> bytes;

    // Lays down the 13 bytes of signature and screen descriptor and then 12 bytes of map, so the
    // first record starts at offset 25. The fields tests touch later are the width at 6, the
    // height at 8 and the packed flags at 10. The signature must have at least six characters.
    GifFile(uint16_t width, uint16_t height, uint8_t background = 0, uint8_t aspect = 0, const char* sig = "GIF87a") {
        bytes.assign(sig, sig + 6);
        Put16(width);
        Put16(height);
        // The low three bits hold the map size as n for 2^(n + 1) entries, so 1 stands for the
        // four entries written below.
        bytes.push_back(0x80 | 0x10 | 1);  // global map, 2 bits per pixel
        bytes.push_back(background);
        bytes.push_back(aspect);
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(i));
            bytes.push_back(static_cast<uint8_t>(2 * i));
            bytes.push_back(static_cast<uint8_t>(3 * i));
        }
    }
    void Put16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    GifFile& Raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    // Appends an image descriptor, the minimum code size and the ready-made sub-blocks. The top
    // offset is fixed at 0. The code size is not compared with the one the blocks were packed
    // with, and BrokenFiles uses that to declare a wrong one.
    GifFile& Frame(uint16_t left, uint16_t width, uint16_t height, uint8_t minCodeSize, const std::vector<uint8_t>& blocks,
                   uint8_t packed = 0) {
        bytes.push_back(',');
        Put16(left);
        Put16(0);
        Put16(width);
        Put16(height);
        bytes.push_back(packed);
        bytes.push_back(minCodeSize);
        bytes.insert(bytes.end(), blocks.begin(), blocks.end());
        return *this;
    }
    GifFile& End() { return Raw({';'}); }
    std::string Save(const testutil::TempDir& dir, const std::string& name) const {
        std::string path = dir.file(name);
        testutil::WriteFile(path, bytes);
        return path;
    }
};

// A plain stream: clear, every pixel as its own code, end.
std::vector<uint8_t> LiteralStream(const std::vector<int>& pixels, int minCodeSize = 2) {
    CodeWriter w(minCodeSize);
    int clear = 1 << minCodeSize;
    w.Code(clear);
    int sinceClear = 0;
    for (int p : pixels) {
        // Clear often enough that literal codes never meet a full table.
        if (++sinceClear == 1000) {
            w.Code(clear);
            sinceClear = 1;
        }
        w.Code(p);
    }
    w.Code(clear + 1);
    return w.Blocks();
}

// Files written by ImageMagick with the GIF87: prefix, read through our
// library. Oracles: ImageMagick itself, confirmed by GraphicsMagick and
// netpbm; every picture has few enough colours to survive exactly.
TEST(GifInterop, ImageMagickFilesReadLikeThePeers) {
    struct Case {
        std::string name;
        Image picture;
        bool interlaced;
    };
    std::vector<Case> cases;
    // The small pictures run both ways. One pixel and a single line matter for interlacing,
    // because some of the four passes then hold no lines at all.
    for (bool il : {false, true}) {
        std::string kind = il ? " interlaced" : "";
        cases.push_back({"2 colours" + kind, interop::Palette(61, 37, 2), il});
        cases.push_back({"16 colours" + kind, interop::Palette(61, 37, 16), il});
        cases.push_back({"256 colours" + kind, interop::PaletteNoise(61, 37, 3, 256), il});
        cases.push_back({"1x1" + kind, interop::Palette(1, 1, 2), il});
        cases.push_back({"1000x1" + kind, interop::Palette(1000, 1, 16), il});
    }
    // Noisy enough that the code table fills and clears many times.
    cases.push_back({"noise 800x600", interop::PaletteNoise(800, 600, 9, 256), false});
    cases.push_back({"noise 800x600 interlaced", interop::PaletteNoise(800, 600, 9, 256), true});
    for (const char* t : {"convert", "gm", "giftopnm"}) REQUIRE_TOOL(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        ASSERT_TRUE(interop::WritePpm(c.picture, dir.file("in.ppm")));
        // The writer command gets the "GIF87:" prefix so that ImageMagick writes the older version
        // rather than choosing one itself.
        std::string writer = std::string("convert %i -interlace ") + (c.interlaced ? "GIF" : "none") + " GIF87:%o";
        ASSERT_EQ(interop::RunPeer(writer, dir.file("in.ppm"), dir.file("peer.gif")), 0);
        // The comparison returns a text naming the difference, and an empty text means agreement.
        // The source picture is handed over as well, so the peers have to agree with what was put
        // in and not just with our decoder.
        EXPECT_EQ(interop::OursMatchesPeers(dir.file("peer.gif"), IFF_TYPE_GIF, {kIm, kGm, kGiftopnm},
                                            dir.path().string(), &c.picture),
                  "");
        // An interlaced GIF stores its lines in four passes, so the header must report 4 for it
        // and 1 for a plain file. Equal pixels alone would not show a wrong pass count.
        EXPECT_EQ(interop::Decode(dir.file("peer.gif"), IFF_TYPE_GIF).passes, c.interlaced ? 4 : 1);
    }
}

// Files we write, decoded by netpbm, ImageMagick and giflib.
TEST(GifInterop, OurFilesReadPixelEqualInPeers) {
    struct Case {
        std::string name;
        Image picture;
        uint16_t cmapSize;
    };
    // The map size is given apart from the picture because the writer wants a power of two: the
    // last case has three colours and a map of 4, and the Refusals test shows that 3 entries are
    // turned down.
    const Case cases[] = {
        {"2 colours", interop::Palette(61, 37, 2), 2},
        {"4 colours", interop::Palette(33, 20, 4), 4},
        {"16 colours", interop::Palette(61, 37, 16), 16},
        {"256 colours", interop::PaletteNoise(61, 37, 4, 256), 256},
        {"1x1", interop::Palette(1, 1, 2), 2},
        {"1000x1", interop::Palette(1000, 1, 16), 16},
        {"noise 800x600", interop::PaletteNoise(800, 600, 11, 256), 256},
        {"few colours 1024x768", interop::PaletteNoise(1024, 768, 12, 3), 4},
    };
    for (const char* t : {"giftopnm", "convert", "gif2rgb", "gm"}) REQUIRE_TOOL(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        interop::WriteOptions o;
        o.colour = interop::WriteOptions::Colour::Indexed;
        o.compression = IFF_COMP_LZW;
        o.cmapSize = c.cmapSize;
        std::string path = dir.file("ours.gif");
        ASSERT_EQ(Hex(interop::Encode(c.picture, path, IFF_TYPE_GIF, o)), Hex(0));
        EXPECT_EQ(interop::PeersSee(path, c.picture,
                                    {kGiftopnm, kIm, Gif2Rgb(c.picture.width, c.picture.height), kGm},
                                    dir.path().string()),
                  "");
        // Reading the file back through our own decoder comes after the peers. A round trip alone
        // would also succeed if encoder and decoder shared the same mistake.
        EXPECT_EQ(interop::Compare(c.picture, interop::Decode(path, IFF_TYPE_GIF).image), "");
    }
}

// giflib's text view of a file (gifbuild -d): the screen, its background
// index and map, and where the first image lies.
struct GiflibView {
    uint32_t screenWidth = 0, screenHeight = 0, background = 0;
    std::vector<std::array<uint8_t, 3>> screenMap;
    uint32_t left = 0, top = 0, width = 0, height = 0;
    bool globalMap = false, imageMap = false, interlaced = false;
};

// Runs gifbuild -d and picks the known lines out of its text. Each line is tried against all
// patterns, and one that does not match leaves its field as it was. The result is empty when the
// tool fails or the text names no image.
std::optional<GiflibView> ViewWithGiflib(const std::string& gif, const testutil::TempDir& tmp) {
    const std::string text = tmp.file("view.txt");
    if (testutil::Run("gifbuild -d " + testutil::Quote(gif) + " > " + testutil::Quote(text) + " 2>/dev/null") != 0)
        return std::nullopt;
    auto bytes = testutil::ReadFile(text);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    GiflibView v;
    std::string line;
    bool inScreenMap = false;
    int images = 0;
    while (std::getline(in, line)) {
        unsigned a = 0, b = 0, c = 0;
        // The second "image #" line ends the reading, so the offsets, size and flags of later
        // animation frames cannot overwrite those of the first image.
        if (line.rfind("image #", 0) == 0 && ++images > 1) break;
        // The "end" line closes maps and other sections alike, and "rgb" lines look the same in
        // both kinds of map. The flag is set for the screen map alone, which keeps a local map's
        // colours out of screenMap.
        if (line == "screen map") inScreenMap = v.globalMap = true;
        if (line == "image map") v.imageMap = true;
        if (line == "end") inScreenMap = false;
        if (line == "image interlaced") v.interlaced = true;
        if (inScreenMap && std::sscanf(line.c_str(), "\trgb %u %u %u", &a, &b, &c) == 3)
            v.screenMap.push_back({uint8_t(a), uint8_t(b), uint8_t(c)});
        std::sscanf(line.c_str(), "screen width %u", &v.screenWidth);
        std::sscanf(line.c_str(), "screen height %u", &v.screenHeight);
        std::sscanf(line.c_str(), "screen background %u", &v.background);
        std::sscanf(line.c_str(), "image left %u", &v.left);
        std::sscanf(line.c_str(), "image top %u", &v.top);
        std::sscanf(line.c_str(), "image bits %u by %u", &v.width, &v.height);
    }
    if (images == 0) return std::nullopt;
    return v;
}

// The screen as a viewer shows it: the background colour, with the first
// image (as giftopnm decodes it) at its offsets, cut at the screen's edges.
std::optional<Image> ScreenWithFrame(const std::string& gif, const GiflibView& v, std::array<uint8_t, 3> background,
                                     const testutil::TempDir& tmp) {
    // giftopnm refuses an image that reaches past the screen's edges;
    // ImageMagick decodes it.
    auto frame = interop::PeerDecode(kGiftopnm.decode, gif, tmp.file("frame.pnm"));
    // The [0] selects the first image, since an animation would otherwise yield several pictures.
    if (!frame) frame = interop::PeerDecode("convert %i[0] ppm:%o", gif, tmp.file("frame.pnm"));
    // The peer's picture must have the size giflib reports for the image. Otherwise the offsets
    // would be applied to something else, for example to a picture a peer had already laid out on
    // the whole screen.
    if (!frame || frame->width != v.width || frame->height != v.height) return std::nullopt;
    Image screen;
    screen.width = v.screenWidth;
    screen.height = v.screenHeight;
    for (size_t i = 0; i < size_t(screen.width) * screen.height; ++i)
        screen.rgb.insert(screen.rgb.end(), background.begin(), background.end());
    // Both loops stop at the frame's edge or the screen's, whichever comes first. A frame 9 wide
    // at left 4 on a screen 9 wide gives its columns 0 to 4 to screen columns 4 to 8, and the rest
    // is dropped.
    for (uint32_t y = 0; y < frame->height && v.top + y < screen.height; ++y)
        for (uint32_t x = 0; x < frame->width && v.left + x < screen.width; ++x)
            std::memcpy(screen.at(v.left + x, v.top + y), frame->at(x, y), 3);
    return screen;
}

// Every file of the shared corpus, GIF87a and GIF89a, still images and the
// first frames of animations: the first image on its screen, as giflib
// places it and giftopnm decodes it.
TEST(GifInterop, SharedCorpus) {
    namespace fs = std::filesystem;
    const std::string dir = testutil::TestImagesDir() + "/gif";
    REQUIRE_PATH(dir);
    REQUIRE_TOOL("giftopnm");
    REQUIRE_TOOL("gifbuild");
    testutil::TempDir tmp;
    int files = 0, gif89 = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        ++files;
        auto bytes = testutil::ReadFile(path);
        ASSERT_GE(bytes.size(), 6u);
        if (std::memcmp(bytes.data(), "GIF89a", 6) == 0) ++gif89;
        auto view = ViewWithGiflib(path, tmp);
        ASSERT_TRUE(view.has_value());
        // This must hold before the background is looked up in the map just below. It also fails
        // for a file without a global map, so the corpus has to consist of files that have one.
        ASSERT_LT(view->background, view->screenMap.size());
        auto expected = ScreenWithFrame(path, *view, view->screenMap[view->background], tmp);
        ASSERT_TRUE(expected.has_value());
        // No type is passed here, so the library has to find out from the file itself that it is a
        // GIF, and foundType checks that.
        auto d = interop::Decode(path);
        ASSERT_EQ(Hex(d.error), Hex(0));
        EXPECT_EQ(d.foundType, IFF_TYPE_GIF);
        EXPECT_EQ(d.passes, view->interlaced ? 4 : 1);
        EXPECT_EQ(interop::Compare(*expected, d.image), "");
    }
    // The exact counts keep an empty or incomplete directory from passing with nothing compared.
    // They have to be changed together with the corpus.
    EXPECT_EQ(files, 10);
    EXPECT_EQ(gif89, 7);
}

// The map alpha a GIF hands over: none without a graphic control that says
// so; the transparent index of the control before the first image (the
// last one there) is alpha 0, every other entry 255; an index the map does
// not hold, or a control after the first image, makes nothing transparent.
TEST(GifRead, TheTransparentIndexIsTheAlphaOfItsEntry) {
    testutil::TempDir dir;
    QuietErrors quiet;
    // Builds a graphic control extension: a block of four bytes holding the flags, a two-byte
    // delay of 0 and the index, then the closing zero. Bit 0 of the flags says whether the index
    // counts, so control(0, 2) names entry 2 without making it transparent.
    auto control = [](uint8_t flags, uint8_t index) {
        return std::vector<uint8_t>{'!', 0xF9, 4, flags, 0, 0, index, 0};
    };
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> before, after;  // extensions before and after the image
        std::vector<uint8_t> alpha;                         // empty: no alpha
    } cases[] = {
        {"no control", {}, {}, {}},
        {"index 2", {control(1, 2)}, {}, {255, 255, 0, 255}},
        {"flag clear", {control(0, 2)}, {}, {}},
        {"the last control holds", {control(1, 1), control(1, 3)}, {}, {255, 255, 255, 0}},
        {"index beyond the map", {control(1, 9)}, {}, {}},
        {"a control after the image", {}, {control(1, 1)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GifFile f(3, 1, 0, 0, "GIF89a");
        for (const auto& e : c.before) f.bytes.insert(f.bytes.end(), e.begin(), e.end());
        f.Frame(0, 3, 1, 2, LiteralStream({0, 1, 2}));
        for (const auto& e : c.after) f.bytes.insert(f.bytes.end(), e.begin(), e.end());
        f.End();
        const std::string path = f.Save(dir, "t.gif");
        // Uses the library's calls directly, in the order init, header, map with alpha, terminate,
        // because the test looks at the header's alpha kind and at the alpha bytes themselves.
        IffFileRef ref{path.c_str(), nullptr};
        IffCB* cb = nullptr;
        int16_t found = 0;
        ASSERT_EQ(Hex(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_GIF, 0, &found)), Hex(0));
        IffHeader h;
        ASSERT_EQ(Hex(IffReadHeader(cb, &h)), Hex(0));
        EXPECT_EQ(h.alpha, c.alpha.empty() ? IFF_ALPHA_NONE : IFF_ALPHA_IN_MAP);
        uint8_t map[3 * 4];
        // The value 77 marks the buffer as untouched. Where a case expects no alpha, four times 77
        // must still be there, so filling the entries with 255 would count as a failure too.
        std::vector<uint8_t> alpha(4, 77);
        ASSERT_EQ(Hex(IffRdCmAlpha(cb, map, alpha.data())), Hex(0));
        EXPECT_EQ(alpha, c.alpha.empty() ? std::vector<uint8_t>(4, 77) : c.alpha);
        IffTerm(&cb);
    }
}

// The corpus's GIFs with a transparent index, and one ImageMagick writes:
// kept as alpha in PNG, colour and alpha as ImageMagick and GraphicsMagick
// decode the first image, and laid over --background as they flatten it.
TEST(GifInterop, TransparentFilesKeepTheirAlpha) {
    for (const char* t : {"convert", "gm"}) REQUIRE_TOOL(t);
    testutil::TempDir tmp;
    const std::string corpus = testutil::TestImagesDir() + "/gif";
    const std::string made = tmp.file("made.gif");
    const Image picture = interop::PaletteNoise(37, 19, 3, 12);
    ASSERT_TRUE(interop::WritePpm(picture, tmp.file("in.ppm")));
    char first[16];
    // The first pixel's colour becomes the transparent one, so the made file has at least one
    // transparent pixel. The command puts it in quotes because the shell could take a word
    // beginning with # for a comment.
    std::snprintf(first, sizeof(first), "#%02X%02X%02X", picture.rgb[0], picture.rgb[1], picture.rgb[2]);
    ASSERT_EQ(interop::RunPeer(std::string("convert %i -transparent '") + first + "' %o", tmp.file("in.ppm"), made), 0);
    const std::string morphast = std::string(MORPH_BIN_DIR) + "/morphast";
    auto raw = [&](const std::string& decode, const std::string& file) {
        const std::string out = tmp.file("peer.raw");
        // The same output name serves each call. Removing the old file first keeps a failed peer
        // from being judged by the bytes of the one before it.
        std::filesystem::remove(out);
        EXPECT_EQ(interop::RunPeer(decode, file, out), 0) << decode;
        return testutil::ReadFile(out);
    };
    for (const std::string& file : {corpus + "/gif_oiio_logo_with_alpha.gif", corpus + "/gif_transparent_rgb.gif", made}) {
        SCOPED_TRACE(file);
        const std::string png = tmp.file("kept.png"), flat = tmp.file("flat.ppm");
        ASSERT_EQ(testutil::Run(testutil::Quote(morphast) + " --quiet --convert " + testutil::Quote(file) + " " +
                                testutil::Quote(png) + " --colours rgba"),
                  0);
        // Our side goes through morphast to PNG, and ImageMagick unpacks that PNG into four bytes
        // per pixel, so both sides are compared in the same raw form.
        const auto got = raw("convert %i -depth 8 rgba:%o", png);
        for (const char* peer : {"convert %i'[0]' -depth 8 rgba:%o", "gm convert %i'[0]' -depth 8 rgba:%o"}) {
            const auto want = raw(peer, file);
            // Equal sizes are a precondition for the loop below, which uses the offsets of want to
            // index got.
            ASSERT_EQ(want.size(), got.size()) << peer;
            size_t transparent = 0;
            for (size_t i = 0; i < want.size(); i += 4) {
                transparent += want[i + 3] == 0;
                // For a fully transparent pixel the comparison starts at byte 3 and covers the
                // alpha alone, because decoders may keep different colours there. For the others
                // it covers all four bytes.
                const size_t from = want[i + 3] == 0 ? 3 : 0;  // no colour shows where nothing does
                ASSERT_TRUE(std::equal(want.begin() + long(i + from), want.begin() + long(i + 4),
                                       got.begin() + long(i + from)))
                    << peer << ": pixel " << i / 4;
            }
            // Without a transparent pixel the file would prove nothing about alpha, so each peer
            // must report at least one.
            EXPECT_GT(transparent, 0u);
        }
        ASSERT_EQ(testutil::Run(testutil::Quote(morphast) + " --quiet --convert " + testutil::Quote(file) + " " +
                                testutil::Quote(flat) + " --colours rgb --background white"),
                  0);
        const auto want = interop::PeerDecode("convert %i'[0]' -background white -flatten ppm:%o", file, tmp.file("im.ppm"));
        const auto ours = interop::ReadPnm(flat);
        ASSERT_TRUE(want && ours);
        EXPECT_EQ(interop::Compare(*want, *ours), "");
    }
}

// ImageMagick's interlaced GIF87a with a comment put between the global map
// and the image, as many writers do: the header must still see the
// interlace flag of the image descriptor.
TEST(GifInterop, ACommentBeforeAnInterlacedImage) {
    for (const char* t : {"convert", "gm", "giftopnm"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    const Image pic = interop::PaletteNoise(128, 128, 5, 64);
    ASSERT_TRUE(interop::WritePpm(pic, dir.file("in.ppm")));
    ASSERT_EQ(interop::RunPeer("convert %i -interlace GIF GIF87:%o", dir.file("in.ppm"), dir.file("plain.gif")), 0);
    auto bytes = testutil::ReadFile(dir.file("plain.gif"));
    ASSERT_EQ(bytes[10] & 0x80, 0x80);
    // The map starts after 13 header bytes and holds 2 << n entries of three bytes, with n in the
    // low bits of the packed field. For n = 5 that is 64 entries, so the image descriptor would
    // begin at 13 + 192 = 205. The comma checked next confirms the position before anything is
    // inserted.
    const size_t afterMap = 13 + 3 * (size_t(2) << (bytes[10] & 7));
    ASSERT_EQ(bytes[afterMap], ',');
    // A comment extension: the label 0xFE, one sub-block with the length 5 and its text, and the
    // zero that ends the chain.
    const std::vector<uint8_t> comment = {'!', 0xFE, 5, 'h', 'e', 'l', 'l', 'o', 0};
    bytes.insert(bytes.begin() + static_cast<long>(afterMap), comment.begin(), comment.end());
    testutil::WriteFile(dir.file("commented.gif"), bytes);
    EXPECT_EQ(interop::Decode(dir.file("commented.gif")).passes, 4);
    EXPECT_EQ(interop::OursMatchesPeers(dir.file("commented.gif"), IFF_TYPE_GIF, {kGiftopnm, kGm, kIm},
                                        dir.path().string(), &pic),
              "");
}

// Files made by giflib's gifbuild from a text description: maps of every
// kind, GIF89a extensions, images smaller than the screen at offsets,
// interlaced or not.
TEST(GifInterop, FilesBuiltByGiflib) {
    for (const char* t : {"gifbuild", "giftopnm", "giftext"}) REQUIRE_TOOL(t);
    const std::string globalMap = "screen map\n\trgb 10 20 30 is a\n\trgb 40 50 60 is b\n"
                                  "\trgb 70 80 90 is c\n\trgb 200 210 220 is d\nend\n";
    const std::string localMap = "image map\n\trgb 255 0 0 is a\n\trgb 0 255 0 is b\n"
                                 "\trgb 0 0 255 is c\n\trgb 255 255 0 is d\nend\n";
    // Draws the image as rows of letters, each naming a map entry. The formula mixes column and
    // row, so that shifted or swapped lines show up: row 0 begins "adcb", while row 1 begins with
    // "d".
    auto raster = [](int w, int h) {
        std::string r;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) r += "abcd"[(x * 7 + y * 3 + (x * y) % 5) % 4];
            r += "\n";
        }
        return r;
    };
    struct Case {
        const char* name;
        std::string screenMap, imageMap, placing, extensions;
        int width, height;
        // Where a case has an image map, the colour expected is that map's entry 3, even with a
        // screen map present: the third case gives both and expects 255, 255, 0 around the image,
        // not 200, 210, 220.
        std::array<uint8_t, 3> background;  // the background index 3 in the map shown
    };
    const std::string gcb = "graphics control\n\tdisposal mode 1\n\tdelay 10\n\ttransparent index 2\nend\n";
    const std::string comment = "comment\nmade by hand\nend\n";
    const Case cases[] = {
        {"global map, whole screen", globalMap, "", "", "", 9, 7, {200, 210, 220}},
        {"local map only, at an offset", "", localMap, "image left 2\nimage top 3\n", "", 5, 3, {255, 255, 0}},
        {"local map over the global one", globalMap, localMap, "image left 1\nimage top 1\n", "", 6, 4, {255, 255, 0}},
        {"interlaced at an odd top", globalMap, "", "image left 0\nimage top 3\nimage interlaced\n", "", 9, 13,
         {200, 210, 220}},
        {"interlaced, cut by the screen", globalMap, localMap, "image left 4\nimage top 2\nimage interlaced\n", "",
         9, 20, {255, 255, 0}},
        {"89a: graphic control and comment", globalMap, "", "image left 1\nimage top 0\n", gcb + comment, 7, 5,
         {200, 210, 220}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::string text = "screen width 9\nscreen height 11\nscreen colors 4\nscreen background 3\n"
                           "pixel aspect byte 0\n" + c.screenMap + "\nimage # 1\n" + c.placing + c.imageMap +
                           "image bits " + std::to_string(c.width) + " by " + std::to_string(c.height) + "\n" +
                           raster(c.width, c.height) + c.extensions;
        testutil::WriteFile(dir.file("in.txt"), std::vector<uint8_t>(text.begin(), text.end()));
        ASSERT_EQ(testutil::Run("gifbuild " + dir.file("in.txt") + " > " + dir.file("b.gif")), 0);
        auto view = ViewWithGiflib(dir.file("b.gif"), dir);
        ASSERT_TRUE(view.has_value());
        // Checks that gifbuild really produced the kinds of map the case asks for, since otherwise
        // the case would test something else under the same name.
        EXPECT_EQ(view->globalMap, !c.screenMap.empty());
        EXPECT_EQ(view->imageMap, !c.imageMap.empty());
        // The background comes from the case and not from the screen map as in SharedCorpus,
        // because some files here have no screen map or have a local one that takes its place.
        auto expected = ScreenWithFrame(dir.file("b.gif"), *view, c.background, dir);
        ASSERT_TRUE(expected.has_value());
        auto d = interop::Decode(dir.file("b.gif"));
        ASSERT_EQ(Hex(d.error), Hex(0));
        EXPECT_EQ(d.foundType, IFF_TYPE_GIF);
        EXPECT_EQ(d.passes, view->interlaced ? 4 : 1);
        EXPECT_EQ(interop::Compare(*expected, d.image), "");
    }
}

// With neither a global nor a local map, giflib's tools say so and see only
// indices; we show them with a default map: black, white, then greys.
TEST(GifRead, NoMapAtAllGivesTheDefaultMap) {
    for (const char* t : {"gifbuild", "giftext"}) REQUIRE_TOOL(t);
    testutil::TempDir dir;
    // Hand-made: 2 bits per pixel, no map flag anywhere.
    GifFile f(4, 2);
    // Clears the flag of the global map but keeps the size bits at 1, and the resize then drops
    // the 12 map bytes the constructor wrote. The size bits still announce four entries, the map
    // size expected from the decoder.
    f.bytes[10] = 0x01;
    f.bytes.resize(13);
    f.Frame(0, 4, 2, 2, LiteralStream({0, 1, 2, 3, 3, 2, 1, 0})).End();
    const std::string path = f.Save(dir, "nomap.gif");
    ASSERT_EQ(testutil::Run("giftext " + path + " > " + dir.file("text.txt")), 0);
    auto text = testutil::ReadFile(dir.file("text.txt"));
    std::string t(text.begin(), text.end());
    EXPECT_NE(t.find("No Global Color Map"), std::string::npos);
    EXPECT_NE(t.find("No Image Color Map"), std::string::npos);
    auto view = ViewWithGiflib(path, dir);
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(view->globalMap);
    auto d = interop::Decode(path);
    ASSERT_EQ(Hex(d.error), Hex(0));
    ASSERT_EQ(d.cmapSize, 4);
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({0, 1, 2, 3}));
    EXPECT_EQ(d.stored[1], std::vector<uint8_t>({3, 2, 1, 0}));
    const uint8_t greys[4] = {0, 255, 85, 170};
    for (uint32_t x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(d.image.at(x, 0)[c], greys[x]) << x;
}

// The expected values show two rules for the aspect byte. For GIF87a the height is 100 * n / 64
// cut to a whole number, against a width of 100: 85 gives 132 and 49 gives 76. For GIF89a the
// width varies instead: 113 gives (113 + 15) / 64 = 2, reported as 200 to 100. A byte of 0 leaves
// 1 to 1, except for a 640 x 480 screen, which is given 1920 by 1920.
TEST(GifRead, HeaderFields) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        GifFile file;
        uint16_t aspectX, aspectY;
    };
    const Case cases[] = {
        {"aspect byte 64", GifFile(2, 1, 0, 64), 100, 100},
        {"aspect byte 85", GifFile(2, 1, 0, 85), 100, 132},
        // GIF89a's byte n is the pixel's width over its height, (n + 15) / 64:
        // 49 is square, 113 twice as wide as tall, 17 twice as tall.
        {"89a aspect byte 49", GifFile(2, 1, 0, 49, "GIF89a"), 100, 100},
        {"89a aspect byte 113", GifFile(2, 1, 0, 113, "GIF89a"), 200, 100},
        {"89a aspect byte 17", GifFile(2, 1, 0, 17, "GIF89a"), 50, 100},
        {"87a aspect byte 49", GifFile(2, 1, 0, 49), 100, 76},
        {"no aspect, 640 x 480", GifFile(640, 480, 0, 0), 1920, 1920},
        {"no aspect, other size", GifFile(2, 1, 0, 0), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const, so the frame goes onto a copy. Its size is read back from the header
        // at offsets 6 and 8, which makes the image fill the screen exactly.
        GifFile f = c.file;
        std::vector<int> px(static_cast<size_t>(Le(f.bytes, 6)) * Le(f.bytes, 8), 1);
        f.Frame(0, Le(f.bytes, 6), Le(f.bytes, 8), 2, LiteralStream(px)).End();
        auto d = interop::Decode(f.Save(dir, "h.gif"), IFF_TYPE_GIF);
        ASSERT_EQ(Hex(d.error), Hex(0));
        EXPECT_EQ(d.aspectX, c.aspectX);
        EXPECT_EQ(d.aspectY, c.aspectY);
        EXPECT_EQ(d.cmapSize, 4);
    }
}

TEST(GifRead, Gif89aIsRecognisedAndOtherSignaturesAreNot) {
    testutil::TempDir dir;
    for (const char* sig : {"GIF89a", "GIF88a", "GIF87b"}) {
        SCOPED_TRACE(sig);
        GifFile f(2, 1, 0, 0, sig);
        f.Frame(0, 2, 1, 2, LiteralStream({1, 2})).End();
        auto d = interop::Decode(f.Save(dir, "n.gif"), IFF_TYPE_GIF);
        EXPECT_EQ(Hex(d.error), Hex(0));
        // A signature that is not recognised is no error here: the call succeeds and reports type
        // 0, and the file's content is left unchecked.
        const bool ours = std::string(sig) == "GIF89a";
        EXPECT_EQ(d.foundType, ours ? IFF_TYPE_GIF : 0);
        if (ours) EXPECT_EQ(d.stored[0], std::vector<uint8_t>({1, 2}));
    }
}

TEST(GifRead, ExtensionsAreSkippedAndTheImageIsPlacedOnTheScreen) {
    testutil::TempDir dir;
    // A 6 x 4 screen, background 3; a 5 x 2 image at left 3 is cut at the
    // right edge, and the lines below it are background.
    GifFile f(6, 4, 3);
    // Two sub-blocks, "abc" and "de", so the reader has to follow the chain to its zero. Skipping
    // just the first block would leave it on the length 2, which is no record mark.
    f.Raw({'!', 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0});
    f.Frame(3, 5, 2, 2, LiteralStream({0, 1, 2, 1, 0, 1, 1, 1, 1, 1})).End();
    auto d = interop::Decode(f.Save(dir, "x.gif"), IFF_TYPE_GIF);
    ASSERT_EQ(Hex(d.error), Hex(0));
    ASSERT_EQ(d.stored.size(), 4u);
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({3, 3, 3, 0, 1, 2}));
    EXPECT_EQ(d.stored[1], std::vector<uint8_t>({3, 3, 3, 1, 1, 1}));
    EXPECT_EQ(d.stored[2], std::vector<uint8_t>(6, 3));
    EXPECT_EQ(d.stored[3], std::vector<uint8_t>(6, 3));
}

TEST(GifRead, AFullTableDefinesNothingUntilTheNextClear) {
    testutil::TempDir dir;
    CodeWriter w(2);
    w.Code(4);
    std::vector<uint8_t> expected;
    // 1 + 4090 codes fill entries 6 to 4095.
    for (int i = 0; i < 4091; ++i) {
        w.Code(i % 4);
        expected.push_back(static_cast<uint8_t>(i % 4));
    }
    // Further codes are 12 bits wide and define nothing: entry 6 is still "0 1".
    for (int c : {0, 1, 2, 3, 6, 4095}) w.Code(c);
    for (int v : {0, 1, 2, 3, 0, 1}) expected.push_back(static_cast<uint8_t>(v));
    // Entry 4095 came from the last two filling codes: "1 2".
    expected.push_back(4089 % 4);
    expected.push_back(4090 % 4);
    w.Code(5);
    // The width is taken from the expected pixels: 4091 filling codes, four literals and two
    // strings of two pixels make 4099, which fits the 16-bit field.
    GifFile f(static_cast<uint16_t>(expected.size()), 1);
    f.Frame(0, static_cast<uint16_t>(expected.size()), 1, 2, w.Blocks()).End();
    auto d = interop::Decode(f.Save(dir, "full.gif"), IFF_TYPE_GIF);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], expected);
}

TEST(GifRead, BrokenFiles) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CmnErr error;
    };
    auto stream = [](std::initializer_list<int> codes) {
        CodeWriter w(2);
        for (int c : codes) w.Code(c);
        return w.Blocks();
    };
    // Wraps code blocks in a one-line image. The declared width and code size are separate
    // parameters, so a case can contradict its own stream.
    auto image = [](std::vector<uint8_t> blocks, uint16_t width = 4, uint8_t minCodeSize = 2) {
        GifFile f(width, 1);
        f.Frame(0, width, 1, minCodeSize, blocks).End();
        return f.bytes;
    };
    std::vector<uint8_t> cut = image(LiteralStream({1, 2, 3, 0}));
    // The six codes take 20 bits, so the stream is a length of 3, three data bytes and a zero,
    // followed by the terminator. Removing five of these six bytes leaves just the length, which
    // promises data the file does not have.
    cut.resize(cut.size() - 5);
    // With a minimum code size of 2, 4 is the clear code, 5 the end code and 6 the first free
    // entry. After 4 and 1 a code 6 would be allowed, as the entry about to be defined, while 7
    // lies beyond it. Right after a clear there is no earlier string, so even 6 is wrong.
    const Case cases[] = {
        {"a code beyond the next entry", image(stream({4, 1, 7, 5})), 0x0608007Cu},
        {"the entry about to be defined, right after a clear", image(stream({4, 6, 5})), 0x0608007Cu},
        {"the end code before the last pixel", image(stream({4, 1, 2, 5})), 0x0608007Cu},
        {"data blocks that end before the image", image(stream({4, 1, 2}), 8), 0x0608007Cu},
        {"minimum code size 12", image(stream({4, 1}), 4, 12), 0x0608007Bu},
        {"an unknown record", GifFile(4, 1).Raw({'x'}).bytes, 0x0608007Au},
        {"the terminator before any image", GifFile(4, 1).End().bytes, 0x0608007Bu},
        {"a file cut inside the image data", cut, 0x0808000Au},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        testutil::WriteFile(dir.file("b.gif"), c.bytes);
        auto d = interop::Decode(dir.file("b.gif"), IFF_TYPE_GIF);
        EXPECT_EQ(Hex(d.error), Hex(c.error));
    }
}

// Writes through the library with an explicit header; returns the first error.
CmnErr WriteRaw(const std::string& path, uint32_t width, uint16_t aspectX, uint16_t aspectY, int16_t hasCmap,
                uint16_t size, int16_t compression, const std::vector<std::vector<uint8_t>>& lines,
                std::vector<uint32_t> order = {}) {
    QuietErrors quiet;
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    int16_t comp[3] = {compression, 1, 0};
    std::vector<uint8_t> cmap(3 * 256);
    for (size_t i = 0; i < cmap.size(); ++i) cmap[i] = static_cast<uint8_t>(i);
    // Closes the control block on an early exit. The result of IffTerm is dropped so that the
    // error which stopped the writing is the one returned.
    auto fail = [&](CmnErr e) {
        IffTerm(&cb);
        return CmnUnreported(e);
    };
    // An empty list still declares a height of 1 but sends no line. The refusal cases rely on
    // this, as their error has to come from a call other than IffWtSc.
    const uint32_t height = static_cast<uint32_t>(lines.empty() ? 1 : lines.size());
    if (CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, IFF_TYPE_GIF, 0, &found)) return fail(e);
    if (CmnErr e = IffWtHd(cb, width, height, aspectX, aspectY, hasCmap, 0, size, 8, comp, 0, 0, nullptr)) return fail(e);
    if (CmnErr e = IffWtCm(cb, cmap.data())) return fail(e);
    // Without an explicit order the lines go out from top to bottom. Each line must hold at least
    // width bytes, since just its address is passed on.
    if (order.empty())
        for (uint32_t y = 0; y < lines.size(); ++y) order.push_back(y);
    for (uint32_t y : order)
        if (CmnErr e = IffWtSc(cb, y, lines[y].data())) return fail(e);
    return CmnUnreported(IffTerm(&cb));
}

TEST(GifWrite, LayoutAspectAndMasking) {
    testutil::TempDir dir;
    std::string path = dir.file("w.gif");
    // The map has two entries, but the line also holds 5 and 6, to show what becomes of values
    // that are too large.
    std::vector<uint8_t> line = {0, 1, 5, 6};
    const std::vector<uint8_t> before = line;
    ASSERT_EQ(Hex(WriteRaw(path, 4, 3, 4, 1, 2, IFF_COMP_LZW, {line})), Hex(0));
    EXPECT_EQ(line, before);  // the caller's line is left as it was
    auto f = testutil::ReadFile(path);
    // Makes sure the fixed offsets read below exist. With a two-entry map the image descriptor
    // starts at 13 + 6 = 19 and the minimum code size stands at 29.
    ASSERT_GE(f.size(), 32u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF87a");
    EXPECT_EQ(f[10], 0xF0);  // global map, colour resolution 8, 1 bit per pixel
    EXPECT_EQ(f[11], 0);
    // An aspect of 3 to 4 is stored as 64 * 4 / 3, cut to 85. The 1 to 1 file at the end of the
    // test gives 64 by the same rule.
    EXPECT_EQ(f[12], 85);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 19, f.begin() + 29),
              std::vector<uint8_t>({',', 0, 0, 0, 0, 4, 0, 1, 0, 0}));
    // One bit per pixel would suggest a code size of 1, but 2 is the smallest that GIF allows.
    // This is why the mask below keeps two bits: 5 becomes 1 and 6 becomes 2, not 0.
    EXPECT_EQ(f[29], 2);  // minimum code size
    EXPECT_EQ(f.back(), ';');
    auto d = interop::Decode(path, IFF_TYPE_GIF);
    ASSERT_EQ(Hex(d.error), Hex(0));
    EXPECT_EQ(d.stored[0], std::vector<uint8_t>({0, 1, 1, 2}));  // masked to 2 bits

    ASSERT_EQ(Hex(WriteRaw(path, 4, 1, 1, 1, 2, IFF_COMP_LZW, {line})), Hex(0));
    EXPECT_EQ(testutil::ReadFile(path)[12], 64);
}

// Walks our code stream as a decoder would and notes the next free code
// whenever a clear code comes.
std::vector<int> ClearPoints(const std::vector<uint8_t>& file, size_t dataStart, int minCodeSize) {
    std::vector<uint8_t> data;
    for (size_t i = dataStart; i < file.size() && file[i] != 0; i += file[i] + 1)
        data.insert(data.end(), file.begin() + static_cast<long>(i + 1), file.begin() + static_cast<long>(i + 1 + file[i]));
    const int clear = 1 << minCodeSize;
    int width = minCodeSize + 1, next = clear + 2;
    bool first = true;
    std::vector<int> points;
    uint64_t acc = 0;
    int bits = 0;
    size_t pos = 0;
    for (;;) {
        while (bits < width && pos < data.size()) {
            acc |= static_cast<uint64_t>(data[pos++]) << bits;
            bits += 8;
        }
        if (bits < width) break;
        int code = static_cast<int>(acc & ((1u << width) - 1));
        acc >>= width;
        bits -= width;
        if (code == clear) {
            // The counter is noted before it is reset. A clear at the very start therefore yields
            // clear + 2, and a later one tells how far the table had grown.
            points.push_back(next);
            width = minCodeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (code == clear + 1) break;
        if (!first && next < 4096) {
            ++next;
            if (next >= (1 << width) && width < 12) ++width;
        }
        first = false;
    }
    return points;
}

TEST(GifWrite, TheEncoderClearsAt4095) {
    testutil::TempDir dir;
    std::string path = dir.file("c.gif");
    Image noise = interop::PaletteNoise(400, 300, 21, 256);
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Indexed;
    o.compression = IFF_COMP_LZW;
    o.cmapSize = 256;
    ASSERT_EQ(Hex(interop::Encode(noise, path, IFF_TYPE_GIF, o)), Hex(0));
    // The offset adds up the header of 13 bytes, the map of 256 * 3 = 768, the image descriptor of
    // 10 and the code size byte, which leads to the first sub-block.
    auto points = ClearPoints(testutil::ReadFile(path), 13 + 768 + 10 + 1, 8);
    // At least three clears are needed for the loop below to see two that a filling table brought
    // about, since the first one merely opens the stream.
    ASSERT_GE(points.size(), 3u);
    EXPECT_EQ(points[0], 258);  // the image's first code
    for (size_t i = 1; i < points.size(); ++i) EXPECT_EQ(points[i], 4095);
    EXPECT_EQ(interop::Compare(noise, interop::Decode(path, IFF_TYPE_GIF).image), "");
}

// Each case departs from a writable header in one respect and expects its own error code. The
// width of 70000 exceeds the 65535 that GIF's 16-bit size fields can hold.
TEST(GifWrite, Refusals) {
    struct Case {
        const char* name;
        int16_t hasCmap;
        uint16_t size;
        int16_t compression;
        uint32_t width;
        CmnErr error;
    };
    const Case cases[] = {
        {"no colour map", 0, 0, IFF_COMP_LZW, 4, 0x06080007u},
        {"run-length", 1, 16, IFF_COMP_NONE, 4, 0x0608000Fu},
        {"3 entries", 1, 3, IFF_COMP_LZW, 4, 0x06080009u},
        {"512 entries", 1, 512, IFF_COMP_LZW, 4, 0x06080009u},
        {"wider than 16 bits", 1, 16, IFF_COMP_LZW, 70000, 0x060400C1u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        EXPECT_EQ(Hex(WriteRaw(dir.file("r.gif"), c.width, 1, 1, c.hasCmap, c.size, c.compression, {})), Hex(c.error));
    }
    testutil::TempDir dir;
    EXPECT_EQ(Hex(WriteRaw(dir.file("s.gif"), 2, 1, 1, 1, 2, IFF_COMP_LZW, {{0, 1}, {1, 0}}, {1, 0})),
              Hex(0x06080006u));
}

}  // namespace

// The GIF coder against a plain one built on a map: codes least
// significant bit first, the width grown after the code put out at its
// last free code, a clear instead of code 4095, sub-blocks of 255 bytes.
#include <map>
#include "gifcodec.hpp"

namespace {

// Longest-match coding with a map from a string's code and the next pixel to the code of the
// longer string. Pixels are masked to the code size first, so the test can use the same bytes at
// 2, 5 and 8 bits. An empty input still gives a clear and an end code.
std::vector<uint8_t> ReferenceGifLzw(const std::vector<uint8_t>& pixels, unsigned minCodeSize) {
    const unsigned mask = (1u << minCodeSize) - 1, clear = 1u << minCodeSize;
    std::vector<uint8_t> bytes;
    uint64_t acc = 0;
    unsigned bits = 0, width = minCodeSize + 1, next = clear + 2;
    auto put = [&](unsigned code) {
        acc |= uint64_t(code) << bits;
        for (bits += width; bits >= 8; bits -= 8, acc >>= 8) bytes.push_back(uint8_t(acc));
        // The check comes after the code is out and before the caller raises next. At a code size
        // of 2 the third code after a clear meets next = 8, still goes out with 3 bits, and makes
        // the fourth one 4 bits wide. CodeWriter and ClearPoints count the same way from the
        // decoder's side.
        if (next >= (1u << width) && width < 12) ++width;
    };
    std::map<std::pair<unsigned, unsigned>, unsigned> dict;
    put(clear);
    if (!pixels.empty()) {
        unsigned current = pixels[0] & mask;
        for (size_t i = 1; i < pixels.size(); ++i) {
            const unsigned p = pixels[i] & mask;
            auto found = dict.find({current, p});
            if (found != dict.end()) {
                current = found->second;
                continue;
            }
            put(current);
            // The string's code is out in either case, and the question is whether a new entry may
            // follow. At 4095 a clear takes its place, so that entry is not defined. The clear has
            // to be put before the width is reset, because the decoder still reads it with 12
            // bits.
            if (next < 4095) {
                dict[{current, p}] = next++;
            } else {
                put(clear);
                dict.clear();
                next = clear + 2;
                width = minCodeSize + 1;
            }
            // The pixel that broke the match is not coded yet and starts the next string, also
            // across a clear.
            current = p;
        }
        put(current);
    }
    put(clear + 1);
    if (bits) bytes.push_back(uint8_t(acc));
    std::vector<uint8_t> framed;
    for (size_t at = 0; at < bytes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, bytes.size() - at);
        framed.push_back(uint8_t(n));
        framed.insert(framed.end(), bytes.begin() + at, bytes.begin() + at + n);
    }
    framed.push_back(0);
    return framed;
}

}  // namespace

TEST(GifCoder, CodesEqualAPlainCoderInAnyPieces) {
    // No pixel pair twice: every pixel after the first misses, so at eight
    // bits the table fills at a known pixel and the clear can come last.
    std::vector<uint8_t> distinctPairs;
    // Writes a, a + 1, a, a + 2 and so on up to 255 for each a. A neighbouring pair thus occurs
    // once in either direction, giving 65280 pixels, far more than the cases take.
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned x = a + 1; x < 256; ++x) distinctPairs.insert(distinctPairs.end(), {uint8_t(a), uint8_t(x)});
    auto firstPixels = [&](size_t n) { return std::vector<uint8_t>(distinctPairs.begin(), distinctPairs.begin() + n); };
    std::vector<uint8_t> gradient(70000);
    for (size_t i = 0; i < gradient.size(); ++i) gradient[i] = uint8_t(i / 300 + i % 3);
    // The last three sizes surround the first clear at eight bits. From 258 to 4094 there are 3837
    // entries, one per code, so the 3838th code brings the clear. That code goes out when pixel
    // 3839 arrives, so 3838 pixels end without a clear and 3839 end right on it. At 2 and 5 bits
    // the masked pixels repeat, and these lengths have no special meaning.
    const struct {
        const char* name;
        std::vector<uint8_t> pixels;
    } cases[] = {
        {"empty", {}},
        {"one pixel", {201}},
        {"noise over many clears", interop::Noise(300, 200, 7).rgb},
        {"one long run", std::vector<uint8_t>(100000, 3)},
        {"slow gradient", gradient},
        {"ends a pixel before the clear", firstPixels(3838)},
        {"ends on the clear", firstPixels(3839)},
        {"ends a pixel after the clear", firstPixels(3840)},
    };
    // One coder serves all cases, sizes and piece lengths, so Start also has to wipe whatever the
    // stream before it left behind.
    GifLzwEncoder coder;
    ASSERT_TRUE(coder.Allocate());
    for (const auto& c : cases) {
        for (unsigned minCodeSize : {2u, 5u, 8u}) {
            const std::vector<uint8_t> want = ReferenceGifLzw(c.pixels, minCodeSize);
            // Whole, and in pieces whose ends fall anywhere in a step of four.
            for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(1001)}) {
                std::vector<uint8_t> got;
                coder.SetSink(&got);
                ASSERT_EQ(coder.Start(nullptr, uint8_t(minCodeSize)), 0u);
                // A piece of 0 stands for the whole input in one call. The reference result stays
                // the same for all piece lengths, so the output must not depend on where the calls
                // to Put divide the pixels.
                const size_t step = piece ? piece : std::max<size_t>(c.pixels.size(), 1);
                for (size_t at = 0; at < c.pixels.size(); at += step)
                    ASSERT_EQ(coder.Put(c.pixels.data() + at, std::min(step, c.pixels.size() - at)), 0u);
                ASSERT_EQ(coder.Finish(), 0u);
                // The sink points to a vector local to this round, so it is taken away before that
                // vector goes out of scope.
                coder.SetSink(nullptr);
                EXPECT_EQ(got, want) << c.name << ", " << minCodeSize << " bits, pieces of " << piece;
            }
        }
    }
}
