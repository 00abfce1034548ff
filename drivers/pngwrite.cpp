// The PNG encoder: chunks written here, bands deflated by zlib on the
// ordered work queue's threads.
#include "pngwrite.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "cmnerrors.hpp"
#include "cmnowned.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* CMN_TAG = "pngwrite";

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kWindow = size_t(32) << 10;  // deflate's window: what a band is primed with
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kDefaultThreads = 8;
constexpr size_t kBandsAThread = 2;           // bands in flight a worker, besides one more
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;

// PNG's filter types.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4, kFilters = 5 };

// From the processors this process may run on (taskset narrows them): on
// one, workers would only take turns with the caller.
std::atomic<unsigned> encodeThreads{std::min(kDefaultThreads, WorkUsableProcessors() > 1 ? WorkUsableProcessors() : 0u)};

void PutBig32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A band: the bytes it is primed with, then its own filtered rows.
struct BandJob {
    std::vector<uint8_t> input;
    size_t primed = 0;
    bool last = false;
    int strategy = Z_DEFAULT_STRATEGY;
    std::vector<uint8_t> output;
    uint32_t adler = 1;
    size_t length = 0;  // the band's own bytes
};

// The work of a thread: no raising here (see workqueue.hpp), a plain error
// value back.
uint32_t DeflateBand(BandJob& j) {
    z_stream z{};
    if (deflateInit2(&z, PNG_LEVEL, Z_DEFLATED, -kWindowBits, kMemLevel, j.strategy) != Z_OK) return ERR_NO_MEMORY;
    uint32_t failed = 0;
    if (j.primed && deflateSetDictionary(&z, j.input.data(), static_cast<uInt>(j.primed)) != Z_OK) failed = ERR_ARGUMENT;
    j.length = j.input.size() - j.primed;
    const uint8_t* own = j.input.data() + j.primed;
    try {
        j.output.resize(deflateBound(&z, j.length) + 16);
    } catch (const std::bad_alloc&) {
        failed = ERR_NO_MEMORY;
    }
    z.next_in = const_cast<Bytef*>(own);
    z.avail_in = static_cast<uInt>(j.length);
    size_t written = 0;
    const int flush = j.last ? Z_FINISH : Z_SYNC_FLUSH;
    while (!failed) {
        z.next_out = j.output.data() + written;
        z.avail_out = static_cast<uInt>(j.output.size() - written);
        const int rc = deflate(&z, flush);
        written = j.output.size() - z.avail_out;
        if (rc == Z_STREAM_END || (rc == Z_OK && !j.last && z.avail_in == 0 && z.avail_out > 0)) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failed = ERR_ARGUMENT;
            break;
        }
        try {
            j.output.resize(j.output.size() * 2);  // the bound was short: never with zlib's own bound
        } catch (const std::bad_alloc&) {
            failed = ERR_NO_MEMORY;
        }
    }
    deflateEnd(&z);
    j.output.resize(written);
    j.adler = static_cast<uint32_t>(adler32(1, own, static_cast<uInt>(j.length)));
    return failed;
}

// The predictor of Paeth's filter.
inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

class PngEncoder {
public:
    ~PngEncoder() { queue_.reset(); }

    CmnErr Start(IfiFile* file, uint32_t width, uint32_t height, PngColour colour, uint8_t depth) {
        file_ = file;
        height_ = height;
        const uint32_t channels = colour == PngColour::Rgba        ? 4
                                  : colour == PngColour::Rgb       ? 3
                                  : colour == PngColour::GreyAlpha ? 2
                                                                   : 1;
        rowBytes_ = (size_t(width) * channels * depth + 7) / 8;
        // Palette rows and rows of fewer than 8 bits a pixel go unfiltered,
        // as PNG's own advice has it; grey and RGB take the adaptive choice.
        filtered_ = colour != PngColour::Palette && depth == 8;
        pixelBytes_ = channels;
        strategy_ = filtered_ ? Z_FILTERED : Z_DEFAULT_STRATEGY;
        bandRows_ = std::max<size_t>(1, PNG_BAND_BYTES / (rowBytes_ + 1));
        try {
            previous_.assign(rowBytes_, 0);
            for (auto& t : trial_) t.assign(rowBytes_ + 1, 0);
            tail_.reserve(kWindow);
        } catch (const std::bad_alloc&) {
            return CMN_RAISE(ERR_NO_MEMORY);
        }
        uint8_t header[13];
        PutBig32(header, width);
        PutBig32(header + 4, height);
        header[8] = depth;
        header[9] = static_cast<uint8_t>(colour);
        header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
        if (CmnErr e = IfiWriteBytes(kSignature, sizeof(kSignature), file_)) return e;
        if (CmnErr e = Chunk("IHDR", header, sizeof(header))) return e;
        StartWorkers();
        return CMN_OK;
    }

    CmnErr Palette(const uint8_t* rgb, uint16_t entries) { return Chunk("PLTE", rgb, size_t(entries) * 3); }
    CmnErr Transparency(const uint8_t* alpha, uint16_t entries) { return Chunk("tRNS", alpha, entries); }

