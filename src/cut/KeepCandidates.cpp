#include "cut/KeepCandidates.h"

#include <algorithm>
#include <cstring>

#include "platform/maskbits.h"

namespace cut {

gdi::RegionOwner LoopRegion(gdi::HDC dc, const std::vector<PathPoint>& loop) {
    if (loop.empty()) return nullptr;
    gdi::BeginPath(dc);
    gdi::MoveTo(dc, loop.front().x, loop.front().y);
    for (std::size_t i = 1; i < loop.size(); ++i) gdi::LineTo(dc, loop[i].x, loop[i].y);
    gdi::CloseFigure(dc);
    gdi::EndPath(dc);
    return gdi::RegionOwner(gdi::PathToRegion(dc));
}

FittedSize FitPreview(std::int32_t boxW, std::int32_t boxH, std::int32_t picW, std::int32_t picH) {
    if (picW <= 0 || picH <= 0 || boxW <= 0 || boxH <= 0) return {0, 0};
    // 64-bit products: the same truncated quotients wherever 32 bits would not overflow.
    std::int64_t w = boxW;
    std::int64_t h = w * picH / picW;
    if (h > boxH) {
        h = boxH;
        w = h * picW / picH;
    }
    return {std::int32_t(w), std::int32_t(h)};
}

namespace {

// The largest side a bitmap may have: the full-size candidates could not be made beyond it.
constexpr std::int32_t kMaxBitmapSide = 65535;

// Sets the bits [a, b) of a 1-bit row to 1, leftmost pixel in the most significant bit.
void SetBits(std::uint8_t* row, std::int64_t a, std::int64_t b) {
    if (a >= b) return;
    const std::int64_t fa = a >> 3, fb = (b - 1) >> 3;
    const std::uint8_t ma = std::uint8_t(0xffu >> (a & 7));
    const std::uint8_t mb = std::uint8_t(0xffu << (7 - ((b - 1) & 7)));
    if (fa == fb) {
        row[fa] |= std::uint8_t(ma & mb);
        return;
    }
    row[fa] |= ma;
    std::memset(row + fa + 1, 0xff, std::size_t(fb - fa - 1));
    row[fb] |= mb;
}

} // namespace

bool LoopCandidates::Prepare(const dib& picture, const dib& mask,
                             const std::vector<PathPoint>& loop) {
    picture_ = mask_ = nullptr;
    bands_.clear();
    region_.reset();
    const std::int32_t w = DIBWidth(picture), h = DIBHeight(picture);
    if (w < 0 || h < 0 || w > kMaxBitmapSide || h > kMaxBitmapSide) return false;
    gdi::DCOwner dc(gdi::CreateCompatibleDC(nullptr));
    if (!dc) return false;
    region_ = LoopRegion(dc.get(), loop);
    if (!region_) return false;
    bands_ = gdi::GetRegionBands(region_.get());
    picture_ = &picture;
    mask_ = &mask;
    return true;
}

FittedSize LoopCandidates::PreviewSize(std::int32_t boxW, std::int32_t boxH) const {
    if (!picture_) return {0, 0};
    return FitPreview(boxW, boxH, DIBWidth(*picture_), DIBHeight(*picture_));
}

void LoopCandidates::DrawPreview(gdi::HDC dc, std::int32_t boxW, std::int32_t boxH,
                                 Side side) const {
    if (!picture_ || !dc) return;
    const dib& pic = *picture_;
    const dib& mask = *mask_;
    const std::int32_t pw = DIBWidth(pic), ph = DIBHeight(pic);
    const FittedSize f = PreviewSize(boxW, boxH);
    gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);
    if (f.w <= 0 || f.h <= 0) return;

