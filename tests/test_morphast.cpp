// The interactive program as a whole: start-up, configuration record,
// launcher hand-back, the Convert pull-down and one complete session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "browse.hpp"
#include "config.hpp"
#include "interop.hpp"
#include "mainmenu.hpp"
#include "menu.hpp"
#include "output.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "screen.hpp"
#include "status.hpp"
#include "testutil.hpp"
#include "typemenu.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

struct Start {
    std::string program;
    std::vector<std::string> args;
    bool searchPath;
};
std::vector<Start> starts;

bool RecordStart(const char* program, const char* const* args, bool searchPath) {
    Start s{program, {}, searchPath};
    for (const char* const* a = args; *a; ++a) s.args.push_back(*a);
    starts.push_back(s);
    return false;  // as if the launcher could not be found
}

// A session in a fresh directory that holds the configuration record.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        // Relative, so that the record's path fits its 80 characters.
        setenv("QMSETUP", ".", 1);
        starts.clear();
        MorphSetStarter(RecordStart);
    }
    void TearDown() override {
        MorphSetStarter(nullptr);
        StatusSetObserver(nullptr);
        unsetenv("QMSETUP");
        fs::current_path(old_);
    }
    void Run(const char* keys, std::vector<const char*> argv = {"C:\\QMVANT\\MORPHAST.EXE"}) {
        screen::Run(keys, 0, [&] {
            MnuBrowseReset();
            status_ = MorphastMain(static_cast<int>(argv.size()), argv.data());
        });
    }
    std::string Cfg() const { return dir_.file("QUILLMAR.CFG"); }
    CfgRecord Record() const {
        CfgRecord r{};
        char message[MNU_CFG_PATH] = {};
        EXPECT_EQ(MnuCfgRead(&r, Cfg().c_str(), message), 0) << message;
        return r;
    }
    void WriteRecord(CfgRecord r) {
        char message[MNU_CFG_PATH] = {};
        MnuCfgWrite(&r, Cfg().c_str(), message);
        ASSERT_STREQ(message, "");
    }
    static CfgRecord Ours() {
        CfgRecord r{};
        std::strcpy(r.programName, "MORPHAST");
        std::strcpy(r.fileMask, "All Image Masks");
        r.outputType = 2;
        r.maskChoice = 12;
        return r;
    }

    testutil::TempDir dir_;
    fs::path old_;
    int status_ = -1;
};

// Keys typed once the conversion has read the last of the sample's 480
// lines: the conversion swallows whatever is typed while it runs.
const char* afterConversion = nullptr;
int linesRead = 0;
void TypeAfterConversion(const StatusFigures& f) {
    if (f.phase == 7 && ++linesRead == 480 && afterConversion) {
        PlatKeyScript(afterConversion);
        afterConversion = nullptr;
    }
}

TEST_F(Session, PickTheSampleChooseATypeConvert) {
    fs::copy_file(kSample, dir_.file("TINTCARD.PCX"));
    // No record yet: Setup first with its type list open; GIF; right twice
    // (over Quit) to Convert, whose browser opens at once; the file; then
    // Convert; after it, left to Quit and yes.
    afterConversion = "Left y";
    linesRead = 0;
    StatusSetObserver(TypeAfterConversion);
    Run("g Right Right Enter Enter");
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(PlatKeysStarved(), 0u);
    ASSERT_TRUE(fs::exists(dir_.file("TINTCARD.GIF")));
    char message[80] = {};
    InputInfo out;
    VfyFile("TINTCARD.GIF", message, &out.width, &out.height, &out.colours, &out.aspectX, &out.aspectY, &out.grey);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(out.width, 640);
    EXPECT_EQ(out.height, 480);
    EXPECT_EQ(out.colours, 256);
    // The record hands the written file on.
    CfgRecord r = Record();
    EXPECT_STREQ(r.programName, "MORPHAST");
    EXPECT_STREQ(r.programName2, "MORPHAST");
    EXPECT_EQ(r.outputType, 2);
    EXPECT_STREQ(r.lastImageName, "TINTCARD.GIF");
    EXPECT_STREQ(r.browsePath, "");
    EXPECT_STREQ(r.fileMask, "All Image Masks");
    EXPECT_TRUE(starts.empty());
}

