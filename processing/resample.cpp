// The streaming resampler: weights, the two passes, the band threads and
// the sizes.
#include "resample.hpp"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <thread>

#include "cmnerrors.hpp"
#include "prcmem.hpp"
#include "resamplefixed.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* CMN_TAG = "resample";

// Working values: samples as they are (0 to 255), or in linear light scaled
// to 0 to LINEAR_TOP, where the encoding table has one entry per step.
constexpr float SAMPLE_TOP = 255.0f;
constexpr int LINEAR_TOP = 65535;
// Weights below this at the ends of a window are dropped.
constexpr double NEGLIGIBLE_WEIGHT = 1e-9;
// Floats of one pass of the vertical sum: small enough for the first-level
// cache, long enough for the vector units.
constexpr size_t DOWN_CHUNK = 512;
// Band threads: input rows gathered for one round of work, per thread; the
// memory the gathered and filtered rows of one round may take, and the
// finished output rows held for the caller.
constexpr uint32_t ROWS_PER_THREAD = 16;
constexpr size_t ROUND_BYTES = 4u << 20;
constexpr size_t OUTPUT_BYTES = 4u << 20;
// Down first keeps decoded input rows, as wide as the input: their window
// may take at most this much, else across first keeps the memory small.
constexpr double DOWN_FIRST_RING_BYTES = 16u << 20;
// A sample's tap across costs about twice one down (its pixel is gathered
// and padded to four lanes); down first is taken when it costs less than
// this share of across first.
constexpr double ACROSS_TAP_COST = 2.0;
constexpr double DOWN_FIRST_SHARE = 0.6;
// Windows of more taps than this (shrinking by more than about 40 with
// lanczos3, 128 with linear) are summed in floats: weights of a few units
// of fixed point each would round too coarsely.
constexpr uint32_t FIXED_MOST_TAPS = 256;
// A band of output columns is at least this wide: each band sums down the
// input columns its windows share with the next band once more.
constexpr uint32_t MIN_BAND_COLUMNS = 64;

double Sinc(double x) {
    if (x == 0.0) return 1.0;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

// The filters' reach, in input pixels at scale 1.
double Support(ResampleFilter f) {
    switch (f) {
    case ResampleFilter::Pick: return 0.5;
    case ResampleFilter::Box: return 0.5;
    case ResampleFilter::Linear: return 1.0;
    case ResampleFilter::Cubic: return 2.0;
    case ResampleFilter::Lanczos3: return 3.0;
    }
    return 1.0;
}

double Kernel(ResampleFilter f, double t) {
    t = std::fabs(t);
    switch (f) {
    case ResampleFilter::Linear: return t < 1.0 ? 1.0 - t : 0.0;
    case ResampleFilter::Cubic:  // Catmull-Rom
        if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
        if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
        return 0.0;
    case ResampleFilter::Lanczos3: return t < 3.0 ? Sinc(t) * Sinc(t / 3.0) : 0.0;
    default: return t < 0.5 ? 1.0 : 0.0;
    }
}

// One output sample's window before it is placed: the first input sample
// and the weights from there, summing to 1.
struct Window {
    uint32_t first = 0;
    std::vector<double> weights;
};

// Pixel p covers [p, p + 1); an output sample o covers
// [o, o + 1) * in / out, centred on c.
Window MakeWindow(ResampleFilter f, uint32_t in, uint32_t out, uint32_t o) {
    const double ratio = static_cast<double>(in) / out;
    const double c = (o + 0.5) * ratio;
    Window w;
    if (f == ResampleFilter::Pick) {
        w.first = std::min(in - 1, static_cast<uint32_t>(c));
        w.weights.assign(1, 1.0);
        return w;
    }
    const bool box = f == ResampleFilter::Box;
    const double stretch = std::max(1.0, ratio);  // the filter widened when shrinking
    const double reach = box ? 0.5 * ratio : Support(f) * stretch;
    const long lo = std::max(0L, static_cast<long>(std::floor(c - reach - 0.5)));
    const long hi = std::min(static_cast<long>(in) - 1, static_cast<long>(std::ceil(c + reach + 0.5)));
    double sum = 0.0;
    for (long p = lo; p <= hi; ++p) {
        // The box weighs the part of each pixel the output sample covers.
        const double v = box ? std::max(0.0, std::min(p + 1.0, c + reach) - std::max<double>(p, c - reach))
                             : Kernel(f, (p + 0.5 - c) / stretch);
        w.weights.push_back(v);
        sum += v;
    }
    w.first = static_cast<uint32_t>(lo);
    if (!(std::fabs(sum) > NEGLIGIBLE_WEIGHT)) {  // cannot happen for these filters; picked to be safe
        w.first = std::min(in - 1, static_cast<uint32_t>(c));
        w.weights.assign(1, 1.0);
        return w;
    }
    for (double& v : w.weights) v /= sum;
    while (w.weights.size() > 1 && std::fabs(w.weights.back()) < NEGLIGIBLE_WEIGHT) w.weights.pop_back();
    size_t lead = 0;
    while (lead + 1 < w.weights.size() && std::fabs(w.weights[lead]) < NEGLIGIBLE_WEIGHT) ++lead;
    w.weights.erase(w.weights.begin(), w.weights.begin() + static_cast<long>(lead));
    w.first += static_cast<uint32_t>(lead);
    return w;
}

float SrgbToLinear(double v) { return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4)); }
double LinearToSrgb(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

// The sRGB code of every linear step: made once, never changed, read by
// every resampler.
const std::vector<uint8_t>& LinearEncodeTable() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(LINEAR_TOP + 1);
        for (int i = 0; i <= LINEAR_TOP; ++i)
            t[i] = static_cast<uint8_t>(std::lround(std::clamp(LinearToSrgb(i / double(LINEAR_TOP)), 0.0, 1.0) * 255.0));
        return t;
    }();
    return table;
}

