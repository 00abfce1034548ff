/*
 * Asks one process-wide hook, if set, before calling calloc; frees bypass it.
 */
#include "prcmem.hpp"

#include <cstdlib>

namespace {
PrcAllocHook allocHook = nullptr;
}

void* PrcCalloc(size_t count, size_t size) {
    // calloc may return null for zero elements, which callers would take for failure.
    if (count == 0) count = 1;
    if (allocHook && !allocHook(count * size)) return nullptr;
    return std::calloc(count, size);
}

void PrcFree(void* p) { std::free(p); }

void PrcSetAllocHook(PrcAllocHook hook) { allocHook = hook; }

bool PrcAllocAllowed(size_t bytes) { return !allocHook || allocHook(bytes); }
