// Zero-filled allocation for the processing modules, with a hook so that
// tests can make chosen allocations fail.
#pragma once

#include <cstddef>

// Returns zero-filled memory of count * size bytes, or null. Goes through
// the hook when one is set.
void* PrcCalloc(size_t count, size_t size);
void PrcFree(void* p);

// Test hook: called with the byte count of each allocation; returning false
// makes that allocation fail. Null restores normal allocation.
using PrcAllocHook = bool (*)(size_t bytes);
void PrcSetAllocHook(PrcAllocHook hook);
// Asks the hook about an allocation made another way (the converter's
// buffers): false when the hook wants it to fail. True without a hook.
bool PrcAllocAllowed(size_t bytes);
