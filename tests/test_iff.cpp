// The image-file interface against fake drivers: probing, the state
// machine and every check, without any real format involved.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cmnowned.hpp"
#include "fuzzmem.hpp"
#include "ifd.hpp"
#include "iff.hpp"
#include "iffreg.hpp"
#include "testutil.hpp"

namespace {

// What the fake drivers do, set per test.
struct FakeConfig {
    // Driver codes in this fixture start at 2, so the default 0 matches none and no driver claims
    // the file.
    int16_t recognizeCode = 0;     // the code whose driver says yes
    int16_t failOpenCode = 0;      // the code whose Open fails
    // The default is the end-of-file code, which lets the probe move on unless the driver had
    // already recognized the file.
    CmnErr failOpenError = 0x0808000Au;  // with this error
    bool failAfterRecognizing = false;
    IffHeader header{};            // what RdHd reports
    IffHeader written{};           // what WtHd was given
    CmnErr closeError = 0;
    std::vector<int16_t> opened;   // codes opened, in order
    std::vector<int16_t> closed;
    int states = 0;                // live driver states
};
// The drivers are plain function pointers with no room for test data, so they share this one
// object. SetUp replaces it before each test.
FakeConfig fake;

// Close receives nothing but the state pointer, so the state carries the code that tells FakeClose
// which driver it is closing.
struct FakeState {
    int16_t code;
};

// One instance per code gives each binding its own function address, which is how an Open without
// a code parameter knows which driver it plays.
template <int16_t Code>
CmnErr FakeOpen(void** state, IffOpenRec* rec) {
    // The state is handed over before the failure check below, so a failing Open still leaves a
    // live state. The caller must close it, and the tests count on that.
    CmnHandOver(*state, std::make_unique<FakeState>(FakeState{Code}));
    ++fake.states;
    fake.opened.push_back(Code);
    if (Code == fake.failOpenCode) {
        if (fake.failAfterRecognizing) rec->recognized = 1;
        return fake.failOpenError;
    }
    // Only a read open (mode 0) can recognize a file. A write open leaves the flag alone even when
    // the code matches.
    if (rec->mode == 0 && Code == fake.recognizeCode) rec->recognized = 1;
    return 0;
}

// The close is logged even when it fails. A set closeError returns before the state is freed, so
// the same state can be closed again on a later try.
CmnErr FakeClose(void** state) {
    auto* s = static_cast<FakeState*>(*state);
    fake.closed.push_back(s->code);
    if (fake.closeError) return fake.closeError;
    CmnFreeOwned<FakeState>(*state);
    --fake.states;
    return 0;
}

CmnErr FakeRdHd(void*, IffHeader* hdr) {
    // The struct assignment would replace the caller's rawData pointer with the one in the fake
    // header, so it is saved first and put back after.
    void* raw = hdr->rawData;
    *hdr = fake.header;
    hdr->rawData = raw;
    return 0;
}
CmnErr FakeWtHd(void*, const IffHeader* hdr) {
    fake.written = *hdr;
    return 0;
}
CmnErr FakeRdCm(void*, IffCmapRec*) { return 0; }
CmnErr FakeWtCm(void*, const IffCmapRec*) { return 0; }
CmnErr FakeRdSc(void*, IffRdScRec* r) {
    // The line number goes into the first byte so that a test can tell which line the driver was
    // asked for.
    r->buffer[0] = static_cast<uint8_t>(r->line);
    return 0;
}
CmnErr FakeWtSc(void*, const IffWtScRec*) { return 0; }

template <int16_t Code>
IfdOps FakeOps(bool readOnly = false) {
    // The initializers are positional, so their order has to match the member order of IfdOps.
    IfdOps ops{FakeOpen<Code>, FakeRdHd, FakeWtHd, FakeRdCm, FakeWtCm, FakeRdSc, FakeWtSc, FakeClose};
    if (readOnly) {
        // Null write entries mark a driver that can only import. Opening such a type for writing
        // is answered with 0x05080020.
        ops.WtHd = nullptr;
        ops.WtCm = nullptr;
        ops.WtSc = nullptr;
    }
    return ops;
}

class IffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The baseline header passes every check: 10 by 4, aspect 1:1, 8 bits, one pass, no colour
        // map. Tests change single fields of it to provoke one error at a time.
        fake = FakeConfig{};
        fake.header.width = 10;
        fake.header.height = 4;
        fake.header.aspectX = 1;
        fake.header.aspectY = 1;
        fake.header.bits = 8;
        fake.header.interlace.passes = 1;
        CmnErrSetSink(nullptr);
        BindAll();
    }
    void TearDown() override {
        IfdClearTestBindings();
        CmnErrReset();
        // Each Open adds one and each successful Close takes one away, so any test that leaves a
        // block unterminated fails here.
        EXPECT_EQ(fake.states, 0) << "driver state leaked";
    }
    static void BindAll() {
        const IfdOps ops[] = {FakeOps<2>(), FakeOps<3>(),  FakeOps<4>(),  FakeOps<5>(),     FakeOps<6>(),
                              FakeOps<7>(), FakeOps<8>(),  FakeOps<9>(),  FakeOps<10>(),    FakeOps<11>(),
                              FakeOps<12>(), FakeOps<13>(true), FakeOps<14>(true), FakeOps<15>(),
                              FakeOps<16>(true), FakeOps<17>(), FakeOps<18>(true)};
        // Entry i serves code i + 2, so code 2 uses ops[0] and code 18 uses ops[16], the last of
        // the 17 entries. A new type code needs an entry in the list above, or this index runs
        // past its end.
        for (int16_t code = 2; code <= IffLastTypeCode(); ++code) IfdSetTestBinding(code, &ops[code - 2]);
        IfdSetTestBinding(7, nullptr);  // reserved: never linked
    }

    // The fake drivers never read from the file, so its contents play no part in these tests.
    IffFileRef ref{"fake.img", nullptr};
    IffCB* cb = nullptr;
    // Starts at -1 so that a 0 seen after IffInit was stored by the call and is not left over.
    int16_t found = -1;

    // Passes on only the size and aspect outputs. The remaining ones go to locals, since the tests
    // using this look at the return code and those four values.
    CmnErr ReadHeader(uint32_t& w, uint32_t& h, uint16_t& ax, uint16_t& ay) {
        uint16_t size, bits;
        int16_t hasCmap, grey, orient, mirr;
        IffInterlace il{};
        return IffRdHd(cb, &w, &h, &ax, &ay, &hasCmap, &grey, &size, &bits, &orient, &mirr, &il, nullptr);
    }
};

