// CAEDS picture files: a stream of commands, in decimal text (type 13) or in
// length-framed big-endian binary records (type 14). Only the raster rows
// are picked out; every other command is read and passed over.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdcaeds";
constexpr const char* kFormat = "CAEDS";

// How much of a command is stored. What goes beyond is still read or skipped, so that the stream
// ends up at the next command.
constexpr uint32_t kKeptValues = 15;
constexpr uint32_t kKeptText = 80;
// Raster lines carry eight pixels of nine characters.
constexpr size_t kPixelsPerLine = 8;
// Three colour fields of three characters each, red first.
constexpr size_t kCharsPerPixel = 9;
// Room for 81 characters and the terminator, which covers both a raster line's 72 and the 80
// characters of text kept.
constexpr size_t kLineBuffer = 82;

// One command of either variant. The class and code say what it is; the three counts say how many
// integers, reals and characters follow its head in the stream.
struct Command {
    uint32_t cls = 0;
    uint32_t code = 0;
    uint32_t intCount = 0;
    uint32_t realCount = 0;
    uint32_t textLength = 0;
    int32_t ints[kKeptValues] = {};
    float reals[kKeptValues] = {};
    char text[kKeptText + 1] = {};
    // Set when a count was above 15 and has been cut to it, so that the counts can be used as
    // bounds of the arrays.
    int16_t overflow = 0;

    bool Is(uint32_t c, uint32_t k) const { return cls == c && code == k; }
};

// Sequential reads through a buffer of our own, so that the text variant can
// scan byte by byte and both variants can skip without reading. The file
// length is taken once: nothing is ever requested past its end.
class Reader {
public:
    // Measures the file by seeking to its end, then goes back to the start, so it must come before
    // every other call.
    CmnErr Start(IfiFile* file) {
        file_ = file;
        uint64_t start = 0, end = 0;
        if (CmnErr e = IfiSeek(file_, 0, IFI_SEEK_SET)) return e;
        if (CmnErr e = IfiTell(file_, &start)) return e;
        if (CmnErr e = IfiSeek(file_, 0, IFI_SEEK_END)) return e;
        if (CmnErr e = IfiTell(file_, &end)) return e;
        total_ = end >= start ? end - start : 0;
        return Rewind();
    }

    // The buffered bytes belong to the old position and are dropped. A read error stays recorded,
    // and Fill keeps refusing after it.
    CmnErr Rewind() {
        pos_ = len_ = 0;
        unread_ = total_;
        return IfiSeek(file_, 0, IFI_SEEK_SET);
    }

    // The next byte, or -1 at the end of the file or after a read error.
    int Peek() {
        // Refills once the buffer is used up. The byte is not consumed, so a scanner can stop at
        // the first character that is not its own.
        if (pos_ == len_ && !Fill()) return -1;
        return buffer_[pos_];
    }
    int Get() {
        int c = Peek();
        if (c >= 0) ++pos_;
        return c;
    }
    CmnErr Error() const { return error_; }

    CmnErr Read(void* target, size_t count) {
        auto* out = static_cast<uint8_t*>(target);
        while (count > 0) {
            // Fill gives the same answer for a failed read and for the end of the file; the stored
            // error tells them apart.
            if (pos_ == len_ && !Fill()) return error_ ? error_ : CMN_RAISE(ERR_IFI_EOF);
            size_t n = std::min(count, len_ - pos_);
            std::memcpy(out, buffer_ + pos_, n);
            pos_ += n;
            out += n;
            count -= n;
        }
        return CMN_OK;
    }

