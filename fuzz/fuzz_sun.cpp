// Any input, read as a Sun raster file.
#include "fuzzmem.hpp"

FUZZ_TARGET(sun) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_SUN);
    return 0;
}