    CmnErr PixelAspect(uint32_t perUnitX, uint32_t perUnitY) {
        if (rowsDone_) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
        uint8_t physical[9];
        PutBig32(physical, perUnitX);
        PutBig32(physical + 4, perUnitY);
        physical[8] = 0;  // no unit: the ratio alone
        return Chunk("pHYs", physical, sizeof(physical));
    }

    CmnErr Row(const uint8_t* row) {
        if (failed_) return failed_;
        if (rowsDone_ >= height_) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
        if (!band_) {
            if (CmnErr e = OpenBand()) return Fail(e);
        }
        const uint8_t* chosen = Filtered(row);
        try {
            band_->input.insert(band_->input.end(), chosen, chosen + rowBytes_ + 1);
        } catch (const std::bad_alloc&) {
            return Fail(CMN_RAISE(ERR_NO_MEMORY));
        }
        std::memcpy(previous_.data(), row, rowBytes_);
        ++rowsDone_;
        ++bandRowsDone_;
        if (rowsDone_ == height_) return Fail(Finish());
        if (bandRowsDone_ == bandRows_) return Fail(CloseBand(false));
        return CMN_OK;
    }

private:
    CmnErr Fail(CmnErr e) {
        if (e && !failed_) failed_ = e;
        return e;
    }

    void StartWorkers() {
        const unsigned n = std::min(encodeThreads.load(), kMaxThreads);
        if (n == 0) return;
        try {
            queue_ = std::make_unique<WorkQueue<BandJob>>(kBandsAThread * n + 1, WorkHelp::Caller, IFI_CANCELLED,
                                                          [](BandJob& j, size_t) { return DeflateBand(j); });
        } catch (const std::bad_alloc&) {
            return;  // the bands are deflated in line
        }
        if (queue_->Start(n) == 0) queue_.reset();
    }

    // The next band, primed with the last window of what went before.
    CmnErr OpenBand() {
        if (queue_) {
            if (queue_->Full())
                if (CmnErr e = WriteOldest(true)) return e;
            band_ = &queue_->Slot();
        } else {
            band_ = &inLine_;
        }
        try {
            band_->input.reserve(tail_.size() + bandRows_ * (rowBytes_ + 1));
            band_->input.assign(tail_.begin(), tail_.end());
        } catch (const std::bad_alloc&) {
            return CMN_RAISE(ERR_NO_MEMORY);
        }
        band_->primed = tail_.size();
        band_->strategy = strategy_;
        bandRowsDone_ = 0;
        return CMN_OK;
    }

    CmnErr CloseBand(bool last) {
        BandJob* j = band_;
        band_ = nullptr;
        j->last = last;
        // The window the next band is primed with: the last kWindow bytes
        // of the data so far.
        const size_t have = j->input.size();
        const size_t keep = std::min(kWindow, have);
        tail_.assign(j->input.end() - std::ptrdiff_t(keep), j->input.end());
        if (!queue_) {
            if (uint32_t e = DeflateBand(*j)) return CMN_RAISE(e);
            return WriteBand(*j);
        }
        queue_->Submit();
        for (bool wrote = true; wrote;)
            if (CmnErr e = WriteOldest(false, &wrote)) return e;
        return CMN_OK;
    }

    CmnErr Finish() {
        if (CmnErr e = CloseBand(true)) return e;
        if (queue_)
            while (!queue_->Empty())
                if (CmnErr e = WriteOldest(true)) return e;
        return Chunk("IEND", nullptr, 0);
    }

    CmnErr WriteOldest(bool wait, bool* wrote = nullptr) {
        if (wrote) *wrote = false;
        BandJob* j = nullptr;
        if (uint32_t e = queue_->Take(&j, wait)) return CMN_RAISE(e);
        if (!j) return CMN_OK;
        CmnErr e = WriteBand(*j);
        queue_->Release();
        if (wrote) *wrote = true;
        return e;
    }

    // A band's segment as one IDAT chunk: the zlib header before the
    // first, the Adler-32 of the whole after the last.
    CmnErr WriteBand(BandJob& j) {
        adler_ = firstBand_ ? j.adler : static_cast<uint32_t>(adler32_combine(adler_, j.adler, z_off_t(j.length)));
        const size_t head = firstBand_ ? 2 : 0, trail = j.last ? 4 : 0;
        try {
            j.output.insert(j.output.begin(), head, 0);
            j.output.resize(j.output.size() + trail);
        } catch (const std::bad_alloc&) {
            return CMN_RAISE(ERR_NO_MEMORY);
        }
        if (firstBand_) {
            // Deflate, a 32 KB window, the default level's code, and the
            // check bits that make the pair a multiple of 31.
            j.output[0] = 0x78;
            j.output[1] = 0x9C;
        }
        if (j.last) PutBig32(j.output.data() + j.output.size() - 4, adler_);
        firstBand_ = false;
        return Chunk("IDAT", j.output.data(), j.output.size());
    }

