// The command-line converter, run as a program.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "cli.hpp"
#include "convfixture.hpp"
#include "interop.hpp"
#include "settings.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built converter as a child process and judges it from outside: by its exit status, its
// two output streams and the files it leaves behind. Each test makes its own temporary directory,
// writes or copies its inputs there, and goes through RunCli, which changes into that directory
// first, so bare file names in the arguments mean files in it. Pictures are then decoded with the
// interop helpers and compared with the source, with a computed expectation or with what another
// program reads from the same file. The tests share only constants, so they can run in any order.
// Status 0 means success, 1 a file that could not be handled and 2 a command line that was
// refused.
const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

struct Result {
    int status;
    std::string err;
    std::string out;
};

// The arguments go into a shell command as they stand, so a caller must quote paths with Q, but
// may also use shell syntax, as the interrupt test does. The prefix lands after the cd and
// directly before the program: an environment assignment, a ulimit or a wrapper such as time works
// there, and needs its own trailing space.
Result RunCli(const std::string& args, const std::string& dir, const std::string& prefix = "") {
    // The redirections are opened after the cd, so dir has to be an absolute path; a relative one
    // would be looked up inside itself.
    std::string errFile = dir + "/.stderr", outFile = dir + "/.stdout";
    std::string cmd = prefix + testutil::Quote(kMorphast) + " " + args + " >" + testutil::Quote(outFile) + " 2>" +
                      testutil::Quote(errFile);
    Result r;
    r.status = testutil::Run("cd " + testutil::Quote(dir) + " && " + cmd);
    // A file that cannot be opened reads as an empty string, not as an error.
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    r.err = read(errFile);
    r.out = read(outFile);
    // Both capture files lie in the directory under test, so they must be gone before a caller
    // lists it with Leftovers.
    fs::remove(errFile);
    fs::remove(outFile);
    return r;
}

// Everything in dir but the named files.
std::vector<std::string> Leftovers(const std::string& dir, const std::vector<std::string>& expected) {
    // Only names directly in dir are looked at, and they come in whatever order the file system
    // gives. An expected name that does not exist is not reported, so an empty result proves that
    // nothing extra is there, not that the outputs are.
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
}

std::string Q(const std::string& s) { return testutil::Quote(s); }

TEST(Cli, UsageErrorsGiveStatusTwo) {
    testutil::TempDir dir;
    const char* cases[] = {
        "",
        "--bogus",
        "--convert onlyone",
        "--convert a.pcx b.unknownext",
        "--convert a.pcx b.gif --type nosuch",
        "--convert a.pcx b.sgi --colours 16",  // SGI takes no 16 colours
        "--convert a.pcx b.gif --colours rgb",
        "--convert a.pcx b.gif --colours rgba",
        "--convert a.pcx b.gif --crop 1,2,3",
        "--convert a.pcx b.gif --scale 0",
        "--convert a.pcx b.gif --scale 2 --size 10x10",
        "--convert a.pcx --output-dir .",
        "--identify",
        "--convert a.pcx b.gif --palette nosuch",
        "--convert a.pcx b.tif --tiff-predictor diagonal",
        "--convert a.pcx b.gif --filter sinc",
        "--convert a.pcx b.gif --filter",
    };
    for (const char* args : cases) {
        Result r = RunCli(args, dir.path().string());
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    // The choice refused is named as it was given.
    EXPECT_NE(RunCli("--convert a.pcx b.gif --colours rgba", dir.path().string()).err.find("colours 'rgba' are not"),
              std::string::npos);
    EXPECT_TRUE(Leftovers(dir.path().string(), {}).empty());
    EXPECT_EQ(RunCli("--help", dir.path().string()).status, 0);
    Result v = RunCli("--version", dir.path().string());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "morphast 1.0.0 (the interactive converter shows Version 2.7.0)\n");
}

// Options as getopt_long reads them: every spelling of one conversion gives
// the same bytes; a mistyped option is refused naming the nearest one.
TEST(Cli, OptionsAreReadAsGetoptLongReadsThem) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    fs::copy_file(kSample, dir.file("in.pcx"));
    ASSERT_EQ(RunCli("--convert in.pcx ref.gif --colours 16-grey --diffusion --quiet", d).status, 0);
    const auto ref = testutil::ReadFile(dir.file("ref.gif"));
    const char* spellings[] = {
        "--convert in.pcx out.gif --colours=16-grey --diffusion -q",
        "--colors 16-gray --convert in.pcx --diffusion out.gif --quiet",  // US spellings, options anywhere
        "--diffusion in.pcx --convert out.gif --colours 16-GREY -q",  // (a first word that is no option starts the interactive program)
        "--convert -q --colours=16-grey --diffusion -- in.pcx out.gif",
    };
    for (const char* args : spellings) {
        fs::remove(dir.file("out.gif"));
        Result r = RunCli(args, d);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(testutil::ReadFile(dir.file("out.gif")), ref) << args;
    }
    // Letters bundled and values joined: -qj2, -j2, -j 2.
    fs::create_directory(dir.file("x"));
    for (const char* jobs : {"-qj2", "-q -j2", "-q -j 2", "--jobs=2 -q"}) {
        Result r = RunCli(std::string("--convert in.pcx --output-dir x --type gif --colours=16-grey --diffusion ") + jobs, d);
        ASSERT_EQ(r.status, 0) << jobs << ": " << r.err;
        EXPECT_EQ(testutil::ReadFile(dir.file("x/in.gif")), ref) << jobs;
        EXPECT_EQ(r.err, "") << jobs;
    }
    struct Refusal {
        const char* args;
        const char* message;
    } refusals[] = {
        {"--convert in.pcx o.gif --colurs 16", "unknown option '--colurs' (did you mean --colours?)"},
        {"--convert in.pcx o.gif --sise 3x3", "unknown option '--sise' (did you mean --size?)"},
        {"--convert in.pcx o.gif --keep", "unknown option '--keep' (did you mean --keep-tree?)"},
        {"--convert in.pcx o.gif --skip-exisitng", "(did you mean --skip-existing?)"},
        {"--convert in.pcx o.gif --zzzzzzzz", "unknown option '--zzzzzzzz'\n"},
        {"--convert in.pcx o.gif -x", "unknown option '-x'"},
        {"--convert in.pcx o.gif --quiet=yes", "--quiet takes no value"},
        {"--convert in.pcx o.gif --type", "--type needs a type"},
        {"--convert in.pcx o.gif -j", "-j needs a number of jobs"},
        {"--convert in.pcx --output-dir x --type gif -j0", "-j needs a number of jobs from 1 to"},
        {"--convert in.pcx o.gif --colours=", "unknown colour choice ''"},
    };
    for (const auto& c : refusals) {
        Result r = RunCli(c.args, d);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.file("o.gif")));
}