TEST_F(IffTest, ProbesInCodeOrderSkippingReserved) {
    fake.recognizeCode = 9;
    ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
    EXPECT_EQ(found, 9);
    EXPECT_EQ(fake.opened, (std::vector<int16_t>{2, 3, 4, 5, 6, 8, 9}));
    // Code 9 is missing here because its state now belongs to the block and is closed by IffTerm.
    EXPECT_EQ(fake.closed, (std::vector<int16_t>{2, 3, 4, 5, 6, 8}));
    // The block keeps the type that was asked for; the type that was found comes back only through
    // the last argument.
    EXPECT_EQ(cb->fileType, IFF_TYPE_PROBE);
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(cb, nullptr);
}

TEST_F(IffTest, NothingRecognizedIsNotAnError) {
    ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(cb->driverState, nullptr);
    size_t closes = fake.closed.size();
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(fake.closed.size(), closes);  // no Close without a state
}

TEST_F(IffTest, FailingOpenStopsTheProbe) {
    // A read fault, or the end of the file after the driver knew the file.
    for (bool recognized : {false, true}) {
        SCOPED_TRACE(recognized);
        fake = {};
        fake.failOpenCode = 4;
        // The recognized case uses the end-of-file code on purpose. Without recognition that same
        // code would pass the probe on, so the flag alone makes it stop here.
        fake.failOpenError = recognized ? 0x0808000Au : 0x08080006u;
        fake.failAfterRecognizing = recognized;
        // Code 6 would claim the file if the probe got that far, so stopping at 4 is a result of
        // the failure.
        fake.recognizeCode = 6;
        EXPECT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PROBE, 0, &found), fake.failOpenError);
        // Opened quietly, then again so that the failure is reported.
        EXPECT_EQ(fake.opened, (std::vector<int16_t>{2, 3, 4, 4}));
        ASSERT_NE(cb, nullptr);
        EXPECT_NE(cb->driverState, nullptr);  // left for IffTerm
        EXPECT_EQ(IffTerm(&cb), 0u);
        // Driver 4 was opened twice, so a count of 0 shows that the state of the first, quiet open
        // was closed as well.
        EXPECT_EQ(fake.states, 0);
    }
}

