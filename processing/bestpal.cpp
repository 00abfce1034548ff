// The best palette: histogram, variance-minimising cut (Wu's method: boxes
// of the colour cube split where the summed squared error falls most, read
// off cumulative moments in constant time per box), k-means refinement, and
// a cached nearest-entry map with serpentine Floyd-Steinberg diffusion.
#include "bestpal.hpp"
#include "cmnerrors.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <array>
#include <bit>
#include <cfloat>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

namespace {

constexpr const char* CMN_TAG = "bestpal";


constexpr int COUNT_BITS = 6;                     // bits of each component the histogram keeps
constexpr size_t COUNT_CELLS = size_t(1) << (3 * COUNT_BITS);
constexpr uint32_t HALVE_AT = 1u << 24;           // 255 x this still fits a 32-bit sum

// The cut works on cumulative moments of 5 bits a component, with 1-based
// cells and a zero border.
constexpr int HIST_BITS = 5;
constexpr int HIST_SIDE = (1 << HIST_BITS) + 1;
constexpr size_t HIST_CELLS = size_t(HIST_SIDE) * HIST_SIDE * HIST_SIDE;
constexpr int REFINE_ROUNDS = 8;
constexpr size_t SAMPLES_KEPT = size_t(1) << 17;  // pixels kept for the last rounds of refinement
constexpr int SAMPLE_ROUNDS = 6;
// In the rounds over the histogram's cells a colour counts with its pixels
// times the cube root of how many pixels share its cell (over the mean of
// the cells in use), its boost: the entries crowd where the picture's mass
// is and are used more evenly. Plain k-means spends entries on rare
// colours, which helps the squared error but leaves the large smooth areas
// coarse, where SSIM and the eye see the steps. With at least MANY_ENTRIES
// entries the rounds over the exact samples take the square root of the
// boost; with fewer they take none, and settle the entries by the squared
// error alone. Chosen on the tuning half of bench/quality's photos: at 256
// colours SSIM rose with the PSNR no lower (with the larger sample and the
// two more rounds above); at 16 colours SSIM rose by 0.002 without
// diffusion and 0.003 with it for 0.01 dB of PSNR, where a boost in the
// sample rounds too cost 0.1 to 0.4 dB.
constexpr uint16_t MANY_ENTRIES = 64;
// With fewer entries the rounds over the samples run longer, and their
// samples count with a trace of the boost (its power below): measured on
// the tuning half with the moves below, 16 colours without diffusion rose
// in SSIM for as much PSNR as they lost.
constexpr int FEW_SAMPLE_ROUNDS = 10;
constexpr double FEW_SAMPLE_POWER = 0.05;
constexpr double MANY_SAMPLE_POWER = 1.0 / 6;  // the square root of the boost

// Moves of entries between the rounds over the cells and those over the
// samples (see EntryMover): at most MOVE_TRIES, ending after MOVE_MISSES
// rejected in a row; MOVE_ROUNDS Lloyd rounds settle each over the split
// entry and its MOVE_NEIGHBOURS nearest others (all others when there are
// fewer than MANY_ENTRIES). A picture of fewer than
// MOVE_TRIES x MOVE_PIXELS_PER_TRY pixels tries one move per
// MOVE_PIXELS_PER_TRY: the moves are a fixed cost per picture, which a
// batch of small pictures would feel. Every stride-th sample takes part, at
// most MOVE_SAMPLES_PER_ENTRY an entry. With fewer than MANY_ENTRIES
// entries a move whose error weighted by the boost (the GUARD_POWER power
// of the cell's count over the mean, as in the rounds over the cells)
// rises by more than GUARD_SLACK is refused: taking an entry from a crowded smooth area
// there lowers the squared error but leaves steps that SSIM sees.
constexpr int MOVE_TRIES = 24;
constexpr int MOVE_MISSES = 4;
constexpr int MOVE_ROUNDS = 3;
constexpr uint32_t MOVE_NEIGHBOURS = 12;
constexpr size_t MOVE_PIXELS_PER_TRY = 16384;
constexpr size_t MOVE_SAMPLES_PER_ENTRY = 3072;
constexpr double GUARD_POWER = 1.0 / 3;
constexpr double GUARD_SLACK = 0.05;

// Grey levels chosen without diffusion: each luma weighs its pixels times
// the GREY_DENSITY_POWER power of the density of lumas around it (the mean
// count over 2 x GREY_DENSITY_RADIUS + 1 lumas, over the mean of that over
// the lumas present). The levels crowd a little where the picture's mass
// is: a smooth area's steps cost SSIM more than the squared error says.
// With diffusion the steps are dithered away and the levels stay those of
// the least squared error.
constexpr int GREY_DENSITY_RADIUS = 4;
constexpr double GREY_DENSITY_POWER = 0.1;

// Diffusion: the share of a pixel's error passed on, in sixteenths, by the
// largest step to a neighbour in any component: all of it up to a step of
// SMOOTH_STEP, none from EDGE_STEP on, in between falling evenly.
constexpr int32_t SMOOTH_STEP = 4;
constexpr int32_t EDGE_STEP = 16;
constexpr int32_t FULL_SHARE = 16;
// None of an error of at most KEPT_ERROR goes on, and where the palette is
// fine (another entry within FINE_SPACING of the one chosen) PASSED_ON
// sixteenths of a larger one: full Floyd-Steinberg over a palette as fine as
// a photo's feeds its own noise back (on the tuning half of bench/quality's
// photos it cost 1 to 3.5 dB against no diffusion at all), and errors of a
// level or two are below any band a photo shows. Damped so, the diffusion
// still lifts the PSNR of the picture blurred with a sigma of 1 above that of
// no diffusion on every one of those photos. Where the palette is coarse the
// whole error goes on: damping there would pull a smooth area's mean
// towards the nearest entry.
constexpr int32_t PASSED_ON = 12;
constexpr int32_t KEPT_ERROR = 2;
constexpr int32_t FINE_SPACING = 64;

// Pixels count for the palette (colours and chosen grey levels) by the same
// largest step: SMOOTH_WEIGHT times below SMOOTH_STEP, TEXTURE_WEIGHT below
// EDGE_STEP, else once. An error shows most where the picture is smooth
// (and SSIM weighs it most there); at edges and in texture it hides.
constexpr uint32_t SMOOTH_WEIGHT = 4;
constexpr uint32_t TEXTURE_WEIGHT = 2;

constexpr int32_t ShareFor(int32_t step) {
    return step <= SMOOTH_STEP ? FULL_SHARE : step >= EDGE_STEP ? 0 : FULL_SHARE * (EDGE_STEP - step) / (EDGE_STEP - SMOOTH_STEP);
}

// ShareFor of every step.
constexpr auto SHARE_TABLE = [] {
    std::array<uint8_t, 256> t{};
    for (int32_t v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(ShareFor(v));
    return t;
}();

constexpr int CELL_BITS = 5;                      // bits of each component a look-up cell spans
constexpr int CELL_SHIFT = 8 - CELL_BITS;
constexpr uint32_t CELL_UNKNOWN = 0xFFFFFFFFu;
constexpr int BLOCK_BITS = 3;                     // bits of each component a block of cells spans
constexpr int BLOCK_SHIFT = 8 - BLOCK_BITS;
constexpr uint32_t LIST_COUNT_BITS = 9;           // cellList_: offset over the number of candidates
// A candidate: its entry's nearest squared distance to the cell over the
// entry's index.
constexpr uint32_t CANDIDATE_ENTRY_BITS = 8;
constexpr uint32_t CANDIDATE_ENTRY_MASK = (1u << CANDIDATE_ENTRY_BITS) - 1;
// Pictures of fewer pixels map each one by a search from the entry of the
// one before, not by the full look-up: measured on one core, 256 x 256
// photos map in 1.5 ms (2.4 with diffusion) in place of 2.7 (3.6), 0.65 MP
// a little faster, 1 MP a little slower without diffusion.
constexpr uint64_t SEARCH_FROM_LAST_PIXELS = 786432;
// Candidates kept at most (4 bytes each); far more than a photo needs.
constexpr size_t CANDIDATES_KEPT = size_t(1) << 19;

// The histogram's cell of an RGB colour.
inline size_t CountCell(const uint8_t* c) {
    constexpr int shift = 8 - COUNT_BITS;
    return (size_t(c[0] >> shift) << (2 * COUNT_BITS)) | (size_t(c[1] >> shift) << COUNT_BITS) | (c[2] >> shift);
}

inline size_t HistIndex(int r, int g, int b) { return (size_t(r) * HIST_SIDE + g) * HIST_SIDE + b; }

// A box of histogram cells: (r0, r1] x (g0, g1] x (b0, b1].
struct Box {
    int r0, r1, g0, g1, b0, b1;
    int64_t volume() const { return int64_t(r1 - r0) * (g1 - g0) * (b1 - b0); }
};

enum class Axis { Red, Green, Blue };

// Cumulative moments: each cell holds the sum over all cells with smaller or
// equal indices, so a box's sum takes eight look-ups.
template <class T>
T Sum(const Box& c, const std::vector<T>& m) {
    return m[HistIndex(c.r1, c.g1, c.b1)] - m[HistIndex(c.r1, c.g1, c.b0)] - m[HistIndex(c.r1, c.g0, c.b1)] +
           m[HistIndex(c.r1, c.g0, c.b0)] - m[HistIndex(c.r0, c.g1, c.b1)] + m[HistIndex(c.r0, c.g1, c.b0)] +
           m[HistIndex(c.r0, c.g0, c.b1)] - m[HistIndex(c.r0, c.g0, c.b0)];
}

// The part of a box's sum that a cut along the axis leaves below the box.
template <class T>
T Bottom(const Box& c, Axis a, const std::vector<T>& m) {
    switch (a) {
        case Axis::Red:
            return -m[HistIndex(c.r0, c.g1, c.b1)] + m[HistIndex(c.r0, c.g1, c.b0)] + m[HistIndex(c.r0, c.g0, c.b1)] -
                   m[HistIndex(c.r0, c.g0, c.b0)];
        case Axis::Green:
            return -m[HistIndex(c.r1, c.g0, c.b1)] + m[HistIndex(c.r1, c.g0, c.b0)] + m[HistIndex(c.r0, c.g0, c.b1)] -
                   m[HistIndex(c.r0, c.g0, c.b0)];
        case Axis::Blue:
        default:
            return -m[HistIndex(c.r1, c.g1, c.b0)] + m[HistIndex(c.r1, c.g0, c.b0)] + m[HistIndex(c.r0, c.g1, c.b0)] -
                   m[HistIndex(c.r0, c.g0, c.b0)];
    }
}

// The rest of the sum of the lower part when the box is cut at pos.
template <class T>
T Top(const Box& c, Axis a, int pos, const std::vector<T>& m) {
    switch (a) {
        case Axis::Red:
            return m[HistIndex(pos, c.g1, c.b1)] - m[HistIndex(pos, c.g1, c.b0)] - m[HistIndex(pos, c.g0, c.b1)] +
                   m[HistIndex(pos, c.g0, c.b0)];
        case Axis::Green:
            return m[HistIndex(c.r1, pos, c.b1)] - m[HistIndex(c.r1, pos, c.b0)] - m[HistIndex(c.r0, pos, c.b1)] +
                   m[HistIndex(c.r0, pos, c.b0)];
        case Axis::Blue:
        default:
            return m[HistIndex(c.r1, c.g1, pos)] - m[HistIndex(c.r1, c.g0, pos)] - m[HistIndex(c.r0, c.g1, pos)] +
                   m[HistIndex(c.r0, c.g0, pos)];
    }
}

struct Moments {
    std::vector<int64_t> w, r, g, b;
    std::vector<double> squares;

    // Summed squared distance of the box's pixels to their mean.
    double Variance(const Box& c) const {
        const double dr = double(Sum(c, r)), dg = double(Sum(c, g)), db = double(Sum(c, b));
        const double weight = double(Sum(c, w));
        if (weight <= 0) return 0;
        return Sum(c, squares) - (dr * dr + dg * dg + db * db) / weight;
    }

    // The cut along the axis that leaves the two halves' means farthest from
    // the whole box's (the largest fall of squared error); -1 when no cut
    // leaves pixels on both sides.
    double Maximize(const Box& c, Axis a, int first, int last, int* cut, int64_t wholeR, int64_t wholeG,
                    int64_t wholeB, int64_t wholeW) const {
        const int64_t baseR = Bottom(c, a, r), baseG = Bottom(c, a, g), baseB = Bottom(c, a, b);
        const int64_t baseW = Bottom(c, a, w);
        double best = 0;
        *cut = -1;
        for (int i = first; i < last; ++i) {
            int64_t halfR = baseR + Top(c, a, i, r), halfG = baseG + Top(c, a, i, g), halfB = baseB + Top(c, a, i, b);
            int64_t halfW = baseW + Top(c, a, i, w);
            if (halfW == 0) continue;
            double t = (double(halfR) * halfR + double(halfG) * halfG + double(halfB) * halfB) / double(halfW);
            halfR = wholeR - halfR;
            halfG = wholeG - halfG;
            halfB = wholeB - halfB;
            halfW = wholeW - halfW;
            if (halfW == 0) continue;
            t += (double(halfR) * halfR + double(halfG) * halfG + double(halfB) * halfB) / double(halfW);
            if (t > best) {
                best = t;
                *cut = i;
            }
        }
        return best;
    }

    // Splits box1 into box1 and box2 along the axis whose cut helps most;
    // false when the box cannot be split.
    bool Cut(Box& box1, Box& box2) const {
        const int64_t wholeR = Sum(box1, r), wholeG = Sum(box1, g), wholeB = Sum(box1, b), wholeW = Sum(box1, w);
        int cutR, cutG, cutB;
        const double maxR = Maximize(box1, Axis::Red, box1.r0 + 1, box1.r1, &cutR, wholeR, wholeG, wholeB, wholeW);
        const double maxG = Maximize(box1, Axis::Green, box1.g0 + 1, box1.g1, &cutG, wholeR, wholeG, wholeB, wholeW);
        const double maxB = Maximize(box1, Axis::Blue, box1.b0 + 1, box1.b1, &cutB, wholeR, wholeG, wholeB, wholeW);
        Axis axis;
        if (maxR >= maxG && maxR >= maxB) {
            if (cutR < 0) return false;
            axis = Axis::Red;
        } else if (maxG >= maxR && maxG >= maxB) {
            axis = Axis::Green;
        } else {
            axis = Axis::Blue;
        }
        box2.r1 = box1.r1;
        box2.g1 = box1.g1;
        box2.b1 = box1.b1;
        switch (axis) {
            case Axis::Red:
                box2.r0 = box1.r1 = cutR;
                box2.g0 = box1.g0;
                box2.b0 = box1.b0;
                break;
            case Axis::Green:
                box2.g0 = box1.g1 = cutG;
                box2.r0 = box1.r0;
                box2.b0 = box1.b0;
                break;
            case Axis::Blue:
                box2.b0 = box1.b1 = cutB;
                box2.r0 = box1.r0;
                box2.g0 = box1.g0;
                break;
        }
        return true;
    }
};

// Turns per-cell sums into cumulative sums over the three axes.
template <class T>
void Accumulate(std::vector<T>& m) {
    std::vector<T> area(HIST_SIDE);
    for (int r = 1; r < HIST_SIDE; ++r) {
        std::fill(area.begin(), area.end(), T(0));
        for (int g = 1; g < HIST_SIDE; ++g) {
            T line = 0;
            for (int b = 1; b < HIST_SIDE; ++b) {
                const size_t i = HistIndex(r, g, b);
                line += m[i];
                area[b] += line;
                m[i] = m[HistIndex(r - 1, g, b)] + area[b];
            }
        }
    }
}

inline uint8_t Difference(uint8_t a, uint8_t b) { return uint8_t(a > b ? a - b : b - a); }

// Pixels weighed at a time (the scratch rows live on the stack).
constexpr uint32_t WEIGH_RUN = 2048;

// How much pixels first..first + n - 1 of a row of count count for the
// palette, by each one's largest step to its left and right neighbours in
// any component (the row's ends compare with themselves). Whole-run loops,
// which the compiler runs many bytes at a time.
void Weigh(const uint8_t* row, uint32_t count, uint32_t first, uint32_t n, uint8_t* weight) {
    static constexpr auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int32_t v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(v < SMOOTH_STEP ? SMOOTH_WEIGHT : v < EDGE_STEP ? TEXTURE_WEIGHT : 1u);
        return t;
    }();
    uint8_t step[3 * WEIGH_RUN];
    const uint8_t* p = row + 3 * size_t(first);
    const size_t bytes = 3 * size_t(n);
    const size_t from = first == 0 ? 3 : 0, to = first + n == count ? bytes - 3 : bytes;
    std::memset(step, 0, from);
    for (size_t i = from; i < bytes; ++i) step[i] = Difference(p[i], p[i - 3]);
    for (size_t i = 0; i < to; ++i) step[i] = std::max(step[i], Difference(p[i], p[i + 3]));
    for (uint32_t x = 0; x < n; ++x) weight[x] = table[std::max({step[3 * x], step[3 * x + 1], step[3 * x + 2]})];
}

inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The part of a pixel's error (in levels) that its neighbours get.
constexpr int32_t PassedOn(int32_t error, bool fine) {
    const int32_t size = error < 0 ? -error : error;
    if (size <= KEPT_ERROR) return 0;
    if (!fine) return error;
    const int32_t part = size * PASSED_ON / 16;
    return error < 0 ? -part : part;
}

// PassedOn of every error -255..255, coarse palette then fine: a look-up in
// place of branches the mapping loop cannot predict.
constexpr auto PASSED_ON_TABLE = [] {
    std::array<std::array<int16_t, 511>, 2> t{};
    for (int fine = 0; fine < 2; ++fine)
        for (int32_t e = -255; e <= 255; ++e) t[size_t(fine)][size_t(e + 255)] = int16_t(PassedOn(e, fine != 0));
    return t;
}();

// Error of one diffusion step in sixteenths, rounded to the nearest.
inline int32_t Sixteenths(int32_t e) { return (e + 8) >> 4; }

// For each of n colours (planes r, g, b), whether the entry at q is nearer
// than the nearest so far (best), and if so its slot. Masks in place of
// branches, so that the compiler runs the loop over many colours at once.
void FindNearer(const float* __restrict r, const float* __restrict g, const float* __restrict b, size_t n,
                const float* q, int32_t slot, float* __restrict best, int32_t* __restrict slots) {
    const float qr = q[0], qg = q[1], qb = q[2];
    for (size_t j = 0; j < n; ++j) {
        const float dr = r[j] - qr, dg = g[j] - qg, db = b[j] - qb;
        const float d = dr * dr + dg * dg + db * db;
        const int32_t nearer = -int32_t(d < best[j]);
        best[j] = std::bit_cast<float>((std::bit_cast<int32_t>(d) & nearer) | (std::bit_cast<int32_t>(best[j]) & ~nearer));
        slots[j] = (slot & nearer) | (slots[j] & ~nearer);
    }
}

// A power of a cell's count times a scale, as std::pow or std::cbrt gives
// it, kept for the small counts that most cells have: the samples and cells
// that share a count pay for the call once (a photo's 131,072 samples fall
// mostly in cells of a few hundred pixels or fewer).
class CountPower {
public:
    // cube: std::cbrt(count x scale) in place of std::pow(count x scale, power).
    CountPower(double scale, double power, bool cube) : scale_(scale), power_(power), cube_(cube) { known_.fill(-1.0); }
    double operator()(uint32_t count) {
        if (count >= KNOWN_COUNTS) return Compute(count);
        double& v = known_[count];
        if (v < 0) v = Compute(count);
        return v;
    }

private:
    static constexpr uint32_t KNOWN_COUNTS = 4096;
    double Compute(uint32_t count) const {
        return cube_ ? std::cbrt(count * scale_) : std::pow(count * scale_, power_);
    }
    double scale_, power_;
    bool cube_;
    std::array<double, KNOWN_COUNTS> known_;  // -1: not yet computed (every power is at least 0)
};

inline float SquaredDistance(const uint8_t* c, const float* p) {
    const float dr = float(c[0]) - p[0], dg = float(c[1]) - p[1], db = float(c[2]) - p[2];
    return dr * dr + dg * dg + db * db;
}

// Moves of entries over weighted samples (RGB and weight), after the
// enhanced LBG of Patane and Russo: k-means settles in the local optimum
// nearest to where it starts, where an entry may hold colours that its
// neighbours would take at little cost while another spans a wide spread.
// A move takes the entry whose loss costs least (low) and splits the
// samples of the entry of the largest error (high) with it along their
// widest axis; Lloyd rounds over the region around high settle the pair
// and their neighbours; the move stays only if the region's weighted
// squared error falls, and, with a guard, if the error weighted by the
// guard's weights rises by no more than a part `slack`.
class EntryMover {
public:
    EntryMover(const uint8_t* samples, size_t n, std::vector<float> positions, uint32_t neighbours)
        : s_(samples), n_(n), count_(uint32_t(positions.size() / 3)), kept_(neighbours), pos_(std::move(positions)) {}

