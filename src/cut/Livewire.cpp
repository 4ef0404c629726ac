#include "cut/Livewire.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "cut/CutStep.h"
#include "core/LineTrace.h"
#include "tools/PointerMath.h"

namespace cut {

namespace {

constexpr std::int32_t kHalo = 3; // smoothing, the 3 x 3 derivatives and the crossing test
constexpr std::int32_t kSpan = EdgeCosts::kTile + 2 * kHalo;

// The eight steps, counted clockwise from +x on screen (y down); step k + 4 goes back.
constexpr std::int32_t kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr std::int32_t kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

std::uint8_t Luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return std::uint8_t((r * 77 + g * 150 + b * 29 + 128) >> 8);
}

// Grey levels (0..255) of the picture row y from column x0 on, n of them, columns clamped to
// the picture so that the border repeats outward.
void ReadGreyRow(const dib& d, std::int32_t y, std::int32_t x0, std::int32_t n, std::int32_t w,
                 std::uint8_t* out) {
    const std::uint8_t* row = DIBRow(d, y);
    const std::uint16_t bpp = DIBBitCount(d);
    const RGBQUAD* colours = d.pmi->bmiColors;
    // out[first, end) lies over the picture's columns; the rest repeats its border pixels.
    const std::int32_t first = std::clamp(-x0, 0, n), end = std::clamp(w - x0, first, n);
    auto column = [&](std::int32_t x) -> std::uint8_t {
        const auto ux = std::size_t(x);
        switch (bpp) {
        case 24:
            return Luma(row[3 * ux + 2], row[3 * ux + 1], row[3 * ux]);
        case 32:
            return Luma(row[4 * ux + 2], row[4 * ux + 1], row[4 * ux]);
        case 8:
        case 4:
        case 1: {
            const std::size_t bit = ux * bpp;
            const unsigned shift = unsigned(8 - bpp - int(bit % 8));
            const unsigned index = (row[bit / 8] >> shift) & ((1u << bpp) - 1u);
            const RGBQUAD& c = colours[index];
            return Luma(c.rgbRed, c.rgbGreen, c.rgbBlue);
        }
        default:
            return 0; // no other layout holds pictures; a flat picture has no edges
        }
    };
    // The common layouts in loops of their own, without a choice per pixel.
    if (bpp == 24 || bpp == 32) {
        const std::size_t step = bpp / 8;
        const std::uint8_t* p = row + std::size_t(x0 + first) * step;
        for (std::int32_t i = first; i < end; ++i, p += step) out[i] = Luma(p[2], p[1], p[0]);
    } else {
        for (std::int32_t i = first; i < end; ++i) out[i] = column(x0 + i);
    }
    if (first > 0) std::memset(out, column(0), std::size_t(first));
    if (end < n) std::memset(out + end, column(w - 1), std::size_t(n - end));
}

// Cost of a step across edge directions: of the step's line against the edge at both ends
// (the edge runs across the gradient), 0 along both, up to 42 against both; the edge's side is
// kept, so a path does not flip from one side of an outline to the other.
struct DirectionCosts {
    std::uint8_t cost[64][64][8];
    DirectionCosts() {
        constexpr double kTurn = 2 * std::numbers::pi;
        for (int a = 0; a < 64; ++a)
            for (int b = 0; b < 64; ++b)
                for (int k = 0; k < 8; ++k) {
                    const double ta = a * kTurn / 64, tb = b * kTurn / 64;
                    // Edge direction: the gradient turned a quarter back.
                    const double ex = std::sin(ta), ey = -std::cos(ta);
                    const double fx = std::sin(tb), fy = -std::cos(tb);
                    const double len = std::hypot(kDx[k], kDy[k]);
                    double lx = kDx[k] / len, ly = kDy[k] / len;
                    if (ex * lx + ey * ly < 0) {
                        lx = -lx;
                        ly = -ly;
                    }
                    const double dp = std::clamp(ex * lx + ey * ly, -1.0, 1.0);
                    const double dq = std::clamp(lx * fx + ly * fy, -1.0, 1.0);
                    const double f = (std::acos(dp) + std::acos(dq)) / (1.5 * std::numbers::pi);
                    cost[a][b][k] = std::uint8_t(std::lround(42.0 * f));
                }
    }
};
const DirectionCosts& Directions() {
    static const DirectionCosts table;
    return table;
}

// Bin boundaries within the first octant: tan((k + 0.5) / 64 of a turn).
struct OctantBounds {
    float tan[8];
    OctantBounds() {
        for (int k = 0; k < 8; ++k) tan[k] = float(std::tan((k + 0.5) * 2 * std::numbers::pi / 64));
    }
};

std::uint32_t PictureSample(const dib& d) {
    const std::int32_t w = DIBWidth(d), h = DIBHeight(d);
    std::uint32_t hash = 2166136261u;
    for (std::int32_t i = 0; i < 16; ++i) {
        std::uint8_t g[4];
        ReadGreyRow(d, std::int32_t(std::int64_t(h - 1) * i / 15), w / 2 - 2, 4, w, g);
        for (std::uint8_t v : g) hash = (hash ^ v) * 16777619u;
    }
    return hash;
}

} // namespace

