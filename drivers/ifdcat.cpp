// CATIA raster files: 80-byte text records (ASCII or EBCDIC) describing the
// picture, a binary colour table and binary pixel rows. The packed formats
// stack P image lines into one stored row, one pixel column per byte.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdcat";
constexpr const char* kFormat = "CATIA";

constexpr size_t kRecord = 80;
constexpr size_t kDescription = 5 * kRecord;
constexpr uint16_t kWriteBuffer = 12000;
// The 16-bit pixel helpers are fed in pieces this size.
constexpr uint32_t kPixelChunk = 16384;
// Six-character number fields cannot hold more.
constexpr uint32_t kFieldMax = 999999;

// The last three kinds are the packed ones. The line reader and writer handle them together in
// their default cases, so a new kind added here would be treated as packed unless it gets a case
// of its own.
enum class Kind { TrueColor, OnePixel, TwoPixels, FourPixels, EightPixels };

// One row per storage format. For mapped formats cmapSize follows from pixelsPerByte: P pixels
// share 8 bits, so each has 8 / P bits, and P = 2 gives 4 bits and 16 entries. True colour has no
// map, hence 0.
struct FormatInfo {
    Kind kind;
    const char* keyword;
    uint16_t cmapSize;
    uint16_t pixelsPerByte;
};

constexpr FormatInfo kFormats[] = {
    {Kind::TrueColor, "TRUE_COLOR", 0, 1},     {Kind::OnePixel, "1_PIXEL_BYTE", 256, 1},
    {Kind::TwoPixels, "2_PIXELS_BYTE", 16, 2}, {Kind::FourPixels, "4_PIXELS_BYTE", 4, 4},
    {Kind::EightPixels, "8_PIXELS_BYTE", 2, 8},
};

struct CatState {
    IfiFile* file = nullptr;
    // The description in ASCII when reading; when writing, the buffer where the outgoing records
    // are built and, if asked, converted in place.
    uint8_t text[kDescription] = {};
    uint8_t raw[kDescription] = {};
    // The one line number the next read or write call may carry.
    uint32_t nextLine = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t rowBytes = 0;
    const FormatInfo* format = nullptr;
    bool ebcdicRead = false;
    bool ebcdicWrite = false;
    bool writing = false;
    // When reading, the stored precision, 1 to 8; when writing, the depth of the caller's map
    // values.
    uint16_t bits = 8;
    uint16_t cmapSize = 0;
    // Four bytes for each of up to 256 entries. SkipBytes also uses it as a scratch buffer, so its
    // contents do not survive a skip.
    uint8_t table[256 * 4] = {};
    // One stored row. For packed formats it must live across calls, as several picture lines share
    // it.
    std::unique_ptr<uint8_t[]> row;
};

bool Matches(const uint8_t* at, const char* text) { return std::memcmp(at, text, std::strlen(text)) == 0; }

// A digit in position i of the six counts value * 10^(5 - i); any other
// character counts as 0, so numbers may be padded with spaces anywhere.
uint32_t FieldNumber(const uint8_t* field) {
    // Multiplying before each character keeps the place value even for blanks: "  1024" gives
    // 1024, while "12  34" gives 120034. The largest result is 999999, so 32 bits cannot overflow.
    uint32_t value = 0;
    for (int i = 0; i < 6; ++i) {
        value *= 10;
        if (field[i] >= '0' && field[i] <= '9') value += field[i] - '0';
    }
    return value;
}

// Checks the starts of records 0, 2, 3 and 4, at 80 bytes each. Record 1 is free text and is not
// looked at. The text must already be ASCII.
bool IsDescription(const uint8_t* text) {
    return Matches(text, "BEGIN IMAGE") && Matches(text + 160, "IMAGE SIZE") && Matches(text + 240, "COLOR PREC") &&
           Matches(text + 320, "IMAGE FORMAT");
}

// Compares only as many characters as the keyword has, so whatever pads the record after it does
// not matter. An unknown keyword gives nullptr.
const FormatInfo* FindFormat(const uint8_t* keyword) {
    for (const FormatInfo& f : kFormats)
        if (Matches(keyword, f.keyword)) return &f;
    return nullptr;
}

