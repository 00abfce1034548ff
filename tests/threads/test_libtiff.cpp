// TIFF files read through libtiff by conversions running at once: every
// handle keeps its own messages (TIFFOpenOptions), so each conversion gives
// the bytes it gives alone and a damaged file's reason stays its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Makes TIFF variants with outside tools, converts each to PNM alone to record its bytes, then
// converts all of them again on parallel threads beside a truncated file and compares. Prepare
// runs on the test's own thread before any worker starts, and the workers only read what it
// returns. Each worker has its own observer and writes one slot of the outcomes, while the
// temporary directory is shared by all.
class Quiet : public OutObserver {
public:
    void Progress(int16_t, uint64_t, uint64_t) override {}
    bool StopRequested() override { return false; }
};

struct Prepared {
    Settings settings;
    // Text left by the input check; the test requires it to be empty for the good inputs.
    std::string message;
};

// VfyInput fills both the message and the input description, so it runs before
// UpdateOutputSettings. The error sink is process-wide, which is why this must not be called from
// the workers.
Prepared Prepare(const std::string& input, const std::string& output) {
    Prepared p;
    Settings& s = p.settings;
    s.inputName = input;
    s.outputName = output;
    s.outputType = CliTypeFromName("pnm");
    s.colourChoice = 0;
    char text[OUT_MESSAGE_SIZE];
    VfyInput(input.c_str(), text, &s.input);
    CmnErrSetSink(nullptr);
    p.message = text;
    s.inputSelected = 1;
    UpdateOutputSettings(s);
    return p;
}

TEST(LibtiffThreads, DecodesAtOnceGiveTheBytesTheyGiveAlone) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("tiffcp");
    testutil::TempDir dir;
    const std::string source = dir.file("source.tif");
    // The shell falls back to a gradient when the plasma picture cannot be made. At 301x157, 32x32
    // tiles give 10 columns and 5 rows with partial edge tiles, and 9-row strips give 17 full ones
    // and a last of 4 rows.
    ASSERT_EQ(testutil::Run("convert -size 301x157 plasma:fractal -seed 3 -depth 8 " + testutil::Quote(source) +
                            " 2>/dev/null || convert -size 301x157 gradient:red-blue -depth 8 " +
                            testutil::Quote(source)),
              0);
    // Each way through the driver: tiles, planes read through a handle each,
    // whole strips, the JPEG codec's RGB, CCITT, and (from the shared
    // corpus) the RGBA interface's subsampled YCbCr.
    const std::vector<std::pair<std::string, std::string>> makes = {
        {"tiles.tif", "-t -w 32 -l 32 -c zip"},      {"planes.tif", "-p separate -c lzw -r 100000"},
        {"strips.tif", "-c zip -r 9"},               {"jpeg.tif", "-c jpeg -r 16"},
        {"bilevel.tif", ""},
    };
    std::vector<std::string> inputs;
    for (const auto& [name, opts] : makes) {
        const std::string path = dir.file(name);
        // Group 4 codes only bilevel pictures, so this variant is thresholded by convert instead
        // of copied by tiffcp.
        if (name == "bilevel.tif")
            ASSERT_EQ(testutil::Run("convert " + testutil::Quote(source) + " -threshold 50% -compress group4 " +
                                    testutil::Quote(path)),
                      0);
        else
            ASSERT_EQ(testutil::Run("tiffcp " + opts + " " + testutil::Quote(source) + " " + testutil::Quote(path)), 0);
        inputs.push_back(path);
    }
    const std::string ycbcr = testutil::TestImagesDir() + "/libtiffpic/dscf0013.tif";
    REQUIRE_PATH(ycbcr);
    inputs.push_back(ycbcr);
    // A tiled file whose tiles are cut off: its conversion fails with its own reason.
    const std::string cut = dir.file("cut.tif");
    {
        // Relies on tiles.tif being the first entry of makes.
        const auto whole = testutil::ReadFile(inputs[0]);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Prepare reads it.
        std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), whole.size() / 2);
    }
    std::vector<Prepared> prepared;
    // Numbered outputs keep conversions running together from writing to the same name.
    for (size_t i = 0; i < inputs.size(); ++i) prepared.push_back(Prepare(inputs[i], dir.file(std::to_string(i) + ".ppm")));
    const Prepared broken = Prepare(cut, dir.file("cut.ppm"));

    std::vector<std::vector<uint8_t>> alone;
    for (size_t i = 0; i < prepared.size(); ++i) {
        ASSERT_EQ(prepared[i].message, "") << inputs[i];
        Quiet q;
        const OutOutcome o = OutConvert(BuildOutputRequest(prepared[i].settings), dir.path().string(), q);
        ASSERT_TRUE(o.completed) << inputs[i] << ": " << o.message;
        alone.push_back(testutil::ReadFile(prepared[i].settings.outputName));
        // Removed so that a later round cannot compare a stale file.
        fs::remove(prepared[i].settings.outputName);
    }
    for (int round = 0; round < 3; ++round) {
        // Sized before the threads start, so no slot moves while workers write; the extra one is
        // for the broken file.
        std::vector<OutOutcome> outcomes(prepared.size() + 1);
        std::vector<std::thread> threads;
        // With six good inputs, i runs from 0 to 6 and 6 selects the broken one.
        for (size_t i = 0; i <= prepared.size(); ++i)
            threads.emplace_back([&, i] {
                Quiet q;
                const Prepared& p = i < prepared.size() ? prepared[i] : broken;
                outcomes[i] = OutConvert(BuildOutputRequest(p.settings), dir.path().string(), q);
            });
        for (auto& t : threads) t.join();
        for (size_t i = 0; i < prepared.size(); ++i) {
            SCOPED_TRACE(inputs[i] + " round " + std::to_string(round));
            EXPECT_TRUE(outcomes[i].completed) << outcomes[i].message;
            EXPECT_EQ(outcomes[i].message, "");
            EXPECT_EQ(testutil::ReadFile(prepared[i].settings.outputName), alone[i]);
            fs::remove(prepared[i].settings.outputName);
        }
        EXPECT_FALSE(outcomes.back().completed);
        EXPECT_NE(outcomes.back().message, "");
    }
}

}  // namespace
