// The export dialog's preview, without Qt: the result as a view shows it, computed for the shown
// pixels only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "edge/EdgeAlpha.h"

namespace edge {

// A view of w x h screen pixels at zoom (screen pixels per picture pixel) whose screen pixel
// (i, j) shows picture pixel (floor(left + i / zoom), floor(top + j / zoom)).
struct View {
    double zoom = 1.0;
    double left = 0.0, top = 0.0;
    std::int32_t w = 0, h = 0;
};

// Results of one option set kept tile by tile, so that a view moved over the picture computes
// only the tiles it has not shown before. Each tile is computed on its own, from a window around
// it, as the export computes its tiles; tiles without a boundary within reach cost a copy and are
// not kept.
class PreviewTiles {
public:
    explicit PreviewTiles(std::size_t budgetBytes = std::size_t(64) << 20) : budget_(budgetBytes) {}
    // Region r (inside the picture) of the result, as Render gives it; drops the kept tiles when
    // the options differ from the last call's.
    void Render(const Source& source, const Options& options, Rect r, std::uint8_t* out,
                std::ptrdiff_t stride);
    // The side of the tiles for these options: large enough that the window around a tile does
    // not cost much more than the tile, small enough that a boundary crossing the view leaves
    // most tiles without one.
    static std::int32_t TileSide(const Options& options);
    std::size_t KeptBytes() const { return bytes_; }
    std::size_t TilesComputed() const { return computed_; }
    // The memory the tiles are computed in, for other renders of the same view.
    Workspace* Work() { return &work_; }

private:
    struct Tile {
        std::vector<std::uint8_t> rgba; // empty: no boundary within reach, the plain rows
        std::uint64_t lastUse = 0;
    };
    std::size_t budget_;
    bool haveOptions_ = false;
    Options options_;
    std::int32_t side_ = 0;
    std::map<std::pair<std::int32_t, std::int32_t>, Tile> tiles_;
    std::size_t bytes_ = 0, computed_ = 0;
    std::uint64_t clock_ = 0;
    Workspace work_;
};

// The view's pixels as RGBA into out (rows of stride bytes); pixels beyond the picture get
// alpha 0. From 100 % up, the shown region of the picture is computed exactly as the export does
// and enlarged (through tiles, where given); below 100 % the shown pixels are sampled first and
// computed at that scale, with the radii scaled alike, so a view costs its own size whatever the
// picture's.
void RenderView(const Source& source, const Options& options, const View& view, std::uint8_t* out,
                std::ptrdiff_t stride, PreviewTiles* tiles = nullptr);

} // namespace edge
