/*
 * Counts the images of a GIF stream, or composes one chosen image over what the earlier ones leave
 * on the screen. A Walker goes through the records in order: Start takes the header and the global
 * colour map, NextImage stops just behind an image's descriptor, and SkipImage or DrawImage must
 * then consume the image data before NextImage may be called again. Counting skips the pixels,
 * while composing draws each image up to the requested one and applies each earlier image's
 * disposal before the next is drawn. The Walker holds the descriptor and control data of the
 * current image, which the next one overwrites.
 */
#include "gifframes.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "cmnerrors.hpp"
#include "gifcodec.hpp"
#include "ifdrdbuf.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "gifframes";

constexpr size_t kHeaderSize = 13;
constexpr size_t kDescriptorSize = 9;
constexpr uint8_t kRecordImage = ',';
constexpr uint8_t kRecordExtension = '!';
constexpr uint8_t kRecordEnd = ';';
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint8_t kFlagMap = 0x80;
constexpr uint8_t kFlagInterlaced = 0x40;
// GIF's first codes are one bit wider than the minimum code size, so 11 is the most that still
// fits its 12-bit codes.
constexpr uint8_t kMaxMinCodeSize = 11;
// The screen is held whole, twice when a frame asks for what was under
// it: a bound on what a header of a few bytes can make us allocate.
constexpr uint64_t kMostScreenPixels = uint64_t(64) << 20;

// Compared with the raw 3-bit field. Values other than 2 and 3 change nothing after the frame, so
// 0 and 4 to 7 act like kLeave.
enum Disposal : uint8_t {
    kLeave = 1,
    kRestoreBackground = 2,
    kRestorePrevious = 3,
};

// The low three bits n stand for 2^(n+1) entries: 0 gives 2 and 7 gives 256, which is just what
// the 3 * 256 byte maps hold.
uint16_t MapEntries(uint8_t packed) { return static_cast<uint16_t>(1u << ((packed & 7) + 1)); }

CmnErr Skip(IfdReadAhead& in, size_t n) {
    uint8_t sink[256];
    while (n > 0) {
        const size_t k = n < sizeof(sink) ? n : sizeof(sink);
        if (CmnErr e = in.Bytes(sink, k)) return e;
        n -= k;
    }
    return CMN_OK;
}

// Each sub-block is a length byte and that many bytes; a length of 0 ends the chain and is
// consumed too.
CmnErr SkipSubBlocks(IfdReadAhead& in) {
    for (;;) {
        uint8_t count;
        if (CmnErr e = in.Byte(&count)) return e;
        if (count == 0) return CMN_OK;
        if (CmnErr e = Skip(in, count)) return e;
    }
}

// What the graphic control extension before an image says of it.
struct Control {
    uint8_t disposal = 0;
    bool transparent = false;
    uint8_t transparentIndex = 0;
};

// Called once the '!' is consumed, and leaves the stream at the next record. When several graphic
// controls precede an image, the last one of at least 4 bytes wins.
CmnErr ReadExtension(IfdReadAhead& in, Control* control) {
    uint8_t label;
    if (CmnErr e = in.Byte(&label)) return e;
    if (label != kGraphicControl) return SkipSubBlocks(in);
    uint8_t size;
    if (CmnErr e = in.Byte(&size)) return e;
    uint8_t block[255] = {};
    if (CmnErr e = in.Bytes(block, size)) return e;
    // The packed byte has the disposal in bits 2 to 4 and the transparency flag in bit 0: 0x09
    // gives disposal 2 with transparency on. A shorter block leaves the control as it was.
    if (size >= 4) {
        control->disposal = static_cast<uint8_t>((block[0] >> 2) & 7);
        control->transparent = (block[0] & 1) != 0;
        control->transparentIndex = block[3];
    }
    return SkipSubBlocks(in);
}

// The walk over a file's records, one image at a time.
class Walker {
public:
    CmnErr Start(IfiFile* file) {
        if (CmnErr e = in_.Start(file, 0)) return e;
        uint8_t h[kHeaderSize];
        if (CmnErr e = in_.Bytes(h, sizeof(h))) return e;
        width_ = IfuLe16(h + 6);
        height_ = IfuLe16(h + 8);
        background_ = h[11];
        if (h[10] & kFlagMap) {
            globalEntries_ = MapEntries(h[10]);
            if (CmnErr e = in_.Bytes(global_, size_t(3) * globalEntries_)) return e;
        }
        return CMN_OK;
    }

