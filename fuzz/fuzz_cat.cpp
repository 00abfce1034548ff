// CATIA raster files, read through the CATIA driver only.
#include "fuzzmem.hpp"

FUZZ_TARGET(cat) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_CATIA);
    return 0;
}
