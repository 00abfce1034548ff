// Netpbm files: PBM, PGM and PPM in their plain (P1-P3) and raw (P4-P6)
// forms and PAM (P7), maxval up to 65535. Only the first picture of a
// stream is read, row by row. Samples are scaled exactly to 8 bits; an alpha
// sample is handed over when asked (RGB_ALPHA written to *.pam). Writing gives P5 when
// every colour is grey and P6 otherwise, maxval 255; indexed pictures are
// written through their map. A file named *.pam gets the same samples as a
// P7 header (GRAYSCALE or RGB), so that its name tells the truth; one named
// *.pbm is P4 when its colours are black and white (two greys).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <strings.h>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdpnm";
constexpr const char* kFormat = "PNM";


// Widths are 32-bit; a line of 16-bit RGBA samples must stay a 32-bit size.
constexpr uint32_t kMaxWidth = 0xFFFFFFFFu / 8;
constexpr uint32_t kMaxMaxval = 65535;
constexpr size_t kReadAhead = 65536;
// Runs of at least this many bytes are read past the read-ahead.
constexpr size_t kDirectRead = 8192;
constexpr uint32_t kMaxDepth = 4;
// A grey picture of so few levels is read as a grey map, so that its level
// count (and the default output choice) stays what the file holds.
constexpr uint32_t kGreyMapLevels = 16;

enum class Kind { Bilevel, Grey, Rgb };

struct PnmState {
    IfiFile* file = nullptr;
    bool writing = false;
    // The header of the picture read.
    char magic = 0;  // '1' to '7'
    uint32_t width = 0, height = 0, maxval = 1, depth = 1;
    Kind kind = Kind::Grey;
    bool greyMap = false;  // delivered as indices into a grey map
    bool alpha = false;    // PAM: the sample after the colour ones is alpha
    uint32_t nextLine = 0;
    IfdBuffer row;    // one stored row (raw forms)
    IfdBuffer scale;  // sample value -> 8 bits, maxval + 1 entries
    // Read-ahead over the file.
    uint8_t ahead[kReadAhead];
    size_t next = 0, end = 0;
    bool atEnd = false;
    // Writing.
    uint32_t outWidth = 0, outHeight = 0;
    bool outMapped = false;
    uint16_t outMapSize = 0;
    uint16_t outBits = 8;
    bool outGrey = false;  // every colour is grey: P5
    bool outPam = false;   // the name ends in .pam: a P7 header
    bool outAlpha = false; // PAM of RGB_ALPHA or GRAYSCALE_ALPHA: the lines carry alpha
    bool outPbm = false;   // the name ends in .pbm: P4 when the map is black and white
    bool outBilevel = false;  // writing P4: one bit a pixel, 1 black
    bool headerDone = false;
    uint8_t map[256 * 3] = {};
};

// ---- reading ----

CmnErr Fill(PnmState& s) {
    s.next = s.end = 0;
    size_t got = 0;
    if (CmnErr e = IfiReadUpTo(s.ahead, sizeof(s.ahead), &got, s.file)) return e;
    s.end = got;
    if (got == 0) s.atEnd = true;
    return CMN_OK;
}

// False at the end of the file (or when the file fails: e holds that).
bool Peek(PnmState& s, uint8_t* c, CmnErr* e) {
    if (s.next == s.end) {
        if (s.atEnd) return false;
        if ((*e = Fill(s)) != CMN_OK || s.atEnd) return false;
    }
    *c = s.ahead[s.next];
    return true;
}

CmnErr Bytes(PnmState& s, uint8_t* out, size_t count) {
    while (count > 0) {
        if (s.next == s.end) {
            if (s.atEnd) return CMN_RAISE(ERR_IFI_EOF);
            // A long run goes straight to its place: the read-ahead would
            // only copy it once more.
            if (count >= kDirectRead) {
                size_t got = 0;
                if (CmnErr e = IfiReadUpTo(out, count, &got, s.file)) return e;
                if (got == 0) {
                    s.atEnd = true;
                    return CMN_RAISE(ERR_IFI_EOF);
                }
                out += got;
                count -= got;
                continue;
            }
            if (CmnErr e = Fill(s)) return e;
            if (s.atEnd) return CMN_RAISE(ERR_IFI_EOF);
        }
        size_t n = std::min(count, s.end - s.next);
        std::memcpy(out, s.ahead + s.next, n);
        s.next += n;
        out += n;
        count -= n;
    }
    return CMN_OK;
}

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments (a '#' to the end of its line).
CmnErr SkipSpace(PnmState& s) {
    CmnErr e = CMN_OK;
    uint8_t c = 0;
    while (Peek(s, &c, &e)) {
        if (c == '#') {
            while (Peek(s, &c, &e) && c != '\n') ++s.next;
        } else if (IsSpace(c)) {
            ++s.next;
        } else {
            break;
        }
    }
    return e;
}