// Esc during the conversion stops it, leaves no file and says so in the
// status row.
std::vector<std::string> statusRows;
void CancelMidway(const StatusFigures& f) {
    if (f.phase == 7 && ++linesRead == 100) {
        PlatKeyScript("Esc Left y");
        PlatSetKeyObserver([] { statusRows.push_back(PlatRowUtf8(25)); });
    }
}

TEST_F(Session, ACancelledConversionSaysSo) {
    fs::copy_file(kSample, dir_.file("TINTCARD.PCX"));
    linesRead = 0;
    statusRows.clear();
    StatusSetObserver(CancelMidway);
    Run("g Right Right Enter Enter");
    EXPECT_EQ(status_, 0);
    EXPECT_FALSE(fs::exists(dir_.file("TINTCARD.GIF")));
    ASSERT_FALSE(statusRows.empty());
    EXPECT_NE(statusRows.back().find("Conversion Cancelled"), std::string::npos) << statusRows.back();
    EXPECT_NE(statusRows.back().find("Version 2.7.0"), std::string::npos) << statusRows.back();
}

// The formats of today's tools are read too: under "All Image Masks" the
// browser lists them and the picked file converts. The type list still
// offers only the program's own eleven outputs.
TEST_F(Session, PngPnmAndJpegInputsArePickedAndConverted) {
    const interop::Decoded card = interop::Decode(kSample);
    ASSERT_EQ(card.error, 0u);
    interop::WriteOptions rgb;
    struct Case {
        const char* name;
        int16_t type;  // written by our library; 0: by cjpeg
    } cases[] = {{"TINTCARD.PNG", IFF_TYPE_PNG}, {"TINTCARD.PPM", IFF_TYPE_PNM}, {"TINTCARD.JPG", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        if (c.type) {
            ASSERT_EQ(interop::Encode(card.image, dir_.file(c.name), c.type, rgb), 0u);
        } else {
            if (!testutil::HaveTool("cjpeg")) {
                if (testutil::InCi()) ADD_FAILURE() << "tool missing: cjpeg";
                continue;
            }
            ASSERT_TRUE(interop::WritePpm(card.image, dir_.file("card.ppm")));
            ASSERT_EQ(testutil::Run("cjpeg -quality 95 " + testutil::Quote(dir_.file("card.ppm")) + " > " +
                                    testutil::Quote(dir_.file(c.name))),
                      0);
            fs::remove(dir_.file("card.ppm"));
        }
        afterConversion = "Left y";
        linesRead = 0;
        StatusSetObserver(TypeAfterConversion);
        Run("g Right Right Enter Enter");
        EXPECT_EQ(status_, 0);
        ASSERT_TRUE(fs::exists(dir_.file("TINTCARD.GIF")));
        interop::Decoded gif = interop::Decode(dir_.file("TINTCARD.GIF"));
        ASSERT_EQ(gif.error, 0u);
        EXPECT_EQ(gif.foundType, IFF_TYPE_GIF);
        EXPECT_EQ(gif.width, 640u);
        EXPECT_EQ(gif.height, 480u);
        EXPECT_STREQ(Record().fileMask, "All Image Masks");
    }
    ASSERT_EQ(MenuTypeCount(), 11);
    for (int16_t i = 0; i < MenuTypeCount(); ++i) {
        const int16_t type = OutType(i).format->fileType;
        EXPECT_TRUE(type != IFF_TYPE_PNG && type != IFF_TYPE_PNM && type != IFF_TYPE_JPEG) << i;
        // The menu's letter lies in the label, the prompt names the format.
        const std::string label = OutType(i).writer->label;
        EXPECT_GE(MenuTypeHotkey(i), 0) << label;
        EXPECT_LT(MenuTypeHotkey(i), static_cast<int16_t>(label.size())) << label;
        EXPECT_NE(std::string(MenuTypePrompt(i)).find(label.substr(0, label.find_first_of(" ("))), std::string::npos)
            << label;
    }
    EXPECT_EQ(MenuTypeHotkey(MenuTypeCount()), -1);
    EXPECT_STREQ(MenuTypePrompt(MenuTypeCount()), "");
}

// Settings files store a mask choice as its place in the list, and the
// screen shows each entry's letter: both are the program's for good.
TEST(TypeMenu, MaskListKeepsItsPlacesLettersAndBrowseMasks) {
    const std::vector<std::pair<int16_t, std::string>> expected = {
        {4, "*.QVM"}, {2, "*.CAT"}, {2, "*.GIF"}, {2, "*.PCX"},        {4, "*.RGB"},           {2, "*.SGI"},
        {4, "*.STB"}, {4, "*.SUN"}, {2, "*.TGA"}, {4, "*.TIF"},        {2, "*.XWD"},           {2, "SNAPWELL.*"},
        {2, "All Image Masks"},     {0, "User Specified"},
    };
    const std::vector<MnuItemRec>& list = MenuMaskList();
    ASSERT_EQ(list.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].hotkey, expected[i].first) << i;
        EXPECT_EQ(list[i].text, expected[i].second) << i;
    }
    EXPECT_EQ(list.back().text, nullptr);
    EXPECT_EQ(MenuUserMaskChoice(), 13);

    std::vector<std::string> all;
    for (const char* mask : MenuAllImageMasks()) all.push_back(mask);
    const std::vector<std::string> allExpected = {"*.QVM", "*.CAT", "*.GIF", "*.PCX", "*.RGB", "*.SGI", "*.STB",
                                                  "*.SUN", "*.TGA", "*.TIF", "*.XWD", "SNAPWELL.*", "*.PNG",
                                                  "*.JPG", "*.JPEG", "*.PNM", "*.PGM", "*.PPM", "*.PBM", "*.PAM"};
    EXPECT_EQ(all, allExpected);
}