template <class T>
bool Fill(std::vector<T>& v, size_t count) {
    if (!PrcAllocAllowed(count * sizeof(T))) return false;
    try {
        v.assign(count, T{});
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// ---- the passes ----

// Pixels of three samples are held as four, so that a pixel's sums are one
// vector operation.
constexpr int Stride(int components) { return components == 3 ? 4 : components; }

// Four floats that the compiler keeps in one vector register (GCC's and
// Clang's vector extension; no instruction set is named).
typedef float Lanes __attribute__((vector_size(16)));

template <int C>
void DecodeRow(const uint8_t* in, uint32_t inWidth, const float* decode, float* scratch) {
    constexpr int S = Stride(C);
    if (decode) {
        for (uint32_t x = 0; x < inWidth; ++x)
            for (int c = 0; c < S; ++c) scratch[x * S + c] = c < C ? decode[in[x * C + c]] : 0.0f;
        return;
    }
    // Samples as they are: a plain conversion the vector units do.
    for (uint32_t x = 0; x < inWidth; ++x)
        for (int c = 0; c < S; ++c) scratch[x * S + c] = c < C ? static_cast<float>(in[x * C + c]) : 0.0f;
}

// One output pixel's sums: a pixel is one vector, each tap one multiply-add.
template <int C>
void AcrossPixels(const float* scratch, const uint32_t* start, const float* weights, uint32_t taps, uint32_t first,
                  uint32_t count, float* out) {
    constexpr int S = Stride(C);
    for (uint32_t o = first; o < first + count; ++o) {
        const float* p = scratch + static_cast<size_t>(start[o]) * S;
        const float* w = weights + static_cast<size_t>(o) * taps;
        float sum[S] = {};
        for (uint32_t k = 0; k < taps; ++k, p += S)
            for (int c = 0; c < S; ++c) sum[c] += w[k] * p[c];
        for (int c = 0; c < C; ++c) out[static_cast<size_t>(o) * C + c] = sum[c];
    }
}

// Four output pixels at once: four independent chains of additions keep the
// adder busy, and each sums its taps in the same order as AcrossPixels.
template <int C>
uint32_t AcrossFourPixels(const float* scratch, const uint32_t* start, const float* weights, uint32_t taps,
                          uint32_t first, uint32_t end, float* out) {
    static_assert(Stride(C) == 4);
    const Lanes* px = reinterpret_cast<const Lanes*>(scratch);
    uint32_t o = first;
    for (; o + 4 <= end; o += 4) {
        const Lanes *p0 = px + start[o], *p1 = px + start[o + 1], *p2 = px + start[o + 2], *p3 = px + start[o + 3];
        const float* w0 = weights + static_cast<size_t>(o) * taps;
        const float *w1 = w0 + taps, *w2 = w1 + taps, *w3 = w2 + taps;
        Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
        for (uint32_t k = 0; k < taps; ++k) {
            s0 += w0[k] * p0[k];
            s1 += w1[k] * p1[k];
            s2 += w2[k] * p2[k];
            s3 += w3[k] * p3[k];
        }
        float* d = out + static_cast<size_t>(o) * C;
        for (int c = 0; c < C; ++c) {
            d[c] = s0[c];
            d[C + c] = s1[c];
            d[2 * C + c] = s2[c];
            d[3 * C + c] = s3[c];
        }
    }
    return o;
}

// Sums across of output pixels first to end from a row decoded already
// (pixels of three samples padded to four).
template <int C>
void AcrossDecoded(const float* scratch, const uint32_t* start, const float* weights, uint32_t taps, uint32_t first,
                   uint32_t end, float* out) {
    uint32_t done = first;
    if constexpr (Stride(C) == 4) done = AcrossFourPixels<C>(scratch, start, weights, taps, first, end, out);
    AcrossPixels<C>(scratch, start, weights, taps, done, end - done, out);
}

template <int C>
void AcrossOneRow(const uint8_t* in, uint32_t inWidth, const float* decode, float* scratch, const uint32_t* start,
                  const float* weights, uint32_t taps, uint32_t outWidth, float* out) {
    DecodeRow<C>(in, inWidth, decode, scratch);
    AcrossDecoded<C>(scratch, start, weights, taps, 0, outWidth, out);
}

// Floats rounded up to whole vectors.
constexpr size_t VectorFloats(size_t floats) { return (floats + 3) / 4 * 4; }

void DecodeSamples(const uint8_t* in, size_t count, const float* decode, float* out) {
    if (decode) {
        for (size_t i = 0; i < count; ++i) out[i] = decode[in[i]];
        return;
    }
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
}

void PadToFour(const float* in, uint32_t width, float* out) {
    for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0.0f;
    }
}

// Which pass goes first. Across first filters every input row across, and
// sums the output rows from rows as wide as the output; down first sums
// each output row from input rows and filters only the output rows across.
// Shrinking the height, down first does a fraction of the work across,
// where each tap costs the most. But on threads it spends more (the input
// rows one processor puts in the ring are summed on all), so it is taken
// only where it saves much: an eighth of the height (in floats 1.5x faster
// on one core and as fast on all; in fixed point 1.13x faster on one core,
// 1.2x slower on all) and not a half (in floats 1.2x faster on one core,
// 1.2x slower on all; in fixed point as fast on one, 1.25x slower on all).
// The choice never depends on the thread count, so that every count writes
// the same bytes.
bool DownFirstIsCheaper(const ResampleRequest& r, uint32_t acrossTaps, uint32_t downTaps) {
    const double S = Stride(r.components), C = r.components;
    const double acrossRow = static_cast<double>(r.outWidth) * acrossTaps * S * ACROSS_TAP_COST;
    const double acrossFirst = r.inHeight * acrossRow + static_cast<double>(r.outHeight) * r.outWidth * downTaps * C;
    const double downFirst = static_cast<double>(r.outHeight) * r.inWidth * downTaps * C + r.outHeight * acrossRow;
    const double ringBytes = static_cast<double>(r.inWidth) * C * sizeof(float) * downTaps;
    return downFirst < DOWN_FIRST_SHARE * acrossFirst && ringBytes <= DOWN_FIRST_RING_BYTES;
}

void EncodeSamples(const float* sum, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(std::clamp(sum[i] + 0.5f, 0.0f, SAMPLE_TOP));
}

void EncodeLinear(const float* sum, size_t count, const uint8_t* table, uint8_t* out) {
    for (size_t i = 0; i < count; ++i)
        out[i] = table[static_cast<int>(std::clamp(sum[i] + 0.5f, 0.0f, static_cast<float>(LINEAR_TOP)))];
}

// sum = the weighted sum of the taps' rows, over n floats. Up to four taps
// a pass, each added in turn: the same arithmetic as one tap a pass, with a
// quarter of the loads and stores of the sums.
template <class RowOf>
void SumDown(const RowOf& row, const float* w, uint32_t taps, size_t n, float* sum) {
    const float* r0 = row(0);
    for (size_t i = 0; i < n; ++i) sum[i] = w[0] * r0[i];
    uint32_t k = 1;
    for (; k + 4 <= taps; k += 4) {
        const float *a = row(k), *b = row(k + 1), *c = row(k + 2), *d = row(k + 3);
        const float wa = w[k], wb = w[k + 1], wc = w[k + 2], wd = w[k + 3];
        for (size_t i = 0; i < n; ++i) {
            float v = sum[i];
            v += wa * a[i];
            v += wb * b[i];
            v += wc * c[i];
            v += wd * d[i];
            sum[i] = v;
        }
    }
    for (; k < taps; ++k) {
        const float* a = row(k);
        const float wa = w[k];
        for (size_t i = 0; i < n; ++i) sum[i] += wa * a[i];
    }
}

}  // namespace

