// The command line as scripts and clusters use it: legacy formats to PNG
// and back, --identify --json, standard input, --files-from, the GNU
// parallel recipe of docs/batch.md (with -S :) and the Slurm array script's
// slicing, run by hand (tests/cluster runs both on real daemons).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "interop.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using interop::Image;
using interop::WriteOptions;

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSlurmScript = std::string(MORPH_SOURCE_DIR) + "/scripts/slurm-convert.sbatch";

std::string Q(const std::string& s) { return testutil::Quote(s); }

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ran {
    int status;
    std::string out, err;
};

// Runs a shell command line in dir; standard output and error are kept.
Ran Shell(const std::string& line, const std::string& dir) {
    const std::string out = dir + "/.out", err = dir + "/.err";
    Ran r;
    r.status = testutil::Run("cd " + Q(dir) + " && { " + line + " ; } >" + Q(out) + " 2>" + Q(err));
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

std::string M() { return Q(kMorphast); }

// A legacy file of each writable kind, with the picture it holds.
struct Legacy {
    const char* name;  // file name, extension included
    int16_t type;
    WriteOptions::Colour colour;
    int16_t compression;
    uint16_t cmapSize;  // 0: the colours used
};

const Legacy kLegacy[] = {
    {"a.pcx", IFF_TYPE_PCX, WriteOptions::Colour::Indexed, IFF_COMP_RLE, 16},
    {"b.gif", IFF_TYPE_GIF, WriteOptions::Colour::Indexed, IFF_COMP_LZW, 16},
    {"c.tga", IFF_TYPE_TARGA, WriteOptions::Colour::Rgb, 0, 0},
    {"d.tif", IFF_TYPE_TIFF, WriteOptions::Colour::Rgb, 0, 0},
    {"e.sun", IFF_TYPE_SUN, WriteOptions::Colour::Indexed, 0, 256},
    {"f.xwd", IFF_TYPE_XWD, WriteOptions::Colour::Indexed, 0, 16},
    {"g.sgi", IFF_TYPE_SGI, WriteOptions::Colour::Rgb, 0, 0},
    {"h.qvm", IFF_TYPE_QVM, WriteOptions::Colour::Indexed, 0, 16},
    {"i.stb", IFF_TYPE_STARBASE, WriteOptions::Colour::Rgb, 0, 0},
    {"j.cat", IFF_TYPE_CATIA, WriteOptions::Colour::Rgb, 0, 0},
    {"k.ppm", IFF_TYPE_PNM, WriteOptions::Colour::Rgb, 0, 0},
};

Image PictureFor(const Legacy& l) {
    return l.colour == WriteOptions::Colour::Indexed ? interop::PaletteNoise(37, 21, 3, 16) : interop::Noise(37, 21, 4);
}

// Writes every legacy fixture into dir; returns their names.
std::vector<std::string> WriteLegacy(const testutil::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& l : kLegacy) {
        WriteOptions o;
        o.colour = l.colour;
        o.compression = l.compression;
        o.cmapSize = l.cmapSize;
        EXPECT_EQ(interop::Encode(PictureFor(l), dir.file(l.name), l.type, o), 0u) << l.name;
        names.push_back(l.name);
    }
    return names;
}

TEST(BridgeCli, EveryLegacyFormatGoesToPngAndBackLosslessly) {
    testutil::TempDir dir;
    WriteLegacy(dir);
    for (const auto& l : kLegacy) {
        SCOPED_TRACE(l.name);
        const std::string ext = fs::path(l.name).extension().string();
        ASSERT_EQ(Shell(M() + " --convert " + Q(l.name) + " mid.png --quiet", dir.path().string()).status, 0);
        ASSERT_EQ(Shell(M() + " --convert mid.png " + Q("back" + ext) + " --quiet", dir.path().string()).status, 0);
        interop::Decoded mid = interop::Decode(dir.file("mid.png"));
        interop::Decoded back = interop::Decode(dir.file("back" + ext));
        ASSERT_EQ(mid.error, 0u);
        ASSERT_EQ(back.error, 0u);
        EXPECT_EQ(back.foundType, l.type);
        EXPECT_EQ(interop::Compare(PictureFor(l), mid.image), "");
        EXPECT_EQ(interop::Compare(PictureFor(l), back.image), "");
    }
}

