// Any input, read as a JPEG file.
#include "fuzzmem.hpp"

FUZZ_TARGET(jpeg) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_JPEG);
    return 0;
}