// One band of rows for a thread.
struct BandJob {
    bool across = false;
    const uint8_t* rows = nullptr;  // across: the band's first input row
    uint32_t first = 0, count = 0;
    uint32_t column = 0, columns = 0;  // down first: the output columns of the band
    // Output rows: the buffer they go to, whose first row is output row outFirst.
    uint8_t* out = nullptr;
    uint32_t outFirst = 0;
};

struct Resampler::Axis {
    uint32_t taps = 0;             // weights per output sample: the widest window's
    std::vector<uint32_t> start;   // first input sample of each window, so that start + taps <= in
    std::vector<float> weights;    // taps per output sample, zero where its window is narrower
    // The same in fixed point, fixedTaps (taps padded to the pass's group)
    // per output sample, each window's summing to exactly one.
    uint32_t fixedTaps = 0;
    std::vector<int16_t> fixedWeights;
};

// Two queues. A round, on the across queue, filters the input rows gathered
// across and sums down the output rows that the rows before them complete,
// while the caller reads the next round; the down queue sums the output
// rows a round could not take when the caller asks for them.
struct Resampler::Bands {
    WorkQueue<BandJob> across, down;
    uint32_t threads = 1;
    uint32_t inFlight = 0, inFlightRows = 0;  // the round on the across queue: its jobs and input rows
    uint32_t outFirst = 0, outRows = 0;       // and its output rows, into the buffer that is not taken from
    uint32_t collecting = 0;                  // the half of pending_ that takes rows
    static WorkQueue<BandJob>::Work Work(Resampler* owner) {
        return [owner](BandJob& job, size_t lane) -> uint32_t {
            owner->RunBand(job, lane);
            return 0;
        };
    }
    Bands(uint32_t count, Resampler* owner)
        : across(2 * size_t(count), WorkHelp::Caller, ERR_CANCELLED, Work(owner)),
          down(count, WorkHelp::Caller, ERR_CANCELLED, Work(owner)), threads(count) {}
};

namespace {

// The filters' weights stay well inside 16 bits (at most about 1.2);
// kept inside whatever the arithmetic gives.
int16_t ToWeight(long v) { return static_cast<int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX)); }

// A window's weights in fixed point, each the step between the rounded
// running sums: they sum to exactly one (flat areas stay exact) and every
// running sum is within half a unit of the exact one, however many taps.
void QuantiseWindow(const Window& w, int16_t* fixed) {
    constexpr double ONE = 1 << RESAMPLE_WEIGHT_BITS;
    double running = 0.0;
    long before = 0;
    for (size_t k = 0; k < w.weights.size(); ++k) {
        running += w.weights[k];
        const long now = k + 1 == w.weights.size() ? static_cast<long>(ONE) : std::lround(running * ONE);
        fixed[k] = ToWeight(now - before);
        before = now;
    }
}