    // Starts from each sample's nearest entry.
    void Start(std::vector<uint8_t> owner, std::vector<float> guard, double slack);
    // One move; false when it was not kept.
    bool TryOne();
    const std::vector<float>& Positions() const { return pos_; }

private:
    static constexpr int32_t OUTSIDE = -1;
    static constexpr int AXIS_ITERATIONS = 16;
    static constexpr size_t NEARER_BLOCK = 512;

    uint32_t Weight(size_t i) const { return s_[4 * i + 3]; }
    void FindNear(uint32_t e);
    void FindSeconds(uint32_t e, const uint32_t* which, size_t m);
    void Account(size_t i, double sign);
    uint32_t Lowest() const;
    uint32_t Highest(uint32_t low) const;
    bool Split(uint32_t high, uint32_t low);
    void LoadPlanes(const uint32_t* which, size_t m);
    void AssignRegion();
    void SettleRegion();
    bool Improves() const;
    void Commit();

    const uint8_t* s_;
    size_t n_;
    uint32_t count_, kept_;
    std::vector<float> pos_;                 // 3 components an entry
    std::vector<uint8_t> near_;              // each entry's kept_ nearest others, nearest first
    std::vector<std::pair<float, uint32_t>> scratch_;
    std::vector<uint8_t> owner_, second_;    // each sample's nearest entry, and second among its entry's neighbours
    std::vector<float> d1_, d2_;             // their squared distances
    std::vector<std::vector<uint32_t>> members_;
    std::vector<double> error_, saving_;     // per entry: weighted error, and what losing it costs
    std::vector<float> guard_;
    double slack_ = 0;
    std::vector<uint8_t> failed_, inRegion_, touched_;
    // The move being tried.
    std::vector<uint32_t> region_, affected_;
    std::vector<std::pair<uint32_t, uint32_t>> outsiders_;  // entries outside given samples, from where in their lists
    std::vector<float> trial_, trialD_, pr_, pg_, pb_, best_;
    std::vector<int32_t> slot_;
    std::vector<uint8_t> trialOwner_;
    std::vector<double> sums_;
};

void EntryMover::FindNear(uint32_t e) {
    for (uint32_t f = 0; f < count_; ++f) {
        const float dr = pos_[3 * f] - pos_[3 * e], dg = pos_[3 * f + 1] - pos_[3 * e + 1], db = pos_[3 * f + 2] - pos_[3 * e + 2];
        scratch_[f] = {f == e ? FLT_MAX : dr * dr + dg * dg + db * db, f};
    }
    std::partial_sort(scratch_.begin(), scratch_.begin() + kept_, scratch_.end());
    for (uint32_t k = 0; k < kept_; ++k) near_[size_t(e) * kept_ + k] = uint8_t(scratch_[k].second);
}

void EntryMover::LoadPlanes(const uint32_t* which, size_t m) {
    pr_.resize(m);
    pg_.resize(m);
    pb_.resize(m);
    best_.assign(m, FLT_MAX);
    slot_.resize(m);
    for (size_t j = 0; j < m; ++j) {
        const uint8_t* c = &s_[4 * size_t(which[j])];
        pr_[j] = c[0];
        pg_[j] = c[1];
        pb_[j] = c[2];
    }
}

// The second entry of samples of entry e: the nearest of e's neighbours.
void EntryMover::FindSeconds(uint32_t e, const uint32_t* which, size_t m) {
    if (m == 0) return;
    LoadPlanes(which, m);
    for (uint32_t k = 0; k < kept_; ++k)
        FindNearer(pr_.data(), pg_.data(), pb_.data(), m, &pos_[3 * size_t(near_[size_t(e) * kept_ + k])], int32_t(k),
                   best_.data(), slot_.data());
    for (size_t j = 0; j < m; ++j) {
        second_[which[j]] = near_[size_t(e) * kept_ + size_t(slot_[j])];
        d2_[which[j]] = best_[j];
    }
}

void EntryMover::Account(size_t i, double sign) {
    const double w = sign * Weight(i);
    error_[owner_[i]] += w * d1_[i];
    saving_[owner_[i]] += w * (d2_[i] - d1_[i]);
}

void EntryMover::Start(std::vector<uint8_t> owner, std::vector<float> guard, double slack) {
    owner_ = std::move(owner);
    guard_ = std::move(guard);
    slack_ = slack;
    near_.resize(size_t(count_) * kept_);
    scratch_.resize(count_);
    for (uint32_t e = 0; e < count_; ++e) FindNear(e);
    second_.resize(n_);
    d1_.resize(n_);
    d2_.resize(n_);
    members_.assign(count_, {});
    for (size_t i = 0; i < n_; ++i) {
        d1_[i] = SquaredDistance(&s_[4 * i], &pos_[3 * size_t(owner_[i])]);
        members_[owner_[i]].push_back(uint32_t(i));
    }
    for (uint32_t e = 0; e < count_; ++e) FindSeconds(e, members_[e].data(), members_[e].size());
    error_.assign(count_, 0.0);
    saving_.assign(count_, 0.0);
    for (size_t i = 0; i < n_; ++i) Account(i, 1.0);
    failed_.assign(count_, 0);
    inRegion_.assign(count_, 0);
    touched_.assign(count_, 0);
}

uint32_t EntryMover::Lowest() const {
    uint32_t low = count_;
    for (uint32_t e = 0; e < count_; ++e)
        if (!failed_[e] && (low == count_ || saving_[e] < saving_[low])) low = e;
    return low;
}

uint32_t EntryMover::Highest(uint32_t low) const {
    uint32_t high = count_;
    for (uint32_t e = 0; e < count_; ++e)
        if (e != low && (high == count_ || error_[e] > error_[high])) high = e;
    return high;
}

// Places high and low half a spread apart along the widest axis of high's
// samples (by power iteration on their covariance); false when they have
// no spread.
bool EntryMover::Split(uint32_t high, uint32_t low) {
    double mean[3] = {0, 0, 0}, cov[9] = {}, total = 0;
    for (uint32_t i : members_[high]) {
        const uint8_t* c = &s_[4 * size_t(i)];
        total += c[3];
        for (int k = 0; k < 3; ++k) mean[k] += double(c[3]) * c[k];
    }
    if (total <= 0) return false;
    for (double& v : mean) v /= total;
    for (uint32_t i : members_[high]) {
        const uint8_t* c = &s_[4 * size_t(i)];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) cov[3 * a + b] += double(c[3]) * (c[a] - mean[a]) * (c[b] - mean[b]);
    }
    double axis[3] = {1, 1, 1}, length = 0;
    for (int it = 0; it < AXIS_ITERATIONS; ++it) {
        double next[3];
        for (int a = 0; a < 3; ++a) next[a] = cov[3 * a] * axis[0] + cov[3 * a + 1] * axis[1] + cov[3 * a + 2] * axis[2];
        length = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        if (length <= 0) return false;
        for (int a = 0; a < 3; ++a) axis[a] = next[a] / length;
    }
    const double half = std::sqrt(length / total) / 2;
    trial_ = pos_;
    for (int k = 0; k < 3; ++k) {
        trial_[3 * high + k] = float(std::clamp(mean[k] + half * axis[k], 0.0, 255.0));
        trial_[3 * low + k] = float(std::clamp(mean[k] - half * axis[k], 0.0, 255.0));
    }
    return true;
}