    CmnErr Skip(uint64_t count) {
        // The file position is just behind the buffered bytes. Those are used up first, and the
        // seek covers the remainder: with 100 bytes buffered, skipping 300 seeks 200 forward.
        size_t buffered = len_ - pos_;
        if (count <= buffered) {
            pos_ += static_cast<size_t>(count);
            return CMN_OK;
        }
        count -= buffered;
        pos_ = len_ = 0;
        if (count > unread_) return CMN_RAISE(ERR_IFI_EOF);
        unread_ -= count;
        // Within the file's length, so the count is a valid position step.
        return IfiSeek(file_, static_cast<int64_t>(count), IFI_SEEK_CUR);
    }

private:
    // Called when the buffer is used up. The request is at most 4096 bytes, which fits the 16-bit
    // count, and is cut to what the file still has.
    bool Fill() {
        if (unread_ == 0 || error_) return false;
        size_t n = static_cast<size_t>(std::min<uint64_t>(unread_, sizeof(buffer_)));
        if (CmnErr e = IfiRead(buffer_, 1, static_cast<uint16_t>(n), file_)) {
            error_ = e;
            return false;
        }
        unread_ -= n;
        pos_ = 0;
        len_ = n;
        return true;
    }

    IfiFile* file_ = nullptr;
    uint8_t buffer_[4096] = {};
    size_t pos_ = 0;
    size_t len_ = 0;
    uint64_t total_ = 0;
    uint64_t unread_ = 0;
    CmnErr error_ = CMN_OK;
};

// What one open picture needs between calls. The reader's position is part of it: each row is read
// from where the one before ended.
struct CaedsState {
    IfiFile* file = nullptr;
    int16_t mode = 0;
    int16_t variant = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t x0 = 0;
    // The row number of the top line. Row numbers fall as lines go down, so line n has the row
    // number y0 - n.
    uint16_t y0 = 0;
    uint16_t expectedPass = 1;
    uint32_t nextLine = 0;
    // Set once CaedsRdHd has found the extent; CaedsRdSc refuses to run before that.
    bool ready = false;
    Reader reader;
    // Takes binary pixels four bytes at a time, 1024 pixels to a filling.
    uint8_t raster[4096] = {};
};

bool IsBinary(const CaedsState* s) { return s->variant == IFF_TYPE_CAEDS2; }

// ---- text variant ----------------------------------------------------------

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

void SkipSpaces(Reader& r) {
    while (IsSpace(r.Peek())) r.Get();
}

// Decimal digits after an optional sign; the magnitude saturates.
bool ScanMagnitude(Reader& r, bool* negative, uint64_t* magnitude) {
    // Line feeds count as spaces here, so the numbers of a command may be spread over several
    // lines.
    SkipSpaces(r);
    *negative = false;
    if (r.Peek() == '+' || r.Peek() == '-') *negative = r.Get() == '-';
    if (!IsDigit(r.Peek())) return false;
    uint64_t v = 0;
    while (IsDigit(r.Peek())) {
        // Held at 2^32, one above the largest 32-bit value, so that callers can recognise an
        // overflow. From there times ten plus a digit stays far inside 64 bits, however many
        // digits follow.
        v = std::min<uint64_t>(v * 10 + static_cast<unsigned>(r.Get() - '0'), UINT64_C(0xFFFFFFFF) + 1);
    }
    *magnitude = v;
    return true;
}

// As an unsigned conversion does: a minus sign negates modulo 2^32.
bool ScanUnsigned(Reader& r, uint32_t* value) {
    bool negative;
    uint64_t m;
    if (!ScanMagnitude(r, &negative, &m)) return false;
    // Too large a magnitude becomes 0xFFFFFFFF before the sign is applied. So -1 gives 0xFFFFFFFF,
    // and 5000000000 gives the same.
    uint32_t v = m > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
    *value = negative ? 0u - v : v;
    return true;
}

bool ScanSigned(Reader& r, int32_t* value) {
    bool negative;
    uint64_t m;
    if (!ScanMagnitude(r, &negative, &m)) return false;
    // The magnitude 0x80000000 is caught before the cast, as it has no positive int32_t to negate;
    // out-of-range values are held at the nearest limit.
    if (negative) *value = m >= UINT64_C(0x80000000) ? INT32_MIN : -static_cast<int32_t>(m);
    else *value = m > 0x7FFFFFFF ? INT32_MAX : static_cast<int32_t>(m);
    return true;
}

