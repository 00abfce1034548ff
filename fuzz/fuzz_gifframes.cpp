// Any input, read as a GIF file whose later frames are composed: the first
// byte picks the frame, the rest is the file.
#include "fuzzmem.hpp"

FUZZ_TARGET(gifframes) {
    if (size < 1) return 0;
    fuzzmem::ReadWholeImage(data + 1, size - 1, IFF_TYPE_GIF, 1u + data[0] % 4u);
    return 0;
}
