// The conversion pipeline's edge cases: the reorder file, bottom-up inputs,
// names, cancelling, the palette pass, grey outputs, crop and size limits,
// warnings, and the preview drawn on the graphics screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "cmnowned.hpp"
#include "convfixture.hpp"
#include "ifd.hpp"
#include "ifi.hpp"
#include "platgfx.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"
#include "prcmem.hpp"
#include "watchdog.hpp"

namespace {

namespace fs = std::filesystem;
using convfix::Image;
using convfix::Listing;

#define CMN_TAG "tstout"

// ---- a fake input driver (bound to the first probed code) that serves a
// picture from memory, and a fake output driver that records what it gets ----

struct FakeInput {
    IffHeader hdr{};
    std::vector<uint8_t> cmap;
    std::vector<std::vector<uint8_t>> rows;  // stored rows, by row number
    int opens = 0;
    int reads = 0;
    int escAtRead = -1;  // push Esc when this read (0-based, counted over the run) starts
    int failAtRead = -1;
    CmnErr failWith = 0;
};
FakeInput fin;

struct FakeOutput {
    IffHeader hdr{};
    bool mapWritten = false;
    std::vector<uint32_t> lines;
    std::vector<std::vector<uint8_t>> data;
    bool tempSeen = false;  // INTELACE.TMP in the working directory while writing
    uint32_t width = 0;
};
FakeOutput fout;

struct FakeState {
    bool write;
};

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

CmnErr InOpen(void** state, IffOpenRec* rec) {
    CmnHandOver(*state, std::make_unique<FakeState>(FakeState{rec->mode == IFF_MODE_WRITE}));
    if (rec->mode == IFF_MODE_READ && rec->fileName && EndsWith(rec->fileName, ".fake")) {
        rec->recognized = 1;
        ++fin.opens;
    }
    return 0;
}
CmnErr FakeClose(void** state) {
    CmnFreeOwned<FakeState>(*state);
    return 0;
}
CmnErr InRdHd(void*, IffHeader* hdr) {
    void* raw = hdr->rawData;
    *hdr = fin.hdr;
    hdr->rawData = raw;
    return 0;
}
CmnErr InRdCm(void*, IffCmapRec* rec) {
    std::memcpy(rec->cmap, fin.cmap.data(), fin.cmap.size());
    return 0;
}
CmnErr InRdSc(void*, IffRdScRec* r) {
    const int read = fin.reads++;
    if (read == fin.escAtRead) PlatPushKey(PLAT_KEY_ESC);
    if (read == fin.failAtRead) return CMN_RAISE(fin.failWith);
    const IffInterlace& il = fin.hdr.interlace;
    const uint32_t row = il.passes > 1 ? il.start[r->pass - 1] + r->line * il.step[r->pass - 1] : r->line;
    if (row >= fin.rows.size()) return CMN_RAISE(0x06080005u);
    std::memcpy(r->buffer, fin.rows[row].data(), fin.rows[row].size());
    return 0;
}
CmnErr NoWtHd(void*, const IffHeader*) { return CMN_RAISE(0x00080002u); }
CmnErr NoWtCm(void*, const IffCmapRec*) { return CMN_RAISE(0x00080002u); }
CmnErr NoWtSc(void*, const IffWtScRec*) { return CMN_RAISE(0x00080002u); }

CmnErr OutOpen(void** state, IffOpenRec* rec) {
    CmnHandOver(*state, std::make_unique<FakeState>(FakeState{rec->mode == IFF_MODE_WRITE}));
    // Like a driver, leave a file behind under the name given, through the
    // I/O layer (which writes a staged output through its descriptor).
    if (rec->mode == IFF_MODE_WRITE) {
        IfiFile* file = nullptr;
        if (CmnErr e = IfiOpen(rec, IFF_MODE_WRITE, &file)) return e;
        CmnErr e = IfiWrite("fake", 1, 4, file);
        if (CmnErr c = IfiClose(&file)) return c;
        return e;
    }
    return 0;
}
CmnErr OutWtHd(void*, const IffHeader* hdr) {
    fout.hdr = *hdr;
    fout.width = hdr->width;
    return 0;
}
CmnErr OutWtCm(void*, const IffCmapRec*) {
    fout.mapWritten = true;
    return 0;
}
CmnErr OutWtSc(void*, const IffWtScRec* r) {
    fout.lines.push_back(r->line);
    const size_t comps = (fout.hdr.hasCmap || fout.hdr.grey) ? 1 : 3;
    fout.data.emplace_back(r->buffer, r->buffer + fout.width * comps);
    if (fs::exists("INTELACE.TMP")) fout.tempSeen = true;
    return 0;
}
CmnErr NoRdHd(void*, IffHeader*) { return CMN_RAISE(0x00080002u); }
CmnErr NoRdCm(void*, IffCmapRec*) { return CMN_RAISE(0x00080002u); }
CmnErr NoRdSc(void*, IffRdScRec*) { return CMN_RAISE(0x00080002u); }

const IfdOps kFakeInput{InOpen, InRdHd, NoWtHd, InRdCm, NoWtCm, InRdSc, NoWtSc, FakeClose};
const IfdOps kFakeOutput{OutOpen, NoRdHd, OutWtHd, NoRdCm, OutWtCm, NoRdSc, OutWtSc, FakeClose};

// The output type index whose driver the fake output replaces (STARBASE).
constexpr int16_t kFakeOutType = 5;

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        PlatReset();
        OutClearCancel();
        fin = FakeInput{};
        fout = FakeOutput{};
        IfdSetTestBinding(IFF_TYPE_QVM, &kFakeInput);
        IfdSetTestBinding(IFF_TYPE_STARBASE, &kFakeOutput);
    }
    void TearDown() override {
        IfdClearTestBindings();
        OutClearCancel();
        PlatReset();
    }

    std::string Work() const { return work_.path().string(); }
    std::string File(const std::string& name) const { return work_.file(name); }

    // A fake input of the given picture: RGB, or indexed through a map
    // built from its colours.
    std::string FakeRgb(const Image& img, const std::string& name = "in.fake") {
        fin.hdr = IffHeader{};
        fin.hdr.width = img.width;
        fin.hdr.height = img.height;
        fin.hdr.aspectX = fin.hdr.aspectY = 1;
        fin.hdr.bits = 8;
        fin.hdr.interlace.passes = 1;
        fin.hdr.interlace.step[0] = 1;
        fin.rows.clear();
        for (uint32_t y = 0; y < img.height; ++y)
            fin.rows.emplace_back(img.at(0, y), img.at(0, y) + img.width * 3);
        std::ofstream(File(name)) << "fake";
        return File(name);
    }

    // A request for the input as the command line builds it.
    OutputRequest Request(const std::string& in, const std::string& out, int16_t type, int16_t choice,
                          Settings* keep = nullptr) {
        convfix::Job j;
        j.input = in;
        j.output = out;
        j.type = type;
        j.choice = choice;
        std::string message;
        settings_ = convfix::MakeSettings(j, &message);
        EXPECT_EQ(message, "");
        if (keep) *keep = settings_;
        return BuildOutputRequest(settings_);
    }

    convfix::Outcome Run(const OutputRequest& r) { return convfix::RunIn(Work(), r); }

    testutil::TempDir work_;
    Settings settings_;
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the reorder file ----

