// The best palette's threads: the palette pass's counting thread and the
// lanes mapping lines without diffusion, over every output type that takes
// a map, colour and chosen grey levels, a transparent entry, lines written
// more than once (enlarging), on all cores and pinned to one, each
// conversion byte for byte what one thread writes; a stop in either pass
// ends the conversion with nothing written. Under a watchdog.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "gifcodec.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "testutil.hpp"
#include "onecore.hpp"
#include "watchdog.hpp"

namespace {

#ifdef MORPH_SANITIZED
constexpr int kRounds = 1;
#else
constexpr int kRounds = 2;
#endif

// A photo-like picture: smooth gradients crossed by stripes and a little
// noise, so that most of the look-up's cells are used; with alpha, a
// quarter of the pixels fully transparent and some half.
void WritePicture(const std::string& path, uint32_t width, uint32_t height, bool alpha) {
    const uint32_t depth = alpha ? 4 : 3;
    std::string head = alpha ? "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                                   "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                             : "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t noise = (x * 2654435761u ^ y * 40503u) >> 27;
            bytes.push_back(static_cast<uint8_t>((x * 255 / width + noise) & 0xFF));
            bytes.push_back(static_cast<uint8_t>((y * 255 / height + ((x / 23) % 2) * 40) & 0xFF));
            bytes.push_back(static_cast<uint8_t>(((x + y) * 3 + noise * 2) & 0xFF));
            if (depth == 4) bytes.push_back(static_cast<uint8_t>((x / 31 + y / 17) % 4 == 0 ? 0 : (x % 5 == 0 ? 128 : 255)));
        }
    testutil::WriteFile(path, bytes);
}

struct Case {
    const char* type;
    uint16_t colours;
    OutGrey grey;
    bool alpha;     // an input with transparent pixels, kept as a transparent entry
    bool enlarged;  // twice the size by the interactive program's scaling: lines written twice
};

OutputRequest Request(const std::string& in, const std::string& out, const Case& c, Settings& s) {
    s.inputName = in;
    s.outputName = out;
    s.outputType = CliTypeFromName(c.type);
    char text[OUT_MESSAGE_SIZE];
    VfyInput(in.c_str(), text, &s.input);
    CmnErrSetSink(nullptr);
    s.inputSelected = 1;
    UpdateOutputSettings(s);
    OutputRequest r = BuildOutputRequest(s);
    r.colours = OutColourForm{c.colours, false, c.grey};
    r.paletteMethod = OUT_PALETTE_BEST;
    r.noDiffusion = true;
    r.keepAlpha = c.alpha;
    if (c.enlarged) {
        r.viewWidth = r.width = 2 * static_cast<int32_t>(s.input.width);
        r.viewHeight = r.height = 2 * static_cast<int32_t>(s.input.height);
    }
    return r;
}

class Quiet : public OutObserver {};

// Stops its conversion once it has seen `after` progress calls.
class StopAfter : public OutObserver {
public:
    explicit StopAfter(int after) : after_(after) {}
    void Progress(int16_t, uint64_t, uint64_t) override { ++calls_; }
    bool StopRequested() override { return calls_ >= after_; }

private:
    int after_;
    int calls_ = 0;
};

std::vector<uint8_t> Convert(OutputRequest r, int16_t threads, const std::string& temp) {
    r.mappingThreads = threads;
    Quiet observer;
    const OutOutcome o = OutConvert(r, temp, observer);
    EXPECT_TRUE(o.completed) << o.message << " " << o.lastError;
    return testutil::ReadFile(r.outputName);
}

}  // namespace

