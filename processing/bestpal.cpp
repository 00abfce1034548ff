// The best palette: histogram, variance-minimising cut (Wu's method: boxes
// of the colour cube split where the summed squared error falls most, read
// off cumulative moments in constant time per box), k-means refinement, and
// a cached nearest-entry map with serpentine Floyd-Steinberg diffusion.
#include "bestpal.hpp"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <new>

namespace {

constexpr const char* CMN_TAG = "bestpal";

constexpr CmnErr ERR_MEMORY = 0x00040003u;
constexpr CmnErr ERR_ARGUMENT = 0x00080001u;

constexpr int COUNT_BITS = 6;                     // bits of each component the histogram keeps
constexpr size_t COUNT_CELLS = size_t(1) << (3 * COUNT_BITS);
constexpr uint32_t HALVE_AT = 1u << 24;           // 255 x this still fits a 32-bit sum

// The cut works on cumulative moments of 5 bits a component, with 1-based
// cells and a zero border.
constexpr int HIST_BITS = 5;
constexpr int HIST_SIDE = (1 << HIST_BITS) + 1;
constexpr size_t HIST_CELLS = size_t(HIST_SIDE) * HIST_SIDE * HIST_SIDE;
constexpr int REFINE_ROUNDS = 8;

// Diffusion: the share of a pixel's error passed on, in sixteenths, by the
// largest step to a neighbour in any component: all of it up to a step of
// SMOOTH_STEP, none from EDGE_STEP on, in between falling evenly.
constexpr int32_t SMOOTH_STEP = 4;
constexpr int32_t EDGE_STEP = 16;
constexpr int32_t FULL_SHARE = 16;

constexpr int32_t ShareFor(int32_t step) {
    return step <= SMOOTH_STEP ? FULL_SHARE : step >= EDGE_STEP ? 0 : FULL_SHARE * (EDGE_STEP - step) / (EDGE_STEP - SMOOTH_STEP);
}

constexpr int CELL_BITS = 5;                      // bits of each component a look-up cell spans
constexpr int CELL_SHIFT = 8 - CELL_BITS;
constexpr uint32_t CELL_UNKNOWN = 0xFFFFFFFFu;
constexpr uint32_t LIST_COUNT_BITS = 9;           // cellList_: offset over the number of candidates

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

inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Error of one diffusion step in sixteenths, rounded to the nearest.
inline int32_t Sixteenths(int32_t e) { return (e + 8) >> 4; }

}  // namespace

CmnErr BestPalette::Create(std::unique_ptr<BestPalette>& made, uint32_t rowWidth, uint16_t entries, bool grey,
                           bool diffuse) {
    made.reset();
    if (entries < 2 || entries > BEST_MAX_ENTRIES || rowWidth == 0) return CMN_RAISE(ERR_ARGUMENT);
    std::unique_ptr<BestPalette> p(new (std::nothrow) BestPalette);
    if (!p) return CMN_RAISE(ERR_MEMORY);
    p->width_ = rowWidth;
    p->entries_ = entries;
    p->grey_ = grey;
    p->diffuse_ = diffuse;
    try {
        if (!grey) {
            p->count_.assign(COUNT_CELLS, 0);
            p->sumR_.assign(COUNT_CELLS, 0);
            p->sumG_.assign(COUNT_CELLS, 0);
            p->sumB_.assign(COUNT_CELLS, 0);
            p->cellList_.assign(size_t(1) << (3 * CELL_BITS), CELL_UNKNOWN);
        }
        p->palette_.assign(3 * size_t(entries), 0);
        // Both rows' errors, with a pixel of margin on either side.
        if (diffuse) {
            p->errors_.assign(2 * (size_t(rowWidth) + 2) * (grey ? 1 : 3), 0);
            p->row_.assign(size_t(rowWidth) * (grey ? 1 : 3), 0);
            p->above_.assign(size_t(rowWidth) * (grey ? 1 : 3), 0);
        }
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_MEMORY);
    }
    made = std::move(p);
    return CMN_OK;
}

void BestPalette::AddPixels(const uint8_t* rgb, uint32_t count) {
    if (grey_) return;
    constexpr int shift = 8 - COUNT_BITS;
    for (uint32_t x = 0; x < count; ++x, rgb += 3) {
        const uint32_t r = rgb[0], g = rgb[1], b = rgb[2];
        const size_t i = (size_t(r >> shift) << (2 * COUNT_BITS)) | (size_t(g >> shift) << COUNT_BITS) | (b >> shift);
        sumR_[i] += r;
        sumG_[i] += g;
        sumB_[i] += b;
        if (++count_[i] == HALVE_AT) {
            count_[i] /= 2;
            sumR_[i] /= 2;
            sumG_[i] /= 2;
            sumB_[i] /= 2;
        }
    }
}

