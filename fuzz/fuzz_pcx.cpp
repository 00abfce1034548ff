// Any input, read as a PCX file.
#include "fuzzmem.hpp"

FUZZ_TARGET(pcx) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_PCX);
    return 0;
}
