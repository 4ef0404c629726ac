// The keep-part candidates built the slow way, as full-size bitmaps: the reference that the
// candidates worked out from the loop's region must match pixel for pixel.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Pixmora3.h"
#include "cut/Crossing.h"
#include "platform/gdi/gdi.h"

namespace keepref {

// The picture twice (24 bits) and the two candidate masks (1 bit). Left: inside the loop
// transparent, outside as the mask. Right: the opposite.
struct Candidates {
    std::unique_ptr<gdi::TBitmap> leftPicture, rightPicture, leftMask, rightMask;
};

// Builds the four bitmaps: each picture a 1:1 copy of the picture, each mask a new (all
// transparent) bitmap with the mask drawn on it clipped to the loop's region or to the rest of
// the picture. False when a bitmap cannot be made.
bool BuildCandidates(const dib& picture, const dib& mask, const std::vector<cut::PathPoint>& loop,
                     Candidates& out);

// Reads a candidate mask back into the rows of a 1-bit dib of the same size (GetDIBits).
bool ReadMaskBack(const gdi::TBitmap& candidate, dib& mask);

// One preview into dc's box (already filled with the background): picture XOR, mask AND,
// picture XOR, stretched colour on colour onto the fitted rectangle at the top-left corner.
void DrawPreview(gdi::HDC dc, std::int32_t boxW, std::int32_t boxH, const gdi::TBitmap* picture,
                 const gdi::TBitmap* mask);

} // namespace keepref
