// The scaling engine: SclInit, SclLine, SclTerm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "prcmem.hpp"
#include "scale.hpp"

namespace {

// Feeds images to the scaling engine one row at a time and compares what comes out with slower
// whole-image calculations. Drive follows the row numbers that SclLine hands back and collects the
// output; DoublingReference checks the finished result of the doubling method, while CheckWindow
// calls CubicReference after each cubic call, because the rows the engine holds can only be seen
// at that moment. Both references read the position tables from the SclBlock, so they check the
// arithmetic and not the tables, which other tests compare with fixed numbers. SclInit refuses a
// location that is not null, so each block goes through SclTerm before the next SclInit. Errors
// arrive in this list through the sink that the fixture installs.
std::vector<CmnErr> reported;
void Record(CmnErr v) { reported.push_back(v); }

class ScaleEngine : public ::testing::Test {
protected:
    void SetUp() override {
        CmnErrReset();
        reported.clear();
        CmnErrSetSink(Record);
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body at once, so the block is released here and not only
        // in the tests. Tests that already released theirs arrive with a null block.
        SclTerm(&block);
        // Without this, a memory test that stopped halfway would leave its failing hook in place
        // for the tests after it.
        PrcSetAllocHook(nullptr);
        CmnErrReset();
    }
    SclBlock* block = nullptr;
};

// An image of rows of width * comps bytes.
struct Image {
    uint32_t width = 0, height = 0, comps = 0;
    std::vector<std::vector<uint8_t>> rows;
    // k picks the component within a pixel: x = 2, k = 1 with 3 components reads byte 7 of the
    // row. Nothing checks the ranges.
    uint8_t at(uint32_t x, uint32_t y, uint32_t k) const { return rows[y][x * comps + k]; }
};

// The generator is passed by reference, so successive images differ, while the fixed seeds in the
// tests make every run use the same ones.
Image Random(uint32_t w, uint32_t h, uint32_t c, std::mt19937& rng) {
    Image im{w, h, c, {}};
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint32_t y = 0; y < h; ++y) {
        std::vector<uint8_t> row(w * c);
        for (auto& v : row) v = static_cast<uint8_t>(byte(rng));
        im.rows.push_back(std::move(row));
    }
    return im;
}

Image Constant(uint32_t w, uint32_t h, uint32_t c, uint8_t value) {
    Image im{w, h, c, {}};
    for (uint32_t y = 0; y < h; ++y) im.rows.emplace_back(w * c, value);
    return im;
}

// One successful SclLine call: the input row it was given, the first output row it made and how
// many consecutive output rows are equal to that one.
struct Call {
    uint32_t inRow, outRow;
    uint16_t repeat;
};

// Drives SclLine exactly as the calling order says. Every row handed to the
// engine is a heap copy of exactly the row's size, and so is the output
// buffer, so that the sanitizer build sees any access past a row.
struct ScaleRun {
    std::vector<std::vector<uint8_t>> out;  // output rows, repeats written out
    std::vector<Call> calls;
    // Zero on success, else the engine's code or one of Drive's own: 0xFFFFFFFF when a row past
    // the image is wanted, 0xFFFFFFFE when the next output row does not follow from the repeat
    // count, 0xFFFFFFFD when the image never finishes.
    CmnErr error = 0;
    // Turns false if the engine ever asks for an earlier input row, which a caller reading a file
    // front to back could not supply.
    bool nonDecreasing = true;
    uint32_t repeatTotal = 0;
};

// Starts at input row 0 and output row 0, so the block must be fresh or still at its start.
// afterCall runs once per successful call, before the repeats are written out and while the block
// still shows the state that call left; ctx is passed through to it untouched.
ScaleRun Drive(SclBlock* b, const Image& im, uint32_t outW, uint32_t outH,
          void (*afterCall)(const SclBlock*, uint32_t y, const uint8_t* out, void* ctx) = nullptr,
          void* ctx = nullptr) {
    ScaleRun run;
    const size_t inBytes = static_cast<size_t>(im.width) * im.comps;
    const size_t outBytes = static_cast<size_t>(outW) * im.comps;
    std::unique_ptr<uint8_t[]> in(new uint8_t[inBytes]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[outBytes]);
    uint32_t nextIn = 0, nextOut = 0;
    // Signed and wider than the row numbers, so that -1 can mean nothing read yet and row 0 still
    // counts as new.
    int64_t lastRead = -1;
    uint16_t finished = 0;
    // Bounds the number of calls, 32 for 6 output rows, so that an engine which never reports the
    // end fails the test and does not hang it.
    for (uint32_t guard = 0; guard < 4u * outH + 8 && !finished; ++guard) {
        if (static_cast<int64_t>(nextIn) < lastRead) run.nonDecreasing = false;
        // The same row may be wanted for several calls in a row, as when rows are inserted; the
        // buffer then stays as it is.
        if (static_cast<int64_t>(nextIn) != lastRead) {
            // Read rows up to the one wanted; the rows in between are dropped.
            if (nextIn >= im.height) {
                run.error = 0xFFFFFFFFu;
                return run;
            }
            std::memcpy(in.get(), im.rows[nextIn].data(), inBytes);
            lastRead = nextIn;
        }
        uint16_t repeat = 0;
        uint32_t ni = 0, no = 0;
        CmnErr e = SclLine(b, nextIn, nextOut, in.get(), out.get(), &repeat, &ni, &no, &finished);
        // A failed call is not recorded and gives no output, so the run holds only the calls
        // before it.
        if (e) {
            run.error = e;
            return run;
        }
        run.calls.push_back({nextIn, nextOut, repeat});
        if (afterCall) afterCall(b, nextOut, out.get(), ctx);
        for (uint16_t i = 0; i < repeat; ++i) run.out.emplace_back(out.get(), out.get() + outBytes);
        run.repeatTotal += repeat;
        // The loop goes on after a mismatch, but error stays non-zero and the caller sees the
        // failure.
        if (no != nextOut + repeat) run.error = 0xFFFFFFFEu;
        nextIn = ni;
        nextOut = no;
    }
    if (!finished) run.error = 0xFFFFFFFDu;
    return run;
}