// 600 x 300: 27 lines a job, 12 jobs, so the ring of 3 lanes wraps twice
// and that of 5 nearly once; enlarged from 300 x 150, every line twice.
TEST(PaletteThreads, AnyThreadCountWritesTheBytesOfOne) {
    testutil::Watchdog watchdog("mapping the best palette on worker threads");
    // The GIF coder's thread too, whatever the picture's size: the lines
    // go from the mapping lanes to it.
    struct CodingThread {
        uint64_t saved = GifCodingThreadFrom();
        CodingThread() { GifSetCodingThreadFrom(0); }
        ~CodingThread() { GifSetCodingThreadFrom(saved); }
    } codingThread;
    testutil::TempDir dir;
    const std::string rgb = dir.file("in.ppm"), rgba = dir.file("alpha.pam"), small = dir.file("small.ppm");
    WritePicture(rgb, 600, 300, false);
    WritePicture(rgba, 600, 300, true);
    WritePicture(small, 300, 150, false);
    const Case cases[] = {
        {"gif", 256, OutGrey::Colour, false, false},  {"gif", 16, OutGrey::Colour, false, false},
        {"pcx", 256, OutGrey::Colour, false, false},  {"tiff", 256, OutGrey::Colour, false, false},
        {"sun", 256, OutGrey::Colour, false, false},  {"xwd", 256, OutGrey::Colour, false, false},
        {"targa", 256, OutGrey::Colour, false, false}, {"png", 256, OutGrey::Colour, false, false},
        {"png", 256, OutGrey::Colour, true, false},   {"gif", 16, OutGrey::GreyMap, false, false},
        {"gif", 256, OutGrey::Colour, false, true},
    };
    for (const Case& c : cases) {
        const std::string in = c.alpha ? rgba : c.enlarged ? small : rgb;
        const std::string what = std::string(c.type) + " " + std::to_string(c.colours) +
                                 (c.grey != OutGrey::Colour ? " grey" : "") + (c.alpha ? " alpha" : "") +
                                 (c.enlarged ? " enlarged" : "");
        SCOPED_TRACE(what);
        Settings s;
        const OutputRequest r = Request(in, dir.file(std::string("out.") + c.type), c, s);
        const std::vector<uint8_t> one = Convert(r, 1, dir.path().string());
        ASSERT_FALSE(one.empty());
        for (int round = 0; round < kRounds; ++round)
            for (int16_t threads : {3, 5}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
                if (round % 2 == 1) {
                    OneCore pinned;
                    EXPECT_EQ(Convert(r, threads, dir.path().string()), one);
                } else {
                    EXPECT_EQ(Convert(r, threads, dir.path().string()), one);
                }
            }
    }
}

// A picture of 800 K pixels or more (counted for the palette: a quarter of
// the one with alpha is transparent) maps every pixel through the look-up's
// cell lists, which the lanes find and publish as they go (a smaller one
// searches from the pixel before and meets the lists once a row): every
// lane count writes the bytes of one, colours and a transparent entry.
TEST(PaletteThreads, ALargePictureMappedThroughTheSharedListsWritesTheBytesOfOne) {
    testutil::Watchdog watchdog("mapping a large picture through the shared look-up");
    testutil::TempDir dir;
    const std::string rgb = dir.file("large.ppm"), rgba = dir.file("large.pam");
    WritePicture(rgb, 1024, 800, false);
    WritePicture(rgba, 1024, 1100, true);
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "transparent entry" : "colours");
        Settings s;
        const OutputRequest r = Request(alpha ? rgba : rgb, dir.file("large.png"),
                                        {"png", 256, OutGrey::Colour, alpha, false}, s);
        const std::vector<uint8_t> one = Convert(r, 1, dir.path().string());
        ASSERT_FALSE(one.empty());
        for (int16_t threads : {3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(Convert(r, threads, dir.path().string()), one);
        }
    }
}

// 300 lines read for the palette, then 300 mapped: a stop halfway through
// each pass, and one after the last line read (the lanes' last wait).
TEST(PaletteThreads, AStopInEitherPassEndsTheConversion) {
    testutil::Watchdog watchdog("stopping the best palette's threads");
    testutil::TempDir dir;
    const std::string in = dir.file("in.ppm");
    WritePicture(in, 600, 300, false);
    for (int after : {150, 450, 600}) {
        SCOPED_TRACE("stopped after " + std::to_string(after) + " lines");
        Settings s;
        OutputRequest r = Request(in, dir.file("out.gif"), {"gif", 256, OutGrey::Colour, false, false}, s);
        r.mappingThreads = 4;
        StopAfter observer(after);
        const OutOutcome o = OutConvert(r, dir.path().string(), observer);
        EXPECT_TRUE(o.cancelled);
        EXPECT_FALSE(o.completed);
        EXPECT_FALSE(std::filesystem::exists(r.outputName));
    }
}
