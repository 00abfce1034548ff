// Starbase bitmap files read through the Starbase driver.
#include "fuzzmem.hpp"

FUZZ_TARGET(starb) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_STARBASE);
    return 0;
}
