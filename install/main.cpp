// INSTALL: copies the suite from its distribution into an installation
// directory and offers to configure C:\AUTOEXEC.BAT.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "insflow.hpp"
#include "platdos.hpp"
#include "plathost.hpp"
#include "platsys.hpp"

namespace {

// The DOS path of the running program: the drive whose directory holds it
// (the longest match; Z: is the host root) and the rest in backslashes.
std::string ProgramPath() {
    char* real = realpath("/proc/self/exe", nullptr);
    if (!real) return "";
    std::string host = real;
    std::free(real);
    char best = 0;
    size_t bestLen = 0;
    for (char d = 'A'; d <= 'Z'; ++d) {
        std::string root = PlatDriveRoot(d);
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root.empty()) continue;
        const bool inside = root == "/" || (host.compare(0, root.size(), root) == 0 &&
                                            (host.size() == root.size() || host[root.size()] == '/'));
        if (inside && (best == 0 || root.size() > bestLen)) {
            best = d;
            bestLen = root == "/" ? 0 : root.size();
        }
    }
    if (!best) return "";
    std::string rest = host.substr(bestLen);
    for (char& c : rest)
        if (c == '/') c = '\\';
    return std::string(1, best) + ":" + rest;
}

}  // namespace

int main(int argc, char** argv) {
    PlatKeepStandardDescriptorsOpen();
    PlatStart(PlatBackend::Auto);
    if (PlatCurrentBackend() != PlatBackend::Terminal) {
        // Panels that no one can see or answer would only wait.
        const char* why = PlatTerminalShortfall();
        std::fprintf(stderr, "INSTALL: the installer needs a terminal%s%s%s\n", why ? " (" : "", why ? why : "",
                     why ? ")" : "");
        return INS_EXIT_NO_TERMINAL;
    }
    int code = InsMain(argc > 0 ? argv[0] : "", ProgramPath());
    PlatShutdown();
    return code;
}
