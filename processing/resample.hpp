// The command line's resampler: resizes a picture of 8-bit samples while it
// streams, one input row in and the output rows it completes out, in memory
// that depends on the widths and the filter's support, never on the height.
//
// Separable, with weights computed once per output column and per output
// row. Across first: each input row is filtered across once into a ring of
// filtered rows as tall as the vertical support, and an output row is the
// weighted sum of the ring's rows. Down first, when it costs less (most
// shrinks of the height): the ring holds the decoded input rows, each
// output row is summed down from them and only the output rows are
// filtered across. When shrinking, the filter is widened by the shrink
// factor, so every input pixel reaches the output (antialiasing) and the
// work per input pixel stays the same whatever the factor. Large pictures
// are worked on in bands of rows (down first: of output columns) on
// threads; the order is chosen from the sizes alone and each output sample
// is computed the same way on any thread, so the bytes never depend on the
// thread count.
//
// Calling order: ResampleCreate; then for each input row from the top
// PutRow, each time followed by NextRow until it gives null; the last
// PutRow completes every output row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cmnerror.hpp"

enum class ResampleFilter : uint8_t {
    Pick,      // nearest pixel, no blending: the one for colour-map indices
    Box,       // exact area average of the pixels each output pixel covers
    Linear,    // triangle, support 1
    Cubic,     // Catmull-Rom (B = 0, C = 1/2), support 2: interpolating and sharp
    Lanczos3,  // windowed sinc, support 3
};

// The filter when the user names none: Catmull-Rom when shrinking (of
// the interpolating kernels the closest to the exact area average, 1 to
// 3 dB above lanczos3 and the peers' defaults on the tuning photos), lanczos3
// when enlarging (the best reconstruction). See docs/performance.md.
ResampleFilter ResampleDefaultFilter(uint32_t inWidth, uint32_t inHeight, uint32_t outWidth, uint32_t outHeight);

// The vector instructions the passes on stored samples may use. Every
// choice writes the same bytes (the sums are integers); the tests compare
// them.
enum class ResampleInstructions : uint8_t {
    Best,   // the widest this processor has
    Plain,  // no vector instructions named
    Sse2,   // x86-64's own
    Avx2,
};

// Limits of a resampler.
constexpr uint32_t RESAMPLE_MAX_SIDE = 1u << 24;
constexpr uint16_t RESAMPLE_MAX_COMPONENTS = 4;
constexpr unsigned RESAMPLE_MAX_THREADS = 16;
// At most this many by ResampleThreadsFor: the passes stream through memory,
// whose bandwidth more threads do not add to.
constexpr unsigned RESAMPLE_AUTO_THREADS = 8;
// Pictures with fewer output samples than this are worked on the caller's
// thread alone: starting threads costs more than it saves.
constexpr uint64_t RESAMPLE_THREADED_SAMPLES = 1u << 20;

struct ResampleRequest {
    uint32_t inWidth = 0, inHeight = 0;
    uint32_t outWidth = 0, outHeight = 0;
    uint16_t components = 3;  // interleaved 8-bit samples per pixel, 1 to 4
    ResampleFilter filter = ResampleFilter::Lanczos3;
    // Filter in linear light: samples are sRGB-decoded before and encoded
    // after, so that averaging keeps the brightness of fine dark detail.
    bool linearLight = false;
    // Threads that work on bands (the caller's counts as one); 0 or 1: the
    // caller's thread alone.
    unsigned threads = 1;
    ResampleInstructions instructions = ResampleInstructions::Best;
};

class Resampler;
struct BandJob;
template <class Job>
class WorkQueue;

// Makes a resampler for the request, or says why not (ERR_ARGUMENT for a request
// out of the limits, ERR_NO_MEMORY). Raised on the caller's thread.
CmnErr ResampleCreate(std::unique_ptr<Resampler>& made, const ResampleRequest& request);

// The thread count worth using for a request: 1 for small pictures and for
// picking, else the processors this process may use (taskset narrows them),
// at most RESAMPLE_AUTO_THREADS.
unsigned ResampleThreadsFor(const ResampleRequest& request);

class Resampler {
public:
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Takes the next input row from the top: inWidth * components bytes.
    // ERR_STATE once every row is in, or while NextRow still has a row;
    // ERR_CANCELLED when a cancel request
    // (WorkRequestCancel) stopped a wait on the band threads.
    CmnErr PutRow(const uint8_t* row);
    // The next output row (outWidth * components bytes, valid until the next
    // call) once the rows put in complete it; null when it needs more input
    // or every row is out. *failure (may be null) gets the cancel value.
    const uint8_t* NextRow(CmnErr* failure = nullptr);
    uint32_t RowsPut() const { return rowsPut_; }
    uint32_t RowsOut() const { return rowsOut_; }
    const ResampleRequest& Request() const { return request_; }

