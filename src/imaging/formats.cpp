#include "imaging/formats.h"
#include "imaging/isolation.h"

#include <algorithm>
#include <vector>

namespace pixmora {
namespace {
std::vector<const FormatReader*>& Table() {
    static std::vector<const FormatReader*> table;
    return table;
}
} // namespace

RegisterReader::RegisterReader(const FormatReader& r) {
    auto& t = Table();
    t.push_back(&r);
    std::stable_sort(t.begin(), t.end(), [](const FormatReader* a, const FormatReader* b) {
        return a->order < b->order;
    });
}

const FormatReader* const* Readers(std::size_t* count) {
    // Availability is asked once, after static registration is over (a decoder library may need
    // its own initialisation first).
    static const std::vector<const FormatReader*> available = [] {
        std::vector<const FormatReader*> v;
        for (const FormatReader* r : Table())
            if (!r->available || r->available()) v.push_back(r);
        return v;
    }();
    *count = available.size();
    return available.data();
}

bool AllocDib(dib& d, std::int64_t width, std::int64_t height, int bpp, const BITMAPINFO* colors,
              int ncolors) {
    d = dib{};
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        width * height > kMaxPixels)
        return false;
    NotePictureSize(width, height, bpp);
    newdib(d, std::int32_t(width), std::int32_t(height), bpp, colors, ncolors);
    return d.poi != nullptr;
}

RGBQUAD* ColorTable(const dib& d) {
    if (!d.pmi) return nullptr;
    return reinterpret_cast<RGBQUAD*>(reinterpret_cast<std::uint8_t*>(d.pmi) +
                                      d.pmi->bmiHeader.biSize);
}

void SetColorTable(dib& d, const RGBQUAD* colors, int n) {
    RGBQUAD* t = ColorTable(d);
    const int bpp = DIBBitCount(d);
    if (!t || bpp > 8) return;
    const int entries = 1 << bpp;
    if (n > entries) n = entries;
    for (int i = 0; i < n; ++i) {
        t[i] = colors[i];
        d.pal.rgb0[i] = {colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0};
    }
}

void OrientPixel(int orientation, std::int64_t w, std::int64_t h, std::int64_t sx, std::int64_t sy,
                 std::int64_t* vx, std::int64_t* vy) {
    switch (orientation) {
    case 2:
        *vx = w - 1 - sx, *vy = sy;
        break;
    case 3:
        *vx = w - 1 - sx, *vy = h - 1 - sy;
        break;
    case 4:
        *vx = sx, *vy = h - 1 - sy;
        break;
    case 5:
        *vx = sy, *vy = sx;
        break;
    case 6:
        *vx = h - 1 - sy, *vy = sx;
        break;
    case 7:
        *vx = h - 1 - sy, *vy = w - 1 - sx;
        break;
    case 8:
        *vx = sy, *vy = w - 1 - sx;
        break;
    default:
        *vx = sx, *vy = sy;
        break;
    }
}

} // namespace pixmora
