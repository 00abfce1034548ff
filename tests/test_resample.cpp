// The streaming resampler against a plain double-precision model of
// separable convolution, on stripes that nearest-pixel shrinking turns
// black, and its sizes against ImageMagick's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "cmnerrors.hpp"
#include "resample.hpp"

namespace {

struct Picture {
    uint32_t width = 0, height = 0, components = 0;
    std::vector<uint8_t> samples;
    uint8_t at(uint32_t x, uint32_t y, uint32_t c) const { return samples[(size_t(y) * width + x) * components + c]; }
};

Picture Noise(uint32_t w, uint32_t h, uint32_t comps, uint32_t seed) {
    Picture p{w, h, comps, std::vector<uint8_t>(size_t(w) * h * comps)};
    std::mt19937 rng(seed);
    // Smooth ramps with noise on top: both flat-ish areas and edges.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < comps; ++c) {
                const int ramp = int((x * 255) / std::max(1u, w - 1) + (y * 97) / std::max(1u, h)) % 256;
                const int v = (rng() % 4 == 0) ? int(rng() % 256) : ramp;
                p.samples[(size_t(y) * w + x) * comps + c] = uint8_t(c % 2 ? 255 - v : v);
            }
    return p;
}

// Streams a picture through a resampler as the converter does: each row in,
// then every row it completes out.
Picture Resize(const Picture& in, uint32_t outW, uint32_t outH, ResampleFilter f, unsigned threads = 1,
               bool linear = false, ResampleInstructions instructions = ResampleInstructions::Best) {
    ResampleRequest request;
    request.inWidth = in.width;
    request.inHeight = in.height;
    request.outWidth = outW;
    request.outHeight = outH;
    request.components = uint16_t(in.components);
    request.filter = f;
    request.threads = threads;
    request.linearLight = linear;
    request.instructions = instructions;
    std::unique_ptr<Resampler> r;
    EXPECT_EQ(ResampleCreate(r, request), CMN_OK);
    Picture out{outW, outH, in.components, {}};
    if (!r) return out;
    const size_t inRow = size_t(in.width) * in.components, outRow = size_t(outW) * in.components;
    for (uint32_t y = 0; y < in.height; ++y) {
        EXPECT_EQ(r->PutRow(&in.samples[y * inRow]), CMN_OK);
        while (const uint8_t* row = r->NextRow()) out.samples.insert(out.samples.end(), row, row + outRow);
    }
    EXPECT_EQ(out.samples.size(), outRow * outH) << "every output row comes out once the last row is in";
    return out;
}

// ---- the model: every input sample weighed directly, in double ----

