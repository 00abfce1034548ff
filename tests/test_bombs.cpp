// Decompression bombs: a few bytes must not cost gigabytes or minutes. A
// claimed size the file cannot hold is refused at once, a JPEG of endless
// scans is cut at the limit with a warning, a stop ends a JPEG decode inside
// libjpeg, and --limit-memory bounds what a decoder reserves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmnerrors.hpp"
#include "interop.hpp"
#include "testutil.hpp"
#include "workqueue.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";

struct CliResult {
    int status;
    std::string err;
};

CliResult RunMorphast(const std::string& args, const std::string& dir) {
    const std::string errFile = dir + "/.stderr";
    CliResult r;
    r.status = testutil::Run("cd " + testutil::Quote(dir) + " && " + testutil::Quote(kMorphast) + " " + args +
                             " >/dev/null 2>" + testutil::Quote(errFile));
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

void Be32(Bytes& o, uint32_t v) { o.insert(o.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
    Be32(png, static_cast<uint32_t>(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    Be32(png, Crc32(png.data() + start, png.size() - start));
}

// A grey PNG whose header claims w x h; its one IDAT holds a few bytes.
Bytes ClaimingPng(uint32_t w, uint32_t h, uint8_t interlace) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    Be32(ihdr, w);
    Be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, interlace});
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    Chunk(png, "IEND", {});
    return png;
}

Bytes ProgressiveJpeg(testutil::TempDir& tmp, int size);
Bytes Claiming(Bytes j, uint16_t w, uint16_t h);

Bytes ClaimingPnm(const std::string& header, size_t bodyBytes) {
    Bytes b(header.begin(), header.end());
    b.resize(b.size() + bodyBytes, 0x55);
    return b;
}

TEST(Bombs, ClaimedSizesTheFileCannotHoldAreRefusedAtOnce) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir tmp;
    const Bytes jpegClaim = Claiming(ProgressiveJpeg(tmp, 16), 16000, 16000);
    struct Case {
        const char* what;
        const char* name;
        Bytes bytes;
        const char* reason;  // in the message; empty: the file converts
    } cases[] = {
        {"PBM of 46341 x 2^31-1 in 1,651 bytes", "a.pbm", ClaimingPnm("P4\n46341 2147483647\n", 1631),
         "Invalid PNM file: 46341 x 2147483647 pixels need 12440372767071 bytes, the file has 1651"},
        {"narrow PGM with far more rows than bytes", "b.pgm", ClaimingPnm("P5\n4 1000000\n255\n", 64),
         "4 x 1000000 pixels need 4000000 bytes, the file has 81"},
        {"plain PPM needs a digit a sample", "c.ppm", ClaimingPnm("P3\n100 100\n255\n", 100), "the file has"},
        {"PPM that holds its rows", "d.ppm", ClaimingPnm("P6\n4 4\n255\n", 48), ""},
        {"PNG 1000 x 2^31-1", "e.png", ClaimingPng(1000, 0x7FFFFFFF, 0), "bytes of rows, more than 67 bytes can hold"},
        {"interlaced PNG 65535 x 2^31-1", "f.png", ClaimingPng(65535, 0x7FFFFFFF, 1), "more than 67 bytes"},
        {"PNG 60 x 1 within the bound (its data then fail)", "g.png", ClaimingPng(60, 1, 0), "Invalid PNG file"},
        {"JPEG of a few hundred bytes claiming 16000 x 16000", "h.jpg", jpegClaim,
         "Invalid JPEG file: 16000x16000 needs 125000+ bytes, the file has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::WriteFile(tmp.file(c.name), c.bytes);
        CliResult r = RunMorphast(std::string("--convert ") + c.name + " out.tif --quiet", tmp.path().string());
        if (!*c.reason) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// Deflate's best ratio is just under 1032:1: a picture of zeros that zlib
// packs as tightly as it can is still read.
TEST(Bombs, ThePngBoundRefusesNoRealFile) {
    REQUIRE_TOOL("convert");
    testutil::TempDir tmp;
    const std::string png = tmp.file("black.png");
    ASSERT_EQ(testutil::Run("convert -size 6000x6000 xc:black -depth 8 -define png:compression-level=9 "
                            "-define png:color-type=0 " + testutil::Quote(png)),
              0);
    interop::Decoded d = interop::Decode(png, IFF_TYPE_PNG);
    EXPECT_EQ(d.error, 0u) << std::hex << d.error;
    EXPECT_EQ(d.height, 6000u);
}

// The segments of a JPEG file: marker and the bytes up to the next marker
// (for a start of scan, the entropy-coded data with it).
struct Segment {
    size_t at, length;
    uint8_t marker;
};

std::vector<Segment> Segments(const Bytes& j) {
    std::vector<Segment> out;
    size_t i = 2;
    while (i + 4 <= j.size()) {
        const uint8_t m = j[i + 1];
        if (m == 0xD9) {
            out.push_back({i, 2, m});
            break;
        }
        size_t end = i + 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
        if (m == 0xDA)
            while (end + 1 < j.size() && !(j[end] == 0xFF && j[end + 1] != 0 && (j[end + 1] < 0xD0 || j[end + 1] > 0xD7)))
                ++end;
        out.push_back({i, end - i, m});
        i = end;
    }
    return out;
}

// A small progressive JPEG made by cjpeg.
Bytes ProgressiveJpeg(testutil::TempDir& tmp, int size) {
    interop::Image img;
    img.width = img.height = static_cast<uint32_t>(size);
    img.rgb.resize(size_t(size) * size * 3);
    for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 7 % 251);
    const std::string ppm = tmp.file("src.ppm"), jpg = tmp.file("src.jpg");
    EXPECT_TRUE(interop::WritePpm(img, ppm));
    EXPECT_EQ(testutil::Run("cjpeg -progressive -outfile " + testutil::Quote(jpg) + " " + testutil::Quote(ppm)), 0);
    return testutil::ReadFile(jpg);
}

// The file with its last scan repeated until it has `scans` scans.
Bytes WithScans(const Bytes& j, size_t scans) {
    const std::vector<Segment> seg = Segments(j);
    size_t have = 0;
    const Segment* last = nullptr;
    for (const Segment& s : seg)
        if (s.marker == 0xDA) ++have, last = &s;
    Bytes out(j.begin(), j.begin() + static_cast<ptrdiff_t>(seg.back().at));
    for (size_t k = have; k < scans; ++k) out.insert(out.end(), j.begin() + last->at, j.begin() + last->at + last->length);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// The file with comment segments after its start, to at least `bytes`.
Bytes Padded(const Bytes& j, size_t bytes) {
    Bytes out(j.begin(), j.begin() + 2);
    while (out.size() + j.size() < bytes) {
        const size_t n = std::min<size_t>(65533, bytes - out.size() - j.size() + 4);
        out.insert(out.end(), {0xFF, 0xFE, uint8_t((n + 2) >> 8), uint8_t(n + 2)});
        out.resize(out.size() + n, ' ');
    }
    out.insert(out.end(), j.begin() + 2, j.end());
    return out;
}

// The file with its frame header claiming w x h.
Bytes Claiming(Bytes j, uint16_t w, uint16_t h) {
    for (const Segment& s : Segments(j))
        if (s.marker == 0xC2) {
            j[s.at + 5] = uint8_t(h >> 8), j[s.at + 6] = uint8_t(h);
            j[s.at + 7] = uint8_t(w >> 8), j[s.at + 8] = uint8_t(w);
        }
    return j;
}

std::vector<CmnErr> gRaised;
void Record(CmnErr e) { gRaised.push_back(e); }

TEST(Bombs, AJpegOfEndlessScansIsCutAtTheLimitWithAWarning) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir tmp;
    const Bytes base = ProgressiveJpeg(tmp, 32);
    for (size_t scans : {size_t(999), size_t(1500)}) {
        SCOPED_TRACE(scans);
        const std::string path = tmp.file("scans.jpg");
        testutil::WriteFile(path, WithScans(base, scans));
        gRaised.clear();
        const CmnReportHook saved = CmnErrSetThreadSink(Record);
        interop::Decoded d = interop::Decode(path, IFF_TYPE_JPEG);
        CmnErrSetThreadSink(saved);
        ASSERT_EQ(d.error, 0u) << std::hex << d.error;
        EXPECT_EQ(d.height, 32u);
        const bool warned = std::count(gRaised.begin(), gRaised.end(), WARN_IFD_JPEG_SCANS | CMN_REPORTED) +
                                std::count(gRaised.begin(), gRaised.end(), WARN_IFD_JPEG_SCANS) >
                            0;
        EXPECT_EQ(warned, scans > 1000);
        // The command line converts the picture and tells the user, once
        // though the file is read twice (palette, then conversion).
        const std::string err = tmp.file("err.txt");
        EXPECT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(path) + " " +
                                testutil::Quote(tmp.file("out.gif")) + " --quiet 2>" + testutil::Quote(err)),
                  0);
        std::ifstream in(err);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string warning = "warning: The JPEG file has more than 1000 scans: the picture is the one the first 1000 give\n";
        const size_t at = said.find(warning);
        EXPECT_EQ(at != std::string::npos, scans > 1000) << said;
        if (at != std::string::npos) EXPECT_EQ(said.find(warning, at + 1), std::string::npos) << said;
    }
}

