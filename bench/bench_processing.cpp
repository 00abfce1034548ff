// Microbenchmarks of the hot paths of subsystem 3: SclLine (whole images
// driven in the calling order) and PalMap (with and without diffusion).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "palette.hpp"
#include "scale.hpp"

namespace {

// A smooth photo-like RGB image: gradients, a blob, mild noise.
std::vector<uint8_t> PhotoLike(uint32_t w, uint32_t h) {
    // The fixed seed and a generator made afresh per call give the same pixels each time,
    // whichever benchmark runs first.
    std::mt19937 rng(12345);
    std::normal_distribution<double> noise(0.0, 5.0);
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            // The blob is 1 at (0.6, 0.4) and falls off as exp(-12 r²): at a distance of 0.5 it is
            // down to about 0.05.
            const double blob = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 12);
            // At the blob's centre red is 200 * 0.6 + 40 = 160 and blue is 90 + 120 + 30 * 0.24 =
            // 217.2, before noise.
            const double v[3] = {200 * fx + 40 * blob, 60 + 150 * fy * (1 - fx) + 20 * std::sin(fx * 17),
                                 90 + 120 * blob + 30 * fx * fy};
            // Noise can push a channel outside 0..255, and converting such a double to uint8_t is
            // undefined, so the clamp comes before the cast.
            for (int k = 0; k < 3; ++k)
                img[(static_cast<size_t>(y) * w + x) * 3 + k] =
                    static_cast<uint8_t>(std::clamp(v[k] + noise(rng), 0.0, 255.0));
        }
    return img;
}

// Scales a whole inW x inH RGB image to outW x outH at one level in both
// directions; items are output pixels.
void ScaleImage(benchmark::State& state, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH) {
    const uint16_t level = static_cast<uint16_t>(state.range(0));
    const auto img = PhotoLike(inW, inH);
    // One output row is enough, because each SclLine call may overwrite it.
    std::vector<uint8_t> out(static_cast<size_t>(outW) * 3);
    CmnErrSetSink(nullptr);
    for (auto _ : state) {
        SclBlock* b = nullptr;
        // Making and ending the block happens inside the timed loop, so the figures include that
        // setup once per image.
        if (SclInit(&b, inW, inH, outW, outH, 3, 1, level, level)) {
            state.SkipWithError("SclInit failed");
            return;
        }
        // SclLine steers the loop: it writes back the input and output rows for the next call, so
        // both start at 0 and are not changed here.
        uint32_t nextIn = 0, nextOut = 0;
        uint16_t finished = 0, repeat = 0;
        while (!finished) {
            const uint8_t* row = img.data() + static_cast<size_t>(nextIn) * inW * 3;
            if (SclLine(b, nextIn, nextOut, row, out.data(), &repeat, &nextIn, &nextOut, &finished)) {
                state.SkipWithError("SclLine failed");
                // This leaves only the row loop, so SclTerm still ends the block.
                break;
            }
            // Keeps the compiler from treating the output row as unused and dropping the writes to
            // it.
            benchmark::DoNotOptimize(out.data());
        }
        SclTerm(&b);
    }
    // The cast comes first so that the whole product is computed in 64 bits; one iteration counts
    // 1024 * 768 = 786432 pixels in the cases below.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * outW * outH);
}

// The three cases share one output size, so their pixel rates can be compared directly. This one
// shrinks by 1.5625 in both directions.
void BM_SclShrink(benchmark::State& s) { ScaleImage(s, 1600, 1200, 1024, 768); }
void BM_SclEnlarge2x(benchmark::State& s) { ScaleImage(s, 512, 384, 1024, 768); }
void BM_SclEnlarge4x(benchmark::State& s) { ScaleImage(s, 256, 192, 1024, 768); }
// Each Arg is a level that ScaleImage reads through state.range(0).
BENCHMARK(BM_SclShrink)->Arg(0)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SclEnlarge2x)->Arg(0)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SclEnlarge4x)->Arg(0)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);