TEST_F(Pipeline, InterlacedGifGoesThroughTheReorderFileAndComesOutInOrder) {
    const Image pic = interop::Palette(23, 13, 200);
    ASSERT_TRUE(convfix::WriteInterlacedGif(pic, File("in.gif")));
    ASSERT_EQ(interop::Decode(File("in.gif")).passes, 4);
    convfix::Outcome o = Run(Request(File("in.gif"), File("out.stb"), kFakeOutType, 6));
    ASSERT_EQ(o.message, "");
    // The reorder file has no name while it is used.
    EXPECT_FALSE(fout.tempSeen);
    std::vector<uint32_t> order(13);
    for (uint32_t i = 0; i < 13; ++i) order[i] = i;
    EXPECT_EQ(fout.lines, order);
    ASSERT_EQ(fout.data.size(), 13u);
    for (uint32_t y = 0; y < 13; ++y)
        EXPECT_EQ(fout.data[y], std::vector<uint8_t>(pic.at(0, y), pic.at(0, y) + 23 * 3)) << "row " << y;
    EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"in.gif", "out.stb"}));
}

TEST_F(Pipeline, BottomUpInputComesOutTopDownAndUnmirrored) {
    const Image pic = interop::Noise(21, 11, 4);
    testutil::WriteFile(File("in.tga"), convfix::TgaRleBottomUp(pic));
    interop::Decoded in = interop::Decode(File("in.tga"));
    ASSERT_EQ(in.orientation, 2);
    ASSERT_EQ(in.mirrored, 1);
    convfix::Outcome o = Run(Request(File("in.tga"), File("out.stb"), kFakeOutType, 6));
    ASSERT_EQ(o.message, "");
    EXPECT_EQ(fout.hdr.orientation, IffOrientation::Upright);
    // Reversing the stored lines turns the half turn into a mirror image:
    // the flag flips, so the output is not mirrored.
    EXPECT_FALSE(fout.hdr.mirrored);
    ASSERT_EQ(fout.data.size(), 11u);
    for (uint32_t y = 0; y < 11; ++y)
        EXPECT_EQ(fout.data[y], std::vector<uint8_t>(pic.at(0, y), pic.at(0, y) + 21 * 3)) << "row " << y;
    // And through a real writer, as a reader sees it.
    o = Run(Request(File("in.tga"), File("out.tif"), 8, 6));
    ASSERT_EQ(o.message, "");
    EXPECT_EQ(interop::Compare(pic, interop::Decode(File("out.tif")).image), "");
    EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"in.tga", "out.stb", "out.tif"}));
}

// Set for one scope: the named staging of a file system without unnamed
// files.
struct NamedStaging {
    explicit NamedStaging(bool on) {
        if (on) setenv("MORPH_STAGING", "named", 1);
    }
    ~NamedStaging() { unsetenv("MORPH_STAGING"); }
};

TEST_F(Pipeline, ReorderFileNeverFollowsALinkAndIsGoneAfterEveryRun) {
    const Image pic = interop::Palette(23, 13, 200);
    ASSERT_TRUE(convfix::WriteInterlacedGif(pic, File("in.gif")));
    testutil::TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    std::ofstream(victim) << "precious";
    struct Plant {
        const char* name;
        bool link;
    };
    // Unnamed, the reorder file never meets the name INTELACE.TMP: what
    // holds it stays as it is. Named, whatever holds it is removed (never
    // followed), except the input itself.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        NamedStaging staging(named);
        for (Plant p : {Plant{"planted link", true}, Plant{"stale file", false}}) {
            SCOPED_TRACE(p.name);
            if (p.link) {
                ASSERT_EQ(symlink(victim.c_str(), File("INTELACE.TMP").c_str()), 0);
            } else {
                std::ofstream(File("INTELACE.TMP")) << "left over";
            }
            convfix::Outcome o = Run(Request(File("in.gif"), File("out.tif"), 8, 6));
            EXPECT_EQ(o.message, "");
            EXPECT_EQ(Contents(victim), "precious");
            EXPECT_EQ(fs::exists(fs::symlink_status(File("INTELACE.TMP"))), !named);
            if (!named && !p.link) EXPECT_EQ(Contents(File("INTELACE.TMP")), "left over");
            EXPECT_EQ(interop::Compare(pic, interop::Decode(File("out.tif")).image), "");
            fs::remove(File("out.tif"));
            fs::remove(File("INTELACE.TMP"));
        }
        fs::rename(File("in.gif"), File("INTELACE.TMP"));
        const std::string before = Contents(File("INTELACE.TMP"));
        convfix::Outcome o = Run(Request(File("INTELACE.TMP"), File("out.tif"), 8, 6));
        EXPECT_EQ(o.message, named ? "Cannot Create Temporary Interlace File" : "");
        EXPECT_EQ(Contents(File("INTELACE.TMP")), before);
        fs::rename(File("INTELACE.TMP"), File("in.gif"));
        fs::remove(File("out.tif"));
    }
    // Cancelled and failed during the reorder pass.
    fin = FakeInput{};
    std::string in = FakeRgb(pic);
    fin.hdr.interlace = IffInterlace{4, {0, 4, 2, 1}, {8, 8, 4, 2}};
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing ? "failed" : "cancelled");
        fin.reads = 0;
        fin.escAtRead = failing ? -1 : 3;
        fin.failAtRead = failing ? 3 : -1;
        fin.failWith = 0x06080005u;
        convfix::Outcome o = Run(Request(in, File("out.tif"), 8, 6));
        EXPECT_EQ(o.cancelled, failing ? 0 : 1);
        EXPECT_EQ(o.message.empty(), !failing) << o.message;
        EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"in.fake", "in.gif"}));
    }
}

// ---- names ----

