// The conversion's progress display and time estimate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>

#include "platscr.hpp"
#include "platsys.hpp"
#include "screen.hpp"
#include "status.hpp"

namespace {

// The string is UTF-8, so a frame character takes several bytes and byte offsets no longer match
// screen columns. Search it with find, and use Text where the exact column matters.
std::string Row(int row) { return PlatRowUtf8(row); }

// Plain text from the screen: count characters from (row, column).
std::string Text(int row, int column, int count) {
    // Reads cell by cell, so the column stays right even behind frame characters. The cast to char
    // suits plain ASCII text only.
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(PlatCellChar(row, column + i));
    return s;
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen::Run("", 1000, [] {});
        // The status code keeps its phase times between calls, so each test has to start from a
        // reset or it would inherit the parts of the test before it.
        StatusReset();
        StatusSetDrawing(true);
    }
};

// Two calls make a case: the first starts the phase at 1000, the second arrives c.seconds later.
// The singular "Minute" is followed by two blanks, so the seconds stay in the same columns when
// the word changes length.
TEST_F(StatusTest, ElapsedWording) {
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {
        {0, "Elapsed Time   : 00 Minutes 00 Seconds"},
        {59, "Elapsed Time   : 00 Minutes 59 Seconds"},
        {60, "Elapsed Time   : 01 Minute  00 Seconds"},
        {119, "Elapsed Time   : 01 Minute  59 Seconds"},
        {120, "Elapsed Time   : 02 Minutes 00 Seconds"},
    };
    for (const auto& c : cases) {
        StatusReset();
        PlatSetFakeClock(1000);
        StatusProgress(7, 1, 100);
        PlatSetFakeClock(1000 + c.seconds);
        StatusProgress(7, 2, 100);
        EXPECT_NE(Row(20).find(c.text), std::string::npos) << Row(20);
    }
}

// Phase 8 runs from 1000 until the first call of phase 7 at 1020, so its 20 s are known. Phase 7
// is extrapolated, 40 s at 50 % giving 80 s, and the sum of 100 s reads 1 minute 40.
TEST_F(StatusTest, EstimateOfPhaseSevenAfterOthers) {
    PlatSetFakeClock(1000);
    StatusProgress(8, 1, 10);   // 20 s of reordering before the conversion
    PlatSetFakeClock(1020);
    StatusProgress(7, 1, 200);
    PlatSetFakeClock(1060);
    StatusProgress(7, 100, 200);  // 50 % after 40 s: 80 + 20
    EXPECT_NE(Row(21).find("Estimated Time : 01 Minute  40 Seconds"), std::string::npos) << Row(21);
    EXPECT_NE(Row(12).find("Converting The Image"), std::string::npos);
}

TEST_F(StatusTest, PaletteAloneAndObserver) {
    // Static storage lets the lambda write to it without a capture.
    static StatusFigures seen{};
    StatusSetObserver([](const StatusFigures& f) { seen = f; });
    PlatSetFakeClock(1000);
    StatusProgress(5, 1, 100);
    PlatSetFakeClock(1012);
    // 12 s at 10 % make 120 s for the palette. With 150 s assumed for the conversion still to
    // come, the total is 270 s, or 4 minutes 30.
    StatusProgress(5, 10, 100);
    // Detached before the checks, so progress calls in later tests no longer write to seen.
    StatusSetObserver(nullptr);
    EXPECT_EQ(seen.estimate, 270u);  // F = 120, C = 150
    EXPECT_EQ(seen.elapsed, 12u);
    EXPECT_STREQ(seen.title, "Generating The Optimal Pallete");
    EXPECT_NE(Row(21).find("04 Minutes 30 Seconds"), std::string::npos) << Row(21);
}

// Within the first second the estimate counts its fraction: 2 % done
// after 0.4 s is 20 s, not the zero of a clock that counts whole seconds.
TEST_F(StatusTest, AnEarlyEstimateCountsTheFractionOfASecond) {
    PlatSetFakeClock(1000);
    StatusProgress(7, 1, 100);
    // The fake clock now stands 0.4 s after the start, and 0.4 s divided by 0.02 gives 20 s.
    PlatSleepMs(400);
    StatusProgress(7, 2, 100);
    EXPECT_NE(Row(21).find("Estimated Time : 00 Minutes 20 Seconds"), std::string::npos) << Row(21);
    // From the first whole second on, whole seconds as before.
    PlatSleepMs(700);
    // 1.1 s have passed, but only the whole second counts: 1 / 0.02 = 50 s, where the fraction
    // would have given 55 s.
    StatusProgress(7, 2, 100);
    EXPECT_NE(Row(21).find("Estimated Time : 00 Minutes 50 Seconds"), std::string::npos) << Row(21);
}

