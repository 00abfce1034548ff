// The conversion's progress display and time estimate.
#include <gtest/gtest.h>

#include "platscr.hpp"
#include "platsys.hpp"
#include "screen.hpp"
#include "status.hpp"

namespace {

std::string Row(int row) { return PlatRowUtf8(row); }

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen::Run("", 1000, [] {});
        StatusReset();
        StatusSetDrawing(true);
    }
};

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
    static StatusFigures seen{};
    StatusSetObserver([](const StatusFigures& f) { seen = f; });
    PlatSetFakeClock(1000);
    StatusProgress(5, 1, 100);
    PlatSetFakeClock(1012);
    StatusProgress(5, 10, 100);
    StatusSetObserver(nullptr);
    EXPECT_EQ(seen.estimate, 270u);  // F = 120, C = 150
    EXPECT_EQ(seen.elapsed, 12u);
    EXPECT_STREQ(seen.title, "Generating The Optimal Pallete");
    EXPECT_NE(Row(21).find("04 Minutes 30 Seconds"), std::string::npos) << Row(21);
}

TEST_F(StatusTest, SmallMovesAreNotShownMidway) {
    PlatSetFakeClock(1000);
    StatusProgress(7, 1, 100);
    PlatSetFakeClock(1060);
    StatusProgress(7, 60, 100);  // 100 s
    EXPECT_NE(Row(21).find("01 Minute  40 Seconds"), std::string::npos) << Row(21);
    PlatSetFakeClock(1061);
    StatusProgress(7, 60, 100);  // 101 s: within the tolerance of 1 above 55 %
    EXPECT_NE(Row(21).find("01 Minute  40 Seconds"), std::string::npos) << Row(21);
    PlatSetFakeClock(1062);
    StatusProgress(7, 96, 100);  // above 95 % every change shows
    EXPECT_NE(Row(21).find("01 Minute  04 Seconds"), std::string::npos) << Row(21);
}

TEST_F(StatusTest, NoticeShowsAndClears) {
    int16_t width = 0;
    StatusNotice(0, "Setting The Palette", &width);
    EXPECT_EQ(width, 21);
    EXPECT_NE(Row(12).find("Setting The Palette"), std::string::npos);
    StatusNoticeClear(0, width);
    EXPECT_EQ(Row(12).find("Setting"), std::string::npos);
    StatusNotice(1, "Setting The Palette", &width);  // to the screen: nothing
    EXPECT_EQ(Row(12).find("Setting"), std::string::npos);
}

}  // namespace
