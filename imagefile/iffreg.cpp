/*
 * Builds two sorted views of the drivers' format records and answers lookups from them. The first
 * call into the registry sorts the formats by type code and their writers by list position; later
 * calls share that result, which stays constant.
 */
#include "iffreg.hpp"

#include <strings.h>

#include <algorithm>
#include <vector>

namespace {

struct Views {
    std::vector<const IffFormat*> formats;
    std::vector<IffOutputKind> kinds;
};

// Built once, on first use (after every driver's record is constant-
// initialised), so no static-initialisation order matters.
const Views& Registry() {
    static const Views views = [] {
        Views v;
        for (const IffFormat* f : IfdFormatList()) v.formats.push_back(f);
        std::sort(v.formats.begin(), v.formats.end(),
                  [](const IffFormat* a, const IffFormat* b) { return a->fileType < b->fileType; });
        // The entries point into the drivers' own records, so those must live as long as the
        // views.
        for (const IffFormat* f : v.formats)
            for (const IffWriterKind& w : f->writers) v.kinds.push_back({f, &w});
        std::sort(v.kinds.begin(), v.kinds.end(), [](const IffOutputKind& a, const IffOutputKind& b) {
            return a.writer->listPosition < b.writer->listPosition;
        });
        return v;
    }();
    return views;
}

}  // namespace

std::span<const IffFormat* const> IffFormats() { return Registry().formats; }

const IffFormat* IffFindFormat(int16_t fileType) {
    for (const IffFormat* f : Registry().formats)
        if (f->fileType == fileType) return f;
    return nullptr;
}

int16_t IffLastTypeCode() {
    const auto& formats = Registry().formats;
    // Relies on the ascending sort. With no formats it gives the probe code, which makes IfdSelect
    // refuse every code.
    return formats.empty() ? int16_t{IFF_TYPE_PROBE} : formats.back()->fileType;
}

std::span<const IffOutputKind> IffOutputKinds() { return Registry().kinds; }

// The result is an index into IffOutputKinds(), which equals listPosition only while the positions
// run from 0 without gaps or repeats.
int16_t IffOutputKindOfExtension(const char* extension) {
    const auto& kinds = Registry().kinds;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Skips all but a format's first writer, so an extension shared by several writers has one
        // answer. front() is valid because only formats with a writer appear in this list.
        if (&kinds[i].format->writers.front() != kinds[i].writer) continue;
        for (const char* e : kinds[i].format->extensions)
            if (e && strcasecmp(e, extension) == 0) return static_cast<int16_t>(i);
    }
    return -1;
}