    // Reads up to the next image descriptor; false at the file's end.
    CmnErr NextImage(bool* found) {
        *found = false;
        // A control extension counts for the next image alone, so the previous image's is
        // forgotten here.
        control_ = Control{};
        for (;;) {
            uint8_t record;
            if (CmnErr e = in_.Byte(&record)) return e;
            if (record == kRecordEnd) return CMN_OK;
            if (record == kRecordExtension) {
                if (CmnErr e = ReadExtension(in_, &control_)) return e;
                continue;
            }
            if (record != kRecordImage) return CMN_RAISE(ERR_IFD_GIF_RECORD);
            break;
        }
        uint8_t d[kDescriptorSize];
        if (CmnErr e = in_.Bytes(d, sizeof(d))) return e;
        left_ = IfuLe16(d);
        top_ = IfuLe16(d + 2);
        imageWidth_ = IfuLe16(d + 4);
        imageHeight_ = IfuLe16(d + 6);
        interlaced_ = (d[8] & kFlagInterlaced) != 0;
        localEntries_ = (d[8] & kFlagMap) ? MapEntries(d[8]) : 0;
        if (localEntries_) {
            if (CmnErr e = in_.Bytes(local_, size_t(3) * localEntries_)) return e;
        }
        // With this byte read the stream stands at the first sub-block, where both SkipImage and
        // the decoder begin.
        if (CmnErr e = in_.Byte(&minCodeSize_)) return e;
        if (minCodeSize_ > kMaxMinCodeSize) return CMN_RAISE(ERR_IFD_GIF_DESCRIPTOR);
        *found = true;
        return CMN_OK;
    }

    // Skips the image data after a descriptor.
    CmnErr SkipImage() { return SkipSubBlocks(in_); }

    // Decodes the image onto the screen, its transparent pixels left as
    // they are and what falls outside the screen dropped.
    CmnErr DrawImage(GifLzwDecoder& decoder, uint8_t* screen, bool dropRest) {
        const uint8_t* map = localEntries_ ? local_ : global_;
        const uint16_t entries = localEntries_ ? localEntries_ : globalEntries_;
        std::vector<uint8_t> row(imageWidth_);
        // The product of two 16-bit sizes fits: 65535 * 65535 is still below 2^32.
        decoder.Start(&in_, minCodeSize_, static_cast<uint32_t>(imageWidth_) * imageHeight_);
        for (uint32_t n = 0; n < imageHeight_; ++n) {
            switch (decoder.Decode(row.data(), imageWidth_)) {
                case GifLzwDecoder::Status::Ok: break;
                case GifLzwDecoder::Status::Io: return decoder.IoError();
                case GifLzwDecoder::Status::Corrupt: return CMN_RAISE(ERR_IFD_GIF_DECOMPRESS);
            }
            const uint32_t y = uint32_t(top_) + RowOf(n);
            // The row is already decoded, so dropping it here keeps the decoder in step for the
            // rows that follow.
            if (y >= height_) continue;
            uint8_t* line = screen + size_t(y) * width_ * 3;
            for (uint32_t x = 0; x < imageWidth_ && uint32_t(left_) + x < width_; ++x) {
                const uint8_t v = row[x];
                if (control_.transparent && v == control_.transparentIndex) continue;
                // An index beyond the map shows black, as browsers show it.
                uint8_t* px = line + (size_t(left_) + x) * 3;
                if (v < entries) std::memcpy(px, map + 3 * size_t(v), 3);
                else std::memset(px, 0, 3);
            }
        }
        // The requested image is the last thing read, so its remaining data can stay. Before a
        // further NextImage the sub-blocks must be consumed, or image data would be taken for
        // records.
        if (!dropRest) return CMN_OK;
        if (decoder.SkipRest() != GifLzwDecoder::Status::Ok) return decoder.IoError();
        return CMN_OK;
    }

    // The background colour: the global map's entry, black without one.
    void Background(uint8_t rgb[3]) const {
        if (background_ < globalEntries_) std::memcpy(rgb, global_ + 3 * size_t(background_), 3);
        else std::memset(rgb, 0, 3);
    }

    void FillRectangle(uint8_t* screen, const uint8_t rgb[3]) const {
        for (uint32_t y = top_; y < uint32_t(top_) + imageHeight_ && y < height_; ++y)
            for (uint32_t x = left_; x < uint32_t(left_) + imageWidth_ && x < width_; ++x)
                std::memcpy(screen + (size_t(y) * width_ + x) * 3, rgb, 3);
    }

