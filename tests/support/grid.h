// Masks and small pictures written as rows of '.' and '#', for fixtures and expected results.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Pixmora3.h"

namespace testgrid {

// '#' = bit 1 (transparent in a mask), '.' = bit 0. All rows the same length.
using Grid = std::vector<std::string>;

// A new 1-bit dib (newdib) with the grid's pixels; the caller frees it with FreeDIB.
dib MaskFromGrid(const Grid& rows);
// The dib's 1-bit pixels as a grid (rows from the top).
Grid GridFromMask(const dib& mask);
// A grid of w x h filled with c.
Grid Filled(int w, int h, char c);
// Readable diff for assertion messages.
std::string Show(const Grid& g);

} // namespace testgrid