// ---- EdgeCosts ----

void EdgeCosts::SetPicture(const dib* picture, std::size_t budgetBytes) {
    tiles_.clear();
    lru_.clear();
    computed_ = 0;
    const bool ok = picture && picture->poi && picture->pmi;
    picture_ = ok ? picture : nullptr;
    width_ = ok ? DIBWidth(*picture) : 0;
    height_ = ok ? DIBHeight(*picture) : 0;
    budgetTiles_ = std::max<std::size_t>(budgetBytes / kTileBytes, 16);
}

std::shared_ptr<EdgeCosts::Tile> EdgeCosts::Compute(std::int32_t tx, std::int32_t ty) const {
    auto tile = std::make_shared<Tile>(std::size_t(kTile) * kTile);
    const std::int32_t ox = tx * kTile - kHalo, oy = ty * kTile - kHalo;

    // Every stage runs over whole rows without a choice per pixel, so that the compiler can
    // keep it in vector registers: a tile is computed whenever the search or the snap first
    // reaches it, inside a mouse move.
    struct Rows {
        std::uint8_t grey[kSpan][kSpan];
        std::int32_t h[kSpan][kSpan]; // the horizontal binomial pass, then the vertical
        std::int32_t s[kSpan][kSpan]; // 16 times the smoothed picture
        std::int32_t v[kSpan][kSpan]; // s smoothed down the columns (for the x derivative)
        std::int32_t u[kSpan][kSpan]; // s smoothed along the rows (for the y derivative)
        std::int32_t lap[kSpan][kSpan];
    };
    static thread_local Rows rows;
    auto& [grey, h, s, v, u, lap] = rows;
    for (std::int32_t r = 0; r < kSpan; ++r)
        ReadGreyRow(*picture_, std::clamp(oy + r, 0, height_ - 1), ox, kSpan, width_, grey[r]);

    // The binomial 3 x 3 kernel, which takes most of the noise out of the derivatives and keeps
    // edges where they are, in two passes.
    for (std::int32_t r = 0; r < kSpan; ++r)
        for (std::int32_t c = 1; c < kSpan - 1; ++c)
            h[r][c] = grey[r][c - 1] + 2 * grey[r][c] + grey[r][c + 1];
    for (std::int32_t r = 1; r < kSpan - 1; ++r)
        for (std::int32_t c = 1; c < kSpan - 1; ++c)
            s[r][c] = h[r - 1][c] + 2 * h[r][c] + h[r + 1][c];
    // The Sobel derivatives, also in two passes.
    for (std::int32_t r = kHalo - 1; r <= kHalo + kTile; ++r)
        for (std::int32_t c = kHalo - 1; c <= kHalo + kTile; ++c) {
            v[r][c] = s[r - 1][c] + 2 * s[r][c] + s[r + 1][c];
            u[r][c] = s[r][c - 1] + 2 * s[r][c] + s[r][c + 1];
        }
    for (std::int32_t r = 2; r < kSpan - 2; ++r)
        for (std::int32_t c = 2; c < kSpan - 2; ++c)
            lap[r][c] = s[r - 1][c] + s[r + 1][c] + s[r][c - 1] + s[r][c + 1] - 4 * s[r][c];

    // A crossing needs a jump of the Laplacian that a step of 6 grey levels gives, so that
    // the slight noise of flat areas makes none.
    constexpr std::int32_t kMinJump = 64;
    // Gradient magnitude (in grey levels per pixel) that costs half as much as a flat pixel.
    constexpr float kHalfCost = 8.0f;
    static const OctantBounds bounds;

    for (std::int32_t r = kHalo; r < kHalo + kTile; ++r) {
        std::uint16_t* out = tile->data() + std::size_t(r - kHalo) * kTile;
        for (std::int32_t c = kHalo; c < kHalo + kTile; ++c) {
            const std::int32_t gx = v[r][c + 1] - v[r][c - 1];
            const std::int32_t gy = u[r + 1][c] - u[r - 1][c];
            const float g = std::sqrt(float(gx * gx + gy * gy)) * (1.0f / 64.0f);
            const float fG = kHalfCost / (g + kHalfCost);

            // A zero crossing toward any of the four neighbours, on the side of the smaller
            // magnitude.
            const std::int32_t l = lap[r][c], al = std::abs(l);
            auto crosses = [l, al](std::int32_t m) {
                return int((l ^ m) < 0) & int(al <= std::abs(m)) & int(std::abs(l - m) >= kMinJump);
            };
            const int crossing = crosses(lap[r - 1][c]) | crosses(lap[r + 1][c]) |
                                 crosses(lap[r][c - 1]) | crosses(lap[r][c + 1]);

            // Off a zero crossing the cost is 102 or more (the 0.4 of 255); Snap relies on it.
            const auto cost =
                std::uint16_t(255.0f * (0.6f * fG + 0.4f * float(1 - crossing)) + 0.5f);

            // The gradient's direction, nearest bin: the bin within the first octant by the
            // bounds, then mirrored into the octant of (gx, gy).
            const float ax = float(std::abs(gx)), ay = float(std::abs(gy));
            const float lo = std::min(ax, ay), hi = std::max(ax, ay);
            int a = 0;
            for (int k = 0; k < 8; ++k) a += int(lo > hi * bounds.tan[k]);
            a = ay > ax ? 16 - a : a;
            a = gx < 0 ? 32 - a : a;
            a = gy < 0 ? 64 - a : a;
            out[c - kHalo] = std::uint16_t(cost | (std::uint16_t(a & 63) << 8));
        }
    }
    return tile;
}

