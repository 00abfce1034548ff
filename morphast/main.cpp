// Morphast entry point.
#include <cstdio>
#include <cstring>

#include "iff.hpp"

namespace {

int Identify(int argc, char** argv) {
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        char message[256];
        uint16_t w = 0, h = 0, ax, ay, cmapSize = 0, bits = 0;
        int16_t hasCmap = 0, grey = 0, orient, mirrored;
        IffIdentify(argv[i], IFF_TYPE_PROBE, message, sizeof(message), &w, &h, &ax, &ay, &hasCmap, &grey, &cmapSize,
                    &bits, &orient, &mirrored);
        if (message[0]) {
            std::fprintf(stderr, "morphast: %s: %s\n", argv[i], message);
            status = 1;
            continue;
        }
        std::printf("%s: %ux%u\n", argv[i], w, h);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CmnErrSetSink(nullptr);
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("morphast 1.0.0\n");
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--identify") == 0) return Identify(argc, argv);
    std::fprintf(stderr, "usage: morphast --identify FILE...\n       morphast --version\n");
    return 2;
}