// Each value is halved before the sum, so two odd values lose one: 255 with 255 gives 254, and 1
// with 255 gives 127 where the true mean is 128. The references need this same rounding to match
// the engine byte for byte.
uint8_t Mid(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a >> 1) + (b >> 1)); }

// Literal reference of the doubling method over the whole image: passes over
// whole rows, then over whole columns, then picking by the tables.
std::vector<std::vector<uint8_t>> DoublingReference(const SclBlock* b, const Image& im) {
    const uint32_t c = im.comps;
    std::vector<std::vector<uint8_t>> rows;
    for (const auto& src : im.rows) {
        std::vector<uint8_t> row = src;
        for (int p = 0; p < b->hPasses; ++p) {
            const size_t n = row.size() / c;
            // A pass keeps the n samples and puts one between each pair, giving 2n - 1: three
            // passes take 10 to 19, 37 and 73. A single sample stays single.
            std::vector<uint8_t> next((2 * n - 1) * c);
            for (size_t q = 0; q < n; ++q) {
                for (uint32_t k = 0; k < c; ++k) {
                    next[2 * q * c + k] = row[q * c + k];
                    // The last sample has no right neighbour and so gets no midpoint after it.
                    if (q + 1 < n) next[(2 * q + 1) * c + k] = Mid(row[q * c + k], row[(q + 1) * c + k]);
                }
            }
            row.swap(next);
        }
        rows.push_back(std::move(row));
    }
    // The vertical passes must come after the horizontal ones, because the truncation makes the
    // order visible. Take 2, 2 above 0, 0: across first gives 2 and 0, then 1 between them; down
    // first gives 1 and 1, then 0.
    for (int p = 0; p < b->vPasses; ++p) {
        std::vector<std::vector<uint8_t>> next;
        for (size_t q = 0; q < rows.size(); ++q) {
            next.push_back(rows[q]);
            if (q + 1 < rows.size()) {
                std::vector<uint8_t> m(rows[q].size());
                for (size_t i = 0; i < m.size(); ++i) m[i] = Mid(rows[q][i], rows[q + 1][i]);
                next.push_back(std::move(m));
            }
        }
        rows.swap(next);
    }
    // Ties the reference to the block's own idea of the enlarged size, since the tables below
    // index into exactly these rows and columns.
    EXPECT_EQ(rows.size(), b->workHeight);
    EXPECT_EQ(rows[0].size(), static_cast<size_t>(b->workWidth) * c);
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t y = 0; y < b->outHeight; ++y) {
        std::vector<uint8_t> o(static_cast<size_t>(b->outWidth) * c);
        // rowTable holds row numbers of the enlarged image, whereas colTable holds byte offsets
        // that already include the component count, so only k is added to them.
        const auto& src = rows[b->rowTable[y]];
        for (uint32_t x = 0; x < b->outWidth; ++x)
            for (uint32_t k = 0; k < c; ++k) o[x * c + k] = src[b->colTable[x] + k];
        out.push_back(std::move(o));
    }
    return out;
}

// Brings a sum weighted in 1024ths back to a byte. 261120 is 255 * 1024, so larger sums become 255
// and negative ones 0, both of which a cubic can reach by overshooting. The shift truncates:
// 131071 gives 127, not 128.
int32_t Finish(int32_t v) { return v > 261120 ? 255 : v < 0 ? 0 : v >> 10; }

// Reference of one cubic output row given the source rows used as S0..S3
// (indices) and the nearer row for level 5.
std::vector<uint8_t> CubicReference(const SclBlock* b, const Image& im, uint32_t y, const int32_t s[4]) {
    const uint32_t c = im.comps, W = im.width;
    const uint32_t yf = b->rowFrac[y];
    std::vector<uint8_t> v(static_cast<size_t>(W) * c);
    for (size_t i = 0; i < v.size(); ++i) {
        const int32_t a = im.rows[s[0]][i], p = im.rows[s[1]][i], q = im.rows[s[2]][i], d = im.rows[s[3]][i];
        // Vertical pass at the input width. The tangents are the full differences between rows two
        // apart, q - a and d - p, not halved. The result is cut to a byte here, before the
        // horizontal pass, so doing the two passes in the other order could give other values.
        v[i] = static_cast<uint8_t>(Finish(SclH00[yf] * p + SclH01[yf] * q + SclH10[yf] * (q - a) + SclH11[yf] * (d - p)));
    }
    // Level 5 compares against untouched source samples, so this row comes from the image and not
    // from v.
    const auto& nearRow = im.rows[yf < 50 ? s[1] : s[2]];
    std::vector<uint8_t> out(static_cast<size_t>(b->outWidth) * c);
    for (uint32_t x = 0; x < b->outWidth; ++x) {
        const uint32_t xi = b->colWhole[x], xf = b->colFrac[x];
        for (uint32_t k = 0; k < c; ++k) {
            auto P = [&](uint32_t col) { return static_cast<int32_t>(v[col * c + k]); };
            const int32_t P1 = P(xi);
            // At the right edge the missing neighbour takes the value of the last column.
            const int32_t P2 = xi + 1 < W ? P(xi + 1) : P1;
            // A tangent that would reach outside the row is set to zero. Columns are not replaced
            // here by a nearer one the way CheckWindow replaces missing rows.
            const int32_t t0 = xi == 0 ? 0 : P2 - P(xi - 1);
            const int32_t t1 = xi + 2 < W ? P(xi + 2) - P1 : 0;
            const int32_t r = Finish(SclH00[xf] * P1 + SclH01[xf] * P2 + SclH10[xf] * t0 + SclH11[xf] * t1);
            if (b->method == SCL_CUBIC_SNAP) {
                const int32_t n1 = nearRow[xi * c + k];
                const int32_t n2 = xi + 1 < W ? nearRow[(xi + 1) * c + k] : n1;
                // Picks whichever of the two neighbours is closer to the cubic value, the left one
                // on a tie: with 40 and 80 around 60 the output is 40. No value absent from the
                // source row can come out.
                out[x * c + k] = static_cast<uint8_t>(std::abs(n1 - r) <= std::abs(n2 - r) ? n1 : n2);
            } else {
                out[x * c + k] = static_cast<uint8_t>(r);
            }
        }
    }
    return out;
}

}  // namespace

