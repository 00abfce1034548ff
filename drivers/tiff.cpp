// TIFF header, directory and strips.
#include "tiff.hpp"
#include "cmnerrors.hpp"
#include "ifu.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>


#include "cmnlimits.hpp"
#include "cmnowned.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* CMN_TAG = "tiff";

// One value per thread, so files handled on different threads do not overwrite each other's error.
// A later success does not reset it, so it means something only right after a call has failed.
thread_local CmnErr lastError = CMN_OK;  // the calling thread's last error

constexpr uint16_t kTiffVersion = 42;
constexpr size_t kEntrySize = 12;
// The BigTIFF form: version 43, 8-byte offsets, entries of 20 bytes.
constexpr uint16_t kBigTiffVersion = 43;
constexpr uint16_t kBigOffsetBytes = 8;
constexpr size_t kBigEntrySize = 20;
constexpr size_t kBigHeaderSize = 16;
constexpr size_t kClassicHeaderSize = 8;
constexpr uint16_t kTypeLong8 = 16;
std::atomic<uint64_t> classicLimit{0};  // 0: the 4 GiB that 32-bit offsets reach
// The most values any array tag can usefully hold: a colour map of three
// times 2^16 entries. More is refused before anything is allocated.
constexpr uint32_t kArrayMax = 3u * 65536u;

// The public functions pass their failures through here. The helpers in the unnamed namespaces
// return plain codes and leave the recording to whichever public function called them.
CmnErr Keep(CmnErr e) { return TiffKeepError(e); }

// Gives the bytes one value takes in the file. The result 0 marks a type that is not decoded here;
// ReadValues then delivers zeros instead of failing, so one odd entry does not make the directory
// unreadable.
uint16_t TypeSize(uint16_t type) {
    switch (type) {
        case TIFF_BYTE:
        case TIFF_ASCII: return 1;
        case TIFF_SHORT: return 2;
        case TIFF_LONG: return 4;
        case TIFF_RATIONAL: return 8;
        default: return 0;
    }
}


struct Entry {
    // The count is in values of the type, not in bytes. The four value bytes stay in the file's
    // byte order, because only the type and count together tell whether they are packed values or
    // an offset.
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t value[4];  // the value itself when it fits, else its offset
};

CmnErr ReadEntry(TiffFile* tf, uint64_t at, Entry* e) {
    uint8_t raw[kEntrySize];
    if (at + kEntrySize > tf->fileSize) return CMN_RAISE(ERR_TIFF_INVALID);
    if (CmnErr err = IfiSeek(tf->file, static_cast<int64_t>(at), IFI_SEEK_SET)) return err;
    if (CmnErr err = IfiRead(raw, 1, kEntrySize, tf->file)) return err;
    e->tag = IfuGet16(raw, tf->swap);
    e->type = IfuGet16(raw + 2, tf->swap);
    e->count = IfuGet32(raw + 4, tf->swap);
    std::memcpy(e->value, raw + 8, 4);
    return CMN_OK;
}

// Reads the first `items` values of an entry, each widened to 32 bits; a
// RATIONAL gives numerator and denominator. Types of unknown size read as 0.
CmnErr ReadValues(TiffFile* tf, const Entry& e, uint32_t items, std::vector<uint32_t>& out) {
    uint16_t size = TypeSize(e.type);
    items = std::min(items, e.count);
    out.clear();
    if (size == 0) {
        out.assign(items, 0);
        return CMN_OK;
    }
    uint64_t bytes = static_cast<uint64_t>(items) * size;
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (static_cast<uint64_t>(e.count) * size <= 4) {
        std::memcpy(raw.data(), e.value, static_cast<size_t>(bytes));
    } else {
        uint32_t offset = IfuGet32(e.value, tf->swap);
        if (offset > tf->fileSize || bytes > tf->fileSize - offset) return CMN_RAISE(ERR_TIFF_INVALID);
        if (CmnErr err = IfiSeek(tf->file, static_cast<int64_t>(offset), IFI_SEEK_SET)) return err;
        if (CmnErr err = IfiReadBytes(raw.data(), raw.size(), tf->file)) return err;
    }
    bool swap = tf->swap != 0;
    out.reserve(size == 8 ? items * 2u : items);
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* p = raw.data() + static_cast<size_t>(i) * size;
        switch (size) {
            case 1: out.push_back(p[0]); break;
            case 2: out.push_back(IfuGet16(p, swap)); break;
            case 4: out.push_back(IfuGet32(p, swap)); break;
            default:
                out.push_back(IfuGet32(p, swap));
                out.push_back(IfuGet32(p + 4, swap));
                break;
        }
    }
    return CMN_OK;
}

// A value that does not fit the 16-bit field it goes into makes the file invalid.
CmnErr Narrow16(uint32_t value, uint16_t* field) {
    if (value > 0xFFFF) return CMN_RAISE(ERR_TIFF_INVALID);
    *field = static_cast<uint16_t>(value);
    return CMN_OK;
}

// Stops at the first value above 0xFFFF. The field has then already been resized and partly
// filled, so after an error its contents are of no use.
CmnErr ToShorts(const std::vector<uint32_t>& values, std::vector<uint16_t>& field) {
    field.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        if (CmnErr e = Narrow16(values[i], &field[i])) return e;
    return CMN_OK;
}

// These tags have a length that depends on the image or the text. ReadOneTag reads all their
// values, whereas for other tags it reads just the number ValuesNeeded gives.
bool IsArrayTag(uint16_t tag) {
    switch (tag) {
        case TIFF_TAG_STRIP_OFFSETS:
        case TIFF_TAG_STRIP_BYTE_COUNTS:
        case TIFF_TAG_GRAY_RESPONSE_CURVE:
        case TIFF_TAG_COLOR_RESPONSE_CURVES:
        case TIFF_TAG_SOFTWARE:
        case TIFF_TAG_COLOR_MAP: return true;
        default: return false;
    }
}

// How many values a tag of the table needs; 0 for a tag outside the table.
uint32_t ValuesNeeded(uint16_t tag) {
    switch (tag) {
        case TIFF_TAG_NEW_SUBFILE_TYPE:
        case TIFF_TAG_SUBFILE_TYPE:
        case TIFF_TAG_IMAGE_WIDTH:
        case TIFF_TAG_IMAGE_LENGTH:
        case TIFF_TAG_BITS_PER_SAMPLE:
        case TIFF_TAG_COMPRESSION:
        case TIFF_TAG_PHOTOMETRIC:
        case TIFF_TAG_FILL_ORDER:
        case TIFF_TAG_ORIENTATION:
        case TIFF_TAG_SAMPLES_PER_PIXEL:
        case TIFF_TAG_ROWS_PER_STRIP:
        case TIFF_TAG_X_RESOLUTION:
        case TIFF_TAG_Y_RESOLUTION:
        case TIFF_TAG_PLANAR_CONFIG:
        case TIFF_TAG_GRAY_RESPONSE_UNIT:
        case TIFF_TAG_PREDICTOR: return 1;
        case TIFF_TAG_WHITE_POINT: return 2;
        case TIFF_TAG_PRIMARY_CHROMATICITIES: return 6;
        case TIFF_TAG_DATE_TIME: return TIFF_DATE_TIME_SIZE;
        // For an array tag the 1 only says that the tag is known; its real length comes from the
        // entry's count. The 0 for other tags makes ReadOneTag pass over them.
        default: return IsArrayTag(tag) ? 1 : 0;
    }
}

