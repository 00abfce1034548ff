// CAEDS picture files, read as both the text and the binary variant.
#include "fuzzmem.hpp"

FUZZ_TARGET(caeds) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_CAEDS1);
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_CAEDS2);
    return 0;
}
