// In-memory files served through the I/O layer's callback mode, and the
// registry that lets the normal test run replay every fuzz target's corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ifi.hpp"

namespace fuzzmem {

// The bytes that the next opens for reading will see (each open starts at
// offset 0). Files opened for writing append to Written().
void SetSource(const uint8_t* data, size_t size);
std::vector<uint8_t>& Written();
const IfiCallbacks* Callbacks();

// Opens data as an image of fileType (1 probes), reads the header, the
// colour map and every line of every pass, then closes. Errors end the walk.
// page: the image of a file that holds several.
void ReadWholeImage(const uint8_t* data, size_t size, int16_t fileType, uint32_t page = 0);

using FuzzFn = int (*)(const uint8_t* data, size_t size);
std::map<std::string, FuzzFn>& Registry();
struct Registrar {
    Registrar(const char* name, FuzzFn fn) { Registry()[name] = fn; }
};

}  // namespace fuzzmem

// Defines a fuzz target. Under libFuzzer it is the entry point; in the test
// build it is registered by name for the corpus replay.
#ifdef MORPH_LIBFUZZER
#define FUZZ_TARGET(name)                                                                 \
    static int FuzzBody_##name(const uint8_t* data, size_t size);                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {             \
        return FuzzBody_##name(data, size);                                               \
    }                                                                                     \
    static int FuzzBody_##name(const uint8_t* data, size_t size)
#else
#define FUZZ_TARGET(name)                                                                 \
    static int FuzzBody_##name(const uint8_t* data, size_t size);                         \
    static fuzzmem::Registrar fuzzRegistrar_##name(#name, FuzzBody_##name);               \
    static int FuzzBody_##name(const uint8_t* data, size_t size)
#endif