const FormatInfo* FormatFor(Kind kind) {
    for (const FormatInfo& f : kFormats)
        if (f.kind == kind) return &f;
    return nullptr;
}

// A picture of width 0 still gets one byte, so a null result can be taken as lack of memory.
std::unique_ptr<uint8_t[]> AllocRow(size_t bytes) { return CmnMakeOwnedArray<uint8_t>(bytes ? bytes : 1); }

// A written record: the text, one zero byte, then spaces.
void MakeRecord(uint8_t* record, const char* text) {
    std::memset(record, ' ', kRecord);
    // Text is cut at 79 characters to leave room for the zero byte. "BEGIN IMAGE" fills bytes 0 to
    // 10, byte 11 is zero and bytes 12 to 79 are spaces.
    size_t n = std::min(std::strlen(text), kRecord - 1);
    std::memcpy(record, text, n);
    record[n] = 0;
}

// Depends on CatOpen having settled ebcdicRead. Only text records pass through here; colour and
// pixel bytes are read directly, since converting them would change their values.
CmnErr ReadRecord(CatState* s, uint8_t* record) {
    if (CmnErr e = IfiRead(record, 1, kRecord, s->file)) return e;
    if (s->ebcdicRead) IfuEbcdicToAscii(record, kRecord, record);
    return CMN_OK;
}

CmnErr WriteRecord(CatState* s, const char* text) {
    uint8_t record[kRecord];
    MakeRecord(record, text);
    if (s->ebcdicWrite) IfuAsciiToEbcdic(record, kRecord, record);
    if (IfiWrite(record, 1, kRecord, s->file)) return CMN_RAISE(ERR_IFD_WRITE_HEADER);
    return CMN_OK;
}

// Reads and drops count bytes, in pieces the table buffer can carry.
CmnErr SkipBytes(CatState* s, uint64_t count) {
    while (count > 0) {
        // At most 1024 bytes a turn, which fits both the table buffer and the 16-bit count.
        uint16_t piece = static_cast<uint16_t>(std::min<uint64_t>(count, sizeof(s->table)));
        if (CmnErr e = IfiRead(s->table, 1, piece, s->file)) return e;
        count -= piece;
    }
    return CMN_OK;
}

// Rounds up to whole records: 64 bytes become 80, 1024 become 1040, and 0 stays 0.
uint64_t PaddedToRecord(uint64_t bytes) { return (bytes + kRecord - 1) / kRecord * kRecord; }

// A file too short for the description cannot be one of ours: that is an
// answer for the probe, not an error that would end it.
CmnErr LongEnoughForDescription(IfiFile* file, bool* enough) {
    uint64_t start = 0, end = 0;
    if (CmnErr e = IfiTell(file, &start)) return e;
    if (CmnErr e = IfiSeek(file, 0, IFI_SEEK_END)) return e;
    if (CmnErr e = IfiTell(file, &end)) return e;
    // The caller reads the description next, so the position goes back to the start of the file.
    if (CmnErr e = IfiSeek(file, 0, IFI_SEEK_SET)) return e;
    *enough = end >= start && end - start >= kDescription;
    return CMN_OK;
}

