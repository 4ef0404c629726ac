#include "app/DibCopy.h"

#include <cstring>

#include "platform/sink.h"

namespace doc {
namespace {

// The colour entries that newdib takes from the source: DIBColorCount where it is at most 256.
std::int32_t TableCount(const dib& d) {
    const std::int32_t n = DIBColorCount(d);
    return n > 0 && n <= 256 ? n : 0;
}

std::size_t PixelBytes(const dib& d) {
    return std::size_t(DIBHeight(d)) * std::size_t(d.bytew);
}

// copy was made by CopyDIB (or refreshed) and a fresh CopyDIB(d) would have the same header,
// colour table and library fields: the same width, height and depth give the same header, and
// the table is the only part taken from d.
bool SameLayout(const dib& copy, const dib& d) {
    if (!copy.poi || !copy.pmi || !d.poi || !d.pmi) return false;
    const BITMAPINFOHEADER& c = copy.pmi->bmiHeader;
    const BITMAPINFOHEADER& s = d.pmi->bmiHeader;
    if (c.biWidth != s.biWidth || c.biHeight != s.biHeight || c.biBitCount != s.biBitCount)
        return false;
    if (copy.bytew != d.bytew || c.biCompression != BI_RGB) return false;
    const std::int32_t n = TableCount(d);
    return n == 0 || std::memcmp(copy.pmi->bmiColors, d.pmi->bmiColors,
                                 std::size_t(n) * sizeof(RGBQUAD)) == 0;
}

} // namespace

dib CopyDIB(const dib& d) {
    dib result{};
    if (!d.poi) return result;
    newdib(result, DIBWidth(d), DIBHeight(d), DIBBitCount(d), d.pmi, TableCount(d));
    if (result.poi) {
        std::memcpy(result.poi, d.poi, PixelBytes(d));
    } else {
        FreeDIB(result);
        platform::MessageBox(kNotEnoughMemory, "", platform::MB_OK | platform::MB_ICONERROR);
    }
    return result;
}

void RefreshCopy(dib& copy, const dib& d) {
    if (SameLayout(copy, d)) {
        std::memcpy(copy.poi, d.poi, PixelBytes(d));
        return;
    }
    FreeDIB(copy);
    copy = CopyDIB(d);
}

} // namespace doc
