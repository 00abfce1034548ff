// The resampler's passes in fixed point, for samples filtered as they are
// stored (not in linear light): 8-bit samples, 16-bit weights, 32-bit sums,
// and 16-bit values between the passes. Integer sums are exact in any
// order, so the vector forms (SSE2, which every x86-64 processor has, and
// AVX2 where the processor has it) and the plain loops write the same bytes.
//
// Weights are in units of 1 / 2^RESAMPLE_WEIGHT_BITS and each window's sum
// to exactly one, so flat areas come out unchanged. The values between the
// passes keep RESAMPLE_BETWEEN_BITS bits below the sample's unit: enough
// that the two roundings together stay far below half a level, few enough
// that the overshoot of lanczos3 and Catmull-Rom (about -0.2 to 1.2 of the
// range) fits in 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "resample.hpp"

constexpr int RESAMPLE_WEIGHT_BITS = 14;
constexpr int RESAMPLE_BETWEEN_BITS = 6;
// Weights of one window across are padded with zeros to a multiple of
// this (RESAMPLE_GREY_TAP_GROUP for one sample a pixel), down to a multiple
// of RESAMPLE_DOWN_TAP_GROUP (pairs of rows).
constexpr uint32_t RESAMPLE_ACROSS_TAP_GROUP = 4;
// Of pixels of one sample, eight taps are one step.
constexpr uint32_t RESAMPLE_GREY_TAP_GROUP = 8;
constexpr uint32_t RESAMPLE_DOWN_TAP_GROUP = 2;
// Pixels of zeros after a row that the padded windows across may read.
constexpr uint32_t RESAMPLE_ROW_SLACK_PIXELS = RESAMPLE_GREY_TAP_GROUP;
// A row between the passes has this many samples beyond its last: the
// vector form stores four samples for a pixel of three.
constexpr size_t RESAMPLE_BETWEEN_SLACK = 8;

// The instructions the passes use: what the caller asked for, at most what
// the processor has.
ResampleInstructions FixedInstructions(ResampleInstructions asked);

// First pass across: every output pixel of an input row, into components
// values between the passes per pixel (out has RESAMPLE_BETWEEN_SLACK
// values of room after the last). widened: room for the row widened to
// four lanes a pixel, plus RESAMPLE_ROW_SLACK_PIXELS zero pixels.
void FixedAcrossRow(const uint8_t* row, uint32_t inWidth, int components, const uint32_t* start,
                    const int16_t* weights, uint32_t taps, uint32_t outWidth, uint8_t* widened, int16_t* out,
                    ResampleInstructions use);

// Second pass down: n samples of output, the weighted sum of rows[0..taps)
// (values between the passes), as bytes.
void FixedDownBetween(const int16_t* const* rows, const int16_t* weights, uint32_t taps, size_t n, uint8_t* out,
                      ResampleInstructions use);

// First pass down (down first): n samples, the weighted sum of byte rows,
// as values between the passes.
void FixedDownBytes(const uint8_t* const* rows, const int16_t* weights, uint32_t taps, size_t n, int16_t* out,
                    ResampleInstructions use);

// Values between the passes with three samples a pixel padded to four
// lanes, pixels first.. first + count.
void FixedPadToFour(const int16_t* in, uint32_t first, uint32_t count, int16_t* out);

// Second pass across (down first): output pixels first.. end of a row of
// values between the passes (lanes per pixel as FixedAcrossBytes reads
// them), as bytes; writes nothing outside the pixels first.. end.
void FixedAcrossBetween(const int16_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                        uint32_t taps, uint32_t first, uint32_t end, uint8_t* out, ResampleInstructions use);