std::shared_ptr<const EdgeCosts::Tile> EdgeCosts::Get(std::int32_t tx, std::int32_t ty) {
    const std::uint64_t key = (std::uint64_t(std::uint32_t(ty)) << 32) | std::uint32_t(tx);
    auto it = tiles_.find(key);
    if (it != tiles_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second.use);
        return it->second.tile;
    }
    std::shared_ptr<Tile> tile = Compute(tx, ty);
    ++computed_;
    lru_.push_front(key);
    tiles_.emplace(key, Entry{tile, lru_.begin()});
    while (lru_.size() > budgetTiles_) {
        tiles_.erase(lru_.back());
        lru_.pop_back();
    }
    return tile;
}

std::uint16_t EdgeCosts::At(std::int32_t x, std::int32_t y) {
    const auto tile = Get(x >> kTileShift, y >> kTileShift);
    return (*tile)[std::size_t(y & (kTile - 1)) * kTile + std::size_t(x & (kTile - 1))];
}

// ---- Livewire ----

namespace {
constexpr std::uint8_t kSeen = 0x10, kSettled = 0x20, kStepMask = 0x07;
static_assert(2 * Livewire::kReach + 1 < 0x10000, "window coordinates fit a half word");
// Search arrays per pixel of the window: cost word, distance, state.
constexpr std::size_t kWindowBytesPerPixel = sizeof(std::uint16_t) + sizeof(std::uint32_t) + 1;
} // namespace