    CmnErr Chunk(const char* type, const uint8_t* data, size_t length) {
        if (length > 0x7FFFFFFFu) return CMN_RAISE(ERR_IFD_TOO_LARGE, "PNG", "a chunk passes 2 GiB");
        uint8_t head[8];
        PutBig32(head, static_cast<uint32_t>(length));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (length) crc = crc32(crc, data, static_cast<uInt>(length));
        uint8_t tail[4];
        PutBig32(tail, static_cast<uint32_t>(crc));
        if (CmnErr e = IfiWriteBytes(head, sizeof(head), file_)) return e;
        if (length)
            if (CmnErr e = IfiWriteBytes(data, length, file_)) return e;
        return IfiWriteBytes(tail, sizeof(tail), file_);
    }

    // The row with its filter byte in front: of the five filters, the one
    // whose bytes, taken as signed, add up to the least in size (the usual
    // estimate of what deflates best).
    const uint8_t* Filtered(const uint8_t* row) {
        const uint8_t* up = previous_.data();
        const size_t n = rowBytes_, bpp = pixelBytes_;
        if (!filtered_) {
            trial_[kNone][0] = kNone;
            std::memcpy(&trial_[kNone][1], row, n);
            return trial_[kNone].data();
        }
        for (int f = 0; f < kFilters; ++f) trial_[f][0] = uint8_t(f);
        uint8_t* none = &trial_[kNone][1];
        uint8_t* sub = &trial_[kSub][1];
        uint8_t* upf = &trial_[kUp][1];
        uint8_t* avg = &trial_[kAverage][1];
        uint8_t* paeth = &trial_[kPaeth][1];
        std::memcpy(none, row, n);
        for (size_t i = 0; i < bpp && i < n; ++i) {
            sub[i] = row[i];
            upf[i] = uint8_t(row[i] - up[i]);
            avg[i] = uint8_t(row[i] - (up[i] >> 1));
            paeth[i] = uint8_t(row[i] - up[i]);
        }
        for (size_t i = bpp; i < n; ++i) {
            sub[i] = uint8_t(row[i] - row[i - bpp]);
            upf[i] = uint8_t(row[i] - up[i]);
            avg[i] = uint8_t(row[i] - ((unsigned(row[i - bpp]) + up[i]) >> 1));
            paeth[i] = uint8_t(row[i] - Paeth(row[i - bpp], up[i], up[i - bpp]));
        }
        int best = kNone;
        uint64_t bestSum = UINT64_MAX;
        for (int f = 0; f < kFilters; ++f) {
            uint64_t sum = 0;
            const uint8_t* p = &trial_[f][1];
            for (size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
            if (sum < bestSum) {
                bestSum = sum;
                best = f;
            }
        }
        return trial_[best].data();
    }

    IfiFile* file_ = nullptr;
    uint32_t height_ = 0;
    size_t rowBytes_ = 0, pixelBytes_ = 1, bandRows_ = 1;
    bool filtered_ = false;
    int strategy_ = Z_DEFAULT_STRATEGY;
    std::vector<uint8_t> previous_;  // the last raw row (zeros above the first)
    std::vector<uint8_t> trial_[kFilters];
    std::vector<uint8_t> tail_;      // the last window of filtered data
    uint32_t rowsDone_ = 0;
    size_t bandRowsDone_ = 0;
    BandJob* band_ = nullptr;        // the band being filled
    BandJob inLine_;                 // the band, without workers
    uint32_t adler_ = 1;
    bool firstBand_ = true;
    CmnErr failed_ = CMN_OK;
    std::unique_ptr<WorkQueue<BandJob>> queue_;  // last: its workers stop first
};

void PngEncoderEnd::operator()(PngEncoder* encoder) const { std::unique_ptr<PngEncoder> end(encoder); }

void PngSetEncodeThreads(unsigned count) { encodeThreads.store(std::min(count, kMaxThreads)); }
unsigned PngEncodeThreads() { return encodeThreads.load(); }

CmnErr PngEncoderStart(PngEncoderHandle& made, IfiFile* file, uint32_t width, uint32_t height, PngColour colour,
                       uint8_t depth) {
    made.reset();
    std::unique_ptr<PngEncoder> e = CmnMakeOwned<PngEncoder>();
    if (!e) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr r = e->Start(file, width, height, colour, depth)) return r;
    made.reset(e.release());
    return CMN_OK;
}

CmnErr PngEncoderTransparency(PngEncoder* encoder, const uint8_t* alpha, uint16_t entries) {
    return encoder->Transparency(alpha, entries);
}

CmnErr PngEncoderPalette(PngEncoder* encoder, const uint8_t* rgb, uint16_t entries) {
    return encoder->Palette(rgb, entries);
}

CmnErr PngEncoderPixelAspect(PngEncoder* encoder, uint32_t perUnitX, uint32_t perUnitY) {
    return encoder->PixelAspect(perUnitX, perUnitY);
}

CmnErr PngEncoderRow(PngEncoder* encoder, const uint8_t* row) { return encoder->Row(row); }
