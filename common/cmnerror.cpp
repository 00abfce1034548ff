/*
 * Turns a raised condition into one report and the value handed back up the call chain. CmnErrorV
 * notes where the raise happened, lends the arguments to the thread's pending pointer, records a
 * failure and calls the report hook. The hook usually asks CmnErrText for the words, which looks
 * up the table row and formats it through CmnFormat into the thread's text buffer. That buffer
 * also serves traces and failure records, so a returned text lasts only until the thread's next
 * one. The process-wide hook is atomic, while the raise state, counters and buffers belong to each
 * thread.
 */
#include "cmnerror.hpp"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "cmnerrorcontext.hpp"
#include "cmnerrors.hpp"

// Traces above this level are dropped, and from 1 up CmnErrText adds the source tag to every
// severity.
int16_t CmnDebugLevel = 0;
CmnTraceHook CmnTraceSink = CmnTracePrint;

namespace {

// The process-wide hook; a thread may put its own over it (CmnErrSetThreadSink).
std::atomic<CmnReportHook> reportHook{CmnErrPrint};

// Everything else is the raising thread's own, so that conversions on
// several threads neither mix their messages nor hold back each other's.
thread_local CmnReportHook threadHook = nullptr;
// Counts rather than flags, so holds can nest: a severity suppressed twice needs two resumes.
thread_local uint16_t suppressCounters[4] = {0, 0, 0, 0};  // info, warning, error, internal

// Only the pointer is kept, and it outlives the raise, so the tag must be a string that lasts,
// such as a literal.
thread_local const char* raiseFile = nullptr;
thread_local uint16_t raiseLine = 0;

// Arguments of the raise in progress; valid only while the report hook runs.
thread_local const CmnArg* pendingArgs = nullptr;
thread_local size_t pendingCount = 0;

thread_local char textBuffer[CMN_TEXT_SIZE];
thread_local char composeBuffer[CMN_TEXT_SIZE];

// Index order matches the severity bits, so bit i in CmnErrSuppress is counter i: 0x00040000 has
// severity 4 and uses counter 2. No severity, or several at once, counts as internal.
int CounterIndex(CmnErr value) {
    switch (CmnSeverity(value)) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        default: return 3;
    }
}

// A width or precision of -1 means none was given. The parser never fills the last byte of flags
// or length, so both stay terminated strings.
struct Conversion {
    char flags[8] = {};
    int width = -1;
    int precision = -1;
    char length[3] = {};
    char conv = 0;
};

// Parses one conversion starting after '%'. Returns the characters consumed,
// or 0 when the text is not a conversion we know.
size_t ParseConversion(const char* p, Conversion& conv) {
    const char* start = p;
    size_t nf = 0;
    while (*p && std::strchr("-+ #0", *p) && nf < sizeof(conv.flags) - 1) conv.flags[nf++] = *p++;
    // A width taken from an argument is refused, so each conversion uses exactly one argument.
    if (*p == '*') return 0;
    if (*p >= '0' && *p <= '9') {
        conv.width = 0;
        while (*p >= '0' && *p <= '9') conv.width = conv.width * 10 + (*p++ - '0');
        // The cap holds the number to three digits, which the small format buffer in FormatOne
        // relies on.
        if (conv.width > 200) conv.width = 200;
    }
    if (*p == '.') {
        ++p;
        // A dot without digits means precision 0, as in printf.
        conv.precision = 0;
        if (*p == '*') return 0;
        while (*p >= '0' && *p <= '9') conv.precision = conv.precision * 10 + (*p++ - '0');
        if (conv.precision > 200) conv.precision = 200;
    }
    size_t nl = 0;
    while (*p && std::strchr("hlLqjzt", *p) && nl < 2) conv.length[nl++] = *p++;
    // The end of the text is tested first because strchr would also find the terminating null and
    // accept it.
    if (!*p || !std::strchr("diouxXcsfFeEgGp", *p)) return 0;
    conv.conv = *p++;
    return static_cast<size_t>(p - start);
}