// A stop asked while libjpeg absorbs the scans ends the decode there: the
// check first says no, then yes, so the stop comes in the middle.
int gChecksLeft = 0;
bool StopAfterSomeChecks(void*) { return --gChecksLeft < 0; }

TEST(Bombs, AStopEndsAJpegDecodeInsideLibjpeg) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir tmp;
    const std::string path = tmp.file("long.jpg");
    testutil::WriteFile(path, WithScans(ProgressiveJpeg(tmp, 512), 900));
    for (int checks : {0, 3}) {
        SCOPED_TRACE(checks);
        gChecksLeft = checks;
        const WorkCancelHook saved = WorkSetCancelCheck({StopAfterSomeChecks, nullptr});
        interop::Decoded d = interop::Decode(path, IFF_TYPE_JPEG);
        WorkSetCancelCheck(saved);
        EXPECT_EQ(d.error, ERR_CANCELLED) << std::hex << d.error;
    }
}

TEST(Bombs, LimitMemoryBoundsWhatADecoderReservesAndNamesTheLimit) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir tmp;
    const Bytes base = ProgressiveJpeg(tmp, 16);
    // Long enough for the blocks they claim (a bit a block), so that the
    // memory is what refuses them.
    testutil::WriteFile(tmp.file("claims16k.jpg"), Padded(Claiming(base, 16000, 16000), 130000));
    testutil::WriteFile(tmp.file("claims60k.jpg"), Padded(Claiming(base, 60000, 60000), 1800000));
    testutil::WriteFile(tmp.file("small.jpg"), base);
    ASSERT_EQ(testutil::Run("convert -size 2000x1 xc:gray -depth 8 -compress none " + testutil::Quote(tmp.file("row.tif"))), 0);
    struct Case {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"claims16k.jpg out.pnm --limit-memory 256M", 1,
         "The JPEG picture needs 733 MiB of memory, above the limit of 256 MiB"},
        {"claims60k.jpg out.pnm", 1, "above the limit of 1 GiB"},
        {"small.jpg out.pnm --limit-memory 1M", 0, ""},
        {"small.jpg out.pnm --limit-memory 12X", 2, "--limit-memory needs a size"},
        {"row.tif out.pnm --limit-memory 3000", 1, "The TIFF picture needs 4000 bytes of memory, above the limit of 3000 bytes"},
        {"row.tif out.pnm --limit-memory 4000", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CliResult r = RunMorphast(std::string("--convert ") + c.args + " --quiet", tmp.path().string());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A small GIF whose screen and image claim 65535 x 65535 pixels; its
// data end after a few codes.
Bytes ClaimingGif() {
    Bytes g = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    g.insert(g.end(), {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
    return g;
}

// Every bomb of the kinds above, through every output type, under the caps
// a fuzzed input has: 256 MiB of memory and 10 s. The decoders' own limit
// is set below the memory cap.
TEST(Bombs, NoMutantExceedsTheMemoryAndTimeCaps) {
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("/usr/bin/time");
    testutil::TempDir tmp;
    const Bytes jpeg = ProgressiveJpeg(tmp, 64);
    struct Mutant {
        const char* name;
        Bytes bytes;
    } mutants[] = {
        {"pbm-height.pbm", ClaimingPnm("P4\n46341 2147483647\n", 1631)},
        {"pgm-square.pgm", ClaimingPnm("P5\n65535 65535\n255\n", 4096)},
        {"ppm-plain.ppm", ClaimingPnm("P3\n60000 60000\n255\n", 4096)},
        {"png-height.png", ClaimingPng(1000, 0x7FFFFFFF, 0)},
        {"png-adam7.png", ClaimingPng(65535, 65535, 1)},
        {"jpeg-scans.jpg", WithScans(jpeg, 5000)},
        {"jpeg-claims.jpg", Claiming(jpeg, 16000, 16000)},
        {"jpeg-claims-padded.jpg", Padded(Claiming(jpeg, 16000, 16000), 130000)},
        {"jpeg-claims-scans.jpg", Claiming(WithScans(jpeg, 3000), 2000, 2000)},
        {"gif-claims.gif", ClaimingGif()},
    };
    constexpr long kCapKiB = 256 << 10;
#ifdef MORPH_SANITIZED
    // A sanitizer's checks make every decoder several times slower.
    constexpr double kCapSeconds = 40;
#else
    constexpr double kCapSeconds = 10;
#endif
    for (const Mutant& m : mutants) {
        testutil::WriteFile(tmp.file(m.name), m.bytes);
        for (const char* type : {"tiff", "tiff-lzw", "gif", "png", "pnm"}) {
            SCOPED_TRACE(std::string(m.name) + " -> " + type);
            const std::string report = tmp.file("time.txt");
            const int status = testutil::Run(
                "cd " + testutil::Quote(tmp.path().string()) + " && /usr/bin/time -f '%M %e' -o time.txt timeout -s KILL " +
                std::to_string(int(kCapSeconds) * 3) + " " + testutil::Quote(kMorphast) + " --convert " + m.name +
                " out --type " + type + " --limit-memory 200M --quiet >/dev/null 2>&1");
            long kib = 0;
            double seconds = 0;
            std::ifstream in(report);
            std::string line, last;
            while (std::getline(in, line))
                if (!line.empty()) last = line;  // a killed child has a first line of its own
            ASSERT_EQ(std::sscanf(last.c_str(), "%ld %lf", &kib, &seconds), 2) << last;
            EXPECT_LE(status, 1);  // converted or refused, not killed
            EXPECT_LT(seconds, kCapSeconds);
#ifndef MORPH_SANITIZED
            // A sanitizer's shadow and quarantine are no part of the program's memory.
            EXPECT_LT(kib, kCapKiB);
#endif
        }
    }
}

}  // namespace
