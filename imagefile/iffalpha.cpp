/*
 * Blends an input's alpha over a background, or turns the input into 8-bit RGBA, while it is being
 * read. The switches store the caller's wishes in the control block before the header is read;
 * IffAlphaNoteHeader weighs them against the driver's header and keeps its decision there, and
 * IffAlphaAfterHeader fetches a map that the lines will need. The map and line readers then act on
 * that decision. Their true means the read was dealt with, failed or not, with the outcome in
 * *result; false leaves the plain driver call to the caller.
 */
#include "iffalpha.hpp"

#include <cstring>
#include <new>

#include "cmnerrors.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "iffalpha";
constexpr uint32_t kOpaque = 255;

// Maps of more than 8 bits a value and grey maps over a colour are left
// as they are: no driver gives such a map alpha.
bool Composites(const IffCB* cb, IffAlpha kind) { return cb->composite && cb->alpha == kind && cb->bits <= 8; }

// A value of the input's precision over the background's, by alpha.
uint8_t Over(uint32_t value, uint32_t alpha, uint32_t background) {
    // Adding half of 255 rounds to nearest: value 200 at alpha 128 over 100 gives (25600 + 12700 +
    // 127) / 255 = 150. Alpha 255 returns the value unchanged, alpha 0 the background.
    return static_cast<uint8_t>((value * alpha + background * (kOpaque - alpha) + kOpaque / 2) / kOpaque);
}

// The background at the input's precision.
void BackgroundAt(const IffCB* cb, uint32_t out[3]) {
    const uint32_t top = (1u << cb->bits) - 1;
    // At 4 bits top is 15, so a background of 200 becomes (3000 + 127) / 255 = 12; at 8 bits it
    // stays 200.
    for (int c = 0; c < 3; ++c) out[c] = (cb->background[c] * top + kOpaque / 2) / kOpaque;
}

bool GreyBackground(const IffCB* cb) {
    return cb->background[0] == cb->background[1] && cb->background[1] == cb->background[2];
}

}  // namespace

CmnErr IffSetBackground(IffCB* cb, const uint8_t* rgb) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_READ) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_READ_HEADER) return CMN_RAISE(ERR_IFF_RDHD_SEQUENCE);
    // A null rgb switches compositing off again. The state check above matters because
    // IffAlphaNoteHeader takes its decision from this flag while the header is read.
    cb->composite = rgb != nullptr;
    for (int c = 0; c < 3; ++c) cb->background[c] = rgb ? rgb[c] : 0;
    return CMN_OK;
}

CmnErr IffKeepAlpha(IffCB* cb) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_READ) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_READ_HEADER) return CMN_RAISE(ERR_IFF_RDHD_SEQUENCE);
    // Wins over a background: where the input can be expanded, IffAlphaNoteHeader clears
    // composite.
    cb->keepAlpha = true;
    return CMN_OK;
}

CmnErr IffKeepAlphaBeyondMaps(IffCB* cb, uint16_t mapEntries) {
    if (CmnErr e = IffKeepAlpha(cb)) return e;
    // Applies to colour maps with alpha in their entries: with 16 here, a 16-entry map stays a map
    // and a 17-entry one can be expanded.
    cb->mapKeptUpTo = mapEntries;
    return CMN_OK;
}

CmnErr IffWriteAlpha(IffCB* cb) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_SERVICE);
    cb->writeAlpha = true;
    return CMN_OK;
}

CmnErr IffWriteAspectInItsFields(IffCB* cb) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_SERVICE);
    cb->aspectInItsFields = true;
    return CMN_OK;
}

namespace {

// A map the core can read for itself: 8-bit or 16-bit values (the high
// byte kept, as callers take such maps), at most 256 entries.
bool MapReadable(const IffHeader& in) { return in.cmapSize <= 256 && (in.bits == 8 || in.bits == 16); }

}  // namespace