// Sign, digits, an optional fraction and an optional exponent.
bool ScanReal(Reader& r, float* value) {
    char text[64];
    size_t n = 0;
    // Consumes the character even when the buffer is full, so that the stream ends up behind the
    // number whatever its length. One place is kept for the terminator.
    auto take = [&]() {
        int c = r.Get();
        if (n + 1 < sizeof(text)) text[n++] = static_cast<char>(c);
    };
    SkipSpaces(r);
    if (r.Peek() == '+' || r.Peek() == '-') take();
    bool digits = false;
    while (IsDigit(r.Peek())) take(), digits = true;
    if (r.Peek() == '.') {
        take();
        while (IsDigit(r.Peek())) take(), digits = true;
    }
    // A sign or a point alone is no number, whereas "5." and ".5" both are.
    if (!digits) return false;
    if (r.Peek() == 'e' || r.Peek() == 'E') {
        take();
        if (r.Peek() == '+' || r.Peek() == '-') take();
        while (IsDigit(r.Peek())) take();
    }
    text[n] = 0;
    *value = std::strtof(text, nullptr);
    return true;
}

// Reads through the next line feed, keeping at most capacity - 1 characters.
// False at the end of the file when nothing was left to read.
bool ReadLine(Reader& r, char* line, size_t capacity, size_t* length) {
    // A longer line is consumed whole and its surplus dropped. An empty line gives length 0 and
    // true, which sets it apart from the end of the file.
    size_t n = 0;
    bool any = false;
    for (int c; (c = r.Get()) >= 0;) {
        any = true;
        if (c == '\n') break;
        if (n + 1 < capacity) line[n++] = static_cast<char>(c);
    }
    line[n] = 0;
    if (length) *length = n;
    return any;
}

// Says why a scan stopped: the reader's own error if there was one, otherwise malformed or missing
// text.
CmnErr CannotRead(Reader& r) {
    if (CmnErr e = r.Error()) return e;
    return CMN_RAISE(ERR_CANNOT_READ);
}

CmnErr ReadTextCommand(CaedsState* s, Command* cmd) {
    Reader& r = s->reader;
    // The five numbers of the head come in the same order as in the binary record: class, code,
    // integers, reals, text length.
    uint32_t head[5];
    for (uint32_t& v : head)
        if (!ScanUnsigned(r, &v)) return CannotRead(r);
    cmd->cls = head[0];
    cmd->code = head[1];
    cmd->intCount = head[2];
    cmd->realCount = head[3];
    cmd->textLength = head[4];
    for (uint32_t i = 0; i < cmd->intCount; ++i) {
        int32_t v;
        if (!ScanSigned(r, &v)) return CannotRead(r);
        // The values beyond the 15th are scanned as well, since only that brings the reader to the
        // reals and the text.
        if (i < kKeptValues) cmd->ints[i] = v;
    }
    for (uint32_t i = 0; i < cmd->realCount; ++i) {
        float v;
        if (!ScanReal(r, &v)) return CannotRead(r);
        if (i < kKeptValues) cmd->reals[i] = v;
    }
    // The line's tail may be missing when the command ends the file.
    char line[kLineBuffer];
    ReadLine(r, line, sizeof(line), nullptr);
    if (CmnErr e = r.Error()) return e;
    if (cmd->textLength != 0) {
        // The text stands on a line of its own. It is cut to the announced length, to 80
        // characters and to what the line holds, whichever is least.
        if (!ReadLine(r, line, sizeof(line), nullptr)) return CannotRead(r);
        size_t n = std::min<size_t>({cmd->textLength, kKeptText, std::strlen(line)});
        std::memcpy(cmd->text, line, n);
        cmd->text[n] = 0;
    }
    return CMN_OK;
}

// ---- binary variant --------------------------------------------------------


CmnErr ReadLength(Reader& r, uint32_t* length) {
    uint8_t b[4];
    if (CmnErr e = r.Read(b, 4)) return e;
    *length = IfuBe32(b);
    return CMN_OK;
}

// A binary record has its byte length both before and after the data. The length must equal what
// the command's head announced, so a mismatch shows up before any data is used.
CmnErr OpenRecord(Reader& r, uint64_t expected) {
    uint32_t length;
    if (CmnErr e = ReadLength(r, &length)) return e;
    if (length != expected) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
    return CMN_OK;
}