// ---- SclInit checks ------------------------------------------------------

TEST_F(ScaleEngine, InitChecksInOrder) {
    // Not a real block, just a location that is not null: it has to be refused on that ground
    // alone, without being read as an SclBlock.
    SclBlock* other = reinterpret_cast<SclBlock*>(&reported);
    EXPECT_TRUE(CmnSame(SclInit(&other, 0, 0, 0, 0, 0, 0, 9, 9), 0x04080002u));
    // Most of these calls break later rules as well, so the code returned also shows which check
    // comes first.
    EXPECT_TRUE(CmnSame(SclInit(&block, 0, 5, 0, 0, 0, 0, 9, 9), 0x04080003u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 0x80000000u, 5, 5, 5, 3, 1, 0, 0), 0x04080003u));  // 2^32 bytes and more a row
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 0, 0, 0, 9, 9), 0x04080004u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 5, 0, 0, 9, 9), 0x04080005u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 5, 11, 1, 0, 0), 0x04080005u));
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 5, 3, 2, 9, 9), 0x04080006u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 5, 3, 3, 9, 9), 0x04080007u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 5, 3, 1, 7, 9), 0x04080008u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 5, 5, 5, 5, 3, 1, 6, 7), 0x04080009u));
    EXPECT_EQ(block, nullptr);
    // One report for each of the ten failing calls above, so an error is neither lost nor passed
    // on twice.
    EXPECT_EQ(reported.size(), 10u);
    for (CmnErr v : reported) EXPECT_EQ(CmnModule(v), 4u);
}

TEST_F(ScaleEngine, ComponentsElevenLeavesLocationNull) {
    // A plain comparison needs the CMN_REPORTED flag that the returned code carries; CmnSame in
    // the test above matches without it.
    EXPECT_EQ(SclInit(&block, 4, 4, 8, 8, 11, 1, 4, 4), 0x04080005u | CMN_REPORTED);
    EXPECT_EQ(block, nullptr);
}

// Rows and tables are 32-bit: rows of 64 KB and more are scaled like any
// other, and only a row of 2^32 bytes or more (as given or as the
// horizontal level enlarges it) is refused.
TEST_F(ScaleEngine, RowsBeyondSixteenBitsAreScaled) {
    std::mt19937 rng(3);
    const Image wide = Random(30000, 4, 3, rng);
    // A row is 30000 * 3 = 90000 bytes, well past 65535. The widths are equal, so only rows are
    // inserted.
    ASSERT_EQ(SclInit(&block, 30000, 4, 30000, 8, 3, 1, 0, 4), 0u);
    ScaleRun run = Drive(block, wide, 30000, 8);
    ASSERT_EQ(run.error, 0u);
    ASSERT_EQ(run.out.size(), 8u);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x : {0u, 12345u, 29999u})
            for (uint32_t k = 0; k < 3; ++k) {
                // Doubled rows between two input rows lie between them.
                const uint8_t lo = std::min(wide.at(x, y * 3 / 7, k), wide.at(x, std::min(3u, (y * 3 + 6) / 7), k));
                // The two indices are y * 3 / 7 rounded down and up, the input rows on either side
                // of output row y: y = 5 gives 15 / 7, so rows 2 and 3.
                const uint8_t hi = std::max(wide.at(x, y * 3 / 7, k), wide.at(x, std::min(3u, (y * 3 + 6) / 7), k));
                EXPECT_GE(run.out[y][x * 3 + k], lo) << x << "," << y;
                EXPECT_LE(run.out[y][x * 3 + k], hi) << x << "," << y;
            }
    SclTerm(&block);
    // Picking halves a grey line of 70000 samples.
    Image ramp{70000, 1, 1, {std::vector<uint8_t>(70000)}};
    // The x / 256 term shifts the pattern every 256 columns, so a pick that is off by 256 gives a
    // different value.
    for (uint32_t x = 0; x < 70000; ++x) ramp.rows[0][x] = static_cast<uint8_t>(x * 7 + x / 256);
    ASSERT_EQ(SclInit(&block, 70000, 1, 35000, 1, 1, 1, 0, 0), 0u);
    run = Drive(block, ramp, 35000, 1);
    ASSERT_EQ(run.error, 0u);
    for (uint32_t x = 0; x < 35000; ++x) ASSERT_EQ(run.out[0][x], ramp.rows[0][2 * x]) << x;
    SclTerm(&block);
    // After p passes n samples have become (n - 1) * 2^p + 1, here 8999 * 8 + 1 = 71993.
    ASSERT_EQ(SclInit(&block, 9000, 4, 100, 8, 1, 1, 3, 0), 0u);  // enlarged to 71993 bytes
    EXPECT_EQ(block->workWidth, 71993u);
    SclTerm(&block);
    // Three components already make this row too long as given, so the input width is refused. The
    // next call has a row that fits until three passes make it about eight times longer, so there
    // the horizontal level is refused.
    EXPECT_TRUE(CmnSame(SclInit(&block, 0x60000000u, 4, 100, 8, 3, 1, 3, 0), 0x04080003u));
    EXPECT_TRUE(CmnSame(SclInit(&block, 0x30000000u, 4, 100, 8, 1, 1, 3, 0), 0x04080008u));
    EXPECT_EQ(block, nullptr);
}