// The state is handed to *state before the file is opened, and CatClose takes it back from there.
// An unrecognised file is not an error here: the call returns CMN_OK and leaves rec->recognized
// untouched.
CmnErr CatOpen(void** state, IffOpenRec* rec) {
    CatState* s = CmnHandOver(*state, CmnMakeOwned<CatState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    if (rec->mode == IFF_MODE_WRITE) {
        s->writing = true;
        return IfiSetBuf(s->file, nullptr, IFI_BUF_FULL, kWriteBuffer);
    }
    bool enough = false;
    if (CmnErr e = LongEnoughForDescription(s->file, &enough)) return e;
    if (!enough) return CMN_OK;
    if (CmnErr e = IfiRead(s->raw, 1, kDescription, s->file)) return e;
    // Anything that does not start with the ASCII words is taken to be EBCDIC for now;
    // IsDescription on the converted text then decides whether that guess held.
    s->ebcdicRead = !Matches(s->raw, "BEGIN IMAGE");
    if (s->ebcdicRead) IfuEbcdicToAscii(s->raw, kDescription, s->text);
    else std::memcpy(s->text, s->raw, kDescription);
    if (IsDescription(s->text)) rec->recognized = true;
    return CMN_OK;
}

// Works purely on the text CatOpen kept and reads nothing from the file, which stays positioned
// just after the description. The offsets are record start plus column: the width is at 160 + 22,
// the height at 160 + 40, the precision at 240 + 13 and the format keyword at 320 + 15.
CmnErr CatRdHd(void* state, IffHeader* hdr) {
    auto* s = static_cast<CatState*>(state);
    s->width = FieldNumber(s->text + 182);
    s->height = FieldNumber(s->text + 200);
    uint32_t precision = FieldNumber(s->text + 253);
    s->format = FindFormat(s->text + 335);
    if (!s->format) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // Stored values are bytes: a precision outside 1..8 cannot describe them.
    if (precision < 1 || precision > 8) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    s->bits = static_cast<uint16_t>(precision);
    const bool trueColor = s->format->kind == Kind::TrueColor;
    // True colour stores four bytes a pixel. The other formats store one byte per column, even
    // when that byte holds several lines.
    s->rowBytes = static_cast<size_t>(s->width) * (trueColor ? 4 : 1);
    s->row = AllocRow(s->rowBytes);
    if (!s->row) return CMN_RAISE(ERR_NO_MEMORY);
    s->nextLine = 0;

    hdr->width = s->width;
    hdr->height = s->height;
    hdr->aspectX = 1;
    hdr->aspectY = 1;
    hdr->hasCmap = trueColor ? 0 : 1;
    hdr->grey = 0;
    hdr->cmapSize = s->format->cmapSize;
    hdr->bits = s->bits;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    return CMN_OK;
}

// Consumes the whole table section: the head record with the entry count, the four-byte entries
// padded to a full record, and the closing record. The caller's map must hold three bytes for each
// of the format's entries.
CmnErr CatRdCm(void* state, IffCmapRec* rec) {
    auto* s = static_cast<CatState*>(state);
    auto* out = static_cast<uint8_t*>(rec->cmap);
    uint8_t record[kRecord];
    if (CmnErr e = ReadRecord(s, record)) return e;
    const uint32_t count = FieldNumber(record + 39);
    // A table longer than the format's map has its surplus read and dropped;
    // a shorter one leaves the rest of the map black.
    const uint16_t mapSize = s->format->cmapSize;
    const uint16_t kept = static_cast<uint16_t>(std::min<uint32_t>(count, mapSize));
    if (CmnErr e = IfiRead(s->table, 4, kept, s->file)) return e;
    // The conversion has to come before SkipBytes, which overwrites the table buffer.
    IfuConvQuadToRGB(kept, s->bits, s->table, out);
    std::memset(out + static_cast<size_t>(kept) * 3, 0, static_cast<size_t>(mapSize - kept) * 3);
    const uint64_t tableBytes = static_cast<uint64_t>(count) * 4;
    // Skips surplus entries and padding in one go. With 300 entries for a 256-entry map, 1200
    // bytes are stored and 1024 read, so 176 are dropped; with 16 entries, 64 are read and 16
    // bytes of padding remain.
    if (CmnErr e = SkipBytes(s, PaddedToRecord(tableBytes) - static_cast<uint64_t>(kept) * 4)) return e;
    // The closing record is read only to move past it; its text is not checked.
    return ReadRecord(s, record);
}

void TrueColorToRgb(const CatState* s, uint8_t* out) {
    for (uint32_t x = 0; x < s->width; x += kPixelChunk) {
        // The count is 16 bits wide, so a long line goes in pieces: width 20000 takes 16384 and
        // then 3616 pixels.
        uint16_t n = static_cast<uint16_t>(std::min(kPixelChunk, s->width - x));
        IfuConvQuadToRGB(n, s->bits, s->row.get() + static_cast<size_t>(x) * 4, out + static_cast<size_t>(x) * 3);
    }
}

CmnErr UnpackLine(const CatState* s, uint32_t line, uint8_t* out) {
    const uint16_t p = s->format->pixelsPerByte;
    const uint16_t field = static_cast<uint16_t>(line % p);
    for (uint32_t x = 0; x < s->width; x += kPixelChunk) {
        uint16_t n = static_cast<uint16_t>(std::min(kPixelChunk, s->width - x));
        if (CmnErr e = IfuGetField(n, p, field, s->row.get() + x, out + x)) return e;
    }
    return CMN_OK;
}

// Lines can be read only once and in order, as there is no seeking back. The line counter moves on
// before the read, so a line that failed cannot be asked for again.
CmnErr CatRdSc(void* state, IffRdScRec* rec) {
    auto* s = static_cast<CatState*>(state);
    if (rec->line != s->nextLine || rec->pass != 1) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    ++s->nextLine;
    if (rec->line == 0) {
        uint8_t record[kRecord];
        // The text record ahead of the pixels is passed over once, before the first row.
        if (CmnErr e = ReadRecord(s, record)) return e;
    }
    switch (s->format->kind) {
        case Kind::OnePixel: return IfiReadBytes(rec->buffer, s->rowBytes, s->file);
        case Kind::TrueColor:
            if (CmnErr e = IfiReadBytes(s->row.get(), s->rowBytes, s->file)) return e;
            TrueColorToRgb(s, rec->buffer);
            return CMN_OK;
        default:
            // Only the first line of a group reads a row from the file; the following P - 1 lines
            // unpack the one still in memory.
            if (rec->line % s->format->pixelsPerByte == 0) {
                if (CmnErr e = IfiReadBytes(s->row.get(), s->rowBytes, s->file)) return e;
            }
            return UnpackLine(s, rec->line, rec->buffer);
    }
}

// The field widths matter: six places per number put the digits exactly at the columns CatRdHd
// reads. The precision is fixed at 8 because colours are brought to 8 bits before they are
// written.
CmnErr WriteDescription(CatState* s, const char* keyword) {
    char size[kRecord];
    std::snprintf(size, sizeof(size), "IMAGE SIZE - X-AXIS : %6u - Y-AXIS : %6u", static_cast<unsigned>(s->width),
                  static_cast<unsigned>(s->height));
    char format[kRecord];
    std::snprintf(format, sizeof(format), "IMAGE FORMAT : %s", keyword);
    const char* records[5] = {"BEGIN IMAGE", "IMAGE GENERATED USING THE QVM CATIA IMAGE FILE GENERATOR", size,
                              "COLOR PREC :      8", format};
    for (int i = 0; i < 5; ++i) MakeRecord(s->text + i * kRecord, records[i]);
    if (s->ebcdicWrite) IfuAsciiToEbcdic(s->text, kDescription, s->text);
    if (IfiWrite(s->text, 1, kDescription, s->file)) return CMN_RAISE(ERR_IFD_WRITE_HEADER);
    return CMN_OK;
}

// Picks the format from the map size alone. A nullptr result, which also covers a map size given
// without a map, makes CatWtHd refuse the picture.
const FormatInfo* WrittenFormat(const IffHeader* hdr) {
    if (!hdr->hasCmap) return hdr->cmapSize == 0 ? FormatFor(Kind::TrueColor) : nullptr;
    switch (hdr->cmapSize) {
        case 2: return FormatFor(Kind::EightPixels);
        case 16: return FormatFor(Kind::TwoPixels);
        case 256: return FormatFor(Kind::OnePixel);
        default: return nullptr;
    }
}

CmnErr CatWtHd(void* state, const IffHeader* hdr) {
    auto* s = static_cast<CatState*>(state);
    // Every check on the header comes before the state changes or a byte is written, so a refused
    // picture leaves the file empty.
    if (hdr->grey) return CMN_RAISE(ERR_IFD_WANTS_RGB);
    if (hdr->compression.method != IFF_COMP_NONE) return CMN_RAISE(ERR_IFD_NO_COMPRESSION);
    if (hdr->compression.encoding != 1 && hdr->compression.encoding != 2) return CMN_RAISE(ERR_ARGUMENT);
    const FormatInfo* format = WrittenFormat(hdr);
    if (!format) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    // The size record has six places per number.
    if (hdr->width > kFieldMax || hdr->height > kFieldMax) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (hdr->hasCmap && hdr->bits == 0) return CMN_RAISE(ERR_ARGUMENT);
    // Encoding 1 writes the text records in ASCII, 2 in EBCDIC. This must be set before
    // WriteDescription, which looks at it.
    s->ebcdicWrite = hdr->compression.encoding == 2;
    s->format = format;
    s->bits = hdr->bits;
    s->cmapSize = hdr->cmapSize;
    s->width = hdr->width;
    s->height = hdr->height;
    s->nextLine = 0;
    if (CmnErr e = WriteDescription(s, format->keyword)) return e;
    s->rowBytes = static_cast<size_t>(s->width) * (format->kind == Kind::TrueColor ? 4 : 1);
    s->row = AllocRow(s->rowBytes);
    if (!s->row) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

// Brings the caller's map to 8 bits in our own buffer, leaving theirs as it is.
void MapTo8Bits(const CatState* s, const void* cmap, uint8_t* rgb) {
    // At most 768 values, because CatWtHd accepts no map above 256 entries; the caller's buffer
    // relies on that.
    const size_t values = static_cast<size_t>(s->cmapSize) * 3;
    if (s->bits > 8) {
        const auto* words = static_cast<const uint8_t*>(cmap);
        // Dropping the low bits keeps the range: at 12 bits the shift is 4, and 4095 becomes 255.
        const unsigned shift = s->bits - 8u;
        for (size_t i = 0; i < values; ++i) {
            uint16_t v;
            // Copying the two bytes avoids any demand on the alignment of the caller's map.
            std::memcpy(&v, words + i * 2, 2);
            rgb[i] = static_cast<uint8_t>(v >> shift);
        }
    } else if (s->bits < 8) {
        IfuConvBPC(static_cast<uint16_t>(values), s->bits, 8, static_cast<const uint8_t*>(cmap), rgb);
    } else {
        std::memcpy(rgb, cmap, values);
    }
}

// Writes the section CatRdCm reads back: head record, entries, zero padding, closing record. The
// six-place count starts at column 39, where the reader looks for it. Only the two text records
// may be converted to EBCDIC.
CmnErr CatWtCm(void* state, const IffCmapRec* rec) {
    auto* s = static_cast<CatState*>(state);
    uint8_t rgb[256 * 3];
    MapTo8Bits(s, rec->cmap, rgb);
    IfuConvRGBToQuad(s->cmapSize, rgb, s->table);
    char head[kRecord];
    std::snprintf(head, sizeof(head), "BEGIN COLOR TABLE . NUMBER OF COLORS : %6u", static_cast<unsigned>(s->cmapSize));
    if (CmnErr e = WriteRecord(s, head)) return e;
    const size_t tableBytes = static_cast<size_t>(s->cmapSize) * 4;
    if (IfiWrite(s->table, 1, static_cast<uint16_t>(tableBytes), s->file)) return CMN_RAISE(ERR_IFD_WRITE_CMAP);
    const uint8_t zeros[kRecord] = {};
    // 16 entries take 64 bytes and need 16 more; a table that already fills its records needs
    // none, and the write is then left out.
    const size_t padding = PaddedToRecord(tableBytes) - tableBytes;
    if (padding && IfiWrite(zeros, 1, static_cast<uint16_t>(padding), s->file)) return CMN_RAISE(ERR_IFD_WRITE_CMAP);
    return WriteRecord(s, "END COLOR TABLE");
}

void PackTrueColor(CatState* s, const uint8_t* rgb) {
    for (uint32_t x = 0; x < s->width; x += kPixelChunk) {
        uint16_t n = static_cast<uint16_t>(std::min(kPixelChunk, s->width - x));
        IfuConvRGBToQuad(n, rgb + static_cast<size_t>(x) * 3, s->row.get() + static_cast<size_t>(x) * 4);
    }
}

// Puts one line into its field of the shared row, the counterpart of UnpackLine. Nothing reaches
// the file until CatWtSc finds the group complete.
CmnErr PackLine(CatState* s, uint32_t line, const uint8_t* pixels) {
    const uint16_t p = s->format->pixelsPerByte;
    const uint16_t field = static_cast<uint16_t>(line % p);
    for (uint32_t x = 0; x < s->width; x += kPixelChunk) {
        uint16_t n = static_cast<uint16_t>(std::min(kPixelChunk, s->width - x));
        if (CmnErr e = IfuPutField(n, p, field, pixels + x, s->row.get() + x)) return e;
    }
    return CMN_OK;
}

CmnErr WriteRow(CatState* s, const uint8_t* row) {
    if (IfiWriteBytes(row, s->rowBytes, s->file)) return CMN_RAISE(ERR_IFD_WRITE_LINE);
    return CMN_OK;
}

// Lines must arrive in order from 0, since each row goes straight to the stream. The last line,
// known from the header's height, also writes the two closing records, so a picture given fewer
// lines ends without them.
CmnErr CatWtSc(void* state, const IffWtScRec* rec) {
    auto* s = static_cast<CatState*>(state);
    if (rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    ++s->nextLine;
    if (rec->line == 0) {
        if (CmnErr e = WriteRecord(s, "BEGIN PIXEL DESCRIPTION")) return e;
    }
    const bool last = rec->line + 1 == s->height;
    switch (s->format->kind) {
        case Kind::OnePixel:
            if (CmnErr e = WriteRow(s, rec->buffer)) return e;
            break;
        case Kind::TrueColor:
            PackTrueColor(s, rec->buffer);
            if (CmnErr e = WriteRow(s, s->row.get())) return e;
            break;
        default: {
            if (CmnErr e = PackLine(s, rec->line, rec->buffer)) return e;
            const bool groupDone = (rec->line + 1) % s->format->pixelsPerByte == 0;
            if (groupDone || last) {
                if (CmnErr e = WriteRow(s, s->row.get())) return e;
                // Clears the row for the next group, so that the unused fields of a short last
                // group do not carry pixels of the group before.
                std::memset(s->row.get(), 0, s->rowBytes);
            }
            break;
        }
    }
    if (!last) return CMN_OK;
    if (CmnErr e = WriteRecord(s, "END PIXEL DESCRIPTION")) return e;
    return WriteRecord(s, "END IMAGE DESCRIPTION");
}

// Takes the state back from *state and frees it on return; a null state is fine and counts as
// success.
CmnErr CatClose(void** state) {
    std::unique_ptr<CatState> s = CmnAdopt<CatState>(*state);
    if (!s) return CMN_OK;
    // A written file is only safe once its buffered tail reached the disk;
    // a failing close of a file we only read loses nothing and stays quiet.
    const bool writing = s->writing;
    if (!writing) CmnErrSuppress(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    CmnErr e = IfiClose(&s->file);
    // Has to lift exactly the severities suppressed above, or later errors elsewhere would stay
    // muted.
    if (!writing) CmnErrResume(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    return writing ? e : CMN_OK;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {1, "CATIA", "catia", IFF_WRITE_PLAIN,
     IFF_CHOICES_ALL, false, false},
};
}  // namespace

// The driver's entry in the format list. The functions are matched by position, with the reading
// and writing variants alternating, and extern is needed because a const object at namespace scope
// is otherwise local to its source file.
extern const IffFormat IfdCatFormat = {
    IFF_TYPE_CATIA, "CATIA", "Invalid CATIA RASTER File : %s", {".cat"},
    IfdOps{CatOpen, CatRdHd, CatWtHd, CatRdCm, CatWtCm, CatRdSc, CatWtSc, CatClose},
    /* writerSeeks */ false, kWriters,
};