// The trailing length has the same form as the leading one, so the same check serves.
CmnErr CloseRecord(Reader& r, uint64_t expected) { return OpenRecord(r, expected); }

// count 32-bit values of which the first 15 are kept.
template <class Store>
CmnErr ReadValues(Reader& r, uint32_t count, Store store) {
    // Computed in 64 bits: a count of 2^30 or more gives a size that no 32-bit length can equal,
    // and the record is refused. For 20 values the size is 80 bytes, of which 60 are stored and 20
    // skipped.
    const uint64_t bytes = static_cast<uint64_t>(count) * 4;
    if (CmnErr e = OpenRecord(r, bytes)) return e;
    const uint32_t kept = std::min(count, kKeptValues);
    for (uint32_t i = 0; i < kept; ++i) {
        uint8_t b[4];
        if (CmnErr e = r.Read(b, 4)) return e;
        store(i, IfuBe32(b));
    }
    if (CmnErr e = r.Skip(bytes - static_cast<uint64_t>(kept) * 4)) return e;
    return CloseRecord(r, bytes);
}

// Two characters in every four bytes; the other two are unused.
CmnErr ReadBinaryText(Reader& r, Command* cmd) {
    // An odd length is rounded up to whole pairs: 5 characters take 3 units, or 12 bytes. The
    // spare second character of the last unit is left out by the test against kept.
    const uint64_t even = (static_cast<uint64_t>(cmd->textLength) + 1) / 2 * 2;
    const uint64_t bytes = 2 * even;
    if (CmnErr e = OpenRecord(r, bytes)) return e;
    const uint32_t kept = std::min(cmd->textLength, kKeptText);
    const uint64_t keptUnits = (kept + 1) / 2;
    for (uint64_t u = 0; u < keptUnits; ++u) {
        uint8_t b[4];
        if (CmnErr e = r.Read(b, 4)) return e;
        for (uint32_t k = 0; k < 2; ++k)
            if (2 * u + k < kept) cmd->text[2 * u + k] = static_cast<char>(b[k]);
    }
    cmd->text[kept] = 0;
    if (CmnErr e = r.Skip(bytes - keptUnits * 4)) return e;
    return CloseRecord(r, bytes);
}

CmnErr ReadBinaryCommand(CaedsState* s, Command* cmd) {
    Reader& r = s->reader;
    uint8_t head[20];
    if (CmnErr e = OpenRecord(r, sizeof(head))) return e;
    if (CmnErr e = r.Read(head, sizeof(head))) return e;
    // The head is a record of its own, and the integers, reals and text each follow in one more. A
    // part with a count of 0 has no record, hence the tests below.
    if (CmnErr e = CloseRecord(r, sizeof(head))) return e;
    cmd->cls = IfuBe32(head);
    cmd->code = IfuBe32(head + 4);
    cmd->intCount = IfuBe32(head + 8);
    cmd->realCount = IfuBe32(head + 12);
    cmd->textLength = IfuBe32(head + 16);
    if (cmd->intCount != 0) {
        auto store = [cmd](uint32_t i, uint32_t v) { cmd->ints[i] = static_cast<int32_t>(v); };
        if (CmnErr e = ReadValues(r, cmd->intCount, store)) return e;
    }
    if (cmd->realCount != 0) {
        // The value is the bit pattern of a 32-bit float, so the bits are copied rather than
        // converted.
        auto store = [cmd](uint32_t i, uint32_t v) { std::memcpy(&cmd->reals[i], &v, 4); };
        if (CmnErr e = ReadValues(r, cmd->realCount, store)) return e;
    }
    if (cmd->textLength != 0) return ReadBinaryText(r, cmd);
    return CMN_OK;
}

// ---- commands --------------------------------------------------------------

