// The suite's error scheme: 32-bit error values, one report per condition,
// a shared message table and a levelled debug trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

// Error value layout: MMSFCCCC (module, reported flag, severity, code).
using CmnErr = uint32_t;

constexpr CmnErr CMN_OK = 0;
constexpr CmnErr CMN_REPORTED = 0x00100000u;
constexpr CmnErr CMN_SEV_INFO = 0x00010000u;
constexpr CmnErr CMN_SEV_WARNING = 0x00020000u;
constexpr CmnErr CMN_SEV_ERROR = 0x00040000u;
constexpr CmnErr CMN_SEV_INTERNAL = 0x00080000u;

constexpr uint32_t CmnSeverity(CmnErr v) { return (v >> 16) & 0xFu; }
constexpr uint32_t CmnModule(CmnErr v) { return v >> 24; }
constexpr CmnErr CmnUnreported(CmnErr v) { return v & ~CMN_REPORTED; }
constexpr bool CmnIsReported(CmnErr v) { return (v & CMN_REPORTED) != 0; }
// An info or a warning: told, but no failure.
constexpr bool CmnIsNotice(CmnErr v) {
    return CmnSeverity(v) == CmnSeverity(CMN_SEV_INFO) || CmnSeverity(v) == CmnSeverity(CMN_SEV_WARNING);
}
// Compare two values ignoring the reported flag.
constexpr bool CmnSame(CmnErr a, CmnErr b) { return CmnUnreported(a) == CmnUnreported(b); }

// One message argument, captured with its type so that the formatter can
// check every conversion against what was really passed.
struct CmnArg {
    enum class Kind : uint8_t { Signed, Unsigned, Double, String, Pointer };
    Kind kind = Kind::Signed;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0.0;
    const char* s = nullptr;

    CmnArg(const char* v) : kind(Kind::String), s(v) {}
    CmnArg(char* v) : kind(Kind::String), s(v) {}
    CmnArg(const std::string& v) : kind(Kind::String), s(v.c_str()) {}
    CmnArg(double v) : kind(Kind::Double), d(v) {}
    CmnArg(float v) : kind(Kind::Double), d(v) {}
    CmnArg(const void* v) : kind(Kind::Pointer), u(reinterpret_cast<uintptr_t>(v)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    CmnArg(T v) : kind(Kind::Signed), i(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
    CmnArg(T v) : kind(Kind::Unsigned), u(v) {}
};

// A row of a message table. An extra table ends at the first row whose
// message is null.
struct CmnErrRow {
    CmnErr value;
    const char* message;
};

constexpr size_t CMN_TEXT_SIZE = 160;

using CmnReportHook = void (*)(CmnErr value);
using CmnTraceHook = void (*)(const char* text);

extern int16_t CmnDebugLevel;
extern CmnTraceHook CmnTraceSink;

CmnErr CmnErrorV(const char* file, uint16_t line, CmnErr value, const CmnArg* args, size_t count);
void CmnTraceV(int16_t level, const char* format, const CmnArg* args, size_t count);

// Raise a condition: reports it once through the report hook and returns the
// value to pass up (0 for reported infos and warnings).
template <class... A>
CmnErr CmnError(const char* file, uint16_t line, CmnErr value, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
        return CmnErrorV(file, line, value, nullptr, 0);
    } else {
        const CmnArg args[] = {CmnArg(a)...};
        return CmnErrorV(file, line, value, args, sizeof...(A));
    }
}

template <class... A>
void CmnTrace(int16_t level, const char* format, const A&... a) {
    if (CmnDebugLevel < level) return;
    if constexpr (sizeof...(A) == 0) {
        CmnTraceV(level, format, nullptr, 0);
    } else {
        const CmnArg args[] = {CmnArg(a)...};
        CmnTraceV(level, format, args, sizeof...(A));
    }
}

// Each raising source file defines CMN_TAG as its module tag, e.g. "ifdpcx".
#define CMN_RAISE(value, ...) CmnError(CMN_TAG, static_cast<uint16_t>(__LINE__), (value), ##__VA_ARGS__)

// The process-wide report hook.
CmnReportHook CmnErrSetSink(CmnReportHook hook);
CmnReportHook CmnErrGetSink();
// A report hook of the calling thread alone, used over the process-wide one
// while set (null: the process-wide one again); returns the previous one.
// A conversion records its errors on itself this way.
CmnReportHook CmnErrSetThreadSink(CmnReportHook hook);
// Holding back reports of some severities, and the raise location and the
// message texts, are the calling thread's own.
void CmnErrSuppress(uint32_t mask);
void CmnErrResume(uint32_t mask);

const char* CmnErrText(CmnErr value, const CmnErrRow* extra, FILE* stream);
// The row's text with the arguments of the raise in progress, never with
// the source tag: what a failure record keeps.
std::string CmnErrMessage(CmnErr value);
void CmnErrPrint(CmnErr value);
void CmnTracePrint(const char* text);

// The message buffer the screens show a library message from, filled by
// CmnErrCapture.
void CmnErrCapture(CmnErr value);
char* CmnMessageBuffer();
constexpr size_t CMN_MESSAGE_SIZE = 256;

// The built-in table, exposed for tests.
extern const CmnErrRow CmnErrTable[];
extern const size_t CmnErrTableSize;

// Safe printf-style formatting over captured arguments: a conversion whose
// argument is missing or of the wrong kind is copied as it stands.
// Output is cut to the buffer, always terminated.
size_t CmnFormat(char* out, size_t size, const char* format, const CmnArg* args, size_t count);

// Restores the scheme's initial state (hooks, counters, level, location).
void CmnErrReset();
