// The resampler's band threads: any thread count writes exactly the bytes
// of one, and a cancel request ends a run waiting on its bands.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmnerrors.hpp"
#include "resample.hpp"
#include "watchdog.hpp"
#include "workqueue.hpp"

namespace {

// The standard fixes the sequence of mt19937, so the same count and seed give the same bytes on
// each run and a mismatch can be reproduced.
std::vector<uint8_t> Noise(size_t count, uint32_t seed) {
    std::vector<uint8_t> v(count);
    std::mt19937 rng(seed);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The whole output, or empty when a call failed.
std::vector<uint8_t> Resize(const std::vector<uint8_t>& in, ResampleRequest request) {
    std::unique_ptr<Resampler> r;
    if (ResampleCreate(r, request) != CMN_OK) return {};
    // Row lengths in bytes, one byte a sample: 301 pixels of 3 components make 903 bytes in, 150
    // make 450 out. The cast comes first so that the product is formed in size_t.
    const size_t inRow = size_t(request.inWidth) * request.components, outRow = size_t(request.outWidth) * request.components;
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < request.inHeight; ++y) {
        if (r->PutRow(&in[y * inRow]) != CMN_OK) return {};
        // NextRow's null ends the loop both when no row is ready and on an error, so only failure
        // tells them apart. Draining after each PutRow matters because one input row may complete
        // no output row or several.
        CmnErr failure = CMN_OK;
        while (const uint8_t* row = r->NextRow(&failure)) out.insert(out.end(), row, row + outRow);
        if (failure != CMN_OK) return {};
    }
    return out;
}

class ResampleThreads : public ::testing::Test {
protected:
    void SetUp() override {
        WorkClearCancel();
        CmnErrSetSink([](CmnErr) {});
    }
    // Clears again because a failed ASSERT returns from a test early, which could leave a cancel
    // request set for whatever runs next.
    void TearDown() override {
        WorkClearCancel();
        CmnErrReset();
    }
};

TEST_F(ResampleThreads, AnyThreadCountWritesTheBytesOfOne) {
    testutil::Watchdog dog("the resampler's thread counts", std::chrono::seconds(200));
    struct Case {
        uint32_t inW, inH, outW, outH;
        uint16_t comps;
        bool linear;
    };
    const Case cases[] = {
        {301, 203, 150, 101, 3, false},  // half
        {301, 203, 38, 25, 3, false},    // an eighth: windows taller than a round of rows
        {400, 240, 150, 30, 3, false},   // an eighth in bands of columns, three samples a pixel
        {97, 61, 194, 122, 3, false},    // double
        {211, 150, 211, 77, 1, false},   // down only
        {700, 160, 350, 20, 2, false},   // two samples a pixel, rounds that sum output rows
        {120, 90, 61, 200, 4, true},     // across down, down up, linear light
    };
    const ResampleFilter filters[] = {ResampleFilter::Box, ResampleFilter::Linear, ResampleFilter::Cubic,
                                      ResampleFilter::Lanczos3, ResampleFilter::Pick};
    for (const Case& c : cases) {
        // One input serves all filters and thread counts of a case. The seed mixes in the output
        // height, so the first two cases, equal in input size, get different noise (402 and 326).
        const std::vector<uint8_t> in = Noise(size_t(c.inW) * c.inH * c.comps, c.inW + c.outH);
        for (ResampleFilter f : filters) {
            ResampleRequest request{c.inW, c.inH, c.outW, c.outH, c.comps, f, c.linear, 1};
            const std::vector<uint8_t> one = Resize(in, request);
            // Resize returns an empty vector on failure, and two failed runs would compare equal.
            // The size check, 150 * 101 * 3 = 45450 bytes in the first case, rules that out before
            // any comparison.
            ASSERT_EQ(one.size(), size_t(c.outW) * c.outH * c.comps);
            for (unsigned threads : {2u, 3u, 8u}) {
                const std::string what = std::to_string(c.inW) + "x" + std::to_string(c.inH) + " to " +
                                         std::to_string(c.outW) + "x" + std::to_string(c.outH) + ", filter " +
                                         std::to_string(int(f)) + ", " + std::to_string(threads) + " threads";
                SCOPED_TRACE(what);
                // Changes only the watchdog's message; the 200 seconds cover the whole test and do
                // not start again.
                dog.Doing(what);
                request.threads = threads;
                EXPECT_EQ(Resize(in, request), one);
            }
        }
    }
}

// Several resamplers on threads of their own at once, each with bands: no
// state is shared between them.
TEST_F(ResampleThreads, ResamplersOnSeveralThreadsAtOnceAgree) {
    testutil::Watchdog dog("resamplers side by side", std::chrono::seconds(200));
    const ResampleRequest request{257, 190, 100, 301, 3, ResampleFilter::Lanczos3, true, 3};
    const std::vector<uint8_t> in = Noise(size_t(257) * 190 * 3, 5);
    const std::vector<uint8_t> want = Resize(in, ResampleRequest{257, 190, 100, 301, 3, ResampleFilter::Lanczos3, true, 1});
    // Sized before the threads start, so no element moves while a thread holds a reference to it,
    // and each thread writes only its own.
    std::vector<std::vector<uint8_t>> got(4);
    std::vector<std::thread> runs;
    for (auto& g : got) runs.emplace_back([&] { g = Resize(in, request); });
    for (auto& t : runs) t.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(ResampleThreads, ACancelRequestStopsTheBands) {
    testutil::Watchdog dog("a cancelled resampler", std::chrono::seconds(60));
    const ResampleRequest request{400, 1000, 200, 500, 3, ResampleFilter::Lanczos3, false, 4};
    const std::vector<uint8_t> in = Noise(size_t(400) * 1000 * 3, 9);
    std::unique_ptr<Resampler> r;
    ASSERT_EQ(ResampleCreate(r, request), CMN_OK);
    CmnErr e = CMN_OK;
    uint32_t y = 0;
    for (; y < request.inHeight && e == CMN_OK; ++y) {
        // Rows 0 to 49 are in before the request. The loop then goes on feeding rows, since the
        // error may surface some rows later, from either PutRow or NextRow.
        if (y == 50) WorkRequestCancel();
        e = r->PutRow(&in[y * 1200]);
        CmnErr failure = CMN_OK;
        while (r->NextRow(&failure)) {
        }
        if (e == CMN_OK) e = failure;
    }
    EXPECT_TRUE(CmnSame(e, ERR_CANCELLED)) << "stopped at row " << y;
    // The loop steps y once more after the failing row, so a failure at row 50 leaves 51 here.
    EXPECT_LT(y, 300u) << "within a few rounds of rows of the request";
    WorkClearCancel();
    // With the request cleared, the error can only come from what the resampler itself has kept.
    EXPECT_TRUE(CmnSame(r->PutRow(&in[y * 1200]), ERR_CANCELLED)) << "the cancel stays";
}

}  // namespace