CmnErr ReadCommand(CaedsState* s, Command* cmd) {
    *cmd = Command{};
    CmnErr e = IsBinary(s) ? ReadBinaryCommand(s, cmd) : ReadTextCommand(s, cmd);
    if (e) return e;
    CmnTrace(1, "Read command %lu %lu\n", cmd->cls, cmd->code);
    // Cut only now, after the variant's reader has used the full counts to get through the
    // command.
    if (cmd->intCount > kKeptValues || cmd->realCount > kKeptValues) {
        cmd->overflow = 1;
        cmd->intCount = std::min(cmd->intCount, kKeptValues);
        cmd->realCount = std::min(cmd->realCount, kKeptValues);
    }
    return CMN_OK;
}

// Reads past any (0, 3) commands and answers the first other one.
CmnErr ReadSkippingComments(CaedsState* s, Command* cmd) {
    // Each command is read whole before the test, so a passed-over one leaves nothing behind in
    // the stream.
    do {
        if (CmnErr e = ReadCommand(s, cmd)) return e;
    } while (cmd->Is(0, 3));
    return CMN_OK;
}

bool IsFirstHeader(const Command& c) { return c.Is(0, 1) && c.intCount == 2 && c.realCount == 0 && c.textLength == 0; }

bool HasSecondHeaderCounts(const Command& c) {
    return c.intCount == 4 && (c.realCount == 6 || c.realCount == 8) && c.textLength == 0;
}

// Whether the picture starts with the two header commands; false also when
// it cannot be read that far.
bool RecognizeHeader(CaedsState* s) {
    // Asks for the first header's exact counts, which ReadHeaderCommands does not repeat. It
    // consumes the commands it tests, so the caller has to rewind.
    Command cmd;
    if (ReadSkippingComments(s, &cmd) || !IsFirstHeader(cmd)) return false;
    if (ReadSkippingComments(s, &cmd) || !cmd.Is(0, 2) || cmd.overflow || !HasSecondHeaderCounts(cmd)) return false;
    return true;
}

CmnErr ReadHeaderCommands(CaedsState* s) {
    Command cmd;
    // Starts from the beginning of the file and ends behind the second header command, where
    // ScanExtent goes on.
    if (CmnErr e = ReadSkippingComments(s, &cmd)) return e;
    if (!cmd.Is(0, 1)) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
    if (CmnErr e = ReadSkippingComments(s, &cmd)) return e;
    if (!cmd.Is(0, 2)) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
    if (cmd.overflow) return CMN_RAISE(ERR_CANNOT_READ);
    if (!HasSecondHeaderCounts(cmd)) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
    return CMN_OK;
}

// Rows and columns are 16-bit quantities; anything else is not a picture.
bool IsCoordinate(int32_t v) { return v >= 0 && v <= 0xFFFF; }

// A run of neighbouring pixels in one row: the first column and the number of pixels, which may be
// 0.
struct Segment {
    uint32_t first;
    uint32_t count;
};

CmnErr SegmentOf(const Command& cmd, Segment* seg) {
    // The sum is made in 64 bits, where it cannot overflow. The last column must fit 16 bits too:
    // from column 65530, 6 pixels end at 65535 and pass, while 7 are refused.
    if (cmd.intCount < 2 || !IsCoordinate(cmd.ints[0]) || cmd.ints[1] < 0 ||
        static_cast<int64_t>(cmd.ints[0]) + cmd.ints[1] - 1 > 0xFFFF)
        return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
    seg->first = static_cast<uint32_t>(cmd.ints[0]);
    seg->count = static_cast<uint32_t>(cmd.ints[1]);
    return CMN_OK;
}

CmnErr RowOf(const Command& cmd, uint16_t* row) {
    // The count is tested first, because a command without integers has ints[0] at its default 0,
    // which would pass for a row number.
    if (cmd.intCount < 1 || !IsCoordinate(cmd.ints[0])) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
    *row = static_cast<uint16_t>(cmd.ints[0]);
    return CMN_OK;
}

