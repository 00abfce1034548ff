/*
 * Checks how raised error values are reported, turned into text, suppressed, traced and formatted.
 * The fixture resets the shared error state around each of its tests and installs Record as the
 * sink, so a raise lands in the vectors and strings below, which the assertions then read. Tests
 * that need another sink or a trace sink swap it in themselves after that setup. CmnFormat is
 * tested without the fixture because it works on a caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmnerror.hpp"

namespace {

std::vector<CmnErr> reported;
std::vector<std::string> reportedTexts;
// Builds the text inside the sink call, while the arguments of the raise are still pending;
// formatted after the raise, the conversions would stay in it.
void Record(CmnErr v) {
    reported.push_back(v);
    reportedTexts.emplace_back(CmnErrText(v, nullptr, nullptr));
}

std::string traced;
void TraceRecord(const char* text) { traced += text; }

class CmnErrorTest : public ::testing::Test {
protected:
    // Tests change the debug level, the sinks and the suppression counters without putting them
    // back, so each one begins and ends with a reset.
    void SetUp() override {
        CmnErrReset();
        reported.clear();
        reportedTexts.clear();
        traced.clear();
        CmnErrSetSink(Record);
    }
    void TearDown() override { CmnErrReset(); }
};

constexpr const char* CMN_TAG = "testtag";

TEST_F(CmnErrorTest, ReportsOnceAndFlagsBySeverity) {
    struct Case {
        CmnErr value;
        // What the raise returns: 0 for info and warnings, otherwise the value with 0x00100000
        // set, so 0x00040003 comes back as 0x00140003.
        CmnErr expected;
    } cases[] = {
        {0x09020001u, 0},                         // warning: told, then carry on
        {0x00010005u, 0},                         // info
        {0x00040003u, 0x00140003u},               // error: flagged
        {0x05080002u, 0x05180002u},               // internal: flagged
    };
    for (const auto& c : cases) {
        reported.clear();
        EXPECT_EQ(CMN_RAISE(c.value), c.expected) << std::hex << c.value;
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], c.value);
    }
}

TEST_F(CmnErrorTest, ReportedValuePassesUntouched) {
    CmnErr first = CmnError("first", 10, 0x05080007u);
    ASSERT_EQ(first, 0x05180007u);
    // Empties the record of the first raise, so that anything found afterwards could only come
    // from the second.
    reported.clear();
    EXPECT_EQ(CmnError("second", 20, first), first);
    EXPECT_TRUE(reported.empty());
    // The location stays that of the first raise.
    std::string text = CmnErrText(first, nullptr, nullptr);
    EXPECT_NE(text.find("(first    10)"), std::string::npos) << text;
}

TEST_F(CmnErrorTest, SuppressionCountsAndNests) {
    CmnErrSuppress(0x00040000u);
    CmnErrSuppress(0x00040000u);
    // A suppressed error comes back without the flag and without reaching the sink. Two
    // suppressions need two resumes: the first leaves the counter at 1, so the next raise is still
    // silent.
    EXPECT_EQ(CMN_RAISE(0x00040003u), 0x00040003u);
    CmnErrResume(0x00040000u);
    EXPECT_EQ(CMN_RAISE(0x00040003u), 0x00040003u);
    EXPECT_TRUE(reported.empty());
    CmnErrResume(0x00040000u);
    EXPECT_EQ(CMN_RAISE(0x00040003u), 0x00140003u);
    EXPECT_EQ(reported.size(), 1u);
    // Resuming a counter at zero keeps it at zero.
    CmnErrResume(0x000F0000u);
    // Had the resume above taken the warning counter to -1, this call would only bring it back to
    // 0, and the warning would be reported and return 0.
    CmnErrSuppress(0x00020000u);
    EXPECT_EQ(CMN_RAISE(0x09020001u), 0x09020001u);
    EXPECT_EQ(CMN_RAISE(0x05080002u), 0x05180002u);  // internal is not suppressed
}

TEST_F(CmnErrorTest, NoHookReturnsValueUnflagged) {
    CmnErrSetSink(nullptr);
    EXPECT_EQ(CMN_RAISE(0x00040003u), 0x00040003u);
}

TEST_F(CmnErrorTest, MessageTexts) {
    struct Case {
        CmnErr value;
        int16_t level;
        const char* expected;
    } cases[] = {
        {0x0B0401A6u, 0, "Invalid presentation specification in ddt file"},  // the later row wins
        {0x00140003u, 0, "Not enough memory"},
        {0x0B040070u, 0, "Cannot combine hardware and software based\nscaling and shading methods"},
        {0x0604008Cu, 0, "Version of PCX file is not supported"},
        {0x07040099u, 0, "Unknown Error 0x7040099"},
        {0x0604008Cu, 1, "Version of PCX file is not supported (here    42)"},
        {0x05080002u, 0, "Control block pointer should be NULL (here    42)"},  // internal: always located
    };
    CmnError("here", 42, 0x00020099u);  // records a location; no such row
    for (const auto& c : cases) {
        CmnDebugLevel = c.level;
        EXPECT_STREQ(CmnErrText(c.value, nullptr, nullptr), c.expected) << std::hex << c.value;
    }
}

TEST_F(CmnErrorTest, TableHasAllRowsInOrder) {
    // Stops the test here on a wrong size, since the fixed indexes below could otherwise read past
    // the table.
    ASSERT_EQ(CmnErrTableSize, 200u);
    EXPECT_EQ(CmnErrTable[0].value, 0x00040001u);
    EXPECT_EQ(CmnErrTable[128].value, 0x0B0401A6u);
    EXPECT_STREQ(CmnErrTable[137].message, "No valid data found in ddt configuration file \"%s\"");
    EXPECT_EQ(CmnErrTable[191].value, 0x0D04003Bu);
    EXPECT_EQ(CmnErrTable[193].value, 0x060400B7u);
}

TEST_F(CmnErrorTest, ExtraTableSearchedAfterTheBuiltInOne) {
    // The table is passed without a length, so the row with the null message has to end it.
    const CmnErrRow extra[] = {{0x0E040001u, "first"}, {0x0E040001u, "second"}, {0x00040003u, "shadowed"},
                               {0, nullptr}};
    EXPECT_STREQ(CmnErrText(0x0E040001u, extra, nullptr), "first");
    EXPECT_STREQ(CmnErrText(0x00040003u, extra, nullptr), "Not enough memory");
}

TEST_F(CmnErrorTest, ArgumentsFormattedOnlyWhileRaising) {
    CMN_RAISE(0x00040011u, "PIC.GIF");
    ASSERT_EQ(reportedTexts.size(), 1u);
    EXPECT_EQ(reportedTexts[0], "Cannot open file PIC.GIF");
    // Outside a raise there are no pending arguments: the conversion stays.
    EXPECT_STREQ(CmnErrText(0x00040011u, nullptr, nullptr), "Cannot open file %s");
    // A wrong-typed or missing argument never reaches printf.
    CMN_RAISE(0x0B0401ADu, 12);
    // The number does not fit %s and is not moved on to %d either, so both conversions stay as
    // written.
    EXPECT_EQ(reportedTexts[1], "Unknown keyword %s in line %d in ddt file");
    CMN_RAISE(0x0B0401ADu, "FOO", 7);
    EXPECT_EQ(reportedTexts[2], "Unknown keyword FOO in line 7 in ddt file");
}

TEST_F(CmnErrorTest, LongTextsAreCutNeverOverrun) {
    std::string longName(400, 'x');
    // Level 1 adds the location suffix that the last check looks for.
    CmnDebugLevel = 1;
    CMN_RAISE(0x00040011u, longName.c_str());
    ASSERT_EQ(reportedTexts.size(), 1u);
    EXPECT_LT(reportedTexts[0].size(), CMN_TEXT_SIZE);
    EXPECT_EQ(reportedTexts[0].back(), ')');  // the location suffix still ends it
}

TEST_F(CmnErrorTest, TraceByLevel) {
    CmnTraceSink = TraceRecord;
    CmnDebugLevel = 1;
    CmnTrace(2, "hidden %d\n", 1);
    EXPECT_EQ(traced, "");
    CmnTrace(1, "Read command %lu %lu\n", 3ul, 4ul);
    EXPECT_EQ(traced, "Read command 3 4\n");
    // Even level 0 is above -1, so this silences the trace completely.
    CmnDebugLevel = -1;
    CmnTrace(0, "x");
    EXPECT_EQ(traced, "Read command 3 4\n");
}

TEST_F(CmnErrorTest, CaptureCopiesTheMessage) {
    // Clears text left by earlier raises, which could otherwise pass for a fresh capture.
    CmnMessageBuffer()[0] = 0;
    CmnErrSetSink(CmnErrCapture);
    CMN_RAISE(0x00040011u, "A.PCX");
    EXPECT_STREQ(CmnMessageBuffer(), "Cannot open file A.PCX");
}

TEST_F(CmnErrorTest, PrintWritesSeverityPrefix) {
    CmnErrSetSink(CmnErrPrint);
    testing::internal::CaptureStderr();
    CMN_RAISE(0x09020001u);
    CMN_RAISE(0x06040001u, "PCX");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Warning: Quality not maintained\nError: Unsupported PCX format\n");
}

TEST(CmnFormat, ConversionsAndBounds) {
    char buf[16];
    CmnArg args[] = {CmnArg(255u), CmnArg("abc"), CmnArg(-5)};
    CmnFormat(buf, sizeof(buf), "%lX|%.2s|%4d", args, 3);
    EXPECT_STREQ(buf, "FF|ab|  -5");
    // Starts at "abc" with a count of 1, so the first %s takes it and the other five are copied as
    // text.
    CmnFormat(buf, sizeof(buf), "%s%s%s%s%s%s", args + 1, 1);
    EXPECT_STREQ(buf, "abc%s%s%s%s%s");
    CmnFormat(buf, sizeof(buf), "100%% %n", nullptr, 0);
    EXPECT_STREQ(buf, "100% %n");
}

}  // namespace