TEST_F(Pipeline, OutputNamingTheInputIsRefusedAndNothingIsDeleted) {
    const Image pic = interop::Noise(9, 7, 2);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("Photo.tif"), IFF_TYPE_TIFF, rgb), 0u);
    const std::string before = Contents(File("Photo.tif"));
    std::ofstream(File("PHOTO.TIF")) << "another file";
    ASSERT_EQ(symlink(File("Photo.tif").c_str(), File("link.tif").c_str()), 0);
    ASSERT_EQ(link(File("Photo.tif").c_str(), File("hard.tif").c_str()), 0);
    const std::string names[] = {File("PHOTO.TIF"), File("link.tif"), File("hard.tif"), Work() + "/./Photo.tif",
                                 Work() + "//Photo.tif"};
    for (const std::string& out : names) {
        SCOPED_TRACE(out);
        convfix::Outcome o = Run(Request(File("Photo.tif"), out, 8, 6));
        EXPECT_EQ(o.message, "The Output File Name Conflicts With The Input File Name");
        EXPECT_EQ(Contents(File("Photo.tif")), before);
        EXPECT_EQ(Contents(File("PHOTO.TIF")), "another file");
        EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"PHOTO.TIF", "Photo.tif", "hard.tif", "link.tif"}));
    }
}

// ---- cancelling and failing keep an existing output ----

TEST_F(Pipeline, EscOrAFailureMidwayLeavesNoOutputOrTheOldFileIntact) {
    const std::string in = FakeRgb(interop::Noise(17, 9, 3));
    struct Stop {
        const char* name;
        int esc, fail;
        CmnErr with;
        bool cancelled;
        bool emptyMessage;
    };
    const Stop stops[] = {
        {"esc", 4, -1, 0, true, true},
        {"read error", -1, 4, 0x06080005u, false, false},
    };
    for (const Stop& s : stops)
        for (bool old : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (old ? " over an old file" : ""));
            if (old) std::ofstream(File("out.tif")) << "old picture";
            fin.reads = 0;
            fin.escAtRead = s.esc;
            fin.failAtRead = s.fail;
            fin.failWith = s.with;
            // 16 colours: the lines are mapped, so diffusion and the keys matter.
            convfix::Outcome o = Run(Request(in, File("out.tif"), 8, 2));
            EXPECT_EQ(o.cancelled, s.cancelled ? 1 : 0);
            EXPECT_EQ(o.message.empty(), s.emptyMessage) << o.message;
            EXPECT_FALSE(OutLastCompleted());
            if (old) {
                EXPECT_EQ(Contents(File("out.tif")), "old picture");
                EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"in.fake", "out.tif"}));
            } else {
                EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.fake"});
            }
            fs::remove(File("out.tif"));
        }
    // A warning a reader raises is no failure: the conversion goes on and
    // replaces the old file, without a message.
    fin.reads = 0;
    fin.escAtRead = -1;
    fin.failAtRead = 4;
    fin.failWith = 0x06020001u;
    std::ofstream(File("out.tif")) << "old picture";
    convfix::Outcome warned = Run(Request(in, File("out.tif"), 8, 2));
    EXPECT_EQ(warned.message, "");
    EXPECT_TRUE(OutLastCompleted());
    EXPECT_NE(Contents(File("out.tif")), "old picture");
    fs::remove(File("out.tif"));
    // Other keys pressed meanwhile are swallowed, and do not stop it.
    fin.reads = 0;
    fin.escAtRead = fin.failAtRead = -1;
    PlatPushKey('a');
    PlatPushKey(' ');
    convfix::Outcome o = Run(Request(in, File("out.tif"), 8, 2));
    EXPECT_EQ(o.cancelled, 0);
    EXPECT_EQ(o.message, "");
    EXPECT_FALSE(PlatKeyWaiting());
    EXPECT_TRUE(OutLastCompleted());
    EXPECT_TRUE(fs::exists(File("out.tif")));
    // Each line's check reads one key: two keys typed ahead of Esc let two
    // lines through before it stops.
    fs::remove(File("out.tif"));
    fin.reads = 0;
    for (uint16_t k : {uint16_t('a'), uint16_t('b'), uint16_t(PLAT_KEY_ESC)}) PlatPushKey(k);
    o = Run(Request(in, File("out.tif"), 8, 2));
    EXPECT_EQ(o.cancelled, 1);
    EXPECT_EQ(fin.reads, 2);
}

// ---- a cancel while the output's writer is held up by a slow disk ----

// A disk that takes its time: every write waits a quarter of a second
// before it goes out, so that draining the writer's buffers would take
// longer than a cancel may.
std::atomic<int> slowWrites{0};
ssize_t SlowWrite(int fd, const iovec* iov, int count, off_t at) {
    ++slowWrites;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return ::pwritev(fd, iov, count, at);
}

struct SlowDisk {
    SlowDisk() {
        slowWrites = 0;
        IfiSetPositionedWrite(SlowWrite);
    }
    ~SlowDisk() { IfiSetPositionedWrite(nullptr); }
};

// SIGTERM asks for a cancel, as the command line's handler does.
struct CancelOnTerm {
    struct sigaction saved {};
    CancelOnTerm() {
        struct sigaction sa {};
        sa.sa_handler = [](int) { OutRequestCancel(); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, &saved);
    }
    ~CancelOnTerm() { sigaction(SIGTERM, &saved, nullptr); }
};

// A stop the conversion's own observer gives, as the interactive program's
// Esc and a batch's stop do; asked from the thread that waits.
class StopWhenAsked : public OutObserver {
public:
    explicit StopWhenAsked(const std::atomic<bool>& stop) : stop_(stop) {}
    bool StopRequested() override { return stop_; }

private:
    const std::atomic<bool>& stop_;
};

TEST_F(Pipeline, ACancelWhileTheWriterIsHeldUpEndsAtOnceAndKeepsTheOldFile) {
    testutil::Watchdog dog("the cancel over a slow disk");
    // More than the writer's buffers hold together: the conversion ends up
    // waiting for the disk.
    const std::string in = FakeRgb(interop::Noise(2000, 1200, 5));
    enum class By { Signal, Request, Observer };
    struct Case {
        const char* name;
        int16_t type, choice;
        const char* out;
        By by;
    } cases[] = {
        {"TIFF, by SIGTERM", 8, 6, "out.tif", By::Signal},
        {"TIFF LZW, by a cancel request", 9, 6, "out.tif", By::Request},
        {"PCX of 256 grey levels, by SIGTERM", 3, 5, "out.pcx", By::Signal},
        {"TIFF LZW, by the conversion's observer", 9, 6, "out.tif", By::Observer},
    };
    CancelOnTerm handler;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dog.Doing(c.name);
        OutClearCancel();
        std::ofstream(File(c.out)) << "old picture";
        const OutputRequest request = Request(in, File(c.out), c.type, c.choice);
        SlowDisk disk;
        std::atomic<bool> ended{false}, stop{false};
        std::chrono::steady_clock::time_point asked{};
        std::thread canceller([&] {
            // The second write has begun: while the first held the disk up,
            // the conversion filled every buffer and had to wait.
            while (slowWrites < 2 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            asked = std::chrono::steady_clock::now();
            switch (c.by) {
                case By::Signal: ::kill(::getpid(), SIGTERM); break;
                case By::Request: OutRequestCancel(); break;
                case By::Observer: stop = true; break;
            }
        });
        convfix::Outcome o;
        if (c.by == By::Observer) {
            StopWhenAsked observer(stop);
            const OutOutcome outcome = OutConvert(request, Work(), observer);
            o.cancelled = outcome.cancelled;
            o.message = outcome.message;
            EXPECT_FALSE(outcome.completed);
        } else {
            o = Run(request);
            EXPECT_FALSE(OutLastCompleted());
        }
        const auto end = std::chrono::steady_clock::now();
        ended = true;
        canceller.join();
        EXPECT_EQ(o.cancelled, 1);
        EXPECT_EQ(o.message, "");
        EXPECT_LT(end - asked, std::chrono::seconds(1)) << "the conversion stops within a second";
        EXPECT_EQ(Contents(File(c.out)), "old picture");
        EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"in.fake", c.out})) << "nothing partial left";
        fs::remove(File(c.out));
    }
}

