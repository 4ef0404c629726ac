// The keep-part candidates of a closed loop, without Qt: the loop's region, the two candidate
// masks built from it, and the fitted previews the keep-part dialog shows.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Pixmora3.h"
#include "cut/Crossing.h"
#include "platform/gdi/gdi.h"

namespace cut {

// The region of the closed figure through the loop's points (alternate rule, pixel centres),
// traced on dc's path. nullptr when the loop is empty.
gdi::RegionOwner LoopRegion(gdi::HDC dc, const std::vector<PathPoint>& loop);

// The four bitmaps shown by the keep-part dialog: the picture twice (24 bits) and the two
// candidate masks (1 bit). Left: inside the loop transparent, outside as the mask. Right: the
// opposite. Together the two masks partition the picture.
struct Candidates {
    std::unique_ptr<gdi::TBitmap> leftPicture, rightPicture, leftMask, rightMask;
};

// Builds the four bitmaps from the picture, its mask (same size) and the loop. False when a
// bitmap cannot be made (memory short); nothing is left selected or clipped either way.
bool BuildCandidates(const dib& picture, const dib& mask, const std::vector<PathPoint>& loop,
                     Candidates& out);

// Writes a candidate mask bitmap back into the rows of a 1-bit dib of the same size.
bool ReadMaskBack(gdi::HDC ref, const gdi::TBitmap& candidate, dib& mask);

// A picture of picW x picH fitted into a box of boxW x boxH, keeping its aspect ratio, first
// to the box's width, else to its height; integer arithmetic truncating like the dialog's.
struct FittedSize {
    std::int32_t w, h;
};
FittedSize FitPreview(std::int32_t boxW, std::int32_t boxH, std::int32_t picW, std::int32_t picH);

// Draws one preview into dc (its bitmap is the box of boxW x boxH, already filled with the
// background): the picture XOR, the mask AND, the picture XOR again, stretched colour on colour
// onto the fitted rectangle at the top-left corner. Draws nothing without a picture.
void DrawPreview(gdi::HDC dc, std::int32_t boxW, std::int32_t boxH, const gdi::TBitmap* picture,
                 const gdi::TBitmap* mask);

} // namespace cut
