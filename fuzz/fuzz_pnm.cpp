// Any input, read as a PNM file.
#include "fuzzmem.hpp"

FUZZ_TARGET(pnm) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_PNM);
    return 0;
}
