#include "doc/DibCopy.h"

#include <cstring>

#include "core/Messages.h"
#include "platform/sink.h"
#include "imaging/pixmora3.h"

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

} // namespace doc
