#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
        rec = IffOpenRec{name.c_str(), nullptr, IFF_MODE_READ, false};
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
        uint64_t pos = 0;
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
    std::string unterminated = dir.file("open-block");
    testutil::WriteFile(unterminated, Bytes("QVMCMD\nno end line\n"));
    EXPECT_EQ(OpenRead(unterminated), 0x00040011u);
    IfiClose(&file);
    EXPECT_EQ(OpenRead(dir.file("missing")), 0x00040011u);
    IfiClose(&file);
    EXPECT_EQ(IfiOpen(nullptr, 0, &file), 0x00080001u);
    IffOpenRec bad{name.c_str(), nullptr, static_cast<IffMode>(3), false};
    EXPECT_EQ(IfiOpen(&bad, 3, &file), 0x00080001u);
}

// Shorter than the command-block marker: no block, the bytes are the data,
// and the drivers judge them (an empty file included).
TEST_F(IfiTest, FilesShorterThanTheMarkerOpen) {
    // The marker QVMCMD has six characters, so 5 is the longest length that cannot hold it.
    for (size_t n : {0, 1, 5}) {
        SCOPED_TRACE(n);
        std::string tiny = dir.file("tiny");
        std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
        bytes.resize(n);
        testutil::WriteFile(tiny, bytes);
        ASSERT_EQ(OpenRead(tiny), 0u);
        std::vector<uint8_t> back(n + 1);
        if (n) {
            EXPECT_EQ(IfiRead(back.data(), 1, static_cast<uint16_t>(n), file), 0u);
            EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(n)), bytes);
        }
        // The data is used up by now, or was empty from the start, so one more byte must give the
        // end-of-file code.
        EXPECT_EQ(IfiRead(back.data(), 1, 1, file), 0x0808000Au);
        IfiClose(&file);
    }
}

TEST_F(IfiTest, ReadPastEndIsEndOfFile) {
    std::string path = dir.file("data");
    testutil::WriteFile(path, std::vector<uint8_t>(100, 7));
    ASSERT_EQ(OpenRead(path), 0u);
    std::vector<uint8_t> buf(128);
    // Only 100 of the 128 bytes exist. The call reports end of file for the whole request and
    // gives no short count.
    EXPECT_EQ(IfiRead(buf.data(), 1, 128, file), 0x0808000Au);
    EXPECT_EQ(IfiRead(nullptr, 1, 1, file), 0x00080001u);
    EXPECT_EQ(IfiSeek(file, 0, 7), 0x00080001u);
}

TEST_F(IfiTest, WriteNeverAddsABlockAndSetBuf) {
    std::string path = dir.file("out");
    rec = IffOpenRec{path.c_str(), nullptr, IFF_MODE_WRITE, false};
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
    rec = IffOpenRec{nullptr, fuzzmem::Callbacks(), IFF_MODE_READ, false};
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
    // The file is already gone, so this is a failure of the removal itself, with another code than
    // the empty and null names below.
    EXPECT_EQ(IfiRemove(path.c_str()), 0x08080009u);
    EXPECT_EQ(IfiRemove(""), 0x00080001u);
    EXPECT_EQ(IfiRemove(nullptr), 0x00080001u);
}

// One step of writing a file: a seek (SEEK_SET, SEEK_CUR or SEEK_END) and
// then `length` bytes of a pattern that tells the steps apart.
struct Step {
    int16_t origin;
    int32_t offset;
    size_t length;
};

// What a plain file ends up holding after the steps.
std::vector<uint8_t> Expected(const std::vector<Step>& steps) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Negative offsets work although `pos` is unsigned, since the addition wraps: 900010 with
        // −200 gives 899810.
        pos = s.origin == IFI_SEEK_SET ? size_t(s.offset) : s.origin == IFI_SEEK_CUR ? pos + s.offset : out.size() + s.offset;
        // Grows the file only when a step reaches past its end, and fills the gap with zeros,
        // which is how a hole reads back.
        if (out.size() < pos + s.length) out.resize(pos + s.length, 0);
        // `k * 7` alone repeats after 256 bytes, so `k >> 9` shifts the pattern every 512 bytes
        // and a misplaced block shows up. The writing loop in the test uses the same formula, and
        // the two must change together.
        for (size_t k = 0; k < s.length; ++k) out[pos + k] = static_cast<uint8_t>(i * 31 + k * 7 + (k >> 9));
        pos += s.length;
    }
    return out;
}

