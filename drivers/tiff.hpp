// The suite's small TIFF library: the file header, one image file directory
// of the TIFF 5.0 baseline kept as a fixed record, whole-strip reading and
// writing, and the strip codecs (LZW with the horizontal predictor, PackBits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmnerror.hpp"
#include "iff.hpp"
#include "ifi.hpp"
#include "tiffstrm.hpp"

struct TiffLzwTable;
struct TiffLzwTableEnd {
    void operator()(TiffLzwTable* table) const;
};
using TiffLzwTableOwner = std::unique_ptr<TiffLzwTable, TiffLzwTableEnd>;

struct TiffDir;
struct TiffStripPool;
struct TiffStripPoolEnd {
    void operator()(TiffStripPool* pool) const;  // drops the strips in flight and joins the workers
};

struct TiffFile {
    IfiFile* file = nullptr;
    int16_t mode = 0;
    int16_t swap = 0;          // 1 for a big-endian ("MM") file
    uint64_t firstDir = 0;     // reading
    uint64_t nextWrite = 0;    // writing
    uint32_t strip = 0;        // index of the next strip to read or write
    uint64_t fileSize = 0;     // reading: bytes after the data origin, bounds every offset
    // Writing a picture that may pass the 4 GiB of 32-bit offsets: the
    // header has room for the BigTIFF form, chosen when the directory is
    // written by where it lands.
    bool mayGrowBig = false;
    bool big = false;          // the BigTIFF form was written
    std::vector<uint8_t> scratch;  // coded strip, reused from strip to strip (writing)
    TiffLzwTableOwner lzwTable;    // writing LZW strips on the caller's thread; made on first use
    // Writing LZW on the caller's thread: a strip waits here for the next,
    // and the two are coded in one pass (TiffLzwEncodeTwo).
    TiffLzwTableOwner partnerTable;
    std::vector<uint8_t> heldStrip, partnerScratch;
    size_t heldCount = 0;
    uint32_t heldIndex = 0;
    TiffDir* heldDir = nullptr;    // null: no strip waits
    std::unique_ptr<TiffStripStream> stream;  // reading: the strip being decoded
    std::unique_ptr<TiffStripPool, TiffStripPoolEnd> pool;  // writing LZW: strips being encoded on worker threads
    bool poolRefused = false;      // the workers could not be started: encode in line
};

enum : uint16_t {
    TIFF_TAG_NEW_SUBFILE_TYPE = 254,
    TIFF_TAG_SUBFILE_TYPE = 255,
    TIFF_TAG_IMAGE_WIDTH = 256,
    TIFF_TAG_IMAGE_LENGTH = 257,
    TIFF_TAG_BITS_PER_SAMPLE = 258,
    TIFF_TAG_COMPRESSION = 259,
    TIFF_TAG_PHOTOMETRIC = 262,
    TIFF_TAG_FILL_ORDER = 266,
    TIFF_TAG_STRIP_OFFSETS = 273,
    TIFF_TAG_ORIENTATION = 274,
    TIFF_TAG_SAMPLES_PER_PIXEL = 277,
    TIFF_TAG_ROWS_PER_STRIP = 278,
    TIFF_TAG_STRIP_BYTE_COUNTS = 279,
    TIFF_TAG_X_RESOLUTION = 282,
    TIFF_TAG_Y_RESOLUTION = 283,
    TIFF_TAG_PLANAR_CONFIG = 284,
    TIFF_TAG_GRAY_RESPONSE_UNIT = 290,
    TIFF_TAG_GRAY_RESPONSE_CURVE = 291,
    TIFF_TAG_RESOLUTION_UNIT = 296,
    TIFF_TAG_COLOR_RESPONSE_CURVES = 301,
    TIFF_TAG_SOFTWARE = 305,
    TIFF_TAG_DATE_TIME = 306,
    TIFF_TAG_PREDICTOR = 317,
    TIFF_TAG_TILE_WIDTH = 322,
    TIFF_TAG_TILE_BYTE_COUNTS = 325,
    TIFF_TAG_WHITE_POINT = 318,
    TIFF_TAG_PRIMARY_CHROMATICITIES = 319,
    TIFF_TAG_COLOR_MAP = 320,
    TIFF_TAG_EXTRA_SAMPLES = 338,
    TIFF_TAG_SAMPLE_FORMAT = 339,
};

enum : uint16_t { TIFF_BYTE = 1, TIFF_ASCII = 2, TIFF_SHORT = 3, TIFF_LONG = 4, TIFF_RATIONAL = 5 };