CmnErr StoreSingle(TiffDir* dir, uint16_t tag, const std::vector<uint32_t>& v) {
    // An empty list counts as the value 0, so the cases below need no test of their own.
    uint32_t first = v.empty() ? 0 : v[0];
    switch (tag) {
        case TIFF_TAG_NEW_SUBFILE_TYPE: dir->newSubfileType = first; return CMN_OK;
        case TIFF_TAG_SUBFILE_TYPE:
            // The older tag numbers the kinds of image, the newer one uses bit flags: 1 (full
            // size) becomes 0, 2 (reduced) becomes 1 and 3 (one page of several) becomes 2. Both
            // tags share one field, so the later entry in the directory wins.
            dir->newSubfileType = first == 1 ? 0 : first == 2 ? 1 : first == 3 ? 2 : first;
            return CMN_OK;
        case TIFF_TAG_IMAGE_WIDTH: dir->imageWidth = first; return CMN_OK;
        case TIFF_TAG_IMAGE_LENGTH: dir->imageLength = first; return CMN_OK;
        case TIFF_TAG_BITS_PER_SAMPLE: return Narrow16(first, &dir->bitsPerSample);
        case TIFF_TAG_COMPRESSION: return Narrow16(first, &dir->compression);
        case TIFF_TAG_PHOTOMETRIC:
            // Lets TiffReadDir tell a missing tag from one that is present with the value 0; only
            // a missing one is replaced by RGB for three or more samples.
            dir->photometricGiven = true;
            return Narrow16(first, &dir->photometric);
        case TIFF_TAG_FILL_ORDER: return Narrow16(first, &dir->fillOrder);
        case TIFF_TAG_ORIENTATION: return Narrow16(first, &dir->orientation);
        case TIFF_TAG_SAMPLES_PER_PIXEL: return Narrow16(first, &dir->samplesPerPixel);
        case TIFF_TAG_ROWS_PER_STRIP:
            // Any count from the image length up means one strip.
            dir->rowsPerStrip = first;
            return CMN_OK;
        case TIFF_TAG_X_RESOLUTION:
        case TIFF_TAG_Y_RESOLUTION: {
            uint32_t* r = tag == TIFF_TAG_X_RESOLUTION ? dir->xResolution : dir->yResolution;
            r[0] = first;
            // An entry that is not RATIONAL gives one word, which leaves the denominator 0.
            // BuildTags writes no resolution whose numerator or denominator is 0.
            r[1] = v.size() > 1 ? v[1] : 0;
            return CMN_OK;
        }
        case TIFF_TAG_PLANAR_CONFIG: return Narrow16(first, &dir->planarConfig);
        case TIFF_TAG_GRAY_RESPONSE_UNIT: return Narrow16(first, &dir->grayResponseUnit);
        case TIFF_TAG_PREDICTOR: return Narrow16(first, &dir->predictor);
        default: return CMN_OK;
    }
}

// Fixed-size tags whose entry must hold all their values.
CmnErr StoreFixed(TiffDir* dir, uint16_t tag, const std::vector<uint32_t>& v, uint32_t needed) {
    bool rational = true;
    uint32_t* target = nullptr;
    if (tag == TIFF_TAG_WHITE_POINT) target = dir->whitePoint;
    else if (tag == TIFF_TAG_PRIMARY_CHROMATICITIES) target = dir->primaryChromaticities;
    else rational = false;
    if (rational) {
        // Entries of another type than RATIONAL carry one value per item.
        size_t words = needed * 2;
        // The targets hold numerator and denominator for each value: 4 words for the white point,
        // 12 for the primaries. Six LONG primaries would fill the first six words, and the other
        // six become 0.
        for (size_t i = 0; i < words; ++i) target[i] = i < v.size() ? v[i] : 0;
        return CMN_OK;
    }
    // Indexing without a size test relies on ReadOneTag, which has refused an entry with fewer
    // than TIFF_DATE_TIME_SIZE values.
    for (size_t i = 0; i < TIFF_DATE_TIME_SIZE; ++i) dir->dateTime[i] = static_cast<char>(v[i]);
    return CMN_OK;
}

CmnErr StoreArray(TiffDir* dir, uint16_t tag, const std::vector<uint32_t>& v) {
    switch (tag) {
        case TIFF_TAG_STRIP_OFFSETS: dir->stripOffsets.assign(v.begin(), v.end()); return CMN_OK;
        case TIFF_TAG_STRIP_BYTE_COUNTS: dir->stripByteCounts = v; return CMN_OK;
        case TIFF_TAG_GRAY_RESPONSE_CURVE: return ToShorts(v, dir->grayResponseCurve);
        case TIFF_TAG_COLOR_RESPONSE_CURVES: return ToShorts(v, dir->colorResponseCurves);
        case TIFF_TAG_COLOR_MAP: return ToShorts(v, dir->colorMap);
        case TIFF_TAG_SOFTWARE: {
            dir->software.clear();
            for (uint32_t c : v) {
                if (c == 0) break;
                dir->software.push_back(static_cast<char>(c));
            }
            return CMN_OK;
        }
        default: return CMN_OK;
    }
}

// Tags this reader came to read later than the others: one that cannot be
// read is passed over, as it was before, so that no file read without them
// is refused because of them.
bool IsLateTag(uint16_t tag) { return tag == TIFF_TAG_EXTRA_SAMPLES || tag == TIFF_TAG_SAMPLE_FORMAT; }

// More extra samples than this are no picture this reader takes anyway.
constexpr uint32_t kMostExtraSamples = 16;

void ReadLateTag(TiffFile* tf, TiffDir* dir, const Entry& e) {
    if (e.count == 0 || TypeSize(e.type) == 0 || e.type == TIFF_RATIONAL) return;
    const bool extra = e.tag == TIFF_TAG_EXTRA_SAMPLES;
    std::vector<uint32_t> values;
    const uint32_t quiet = CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL;
    CmnErrSuppress(quiet);
    const bool read = ReadValues(tf, e, extra ? std::min(e.count, kMostExtraSamples) : 1, values) == CMN_OK;
    CmnErrResume(quiet);
    if (!read || values.empty()) return;
    // Every sample has its format; this reader takes samples of one kind,
    // so the first stands for all.
    if (!extra) {
        if (values[0] <= 0xFFFF) dir->sampleFormat = static_cast<uint16_t>(values[0]);
        return;
    }
    dir->extraSamples.clear();
    for (uint32_t v : values) dir->extraSamples.push_back(static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)));
}

CmnErr ReadOneTag(TiffFile* tf, TiffDir* dir, const Entry& e) {
    if (IsLateTag(e.tag)) {
        ReadLateTag(tf, dir, e);
        return CMN_OK;
    }
    uint32_t needed = ValuesNeeded(e.tag);
    if (needed == 0 || e.count == 0) return CMN_OK;
    bool array = IsArrayTag(e.tag);
    if (!array && e.count < needed) return CMN_RAISE(ERR_ARGUMENT);
    if (array && e.count > kArrayMax) return CMN_RAISE(ERR_TIFF_INVALID);
    std::vector<uint32_t> values;
    if (CmnErr err = ReadValues(tf, e, array ? e.count : needed, values)) return err;
    if (array) {
        if (CmnErr err = StoreArray(dir, e.tag, values)) return err;
        return CMN_OK;
    }
    if (needed > 1) return StoreFixed(dir, e.tag, values, needed);
    return StoreSingle(dir, e.tag, values);
}

constexpr uint64_t kMostExpansion = 4096;