TEST_F(ScaleEngine, EqualSizesCopyEveryRow) {
    std::mt19937 rng(1);
    Image im = Random(17, 9, 3, rng);
    // The cubic levels 5 and 6 are in the list to show that equal sizes override them too.
    for (uint16_t level : {0, 4, 5, 6}) {
        ASSERT_EQ(SclInit(&block, 17, 9, 17, 9, 3, 1, level, level), 0u);
        EXPECT_EQ(block->method, SCL_DOUBLING);  // equal sizes: both levels become 0
        ScaleRun run = Drive(block, im, 17, 9);
        ASSERT_EQ(run.error, 0u);
        ASSERT_EQ(run.calls.size(), 9u);
        for (uint32_t y = 0; y < 9; ++y) {
            EXPECT_EQ(run.calls[y].repeat, 1);
            EXPECT_EQ(run.calls[y].inRow, y);
            EXPECT_EQ(run.out[y], im.rows[y]);
        }
        SclTerm(&block);
    }
}

TEST_F(ScaleEngine, DoublingThreeRowsToSix) {
    Image im{2, 3, 1, {{10, 20}, {100, 200}, {31, 77}}};
    ASSERT_EQ(SclInit(&block, 2, 3, 2, 6, 1, 1, 4, 4), 0u);
    EXPECT_EQ(block->vPasses, 1);
    // One pass turns 3 rows into 5, and output row y takes row y * 5 / 6 rounded down: 0, 0.83,
    // 1.67, 2.5, 3.33 and 4.17 give the table below.
    EXPECT_EQ(block->workHeight, 5);
    std::vector<uint16_t> table(block->rowTable, block->rowTable + 6);
    EXPECT_EQ(table, (std::vector<uint16_t>{0, 0, 1, 2, 3, 4}));
    ScaleRun run = Drive(block, im, 2, 6);
    ASSERT_EQ(run.error, 0u);
    ASSERT_EQ(run.out.size(), 6u);
    auto mid = [&](int a, int b) {
        return std::vector<uint8_t>{Mid(im.rows[a][0], im.rows[b][0]), Mid(im.rows[a][1], im.rows[b][1])};
    };
    EXPECT_EQ(run.out[0], im.rows[0]);
    EXPECT_EQ(run.out[1], im.rows[0]);
    EXPECT_EQ(run.out[2], mid(0, 1));
    EXPECT_EQ(run.out[3], im.rows[1]);
    EXPECT_EQ(run.out[4], mid(1, 2));
    EXPECT_EQ(run.out[5], im.rows[2]);
    EXPECT_EQ(run.calls[0].repeat, 2);  // output rows 0 and 1 come from one call
    // The table names five different rows, so five calls produce the six output rows.
    EXPECT_EQ(run.calls.size(), 5u);
}

TEST_F(ScaleEngine, MidpointsTruncateEachHalf) {
    // 2 x 2 to 4 x 4 at level 4: one pass each way.
    Image im{2, 2, 1, {{1, 255}, {1, 255}}};
    ASSERT_EQ(SclInit(&block, 2, 2, 4, 4, 1, 1, 4, 4), 0u);
    // Each direction grows from 2 to 3 positions, and output position x takes x * 3 / 4 rounded
    // down: 0, 0, 1, 2. Output row 2 is therefore the inserted row.
    EXPECT_EQ(block->hPasses, 1);
    EXPECT_EQ(block->vPasses, 1);
    ScaleRun run = Drive(block, im, 4, 4);
    ASSERT_EQ(run.error, 0u);
    // Columns 0, 0, mid, 1: (1/2)+(255/2) = 127.
    EXPECT_EQ(run.out[0], (std::vector<uint8_t>{1, 1, 127, 255}));
    // The vertical midpoint row: 1 and 1 give 0, 255 and 255 give 254, and
    // 127 (a midpoint of the expanded rows) with itself gives 126.
    EXPECT_EQ(run.out[2], (std::vector<uint8_t>{0, 0, 126, 254}));
}

TEST_F(ScaleEngine, ShrinkingAtLevelZeroDropsRows) {
    Image im{1, 6, 1, {{0}, {1}, {2}, {3}, {4}, {5}}};
    ASSERT_EQ(SclInit(&block, 1, 6, 1, 3, 1, 1, 0, 0), 0u);
    std::vector<uint16_t> table(block->rowTable, block->rowTable + 3);
    // With no passes the table is y * 6 / 3, so the odd rows are never needed.
    EXPECT_EQ(table, (std::vector<uint16_t>{0, 2, 4}));
    ScaleRun run = Drive(block, im, 1, 3);
    ASSERT_EQ(run.error, 0u);
    ASSERT_EQ(run.calls.size(), 3u);
    // The engine asks for row 2 straight after row 0; the caller has to skip row 1 itself.
    EXPECT_EQ(run.calls[1].inRow, 2u);
    EXPECT_EQ(run.calls[2].inRow, 4u);
    EXPECT_EQ(run.out[0][0], 0);
    EXPECT_EQ(run.out[1][0], 2);
    EXPECT_EQ(run.out[2][0], 4);
}

