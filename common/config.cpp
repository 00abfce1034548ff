#include "config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dospath.hpp"
#include "platdos.hpp"

namespace {

// A path given the host way (absolute, or holding '/' without a drive or
// a backslash) passes through the platform unresolved, so the names added
// to it must use '/' too.
bool HostStyle(const char* p) {
    if (p[0] == '/') return true;
    const bool drive = p[0] && p[1] == ':';
    return !drive && std::strchr(p, '/') && !std::strchr(p, '\\');
}

// out = the first n characters of base + tail, with the tail's backslashes
// turned into slashes for a host-style base; empty when it does not fit.
void Compose(char* out, const char* base, size_t n, const char* tail, bool host) {
    const size_t tailLen = std::strlen(tail);
    if (n + tailLen >= static_cast<size_t>(MNU_CFG_PATH)) {
        out[0] = 0;
        return;
    }
    std::memcpy(out, base, n);
    for (size_t i = 0; i < tailLen; ++i) out[n + i] = (host && tail[i] == '\\') ? '/' : tail[i];
    out[n + tailLen] = 0;
}

// Where the record goes when the program's own directory takes no files,
// or when a program on the host's paths holds none beside it (a program
// installed into a system directory writes nothing there):
// $XDG_CONFIG_HOME/morphast/, else ~/.config/morphast/; a host directory
// ending with '/', empty when neither is known. XDG_CONFIG_HOME counts only
// when it is an absolute path.
std::string FallbackDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + (xdg[std::strlen(xdg) - 1] == '/' ? "" : "/") + "morphast/";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + (home[std::strlen(home) - 1] == '/' ? "" : "/") + ".config/morphast/";
    return {};
}

// Can the program's directory (a DOS or host path ending with its
// separator, or empty for the current directory) take new files? Only a
// directory that is there and refuses them sends the record elsewhere.
bool DirRefusesFiles(const char* program, size_t dirLen) {
    const std::string dir = dirLen ? std::string(program, dirLen) : std::string(".");
    const std::string host = PlatHostPath(dir.c_str(), false);
    if (host.empty()) return false;
    if (access(host.c_str(), W_OK | X_OK) == 0) return false;
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

// Does a program on the host's own paths (installed, say, in /usr/local/bin)
// have a record beside it already (a portable copy)? Only then is the
// record kept there; a program on a DOS drive keeps the DOS rule.
bool HostProgramHoldsRecord(const char* program, size_t dirLen) {
    const std::string dir = dirLen ? std::string(program, dirLen) : std::string("./");
    return access((dir + "QUILLMAR.CFG").c_str(), F_OK) == 0;
}

}  // namespace

void MnuCfgLocate(char* cfgPath, char* ctxPath, char* devPath, const char* programPath) {
    const char* program = programPath ? programPath : "";
    const bool programHost = HostStyle(program);
    // The directory part keeps its separator; without one the files are
    // bare names in the current directory.
    size_t dirLen = 0;
    for (size_t i = 0; program[i]; ++i)
        if (program[i] == '\\' || (programHost && program[i] == '/')) dirLen = i + 1;

    const char* setup = std::getenv("QMSETUP");
    if (setup) {
        const size_t len = std::strlen(setup);
        const bool host = HostStyle(setup);
        const bool ends = len > 0 && (setup[len - 1] == '\\' || (host && setup[len - 1] == '/'));
        // An empty value names the root of the current drive.
        const char* sep = ends ? "" : host ? "/" : "\\";
        char cfgTail[16], ctxTail[16];
        std::snprintf(cfgTail, sizeof(cfgTail), "%sQUILLMAR.CFG", sep);
        std::snprintf(ctxTail, sizeof(ctxTail), "%sQUILLMAR.CTX", sep);
        Compose(cfgPath, setup, len, cfgTail, host);
        Compose(ctxPath, setup, len, ctxTail, host);
    } else if (const std::string fallback = FallbackDir();
               !fallback.empty() && (DirRefusesFiles(program, dirLen) ||
                                     (programHost && !HostProgramHoldsRecord(program, dirLen)))) {
        Compose(cfgPath, fallback.c_str(), fallback.size(), "QUILLMAR.CFG", true);
        Compose(ctxPath, fallback.c_str(), fallback.size(), "QUILLMAR.CTX", true);
    } else {
        Compose(cfgPath, program, dirLen, "QUILLMAR.CFG", programHost);
        Compose(ctxPath, program, dirLen, "QUILLMAR.CTX", programHost);
    }
    Compose(devPath, program, dirLen, "DDT\\QMDDT.CNF", programHost);
}

