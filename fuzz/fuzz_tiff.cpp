// Any input, read as a TIFF file.
#include "fuzzmem.hpp"

FUZZ_TARGET(tiff) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_TIFF);
    return 0;
}