TEST_F(ScaleEngine, HorizontalLevelSetsThePassCount) {
    // The horizontal level is the pass count itself, used in full even though the width shrinks
    // from 10 to 5.
    ASSERT_EQ(SclInit(&block, 10, 4, 5, 4, 3, 1, 3, 0), 0u);
    EXPECT_EQ(block->hPasses, 3);
    EXPECT_EQ(block->workWidth, 73);
    EXPECT_EQ(block->workSize, 73 * 3);
    SclTerm(&block);
    // Vertically a level only lowers the computed count: 4 rows to 100
    // computes 4 passes, capped at 3; level 2 gives 2, level 3 gives 3.
    ASSERT_EQ(SclInit(&block, 10, 4, 10, 100, 1, 1, 0, 2), 0u);
    EXPECT_EQ(block->vPasses, 2);
    SclTerm(&block);
    ASSERT_EQ(SclInit(&block, 10, 4, 10, 10, 1, 1, 0, 3), 0u);
    EXPECT_EQ(block->vPasses, 1);  // 4 -> 7 -> 13: 2, less one
    SclTerm(&block);
    ASSERT_EQ(SclInit(&block, 10, 40, 10, 10, 1, 1, 0, 3), 0u);
    EXPECT_EQ(block->vPasses, 0);  // shrinking: nothing to insert
    EXPECT_EQ(block->workHeight, 40);
}

TEST_F(ScaleEngine, SlotsByPassCount) {
    ASSERT_EQ(SclInit(&block, 10, 10, 10, 12, 1, 1, 0, 0), 0u);
    // No passes in either direction need no row buffers, although the height changes.
    for (auto* s : block->slot) EXPECT_EQ(s, nullptr);
    SclTerm(&block);
    ASSERT_EQ(SclInit(&block, 10, 10, 30, 10, 1, 1, 4, 0), 0u);
    // Horizontal passes alone need a single buffer for the enlarged row.
    EXPECT_NE(block->slot[0], nullptr);
    for (int i = 1; i < 9; ++i) EXPECT_EQ(block->slot[i], nullptr);
    SclTerm(&block);
    ASSERT_EQ(SclInit(&block, 10, 10, 10, 30, 1, 1, 0, 4), 0u);  // 1 pass
    // Vertical passes need the two enclosing rows and everything inserted between them. One pass
    // makes 3 rows, kept evenly spread in slots 0, 4 and 8; three passes make 2^3 + 1 = 9 and fill
    // them all.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(block->slot[i] != nullptr, i == 0 || i == 4 || i == 8) << i;
    SclTerm(&block);
    ASSERT_EQ(SclInit(&block, 10, 10, 10, 80, 1, 1, 0, 4), 0u);  // 3 passes
    for (int i = 0; i < 9; ++i) EXPECT_NE(block->slot[i], nullptr) << i;
}

TEST_F(ScaleEngine, SequenceErrors) {
    Image im = Constant(3, 3, 1, 9);
    std::vector<uint8_t> out(3);
    uint16_t repeat = 7, finished = 0;
    uint32_t ni = 7, no = 7;
    EXPECT_EQ(SclLine(nullptr, 0, 0, im.rows[0].data(), out.data(), &repeat, &ni, &no, &finished),
              0x04080001u | CMN_REPORTED);
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(SclInit(&block, 3, 3, 3, 6, 1, 1, 4, 4), 0u);
    // Cleared so that the next check proves this failing call set it, and not the one before.
    finished = 0;
    EXPECT_EQ(SclLine(block, 0, 1, im.rows[0].data(), out.data(), &repeat, &ni, &no, &finished),
              0x0408000Eu | CMN_REPORTED);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(SclLine(block, 1, 0, im.rows[0].data(), out.data(), &repeat, &ni, &no, &finished),
              0x0408000Du | CMN_REPORTED);
    EXPECT_EQ(SclLine(block, 0, 0, nullptr, out.data(), &repeat, &ni, &no, &finished), 0x0408000Fu | CMN_REPORTED);
    EXPECT_EQ(SclLine(block, 0, 0, im.rows[0].data(), nullptr, &repeat, &ni, &no, &finished),
              0x04080010u | CMN_REPORTED);
    // The failing calls changed nothing: the whole image still scales.
    EXPECT_EQ(block->expectIn, 0u);
    EXPECT_EQ(block->expectOut, 0u);
    // Drive begins at rows 0 and 0 again, which works only because the refused calls did not
    // advance the block.
    ScaleRun run = Drive(block, im, 3, 6);
    ASSERT_EQ(run.error, 0u);
    EXPECT_EQ(run.repeatTotal, 6u);
    EXPECT_EQ(block->finished, 1);
    // Once the last output row is out the block accepts no further call, even with the next output
    // number in sequence.
    EXPECT_EQ(SclLine(block, 0, 6, im.rows[0].data(), out.data(), &repeat, &ni, &no, &finished),
              0x04080011u | CMN_REPORTED);
    EXPECT_EQ(finished, 1);
}