    // The candidate's mask sampled at the preview's size, as stretching the full-size one would
    // sample it: pixel (i, j) takes picture pixel (pw * i div w, ph * j div h).
    gdi::TBitmap sampled(1);
    if (!sampled.SetSize(f.w, f.h)) return;
    std::uint8_t* const out = gdi::Bits(sampled.Handle());
    const std::int64_t outStride = gdi::Stride(sampled.Handle());
    std::vector<std::int32_t> cols(std::size_t(f.w));
    for (std::int32_t i = 0; i < f.w; ++i)
        cols[std::size_t(i)] = std::int32_t(std::int64_t(pw) * i / f.w);
    // A mask without pixels, or pixels beyond its extent, leave a candidate transparent.
    const bool maskPixels = mask.poi && mask.pmi && DIBBitCount(mask) == 1;
    const std::int32_t mw = maskPixels ? DIBWidth(mask) : 0;
    const std::int32_t mh = maskPixels ? DIBHeight(mask) : 0;
    const auto* maskBits = static_cast<const std::uint8_t*>(mask.poi);
    const std::int64_t maskStride = maskbits::RowStride(mw, 1);
    for (std::int32_t j = 0; j < f.h; ++j) {
        const std::int32_t y = std::int32_t(std::int64_t(ph) * j / f.h);
        const std::uint8_t* mrow =
            y < mh ? maskBits + std::int64_t(mh - 1 - y) * maskStride : nullptr; // bottom-up rows
        gdi::RegionBand band{};
        const bool inBand = gdi::GetRegionBandAt(region_.get(), y, band);
        const std::int32_t* xs = inBand ? band.x : nullptr;
        const std::size_t n = inBand ? band.n : 0;
        std::size_t k = 0;
        std::uint8_t* orow = out + j * outStride;
        std::memset(orow, 0, std::size_t(outStride));
        for (std::int32_t i = 0; i < f.w; ++i) {
            const std::int32_t x = cols[std::size_t(i)];
            while (k < n && xs[k + 1] <= x) k += 2;
            const bool inside = k < n && xs[k] <= x;
            const bool maskBit = !mrow || x >= mw || maskbits::GetBit(mrow, x);
            if (CandidateBit(side, inside, maskBit)) maskbits::SetBit(orow, i);
        }
    }

    // Picture XOR, mask AND, picture XOR: the picture where the candidate is opaque, else what
    // the box showed. A picture without pixels is all zero bytes, which XOR leaves alone.
    const bool picPixels = pic.poi && pic.pmi;
    auto xorPicture = [&] {
        if (picPixels)
            gdi::StretchDIBits(dc, 0, 0, f.w, f.h, 0, 0, pw, ph, pic.poi, pic.pmi,
                               gdi::DIB_RGB_COLORS, gdi::SRCINVERT);
    };
    xorPicture();
    gdi::BitBlt(dc, 0, 0, f.w, f.h, sampled.Canvas(), 0, 0, gdi::SRCAND);
    xorPicture();
}

bool LoopCandidates::Keep(Side side, dib& mask) const {
    if (!picture_ || !mask.poi || !mask.pmi) return false;
    const std::int32_t w = DIBWidth(*picture_), h = DIBHeight(*picture_);
    const BITMAPINFOHEADER& hdr = mask.pmi->bmiHeader;
    if (DIBWidth(mask) != w || DIBHeight(mask) != h) return false;
    if (h == 0) return true; // no rows to write
    if (hdr.biBitCount != 1 || hdr.biCompression != BI_RGB || w <= 0 || h < 0) return false;
    mask.pmi->bmiColors[0] = RGBQUAD{0, 0, 0, 0};
    (&mask.pmi->bmiColors[0])[1] = RGBQUAD{255, 255, 255, 0};

    const std::int64_t stride = maskbits::RowStride(w, 1);
    auto* bits = static_cast<std::uint8_t*>(mask.poi);
    std::size_t b = 0;
    for (std::int32_t y = 0; y < h; ++y) {
        std::uint8_t* row = bits + std::int64_t(h - 1 - y) * stride; // bottom-up rows
        while (b < bands_.size() && bands_[b].y1 <= y) ++b;
        const bool inBand = b < bands_.size() && bands_[b].y0 <= y;
        const std::int32_t* xs = inBand ? bands_[b].x : nullptr;
        const std::size_t n = inBand ? bands_[b].n : 0;
        // The spans of the region within [0, w) for the left side, the gaps between them for
        // the right side, become transparent; everything else keeps its bit.
        std::int64_t from = 0; // right side: start of the current gap
        for (std::size_t k = 0; k < n; k += 2) {
            const std::int64_t a = std::clamp<std::int64_t>(xs[k], 0, w);
            const std::int64_t e = std::clamp<std::int64_t>(xs[k + 1], 0, w);
            if (side == Side::Left) {
                SetBits(row, a, e);
            } else {
                SetBits(row, from, a);
                from = std::max(from, e);
            }
        }
        if (side == Side::Right) SetBits(row, from, w);
    }
    return true;
}

} // namespace cut