CmnErr SkipRaster(CaedsState* s, uint32_t pixels) {
    Reader& r = s->reader;
    // Four bytes a pixel, plus the two 4-byte lengths around them. These are passed over unchecked
    // here and compared when the row is read.
    if (IsBinary(s)) return r.Skip(static_cast<uint64_t>(pixels) * 4 + 8);
    char line[kLineBuffer];
    // A last line that is partly filled counts as a whole one: 10 pixels take 2 lines.
    for (uint32_t i = 0; i < (pixels + 7u) / 8u; ++i)
        if (!ReadLine(r, line, sizeof(line), nullptr)) return CannotRead(r);
    return CMN_OK;
}

// A 3-character field; characters other than digits count as 0, and values
// beyond a byte are held at 255.
uint8_t FieldValue(const char* f) {
    // Every position keeps its decimal weight: " 12" gives 12, "1 2" gives 102, and "999" is held
    // at 255.
    unsigned v = 0;
    for (int i = 0; i < 3; ++i) v = v * 10 + (IsDigit(f[i]) ? static_cast<unsigned>(f[i] - '0') : 0u);
    return static_cast<uint8_t>(std::min(v, 255u));
}

// Puts column x of the picture in the row, or drops it when it lies outside.
void Place(const CaedsState* s, uint8_t* row, uint32_t x, const uint8_t* rgb) {
    // The first test comes before the subtraction, which would wrap for a column left of x0.
    if (x < s->x0 || x - s->x0 >= s->width) return;
    std::memcpy(row + static_cast<size_t>(x - s->x0) * 3, rgb, 3);
}

CmnErr ReadTextRaster(CaedsState* s, const Segment& seg, uint8_t* row) {
    Reader& r = s->reader;
    char line[kLineBuffer];
    for (uint32_t done = 0; done < seg.count;) {
        size_t length;
        if (!ReadLine(r, line, sizeof(line), &length)) return CannotRead(r);
        // A short line reads as spaces.
        std::memset(line + length, ' ', sizeof(line) - length);
        // The last line may hold fewer than eight pixels: a segment of 10 takes 8 from the first
        // line and 2 from the second. Pixel k starts at character 9 * k.
        const uint32_t here = std::min<uint32_t>(seg.count - done, kPixelsPerLine);
        for (uint32_t k = 0; k < here; ++k) {
            const char* f = line + k * kCharsPerPixel;
            const uint8_t rgb[3] = {FieldValue(f), FieldValue(f + 3), FieldValue(f + 6)};
            Place(s, row, seg.first + done + k, rgb);
        }
        done += here;
    }
    return CMN_OK;
}

CmnErr ReadBinaryRaster(CaedsState* s, const Segment& seg, uint8_t* row) {
    Reader& r = s->reader;
    const uint64_t bytes = static_cast<uint64_t>(seg.count) * 4;
    if (CmnErr e = OpenRecord(r, bytes)) return e;
    // Long segments are read in pieces of this many pixels, so the buffer need not hold a whole
    // row.
    const uint32_t perChunk = sizeof(s->raster) / 4;
    for (uint32_t done = 0; done < seg.count;) {
        const uint32_t n = std::min(seg.count - done, perChunk);
        if (CmnErr e = r.Read(s->raster, static_cast<size_t>(n) * 4)) return e;
        // The colour is in the last three of each pixel's four bytes; the first is passed over.
        for (uint32_t k = 0; k < n; ++k) Place(s, row, seg.first + done + k, s->raster + k * 4 + 1);
        done += n;
    }
    return CloseRecord(r, bytes);
}

// The starting values are the wrong way round on purpose: with no rows or no pixels met, the first
// stays below the last row and lastColumn below x0, which CaedsRdHd reports as a picture without
// raster.
struct Extent {
    uint16_t firstRow = 0;
    uint16_t lastRow = 0xFFFF;
    uint16_t x0 = 0xFFFF;
    uint16_t lastColumn = 0;
};

