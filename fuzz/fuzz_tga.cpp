// Any input, read as a TARGA file.
#include "fuzzmem.hpp"

FUZZ_TARGET(tga) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_TARGA);
    return 0;
}