TEST_F(ScaleEngine, LevelSixWeightsAtFifty) {
    ASSERT_EQ(SclInit(&block, 4, 4, 9, 9, 1, 1, 6, 6), 0u);
    EXPECT_EQ(block->method, SCL_CUBIC);
    // Cubic levels take their samples straight from the source, so no doubling passes are set up.
    EXPECT_EQ(block->hPasses, 0);
    EXPECT_EQ(block->vPasses, 0);
    // The tables are indexed by hundredths and scaled by 1024. Halfway between two samples each
    // gets half the weight, 512, and the tangents get an eighth, 128, with opposite signs.
    EXPECT_EQ(SclH00[50], 512);
    EXPECT_EQ(SclH01[50], 512);
    EXPECT_EQ(SclH10[50], 128);
    EXPECT_EQ(SclH11[50], -128);
    // At fraction 0 the whole weight lies on the first sample, so a position that falls on a
    // source sample returns it unchanged.
    EXPECT_EQ(SclH00[0], 1024);
    EXPECT_EQ(SclH01[0], 0);
    EXPECT_EQ(SclH10[0], 0);
    EXPECT_EQ(SclH11[0], 0);
    // Level 6 wins over 5.
    SclTerm(&block);
    ASSERT_EQ(SclInit(&block, 4, 4, 9, 9, 1, 1, 5, 6), 0u);
    EXPECT_EQ(block->method, SCL_CUBIC);
    SclTerm(&block);
    // One cubic level is enough to set the method for both directions, here with level 0
    // vertically.
    ASSERT_EQ(SclInit(&block, 4, 4, 9, 9, 1, 1, 5, 0), 0u);
    EXPECT_EQ(block->method, SCL_CUBIC_SNAP);
}

TEST_F(ScaleEngine, CubicPositions) {
    // 4 to 10: O = x * 0.4; the fraction in hundredths comes from O rounded
    // to single precision: 2.8 is 2.7999999523 there and gives 79, 3.6 gives 59.
    ASSERT_EQ(SclInit(&block, 4, 3, 10, 3, 1, 1, 6, 0), 0u);
    // Column 3 lies at 1.2, hence whole 1 and fraction 20. Columns 8 and 9 fall on the last source
    // column, which has no right neighbour to blend with.
    const uint16_t whole[] = {0, 0, 0, 1, 1, 2, 2, 2, 3, 3};
    const uint16_t frac[] = {0, 40, 80, 20, 60, 0, 40, 79, 20, 59};
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(block->colWhole[x], whole[x]) << x;
        EXPECT_EQ(block->colFrac[x], frac[x]) << x;
    }
    // Equal heights: whole = row, fraction 0.
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(block->rowWhole[y], y);
        EXPECT_EQ(block->rowFrac[y], 0);
    }
}

TEST_F(ScaleEngine, CubicFractionsStayInTheTables) {
    // O = x * 65535 / 65534 = 65533.99998 at x = 65533, which single
    // precision rounds up to 65534: the fraction would be 100.
    ASSERT_EQ(SclInit(&block, 65535, 1, 65534, 1, 1, 1, 6, 0), 0u);
    for (uint32_t x = 0; x < 65534; ++x) {
        ASSERT_LT(block->colFrac[x], 100) << x;
        ASSERT_LT(block->colWhole[x], 65535) << x;
    }
    // The position is held at the last fraction of column 65533 and not carried over to 65534. The
    // fraction serves directly as an index into the weight tables.
    EXPECT_EQ(block->colWhole[65533], 65533);
    EXPECT_EQ(block->colFrac[65533], 99);
}

// ---- the obvious fault: one row or one column ------------------------------

TEST_F(ScaleEngine, OneRowOrOneColumnSourceTerminates) {
    // A pass takes 1 sample to 2 * 1 - 1 = 1, so counting passes until the size reaches the target
    // would never end for a single row or column. Every level has to cope with that.
    for (uint16_t level = 0; level <= 6; ++level) {
        for (auto [w, h, ow, oh] : {std::array<uint32_t, 4>{1, 1, 7, 5}, {1, 6, 9, 13}, {8, 1, 20, 9}, {1, 1, 1, 3}}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " " << w << "x" << h << " -> " << ow << "x" << oh);
            Image im = Constant(w, h, 3, 77);
            // One differing sample keeps the image from being entirely flat.
            im.rows[0][0] = 5;
            ASSERT_EQ(SclInit(&block, w, h, ow, oh, 3, 1, level, level), 0u);
            if (w == 1) {
                EXPECT_EQ(block->hPasses, 0);
                EXPECT_EQ(block->workWidth, 1);
            }
            if (h == 1) {
                EXPECT_EQ(block->vPasses, 0);
                EXPECT_EQ(block->workHeight, 1);
            }
            ScaleRun run = Drive(block, im, ow, oh);
            ASSERT_EQ(run.error, 0u);
            EXPECT_EQ(run.repeatTotal, oh);
            SclTerm(&block);
        }
    }
}

// ---- cubic window ----------------------------------------------------------

TEST_F(ScaleEngine, CubicConstantImage) {
    // Both cubic levels keep a constant image constant: the position weights
    // sum to one and the tangents of a flat area are zero.
    for (uint16_t level : {5, 6}) {
        for (auto [w, h, ow, oh] : {std::array<uint32_t, 4>{5, 4, 13, 11}, {12, 9, 5, 4}, {7, 7, 16, 7}}) {
            // 0 and 255 are the critical values: 255 * 1024 is exactly the limit in Finish, and
            // any loss in the weights would turn 255 into 254.
            for (uint8_t value : {0, 1, 128, 255}) {
                SCOPED_TRACE(testing::Message() << "level " << level << " value " << int(value));
                Image im = Constant(w, h, 3, value);
                ASSERT_EQ(SclInit(&block, w, h, ow, oh, 3, 1, level, level), 0u);
                ScaleRun run = Drive(block, im, ow, oh);
                ASSERT_EQ(run.error, 0u);
                for (uint32_t y = 0; y < oh; ++y)
                    for (uint32_t x = 0; x < ow * 3; ++x) ASSERT_EQ(run.out[y][x], value) << x << "," << y;
                SclTerm(&block);
            }
        }
    }
    // The rounded weights have to add up exactly. A sum of 1023 would already give 255 * 1023 >>
    // 10 = 254.
    for (int f = 0; f < SCL_WEIGHTS; ++f) EXPECT_EQ(SclH00[f] + SclH01[f], 1024) << f;
}