void IffAlphaNoteHeader(IffCB* cb, const IffHeader& in, IffHeader* h) {
    const bool known = in.alpha == IFF_ALPHA_IN_LINES || in.alpha == IFF_ALPHA_IN_MAP;
    // Alpha beside map indices is usable only through a map read here.
    const bool indexAlpha = known && in.alpha == IFF_ALPHA_IN_LINES && in.hasCmap;
    // Indices with alpha whose map cannot be read here count as having no alpha, so no later step
    // acts on it.
    cb->alpha = known && (!indexAlpha || MapReadable(in)) ? in.alpha : IFF_ALPHA_NONE;
    cb->indicesWithAlpha = indexAlpha && cb->alpha != IFF_ALPHA_NONE;
    h->alpha = cb->alpha;
    // The driver's own layout, kept because h->grey may change below while the driver still
    // delivers grey samples.
    cb->driverGrey = in.grey;
    cb->bits = in.bits;
    cb->cmapSize = in.cmapSize;
    cb->width = in.width;
    // One grey value cannot hold a blend with a coloured background: over 255, 0, 0 a grey input
    // becomes RGB, over 128, 128, 128 it stays grey.
    cb->greyToColour = cb->composite && cb->alpha != IFF_ALPHA_NONE && in.grey &&
                       (in.bits <= 8 || cb->indicesWithAlpha) && !GreyBackground(cb);
    if (cb->greyToColour) h->grey = false;
    // Kept alpha: samples of up to 8 bits, or a map the core reads, become
    // 8-bit RGBA, unless the map is one the caller keeps.
    const bool mapKept = in.hasCmap && !in.grey && cb->alpha == IFF_ALPHA_IN_MAP && in.cmapSize <= cb->mapKeptUpTo;
    cb->expanding = cb->keepAlpha && cb->alpha != IFF_ALPHA_NONE && (in.hasCmap ? MapReadable(in) : in.bits <= 8) &&
                    !mapKept;
    // Indices with alpha composited: grey or RGB samples through the map.
    cb->compositingIndices = !cb->expanding && cb->composite && cb->indicesWithAlpha;
    // A map the driver has is hidden from the caller here; IffAlphaAfterHeader reads it in the
    // caller's place.
    if (cb->expanding || cb->compositingIndices) {
        h->hasCmap = false;
        h->cmapSize = 0;
        h->bits = 8;
    }
    if (cb->expanding) {
        // Expanded samples carry their alpha along, so they must not be blended as well.
        cb->composite = false;
        cb->greyToColour = false;
        h->grey = false;
        h->rgbaLines = true;
    }
}