// An input that cannot be read is named once, with the system's reason.
TEST(Cli, InputMessagesNameTheFileOnceWithTheSystemsReason) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    fs::create_directory(dir.file("adir"));
    testutil::WriteFile(dir.file("bad.gif"), std::vector<uint8_t>(300, 'G'));
    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {"nope.jpg", "morphast: nope.jpg: Unable To Open File: No such file or directory\n"},
        {"adir", "morphast: adir: Unable To Open File: Is a directory\n"},
        {"bad.gif", "morphast: bad.gif: Invalid Image File\n"},
    };
    for (const auto& c : cases) {
        for (const std::string& args : {std::string("--convert ") + c.file + " out.png", std::string("--identify ") + c.file}) {
            Result r = RunCli(args, d);
            EXPECT_EQ(r.status, 1) << args;
            EXPECT_EQ(r.err, c.line) << args;
        }
    }
    EXPECT_FALSE(fs::exists(dir.file("out.png")));
    // The JSON lines carry the same reason.
    Result j = RunCli("--identify --json nope.jpg", d);
    EXPECT_NE(j.out.find(R"("error":"Unable To Open File: No such file or directory")"), std::string::npos) << j.out;
}

// Grey outputs are grey files: a grey PNG (colour type 0 at the map's
// depth), P5 for .pgm, P4 for a .pbm of two greys; ImageMagick reads each
// as the same picture as a PPM of the same conversion.
TEST(Cli, GreyOutputsAreGreyFiles) {
    REQUIRE_TOOL("convert");
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    struct Case {
        const char* colours;
        const char* name;
        std::vector<uint8_t> expect;  // the bytes that tell the kind
        size_t at;
    } cases[] = {
        {"2-grey", "g.png", {1, 0}, 24},      // bit depth 1, colour type 0
        {"16-grey", "g.png", {4, 0}, 24},     // 4 bits
        {"256-grey", "g.png", {8, 0}, 24},    // 8 bits
        {"16", "g.png", {4, 3}, 24},          // colours keep their palette
        {"256-grey", "g.pgm", {'P', '5'}, 0},
        {"2-grey", "g.pbm", {'P', '4'}, 0},
        {"256-grey", "g.pbm", {'P', '5'}, 0},  // no P4 for more than black and white
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.colours) + " " + c.name);
        const std::string options = std::string(" --colours ") + c.colours + " --size 61x37 -q";
        ASSERT_EQ(RunCli("--convert " + Q(kSample) + " " + c.name + options, d).status, 0);
        ASSERT_EQ(RunCli("--convert " + Q(kSample) + " ref.ppm" + options, d).status, 0);
        const auto bytes = testutil::ReadFile(dir.file(c.name));
        ASSERT_GE(bytes.size(), c.at + c.expect.size());
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + c.at, bytes.begin() + c.at + c.expect.size()), c.expect);
        const interop::Decoded ref = interop::Decode(dir.file("ref.ppm"));
        ASSERT_EQ(ref.error, 0u);
        const auto peer = interop::PeerDecode("convert %i ppm:%o", dir.file(c.name), dir.file("peer.ppm"));
        ASSERT_TRUE(peer);
        EXPECT_EQ(interop::Compare(ref.image, *peer), "");
    }
}

TEST(Cli, AWordThatIsNoOptionStartsTheInteractiveConverter) {
    // Without a terminal it says what it needs; an option-looking word is
    // an option, and "--" makes a name beginning with '-' a file name.
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    // The inner quotes of 'a name' are for the shell: the converter receives one word with a space
    // in it.
    for (const char* args : {"", "VANTOR", "vantor", "photo.gif", "'a name'"}) {
        Result r = RunCli(args, d, "MORPH_HEADLESS=1 ");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("the interactive converter needs a terminal"), std::string::npos) << args << ": " << r.err;
    }
    fs::copy_file(kSample, dir.file("-card.pcx"));
    // The file exists by now, so status 2 comes from reading -card.pcx as an option and not from
    // failing to find it.
    EXPECT_EQ(RunCli("--convert -card.pcx x.gif --quiet", d).status, 2);
    // --quiet has to stand before the "--", because what follows the "--" is taken as file names.
    Result r = RunCli("--convert --quiet -- -card.pcx -card.gif", d);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compare gives an empty string when two pictures agree and otherwise a text for the failure
    // message, hence the comparison with "" throughout. The sample has 256 colours, so a GIF can
    // hold it without loss.
    EXPECT_EQ(interop::Compare(interop::Decode(kSample).image, interop::Decode(dir.file("-card.gif")).image), "");
}

TEST(Cli, ConvertsAndIdentifies) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    Result r = RunCli("--convert " + Q(kSample) + " card.tif --colours rgb --quiet", d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Result id = RunCli("--identify " + Q(kSample) + " card.tif", d);
    EXPECT_EQ(id.status, 0);
    EXPECT_EQ(id.out, kSample + ": PCX 640x480, 256 colours\ncard.tif: TIFF 640x480 uncompressed 8-bit RGB, 24-bit RGB\n");
    interop::Decoded in = interop::Decode(kSample), out = interop::Decode(dir.file("card.tif"));
    ASSERT_EQ(out.error, 0u);
    EXPECT_EQ(interop::Compare(in.image, out.image), "");
    EXPECT_EQ(Leftovers(d, {"card.tif"}), std::vector<std::string>{});
}