TEST(BridgeCli, IdentifyJsonIsOneObjectALine) {
    testutil::TempDir dir;
    WriteOptions indexed;
    indexed.colour = WriteOptions::Colour::Indexed;
    WriteOptions grey;
    grey.colour = WriteOptions::Colour::Grey;
    ASSERT_EQ(interop::Encode(interop::Palette(9, 5, 7), dir.file("p.png"), IFF_TYPE_PNG, indexed), 0u);
    ASSERT_EQ(interop::Encode(interop::GreyRamp(9, 5, 256), dir.file("g.pnm"), IFF_TYPE_PNM, grey), 0u);
    ASSERT_EQ(interop::Encode(interop::Noise(9, 5, 1), dir.file("c.tga"), IFF_TYPE_TARGA, WriteOptions{}), 0u);
    testutil::WriteFile(dir.file("junk.bin"), std::vector<uint8_t>(300, 'j'));
    testutil::WriteFile(dir.file("q\"uote\n\xff.png"), std::vector<uint8_t>(5, 'x'));
    Ran r = Shell(M() + " --identify --json p.png g.pnm c.tga junk.bin missing.gif \"$(printf 'q\"uote\\n\\377.png')\"",
                  dir.path().string());
    EXPECT_EQ(r.status, 1);  // some files could not be read, as without --json
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 6u) << r.out;
    EXPECT_EQ(got[0], R"({"file":"p.png","format":"PNG","width":9,"height":5,"colours":7,"kind":"indexed","error":null})");
    EXPECT_EQ(got[1], R"({"file":"g.pnm","format":"PNM","width":9,"height":5,"colours":256,"kind":"grey","error":null})");
    EXPECT_EQ(got[2],
              R"({"file":"c.tga","format":"TARGA","width":9,"height":5,"colours":16777216,"kind":"rgb","error":null})");
    EXPECT_EQ(got[3].rfind(R"({"file":"junk.bin","format":null,"width":null,"height":null,"colours":null,"kind":null,"error":")", 0), 0u) << got[3];
    EXPECT_NE(got[4].find(R"("error":"Unable To Open File: No such file or directory")"), std::string::npos) << got[4];
    // Quotes, line ends and bytes that are not UTF-8 are escaped.
    EXPECT_EQ(got[5].rfind(R"({"file":"q\"uote\n\udcff.png",)", 0), 0u) << got[5];
    EXPECT_TRUE(r.err.empty()) << r.err;  // the reasons are in the objects
    if (testutil::HaveTool("python3")) {
        // Every line is JSON that a strict parser takes.
        EXPECT_EQ(Shell("printf '%s\\n' " + Q(r.out) +
                            " | python3 -c 'import json,sys; [json.loads(l) for l in sys.stdin if l.strip()]'",
                        dir.path().string())
                      .status,
                  0);
    }
}

TEST(BridgeCli, StandardInputIsAPicture) {
    testutil::TempDir dir;
    const Image pic = interop::Noise(31, 17, 6);
    for (int16_t type : {IFF_TYPE_PNG, IFF_TYPE_PNM, IFF_TYPE_TIFF, IFF_TYPE_TARGA}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(interop::Encode(pic, dir.file("in.bin"), type, WriteOptions{}), 0u);
        Ran r = Shell(M() + " --convert - out.png --quiet < in.bin", dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        interop::Decoded d = interop::Decode(dir.file("out.png"));
        EXPECT_EQ(interop::Compare(pic, d.image), "");
        r = Shell("cat in.bin | " + M() + " --identify --json -", dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(R"({"file":"-","format":")"), std::string::npos) << r.out;
    }
    // Not a picture: a message that names standard input; nothing made.
    Ran r = Shell("head -c 400 /dev/zero | " + M() + " --convert - bad.png", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("morphast: -: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("bad.png")));
    // Standard input is one picture, not a member of a batch.
    fs::create_directory(dir.file("od"));
    r = Shell("echo - | " + M() + " --convert --files-from - --output-dir od --type png", dir.path().string());
    EXPECT_EQ(r.status, 1);
}

TEST(BridgeCli, StandardOutputCarriesThePicture) {
    REQUIRE_TOOL("pnmtopng");
    testutil::TempDir dir, tmp;
    const Image pic = interop::Noise(64, 48, 2);
    ASSERT_EQ(interop::Encode(pic, dir.file("in.tga"), IFF_TYPE_TARGA, WriteOptions{}), 0u);
    const std::string env = "TMPDIR=" + Q(tmp.path().string()) + " ";
    // Into a pipe, and into a file the shell opened (after bytes already there).
    Ran r = Shell(env + M() + " --convert in.tga - --type png | cat > piped.png", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(interop::Compare(pic, interop::Decode(dir.file("piped.png")).image), "");
    r = Shell("{ printf 'HEAD'; " + env + M() + " --convert in.tga - --type pnm; } > after.bin", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> after = testutil::ReadFile(dir.file("after.bin"));
    ASSERT_GT(after.size(), 4u);
    EXPECT_EQ(std::string(after.begin(), after.begin() + 6), "HEADP6");
    // Inside a netpbm pipeline, both ends.
    r = Shell("cat in.tga | " + env + M() + " --convert - - --type pnm | pnmtopng > netpbm.png", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(interop::Compare(pic, interop::Decode(dir.file("netpbm.png")).image), "");
    // A reader that closes early: status 1, a message, nothing left behind.
    // The picture is far larger than a pipe holds, so the writer is still
    // writing when the reader has gone.
    ASSERT_EQ(interop::Encode(interop::Noise(600, 400, 3), dir.file("big.tga"), IFF_TYPE_TARGA, WriteOptions{}), 0u);
    r = Shell("(" + env + M() + " --convert big.tga - --type pnm; echo $? > status) | head -c 100 > /dev/null",
              dir.path().string());
    EXPECT_EQ(ReadText(dir.file("status")), "1\n");
    EXPECT_NE(r.err.find("morphast: -: PNM: Cannot write file"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // A writer that seeks is refused before any work: no byte goes out.
    r = Shell(env + M() + " --convert in.tga - --type tiff > seeks.out", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot go to standard output"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(dir.file("seeks.out")), 0u);
    // The type cannot come from an extension.
    EXPECT_EQ(Shell(M() + " --convert in.tga - > x", dir.path().string()).status, 2);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"in.tga", "big.tga", "piped.png", "after.bin", "netpbm.png", "status", "seeks.out", "x"}));
}

TEST(BridgeCli, FilesFromListsOneALineOrNulEnded) {
    testutil::TempDir dir;
    const std::vector<std::string> names = WriteLegacy(dir);
    fs::create_directory(dir.file("lines"));
    fs::create_directory(dir.file("nul"));
    // A name with a blank and one with a line end, which only --null carries.
    fs::copy_file(dir.file("a.pcx"), dir.file("with blank.pcx"));
    fs::copy_file(dir.file("b.gif"), dir.file("line\nend.gif"));
    {
        std::ofstream list(dir.file("list.txt"), std::ios::binary);
        for (const auto& n : names) list << n << "\r\n";  // CR LF lines are read too
        list << "\nwith blank.pcx\n";                     // and an empty line is passed over
    }
    Ran r = Shell(M() + " --convert --files-from list.txt --output-dir lines --type png -j 4", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.file("lines")), {})), names.size() + 1);
    r = Shell("printf 'a.pcx\\0line\\nend.gif\\0' | " + M() +
                  " --convert --files-from - --null --output-dir nul --type pnm",
              dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("nul/a.pnm")));
    EXPECT_TRUE(fs::exists(dir.file("nul/line\nend.pnm")));
    // A missing list, and a list with a name that is not there.
    EXPECT_EQ(Shell(M() + " --convert --files-from nolist --output-dir nul --type png", dir.path().string()).status, 1);
    r = Shell("printf 'nothere.gif\\na.pcx\\n' | " + M() + " --convert --files-from - --output-dir nul --type png",
              dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothere.gif"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.file("nul/a.png")));
    // Usage errors.
    for (const char* args : {"--convert --files-from list.txt --type png", "--convert a.pcx b.png --null",
                             "--convert x.pcx --files-from list.txt --output-dir nul --type png",
                             "--convert a.pcx b.png --json"}) {
        EXPECT_EQ(Shell(M() + " " + args, dir.path().string()).status, 2) << args;
    }
}

TEST(BridgeCli, TypeNamesOfReadOnlyFormatsAreRefusedWithAReason) {
    testutil::TempDir dir;
    ASSERT_EQ(interop::Encode(interop::Noise(8, 8, 1), dir.file("in.tga"), IFF_TYPE_TARGA, WriteOptions{}), 0u);
    for (const char* args : {"--convert in.tga out.jpg", "--convert in.tga out --type jpeg",
                             "--convert in.tga out.JPEG", "--convert in.tga out --type caeds"}) {
        Ran r = Shell(M() + " " + args, dir.path().string());
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("is not offered"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(testutil::ReadFile(dir.file("in.tga")).size() > 0);
    EXPECT_FALSE(fs::exists(dir.file("out.jpg")));
    // Extensions name the netpbm writer; it picks P5 or P6 by the colours.
    ASSERT_EQ(Shell(M() + " --convert in.tga out.pgm --colours 256-grey --quiet", dir.path().string()).status, 0);
    EXPECT_EQ(testutil::ReadFile(dir.file("out.pgm")).at(1), uint8_t('5'));
    ASSERT_EQ(Shell(M() + " --convert in.tga out --type ppm --quiet", dir.path().string()).status, 0);
    EXPECT_EQ(testutil::ReadFile(dir.file("out")).at(1), uint8_t('6'));
}

// ---- docs/batch.md, for real ----

TEST(BridgeBatch, GnuParallelOverADozenFilesWithOneBroken) {
    REQUIRE_TOOL("parallel");
    testutil::TempDir dir;
    std::vector<std::string> names = WriteLegacy(dir);
    testutil::WriteFile(dir.file("broken.gif"), std::vector<uint8_t>(500, 0x47));
    names.push_back("broken.gif");
    ASSERT_EQ(names.size(), 12u);
    fs::create_directory(dir.file("png"));
    fs::create_directory(dir.file("home"));
    std::string list;
    for (const auto& n : names) list += n + "\n";
    testutil::WriteFile(dir.file("list.txt"), std::vector<uint8_t>(list.begin(), list.end()));
    // -S : is the local host without ssh; HOME keeps parallel's own files here.
    Ran r = Shell("HOME=" + Q(dir.file("home")) + " parallel --will-cite -S : --halt never " + M() +
                      " --convert {} --output-dir png --type png --quiet < list.txt",
                  dir.path().string());
    EXPECT_EQ(r.status, 1) << "parallel counts the failed jobs: " << r.err;
    EXPECT_NE(r.err.find("broken.gif"), std::string::npos) << r.err;
    for (const auto& l : kLegacy) {
        SCOPED_TRACE(l.name);
        interop::Decoded d = interop::Decode(dir.file("png/" + fs::path(l.name).stem().string() + ".png"));
        ASSERT_EQ(d.error, 0u);
        EXPECT_EQ(interop::Compare(PictureFor(l), d.image), "");
    }
    EXPECT_FALSE(fs::exists(dir.file("png/broken.png")));
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.file("png")), {})), 11u);
    // The recipe for hosts without a shared file system (transfer, return,
    // clean up) is a valid command line too; with the local host it writes
    // the output beside the input.
    r = Shell("HOME=" + Q(dir.file("home")) + " parallel --will-cite -S : --transferfile {} --return {.}.png --cleanup " +
                  M() + " --convert {} {.}.png --quiet ::: a.pcx c.tga",
              dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("a.png")));
    EXPECT_TRUE(fs::exists(dir.file("c.png")));
}

TEST(BridgeBatch, SlurmArrayTasksConvertTheirSliceOnce) {
    testutil::TempDir dir;
    std::vector<std::string> names = WriteLegacy(dir);
    testutil::WriteFile(dir.file("broken.gif"), std::vector<uint8_t>(500, 0x47));
    names.insert(names.begin() + 5, "broken.gif");
    std::string list;
    for (const auto& n : names) list += n + '\0';
    testutil::WriteFile(dir.file("list0"), std::vector<uint8_t>(list.begin(), list.end()));
    const int count = 5;
    auto task = [&](int id, const std::string& out) {
        return Shell("MORPHAST=" + M() + " SLURM_ARRAY_TASK_ID=" + std::to_string(id) + " sh " + Q(kSlurmScript) +
                         " list0 " + out + " png " + std::to_string(count),
                     dir.path().string());
    };
    auto made = [&](const std::string& out) {
        std::set<std::string> stems;
        if (fs::exists(dir.file(out)))
            for (const auto& e : fs::directory_iterator(dir.file(out))) stems.insert(e.path().stem().string());
        return stems;
    };
    std::multiset<std::string> converted;
    int failedTask = -1;
    for (int id = 0; id < count; ++id) {
        SCOPED_TRACE(id);
        const std::string out = "out" + std::to_string(id);
        Ran r = task(id, out);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
        if (r.status == 1) {
            EXPECT_NE(r.err.find("broken.gif"), std::string::npos) << r.err;
            failedTask = id;
        }
        const std::set<std::string> mine = made(out);
        converted.insert(mine.begin(), mine.end());
        // The task's results name each of its inputs once.
        const std::string results = ReadText(dir.file("results/slice-" + std::to_string(id) + ".jsonl"));
        EXPECT_EQ(static_cast<size_t>(std::count(results.begin(), results.end(), '\n')), mine.size() + (r.status ? 1 : 0));
    }
    EXPECT_NE(failedTask, -1);
    EXPECT_EQ(converted.size(), names.size() - 1);  // every good name once, none twice
    EXPECT_EQ(std::set<std::string>(converted.begin(), converted.end()).size(), converted.size());
    // The failed task run again alone (another array, another size) takes
    // the same slice: the same outputs, now up to date, and the same failure.
    const std::string again = "out" + std::to_string(failedTask);
    const std::set<std::string> before = made(again);
    EXPECT_EQ(task(failedTask, again).status, 1);
    EXPECT_EQ(made(again), before);
    EXPECT_NE(ReadText(dir.file("results/slice-" + std::to_string(failedTask) + ".jsonl")).find("\"status\":\"skipped\""),
              std::string::npos);
    // Outside a job array, or a task beyond the slices: refused.
    EXPECT_NE(Shell("sh " + Q(kSlurmScript) + " list0 x png 5", dir.path().string()).status, 0);
    EXPECT_EQ(task(5, "x").status, 2);
}

}  // namespace