enum : uint16_t {
    TIFF_COMP_NONE = 1,
    TIFF_COMP_CCITT_MH = 2,
    TIFF_COMP_CCITT_G3 = 3,
    TIFF_COMP_CCITT_G4 = 4,
    TIFF_COMP_LZW = 5,
    TIFF_COMP_PACKBITS = 32773,
};

enum : uint16_t {
    TIFF_PHOTO_WHITE_IS_ZERO = 0,
    TIFF_PHOTO_BLACK_IS_ZERO = 1,
    TIFF_PHOTO_RGB = 2,
    TIFF_PHOTO_PALETTE = 3,
};

enum : uint16_t { TIFF_RESOLUTION_UNIT_NONE = 1, TIFF_RESOLUTION_UNIT_INCH = 2 };

// What an extra sample holds (ExtraSamples): alpha with the colour
// multiplied by it, or alpha alone.
enum : uint16_t { TIFF_EXTRA_UNSPECIFIED = 0, TIFF_EXTRA_ASSOCIATED_ALPHA = 1, TIFF_EXTRA_UNASSOCIATED_ALPHA = 2 };

// How samples are numbers (SampleFormat): "undefined" is read as unsigned.
enum : uint16_t { TIFF_SAMPLE_UNSIGNED = 1, TIFF_SAMPLE_SIGNED = 2, TIFF_SAMPLE_FLOAT = 3, TIFF_SAMPLE_UNDEFINED = 4 };

constexpr size_t TIFF_DATE_TIME_SIZE = 20;

struct TiffDir {
    uint32_t newSubfileType = 0;
    uint32_t imageWidth = 0;
    uint32_t imageLength = 0;
    uint16_t bitsPerSample = 0;
    uint16_t compression = 0;
    uint16_t photometric = 0;
    bool photometricGiven = false;  // reading: the file has the tag
    bool tiled = false;             // reading: the file has tile tags (tiles are not read)
    uint16_t fillOrder = 0;
    // Writing: both tables grow as strips are written, so that a claimed
    // height costs nothing before its rows come.
    std::vector<uint64_t> stripOffsets;
    uint16_t orientation = 0;
    uint16_t samplesPerPixel = 0;
    uint32_t rowsPerStrip = 0;
    // The counts a strip may have are 16-bit; they are held wide so that a
    // count beyond that is refused when its strip is read, not cut short.
    std::vector<uint32_t> stripByteCounts;
    uint32_t xResolution[2] = {0, 0};  // numerator, denominator
    uint32_t yResolution[2] = {0, 0};
    uint16_t resolutionUnit = 0;  // written when not 0 (TIFF_RESOLUTION_UNIT_*); readers take inches without it
    uint16_t planarConfig = 0;
    uint16_t grayResponseUnit = 0;
    std::vector<uint16_t> grayResponseCurve;
    std::vector<uint16_t> colorResponseCurves;  // red, green, blue thirds
    std::string software;
    char dateTime[TIFF_DATE_TIME_SIZE] = {};
    uint16_t predictor = 0;
    uint32_t whitePoint[4] = {};
    uint32_t primaryChromaticities[12] = {};
    std::vector<uint16_t> colorMap;  // red, green, blue thirds
    // What each extra sample holds (TIFF_EXTRA_*): the samples of a pixel
    // after its grey or its red, green and blue.
    std::vector<uint16_t> extraSamples;
    uint16_t sampleFormat = TIFF_SAMPLE_UNSIGNED;  // reading: how the first sample is a number (TIFF_SAMPLE_*)
    uint32_t bytesPerRow = 0;
    uint32_t stripSize = 0;  // rows per strip x bytes per row
    uint32_t stripsPerImage = 0;
};

// Third k (0 red, 1 green, 2 blue) of a colour map or of the colour response curves.
inline const uint16_t* TiffThird(const std::vector<uint16_t>& values, int k) {
    return values.data() + static_cast<size_t>(k) * (values.size() / 3);
}
inline uint16_t* TiffThird(std::vector<uint16_t>& values, int k) {
    return values.data() + static_cast<size_t>(k) * (values.size() / 3);
}