TEST(Cli, CropAndSize) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    // The crop is left, top, width, height: 10,20,30,40 gives a 30 x 40 picture whose pixel (0, 0)
    // is the source's (10, 20). Four different numbers make a swapped pair show.
    ASSERT_EQ(RunCli("--convert " + Q(kSample) + " a.tga --crop 10,20,30,40 --colours rgb", d).status, 0);
    interop::Decoded in = interop::Decode(kSample), a = interop::Decode(dir.file("a.tga"));
    ASSERT_EQ(a.width, 30u);
    ASSERT_EQ(a.height, 40u);
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 30; ++x)
            ASSERT_EQ(std::memcmp(a.image.at(x, y), in.image.at(10 + x, 20 + y), 3), 0) << x << "," << y;
    // --size sets both sides independently: 640 x 480 becomes 100 x 50 although the proportions
    // differ.
    ASSERT_EQ(RunCli("--convert " + Q(kSample) + " b.gif --size 100x50", d).status, 0);
    EXPECT_EQ(interop::Decode(dir.file("b.gif")).width, 100u);
    EXPECT_EQ(interop::Decode(dir.file("b.gif")).height, 50u);
    ASSERT_EQ(RunCli("--convert " + Q(kSample) + " c.gif --scale 0.5", d).status, 0);
    EXPECT_EQ(interop::Decode(dir.file("c.gif")).width, 320u);
    // The left edge, 600, lies inside the 640 columns but 600 + 100 = 700 does not. This is status
    // 1 and not 2, because the arguments are well formed and the picture's width is known only
    // once the input has been read.
    Result outside = RunCli("--convert " + Q(kSample) + " d.gif --crop 600,0,100,10", d);
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("The Crop Area Does Not Lie Inside The Image"), std::string::npos) << outside.err;
    EXPECT_FALSE(fs::exists(dir.file("d.gif")));
}

// The horizontal predictor is the LZW default for 8-bit grey and RGB lines:
// libtiff reads the same pixels, the tag says so, and a smooth picture
// shrinks. Colour-map indices, --tiff-predictor none and --classic keep the
// plain coding.
TEST(Cli, TiffLzwPredictsHorizontallyByDefault) {
    REQUIRE_TOOL("tiffinfo");
    REQUIRE_TOOL("tiff2rgba");
    testutil::TempDir dir;
    const interop::Image photo = interop::Gradient(203, 71);
    ASSERT_EQ(interop::Encode(photo, dir.file("in.tga"), IFF_TYPE_TARGA, {}), 0u);
    struct Case {
        const char* args;
        bool predicted;
    } cases[] = {
        {"--colours rgb", true},
        {"--colours 256-grey", true},
        {"--colours rgb --tiff-predictor none", false},
        {"--colours rgb --classic", false},
        {"--colours rgb --classic --tiff-predictor horizontal", true},
        {"--colours 256", false},
    };
    // Output sizes are kept under the exact text of each case's arguments. The lookups at the end
    // must spell those texts the same way: operator[] makes a zero for an unknown key, and a zero
    // on the left would let the comparison pass without testing anything.
    std::map<std::string, uintmax_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(RunCli(std::string("--convert in.tga out.tif --type tiff-lzw --quiet ") + c.args, dir.path().string()).status, 0);
        // Both streams go to the file, so a warning from tiffinfo shows up in the failure message
        // along with the tags.
        ASSERT_EQ(testutil::Run("tiffinfo " + Q(dir.file("out.tif")) + " >" + Q(dir.file("info.txt")) + " 2>&1"), 0);
        std::ifstream infoFile(dir.file("info.txt"));
        const std::string info((std::istreambuf_iterator<char>(infoFile)), std::istreambuf_iterator<char>());
        EXPECT_EQ(info.find("Predictor: horizontal") != std::string::npos, c.predicted) << info;
        const interop::Decoded ours = interop::Decode(dir.file("out.tif"));
        ASSERT_EQ(ours.error, 0u);
        // tiff2rgba decodes through libtiff and so undoes LZW and the predictor on its own; -n
        // drops the alpha channel. Its RGB file is then turned into a PPM, which lets the peer's
        // pixels be compared directly with the converter's.
        ASSERT_EQ(interop::RunPeer("tiff2rgba -n %i %o", dir.file("out.tif"), dir.file("rgba.tif")), 0);
        auto peer = interop::PeerDecode("gm convert %i ppm:%o", dir.file("rgba.tif"), dir.file("peer.pnm"));
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(interop::Compare(ours.image, *peer), "");
        // Greys and 256 colours cannot equal the RGB source, so the comparison with the original
        // picture is made for the plain RGB case.
        if (std::string(c.args) == "--colours rgb") EXPECT_EQ(interop::Compare(photo, ours.image), "");
        sizes[c.args] = fs::file_size(dir.file("out.tif"));
    }
    // The predicted file must be less than half the size of the plain one.
    EXPECT_LT(sizes["--colours rgb"] * 2, sizes["--colours rgb --tiff-predictor none"]);
}

