#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzzmem.hpp"
#include "ifi.hpp"
#include "testutil.hpp"

namespace {

class IfiTest : public ::testing::Test {
protected:
    void SetUp() override { CmnErrSetSink(nullptr); }
    void TearDown() override {
        IfiClose(&file);
        CmnErrReset();
    }

    CmnErr OpenRead(const std::string& path) {
        name = path;
        rec = IffOpenRec{name.c_str(), nullptr, 0, 0};
        return IfiOpen(&rec, 0, &file);
    }

    testutil::TempDir dir;
    std::string name;
    IffOpenRec rec{};
    IfiFile* file = nullptr;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(IfiTest, CommandBlockIsSkipped) {
    struct Case {
        std::string block;
        uint32_t origin;
    } cases[] = {
        {"QVMCMD first\nsecond\nQVMCMDEND\n", 30},
        {"QVMCMDEND\nQVMCMDEND and more\n", 29},  // the rest of the first line counts as a line
        {"QVMCMD\n" + std::string(500, 'x') + "\nQVMCMDEND\n", 518},
        {"QVMCMx\n", 0},                           // one character off: no block
    };
    for (const auto& c : cases) {
        std::string path = dir.file("block.pcx");
        testutil::WriteFile(path, Bytes(c.block + "IMAGE"));
        ASSERT_EQ(OpenRead(path), 0u) << c.block;
        EXPECT_EQ(file->dataOrigin, c.origin);
        char head[5];
        if (c.origin) {
            ASSERT_EQ(IfiRead(head, 1, 5, file), 0u);
            EXPECT_EQ(std::string(head, 5), "IMAGE");
        }
        ASSERT_EQ(IfiSeek(file, 0, IFI_SEEK_SET), 0u);
        uint32_t pos = 0;
        ASSERT_EQ(IfiTell(file, &pos), 0u);
        EXPECT_EQ(pos, c.origin);  // tell includes the block
        ASSERT_EQ(IfiRead(head, 1, 1, file), 0u);
        EXPECT_EQ(head[0], c.origin ? 'I' : 'Q');
        ASSERT_EQ(IfiSeek(file, -2, IFI_SEEK_END), 0u);  // end-relative: not shifted
        ASSERT_EQ(IfiRead(head, 1, 2, file), 0u);
        EXPECT_EQ(std::string(head, 2), "GE");
        IfiClose(&file);
    }
}

TEST_F(IfiTest, OpenFailures) {
    std::string tiny = dir.file("tiny");
    testutil::WriteFile(tiny, {1, 2, 3, 4, 5});
    EXPECT_EQ(OpenRead(tiny), 0x00040011u);
    IfiClose(&file);
    std::string unterminated = dir.file("open-block");
    testutil::WriteFile(unterminated, Bytes("QVMCMD\nno end line\n"));
    EXPECT_EQ(OpenRead(unterminated), 0x00040011u);
    IfiClose(&file);
    EXPECT_EQ(OpenRead(dir.file("missing")), 0x00040011u);
    IfiClose(&file);
    EXPECT_EQ(IfiOpen(nullptr, 0, &file), 0x00080001u);
    IffOpenRec bad{name.c_str(), nullptr, 3, 0};
    EXPECT_EQ(IfiOpen(&bad, 3, &file), 0x00080001u);
}

TEST_F(IfiTest, ReadPastEndIsEndOfFile) {
    std::string path = dir.file("data");
    testutil::WriteFile(path, std::vector<uint8_t>(100, 7));
    ASSERT_EQ(OpenRead(path), 0u);
    std::vector<uint8_t> buf(128);
    EXPECT_EQ(IfiRead(buf.data(), 1, 128, file), 0x0808000Au);
    EXPECT_EQ(IfiRead(nullptr, 1, 1, file), 0x00080001u);
    EXPECT_EQ(IfiSeek(file, 0, 7), 0x00080001u);
}

TEST_F(IfiTest, WriteNeverAddsABlockAndSetBuf) {
    std::string path = dir.file("out");
    rec = IffOpenRec{path.c_str(), nullptr, 1, 0};
    ASSERT_EQ(IfiOpen(&rec, 1, &file), 0u);
    EXPECT_EQ(IfiSetBuf(file, nullptr, IFI_BUF_FULL, 12000), 0u);
    EXPECT_EQ(IfiSetBuf(file, nullptr, 5, 12000), 0x00080001u);
    ASSERT_EQ(IfiWrite("QVMCMD", 1, 6, file), 0u);
    ASSERT_EQ(IfiClose(&file), 0u);
    EXPECT_EQ(testutil::ReadFile(path), Bytes("QVMCMD"));
}

TEST_F(IfiTest, CallbackModePassesThrough) {
    const uint8_t data[] = {'Q', 'V', 'M', 'C', 'M', 'D', '\n', 'x'};
    fuzzmem::SetSource(data, sizeof(data));
    rec = IffOpenRec{nullptr, fuzzmem::Callbacks(), 0, 0};
    ASSERT_EQ(IfiOpen(&rec, 0, &file), 0u);
    EXPECT_EQ(file->dataOrigin, 0u);  // blocks are only looked for in named files
    EXPECT_EQ(IfiSetBuf(file, nullptr, 99, 0), 0u);
    uint8_t b[8];
    ASSERT_EQ(IfiRead(b, 1, 8, file), 0u);
    EXPECT_EQ(IfiRead(b, 1, 1, file), 0x0808000Au);
    EXPECT_EQ(IfiClose(&file), 0u);
}

TEST_F(IfiTest, Remove) {
    std::string path = dir.file("gone");
    testutil::WriteFile(path, {1});
    EXPECT_EQ(IfiRemove(path.c_str()), 0u);
    EXPECT_EQ(IfiRemove(path.c_str()), 0x08080009u);
    EXPECT_EQ(IfiRemove(""), 0x00080001u);
    EXPECT_EQ(IfiRemove(nullptr), 0x00080001u);
}

}  // namespace