constexpr uint32_t PW = 1024, PH = 768;

// The pipeline's optimal palette pass: 256 entries, the
// 16 standard colours locked, percentage 10 without diffusion and 20 with;
// a fresh block per image. Items are pixels.
void BM_PalMapGrow(benchmark::State& state) {
    const uint16_t diffusion = static_cast<uint16_t>(state.range(0));
    const auto img = PhotoLike(PW, PH);
    std::vector<uint8_t> seed(256 * 3, 0);
    std::vector<uint16_t> flags(256, 0);
    for (int i = 0; i < 16; ++i) {
        flags[i] = 1;
        // Bits 4, 2 and 1 of the index switch red, green and blue: entry 5 is (170, 0, 170).
        seed[3 * i] = static_cast<uint8_t>((i & 4) ? 170 : 0);
        seed[3 * i + 1] = static_cast<uint8_t>((i & 2) ? 170 : 0);
        seed[3 * i + 2] = static_cast<uint8_t>((i & 1) ? 170 : 0);
        // The upper eight are the lower eight raised by 85: entry 8 is (85, 85, 85) and entry 13
        // is (255, 85, 255). The largest sum is 255, so nothing wraps.
        if (i >= 8) for (int k = 0; k < 3; ++k) seed[3 * i + k] = static_cast<uint8_t>(seed[3 * i + k] + 85);
    }
    std::vector<uint8_t> out(PW);
    CmnErrSetSink(nullptr);
    for (auto _ : state) {
        PalBlock* b = nullptr;
        PalInit(&b, PW, PH, 3, 8, 256, diffusion ? 20 : 10, seed.data(), flags.data(), 0, diffusion);
        // The rows go in from top to bottom, one per call.
        for (uint32_t y = 0; y < PH; ++y) PalMap(b, out.data(), img.data() + static_cast<size_t>(y) * PW * 3, 1, nullptr);
        benchmark::DoNotOptimize(out.data());
        PalTerm(&b);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PW * PH);
}
// The argument switches diffusion off (0) or on (1).
BENCHMARK(BM_PalMapGrow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The pipeline's second pass: the computed 256-entry map, all locked
// (fixed), percentage 15 without diffusion and 23 with.
void BM_PalMapFixed(benchmark::State& state) {
    const uint16_t diffusion = static_cast<uint16_t>(state.range(0));
    const auto img = PhotoLike(PW, PH);
    std::vector<uint8_t> cmap(256 * 3, 0);
    std::vector<uint8_t> out(PW);
    CmnErrSetSink(nullptr);
    {
        // This untimed pass over the same image fills cmap. It runs without diffusion in both
        // cases; only the percentage follows the argument.
        PalBlock* b = nullptr;
        PalInit(&b, PW, PH, 3, 8, 256, diffusion ? 20 : 10, nullptr, nullptr, 0, 0);
        for (uint32_t y = 0; y < PH; ++y) PalMap(b, out.data(), img.data() + static_cast<size_t>(y) * PW * 3, 1, nullptr);
        // The map has to be fetched before PalTerm ends the block.
        PalGetCmap(b, cmap.data(), nullptr);
        PalTerm(&b);
    }
    std::vector<uint16_t> flags(256, 1);
    PalBlock* b = nullptr;
    // One block serves all iterations here, unlike BM_PalMapGrow, so its setup stays out of the
    // timing.
    PalInit(&b, PW, PH, 3, 8, 256, diffusion ? 23 : 15, cmap.data(), flags.data(), 0, diffusion);
    for (auto _ : state) {
        for (uint32_t y = 0; y < PH; ++y) PalMap(b, out.data(), img.data() + static_cast<size_t>(y) * PW * 3, 1, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    PalTerm(&b);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PW * PH);
}
BENCHMARK(BM_PalMapFixed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