// Formats one argument with a printf conversion rebuilt from parsed, checked parts.
int FormatOne(char* out, size_t size, const Conversion& conv, const CmnArg& arg) {
    // The longest rebuilt format is the percent sign, 7 flags, 3 width digits, a dot with 3
    // digits, "lld" and the null: 19 characters.
    char fmt[32];
    char* f = fmt;
    *f++ = '%';
    for (const char* q = conv.flags; *q; ++q) *f++ = *q;
    if (conv.width >= 0) f += std::snprintf(f, 8, "%d", conv.width);
    if (conv.precision >= 0) f += std::snprintf(f, 8, ".%d", conv.precision);
    using K = CmnArg::Kind;
    switch (conv.conv) {
        case 'd': case 'i': {
            if (arg.kind != K::Signed && arg.kind != K::Unsigned) return -1;
            // Arguments were widened to long long when captured, so the format takes "lld"
            // whatever length the text named.
            long long v = arg.kind == K::Signed ? arg.i : static_cast<long long>(arg.u);
            std::strcpy(f, "lld");
            return std::snprintf(out, size, fmt, v);
        }
        case 'o': case 'u': case 'x': case 'X': {
            if (arg.kind != K::Signed && arg.kind != K::Unsigned) return -1;
            // A negative int arrives sign-extended, so -1 has all 64 bits set; the narrowing below
            // makes plain %x print ffffffff, as printf would for an int.
            unsigned long long v = arg.kind == K::Unsigned ? arg.u : static_cast<unsigned long long>(arg.i);
            // A length modifier narrows the value as printf would.
            if (conv.length[0] == 'h' && conv.length[1] == 'h') v &= 0xFFu;
            else if (conv.length[0] == 'h') v &= 0xFFFFu;
            else if (conv.length[0] == 0) v &= 0xFFFFFFFFu;
            f[0] = 'l'; f[1] = 'l'; f[2] = conv.conv; f[3] = 0;
            return std::snprintf(out, size, fmt, v);
        }
        case 'c': {
            if (arg.kind != K::Signed && arg.kind != K::Unsigned) return -1;
            int v = static_cast<unsigned char>(arg.kind == K::Signed ? arg.i : static_cast<long long>(arg.u));
            std::strcpy(f, "c");
            return std::snprintf(out, size, fmt, v);
        }
        case 's': {
            if (arg.kind != K::String) return -1;
            std::strcpy(f, "s");
            return std::snprintf(out, size, fmt, arg.s ? arg.s : "(null)");
        }
        case 'p': {
            if (arg.kind != K::Pointer) return -1;
            return std::snprintf(out, size, "0x%llx", arg.u);
        }
        default: {
            if (arg.kind != K::Double) return -1;
            f[0] = conv.conv; f[1] = 0;
            return std::snprintf(out, size, fmt, arg.d);
        }
    }
}

// Expects pos below size and keeps out terminated after each copy. With size 10 and pos 7 there is
// room for 2 characters, and the rest is dropped.
void Append(char* out, size_t size, size_t& pos, const char* text, size_t n) {
    if (pos + 1 >= size) return;
    size_t room = size - 1 - pos;
    if (n > room) n = room;
    std::memcpy(out + pos, text, n);
    pos += n;
    out[pos] = 0;
}

}  // namespace

// Returns the length really written, not the length an uncut text would have had. Arguments left
// over are ignored; "%d of %s" with 3 and 7 gives "3 of %s", since 7 is no string.
size_t CmnFormat(char* out, size_t size, const char* format, const CmnArg* args, size_t count) {
    if (size == 0) return 0;
    out[0] = 0;
    if (!format) return 0;
    size_t pos = 0;
    size_t next = 0;
    const char* p = format;
    while (*p && pos + 1 < size) {
        if (*p != '%') {
            const char* q = std::strchr(p, '%');
            size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
            Append(out, size, pos, p, n);
            p += n;
            continue;
        }
        if (p[1] == '%') {
            Append(out, size, pos, "%", 1);
            p += 2;
            continue;
        }
        Conversion conv;
        size_t used = ParseConversion(p + 1, conv);
        // Only the percent sign is copied and no argument is used up; the characters after it then
        // pass through as plain text.
        if (used == 0) {
            Append(out, size, pos, p, 1);
            ++p;
            continue;
        }
        int written = -1;
        if (next < count) {
            // A mismatched argument is still consumed, so that the ones after
            // it stay with their own conversions.
            char piece[CMN_TEXT_SIZE * 2];
            written = FormatOne(piece, sizeof(piece), conv, args[next++]);
            // The length is measured in piece, because snprintf returns the uncut length, which
            // can exceed the buffer for a large %f.
            if (written >= 0) Append(out, size, pos, piece, std::strlen(piece));
        }
        if (written < 0) Append(out, size, pos, p, used + 1);  // left as it stands
        p += used + 1;
    }
    return pos;
}