// Each affected sample to the nearest entry of the region at the trial
// positions, or to its second entry if that lies outside and is nearer.
void EntryMover::AssignRegion() {
    const size_t m = affected_.size();
    std::fill(best_.begin(), best_.end(), FLT_MAX);
    // A block of samples at a time against every entry, so that their
    // nearest so far stay in the first cache.
    for (size_t from = 0; from < m; from += NEARER_BLOCK) {
        const size_t b = std::min(NEARER_BLOCK, m - from);
        for (size_t k = 0; k < region_.size(); ++k)
            FindNearer(&pr_[from], &pg_[from], &pb_[from], b, &trial_[3 * size_t(region_[k])], int32_t(k), &best_[from],
                       &slot_[from]);
    }
    for (size_t j = 0; j < m; ++j) {
        const size_t i = affected_[j];
        trialOwner_[j] = uint8_t(region_[size_t(slot_[j])]);
        trialD_[j] = best_[j];
        if (!inRegion_[second_[i]] && d2_[i] < trialD_[j]) {
            trialD_[j] = d2_[i];
            trialOwner_[j] = second_[i];
            slot_[j] = OUTSIDE;
        }
    }
}

// Lloyd rounds over the region: its entries to the means of their samples.
void EntryMover::SettleRegion() {
    for (int round = 0; round < MOVE_ROUNDS; ++round) {
        sums_.assign(4 * region_.size(), 0.0);
        for (size_t j = 0; j < affected_.size(); ++j) {
            if (slot_[j] == OUTSIDE) continue;
            const uint8_t* c = &s_[4 * size_t(affected_[j])];
            double* sum = &sums_[4 * size_t(slot_[j])];
            for (int k = 0; k < 3; ++k) sum[k] += double(c[3]) * c[k];
            sum[3] += c[3];
        }
        for (size_t k = 0; k < region_.size(); ++k)
            if (sums_[4 * k + 3] > 0)
                for (int c = 0; c < 3; ++c) trial_[3 * size_t(region_[k]) + c] = float(sums_[4 * k + c] / sums_[4 * k + 3]);
        AssignRegion();
    }
}

bool EntryMover::Improves() const {
    double before = 0, after = 0, guardBefore = 0, guardAfter = 0;
    for (size_t j = 0; j < affected_.size(); ++j) {
        const size_t i = affected_[j];
        before += double(Weight(i)) * d1_[i];
        after += double(Weight(i)) * trialD_[j];
        if (!guard_.empty()) {
            guardBefore += double(guard_[i]) * d1_[i];
            guardAfter += double(guard_[i]) * trialD_[j];
        }
    }
    return after < before && (guard_.empty() || guardAfter <= guardBefore * (1 + slack_));
}