// The decoded size of a row and of a strip, and the strips the image has.
CmnErr ComputeStripLayout(TiffDir* dir, uint64_t fileSize) {
    // These divisors and factors must be nonzero before the layout is worked out. The image length
    // must be nonzero too, which TiffReadDir checks before calling.
    if (dir->rowsPerStrip == 0 || dir->bitsPerSample == 0 || dir->samplesPerPixel == 0)
        return CMN_RAISE(ERR_TIFF_INVALID);
    // Planar RGB keeps one component in a row, other layouts keep all samples of a pixel together.
    // At 100 pixels of three 8-bit samples a row is 100 bytes planar and 300 bytes interleaved. A
    // 32-bit width times two 16-bit fields still fits in 64 bits.
    uint64_t bits = dir->photometric == TIFF_PHOTO_RGB && dir->planarConfig == 2
                        ? uint64_t(dir->imageWidth) * dir->bitsPerSample
                        : uint64_t(dir->imageWidth) * dir->samplesPerPixel * dir->bitsPerSample;
    uint64_t bytesPerRow = (bits + 7) / 8;
    // Rows are read as streams: a row is bounded by 32-bit sizes only.
    if (bytesPerRow > 0xFFFFFFFFu) return CMN_RAISE(ERR_TIFF_INVALID);
    dir->bytesPerRow = static_cast<uint32_t>(bytesPerRow);
    // A strip never holds more rows than the image.
    uint32_t rows = std::min<uint32_t>(dir->rowsPerStrip, dir->imageLength);
    // The clamped value goes back into the directory, so the default of 0xFFFFFFFF becomes the
    // image length and later strip sizes follow from real rows.
    dir->rowsPerStrip = rows;
    // Rounds up without overflow: 100 rows at 30 a strip give 99 / 30 + 1 = 4 strips, the last
    // with 10 rows.
    uint32_t strips = (dir->imageLength - 1u) / rows + 1u;
    uint64_t stripSize = uint64_t(rows) * bytesPerRow;
    bool single = strips == 1 && dir->compression == TIFF_COMP_NONE;
    // Strips are read as streams: their size is bounded only by the file.
    if (stripSize > 0xFFFFFFFFu) return CMN_RAISE(ERR_TIFF_INVALID);
    dir->stripSize = static_cast<uint32_t>(stripSize);
    dir->stripsPerImage = strips;
    // Missing byte counts can be filled in only for a single uncompressed strip, whose stored size
    // equals its decoded size. A compressed length cannot be derived from the dimensions.
    if (dir->stripByteCounts.empty()) {
        if (!single) return CMN_RAISE(ERR_TIFF_INVALID);
        dir->stripByteCounts.assign(1, dir->stripSize);
    }
    // Every strip the image has needs its offset and its count.
    if (dir->stripOffsets.size() < strips || dir->stripByteCounts.size() < strips) return CMN_RAISE(ERR_TIFF_INVALID);
    // Sizes are 32-bit, so a small file could ask for rows of gigabytes: the
    // strips, as far as the file holds them, must be able to hold the
    // picture. No codec read here makes more than 4096 bytes of one byte
    // (an LZW code of 9 bits at most gives a string of 4094).
    uint64_t stored = 0;
    for (uint32_t i = 0; i < strips; ++i) {
        const uint64_t offset = dir->stripOffsets[i];
        // A strip that starts beyond the end adds nothing, and one that runs over the end counts
        // only up to it. The loop may index both arrays because their sizes were checked against
        // the number of strips.
        if (offset < fileSize) stored += std::min<uint64_t>(dir->stripByteCounts[i], fileSize - offset);
    }
    // One row is allowed on top of the limit as slack. With 10 stored bytes and rows of 500 bytes,
    // pictures of up to 40960 + 500 decoded bytes pass.
    if (uint64_t(dir->imageLength) * bytesPerRow > stored * kMostExpansion + bytesPerRow) return CMN_RAISE(ERR_TIFF_INVALID);
    return CMN_OK;
}

// Values the writer puts into an entry: raw little-endian bytes.
struct OutTag {
    uint16_t tag;
    uint16_t type;
    // Counted in values of the type, while the size of the vector is in bytes. TiffWriteDir writes
    // the count into the entry but uses the byte size to choose between storing in place and
    // storing an offset.
    uint32_t count;
    std::vector<uint8_t> bytes;
};

OutTag Longs(uint16_t tag, const uint32_t* v, size_t n) {
    OutTag t{tag, TIFF_LONG, static_cast<uint32_t>(n), std::vector<uint8_t>(n * 4)};
    for (size_t i = 0; i < n; ++i) IfuPutLe32(&t.bytes[i * 4], v[i]);
    return t;
}
OutTag Shorts(uint16_t tag, const uint16_t* v, size_t n) {
    OutTag t{tag, TIFF_SHORT, static_cast<uint32_t>(n), std::vector<uint8_t>(n * 2)};
    for (size_t i = 0; i < n; ++i) IfuPutLe16(&t.bytes[i * 2], v[i]);
    return t;
}
OutTag Long8s(uint16_t tag, const uint64_t* v, size_t n) {
    OutTag t{tag, kTypeLong8, static_cast<uint32_t>(n), std::vector<uint8_t>(n * 8)};
    for (size_t i = 0; i < n; ++i) {
        IfuPutLe32(&t.bytes[i * 8], static_cast<uint32_t>(v[i]));
        IfuPutLe32(&t.bytes[i * 8 + 4], static_cast<uint32_t>(v[i] >> 32));
    }
    return t;
}
// Offsets of a classic file are below its limit: 32 bits hold them.
OutTag Offsets(uint16_t tag, const std::vector<uint64_t>& v, size_t n, bool big) {
    if (big) return Long8s(tag, v.data(), n);
    std::vector<uint32_t> narrow(v.begin(), v.begin() + static_cast<ptrdiff_t>(n));
    return Longs(tag, narrow.data(), n);
}
OutTag Short(uint16_t tag, uint16_t v) { return Shorts(tag, &v, 1); }
OutTag Long(uint16_t tag, uint32_t v) { return Longs(tag, &v, 1); }
OutTag Rationals(uint16_t tag, const uint32_t* v, size_t n) {
    OutTag t = Longs(tag, v, n * 2);
    t.type = TIFF_RATIONAL;
    t.count = static_cast<uint32_t>(n);
    return t;
}
OutTag Ascii(uint16_t tag, const char* s, size_t n) {
    OutTag t{tag, TIFF_ASCII, static_cast<uint32_t>(n), std::vector<uint8_t>(s, s + n)};
    return t;
}

// Pairs of numerator and denominator: the white point is x = 0.313, y = 0.329. These tables serve
// TiffDefault when reading and BuildTags when leaving out tags that hold the defaults, so both
// directions must use the same numbers.
const uint32_t DEFAULT_WHITE_POINT[4] = {313, 1000, 329, 1000};
const uint32_t DEFAULT_PRIMARIES[12] = {635, 1000, 340, 1000, 305, 1000, 595, 1000, 155, 1000, 70, 1000};

