// Morphast entry point: the interactive converter, or the command line.
#include <string>
#include <vector>

#include "cli.hpp"
#include "plathost.hpp"

int main(int argc, char** argv) {
    PlatKeepStandardDescriptorsOpen();
    std::vector<std::string> args(argv + 1, argv + argc);
    return CliMain(args, argc > 0 ? argv[0] : nullptr);
}