// A header read that meets the end of a short file is no recognition: the
// drivers after it still get their turn.
TEST_F(IffTest, AShortHeaderReadPassesTheProbeOn) {
    // failOpenError keeps its end-of-file default and the driver does not set the recognized flag,
    // which is the combination the probe passes over.
    fake.failOpenCode = 4;
    fake.recognizeCode = 6;
    ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
    EXPECT_EQ(found, 6);
    EXPECT_EQ(fake.opened, (std::vector<int16_t>{2, 3, 4, 5, 6}));
    // Code 4 is closed although its Open failed, because it had already handed over a state.
    EXPECT_EQ(fake.closed, (std::vector<int16_t>{2, 3, 4, 5}));
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(fake.states, 0);
}

// When the caller names a type, an unclaimed file gives found 0 but the driver stays open, so the
// header can still be read. The header tests below rely on this, as they open PCX with no
// recognizing code set.
TEST_F(IffTest, SpecificTypeNotRecognizedStaysOpen) {
    ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PCX, 1, &found), 0u);
    EXPECT_EQ(found, 0);
    EXPECT_NE(cb->driverState, nullptr);
    EXPECT_EQ(IffTerm(&cb), 0u);
}

// The first call has every argument wrong, and each later step repairs the one just reported, so
// the codes show the order of the checks: block pointer, file reference, its contents, mode,
// verify, type.
TEST_F(IffTest, InitArgumentChecksInOrder) {
    // Any non-null value will do. The check looks only at whether the pointer is already set, and
    // the call must leave it as it was.
    IffCB* existing = reinterpret_cast<IffCB*>(&found);
    EXPECT_EQ(IffInit(&existing, 9, nullptr, 99, 5, &found), 0x05080002u);
    EXPECT_EQ(existing, reinterpret_cast<IffCB*>(&found));
    EXPECT_EQ(IffInit(&cb, 9, nullptr, 99, 5, &found), 0x05080003u);
    // A reference must hold either a name or callbacks. Both together and neither are refused with
    // the same code.
    IffFileRef both{"x", fuzzmem::Callbacks()};
    IffFileRef neither{nullptr, nullptr};
    EXPECT_EQ(IffInit(&cb, 9, &both, 99, 5, &found), 0x00080001u);
    EXPECT_EQ(IffInit(&cb, 9, &neither, 99, 5, &found), 0x00080001u);
    EXPECT_EQ(IffInit(&cb, 9, &ref, 99, 5, &found), 0x05080004u);
    EXPECT_EQ(IffInit(&cb, 1, &ref, 99, 5, &found), 0x05080005u);
    // The accepted type codes are bounded at both ends: one past the last code and 0 are each
    // refused.
    EXPECT_EQ(IffInit(&cb, 1, &ref, IffLastTypeCode() + 1, 1, &found), 0x05080006u);
    EXPECT_EQ(IffInit(&cb, 1, &ref, 0, 1, &found), 0x05080006u);
    EXPECT_EQ(cb, nullptr);
}

TEST_F(IffTest, ReservedAndUnlinkedAndImportOnly) {
    EXPECT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_RESERVED, 0, &found), 0x0508001Fu);
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(IffInit(&cb, 1, &ref, IFF_TYPE_CAEDS1, 0, &found), 0x05080020u);
    EXPECT_EQ(fake.opened.back(), 13);  // Open ran first
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(IffInit(&cb, 1, &ref, IFF_TYPE_TIFF, 0, &found), 0u);
    EXPECT_EQ(found, 0);  // writing never recognises
    EXPECT_EQ(IffTerm(&cb), 0u);
}

