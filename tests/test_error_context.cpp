// A failure carries its context to the user's message: a file cut short
// names its format and where its data ends, a full disk names the output
// and the host's reason; the interactive program's own texts stay as they
// were.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cmnerrorcontext.hpp"
#include "cmnerrors.hpp"
#include "convfixture.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using testutil::Quote;
using testutil::ReadText;

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";

// The picture every fixture holds: 40 x 30, a few colours, so that every
// writer takes it (maps of 16 entries, grey or RGB).
interop::Image Picture() { return interop::Palette(40, 30, 16); }

// A file of our own writers.
std::function<Bytes(const std::string&)> Written(int16_t type, interop::WriteOptions::Colour colour,
                                                 uint16_t cmapSize = 0, int16_t compression = IFF_COMP_NONE) {
    return [=](const std::string& path) {
        interop::WriteOptions o;
        o.colour = colour;
        o.cmapSize = cmapSize;
        o.compression = compression;
        EXPECT_EQ(interop::Encode(Picture(), path, type, o), 0u) << path;
        return testutil::ReadFile(path);
    };
}

void PutLe16(Bytes& b, uint16_t v) { convfix::PutLe16(b, v); }
void PutLe32(Bytes& b, uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// An 8-bit grey TIFF of 32 x 32 with its directory first (our writer puts
// it last, where a cut would take the header): four strips of 8 rows, or
// four tiles of 16 x 16, which only libtiff reads.
Bytes DirectoryFirstTiff(bool tiled) {
    constexpr uint32_t kSide = 32, kPieces = 4, kPieceBytes = 256;
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> entries = {{256, 3, 1, kSide}, {257, 3, 1, kSide}, {258, 3, 1, 8}, {259, 3, 1, 1},
                                  {262, 3, 1, 1}};
    const uint32_t count = tiled ? 10 : 9;
    const uint32_t arrays = 8 + 2 + count * 12 + 4;  // the pieces' offsets, then their byte counts
    const uint32_t data = arrays + 2 * 4 * kPieces;
    if (tiled) {
        entries.insert(entries.end(), {{277, 3, 1, 1}, {322, 3, 1, 16}, {323, 3, 1, 16}, {324, 4, kPieces, arrays},
                                       {325, 4, kPieces, arrays + 4 * kPieces}});
    } else {
        entries.insert(entries.end(), {{273, 4, kPieces, arrays}, {277, 3, 1, 1}, {278, 3, 1, 8},
                                       {279, 4, kPieces, arrays + 4 * kPieces}});
    }
    Bytes b = {'I', 'I', 42, 0};
    PutLe32(b, 8);
    PutLe16(b, static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        PutLe16(b, e.tag);
        PutLe16(b, e.type);
        PutLe32(b, e.count);
        PutLe32(b, e.value);
    }
    PutLe32(b, 0);
    for (uint32_t i = 0; i < kPieces; ++i) PutLe32(b, data + i * kPieceBytes);
    for (uint32_t i = 0; i < kPieces; ++i) PutLe32(b, kPieceBytes);
    for (uint32_t i = 0; i < kPieces * kPieceBytes; ++i) b.push_back(static_cast<uint8_t>(i * 7));
    return b;
}

Bytes Pam() {
    const interop::Image img = Picture();
    const std::string head = "P7\nWIDTH 40\nHEIGHT 30\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), img.rgb.begin(), img.rgb.end());
    return b;
}

Bytes Jpeg(const std::string& path) {
    const std::string ppm = path + ".ppm";
    EXPECT_TRUE(interop::WritePpm(Picture(), ppm));
    EXPECT_EQ(testutil::Run("cjpeg -quality 90 " + Quote(ppm) + " > " + Quote(path)), 0);
    return testutil::ReadFile(path);
}

struct Cut {
    const char* name;
    std::function<Bytes(const std::string&)> make;
    double keep;              // the share of the file left, or from 1 on its bytes
    const char* message;      // the command line's, after the file's name
    const char* interactive;  // the interactive program's, as it always was
};

using Colour = interop::WriteOptions::Colour;

// Where the interactive program shows a library message it keeps its
// source tag; the command line's shows none.
const Cut kCuts[] = {
    {"pcx", Written(IFF_TYPE_PCX, Colour::Indexed, 16, IFF_COMP_RLE), 0.6, "PCX: the data ends early at row 16 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"pcx 256", Written(IFF_TYPE_PCX, Colour::Indexed, 256, IFF_COMP_RLE), 0.6,
     "PCX: Cannot find color map in PCX file, in the colour map", "Cannot find color map in PCX file"},
    {"gif", Written(IFF_TYPE_GIF, Colour::Indexed, 0, IFF_COMP_LZW), 0.6, "GIF: the data ends early at row 18 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"gif", Written(IFF_TYPE_GIF, Colour::Indexed, 0, IFF_COMP_LZW), 16, "GIF: the data ends early in the colour map",
     "Unexpected End-Of-File (ifi N)"},
    {"tiff", [](const std::string&) { return DirectoryFirstTiff(false); }, 0.6,
     "TIFF: the data ends early at row 17 of 32, byte 666 (strip 2)", "Invalid Tiff file"},
    {"tiff tiled", [](const std::string&) { return DirectoryFirstTiff(true); }, 0.6,
     "TIFF: the data ends early at row 17 of 32, byte 678 (tile 2)",
     "Invalid TIFF file: TIFFReadEncodedTile: Read error at row 4294967295, col 42949"},
    // Our writer puts the directory last: a cut takes it, and libtiff,
    // which every TIFF our reader refuses goes to, says so.
    {"tiff written last", Written(IFF_TYPE_TIFF, Colour::Rgb), 0.6, "TIFF: the data ends early in the header",
     "Invalid TIFF file: TIFFFetchDirectory: input: Can not read TIFF directory count"},
    {"targa", Written(IFF_TYPE_TARGA, Colour::Indexed, 256), 0.6, "TARGA: the data ends early at row 1 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"sun", Written(IFF_TYPE_SUN, Colour::Indexed, 256), 0.6, "SUN RASTER: the data ends early at row 11 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"xwd", Written(IFF_TYPE_XWD, Colour::Indexed, 256), 0.85, "XWD: the data ends early at row 14 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"xwd", Written(IFF_TYPE_XWD, Colour::Indexed, 256), 0.5, "XWD: the data ends early in the colour map",
     "Unexpected End-Of-File (ifi N)"},
    {"sgi", Written(IFF_TYPE_SGI, Colour::Rgb), 0.6, "SGI: the data ends early at row 1 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"starbase", Written(IFF_TYPE_STARBASE, Colour::Indexed, 256), 0.85,
     "STARBASE: the data ends early at row 14 of 30", "Unexpected End-Of-File (ifi N)"},
    {"qvm", Written(IFF_TYPE_QVM, Colour::Indexed, 256), 0.6, "QVM: the data ends early at row 10 of 30",
     "Unexpected End-Of-File (ifi N)"},
    {"catia", Written(IFF_TYPE_CATIA, Colour::Indexed, 256), 0.6, "CATIA: the data ends early at row 4 of 30",
     "Unexpected End-Of-File (ifi N)"},
    // The reader takes the whole picture in with its header.
    {"caeds", [](const std::string&) { return convfix::CaedsBinary(Picture()); }, 0.6,
     "CAEDS: the data ends early in the header", "Unexpected End-Of-File (ifdcaeds N)"},
    {"png", Written(IFF_TYPE_PNG, Colour::Rgb), 0.6, "PNG: the data ends early at row 1 of 30",
     "Invalid PNG file: end of stream"},
    {"jpeg", Jpeg, 0.6, "JPEG: the data ends early at row 1 of 30", "Invalid JPEG file: the data ends early"},
    // The reader measures the file against the header's size.
    {"ppm", Written(IFF_TYPE_PNM, Colour::Rgb), 0.6,
     "PNM: Invalid PNM file: 40 x 30 pixels need 3600 bytes, the file has 2167, in the header",
     "Invalid PNM file: 40 x 30 pixels need 3600 bytes, the file has 2167"},
    {"pam", [](const std::string&) { return Pam(); }, 0.6,
     "PNM: Invalid PNM file: 40 x 30 pixels need 3600 bytes, the file has 2196, in the header",
     "Invalid PNM file: 40 x 30 pixels need 3600 bytes, the file has 2196"},
};

// The first output type of a format.
int16_t OutputOf(int16_t fileType) {
    for (int16_t i = 0; i < OutTypeCount(); ++i)
        if (OutType(i).format->fileType == fileType) return i;
    return -1;
}
int16_t PnmOutput() { return OutputOf(IFF_TYPE_PNM); }

bool PrivateMountsHere() {
    return geteuid() == 0 && testutil::Run("unshare --mount --propagation private true 2>/dev/null") == 0;
}

// A message with its source tag's line number as N: where a raise sits in
// its file is no part of the text users read.
std::string WithoutLineNumber(const std::string& text) {
    static const std::regex tag(R"(\(([a-z]+) +[0-9]+\)$)");
    return std::regex_replace(text, tag, "($1 N)");
}

// What the interactive program and the command line say of one file: its
// description's message when it cannot be described, else the conversion's.
struct Said {
    std::string interactive;
    std::string commandLine;
};

Said Convert(const std::string& input, const std::string& dir) {
    Said said;
    InputInfo info;
    char text[OUT_MESSAGE_SIZE];
    CmnFailure described;
    VfyInputOnThread(input.c_str(), text, &info, sizeof(text), 0, &described);
    if (text[0]) {
        said.interactive = text;
        said.commandLine = CmnFailureMessage(described, false);
        return said;
    }
    convfix::Job job;
    job.input = input;
    job.output = dir + "/out.pnm";
    job.type = PnmOutput();
    std::string message;
    const Settings settings = convfix::MakeSettings(job, &message);
    const convfix::Outcome o = convfix::RunIn(dir, BuildOutputRequest(settings));
    said.interactive = o.message;
    said.commandLine = CmnFailureMessage(OutLastReport().failure, false);
    return said;
}

TEST(ErrorContext, AFileCutShortNamesItsFormatAndWhereItsDataEnds) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir dir;
    for (const Cut& c : kCuts) {
        SCOPED_TRACE(std::string(c.name) + " keeping " + std::to_string(c.keep));
        const std::string whole = dir.file("whole");
        const Bytes bytes = c.make(whole);
        ASSERT_FALSE(bytes.empty());
        const std::string cut = dir.file("cut");
        const size_t kept = c.keep >= 1 ? static_cast<size_t>(c.keep) : static_cast<size_t>(bytes.size() * c.keep);
        ASSERT_LT(kept, bytes.size());
        testutil::WriteFile(cut, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(kept)));
        const Said said = Convert(cut, dir.path().string());
        EXPECT_EQ(said.commandLine, c.message);
        EXPECT_EQ(WithoutLineNumber(said.interactive), c.interactive);
        EXPECT_FALSE(fs::exists(dir.file("out.pnm")));
    }
}