void Livewire::SetPicture(const dib* picture, std::size_t memoryBudget) {
    ClearSeed();
    words_ = {};
    dist_ = {};
    state_ = {};
    const bool ok = picture && picture->poi && picture->pmi;
    const std::int32_t w = ok ? DIBWidth(*picture) : 0, h = ok ? DIBHeight(*picture) : 0;
    // The largest window this picture allows, and a byte per pixel of it for the queue.
    const std::size_t window = std::size_t(std::min(w, 2 * kReach + 1)) *
                               std::size_t(std::min(h, 2 * kReach + 1)) *
                               (kWindowBytesPerPixel + 1);
    costs_.SetPicture(picture, memoryBudget > window ? memoryBudget - window : 0);
    pixels_ = ok ? picture->poi : nullptr;
    picW_ = costs_.Width();
    picH_ = costs_.Height();
    pictureSample_ = ok ? PictureSample(*picture) : 0;
}

bool Livewire::HasPicture(const dib& picture) const {
    if (!picture.poi || !picture.pmi) return !pixels_;
    return picture.poi == pixels_ && DIBWidth(picture) == picW_ && DIBHeight(picture) == picH_ &&
           PictureSample(picture) == pictureSample_;
}

void Livewire::ClearSeed() {
    hasSeed_ = false;
    ww_ = wh_ = 0;
    tileLoaded_.clear();
    for (auto& b : buckets_) b.clear();
    queued_ = 0;
}

void Livewire::SetSeed(PathPoint seed) {
    ClearSeed();
    hasSeed_ = true;
    seed_ = seed;
    if (seed.x < 0 || seed.y < 0 || seed.x >= picW_ || seed.y >= picH_) return;
    wx0_ = std::max(seed.x - kReach, 0);
    wy0_ = std::max(seed.y - kReach, 0);
    ww_ = std::min(seed.x + kReach + 1, picW_) - wx0_;
    wh_ = std::min(seed.y + kReach + 1, picH_) - wy0_;
    tx0_ = wx0_ >> EdgeCosts::kTileShift;
    ty0_ = wy0_ >> EdgeCosts::kTileShift;
    tw_ = ((wx0_ + ww_ - 1) >> EdgeCosts::kTileShift) - tx0_ + 1;
    const std::int32_t th = ((wy0_ + wh_ - 1) >> EdgeCosts::kTileShift) - ty0_ + 1;
    tileLoaded_.assign(std::size_t(tw_) * std::size_t(th), 0);

    // Distances and words are written before they are read (a pixel is seen, its tile loaded).
    const std::size_t n = std::size_t(ww_) * std::size_t(wh_);
    if (words_.size() < n) words_.resize(n);
    if (dist_.size() < n) dist_.resize(n);
    state_.assign(n, 0);
    const std::int32_t rx = seed.x - wx0_, ry = seed.y - wy0_;
    LoadTile(seed.x >> EdgeCosts::kTileShift, seed.y >> EdgeCosts::kTileShift);
    current_ = 0;
    dist_[Index(rx, ry)] = 0;
    state_[Index(rx, ry)] = kSeen;
    Push(Pack(rx, ry), 0);
}

void Livewire::Push(std::uint32_t packed, std::uint32_t d) {
    buckets_[d % kBuckets].push_back(packed);
    ++queued_;
}

std::size_t Livewire::LoadTile(std::int32_t tx, std::int32_t ty) {
    std::uint8_t& loaded =
        tileLoaded_[std::size_t(ty - ty0_) * std::size_t(tw_) + std::size_t(tx - tx0_)];
    if (loaded) return 0;
    loaded = 1;
    const std::size_t before = costs_.TilesComputed();
    const auto tile = costs_.Get(tx, ty);
    constexpr std::int32_t kTile = EdgeCosts::kTile;
    // The part of the tile inside the window.
    const std::int32_t x0 = std::max(tx * kTile, wx0_), x1 = std::min((tx + 1) * kTile, wx0_ + ww_);
    const std::int32_t y0 = std::max(ty * kTile, wy0_), y1 = std::min((ty + 1) * kTile, wy0_ + wh_);
    for (std::int32_t y = y0; y < y1; ++y)
        std::memcpy(&words_[Index(x0 - wx0_, y - wy0_)],
                    tile->data() + std::size_t(y - ty * kTile) * kTile +
                        std::size_t(x0 - tx * kTile),
                    std::size_t(x1 - x0) * sizeof(std::uint16_t));
    return costs_.TilesComputed() != before ? kWorkPerTileComputed : kWorkPerTileCopied;
}