// An aspect with either part zero is replaced. For 640 by 480 it becomes height * 4 to width * 3,
// which is 1920:1920, and for 320 by 200 it is 800:960. A 100 by 100 image gets 1:1 instead of
// 400:300. A given aspect is kept, and may be at most 10 to 1 either way unless verify is 1.
TEST_F(IffTest, DefaultAspectAndBounds) {
    struct Case {
        uint32_t w, h;
        uint16_t ax, ay;
        int16_t verify;
        CmnErr expected;
        uint16_t outX, outY;
    } cases[] = {
        {640, 480, 0, 0, 0, 0, 1920, 1920},
        {320, 200, 0, 5, 0, 0, 800, 960},
        {100, 100, 0, 0, 0, 0, 1, 1},
        {100, 100, 11, 1, 1, 0, 11, 1},
        {100, 100, 11, 1, 0, 0x0508000Du, 11, 1},
        {100, 100, 1, 11, 0, 0x0508000Du, 1, 11},
        {100, 100, 1, 11, 1, 0, 1, 11},
        {100, 100, 1, 10, 0, 0, 1, 10},
        {100, 100, 10, 1, 0, 0, 10, 1},
    };
    for (const auto& c : cases) {
        fake.header.width = c.w;
        fake.header.height = c.h;
        fake.header.aspectX = c.ax;
        fake.header.aspectY = c.ay;
        IffFileRef r{"x", nullptr};
        ASSERT_EQ(IffInit(&cb, 0, &r, IFF_TYPE_PCX, c.verify, &found), 0u);
        uint32_t w, h;
        uint16_t ax, ay;
        EXPECT_EQ(ReadHeader(w, h, ax, ay), c.expected) << c.ax << ":" << c.ay << " v" << c.verify;
        // The aspect is checked in the refused cases too, since the outputs are filled in even
        // when the call returns an error.
        EXPECT_EQ(ax, c.outX);
        EXPECT_EQ(ay, c.outY);
        // A refused header leaves the block in state 1. An accepted one goes straight to 5,
        // because this header has no colour map to read first.
        EXPECT_EQ(cb->state, c.expected ? 1 : 5);
        IffTerm(&cb);
    }
}

TEST_F(IffTest, HeaderPlausibilityChecks) {
    struct Case {
        const char* what;
        void (*apply)(IffHeader&);
        // The codes expected with verify 0 and verify 1. Bad dimensions, passes and bits are
        // refused at both levels, while the map size and orientation faults pass at level 1.
        CmnErr level0, level1;
    } cases[] = {
        {"zero width", [](IffHeader& h) { h.width = 0; }, 0x0508000Au, 0x0508000Au},
        {"11 passes", [](IffHeader& h) { h.interlace.passes = 11; }, 0x0508000Au, 0x0508000Au},
        {"0 passes", [](IffHeader& h) { h.interlace.passes = 0; }, 0x0508000Au, 0x0508000Au},
        {"17 bits", [](IffHeader& h) { h.bits = 17; }, 0x0508000Au, 0x0508000Au},
        {"size without map", [](IffHeader& h) { h.cmapSize = 4; }, 0x05080010u, 0},
        {"orientation 4", [](IffHeader& h) { h.orientation = static_cast<IffOrientation>(4); }, 0x05080011u, 0},
    };
    for (const auto& c : cases) {
        for (int16_t verify = 0; verify <= 1; ++verify) {
            // Restores the baseline so that the previous change does not carry over. It also
            // zeroes the live state count, so the block of the last round must be terminated
            // before this runs.
            SetUp();
            c.apply(fake.header);
            ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PCX, verify, &found), 0u);
            uint32_t w, h;
            uint16_t ax, ay;
            EXPECT_EQ(ReadHeader(w, h, ax, ay), verify ? c.level1 : c.level0) << c.what << " verify " << verify;
            IffTerm(&cb);
        }
    }
}

