// Vantor entry point: the suite's launcher.
#include <cstdio>
#include <string>
#include <vector>

#include "platexec.hpp"
#include "plathost.hpp"
#include "platsys.hpp"
#include "vantor.hpp"

int main(int argc, char** argv) {
    PlatKeepStandardDescriptorsOpen();
    // Argument zero the way DOS gives it: the full path of this program,
    // whose directory holds the suite's other programs.
    std::string self = PlatProgramPath(argc > 0 ? argv[0] : "vantor");
    std::vector<const char*> args;
    args.push_back(self.c_str());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    PlatStart();
    if (PlatCurrentBackend() != PlatBackend::Terminal) {
        // A menu that no one can see or answer would only wait.
        const char* why = PlatTerminalShortfall();
        std::fprintf(stderr, "vantor: the launcher needs a terminal%s%s%s\n", why ? " (" : "", why ? why : "",
                     why ? ")" : "");
        return 2;
    }
    int status = VanMain(static_cast<int>(args.size()), args.data(), PlatExecReplace);
    PlatShutdown();
    return status;
}
