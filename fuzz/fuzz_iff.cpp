// Any input, probed through every driver.
#include "fuzzmem.hpp"

FUZZ_TARGET(iff) {
    fuzzmem::ReadWholeImage(data, size, 1);
    return 0;
}
