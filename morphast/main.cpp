// Morphast entry point: the interactive converter, or the command line.
#include <string>
#include <vector>

#include "cli.hpp"
#include "dospath.hpp"
#include "ifi.hpp"
#include "plathost.hpp"

int main(int argc, char** argv) {
    PlatKeepStandardDescriptorsOpen();
    // Image files are named as DOS names are: drive letters, case-blind.
    IfiSetPathResolver(PlatHostPath);
    std::vector<std::string> args(argv + 1, argv + argc);
    return CliMain(args, argc > 0 ? argv[0] : nullptr);
}
