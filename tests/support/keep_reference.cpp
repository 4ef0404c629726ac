/*
 * Makes pictures and 1-bit masks the direct way, by drawing whole bitmaps through a clip region,
 * so that another way of getting the same result can be compared with them. BuildCandidates fills
 * fresh bitmaps, ReadMaskBack turns one mask into dib rows for comparison, and DrawPreview paints
 * one picture through its mask onto a device context.
 */
#include "support/keep_reference.h"

#include "cut/KeepCandidates.h"
#include "view/StretchDrawDIB.h"

namespace keepref {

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

void DrawMaskClipped(gdi::TBitmap& candidate, const dib& mask, gdi::HRGN clip) {
    gdi::HDC dc = candidate.Canvas();
    gdi::SelectClipRgn(dc, clip);
    DrawWhole(dc, mask);
    // A null region lifts the clip, so that later drawing on this canvas is not cut to the loop.
    gdi::SelectClipRgn(dc, nullptr);
}

} // namespace

bool BuildCandidates(const dib& picture, const dib& mask, const std::vector<cut::PathPoint>& loop,
                     Candidates& out) {
    // The result is built in c and moved out only at the end, so every early return leaves out
    // empty, never half filled.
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
    {
        gdi::RegionOwner inside = cut::LoopRegion(c.leftMask->Canvas(), loop);
        gdi::RegionOwner picRect(gdi::CreateRectRgn(0, 0, w, h));
        gdi::RegionOwner outside(gdi::CreateEmptyRgn());
        if (!inside || !picRect || !outside) return false;
        // XOR with the picture's rectangle turns the inside into the outside. With a width of 10
        // and a loop over columns 2 to 12, columns 0, 1 and 10 to 12 remain, and the last three
        // lie off the bitmap.
        gdi::CombineRgn(outside.get(), inside.get(), picRect.get(), gdi::RGN_XOR);
        DrawMaskClipped(*c.leftMask, mask, outside.get());
    }
    {
        gdi::RegionOwner inside = cut::LoopRegion(c.rightMask->Canvas(), loop);
        if (!inside) return false;
        DrawMaskClipped(*c.rightMask, mask, inside.get());
    }
    out = std::move(c);
    return true;
}

bool ReadMaskBack(const gdi::TBitmap& candidate, dib& mask) {
    const std::int32_t h = DIBHeight(mask);
    if (!mask.poi || !mask.pmi || candidate.Width() != DIBWidth(mask) || candidate.Height() != h)
        return false;
    // GetDIBits returns the number of rows copied, so anything but h is a failure.
    return gdi::GetDIBits(nullptr, candidate.Handle(), 0, std::uint32_t(h), mask.poi, mask.pmi,
                          gdi::DIB_RGB_COLORS) == h;
}

void DrawPreview(gdi::HDC dc, std::int32_t boxW, std::int32_t boxH, const gdi::TBitmap* picture,
                 const gdi::TBitmap* mask) {
    if (!picture || !mask) return;
    const std::int32_t pw = picture->Width(), ph = picture->Height();
    const cut::FittedSize f = cut::FitPreview(boxW, boxH, pw, ph);
    gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);
    if (f.w <= 0 || f.h <= 0) return;
    // The three calls must share one target rectangle, or the XORs do not cancel. With background
    // 0x0F and picture 0x3C the first gives 0x33. A white mask keeps 0x33 and the last XOR
    // restores 0x0F; a black mask clears it to 0 and the last XOR leaves 0x3C.
    gdi::StretchBlt(dc, 0, 0, f.w, f.h, picture->Canvas(), 0, 0, pw, ph, gdi::SRCINVERT);
    gdi::StretchBlt(dc, 0, 0, f.w, f.h, mask->Canvas(), 0, 0, mask->Width(), mask->Height(),
                    gdi::SRCAND);
    gdi::StretchBlt(dc, 0, 0, f.w, f.h, picture->Canvas(), 0, 0, pw, ph, gdi::SRCINVERT);
}

} // namespace keepref
