// Any input, read as an XWD file.
#include "fuzzmem.hpp"

FUZZ_TARGET(xwd) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_XWD);
    return 0;
}
