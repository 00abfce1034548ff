// Peer interop harness: decode files through our library and through peer
// tools (netpbm, ImageMagick, GraphicsMagick, libtiff, giflib) and compare
// every pixel. Images are compared in display orientation as 8-bit RGB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iff.hpp"

namespace interop {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, top row first

    uint8_t* at(uint32_t x, uint32_t y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// What our library said about a file, besides its pixels.
struct Decoded {
    CmnErr error = 0;       // first error, reported flag cleared; 0 on success
    int16_t foundType = 0;
    uint32_t width = 0, height = 0;
    uint16_t aspectX = 0, aspectY = 0;
    int16_t hasCmap = 0, grey = 0;
    uint16_t cmapSize = 0, bits = 0;
    int16_t orientation = 0, mirrored = 0;
    uint16_t passes = 1;
    Image image;            // in display orientation, 8-bit RGB
    std::vector<std::vector<uint8_t>> stored;  // raw scan lines as the driver gave them, stored order
};

// Decodes a file with our library (fileType 1 probes). Colour maps and
// samples are scaled to 8 bits (values of more than 8 bits keep their high
// byte), grey is spread to RGB and the stored orientation is undone.
Decoded Decode(const std::string& path, int16_t fileType = IFF_TYPE_PROBE);
// The same for image `page` (from 0) of a file that holds several.
Decoded DecodePage(const std::string& path, uint32_t page, int16_t fileType = IFF_TYPE_PROBE);

// How to write an image through our library.
struct WriteOptions {
    enum class Colour { Rgb, Indexed, Grey } colour = Colour::Rgb;
    uint16_t bits = 8;          // precision of map values or samples handed to the driver
    int16_t compression = 0;    // first word of the compression description
    int16_t compression2 = 1;   // second word (the converter passes 1)
    uint16_t aspectX = 1, aspectY = 1;
    uint16_t cmapSize = 0;      // Indexed: entries to write (0: just the colours used)
};

// Writes img through the driver of fileType; returns the first error.
// Indexed builds a map of the image's colours (at most 256, else an error);
// Grey takes the red channel of each pixel.
CmnErr Encode(const Image& img, const std::string& path, int16_t fileType, const WriteOptions& options);

// Reads a PNM/PAM file (P1 to P7, maxval up to 65535: 16-bit keeps the high byte).
std::optional<Image> ReadPnm(const std::string& path);
bool WritePpm(const Image& img, const std::string& path);

// Runs a peer command through the shell; %i and %o in the template are the
// quoted input and output paths. Returns the exit status.
int RunPeer(const std::string& commandTemplate, const std::string& in, const std::string& out);

// Decodes a file with a peer command whose template writes a PNM/PAM to %o.
std::optional<Image> PeerDecode(const std::string& commandTemplate, const std::string& in, const std::string& tmpPnm);

// Empty when equal; else a description of the first difference.
std::string Compare(const Image& expected, const Image& actual);

// A peer decoder: the program it needs and a command template that decodes
// %i into a PNM/PAM at %o.
struct Peer {
    std::string tool;
    std::string decode;
};

// Decodes `file` with our library and with each peer and compares every
// pixel; with `expected` our decode must also equal it. Empty when all agree,
// else what differed. Temporary files go into `tmpDir`.
std::string OursMatchesPeers(const std::string& file, int16_t fileType, const std::vector<Peer>& peers,
                             const std::string& tmpDir, const Image* expected = nullptr);

// Has each peer decode `file` (one of ours) and compares it with `expected`.
std::string PeersSee(const std::string& file, const Image& expected, const std::vector<Peer>& peers,
                     const std::string& tmpDir);

// Deterministic test pictures.
Image Gradient(uint32_t width, uint32_t height);          // smooth RGB
Image Noise(uint32_t width, uint32_t height, uint32_t seed, int levels = 256);  // noisy RGB, `levels` values per channel
Image Palette(uint32_t width, uint32_t height, int colours);  // at most `colours` distinct colours
Image GreyRamp(uint32_t width, uint32_t height, int levels);  // grey, `levels` distinct levels
// Noise over at most `colours` (up to 256) distinct colours: hard for LZW.
Image PaletteNoise(uint32_t width, uint32_t height, uint32_t seed, int colours);

}  // namespace interop