TEST_F(Pipeline, CancelRequestStopsLikeEsc) {
    const std::string in = FakeRgb(interop::Noise(17, 9, 3));
    OutRequestCancel();
    convfix::Outcome o = Run(Request(in, File("out.tif"), 8, 6));
    EXPECT_EQ(o.cancelled, 1);
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.fake"});
}

// ---- colour plans ----

TEST_F(Pipeline, RgbTo256ColoursReadsTheInputTwiceAndWritesItsPalette) {
    const Image pic = interop::Palette(19, 11, 200);  // few colours: the palette holds them all
    const std::string in = FakeRgb(pic);
    convfix::Outcome o = Run(Request(in, File("out.pcx"), 3, 4));
    ASSERT_EQ(o.message, "");
    EXPECT_EQ(fin.opens, 3);  // the description, the palette pass, the lines
    EXPECT_EQ(fin.reads, 2 * 11);
    interop::Decoded d = interop::Decode(File("out.pcx"));
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.cmapSize, 256u);
    // Close to the picture: the palette merges colours within its
    // acceptance distance.
    ASSERT_EQ(d.image.rgb.size(), pic.rgb.size());
    for (size_t i = 0; i < pic.rgb.size(); ++i) EXPECT_NEAR(d.image.rgb[i], pic.rgb[i], 48) << "value " << i;
}

TEST_F(Pipeline, RgbTo16GreyLevelsInTiffWritesFourBitGreys) {
    Image ramp;
    ramp.width = 256;
    ramp.height = 2;
    ramp.rgb.resize(256 * 2 * 3);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 256; ++x) std::memset(ramp.at(x, y), static_cast<int>(x), 3);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(ramp, File("ramp.tif"), IFF_TYPE_TIFF, rgb), 0u);
    for (bool diffusion : {false, true}) {
        SCOPED_TRACE(diffusion ? "diffusion" : "no diffusion");
        convfix::Job j{File("ramp.tif"), File("out.tif"), 8, 3, diffusion};
        Settings s = convfix::MakeSettings(j, nullptr);
        ASSERT_EQ(convfix::RunIn(Work(), BuildOutputRequest(s)).message, "");
        interop::Decoded d = interop::Decode(File("out.tif"));
        ASSERT_EQ(d.error, 0u);
        EXPECT_EQ(d.hasCmap, 0);
        EXPECT_EQ(d.grey, 1);
        EXPECT_EQ(d.bits, 4u);
        std::set<uint8_t> values(d.stored[0].begin(), d.stored[0].end());
        EXPECT_EQ(values.size(), 16u);
        EXPECT_EQ(*values.rbegin(), 15);
        if (!diffusion) {
            for (uint32_t x = 0; x < 256; ++x)
                EXPECT_NEAR(d.stored[0][x] * 17, static_cast<int>(x), 17) << "grey " << x;
        }
    }
}

TEST_F(Pipeline, TwoEntryMapToGreysGivesBlackAndWhiteTheBrighterWhite) {
    struct Map {
        const char* name;
        std::array<uint8_t, 3> first, second;
        bool firstBrighter;
    };
    const Map maps[] = {
        {"black, white", {0, 0, 0}, {255, 255, 255}, false},
        {"white, black", {255, 255, 255}, {0, 0, 0}, true},
        {"navy, yellow", {0, 0, 128}, {255, 255, 0}, false},
        {"yellow, navy", {255, 255, 0}, {0, 0, 128}, true},
    };
    for (const Map& m : maps) {
        SCOPED_TRACE(m.name);
        std::vector<uint8_t> idx(20 * 10);
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>((i * 7 / 3) % 2);
        testutil::WriteFile(File("in.tga"), convfix::TgaMapped(20, 10, {m.first, m.second}, idx));
        // 256 greys as a grey image (TIFF), 16 greys as a map of greys (PCX).
        for (int16_t type : {int16_t(8), int16_t(3)}) {
            const int16_t choice = type == 8 ? 5 : 3;
            ASSERT_EQ(Run(Request(File("in.tga"), File("out.img"), type, choice)).message, "");
            interop::Decoded d = interop::Decode(File("out.img"));
            ASSERT_EQ(d.error, 0u);
            for (size_t i = 0; i < idx.size(); ++i) {
                const bool brighter = (idx[i] == 0) == m.firstBrighter;
                ASSERT_EQ(d.image.rgb[i * 3], brighter ? 255 : 0) << "type " << type << " pixel " << i;
            }
            fs::remove(File("out.img"));
        }
    }
}

TEST_F(Pipeline, IndicesPastTheColourTableTakeColourZero) {
    std::vector<std::array<uint8_t, 3>> map;
    for (int i = 0; i < 10; ++i) map.push_back({uint8_t(20 + i * 20), uint8_t(200 - i * 15), uint8_t(i * 25)});
    std::vector<uint8_t> idx(16 * 8);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>(i * 37 % 256);
    testutil::WriteFile(File("in.tga"), convfix::TgaMapped(16, 8, map, idx));
    Image expected;
    expected.width = 16;
    expected.height = 8;
    expected.rgb.resize(16 * 8 * 3);
    for (size_t i = 0; i < idx.size(); ++i) std::memcpy(&expected.rgb[i * 3], map[idx[i] < 10 ? idx[i] : 0].data(), 3);
    // RGB, the map carried over (256 colours), and a mapping to 16 colours.
    for (int16_t choice : {int16_t(6), int16_t(4), int16_t(2)}) {
        SCOPED_TRACE(choice);
        ASSERT_EQ(Run(Request(File("in.tga"), File("out.tif"), 8, choice)).message, "");
        interop::Decoded d = interop::Decode(File("out.tif"));
        ASSERT_EQ(d.error, 0u);
        if (choice != 2) {
            EXPECT_EQ(interop::Compare(expected, d.image), "");
        } else {
            // Index 200 and index 3 are far apart in colour unless 200 took colour 0.
            const size_t past = std::find_if(idx.begin(), idx.end(), [](uint8_t v) { return v >= 10; }) - idx.begin();
            const size_t zero = std::find(idx.begin(), idx.end(), 0) - idx.begin();
            ASSERT_LT(past, idx.size());
            ASSERT_LT(zero, idx.size());
            EXPECT_EQ(0, std::memcmp(&d.image.rgb[past * 3], &d.image.rgb[zero * 3], 3));
        }
        fs::remove(File("out.tif"));
    }
}