std::vector<OutTag> BuildTags(const TiffDir* d, bool big) {
    std::vector<OutTag> tags;
    tags.push_back(Long(TIFF_TAG_NEW_SUBFILE_TYPE, d->newSubfileType));
    tags.push_back(Long(TIFF_TAG_IMAGE_WIDTH, d->imageWidth));
    tags.push_back(Long(TIFF_TAG_IMAGE_LENGTH, d->imageLength));
    std::vector<uint16_t> bps(d->samplesPerPixel, d->bitsPerSample);
    tags.push_back(Shorts(TIFF_TAG_BITS_PER_SAMPLE, bps.data(), bps.size()));
    tags.push_back(Short(TIFF_TAG_COMPRESSION, d->compression));
    tags.push_back(Short(TIFF_TAG_PHOTOMETRIC, d->photometric));
    if (d->fillOrder != 1) tags.push_back(Short(TIFF_TAG_FILL_ORDER, d->fillOrder));
    tags.push_back(Offsets(TIFF_TAG_STRIP_OFFSETS, d->stripOffsets, d->stripsPerImage, big));
    if (d->orientation != 1) tags.push_back(Short(TIFF_TAG_ORIENTATION, d->orientation));
    tags.push_back(Short(TIFF_TAG_SAMPLES_PER_PIXEL, d->samplesPerPixel));
    tags.push_back(Long(TIFF_TAG_ROWS_PER_STRIP, d->rowsPerStrip));
    tags.push_back(Longs(TIFF_TAG_STRIP_BYTE_COUNTS, d->stripByteCounts.data(), d->stripsPerImage));
    if (d->xResolution[0] && d->xResolution[1]) tags.push_back(Rationals(TIFF_TAG_X_RESOLUTION, d->xResolution, 1));
    if (d->yResolution[0] && d->yResolution[1]) tags.push_back(Rationals(TIFF_TAG_Y_RESOLUTION, d->yResolution, 1));
    if (d->photometric == TIFF_PHOTO_RGB || d->samplesPerPixel > 1)
        tags.push_back(Short(TIFF_TAG_PLANAR_CONFIG, d->planarConfig));
    size_t entries = d->bitsPerSample < 17 ? size_t(1) << d->bitsPerSample : 0;
    bool grey = d->photometric == TIFF_PHOTO_WHITE_IS_ZERO || d->photometric == TIFF_PHOTO_BLACK_IS_ZERO;
    if (grey && !d->grayResponseCurve.empty()) {
        tags.push_back(Short(TIFF_TAG_GRAY_RESPONSE_UNIT, d->grayResponseUnit));
        tags.push_back(Shorts(TIFF_TAG_GRAY_RESPONSE_CURVE, d->grayResponseCurve.data(),
                              std::min(entries, d->grayResponseCurve.size())));
    }
    if (d->resolutionUnit) tags.push_back(Short(TIFF_TAG_RESOLUTION_UNIT, d->resolutionUnit));
    if (d->photometric == TIFF_PHOTO_RGB && !d->colorResponseCurves.empty())
        tags.push_back(Shorts(TIFF_TAG_COLOR_RESPONSE_CURVES, d->colorResponseCurves.data(),
                              std::min(3 * entries, d->colorResponseCurves.size())));
    if (!d->software.empty()) tags.push_back(Ascii(TIFF_TAG_SOFTWARE, d->software.c_str(), d->software.size() + 1));
    if (d->dateTime[0]) tags.push_back(Ascii(TIFF_TAG_DATE_TIME, d->dateTime, TIFF_DATE_TIME_SIZE));
    if (d->predictor != 1) tags.push_back(Short(TIFF_TAG_PREDICTOR, d->predictor));
    if (!std::equal(d->whitePoint, d->whitePoint + 4, DEFAULT_WHITE_POINT))
        tags.push_back(Rationals(TIFF_TAG_WHITE_POINT, d->whitePoint, 2));
    if (!std::equal(d->primaryChromaticities, d->primaryChromaticities + 12, DEFAULT_PRIMARIES))
        tags.push_back(Rationals(TIFF_TAG_PRIMARY_CHROMATICITIES, d->primaryChromaticities, 6));
    if (d->photometric == TIFF_PHOTO_PALETTE)
        tags.push_back(Shorts(TIFF_TAG_COLOR_MAP, d->colorMap.data(), std::min(3 * entries, d->colorMap.size())));
    if (!d->extraSamples.empty())
        tags.push_back(Shorts(TIFF_TAG_EXTRA_SAMPLES, d->extraSamples.data(), d->extraSamples.size()));
    return tags;
}

// The distance in bytes between neighbouring values of the same component: 3 for interleaved RGB,
// 1 when each plane stands alone. It equals the sample count only because CheckPredictor admits
// nothing but 8-bit samples.
size_t PredictorStride(const TiffDir* dir) {
    return dir->planarConfig == 2 ? 1 : dir->samplesPerPixel;
}

CmnErr CheckPredictor(const TiffDir* dir) {
    if (dir->bitsPerSample != 8 || (dir->planarConfig != 1 && dir->planarConfig != 2)) return CMN_RAISE(ERR_ARGUMENT);
    return CMN_OK;
}

CmnErr MeasureFile(TiffFile* tf) {
    if (CmnErr e = IfiSize(tf->file, &tf->fileSize)) return e;
    return IfiSeek(tf->file, 0, IFI_SEEK_SET);
}

CmnErr ReadHeader(TiffFile* tf) {
    uint8_t h[8];
    if (CmnErr e = MeasureFile(tf)) return e;
    // Checked before the read, so a file too short for a header is reported as not being TIFF
    // instead of as a read error.
    if (tf->fileSize < 8) return CMN_RAISE(ERR_TIFF_NOT_TIFF);
    if (CmnErr e = IfiRead(h, 1, 8, tf->file)) return e;
    if (h[0] == 'I' && h[1] == 'I') tf->swap = 0;
    else if (h[0] == 'M' && h[1] == 'M') tf->swap = 1;
    else return CMN_RAISE(ERR_TIFF_NOT_TIFF);
    if (IfuGet16(h + 2, tf->swap) != kTiffVersion) return CMN_RAISE(ERR_TIFF_NOT_TIFF);
    // The swap flag must be set before this and the version are decoded: after MM the bytes 00 00
    // 00 08 mean 8, after II the same offset is stored as 08 00 00 00.
    tf->firstDir = IfuGet32(h + 4, tf->swap);
    if (tf->firstDir == 0) return CMN_RAISE(ERR_TIFF_INVALID);
    return CMN_OK;
}

CmnErr WriteHeader(TiffFile* tf) {
    uint8_t h[8] = {'I', 'I', 0, 0, 0, 0, 0, 0};
    IfuPutLe16(h + 2, kTiffVersion);
    IfuPutLe32(h + 4, 8);
    if (CmnErr e = IfiWrite(h, 1, 8, tf->file)) return e;
    tf->swap = 0;
    tf->nextWrite = kClassicHeaderSize;
    return CMN_OK;
}

uint64_t ClassicLimit() {
    const uint64_t limit = classicLimit.load(std::memory_order_relaxed);
    return limit ? limit : uint64_t(1) << 32;
}

}  // namespace

CmnErr TiffLastError() { return lastError; }

// Hands back its argument, so it can wrap a return expression. A zero code leaves the stored error
// as it was.
CmnErr TiffKeepError(CmnErr e) {
    if (e) lastError = e;
    return e;
}