// Reads commands up to (0, 7), taking row numbers from (3, 2) and columns from (3, 3). No pixels
// are decoded; the reader is left behind the end command, and the caller rewinds.
CmnErr ScanExtent(CaedsState* s, Extent* ext) {
    Command cmd;
    for (;;) {
        if (CmnErr e = ReadCommand(s, &cmd)) return e;
        if (cmd.Is(0, 7)) return CMN_OK;
        if (cmd.Is(3, 2)) {
            uint16_t row = 0;
            if (CmnErr e = RowOf(cmd, &row)) return e;
            // The first row number met goes to firstRow and each later one replaces lastRow, so
            // rows 479 down to 0 leave 479 and 0.
            if (ext->firstRow == 0) ext->firstRow = row;
            else ext->lastRow = row;
        } else if (cmd.Is(3, 3)) {
            Segment seg{};
            if (CmnErr e = SegmentOf(cmd, &seg)) return e;
            // An empty segment covers no column, and seg.count - 1 would wrap.
            if (seg.count > 0) {
                ext->x0 = std::min<uint16_t>(ext->x0, static_cast<uint16_t>(seg.first));
                ext->lastColumn = std::max<uint16_t>(ext->lastColumn, static_cast<uint16_t>(seg.first + seg.count - 1));
            }
            // The pixels follow their command directly and must be passed over before the next
            // command can be read.
            if (CmnErr e = SkipRaster(s, seg.count)) return e;
        }
    }
}