// ---- crop and size ----

TEST_F(Pipeline, CropWithoutResizeGivesExactlyTheArea) {
    const Image pic = interop::Noise(23, 13, 8);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, rgb), 0u);
    struct Area {
        uint16_t x, y, w, h;
    };
    for (Area a : {Area{0, 0, 23, 13}, Area{18, 10, 5, 3}, Area{7, 4, 1, 1}, Area{0, 12, 23, 1}, Area{22, 0, 1, 13}}) {
        SCOPED_TRACE(std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.w) + "x" +
                     std::to_string(a.h));
        convfix::Job j{File("in.tif"), File("out.tga"), 7, 6, false, true, a.x, a.y, a.w, a.h};
        ASSERT_EQ(convfix::RunIn(Work(), BuildOutputRequest(convfix::MakeSettings(j, nullptr))).message, "");
        EXPECT_EQ(interop::Compare(convfix::Crop(pic, a.x, a.y, a.w, a.h), interop::Decode(File("out.tga")).image), "");
    }
}

TEST_F(Pipeline, CropAreaOutsideThePictureIsRefused) {
    const Image pic = interop::Noise(23, 13, 8);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, rgb), 0u);
    struct Area {
        int16_t x, y, w, h;
    };
    for (Area a : {Area{19, 0, 5, 5}, Area{0, 9, 5, 5}, Area{-1, 0, 5, 5}, Area{0, -2, 5, 5}, Area{3, 3, 0, 5},
                   Area{3, 3, 5, 0}, Area{23, 0, 1, 1}, Area{30000, 30000, 30000, 30000}}) {
        SCOPED_TRACE(std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.w) + "x" +
                     std::to_string(a.h));
        OutputRequest r = Request(File("in.tif"), File("out.tga"), 7, 6);
        r.areaSet = 1;
        r.areaX = a.x;
        r.areaY = a.y;
        r.areaWidth = a.w;
        r.areaHeight = a.h;
        r.width = r.viewWidth = std::max<int16_t>(a.w, 1);
        r.height = r.viewHeight = std::max<int16_t>(a.h, 1);
        EXPECT_EQ(Run(r).message, "The Crop Area Does Not Lie Inside The Image");
        EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.tif"});
    }
}

// Line buffers are 32-bit sizes (wide lines and tall pictures convert:
// tests/test_cli.cpp); what a 32-bit size cannot hold, and a row the
// one-pass palette would count past 16 bits, is refused before any line is
// read, and nothing is left behind.
TEST_F(Pipeline, PicturesBeyondTheLineBuffersAreRefused) {
    struct Size {
        uint32_t inW, inH;
        int32_t outW;
        int16_t choice;  // 6 RGB, 4 256 colours (the one-pass palette)
    };
    for (Size s : {Size{0x55555550u, 2, 100, 6}, Size{100, 2, 0x55555550, 6}, Size{70000, 1, 100, 4}}) {
        SCOPED_TRACE(std::to_string(s.inW) + "x" + std::to_string(s.inH) + " to " + std::to_string(s.outW));
        fin = FakeInput{};
        Image tiny = interop::Noise(1, 1, 1);
        std::string in = FakeRgb(tiny);
        fin.hdr.width = s.inW;
        fin.hdr.height = s.inH;
        fin.rows.assign(1, std::vector<uint8_t>(3, 0));
        OutputRequest r = Request(in, File("out.tif"), 8, s.choice);
        r.width = r.viewWidth = s.outW;
        r.height = r.viewHeight = 2;
        convfix::Outcome o = Run(r);
        EXPECT_EQ(o.message, "The Image Is Too Large For The Line Buffers");
        EXPECT_EQ(fin.reads, 0);
        EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.fake"});
    }
}

// ---- the preview on the graphics screen ----

// The picture's place on a screen of sw x sh for an input of iw x ih with
// the given pixel aspect, as the Crop menu computes it.
struct Geometry {
    int16_t pw, ph, x0, y0;
};
Geometry PreviewGeometry(uint16_t sw, uint16_t sh, uint32_t iw, uint32_t ih, uint16_t ax, uint16_t ay) {
    const long double l = std::trunc((4.0L * sh) / (3.0L * sw) * (static_cast<long double>(ay) / ax) * ih);
    float k = static_cast<float>(static_cast<double>(sw) / iw);
    if (std::trunc(l * k) > sh) k = static_cast<float>(sh / l);
    Geometry g;
    g.pw = static_cast<int16_t>(std::trunc(iw * k));
    g.ph = static_cast<int16_t>(std::trunc(l * k));
    g.x0 = static_cast<int16_t>(static_cast<uint16_t>(sw - g.pw) / 2);
    g.y0 = static_cast<int16_t>(static_cast<uint16_t>(sh - g.ph) / 2);
    return g;
}

class Preview : public Pipeline {
protected:
    // Runs the preview of a real file as the Crop menu starts it.
    convfix::Outcome Show(const std::string& in, bool sixteen, Geometry* where) {
        std::string message;
        convfix::Job j;
        j.input = in;
        Settings s = convfix::MakeSettings(j, &message);
        EXPECT_EQ(message, "");
        const uint16_t sw = sixteen ? 640 : 320, sh = sixteen ? 480 : 200;
        const Geometry g = PreviewGeometry(sw, sh, s.input.width, s.input.height, s.input.aspectX, s.input.aspectY);
        if (where) *where = g;
        OutputRequest r{};
        r.inputName = in.c_str();
        r.outputName = nullptr;
        r.inputTypeIndex = 1;
        r.noDiffusion = 1;
        r.toScreen = 1;
        r.viewWidth = static_cast<int16_t>(sw);
        r.viewHeight = static_cast<int16_t>(sh);
        r.width = g.pw;
        r.height = g.ph;
        r.viewX = g.x0;
        r.viewY = g.y0;
        r.colours.count = sixteen ? 16 : 256;
        r.inputSelected = 1;
        return Run(r);
    }

    static bool Beeped() {
        bool on = false, tone = false, off = false;
        for (const PlatToneEvent& e : PlatToneEvents()) {
            if (e.kind == PlatToneKind::GateOn) on = true;
            if (e.kind == PlatToneKind::Divisor && e.hz >= 1190 && e.hz <= 1210) tone = true;
            if (e.kind == PlatToneKind::GateOff && on) off = true;
        }
        return on && tone && off && !PlatToneSounding();
    }