// Every output sample's window, placed at a common width.
bool BuildAxis(Resampler::Axis& axis, ResampleFilter f, uint32_t in, uint32_t out, uint32_t tapGroup) {
    std::vector<Window> windows;
    try {
        windows.reserve(out);
        for (uint32_t o = 0; o < out; ++o) windows.push_back(MakeWindow(f, in, out, o));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t taps = 1;
    for (const Window& w : windows) taps = std::max(taps, w.weights.size());
    axis.taps = static_cast<uint32_t>(taps);
    if (!Fill(axis.start, out) || !Fill(axis.weights, static_cast<size_t>(out) * taps)) return false;
    for (uint32_t o = 0; o < out; ++o) axis.start[o] = std::min(windows[o].first, in - axis.taps);
    // A window whose edge weights are negligible is trimmed (an output
    // sample centred on an input sample keeps that one alone), so it may
    // start after the next window. The ring keeps the rows from the start
    // of the first output row still to come, so starts never go down: such
    // a window moves left within its taps, which always hold it.
    for (uint32_t o = out - 1; o-- > 0;) {
        if (axis.start[o] <= axis.start[o + 1]) continue;
        const uint32_t end = windows[o].first + static_cast<uint32_t>(windows[o].weights.size());
        axis.start[o] = std::max(axis.start[o + 1], end > axis.taps ? end - axis.taps : 0u);
    }
    for (uint32_t o = 0; o < out; ++o) {
        const Window& w = windows[o];
        const uint32_t start = axis.start[o];
        for (size_t k = 0; k < w.weights.size(); ++k)
            axis.weights[static_cast<size_t>(o) * taps + (w.first - start) + k] = static_cast<float>(w.weights[k]);
    }
    axis.fixedTaps = static_cast<uint32_t>((taps + tapGroup - 1) / tapGroup * tapGroup);
    if (!Fill(axis.fixedWeights, static_cast<size_t>(out) * axis.fixedTaps)) return false;
    for (uint32_t o = 0; o < out; ++o)
        QuantiseWindow(windows[o], &axis.fixedWeights[static_cast<size_t>(o) * axis.fixedTaps] + (windows[o].first - axis.start[o]));
    return true;
}

}  // namespace

Resampler::Resampler(const ResampleRequest& request) : request_(request) {}
// The band threads stop first: a cancel may leave a band job running, and
// it works on the ring and the rows that the members after bands_ hold.
Resampler::~Resampler() { bands_.reset(); }