    struct Axis;  // one direction's windows and weights
    struct Bands;  // the band threads

private:
    friend CmnErr ResampleCreate(std::unique_ptr<Resampler>&, const ResampleRequest&);
    explicit Resampler(const ResampleRequest& request);
    CmnErr SetUp();
    // Input rows first.. of rows (stride bytes apart) into the ring.
    void FilterAcross(const uint8_t* rows, size_t stride, uint32_t first, uint32_t count, size_t lane);
    // Output rows first.. into outRows, whose first row is output row outFirst.
    void FilterDown(uint32_t first, uint32_t count, uint8_t* outRows, uint32_t outFirst, size_t lane);
    // Down first: a band of output rows and columns.
    void FilterDownThenAcross(const BandJob& job, size_t lane);
    void FixedDownThenAcross(const BandJob& job, size_t lane);
    bool SetUpFixed(unsigned threads);
    void RunBand(const BandJob& job, size_t lane);
    uint32_t SubmitBands(WorkQueue<BandJob>& q, bool across, const uint8_t* rows, uint32_t first, uint32_t count,
                         uint8_t* out, uint32_t outFirst);
    uint32_t SubmitColumnBands(WorkQueue<BandJob>& q, uint32_t first, uint32_t count, uint8_t* out, uint32_t outFirst);
    CmnErr TakeBands(WorkQueue<BandJob>& q, uint32_t bands);
    CmnErr FinishRound();
    CmnErr FilterPending();
    uint32_t ReadyOutputRows() const;
    CmnErr PutPickRow(const uint8_t* row);
    const uint8_t* PickRow();

    ResampleRequest request_;
    std::unique_ptr<Axis> across_, down_;
    std::unique_ptr<Bands> bands_;
    std::vector<float> decode_;          // sample value to working value
    const std::vector<uint8_t>* encode_ = nullptr;  // linear light: working value to sample
    std::vector<uint8_t> pending_;       // input rows waiting for their band
    uint32_t pendingRows_ = 0, batchRows_ = 1;
    // Input row r at slot r % ringRows_: filtered across, or (down first)
    // only decoded.
    std::vector<float> ring_;
    uint32_t ringRows_ = 0;
    size_t ringFloats_ = 0;              // floats of one ring row
    bool downFirst_ = false;             // summed down before filtered across
    size_t filteredFloats_ = 0;          // floats of one filtered row: outWidth * components
    // Finished output rows: buffer taking_ holds outRows_ of them from
    // outFirst_ for the caller; with threads a round fills the other.
    std::vector<uint8_t> out_;
    size_t outBufferBytes_ = 0;
    uint32_t outCapacity_ = 1, outFirst_ = 0, outRows_ = 0, taking_ = 0;
    // Rows put in, filtered into the ring, summed (or in a round) and taken out.
    uint32_t rowsPut_ = 0, rowsFiltered_ = 0, rowsSummed_ = 0, rowsOut_ = 0;
    CmnErr failed_ = CMN_OK;             // a cancel stays for every later call
    std::vector<float> scratch_;         // per lane: one input row decoded, padded to 4 samples a pixel
    size_t scratchFloats_ = 0;
    // Samples filtered as they are stored go in fixed point (see
    // resamplefixed.hpp), linear light in floats. Across first, the ring
    // holds rows filtered across (betweenStride_ values apart) and each
    // lane widens an input row; down first, the ring holds the input rows
    // as they are and each lane sums a row down.
    bool fixed_ = false;
    ResampleInstructions instructions_ = ResampleInstructions::Plain;
    std::vector<int16_t> ringBetween_;
    size_t betweenStride_ = 0;
    std::vector<uint8_t> ringBytes_;
    std::vector<uint8_t> widened_;
    size_t widenedBytes_ = 0;
    std::vector<int16_t> summed_;
    size_t summedValues_ = 0;
    std::vector<const int16_t*> rowBetween_;  // per lane: the rows of a window
    std::vector<const uint8_t*> rowBytes_;
};

// ---- sizes, as ImageMagick computes them ----

struct ResampleSize {
    uint32_t width = 0, height = 0;
};

// Each side scaled on its own and rounded to the nearest, at least 1.
ResampleSize ResampleScaled(uint32_t width, uint32_t height, double factor);
// Exactly width x height; a side of 0 follows the other keeping the aspect
// (rounded, at least 1).
ResampleSize ResampleExact(uint32_t width, uint32_t height, uint32_t wantWidth, uint32_t wantHeight);
// The largest size inside the box keeping the aspect: both sides scaled by
// the smaller of the box's ratios, each rounded. shrinkOnly: a picture that
// fits already keeps its size (ImageMagick's "WxH>").
ResampleSize ResampleFit(uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, bool shrinkOnly);