namespace {

// Carries the image into CheckWindow and the findings back out. The callback only clears ok, and
// the test checks it once after the run, so the image must outlive the Drive call.
struct WindowCheck {
    const Image* im;
    // Also true for equal heights, since no source row is skipped then either.
    bool enlarging;
    // Counts the calls that found all four wanted rows in the window; rows counts all calls, with
    // a repeated output row counted once.
    int complete = 0;
    int rows = 0;
    bool ok = true;
};

// After each cubic call: the output equals the reference over the rows that
// the window held (with the substitution rule), S1 and S2 are held whenever
// the source does not shrink, and a full window equals the ideal cubic.
void CheckWindow(const SclBlock* b, uint32_t y, const uint8_t* out, void* ctx) {
    auto* w = static_cast<WindowCheck*>(ctx);
    const int32_t last = b->inHeight - 1;
    auto clampRow = [last](int32_t t) { return std::clamp(t, 0, last); };
    // Looks through all four places, so the check does not depend on the order in which the engine
    // keeps its rows.
    auto held = [b](int32_t t) { return std::find(b->windowRow, b->windowRow + 4, t) != b->windowRow + 4; };
    const int32_t yi = b->rowWhole[y];
    // Rows outside the image are replaced by the nearest edge row: with yi = 0 the four are 0, 0,
    // 1, 2, and with yi = 2 of 3 rows they are 1, 2, 2, 2.
    int32_t want[4] = {clampRow(yi - 1), clampRow(yi), clampRow(yi + 1), clampRow(yi + 2)};
    int32_t use[4];
    bool h1 = held(want[1]), h2 = held(want[2]);
    // The two middle rows stand in for each other first, because the outer ones then fall back on
    // the result. With yi = 0 and only row 0 held, all four become row 0.
    use[1] = h1 ? want[1] : want[2];
    use[2] = h2 ? want[2] : want[1];
    use[0] = held(want[0]) ? want[0] : use[1];
    use[3] = held(want[3]) ? want[3] : use[2];
    // At fraction 0 the second row and both tangents have weight 0, so a missing row matters only
    // when the fraction is above that.
    if (w->enlarging && b->rowFrac[y] > 0 && !(h1 && h2)) w->ok = false;
    const bool full = h1 && h2 && held(want[0]) && held(want[3]);
    std::vector<uint8_t> expect = CubicReference(b, *w->im, y, full ? want : use);
    if (!std::equal(expect.begin(), expect.end(), out)) w->ok = false;
    w->complete += full;
    ++w->rows;
}

}  // namespace

TEST_F(ScaleEngine, CubicWindowAlignment) {
    std::mt19937 rng(7);
    for (uint16_t level : {5, 6}) {
        // The pairs cover growing and shrinking heights, equal widths, and one extreme growth from
        // 3 rows to 100.
        for (auto [w, h, ow, oh] : {std::array<uint32_t, 4>{6, 5, 14, 17}, {9, 8, 9, 24}, {10, 10, 30, 40},
                                    {5, 20, 8, 9}, {4, 9, 7, 6}, {7, 3, 7, 100}}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " " << w << "x" << h << " -> " << ow << "x" << oh);
            Image im = Random(w, h, 3, rng);
            ASSERT_EQ(SclInit(&block, w, h, ow, oh, 3, 1, level, level), 0u);
            WindowCheck check{&im, oh >= h};
            ScaleRun run = Drive(block, im, ow, oh, CheckWindow, &check);
            ASSERT_EQ(run.error, 0u);
            EXPECT_TRUE(check.ok);
            EXPECT_TRUE(run.nonDecreasing);
            if (oh >= 2 * h) {
                EXPECT_GE(check.complete, check.rows - 4);  // the window fills in the first rows
            }
            SclTerm(&block);
        }
    }
}

TEST_F(ScaleEngine, CubicLevelFiveWritesOnlyInputValues) {
    std::mt19937 rng(11);
    for (auto [w, h, ow, oh] : {std::array<uint32_t, 4>{6, 5, 14, 17}, {20, 20, 7, 9}, {3, 40, 11, 41}}) {
        Image im = Random(w, h, 1, rng);
        // A colour-index-like image: few distinct values.
        for (auto& row : im.rows)
            for (auto& v : row) v = static_cast<uint8_t>((v % 5) * 50 + 3);
        // Collected from the image itself, since a small random image need not contain all five of
        // the values 3, 53, 103, 153 and 203.
        std::set<uint8_t> present;
        for (auto& row : im.rows) present.insert(row.begin(), row.end());
        ASSERT_EQ(SclInit(&block, w, h, ow, oh, 1, 1, 5, 5), 0u);
        ScaleRun run = Drive(block, im, ow, oh);
        ASSERT_EQ(run.error, 0u);
        // Blending 53 and 103 would give values such as 78 that mean nothing as colour indexes;
        // here they would fail.
        for (auto& row : run.out)
            for (uint8_t v : row) ASSERT_TRUE(present.count(v)) << int(v);
        SclTerm(&block);
    }
}