// --classic writes what the interactive converter writes: the same engine
// call with the settings its menus leave (resizing by the slider), byte for
// byte; without --classic the command line's own defaults differ.
TEST(Cli, ClassicWritesWhatTheInteractiveConverterWrites) {
    testutil::TempDir dir;
    interop::Image photo = interop::Gradient(131, 77);
    const interop::Image grain = interop::Noise(131, 77, 5);
    // Three parts gradient and one part noise: 200 and 40 give (600 + 40) / 4 = 160. The sum is at
    // most 1020, so the quotient stays within a byte.
    for (size_t i = 0; i < photo.rgb.size(); ++i) photo.rgb[i] = uint8_t((photo.rgb[i] * 3 + grain.rgb[i]) / 4);
    ASSERT_EQ(interop::Encode(photo, dir.file("photo.tga"), IFF_TYPE_TARGA, {}), 0u);
    // The last two cases read this file as their input, so it has to be made before the loop.
    ASSERT_EQ(RunCli("--convert photo.tga indexed.gif --colours 256 --classic --quiet", dir.path().string()).status, 0);
    struct Case {
        const char* input;
        const char* type;
        const char* colours;
        bool diffusion;
        uint16_t slider;  // 0: no resizing
    } cases[] = {
        {"photo.tga", "gif", "256", true, 0},      {"photo.tga", "gif", "256", false, 0},
        {"photo.tga", "pcx", "16", true, 0},       {"photo.tga", "tiff-lzw", "rgb", false, 0},
        {"photo.tga", "tiff-lzw", "16-grey", false, 0}, {"photo.tga", "targa", "rgb", false, 50},
        {"photo.tga", "targa", "rgb", false, 21},  {"indexed.gif", "gif", "256", false, 50},
        {"indexed.gif", "targa", "rgb", false, 21},
    };
    int differing = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.type + " " + c.colours + (c.diffusion ? " diffusion" : "") +
                     " slider " + std::to_string(c.slider));
        const int16_t type = CliTypeFromName(c.type);
        ASSERT_GE(type, 0);
        // The command line's names of the colour choices, in their order.
        int16_t choice = -1;
        const char* names[] = {"default", "2-grey", "16", "16-grey", "256", "256-grey", "rgb"};
        // The index in names is the setting's value, so the array must keep the order of the
        // colour choices and hold at least SET_COLOUR_CHOICES entries, or the loop reads past its
        // end.
        for (int16_t k = 0; k < SET_COLOUR_CHOICES; ++k)
            if (std::string(names[k]) == c.colours) choice = k;
        ASSERT_GE(choice, 0);
        // As the menus leave the settings before Convert.
        Settings s;
        s.inputName = dir.file(c.input);
        s.outputName = dir.file("interactive.out");
        s.outputType = type;
        s.colourChoice = choice;
        s.diffusion = c.diffusion ? 1 : 0;
        char text[OUT_MESSAGE_SIZE];
        // An empty text means the input was accepted. The call also fills s.input, so it stands
        // before the output settings are worked out from s.
        VfyInput(s.inputName.c_str(), text, &s.input);
        CmnErrSetSink(nullptr);
        ASSERT_STREQ(text, "");
        s.inputSelected = 1;
        if (c.slider) {
            s.resizeOn = 1;
            s.sliderPosition = c.slider;
        }
        // All the choices, the slider included, are set before this call, and the request is built
        // from the settings only afterwards.
        UpdateOutputSettings(s);
        ASSERT_EQ(convfix::RunIn(dir.path().string(), BuildOutputRequest(s)).message, "");
        // The %s is filled with the output name later, so one argument string serves both
        // command-line runs. Since the string is used as a format, no other percent sign may get
        // into it.
        std::string args = std::string("--convert ") + c.input + " %s --type " + c.type + " --colours " + c.colours +
                           (c.diffusion ? " --diffusion" : "") + " --quiet";
        if (c.slider) {
            char factor[32];
            // Nine significant digits are enough to bring a float back unchanged. With fewer, the
            // command line might scale by a slightly different factor than the slider, and the
            // files could then differ.
            std::snprintf(factor, sizeof factor, " --scale %.9g", double(SetSliderFactor(c.slider)));
            args += factor;
        }
        // Runs the same conversion under another output name and returns the bytes written; extra
        // is appended after formatting and is the only difference between the two runs.
        auto run = [&](const char* out, const char* extra) {
            char line[512];
            std::snprintf(line, sizeof line, args.c_str(), out);
            EXPECT_EQ(RunCli(std::string(line) + extra, dir.path().string()).status, 0) << line;
            return testutil::ReadFile(dir.file(out));
        };
        const std::vector<uint8_t> interactive = testutil::ReadFile(dir.file("interactive.out"));
        // Without this check two empty results would count as equal below.
        ASSERT_FALSE(interactive.empty());
        // The comparison is made inside EXPECT_TRUE so that a failure does not print two whole
        // files.
        EXPECT_TRUE(run("classic.out", " --classic") == interactive);
        // Each inequality counts as one, so the total is the number of cases, out of nine, in
        // which the defaults write something else than --classic.
        differing += run("default.out", "") != interactive;
    }
    // The best palette, the predictor and the resampler each change bytes.
    EXPECT_GE(differing, 6);
}

TEST(Cli, FailuresKeepAnExistingOutputAndLeaveNothing) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    testutil::WriteFile(dir.file("junk.pcx"), std::vector<uint8_t>(4000, 'x'));
    testutil::WriteFile(dir.file("old.gif"), {'O', 'L', 'D'});
    // The four cases fail at different points: opening the input, recognising it, checking the
    // crop against the picture (641 columns of 640) and opening the output.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--convert missing.pcx old.gif", "missing.pcx: Unable To Open File"},
        {"--convert junk.pcx old.gif", "junk.pcx: Invalid Image File"},
        {"--convert " + Q(kSample) + " old.gif --crop 0,0,641,1", "The Crop Area Does Not Lie Inside The Image"},
        {"--convert " + Q(kSample) + " nodir/x.gif", "Cannot open file"},
    };
    for (const auto& c : cases) {
        Result r = RunCli(c.args, d);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        // Searching backwards from position 0 can match only there, so this asks that the message
        // begins with the program's name.
        EXPECT_EQ(r.err.rfind("morphast: ", 0), 0u) << r.err;
        // The same old.gif serves all the cases, so each round also confirms that the earlier
        // failures left it alone.
        EXPECT_EQ(testutil::ReadFile(dir.file("old.gif")), (std::vector<uint8_t>{'O', 'L', 'D'}));
        EXPECT_EQ(Leftovers(d, {"junk.pcx", "old.gif"}), std::vector<std::string>{}) << c.args;
    }
}