    uint16_t Width() const { return width_; }
    uint16_t Height() const { return height_; }
    uint8_t Disposal() const { return control_.disposal; }

private:
    // The image row of the n-th row stored: an interlaced image stores
    // every 8th row from 0, every 8th from 4, every 4th from 2, then the rest.
    uint32_t RowOf(uint32_t n) const {
        // Takes the rows of each pass off n until n falls inside one. For a height of 10 the
        // passes have 2, 1, 2 and 5 rows; n = 3 becomes 1, then 0 in the third pass, which gives
        // row 2.
        if (!interlaced_) return n;
        static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int p = 0; p < 4; ++p) {
            // An image too low for a pass has no rows in it; the test also keeps the unsigned
            // subtraction from wrapping.
            const uint32_t rows = kStart[p] < imageHeight_ ? (imageHeight_ - kStart[p] + kStep[p] - 1) / kStep[p] : 0;
            if (n < rows) return kStart[p] + n * kStep[p];
            n -= rows;
        }
        return imageHeight_;
    }

    IfdReadAhead in_;
    uint16_t width_ = 0, height_ = 0;
    uint8_t background_ = 0;
    uint8_t global_[3 * 256] = {};
    uint16_t globalEntries_ = 0;
    uint8_t local_[3 * 256] = {};
    uint16_t localEntries_ = 0;
    Control control_;
    uint16_t left_ = 0, top_ = 0, imageWidth_ = 0, imageHeight_ = 0;
    bool interlaced_ = false;
    uint8_t minCodeSize_ = 0;
};

}  // namespace

bool GifCountImages(IfiFile* file, uint32_t* count) {
    *count = 0;
    Walker walk;
    if (walk.Start(file) != CMN_OK) return false;
    for (;;) {
        bool found = false;
        // A file that breaks off after its first image still counts with the images found so far;
        // an image counts once its descriptor is read, even if its data is cut short.
        if (walk.NextImage(&found) != CMN_OK) return *count > 0;
        if (!found) return true;
        ++*count;
        if (walk.SkipImage() != CMN_OK) return true;
    }
}

CmnErr GifComposePage(IfiFile* file, uint32_t page, uint64_t memoryLimit, GifScreen* screen) {
    Walker walk;
    if (CmnErr e = walk.Start(file)) return e;
    screen->width = walk.Width();
    screen->height = walk.Height();
    const uint64_t pixels = uint64_t(screen->width) * screen->height;
    if (pixels == 0) return CMN_RAISE(ERR_IFD_GIF_DESCRIPTOR);
    if (pixels > kMostScreenPixels) return CMN_RAISE(ERR_IFD_UNSUPPORTED, "GIF");
    // At most 192 MiB after the bound above, so the size fits a 32-bit size_t as well.
    const size_t bytes = static_cast<size_t>(pixels) * 3;
    // The screen, and a copy of it for a frame that restores what was under it.
    if (2 * uint64_t(bytes) > memoryLimit) {
        const auto mib = [](uint64_t n) { return std::to_string((n + (1u << 20) - 1) >> 20) + " MiB"; };
        return CMN_RAISE(ERR_IFD_MEMORY_LIMIT, "GIF", mib(2 * uint64_t(bytes)), mib(memoryLimit));
    }
    IfdBuffer saved;  // the screen before a frame that restores it
    if (!screen->rgb.Allocate(bytes)) return CMN_RAISE(ERR_NO_MEMORY);
    uint8_t background[3];
    walk.Background(background);
    for (size_t i = 0; i < bytes; i += 3) std::memcpy(screen->rgb.data() + i, background, 3);
    GifLzwDecoder decoder;
    if (!decoder.Allocate()) return CMN_RAISE(ERR_NO_MEMORY);
    for (uint32_t image = 0;; ++image) {
        bool found = false;
        if (CmnErr e = walk.NextImage(&found)) return e;
        if (!found) return CMN_RAISE(ERR_IFD_NO_PAGE, page + 1u, image);
        // The requested image is shown as drawn: its own disposal would only matter to a following
        // frame.
        if (image == page) return walk.DrawImage(decoder, screen->rgb.data(), false);
        const uint8_t disposal = walk.Disposal();
        if (disposal == kRestorePrevious) {
            // Allocated at the first frame that needs it and reused by later ones. The copy must
            // be taken before DrawImage changes the screen.
            if (!saved.data() && !saved.Allocate(bytes)) return CMN_RAISE(ERR_NO_MEMORY);
            std::memcpy(saved.data(), screen->rgb.data(), bytes);
        }
        if (CmnErr e = walk.DrawImage(decoder, screen->rgb.data(), true)) return e;
        // What the frame leaves for the next one.
        if (disposal == kRestoreBackground) walk.FillRectangle(screen->rgb.data(), background);
        else if (disposal == kRestorePrevious) std::memcpy(screen->rgb.data(), saved.data(), bytes);
    }
}