TEST_F(StatusTest, SmallMovesAreNotShownMidway) {
    PlatSetFakeClock(1000);
    StatusProgress(7, 1, 100);
    PlatSetFakeClock(1060);
    StatusProgress(7, 60, 100);  // 100 s
    EXPECT_NE(Row(21).find("01 Minute  40 Seconds"), std::string::npos) << Row(21);
    PlatSetFakeClock(1061);
    // 61 s at 60 % is 101.67 s, cut to 101. That is one second away from the 100 on the screen, so
    // the old text stays.
    StatusProgress(7, 60, 100);  // 101 s: within the tolerance of 1 above 55 %
    EXPECT_NE(Row(21).find("01 Minute  40 Seconds"), std::string::npos) << Row(21);
    PlatSetFakeClock(1062);
    // 62 s at 96 % is 64.58 s, cut to 64, which reads 1 minute 04.
    StatusProgress(7, 96, 100);  // above 95 % every change shows
    EXPECT_NE(Row(21).find("01 Minute  04 Seconds"), std::string::npos) << Row(21);
}

TEST_F(StatusTest, NoticeShowsAndClears) {
    int16_t width = 0;
    StatusNotice(0, "Setting The Palette", &width);
    // The title has 19 characters and the reported width is 21. The caller keeps this number and
    // hands it back to StatusNoticeClear.
    EXPECT_EQ(width, 21);
    EXPECT_NE(Row(12).find("Setting The Palette"), std::string::npos);
    StatusNoticeClear(0, width);
    EXPECT_EQ(Row(12).find("Setting"), std::string::npos);
    StatusNotice(1, "Setting The Palette", &width);  // to the screen: nothing
    EXPECT_EQ(Row(12).find("Setting"), std::string::npos);
}

// Compares characters and colours of the whole display. 40 s at 50 % make an estimate of 80 s. The
// bar's filled half can't be seen in the text layer, where it is blank; only the run of 'B' in the
// colour layer shows it.
TEST_F(StatusTest, ScreenOfARunningConversion) {
    PlatSetFakeClock(1000);
    StatusProgress(7, 1, 200);
    PlatSetFakeClock(1040);
    StatusProgress(7, 100, 200);
    auto text = screen::Lines(R"(










                            ┌──────────────────────┐
                            │ Converting The Image │
                            └──────────────────────┘

  ┌──────────────────────────────────────────────────────────────┐┌───────┐
  │                                                              ││ 50 %  │
  └──────────────────────────────────────────────────────────────┘└───────┘

                   ┌────────────────────────────────────────┐
                   │ Elapsed Time   : 00 Minutes 40 Seconds │
                   │ Estimated Time : 01 Minute  20 Seconds │
                   └────────────────────────────────────────┘)");
    auto attrs = screen::Lines(R"(









....eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeeeeeeeeeeeggggggggggggggggggggggggeeeeeeeeeeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeeeeeeeeeeeggggggggggggggggggggggggeeeeeeeeeeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeeeeeeeeeeeggggggggggggggggggggggggeeeeeeeeeeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee
..bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
..bBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbppppbbb
..bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb

....eeeeeeeeeeeeeeebbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeebbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeebbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeebbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee
....eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee)");
    const std::map<char, unsigned char> legend = {
        {'e', screen::Attr(1, 1)}, {'g', screen::Attr(14, 2)}, {'b', screen::Attr(14, 4)},
        {'B', screen::Attr(4, 1)}, {'p', screen::Attr(1, 4)},
    };
    // Diff returns an empty string when both layers match. The dump is added to the message only
    // on failure.
    EXPECT_EQ(screen::Diff(text, attrs, legend), "") << screen::Dump();
}

// One conversion as a list of progress calls.
struct Call {
    // An absolute reading of the fake clock in seconds, not a delay: 1000 followed by 1040 means
    // that 40 s have passed.
    long clock;
    int16_t phase;
    uint16_t done, total;
};

// The reset comes first so that no phase time leaks from the previous list. The clock stays at the
// last entry's time, and tests go on from there with calls of their own.
void Play(std::initializer_list<Call> calls) {
    StatusReset();
    for (const Call& c : calls) {
        PlatSetFakeClock(c.clock);
        StatusProgress(c.phase, c.done, c.total);
    }
}

// Worked sums: 80 + 40 = 120 s, 20 + 60 = 80 s, 60 + 20 + 30 = 110 s and 80 + 30 = 110 s. A
// finished phase counts with its measured time, a running one with its extrapolation.
TEST_F(StatusTest, EstimatePartsCarryOverBetweenPhases) {
    struct Case {
        const char* what;
        std::initializer_list<Call> calls;
        const char* estimate;
    } cases[] = {
        {"reorder alone: E = 80, C = E / 2", {{1000, 8, 1, 200}, {1040, 8, 100, 200}}, "02 Minutes 00 Seconds"},
        {"skipping alone: D = 20, C = 3 D", {{1000, 6, 1, 200}, {1010, 6, 100, 200}}, "01 Minute  20 Seconds"},
        {"skipping keeps the palette's guess: C 60 + D 20 + F 30",
         {{1000, 5, 1, 100}, {1030, 5, 100, 100}, {1030, 6, 1, 200}, {1040, 6, 100, 200}},
         "01 Minute  50 Seconds"},
        {"conversion after the palette: C 80 + F 30",
         {{1000, 5, 1, 100}, {1030, 5, 100, 100}, {1030, 7, 1, 200}, {1070, 7, 100, 200}},
         "01 Minute  50 Seconds"},
    };
    for (const auto& c : cases) {
        Play(c.calls);
        EXPECT_EQ(Text(21, 22, 38), std::string("Estimated Time : ") + c.estimate) << c.what;
    }
}