// A decimal number of the header or of a plain picture.
CmnErr Number(PnmState& s, uint32_t* value, const char* what) {
    if (CmnErr e = SkipSpace(s)) return e;
    CmnErr e = CMN_OK;
    uint8_t c = 0;
    uint64_t v = 0;
    size_t digits = 0;
    while (Peek(s, &c, &e) && c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        if (v > 0xFFFFFFFFu) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, what);
        ++digits;
        ++s.next;
    }
    if (e) return e;
    if (digits == 0 && s.atEnd) return CMN_RAISE(ERR_IFI_EOF);
    if (digits == 0) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, what);
    *value = static_cast<uint32_t>(v);
    return CMN_OK;
}

// One header word of a PAM file.
CmnErr Word(PnmState& s, char* out, size_t size) {
    if (CmnErr e = SkipSpace(s)) return e;
    CmnErr e = CMN_OK;
    uint8_t c = 0;
    size_t n = 0;
    while (Peek(s, &c, &e) && !IsSpace(c)) {
        if (n + 1 < size) out[n++] = static_cast<char>(c);
        ++s.next;
    }
    out[n] = 0;
    return e;
}

// The rest of a PAM header line, without the blanks around it: a TUPLTYPE
// line may hold no name at all.
CmnErr RestOfLine(PnmState& s, char* out, size_t size) {
    CmnErr e = CMN_OK;
    uint8_t c = 0;
    while (Peek(s, &c, &e) && (c == ' ' || c == '\t')) ++s.next;
    size_t n = 0;
    while (Peek(s, &c, &e) && c != '\n') {
        if (n + 1 < size) out[n++] = static_cast<char>(c);
        ++s.next;
    }
    while (n > 0 && IsSpace(static_cast<uint8_t>(out[n - 1]))) --n;
    out[n] = 0;
    return e;
}

CmnErr ReadPamHeader(PnmState& s) {
    char word[64];
    char tupleType[64] = "";
    bool seen[4] = {};
    for (;;) {
        if (CmnErr e = Word(s, word, sizeof(word))) return e;
        if (!word[0]) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "no ENDHDR");
        if (std::strcmp(word, "ENDHDR") == 0) break;
        uint32_t* fields[4] = {&s.width, &s.height, &s.depth, &s.maxval};
        static const char* const names[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        bool known = false;
        for (int i = 0; i < 4; ++i) {
            if (std::strcmp(word, names[i]) != 0) continue;
            if (CmnErr e = Number(s, fields[i], names[i])) return e;
            seen[i] = known = true;
        }
        if (known) continue;
        if (std::strcmp(word, "TUPLTYPE") == 0) {
            if (CmnErr e = RestOfLine(s, tupleType, sizeof(tupleType))) return e;
        } else {
            // Any other line (a comment is already skipped) is passed over.
            CmnErr e = CMN_OK;
            uint8_t c = 0;
            while (Peek(s, &c, &e) && c != '\n') ++s.next;
            if (e) return e;
        }
    }
    // ENDHDR ends its line.
    CmnErr e = CMN_OK;
    uint8_t c = 0;
    while (Peek(s, &c, &e) && c != '\n') ++s.next;
    if (e) return e;
    if (c == '\n') ++s.next;
    if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "header incomplete");
    const std::string type = tupleType;
    bool alpha = type.size() > 6 && type.compare(type.size() - 6, 6, "_ALPHA") == 0;
    const std::string base = alpha ? type.substr(0, type.size() - 6) : type;
    if (base == "RGB") s.kind = Kind::Rgb;
    else if (base == "GRAYSCALE" || base == "BLACKANDWHITE") s.kind = Kind::Grey;
    else if (base == "CMYK") return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    else {
        // No tuple type, or one of no meaning here: told by the depth alone,
        // 1 to 4 being grey, grey and alpha, RGB, RGB and alpha.
        s.kind = s.depth >= 3 ? Kind::Rgb : Kind::Grey;
        alpha = s.depth == 2 || s.depth == 4;
    }
    const uint32_t colourSamples = s.kind == Kind::Rgb ? 3 : 1;
    if (s.depth < colourSamples || s.depth > kMaxDepth || (alpha && s.depth != colourSamples + 1))
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    s.alpha = alpha;
    return CMN_OK;
}

