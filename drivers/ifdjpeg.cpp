// JPEG files, read through libjpeg-turbo scanline by scanline: baseline and
// progressive, grey, YCbCr and RGB, and CMYK/YCCK (Adobe's inverted form, as
// Photoshop and ImageMagick write it) turned into RGB. A progressive file
// makes libjpeg hold its coefficients for the whole picture; every other
// form streams. Writing is not offered: a lossy output suits no one who
// converts legacy rasters.
//
// A file of many scans costs a decode per scan: the first kMostScans are
// read and the picture is what they give, with a warning. A stop (a signal,
// Esc) is seen between the rows and scans libjpeg works through, so that it
// ends even the absorbing of a long progressive file at once.
#include <algorithm>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdjpeg";
constexpr const char* kFormat = "JPEG";


constexpr uint32_t kMaxWidth = 0xFFFF;  // the library's lines are 16-bit counts
constexpr size_t kInputBuffer = 65536;
// As djpeg's -maxscans: more scans than this add work, not picture.
constexpr int kMostScans = 1000;
// How often the stop is looked at while libjpeg works.
constexpr auto kStopCheckEvery = std::chrono::milliseconds(20);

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
    uint64_t memoryLimit = 0;  // what libjpeg may reserve for the picture
    std::vector<std::string>* warnings = nullptr;  // the caller's, if it asked
    CmnFailure* failure = nullptr;                 // the caller's, if it asked
    jpeg_progress_mgr progress{};
    bool stopped = false;  // the stop was seen: libjpeg's work ended
    std::chrono::steady_clock::time_point nextStopCheck{};
};

bool StopSeen(JpegState& s) {
    const auto now = std::chrono::steady_clock::now();
    if (now < s.nextStopCheck) return false;
    s.nextStopCheck = now + kStopCheckEvery;
    return WorkCancelSeen();
}

// ---- libjpeg's hooks ----

void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void QuietMessage(j_common_ptr, int) {}

JpegState& OwnerOf(j_common_ptr cinfo);

// libjpeg calls it between rows of its passes: a stop ends the decode
// through the error exit.
void WatchForStop(j_common_ptr cinfo) {
    JpegState& s = OwnerOf(cinfo);
    if (!StopSeen(s)) return;
    s.stopped = true;
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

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

// A file of several scans is read in libjpeg's buffered-image mode: scans
// are absorbed up to the limit (or the end), then the picture they give is
// put out. *capped says the limit ended the reading.
bool StartGuarded(JpegState& s, bool* capped) {
    *capped = false;
    if (setjmp(s.err.jump)) return false;
    if (!jpeg_has_multiple_scans(&s.cinfo)) {
        jpeg_start_decompress(&s.cinfo);
        return true;
    }
    s.cinfo.buffered_image = TRUE;
    jpeg_start_decompress(&s.cinfo);
    int scans = 0;
    for (;;) {
        const int rc = jpeg_consume_input(&s.cinfo);
        if (rc == JPEG_REACHED_EOI || rc == JPEG_SUSPENDED) break;
        if (rc == JPEG_SCAN_COMPLETED && ++scans >= kMostScans && !jpeg_input_complete(&s.cinfo)) {
            *capped = true;
            break;
        }
        if (StopSeen(s)) {
            s.stopped = true;
            return false;
        }
    }
    jpeg_start_output(&s.cinfo, s.cinfo.input_scan_number);
    return true;
}

bool ScanlineGuarded(JpegState& s) {
    if (setjmp(s.err.jump)) return false;
    JSAMPROW rows[1] = {s.row.data()};
    // The source never suspends: one call gives one line.
    jpeg_read_scanlines(&s.cinfo, rows, 1);
    return true;
}

std::string Bytes(uint64_t n) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    if (n < kMiB) return std::to_string(n) + " bytes";
    if (n >= (kMiB << 10) && n % (kMiB << 10) == 0) return std::to_string(n >> 30) + " GiB";
    return std::to_string((n + kMiB - 1) / kMiB) + " MiB";
}

// The coefficients libjpeg holds for a file of several scans: a block of
// 64 two-byte values for every 8 x 8 of each component, rounded up to whole
// sampling units.
uint64_t CoefficientBytes(const jpeg_decompress_struct& c) {
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&c))) return 0;
    uint64_t total = 0;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& k = c.comp_info[i];
        const uint64_t h = std::max(1, k.h_samp_factor), v = std::max(1, k.v_samp_factor);
        const uint64_t across = (uint64_t(k.width_in_blocks) + h - 1) / h * h;
        const uint64_t down = (uint64_t(k.height_in_blocks) + v - 1) / v * v;
        total += across * down * DCTSIZE2 * sizeof(JCOEF);
    }
    return total;
}