TEST_F(Session, ARecordOfAnotherProgramOpensSetupAndIsTakenOver) {
    CfgRecord theirs{};
    std::strcpy(theirs.programName, "QUILLMAR");
    theirs.outputType = 7;
    theirs.kept16[0] = 77;
    theirs.kept347[158] = 9;
    theirs.morphastReserved = 5;
    WriteRecord(theirs);
    Run("x Right y");
    CfgRecord r = Record();
    EXPECT_STREQ(r.programName, "MORPHAST");
    EXPECT_EQ(r.outputType, 10);  // the XWD chosen in the list that opened at once
    EXPECT_EQ(r.colourChoice, 0);
    EXPECT_EQ(r.diffusion, 0);
    EXPECT_EQ(r.morphastReserved, 1);  // defaults, not the foreign bytes
    EXPECT_EQ(r.maskChoice, 11);
    EXPECT_EQ(r.kept16[0], 77);        // other programs' bytes stay
    EXPECT_EQ(r.kept347[158], 9);
    EXPECT_STREQ(r.fileMask, "All Image Masks");
}

TEST_F(Session, ACorruptedRecordIsReplacedByTheDefaults) {
    // Damaged bytes behind a broken magic: what the next save must not keep.
    std::vector<uint8_t> damaged(506, 0xEE);
    std::memcpy(damaged.data(), "VANTOR_CONFIX", 14);
    damaged[14] = 10;
    testutil::WriteFile(Cfg(), damaged);
    Run("Enter Esc Right y");
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(PlatKeysStarved(), 0u);
    CfgRecord r = Record();
    EXPECT_STREQ(r.programName, "MORPHAST");
    EXPECT_EQ(r.kept16[0], 0);
    EXPECT_EQ(r.kept347[158], 0);
    EXPECT_EQ(r.colourChoice, 0);
    EXPECT_EQ(r.diffusion, 0);
    EXPECT_STREQ(r.fileMask, "All Image Masks");
    EXPECT_STREQ(r.lastImageName, "");
}

TEST_F(Session, OnlyTheLauncherTokenLoadsTheImageAndStartsVantorAgain) {
    struct Case {
        const char* token;
        bool launched;
    } cases[] = {{"vantor", true}, {"VANTOR", false}, {nullptr, false}};
    for (const auto& c : cases) {
        CfgRecord ours = Ours();
        ours.morphastReserved = 5;
        std::snprintf(ours.lastImageName, sizeof(ours.lastImageName), "%s", kSample.c_str());
        std::strcpy(ours.browsePath, "C:\\PICS\\");
        WriteRecord(ours);
        starts.clear();
        std::vector<const char*> argv = {"C:\\QMVANT\\MORPHAST.EXE"};
        if (c.token) argv.push_back(c.token);
        // Convert opens on its Convert item with an input, on Select Image
        // (browser at once) without; Left in either way leads to Quit.
        Run("Left y", argv);
        const char* token = c.token ? c.token : "(none)";
        EXPECT_EQ(Morph.set.inputSelected, c.launched ? 1 : 0) << token;
        CfgRecord r = Record();
        EXPECT_EQ(r.morphastReserved, 5) << token;
        EXPECT_EQ(r.outputType, 2) << token;
        if (c.launched) {
            EXPECT_EQ(Morph.set.outputName, "tintcard.gif");
            EXPECT_EQ(std::string(r.lastImageName), kSample);
            EXPECT_STREQ(r.browsePath, "C:\\PICS\\");
            ASSERT_EQ(starts.size(), 2u);
            EXPECT_EQ(starts[0].program, "vantor.exe");
            EXPECT_TRUE(starts[0].searchPath);
            EXPECT_EQ(starts[0].args, (std::vector<std::string>{"vantor", "morphast"}));
            EXPECT_EQ(starts[1].program, "C:\\QMVANT\\vantor.exe");
            EXPECT_FALSE(starts[1].searchPath);
        } else {
            EXPECT_STREQ(r.lastImageName, "") << token;
            EXPECT_TRUE(starts.empty()) << token;
        }
    }
}

