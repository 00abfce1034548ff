/*
 * Checks the pixel and byte helpers that image drivers share, with small inputs whose results can
 * be worked out by hand. The cases cover sample depths, run-length coding, bit planes, packed
 * fields, byte order, colour order, character codes and file names. Most tests are independent
 * tables or single calls; the run-length one also compares the encoder with a plain reference
 * version over generated lines. Several buffers are filled with a marker value beforehand, so that
 * a byte left alone can be told from one that was written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ifu.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

class IfuTest : public ::testing::Test {
protected:
    void SetUp() override { CmnErrSetSink(nullptr); }
    void TearDown() override { CmnErrReset(); }
};

TEST_F(IfuTest, ConvBPC) {
    struct Case {
        // Widths in bits per sample. Widening to 6 bits rounds as well: 8 in 4 bits gives 8 × 63 /
        // 15 = 33.6, so 34.
        uint16_t from, to;
        Bytes in, out;
    } cases[] = {
        {1, 8, {0, 1}, {0, 255}},
        {8, 4, {255, 17}, {15, 1}},
        // Widening is exact (v × 255 / (2^b − 1), rounded): 4-bit 7 is 119, 2 is 34.
        {4, 8, {15, 7, 2, 0}, {255, 119, 34, 0}},
        {6, 8, {63, 32}, {255, 130}},
        {5, 8, {21, 31}, {173, 255}},
        {2, 8, {1, 2}, {85, 170}},
        {4, 6, {15, 8}, {63, 34}},
    };
    for (const auto& c : cases) {
        Bytes out(c.in.size());
        EXPECT_EQ(IfuConvBPC(static_cast<uint16_t>(c.in.size()), c.from, c.to, c.in.data(), out.data()), 0u);
        EXPECT_EQ(out, c.out) << c.from << "->" << c.to;
    }
    Bytes v{1, 2};
    // Equal widths leave nothing to convert and are refused instead of copied.
    EXPECT_EQ(IfuConvBPC(2, 4, 4, v.data(), v.data()), 0x07080003u);
}

TEST_F(IfuTest, RLEncodeVariants) {
    struct Case {
        // The variant sets which high bits mark a count: 0x80, 0xC0 or 0xE0. In the first row
        // three 0x05 become 0xC3 0x05, a single 0xC7 looks like a count and needs 0xC1 before it,
        // and 0x41 stands alone. In the second, 64 equal bytes exceed the longest count of 63, so
        // the last one follows by itself.
        uint16_t variant;
        Bytes in, out;
    } cases[] = {
        {2, {0x05, 0x05, 0x05, 0xC7, 0x41}, {0xC3, 0x05, 0xC1, 0xC7, 0x41}},
        {2, Bytes(64, 0x22), {0xFF, 0x22, 0x22}},
        {1, {0x80, 0x7F, 0x7F}, {0x81, 0x80, 0x82, 0x7F}},
        {3, Bytes(33, 0xE5), {0xFF, 0xE5, 0xE2, 0xE5}},
        {2, {}, {}},
    };
    for (const auto& c : cases) {
        // The worst case is twice the input, when single bytes all look like counts. The extra
        // byte gives the empty case a buffer too.
        Bytes out(c.in.size() * 2 + 1, 0xAA);
        // Starts at a value no case expects, so the empty line shows that a length of 0 is really
        // stored.
        uint16_t len = 0xFFFF;
        ASSERT_EQ(IfuRLEncode(static_cast<uint16_t>(c.in.size()), 1, c.variant, &len, c.in.data(), out.data()), 0u);
        out.resize(len);
        EXPECT_EQ(out, c.out);
    }
    uint16_t len;
    uint8_t b[2] = {0, 0};
    EXPECT_EQ(IfuRLEncode(1, 2, 4, &len, b, b), 0x07080004u);  // variant checked first
    EXPECT_EQ(IfuRLEncode(1, 2, 2, &len, b, b), 0x07080005u);
}

// Lines built from runs of every length at every alignment, many of them
// bytes that look like counts: the coded line is the one the rule gives
// (a run of two or more equal bytes is one packet of at most the longest
// count; any other byte goes alone, after a count of one when it looks like
// a count), and nothing is written past twice the line.
TEST_F(IfuTest, RLEncodeRunsOfEveryLengthAndPlace) {
    struct Variant {
        uint16_t variant;
        uint8_t mask;
        // The longest count is what still fits in the bits below the mask, 0xFF − mask: for 0xC0
        // that is 63.
        size_t longest;
    } variants[] = {{1, 0x80, 127}, {2, 0xC0, 63}, {3, 0xE0, 31}};
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing line comes out the same in
    // the next run. Its low bits repeat quickly, hence the shift by 16.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    for (const Variant& v : variants) {
        for (int line = 0; line < 200; ++line) {
            Bytes in;
            size_t lead = line % 11;  // shifts every run against the 8-byte words
            for (size_t i = 0; i < lead; ++i) in.push_back(static_cast<uint8_t>(i * 37));
            while (in.size() < 1500) {
                // The first 140 lines use one run length each, from 1 to 140, which goes past the
                // longest count of all three variants. The remaining 60 mix lengths from 1 to 9.
                size_t run = line < 140 ? size_t(line % 140) + 1 : next() % 9 + 1;
                uint8_t b = next() % 3 == 0 ? static_cast<uint8_t>(v.mask | (next() & 0x1F)) : static_cast<uint8_t>(next());
                // Without this step an equal byte would join the previous run and change its
                // length.
                if (!in.empty() && in.back() == b) ++b;
                in.insert(in.end(), run, b);
                if (next() % 4 == 0) in.push_back(static_cast<uint8_t>(b + 1));
            }
            // The reference encoder, byte by byte. With variant 1 a run of 140 becomes 0xFF and
            // the byte for 127 of them, then 0x8D and the byte for the other 13.
            Bytes want;
            for (size_t i = 0; i < in.size();) {
                size_t j = i + 1;
                while (j < in.size() && in[j] == in[i] && j - i < v.longest) ++j;
                if (j - i >= 2) {
                    want.push_back(static_cast<uint8_t>(v.mask + (j - i)));
                } else if ((in[i] & v.mask) == v.mask) {
                    want.push_back(static_cast<uint8_t>(v.mask + 1));
                }
                want.push_back(in[i]);
                i = j;
            }
            Bytes out(in.size() * 2 + 4, 0xAA);
            uint16_t len = 0;
            ASSERT_EQ(IfuRLEncode(static_cast<uint16_t>(in.size()), 1, v.variant, &len, in.data(), out.data()), 0u);
            // Four guard bytes lie beyond twice the input and must keep their fill value.
            for (size_t k = 0; k < 4; ++k) ASSERT_EQ(out[in.size() * 2 + k], 0xAA);
            for (size_t k = len; k < in.size() * 2; ++k) ASSERT_EQ(out[k], 0xAA) << "written past the coded line";
            out.resize(len);
            ASSERT_EQ(out, want) << "variant " << v.variant << ", line " << line;
        }
    }
}

TEST_F(IfuTest, PlanesAndBits) {
    // Ten pixels: the packed side is two bytes, pixels 8 and 9 in bits 7 and 6.
    Bytes pixels{1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
    Bytes packed(2, 0xFF);
    IfuMakeBits(10, pixels.data(), packed.data());
    EXPECT_EQ(packed[0], 0xB1);
    // Ten pixels use only the top two bits of the second byte, so the padding bits are masked out
    // and may hold anything.
    EXPECT_EQ(packed[1] & 0xC0, 0xC0);
    Bytes back(10);
    IfuConvBits(10, packed.data(), back.data());
    EXPECT_EQ(back, pixels);

    Bytes nibbles{3, 15, 0, 9, 6, 12, 1, 8, 10, 5};
    // Ten pixels need two bytes per plane, and four planes make eight.
    Bytes planes(8);
    IfuMake4Planes(10, nibbles.data(), planes.data());
    Bytes unpacked(10);
    ASSERT_EQ(IfuConv4Planes(10, 4, planes.data(), unpacked.data()), 0u);
    EXPECT_EQ(unpacked, nibbles);
    EXPECT_EQ(IfuConv4Planes(10, 3, planes.data(), unpacked.data()), 0x07080002u);

    // Any plane count, plane 0 the most significant bit.
    Bytes six(8);
    for (int i = 0; i < 8; ++i) six[i] = static_cast<uint8_t>(i * 9 % 64);
    Bytes sixPlanes(6);
    // One byte per plane and six planes: the result is the number of bytes written, 6.
    EXPECT_EQ(IfuMakePlanes(six.data(), sixPlanes.data(), 1, 6), 6);
    EXPECT_EQ(sixPlanes[0], 0x0F);  // bit 5 of 0,9,18,27,36,45,54,63
    Bytes sixBack(8);
    IfuConvPlanes(sixPlanes.data(), sixBack.data(), 1, 6);
    EXPECT_EQ(sixBack, six);
}

TEST_F(IfuTest, Fields) {
    Bytes src{0xB4, 0x4B};
    Bytes out(2);
    // Fields count from the most significant end. 0xB4 holds 10 11 01 00 at four fields per byte,
    // so field 1 is 3; in 0x4B, 01 00 10 11, it is 0.
    ASSERT_EQ(IfuGetField(2, 4, 1, src.data(), out.data()), 0u);
    EXPECT_EQ(out, (Bytes{3, 0}));
    ASSERT_EQ(IfuGetField(2, 2, 0, src.data(), out.data()), 0u);
    EXPECT_EQ(out, (Bytes{0xB, 0x4}));
    Bytes target{0, 0};
    Bytes vals{1, 1};
    // With eight fields per byte, field 7 is the lowest bit, so both target bytes become 1.
    ASSERT_EQ(IfuPutField(2, 8, 7, vals.data(), target.data()), 0u);
    EXPECT_EQ(target, (Bytes{1, 1}));
    EXPECT_EQ(IfuPutField(2, 8, 8, vals.data(), target.data()), 0u);  // out of range: nothing
    EXPECT_EQ(target, (Bytes{1, 1}));
    EXPECT_EQ(IfuGetField(2, 3, 0, src.data(), out.data()), 0x07080006u);
}

TEST_F(IfuTest, InPlaceExpanders) {
    // The packed bytes stand at the front of a buffer sized for the result. Expanding from the
    // front would overwrite 0x34 before it was read. A last argument of 1 takes the low part of a
    // byte first.
    Bytes n{0x12, 0x34, 0, 0};
    IfuExpandNibbles(n.data(), 4, 0);
    EXPECT_EQ(n, (Bytes{1, 2, 3, 4}));
    n = {0x12, 0x34, 0, 0};
    IfuExpandNibbles(n.data(), 4, 1);
    EXPECT_EQ(n, (Bytes{2, 1, 4, 3}));
    Bytes p{0x1B, 0, 0, 0};
    IfuExpandPairs(p.data(), 4, 0);
    EXPECT_EQ(p, (Bytes{0, 1, 2, 3}));
    p = {0x1B, 0, 0, 0};
    IfuExpandPairs(p.data(), 4, 1);
    EXPECT_EQ(p, (Bytes{3, 2, 1, 0}));
    Bytes b(9, 0);
    b[0] = 0x81;
    b[1] = 0x80;
    IfuExpandBits(b.data(), 9);
    EXPECT_EQ(b, (Bytes{1, 0, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(IfuTest, SwapsFlipsAndWords) {
    Bytes s{1, 2, 3, 4, 5, 6, 7, 8};
    IfuSwapShorts(s.data(), 8);
    EXPECT_EQ(s, (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
    // Works on the result of the short swap above: 2 1 4 3 reversed is 3 4 1 2.
    IfuSwapLongs(s.data(), 8);
    EXPECT_EQ(s, (Bytes{3, 4, 1, 2, 7, 8, 5, 6}));
    Bytes f{0x01, 0xC4};
    IfuFlipBits(f.data(), 2);
    EXPECT_EQ(f, (Bytes{0x80, 0x23}));
    // IfuGetLong takes the most significant byte first, so 0x80 in third place is 0x8000.
    // IfuGetShort and IfuPutShort take the low byte first.
    EXPECT_EQ(IfuGetLong(0, 0, 0x80, 0), 32768u);
    EXPECT_EQ(IfuGetShort(0x34, 0x12), 0x1234);
    uint8_t a, b, c, d;
    IfuPutLong(0x01020304u, &a, &b, &c, &d);
    EXPECT_EQ((Bytes{a, b, c, d}), (Bytes{1, 2, 3, 4}));
    IfuPutShort(0xABCD, &a, &b);
    EXPECT_EQ((Bytes{a, b}), (Bytes{0xCD, 0xAB}));
}

TEST_F(IfuTest, QuadConversions) {
    Bytes quad{0, 10, 20, 30, 9, 40, 80, 120};
    Bytes rgb(6);
    IfuConvQuadToRGB(2, 8, quad.data(), rgb.data());
    EXPECT_EQ(rgb, (Bytes{30, 20, 10, 120, 80, 40}));
    // The second argument is the number of bits kept, taken from the top without rounding: 30 >> 4
    // is 1 and 120 >> 4 is 7. The first byte of a quad is dropped and the other three are
    // reversed.
    IfuConvQuadToRGB(2, 4, quad.data(), rgb.data());
    EXPECT_EQ(rgb, (Bytes{1, 1, 0, 7, 5, 2}));
    // The fill value 0xEE shows that the unused first byte of each quad is really set to 0.
    Bytes q(8, 0xEE);
    Bytes in{1, 2, 3, 4, 5, 6};
    IfuConvRGBToQuad(2, in.data(), q.data());
    EXPECT_EQ(q, (Bytes{0, 3, 2, 1, 0, 6, 5, 4}));
}

TEST_F(IfuTest, Ebcdic) {
    const uint8_t text[] = {'A', '1', '{', '(', '|', '-', 0};
    Bytes out(7, 0);
    IfuAsciiToEbcdic(text, 7, out.data());
    // The digit 1 is written as 0xB1, not as the usual EBCDIC 0xF1. The way back accepts both
    // codes, as the last check shows.
    EXPECT_EQ(out, (Bytes{0xC1, 0xB1, 0x8B, 0x4D, 0x4F, 0x60, 0x41}));
    Bytes unchanged{0x77};
    const uint8_t tilde = '~';
    IfuAsciiToEbcdic(&tilde, 1, unchanged.data());
    EXPECT_EQ(unchanged[0], 0x77);  // no code: left as it was
    const uint8_t codes[] = {0xF1, 0xB1, 0x3F, 0x7F};
    Bytes ascii(4);
    IfuEbcdicToAscii(codes, 4, ascii.data());
    EXPECT_EQ(ascii, (Bytes{'1', '1', 0, '"'}));
}

TEST_F(IfuTest, BaseName) {
    struct Case {
        // Everything up to the last backslash or colon goes, and then only the last extension:
        // NAME.X.Y keeps NAME.X. A dot in a directory name does not count, so FILE stays whole.
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\IMAGES\\PIC.GIF", "PIC"}, {"PIC", "PIC"}, {"D:NAME.X.Y", "NAME.X"}, {"A:\\DIR.EXT\\FILE", "FILE"},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        IfuBaseName(buf);
        EXPECT_STREQ(buf, c.out);
    }
    char longName[200];
    std::memset(longName, 'N', sizeof(longName) - 1);
    longName[sizeof(longName) - 1] = 0;
    IfuBaseName(longName);
    // The 199-character name is cut to 79 characters.
    EXPECT_EQ(std::strlen(longName), 79u);
}

}  // namespace
