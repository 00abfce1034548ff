// QVM files read through the QVM driver.
#include "fuzzmem.hpp"

FUZZ_TARGET(qvm) {
    fuzzmem::ReadWholeImage(data, size, IFF_TYPE_QVM);
    return 0;
}