TEST_F(Session, ANameTooLongForTheRecordIsNotSavedCut) {
    // Picked two long directories down: the names work in the session, but
    // the record's 80-byte fields would hold another file's name.
    const std::string one(45, 'a'), two(45, 'b');
    fs::create_directories(dir_.path() / one / two);
    fs::copy_file(kSample, dir_.path() / one / two / "X.PCX");
    WriteRecord(Ours());
    Run("Down Down Enter Down Down Enter Enter Left y");
    EXPECT_EQ(Morph.set.inputName, one + "\\" + two + "\\X.PCX");
    EXPECT_EQ(Morph.set.inputSelected, 1);
    CfgRecord r = Record();
    EXPECT_STREQ(r.lastImageName, "");
    EXPECT_STREQ(r.browsePath, "");
}

// ConvertMenu on its own, after a fresh start of the run state.
int16_t Convert(const char* keys) {
    int16_t result = 0;
    screen::Run(keys, 0, [&] {
        MnuBrowseReset();
        MorphReset();
        MorphInstallColours();
        MorphDrawMainScreen();
        result = ConvertMenu();
    });
    return result;
}

TEST_F(Session, OutputNames) {
    fs::copy_file(kSample, dir_.file("PIC.PCX"));
    // Type QVM: the derived PIC.QVM is kept and Convert is next.
    Convert("Enter Left");
    EXPECT_EQ(Morph.set.inputName, "PIC.PCX");
    EXPECT_EQ(Morph.set.outputName, "PIC.QVM");
    EXPECT_EQ(Morph.outputNamedByUser, 0);

    struct Case {
        const char* what;
        const char* keys;
        const char* output;
    } cases[] = {
        // The derived name would be the input: emptied, the prompt opens at
        // once and takes the typed name.
        {"derived equals the input", "Enter \"OUT.PCX\" Enter Left", "OUT.PCX"},
        // A typed name equal to the input is refused (a key takes the
        // message away) and the prompt opens again.
        {"typed equals the input", "Enter \"pic.pcx\" Enter Enter \"B.PCX\" Enter Left", "B.PCX"},
        {"Esc keeps it empty", "Enter Esc Left", ""},
    };
    for (const auto& c : cases) {
        int16_t result = 0;
        screen::Run(c.keys, 0, [&] {
            MnuBrowseReset();
            MorphReset();
            Morph.set.outputType = 3;
            MorphInstallColours();
            MorphDrawMainScreen();
            result = ConvertMenu();
        });
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(Morph.set.outputName, c.output) << c.what;
        EXPECT_EQ(Morph.outputNamedByUser, c.output[0] ? 1 : 0) << c.what;
        EXPECT_EQ(PlatKeysStarved(), 0u) << c.what;
    }
}

TEST_F(Session, UserSpecifiedMask) {
    // Set File Mask, which starts on "SNAPWELL.*", down to "User Specified";
    // an empty entry opens the list again; then *.BMP, and the browser opens
    // at once with it.
    int16_t result = 0;
    screen::Run("m Down Down Enter Enter Enter \"*.BMP\" Enter Left", 0, [&] {
        MnuBrowseReset();
        MorphReset();
        MorphInstallColours();
        MorphDrawMainScreen();
        Morph.set.inputSelected = 1;
        Morph.set.inputName = "X.PCX";
        Morph.set.outputName = "X.GIF";
        result = ConvertMenu();
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Morph.fileMask, "*.BMP");
    EXPECT_EQ(Morph.maskChoice, 13);
    EXPECT_EQ(PlatKeysStarved(), 0u);
}

}  // namespace
