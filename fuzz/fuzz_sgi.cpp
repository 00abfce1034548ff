// Any input, read as an SGI file.
#include "fuzzmem.hpp"

FUZZ_TARGET(sgi) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_SGI);
    return 0;
}