    // Every screen pixel of the picture shows (within tol) a colour within
    // the range of the source pixels it was scaled from; the rest of the
    // screen stays black.
    static void ExpectScreen(const Image& src, const Geometry& g, uint16_t sw, uint16_t sh, int tol) {
        const uint8_t* fb = PlatFramebuffer();
        ASSERT_NE(fb, nullptr);
        int worst = 0;
        std::string at;
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                const PlatRgb c = PlatShownColor(fb[static_cast<size_t>(y) * sw + x]);
                const uint8_t shown[3] = {c.r, c.g, c.b};
                const bool inside = x >= g.x0 && x < g.x0 + g.pw && y >= g.y0 && y < g.y0 + g.ph;
                int err = 0;
                if (!inside) {
                    err = fb[static_cast<size_t>(y) * sw + x] == 0 ? 0 : 255;
                } else {
                    const double cx = (x - g.x0 + 0.5) * src.width / g.pw - 0.5;
                    const double cy = (y - g.y0 + 0.5) * src.height / g.ph - 0.5;
                    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
                    for (int yy = int(std::floor(cy)) - 1; yy <= int(std::ceil(cy)) + 1; ++yy)
                        for (int xx = int(std::floor(cx)) - 1; xx <= int(std::ceil(cx)) + 1; ++xx) {
                            if (xx < 0 || yy < 0 || xx >= int(src.width) || yy >= int(src.height)) continue;
                            for (int k = 0; k < 3; ++k) {
                                lo[k] = std::min<int>(lo[k], src.at(xx, yy)[k]);
                                hi[k] = std::max<int>(hi[k], src.at(xx, yy)[k]);
                            }
                        }
                    for (int k = 0; k < 3; ++k) err = std::max({err, lo[k] - shown[k], shown[k] - hi[k]});
                }
                if (err > worst) {
                    worst = err;
                    at = std::to_string(x) + "," + std::to_string(y);
                }
            }
        EXPECT_LE(worst, tol) << "worst screen pixel at " << at;
    }
};

// The allocation hook fails the nth allocation of one size.
size_t gFailSize = 0;
int gFailNth = 0;
bool FailNthOfSize(size_t bytes) { return bytes != gFailSize || --gFailNth != 0; }

TEST_F(Preview, EachBufferThatCannotBeHadIsNamedByItsNumber) {
    // 37 x 9 RGB: input line (37 + 15) x 3 = 156 bytes, output line
    // 3 x 37 + 10 = 121; for 16 colours a 48-byte table, then a 48-byte
    // palette. The preview: the 644-byte line image, and for an RGB input
    // the 256-entry screen palette table (768 bytes).
    const std::string rgb = FakeRgb(interop::Noise(37, 9, 3));
    const Image pic = interop::Palette(64, 40, 200);
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, interop::WriteOptions{}), 0u);
    struct Case {
        bool preview;
        size_t size;
        int nth;
        const char* message;
    } cases[] = {
        {false, 156, 1, "Memory Allocation Error 10002"}, {false, 121, 1, "Memory Allocation Error 10003"},
        {false, 48, 1, "Memory Allocation Error 10004"},  {false, 48, 2, "Memory Allocation Error 10005"},
        {true, 644, 1, "Memory Allocation Error 10001"},  {true, 768, 1, "Memory Allocation Error 10006"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        gFailSize = c.size;
        gFailNth = c.nth;
        PrcSetAllocHook(FailNthOfSize);
        const convfix::Outcome o = c.preview ? Show(File("in.tif"), false, nullptr) : Run(Request(rgb, File("out.tif"), 8, 2));
        PrcSetAllocHook(nullptr);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.cancelled, 0);
        EXPECT_EQ(Listing(Work()), (std::vector<std::string>{"in.fake", "in.tif"}));
        PlatReset();
    }
}

TEST_F(Preview, IndexedInputShowsItsMapOnThe16ColourScreen) {
    // A 16-colour map: the 640 x 480 screen. 630 pixels wide is no multiple
    // of 8: the picture is widened to 632 and starts at column 4.
    const Image pic = interop::Palette(630, 480, 16);
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Indexed;
    o.compression = IFF_COMP_RLE;
    o.cmapSize = 16;
    ASSERT_EQ(interop::Encode(pic, File("in.pcx"), IFF_TYPE_PCX, o), 0u);
    Geometry g;
    convfix::Outcome r = Show(File("in.pcx"), true, &g);
    ASSERT_EQ(r.message, "");
    ASSERT_EQ(r.cancelled, 0);
    EXPECT_EQ(PlatGetVideoMode(), PLAT_VRES16COLOR);
    ASSERT_EQ(g.pw, 630);
    ASSERT_EQ(g.ph, 480);
    ExpectScreen(pic, Geometry{632, 480, 4, 0}, 640, 480, 3);  // the DAC holds 6 bits
    // Colour index i shows DAC register i.
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(PlatGetPaletteReg(i), i);
    EXPECT_TRUE(Beeped());
    EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.pcx"});
}

TEST_F(Preview, RgbInputSettlesIntoThe256ColourPalette) {
    const Image pic = interop::Palette(64, 40, 200);  // 98 colours: all find an entry
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, rgb), 0u);
    Geometry g;
    convfix::Outcome r = Show(File("in.tif"), false, &g);
    ASSERT_EQ(r.message, "");
    EXPECT_EQ(PlatGetVideoMode(), PLAT_MRES256COLOR);
    EXPECT_EQ(g.pw, 320);
    // The palette takes the first entry within its acceptance distance.
    ExpectScreen(pic, g, 320, 200, 48);
    EXPECT_TRUE(Beeped());
}

TEST_F(Preview, InterlacedInputIsDrawnAtItsFinalRows) {
    const Image pic = interop::Palette(40, 26, 200);
    ASSERT_TRUE(convfix::WriteInterlacedGif(pic, File("in.gif")));
    // Scaled: through the reorder file.
    Geometry g;
    convfix::Outcome r = Show(File("in.gif"), false, &g);
    ASSERT_EQ(r.message, "");
    ExpectScreen(pic, g, 320, 200, 3);
    EXPECT_TRUE(Beeped());
    EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.gif"});
    // Neither scaled nor cropped: drawn straight, pass by pass.
    PlatReset();
    OutputRequest q{};
    const std::string name = File("in.gif");
    q.inputName = name.c_str();
    q.inputTypeIndex = 1;
    q.noDiffusion = 1;
    q.toScreen = 1;
    q.viewWidth = 320;
    q.viewHeight = 200;
    q.width = 40;
    q.height = 26;
    q.viewX = 100;
    q.viewY = 50;
    q.colours.count = 256;
    q.inputSelected = 1;
    r = Run(q);
    ASSERT_EQ(r.message, "");
    ExpectScreen(pic, Geometry{40, 26, 100, 50}, 320, 200, 3);
    EXPECT_TRUE(Beeped());
}

