/*
 * Feeds the command line from scripts and pipes and answers them in JSON. A name list is opened
 * once with OpenList and then drained with Next until that gives false, when Failed tells a read
 * error from a plain end. The standard input spool must finish Fill before Path has a value, and
 * its descriptor has to stay open for as long as that path is used. CliJsonLine builds one object
 * from an identity and passes its strings through CliJsonString.
 */
#include "clibridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platout.hpp"

// ---- name lists ----

CliNameList::~CliNameList() {
    // Standard input is borrowed and stays open; only a list that fopen gave is closed here.
    if (list_ && ownsList_) std::fclose(list_);
}

bool CliNameList::OpenList(const std::string& path, bool nulSeparated, std::string& error) {
    nul_ = nulSeparated;
    if (path == "-") {
        list_ = stdin;
        ownsList_ = false;
        return true;
    }
    list_ = std::fopen(path.c_str(), "rb");
    if (!list_) {
        error = std::strerror(errno);
        return false;
    }
    ownsList_ = true;
    return true;
}

bool CliNameList::Next(std::string& name) {
    if (!list_) return false;
    const int end = nul_ ? '\0' : '\n';
    // Goes round again only for an empty name. A last name without its end mark still counts,
    // since the name is tested before EOF is.
    for (;;) {
        name.clear();
        int c;
        while ((c = std::getc(list_)) != EOF && c != end) name.push_back(static_cast<char>(c));
        if (c == EOF && std::ferror(list_)) {
            failed_ = true;
            return false;
        }
        // A list written on another system may end its lines with CR LF.
        if (!nul_ && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) return true;
        if (c == EOF) return false;
    }
}

// ---- standard input ----

CliStdinSpool::~CliStdinSpool() {
    if (fd_ >= 0) ::close(fd_);
}

bool CliStdinSpool::Fill(std::string& error, bool (*stopped)()) {
    std::error_code ec;
    const std::string dir = std::filesystem::temp_directory_path(ec).string();
    // When no temporary directory can be found, ec is set and dir is of no use, hence /tmp.
    fd_ = PlatScratchFile(ec ? "/tmp" : dir);
    if (fd_ < 0) {
        error = std::string("cannot make a temporary file for standard input: ") + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        // A signal ends the read with EINTR; without a callback, or when it says no, the read is
        // tried again.
        if (n < 0 && errno == EINTR) {
            if (!stopped || !stopped()) continue;
            error = "Conversion Cancelled";
            return false;
        }
        if (n < 0) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest is sent again from done on.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(fd_, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::string("cannot keep standard input: ") + std::strerror(errno);
                return false;
            }
            done += w;
        }
    }
    // Opening this name opens the file anew at offset 0, so fd_ needs no rewind. It works only in
    // this process and while fd_ is open.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return true;
}

// ---- JSON ----

namespace {

// The length of the UTF-8 sequence at p (at most left bytes), 0 when none.
size_t Utf8Length(const unsigned char* p, size_t left) {
    // The lead byte alone gives the length: 0xE2 >> 4 is 14, so 3 bytes. A stray continuation byte
    // such as 0x80 matches no pattern and gives 0.
    size_t n = p[0] < 0x80 ? 1 : (p[0] >> 5) == 6 ? 2 : (p[0] >> 4) == 14 ? 3 : (p[0] >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > left) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and values above U+10FFFF are no UTF-8.
    if (n == 2 && p[0] < 0xC2) return 0;
    if (n == 3 && p[0] == 0xE0 && p[1] < 0xA0) return 0;
    if (n == 3 && p[0] == 0xED && p[1] >= 0xA0) return 0;
    if (n == 4 && (p[0] > 0xF4 || (p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] >= 0x90))) return 0;
    return n;
}

}  // namespace

std::string CliJsonString(const std::string& text) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    char esc[8];
    for (size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        const size_t n = Utf8Length(p + i, size - i);
        if (n == 0) {
            std::snprintf(esc, sizeof(esc), "\\udc%02x", c);
            out += esc;
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out + "\"";
}

std::string CliJsonLine(const CliIdentity& id) {
    std::string line = "{\"file\":" + CliJsonString(id.file);
    if (id.ok) {
        line += ",\"format\":" + CliJsonString(id.format);
        line += ",\"width\":" + std::to_string(id.width);
        line += ",\"height\":" + std::to_string(id.height);
        line += ",\"colours\":" + std::to_string(id.colours);
        line += ",\"kind\":" + CliJsonString(id.kind);
        if (id.described) {
            if (!id.detail.empty()) line += ",\"detail\":" + CliJsonString(id.detail);
            line += ",\"images\":" + std::to_string(id.images);
        }
        line += ",\"error\":null}";
    } else {
        line += ",\"format\":null,\"width\":null,\"height\":null,\"colours\":null,\"kind\":null,\"error\":" +
                CliJsonString(id.error) + "}";
    }
    return line;
}
