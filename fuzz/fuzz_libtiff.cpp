// Any input, read as a TIFF file through libtiff.
#include "fuzzmem.hpp"

FUZZ_TARGET(libtiff) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_LIBTIFF);
    return 0;
}