// The formatter's pieces: a plain phrase takes its place as words do, a
// table's text is set off by a comma; an output's failure names no row;
// the host's reason ends the message, the source tag only when asked.
TEST(ErrorContext, TheFormatterPutsEachPieceInItsPlace) {
    CmnFailure eof;
    eof.value = ERR_IFI_EOF;
    eof.text = "Unexpected End-Of-File";
    eof.source = "ifi   429";
    eof.format = "TARGA";
    eof.place = CmnPlace::Row;
    eof.row = 1234;
    eof.rows = 2000;
    CmnFailure written = eof;
    written.value = ERR_CANNOT_WRITE;
    written.text = "Cannot write file";
    written.format = "PNG";
    written.writing = true;
    written.hostReason = "No space left on device";
    CmnFailure map;
    map.text = "Cannot find color map in PCX file";
    map.format = "PCX";
    map.place = CmnPlace::ColourMap;
    CmnFailure offset;
    offset.value = ERR_IFD_INVALID_FILE;
    offset.text = "Invalid TIFF file: bad strip";
    offset.hasOffset = true;
    offset.offset = 4096;
    offset.detail = "strip 3";
    const struct {
        const CmnFailure& failure;
        bool withSource;
        const char* message;
    } cases[] = {
        {eof, false, "TARGA: the data ends early at row 1234 of 2000"},
        {eof, true, "TARGA: the data ends early at row 1234 of 2000 (ifi   429)"},
        {written, false, "PNG: Cannot write file: No space left on device"},
        {map, true, "PCX: Cannot find color map in PCX file, in the colour map"},
        {offset, false, "Invalid TIFF file: bad strip at byte 4096 (strip 3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(CmnFailureMessage(c.failure, c.withSource), c.message);
}

// Raises are recorded only while a recorder lives, only errors, and only
// until the failing call has placed its failure; held-back raises are none.
TEST(ErrorContext, ARecorderKeepsTheErrorsOfItsScopeAlone) {
    CmnErrReset();
    CmnErrSetSink(nullptr);
    constexpr const char* CMN_TAG = "here";
    CmnFailure outer, inner;
    {
        const CmnFailureRecorder recordOuter(&outer);
        CMN_RAISE(ERR_CANNOT_READ_NAMED, "a.gif");
        {
            const CmnFailureRecorder recordInner(&inner);
            CMN_RAISE(ERR_IFI_EOF);
            CMN_RAISE(0x09020001u);  // a warning: no failure
        }
        EXPECT_EQ(outer.text, "Cannot read file a.gif");
        CmnErrSuppress(CMN_SEV_ERROR);
        CMN_RAISE(ERR_CANNOT_WRITE);
        CmnErrResume(CMN_SEV_ERROR);
        EXPECT_TRUE(CmnSame(outer.value, ERR_CANNOT_READ_NAMED));
        outer.placed = true;
        CMN_RAISE(ERR_CANNOT_WRITE);
    }
    CMN_RAISE(ERR_CANNOT_OPEN);
    EXPECT_TRUE(CmnSame(outer.value, ERR_CANNOT_READ_NAMED));
    EXPECT_FALSE(outer.endOfData);
    EXPECT_TRUE(CmnSame(inner.value, ERR_IFI_EOF));
    EXPECT_TRUE(inner.endOfData);
    EXPECT_EQ(inner.text, "Unexpected End-Of-File");
    EXPECT_EQ(inner.source.rfind("here", 0), 0u) << inner.source;
    EXPECT_EQ(CmnRecordingFailure(), nullptr);
    CmnErrReset();
}

// A full disk: the output named as the user named it, its format, and the
// host's reason, with nothing left behind; in a private mount namespace
// with a tmpfs of 64 KB.
TEST(ErrorContext, AFullDiskNamesTheOutputItsFormatAndTheHostsReason) {
    if (!PrivateMountsHere()) {
        if (testutil::InCi()) FAIL() << "a private mount namespace is needed";
        GTEST_SKIP() << "no private mount namespace here";
    }
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    ASSERT_TRUE(interop::WritePpm(interop::Noise(400, 300, 5), dir.file("in.ppm")));
    ASSERT_TRUE(interop::WritePpm(interop::Noise(640, 480, 5), dir.file("large.ppm")));
    fs::create_directory(dir.file("small"));
    const struct {
        const char* output;
        const char* message;
        const char* input = "in.ppm";
    } cases[] = {
        {"small/o.png", "morphast: small/o.png: PNG: Cannot write file: No space left on device\n"},
        {"small/o.tif", "morphast: small/o.tif: TIFF: Cannot write file: No space left on device\n"},
        {"small/o.gif", "morphast: small/o.gif: GIF: GIF problems during close: No space left on device\n"},
        {"small/o.tga", "morphast: small/o.tga: TARGA: Cannot write file: No space left on device\n"},
        // Its size set aside up front: more than the disk holds.
        {"small/o.ppm", "morphast: small/o.ppm: PNM: Cannot write file: No space left on device\n"},
        // 300 K pixels: coded on a thread of its own, its runs written by the caller.
        {"small/o.gif", "morphast: small/o.gif: GIF: GIF problems during close: No space left on device\n", "large.ppm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string err = dir.file("err");
        const std::string command = "cd " + Quote(d) +
                                    " && unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64k "
                                    "tmpfs small && exec \"$0\" \"$@\"' " +
                                    Quote(kMorphast) + " --quiet --convert " + c.input + " " + c.output + " 2>" + Quote(err);
        EXPECT_EQ(testutil::Run(command), 1);
        EXPECT_EQ(ReadText(err), c.message);
        EXPECT_TRUE(fs::is_empty(dir.file("small")));
    }
}

// The same full disks as the interactive program meets them, through the
// engine as it runs it: its messages are its own, unchanged. The engine
// runs in a child in a private mount namespace, which says what it saw
// through a file outside the small file system.
TEST(ErrorContext, TheInteractiveTextsOfAFullDiskAreItsOwn) {
    if (!PrivateMountsHere()) {
        if (testutil::InCi()) FAIL() << "a private mount namespace is needed";
        GTEST_SKIP() << "no private mount namespace here";
    }
    testutil::TempDir dir;
    const std::string input = dir.file("in.ppm"), small = dir.file("small"), said = dir.file("said");
    ASSERT_TRUE(interop::WritePpm(interop::Noise(400, 300, 5), input));
    fs::create_directory(small);
    const struct {
        int16_t fileType;
        const char* output;
        const char* message;
    } cases[] = {
        {IFF_TYPE_PNG, "o.png", "Cannot write file"},
        {IFF_TYPE_TIFF, "o.tif", "Cannot write file"},
        {IFF_TYPE_GIF, "o.gif", "GIF problems during close (ifdgif N)"},
        {IFF_TYPE_TARGA, "o.tga", "Cannot write file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        convfix::Job job;
        job.input = input;
        job.output = small + "/" + c.output;
        job.type = OutputOf(c.fileType);
        std::string message;
        const Settings settings = convfix::MakeSettings(job, &message);
        ASSERT_EQ(message, "");
        const OutputRequest request = BuildOutputRequest(settings);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
                _exit(77);
            const convfix::Outcome o = convfix::RunIn(dir.path().string(), request);
            const bool empty = fs::is_empty(small);
            testutil::WriteFile(said, Bytes(o.message.begin(), o.message.end()));
            _exit(empty ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the small file system kept a file";
        EXPECT_EQ(WithoutLineNumber(ReadText(said)), c.message);
    }
}

// The command line's messages keep no source tag unless asked, in every
// form it prints them: a line, a batch's JSON results, --identify's JSON.
TEST(ErrorContext, SourceTagsOnlyWhenDebugging) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    interop::WriteOptions o;
    o.colour = Colour::Indexed;
    o.cmapSize = 256;
    ASSERT_EQ(interop::Encode(Picture(), dir.file("whole.qvm"), IFF_TYPE_QVM, o), 0u);
    const Bytes whole = testutil::ReadFile(dir.file("whole.qvm"));
    testutil::WriteFile(dir.file("cut.qvm"), Bytes(whole.begin(), whole.begin() + 20));
    const std::string message = "QVM: the data ends early in the header";
    const std::string tag = " (ifi N)";
    const struct {
        const char* args;
        const char* stream;  // where the message goes
        std::string expected;
    } cases[] = {
        {"--convert cut.qvm out.png", "2", "morphast: cut.qvm: " + message + "\n"},
        {"--identify cut.qvm", "2", "morphast: cut.qvm: " + message + "\n"},
        {"--identify --json cut.qvm", "1",
         R"({"file":"cut.qvm","format":null,"width":null,"height":null,"colours":null,"kind":null,"error":")" +
             message + "\"}\n"},
        {"--convert cut.qvm --output-dir o --type png --results json", "1",
         R"({"input":"cut.qvm","output":"o/cut.png","status":"failed","error":")" + message + "\""},
    };
    for (const bool debug : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.args) + (debug ? " debugging" : ""));
            const std::string said = dir.file("said");
            testutil::Run("cd " + Quote(d) + " && " + (debug ? "MORPH_DEBUG=1 " : "") + Quote(kMorphast) +
                          " --quiet " + c.args + " " + c.stream + ">" + Quote(said) + " " + (c.stream[0] == '1' ? "2" : "1") +
                          ">/dev/null");
            std::string expected = c.expected;
            if (debug) expected.insert(expected.find(message) + message.size(), tag);
            const std::string text = ReadText(said);
            EXPECT_EQ(std::regex_replace(text, std::regex(R"(\(ifi +[0-9]+\))"), "(ifi N)").substr(0, expected.size()),
                      expected);
        }
    }
}

}  // namespace
