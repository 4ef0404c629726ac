#include "app/DibCopy.h"

#include <cstring>
#include <utility>

#include "core/Messages.h"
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

void ShowNotEnoughMemory() {
    platform::MessageBox(messages::kNotEnoughMemory, "", platform::MB_OK | platform::MB_ICONERROR);
}

namespace {

// The record of a fresh copy of d, its pixels not yet copied: false when memory is short.
bool TryCopyHeader(const dib& d, dib& out) {
    out = dib{};
    newdib(out, DIBWidth(d), DIBHeight(d), DIBBitCount(d), d.pmi, TableCount(d));
    if (out.poi) return true;
    FreeDIB(out);
    return false;
}

// spare's pixel memory can hold d's pixels as a fresh copy lays them out: a block of its own
// (not shared with the header) with the same rows.
bool SamePixelLayout(const dib& spare, const dib& d) {
    if (!spare.poi || !spare.pmi || !d.poi || !d.pmi || spare.poih == spare.pmih) return false;
    return DIBWidth(spare) == DIBWidth(d) && DIBHeight(spare) == DIBHeight(d) &&
           DIBBitCount(spare) == DIBBitCount(d) && spare.bytew == d.bytew;
}

} // namespace

bool TryCopyDIB(const dib& d, dib& out) {
    out = dib{};
    if (!d.poi) return true;
    if (!TryCopyHeader(d, out)) return false;
    std::memcpy(out.poi, d.poi, PixelBytes(d));
    return true;
}

dib CopyDIB(const dib& d) {
    dib result{};
    if (!TryCopyDIB(d, result)) ShowNotEnoughMemory();
    return result;
}

void SpareDib::Keep(dib& d) {
    Release();
    d_ = d;
    d = dib{};
}

void SpareDib::Release() {
    FreeDIB(d_);
    d_ = dib{};
}

bool TryRefreshCopy(dib& copy, const dib& d, SpareDib* spare) {
    if (SameLayout(copy, d)) {
        std::memcpy(copy.poi, d.poi, PixelBytes(d));
        return true;
    }
    FreeDIB(copy);
    copy = dib{};
    if (spare && SamePixelLayout(spare->d_, d)) {
        // The record a fresh copy gets (header, table, library fields), with the spare's pixel
        // memory, whose pages are already there, in place of its own untouched block.
        const bool made = TryCopyHeader(d, copy);
        if (made) {
            std::swap(copy.poih, spare->d_.poih);
            std::swap(copy.poi, spare->d_.poi);
            std::memcpy(copy.poi, d.poi, PixelBytes(d));
        }
        spare->Release();
        return made;
    }
    if (spare) spare->Release();
    return TryCopyDIB(d, copy);
}

void RefreshCopy(dib& copy, const dib& d) {
    if (!TryRefreshCopy(copy, d)) ShowNotEnoughMemory();
}

} // namespace doc