namespace {

// An error (not a warning) goes onto the failure the thread records on,
// unless the library call that failed has placed it already.
void RecordFailure(CmnErr value) {
    CmnFailure* failure = CmnRecordingFailure();
    if (!failure || failure->placed || CmnIsNotice(value)) return;
    failure->value = CmnUnreported(value);
    // Works only while the arguments are pending, so CmnErrorV sets them before it records.
    failure->text = CmnErrMessage(value);
    char source[CMN_TEXT_SIZE];
    std::snprintf(source, sizeof(source), "%s  %4u", raiseFile ? raiseFile : "", static_cast<unsigned>(raiseLine));
    failure->source = raiseFile ? source : "";
    // This flag makes CmnFailureMessage use its plain phrase instead of the table's text.
    if (CmnSame(value, ERR_IFI_EOF)) failure->endOfData = true;
}

}  // namespace

CmnErr CmnErrorV(const char* file, uint16_t line, CmnErr value, const CmnArg* args, size_t count) {
    // Callers may raise again what a callee returned: it passes through without a second report,
    // and the first location is kept.
    if (CmnIsReported(value)) return value;
    raiseFile = file;
    raiseLine = line;
    // A held-back value is neither recorded nor marked as reported, so a later raise can still
    // report it.
    if (suppressCounters[CounterIndex(value)] != 0) return value;
    pendingArgs = args;
    pendingCount = count;
    RecordFailure(value);
    const CmnReportHook hook = threadHook ? threadHook : reportHook.load();
    if (!hook) {
        pendingArgs = nullptr;
        pendingCount = 0;
        return value;
    }
    hook(value);
    // The arguments live in the frame of the CmnError call, so the pointer must not outlast this
    // raise.
    pendingArgs = nullptr;
    pendingCount = 0;
    uint32_t sev = CmnSeverity(value);
    // A reported notice becomes 0, so callers that test for nonzero carry on; an error such as
    // 0x01040005 goes up as 0x01140005.
    if (sev == 1 || sev == 2) return CMN_OK;
    return value | CMN_REPORTED;
}

// Hands back the hook just stored; to restore the former one later, read it with CmnErrGetSink
// first.
CmnReportHook CmnErrSetSink(CmnReportHook hook) {
    reportHook.store(hook);
    return hook;
}

CmnReportHook CmnErrGetSink() { return reportHook.load(); }

CmnReportHook CmnErrSetThreadSink(CmnReportHook hook) {
    const CmnReportHook previous = threadHook;
    threadHook = hook;
    return previous;
}

// Takes severity constants combined with or: info and warning give 0x00030000, which raises
// counters 0 and 1.
void CmnErrSuppress(uint32_t mask) {
    uint32_t bits = (mask >> 16) & 0xFu;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i)) ++suppressCounters[i];
}

// Stops at zero, since an unmatched resume would otherwise wrap the unsigned counter and silence
// the severity.
void CmnErrResume(uint32_t mask) {
    uint32_t bits = (mask >> 16) & 0xFu;
    for (int i = 0; i < 4; ++i)
        if ((bits & (1u << i)) && suppressCounters[i] > 0) --suppressCounters[i];
}

namespace {

// The row's text with the arguments of the raise in progress, into the
// thread's text buffer.
const char* BareText(CmnErr value, const CmnErrRow* extra) {
    value = CmnUnreported(value);
    const char* message = nullptr;
    // Searched from the end, so the last of several rows with one value wins; the extra table is
    // consulted only when the built-in one has no match.
    for (size_t i = CmnErrTableSize; i-- > 0;) {
        if (CmnErrTable[i].value == value) {
            message = CmnErrTable[i].message;
            break;
        }
    }
    if (!message && extra) {
        for (const CmnErrRow* row = extra; row->message; ++row) {
            if (row->value == value) {
                message = row->message;
                break;
            }
        }
    }
    if (message) {
        // Outside a raise there are no arguments, so the conversions stay in the text as written.
        CmnFormat(textBuffer, sizeof(textBuffer), message, pendingArgs, pendingCount);
    } else {
        std::snprintf(textBuffer, sizeof(textBuffer), "Unknown Error 0x%lX", static_cast<unsigned long>(value));
    }
    return textBuffer;
}

}  // namespace