TEST_F(IffTest, ReadStateMachine) {
    fake.recognizeCode = 5;
    // With a map announced, the map has to be read between the header and the first line, which
    // adds a step to the order tested below.
    fake.header.hasCmap = 1;
    fake.header.cmapSize = 2;
    ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
    uint8_t buf[16];
    EXPECT_EQ(IffRdSc(cb, 1, 0, buf), 0x0508001Bu);  // height unknown yet: line check first
    EXPECT_EQ(IffRdCm(cb, buf), 0x05080014u);
    // The direction is checked before the arguments: a write call on a reading block gives
    // 0x05080008.
    EXPECT_EQ(IffWtHd(cb, 1, 1, 1, 1, 0, 0, 0, 8, nullptr, 0, 0, nullptr), 0x05080008u);
    uint32_t w, h;
    uint16_t ax, ay;
    ASSERT_EQ(ReadHeader(w, h, ax, ay), 0u);
    EXPECT_EQ(ReadHeader(w, h, ax, ay), 0x05080009u);
    EXPECT_EQ(IffRdSc(cb, 1, 0, buf), 0x0508001Cu);
    EXPECT_EQ(IffRdCm(cb, nullptr), 0x05080017u);
    ASSERT_EQ(IffRdCm(cb, buf), 0u);
    EXPECT_EQ(IffRdCm(cb, buf), 0x05080014u);
    EXPECT_EQ(IffRdSc(cb, 1, 4, buf), 0x0508001Bu);
    EXPECT_EQ(IffRdSc(cb, 1, 3, nullptr), 0x0508001Au);
    ASSERT_EQ(IffRdSc(cb, 1, 3, buf), 0u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(IffRdHd(nullptr, &w, &h, &ax, &ay, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
              0x05080007u);
    EXPECT_EQ(IffTerm(&cb), 0u);
}

// The interactive layer's argument list and the record reach a writer as
// the same header: the three compression words in their places, the flags
// as bools, alpha and the aspect rule from the calls made before.
TEST_F(IffTest, WriteHeaderCallsGiveTheDriverOneRecord) {
    const int16_t comp[3] = {IFF_COMP_LZW, 2, IFF_PREDICTOR_HORIZONTAL};
    ASSERT_EQ(IffInit(&cb, 1, &ref, IFF_TYPE_TIFF, 0, &found), 0u);
    ASSERT_EQ(IffWtHd(cb, 7, 5, 6, 5, 1, 1, 16, 4, comp, 3, 1, nullptr), 0u);
    // A copy is needed because the next header written replaces fake.written.
    const IffHeader viaWords = fake.written;
    IffTerm(&cb);
    EXPECT_EQ(viaWords.width, 7u);
    EXPECT_EQ(viaWords.height, 5u);
    EXPECT_EQ(viaWords.aspectX, 6);
    EXPECT_EQ(viaWords.aspectY, 5);
    EXPECT_TRUE(viaWords.hasCmap && viaWords.grey && viaWords.mirrored);
    EXPECT_EQ(viaWords.cmapSize, 16);
    EXPECT_EQ(viaWords.bits, 4);
    EXPECT_EQ(viaWords.compression.method, IFF_COMP_LZW);
    EXPECT_EQ(viaWords.compression.encoding, 2);
    EXPECT_EQ(viaWords.compression.predictor, IFF_PREDICTOR_HORIZONTAL);
    EXPECT_EQ(viaWords.orientation, IFF_TURN_THREE_QUARTERS);
    EXPECT_EQ(viaWords.alpha, IFF_ALPHA_NONE);
    EXPECT_FALSE(viaWords.aspectInItsFields);

    ASSERT_EQ(IffInit(&cb, 1, &ref, IFF_TYPE_TIFF, 0, &found), 0u);
    // Both calls come before the header, since the block merges these settings into the record
    // when the header is written.
    ASSERT_EQ(IffWriteAlpha(cb), 0u);
    ASSERT_EQ(IffWriteAspectInItsFields(cb), 0u);
    IffHeader record = viaWords;
    record.hasCmap = false;
    record.grey = false;
    // Must go to 0 together with hasCmap, or the header would be refused with 0x05080010. Having
    // no map also takes the block directly to the line state checked below.
    record.cmapSize = 0;
    record.bits = 8;
    record.alpha = IFF_ALPHA_IN_MAP;  // not a writer's: lines carry alpha or none
    record.interlace.passes = 3;      // a writer's lines are in one pass
    ASSERT_EQ(IffWriteHeader(cb, record), 0u);
    EXPECT_EQ(fake.written.alpha, IFF_ALPHA_IN_LINES);
    EXPECT_TRUE(fake.written.aspectInItsFields);
    EXPECT_EQ(fake.written.interlace.passes, 1);
    EXPECT_EQ(cb->state, IFF_STATE_WRITE_LINES);
    IffTerm(&cb);

    // The record's own checks: a map size without a map, an orientation out
    // of range, a second header.
    ASSERT_EQ(IffInit(&cb, 1, &ref, IFF_TYPE_TIFF, 0, &found), 0u);
    IffHeader bad = record;
    bad.cmapSize = 4;
    EXPECT_EQ(IffWriteHeader(cb, bad), 0x05080010u);
    bad = record;
    bad.orientation = static_cast<IffOrientation>(4);
    EXPECT_EQ(IffWriteHeader(cb, bad), 0x05080011u);
    // The two refused headers did not use up the block's single header, so a good one is still
    // accepted, and only the one after it is a repeat.
    ASSERT_EQ(IffWriteHeader(cb, record), 0u);
    EXPECT_EQ(IffWriteHeader(cb, record), 0x05080013u);
    IffTerm(&cb);
}

TEST_F(IffTest, WriteStateMachine) {
    ASSERT_EQ(IffInit(&cb, 1, &ref, IFF_TYPE_GIF, 0, &found), 0u);
    uint8_t line[4] = {};
    const int16_t comp[3] = {1, 1, 0};
    EXPECT_EQ(IffWtSc(cb, 0, line), 0x0508001Du);
    EXPECT_EQ(IffWtHd(cb, 0, 4, 1, 1, 1, 0, 2, 8, comp, 0, 0, nullptr), 0x05080016u);
    // The grey argument is a flag, so 3 is refused. The calls around it each spoil one other
    // argument: the width, the map size without a map, the orientation and the aspect.
    EXPECT_EQ(IffWtHd(cb, 4, 4, 1, 1, 1, 3, 2, 8, comp, 0, 0, nullptr), 0x0508000Fu);
    EXPECT_EQ(IffWtHd(cb, 4, 4, 1, 1, 0, 0, 2, 8, comp, 0, 0, nullptr), 0x05080010u);
    EXPECT_EQ(IffWtHd(cb, 4, 4, 1, 1, 1, 0, 2, 8, comp, 5, 0, nullptr), 0x05080011u);
    EXPECT_EQ(IffWtHd(cb, 4, 4, 20, 1, 1, 0, 2, 8, comp, 0, 0, nullptr), 0x0508000Du);
    // Succeeds on the same block, so none of the refusals above moved its state on.
    ASSERT_EQ(IffWtHd(cb, 4, 4, 1, 1, 1, 0, 2, 8, comp, 0, 0, nullptr), 0u);
    EXPECT_EQ(IffWtHd(cb, 4, 4, 1, 1, 1, 0, 2, 8, comp, 0, 0, nullptr), 0x05080013u);
    EXPECT_EQ(IffWtSc(cb, 0, line), 0x0508001Eu);  // colour map still due
    EXPECT_EQ(IffWtCm(cb, nullptr), 0x05080017u);
    ASSERT_EQ(IffWtCm(cb, line), 0u);
    EXPECT_EQ(IffWtCm(cb, line), 0x05080015u);
    EXPECT_EQ(IffWtSc(cb, 3, line), 0u);
    EXPECT_EQ(IffWtSc(cb, 4, line), 0x0508001Du);
    EXPECT_EQ(IffRdCm(cb, line), 0x05080008u);
    EXPECT_EQ(IffTerm(&cb), 0u);
}

TEST_F(IffTest, FailingCloseKeepsTheBlock) {
    fake.recognizeCode = 2;
    ASSERT_EQ(IffInit(&cb, 0, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
    fake.closeError = 0x08080004u;
    EXPECT_EQ(IffTerm(&cb), 0x08080004u);
    // The block has to survive, as it holds the only pointer to the driver state that the second
    // IffTerm closes.
    EXPECT_NE(cb, nullptr);
    fake.closeError = 0;
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(cb, nullptr);
}

// A failing close keeps the block for another try, but the input stream
// opened for the drivers is given back at once: a caller that then frees the
// block leaks no descriptor.
TEST_F(IffTest, FailingCloseGivesTheInputStreamBack) {
    testutil::TempDir dir;
    const std::string name = dir.file("in.img");
    testutil::WriteFile(name, {1, 2, 3});
    // Listing the directory itself takes a descriptor, but that one is in every count, so the
    // differences between counts are exact.
    auto openDescriptors = [] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const int before = openDescriptors();
    IffFileRef named{name.c_str(), nullptr};
    fake.recognizeCode = 2;
    ASSERT_EQ(IffInit(&cb, 0, &named, IFF_TYPE_PROBE, 0, &found), 0u);
    ASSERT_NE(cb->sharedStream, nullptr);
    // Two drivers or more could share this stream, and the fake ones open nothing themselves, so
    // the one extra descriptor belongs to the block.
    EXPECT_EQ(openDescriptors(), before + 1);
    fake.closeError = 0x08080004u;
    EXPECT_EQ(IffTerm(&cb), 0x08080004u);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->sharedStream, nullptr);
    EXPECT_EQ(openDescriptors(), before);
    fake.closeError = 0;
    EXPECT_EQ(IffTerm(&cb), 0u);
    EXPECT_EQ(cb, nullptr);
}

TEST_F(IffTest, IdentifyMessages) {
    testutil::TempDir dir;
    std::string missing = dir.file("nothere.pcx");
    char msg[200];
    uint16_t w = 9, h = 9, ax, ay, size, bits;
    int16_t cmap, grey, orient, mirr;
    IffIdentify(missing.c_str(), 1, msg, sizeof(msg), &w, &h, &ax, &ay, &cmap, &grey, &size, &bits, &orient, &mirr);
    EXPECT_EQ(std::string(msg), "Unable To Open File : " + missing);

    std::string present = dir.file("a.pcx");
    testutil::WriteFile(present, {1, 2, 3});
    // No driver recognizes the file at this point. Naming GIF turns that into a message, while the
    // same situation for STARBASE below leaves the text empty.
    IffIdentify(present.c_str(), IFF_TYPE_GIF, msg, sizeof(msg), &w, &h, &ax, &ay, &cmap, &grey, &size, &bits,
                &orient, &mirr);
    EXPECT_EQ(std::string(msg), "Invalid GIF File : " + present);
    IffIdentify(present.c_str(), IFF_TYPE_STARBASE, msg, sizeof(msg), &w, &h, &ax, &ay, &cmap, &grey, &size, &bits,
                &orient, &mirr);
    EXPECT_STREQ(msg, "");

    fake.recognizeCode = 5;
    fake.header.width = 70000;
    fake.header.height = 3;
    IffIdentify(present.c_str(), 1, msg, sizeof(msg), &w, &h, &ax, &ay, &cmap, &grey, &size, &bits, &orient, &mirr);
    EXPECT_STREQ(msg, "");
    // The output is 16 bits wide, so 70000 wraps to 70000 - 65536 = 4464 and no message is given.
    EXPECT_EQ(w, static_cast<uint16_t>(70000));
    EXPECT_EQ(h, 3);

    fake.header.bits = 20;  // rejected by the header check, unreported: its text is the message
    IffIdentify(present.c_str(), 1, msg, sizeof(msg), &w, &h, &ax, &ay, &cmap, &grey, &size, &bits, &orient, &mirr);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(std::string(msg).rfind("Bad file header params returned from driver", 0), 0u) << msg;
}

}  // namespace
