/*
 * Turns text grids into 1-bit dibs and back, pixel by pixel, so masks can be compared as text.
 */
#include "support/grid.h"
#include "imaging/pixmora3.h"

namespace testgrid {

dib MaskFromGrid(const Grid& rows) {
    dib d{};
    const int h = int(rows.size());
    // The width comes from the first row alone, so no later row may be shorter.
    const int w = h ? int(rows[0].size()) : 0;
    newdib(d, w, h, 1, nullptr, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) setpixel(d, x, y, rows[y][x] == '#' ? 1 : 0);
    return d;
}

Grid GridFromMask(const dib& mask) {
    Grid g;
    for (int y = 0; y < DIBHeight(mask); ++y) {
        std::string row;
        for (int x = 0; x < DIBWidth(mask); ++x) row += getpixel(mask, x, y) ? '#' : '.';
        g.push_back(row);
    }
    return g;
}

Grid Filled(int w, int h, char c) {
    return Grid(std::size_t(h), std::string(std::size_t(w), c));
}

std::string Show(const Grid& g) {
    // The leading newline keeps the first row aligned with the rest.
    std::string s = "\n";
    for (const auto& r : g) s += "  " + r + "\n";
    return s;
}

} // namespace testgrid