TEST_F(IfiTest, WritesLandWhereTheSeeksPutThem) {
    auto backToFront = [](size_t rows, size_t bytes) {
        std::vector<Step> steps;
        for (size_t r = rows; r-- > 0;) steps.push_back({IFI_SEEK_SET, int32_t(16 + r * bytes), bytes});
        steps.insert(steps.begin(), Step{IFI_SEEK_SET, 0, 16});
        return steps;
    };
    auto sequential = [](size_t pieces, size_t bytes) {
        std::vector<Step> steps;
        for (size_t i = 0; i < pieces; ++i) steps.push_back({IFI_SEEK_CUR, 0, bytes});
        return steps;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        // A bottom-up picture: several buffers, and more pieces than one buffer holds.
        {"back to front, big lines", backToFront(300, 24000)},
        {"back to front, short lines", backToFront(3000, 100)},
        {"small writes in order", sequential(20000, 137)},
        {"one write bigger than every buffer", sequential(1, 3u << 20)},
        // Handed to the disk window by window as it goes, when the caller flushes at the end.
        {"in order past several write-back windows", sequential(120, 200000)},
        {"back to front past a write-back window", backToFront(400, 24000)},
        // A directory written after the strips, its offset patched in the header.
        {"patched header, holes, the end",
         {{IFI_SEEK_SET, 8, 700000}, {IFI_SEEK_SET, 4, 4}, {IFI_SEEK_SET, 900000, 10}, {IFI_SEEK_CUR, -200, 50},
          {IFI_SEEK_END, 0, 3}, {IFI_SEEK_END, -5, 2}, {IFI_SEEK_SET, 0, 2}}},
    };
    // A file flushed when done is handed to the disk as it goes and may
    // have its space set aside: a reservation larger than what is written
    // (or smaller) leaves the file the size of its bytes.
    const struct {
        bool flushedWhenDone;
        int64_t reserveMore;  // bytes reserved beyond the file's size; -1: none
    } ways[] = {{false, -1}, {true, -1}, {true, 0}, {true, 1 << 20}};
    for (const Case& c : cases)
    for (const auto& way : ways) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(testing::Message() << "flushed when done " << way.flushedWhenDone << ", reserved beyond "
                                        << way.reserveMore);
        std::string path = dir.file("placed");
        rec = IffOpenRec{path.c_str(), nullptr, IFF_MODE_WRITE, false};
        rec.flushedWhenDone = way.flushedWhenDone;
        ASSERT_EQ(IfiOpen(&rec, 1, &file), 0u);
        std::vector<uint8_t> pattern;
        std::vector<uint8_t> expected = Expected(c.steps);
        if (way.reserveMore >= 0) IfiReserve(file, expected.size() + static_cast<uint64_t>(way.reserveMore));
        uint64_t pos = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            ASSERT_EQ(IfiSeek(file, s.offset, s.origin), 0u);
            ASSERT_EQ(IfiTell(file, &pos), 0u);
            pattern.resize(s.length);
            for (size_t k = 0; k < s.length; ++k) pattern[k] = static_cast<uint8_t>(i * 31 + k * 7 + (k >> 9));
            ASSERT_EQ(IfiWriteBytes(pattern.data(), s.length, file), 0u);
            uint64_t after = 0;
            ASSERT_EQ(IfiTell(file, &after), 0u);
            EXPECT_EQ(after, pos + s.length);
        }
        ASSERT_EQ(IfiClose(&file), 0u);
        EXPECT_TRUE(testutil::ReadFile(path) == expected);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, expected.size() + (512u << 10))
            << "the space reserved past the end is given back";
    }
    // A place before the start fails at once, as it always did.
    std::string path = dir.file("before");
    rec = IffOpenRec{path.c_str(), nullptr, IFF_MODE_WRITE, false};
    ASSERT_EQ(IfiOpen(&rec, 1, &file), 0u);
    ASSERT_EQ(IfiWrite("abc", 1, 3, file), 0u);
    EXPECT_EQ(IfiSeek(file, -1, IFI_SEEK_SET), 0x08080005u);
    EXPECT_EQ(IfiSeek(file, -4, IFI_SEEK_CUR), 0x08080005u);
    EXPECT_EQ(IfiClose(&file), 0u);
    EXPECT_EQ(testutil::ReadFile(path), Bytes("abc"));
}