// Probes a copy of the record and gives 1 only if the byte order mark, the version and a nonzero
// directory offset are all there. A failure to open or read simply means 0.
int16_t TiffIsTiff(const IffOpenRec* rec) {
    if (!rec) return 0;
    IffOpenRec probe = *rec;
    IfiFile* file = nullptr;
    uint8_t h[8] = {};
    // A file too short to hold a header is just not a TIFF file: nothing to report.
    CmnErrSuppress(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    CmnErr e = IfiOpen(&probe, IFF_MODE_READ, &file);
    if (!e) e = IfiRead(h, 1, 8, file);
    // Runs even after a failed read or a partly completed open. There is no return between
    // suppressing and resuming the reports, so the two calls stay paired.
    if (file) IfiClose(&file);
    CmnErrResume(CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    if (e) return 0;
    bool little = h[0] == 'I' && h[1] == 'I';
    bool big = h[0] == 'M' && h[1] == 'M';
    if (!little && !big) return 0;
    if (IfuGet16(h + 2, big) != kTiffVersion) return 0;
    return IfuGet32(h + 4, big) != 0 ? 1 : 0;
}

// LZW strips are independent streams: workers encode them while the caller
// fills the next ones, and the caller writes them in order, so the file is
// the one the in-line encoder makes. A ring of a few jobs bounds the memory.
struct TiffStripJob {
    std::vector<uint8_t> raw, coded;
    // The counts give the valid bytes in the buffers. The vectors may be longer, because
    // QueueStrip grows them but does not shrink them.
    size_t rawCount = 0;
    size_t codedCount = 0;
    // Borrowed, not owned: the directory must stay alive and in place until the strip has been
    // written, since WriteCoded fills its offset and byte count then.
    TiffDir* dir = nullptr;
    uint32_t index = 0;
};

using TiffTable = TiffLzwTableOwner;

struct TiffStripPool {
    // A deep ring keeps the workers busy while the one holding the oldest
    // strip is held up by the scheduler. Encoding is pure: a caller that
    // would wait encodes a strip no worker has taken yet.
    explicit TiffStripPool(size_t depth)
        : queue(depth, WorkHelp::Caller, IFI_CANCELLED, [this](TiffStripJob& j, size_t lane) {
              // The lane picks the table, so two threads encoding at once do not share one. The
              // work touches just its own job and that table, and 0 tells the queue that it
              // succeeded.
              j.codedCount = TiffLzwEncodeWith(tables[lane].get(), j.raw.data(), j.rawCount, j.coded.data());
              return uint32_t(0);
          }) {}

    std::vector<TiffTable> tables;  // one a lane: the caller's first, then one a worker
    CmnErr failed = CMN_OK;         // the first write error, returned from then on
    WorkQueue<TiffStripJob> queue;  // last: its workers stop before the tables go
};

// Defined after TiffStripPool so that the type is complete where it is deleted.
void TiffStripPoolEnd::operator()(TiffStripPool* pool) const { std::unique_ptr<TiffStripPool> end(pool); }

namespace {

constexpr size_t kRingBytes = size_t(1) << 20;

// On one usable processor, workers would only take turns with the caller.
std::atomic<unsigned> encodeThreads{std::min(8u, WorkUsableProcessors() > 1 ? WorkUsableProcessors() : 0u)};

// Starts the workers; false when the machine will not give them, and the
// strips are then encoded in line.
// The ring holds eight strips a worker, fewer when strips are large (wide
// rows), so that its memory stays near kRingBytes whatever the width.
bool StartPool(TiffFile* tf, size_t stripBytes) {
    unsigned n = encodeThreads.load();
    if (n == 0) return false;
    // With 4 workers, strips of 8 KiB would allow 128 slots and are cut to 32, while strips of 256
    // KiB would allow 4 and are raised to 5. As n is at least 1 here, the lower bound does not
    // pass the upper one, which std::clamp requires.
    const size_t depth = std::clamp<size_t>(kRingBytes / std::max<size_t>(stripBytes, 1), n + 1, 8 * size_t(n));
    std::unique_ptr<TiffStripPool> pool;
    try {
        pool = std::make_unique<TiffStripPool>(depth);
        // Makes n + 1 tables, one more than the workers, because the caller may encode too and
        // needs its own.
        for (unsigned i = 0; i <= n; ++i) {
            TiffLzwTable* t = nullptr;
            if (TiffLzwNewTable(&t)) break;
            pool->tables.emplace_back(t);
        }
    } catch (const std::bad_alloc&) {
        // Fewer tables than asked for still encode every strip.
    }
    // Two tables are the least that help: the caller's and one for a worker. On any refusal the
    // local pointer destroys the half-built pool and the file's own stays empty.
    if (!pool || pool->tables.size() < 2) return false;
    if (pool->queue.Start(pool->tables.size() - 1) == 0) return false;
    tf->pool.reset(pool.release());
    return true;
}

void StopPool(TiffFile* tf) { tf->pool.reset(); }

// Strips are written in order: the one at the end of the tables grows them.
CmnErr NoteStrip(TiffDir* dir, uint32_t index, uint64_t offset, uint32_t count) {
    try {
        if (dir->stripOffsets.size() <= index) dir->stripOffsets.resize(size_t(index) + 1, 0);
        if (dir->stripByteCounts.size() <= index) dir->stripByteCounts.resize(size_t(index) + 1, 0);
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    dir->stripOffsets[index] = offset;
    dir->stripByteCounts[index] = count;
    return CMN_OK;
}

CmnErr WriteCoded(TiffFile* tf, TiffDir* dir, uint32_t index, const uint8_t* data, size_t coded) {
    // A classic file without room for the BigTIFF header ends at its limit.
    if (!tf->mayGrowBig && tf->nextWrite + coded > ClassicLimit())
        return CMN_RAISE(ERR_IFD_TOO_LARGE, "TIFF", "32-bit offsets stop at 4 GiB");
    if (CmnErr e = NoteStrip(dir, index, tf->nextWrite, static_cast<uint32_t>(coded))) return e;
    if (CmnErr e = IfiSeek(tf->file, static_cast<int64_t>(tf->nextWrite), IFI_SEEK_SET)) return e;
    if (CmnErr e = IfiWriteBytes(data, coded, tf->file)) return e;
    tf->nextWrite += coded;
    return CMN_OK;
}

bool MakeTable(TiffLzwTableOwner& table) {
    if (table) return true;
    TiffLzwTable* t = nullptr;
    if (TiffLzwNewTable(&t)) return false;
    table.reset(t);
    return true;
}

CmnErr Reserve(std::vector<uint8_t>& v, size_t size) {
    try {
        if (v.size() < size) v.resize(size);
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    return CMN_OK;
}

// Keeps a copy of the strip (the caller refills its buffer) until the next
// one comes, to code the two in one pass.
CmnErr HoldStrip(TiffFile* tf, TiffDir* dir, const uint8_t* buffer, uint32_t count) {
    if (CmnErr e = Reserve(tf->heldStrip, count)) return e;
    std::memcpy(tf->heldStrip.data(), buffer, count);
    tf->heldCount = count;
    tf->heldIndex = tf->strip;
    tf->heldDir = dir;
    return CMN_OK;
}

// Codes the held strip together with this one and writes both in order.
CmnErr WriteWithHeld(TiffFile* tf, TiffDir* dir, const uint8_t* buffer, uint32_t count) {
    TiffDir* heldDir = tf->heldDir;
    tf->heldDir = nullptr;
    if (!MakeTable(tf->lzwTable) || !MakeTable(tf->partnerTable)) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = Reserve(tf->scratch, TiffLzwBound(tf->heldCount))) return e;
    if (CmnErr e = Reserve(tf->partnerScratch, TiffLzwBound(count))) return e;
    TiffLzwStrip first{tf->heldStrip.data(), tf->heldCount, tf->scratch.data(), 0};
    TiffLzwStrip second{buffer, count, tf->partnerScratch.data(), 0};
    TiffLzwEncodeTwo(tf->lzwTable.get(), tf->partnerTable.get(), &first, &second);
    if (CmnErr e = WriteCoded(tf, heldDir, tf->heldIndex, first.target, first.coded)) return e;
    return WriteCoded(tf, dir, tf->strip, second.target, second.coded);
}

// A strip still waiting for a partner goes out alone.
CmnErr WriteHeld(TiffFile* tf) {
    TiffDir* dir = tf->heldDir;
    if (!dir) return CMN_OK;
    tf->heldDir = nullptr;
    if (!MakeTable(tf->lzwTable)) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = Reserve(tf->scratch, TiffLzwBound(tf->heldCount))) return e;
    const size_t coded = TiffLzwEncodeWith(tf->lzwTable.get(), tf->heldStrip.data(), tf->heldCount, tf->scratch.data());
    return WriteCoded(tf, dir, tf->heldIndex, tf->scratch.data(), coded);
}

// Writes the oldest strip if it is encoded, waiting for it when asked;
// *wrote says whether one went out. A failure or cancel stays from then on.
CmnErr WriteOldest(TiffFile* tf, bool wait, bool* wrote = nullptr) {
    TiffStripPool* p = tf->pool.get();
    if (wrote) *wrote = false;
    if (p->failed) return p->failed;
    TiffStripJob* j = nullptr;
    // The queue's own error, such as a cancel, is raised and stored in one step, so later calls
    // return it without touching the queue.
    if (uint32_t e = p->queue.Take(&j, wait)) return p->failed = CMN_RAISE(e);
    // Without waiting, no job means that the oldest strip is still being encoded. That is not an
    // error, and *wrote stays false.
    if (!j) return CMN_OK;
    CmnErr e = WriteCoded(tf, j->dir, j->index, j->coded.data(), j->codedCount);
    // The slot goes back after the coded bytes have been written, since it may then be filled with
    // another strip. The job must not be used after this.
    p->queue.Release();
    if (e) p->failed = e;
    if (wrote) *wrote = true;
    return e;
}

// Writes every strip, encoded or not yet.
CmnErr DrainPool(TiffFile* tf) {
    if (CmnErr e = WriteHeld(tf)) return e;
    TiffStripPool* p = tf->pool.get();
    if (!p) return CMN_OK;
    while (!p->failed && !p->queue.Empty()) WriteOldest(tf, true);
    return p->failed;
}

// Copies the strip into a ring slot and hands it to the workers, so the caller may reuse its
// buffer on return. A full ring first waits for the oldest strip, which frees one slot.
CmnErr QueueStrip(TiffFile* tf, TiffDir* dir, const uint8_t* buffer, uint32_t count) {
    TiffStripPool* p = tf->pool.get();
    if (p->failed) return p->failed;
    if (p->queue.Full())
        if (CmnErr e = WriteOldest(tf, true)) return e;
    TiffStripJob& j = p->queue.Slot();
    try {
        if (j.raw.size() < count) j.raw.resize(count);
        // The output gets its worst-case size here, on the caller's thread, so the encoder needs
        // no allocation. If memory runs out, the job has not been submitted and the queue stays as
        // it was.
        if (j.coded.size() < TiffLzwBound(count)) j.coded.resize(TiffLzwBound(count));
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    std::memcpy(j.raw.data(), buffer, count);
    j.rawCount = count;
    j.dir = dir;
    // Recorded now, because tf->strip moves on before this strip is written.
    j.index = tf->strip;
    p->queue.Submit();
    // Whatever is already encoded goes out now, keeping the ring free.
    for (bool wrote = true; wrote;)
        if (CmnErr e = WriteOldest(tf, false, &wrote)) return e;
    return CMN_OK;
}

}  // namespace

// A count of 0 selects encoding in line for files whose pool has not been started yet; counts
// above 64 are cut to 64.
void TiffSetEncodeThreads(unsigned count) { encodeThreads.store(std::min(count, 64u)); }
unsigned TiffEncodeThreads() { return encodeThreads.load(); }

CmnErr TiffFileOpen(TiffFile** tf, const IffOpenRec* rec, int16_t mode) {
    if (!tf || !rec || (mode != IFF_MODE_READ && mode != IFF_MODE_WRITE)) return Keep(CMN_RAISE(ERR_ARGUMENT));
    *tf = nullptr;
    // Owned locally until the header has been read or written, so a failure frees the record and
    // the caller's pointer stays null.
    std::unique_ptr<TiffFile> t = CmnMakeOwned<TiffFile>();
    if (!t) return Keep(CMN_RAISE(ERR_NO_MEMORY));
    t->mode = mode;
    CmnErr e = IfiOpen(rec, mode, &t->file);
    if (!e) e = mode == IFF_MODE_WRITE ? WriteHeader(t.get()) : ReadHeader(t.get());
    if (e) {
        if (t->file) IfiClose(&t->file);
        return Keep(e);
    }
    CmnHandOver(*tf, std::move(t));
    return CMN_OK;
}

CmnErr TiffFileClose(TiffFile** tf) {
    if (!tf || !*tf) return Keep(CMN_RAISE(ERR_ARGUMENT));
    // From here the record is released on return, even when closing the file fails. Nothing is
    // written on the caller's behalf: the directory must have gone out through TiffWriteDir
    // before.
    std::unique_ptr<TiffFile> t = CmnAdopt<TiffFile>(*tf);
    // Strips not yet written belong to a file given up on.
    StopPool(t.get());
    CmnErr e = t->file ? IfiClose(&t->file) : CMN_OK;
    return Keep(e);
}

// Copies a tag's default into a field of itemSize bytes an item. At most the available values are
// written and further items of the target are left alone. A tag without a default is an error.
CmnErr TiffDefault(uint16_t tag, void* target, uint16_t itemSize, uint16_t count) {
    static const uint32_t one[] = {1};
    static const uint32_t zero[] = {0};
    static const uint32_t two[] = {2};
    // Means the whole image in one strip; ComputeStripLayout reduces it to the image length.
    static const uint32_t infinite[] = {0xFFFFFFFFu};
    const uint32_t* values = nullptr;
    uint16_t available = 1;
    switch (tag) {
        case TIFF_TAG_NEW_SUBFILE_TYPE:
        case TIFF_TAG_IMAGE_WIDTH:
        case TIFF_TAG_IMAGE_LENGTH:
        case TIFF_TAG_PHOTOMETRIC: values = zero; break;
        case TIFF_TAG_BITS_PER_SAMPLE:
        case TIFF_TAG_COMPRESSION:
        case TIFF_TAG_FILL_ORDER:
        case TIFF_TAG_ORIENTATION:
        case TIFF_TAG_SAMPLES_PER_PIXEL:
        case TIFF_TAG_PLANAR_CONFIG:
        case TIFF_TAG_PREDICTOR: values = one; break;
        case TIFF_TAG_ROWS_PER_STRIP: values = infinite; break;
        case TIFF_TAG_GRAY_RESPONSE_UNIT: values = two; break;
        case TIFF_TAG_WHITE_POINT: values = DEFAULT_WHITE_POINT; available = 4; break;
        case TIFF_TAG_PRIMARY_CHROMATICITIES: values = DEFAULT_PRIMARIES; available = 12; break;
        default: return Keep(CMN_RAISE(ERR_ARGUMENT));
    }
    if (!target || (itemSize != 1 && itemSize != 2 && itemSize != 4)) return Keep(CMN_RAISE(ERR_ARGUMENT));
    auto* out = static_cast<uint8_t*>(target);
    for (uint16_t i = 0; i < count && i < available; ++i) {
        // Narrowing keeps the low bytes.
        uint32_t v = values[i];
        if (itemSize == 1) out[i] = static_cast<uint8_t>(v);
        else if (itemSize == 2) {
            // The default rows per strip, 0xFFFFFFFF, would become 0xFFFF here. The copy goes
            // through memcpy because the target is an untyped address.
            uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(out + i * 2, &s, 2);
        } else {
            std::memcpy(out + i * 4, &v, 4);
        }
    }
    return CMN_OK;
}

CmnErr TiffDirDefaults(TiffDir* dir) {
    if (!dir) return Keep(CMN_RAISE(ERR_ARGUMENT));
    *dir = TiffDir{};
    // Each item size must match the width of its field, or neighbouring bytes would be overwritten
    // or left unset. The results can be ignored, as all these tags have defaults and the targets
    // are not null.
    TiffDefault(TIFF_TAG_NEW_SUBFILE_TYPE, &dir->newSubfileType, 4, 1);
    TiffDefault(TIFF_TAG_BITS_PER_SAMPLE, &dir->bitsPerSample, 2, 1);
    TiffDefault(TIFF_TAG_COMPRESSION, &dir->compression, 2, 1);
    TiffDefault(TIFF_TAG_PHOTOMETRIC, &dir->photometric, 2, 1);
    TiffDefault(TIFF_TAG_FILL_ORDER, &dir->fillOrder, 2, 1);
    TiffDefault(TIFF_TAG_ORIENTATION, &dir->orientation, 2, 1);
    TiffDefault(TIFF_TAG_SAMPLES_PER_PIXEL, &dir->samplesPerPixel, 2, 1);
    TiffDefault(TIFF_TAG_ROWS_PER_STRIP, &dir->rowsPerStrip, 4, 1);
    TiffDefault(TIFF_TAG_PLANAR_CONFIG, &dir->planarConfig, 2, 1);
    TiffDefault(TIFF_TAG_GRAY_RESPONSE_UNIT, &dir->grayResponseUnit, 2, 1);
    TiffDefault(TIFF_TAG_PREDICTOR, &dir->predictor, 2, 1);
    // Counts words, not fractions: two fractions here, six for the primaries.
    TiffDefault(TIFF_TAG_WHITE_POINT, dir->whitePoint, 4, 4);
    TiffDefault(TIFF_TAG_PRIMARY_CHROMATICITIES, dir->primaryChromaticities, 4, 12);
    return CMN_OK;
}

CmnErr TiffFreeDir(TiffDir* dir) {
    if (!dir) return Keep(CMN_RAISE(ERR_ARGUMENT));
    std::vector<uint64_t>().swap(dir->stripOffsets);
    std::vector<uint32_t>().swap(dir->stripByteCounts);
    std::vector<uint16_t>().swap(dir->grayResponseCurve);
    std::vector<uint16_t>().swap(dir->colorResponseCurves);
    std::vector<uint16_t>().swap(dir->colorMap);
    std::vector<uint16_t>().swap(dir->extraSamples);
    std::string().swap(dir->software);
    return CMN_OK;
}

CmnErr TiffReadDir(TiffFile* tf, TiffDir* dir) {
    if (!tf || !dir || !tf->file) return Keep(CMN_RAISE(ERR_ARGUMENT));
    if (static_cast<uint64_t>(tf->firstDir) + 2 > tf->fileSize) return Keep(CMN_RAISE(ERR_TIFF_INVALID));
    uint8_t raw[2];
    if (CmnErr e = IfiSeek(tf->file, static_cast<int64_t>(tf->firstDir), IFI_SEEK_SET)) return Keep(e);
    if (CmnErr e = IfiRead(raw, 1, 2, tf->file)) return Keep(e);
    uint16_t entries = IfuGet16(raw, tf->swap);
    TiffDirDefaults(dir);
    try {
        for (uint16_t i = 0; i < entries; ++i) {
            Entry entry{};
            if (CmnErr e = ReadEntry(tf, uint64_t(tf->firstDir) + 2u + kEntrySize * i, &entry)) return Keep(e);
            if (CmnErr e = ReadOneTag(tf, dir, entry)) return Keep(e);
            if (entry.tag >= TIFF_TAG_TILE_WIDTH && entry.tag <= TIFF_TAG_TILE_BYTE_COUNTS) dir->tiled = true;
        }
    } catch (const std::bad_alloc&) {
        return Keep(CMN_RAISE(ERR_NO_MEMORY));
    }
    // Without the tag, three samples and more are RGB, as other readers take them.
    if (!dir->photometricGiven && dir->samplesPerPixel >= 3) dir->photometric = TIFF_PHOTO_RGB;
    // Tiles, even under the StripOffsets tag as some writers put them, are no strips.
    if (dir->tiled || dir->imageWidth == 0 || dir->imageLength == 0 || dir->stripOffsets.empty() ||
        (dir->photometric == TIFF_PHOTO_PALETTE && dir->colorMap.empty()))
        return Keep(CMN_RAISE(ERR_TIFF_INVALID));
    if (CmnErr e = ComputeStripLayout(dir, tf->fileSize)) return Keep(e);
    tf->strip = 0;
    return CMN_OK;
}

CmnErr TiffStartStrip(TiffFile* tf, TiffDir* dir) {
    if (!tf || !tf->file || !dir) return Keep(CMN_RAISE(ERR_ARGUMENT));
    if (tf->strip >= dir->stripsPerImage || tf->strip >= dir->stripOffsets.size() ||
        tf->strip >= dir->stripByteCounts.size())
        return Keep(CMN_RAISE(ERR_STATE));
    if (dir->compression != TIFF_COMP_NONE && dir->compression != TIFF_COMP_LZW &&
        dir->compression != TIFF_COMP_PACKBITS)
        return Keep(CMN_RAISE(ERR_TIFF_COMPRESSION));
    if (dir->compression == TIFF_COMP_LZW && dir->predictor == 2)
        if (CmnErr e = CheckPredictor(dir)) return Keep(e);
    const uint64_t offset = dir->stripOffsets[tf->strip];
    uint32_t count = dir->stripByteCounts[tf->strip];
    // Uncompressed bytes beyond the strip's rows are not part of the image.
    if (dir->compression == TIFF_COMP_NONE) count = std::min<uint32_t>(count, dir->stripSize);
    if (offset > tf->fileSize || count > tf->fileSize - offset) return Keep(CMN_RAISE(ERR_TIFF_INVALID));
    if (!tf->stream) {
        tf->stream = CmnMakeOwned<TiffStripStream>();
        if (!tf->stream) return Keep(CMN_RAISE(ERR_NO_MEMORY));
    }
    if (CmnErr e = tf->stream->Start(tf->file, offset, count, dir->compression, dir->fillOrder == 2)) return Keep(e);
    ++tf->strip;
    return CMN_OK;
}

bool TiffLzwIsOldStyle(TiffFile* tf, const TiffDir* dir) {
    if (!tf || !tf->file || !dir || dir->stripOffsets.empty() || dir->stripByteCounts.empty()) return false;
    const uint64_t offset = dir->stripOffsets[0];
    if (dir->stripByteCounts[0] < 2 || offset > tf->fileSize || tf->fileSize - offset < 2) return false;
    uint8_t head[2];
    CmnErrSuppress(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    const bool read = IfiSeek(tf->file, static_cast<int64_t>(offset), IFI_SEEK_SET) == CMN_OK &&
                      IfiRead(head, 1, 2, tf->file) == CMN_OK;
    CmnErrResume(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    // The clear code 256 in the first nine bits, least significant bit first.
    return read && (head[0] | (head[1] & 1) << 8) == 256;
}

CmnErr TiffReadRow(TiffFile* tf, TiffDir* dir, uint8_t* row, bool* whole) {
    if (!tf || !tf->stream || !dir || !row || !whole) return Keep(CMN_RAISE(ERR_ARGUMENT));
    size_t got = 0;
    // A strip that ends early is not an error: *whole becomes false and the row holds just the
    // bytes obtained. After a failure *whole is not set.
    if (CmnErr e = tf->stream->Read(row, dir->bytesPerRow, &got)) return Keep(e);
    *whole = got == dir->bytesPerRow;
    // Each row is restored on its own, from the first pixel on: stored values 10, 20, 30, 1, 1, 1
    // become 10, 20, 30, 11, 21, 31 at a stride of 3. A partial row is left as differences.
    if (*whole && dir->compression == TIFF_COMP_LZW && dir->predictor == 2)
        TiffUnpredict(row, dir->bytesPerRow, dir->bytesPerRow, PredictorStride(dir));
    return CMN_OK;
}

CmnErr TiffWriteStrip(TiffFile* tf, TiffDir* dir, uint8_t* buffer, uint32_t count) {
    if (!tf || !tf->file || !dir || !buffer) return Keep(CMN_RAISE(ERR_ARGUMENT));
    if (tf->strip >= dir->stripsPerImage) return Keep(CMN_RAISE(ERR_STATE));
    const uint8_t* data = buffer;
    size_t coded = count;
    if (dir->compression == TIFF_COMP_LZW || dir->compression == TIFF_COMP_PACKBITS) {
        bool lzw = dir->compression == TIFF_COMP_LZW;
        if (lzw && dir->predictor == 2) {
            if (CmnErr e = CheckPredictor(dir)) return Keep(e);
            TiffPredict(buffer, count, dir->bytesPerRow, PredictorStride(dir));
        }
        // One strip has nothing to overlap with.
        if (lzw && !tf->pool && !tf->poolRefused && dir->stripsPerImage > 1) tf->poolRefused = !StartPool(tf, count);
        if (lzw && tf->pool) {
            if (CmnErr e = QueueStrip(tf, dir, buffer, count)) return Keep(e);
            ++tf->strip;
            return CMN_OK;
        }
        // In line, strips go in pairs: the first waits for the second.
        if (lzw && tf->heldDir) {
            if (CmnErr e = WriteWithHeld(tf, dir, buffer, count)) return Keep(e);
            ++tf->strip;
            return CMN_OK;
        }
        if (lzw && tf->strip + 1 < dir->stripsPerImage) {
            if (CmnErr e = HoldStrip(tf, dir, buffer, count)) return Keep(e);
            ++tf->strip;
            return CMN_OK;
        }
        size_t bound = lzw ? TiffLzwBound(count) : TiffPackBitsBound(count);
        try {
            if (tf->scratch.size() < bound) tf->scratch.resize(bound);
        } catch (const std::bad_alloc&) {
            return Keep(CMN_RAISE(ERR_NO_MEMORY));
        }
        if (lzw) {
            if (!MakeTable(tf->lzwTable)) return Keep(CMN_RAISE(ERR_NO_MEMORY));
            coded = TiffLzwEncodeWith(tf->lzwTable.get(), buffer, count, tf->scratch.data());
        } else if (CmnErr e = TiffPackBitsEncode(buffer, count, dir->bytesPerRow ? dir->bytesPerRow : count,
                                                 tf->scratch.data(), &coded)) {
            return Keep(e);
        }
        data = tf->scratch.data();
    } else if (dir->compression != TIFF_COMP_NONE) {
        return Keep(CMN_RAISE(ERR_TIFF_COMPRESSION));
    }
    // Strips still with the workers go first.
    if (CmnErr e = DrainPool(tf)) return Keep(e);
    if (CmnErr e = WriteCoded(tf, dir, tf->strip, data, coded)) return Keep(e);
    ++tf->strip;
    return CMN_OK;
}

namespace {

void PutLe64(uint8_t* p, uint64_t v) {
    IfuPutLe32(p, static_cast<uint32_t>(v));
    IfuPutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

struct DirBytes {
    std::vector<uint8_t> values, ifd;
};

// Values that do not fit in an entry go first, in tag order, without
// padding; the directory follows them. `at` is where the values go.
void LayOut(const std::vector<OutTag>& tags, uint64_t at, bool big, DirBytes& out) {
    const size_t entrySize = big ? kBigEntrySize : kEntrySize;
    const size_t inlineBytes = big ? 8 : 4;
    const size_t countBytes = big ? 8 : 2;
    const size_t nextBytes = big ? 8 : 4;
    out.values.clear();
    out.ifd.assign(countBytes + tags.size() * entrySize + nextBytes, 0);
    if (big) PutLe64(out.ifd.data(), tags.size());
    else IfuPutLe16(out.ifd.data(), static_cast<uint16_t>(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
        const OutTag& t = tags[i];
        uint8_t* e = &out.ifd[countBytes + i * entrySize];
        IfuPutLe16(e, t.tag);
        IfuPutLe16(e + 2, t.type);
        uint8_t* value = e + (big ? 12 : 8);
        if (big) PutLe64(e + 4, t.count);
        else IfuPutLe32(e + 4, t.count);
        if (t.bytes.size() <= inlineBytes) {
            std::memcpy(value, t.bytes.data(), t.bytes.size());
            continue;
        }
        const uint64_t offset = at + out.values.size();
        if (big) PutLe64(value, offset);
        else IfuPutLe32(value, static_cast<uint32_t>(offset));
        out.values.insert(out.values.end(), t.bytes.begin(), t.bytes.end());
    }
}

// The header of the form chosen, naming the directory.
CmnErr WriteHeaderFor(TiffFile* tf, bool big, uint64_t ifdOffset) {
    if (!big) {
        uint8_t offsetBytes[4];
        IfuPutLe32(offsetBytes, static_cast<uint32_t>(ifdOffset));
        if (CmnErr e = IfiSeek(tf->file, 4, IFI_SEEK_SET)) return e;
        return IfiWrite(offsetBytes, 1, 4, tf->file);
    }
    uint8_t h[kBigHeaderSize] = {'I', 'I'};
    IfuPutLe16(h + 2, kBigTiffVersion);
    IfuPutLe16(h + 4, kBigOffsetBytes);
    IfuPutLe16(h + 6, 0);
    PutLe64(h + 8, ifdOffset);
    if (CmnErr e = IfiSeek(tf->file, 0, IFI_SEEK_SET)) return e;
    return IfiWrite(h, 1, sizeof(h), tf->file);
}

}  // namespace

void TiffSetClassicLimit(uint64_t bytes) { classicLimit.store(bytes); }
uint64_t TiffClassicLimit() { return ClassicLimit(); }

CmnErr TiffPlanSize(TiffFile* tf, uint64_t mostBytes) {
    if (!tf || !tf->file || tf->mode != IFF_MODE_WRITE) return Keep(CMN_RAISE(ERR_ARGUMENT));
    if (tf->nextWrite != kClassicHeaderSize || tf->strip != 0) return Keep(CMN_RAISE(ERR_STATE));
    if (mostBytes <= ClassicLimit() - kClassicHeaderSize) return CMN_OK;
    const uint8_t room[kBigHeaderSize - kClassicHeaderSize] = {};
    if (CmnErr e = IfiSeek(tf->file, static_cast<int64_t>(tf->nextWrite), IFI_SEEK_SET)) return Keep(e);
    if (CmnErr e = IfiWrite(room, 1, sizeof(room), tf->file)) return Keep(e);
    tf->nextWrite = kBigHeaderSize;
    tf->mayGrowBig = true;
    return CMN_OK;
}

CmnErr TiffWriteDir(TiffFile* tf, TiffDir* dir) {
    if (!tf || !tf->file || !dir) return Keep(CMN_RAISE(ERR_ARGUMENT));
    if (CmnErr e = DrainPool(tf)) return Keep(e);
    DirBytes bytes;
    bool big = false;
    try {
        // Strips never written keep offset and count 0.
        if (dir->stripOffsets.size() < dir->stripsPerImage) dir->stripOffsets.resize(dir->stripsPerImage, 0);
        if (dir->stripByteCounts.size() < dir->stripsPerImage) dir->stripByteCounts.resize(dir->stripsPerImage, 0);
        LayOut(BuildTags(dir, false), tf->nextWrite, false, bytes);
        // The classic form while everything it points at is below its limit.
        if (tf->nextWrite + bytes.values.size() + bytes.ifd.size() > ClassicLimit()) {
            if (!tf->mayGrowBig)
                return Keep(CMN_RAISE(ERR_IFD_TOO_LARGE, "TIFF", "32-bit offsets stop at 4 GiB"));
            big = true;
            LayOut(BuildTags(dir, true), tf->nextWrite, true, bytes);
        }
    } catch (const std::bad_alloc&) {
        return Keep(CMN_RAISE(ERR_NO_MEMORY));
    }
    const uint64_t ifdOffset = tf->nextWrite + bytes.values.size();
    if (CmnErr e = IfiSeek(tf->file, static_cast<int64_t>(tf->nextWrite), IFI_SEEK_SET)) return Keep(e);
    if (CmnErr e = IfiWriteBytes(bytes.values.data(), bytes.values.size(), tf->file)) return Keep(e);
    if (CmnErr e = IfiWriteBytes(bytes.ifd.data(), bytes.ifd.size(), tf->file)) return Keep(e);
    if (CmnErr e = WriteHeaderFor(tf, big, ifdOffset)) return Keep(e);
    tf->big = big;
    tf->nextWrite = ifdOffset + bytes.ifd.size();
    return CMN_OK;
}
