// The command line's resizing options: --scale, --size, --fit, --filter and
// --linear-light, and the output size they give for an input, computed as
// ImageMagick computes its geometries.
#pragma once

#include <cstdint>
#include <string>

#include "resample.hpp"

enum class CliSizeKind : uint8_t {
    None,       // the input's size
    Factor,     // --scale F or F%: each side rounded on its own
    Exact,      // --size WxH (or WxH!); a side left out follows the other
    Fit,        // --fit WxH: the largest size inside the box, keeping the aspect
    ShrinkFit,  // --size WxH> or --fit WxH>: the same, only for pictures larger than the box
};

struct CliResize {
    CliSizeKind kind = CliSizeKind::None;
    double factor = 1.0;
    uint32_t width = 0, height = 0;  // 0: not given
    bool filterGiven = false;  // else ResampleDefaultFilter's
    ResampleFilter filter = ResampleFilter::Lanczos3;
    bool linearLight = false;
};

// The largest --scale factor.
constexpr double CLI_MOST_SCALE = 64.0;

// The value of --scale: "0.5" or "50%". False with the reason.
bool CliParseScale(const std::string& text, CliResize& r, std::string& error);
// The value of --size (fit false) or --fit: "WxH", "Wx", "xH", with "!"
// (exact) or ">" (only shrink) at the end.
bool CliParseSize(const std::string& text, bool fit, CliResize& r, std::string& error);
// The value of --filter: lanczos3, cubic, linear, box or pick.
bool CliParseFilter(const std::string& text, CliResize& r, std::string& error);
// The output size for an input (or its crop area) of width x height.
ResampleSize CliOutputSize(const CliResize& r, uint32_t width, uint32_t height);
