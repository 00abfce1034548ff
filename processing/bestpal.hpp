// The best palette: a second way of reducing RGB lines to a colour map,
// beside the one-pass palette. Pass 1 gathers a histogram of the picture
// (6 bits a component, fixed size whatever the picture's; pixels in smooth
// areas count more) and an even sample of its pixels; a variance-minimising
// cut chooses the entries, k-means rounds over the histogram and then over
// the exact colours of the sample refine them, with moves of entries out of
// a poor local optimum between the two; pass 2 maps each line to its
// nearest entries (exactly, by candidate lists per cell of colours found
// from lists per block of cells), optionally with serpentine Floyd-Steinberg
// error diffusion, damped where the palette is fine.
// Grey outputs map the luma of each pixel onto grey levels: an even ramp
// where the output's format fixes its levels, or levels chosen from a luma
// histogram of the picture (the least squared error, a pixel of a smooth
// area weighing more) where it keeps a map.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cmnerror.hpp"

constexpr uint16_t BEST_MAX_ENTRIES = 256;
constexpr uint32_t NEIGHBOURS_KEPT = 24;  // entries the refinement's searches look at around a guess

enum class BestKind {
    Colour,     // entries chosen from the picture's colours
    GreyRamp,   // an even ramp of grey levels: entry i is i * 255 / (entries - 1)
    GreyChosen, // grey levels chosen from the picture's lumas
};

class BestPalette {
public:
    // A map of `entries` (2 to 256) of the kind. rowWidth is the width of
    // the lines MapRow is given.
    static CmnErr Create(std::unique_ptr<BestPalette>& made, uint32_t rowWidth, uint16_t entries, BestKind kind,
                         bool diffuse);

    // Whether the entries come from the picture, so that Choose needs a
    // first pass of AddPixels over it.
    bool NeedsPixels() const { return kind_ != BestKind::GreyRamp; }
    // Pass 1: counts count RGB pixels.
    void AddPixels(const uint8_t* rgb, uint32_t count);
    // Chooses the entries from what was counted (a ramp has them from the
    // start and maps rows without this) and
    // writes them as RGB triples: entries * 3 bytes.
    void Choose(uint8_t* map);
    // After Choose: frees what pass 1 gathered (the histogram, 4 MiB, and
    // the sample), which mapping does not need.
    void ForgetPixels();
    // Pass 2: rowWidth RGB pixels to one index each; out may be the input.
    void MapRow(const uint8_t* rgb, uint8_t* out);
    // After Choose, without diffusion: readies the look-up so that MapRow
    // may run on several threads at once, each row mapped exactly as on
    // one (the look-up is exact; only its cached lists are shared). False
    // with diffusion (each row carries the last one's errors) or when
    // memory runs out; MapRow then stays on one thread.
    bool ShareLookUp();

    uint16_t Entries() const { return entries_; }

    // Luma of an RGB pixel, in integers: what a grey output shows of it.
    static uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
        return static_cast<uint8_t>((77u * r + 150u * g + 29u * b + 128u) >> 8);
    }