int16_t MnuCfgRead(CfgRecord* record, const char* path, char* message) {
    message[0] = 0;
    FILE* f = PlatFopen(path, "rb");
    if (!f) return 1;
    int16_t result = 1;
    if (std::fread(record, 1, sizeof(CfgRecord), f) != sizeof(CfgRecord))
        std::snprintf(message, MNU_CFG_PATH, "Unable To Read The Config File : %s", path);
    else if (strncmp(record->magic, CFG_MAGIC, sizeof(record->magic)) != 0)
        std::snprintf(message, MNU_CFG_PATH, "Corrupted Config File : %s", path);
    else if (record->version != CFG_VERSION)
        std::snprintf(message, MNU_CFG_PATH, "Invalid Version Of Config File : %s", path);
    else
        result = 0;
    std::fclose(f);
    // Damaged bytes are nobody's settings: the caller starts from the
    // defaults, and saves those rather than the damage under a good header.
    if (result != 0) std::memset(record, 0, sizeof(CfgRecord));
    return result;
}

namespace {

bool WriteRecord(FILE* f, const CfgRecord* record) {
    const bool written = std::fwrite(record, 1, sizeof(CfgRecord), f) == sizeof(CfgRecord);
    // A full disk may show only when the buffer is flushed at the close.
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

// Makes the fallback directory (and its parents) on the first save there.
void MakeFallbackDir(const std::string& host) {
    const std::string dir = FallbackDir();
    if (dir.empty() || host.compare(0, dir.size(), dir) != 0 || host.find('/', dir.size()) != std::string::npos) return;
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
        ::mkdir(dir.substr(0, slash).c_str(), 0700);
}

// Writes the record to a scratch file beside the file and renames it over
// the file, so that a failed save leaves the old settings whole. A save is
// never made in place: without a scratch file there is no save.
enum class Saved { Done, NoTemporary, Failed };

Saved ReplaceAtomically(const char* path, const CfgRecord* record) {
    std::string host = PlatHostPath(path, true);
    if (host.empty()) return Saved::NoTemporary;
    MakeFallbackDir(host);
    // A link stays a link: the file it names is replaced. Anything but a
    // plain file (a FIFO, a device, a directory) is not replaced at all.
    struct stat existing {};
    const bool exists = ::stat(host.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return Saved::NoTemporary;
    struct stat link {};
    if (::lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = exists ? realpath(host.c_str(), nullptr) : nullptr;
        if (!real) return Saved::NoTemporary;  // a link to nothing
        host = real;
        std::free(real);
    }
    std::string temp = host + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) return Saved::NoTemporary;
    mode_t mode = 0644;
    if (exists) {
        mode = existing.st_mode & 07777;
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            // Not ours to give away: the new file stays the process's.
        }
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(name.data());
        return Saved::NoTemporary;
    }
    if (!WriteRecord(f, record) || std::rename(name.data(), host.c_str()) != 0) {
        unlink(name.data());
        return Saved::Failed;
    }
    return Saved::Done;
}

}  // namespace

void MnuCfgWrite(CfgRecord* record, const char* path, char* message) {
    message[0] = 0;
    std::memset(record->magic, 0, sizeof(record->magic));
    std::memcpy(record->magic, CFG_MAGIC, sizeof(CFG_MAGIC));
    record->version = CFG_VERSION;
    record->marker = CFG_MARKER;
    const Saved saved = ReplaceAtomically(path, record);
    if (saved == Saved::Done) return;
    std::snprintf(message, MNU_CFG_PATH,
                  saved == Saved::Failed ? "Unable To Save To The Config File : %s" : "Unable To Save The Config File : %s",
                  path);
}