TEST_F(ScaleEngine, CubicLevelFivePicksTheNearerRow) {
    // Rows of distinct constant values, equal widths: level 5 writes row yi
    // when the fraction is below 50, else row yi + 1, while enlarging.
    Image im{4, 6, 1, {}};
    for (int y = 0; y < 6; ++y) im.rows.emplace_back(4, static_cast<uint8_t>(40 * y));
    // Only the vertical direction has a cubic level, yet the snapping applies to the whole block.
    ASSERT_EQ(SclInit(&block, 4, 6, 4, 23, 1, 1, 0, 5), 0u);
    ScaleRun run = Drive(block, im, 4, 23);
    ASSERT_EQ(run.error, 0u);
    for (uint32_t y = 0; y < 23; ++y) {
        const uint32_t yi = block->rowWhole[y], yf = block->rowFrac[y];
        // Output row 2 lies at 2 * 6 / 23 = 0.52, so it takes source row 1 and the value 40. The
        // limit of 5 covers the last output rows, whose next source row would lie past the image.
        const uint32_t row = std::min<uint32_t>(yf < 50 ? yi : yi + 1, 5);
        EXPECT_EQ(run.out[y][0], 40 * row) << y;
    }
}

// ---- property test ---------------------------------------------------------

TEST_F(ScaleEngine, PropertyRandomSizesEveryLevel) {
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<uint32_t> size(1, 300);
    std::uniform_int_distribution<int> compPick(0, 5);
    // Ranges from a single component up to 10, the largest count SclInit takes; 11 is refused.
    const uint16_t comps[] = {1, 2, 3, 4, 7, 10};
    int runs = 0;
    for (int iter = 0; iter < 60; ++iter) {
        for (uint16_t hl = 0; hl <= 6; ++hl) {
            // The offset moves by one each round, so seven rounds pair every horizontal level with
            // every vertical one.
            const uint16_t vl = static_cast<uint16_t>((hl + iter) % 7);
            const uint32_t w = size(rng), h = size(rng), ow = size(rng), oh = size(rng);
            const uint16_t c = comps[compPick(rng)];
            SCOPED_TRACE(testing::Message() << w << "x" << h << " -> " << ow << "x" << oh << " c" << c << " levels "
                                            << hl << "," << vl);
            Image im = Random(w, h, c, rng);
            ASSERT_EQ(SclInit(&block, w, h, ow, oh, c, 1, hl, vl), 0u);
            // Asked of the block and not worked out from the levels, because equal sizes turn
            // cubic levels back into doubling.
            const bool cubic = block->method != SCL_DOUBLING;
            WindowCheck check{&im, oh >= h};
            // The doubling method runs without the callback, so check.ok keeps its initial true
            // there and the comparison further down does the checking.
            ScaleRun run = Drive(block, im, ow, oh, cubic ? CheckWindow : nullptr, &check);
            ASSERT_EQ(run.error, 0u);
            EXPECT_TRUE(check.ok);  // cubic: the output over the rows the window held
            EXPECT_EQ(run.repeatTotal, oh);
            EXPECT_EQ(run.out.size(), oh);
            EXPECT_TRUE(run.nonDecreasing);
            // Each call has to start at the output row right after the previous call's repeats,
            // with no gap and no overlap.
            for (size_t i = 1; i < run.calls.size(); ++i)
                ASSERT_EQ(run.calls[i].outRow, run.calls[i - 1].outRow + run.calls[i - 1].repeat);
            if (block->method == SCL_DOUBLING) {
                // The streamed result equals the whole-image reference.
                auto ref = DoublingReference(block, im);
                for (uint32_t y = 0; y < oh; ++y) ASSERT_EQ(run.out[y], ref[y]) << "row " << y;
            } else {
                for (auto& row : run.out) ASSERT_EQ(row.size(), static_cast<size_t>(ow) * c);
            }
            SclTerm(&block);
            ++runs;
        }
    }
    EXPECT_EQ(runs, 420);
}

// ---- memory ----------------------------------------------------------------

namespace {
int allocCalls = 0;
int failAt = -1;
// The count before the increment is compared, so failAt is the zero-based number of the allocation
// to refuse, and -1 refuses none.
bool CountingHook(size_t) { return allocCalls++ != failAt; }
}  // namespace

TEST_F(ScaleEngine, MemoryShortageLeavesAPartBlockForSclTerm) {
    // Fail each allocation of SclInit in turn: the first gives no block, the
    // later ones leave the partial block, which SclTerm releases (the leak
    // checker of the sanitizer build watches).
    for (uint16_t level : {4, 6}) {
        // Level 4 sets up the doubling method and level 6 the cubic one, so the failures are tried
        // on both.
        allocCalls = 0;
        failAt = -1;
        PrcSetAllocHook(CountingHook);
        ASSERT_EQ(SclInit(&block, 10, 10, 40, 40, 3, 1, level, level), 0u);
        // The first, undisturbed run serves to count the allocations, so the loop below covers
        // each of them without a fixed number here.
        const int total = allocCalls;
        SclTerm(&block);
        for (int i = 0; i < total; ++i) {
            allocCalls = 0;
            failAt = i;
            EXPECT_EQ(SclInit(&block, 10, 10, 40, 40, 3, 1, level, level), 0x00040003u | CMN_REPORTED);
            // The block itself is the first allocation. If a later one fails, the caller still
            // gets the block and has to pass it to SclTerm.
            EXPECT_EQ(block != nullptr, i > 0);
            SclTerm(&block);
            // SclTerm sets the location back to null, which the next SclInit in the loop depends
            // on.
            EXPECT_EQ(block, nullptr);
        }
        PrcSetAllocHook(nullptr);
    }
    // A null location is accepted and counts as success.
    EXPECT_EQ(SclTerm(nullptr), 0u);
}