private:
    BestPalette() = default;
    uint16_t Nearest(int32_t r, int32_t g, int32_t b);
    uint16_t NearestAround(int32_t r, int32_t g, int32_t b, uint16_t guess);
    void FindNeighbours();
    static int32_t BoxDistances(const int32_t* lo, int32_t span, const int32_t* const* planes, uint32_t count,
                                int32_t* nearest);
    bool FindBlockCandidates(size_t block);
    uint32_t FindCandidates(size_t cell);
    void ForgetCellLists();
    void ForgetCandidates();
    void FindShares();
    uint16_t NearestOfAll(int32_t r, int32_t g, int32_t b) const;
    void CutBoxes();
    double BoostScale() const;
    void Refine(int rounds, double boostScale);
    void AddSample(const uint8_t* rgb, uint32_t weight);
    void CountLumas(const uint8_t* rgb, uint32_t count, const uint8_t* weight);
    void CountColours(const uint8_t* rgb, uint32_t count, const uint8_t* weight);
    void RefineOnSamples(int rounds, double boostScale, double power);
    void MoveEntries(double boostScale);
    void MoveIdleEntries(const std::vector<uint32_t>& idle, const std::vector<uint8_t>& owner,
                         const std::vector<float>& weight);
    void FindFineEntries();
    void MapGreyRow(const uint8_t* rgb, uint8_t* out);
    std::array<double, 256> GreyCrowding(const std::vector<uint32_t>& present) const;
    void ChooseGreyLevels();
    void FindGreyShares();
    void SetRamp();
    void MapColourRow(const uint8_t* rgb, uint8_t* out);

    uint32_t width_ = 0;
    uint16_t entries_ = 0;
    BestKind kind_ = BestKind::Colour;
    bool grey_ = false;
    bool diffuse_ = false;
    bool leftToRight_ = true;  // serpentine: the direction of the next row
    uint64_t pixels_ = 0;      // counted by AddPixels
    bool searchFromLast_ = false;  // mapping: each pixel searched from the entry of the one before

    // Histogram of 6 bits a component: the number of pixels of each cell
    // and the sums of their components (halved together when the count
    // grows large, which keeps the mean).
    std::vector<uint32_t> count_;
    std::vector<uint32_t> sumR_, sumG_, sumB_;
    // Per histogram cell, an entry near its colours, where the first
    // search of its colours after the entries moved starts (NearestAround
    // is exact from any start; a near one saves the full look-up's lists).
    std::vector<uint8_t> cellGuess_;
    uint16_t GuessFor(size_t cell) const { return cellGuess_.empty() ? 0 : cellGuess_[cell]; }

    // An even sample of the picture's pixels (RGB and weight), every
    // sampleEvery_-th.
    std::vector<uint8_t> samples_;
    uint32_t sampleEvery_ = 1;
    uint32_t sampleSkip_ = 1;

    std::vector<uint64_t> lumaCount_;  // GreyChosen: the number of pixels of each luma
    uint8_t greyEntry_[256] = {};      // grey: the entry of each luma
    bool fine_[BEST_MAX_ENTRIES] = {}; // diffusion: whether the entry's errors are damped
    std::vector<int32_t> palette_;  // 3 components an entry
    std::vector<int32_t> plane_;    // the same, red, green and blue planes of BEST_MAX_ENTRIES
    // Refinement: each entry's nearest other entries (see FindNeighbours).
    // Places past count hold a colour far outside the cube (FAR_COMPONENT),
    // never nearest, so that a search may run over all of them.
    static constexpr float FAR_COMPONENT = -1024.0f;
    struct Neighbourhood {
        uint32_t outside = 0, count = 0;
        uint32_t distance[NEIGHBOURS_KEPT] = {};
        uint8_t entry[NEIGHBOURS_KEPT] = {};
        alignas(16) float colour[3][NEIGHBOURS_KEPT] = {};  // red, green and blue planes of the entries
        alignas(16) int32_t entryKey[NEIGHBOURS_KEPT] = {};   // the entries again, as the searches' keys take them
    };
    std::vector<Neighbourhood> neighbourhoods_;
    // Exact nearest look-up: per cell of 8 x 8 x 8 colours, found when a
    // colour first falls in it, the entries that can be nearest to some
    // colour of the cell (offset and number in candidates_), nearest first.
    // Once shared (ShareLookUp), a cell's list is published by an atomic
    // store, the room for candidates taken by an atomic add, and the
    // blocks' lists are all found beforehand and only read.
    std::vector<uint32_t> cellList_;
    std::unique_ptr<uint32_t[]> candidates_;  // CANDIDATES_KEPT, candidatesUsed_ of them in use
    std::atomic<size_t> candidatesUsed_{0};
    bool sharedLookUp_ = false;
    // The same per block of 4 x 4 x 4 cells, out of all entries: the cells'
    // lists are found out of their block's (offset into blockCandidates_,
    // which holds planes of red, green, blue and the entry; 0 entries:
    // not yet found, as every block has at least one).
    struct BlockList {
        uint32_t offset = 0, count = 0;
    };
    std::vector<BlockList> blockList_;
    std::vector<int32_t> blockCandidates_;
    std::vector<int32_t> errors_;   // diffusion: this row's and the next row's errors, x 16
    std::vector<uint8_t> row_;      // diffusion: the row being mapped (RGB, or lumas for grey)
    std::vector<uint8_t> above_;    // diffusion: the row before it, as given
    std::vector<uint8_t> steps_;    // diffusion: each sample's largest step to a neighbour
    std::vector<uint8_t> shares_;   // diffusion: each pixel's share of its error passed on
    bool haveAbove_ = false;
};