CmnErr ReadHeader(PnmState& s) {
    if (s.magic == '7') {
        if (CmnErr e = ReadPamHeader(s)) return e;
    } else {
        s.kind = (s.magic == '1' || s.magic == '4') ? Kind::Bilevel : (s.magic == '2' || s.magic == '5') ? Kind::Grey : Kind::Rgb;
        s.depth = s.kind == Kind::Rgb ? 3 : 1;
        if (CmnErr e = Number(s, &s.width, "width")) return e;
        if (CmnErr e = Number(s, &s.height, "height")) return e;
        s.maxval = 1;
        if (s.kind != Kind::Bilevel) {
            if (CmnErr e = Number(s, &s.maxval, "maxval")) return e;
        }
        // One white-space byte ends the header; plain pictures need none.
        CmnErr e = CMN_OK;
        uint8_t c = 0;
        if (Peek(s, &c, &e)) {
            if (!IsSpace(c)) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "header not ended");
            ++s.next;
        }
        if (e) return e;
    }
    if (s.width == 0 || s.height == 0) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "size 0");
    if (s.maxval == 0 || s.maxval > kMaxMaxval) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "maxval");
    if (s.width > kMaxWidth || s.height > 0xFFFFFFFFu / 2) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    s.greyMap = s.kind == Kind::Bilevel || (s.kind == Kind::Grey && s.maxval < kGreyMapLevels);
    return CMN_OK;
}

uint8_t Scaled(uint32_t v, uint32_t maxval) {
    if (v >= maxval) return 255;
    return static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
}

// The picture must be one the file can hold, so that a few bytes of
// header cannot ask for gigabytes of rows or minutes of work: raw rows take
// their bytes, plain samples at least a digit each.
CmnErr CheckAgainstFile(PnmState& s) {
    uint64_t size = 0;
    if (CmnErr e = IfiSize(s.file, &size)) return e;
    uint64_t perRow = 0;
    if (s.magic == '4') perRow = (uint64_t(s.width) + 7) / 8;
    else if (s.magic >= '5') perRow = uint64_t(s.width) * s.depth * (s.maxval > 255 ? 2 : 1);
    else perRow = uint64_t(s.width) * (s.magic == '3' ? 3 : 1);
    if (perRow * s.height > size) {
        const std::string reason = std::to_string(s.width) + " x " + std::to_string(s.height) +
                                   " pixels need " + std::to_string(perRow * s.height) + " bytes, the file has " +
                                   std::to_string(size);
        return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, reason.c_str());
    }
    return CMN_OK;
}