// A Huffman-coded scan spends at least one bit on every block of the
// components it codes, and the first scan codes at least one component
// whole: a file smaller than that for its least component cannot hold the
// picture it claims (arithmetic coding can go below a bit, and is let be).
CmnErr CheckAgainstFile(JpegState& s) {
    const jpeg_decompress_struct& c = s.cinfo;
    if (c.arith_code || c.num_components <= 0) return CMN_OK;
    uint64_t fewest = UINT64_MAX;
    for (int i = 0; i < c.num_components; ++i)
        fewest = std::min(fewest, uint64_t(c.comp_info[i].width_in_blocks) * c.comp_info[i].height_in_blocks);
    const uint64_t need = fewest / 8;
    uint64_t size = 0;
    if (CmnErr e = IfiSize(s.file, &size)) return e;
    if (need <= size) return CMN_OK;
    const std::string reason = std::to_string(c.image_width) + "x" + std::to_string(c.image_height) + " needs " +
                               std::to_string(need) + "+ bytes, the file has " + std::to_string(size);
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, reason.c_str());
}

CmnErr MemoryRefusal(const JpegState& s, uint64_t need) {
    return CMN_RAISE(ERR_IFD_MEMORY_LIMIT, kFormat, Bytes(need), Bytes(s.memoryLimit));
}

CmnErr DataEndsEarly(JpegState& s) {
    IfdFailEndOfData(s.failure);
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "the data ends early");
}

CmnErr LibraryFailure(JpegState& s) {
    if (s.stopped) return CMN_RAISE(ERR_CANCELLED);
    if (s.readError) return s.readError;
    // libjpeg's own refusal of what passes max_memory_to_use.
    if (s.err.pub.msg_code == JERR_NO_BACKING_STORE || s.err.pub.msg_code == JERR_OUT_OF_MEMORY)
        return MemoryRefusal(s, std::max(CoefficientBytes(s.cinfo), s.memoryLimit + 1));
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, s.err.message);
}

JpegState& OwnerOf(j_common_ptr cinfo) {
    return *reinterpret_cast<SourceManager*>(reinterpret_cast<j_decompress_ptr>(cinfo)->src)->owner;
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
    rec->recognized = true;
    s->headServed = 0;
    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = ErrorExit;
    s->err.pub.emit_message = QuietMessage;
    jpeg_create_decompress(&s->cinfo);
    s->created = true;
    s->memoryLimit = IffMemoryLimit(rec);
    s->warnings = rec->warnings;
    s->failure = rec->failure;
    s->cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(s->memoryLimit, LONG_MAX));
    s->progress.progress_monitor = WatchForStop;
    s->cinfo.progress = &s->progress;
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
    if (s->truncated) return DataEndsEarly(*s);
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

CmnErr JpegRdHd(void* state, IffHeader* hdr) {
    JpegState& s = *static_cast<JpegState*>(state);
    hdr->width = s.cinfo.image_width;
    hdr->height = s.cinfo.image_height;
    hdr->aspectX = hdr->aspectY = 1;
    hdr->hasCmap = 0;
    hdr->grey = s.cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 0;
    hdr->cmapSize = 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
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
        // The picture is described, but refused before libjpeg reserves any of it.
        if (CmnErr e = CheckAgainstFile(s)) return e;
        const uint64_t coefficients = CoefficientBytes(s.cinfo);
        if (coefficients > s.memoryLimit) return MemoryRefusal(s, coefficients);
        bool capped = false;
        if (!StartGuarded(s, &capped)) return LibraryFailure(s);
        if (capped) {
            CMN_RAISE(WARN_IFD_JPEG_SCANS, kFormat, kMostScans, kMostScans);
            IfdWarn(s.warnings, "The JPEG file has more than " + std::to_string(kMostScans) +
                                    " scans: the picture is the one the first " + std::to_string(kMostScans) + " give");
        }
        const size_t bytes = static_cast<size_t>(s.cinfo.output_width) * s.cinfo.output_components;
        if (!s.row.Allocate(bytes)) return CMN_RAISE(ERR_NO_MEMORY);
    }
    if (!ScanlineGuarded(s)) return LibraryFailure(s);
    if (s.truncated) return DataEndsEarly(s);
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
