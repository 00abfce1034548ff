// The conversion matrix: every readable input kind to every output type and
// every colour choice the type allows, with and without diffusion, crop and
// resize, read back through the library (and for a few cases by peers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "convfixture.hpp"

namespace {

using convfix::Image;
using interop::WriteOptions;

// Selects the recipe in BuildInput. The last four kinds are built by convfix helpers, the others
// by the library's own encoder with suitable options.
enum class Kind { Rgb, Grey, Grey4, Grey1, Idx, Idx4BitMap, TgaBottomUp, GifInterlaced, CaedsText, CaedsBinary };

struct InputKind {
    const char* name;
    int16_t type;
    Kind kind;
    // Also decides the picture size: an entry count of 2 makes TwoColours choose the larger one.
    int colours;  // Idx: map entries
};

// The order matters: a row's position sets its noise seed and file name, and in RunCase whether
// its resized case enlarges or shrinks. A row inserted in the middle changes these for the rows
// after it.
const InputKind kInputs[] = {
    {"qvm rgb", IFF_TYPE_QVM, Kind::Rgb, 0},
    {"qvm 2", IFF_TYPE_QVM, Kind::Idx, 2},
    {"qvm 16", IFF_TYPE_QVM, Kind::Idx, 16},
    {"qvm 16 4-bit map", IFF_TYPE_QVM, Kind::Idx4BitMap, 16},
    {"targa rgb", IFF_TYPE_TARGA, Kind::Rgb, 0},
    {"targa grey", IFF_TYPE_TARGA, Kind::Grey, 0},
    {"targa 256", IFF_TYPE_TARGA, Kind::Idx, 256},
    {"targa bottom-up rle", IFF_TYPE_TARGA, Kind::TgaBottomUp, 0},
    {"tiff rgb", IFF_TYPE_TIFF, Kind::Rgb, 0},
    {"tiff grey", IFF_TYPE_TIFF, Kind::Grey, 0},
    {"tiff grey 4-bit", IFF_TYPE_TIFF, Kind::Grey4, 0},
    {"tiff bilevel", IFF_TYPE_TIFF, Kind::Grey1, 0},
    {"tiff 2", IFF_TYPE_TIFF, Kind::Idx, 2},
    {"tiff 16", IFF_TYPE_TIFF, Kind::Idx, 16},
    {"pcx 2", IFF_TYPE_PCX, Kind::Idx, 2},
    {"pcx 16", IFF_TYPE_PCX, Kind::Idx, 16},
    {"pcx 256", IFF_TYPE_PCX, Kind::Idx, 256},
    {"gif 2", IFF_TYPE_GIF, Kind::Idx, 2},
    {"gif 16", IFF_TYPE_GIF, Kind::Idx, 16},
    {"gif 256", IFF_TYPE_GIF, Kind::Idx, 256},
    {"gif interlaced", IFF_TYPE_GIF, Kind::GifInterlaced, 256},
    {"sgi rgb", IFF_TYPE_SGI, Kind::Rgb, 0},
    {"sgi grey", IFF_TYPE_SGI, Kind::Grey, 0},
    {"xwd rgb", IFF_TYPE_XWD, Kind::Rgb, 0},
    {"xwd 2", IFF_TYPE_XWD, Kind::Idx, 2},
    {"xwd 16", IFF_TYPE_XWD, Kind::Idx, 16},
    {"xwd 256", IFF_TYPE_XWD, Kind::Idx, 256},
    {"sun rgb", IFF_TYPE_SUN, Kind::Rgb, 0},
    {"sun 2", IFF_TYPE_SUN, Kind::Idx, 2},
    {"sun 256", IFF_TYPE_SUN, Kind::Idx, 256},
    {"starbase rgb", IFF_TYPE_STARBASE, Kind::Rgb, 0},
    {"starbase 2", IFF_TYPE_STARBASE, Kind::Idx, 2},
    {"starbase 16", IFF_TYPE_STARBASE, Kind::Idx, 16},
    {"starbase 256", IFF_TYPE_STARBASE, Kind::Idx, 256},
    {"catia rgb", IFF_TYPE_CATIA, Kind::Rgb, 0},
    {"catia 2", IFF_TYPE_CATIA, Kind::Idx, 2},
    {"catia 16", IFF_TYPE_CATIA, Kind::Idx, 16},
    {"catia 256", IFF_TYPE_CATIA, Kind::Idx, 256},
    {"caeds text", IFF_TYPE_CAEDS1, Kind::CaedsText, 0},
    {"caeds binary", IFF_TYPE_CAEDS2, Kind::CaedsBinary, 0},
};

constexpr uint32_t kW = 23, kH = 13;
// Two-colour files are small: these sizes keep them longer than a PCX header.
constexpr uint32_t kW2 = 40, kH2 = 30;

// The bilevel TIFF has 0 in colours, as it has no map, so it must be recognised by its kind.
bool TwoColours(const InputKind& k) { return k.colours == 2 || k.kind == Kind::Grey1; }


// Writes the fixture; an empty string when the writer refused.
std::string BuildInput(const InputKind& k, const std::string& path, uint32_t seed) {
    // Uncompressed at one bit a pixel, 40 by 30 takes 5 x 30 = 150 bytes, above the 128 of a PCX
    // header; 23 by 13 would give just 3 x 13 = 39.
    const uint32_t w = TwoColours(k) ? kW2 : kW, h = TwoColours(k) ? kH2 : kH;
    WriteOptions o;
    if (k.type == IFF_TYPE_PCX) o.compression = IFF_COMP_RLE;
    if (k.type == IFF_TYPE_GIF) o.compression = IFF_COMP_LZW;
    Image img;
    switch (k.kind) {
        case Kind::Rgb: img = interop::Noise(w, h, seed); break;
        case Kind::Grey: img = interop::GreyRamp(w, h, 256); o.colour = WriteOptions::Colour::Grey; break;
        case Kind::Grey4:
            img = interop::GreyRamp(w, h, 16);
            o.colour = WriteOptions::Colour::Grey;
            o.bits = 4;
            break;
        case Kind::Grey1:
            img = convfix::TwoColourNoise(w, h, seed);
            o.colour = WriteOptions::Colour::Grey;
            o.bits = 1;
            break;
        case Kind::Idx:
        case Kind::Idx4BitMap:
            // A map of 256 entries is paired with a request for 200 colours, so the map size and
            // the number of colours differ; the 16-entry case asks for 16.
            img = k.colours == 2 ? convfix::TwoColourNoise(w, h, seed) : interop::Palette(w, h, k.colours == 256 ? 200 : k.colours);
            o.colour = WriteOptions::Colour::Indexed;
            o.cmapSize = static_cast<uint16_t>(k.colours);
            if (k.kind == Kind::Idx4BitMap) o.bits = 4;
            break;
        case Kind::TgaBottomUp:
            // The helper returns bytes and no error code, so a malformed file shows up later, when
            // ReadWorking decodes it.
            testutil::WriteFile(path, convfix::TgaRleBottomUp(interop::Noise(w, h, seed)));
            return path;
        case Kind::GifInterlaced:
            // A failure is turned into the empty path, the same sign of refusal as at the end of
            // the function.
            return convfix::WriteInterlacedGif(interop::Palette(w, h, 200), path) ? path : "";
        case Kind::CaedsText: testutil::WriteFile(path, convfix::CaedsText(interop::Noise(w, h, seed))); return path;
        case Kind::CaedsBinary:
            testutil::WriteFile(path, convfix::CaedsBinary(interop::Noise(w, h, seed)));
            return path;
    }
    return interop::Encode(img, path, k.type, o) == 0 ? path : "";
}

struct Fixture {
    // Points into kInputs, which lasts as long as the program, so copying a Fixture is fine.
    const InputKind* kind;
    std::string path;
    // What the library reads back from path, and the source that outputs are judged against. It
    // stays default-made when path is empty.
    convfix::Working working;
};

// Built once: every test below reads them.
const std::vector<Fixture>& Fixtures() {
    // Static, so the files outlive the first call. It is declared before the vector because the
    // initialiser below already writes into it.
    static testutil::TempDir dir;
    static std::vector<Fixture> all = [] {
        std::vector<Fixture> v;
        // Serves as noise seed and as file number, so inputs differ in content and do not
        // overwrite each other.
        uint32_t seed = 1;
        for (const InputKind& k : kInputs) {
            std::string path = BuildInput(k, dir.file("in" + std::to_string(seed) + ".img"), seed);
            v.push_back({&k, path, path.empty() ? convfix::Working{} : convfix::ReadWorking(path)});
            ++seed;
        }
        return v;
    }();
    // The vector is not changed after it is built, so cases can keep pointers to its elements and
    // work out their index from them.
    return all;
}

TEST(ConversionMatrix, FixturesAreTheKindsTheyClaim) {
    for (const Fixture& f : Fixtures()) {
        SCOPED_TRACE(f.kind->name);
        ASSERT_FALSE(f.path.empty()) << "the writer refused the fixture";
        // A file shorter than a PCX header stops the probing at the PCX
        // driver, so the converter could not open it.
        if (f.kind->type > IFF_TYPE_PCX) {
            EXPECT_GE(testutil::ReadFile(f.path).size(), 128u);
        }
        ASSERT_EQ(f.working.error, 0u);
        const bool two = TwoColours(*f.kind);
        EXPECT_EQ(f.working.image.width, two ? kW2 : kW);
        EXPECT_EQ(f.working.image.height, two ? kH2 : kH);
        const Kind k = f.kind->kind;
        // Grey TIFF and SGI inputs must come back without a map: CheckPixels treats a source as
        // grey or as mapped on the strength of this flag.
        EXPECT_EQ(f.working.indexed, k == Kind::Idx || k == Kind::Idx4BitMap || k == Kind::GifInterlaced ||
                                         (k == Kind::Grey && f.kind->type == IFF_TYPE_XWD));
        if (k == Kind::TgaBottomUp) {
            EXPECT_EQ(f.working.orientation, 2);
        }
        if (k == Kind::GifInterlaced) {
            // An interlaced GIF stores its rows in four passes, so this shows that the file really
            // is interlaced and not merely readable.
            EXPECT_EQ(f.working.passes, 4);
        }
    }
}

// ---- expectations ----

struct Geometry {
    const char* name;
    bool crop;
    bool resize;
};
// Resizing is paired with cropping, so the scaled runs also check that the scaler starts from the
// cropped area and not from the whole picture.
const Geometry kGeometries[] = {{"whole", false, false}, {"crop", true, false}, {"crop+resize", true, true}};

// The rectangle must fit the smaller fixture: 3 + 16 = 19 of 23 columns, 2 + 9 = 11 of 13 rows.
// Offsets and sizes differ between the axes, so swapping x and y would show.
constexpr uint16_t kCropX = 3, kCropY = 2, kCropW = 16, kCropH = 9;

// The per-channel range of the source pixels near the one an output pixel
// stands for: every scaled pixel is a blend (or a copy) of those.
struct Box {
    // Both ends are inclusive.
    uint8_t lo[3], hi[3];
    // Largest distance of a component from the range.
    int Distance(const uint8_t* p) const {
        int d = 0;
        // At most one of the two differences is positive. With a range of 10 to 20, a value of 25
        // gives 5 and one of 15 gives 0, since d starts at 0.
        for (int c = 0; c < 3; ++c) d = std::max({d, int(lo[c]) - int(p[c]), int(p[c]) - int(hi[c])});
        return d;
    }
    // Euclidean distances of a colour to the nearest and to the farthest
    // point of the box.
    double Near(const uint8_t* p) const {
        double sum = 0;
        for (int c = 0; c < 3; ++c) {
            // A component inside its range adds nothing, so a colour within the box is at distance
            // 0.
            const int d = std::max({0, int(lo[c]) - int(p[c]), int(p[c]) - int(hi[c])});
            sum += d * d;
        }
        return std::sqrt(sum);
    }
    double Far(const uint8_t* p) const {
        double sum = 0;
        for (int c = 0; c < 3; ++c) {
            // The farthest point is a corner, so each channel takes its more distant end: for 12
            // in a range of 10 to 20 that is 8, not 2.
            const int d = std::max(std::abs(int(lo[c]) - int(p[c])), std::abs(int(p[c]) - int(hi[c])));
            sum += d * d;
        }
        return std::sqrt(sum);
    }
    // Lowest component of any channel in the box. Together with MaxChannel it gives the range in
    // which a grey made from these pixels must lie.
    uint8_t MinChannel() const { return std::min({lo[0], lo[1], lo[2]}); }
    uint8_t MaxChannel() const { return std::max({hi[0], hi[1], hi[2]}); }
};

Box Neighbourhood(const Image& src, uint32_t x, uint32_t y, uint32_t outW, uint32_t outH, bool resized) {
    // Starts inside out, so the first pixel visited sets both ends. The ranges below hold at least
    // one pixel, so the box does not stay in this state.
    Box b{{255, 255, 255}, {0, 0, 0}};
    auto range = [&](uint32_t o, uint32_t outN, uint32_t srcN, uint32_t& first, uint32_t& last) {
        if (!resized) {
            // Without scaling an output pixel stands for the source pixel at the same place, which
            // requires both pictures to have the same size.
            first = last = o;
            return;
        }
        // Maps pixel centres, not corners. For 16 source pixels enlarged to 32, output 10 lands at
        // 10.5 x 16 / 32 - 0.5 = 4.75, and the range becomes 3 to 6.
        const double centre = (o + 0.5) * srcN / outN - 0.5;
        // One pixel is added on each side for the reach of the blend. The clamp to 0 must come
        // before the cast: output 0 of the same example gives -2, which an unsigned type cannot
        // hold.
        first = static_cast<uint32_t>(std::max(0.0, std::floor(centre) - 1));
        last = static_cast<uint32_t>(std::min<double>(srcN - 1, std::ceil(centre) + 1));
    };
    uint32_t x0, x1, y0, y1;
    range(x, outW, src.width, x0, x1);
    range(y, outH, src.height, y0, y1);
    for (uint32_t yy = y0; yy <= y1; ++yy)
        for (uint32_t xx = x0; xx <= x1; ++xx)
            for (int c = 0; c < 3; ++c) {
                b.lo[c] = std::min(b.lo[c], src.at(xx, yy)[c]);
                b.hi[c] = std::max(b.hi[c], src.at(xx, yy)[c]);
            }
    return b;
}

// Grey levels are judged against the range of the pixel's components: any
// sensible grey of a colour lies within it, up to half a level step.
int GreyTolerance(int32_t levels) { return levels == 2 ? 136 : levels == 16 ? 17 : 4; }
// The palette takes the first entry within its acceptance distance, not
// always the nearest one.
constexpr int kColourSlack = 48;

struct Case {
    // Points into the vector of Fixtures(); RunCase subtracts its start to get the index.
    const Fixture* fixture;
    // An index into the output types, as OutType takes it, and not an IFF_TYPE value like the type
    // of an InputKind.
    int16_t type;
    // An index into SetColourChoices, to be checked with SetChoiceAllowed for the type first.
    int16_t choice;
    bool diffusion;
    const Geometry* geometry;
    std::string Name() const {
        return std::string(fixture->kind->name) + " -> " + OutType(type).writer->label + " / " +
               SetColourChoices[choice].label + (diffusion ? " / diffusion" : "") + " / " + geometry->name;
    }
};

// Expects src already cropped like the output. Lossless cases at original size must match exactly;
// the others are held to a bound per pixel or, when diffused, to the average of each channel.
void CheckPixels(const Case& c, const Settings& s, const Image& src, const Image& got) {
    const convfix::Working& in = c.fixture->working;
    const bool resized = c.geometry->resize;
    const bool trueColour = s.outColours == 16777216;
    const int32_t n = s.outColours;
    std::set<uint32_t> used;
    // Key packs a pixel into one number with red on top, so the set counts distinct colours and
    // can be unpacked again below.
    for (size_t i = 0; i < got.rgb.size(); i += 3) used.insert(convfix::Key(&got.rgb[i]));
    if (!trueColour) {
        EXPECT_LE(used.size(), static_cast<size_t>(n));
    }
    if (s.outGrey) {
        for (size_t i = 0; i < got.rgb.size(); i += 3)
            ASSERT_TRUE(got.rgb[i] == got.rgb[i + 1] && got.rgb[i] == got.rgb[i + 2])
                << "pixel " << i / 3 << " is not grey";
    }
    // What is carried over without loss: RGB, a map that fits, grey kept grey.
    const bool lossless = trueColour || (!s.outGrey && in.indexed && in.mapSize <= n) ||
                          (in.grey && !in.indexed && n == 256);
    // Scaling blends pixels, so a resized lossless case cannot match exactly and goes on to the
    // range check. A 16-entry map written with 256 colours counts as lossless, a 256-entry map
    // written with 16 does not.
    if (lossless && !resized) {
        EXPECT_EQ(interop::Compare(src, got), "");
        return;
    }
    // Holds the colours that occur in the output, not the map stored in the file, so unused map
    // entries cannot tighten the bound.
    std::vector<std::array<uint8_t, 3>> palette;
    for (uint32_t k : used) palette.push_back({uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
    double meanOut[3] = {}, meanLo[3] = {}, meanHi[3] = {};
    // Holds the largest excess over the allowance. It starts at 0, so pixels within their bound
    // leave it untouched.
    int worst = 0;
    std::string worstAt;
    for (uint32_t y = 0; y < got.height; ++y)
        for (uint32_t x = 0; x < got.width; ++x) {
            const uint8_t* p = got.at(x, y);
            const Box box = Neighbourhood(src, x, y, got.width, got.height, resized);
            int error = 0, allowed = 0;
            if (lossless) {
                allowed = 1;  // blends round
                error = box.Distance(p);
            } else if (s.outGrey) {
                const int lo = box.MinChannel(), hi = box.MaxChannel();
                // With a range of 40 to 90, a grey of 100 is off by 10 and one of 60 by 0. One
                // channel is enough because all three were found equal above.
                error = p[0] < lo ? lo - p[0] : p[0] > hi ? p[0] - hi : 0;
                allowed = GreyTolerance(n);
                meanLo[0] += lo;
                meanHi[0] += hi;
            } else {
                // The output colour is at least as near to the true colour
                // as any other colour the output uses, so no farther from
                // the source range than their farthest distance.
                double best = 1e9;
                // Wherever the true colour lies in the box, the palette entry with the smallest
                // Far is within this distance of it.
                for (const auto& e : palette) best = std::min(best, box.Far(e.data()));
                // A nearest-colour choice gives 0 or less here, since Near cannot exceed the
                // distance to the true colour. With Near 60.2 and best 20 the error is 41, still
                // within the slack of 48.
                error = static_cast<int>(std::ceil(box.Near(p) - best));
                allowed = kColourSlack;
                for (int k = 0; k < 3; ++k) {
                    meanLo[k] += box.lo[k];
                    meanHi[k] += box.hi[k];
                }
            }
            for (int k = 0; k < 3; ++k) meanOut[k] += p[k];
            if (error - allowed > worst) {
                worst = error - allowed;
                worstAt = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        }
    // Lossless output leaves no colour error to spread, so it is held to the per-pixel bound even
    // with diffusion on.
    if (lossless || !c.diffusion) {
        EXPECT_EQ(worst, 0) << "worst pixel " << worstAt << " beyond its bound by " << worst;
        return;
    }
    // Diffused: single pixels may stray, the average may not.
    const double count = static_cast<double>(got.width) * got.height;
    // For grey output only entry 0 of meanLo and meanHi was summed, so the loop must stop after
    // one channel.
    const int channels = s.outGrey ? 1 : 3;
    // Fewer colours leave a coarser result, so the average may stray further: 40 levels for two
    // colours, 20 for sixteen, 10 otherwise.
    const double slack = n == 2 ? 40 : n == 16 ? 20 : 10;
    for (int k = 0; k < channels; ++k) {
        const double m = meanOut[k] / count, lo = meanLo[k] / count, hi = meanHi[k] / count;
        EXPECT_GE(m, lo - slack) << "channel " << k;
        EXPECT_LE(m, hi + slack) << "channel " << k;
    }
}

// Peers that read an output type, by type index.
std::vector<interop::Peer> PeersOf(int16_t type, int32_t colours) {
    const interop::Peer gm{"gm", "gm convert %i -depth 8 ppm:%o"};
    // The argument is an index of an output type, while the cases are file types, so it is
    // translated first.
    switch (OutType(type).format->fileType) {
        case IFF_TYPE_GIF: return {{"giftopnm", "giftopnm %i > %o"}, gm};
        case IFF_TYPE_PCX: return {{"pcxtoppm", "pcxtoppm %i > %o"}, gm};
        // Our SGI files are written least significant byte first, which no
        // peer reads.
        case IFF_TYPE_SUN:
            // gm reads 1-bit Sun files as black on white, whatever their map says.
            if (colours == 2) return {{"rasttopnm", "rasttopnm %i > %o"}};
            return {{"rasttopnm", "rasttopnm %i > %o"}, gm};
        case IFF_TYPE_TARGA: return {{"tgatoppm", "tgatoppm %i > %o"}, gm};
        case IFF_TYPE_TIFF:
            // The TIFF driver widens map values by shifting (255 becomes
            // 65280), which gm scales to 254.
            if (colours <= 256) return {{"tifftopnm", "tifftopnm %i > %o 2>/dev/null"}};
            return {{"tifftopnm", "tifftopnm %i > %o 2>/dev/null"}, gm};
        case IFF_TYPE_XWD:
            // xwdtopnm misreads 24-bit files, and 1-bit ones as white on black.
            if (colours == 16777216 || colours == 2) return {gm};
            return {{"xwdtopnm", "xwdtopnm %i > %o 2>/dev/null"}, gm};
        // An empty list makes RunCase leave out the second conversion and the comparison with
        // peers.
        default: return {};
    }
}

// Limits outside tools to whole, undiffused pictures: the RGB TIFF with all colour choices, three
// more inputs with choice 0. The names must match kInputs, or a renamed row would lose its peer
// check without any failure.
bool PeerCase(const Case& c) {
    const std::string name = c.fixture->kind->name;
    if (c.diffusion || c.geometry->crop) return false;
    return name == "tiff rgb" || ((name == "pcx 16" || name == "sgi grey" || name == "tiff bilevel") && c.choice == 0);
}

// The extension output names of a type get.
std::string ExtensionOf(int16_t type) { return OutType(type).format->extensions[0]; }

// Needs work to be empty on entry, since the listing must show the output alone. The file is
// removed again before returning on the normal path.
void RunCase(const Case& c, const std::string& work, const std::string& peerTmp) {
    SCOPED_TRACE(c.Name());
    const Fixture& f = *c.fixture;
    convfix::Job job;
    job.input = f.path;
    job.output = work + "/out" + ExtensionOf(c.type);
    job.type = c.type;
    job.choice = c.choice;
    job.diffusion = c.diffusion;
    if (c.geometry->crop) {
        job.crop = true;
        job.cropX = kCropX;
        job.cropY = kCropY;
        job.cropW = kCropW;
        job.cropH = kCropH;
    }
    // Enlarge some, shrink others.
    if (c.geometry->resize) job.factor = (c.fixture - Fixtures().data()) % 2 ? 0.7f : 1.6f;
    std::string message;
    Settings s = convfix::MakeSettings(job, &message);
    // An empty message means that the settings were accepted; any text is printed by the failed
    // assertion.
    ASSERT_EQ(message, "");
    if (s.outColours == 0) return;  // no choice of the type suits the input: nothing to convert
    if (c.geometry->crop && !c.geometry->resize) {
        ASSERT_EQ(s.outWidth, kCropW);
        ASSERT_EQ(s.outHeight, kCropH);
    }
    convfix::Outcome o = convfix::RunIn(work, BuildOutputRequest(s));
    ASSERT_EQ(o.message, "");
    ASSERT_EQ(o.cancelled, 0);
    // Compares the whole directory, so a temporary file left beside the output fails the case too.
    ASSERT_EQ(convfix::Listing(work), std::vector<std::string>{"out" + ExtensionOf(c.type)});
    interop::Decoded d = interop::Decode(job.output, OutType(c.type).format->fileType);
    // Removed before the results are checked, so a failed check below does not leave a file that
    // would upset the listing of the next case.
    std::filesystem::remove(job.output);
    ASSERT_EQ(d.error, 0u);
    ASSERT_EQ(d.foundType, OutType(c.type).format->fileType);
    ASSERT_EQ(d.height, s.outHeight);
    ASSERT_EQ(d.width, s.outWidth);
    if (s.outColours == 16777216) {
        EXPECT_EQ(d.hasCmap, 0);
    }
    const Image got = convfix::Crop(d.image, 0, 0, s.outWidth, s.outHeight);
    // The same crop is applied to the decoded source, so pixel 0,0 of both pictures stands for the
    // same place.
    const Image src = c.geometry->crop ? convfix::Crop(f.working.image, kCropX, kCropY, kCropW, kCropH) : f.working.image;
    CheckPixels(c, s, src, got);
    if (PeerCase(c) && !PeersOf(c.type, s.outColours).empty()) {
        // The peers read the file as we do.
        o = convfix::RunIn(work, BuildOutputRequest(s));
        ASSERT_EQ(o.message, "");
        for (const auto& p : PeersOf(c.type, s.outColours))
            if (!testutil::HaveTool(p.tool) && testutil::InCi()) ADD_FAILURE() << "required tool missing: " << p.tool;
        std::vector<interop::Peer> present;
        for (const auto& p : PeersOf(c.type, s.outColours))
            if (testutil::HaveTool(p.tool)) present.push_back(p);
        // The peers read the second file but are compared with our decode of the first, so this
        // also relies on both runs giving the same pixels.
        EXPECT_EQ(interop::PeersSee(job.output, d.image, present, peerTmp), "");
        std::filesystem::remove(job.output);
    }
}

void RunMatrix(bool diffusion) {
    testutil::TempDir work, peerTmp;
    for (const Fixture& f : Fixtures()) {
        // ASSERT returns from this helper, so one missing fixture ends the matrix instead of
        // failing again in each of its cases.
        ASSERT_FALSE(f.path.empty()) << f.kind->name;
        for (int16_t type = 0; type < OutTypeCount(); ++type)
            for (int16_t choice = 0; choice < SET_COLOUR_CHOICES; ++choice) {
                // Rules out choices by output type alone. Whether a choice suits the input is
                // known only after MakeSettings, where RunCase returns early.
                if (!SetChoiceAllowed(type, choice)) continue;
                for (const Geometry& g : kGeometries) {
                    // The addresses stay valid because they refer to the lasting fixture vector
                    // and to kGeometries, not to loop copies.
                    Case c{&f, type, choice, diffusion, &g};
                    RunCase(c, work.path().string(), peerTmp.path().string());
                }
            }
    }
}

// Either test can run alone, because the first call of Fixtures() builds the inputs.
TEST(ConversionMatrix, WithoutDiffusion) { RunMatrix(false); }
TEST(ConversionMatrix, WithDiffusion) { RunMatrix(true); }

}  // namespace

namespace {

// The smallest pictures, kept and enlarged, to every output type: nothing
// is read or written past a line.
TEST(ConversionMatrix, TinyPictures) {
    // The input lives in its own directory, so that listing work shows nothing but what the
    // conversion leaves.
    testutil::TempDir dir, work;
    struct Size {
        uint32_t w, h;
    };
    // A single pixel, a single column, a single row and a small square: lines of one pixel and
    // pictures of one line are where a step to a neighbour would leave the buffer.
    for (Size sz : {Size{1, 1}, Size{1, 7}, Size{7, 1}, Size{2, 2}})
        for (bool indexed : {false, true}) {
            const Image pic = interop::Palette(sz.w, sz.h, 16);
            interop::WriteOptions o;
            if (indexed) {
                o.colour = WriteOptions::Colour::Indexed;
                // The map has 16 entries although the largest of these pictures has 7 pixels, so
                // part of it is not used.
                o.cmapSize = 16;
            }
            const std::string in = dir.file("tiny.tif");
            ASSERT_EQ(interop::Encode(pic, in, IFF_TYPE_TIFF, o), 0u);
            for (int16_t type = 0; type < OutTypeCount(); ++type)
                for (float factor : {0.f, 3.f}) {
                    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h) + (indexed ? " indexed" : " rgb") +
                                 " -> " + OutType(type).writer->label + (factor ? " enlarged" : ""));
                    convfix::Job j;
                    j.input = in;
                    j.output = work.file("out.img");
                    j.type = type;
                    // A factor of 0 stands for no resizing: the exact comparison below expects the
                    // original size in that case.
                    j.factor = factor;
                    Settings s = convfix::MakeSettings(j, nullptr);
                    ASSERT_EQ(convfix::RunIn(work.path().string(), BuildOutputRequest(s)).message, "");
                    interop::Decoded d = interop::Decode(j.output, OutType(type).format->fileType);
                    ASSERT_EQ(d.error, 0u);
                    EXPECT_EQ(d.height, s.outHeight);
                    // Only the height is asserted above. Cutting the decode to the expected width
                    // means that a file with wider stored lines would still pass.
                    const Image got = convfix::Crop(d.image, 0, 0, s.outWidth, s.outHeight);
                    // Scaling and conversion to grey change pixels, so the exact comparison is
                    // left to the remaining cases. With seven pixels at most, they have few
                    // colours to keep.
                    if (!factor && !s.outGrey) {
                        EXPECT_EQ(interop::Compare(pic, got), "");
                    }
                    std::filesystem::remove(j.output);
                    // The output itself was just removed, so anything still listed is a leftover
                    // of the conversion and would also disturb the next round.
                    EXPECT_TRUE(convfix::Listing(work.path().string()).empty());
                }
        }
}

}  // namespace
