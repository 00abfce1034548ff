// JPEG files, read through libjpeg-turbo scanline by scanline: baseline and
// progressive, grey, YCbCr and RGB, and CMYK/YCCK (Adobe's inverted form, as
// Photoshop and ImageMagick write it) turned into RGB. A progressive file
// makes libjpeg hold its coefficients for the whole picture; every other
// form streams. Writing is not offered: a lossy output suits no one who
// converts legacy rasters.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdjpeg";
constexpr const char* kFormat = "JPEG";


constexpr uint32_t kMaxWidth = 0xFFFF;  // the library's lines are 16-bit counts
constexpr size_t kInputBuffer = 65536;
// What libjpeg may take for one picture: a progressive file holds its
// coefficients for the whole picture (about two bytes a sample).
constexpr long kMemoryLimit = 1024L << 20;

struct JpegState;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct SourceManager {
    jpeg_source_mgr pub;
    JpegState* owner;
};

struct JpegState {
    IfiFile* file = nullptr;
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    SourceManager src{};
    bool created = false;
    bool started = false;   // jpeg_start_decompress done
    bool truncated = false; // the data ended before the picture did
    CmnErr readError = CMN_OK;
    uint8_t head[3] = {};
    size_t headServed = sizeof(head);
    JOCTET input[kInputBuffer];
    IfdBuffer row;  // one decoded scanline (CMYK: four bytes a pixel)
    uint32_t nextLine = 0;
    bool cmyk = false;
};

// ---- libjpeg's hooks ----

void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void QuietMessage(j_common_ptr, int) {}

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
    JpegState& s = *src->owner;
    size_t got = 0;
    while (s.headServed < sizeof(s.head)) s.input[got++] = s.head[s.headServed++];
    size_t more = 0;
    if (got == 0) {
        CmnErr e = IfiReadUpTo(s.input, sizeof(s.input), &more, s.file);
        if (e) s.readError = e;
    }
    got += more;
    if (got == 0) {
        // The data ended early: an end marker lets libjpeg finish its work,
        // and the read that needed the data fails.
        s.truncated = true;
        s.input[0] = 0xFF;
        s.input[1] = JPEG_EOI;
        got = 2;
    }
    src->pub.next_input_byte = s.input;
    src->pub.bytes_in_buffer = got;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
    while (count > 0) {
        if (src->pub.bytes_in_buffer == 0) FillInput(cinfo);
        const size_t n = std::min<size_t>(static_cast<size_t>(count), src->pub.bytes_in_buffer);
        src->pub.next_input_byte += n;
        src->pub.bytes_in_buffer -= n;
        count -= static_cast<long>(n);
    }
}

void TermSource(j_decompress_ptr) {}

// ---- the steps that may end in libjpeg's error exit ----
// Each runs under its own setjmp and has no object with a destructor.

bool ReadHeaderGuarded(JpegState& s) {
    if (setjmp(s.err.jump)) return false;
    jpeg_read_header(&s.cinfo, TRUE);
    return true;
}

bool StartGuarded(JpegState& s) {
    if (setjmp(s.err.jump)) return false;
    jpeg_start_decompress(&s.cinfo);
    return true;
}

bool ScanlineGuarded(JpegState& s) {
    if (setjmp(s.err.jump)) return false;
    JSAMPROW rows[1] = {s.row.data()};
    // The source never suspends: one call gives one line.
    jpeg_read_scanlines(&s.cinfo, rows, 1);
    return true;
}

CmnErr LibraryFailure(JpegState& s) {
    if (s.readError) return s.readError;
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, s.err.message);
}