CmnErr Prepare(PnmState& s) {
    // Rows of raw pictures; bilevel rows are packed, eight pixels a byte.
    size_t rowBytes = 0;
    if (s.magic == '4') rowBytes = (s.width + 7) / 8;
    else if (s.magic >= '5') rowBytes = static_cast<size_t>(s.width) * s.depth * (s.maxval > 255 ? 2 : 1);
    if (rowBytes && !s.row.Allocate(rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    if (!s.greyMap || s.kind == Kind::Grey) {
        if (!s.scale.Allocate(static_cast<size_t>(s.maxval) + 1)) return CMN_RAISE(ERR_NO_MEMORY);
        for (uint32_t v = 0; v <= s.maxval; ++v) s.scale.data()[v] = Scaled(v, s.maxval);
    }
    return CMN_OK;
}

bool NamesPam(const char* name) {
    const size_t n = name ? std::strlen(name) : 0;
    return n > 4 && strcasecmp(name + n - 4, ".pam") == 0;
}

bool NamesPbm(const char* name) {
    const size_t n = name ? std::strlen(name) : 0;
    return n > 4 && strcasecmp(name + n - 4, ".pbm") == 0;
}

CmnErr PnmOpen(void** state, IffOpenRec* rec) {
    PnmState* s = CmnHandOver(*state, CmnMakeOwned<PnmState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    if (rec->mode == IFF_MODE_WRITE) {
        s->writing = true;
        s->outPam = NamesPam(rec->fileName);
        s->outPbm = NamesPbm(rec->fileName);
        return CMN_OK;
    }
    // The magic number and the white space after it; a shorter file is not
    // ours, and that is no error while probing.
    if (CmnErr e = Fill(*s)) return e;
    const uint8_t* head = s->ahead;
    if (s->end < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '7' || !IsSpace(head[2])) return CMN_OK;
    s->magic = static_cast<char>(head[1]);
    s->next = 2;
    rec->recognized = true;
    if (CmnErr he = ReadHeader(*s)) return he;
    if (CmnErr fe = CheckAgainstFile(*s)) return fe;
    return Prepare(*s);
}

CmnErr PnmRdHd(void* state, IffHeader* hdr) {
    PnmState& s = *static_cast<PnmState*>(state);
    hdr->width = s.width;
    hdr->height = s.height;
    hdr->aspectX = hdr->aspectY = 1;
    hdr->hasCmap = s.greyMap ? 1 : 0;
    hdr->grey = s.kind == Kind::Rgb ? 0 : 1;
    hdr->cmapSize = s.greyMap ? static_cast<uint16_t>(s.kind == Kind::Bilevel ? 2 : s.maxval + 1) : 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    // A grey map's indices take no alpha: it is dropped there.
    hdr->alpha = s.alpha && !s.greyMap ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE;
    return CMN_OK;
}

CmnErr PnmRdCm(void* state, IffCmapRec* cmap) {
    PnmState& s = *static_cast<PnmState*>(state);
    auto* out = static_cast<uint8_t*>(cmap->cmap);
    if (s.kind == Kind::Bilevel) {
        // Index 0 is black: the pixels are handed over as "is white".
        out[0] = 0;
        out[1] = 255;
        return CMN_OK;
    }
    for (uint32_t v = 0; v <= s.maxval; ++v) out[v] = s.scale.data()[v];
    return CMN_OK;
}

// A plain (ASCII) sample; bilevel ones may run together without spaces.
CmnErr PlainSample(PnmState& s, uint32_t* v) {
    if (s.kind != Kind::Bilevel) return Number(s, v, "sample");
    if (CmnErr e = SkipSpace(s)) return e;
    uint8_t c = 0;
    if (CmnErr e = Bytes(s, &c, 1)) return e;
    if (c != '0' && c != '1') return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "sample");
    *v = c - '0';
    return CMN_OK;
}

// Samples of a pixel handed over: the colour ones, and alpha when asked.
uint32_t KeptSamples(const PnmState& s, bool withAlpha) {
    return (s.kind == Kind::Rgb ? 3 : 1) + (withAlpha && s.alpha && !s.greyMap ? 1 : 0);
}

CmnErr ReadPlainRow(PnmState& s, uint8_t* out, bool withAlpha) {
    const uint32_t samples = s.width * s.depth;
    uint32_t keep = KeptSamples(s, withAlpha);
    for (uint32_t i = 0; i < samples; ++i) {
        uint32_t v = 0;
        if (CmnErr e = PlainSample(s, &v)) return e;
        if (i % s.depth >= keep) continue;  // alpha
        if (s.kind == Kind::Bilevel) *out++ = v ? 0 : 1;
        else if (s.greyMap) *out++ = static_cast<uint8_t>(std::min(v, s.maxval));
        else *out++ = s.scale.data()[std::min(v, s.maxval)];
    }
    return CMN_OK;
}

// Samples of one byte, each pixel's first keep of depth kept, mapped through
// the table (the values as they are, or the scale to 8 bits).
template <uint32_t Depth>
void KeepBytes(const uint8_t* in, uint32_t width, uint32_t keep, const uint8_t* table, uint8_t* out) {
    for (uint32_t x = 0; x < width; ++x, in += Depth)
        for (uint32_t c = 0; c < Depth; ++c)
            if (c < keep) *out++ = table[in[c]];
}

CmnErr ReadRawRow(PnmState& s, uint8_t* out, bool withAlpha) {
    const uint32_t keep = KeptSamples(s, withAlpha);
    const bool wide = s.maxval > 255;
    // The common case, 8-bit samples of maxval 255 all kept: the file's
    // bytes are the row.
    if (s.magic != '4' && !wide && !s.greyMap && s.maxval == 255 && keep == s.depth)
        return Bytes(s, out, s.row.size());
    if (CmnErr e = Bytes(s, s.row.data(), s.row.size())) return e;
    const uint8_t* in = s.row.data();
    if (s.magic == '4') {
        for (uint32_t x = 0; x < s.width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 0 : 1;
        return CMN_OK;
    }
    const uint8_t* scale = s.scale.data();
    if (!wide) {
        // Values above maxval read as maxval; a grey map hands over the values.
        uint8_t table[256];
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t kept = std::min(v, s.maxval);
            table[v] = s.greyMap ? static_cast<uint8_t>(kept) : scale[kept];
        }
        switch (s.depth) {
        case 1: KeepBytes<1>(in, s.width, keep, table, out); break;
        case 2: KeepBytes<2>(in, s.width, keep, table, out); break;
        case 3: KeepBytes<3>(in, s.width, keep, table, out); break;
        default: KeepBytes<4>(in, s.width, keep, table, out); break;
        }
        return CMN_OK;
    }
    for (uint32_t x = 0; x < s.width; ++x) {
        for (uint32_t c = 0; c < s.depth; ++c, in += 2) {
            if (c >= keep) continue;
            const uint32_t v = std::min(uint32_t(in[0]) << 8 | in[1], s.maxval);
            *out++ = s.greyMap ? static_cast<uint8_t>(v) : scale[v];
        }
    }
    return CMN_OK;
}

CmnErr PnmRdSc(void* state, IffRdScRec* rec) {
    PnmState& s = *static_cast<PnmState*>(state);
    if (rec->line != s.nextLine || rec->pass != 1) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    ++s.nextLine;
    const bool withAlpha = rec->withAlpha != 0;
    return s.magic <= '3' ? ReadPlainRow(s, rec->buffer, withAlpha) : ReadRawRow(s, rec->buffer, withAlpha);
}

// ---- writing ----

// The file's whole size is known once the header is: the header and
// outHeight rows of the row buffer's size.
CmnErr WriteHeaderAndReserve(PnmState& s, const char* header, size_t length) {
    IfiReserve(s.file, length + static_cast<uint64_t>(s.outHeight) * s.row.size());
    return IfiWriteBytes(header, length, s.file);
}

CmnErr WriteHeader(PnmState& s) {
    char text[128];
    const char* tuple = s.outAlpha ? (s.outGrey ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") : s.outGrey ? "GRAYSCALE" : "RGB";
    const uint32_t samples = (s.outGrey ? 1 : 3) + (s.outAlpha ? 1 : 0);
    if (s.outBilevel) {
        const int n = std::snprintf(text, sizeof(text), "P4\n%u %u\n", s.outWidth, s.outHeight);
        s.headerDone = true;
        if (!s.row.Allocate((static_cast<size_t>(s.outWidth) + 7) / 8)) return CMN_RAISE(ERR_NO_MEMORY);
        return WriteHeaderAndReserve(s, text, static_cast<size_t>(n));
    }
    int n = s.outPam ? std::snprintf(text, sizeof(text),
                                     "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                                     s.outWidth, s.outHeight, samples, tuple)
                     : std::snprintf(text, sizeof(text), "P%c\n%u %u\n255\n", s.outGrey ? '5' : '6', s.outWidth,
                                     s.outHeight);
    s.headerDone = true;
    if (!s.row.Allocate(static_cast<size_t>(s.outWidth) * samples)) return CMN_RAISE(ERR_NO_MEMORY);
    return WriteHeaderAndReserve(s, text, static_cast<size_t>(n));
}

CmnErr PnmWtHd(void* state, const IffHeader* hdr) {
    PnmState& s = *static_cast<PnmState*>(state);
    if (hdr->width > kMaxWidth) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (hdr->hasCmap && (hdr->cmapSize == 0 || hdr->cmapSize > 256)) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    s.outWidth = hdr->width;
    s.outHeight = hdr->height;
    s.outMapped = hdr->hasCmap != 0;
    s.outMapSize = hdr->cmapSize;
    s.outBits = hdr->bits;
    s.outGrey = hdr->grey != 0;
    // Alpha is RGB_ALPHA or GRAYSCALE_ALPHA, which only a PAM file holds.
    s.outAlpha = hdr->alpha == IffAlpha::InLines;
    if (s.outAlpha && (!s.outPam || s.outMapped)) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    // With a map, the form (P5 or P6) is known once the map is seen.
    if (s.outMapped) return CMN_OK;
    if (hdr->bits != 8) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    return WriteHeader(s);
}

CmnErr PnmWtCm(void* state, const IffCmapRec* cmap) {
    PnmState& s = *static_cast<PnmState*>(state);
    const uint16_t values = static_cast<uint16_t>(s.outMapSize * (s.outGrey ? 1 : 3));
    uint8_t eight[256 * 3];
    if (CmnErr e = IfdMapTo8(cmap->cmap, values, s.outBits, eight)) return e;
    for (uint16_t i = 0; i < s.outMapSize; ++i) {
        const uint8_t* c = s.outGrey ? &eight[i] : &eight[i * 3];
        s.map[i * 3] = c[0];
        s.map[i * 3 + 1] = s.outGrey ? c[0] : c[1];
        s.map[i * 3 + 2] = s.outGrey ? c[0] : c[2];
    }
    bool allGrey = true;
    for (uint16_t i = 0; i < s.outMapSize && allGrey; ++i)
        allGrey = s.map[i * 3] == s.map[i * 3 + 1] && s.map[i * 3] == s.map[i * 3 + 2];
    s.outGrey = allGrey;
    // A .pbm file holds black and white only: a map of those is P4.
    bool blackAndWhite = s.outPbm && allGrey;
    for (uint16_t i = 0; i < s.outMapSize && blackAndWhite; ++i) blackAndWhite = s.map[i * 3] == 0 || s.map[i * 3] == 255;
    s.outBilevel = blackAndWhite;
    return WriteHeader(s);
}

CmnErr PnmWtSc(void* state, const IffWtScRec* rec) {
    PnmState& s = *static_cast<PnmState*>(state);
    if (rec->line != s.nextLine || !s.headerDone) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    ++s.nextLine;
    const uint8_t* in = rec->buffer;
    uint8_t* out = s.row.data();
    if (!s.outMapped) return IfiWriteBytes(in, s.row.size(), s.file);
    if (s.outBilevel) {
        std::memset(out, 0, s.row.size());
        for (uint32_t x = 0; x < s.outWidth; ++x)
            if (s.map[std::min<uint32_t>(in[x], s.outMapSize - 1) * 3] == 0) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    } else if (s.outGrey) {
        for (uint32_t x = 0; x < s.outWidth; ++x) out[x] = s.map[std::min<uint32_t>(in[x], s.outMapSize - 1) * 3];
    } else {
        for (uint32_t x = 0; x < s.outWidth; ++x)
            std::memcpy(out + x * 3, &s.map[std::min<uint32_t>(in[x], s.outMapSize - 1) * 3], 3);
    }
    return IfiWriteBytes(out, s.row.size(), s.file);
}

CmnErr PnmClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<PnmState> s = CmnAdopt<PnmState>(*state);
    const bool writing = s->writing;
    CmnErr e = IfdCloseFile(&s->file);
    // A written file that cannot be closed may not have reached the disk.
    return writing ? e : CMN_OK;
}

}  // namespace

namespace {
// Grey comes through a map of greys too: the writer picks P5 when every
// entry is grey.
constexpr IffWriterKind kWriters[] = {
    {12, "PNM", "pnm", IFF_WRITE_PLAIN, IFF_CHOICES_ALL, false, false},
};
}  // namespace

extern const IffFormat IfdPnmFormat = {
    IFF_TYPE_PNM, "PNM", "Invalid PNM File : %s", {".pnm", ".ppm", ".pgm", ".pam"},
    IfdOps{PnmOpen, PnmRdHd, PnmWtHd, PnmRdCm, PnmWtCm, PnmRdSc, PnmWtSc, PnmClose},
    /* writerSeeks */ false, kWriters,
};
