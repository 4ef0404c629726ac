// Drawing a dib scaled into any device context: clipped against the picture, then along the
// path that suits the picture's depth, the device and the screen (halftoned, row by row through
// a one-row buffer, or straight through StretchDIBits with two fallbacks). Qt-free.
#pragma once
#include <cstdint>

#include "core/Pixmora3.h"
#include "platform/gdi/gdi.h"

// srcy counts up from the picture's bottom edge (the origin of a bottom-up DIB). rop goes to
// StretchDIBits and StretchBlt; the row routines copy pixels. srcw and srch must be positive
// (otherwise nothing is drawn).
void StretchDrawDIB(gdi::HDC dc, std::int32_t destx, std::int32_t desty, std::int32_t destw,
                    std::int32_t desth, dib source, std::int32_t srcx, std::int32_t srcy,
                    std::int32_t srcw, std::int32_t srch, bool halftone, std::uint32_t rop);

// 24-bit and 8-bit pictures row by row with nearest-neighbour sampling; srctop is the source
// rectangle's top row counted down from the picture's top edge. Source pixels outside the
// picture are drawn as zero bytes.
void StretchDrawRows24(gdi::HDC dc, std::int32_t destx, std::int32_t desty, std::int32_t destw,
                       std::int32_t desth, dib source, std::int32_t srcx, std::int32_t srctop,
                       std::int32_t srcw, std::int32_t srch);
void StretchDrawRows8(gdi::HDC dc, std::int32_t destx, std::int32_t desty, std::int32_t destw,
                      std::int32_t desth, dib source, std::int32_t srcx, std::int32_t srctop,
                      std::int32_t srcw, std::int32_t srch);
