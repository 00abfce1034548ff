// Converts a picture to a 256-colour GIF through the engine alone, with the
// observer's defaults (nothing shown, never stopped). Exit 0 when the GIF
// was written and begins as one.
#include <cstdio>
#include <cstring>
#include <string>

#include "convert.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int16_t gif = -1;
    for (int16_t t = 0; t < OutTypeCount(); ++t)
        if (std::strcmp(OutType(t).writer->cliName, "gif") == 0) gif = t;
    if (gif < 0) return 3;
    OutputRequest r{};
    r.inputName = argv[1];
    r.outputName = argv[2];
    r.inputTypeIndex = 1;  // probe
    r.inputSelected = 1;
    r.outputTypeIndex = gif;
    r.viewWidth = r.width = 64;
    r.viewHeight = r.height = 48;
    r.colours.count = 256;
    r.compressionIndex = OutType(gif).writer->compression;
    r.paletteMethod = OUT_PALETTE_BEST;
    OutObserver quiet;
    const OutOutcome o = OutConvert(r, "", quiet);
    if (!o.completed) {
        std::fprintf(stderr, "%s: %s\n", argv[1], o.message.c_str());
        return 1;
    }
    char head[6] = {};
    FILE* f = std::fopen(argv[2], "rb");
    const bool gifHead = f && std::fread(head, 1, 6, f) == 6 && std::memcmp(head, "GIF8", 4) == 0;
    if (f) std::fclose(f);
    return gifHead ? 0 : 1;
}