TEST(Cli, TheInputUnderAnotherNameIsRefused) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    fs::copy_file(kSample, dir.file("card.pcx"));
    // The link's target is relative and is resolved from the link's own directory, so it points at
    // the copy beside it.
    fs::create_symlink("card.pcx", dir.file("link.pcx"));
    fs::create_hard_link(dir.file("card.pcx"), dir.file("hard.pcx"));
    const auto before = testutil::ReadFile(dir.file("card.pcx"));
    // These are four ways to name one file: different letter case, a symbolic link, a hard link
    // and another spelling of the path. The hard link has a name of its own and points at no
    // other, so comparing names or resolved paths would not find it.
    for (const char* out : {"CARD.PCX", "link.pcx", "hard.pcx", "./card.pcx"}) {
        Result r = RunCli(std::string("--convert card.pcx ") + out + " --type pcx", d);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("The Output File Name Conflicts With The Input File Name"), std::string::npos)
            << out << ": " << r.err;
    }
    EXPECT_EQ(testutil::ReadFile(dir.file("card.pcx")), before);
    // CARD.PCX is not among the expected names: on a file system that tells case apart it would be
    // a new file, and it must not have been created.
    EXPECT_EQ(Leftovers(d, {"card.pcx", "link.pcx", "hard.pcx"}), std::vector<std::string>{});
}

// The picture needs 640 x 480 x 3 = 921600 bytes as RGB, far more than either limit lets through,
// so the write fails part of the way. Ignoring XFSZ matters: an ignored signal stays ignored in
// the program the shell starts, so the write returns an error there instead of the signal ending
// the process before it can clean up.
TEST(Cli, FullDiskLeavesNoPartialFile) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    // A write that fails at the I/O layer: the file size limit.
    Result r = RunCli("--convert " + Q(kSample) + " big.tif --colours rgb", d, "ulimit -f 16; trap '' XFSZ; ");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot write file"), std::string::npos) << r.err;
    EXPECT_EQ(Leftovers(d, {}), std::vector<std::string>{});
    // A real full file system, where one can be mounted.
    fs::create_directory(dir.file("small"));
    // Mounting needs root, and even root may be refused, as in a container. In both cases this
    // part is passed over without a failure.
    if (geteuid() == 0 && mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=64k") == 0) {
        Result full = RunCli("--convert " + Q(kSample) + " small/big.tif --colours rgb", d);
        // The checks up to the umount are EXPECT and not ASSERT: an early return would leave the
        // file system mounted inside a directory that is about to be removed.
        EXPECT_EQ(full.status, 1) << full.err;
        EXPECT_TRUE(fs::is_empty(dir.file("small")));
        umount(dir.file("small").c_str());
    }
}

TEST(Cli, InterruptCancelsAndCleansUp) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    testutil::WriteFile(dir.file("out.tif"), {'O', 'L', 'D'});
    // The input is made RGB first, so that the long conversion has to map each pixel onto the 256
    // colours.
    ASSERT_EQ(RunCli("--convert " + Q(kSample) + " rgb.tga --colours rgb", d).status, 0);
    // A conversion long enough to be interrupted: a big enlargement mapped
    // line by line onto a palette.
    Result r = RunCli("--convert rgb.tga out.tif --colours 256 --diffusion --size 16000x12000 & sleep 0.3; "
                      "kill -INT $!; wait $!",
                      d);
    (void)r;
    EXPECT_EQ(testutil::ReadFile(dir.file("out.tif")), (std::vector<uint8_t>{'O', 'L', 'D'}));
    EXPECT_EQ(Leftovers(d, {"out.tif", "rgb.tga"}), std::vector<std::string>{});
}

TEST(Cli, BatchIntoADirectory) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    fs::create_directory(dir.file("in"));
    fs::create_directory(dir.file("out"));
    for (const char* name : {"One.pcx", "two.pcx", "three.pcx"}) fs::copy_file(kSample, dir.file(std::string("in/") + name));
    Result r = RunCli("--convert in/One.pcx in/two.pcx in/three.pcx in/missing.pcx --output-dir out --type gif -j 2", d);
    EXPECT_EQ(r.status, 1) << r.err;  // one of them failed
    EXPECT_NE(r.err.find("missing.pcx"), std::string::npos);
    for (const char* name : {"One.gif", "two.gif", "three.gif"}) {
        interop::Decoded g = interop::Decode(dir.file(std::string("out/") + name));
        EXPECT_EQ(g.error, 0u) << name;
        EXPECT_EQ(g.foundType, 6) << name;
    }
    EXPECT_EQ(Leftovers(dir.file("out"), {"One.gif", "two.gif", "three.gif"}), std::vector<std::string>{});
    // A missing output directory is made with its parents; a file in its
    // place is refused with the system's reason.
    ASSERT_EQ(RunCli("--convert in/One.pcx --output-dir new/deep --type gif", d).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir.file("new/deep/One.gif")));
    testutil::WriteFile(dir.file("plain"), {'x'});
    Result bad = RunCli("--convert in/One.pcx --output-dir plain/sub --type gif", d);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("plain/sub: cannot make the output directory: Not a directory"), std::string::npos) << bad.err;
}

// Other tests count on the sample's size and colours. Comparing it byte for byte with fresh output
// of the generator means that neither can change alone.
TEST(Cli, BundledSampleIsTheGeneratedCard) {
    testutil::TempDir dir;
    ASSERT_EQ(testutil::Run(testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphgen") + " tintcard " +
                            Q(dir.file("card.pcx"))),
              0);
    EXPECT_EQ(testutil::ReadFile(dir.file("card.pcx")), testutil::ReadFile(kSample));
}

}  // namespace

namespace {

// Small files that are no image, of every length up to past the longest
// fixed header the drivers read first: each is called an invalid image file
// by name, whatever driver's header read meets its end first.
TEST(Cli, SmallFilesThatAreNoImageAreInvalidImageFiles) {
    testutil::TempDir dir;
    const std::string text = "Notes for the meeting on Friday: bring the slides, the budget and some coffee.";
    for (size_t length = 0; length <= 48; ++length) {
        for (bool zeros : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (zeros ? " zero bytes" : " bytes of text"));
            std::vector<uint8_t> bytes(text.begin(), text.begin() + static_cast<long>(length));
            if (zeros) std::fill(bytes.begin(), bytes.end(), 0);
            testutil::WriteFile(dir.file("notes.txt"), bytes);
            Result id = RunCli("--identify notes.txt", dir.path().string());
            EXPECT_EQ(id.status, 1);
            EXPECT_EQ(id.err, "morphast: notes.txt: Invalid Image File\n");
            Result conv = RunCli("--convert notes.txt out.tga --quiet", dir.path().string());
            EXPECT_EQ(conv.status, 1);
            EXPECT_EQ(conv.err, "morphast: notes.txt: Invalid Image File\n");
            EXPECT_FALSE(fs::exists(dir.file("out.tga")));
        }
    }
}

}  // namespace

