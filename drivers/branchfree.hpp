// Selects without branches, for the LZW coders' inner loops: whether the
// next byte or pixel extends the string follows the data, and a branch on
// it would be mispredicted about one step in three.
#pragma once

#include <cstdint>

// Hides a value's origin from the optimiser, so that the selects built on
// it stay arithmetic instead of becoming branches again.
inline uint32_t Opaque(uint32_t v) {
    asm("" : "+r"(v));
    return v;
}
inline uint64_t Opaque(uint64_t v) {
    asm("" : "+r"(v));
    return v;
}

// `test ? ifNonzero : ifZero` by a conditional move, never a branch.
inline uint32_t PickByZero(uint32_t test, uint32_t ifNonzero, uint32_t ifZero) {
#if defined(__x86_64__)
    asm("test %1, %1\n\tcmovz %2, %0" : "+r"(ifNonzero) : "r"(test), "r"(ifZero) : "cc");
    return ifNonzero;
#else
    const uint32_t zero = Opaque(0u - static_cast<uint32_t>(test == 0));
    return (ifNonzero & ~zero) | (ifZero & zero);
#endif
}
