#include "cut/KeepCandidates.h"

#include "view/StretchDrawDIB.h"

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

namespace {

std::unique_ptr<gdi::TBitmap> NewBitmap(int bpp, std::int32_t w, std::int32_t h) {
    auto bmp = std::make_unique<gdi::TBitmap>(bpp);
    if (!bmp->Handle() || !bmp->SetSize(w, h)) return nullptr;
    return bmp;
}

// The whole dib at 1:1 onto the origin of dc, as a plain copy.
void DrawWhole(gdi::HDC dc, const dib& d) {
    const std::int32_t w = DIBWidth(d), h = DIBHeight(d);
    if (w <= 0 || h <= 0 || !d.poi) return;
    StretchDrawDIB(dc, 0, 0, w, h, d, 0, 0, w, h, false, gdi::SRCCOPY);
}

// Draws the mask onto a candidate clipped to `clip`, then lifts the clipping.
void DrawMaskClipped(gdi::TBitmap& candidate, const dib& mask, gdi::HRGN clip) {
    gdi::HDC dc = candidate.Canvas();
    gdi::SelectClipRgn(dc, clip);
    DrawWhole(dc, mask);
    gdi::SelectClipRgn(dc, nullptr);
}

} // namespace

bool BuildCandidates(const dib& picture, const dib& mask, const std::vector<PathPoint>& loop,
                     Candidates& out) {
    out = Candidates{};
    const std::int32_t w = DIBWidth(picture), h = DIBHeight(picture);
    Candidates c;
    c.leftPicture = NewBitmap(24, w, h);
    c.leftMask = NewBitmap(1, w, h);
    c.rightPicture = NewBitmap(24, w, h);
    c.rightMask = NewBitmap(1, w, h);
    if (!c.leftPicture || !c.leftMask || !c.rightPicture || !c.rightMask) return false;

    DrawWhole(c.leftPicture->Canvas(), picture);
    DrawWhole(c.rightPicture->Canvas(), picture);

    // Left: the mask outside the loop, within the picture (the loop's region XOR the picture's
    // rectangle); inside the loop the new bitmap's transparent white stays.
    {
        gdi::RegionOwner inside = LoopRegion(c.leftMask->Canvas(), loop);
        gdi::RegionOwner picRect(gdi::CreateRectRgn(0, 0, w, h));
        gdi::RegionOwner outside(gdi::CreateEmptyRgn());
        if (!inside || !picRect || !outside) return false;
        gdi::CombineRgn(outside.get(), inside.get(), picRect.get(), gdi::RGN_XOR);
        DrawMaskClipped(*c.leftMask, mask, outside.get());
    }
    // Right: the mask inside the loop only.
    {
        gdi::RegionOwner inside = LoopRegion(c.rightMask->Canvas(), loop);
        if (!inside) return false;
        DrawMaskClipped(*c.rightMask, mask, inside.get());
    }
    out = std::move(c);
    return true;
}

bool ReadMaskBack(gdi::HDC ref, const gdi::TBitmap& candidate, dib& mask) {
    const std::int32_t h = DIBHeight(mask);
    if (!mask.poi || !mask.pmi || candidate.Width() != DIBWidth(mask) || candidate.Height() != h)
        return false;
    return gdi::GetDIBits(ref, candidate.Handle(), 0, std::uint32_t(h), mask.poi, mask.pmi,
                          gdi::DIB_RGB_COLORS) == h;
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

void DrawPreview(gdi::HDC dc, std::int32_t boxW, std::int32_t boxH, const gdi::TBitmap* picture,
                 const gdi::TBitmap* mask) {
    if (!picture || !mask) return;
    const std::int32_t pw = picture->Width(), ph = picture->Height();
    const FittedSize f = FitPreview(boxW, boxH, pw, ph);
    gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);
    if (f.w <= 0 || f.h <= 0) return;
    gdi::StretchBlt(dc, 0, 0, f.w, f.h, picture->Canvas(), 0, 0, pw, ph, gdi::SRCINVERT);
    gdi::StretchBlt(dc, 0, 0, f.w, f.h, mask->Canvas(), 0, 0, mask->Width(), mask->Height(),
                    gdi::SRCAND);
    gdi::StretchBlt(dc, 0, 0, f.w, f.h, picture->Canvas(), 0, 0, pw, ph, gdi::SRCINVERT);
}

} // namespace cut
