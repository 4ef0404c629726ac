// TVekPunkt: a point of the cut path, x and y in picture pixels (nr is carried along, 0 unless a
// caller sets it). 12 bytes, packed, as the path's array stores it. The separation test's loop
// and region work on the same records (cut::PathPoint).
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct TVekPunkt {
    std::int32_t x;
    std::int32_t y;
    std::int32_t nr = 0;
};
#pragma pack(pop)
static_assert(sizeof(TVekPunkt) == 12);

namespace cut {
using PathPoint = TVekPunkt;
} // namespace cut