CmnErr CaedsOpen(void** state, IffOpenRec* rec, int16_t variant) {
    // The state belongs to *state from here on, and CaedsClose frees it unless opening the file
    // fails below.
    CaedsState* s = CmnHandOver(*state, CmnMakeOwned<CaedsState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    s->mode = rec->mode;
    s->variant = variant;
    // Nothing can be written in this format: leave an existing file alone.
    if (rec->mode == IFF_MODE_WRITE) return CMN_OK;
    // Only this part undoes itself: if opening or measuring the file fails, both the file and the
    // state are given up before returning.
    CmnErr e = IfiOpen(rec, rec->mode, &s->file);
    if (!e) e = s->reader.Start(s->file);
    if (e) {
        // The open's own error is the one to tell; the half-made file's close
        // would only add noise.
        CmnErrSuppress(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
        IfiClose(&s->file);
        CmnErrResume(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
        CmnFreeOwned<CaedsState>(*state);
        return e;
    }
    // A file of another format fails somewhere in the test; that is an answer,
    // not a condition to report. The I/O layer's end-of-file is internal.
    CmnErrSuppress(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    const bool recognized = RecognizeHeader(s);
    CmnErrResume(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    // Not recognising the file is no error: the state and the open file stay for CaedsClose, and
    // rec->recognized is left untouched.
    if (!recognized) return CMN_OK;
    rec->recognized = true;
    // The test has consumed the header commands, and CaedsRdHd expects to read them again from the
    // start.
    return s->reader.Rewind();
}

CmnErr CaedsOpenText(void** state, IffOpenRec* rec) { return CaedsOpen(state, rec, IFF_TYPE_CAEDS1); }
CmnErr CaedsOpenBinary(void** state, IffOpenRec* rec) { return CaedsOpen(state, rec, IFF_TYPE_CAEDS2); }

// The same for both variants: 8 bits a colour component, no colour map, one pass, and square
// pixels.
void FillHeader(const CaedsState* s, IffHeader* hdr) {
    hdr->width = s->width;
    hdr->height = s->height;
    hdr->aspectX = 1;
    hdr->aspectY = 1;
    hdr->hasCmap = 0;
    hdr->grey = 0;
    hdr->cmapSize = 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
}

CmnErr CaedsRdHd(void* state, IffHeader* hdr) {
    auto* s = static_cast<CaedsState*>(state);
    // Two passes over the file are needed: no header value is used for the size, so all raster
    // commands are scanned for their extent first and the pixels are read after the rewind.
    if (CmnErr e = ReadHeaderCommands(s)) return e;
    Extent ext;
    if (CmnErr e = ScanExtent(s, &ext)) return e;
    if (CmnErr e = s->reader.Rewind()) return e;
    if (ext.firstRow < ext.lastRow || ext.lastColumn < ext.x0) return CMN_RAISE(ERR_IFD_CAEDS_NO_RASTER);
    // Both ends are included: columns 0 to 639 give a width of 640, and rows 479 to 0 a height of
    // 480.
    s->width = static_cast<uint32_t>(ext.lastColumn - ext.x0) + 1;
    s->height = static_cast<uint32_t>(ext.firstRow - ext.lastRow) + 1;
    s->x0 = ext.x0;
    s->y0 = ext.firstRow;
    s->expectedPass = 1;
    s->nextLine = 0;
    s->ready = true;
    FillHeader(s, hdr);
    return CMN_OK;
}

CmnErr FindRowStart(CaedsState* s, uint32_t line) {
    Command cmd;
    for (;;) {
        if (CmnErr e = ReadCommand(s, &cmd)) return e;
        // For the first line the reader is at the start of the file, so this also passes over the
        // header commands. Between rows it skips other classes and (3, 1); any other command of
        // class 3 has to be a row start.
        if (cmd.cls != 3 || cmd.Is(3, 1)) continue;
        if (!cmd.Is(3, 2)) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
        uint16_t row = 0;
        if (CmnErr e = RowOf(cmd, &row)) return e;
        if (static_cast<uint32_t>(row) + line != s->y0) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
        return CMN_OK;
    }
}

// Takes the segments of one row up to its end command (3, 4). A row may have none or several;
// where they overlap, the later one overwrites the earlier.
CmnErr ReadSegments(CaedsState* s, uint8_t* row) {
    Command cmd;
    for (;;) {
        if (CmnErr e = ReadCommand(s, &cmd)) return e;
        if (cmd.Is(3, 4)) return CMN_OK;
        if (!cmd.Is(3, 3)) return CMN_RAISE(ERR_IFD_INVALID_DATA, kFormat);
        Segment seg{};
        if (CmnErr e = SegmentOf(cmd, &seg)) return e;
        CmnErr e = IsBinary(s) ? ReadBinaryRaster(s, seg, row) : ReadTextRaster(s, seg, row);
        if (e) return e;
    }
}

CmnErr CaedsRdSc(void* state, IffRdScRec* rec) {
    auto* s = static_cast<CaedsState*>(state);
    // Lines can only be asked for in order, since the reader moves forward and is not repositioned
    // for a line.
    if (!s || !s->ready || rec->pass != s->expectedPass || rec->line != s->nextLine) return CMN_RAISE(ERR_ARGUMENT);
    // Columns that no segment covers stay black.
    std::memset(rec->buffer, 0, static_cast<size_t>(s->width) * 3);
    if (CmnErr e = FindRowStart(s, rec->line)) return e;
    if (CmnErr e = ReadSegments(s, rec->buffer)) return e;
    // Counted only when the row was read completely; after a failure the same line number is still
    // the one expected.
    ++s->nextLine;
    return CMN_OK;
}

CmnErr CaedsClose(void** state) {
    auto* s = static_cast<CaedsState*>(*state);
    if (!s) return CMN_RAISE(ERR_ARGUMENT);
    // If closing fails, the state is kept and *state still points to it.
    if (CmnErr e = IfiClose(&s->file)) return CMN_RAISE(e);
    CmnFreeOwned<CaedsState>(*state);
    return CMN_OK;
}

}  // namespace

// Two codes, one driver: the text and the binary form. Both are only read.
extern const IffFormat IfdCaedsTextFormat = {
    IFF_TYPE_CAEDS1, "CAEDS", nullptr, {},
    IfdOps{CaedsOpenText, CaedsRdHd, nullptr, nullptr, nullptr, CaedsRdSc, nullptr, CaedsClose},
    /* writerSeeks */ false, {},
};
// Differs from the text entry in its type code and its open function, which stores the variant;
// the shared functions then choose the reading method through IsBinary.
extern const IffFormat IfdCaedsBinaryFormat = {
    IFF_TYPE_CAEDS2, "CAEDS", nullptr, {},
    IfdOps{CaedsOpenBinary, CaedsRdHd, nullptr, nullptr, nullptr, CaedsRdSc, nullptr, CaedsClose},
    /* writerSeeks */ false, {},
};