// Takes the trial: the region's samples to their new entries, and the
// neighbours, second entries and errors that changed with them.
void EntryMover::Commit() {
    pos_.swap(trial_);
    for (uint32_t i : affected_) Account(i, -1.0);
    for (uint32_t e : region_) members_[e].clear();
    outsiders_.clear();
    for (size_t j = 0; j < affected_.size(); ++j) {
        const uint32_t i = affected_[j], e = trialOwner_[j];
        owner_[i] = uint8_t(e);
        d1_[i] = trialD_[j];
        if (!inRegion_[e] && !touched_[e]) {
            touched_[e] = 1;
            outsiders_.push_back({e, uint32_t(members_[e].size())});
        }
        members_[e].push_back(i);
    }
    for (uint32_t e : region_) FindNear(e);
    for (uint32_t e : region_) FindSeconds(e, members_[e].data(), members_[e].size());
    for (const auto& [e, from] : outsiders_) {
        FindSeconds(e, members_[e].data() + from, members_[e].size() - from);
        touched_[e] = 0;
    }
    for (uint32_t i : affected_) Account(i, 1.0);
}

bool EntryMover::TryOne() {
    const uint32_t low = Lowest();
    if (low == count_) return false;
    const uint32_t high = Highest(low);
    // The region: high, its neighbours and low; the samples of them all.
    region_.assign({high});
    region_.insert(region_.end(), near_.begin() + std::ptrdiff_t(size_t(high) * kept_),
                   near_.begin() + std::ptrdiff_t(size_t(high + 1) * kept_));
    if (std::find(region_.begin(), region_.end(), low) == region_.end()) region_.push_back(low);
    affected_.clear();
    for (uint32_t e : region_) {
        inRegion_[e] = 1;
        affected_.insert(affected_.end(), members_[e].begin(), members_[e].end());
    }
    bool kept = false;
    if (Split(high, low)) {
        LoadPlanes(affected_.data(), affected_.size());
        trialOwner_.resize(affected_.size());
        trialD_.resize(affected_.size());
        AssignRegion();
        SettleRegion();
        kept = Improves();
        if (kept) Commit();
    }
    for (uint32_t e : region_) inRegion_[e] = 0;
    if (kept) std::fill(failed_.begin(), failed_.end(), 0);
    else failed_[low] = 1;  // the next try takes the next cheapest entry
    return kept;
}

}  // namespace

