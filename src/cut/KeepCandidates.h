// The keep-part candidates of a closed loop, without Qt and without full-size copies.
//
// The left candidate is the mask with the loop's inside made transparent, the right one the
// mask with its outside made transparent; the keep-part dialog shows each over the picture.
// Both are worked out from the picture, its mask and the loop's region directly: a preview
// costs what its box holds, and keeping a part is one pass over the mask. The results are
// pixel for pixel those of the full-size construction (two 24-bit copies of the picture and two
// 1-bit masks, each mask drawn clipped to the region or to its complement, the previews
// stretched from them, the chosen mask read back with GetDIBits).
#pragma once
#include <cstdint>
#include <vector>

#include "core/Pixmora3.h"
#include "cut/Crossing.h"
#include "platform/gdi/gdi.h"

namespace cut {

// The region of the closed figure through the loop's points (alternate rule, pixel centres),
// traced on dc's path. nullptr when the loop is empty.
gdi::RegionOwner LoopRegion(gdi::HDC dc, const std::vector<PathPoint>& loop);

// A picture of picW x picH fitted into a box of boxW x boxH, keeping its aspect ratio, first
// to the box's width, else to its height; integer arithmetic truncating like the dialog's.
struct FittedSize {
    std::int32_t w, h;
};
FittedSize FitPreview(std::int32_t boxW, std::int32_t boxH, std::int32_t picW, std::int32_t picH);

enum class Side { Left, Right };

class LoopCandidates {
public:
    // Works out the loop's region for the picture and its 1-bit mask (the same size). Both
    // records must stay as they are while this object is used. False when the picture is larger
    // than a bitmap may be or memory is short; nothing is kept then.
    bool Prepare(const dib& picture, const dib& mask, const std::vector<PathPoint>& loop);
    bool Ready() const { return picture_ != nullptr; }

    // The preview of one side in dc's bitmap, a box of boxW x boxH that already shows the
    // background: the picture fitted at the top-left corner where the candidate is opaque, the
    // background where it is transparent. Draws nothing before Prepare.
    void DrawPreview(gdi::HDC dc, std::int32_t boxW, std::int32_t boxH, Side side) const;
    // The size DrawPreview fits the picture to in such a box (0 x 0 before Prepare).
    FittedSize PreviewSize(std::int32_t boxW, std::int32_t boxH) const;

    // Writes the chosen candidate into `mask`, a 1-bit dib of the picture's size (normally the
    // mask given to Prepare): within each row only the picture's pixels change, the row's
    // padding stays, and the colour table becomes black and white. False, with the mask
    // untouched, when it has no pixels or another size or layout.
    bool Keep(Side side, dib& mask) const;

private:
    // The candidate's bit (1 transparent) for picture pixel (x, y), given whether the pixel lies
    // inside the loop and the mask's bit there.
    static bool CandidateBit(Side side, bool inside, bool maskBit) {
        return side == Side::Left ? (inside || maskBit) : (!inside || maskBit);
    }
    const dib* picture_ = nullptr;
    const dib* mask_ = nullptr;
    gdi::RegionOwner region_;
    std::vector<gdi::RegionBand> bands_;
};

} // namespace cut
