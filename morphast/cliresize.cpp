// Parsing the resizing options and the sizes they give.
#include "cliresize.hpp"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "cmnlimits.hpp"

namespace {

// A side of a geometry: empty is "not given" (0).
bool ParseSide(const std::string& text, uint32_t& side) {
    // Set first, so that an empty side leaves 0. A typed "0" is refused below, which keeps 0 free
    // to mean not given.
    side = 0;
    if (text.empty()) return true;
    // strtoull would take a sign or leading spaces, so only digits pass; ten of them cannot
    // overflow it.
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v < 1 || v > static_cast<unsigned long long>(CMN_MAX_REQUEST_SIZE)) return false;
    side = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool CliParseScale(const std::string& text, CliResize& r, std::string& error) {
    // Filled before the checks so that each early return has its reason. It is set on success too,
    // so only the return value tells the outcome.
    error = "bad scale factor '" + text + "': say a factor such as 0.5 or a percentage such as 50%";
    const bool percent = !text.empty() && text.back() == '%';
    const std::string number = percent ? text.substr(0, text.size() - 1) : text;
    if (number.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double f = std::strtod(number.c_str(), &end);
    if (*end || errno != 0) return false;
    // "50%" is read as 50 and becomes 0.5, while a plain "50" stays a factor of 50, still under
    // CLI_MOST_SCALE.
    if (percent) f /= 100.0;
    // Written as !(f > 0.0) so that NaN, which strtod accepts by name, is refused as well.
    if (!(f > 0.0) || f > CLI_MOST_SCALE) return false;
    r.kind = CliSizeKind::Factor;
    r.factor = f;
    return true;
}

bool CliParseSize(const std::string& text, bool fit, CliResize& r, std::string& error) {
    error = std::string(fit ? "--fit" : "--size") + " needs WxH" + (fit ? "" : ", Wx or xH") +
            " (ending in > to only shrink), not '" + text + "'";
    std::string body = text;
    const char mark = body.empty() ? 0 : body.back();
    if (mark == '>' || mark == '!') body.pop_back();
    // Splits at the first x: "800x" gives w 800 and h 0, while "8x6x4" fails because "6x4" is not
    // all digits.
    const size_t x = body.find_first_of("xX");
    if (x == std::string::npos) return false;
    uint32_t w = 0, h = 0;
    if (!ParseSide(body.substr(0, x), w) || !ParseSide(body.substr(x + 1), h)) return false;
    if (w == 0 && h == 0) return false;
    if (fit && (w == 0 || h == 0)) return false;  // a box has two sides
    // "!" asks for exactly these two sides, so it goes neither with a box nor with a side left
    // out.
    if (mark == '!' && (fit || w == 0 || h == 0)) return false;
    r.width = w;
    r.height = h;
    // The mark decides before fit does: "800x600>" gives ShrinkFit from either option.
    if (mark == '>') r.kind = CliSizeKind::ShrinkFit;
    else r.kind = fit ? CliSizeKind::Fit : CliSizeKind::Exact;
    return true;
}

bool CliParseFilter(const std::string& text, CliResize& r, std::string& error) {
    struct Name {
        const char* text;
        ResampleFilter filter;
    };
    static constexpr Name names[] = {{"lanczos3", ResampleFilter::Lanczos3}, {"lanczos", ResampleFilter::Lanczos3},
                                     {"cubic", ResampleFilter::Cubic},       {"linear", ResampleFilter::Linear},
                                     {"box", ResampleFilter::Box},           {"pick", ResampleFilter::Pick}};
    for (const Name& n : names) {
        // The whole name must match, in either case; a shortened name is unknown.
        if (strcasecmp(text.c_str(), n.text) != 0) continue;
        r.filterGiven = true;
        r.filter = n.filter;
        return true;
    }
    error = "unknown filter '" + text + "': say lanczos3, cubic, linear, box or pick";
    return false;
}

ResampleSize CliOutputSize(const CliResize& r, uint32_t width, uint32_t height) {
    switch (r.kind) {
    case CliSizeKind::None: return {width, height};
    case CliSizeKind::Factor: return ResampleScaled(width, height, r.factor);
    case CliSizeKind::Exact: return ResampleExact(width, height, r.width, r.height);
    case CliSizeKind::Fit: return ResampleFit(width, height, r.width, r.height, false);
    // With "800x600>", a 640x480 input is returned as it is and 1600x300 goes on to ResampleFit.
    // With "800x>" only the width is tested, so 640x5000 stays too.
    case CliSizeKind::ShrinkFit:
        // A side left out of "Wx>" does not limit.
        if ((r.width == 0 || width <= r.width) && (r.height == 0 || height <= r.height)) return {width, height};
        if (r.width == 0 || r.height == 0) return ResampleExact(width, height, r.width, r.height);
        return ResampleFit(width, height, r.width, r.height, true);
    }
    return {width, height};
}