CmnErr ResampleCreate(std::unique_ptr<Resampler>& made, const ResampleRequest& request) {
    made.reset();
    const bool sizesOk = request.inWidth >= 1 && request.inHeight >= 1 && request.outWidth >= 1 && request.outHeight >= 1 &&
                         request.inWidth <= RESAMPLE_MAX_SIDE && request.inHeight <= RESAMPLE_MAX_SIDE &&
                         request.outWidth <= RESAMPLE_MAX_SIDE && request.outHeight <= RESAMPLE_MAX_SIDE;
    if (!sizesOk || request.components < 1 || request.components > RESAMPLE_MAX_COMPONENTS ||
        request.filter > ResampleFilter::Lanczos3 || request.instructions > ResampleInstructions::Avx2)
        return CMN_RAISE(ERR_ARGUMENT);
    std::unique_ptr<Resampler> r;
    try {
        r.reset(new Resampler(request));
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    const CmnErr e = r->SetUp();
    if (e != CMN_OK) return e;
    made = std::move(r);
    return CMN_OK;
}


ResampleFilter ResampleDefaultFilter(uint32_t inWidth, uint32_t inHeight, uint32_t outWidth, uint32_t outHeight) {
    return outWidth <= inWidth && outHeight <= inHeight ? ResampleFilter::Cubic : ResampleFilter::Lanczos3;
}

unsigned ResampleThreadsFor(const ResampleRequest& request) {
    const uint64_t samples = std::max(static_cast<uint64_t>(request.inWidth) * request.inHeight,
                                      static_cast<uint64_t>(request.outWidth) * request.outHeight) *
                             request.components;
    if (samples < RESAMPLE_THREADED_SAMPLES || request.filter == ResampleFilter::Pick) return 1;
    return std::clamp(WorkUsableProcessors(), 1u, RESAMPLE_AUTO_THREADS);
}

CmnErr Resampler::SetUp() {
    across_ = std::make_unique<Axis>();
    down_ = std::make_unique<Axis>();
    const uint32_t acrossGroup = request_.components == 1 ? RESAMPLE_GREY_TAP_GROUP : RESAMPLE_ACROSS_TAP_GROUP;
    if (!BuildAxis(*across_, request_.filter, request_.inWidth, request_.outWidth, acrossGroup) ||
        !BuildAxis(*down_, request_.filter, request_.inHeight, request_.outHeight, RESAMPLE_DOWN_TAP_GROUP))
        return CMN_RAISE(ERR_NO_MEMORY);
    const size_t C = request_.components;
    const size_t outBytes = request_.outWidth * C;
    if (request_.filter == ResampleFilter::Pick) return Fill(out_, outBytes) ? CMN_OK : CMN_RAISE(ERR_NO_MEMORY);
    outBufferBytes_ = outBytes;

    const unsigned threads = std::clamp(request_.threads, 1u, RESAMPLE_MAX_THREADS);
    filteredFloats_ = request_.outWidth * C;
    downFirst_ = DownFirstIsCheaper(request_, across_->taps, down_->taps);
    ringFloats_ = downFirst_ ? request_.inWidth * C : filteredFloats_;
    fixed_ = !request_.linearLight && std::max(across_->taps, down_->taps) <= FIXED_MOST_TAPS;
    instructions_ = FixedInstructions(request_.instructions);
    betweenStride_ = VectorFloats(filteredFloats_ + RESAMPLE_BETWEEN_SLACK);
    const size_t ringRowBytes = !fixed_ ? ringFloats_ * sizeof(float) : downFirst_ ? ringFloats_ : betweenStride_ * 2;
    const size_t roundRowBytes = ringRowBytes + request_.inWidth * C;
    if (threads > 1) {
        const size_t byMemory = std::max<size_t>(threads, ROUND_BYTES / roundRowBytes);
        batchRows_ = static_cast<uint32_t>(std::min<size_t>({threads * ROWS_PER_THREAD, byMemory, request_.inHeight}));
        const size_t outByMemory = std::max<size_t>(threads, OUTPUT_BYTES / outBytes);
        outCapacity_ = static_cast<uint32_t>(std::min<size_t>(threads * ROWS_PER_THREAD, outByMemory));
    }
    // With threads, one round is filtered while the next is gathered and
    // the output rows of the one before are still to be summed; two output
    // buffers: one a round fills, one the caller takes rows from.
    ringRows_ = down_->taps + (threads > 1 ? 2 * batchRows_ : batchRows_);
    outBufferBytes_ = outCapacity_ * outBytes;
    // Per lane: across first, one input row decoded; down first, the sum
    // down (and, for three samples, the same padded to four) and the sums
    // across before they are bytes.
    const size_t padded = static_cast<size_t>(request_.inWidth) * Stride(request_.components);
    scratchFloats_ = downFirst_ ? VectorFloats(ringFloats_) + (C == 3 ? padded : 0) + VectorFloats(filteredFloats_)
                                : VectorFloats(padded);
    if (!Fill(decode_, 256) || !Fill(out_, (threads > 1 ? 2 : 1) * outBufferBytes_) ||
        (threads > 1 && !Fill(pending_, 2 * batchRows_ * request_.inWidth * C)) ||
        !(fixed_ ? SetUpFixed(threads) : Fill(ring_, ringRows_ * ringFloats_) && Fill(scratch_, threads * scratchFloats_)))
        return CMN_RAISE(ERR_NO_MEMORY);
    for (int v = 0; v < 256; ++v)
        decode_[v] = request_.linearLight ? SrgbToLinear(v / 255.0) * LINEAR_TOP : static_cast<float>(v);
    if (request_.linearLight) encode_ = &LinearEncodeTable();
    if (threads > 1) {
        try {
            bands_ = std::make_unique<Bands>(threads, this);
        } catch (const std::bad_alloc&) {
            return CMN_RAISE(ERR_NO_MEMORY);
        }
        bands_->across.Start(threads - 1);  // none started: the caller does every band
        bands_->down.Start(threads - 1);
    }
    return CMN_OK;
}

// The fixed-point ring and each lane's rows: across first, the ring of
// rows filtered across and one input row widened; down first, the ring of
// input rows as they are, one row summed down (and the same padded to four
// lanes a pixel), and the pointers to a window's rows.
bool Resampler::SetUpFixed(unsigned threads) {
    const size_t C = request_.components;
    const size_t lanes = Stride(request_.components), pixels = request_.inWidth + RESAMPLE_ROW_SLACK_PIXELS;
    if (!downFirst_) {
        widenedBytes_ = VectorFloats(pixels * 4);  // pixels widened to four lanes
        return Fill(ringBetween_, ringRows_ * betweenStride_) && Fill(widened_, threads * widenedBytes_) &&
               Fill(rowBetween_, threads * size_t(down_->fixedTaps));
    }
    summedValues_ = VectorFloats(pixels * C) + (C == 3 ? VectorFloats(pixels * lanes) : 0);
    return Fill(ringBytes_, ringRows_ * ringFloats_) && Fill(summed_, threads * summedValues_) &&
           Fill(rowBytes_, threads * size_t(down_->fixedTaps));
}

void Resampler::FilterAcross(const uint8_t* rows, size_t stride, uint32_t first, uint32_t count, size_t lane) {
    const Axis& a = *across_;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* in = rows + i * stride;
        const uint32_t slot = (first + i) % ringRows_;
        if (fixed_) {
            if (downFirst_) {
                std::memcpy(&ringBytes_[slot * ringFloats_], in, ringFloats_);
                continue;
            }
            uint8_t* widened = &widened_[lane * widenedBytes_];
            FixedAcrossRow(in, request_.inWidth, request_.components, a.start.data(), a.fixedWeights.data(),
                           a.fixedTaps, request_.outWidth, widened, &ringBetween_[slot * betweenStride_], instructions_);
            continue;
        }
        float* out = &ring_[slot * ringFloats_];
        if (downFirst_) {
            DecodeSamples(in, ringFloats_, encode_ ? decode_.data() : nullptr, out);
            continue;
        }
        float* scratch = &scratch_[lane * scratchFloats_];
        const auto run = [&](auto one) {
            one(in, request_.inWidth, encode_ ? decode_.data() : nullptr, scratch, a.start.data(), a.weights.data(), a.taps, request_.outWidth, out);
        };
        switch (request_.components) {
        case 1: run(AcrossOneRow<1>); break;
        case 2: run(AcrossOneRow<2>); break;
        case 3: run(AcrossOneRow<3>); break;
        default: run(AcrossOneRow<4>); break;
        }
    }
}

