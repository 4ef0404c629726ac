// The magnetic cut's search: the cheapest 8-connected path between two picture pixels, where a
// step onto a strong edge of the picture is cheap. A pixel's cost comes from the gradient
// magnitude and the Laplacian's zero crossings of the slightly smoothed grey picture; a step's
// cost adds how far the step runs across the local edge directions of both pixels, so the path
// follows an outline instead of cutting corners over it.
//
// The costs are computed per tile of 64 x 64 pixels when the search first touches the tile, and
// kept in a cache of bounded size until another picture is set. The search grows one
// shortest-path tree from the seed (the current cut point) over a window around it, only as far
// as the pointer needs: a move costs the tree's growth since the last move and the walk back
// along the path. Growth is counted in units of work (a settled pixel is one, a tile's costs
// as many as they take to compute), so that a caller can keep every event of the window short
// and the outcome does not depend on the machine's speed.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/Pixmora3.h"
#include "cut/Crossing.h"

namespace cut {

// Edge costs of a picture, tile by tile. Per pixel a 16-bit word: bits 0-7 the pixel's cost
// (0 on a strong edge, 255 where the picture is flat), bits 8-13 the gradient's direction in
// 64ths of a turn (0 along +x, counted toward +y).
class EdgeCosts {
public:
    static constexpr std::int32_t kTileShift = 6;
    static constexpr std::int32_t kTile = 1 << kTileShift;
    using Tile = std::vector<std::uint16_t>;

    // Drops the cache and reads from picture from now on (nullptr or a picture without pixels:
    // none). budgetBytes bounds the tiles the cache keeps; tiles in use elsewhere may outlive it.
    void SetPicture(const dib* picture, std::size_t budgetBytes);
    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }

    // The tile (tx, ty), computed on first use. Must lie inside the picture.
    std::shared_ptr<const Tile> Get(std::int32_t tx, std::int32_t ty);
    // The word of one pixel inside the picture.
    std::uint16_t At(std::int32_t x, std::int32_t y);

    std::size_t CachedBytes() const { return lru_.size() * kTileBytes; }
    std::size_t TilesComputed() const { return computed_; }

    static constexpr std::size_t kTileBytes = std::size_t(kTile) * kTile * sizeof(std::uint16_t);

private:
    std::shared_ptr<Tile> Compute(std::int32_t tx, std::int32_t ty) const;

    const dib* picture_ = nullptr;
    std::int32_t width_ = 0, height_ = 0;
    std::size_t budgetTiles_ = 0;
    std::size_t computed_ = 0;
    struct Entry {
        std::shared_ptr<Tile> tile;
        std::list<std::uint64_t>::iterator use;
    };
    std::list<std::uint64_t> lru_; // most recently used first
    std::unordered_map<std::uint64_t, Entry> tiles_;
};

inline std::uint8_t PixelCost(std::uint16_t w) {
    return std::uint8_t(w & 0xFF);
}
inline std::uint8_t GradientDirection(std::uint16_t w) {
    return std::uint8_t((w >> 8) & 63);
}

class Livewire {
public:
    // The window of the search reaches this far from the seed on every side.
    static constexpr std::int32_t kReach = 500;
    // How far the pointer snaps to an edge, in screen pixels (the same feel at every zoom).
    static constexpr std::int32_t kSnapScreenPixels = 8;

    // A new picture: drops the seed, the search and the cached costs. The cache keeps what
    // memoryBudget leaves beside the largest search window the picture allows.
    void SetPicture(const dib* picture, std::size_t memoryBudget);
    // True when SetPicture was last given this very picture (same pixels and size), whose
    // costs are then still good.
    bool HasPicture(const dib& picture) const;

    // Starts a new tree at seed (may lie outside the picture).
    void SetSeed(PathPoint seed);
    bool HasSeed() const { return hasSeed_; }
    PathPoint Seed() const { return seed_; }
    // Drops the seed and the search; the cached costs stay.
    void ClearSeed();

    // The pixel of the strongest edge within radius of p (a disc), the nearest of equals; p
    // itself where the disc holds no edge or p lies outside the picture.
    PathPoint Snap(PathPoint p, std::int32_t radius);