CmnErr IffAlphaAfterHeader(IffCB* cb) {
    // Relies on the state ReadHeader has just set: an input without a map is already at its lines
    // and needs nothing here.
    if (!(cb->expanding || cb->compositingIndices) || cb->state != IFF_STATE_READ_CMAP) return CMN_OK;
    const size_t entries = cb->cmapSize, samples = cb->driverGrey ? 1 : 3;
    const size_t width = cb->bits == 16 ? 2 : 1;
    std::vector<uint8_t> map;
    try {
        map.assign(entries * samples * width, 0);
        // Both tables get 256 entries whatever the map's size, so that an 8-bit index always falls
        // inside them: index 200 in a 16-entry map gives opaque black.
        cb->mapAlpha.assign(256, kOpaque);
        cb->map.assign(256 * 3, 0);
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    IffCmapRec rec{map.data(), cb->alpha == IFF_ALPHA_IN_MAP ? cb->mapAlpha.data() : nullptr};
    if (CmnErr e = cb->ops.RdCm(cb->driverState, &rec)) return e;
    for (size_t i = 0; i < entries; ++i)
        for (size_t c = 0; c < 3; ++c) {
            // A grey map has one value an entry, repeated for the three colours; in an RGB map,
            // colour 2 of entry 5 is value 17.
            const size_t k = i * samples + (samples == 1 ? 0 : c);
            uint8_t value = map[k];
            if (width == 2) {
                uint16_t wide;
                // k counts values, not bytes, so a 16-bit value starts at byte k * 2; 0x12FF is
                // kept as 0x12.
                std::memcpy(&wide, &map[k * 2], 2);
                value = static_cast<uint8_t>(wide >> 8);
            }
            cb->map[i * 3 + c] = value;
        }
    // The caller has been told there is no map and goes straight to the lines, so the state must
    // move on here.
    cb->state = IFF_STATE_READ_LINES;
    return CMN_OK;
}

bool IffAlphaReadMap(IffCB* cb, void* cmap, CmnErr* result) {
    if (!Composites(cb, IFF_ALPHA_IN_MAP)) return false;
    const size_t entries = cb->cmapSize, samples = cb->driverGrey ? 1 : 3;
    std::vector<uint8_t> map, alpha;
    try {
        map.assign(entries * samples, 0);
        alpha.assign(entries, kOpaque);
    } catch (const std::bad_alloc&) {
        *result = CMN_RAISE(ERR_NO_MEMORY);
        return true;
    }
    IffCmapRec rec{map.data(), alpha.data()};
    if ((*result = cb->ops.RdCm(cb->driverState, &rec)) != CMN_OK) return true;
    uint32_t background[3];
    BackgroundAt(cb, background);
    // A grey map over a coloured background was announced as RGB, so cmap needs room for three
    // values an entry: 16 grey entries fill 48 bytes.
    const size_t outSamples = cb->greyToColour ? 3 : samples;
    auto* out = static_cast<uint8_t*>(cmap);
    for (size_t i = 0; i < entries; ++i)
        for (size_t c = 0; c < outSamples; ++c)
            out[i * outSamples + c] = Over(map[i * samples + (samples == 1 ? 0 : c)], alpha[i], background[c]);
    return true;
}

namespace {

// A line as the driver gives it, into the control block's line buffer.
bool ReadDriverLine(IffCB* cb, IffRdScRec* rec, size_t samples, bool withAlpha, CmnErr* result) {
    try {
        cb->alphaLine.resize(size_t(cb->width) * samples);
    } catch (const std::bad_alloc&) {
        *result = CMN_RAISE(ERR_NO_MEMORY);
        return false;
    }
    // Redirects rec, so callers save their own output pointer before calling this.
    rec->buffer = cb->alphaLine.data();
    rec->withAlpha = withAlpha;
    return (*result = cb->ops.RdSc(cb->driverState, rec)) == CMN_OK;
}

// A line of the driver's, with its alpha or through the map, as 8-bit RGBA.
bool ExpandLine(IffCB* cb, IffRdScRec* rec, CmnErr* result) {
    const bool mapped = !cb->map.empty();
    const size_t colours = mapped ? 1 : (cb->driverGrey ? 1 : 3);
    const bool withAlpha = !mapped || cb->indicesWithAlpha;
    // Samples a pixel: 1 for plain indices, 2 for grey or indices with alpha, 4 for RGB with
    // alpha.
    const size_t samples = colours + (withAlpha ? 1 : 0);
    uint8_t* out = rec->buffer;
    if (!ReadDriverLine(cb, rec, samples, withAlpha, result)) return true;
    const uint8_t* in = cb->alphaLine.data();
    const unsigned bits = cb->bits;
    for (uint32_t x = 0; x < cb->width; ++x, in += samples, out += 4) {
        if (mapped) {
            std::memcpy(out, &cb->map[size_t(in[0]) * 3], 3);
            out[3] = withAlpha ? in[1] : cb->mapAlpha[in[0]];
        } else if (colours == 1) {
            out[0] = out[1] = out[2] = IfuWidenTo8(in[0], bits);
            out[3] = in[1];
        } else {
            for (int c = 0; c < 3; ++c) out[c] = IfuWidenTo8(in[c], bits);
            // Alpha is copied without widening: it is on the 0 to 255 scale whatever the colours'
            // precision.
            out[3] = in[3];
        }
    }
    return true;
}

// A line of indices and alpha through the map, over the 8-bit background:
// grey where the map and the background are, RGB otherwise.
bool CompositeIndices(IffCB* cb, IffRdScRec* rec, CmnErr* result) {
    uint8_t* out = rec->buffer;
    if (!ReadDriverLine(cb, rec, 2, true, result)) return true;
    const size_t outSamples = cb->driverGrey && !cb->greyToColour ? 1 : 3;
    const uint8_t* in = cb->alphaLine.data();
    for (uint32_t x = 0; x < cb->width; ++x, in += 2, out += outSamples) {
        const uint8_t* colour = &cb->map[size_t(in[0]) * 3];
        // The stored map is already 8-bit, so the background is used without BackgroundAt.
        for (size_t c = 0; c < outSamples; ++c) out[c] = Over(colour[c], in[1], cb->background[c]);
    }
    return true;
}

}  // namespace

bool IffAlphaReadLine(IffCB* cb, IffRdScRec* rec, CmnErr* result) {
    if (cb->expanding) return ExpandLine(cb, rec, result);
    // Must precede the Composites test, which an input with an 8-bit map can pass too: its indices
    // would then be blended as if they were colours.
    if (cb->compositingIndices) return CompositeIndices(cb, rec, result);
    if (!Composites(cb, IFF_ALPHA_IN_LINES)) return false;
    const size_t samples = cb->driverGrey ? 1 : 3, step = samples + 1;
    try {
        cb->alphaLine.resize(size_t(cb->width) * step);
    } catch (const std::bad_alloc&) {
        *result = CMN_RAISE(ERR_NO_MEMORY);
        return true;
    }
    uint8_t* const caller = rec->buffer;
    rec->buffer = cb->alphaLine.data();
    rec->withAlpha = true;
    if ((*result = cb->ops.RdSc(cb->driverState, rec)) != CMN_OK) return true;
    uint32_t background[3];
    BackgroundAt(cb, background);
    const size_t outSamples = cb->greyToColour ? 3 : samples;
    const uint8_t* in = cb->alphaLine.data();
    uint8_t* out = caller;
    for (uint32_t x = 0; x < cb->width; ++x, in += step, out += outSamples) {
        // Alpha follows the colours: in[1] for grey, in[3] for RGB.
        const uint32_t a = in[samples];
        for (size_t c = 0; c < outSamples; ++c) out[c] = Over(in[samples == 1 ? 0 : c], a, background[c]);
    }
    return true;
}
