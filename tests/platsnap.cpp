// PlatSaveFrame: the framebuffer written through the suite's own image-file
// library as an 8-bit colour-mapped picture.
#include "platsnap.hpp"

#include <cstring>
#include <vector>

#include "iff.hpp"
#include "plat.hpp"

#define CMN_TAG "platsnap"

CmnErr PlatSaveFrame(const char* path, int16_t fileType) {
    PlatVideoConfig vc = PlatGetVideoConfig();
    const uint8_t* fb = PlatFramebuffer();
    if (!fb || vc.xpixels <= 0) return CMN_RAISE(0x00040001u);  // no graphics mode
    const uint16_t w = static_cast<uint16_t>(vc.xpixels), h = static_cast<uint16_t>(vc.ypixels);
    const uint16_t colours = static_cast<uint16_t>(vc.numcolors);
    // The colours as they show now, 8 bits per component.
    std::vector<uint8_t> cmap(static_cast<size_t>(colours) * 3);
    for (uint16_t i = 0; i < colours; ++i) {
        PlatRgb c = PlatShownColor(static_cast<uint8_t>(i));
        cmap[i * 3u] = c.r;
        cmap[i * 3u + 1] = c.g;
        cmap[i * 3u + 2] = c.b;
    }
    IffFileRef ref{path, nullptr};
    IffCB* cb = nullptr;
    int16_t found = 0;
    CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, fileType, 0, &found);
    if (e) {
        IffTerm(&cb);
        return e;
    }
    // The pixels of a 4:3 screen: aspect 4 x height : 3 x width.
    const uint16_t ax = static_cast<uint16_t>(4u * h), ay = static_cast<uint16_t>(3u * w);
    // The compression each format writes: PCX run-length, GIF LZW.
    const int16_t method = fileType == IFF_TYPE_PCX ? IFF_COMP_RLE : fileType == IFF_TYPE_GIF ? IFF_COMP_LZW : IFF_COMP_NONE;
    const int16_t compression[3] = {method, 0, 0};
    e = IffWtHd(cb, w, h, ax, ay, 1, 0, colours, 8, compression, 0, 0, nullptr);
    if (!e) e = IffWtCm(cb, cmap.data());
    for (uint32_t y = 0; !e && y < h; ++y) e = IffWtSc(cb, y, fb + static_cast<size_t>(y) * w);
    CmnErr t = IffTerm(&cb);
    return e ? e : t;
}
