#include "plathost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// Which of descriptors 0-2 were closed at start-up: written once, before
// any thread, and only read after.
unsigned gClosedAtStart = 0;

// Where a closed standard descriptor is pointed: /dev/null, or where that
// is missing (a bare chroot) the root directory, which reads and writes
// nothing.
int OpenPlaceholder(int fd) {
    int made = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (made < 0) made = open("/", O_PATH);
    return made;
}

// Length of the valid UTF-8 sequence at s (n bytes left) of a character
// that prints, or 0: a stray byte, an overlong or cut sequence, a C1
// control (U+0080 to U+009F, which terminals obey as escapes).
size_t PrintableSequence(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    if (c >= 0x20 && c < 0x7F) return 1;
    size_t len;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) len = 2, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, code = c & 0x07;
    else return 0;
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code >= 0x80 && code <= 0x9F) return 0;
    return len;
}

bool NeedsQuoting(const std::string& name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
        const size_t len = PrintableSequence(s + i, name.size() - i);
        if (len == 0) return true;
        i += len;
    }
    return false;
}

// The escape of one byte inside $'...'.
std::string Escape(unsigned char c) {
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
    }
    char text[8];
    std::snprintf(text, sizeof(text), "\\%03o", c);
    return text;
}

}  // namespace

void PlatKeepStandardDescriptorsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        gClosedAtStart |= 1u << fd;
        // The lowest free number is fd itself: the ones below are open.
        const int made = OpenPlaceholder(fd);
        if (made >= 0 && made != fd) {
            dup2(made, fd);
            close(made);
        }
    }
}

bool PlatStandardDescriptorWasClosed(int fd) {
    return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (gClosedAtStart & (1u << fd)) != 0;
}

std::string PlatQuotedName(const std::string& name) {
    if (!NeedsQuoting(name)) return name;
    // Printable runs go in '...' (a quote as '\''), the rest as escapes in
    // $'...', the pieces side by side as the shell joins them.
    std::string out;
    bool inPlain = false, inEscaped = false;
    auto close = [&] {
        if (inPlain || inEscaped) out += '\'';
        inPlain = inEscaped = false;
    };
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
        const size_t len = PrintableSequence(s + i, name.size() - i);
        if (len == 0) {
            if (!inEscaped) {
                close();
                out += "$'";
                inEscaped = true;
            }
            out += Escape(s[i]);
            ++i;
            continue;
        }
        if (!inPlain) {
            close();
            out += '\'';
            inPlain = true;
        }
        if (s[i] == '\'') out += "'\\''";
        else out.append(name, i, len);
        i += len;
    }
    close();
    return out;
}

std::string PlatPrintableText(const std::string& text) {
    if (!NeedsQuoting(text)) return text;
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t len = PrintableSequence(s + i, text.size() - i);
        if (len == 0) {
            out += Escape(s[i]);
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}