bool Livewire::GrowUntilSettled(std::int32_t targetX, std::int32_t targetY, std::size_t maxWork) {
    const DirectionCosts& directions = Directions();
    const std::size_t target = Index(targetX, targetY);
    std::ptrdiff_t offsets[8];
    std::uint32_t packedSteps[8];
    for (int k = 0; k < 8; ++k) {
        offsets[k] = std::ptrdiff_t(kDy[k]) * ww_ + kDx[k];
        packedSteps[k] = std::uint32_t(kDy[k] * 0x10000 + kDx[k]);
    }
    constexpr std::int32_t kTileMask = EdgeCosts::kTile - 1;
    std::size_t work = 0;
    while (!(state_[target] & kSettled) && queued_ > 0) {
        auto& bucket = buckets_[current_ % kBuckets];
        if (bucket.empty()) {
            ++current_;
            continue;
        }
        const std::uint32_t packed = bucket.back();
        const auto rx = std::int32_t(packed & 0xFFFF), ry = std::int32_t(packed >> 16);
        const std::size_t n = Index(rx, ry);
        // An entry left behind when a cheaper way to its node was found later.
        if ((state_[n] & kSettled) || dist_[n] != current_) {
            bucket.pop_back();
            --queued_;
            continue;
        }
        if (work >= maxWork) return false; // settled next time, from where it stands
        bucket.pop_back();
        --queued_;
        ++work;
        state_[n] |= kSettled;
        const std::int32_t x = wx0_ + rx, y = wy0_ + ry;
        // The neighbours' words: inside the node's own tile (loaded when the node was first
        // seen) unless the node lies on the tile's rim.
        if (((x + 1) & kTileMask) < 2 || ((y + 1) & kTileMask) < 2) {
            const std::int32_t txa = std::max(x - 1, wx0_) >> EdgeCosts::kTileShift;
            const std::int32_t txb = std::min(x + 1, wx0_ + ww_ - 1) >> EdgeCosts::kTileShift;
            const std::int32_t tya = std::max(y - 1, wy0_) >> EdgeCosts::kTileShift;
            const std::int32_t tyb = std::min(y + 1, wy0_ + wh_ - 1) >> EdgeCosts::kTileShift;
            for (std::int32_t ty = tya; ty <= tyb; ++ty)
                for (std::int32_t tx = txa; tx <= txb; ++tx) work += LoadTile(tx, ty);
        }
        const std::uint16_t wp = words_[n];
        const auto& fromDirection = directions.cost[GradientDirection(wp)];
        // Away from the window's edge every neighbour is inside it.
        const bool inner = rx > 0 && ry > 0 && rx + 1 < ww_ && ry + 1 < wh_;
        for (int k = 0; k < 8; ++k) {
            if (!inner && !InWindow(x + kDx[k], y + kDy[k])) continue;
            const auto q = std::size_t(std::ptrdiff_t(n) + offsets[k]);
            const std::uint8_t st = state_[q];
            if (st & kSettled) continue;
            // A step costs the pixel's cost scaled by the step's length, the direction cost
            // and 1, so that of equal paths the shorter wins.
            const std::uint16_t wq = words_[q];
            const std::uint32_t c = PixelCost(wq);
            const std::uint32_t d = current_ + ((k & 1) ? (c * 362u) >> 8 : c) +
                                    fromDirection[GradientDirection(wq)][k] + 1u;
            if (!(st & kSeen) || d < dist_[q]) {
                dist_[q] = d;
                state_[q] = std::uint8_t(kSeen | ((k + 4) & 7));
                Push(packed + packedSteps[k], d);
            }
        }
    }
    return true;
}

bool Livewire::Grow(PathPoint target, std::size_t maxWork) {
    if (!hasSeed_ || ww_ == 0 || !InWindow(target.x, target.y)) return true;
    return GrowUntilSettled(target.x - wx0_, target.y - wy0_, maxWork);
}

