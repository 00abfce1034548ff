// Any input, read as a GIF file.
#include "fuzzmem.hpp"

FUZZ_TARGET(gif) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_GIF);
    return 0;
}