CmnErr BestPalette::Create(std::unique_ptr<BestPalette>& made, uint32_t rowWidth, uint16_t entries, BestKind kind,
                           bool diffuse) {
    const bool grey = kind != BestKind::Colour;
    made.reset();
    if (entries < 2 || entries > BEST_MAX_ENTRIES || rowWidth == 0) return CMN_RAISE(ERR_ARGUMENT);
    std::unique_ptr<BestPalette> p(new (std::nothrow) BestPalette);
    if (!p) return CMN_RAISE(ERR_NO_MEMORY);
    p->width_ = rowWidth;
    p->entries_ = entries;
    p->kind_ = kind;
    p->grey_ = grey;
    p->diffuse_ = diffuse;
    try {
        if (kind == BestKind::GreyChosen) p->lumaCount_.assign(256, 0);
        if (!grey) {
            p->samples_.reserve(4 * SAMPLES_KEPT);
            p->count_.assign(COUNT_CELLS, 0);
            p->sumR_.assign(COUNT_CELLS, 0);
            p->sumG_.assign(COUNT_CELLS, 0);
            p->sumB_.assign(COUNT_CELLS, 0);
            p->cellList_.assign(size_t(1) << (3 * CELL_BITS), CELL_UNKNOWN);
            // Left uninitialised: only the pages the lists fill become
            // resident, as a picture of few colours needs few.
            p->candidates_ = std::make_unique_for_overwrite<uint32_t[]>(CANDIDATES_KEPT);
            p->blockList_.assign(size_t(1) << (3 * BLOCK_BITS), BlockList{});
        }
        p->palette_.assign(3 * size_t(entries), 0);
        if (!grey) p->neighbourhoods_.resize(entries);
        p->plane_.assign(3 * size_t(BEST_MAX_ENTRIES), 0);
        // Both rows' errors, with a pixel of margin on either side.
        if (diffuse) {
            p->errors_.assign(2 * (size_t(rowWidth) + 2) * (grey ? 1 : 3), 0);
            p->row_.assign(size_t(rowWidth) * (grey ? 1 : 3), 0);
            p->above_.assign(size_t(rowWidth) * (grey ? 1 : 3), 0);
            p->shares_.assign(rowWidth, 0);
            p->steps_.assign(size_t(rowWidth) * (grey ? 1 : 3), 0);
        }
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    if (kind == BestKind::GreyRamp) p->SetRamp();
    made = std::move(p);
    return CMN_OK;
}

// The ramp is known at once: a ramp palette maps rows without Choose.
void BestPalette::SetRamp() {
    const uint32_t top = entries_ - 1u;
    for (uint32_t e = 0; e < entries_; ++e) {
        const int32_t level = int32_t((e * 255u + top / 2) / top);
        for (int k = 0; k < 3; ++k) palette_[3 * e + k] = level;
    }
    for (uint32_t v = 0; v < 256; ++v) greyEntry_[v] = static_cast<uint8_t>((v * top + 127u) / 255u);
}

void BestPalette::AddPixels(const uint8_t* rgb, uint32_t count) {
    if (kind_ == BestKind::GreyRamp) return;
    pixels_ += count;
    uint8_t weight[WEIGH_RUN];
    for (uint32_t first = 0; first < count; first += WEIGH_RUN) {
        const uint32_t n = std::min(WEIGH_RUN, count - first);
        Weigh(rgb, count, first, n, weight);
        if (kind_ == BestKind::GreyChosen) CountLumas(rgb + 3 * size_t(first), n, weight);
        else CountColours(rgb + 3 * size_t(first), n, weight);
    }
}

void BestPalette::CountLumas(const uint8_t* rgb, uint32_t count, const uint8_t* weight) {
    for (uint32_t x = 0; x < count; ++x, rgb += 3) lumaCount_[Luma(rgb[0], rgb[1], rgb[2])] += weight[x];
}

void BestPalette::CountColours(const uint8_t* rgb, uint32_t count, const uint8_t* weight) {
    constexpr int shift = 8 - COUNT_BITS;
    for (uint32_t x = 0; x < count; ++x, rgb += 3) {
        const uint32_t r = rgb[0], g = rgb[1], b = rgb[2];
        const uint32_t w = weight[x];
        const size_t i = (size_t(r >> shift) << (2 * COUNT_BITS)) | (size_t(g >> shift) << COUNT_BITS) | (b >> shift);
        sumR_[i] += w * r;
        sumG_[i] += w * g;
        sumB_[i] += w * b;
        if (--sampleSkip_ == 0) {
            AddSample(rgb, w);
            sampleSkip_ = sampleEvery_;
        }
        count_[i] += w;
        if (count_[i] >= HALVE_AT) {
            count_[i] /= 2;
            sumR_[i] /= 2;
            sumG_[i] /= 2;
            sumB_[i] /= 2;
        }
    }
}

void BestPalette::AddSample(const uint8_t* rgb, uint32_t weight) {
    if (samples_.size() == 4 * SAMPLES_KEPT) {
        for (size_t i = 0; i < SAMPLES_KEPT / 2; ++i) std::memcpy(&samples_[4 * i], &samples_[8 * i], 4);
        samples_.resize(4 * SAMPLES_KEPT / 2);
        sampleEvery_ *= 2;
    }
    samples_.insert(samples_.end(), {rgb[0], rgb[1], rgb[2], uint8_t(weight)});
}

void BestPalette::Choose(uint8_t* map) {
    if (kind_ == BestKind::GreyChosen) {
        ChooseGreyLevels();
    } else if (kind_ == BestKind::Colour) {
        CutBoxes();
        const double boostScale = BoostScale();
        const bool many = entries_ >= MANY_ENTRIES;
        Refine(REFINE_ROUNDS, boostScale);
        MoveEntries(boostScale);
        RefineOnSamples(many ? SAMPLE_ROUNDS : FEW_SAMPLE_ROUNDS, boostScale, many ? MANY_SAMPLE_POWER : FEW_SAMPLE_POWER);
    }
    // A small picture maps each pixel by a search from the entry of the
    // pixel before (its neighbour's colour is most often near): most of the
    // full look-up's cell lists would serve only a few pixels each. A
    // large one fills them once and looks up the rest.
    searchFromLast_ = kind_ == BestKind::Colour && pixels_ < SEARCH_FROM_LAST_PIXELS;
    if (searchFromLast_) FindNeighbours();
    FindFineEntries();
    for (size_t i = 0; i < palette_.size(); ++i) map[i] = static_cast<uint8_t>(palette_[i]);
}

void BestPalette::ForgetPixels() {
    for (std::vector<uint32_t>* v : {&count_, &sumR_, &sumG_, &sumB_}) std::vector<uint32_t>().swap(*v);
    std::vector<uint8_t>().swap(samples_);
    std::vector<uint8_t>().swap(cellGuess_);
}

// An entry is fine when another, different one lies within FINE_SPACING of
// it: around it the palette is dense, and its errors are damped.
void BestPalette::FindFineEntries() {
    const int32_t limit = FINE_SPACING * FINE_SPACING;
    for (uint32_t e = 0; e < entries_; ++e) {
        bool fine = false;
        for (uint32_t f = 0; f < entries_ && !fine; ++f) {
            int32_t d = 0;
            for (int k = 0; k < 3; ++k) d += (palette_[3 * e + k] - palette_[3 * f + k]) * (palette_[3 * e + k] - palette_[3 * f + k]);
            fine = d > 0 && d < limit;
        }
        fine_[e] = fine;
    }
}

// Each luma's weight beside its pixels: without diffusion, the
// GREY_DENSITY_POWER power of the density of lumas around it over the mean
// density of the lumas present; with diffusion 1.
std::array<double, 256> BestPalette::GreyCrowding(const std::vector<uint32_t>& present) const {
    std::array<double, 256> crowd;
    crowd.fill(1.0);
    if (diffuse_) return crowd;
    std::array<double, 256> density{};
    for (int v = 0; v < 256; ++v) {
        double sum = 0;
        for (int u = std::max(0, v - GREY_DENSITY_RADIUS); u <= std::min(255, v + GREY_DENSITY_RADIUS); ++u)
            sum += double(lumaCount_[size_t(u)]);
        density[size_t(v)] = sum / (2 * GREY_DENSITY_RADIUS + 1);
    }
    double mean = 0;
    for (uint32_t v : present) mean += density[v];
    mean /= double(present.size());
    if (mean <= 0) return crowd;
    for (uint32_t v : present) crowd[v] = std::pow(density[v] / mean, GREY_DENSITY_POWER);
    return crowd;
}

// The grey levels of least squared error: the lumas, in order, split into
// runs by dynamic programming (the best split of the first j lumas into m
// runs is the best into m - 1 runs of some first i plus one run of the
// rest); each level is its run's mean. Each luma weighs its pixels (a
// pixel of a smooth area more) times its crowding. Entries beyond the
// lumas present repeat the last level.
void BestPalette::ChooseGreyLevels() {
    std::vector<uint32_t> present;
    for (uint32_t v = 0; v < 256; ++v)
        if (lumaCount_[v]) present.push_back(v);
    if (present.empty()) present.push_back(0);
    const size_t n = present.size();
    const size_t runs = std::min<size_t>(entries_, n);
    const std::array<double, 256> crowd = GreyCrowding(present);
    // Prefix sums of weight, weighted value and weighted square.
    std::vector<double> w(n + 1, 0), wv(n + 1, 0), wvv(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const double c = double(std::max<uint64_t>(lumaCount_[present[i]], 1)) * crowd[present[i]], v = present[i];
        w[i + 1] = w[i] + c;
        wv[i + 1] = wv[i] + c * v;
        wvv[i + 1] = wvv[i] + c * v * v;
    }
    auto cost = [&](size_t i, size_t j) {  // lumas i..j-1 as one level
        const double sw = w[j] - w[i], sv = wv[j] - wv[i];
        return wvv[j] - wvv[i] - sv * sv / sw;
    };
    // best[m][j]: least error of the first j lumas in m runs; from[m][j]:
    // where its last run starts.
    std::vector<double> best((runs + 1) * (n + 1), 1e300);
    std::vector<uint16_t> from((runs + 1) * (n + 1), 0);
    auto at = [n](size_t m, size_t j) { return m * (n + 1) + j; };
    best[at(0, 0)] = 0;
    for (size_t m = 1; m <= runs; ++m)
        for (size_t j = m; j <= n - (runs - m); ++j)
            for (size_t i = m - 1; i < j; ++i) {
                const double e = best[at(m - 1, i)] + cost(i, j);
                if (e < best[at(m, j)]) {
                    best[at(m, j)] = e;
                    from[at(m, j)] = static_cast<uint16_t>(i);
                }
            }
    std::vector<int32_t> levels(runs);
    for (size_t m = runs, j = n; m > 0; --m) {
        const size_t i = from[at(m, j)];
        levels[m - 1] = Clamp255(int32_t((wv[j] - wv[i]) / (w[j] - w[i]) + 0.5));
        j = i;
    }
    for (uint32_t e = 0; e < entries_; ++e)
        for (int k = 0; k < 3; ++k) palette_[3 * e + k] = levels[std::min<size_t>(e, runs - 1)];
    // Each luma's nearest level, the first of equals.
    for (int32_t v = 0; v < 256; ++v) {
        int32_t bestD = INT32_MAX;
        for (uint32_t e = 0; e < entries_; ++e) {
            const int32_t d = std::abs(v - palette_[3 * e]);
            if (d < bestD) {
                bestD = d;
                greyEntry_[v] = static_cast<uint8_t>(e);
            }
        }
    }
}

// Splits the box with the largest squared error until there are as many
// boxes as entries (or no box holds two colours); each entry is its box's
// mean. Entries left over, for a picture of few colours, repeat the first.
void BestPalette::CutBoxes() {
    Moments m;
    m.w.assign(HIST_CELLS, 0);
    m.r.assign(HIST_CELLS, 0);
    m.g.assign(HIST_CELLS, 0);
    m.b.assign(HIST_CELLS, 0);
    m.squares.assign(HIST_CELLS, 0);
    // Each cell of the histogram adds to the cell of the cut holding it;
    // the squares are those of its pixels' mean. Along an axis where all
    // but a thousandth of the pixels lie within half the histogram, the
    // cut's cells are the histogram's own (the few outside join the cells
    // at the ends): a picture of few hues gets twice the resolution.
    constexpr uint32_t countMask = (1u << COUNT_BITS) - 1;
    constexpr uint32_t side = 1u << HIST_BITS;
    auto component = [](size_t i, int k) { return uint32_t(i >> (COUNT_BITS * (2 - k))) & countMask; };
    std::array<std::array<uint64_t, 1u << COUNT_BITS>, 3> along{};
    uint64_t total = 0;
    for (size_t i = 0; i < COUNT_CELLS; ++i) {
        if (!count_[i]) continue;
        for (int k = 0; k < 3; ++k) along[k][component(i, k)] += count_[i];
        total += count_[i];
    }
    int fold[3];
    uint32_t low[3];
    for (int k = 0; k < 3; ++k) {
        uint32_t lo = 0, hi = countMask;
        for (uint64_t seen = 0; lo < countMask && (seen += along[k][lo]) <= total / 1000;) ++lo;
        for (uint64_t seen = 0; hi > 0 && (seen += along[k][hi]) <= total / 1000;) --hi;
        const bool narrow = hi < lo + side;
        fold[k] = narrow ? 0 : COUNT_BITS - HIST_BITS;
        low[k] = narrow ? std::min(lo, (1u << COUNT_BITS) - side) : 0;
    }
    auto bin = [&](size_t i, int k) {
        const uint32_t v = component(i, k);
        if (fold[k]) return int(v >> fold[k]) + 1;
        return int(std::clamp(v, low[k], low[k] + side - 1) - low[k]) + 1;
    };
    for (size_t i = 0; i < COUNT_CELLS; ++i) {
        if (!count_[i]) continue;
        const size_t at = HistIndex(bin(i, 0), bin(i, 1), bin(i, 2));
        const double r = sumR_[i], g = sumG_[i], b = sumB_[i];
        m.w[at] += count_[i];
        m.r[at] += sumR_[i];
        m.g[at] += sumG_[i];
        m.b[at] += sumB_[i];
        m.squares[at] += (r * r + g * g + b * b) / count_[i];
    }
    Accumulate(m.w);
    Accumulate(m.r);
    Accumulate(m.g);
    Accumulate(m.b);
    Accumulate(m.squares);

    std::vector<Box> boxes(entries_);
    std::vector<double> variance(entries_, 0);
    boxes[0] = {0, HIST_SIDE - 1, 0, HIST_SIDE - 1, 0, HIST_SIDE - 1};
    int made = 1, next = 0;
    while (made < entries_) {
        if (m.Cut(boxes[next], boxes[made])) {
            variance[next] = boxes[next].volume() > 1 ? m.Variance(boxes[next]) : 0;
            variance[made] = boxes[made].volume() > 1 ? m.Variance(boxes[made]) : 0;
            ++made;
        } else {
            variance[next] = 0;
        }
        next = int(std::max_element(variance.begin(), variance.begin() + made) - variance.begin());
        if (variance[next] <= 0) break;
    }
    for (int e = 0; e < entries_; ++e) {
        const Box& c = boxes[e < made ? e : 0];
        const int64_t w = Sum(c, m.w);
        if (w <= 0) continue;
        palette_[3 * e] = int32_t((Sum(c, m.r) + w / 2) / w);
        palette_[3 * e + 1] = int32_t((Sum(c, m.g) + w / 2) / w);
        palette_[3 * e + 2] = int32_t((Sum(c, m.b) + w / 2) / w);
    }
    // Each histogram cell's guess: the entry of the box holding it, which
    // is most often its nearest or one of that one's neighbours.
    std::vector<uint8_t> boxOf(HIST_CELLS, 0);
    // Without room for the guesses every search starts from entry 0: the
    // same entries, found more slowly.
    try {
        cellGuess_.assign(COUNT_CELLS, 0);
    } catch (const std::bad_alloc&) {
        cellGuess_.clear();
    }
    for (int e = 0; e < made; ++e) {
        const Box& c = boxes[e];
        for (int r = c.r0 + 1; r <= c.r1; ++r)
            for (int g = c.g0 + 1; g <= c.g1; ++g)
                for (int b = c.b0 + 1; b <= c.b1; ++b) boxOf[HistIndex(r, g, b)] = uint8_t(e);
    }
    for (size_t i = 0; i < COUNT_CELLS; ++i)
        if (count_[i] && !cellGuess_.empty()) cellGuess_[i] = boxOf[HistIndex(bin(i, 0), bin(i, 1), bin(i, 2))];
}

// One over the mean count of the histogram's cells in use: a cell's boost
// (see MANY_ENTRIES) is the cube root of its count times this.
double BestPalette::BoostScale() const {
    double total = 0;
    size_t used = 0;
    for (size_t i = 0; i < COUNT_CELLS; ++i) {
        total += count_[i];
        used += count_[i] != 0;
    }
    return total > 0 ? double(used) / total : 0.0;
}

// Lloyd rounds over the histogram's cells (each at the mean of its pixels,
// weighed by their number, times its boost if boostScale is not 0): every
// entry moves to the mean of the cells nearest to it. The nearest entry is
// found as the mapping finds it.
void BestPalette::Refine(int rounds, double boostScale) {
    ForgetCandidates();
    // The cells in use and their means, which every round looks up again
    // (12 bytes a cell: a picture of noise fills a quarter of a million).
    struct Cell {
        uint32_t index;
        uint8_t r, g, b;
        float boost;
    };
    std::vector<Cell> cells;
    CountPower boost(boostScale, 0, true);
    for (size_t i = 0; i < COUNT_CELLS; ++i) {
        const uint32_t w = count_[i];
        if (w)
            cells.push_back({uint32_t(i), uint8_t((sumR_[i] + w / 2) / w), uint8_t((sumG_[i] + w / 2) / w),
                             uint8_t((sumB_[i] + w / 2) / w), boostScale > 0 ? float(boost(w)) : 1.0f});
    }
    std::vector<double> centre(palette_.begin(), palette_.end());
    std::vector<double> sums(4 * size_t(entries_));
    std::vector<int32_t> before;
    std::vector<uint8_t> owner(cells.size());
    for (int round = 0; round < rounds; ++round) {
        std::fill(sums.begin(), sums.end(), 0.0);
        FindNeighbours();
        for (size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            const uint16_t e = NearestAround(c.r, c.g, c.b, round > 0 ? owner[i] : GuessFor(c.index));
            owner[i] = uint8_t(e);
            double* s = &sums[4 * size_t(e)];
            const double m = c.boost;
            s[0] += m * sumR_[c.index];
            s[1] += m * sumG_[c.index];
            s[2] += m * sumB_[c.index];
            s[3] += m * count_[c.index];
        }
        for (int e = 0; e < entries_; ++e) {
            const double* s = &sums[4 * size_t(e)];
            if (s[3] <= 0) continue;  // an entry nothing is near keeps its place
            for (int k = 0; k < 3; ++k) centre[3 * e + k] = s[k] / s[3];
        }
        before = palette_;
        for (size_t i = 0; i < centre.size(); ++i) palette_[i] = Clamp255(int32_t(centre[i] + 0.5));
        // Entries that stayed put stay put in every later round, and the
        // candidate lists found for them still hold.
        if (palette_ == before) break;
        ForgetCandidates();
    }
    // The searches over the samples start from their cell's last entry.
    if (!cellGuess_.empty())
        for (size_t i = 0; i < cells.size(); ++i) cellGuess_[cells[i].index] = owner[i];
}

void BestPalette::ForgetCellLists() {
    std::fill(cellList_.begin(), cellList_.end(), CELL_UNKNOWN);
    candidatesUsed_.store(0, std::memory_order_relaxed);
}

// Lloyd rounds over the samples, exact colours where the histogram's cells
// are 4 values wide: a picture whose colours crowd into few cells gets
// entries between them. Each sample weighs its weight times the power of
// its cell's count over the mean: the rounds that place the entries last
// lean less on the crowd than those over the cells.
void BestPalette::RefineOnSamples(int rounds, double boostScale, double power) {
    std::vector<double> sums(4 * size_t(entries_));
    std::vector<int32_t> before;
    const size_t n = samples_.size() / 4;
    std::vector<float> weight(n);
    constexpr int shift = 8 - COUNT_BITS;
    CountPower boost(boostScale, power, false);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* c = &samples_[4 * i];
        const size_t cell = (size_t(c[0] >> shift) << (2 * COUNT_BITS)) | (size_t(c[1] >> shift) << COUNT_BITS) | (c[2] >> shift);
        weight[i] = float(c[3] * boost(count_[cell]));
    }
    std::vector<uint8_t> owner(n);
    for (int round = 0; round < rounds && n > 0; ++round) {
        std::fill(sums.begin(), sums.end(), 0);
        FindNeighbours();
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* c = &samples_[4 * i];
            const uint16_t e = NearestAround(c[0], c[1], c[2], round > 0 ? owner[i] : GuessFor(CountCell(c)));
            owner[i] = uint8_t(e);
            double* s = &sums[4 * size_t(e)];
            const double w = weight[i];
            s[0] += w * c[0];
            s[1] += w * c[1];
            s[2] += w * c[2];
            s[3] += w;
        }
        before = palette_;
        std::vector<uint32_t> idle;
        for (uint32_t e = 0; e < entries_; ++e) {
            const double* s = &sums[4 * size_t(e)];
            if (s[3] <= 0) {
                idle.push_back(e);
                continue;
            }
            for (int k = 0; k < 3; ++k) palette_[3 * e + k] = Clamp255(int32_t(s[k] / s[3] + 0.5));
        }
        MoveIdleEntries(idle, owner, weight);
        if (round == 0) std::vector<uint8_t>().swap(cellGuess_);  // the later rounds start from each sample's entry
        if (palette_ == before) break;
        ForgetCandidates();
    }
}