// The file size limit makes the disk refuse bytes past it, like a full disk.
struct FileSizeLimit {
    rlimit saved{};
    void (*handler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit
        // fails with an error that the code under test can report.
        handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit l = saved;
        // Lowers only the soft limit. The hard limit stays, so the destructor may raise the soft
        // one again without privileges.
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        // The limit goes back before the signal handler, so there is no moment with the low limit
        // in force and the signal active.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, handler);
    }
};

TEST_F(IfiTest, AFailedWriteIsReportedLaterButNeverLost) {
    struct Case {
        const char* name;
        size_t limit, total;
        bool closeOnly;  // the last bytes fail only when the close writes them
    } cases[] = {
        {"early in a long file", 100000, 8u << 20, false},
        {"in the last buffer", (3u << 20) - 1000, 3u << 20, true},
    };
    for (const Case& c : cases)
    for (const bool flushedWhenDone : {false, true}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(flushedWhenDone ? "handed to the disk as it goes, its size reserved" : "written back by the system");
        std::string path = dir.file("limited");
        rec = IffOpenRec{path.c_str(), nullptr, IFF_MODE_WRITE, false};
        rec.flushedWhenDone = flushedWhenDone;
        FileSizeLimit limit(c.limit);
        ASSERT_EQ(IfiOpen(&rec, 1, &file), 0u);
        // A reservation past the limit is refused and changes nothing.
        if (flushedWhenDone) IfiReserve(file, c.total);
        std::vector<uint8_t> line(24000, 0x5A);
        CmnErr first = 0;
        size_t written = 0;
        while (!first && written < c.total) {
            size_t n = std::min(line.size(), c.total - written);
            first = CmnUnreported(IfiWriteBytes(line.data(), n, file));
            written += n;
        }
        if (first) {
            EXPECT_EQ(first, 0x00040014u);
            EXPECT_EQ(CmnUnreported(IfiWrite(line.data(), 1, 10, file)), 0x00040014u) << "stays failed";
            EXPECT_EQ(CmnUnreported(IfiClose(&file)), 0x00040014u);
        } else {
            EXPECT_EQ(CmnUnreported(IfiClose(&file)), 0x00040014u);
        }
        EXPECT_EQ(file, nullptr);
        if (c.closeOnly) {
            EXPECT_EQ(first, 0u) << "a buffer still being filled has not failed yet";
        }
    }
}

// A file handed to the disk as it goes: the disk failing a window is the
// file's failure, with the host's reason (the wait reported it, so the
// flush at the end would not), while a system that cannot hand ranges over
// only loses the advice and the file is whole.
std::atomic<int> gSyncError{0};
int FailingRangeSync(int, int64_t, int64_t, unsigned flags) {
    if (!(flags & SYNC_FILE_RANGE_WAIT_AFTER) && gSyncError.load() == EIO) return 0;  // the start succeeds
    errno = gSyncError.load();
    return -1;
}

TEST_F(IfiTest, TheDiskFailingAWindowFailsTheFileAndNoRangeSyncLosesNothing) {
    const struct {
        int error;
        bool fails;
    } cases[] = {{EIO, true}, {EINVAL, false}, {ENOSYS, false}};
    std::vector<uint8_t> line(24000);
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i * 13);
    constexpr size_t kLines = 1200;  // about 29 MB: several windows
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        gSyncError = c.error;
        IfiSetRangeSync(FailingRangeSync);
        const std::string path = dir.file("synced");
        rec = IffOpenRec{path.c_str(), nullptr, IFF_MODE_WRITE, false};
        rec.flushedWhenDone = true;
        std::atomic<int> reason{0};
        rec.hostError = &reason;
        ASSERT_EQ(IfiOpen(&rec, 1, &file), 0u);
        CmnErr first = 0;
        for (size_t n = 0; n < kLines && !first; ++n) first = CmnUnreported(IfiWriteBytes(line.data(), line.size(), file));
        const CmnErr closed = CmnUnreported(IfiClose(&file));
        IfiSetRangeSync(nullptr);
        if (c.fails) {
            EXPECT_EQ(first ? first : closed, 0x00040014u);
            EXPECT_EQ(reason.load(), EIO);
            continue;
        }
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(closed, 0u);
        const std::vector<uint8_t> got = testutil::ReadFile(path);
        ASSERT_EQ(got.size(), kLines * line.size());
        EXPECT_TRUE(std::equal(line.begin(), line.end(), got.end() - static_cast<long>(line.size())));
    }
}

}  // namespace