void Resampler::FilterDown(uint32_t first, uint32_t count, uint8_t* outRows, uint32_t outFirst, size_t lane) {
    const Axis& a = *down_;
    const size_t rowBytes = filteredFloats_;
    if (fixed_) {
        const int16_t** rows = &rowBetween_[lane * a.fixedTaps];
        for (uint32_t y = first; y < first + count; ++y) {
            // The padding tap repeats the last row, with a weight of zero.
            for (uint32_t k = 0; k < a.fixedTaps; ++k)
                rows[k] = &ringBetween_[((a.start[y] + std::min(k, a.taps - 1)) % ringRows_) * betweenStride_];
            FixedDownBetween(rows, &a.fixedWeights[static_cast<size_t>(y) * a.fixedTaps], a.fixedTaps, rowBytes,
                             outRows + (y - outFirst) * rowBytes, instructions_);
        }
        return;
    }
    float sum[DOWN_CHUNK];
    for (uint32_t y = first; y < first + count; ++y) {
        const uint32_t start = a.start[y];
        const float* w = &a.weights[static_cast<size_t>(y) * a.taps];
        uint8_t* out = outRows + (y - outFirst) * rowBytes;
        for (size_t i0 = 0; i0 < rowBytes; i0 += DOWN_CHUNK) {
            const size_t n = std::min(DOWN_CHUNK, rowBytes - i0);
            const auto row = [&](uint32_t k) { return &ring_[((start + k) % ringRows_) * rowBytes + i0]; };
            SumDown(row, w, a.taps, n, sum);
            if (encode_) EncodeLinear(sum, n, encode_->data(), out + i0);
            else EncodeSamples(sum, n, out + i0);
        }
    }
}

// Down first: each output row is the sum of its window of decoded input
// rows, filtered across from there. Output columns column.. take the input
// columns their windows cover; each sample is summed the same way whichever
// band holds it.
void Resampler::FilterDownThenAcross(const BandJob& job, size_t lane) {
    if (fixed_) return FixedDownThenAcross(job, lane);
    const Axis& d = *down_;
    const Axis& a = *across_;
    const size_t C = request_.components;
    // Each part starts on a vector's bounds (scratch_ itself does).
    float* down = &scratch_[lane * scratchFloats_];
    float* padded = C == 3 ? down + VectorFloats(ringFloats_) : down;
    float* across = C == 3 ? padded + static_cast<size_t>(request_.inWidth) * 4 : down + VectorFloats(ringFloats_);
    const uint32_t column = job.column, end = job.column + job.columns;
    const size_t from = a.start[column] * C, to = (a.start[end - 1] + a.taps) * C;
    for (uint32_t y = job.first; y < job.first + job.count; ++y) {
        const uint32_t start = d.start[y];
        const float* w = &d.weights[static_cast<size_t>(y) * d.taps];
        for (size_t i0 = from; i0 < to; i0 += DOWN_CHUNK) {
            const size_t n = std::min(DOWN_CHUNK, to - i0);
            const auto row = [&](uint32_t k) { return &ring_[((start + k) % ringRows_) * ringFloats_ + i0]; };
            SumDown(row, w, d.taps, n, down + i0);
        }
        if (C == 3) PadToFour(down + from, static_cast<uint32_t>((to - from) / 3), padded + from / 3 * 4);
        const uint32_t* st = a.start.data();
        const float* wt = a.weights.data();
        switch (C) {
        case 1: AcrossDecoded<1>(padded, st, wt, a.taps, column, end, across); break;
        case 2: AcrossDecoded<2>(padded, st, wt, a.taps, column, end, across); break;
        case 3: AcrossDecoded<3>(padded, st, wt, a.taps, column, end, across); break;
        default: AcrossDecoded<4>(padded, st, wt, a.taps, column, end, across); break;
        }
        uint8_t* out = job.out + (y - job.outFirst) * filteredFloats_;
        const size_t o0 = column * C, n = job.columns * C;
        if (encode_) EncodeLinear(across + o0, n, encode_->data(), out + o0);
        else EncodeSamples(across + o0, n, out + o0);
    }
}

// The same in fixed point, from the input rows as they are.
void Resampler::FixedDownThenAcross(const BandJob& job, size_t lane) {
    const Axis& d = *down_;
    const Axis& a = *across_;
    const int C = request_.components;
    int16_t* summed = &summed_[lane * summedValues_];
    int16_t* pixels = C == 3 ? summed + VectorFloats((request_.inWidth + RESAMPLE_ROW_SLACK_PIXELS) * 3) : summed;
    const uint8_t** rows = &rowBytes_[lane * d.fixedTaps];
    const uint32_t column = job.column, end = job.column + job.columns;
    const uint32_t fromPixel = a.start[column], toPixel = a.start[end - 1] + a.taps;
    for (uint32_t y = job.first; y < job.first + job.count; ++y) {
        for (uint32_t k = 0; k < d.fixedTaps; ++k)
            rows[k] = &ringBytes_[((d.start[y] + std::min(k, d.taps - 1)) % ringRows_) * ringFloats_ + fromPixel * C];
        FixedDownBytes(rows, &d.fixedWeights[static_cast<size_t>(y) * d.fixedTaps], d.fixedTaps,
                       size_t(toPixel - fromPixel) * C, summed + size_t(fromPixel) * C, instructions_);
        if (C == 3) FixedPadToFour(summed, fromPixel, toPixel - fromPixel, pixels);
        FixedAcrossBetween(pixels, C, a.start.data(), a.fixedWeights.data(), a.fixedTaps, column, end,
                           job.out + (y - job.outFirst) * filteredFloats_, instructions_);
    }
}