TEST_F(Preview, EscDuringThePreviewStopsWithoutABeep) {
    const Image pic = interop::Palette(64, 40, 200);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, rgb), 0u);
    PlatPushKey(PLAT_KEY_ESC);
    convfix::Outcome r = Show(File("in.tif"), false, nullptr);
    EXPECT_EQ(r.cancelled, 1);
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(PlatToneEvents().empty());
}

}  // namespace

namespace {

TEST_F(Preview, IndicesPastTheMapAndBottomUpRowsShowAsTheyShould) {
    // Ten map entries, indices up to 255: the 16-colour screen, colour 0 for
    // the indices past the map.
    std::vector<std::array<uint8_t, 3>> map;
    for (int i = 0; i < 10; ++i) map.push_back({uint8_t(40 + i * 20), uint8_t(220 - i * 20), uint8_t(i * 25)});
    std::vector<uint8_t> idx(64 * 48);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>((i / 3) * 37 % 256);
    testutil::WriteFile(File("in.tga"), convfix::TgaMapped(64, 48, map, idx));
    Image expected;
    expected.width = 64;
    expected.height = 48;
    expected.rgb.resize(idx.size() * 3);
    for (size_t i = 0; i < idx.size(); ++i) std::memcpy(&expected.rgb[i * 3], map[idx[i] < 10 ? idx[i] : 0].data(), 3);
    Geometry g;
    ASSERT_EQ(Show(File("in.tga"), true, &g).message, "");
    EXPECT_EQ(PlatGetVideoMode(), PLAT_VRES16COLOR);
    ExpectScreen(expected, g, 640, 480, 3);
    // Rows stored bottom first, drawn straight from the bottom up: an RGB
    // picture in the standard 16 colours, unscaled, shows exactly.
    PlatReset();
    static const uint8_t standard[4][3] = {{0, 0, 168}, {168, 168, 0}, {255, 84, 84}, {255, 255, 255}};
    Image pic;
    pic.width = 64;
    pic.height = 48;
    pic.rgb.resize(64 * 48 * 3);
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) std::memcpy(pic.at(x, y), standard[(x / 5 + y / 3 + x * y / 11) % 4], 3);
    testutil::WriteFile(File("up.tga"), convfix::TgaRleBottomUp(pic));
    const std::string up = File("up.tga");
    OutputRequest q{};
    q.inputName = up.c_str();
    q.inputTypeIndex = 1;
    q.noDiffusion = 1;
    q.toScreen = 1;
    q.viewWidth = 640;
    q.viewHeight = 480;
    q.width = 64;
    q.height = 48;
    q.viewX = 288;
    q.viewY = 216;
    q.colours.count = 16;
    q.inputSelected = 1;
    ASSERT_EQ(Run(q).message, "");
    ExpectScreen(pic, Geometry{64, 48, 288, 216}, 640, 480, 3);
    EXPECT_TRUE(Beeped());
}

}  // namespace

namespace {

// A grey TIFF whose zero is white: the driver hands it over as grey levels
// with an inverted map, so the pixel values are not the picture's greys.
std::string WhiteIsZeroTiff(const std::string& path, uint16_t bits, interop::Image* picture) {
    const interop::Image ramp = interop::GreyRamp(20, 6, bits == 4 ? 16 : 256);
    interop::WriteOptions o;
    o.colour = interop::WriteOptions::Colour::Grey;
    o.bits = bits;
    if (interop::Encode(ramp, path, IFF_TYPE_TIFF, o) != 0) return "";
    convfix::Bytes b = testutil::ReadFile(path);
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
    const size_t ifd = b[4] | b[5] << 8 | b[6] << 16 | static_cast<size_t>(b[7]) << 24;
    for (uint16_t i = 0, n = u16(ifd); i < n; ++i)
        if (u16(ifd + 2 + 12 * i) == 262) b[ifd + 2 + 12 * i + 8] = 0;  // PhotometricInterpretation
    testutil::WriteFile(path, b);
    interop::Decoded d = interop::Decode(path);
    if (d.error || !d.hasCmap || !d.grey) return "";
    *picture = d.image;  // the map inverts: white where the ramp was black
    return path;
}

TEST_F(Pipeline, GreyInputWithAMapGivesTheMapsGreysNotItsIndices) {
    for (uint16_t bits : {uint16_t(8), uint16_t(4)}) {
        SCOPED_TRACE(bits);
        interop::Image picture;
        const std::string in = WhiteIsZeroTiff(File("wiz.tif"), bits, &picture);
        ASSERT_FALSE(in.empty());
        ASSERT_EQ(picture.at(0, 0)[0], 255);
        for (int16_t choice : {int16_t(5), int16_t(3)}) {
            SCOPED_TRACE(choice);
            ASSERT_EQ(Run(Request(in, File("out.tif"), 8, choice)).message, "");
            interop::Decoded d = interop::Decode(File("out.tif"));
            ASSERT_EQ(d.error, 0u);
            ASSERT_EQ(d.image.rgb.size(), picture.rgb.size());
            for (size_t i = 0; i < picture.rgb.size(); i += 3)
                ASSERT_NEAR(d.image.rgb[i], picture.rgb[i], choice == 5 ? 0 : 17) << "pixel " << i / 3;
            fs::remove(File("out.tif"));
        }
    }
}

}  // namespace

namespace {

TEST_F(Pipeline, MapOfMoreThan256EntriesIsReadThroughItsColours) {
    fin = FakeInput{};
    const Image pic = interop::Palette(24, 12, 200);
    FakeRgb(pic);
    // The picture's colours at the top of a 300-entry map.
    std::map<uint32_t, uint8_t> index;
    fin.hdr.hasCmap = 1;
    fin.hdr.cmapSize = 300;
    fin.cmap.assign(300 * 3, 0);
    for (size_t i = 0; i < 300 * 3; ++i) fin.cmap[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t y = 0; y < pic.height; ++y) {
        std::vector<uint8_t> row(pic.width);
        for (uint32_t x = 0; x < pic.width; ++x) {
            const uint32_t key = convfix::Key(pic.at(x, y));
            if (!index.count(key)) {
                const uint8_t slot = static_cast<uint8_t>(255 - index.size());
                index[key] = slot;
                std::memcpy(&fin.cmap[slot * 3u], pic.at(x, y), 3);
            }
            row[x] = index[key];
        }
        fin.rows[y] = row;
    }
    ASSERT_LT(index.size(), 200u);
    struct Out {
        int16_t type, choice;
        int tolerance;  // per component
    };
    for (Out o : {Out{8, 6, 0}, Out{2, 4, 48}, Out{3, 2, 128}, Out{8, 5, 255}}) {
        SCOPED_TRACE(std::to_string(o.type) + "/" + std::to_string(o.choice));
        ASSERT_EQ(Run(Request(File("in.fake"), File("out.img"), o.type, o.choice)).message, "");
        interop::Decoded d = interop::Decode(File("out.img"));
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.image.rgb.size(), pic.rgb.size());
        for (size_t i = 0; i < pic.rgb.size(); i += 3) {
            const uint8_t* p = &pic.rgb[i];
            const uint8_t* g = &d.image.rgb[i];
            if (o.choice == 5) {
                // Grey, within the range of the components.
                ASSERT_EQ(g[0], g[1]);
                ASSERT_GE(g[0] + 4, std::min({p[0], p[1], p[2]})) << "pixel " << i / 3;
                ASSERT_LE(g[0], std::max({p[0], p[1], p[2]}) + 4) << "pixel " << i / 3;
            } else {
                for (int c = 0; c < 3; ++c) ASSERT_NEAR(g[c], p[c], o.tolerance) << "pixel " << i / 3;
            }
        }
        fs::remove(File("out.img"));
    }
}

}  // namespace