double ModelSinc(double x) { return x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

double ModelKernel(ResampleFilter f, double t) {
    const double a = std::fabs(t);
    switch (f) {
    case ResampleFilter::Linear: return std::max(0.0, 1 - a);
    case ResampleFilter::Cubic: {  // the Mitchell-Netravali family at B = 0, C = 1/2
        const double B = 0, C = 0.5;
        if (a < 1) return ((12 - 9 * B - 6 * C) * a * a * a + (-18 + 12 * B + 6 * C) * a * a + (6 - 2 * B)) / 6;
        if (a < 2)
            return ((-B - 6 * C) * a * a * a + (6 * B + 30 * C) * a * a + (-12 * B - 48 * C) * a + (8 * B + 24 * C)) / 6;
        return 0;
    }
    case ResampleFilter::Lanczos3: return a < 3 ? ModelSinc(t) * ModelSinc(t / 3) : 0;
    default: return 0;
    }
}

// The weight of every input sample for output sample o, summing to 1.
std::vector<double> ModelWeights(ResampleFilter f, uint32_t in, uint32_t out, uint32_t o) {
    std::vector<double> w(in, 0.0);
    const double ratio = double(in) / out, centre = (o + 0.5) * ratio;
    if (f == ResampleFilter::Pick) {
        w[std::min<uint32_t>(in - 1, uint32_t(std::floor(centre)))] = 1;
        return w;
    }
    double sum = 0;
    for (uint32_t i = 0; i < in; ++i) {
        if (f == ResampleFilter::Box) {  // the covered part of pixel [i, i + 1)
            const double lo = centre - ratio / 2, hi = centre + ratio / 2;
            w[i] = std::max(0.0, std::min(i + 1.0, hi) - std::max(double(i), lo));
        } else {
            w[i] = ModelKernel(f, (i + 0.5 - centre) / std::max(1.0, ratio));
        }
        sum += w[i];
    }
    for (double& v : w) v /= sum;
    return w;
}

double ModelDecode(uint8_t v, bool linear) {
    const double s = v / 255.0;
    if (!linear) return v;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

double ModelEncode(double v, bool linear) {
    if (linear) v = 255 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(std::max(v, 0.0), 1 / 2.4) - 0.055);
    return std::clamp(std::floor(v + 0.5), 0.0, 255.0);
}

Picture Model(const Picture& in, uint32_t outW, uint32_t outH, ResampleFilter f, bool linear = false) {
    Picture out{outW, outH, in.components, std::vector<uint8_t>(size_t(outW) * outH * in.components)};
    for (uint32_t y = 0; y < outH; ++y) {
        const std::vector<double> wy = ModelWeights(f, in.height, outH, y);
        for (uint32_t x = 0; x < outW; ++x) {
            const std::vector<double> wx = ModelWeights(f, in.width, outW, x);
            for (uint32_t c = 0; c < in.components; ++c) {
                double sum = 0;
                for (uint32_t j = 0; j < in.height; ++j)
                    for (uint32_t i = 0; i < in.width; ++i) sum += wy[j] * wx[i] * ModelDecode(in.at(i, j, c), linear);
                out.samples[(size_t(y) * outW + x) * in.components + c] = uint8_t(ModelEncode(sum, linear));
            }
        }
    }
    return out;
}

const char* Name(ResampleFilter f) {
    const char* names[] = {"pick", "box", "linear", "cubic", "lanczos3"};
    return names[static_cast<int>(f)];
}

constexpr ResampleFilter kAll[] = {ResampleFilter::Pick, ResampleFilter::Box, ResampleFilter::Linear,
                                   ResampleFilter::Cubic, ResampleFilter::Lanczos3};

TEST(Resample, MatchesTheDoublePrecisionModelWithinOneForEverySizeAndFilter) {
    struct Case {
        uint32_t inW, inH, outW, outH, comps;
        unsigned threads;
        bool linear;
    };
    const Case cases[] = {
        {13, 11, 5, 7, 3, 1, false},    // shrink by odd factors
        {17, 9, 40, 20, 3, 1, false},   // enlarge by a bit over 2
        {31, 29, 4, 3, 1, 1, false},    // shrink by 8 and more: wide windows
        {64, 3, 8, 1, 4, 1, false},     // to one row: every row weighs in
        {60, 20, 29, 9, 1, 1, false},   // one sample a pixel, four output pixels a step
        {50, 12, 24, 5, 2, 1, false},   // two samples a pixel widened to four lanes
        {400, 9, 5, 1, 3, 1, false},    // by 80: windows of up to 480 taps
        {20000, 2, 1, 1, 1, 1, false},  // weights far below a unit of fixed point
        {1, 1, 5, 3, 2, 1, false},      // one pixel grows flat
        {7, 6, 7, 6, 3, 1, false},      // the same size: samples unchanged
        {9, 13, 27, 4, 3, 1, false},    // enlarge across, shrink down
        {37, 133, 12, 70, 3, 3, false}, // the band threads: several rounds
        {140, 30, 130, 10, 4, 4, true}, // summed down first, in bands of columns
        {140, 30, 130, 10, 3, 4, false},
        {23, 19, 11, 9, 3, 1, true},    // linear light
        {11, 23, 30, 17, 1, 2, true},
        // Exactly 3x: every third output row is centred on an input row and
        // keeps it alone, so its window starts after the next row's.
        {5, 40, 5, 120, 1, 1, false},
        {5, 40, 5, 120, 1, 4, false},
    };
    for (const Case& c : cases) {
        const Picture in = Noise(c.inW, c.inH, c.comps, c.inW * 131 + c.outH);
        for (ResampleFilter f : kAll) {
            SCOPED_TRACE(std::to_string(c.inW) + "x" + std::to_string(c.inH) + " to " + std::to_string(c.outW) + "x" +
                         std::to_string(c.outH) + " " + Name(f) + (c.linear ? " linear light" : "") + ", " +
                         std::to_string(c.threads) + " threads");
            const Picture got = Resize(in, c.outW, c.outH, f, c.threads, c.linear);
            const Picture want = Model(in, c.outW, c.outH, f, c.linear);
            ASSERT_EQ(got.samples.size(), want.samples.size());
            int worst = 0;
            size_t where = 0;
            for (size_t i = 0; i < got.samples.size(); ++i) {
                const int d = std::abs(int(got.samples[i]) - int(want.samples[i]));
                if (d > worst) worst = d, where = i;
            }
            EXPECT_LE(worst, 1) << "sample " << where << ": " << int(got.samples[where]) << " against "
                                << int(want.samples[where]);
            if (c.inW == c.outW && c.inH == c.outH) {
                EXPECT_EQ(got.samples, in.samples) << "unchanged at the same size";
            }
        }
    }
}

// Samples filtered as stored are summed in integers, so the vector forms and
// the plain loops agree to the byte: rows long enough for the vector steps
// and their tails, windows that reach the row's end, across first and down
// first, one to four samples a pixel, black-and-white edges whose overshoot
// is clamped. A flat picture stays flat, each window's weights summing to
// exactly one.
TEST(Resample, EveryInstructionSetWritesTheSameBytes) {
    struct Case {
        uint32_t inW, inH, outW, outH, comps;
    };
    const Case cases[] = {
        {203, 37, 101, 18, 3},  // half: across first
        {203, 37, 101, 18, 4},
        {150, 90, 19, 11, 3},   // an eighth: down first
        {150, 90, 19, 11, 4},
        {77, 41, 40, 20, 1},
        {77, 41, 40, 20, 2},
        {45, 23, 97, 50, 3},    // enlarging
    };
    constexpr ResampleInstructions sets[] = {ResampleInstructions::Sse2, ResampleInstructions::Avx2,
                                             ResampleInstructions::Best};
    for (const Case& c : cases) {
        Picture in = Noise(c.inW, c.inH, c.comps, c.inW + c.outW);
        for (size_t i = 0; i < in.samples.size(); i += 7) in.samples[i] = (i / 7) % 2 ? 255 : 0;
        Picture flat{c.inW, c.inH, c.comps, std::vector<uint8_t>(in.samples.size(), 201)};
        for (ResampleFilter f : kAll) {
            SCOPED_TRACE(std::to_string(c.inW) + "x" + std::to_string(c.inH) + " to " + std::to_string(c.outW) + "x" +
                         std::to_string(c.outH) + ", " + std::to_string(c.comps) + " samples, " + Name(f));
            const Picture plain = Resize(in, c.outW, c.outH, f, 1, false, ResampleInstructions::Plain);
            for (ResampleInstructions use : sets)
                EXPECT_EQ(Resize(in, c.outW, c.outH, f, 1, false, use).samples, plain.samples)
                    << "instructions " << int(use);
            const Picture flatOut = Resize(flat, c.outW, c.outH, f);
            EXPECT_EQ(flatOut.samples, std::vector<uint8_t>(flatOut.samples.size(), 201));
        }
    }
}

// Pixel-wide black and white stripes, the picture that picking every other
// pixel turns solid black: shrinking averages them to grey.
TEST(Resample, OnePixelStripesShrinkToGreyWithEveryFilterButPick) {
    for (bool acrossStripes : {true, false}) {
        Picture in{96, 64, 1, std::vector<uint8_t>(96 * 64)};
        for (uint32_t y = 0; y < in.height; ++y)
            for (uint32_t x = 0; x < in.width; ++x) in.samples[y * in.width + x] = ((acrossStripes ? x : y) % 2) ? 255 : 0;
        for (uint32_t factor : {2u, 4u}) {
            for (ResampleFilter f : kAll) {
                SCOPED_TRACE(std::string(Name(f)) + " by " + std::to_string(factor) + (acrossStripes ? " columns" : " rows"));
                const Picture out = Resize(in, in.width / factor, in.height / factor, f);
                double sum = 0, farthest = 0;
                for (uint8_t v : out.samples) {
                    sum += v / 255.0;
                    farthest = std::max(farthest, std::fabs(v / 255.0 - 0.5));
                }
                const double mean = sum / out.samples.size();
                if (f == ResampleFilter::Pick) {
                    EXPECT_TRUE(mean == 0.0 || mean == 1.0) << "picking keeps one stripe's colour";
                    continue;
                }
                EXPECT_NEAR(mean, 0.5, 0.05);
                // No pixel is near black or white either, edges included.
                EXPECT_LT(farthest, 0.1);
            }
        }
    }
}

// Output sizes as ImageMagick 6.9 gives them (convert -size WxH xc:gray
// -resize G -format %wx%h info:).
TEST(Resample, SizesAreImageMagicks) {
    struct Scaled {
        uint32_t w, h;
        double factor;
        uint32_t outW, outH;
    };
    const Scaled scaled[] = {
        {451, 300, 0.3, 135, 90},   {451, 300, 0.5, 226, 150},  {451, 300, 0.37, 167, 111},  {451, 300, 1.5, 677, 450},
        {512, 301, 0.3, 154, 90},   {512, 301, 0.5, 256, 151},  {512, 301, 0.37, 189, 111},  {512, 301, 1.5, 768, 452},
        {333, 217, 0.3, 100, 65},   {333, 217, 0.5, 167, 109},  {333, 217, 0.37, 123, 80},   {333, 217, 1.5, 500, 326},
        {1001, 667, 0.3, 300, 200}, {1001, 667, 0.5, 501, 334}, {1001, 667, 0.37, 370, 247}, {1001, 667, 1.5, 1502, 1001},
        {7, 5, 0.3, 2, 2},          {7, 5, 0.5, 4, 3},          {7, 5, 0.37, 3, 2},          {7, 5, 1.5, 11, 8},
        {3, 3, 0.3, 1, 1},          {3, 3, 0.5, 2, 2},          {3, 3, 0.37, 1, 1},          {3, 3, 1.5, 5, 5},
    };
    for (const Scaled& s : scaled) {
        const ResampleSize got = ResampleScaled(s.w, s.h, s.factor);
        EXPECT_EQ(got.width, s.outW) << s.w << "x" << s.h << " by " << s.factor;
        EXPECT_EQ(got.height, s.outH) << s.w << "x" << s.h << " by " << s.factor;
    }
    EXPECT_EQ(ResampleScaled(5, 3, 0.01).width, 1u) << "never below one pixel";

    // Box geometries: Wx and xH keep the aspect, WxH fits inside, WxH>
    // fits only what is larger, WxH! is exact.
    struct Boxed {
        uint32_t w, h, boxW, boxH;
        char kind;  // 'e' exact (0: follows the other side), 'f' fit, '>' shrink to fit
        uint32_t outW, outH;
    };
    const Boxed boxed[] = {
        {451, 300, 100, 100, 'f', 100, 67}, {451, 300, 100, 0, 'e', 100, 67}, {451, 300, 0, 100, 'e', 150, 100},
        {451, 300, 100, 100, '>', 100, 67}, {451, 300, 200, 50, 'f', 75, 50},  {451, 300, 100, 100, 'e', 100, 100},
        {300, 451, 100, 100, 'f', 67, 100}, {300, 451, 100, 0, 'e', 100, 150}, {300, 451, 200, 50, 'f', 33, 50},
        {333, 217, 0, 100, 'e', 153, 100},  {333, 217, 200, 50, 'f', 77, 50},  {7, 5, 100, 100, 'f', 100, 71},
        {7, 5, 100, 100, '>', 7, 5},        {7, 5, 0, 100, 'e', 140, 100},     {50, 40, 200, 50, 'f', 63, 50},
        {50, 40, 100, 100, '>', 50, 40},
    };
    for (const Boxed& b : boxed) {
        const ResampleSize got = b.kind == 'e' ? ResampleExact(b.w, b.h, b.boxW, b.boxH)
                                               : ResampleFit(b.w, b.h, b.boxW, b.boxH, b.kind == '>');
        EXPECT_EQ(got.width, b.outW) << b.w << "x" << b.h << " " << b.kind << " " << b.boxW << "x" << b.boxH;
        EXPECT_EQ(got.height, b.outH) << b.w << "x" << b.h << " " << b.kind << " " << b.boxW << "x" << b.boxH;
    }
}

TEST(Resample, RefusesBadSpecsAndCallsOutOfOrder) {
    CmnErrReset();
    CmnErrSetSink([](CmnErr) {});
    std::unique_ptr<Resampler> r;
    struct Bad {
        uint32_t inW, inH, outW, outH;
        uint16_t comps;
    };
    for (const Bad& b : {Bad{0, 5, 5, 5, 3}, Bad{5, 5, 5, 0, 3}, Bad{5, 5, 5, 5, 0}, Bad{5, 5, 5, 5, 5},
                         Bad{RESAMPLE_MAX_SIDE + 1, 1, 1, 1, 1}}) {
        ResampleRequest request{b.inW, b.inH, b.outW, b.outH, b.comps};
        EXPECT_TRUE(CmnSame(ResampleCreate(r, request), ERR_ARGUMENT));
        EXPECT_EQ(r, nullptr);
    }
    for (ResampleFilter f : {ResampleFilter::Pick, ResampleFilter::Linear}) {
        SCOPED_TRACE(Name(f));
        ResampleRequest request{4, 4, 2, 8, 1, f};
        ASSERT_EQ(ResampleCreate(r, request), CMN_OK);
        const uint8_t row[4] = {1, 2, 3, 4};
        // Rows put in without taking the output rows they completed: the
        // ring would lose rows still needed.
        CmnErr refused = CMN_OK;
        for (int i = 0; i < 4 && refused == CMN_OK; ++i) refused = r->PutRow(row);
        EXPECT_TRUE(CmnSame(refused, ERR_STATE));
        while (r->NextRow()) {
        }
        while (r->RowsPut() < 4) {
            ASSERT_EQ(r->PutRow(row), CMN_OK);
            while (r->NextRow()) {
            }
        }
        EXPECT_EQ(r->RowsOut(), 8u);
        EXPECT_TRUE(CmnSame(r->PutRow(row), ERR_STATE)) << "no row after the last";
    }
    CmnErrReset();
}

}  // namespace