namespace {

// A 16-bit TARGA (5 bits a channel, top-down) built byte by byte; pixel x
// of row y has red (x + y) % 32, green 21, blue 31 − red.
std::vector<uint8_t> Targa16(uint16_t w, uint16_t h) {
    // A TARGA header is 18 bytes. Those left at zero say that there is no identification text, no
    // colour map and an origin of 0, 0, so the pixels follow directly.
    std::vector<uint8_t> f(18, 0);
    // Type 2 is uncompressed true colour; the sizes that follow are stored low byte first.
    f[2] = 2;
    f[12] = static_cast<uint8_t>(w), f[13] = static_cast<uint8_t>(w >> 8);
    f[14] = static_cast<uint8_t>(h), f[15] = static_cast<uint8_t>(h >> 8);
    f[16] = 16;
    // This bit puts the first row at the top. Without it the rows would count from the bottom and
    // the picture would be read upside down.
    f[17] = 0x20;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t r = (x + y) % 32, g = 21, b = 31 - r;
            // Red takes the high five bits of the fifteen and blue the low five. Pixel (0, 0) has
            // 0, 21, 31, which is 21 x 32 + 31 = 703, or 0x02BF, written as BF 02.
            const uint16_t v = static_cast<uint16_t>(r << 10 | g << 5 | b);
            f.push_back(static_cast<uint8_t>(v));
            f.push_back(static_cast<uint8_t>(v >> 8));
        }
    return f;
}