TEST_F(StatusTest, ToleranceBands) {
    // The palette pass shows 30 s at once; a conversion starting T seconds
    // later totals exactly T at any percentage.
    struct Case {
        // The values come in pairs on both sides of a band's edge: 50 is 5.0 % and still allows 15
        // s, 51 is 5.1 % and allows 12 s.
        uint16_t done;  // of 1000
        int tolerance;
    } cases[] = {
        {50, 15}, {51, 12}, {100, 12}, {101, 9}, {200, 9}, {201, 6},
        {350, 6}, {351, 3}, {550, 3},  {551, 1}, {850, 1}, {851, 0},
    };
    for (const auto& c : cases)
        for (int move : {c.tolerance, c.tolerance + 1, -c.tolerance, -c.tolerance - 1}) {
            // The second call is the first of phase 7, so that phase has used no time yet and the
            // total is just the palette's 30 + move seconds. At 5.0 % a total of 45 s stays hidden
            // and 46 s shows.
            Play({{5000, 5, 99, 100}, {5030 + move, 7, c.done, 1000}});
            char want[64];
            std::snprintf(want, sizeof(want), "Estimated Time : 00 Minutes %02d Seconds", 30 + move);
            const bool shown = Text(21, 22, 38) == want;  // the new time box is empty otherwise
            EXPECT_EQ(shown, std::abs(move) > c.tolerance)
                << c.done / 10.0 << " % moving by " << move << "\n" << Row(21);
        }
    // Downwards: 100 s shown at 60 %, then 99 s stays, 98 s shows.
    Play({{1000, 7, 1, 1000}, {1060, 7, 600, 1000}});
    // The clock stands still and only the percentage moves: 60 s at 60.6 % is 99 s, at 61 % it is
    // 98 s.
    PlatSetFakeClock(1060);
    StatusProgress(7, 606, 1000);
    EXPECT_NE(Row(21).find("01 Minute  40 Seconds"), std::string::npos) << Row(21);
    StatusProgress(7, 610, 1000);
    EXPECT_NE(Row(21).find("01 Minute  38 Seconds"), std::string::npos) << Row(21);
}

TEST_F(StatusTest, TrailingBlankClearsTheThirdMinuteDigit) {
    Play({{1000, 7, 1, 100}, {1070, 7, 1, 100}});  // 1 %: 7000 s
    EXPECT_EQ(Text(21, 22, 39), "Estimated Time : 116 Minutes 40 Seconds");
    PlatSetFakeClock(1071);
    // 71 s at 2 % need one digit less than the 116 minutes before. Without the trailing blank, the
    // last letter of the longer text would stay on the screen.
    StatusProgress(7, 2, 100);  // 3550 s
    EXPECT_EQ(Text(21, 22, 39), "Estimated Time : 59 Minutes 10 Seconds ");
}

TEST_F(StatusTest, HugeEstimatesAndAClockSetBack) {
    // 1 % after 1000 s would be 100000 s: more than the 16 bits hold.
    Play({{1000, 7, 1, 100}, {2000, 7, 1, 100}});
    // The estimate stops at 65535 s, which is 1092 * 60 + 15, and doesn't wrap around.
    EXPECT_NE(Row(21).find("Estimated Time : 1092 Minutes 15 Seconds"), std::string::npos) << Row(21);
    Play({{1000, 7, 1, 100}, {990, 7, 2, 100}});
    // The clock is 10 s before the start of the phase. Elapsed time is held at zero, and so is the
    // estimate made from it.
    EXPECT_EQ(Text(20, 22, 38), "Elapsed Time   : 00 Minutes 00 Seconds") << Row(20);
    EXPECT_EQ(Text(21, 22, 38), "Estimated Time : 00 Minutes 00 Seconds") << Row(21);
}

TEST_F(StatusTest, PercentageIsHundredOnlyAbove99AndAHalf) {
    static StatusFigures seen{};
    StatusSetObserver([](const StatusFigures& f) { seen = f; });
    // The observer must get the same figures whether or not the screen is drawn. Play resets each
    // time, so this also relies on StatusReset keeping both the observer and the drawing switch.
    for (bool drawing : {true, false}) {
        StatusSetDrawing(drawing);
        Play({{1000, 7, 1, 200}, {1001, 7, 199, 200}});
        // Exact comparison works because 99.5 and 100.0 have exact binary forms.
        EXPECT_EQ(seen.percent, 99.5) << drawing;
        Play({{1000, 7, 1, 200}, {1001, 7, 200, 200}});
        EXPECT_EQ(seen.percent, 100.0) << drawing;
    }
    StatusSetObserver(nullptr);
    StatusSetDrawing(true);
}

}  // namespace