CmnErr JpegOpen(void** state, IffOpenRec* rec) {
    JpegState* s = CmnHandOver(*state, CmnMakeOwned<JpegState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    // Not even opened for writing: the library refuses the write at once,
    // and no file of that name is touched.
    if (rec->mode != IFF_MODE_READ) return CMN_OK;
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    size_t got = 0;
    if (CmnErr e = IfiReadUpTo(s->head, sizeof(s->head), &got, s->file)) return e;
    if (got != sizeof(s->head) || s->head[0] != 0xFF || s->head[1] != 0xD8 || s->head[2] != 0xFF) return CMN_OK;
    rec->recognized = 1;
    s->headServed = 0;
    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = ErrorExit;
    s->err.pub.emit_message = QuietMessage;
    jpeg_create_decompress(&s->cinfo);
    s->created = true;
    s->cinfo.mem->max_memory_to_use = kMemoryLimit;
    s->src.owner = s;
    s->src.pub.init_source = InitSource;
    s->src.pub.fill_input_buffer = FillInput;
    s->src.pub.skip_input_data = SkipInput;
    s->src.pub.resync_to_restart = jpeg_resync_to_restart;
    s->src.pub.term_source = TermSource;
    s->src.pub.bytes_in_buffer = 0;
    s->src.pub.next_input_byte = nullptr;
    s->cinfo.src = &s->src.pub;
    if (!ReadHeaderGuarded(*s)) return LibraryFailure(*s);
    if (s->truncated) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "the data ends early");
    if (s->cinfo.image_width > kMaxWidth) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    switch (s->cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: s->cinfo.out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK:
            s->cinfo.out_color_space = JCS_CMYK;
            s->cmyk = true;
            break;
        default: s->cinfo.out_color_space = JCS_RGB; break;
    }
    return CMN_OK;
}

CmnErr JpegRdHd(void* state, IffHdrIn* hdr) {
    JpegState& s = *static_cast<JpegState*>(state);
    hdr->width = s.cinfo.image_width;
    hdr->height = s.cinfo.image_height;
    hdr->aspectX = hdr->aspectY = 1;
    hdr->hasCmap = 0;
    hdr->grey = s.cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 0;
    hdr->cmapSize = 0;
    hdr->bits = 8;
    hdr->orientation = 0;
    hdr->mirrored = 0;
    hdr->interlace = IFF_ONE_PASS;
    return CMN_OK;
}

void CmykToRgb(const uint8_t* in, uint8_t* out, uint32_t width, bool inverted) {
    for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
        uint32_t c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[0] = static_cast<uint8_t>((c * k + 127) / 255);
        out[1] = static_cast<uint8_t>((m * k + 127) / 255);
        out[2] = static_cast<uint8_t>((y * k + 127) / 255);
    }
}

CmnErr JpegRdSc(void* state, IffRdScRec* rec) {
    JpegState& s = *static_cast<JpegState*>(state);
    if (rec->line != s.nextLine || rec->pass != 1) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    if (!s.started) {
        s.started = true;
        if (!StartGuarded(s)) return LibraryFailure(s);
        const size_t bytes = static_cast<size_t>(s.cinfo.output_width) * s.cinfo.output_components;
        if (!s.row.Allocate(bytes)) return CMN_RAISE(ERR_NO_MEMORY);
    }
    if (!ScanlineGuarded(s)) return LibraryFailure(s);
    if (s.truncated) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "the data ends early");
    ++s.nextLine;
    if (s.cmyk) CmykToRgb(s.row.data(), rec->buffer, s.cinfo.output_width, s.cinfo.saw_Adobe_marker);
    else std::memcpy(rec->buffer, s.row.data(), s.row.size());
    return CMN_OK;
}

CmnErr JpegClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<JpegState> s = CmnAdopt<JpegState>(*state);
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
    IfdCloseFile(&s->file);
    return CMN_OK;
}

}  // namespace

extern const IffFormat IfdJpegFormat = {
    IFF_TYPE_JPEG, "JPEG", "Invalid JPEG File : %s", {".jpg", ".jpeg"},
    IfdOps{JpegOpen, JpegRdHd, nullptr, nullptr, nullptr, JpegRdSc, nullptr, JpegClose},
    /* writerSeeks */ false, {},
};