// Samples of fewer than 8 bits become 8 bits as v × 255 / (2^b − 1),
// rounded (4-bit 2 is 34, 5-bit 21 is 173), and a 4-bit picture taken to 16
// grey levels keeps its samples. For 4 bits both Magicks agree; for 5 bits
// they do not (GraphicsMagick repeats the top bits, 3 giving 24; ImageMagick
// rounds through 16 bits, green 21 giving 172), so the rule itself is the
// oracle there.
TEST(Cli, SamplesBelowEightBitsAreWidenedExactly) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    testutil::TempDir dir;
    ASSERT_TRUE(interop::WritePpm(interop::Gradient(61, 23), dir.file("src.ppm")));
    ASSERT_EQ(interop::RunPeer("convert %i -colorspace gray -type Grayscale -depth 4 %o", dir.file("src.ppm"),
                               dir.file("grey4.tif")),
              0);
    Result r = RunCli("--convert grey4.tif wide4.tif --colours rgb --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    auto ours = interop::Decode(dir.file("wide4.tif"));
    ASSERT_EQ(ours.error, 0u);
    // Both programs must give the very pixels the converter gave; either one disagreeing fails the
    // test.
    for (const char* peer : {"convert %i -depth 8 ppm:%o", "gm convert %i -depth 8 ppm:%o"}) {
        auto theirs = interop::PeerDecode(peer, dir.file("grey4.tif"), dir.file("peer.ppm"));
        ASSERT_TRUE(theirs.has_value());
        EXPECT_EQ(interop::Compare(*theirs, ours.image), "") << peer;
    }
    // 45 columns are more than the 32 steps of red, so each row runs through all the values a
    // 5-bit sample can have, in red and, reversed, in blue.
    const uint16_t w = 45, h = 7;
    testutil::WriteFile(dir.file("rgb16.tga"), Targa16(w, h));
    r = RunCli("--convert rgb16.tga wide.tif --colours rgb --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    interop::Image expected;
    expected.width = w;
    expected.height = h;
    // Adding 15 before dividing by 31 rounds to the nearest: 21 gives (5355 + 15) / 31 = 173, and
    // 3 gives 780 / 31 = 25, where repeating the top bits would give 24.
    auto widen = [](uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t red = (x + y) % 32;
            for (uint32_t v : {red, 21u, 31 - red}) expected.rgb.push_back(widen(v));
        }
    EXPECT_EQ(interop::Compare(expected, interop::Decode(dir.file("wide.tif")).image), "");
    // Pixel (21, 0) has red 21. The number is written out so that a mistake in widen itself cannot
    // hide.
    EXPECT_EQ(interop::Decode(dir.file("wide.tif")).image.at(21, 0)[0], 173);
    r = RunCli("--convert grey4.tif back.tif --type tiff --colours 16-grey --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    auto before = interop::Decode(dir.file("grey4.tif")), after = interop::Decode(dir.file("back.tif"));
    ASSERT_EQ(after.error, 0u);
    EXPECT_EQ(after.bits, 4);
    // The stored samples are compared, not the widened colours, so the 4-bit values themselves
    // have to come back unchanged.
    EXPECT_EQ(after.stored, before.stored);
}

}  // namespace

namespace {

// A 1-bit WhiteIsZero picture taken to 16 grey levels stays a positive in
// every output: the written map is the 16-level ramp its pixels were put on.
TEST(Cli, BilevelWhiteIsZeroToSixteenGreysIsNoNegative) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("gm");
    testutil::TempDir dir;
    ASSERT_TRUE(interop::WritePpm(interop::Gradient(47, 19), dir.file("src.ppm")));
    // With min-is-white a stored 0 is white and a 1 is black, so a reader or writer that ignores
    // the tag turns the picture into its negative.
    ASSERT_EQ(interop::RunPeer("convert %i -threshold 50% -depth 1 -define tiff:photometric=min-is-white %o",
                               dir.file("src.ppm"), dir.file("in.tif")),
              0);
    // The reference is read by another program: if the converter misread its input, comparing its
    // output with its own reading would not show it.
    auto source = interop::PeerDecode("gm convert %i ppm:%o", dir.file("in.tif"), dir.file("src2.ppm"));
    ASSERT_TRUE(source.has_value());
    struct Case {
        const char* type;
        const char* peer;  // a second decoder, or none
    } cases[] = {{"gif", "gm convert %i ppm:%o"}, {"pcx", "gm convert %i ppm:%o"}, {"xwd", "convert xwd:%i ppm:%o"},
                 {"qvm", nullptr},                {"catia", nullptr},             {"tiff", "gm convert %i ppm:%o"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The output name has no extension, so --type alone decides the format. It also means that
        // a peer may need to be told, as with the xwd: prefix.
        Result r = RunCli(std::string("--convert in.tif out --type ") + c.type + " --colours 16-grey --quiet",
                          dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        auto ours = interop::Decode(dir.file("out"));
        ASSERT_EQ(ours.error, 0u);
        // The picture holds only black and white, and both are levels of a 16-step grey ramp, so
        // the result must be exact.
        EXPECT_EQ(interop::Compare(*source, ours.image), "");
        if (c.peer) {
            auto theirs = interop::PeerDecode(c.peer, dir.file("out"), dir.file("peer.ppm"));
            ASSERT_TRUE(theirs.has_value());
            EXPECT_EQ(interop::Compare(*source, *theirs), "") << c.peer;
        }
    }
}

}  // namespace

namespace {

// The grey of a colour is its brightness, (77 R + 150 G + 29 B + 128) / 256,
// put on the output's grey levels: pure red, green and blue are dark, middle
// and darker grey (never black), grass is brighter than sky. The same holds
// for an RGB input mapped onto a grey palette and for an indexed input whose
// entries become greys. netpbm's ppmtopgm weighs by the same luma in
// floating point: it agrees within one level.
TEST(Cli, GreyFromColourFollowsBrightness) {
    REQUIRE_TOOL("ppmtopgm");
    testutil::TempDir dir;
    interop::Image src = interop::Noise(40, 24, 11);
    const uint8_t pure[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {40, 160, 30}, {120, 170, 250}};
    // The five chosen colours overwrite the first four rows of columns 0 to 4; the rest stays
    // noise.
    for (uint32_t x = 0; x < 5; ++x)
        for (uint32_t y = 0; y < 4; ++y) std::memcpy(src.at(x, y), pure[x], 3);
    ASSERT_EQ(interop::Encode(src, dir.file("rgb.tga"), IFF_TYPE_TARGA, {}), 0u);
    Result r = RunCli("--convert rgb.tga pal16.gif --colours 16 --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    // The weights add up to 256, so a grey keeps its value. Pure red gives (77 x 255 + 128) / 256
    // = 77 and pure blue 29.
    auto luma = [](const uint8_t* p) { return (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) / 256u; };
    struct Case {
        const char* input;
        const char* args;
        unsigned levels;
    } cases[] = {
        {"rgb.tga", "--type tga --colours 256-grey", 256},  {"rgb.tga", "--type gif --colours 256-grey", 256},
        {"rgb.tga", "--type pcx --colours 16-grey", 16},    {"rgb.tga", "--type tiff --colours 16-grey", 16},
        {"pal16.gif", "--type tga --colours 256-grey", 256}, {"pal16.gif", "--type pcx --colours 16-grey", 16},
    };
    for (const auto& c : cases)
        for (const char* method : {"", " --classic"}) {
            SCOPED_TRACE(std::string(c.input) + " " + c.args + method);
            r = RunCli(std::string("--convert ") + c.input + " out " + c.args + method + " --quiet", dir.path().string());
            ASSERT_EQ(r.status, 0) << r.err;
            // The input is decoded again for each case because the expected grey follows from the
            // colours the converter really read: for pal16.gif those are its 16 palette entries
            // and not the colours of src.
            auto in = interop::Decode(dir.file(c.input)), out = interop::Decode(dir.file("out"));
            ASSERT_EQ(out.error, 0u);
            // The best palette chooses the 16 levels of a map (PCX) for an
            // RGB picture: each pixel takes the nearest of them.
            const bool chosen = c.levels == 16 && std::string(c.input) == "rgb.tga" &&
                                std::string(c.args).find("pcx") != std::string::npos && !*method;
            // The levels that occur in the output are taken from its red bytes; that is enough, as
            // the loop below requires the three channels to be equal.
            std::set<unsigned> used;
            for (size_t i = 0; i < out.image.rgb.size(); i += 3) used.insert(out.image.rgb[i]);
            for (uint32_t y = 0; y < src.height; ++y)
                for (uint32_t x = 0; x < src.width; ++x) {
                    const unsigned l = luma(in.image.at(x, y));
                    const uint8_t* got = out.image.at(x, y);
                    ASSERT_TRUE(got[0] == got[1] && got[1] == got[2]);
                    if (chosen) {
                        // The chosen levels are not known beforehand, so the rule is tested
                        // instead: no other level in use may lie closer to the brightness. A tie
                        // may go either way.
                        for (unsigned u : used) ASSERT_LE(std::abs(int(got[0]) - int(l)), std::abs(int(u) - int(l))) << x << "," << y;
                        continue;
                    }
                    // Sixteen levels lie 17 apart. Brightness 77 gives (1155 + 127) / 255 = 5, and
                    // 5 x 17 = 85.
                    const unsigned want = c.levels == 256 ? l : (l * 15 + 127) / 255 * 17;
                    ASSERT_EQ(got[0], want) << x << "," << y;
                }
        }
    ASSERT_TRUE(interop::WritePpm(src, dir.file("rgb.ppm")));
    auto peer = interop::PeerDecode("ppmtopgm %i > %o", dir.file("rgb.ppm"), dir.file("peer.pgm"));
    ASSERT_TRUE(peer.has_value());
    r = RunCli("--convert rgb.tga out.tga --colours 256-grey --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    auto ours = interop::Decode(dir.file("out.tga"));
    for (size_t i = 0; i < peer->rgb.size(); ++i) ASSERT_NEAR(peer->rgb[i], ours.image.rgb[i], 1) << i;
    // With diffusion a flat pure green (brightness 150, between the levels
    // 136 and 153) keeps its brightness on average.
    interop::Image green = src;
    for (size_t i = 0; i < green.rgb.size(); i += 3) green.rgb[i] = 0, green.rgb[i + 1] = 255, green.rgb[i + 2] = 0;
    ASSERT_EQ(interop::Encode(green, dir.file("green.tga"), IFF_TYPE_TARGA, {}), 0u);
    for (const char* input : {"green.tga", "pal16.gif"}) {
        r = RunCli(std::string("--convert ") + input + " g.pcx --colours 16-grey --diffusion --classic --quiet",
                   dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        auto in = interop::Decode(dir.file(input)), g = interop::Decode(dir.file("g.pcx"));
        double want = 0, sum = 0;
        for (size_t i = 0; i < g.image.rgb.size(); i += 3) {
            want += luma(&in.image.rgb[i]);
            sum += g.image.rgb[i];
        }
        // The sums may differ by two grey steps a pixel, 1920 for the 960 pixels. Without
        // diffusion the green picture, at 149 by the formula, would be 153 everywhere, off by 4 x
        // 960 = 3840, and would fail.
        EXPECT_NEAR(sum, want, 2.0 * g.image.rgb.size() / 3) << input;
    }
}

}  // namespace

namespace {

// The sanitizers' shadow memory is no part of what the converter needs.
#ifdef MORPH_SANITIZED
constexpr bool kMeasuresMemory = false;
#else
// The flag is tested at run time and switches off only the memory limit; the conversions and pixel
// checks run in both builds.
constexpr bool kMeasuresMemory = true;
#endif

// Lines are no longer held to 16-bit buffers: a 30000 x 200 RGB picture
// (90000 bytes a line, beyond the old 21845 pixels) converts to TIFF,
// TARGA and PCX with peak memory below 11 MiB above the program's own
// (lines, not the picture, are held), and an output of 100 x 40000 is
// accepted.
TEST(Cli, WideAndTallPicturesConvertInLittleMemory) {
    REQUIRE_TOOL("gm");
    REQUIRE_TOOL("/usr/bin/time");  // GNU time: the peak resident memory of the one process it runs
    testutil::TempDir dir;
    interop::Image wide = interop::Gradient(30000, 200);
    for (size_t i = 0; i < wide.rgb.size(); i += 7) wide.rgb[i] ^= 0x55;  // no long runs
    ASSERT_TRUE(interop::WritePpm(wide, dir.file("wide.ppm")));
    struct Case {
        const char* output;
        const char* options;
        double meanError;  // 0: RGB kept exactly; else 256 colours, at most this far off on average
    } cases[] = {
        {"w.tif", "--colours rgb", 0},
        {"w.tif", "--type tiff-lzw --colours rgb", 0},
        {"w.tga", "--colours rgb", 0},
        {"w.pcx", "", 12},
        {"w.pcx", "--classic", 40},
    };
    // What the program takes before any picture (the libraries it links,
    // libtiff and its codecs among them) is no part of what a conversion
    // holds: the bound is on the conversion, on top of that baseline.
    Result base = RunCli("--version", dir.path().string(), "/usr/bin/time -f %M -o rss.txt ");
    ASSERT_EQ(base.status, 0) << base.err;
    const auto baseText = testutil::ReadFile(dir.file("rss.txt"));
    const long baselineKiB = std::stol(std::string(baseText.begin(), baseText.end()));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.options);
        Result r = RunCli(std::string("--convert wide.ppm ") + c.output + " " + c.options + " --quiet",
                          dir.path().string(), "/usr/bin/time -f %M -o rss.txt ");
        ASSERT_EQ(r.status, 0) << r.err;
        auto rss = testutil::ReadFile(dir.file("rss.txt"));
        const long peakKiB = std::stol(std::string(rss.begin(), rss.end()));
        if (kMeasuresMemory) EXPECT_LT(peakKiB - baselineKiB, 11 * 1024) << "baseline " << baselineKiB << " KiB";
        auto peer = interop::PeerDecode("gm convert %i ppm:%o", dir.file(c.output), dir.file("peer.ppm"));
        ASSERT_TRUE(peer.has_value());
        if (c.meanError == 0) {
            EXPECT_EQ(interop::Compare(wide, *peer), "");
            continue;
        }
        EXPECT_EQ(interop::Compare(interop::Decode(dir.file(c.output)).image, *peer), "");
        double error = 0;
        for (size_t i = 0; i < wide.rgb.size(); ++i) error += std::abs(int(wide.rgb[i]) - int(peer->rgb[i]));
        EXPECT_LT(error / wide.rgb.size(), c.meanError);
    }
    ASSERT_EQ(interop::Encode(interop::Gradient(100, 100), dir.file("small.tga"), IFF_TYPE_TARGA, {}), 0u);
    Result r = RunCli("--convert small.tga tall.tga --size 100x40000 --colours rgb --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    auto tall = interop::Decode(dir.file("tall.tga"));
    ASSERT_EQ(tall.error, 0u);
    EXPECT_EQ(tall.width, 100u);
    EXPECT_EQ(tall.height, 40000u);
    EXPECT_EQ(interop::Compare(*interop::PeerDecode("gm convert %i ppm:%o", dir.file("tall.tga"), dir.file("t.ppm")),
                               tall.image),
              "");
    // TIFF holds 32-bit sizes: a picture wider than 65535 is written and
    // read back; TARGA's 16-bit width field refuses it.
    r = RunCli("--convert small.tga huge.tif --size 70000x3 --colours rgb --quiet", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    auto huge = interop::Decode(dir.file("huge.tif"));
    ASSERT_EQ(huge.error, 0u);
    EXPECT_EQ(huge.width, 70000u);
    auto hugePeer = interop::PeerDecode("gm convert %i ppm:%o", dir.file("huge.tif"), dir.file("h.ppm"));
    ASSERT_TRUE(hugePeer.has_value());
    EXPECT_EQ(interop::Compare(*hugePeer, huge.image), "");
    r = RunCli("--convert huge.tif huge.tga --colours rgb --quiet", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TARGA cannot hold this picture: 16-bit sizes stop at 65535"),
              std::string::npos)
        << r.err;
}

}  // namespace