namespace {

// Enlarging inserts midpoints between neighbours. Between two indices that
// is a third index: its colour must never show.
TEST_F(Pipeline, EnlargingAnIndexedInputNeverBlendsIndices) {
    std::vector<std::array<uint8_t, 3>> map(256, {0, 0, 0});
    map[0] = {0, 0, 40};
    map[200] = {0, 40, 0};
    map[100] = {255, 0, 0};  // the midpoint of 0 and 200
    std::vector<uint8_t> idx(16 * 8);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = (i + i / 16) % 2 ? 200 : 0;
    testutil::WriteFile(File("in.tga"), convfix::TgaMapped(16, 8, map, idx));
    struct Out {
        int16_t type, choice;
    };
    // A 16-colour map, grey levels, and RGB: none keeps the 256 indices as they are.
    for (Out o : {Out{3, 2}, Out{8, 5}, Out{3, 5}, Out{8, 6}}) {
        SCOPED_TRACE(std::to_string(o.type) + "/" + std::to_string(o.choice));
        convfix::Job j{File("in.tga"), File("out.img"), o.type, o.choice};
        j.factor = 2.5f;
        Settings s = convfix::MakeSettings(j, nullptr);
        ASSERT_EQ(convfix::RunIn(Work(), BuildOutputRequest(s)).message, "");
        interop::Decoded d = interop::Decode(File("out.img"));
        ASSERT_EQ(d.error, 0u);
        ASSERT_EQ(d.image.width, 40u);
        int worst = 0;
        for (size_t i = 0; i < d.image.rgb.size(); ++i) worst = std::max<int>(worst, d.image.rgb[i]);
        EXPECT_LE(worst, 60) << "a colour beyond the picture's two";
        fs::remove(File("out.img"));
    }
}

}  // namespace

namespace {

TEST_F(Preview, SmallColourCountsShowOnThe16ColourScreen) {
    struct Input {
        const char* name;
        int16_t type;
        interop::WriteOptions::Colour colour;
        uint16_t bits;
        int tolerance;
    };
    const Input inputs[] = {
        {"2-colour map", IFF_TYPE_PCX, interop::WriteOptions::Colour::Indexed, 8, 3},
        {"bilevel", IFF_TYPE_TIFF, interop::WriteOptions::Colour::Grey, 1, 3},
        // 16 grey levels through the 16 fixed greys.
        {"4-bit grey", IFF_TYPE_TIFF, interop::WriteOptions::Colour::Grey, 4, 20},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.name);
        PlatReset();
        const Image pic = in.bits == 4 ? interop::GreyRamp(64, 48, 16) : convfix::TwoColourNoise(64, 48, 3);
        interop::WriteOptions o;
        o.colour = in.colour;
        o.bits = in.bits;
        o.compression = in.type == IFF_TYPE_PCX ? IFF_COMP_RLE : 0;
        o.cmapSize = in.colour == interop::WriteOptions::Colour::Indexed ? 2 : 0;
        ASSERT_EQ(interop::Encode(pic, File("in.img"), in.type, o), 0u);
        Geometry g;
        ASSERT_EQ(Show(File("in.img"), true, &g).message, "");
        EXPECT_EQ(PlatGetVideoMode(), PLAT_VRES16COLOR);
        ExpectScreen(convfix::ReadWorking(File("in.img")).image, g, 640, 480, in.tolerance);
        EXPECT_TRUE(Beeped());
    }
}

}  // namespace

namespace {

// A caller's geometry larger than the screen: drawn clipped, never past the
// line image.
TEST_F(Preview, PictureLargerThanTheScreenIsClipped) {
    const Image pic = interop::Palette(64, 40, 200);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, rgb), 0u);
    const std::string in = File("in.tif");
    struct Geo {
        int16_t viewWidth, viewHeight, width, height, x, y;
        int32_t colours;
    };
    for (Geo g : {Geo{2000, 900, 1000, 700, 0, 0, 256}, Geo{2000, 900, 1200, 700, 0, 0, 16},
                  Geo{320, 200, 320, 200, 300, 190, 256}, Geo{640, 480, 640, 480, 600, 470, 16}}) {
        SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
                     std::to_string(g.y));
        PlatReset();
        OutputRequest q{};
        q.inputName = in.c_str();
        q.inputTypeIndex = 1;
        q.noDiffusion = 1;
        q.toScreen = 1;
        q.viewWidth = g.viewWidth;
        q.viewHeight = g.viewHeight;
        q.width = g.width;
        q.height = g.height;
        q.viewX = g.x;
        q.viewY = g.y;
        q.colours.count = static_cast<uint16_t>(g.colours);
        q.inputSelected = 1;
        EXPECT_EQ(Run(q).message, "");
    }
}

}  // namespace

namespace {

// The header size of a file and the size the picture is scaled to must be
// the same: a driver reads a header's width of pixels from every line.
TEST_F(Pipeline, FileHeaderSizeDifferingFromThePictureIsRefused) {
    const Image pic = interop::Noise(12, 6, 2);
    interop::WriteOptions rgb;
    ASSERT_EQ(interop::Encode(pic, File("in.tif"), IFF_TYPE_TIFF, rgb), 0u);
    struct Sizes {
        int16_t viewWidth, viewHeight;
    };
    for (Sizes v : {Sizes{100, 6}, Sizes{12, 20}, Sizes{5, 6}, Sizes{12, 3}}) {
        SCOPED_TRACE(std::to_string(v.viewWidth) + "x" + std::to_string(v.viewHeight));
        OutputRequest r = Request(File("in.tif"), File("out.tga"), 7, 6);
        r.viewWidth = v.viewWidth;
        r.viewHeight = v.viewHeight;
        EXPECT_EQ(Run(r).message, "The Output Size Is Invalid");
        EXPECT_EQ(Listing(Work()), std::vector<std::string>{"in.tif"});
    }
}

}  // namespace