void Resampler::RunBand(const BandJob& job, size_t lane) {
    if (!job.across && downFirst_) return FilterDownThenAcross(job, lane);
    if (!job.across) return FilterDown(job.first, job.count, job.out, job.outFirst, lane);
    FilterAcross(job.rows, static_cast<size_t>(request_.inWidth) * request_.components, job.first, job.count, lane);
}

// Input rows (across: rows holds them) or output rows (into out, whose first
// row is output row outFirst) first.., in one band per thread; returns the
// number of bands.
uint32_t Resampler::SubmitBands(WorkQueue<BandJob>& q, bool across, const uint8_t* rows, uint32_t first,
                                uint32_t count, uint8_t* out, uint32_t outFirst) {
    const size_t stride = static_cast<size_t>(request_.inWidth) * request_.components;
    if (!across && downFirst_) return SubmitColumnBands(q, first, count, out, outFirst);
    const uint32_t bands = std::min<uint32_t>(count, bands_->threads);
    for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t from = static_cast<uint32_t>(uint64_t(count) * b / bands);
        const uint32_t to = static_cast<uint32_t>(uint64_t(count) * (b + 1) / bands);
        q.Slot() = BandJob{across, rows ? rows + from * stride : nullptr, first + from, to - from, 0, 0, out, outFirst};
        q.Submit();
    }
    return bands;
}

// Down first: the output rows first.. in one band of columns per thread,
// so that even one row keeps every thread busy.
uint32_t Resampler::SubmitColumnBands(WorkQueue<BandJob>& q, uint32_t first, uint32_t count, uint8_t* out,
                                      uint32_t outFirst) {
    const uint32_t width = request_.outWidth;
    const uint32_t bands = std::clamp<uint32_t>(width / MIN_BAND_COLUMNS, 1, bands_->threads);
    for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t from = static_cast<uint32_t>(uint64_t(width) * b / bands);
        const uint32_t to = static_cast<uint32_t>(uint64_t(width) * (b + 1) / bands);
        q.Slot() = BandJob{false, nullptr, first, count, from, to - from, out, outFirst};
        q.Submit();
    }
    return bands;
}

// Takes back bands jobs; the caller works on those no thread took yet.
CmnErr Resampler::TakeBands(WorkQueue<BandJob>& q, uint32_t bands) {
    for (uint32_t i = 0; i < bands; ++i) {
        BandJob* job = nullptr;
        const uint32_t e = q.Take(&job, true);
        if (e != 0) return failed_ = CMN_RAISE(e);
        if (!job) return failed_ = CMN_RAISE(ERR_STATE);
        q.Release();
    }
    return CMN_OK;
}

// Waits for the round in flight: its rows are in the ring after, and its
// output rows are the ones the caller takes next (it has taken every row
// before them).
CmnErr Resampler::FinishRound() {
    Bands& b = *bands_;
    const uint32_t bands = b.inFlight;
    b.inFlight = 0;
    const CmnErr e = TakeBands(b.across, bands);
    if (e != CMN_OK) return e;
    rowsFiltered_ += b.inFlightRows;
    b.inFlightRows = 0;
    if (b.outRows > 0) {
        taking_ ^= 1;
        outFirst_ = b.outFirst;
        outRows_ = b.outRows;
        b.outRows = 0;
    }
    return CMN_OK;
}

// The gathered rows go to the threads, with the output rows the rows before
// them complete (when they fit in the buffer the caller does not take
// from); the other half of pending_ gathers the next round meanwhile. The
// ring has room for both rounds above the oldest window still to be summed.
CmnErr Resampler::FilterPending() {
    CmnErr e = FinishRound();
    if (e != CMN_OK) return e;
    Bands& b = *bands_;
    const bool last = rowsPut_ == request_.inHeight;
    const uint32_t ready = last ? 0 : ReadyOutputRows();
    const size_t half = static_cast<size_t>(batchRows_) * request_.inWidth * request_.components;
    b.inFlight = SubmitBands(b.across, true, &pending_[b.collecting * half], rowsFiltered_, pendingRows_, nullptr, 0);
    b.inFlightRows = pendingRows_;
    if (ready > 0 && ready <= outCapacity_) {
        uint8_t* into = &out_[(taking_ ^ 1) * outBufferBytes_];
        b.inFlight += SubmitBands(b.across, false, nullptr, rowsSummed_, ready, into, rowsSummed_);
        b.outFirst = rowsSummed_;
        b.outRows = ready;
        rowsSummed_ += ready;
    }
    b.collecting ^= 1;
    pendingRows_ = 0;
    return last ? FinishRound() : CMN_OK;
}

// Output rows not yet summed (nor in a round) whose windows are filtered.
uint32_t Resampler::ReadyOutputRows() const {
    uint32_t y = rowsSummed_;
    while (y < request_.outHeight && down_->start[y] + down_->taps <= rowsFiltered_) ++y;
    return y - rowsSummed_;
}