std::string CmnErrMessage(CmnErr value) { return BareText(value, nullptr); }

const char* CmnErrText(CmnErr value, const CmnErrRow* extra, FILE* stream) {
    BareText(value, extra);
    if ((CmnDebugLevel >= 1 || CmnSeverity(value) == 8) && raiseFile) {
        // The text buffer is both source and target of the tagged form, so the message is copied
        // aside first.
        std::memcpy(composeBuffer, textBuffer, sizeof(textBuffer));
        int len = static_cast<int>(std::strlen(composeBuffer));
        // The message keeps room for the file tag and line: cut it so the
        // whole suffix always fits the buffer.
        int fileLen = static_cast<int>(std::strlen(raiseFile));
        if (len > 150) len = 150;
        composeBuffer[len] = 0;
        // Message and tag share 150 characters: after a message of 140, a tag of 20 is cut to 10.
        int prec = 150 - len;
        if (prec < 0) prec = 0;
        if (fileLen > prec) fileLen = prec;
        // "%s (%.*s  %4u)", assembled piece by piece so that nothing can
        // run past the buffer.
        char line[16];
        std::snprintf(line, sizeof(line), "  %4u)", static_cast<unsigned>(raiseLine));
        size_t pos = 0;
        textBuffer[0] = 0;
        Append(textBuffer, sizeof(textBuffer), pos, composeBuffer, static_cast<size_t>(len));
        Append(textBuffer, sizeof(textBuffer), pos, " (", 2);
        Append(textBuffer, sizeof(textBuffer), pos, raiseFile, static_cast<size_t>(fileLen));
        Append(textBuffer, sizeof(textBuffer), pos, line, std::strlen(line));
    }
    if (stream) {
        std::fputs(textBuffer, stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    return textBuffer;
}

void CmnErrPrint(CmnErr value) {
    const char* format;
    switch (CmnSeverity(value)) {
        case 1: format = "Info: %s\n"; break;
        case 2: format = "Warning: %s\n"; break;
        case 4: format = "Error: %s\n"; break;
        default: format = "Internal Error: %s\n"; break;
    }
    std::fprintf(stderr, format, CmnErrText(value, nullptr, nullptr));
    std::fflush(stderr);
}

// Overwrites the buffer CmnErrText returns, so copy an error text before tracing on the same
// thread.
void CmnTraceV(int16_t level, const char* format, const CmnArg* args, size_t count) {
    if (CmnDebugLevel < level) return;
    CmnFormat(textBuffer, sizeof(textBuffer), format, args, count);
    if (CmnTraceSink) CmnTraceSink(textBuffer);
}

// Adds no line break; the trace format must bring its own.
void CmnTracePrint(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

namespace {
// Where CmnErrCapture leaves a library message for the screens to show.
thread_local char messageBuffer[CMN_MESSAGE_SIZE];
}  // namespace

char* CmnMessageBuffer() { return messageBuffer; }

// Has the signature of a report hook, so it can be installed as one; the copy survives later
// raises and traces until the next capture on this thread.
void CmnErrCapture(CmnErr value) {
    const char* text = CmnErrText(value, nullptr, nullptr);
    std::snprintf(CmnMessageBuffer(), CMN_MESSAGE_SIZE, "%s", text);
}

// Resets the process-wide settings, but the counters, thread hook and buffers of the calling
// thread only.
void CmnErrReset() {
    CmnDebugLevel = 0;
    CmnTraceSink = CmnTracePrint;
    reportHook.store(CmnErrPrint);
    threadHook = nullptr;
    for (auto& c : suppressCounters) c = 0;
    raiseFile = nullptr;
    raiseLine = 0;
    pendingArgs = nullptr;
    pendingCount = 0;
    textBuffer[0] = 0;
    CmnMessageBuffer()[0] = 0;
}