    // The pixels from the seed to target, both included, each a neighbour of the one before.
    // Where the seed or the target lies outside the window (or the picture), the straight line.
    // Empty without a seed.
    std::vector<PathPoint> PathTo(PathPoint target);
    // As PathTo after at most maxWork more growth; where that does not reach target, the path
    // to the settled pixel nearest target, so that the caller gets an exact piece of the way in
    // bounded time.
    std::vector<PathPoint> PathToward(PathPoint target, std::size_t maxWork);
    // Grows the tree toward target by at most maxWork; true when PathTo(target) needs no more
    // growth. Lets a caller keep each step short and go on later.
    bool Grow(PathPoint target, std::size_t maxWork);

    // Work per event of the window, about 2 ms: a pointer far ahead of the search gets its path
    // in the following turns of the event loop, the previous path showing meanwhile, so that no
    // move keeps the window waiting.
    static constexpr std::size_t kWorkPerTurn = 20000;
    // Work a click may add to reach its pointer before it cuts along what the search has
    // settled, about 15 ms.
    static constexpr std::size_t kWorkPerClick = 150000;
    // Work units of a tile whose costs are computed, and of one copied from the cache.
    static constexpr std::size_t kWorkPerTileComputed = 600;
    static constexpr std::size_t kWorkPerTileCopied = 40;

    // Memory held beyond the picture: cached costs and the search arrays.
    std::size_t MemoryBytes() const;
    EdgeCosts& Costs() { return costs_; }

private:
    bool InWindow(std::int32_t x, std::int32_t y) const {
        return x >= wx0_ && y >= wy0_ && x < wx0_ + ww_ && y < wy0_ + wh_;
    }
    // Window coordinates packed into one word: row in the high half.
    static std::uint32_t Pack(std::int32_t rx, std::int32_t ry) {
        return (std::uint32_t(ry) << 16) | std::uint32_t(rx);
    }
    std::size_t Index(std::int32_t rx, std::int32_t ry) const {
        return std::size_t(ry) * std::size_t(ww_) + std::size_t(rx);
    }
    // Copies the words of the window's tile (tx, ty) in place unless already there; returns the
    // work it took.
    std::size_t LoadTile(std::int32_t tx, std::int32_t ty);
    // False when maxWork was spent before target was settled.
    bool GrowUntilSettled(std::int32_t rx, std::int32_t ry, std::size_t maxWork = SIZE_MAX);
    void Push(std::uint32_t packed, std::uint32_t d);

    EdgeCosts costs_;
    const void* pixels_ = nullptr;
    std::int32_t picW_ = 0, picH_ = 0;
    std::uint32_t pictureSample_ = 0;

    bool hasSeed_ = false;
    PathPoint seed_{};
    // The window: [wx0_, wx0_ + ww_) x [wy0_, wy0_ + wh_), empty when the seed is outside.
    std::int32_t wx0_ = 0, wy0_ = 0, ww_ = 0, wh_ = 0;
    std::int32_t tx0_ = 0, ty0_ = 0, tw_ = 0; // the window's tiles
    std::vector<std::uint8_t> tileLoaded_;

    // Per pixel of the window, rows ww_ apart: the cost word, the distance from the seed, and
    // kSeen, kSettled and the step back to the parent.
    std::vector<std::uint16_t> words_;
    std::vector<std::uint32_t> dist_;
    std::vector<std::uint8_t> state_;
    static constexpr std::size_t kBuckets = 512;               // above the largest step cost
    std::array<std::vector<std::uint32_t>, kBuckets> buckets_; // packed window coordinates
    std::size_t queued_ = 0;
    std::uint32_t current_ = 0; // the distance being settled
};

// The points to cut toward, one after another, so that the cut from the cut point (sx, sy)
// follows chain (a path of neighbouring pixels, its first pixel at the cut point): each cut ends
// on a pixel of the chain where it can (else next to one), and its line stays within a pixel of
// the chain between. The last cut ends at or next to the chain's last pixel.
std::vector<PathPoint> PlanCuts(double sx, double sy, const std::vector<PathPoint>& chain);

} // namespace cut