// 1 when the file opens and starts like a TIFF file with a directory.
int16_t TiffIsTiff(const IffOpenRec* rec);
CmnErr TiffFileOpen(TiffFile** tf, const IffOpenRec* rec, int16_t mode);
CmnErr TiffFileClose(TiffFile** tf);
CmnErr TiffDirDefaults(TiffDir* dir);
CmnErr TiffDefault(uint16_t tag, void* target, uint16_t itemSize, uint16_t count);
CmnErr TiffReadDir(TiffFile* tf, TiffDir* dir);
CmnErr TiffFreeDir(TiffDir* dir);
CmnErr TiffWriteDir(TiffFile* tf, TiffDir* dir);
// Reading strips as streams of rows, whatever their size: starts the next
// strip (its offset and count checked against the file), then hands out one
// row of bytesPerRow bytes at a time with the predictor undone. `whole` is
// false when the strip's data ended before the row was complete.
CmnErr TiffStartStrip(TiffFile* tf, TiffDir* dir);
// True when the first LZW strip begins with a clear code packed least
// significant bit first: the old LZW variant, which is not read.
bool TiffLzwIsOldStyle(TiffFile* tf, const TiffDir* dir);
CmnErr TiffReadRow(TiffFile* tf, TiffDir* dir, uint8_t* row, bool* whole);
CmnErr TiffWriteStrip(TiffFile* tf, TiffDir* dir, uint8_t* buffer, uint32_t count);
// Before the first strip: the most bytes the strips and their tables can
// take. Beyond what 32-bit offsets reach, the header keeps room for the
// BigTIFF form (16 bytes instead of 8); a file that then ends below the
// limit is still classic TIFF, its data 8 bytes later.
CmnErr TiffPlanSize(TiffFile* tf, uint64_t mostBytes);
// The bytes a classic file may reach (4 GiB): tests lower it to write
// BigTIFF without gigabytes. 0 restores the format's limit.
void TiffSetClassicLimit(uint64_t bytes);
uint64_t TiffClassicLimit();

// The library-wide last error: every error a library call returns, and every
// error the TIFF driver raises.
CmnErr TiffLastError();
CmnErr TiffKeepError(CmnErr e);

// Codecs. The encoders return the coded length through `coded`; `target`
// holds at least TiffLzwBound / TiffPackBitsBound bytes.
constexpr size_t TiffLzwBound(size_t count) { return 2 * count + 16; }
constexpr size_t TiffPackBitsBound(size_t count) { return 2 * count; }
// Each call works in a string table of its own, so that any number of
// threads may code at once; TiffLzwEncodeWith reuses one the caller keeps.
CmnErr TiffLzwEncode(const uint8_t* source, size_t count, uint8_t* target, size_t* coded);
CmnErr TiffLzwDecode(const uint8_t* source, size_t count, uint8_t* target, size_t capacity, size_t* decoded);
// A string table of one's own, kept from strip to strip. Encoding with it
// touches no shared state and raises nothing; the target holds at least
// TiffLzwBound(count) bytes. Returns the coded size.
CmnErr TiffLzwNewTable(TiffLzwTable** table);
void TiffLzwFreeTable(TiffLzwTable** table);
size_t TiffLzwEncodeWith(TiffLzwTable* table, const uint8_t* source, size_t count, uint8_t* target);
// Two strips in one pass, each in its own table, each coded exactly as
// TiffLzwEncodeWith codes it alone; their lengths may differ.
struct TiffLzwStrip {
    const uint8_t* source;
    size_t count;
    uint8_t* target;  // at least TiffLzwBound(count) bytes
    size_t coded;     // set: the coded size
};
void TiffLzwEncodeTwo(TiffLzwTable* firstTable, TiffLzwTable* secondTable, TiffLzwStrip* first, TiffLzwStrip* second);

// Worker threads for LZW strips of files opened from now on (0: encode on
// the caller's thread). The file's bytes are the same either way: strips
// are written in order once encoded. A write error of an earlier strip is
// returned by a later TiffWriteStrip or by TiffWriteDir.
void TiffSetEncodeThreads(unsigned count);
unsigned TiffEncodeThreads();
CmnErr TiffPackBitsEncode(const uint8_t* source, size_t count, size_t bytesPerRow, uint8_t* target, size_t* coded);
CmnErr TiffPackBitsDecode(const uint8_t* source, size_t count, uint8_t* target, size_t capacity, size_t* decoded);
// Horizontal differencing within each row; stride is the distance in bytes
// to the same sample of the pixel before.
CmnErr TiffPredict(uint8_t* rows, size_t count, size_t bytesPerRow, size_t stride);
CmnErr TiffUnpredict(uint8_t* rows, size_t count, size_t bytesPerRow, size_t stride);