void BestPalette::Choose(uint8_t* map) {
    if (grey_) {
        const uint32_t top = entries_ - 1u;
        for (uint32_t e = 0; e < entries_; ++e) {
            const int32_t level = int32_t((e * 255u + top / 2) / top);
            for (int k = 0; k < 3; ++k) palette_[3 * e + k] = level;
        }
    } else {
        CutBoxes();
        Refine(REFINE_ROUNDS);
    }
    for (size_t i = 0; i < palette_.size(); ++i) map[i] = static_cast<uint8_t>(palette_[i]);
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
    // the squares are those of its pixels' mean.
    constexpr int fold = COUNT_BITS - HIST_BITS;
    constexpr uint32_t countMask = (1u << COUNT_BITS) - 1;
    for (size_t i = 0; i < COUNT_CELLS; ++i) {
        if (!count_[i]) continue;
        const size_t at = HistIndex(int(((i >> (2 * COUNT_BITS)) & countMask) >> fold) + 1,
                                    int(((i >> COUNT_BITS) & countMask) >> fold) + 1, int((i & countMask) >> fold) + 1);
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
}

// Lloyd rounds over the histogram's cells (each at the mean of its pixels,
// weighed by their number): every entry moves to the mean of the cells
// nearest to it. The nearest entry is found as the mapping finds it.
void BestPalette::Refine(int rounds) {
    std::vector<double> centre(palette_.begin(), palette_.end());
    std::vector<double> sums(4 * size_t(entries_));
    for (int round = 0; round < rounds; ++round) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (size_t i = 0; i < COUNT_CELLS; ++i) {
            const uint32_t w = count_[i];
            if (!w) continue;
            const uint16_t e = Nearest(int32_t((sumR_[i] + w / 2) / w), int32_t((sumG_[i] + w / 2) / w),
                                       int32_t((sumB_[i] + w / 2) / w));
            double* s = &sums[4 * size_t(e)];
            s[0] += sumR_[i];
            s[1] += sumG_[i];
            s[2] += sumB_[i];
            s[3] += w;
        }
        for (int e = 0; e < entries_; ++e) {
            const double* s = &sums[4 * size_t(e)];
            if (s[3] <= 0) continue;  // an entry nothing is near keeps its place
            for (int k = 0; k < 3; ++k) centre[3 * e + k] = s[k] / s[3];
        }
        for (size_t i = 0; i < centre.size(); ++i) palette_[i] = Clamp255(int32_t(centre[i] + 0.5));
        ForgetCandidates();
    }
}

void BestPalette::ForgetCandidates() {
    std::fill(cellList_.begin(), cellList_.end(), CELL_UNKNOWN);
    candidates_.clear();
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

// The entries that can be nearest to a colour of the cell: those whose
// nearest distance to the cell is at most the smallest farthest distance of
// any entry (the entry that is nearest to every colour of the cell is no
// farther than that).
bool BestPalette::FindCandidates(size_t cell) {
    const int32_t lo[3] = {int32_t(cell >> (2 * CELL_BITS)) << CELL_SHIFT,
                           int32_t((cell >> CELL_BITS) & ((1u << CELL_BITS) - 1)) << CELL_SHIFT,
                           int32_t(cell & ((1u << CELL_BITS) - 1)) << CELL_SHIFT};
    constexpr int32_t span = (1 << CELL_SHIFT) - 1;
    int32_t nearest[BEST_MAX_ENTRIES];
    int32_t bound = INT32_MAX;
    for (uint32_t e = 0; e < entries_; ++e) {
        int32_t dNear = 0, dFar = 0;
        for (int k = 0; k < 3; ++k) {
            const int32_t v = palette_[3 * e + k];
            const int32_t below = lo[k] - v, above = v - (lo[k] + span);
            const int32_t n = below > 0 ? below : above > 0 ? above : 0;
            const int32_t f = std::max(std::abs(v - lo[k]), std::abs(v - (lo[k] + span)));
            dNear += n * n;
            dFar += f * f;
        }
        nearest[e] = dNear;
        bound = std::min(bound, dFar);
    }
    const size_t offset = candidates_.size();
    try {
        for (uint32_t e = 0; e < entries_; ++e)
            if (nearest[e] <= bound) candidates_.push_back(static_cast<uint8_t>(e));
    } catch (const std::bad_alloc&) {
        candidates_.resize(offset);
        return false;
    }
    cellList_[cell] = static_cast<uint32_t>(offset << LIST_COUNT_BITS) | static_cast<uint32_t>(candidates_.size() - offset);
    return true;
}

// The entry nearest to the colour (the first of equals).
uint16_t BestPalette::Nearest(int32_t r, int32_t g, int32_t b) {
    const size_t cell = (size_t(r >> CELL_SHIFT) << (2 * CELL_BITS)) | (size_t(g >> CELL_SHIFT) << CELL_BITS) |
                        size_t(b >> CELL_SHIFT);
    if (cellList_[cell] == CELL_UNKNOWN && !FindCandidates(cell)) return NearestOfAll(r, g, b);
    const uint32_t list = cellList_[cell];
    const uint8_t* c = candidates_.data() + (list >> LIST_COUNT_BITS);
    const uint8_t* end = c + (list & ((1u << LIST_COUNT_BITS) - 1));
    int32_t best = INT32_MAX;
    uint16_t bestE = 0;
    for (; c != end; ++c) {
        const int32_t* p = &palette_[3 * size_t(*c)];
        const int32_t dr = r - p[0], dg = g - p[1], db = b - p[2];
        const int32_t d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            bestE = *c;
        }
    }
    return bestE;
}