// Moves of entries out of the local optimum the rounds over the cells
// settled in (see EntryMover), over the samples, each starting at its
// nearest entry.
void BestPalette::MoveEntries(double boostScale) {
    const size_t all = samples_.size() / 4;
    const size_t pixels = all * sampleEvery_;
    const int tries = int(std::min<size_t>(MOVE_TRIES, pixels / MOVE_PIXELS_PER_TRY));
    if (all == 0 || entries_ < 3 || tries == 0) return;
    const size_t stride = std::max<size_t>(1, all / (MOVE_SAMPLES_PER_ENTRY * entries_));
    std::vector<uint8_t> thinned;
    if (stride > 1)
        for (size_t i = 0; i < all; i += stride) thinned.insert(thinned.end(), &samples_[4 * i], &samples_[4 * i] + 4);
    const uint8_t* samples = stride > 1 ? thinned.data() : samples_.data();
    const size_t n = stride > 1 ? thinned.size() / 4 : all;
    std::vector<uint8_t> owner(n);
    std::vector<float> guard;
    constexpr int shift = 8 - COUNT_BITS;
    FindNeighbours();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* c = &samples[4 * i];
        owner[i] = uint8_t(NearestAround(c[0], c[1], c[2], GuessFor(CountCell(c))));
    }
    if (entries_ < MANY_ENTRIES) {
        guard.resize(n);
        CountPower boost(boostScale, GUARD_POWER, false);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* c = &samples[4 * i];
            const size_t cell = (size_t(c[0] >> shift) << (2 * COUNT_BITS)) | (size_t(c[1] >> shift) << COUNT_BITS) | (c[2] >> shift);
            guard[i] = float(c[3] * boost(count_[cell]));
        }
    }
    EntryMover mover(samples, n, std::vector<float>(palette_.begin(), palette_.end()),
                     entries_ < MANY_ENTRIES ? entries_ - 1u : std::min<uint32_t>(MOVE_NEIGHBOURS, entries_ - 1u));
    mover.Start(std::move(owner), std::move(guard), GUARD_SLACK);
    for (int t = 0, misses = 0; t < tries && misses < MOVE_MISSES; ++t) misses = mover.TryOne() ? 0 : misses + 1;
    const std::vector<float>& moved = mover.Positions();
    for (size_t i = 0; i < palette_.size(); ++i) palette_[i] = Clamp255(int32_t(moved[i] + 0.5f));
    ForgetCandidates();
}