CmnErr Resampler::PutRow(const uint8_t* row) {
    if (failed_ != CMN_OK) return failed_;
    if (rowsPut_ >= request_.inHeight || !row) return CMN_RAISE(ERR_STATE);
    if (request_.filter == ResampleFilter::Pick) return PutPickRow(row);
    // Rows still to be taken out may need the ring's oldest rows.
    if (rowsOut_ < outFirst_ + outRows_ || ReadyOutputRows() > 0) return CMN_RAISE(ERR_STATE);
    ++rowsPut_;
    if (!bands_) {
        FilterAcross(row, 0, rowsFiltered_, 1, 0);
        ++rowsFiltered_;
        return CMN_OK;
    }
    const size_t stride = static_cast<size_t>(request_.inWidth) * request_.components;
    std::memcpy(&pending_[(bands_->collecting * batchRows_ + pendingRows_) * stride], row, stride);
    ++pendingRows_;
    if (pendingRows_ < batchRows_ && rowsPut_ < request_.inHeight) return CMN_OK;
    return FilterPending();
}

// Picking: the row of the next output rows is gathered once, as it comes.
CmnErr Resampler::PutPickRow(const uint8_t* row) {
    const uint32_t r = rowsPut_;
    const bool wanted = rowsOut_ < request_.outHeight && down_->start[rowsOut_] == r;
    if (rowsOut_ < request_.outHeight && down_->start[rowsOut_] < r) return CMN_RAISE(ERR_STATE);
    ++rowsPut_;
    if (!wanted) return CMN_OK;
    const uint32_t* from = across_->start.data();
    uint8_t* out = out_.data();
    switch (request_.components) {
    case 1:
        for (uint32_t x = 0; x < request_.outWidth; ++x) out[x] = row[from[x]];
        break;
    case 3: {
        // Four bytes at a time, each store's fourth byte overwritten by the
        // next pixel's: one load and one store a pixel. The last input and
        // output pixels have no byte after them and go byte by byte.
        const uint32_t lastIn = request_.inWidth - 1;
        uint32_t x = 0;
        for (; x + 1 < request_.outWidth && from[x] < lastIn; ++x, out += 3) {
            uint32_t pixel;
            std::memcpy(&pixel, row + static_cast<size_t>(from[x]) * 3, sizeof(pixel));
            std::memcpy(out, &pixel, sizeof(pixel));
        }
        for (; x < request_.outWidth; ++x, out += 3) {
            const uint8_t* p = row + static_cast<size_t>(from[x]) * 3;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
        }
        break;
    }
    default:
        for (uint32_t x = 0; x < request_.outWidth; ++x, out += request_.components)
            std::memcpy(out, row + static_cast<size_t>(from[x]) * request_.components, request_.components);
    }
    return CMN_OK;
}

const uint8_t* Resampler::PickRow() {
    if (rowsOut_ >= request_.outHeight || rowsPut_ == 0 || down_->start[rowsOut_] != rowsPut_ - 1) return nullptr;
    ++rowsOut_;
    return out_.data();
}

const uint8_t* Resampler::NextRow(CmnErr* failure) {
    if (failure) *failure = failed_;
    if (failed_ != CMN_OK) return nullptr;
    const size_t rowBytes = static_cast<size_t>(request_.outWidth) * request_.components;
    if (request_.filter == ResampleFilter::Pick) return PickRow();
    if (rowsOut_ == outFirst_ + outRows_) {
        // The rows of a round still in flight come first: it gives them
        // once it is waited for, which the next round's start does.
        if (bands_ && bands_->outRows > 0) return nullptr;
        const uint32_t ready = std::min(ReadyOutputRows(), outCapacity_);
        if (ready == 0) return nullptr;
        outFirst_ = rowsSummed_;
        outRows_ = ready;
        rowsSummed_ += ready;
        uint8_t* into = &out_[taking_ * outBufferBytes_];
        if (!bands_ && downFirst_) {
            FilterDownThenAcross(BandJob{false, nullptr, outFirst_, ready, 0, request_.outWidth, into, outFirst_}, 0);
        } else if (!bands_ || (ready == 1 && !downFirst_)) {
            FilterDown(outFirst_, ready, into, outFirst_, 0);
        } else {
            CmnErr e = failed_;
            if (e == CMN_OK)
                e = TakeBands(bands_->down, SubmitBands(bands_->down, false, nullptr, outFirst_, ready, into, outFirst_));
            if (e != CMN_OK) {
                if (failure) *failure = e;
                outRows_ = 0;
                return nullptr;
            }
        }
    }
    return &out_[taking_ * outBufferBytes_ + (rowsOut_++ - outFirst_) * rowBytes];
}

// ---- sizes ----

namespace {

uint32_t RoundSide(double v) {
    const double r = std::floor(v + 0.5);
    if (!(r >= 1.0)) return 1;
    return r >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(r);  // the caller refuses it
}

}  // namespace

ResampleSize ResampleScaled(uint32_t width, uint32_t height, double factor) {
    return {RoundSide(width * factor), RoundSide(height * factor)};
}

ResampleSize ResampleExact(uint32_t width, uint32_t height, uint32_t wantWidth, uint32_t wantHeight) {
    if (wantWidth && wantHeight) return {wantWidth, wantHeight};
    if (wantWidth) return {wantWidth, RoundSide(static_cast<double>(height) * wantWidth / width)};
    if (wantHeight) return {RoundSide(static_cast<double>(width) * wantHeight / height), wantHeight};
    return {width, height};
}

ResampleSize ResampleFit(uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, bool shrinkOnly) {
    if (shrinkOnly && width <= boxWidth && height <= boxHeight) return {width, height};
    const double byWidth = static_cast<double>(boxWidth) / width, byHeight = static_cast<double>(boxHeight) / height;
    if (byWidth <= byHeight) return {boxWidth, RoundSide(height * byWidth)};
    return {RoundSide(width * byHeight), boxHeight};
}