void BestPalette::MapRow(const uint8_t* rgb, uint8_t* out) {
    if (grey_) MapGreyRow(rgb, out);
    else MapColourRow(rgb, out);
}

void BestPalette::MapGreyRow(const uint8_t* rgb, uint8_t* out) {
    const uint32_t top = entries_ - 1u;
    auto levelOf = [top](int32_t v) { return uint32_t((uint32_t(v) * top + 127u) / 255u); };
    if (!diffuse_) {
        for (uint32_t x = 0; x < width_; ++x) out[x] = static_cast<uint8_t>(levelOf(Luma(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2])));
        return;
    }
    // The lumas first: out may overlay the input, and a row running right
    // to left would overwrite pixels not yet read.
    for (uint32_t x = 0; x < width_; ++x) row_[x] = Luma(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    int32_t* cur = errors_.data();
    int32_t* next = cur + width_ + 2;
    const int step = leftToRight_ ? 1 : -1;
    for (uint32_t i = 0; i < width_; ++i) {
        const uint32_t x = leftToRight_ ? i : width_ - 1 - i;
        const size_t at = x + 1;
        const int32_t v = Clamp255(int32_t(row_[x]) + Sixteenths(cur[at]));
        const uint32_t level = levelOf(v);
        out[x] = static_cast<uint8_t>(level);
        const int32_t err = v - int32_t((level * 255u + top / 2) / top);
        cur[at + step] += 7 * err;
        next[at - step] += 3 * err;
        next[at] += 5 * err;
        next[at + step] += err;
    }
    std::memcpy(cur, next, (width_ + 2) * sizeof(int32_t));
    std::memset(next, 0, (width_ + 2) * sizeof(int32_t));
    leftToRight_ = !leftToRight_;
}

// How much of a pixel's error goes on to its neighbours, in sixteenths:
// all of it where the picture is smooth (where bands would show), none
// across edges and texture (where the error is noise the eye does not miss
// and diffusing it only adds more).
int32_t BestPalette::DiffusedShare(uint32_t x) const {
    // The row's ends and the first row compare with themselves.
    const uint8_t* p = &row_[3 * size_t(x)];
    const uint8_t* left = x > 0 ? p - 3 : p;
    const uint8_t* right = x + 1 < width_ ? p + 3 : p;
    const uint8_t* up = haveAbove_ ? &above_[3 * size_t(x)] : p;
    int32_t edge = 0;
    for (int k = 0; k < 3; ++k) {
        const int32_t v = p[k];
        edge = std::max({edge, std::abs(v - left[k]), std::abs(v - right[k]), std::abs(v - up[k])});
    }
    return ShareFor(edge);
}

void BestPalette::MapColourRow(const uint8_t* rgb, uint8_t* out) {
    if (!diffuse_) {
        for (uint32_t x = 0; x < width_; ++x) out[x] = static_cast<uint8_t>(Nearest(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]));
        return;
    }
    // A copy of the row: out may overlay it (see MapGreyRow).
    std::memcpy(row_.data(), rgb, 3 * size_t(width_));
    const size_t stride = 3 * (size_t(width_) + 2);
    int32_t* cur = errors_.data();
    int32_t* next = cur + stride;
    const int step = leftToRight_ ? 3 : -3;
    for (uint32_t i = 0; i < width_; ++i) {
        const uint32_t x = leftToRight_ ? i : width_ - 1 - i;
        const size_t at = 3 * (size_t(x) + 1);
        int32_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = Clamp255(int32_t(row_[3 * x + k]) + Sixteenths(cur[at + k]));
        const uint16_t e = Nearest(c[0], c[1], c[2]);
        out[x] = static_cast<uint8_t>(e);
        const int32_t share = DiffusedShare(x);
        for (int k = 0; k < 3; ++k) {
            const int32_t err = (c[k] - palette_[3 * e + k]) * share / 16;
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