// Entries that no sample is nearest to (the cut's boxes were fewer than the
// entries, or an entry lost all its colours to others) go to the samples
// that their entries fit worst, one each, where they take colours next
// round.
void BestPalette::MoveIdleEntries(const std::vector<uint32_t>& idle, const std::vector<uint8_t>& owner,
                                  const std::vector<float>& weight) {
    if (idle.empty()) return;
    // Each sample's weighted squared distance to its entry, in sixteenths
    // of the weight, over 20 bits of its index: at most 3 x 255^2 x 4 x 256
    // (the largest boost) x 16, 32 bits. Made only here, as it is rarely
    // needed and takes 8 bytes a sample.
    std::vector<uint64_t> misfit;
    try {
        misfit.resize(owner.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (size_t i = 0; i < owner.size(); ++i) {
        const uint8_t* c = &samples_[4 * i];
        const int32_t* p = &palette_[3 * size_t(owner[i])];
        int32_t d = 0;
        for (int k = 0; k < 3; ++k) d += (c[k] - p[k]) * (c[k] - p[k]);
        misfit[i] = uint64_t(double(d) * weight[i] * 16.0) << 20 | i;
    }
    const size_t take = std::min(idle.size(), misfit.size());
    std::partial_sort(misfit.begin(), misfit.begin() + std::ptrdiff_t(take), misfit.end(), std::greater<>());
    for (size_t j = 0; j < take; ++j) {
        if ((misfit[j] >> 20) == 0) break;  // every sample already has its colour
        const uint8_t* c = &samples_[4 * (misfit[j] & ((1u << 20) - 1))];
        for (int k = 0; k < 3; ++k) palette_[3 * idle[j] + k] = c[k];
    }
}

// Called whenever the entries change: the candidate lists were found for
// the old ones.
void BestPalette::ForgetCandidates() {
    ForgetCellLists();
    std::fill(blockList_.begin(), blockList_.end(), BlockList{});
    blockCandidates_.clear();
    for (uint32_t e = 0; e < entries_; ++e)
        for (int k = 0; k < 3; ++k) plane_[k * size_t(BEST_MAX_ENTRIES) + e] = palette_[3 * e + k];
}

uint16_t BestPalette::NearestOfAll(int32_t r, int32_t g, int32_t b) const {
    int32_t best = INT32_MAX;
    uint16_t bestE = 0;
    for (uint32_t e = 0; e < entries_; ++e) {
        const int32_t dr = r - palette_[3 * e], dg = g - palette_[3 * e + 1], db = b - palette_[3 * e + 2];
        const int32_t d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            bestE = static_cast<uint16_t>(e);
        }
    }
    return bestE;
}

// The entries that can be nearest to some colour of the box lo..hi (each
// component): those whose nearest distance to the box is at most the
// smallest farthest distance of any of them (the entry that is nearest to
// every colour of the box is no farther than that). from holds the entries
// to look at, in planes of components; nearest gets each one's nearest
// distance; the bound is returned.
int32_t BestPalette::BoxDistances(const int32_t* lo, int32_t span, const int32_t* const* planes, uint32_t count,
                                  int32_t* nearest) {
    const int32_t hi[3] = {lo[0] + span, lo[1] + span, lo[2] + span};
    int32_t bound = INT32_MAX;
    // Planes of components, so that the compiler runs the loop over many
    // entries at once.
    for (uint32_t e = 0; e < count; ++e) {
        int32_t dNear = 0, dFar = 0;
        for (int k = 0; k < 3; ++k) {
            const int32_t v = planes[k][e];
            const int32_t n = std::max(lo[k] - v, 0) + std::max(v - hi[k], 0);
            const int32_t f = std::max(v - lo[k], hi[k] - v);
            dNear += n * n;
            dFar += f * f;
        }
        nearest[e] = dNear;
        bound = std::min(bound, dFar);
    }
    return bound;
}

// A block of cells first gets the entries that can be nearest to some
// colour of it, out of all entries; a cell then looks only at its block's.
// An entry nearest to a colour of the cell is nearest to a colour of the
// block, so the cell's list stays exact; its bound, the smallest farthest
// distance over the block's entries only, may be looser, which keeps more
// candidates but never drops one.
bool BestPalette::FindBlockCandidates(size_t block) {
    const int32_t lo[3] = {int32_t(block >> (2 * BLOCK_BITS)) << BLOCK_SHIFT,
                           int32_t((block >> BLOCK_BITS) & ((1u << BLOCK_BITS) - 1)) << BLOCK_SHIFT,
                           int32_t(block & ((1u << BLOCK_BITS) - 1)) << BLOCK_SHIFT};
    int32_t nearest[BEST_MAX_ENTRIES];
    const int32_t* planes[3] = {plane_.data(), plane_.data() + BEST_MAX_ENTRIES, plane_.data() + 2 * BEST_MAX_ENTRIES};
    const int32_t bound = BoxDistances(lo, (1 << BLOCK_SHIFT) - 1, planes, entries_, nearest);
    uint32_t count = 0;
    for (uint32_t e = 0; e < entries_; ++e) count += nearest[e] <= bound;
    // Planes of the block's entries (red, green, blue, entry), each of count.
    const size_t offset = blockCandidates_.size();
    try {
        blockCandidates_.resize(offset + 4 * size_t(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    int32_t* out = blockCandidates_.data() + offset;
    uint32_t n = 0;
    for (uint32_t e = 0; e < entries_; ++e) {
        if (nearest[e] > bound) continue;
        for (int k = 0; k < 3; ++k) out[size_t(k) * count + n] = planes[k][e];
        out[3 * size_t(count) + n] = int32_t(e);
        ++n;
    }
    blockList_[block] = {uint32_t(offset), count};
    return true;
}

// The candidates of a cell, sorted by their nearest distance to it (then by
// entry), so that a look-up can stop at the first entry that cannot be
// nearer than the best found; returns the cell's list (CELL_UNKNOWN when
// none could be kept). They are bounded: when full, every cell's list is
// found again as it is next needed. Shared by several threads (see
// ShareLookUp), the lists are never forgotten: a cell that finds the room
// full gets none, and its colours are looked up among all entries. Two
// threads that find the same cell at once find the same list; the first to
// publish it wins, and the other's copy stays unused.
uint32_t BestPalette::FindCandidates(size_t cell) {
    const uint32_t cr = uint32_t(cell >> (2 * CELL_BITS)), cg = uint32_t(cell >> CELL_BITS) & ((1u << CELL_BITS) - 1),
                   cb = uint32_t(cell) & ((1u << CELL_BITS) - 1);
    constexpr int down = CELL_BITS - BLOCK_BITS;
    const size_t block = (size_t(cr >> down) << (2 * BLOCK_BITS)) | (size_t(cg >> down) << BLOCK_BITS) | (cb >> down);
    if (blockList_[block].count == 0 && (sharedLookUp_ || !FindBlockCandidates(block))) return CELL_UNKNOWN;
    const BlockList list = blockList_[block];
    const int32_t* base = blockCandidates_.data() + list.offset;
    const int32_t* planes[3] = {base, base + list.count, base + 2 * size_t(list.count)};
    const int32_t* entry = base + 3 * size_t(list.count);
    const int32_t lo[3] = {int32_t(cr) << CELL_SHIFT, int32_t(cg) << CELL_SHIFT, int32_t(cb) << CELL_SHIFT};
    int32_t nearest[BEST_MAX_ENTRIES];
    const int32_t bound = BoxDistances(lo, (1 << CELL_SHIFT) - 1, planes, list.count, nearest);
    uint32_t count = 0;
    for (uint32_t i = 0; i < list.count; ++i) count += nearest[i] <= bound;
    size_t offset;
    if (sharedLookUp_) {
        if (candidatesUsed_.load(std::memory_order_relaxed) + count > CANDIDATES_KEPT) return CELL_UNKNOWN;
        offset = candidatesUsed_.fetch_add(count, std::memory_order_relaxed);
        if (offset + count > CANDIDATES_KEPT) return CELL_UNKNOWN;
    } else {
        if (candidatesUsed_.load(std::memory_order_relaxed) + count > CANDIDATES_KEPT) ForgetCellLists();
        offset = candidatesUsed_.load(std::memory_order_relaxed);
        candidatesUsed_.store(offset + count, std::memory_order_relaxed);
    }
    uint32_t* out = candidates_.get() + offset;
    for (uint32_t i = 0, n = 0; i < list.count; ++i)
        if (nearest[i] <= bound) out[n++] = uint32_t(nearest[i]) << CANDIDATE_ENTRY_BITS | uint32_t(entry[i]);
    std::sort(out, out + count);
    uint32_t made = static_cast<uint32_t>(offset << LIST_COUNT_BITS) | count;
    std::atomic_ref<uint32_t> published(cellList_[cell]);
    if (!sharedLookUp_) {
        published.store(made, std::memory_order_relaxed);
        return made;
    }
    // Release: a thread that sees the list sees its candidates.
    uint32_t unknown = CELL_UNKNOWN;
    if (!published.compare_exchange_strong(unknown, made, std::memory_order_release, std::memory_order_acquire))
        made = unknown;
    return made;
}

// Every block's list at once, so that threads sharing the look-up only read
// them: 512 blocks, a fraction of a millisecond for 256 entries.
bool BestPalette::ShareLookUp() {
    if (grey_ || diffuse_) return !diffuse_;
    for (size_t block = 0; block < blockList_.size(); ++block)
        if (blockList_[block].count == 0 && !FindBlockCandidates(block)) return false;
    sharedLookUp_ = true;
    return true;
}

namespace {

// How many of the n distances lie below the bound. A whole-array loop with
// no branch, which the compiler runs four distances at a time.
uint32_t CountBelow(const int32_t* distance, uint32_t n, int32_t bound) {
    uint32_t count = 0;
    for (uint32_t f = 0; f < n; ++f) count += distance[f] < bound;
    return count;
}

// Halvings of the step from the smallest power of two that has `kept`
// distances below it: the bound comes within a sixteenth of that power,
// so that few more than `kept` distances are gathered and ordered.
constexpr int BOUND_NARROWINGS = 4;
constexpr int DISTANCE_BITS = 18;  // every squared distance of two colours is below 2^18
// A list's last bound is taken again while it holds at most this many more
// distances than are kept.
constexpr uint32_t REUSED_BOUND_SLACK = 8;

// A bound with at least `kept` of the n distances below it and not many
// more: the smallest power of two that has them (searched over the
// exponents), then narrowed towards the power below.
int32_t NeighbourBound(const int32_t* distance, uint32_t n, uint32_t kept) {
    int low = 0, high = DISTANCE_BITS;  // 2^high has them, 2^(low - 1) may not
    while (low < high) {
        const int mid = (low + high) / 2;
        if (CountBelow(distance, n, int32_t(1) << mid) >= kept) high = mid;
        else low = mid + 1;
    }
    int32_t bound = int32_t(1) << high;
    if (high == 0) return bound;
    int32_t step = bound / 2;  // the bound lies in (2^(high-1), 2^high]
    for (int i = 0; i < BOUND_NARROWINGS && step > 1; ++i) {
        step /= 2;
        if (CountBelow(distance, n, bound - step) >= kept) bound -= step;
    }
    return bound;
}

}  // namespace

// Each entry's NEIGHBOURS_KEPT nearest other entries, nearest first, with
// their squared distances, and a bound below the squared distance of every
// entry not kept: what NearestAround searches. A bound that holds a few
// more than those is found first, so that only the distances below it are
// ordered. Distances in floats (exact: at most 3 x 255^2), so that the
// compiler runs the loop over four entries at a time.
void BestPalette::FindNeighbours() {
    const uint32_t kept = std::min<uint32_t>(NEIGHBOURS_KEPT, entries_ - 1u);
    alignas(16) float planes[3][BEST_MAX_ENTRIES];
    for (int k = 0; k < 3; ++k)
        for (uint32_t e = 0; e < entries_; ++e) planes[k][e] = float(plane_[size_t(k) * BEST_MAX_ENTRIES + e]);
    alignas(16) int32_t distance[BEST_MAX_ENTRIES];
    std::array<uint64_t, BEST_MAX_ENTRIES> near;
    for (uint32_t e = 0; e < entries_; ++e) {
        const float r = planes[0][e], g = planes[1][e], b = planes[2][e];
        for (uint32_t f = 0; f < entries_; ++f) {
            const float dr = planes[0][f] - r, dg = planes[1][f] - g, db = planes[2][f] - b;
            distance[f] = int32_t(dr * dr + dg * dg + db * db);
        }
        distance[e] = INT32_MAX;  // never its own neighbour
        // Every distance not gathered is >= below. The entries move little
        // between rounds: the last bound most often still holds `kept` and
        // not many more, which saves the search.
        Neighbourhood& h = neighbourhoods_[e];
        const uint32_t last = h.outside;
        int32_t below = 0;
        if (last > 0 && last <= (1u << DISTANCE_BITS)) {
            const uint32_t n = CountBelow(distance, entries_, int32_t(last));
            if (n >= kept && n <= kept + REUSED_BOUND_SLACK) below = int32_t(last);
        }
        if (below == 0) below = NeighbourBound(distance, entries_, kept);
        uint32_t n = 0;
        for (uint32_t f = 0; f < entries_; ++f) {
            near[n] = uint64_t(uint32_t(distance[f])) << CANDIDATE_ENTRY_BITS | f;
            n += distance[f] < below;
        }
        const uint32_t take = std::min(kept, n);
        if (take < n) {
            std::nth_element(near.begin(), near.begin() + take, near.begin() + n);
            h.outside = uint32_t(near[take] >> CANDIDATE_ENTRY_BITS);
        } else {
            // With every other entry kept, none lies outside.
            h.outside = take == entries_ - 1u ? UINT32_MAX : uint32_t(below);
        }
        std::sort(near.begin(), near.begin() + take);
        for (uint32_t i = 0; i < NEIGHBOURS_KEPT; ++i) {
            const bool real = i < take;
            const uint32_t f = real ? uint32_t(near[i] & CANDIDATE_ENTRY_MASK) : 0;
            h.entry[i] = uint8_t(f);
            h.entryKey[i] = int32_t(f);
            h.distance[i] = real ? uint32_t(near[i] >> CANDIDATE_ENTRY_BITS) : UINT32_MAX;
            for (int k = 0; k < 3; ++k) h.colour[k][i] = real ? planes[k][f] : FAR_COMPONENT;
        }
        h.count = take;
    }
}

// The entry nearest to the colour, as Nearest finds it, searched from a
// guess (the entry it had before the entries moved): no entry farther than
// twice the colour's distance from the guess can be nearer than the guess
// (by the triangle inequality), so a colour within half the way to the
// guess's nearest neighbour keeps it, and one whose reach stays inside the
// neighbours kept needs only those. Beyond, the full look-up answers.
uint16_t BestPalette::NearestAround(int32_t r, int32_t g, int32_t b, uint16_t guess) {
    const int32_t* p = &palette_[3 * size_t(guess)];
    const int32_t dr = r - p[0], dg = g - p[1], db = b - p[2];
    const int32_t best = dr * dr + dg * dg + db * db;
    const Neighbourhood& h = neighbourhoods_[guess];
    if (4 * uint64_t(best) >= h.outside) return Nearest(r, g, b);
    // The neighbours four at a time, a group while its first is within
    // reach: the others in it are farther than the guess and never win.
    // The distance over the entry is the key, so that the least is the
    // nearest, the first of equals; no branch per neighbour (the distances
    // are exact in floats: at most 3 x 1279^2 with the far places).
    using Floats = float __attribute__((vector_size(16)));
    using Ints = int32_t __attribute__((vector_size(16)));
    constexpr uint32_t lanes = sizeof(Floats) / sizeof(float);
    static_assert(NEIGHBOURS_KEPT % lanes == 0);
    const Floats fr = Floats{} + float(r), fg = Floats{} + float(g), fb = Floats{} + float(b);
    Ints least = Ints{} + (best << CANDIDATE_ENTRY_BITS | guess);
    const uint64_t reach = 4 * uint64_t(best);
    auto search = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && h.distance[i] <= reach; i += lanes) {
            Floats cr, cg, cb;
            Ints entry;
            std::memcpy(&cr, &h.colour[0][i], sizeof cr);
            std::memcpy(&cg, &h.colour[1][i], sizeof cg);
            std::memcpy(&cb, &h.colour[2][i], sizeof cb);
            std::memcpy(&entry, &h.entryKey[i], sizeof entry);
            const Floats er = cr - fr, eg = cg - fg, eb = cb - fb;
            const Ints key = __builtin_convertvector(er * er + eg * eg + eb * eb, Ints) << int32_t(CANDIDATE_ENTRY_BITS) | entry;
            least = key < least ? key : least;
        }
    };
    // Up to the last group of lanes that holds a neighbour; a full list
    // as a loop of known length, which the compiler unrolls.
    if (h.count == NEIGHBOURS_KEPT) search(NEIGHBOURS_KEPT);
    else search(h.count);
    const int32_t nearest = std::min(std::min(least[0], least[1]), std::min(least[2], least[3]));
    return static_cast<uint16_t>(nearest & int32_t(CANDIDATE_ENTRY_MASK));
}

// The entry nearest to the colour (the first of equals).
uint16_t BestPalette::Nearest(int32_t r, int32_t g, int32_t b) {
    const size_t cell = (size_t(r >> CELL_SHIFT) << (2 * CELL_BITS)) | (size_t(g >> CELL_SHIFT) << CELL_BITS) |
                        size_t(b >> CELL_SHIFT);
    // Acquire: pairs with the release that published the list on another
    // thread (a plain load on most machines).
    uint32_t list = std::atomic_ref<uint32_t>(cellList_[cell]).load(std::memory_order_acquire);
    if (list == CELL_UNKNOWN && (list = FindCandidates(cell)) == CELL_UNKNOWN) return NearestOfAll(r, g, b);
    const uint32_t* c = candidates_.get() + (list >> LIST_COUNT_BITS);
    const uint32_t* end = c + (list & ((1u << LIST_COUNT_BITS) - 1));
    int32_t best = INT32_MAX;
    uint32_t bestE = 0;
    for (; c != end; ++c) {
        // No colour of the cell is nearer to this entry, or any after it.
        if (int32_t(*c >> CANDIDATE_ENTRY_BITS) > best) break;
        const uint32_t e = *c & CANDIDATE_ENTRY_MASK;
        const int32_t* p = &palette_[3 * size_t(e)];
        const int32_t dr = r - p[0], dg = g - p[1], db = b - p[2];
        const int32_t d = dr * dr + dg * dg + db * db;
        if (d < best || (d == best && e < bestE)) {
            best = d;
            bestE = e;
        }
    }
    return static_cast<uint16_t>(bestE);
}

void BestPalette::MapRow(const uint8_t* rgb, uint8_t* out) {
    if (grey_) MapGreyRow(rgb, out);
    else MapColourRow(rgb, out);
}

void BestPalette::MapGreyRow(const uint8_t* rgb, uint8_t* out) {
    if (!diffuse_) {
        for (uint32_t x = 0; x < width_; ++x) out[x] = greyEntry_[Luma(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2])];
        return;
    }
    // The lumas first: out may overlay the input, and a row running right
    // to left would overwrite pixels not yet read.
    for (uint32_t x = 0; x < width_; ++x) row_[x] = Luma(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    int32_t* cur = errors_.data();
    int32_t* next = cur + width_ + 2;
    // Chosen levels are damped as colours are, and pass on no error across
    // edges and texture; an even ramp, which the interactive program's grey
    // outputs use too, keeps full diffusion.
    const bool damped = kind_ == BestKind::GreyChosen;
    if (damped) FindGreyShares();
    const int step = leftToRight_ ? 1 : -1;
    for (uint32_t i = 0; i < width_; ++i) {
        const uint32_t x = leftToRight_ ? i : width_ - 1 - i;
        const size_t at = x + 1;
        const int32_t v = Clamp255(int32_t(row_[x]) + Sixteenths(cur[at]));
        const uint8_t e = greyEntry_[v];
        out[x] = e;
        const int32_t d = v - palette_[3 * size_t(e)];
        const int32_t err = damped ? PASSED_ON_TABLE[fine_[e]][size_t(d + 255)] * shares_[x] / FULL_SHARE : d;
        cur[at + step] += 7 * err;
        next[at - step] += 3 * err;
        next[at] += 5 * err;
        next[at + step] += err;
    }
    std::memcpy(cur, next, (width_ + 2) * sizeof(int32_t));
    std::memset(next, 0, (width_ + 2) * sizeof(int32_t));
    leftToRight_ = !leftToRight_;
    if (damped) {
        above_.swap(row_);
        haveAbove_ = true;
    }
}

// The shares of FindShares for a row of lumas.
void BestPalette::FindGreyShares() {
    const uint8_t* p = row_.data();
    const uint8_t* up = haveAbove_ ? above_.data() : p;
    uint8_t* step = steps_.data();
    for (uint32_t x = 0; x < width_; ++x) step[x] = Difference(p[x], up[x]);
    for (uint32_t x = 1; x < width_; ++x) step[x] = std::max(step[x], Difference(p[x], p[x - 1]));
    for (uint32_t x = 0; x + 1 < width_; ++x) step[x] = std::max(step[x], Difference(p[x], p[x + 1]));
    for (uint32_t x = 0; x < width_; ++x) shares_[x] = SHARE_TABLE[step[x]];
}

// How much of each pixel's error goes on to its neighbours, in sixteenths:
// all of it where the picture is smooth (where bands would show), none
// across edges and texture (where the error is noise the eye does not miss
// and diffusing it only adds more). The step is the largest difference of
// any component from the left, right and upper neighbours; the row's ends
// and the first row compare with themselves. Whole-row loops, which the
// compiler runs many bytes at a time.
void BestPalette::FindShares() {
    const size_t n = 3 * size_t(width_);
    const uint8_t* p = row_.data();
    const uint8_t* up = haveAbove_ ? above_.data() : p;
    uint8_t* step = steps_.data();
    auto diff = [](uint8_t a, uint8_t b) { return uint8_t(a > b ? a - b : b - a); };
    for (size_t i = 0; i < n; ++i) step[i] = diff(p[i], up[i]);
    for (size_t i = 3; i < n; ++i) step[i] = std::max(step[i], diff(p[i], p[i - 3]));
    for (size_t i = 0; i + 3 < n; ++i) step[i] = std::max(step[i], diff(p[i], p[i + 3]));
    for (uint32_t x = 0; x < width_; ++x)
        shares_[x] = SHARE_TABLE[std::max({step[3 * x], step[3 * x + 1], step[3 * x + 2]})];
}

void BestPalette::MapColourRow(const uint8_t* rgb, uint8_t* out) {
    if (!diffuse_ && !searchFromLast_) {
        for (uint32_t x = 0; x < width_; ++x) out[x] = static_cast<uint8_t>(Nearest(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]));
        return;
    }
    if (!diffuse_) {
        uint16_t e = Nearest(rgb[0], rgb[1], rgb[2]);
        out[0] = static_cast<uint8_t>(e);
        for (uint32_t x = 1; x < width_; ++x) {
            e = NearestAround(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2], e);
            out[x] = static_cast<uint8_t>(e);
        }
        return;
    }
    // A copy of the row: out may overlay it (see MapGreyRow).
    std::memcpy(row_.data(), rgb, 3 * size_t(width_));
    FindShares();
    const size_t stride = 3 * (size_t(width_) + 2);
    int32_t* cur = errors_.data();
    int32_t* next = cur + stride;
    const int step = leftToRight_ ? 3 : -3;
    uint16_t e = 0;
    for (uint32_t i = 0; i < width_; ++i) {
        const uint32_t x = leftToRight_ ? i : width_ - 1 - i;
        const size_t at = 3 * (size_t(x) + 1);
        int32_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = Clamp255(int32_t(row_[3 * x + k]) + Sixteenths(cur[at + k]));
        e = i == 0 || !searchFromLast_ ? Nearest(c[0], c[1], c[2]) : NearestAround(c[0], c[1], c[2], e);
        out[x] = static_cast<uint8_t>(e);
        const int16_t* passedOn = PASSED_ON_TABLE[fine_[e]].data() + 255;
        const int32_t share = shares_[x];
        for (int k = 0; k < 3; ++k) {
            const int32_t err = passedOn[c[k] - palette_[3 * e + k]] * share / FULL_SHARE;
            cur[at + step + k] += 7 * err;
            next[at - step + k] += 3 * err;
            next[at + k] += 5 * err;
            next[at + step + k] += err;
        }
    }
    std::memcpy(cur, next, stride * sizeof(int32_t));
    std::memset(next, 0, stride * sizeof(int32_t));
    leftToRight_ = !leftToRight_;
    above_.swap(row_);
    haveAbove_ = true;
}
