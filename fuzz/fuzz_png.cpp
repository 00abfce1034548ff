// Any input, read as a PNG file.
#include "fuzzmem.hpp"

FUZZ_TARGET(png) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_PNG);
    return 0;
}