std::vector<PathPoint> Livewire::PathTo(PathPoint target) {
    std::vector<PathPoint> path;
    if (!hasSeed_) return path;
    if (ww_ == 0 || !InWindow(target.x, target.y)) {
        raster::TraceLine(seed_.x, seed_.y, target.x, target.y,
                          [&](std::int32_t x, std::int32_t y) {
                              path.push_back({x, y});
                          });
        return path;
    }
    GrowUntilSettled(target.x - wx0_, target.y - wy0_);
    PathPoint p = target;
    for (std::size_t n = Index(target.x - wx0_, target.y - wy0_); p.x != seed_.x || p.y != seed_.y;
         n = Index(p.x - wx0_, p.y - wy0_)) {
        path.push_back(p);
        const int k = state_[n] & kStepMask;
        p.x += kDx[k];
        p.y += kDy[k];
    }
    path.push_back(seed_);
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<PathPoint> Livewire::PathToward(PathPoint target, std::size_t maxWork) {
    if (Grow(target, maxWork)) return PathTo(target);
    // The settled pixel nearest the target; the seed is one.
    const std::int32_t tx = target.x - wx0_, ty = target.y - wy0_;
    std::int64_t best = INT64_MAX;
    PathPoint nearest = seed_;
    for (std::int32_t ry = 0; ry < wh_; ++ry) {
        const std::int64_t dy = ry - ty;
        if (dy * dy >= best) continue;
        const std::uint8_t* row = &state_[Index(0, ry)];
        for (std::int32_t rx = 0; rx < ww_; ++rx)
            if (row[rx] & kSettled) {
                const std::int64_t dx = rx - tx, d2 = dx * dx + dy * dy;
                if (d2 < best) {
                    best = d2;
                    nearest = {wx0_ + rx, wy0_ + ry};
                }
            }
    }
    return PathTo(nearest);
}

PathPoint Livewire::Snap(PathPoint p, std::int32_t radius) {
    if (p.x < 0 || p.y < 0 || p.x >= picW_ || p.y >= picH_) return p;
    // Only a zero crossing of the Laplacian is an edge to move the pointer to: a pixel beside
    // an edge, up its slope, costs at least this.
    constexpr std::uint32_t kNoEdge = 102;
    PathPoint best = p;
    std::uint32_t bestCost = kNoEdge;
    std::int64_t bestD2 = 0;
    const std::int64_t r2 = std::int64_t(radius) * radius;
    const std::int32_t x0 = std::max(p.x - radius, 0), x1 = std::min(p.x + radius, picW_ - 1);
    const std::int32_t y0 = std::max(p.y - radius, 0), y1 = std::min(p.y + radius, picH_ - 1);
    constexpr std::int32_t kShift = EdgeCosts::kTileShift, kTile = EdgeCosts::kTile;
    // Tile by tile: one look-up of the cache per tile.
    for (std::int32_t ty = y0 >> kShift; ty <= y1 >> kShift; ++ty)
        for (std::int32_t tx = x0 >> kShift; tx <= x1 >> kShift; ++tx) {
            const std::int32_t bx = tx << kShift, by = ty << kShift;
            // A tile the disc misses is not computed.
            const std::int64_t nx = std::clamp(p.x, bx, bx + kTile - 1) - p.x;
            const std::int64_t ny = std::clamp(p.y, by, by + kTile - 1) - p.y;
            if (nx * nx + ny * ny > r2) continue;
            const auto tile = costs_.Get(tx, ty);
            for (std::int32_t y = std::max(y0, by); y <= std::min(y1, by + kTile - 1); ++y)
                for (std::int32_t x = std::max(x0, bx); x <= std::min(x1, bx + kTile - 1); ++x) {
                    const std::int64_t dx = x - p.x, dy = y - p.y, d2 = dx * dx + dy * dy;
                    if (d2 > r2) continue;
                    const std::uint32_t c =
                        PixelCost((*tile)[std::size_t(y - by) * kTile + std::size_t(x - bx)]);
                    if (c < bestCost || (c == bestCost && d2 < bestD2)) {
                        best = {x, y};
                        bestCost = c;
                        bestD2 = d2;
                    }
                }
        }
    return best;
}

std::size_t Livewire::MemoryBytes() const {
    std::size_t bytes = costs_.CachedBytes();
    bytes += words_.capacity() * sizeof(std::uint16_t) + dist_.capacity() * sizeof(std::uint32_t) +
             state_.capacity() + tileLoaded_.capacity();
    for (const auto& b : buckets_) bytes += b.capacity() * sizeof(std::uint32_t);
    return bytes;
}

// ---- Planning the cuts ----

std::vector<PathPoint> PlanCuts(double sx, double sy, const std::vector<PathPoint>& chain) {
    std::vector<PathPoint> targets;
    if (chain.size() < 2) return targets;
    // Longer cuts are not tried: a chain this long is checked by more cuts anyway.
    constexpr std::size_t kLongest = 48;
    const std::size_t last = chain.size() - 1;

    // Distance of pixel c from the segment a-b, squared.
    auto dist2 = [](PathPoint a, PathPoint b, PathPoint c) {
        const double vx = b.x - a.x, vy = b.y - a.y, wx = c.x - a.x, wy = c.y - a.y;
        const double len2 = vx * vx + vy * vy;
        const double t = len2 > 0 ? std::clamp((wx * vx + wy * vy) / len2, 0.0, 1.0) : 0.0;
        const double ex = wx - t * vx, ey = wy - t * vy;
        return ex * ex + ey * ey;
    };

    // The cut point is truncated toward zero and the length rounded, so a cut aimed at a chain
    // pixel may end beside it; aiming at a neighbour of the pixel often ends on it.
    constexpr PathPoint kAims[9] = {{0, 0}, {1, 0},  {0, 1},   {-1, 0}, {0, -1},
                                    {1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    std::size_t i = 0;
    while (i < last) {
        const PathPoint from{cutstep::PathCoord(sx), cutstep::PathCoord(sy)};
        auto follows = [&](PathPoint end, std::size_t j) {
            for (std::size_t m = i; m <= j; ++m)
                if (dist2(from, end, chain[m]) > 1.0) return false;
            return true;
        };
        std::size_t exact = 0, near = 0;
        PathPoint exactAim{}, nearAim{};
        for (std::size_t j = std::min(last, i + kLongest); j > i && !exact; --j) {
            // A cut that leaves one pixel of the chain leaves a cut that cannot end on it.
            if (j + 1 == last && i + 1 < j) continue;
            for (const PathPoint o : kAims) {
                const PathPoint aim{chain[j].x + o.x, chain[j].y + o.y};
                const tools::Landing l = tools::CutLanding(sx, sy, aim.x, aim.y);
                const PathPoint end{cutstep::PathCoord(l.sx), cutstep::PathCoord(l.sy)};
                const std::int32_t off =
                    std::max(std::abs(end.x - chain[j].x), std::abs(end.y - chain[j].y));
                if (off == 0 && follows(end, j)) {
                    exact = j;
                    exactAim = aim;
                    break;
                }
                if (off == 1 && !near && o.x == 0 && o.y == 0 && follows(end, j)) {
                    near = j;
                    nearAim = aim;
                }
            }
        }
        // A cut that ends on its pixel is worth a few pixels of length more than one that ends
        // beside it.
        std::size_t j = exact;
        PathPoint aim = exactAim;
        if (!exact || (near && near > exact + 4)) {
            j = near;
            aim = nearAim;
        }
        if (!j) {
            // No cut fits the chain this closely: a turn, or a single pixel left, within the
            // two pixels of the shortest cut. The cut runs over the chain's pixel two on (so
            // that a loop closed there is found) and ends as near the chain's way on as it can.
            j = std::min(last, i + 2);
            const PathPoint c = chain[j], b = chain[j - 1];
            const PathPoint on{2 * c.x - b.x, 2 * c.y - b.y};
            aim = c;
            double best = 1e300;
            for (const PathPoint o : kAims) {
                const PathPoint a{c.x + o.x, c.y + o.y};
                const tools::Landing l = tools::CutLanding(sx, sy, a.x, a.y);
                const PathPoint end{cutstep::PathCoord(l.sx), cutstep::PathCoord(l.sy)};
                const double d = std::hypot(end.x - on.x, end.y - on.y);
                if (dist2(from, end, c) <= 0.25 && d < best) {
                    best = d;
                    aim = a;
                }
            }
        }
        const tools::Landing l = tools::CutLanding(sx, sy, aim.x, aim.y);
        targets.push_back(aim);
        sx = l.sx;
        sy = l.sy;
        i = j;
    }
    return targets;
}

} // namespace cut
