#include "cut/Livewire.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "cut/CutStep.h"
#include "cut/LineTrace.h"
#include "tools/PointerMath.h"

namespace cut {

namespace {

constexpr std::int32_t kHalo = 3; // smoothing, the 3 x 3 derivatives and the crossing test
constexpr std::int32_t kSpan = EdgeCosts::kTile + 2 * kHalo;

// The eight steps, counted clockwise from +x on screen (y down); step k + 4 goes back.
constexpr std::int32_t kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr std::int32_t kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Grey levels (0..255) of the picture row y from column x0 on, n of them, columns clamped to
// the picture so that the border repeats outward.
void ReadGreyRow(const dib& d, std::int32_t y, std::int32_t x0, std::int32_t n, std::int32_t w,
                 std::uint8_t* out) {
    const std::uint8_t* row = DIBRow(d, y);
    const std::uint16_t bpp = DIBBitCount(d);
    const RGBQUAD* colours = d.pmi->bmiColors;
    auto luma = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        return std::uint8_t((r * 77 + g * 150 + b * 29 + 128) >> 8);
    };
    for (std::int32_t i = 0; i < n; ++i) {
        const auto x = std::size_t(std::clamp(x0 + i, 0, w - 1));
        switch (bpp) {
        case 24:
            out[i] = luma(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
            break;
        case 32:
            out[i] = luma(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
            break;
        case 8:
        case 4:
        case 1: {
            const std::size_t bit = x * bpp;
            const unsigned shift = unsigned(8 - bpp - int(bit % 8));
            const unsigned index = (row[bit / 8] >> shift) & ((1u << bpp) - 1u);
            const RGBQUAD& c = colours[index];
            out[i] = luma(c.rgbRed, c.rgbGreen, c.rgbBlue);
            break;
        }
        default:
            out[i] = 0; // no other layout holds pictures; a flat picture has no edges
        }
    }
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

// The direction of (gx, gy) in 64ths of a turn, nearest: a polynomial arc tangent on the first
// octant (error far below a bin's width) instead of the library's, which costs more.
int DirectionBin(std::int32_t gx, std::int32_t gy) {
    const double ax = std::abs(double(gx)), ay = std::abs(double(gy));
    const double hi = std::max(ax, ay);
    if (hi == 0) return 0;
    const double t = std::min(ax, ay) / hi, t2 = t * t;
    // atan(t) on [0, 1], in turns.
    double a =
        t *
        (0.99997726 +
         t2 * (-0.33262347 +
               t2 * (0.19354346 + t2 * (-0.11643287 + t2 * (0.05265332 - t2 * 0.01172120))))) /
        (2 * std::numbers::pi);
    if (ay > ax) a = 0.25 - a;
    if (gx < 0) a = 0.5 - a;
    if (gy < 0) a = 1.0 - a;
    return int(a * 64.0 + 0.5) & 63;
}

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

    std::uint8_t grey[kSpan][kSpan];
    for (std::int32_t r = 0; r < kSpan; ++r)
        ReadGreyRow(*picture_, std::clamp(oy + r, 0, height_ - 1), ox, kSpan, width_, grey[r]);

    // 16 times the picture smoothed by the binomial 3 x 3 kernel, which takes most of the noise
    // out of the derivatives and keeps edges where they are.
    static thread_local std::int32_t s[kSpan][kSpan];
    for (std::int32_t r = 1; r < kSpan - 1; ++r)
        for (std::int32_t c = 1; c < kSpan - 1; ++c)
            s[r][c] = grey[r - 1][c - 1] + 2 * grey[r - 1][c] + grey[r - 1][c + 1] +
                      2 * (grey[r][c - 1] + 2 * grey[r][c] + grey[r][c + 1]) + grey[r + 1][c - 1] +
                      2 * grey[r + 1][c] + grey[r + 1][c + 1];
    static thread_local std::int32_t lap[kSpan][kSpan];
    for (std::int32_t r = 2; r < kSpan - 2; ++r)
        for (std::int32_t c = 2; c < kSpan - 2; ++c)
            lap[r][c] = s[r - 1][c] + s[r + 1][c] + s[r][c - 1] + s[r][c + 1] - 4 * s[r][c];

    // A crossing needs a jump of the Laplacian that a step of 6 grey levels gives, so that
    // the slight noise of flat areas makes none.
    constexpr std::int32_t kMinJump = 64;
    // Gradient magnitude (in grey levels per pixel) that costs half as much as a flat pixel.
    constexpr double kHalfCost = 8.0;

    for (std::int32_t r = kHalo; r < kHalo + kTile; ++r)
        for (std::int32_t c = kHalo; c < kHalo + kTile; ++c) {
            const std::int32_t gx = (s[r - 1][c + 1] + 2 * s[r][c + 1] + s[r + 1][c + 1]) -
                                    (s[r - 1][c - 1] + 2 * s[r][c - 1] + s[r + 1][c - 1]);
            const std::int32_t gy = (s[r + 1][c - 1] + 2 * s[r + 1][c] + s[r + 1][c + 1]) -
                                    (s[r - 1][c - 1] + 2 * s[r - 1][c] + s[r - 1][c + 1]);
            const double g = std::sqrt(double(gx) * gx + double(gy) * gy) / 64.0;
            const double fG = kHalfCost / (g + kHalfCost);

            const std::int32_t l = lap[r][c];
            bool crossing = false;
            for (const std::int32_t m :
                 {lap[r - 1][c], lap[r + 1][c], lap[r][c - 1], lap[r][c + 1]})
                if ((l >= 0) != (m >= 0) && std::abs(l) <= std::abs(m) &&
                    std::abs(l - m) >= kMinJump)
                    crossing = true;

            // Off a zero crossing the cost is 102 or more (the 0.4 of 255); Snap relies on it.
            const auto cost = std::uint16_t(std::lround(255.0 * (0.6 * fG + (crossing ? 0 : 0.4))));
            const auto dir = std::uint16_t(DirectionBin(gx, gy));
            (*tile)[std::size_t(r - kHalo) * kTile + std::size_t(c - kHalo)] =
                std::uint16_t(cost | (dir << 8));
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
// Rows of the search arrays are kStride apart, so that a node's coordinates are a shift and a
// mask of its index.
constexpr std::int32_t kStrideShift = 10;
constexpr std::int32_t kStride = 1 << kStrideShift;
static_assert(2 * Livewire::kReach + 1 <= kStride);
constexpr std::size_t kLargestWindow = std::size_t(kStride) * std::size_t(2 * Livewire::kReach + 1);
// Search arrays and the window's tiles, per pixel of the window.
constexpr std::size_t kWindowBytesPerPixel = sizeof(std::uint32_t) + 1 + sizeof(std::uint16_t);
} // namespace

void Livewire::SetPicture(const dib* picture, std::size_t memoryBudget) {
    ClearSeed();
    const std::size_t window = kLargestWindow * kWindowBytesPerPixel;
    costs_.SetPicture(picture, memoryBudget > window ? memoryBudget - window : 0);
    const bool ok = picture && picture->poi && picture->pmi;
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
    windowTiles_.clear();
    tileWords_.clear();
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
    windowTiles_.resize(std::size_t(tw_) * std::size_t(th));
    tileWords_.assign(windowTiles_.size(), nullptr);

    const std::size_t n = std::size_t(wh_) << kStrideShift;
    dist_.resize(n);
    state_.assign(n, 0);
    const auto s = std::uint32_t(((seed.y - wy0_) << kStrideShift) | (seed.x - wx0_));
    current_ = 0;
    dist_[s] = 0;
    state_[s] = kSeen;
    Push(s, 0);
}

void Livewire::Push(std::uint32_t node, std::uint32_t d) {
    buckets_[d % kBuckets].push_back(node);
    ++queued_;
}

std::uint16_t Livewire::CostAt(std::int32_t x, std::int32_t y) {
    const std::size_t t = std::size_t((y >> EdgeCosts::kTileShift) - ty0_) * std::size_t(tw_) +
                          std::size_t((x >> EdgeCosts::kTileShift) - tx0_);
    if (!tileWords_[t]) {
        windowTiles_[t] = costs_.Get(x >> EdgeCosts::kTileShift, y >> EdgeCosts::kTileShift);
        tileWords_[t] = windowTiles_[t]->data();
    }
    return tileWords_[t][std::size_t(y & (EdgeCosts::kTile - 1)) * EdgeCosts::kTile +
                         std::size_t(x & (EdgeCosts::kTile - 1))];
}

bool Livewire::GrowUntilSettled(std::uint32_t target, std::size_t maxSettled) {
    const DirectionCosts& directions = Directions();
    std::int32_t offsets[8];
    for (int k = 0; k < 8; ++k) offsets[k] = kDy[k] * kStride + kDx[k];
    while (!(state_[target] & kSettled) && queued_ > 0) {
        auto& bucket = buckets_[current_ % kBuckets];
        if (bucket.empty()) {
            ++current_;
            continue;
        }
        const std::uint32_t n = bucket.back();
        bucket.pop_back();
        --queued_;
        // An entry left behind when a cheaper way to its node was found later.
        if ((state_[n] & kSettled) || dist_[n] != current_) continue;
        if (maxSettled-- == 0) {
            Push(n, current_); // settled next time
            return false;
        }
        state_[n] |= kSettled;
        const auto rx = std::int32_t(n & (kStride - 1)), ry = std::int32_t(n >> kStrideShift);
        const std::int32_t x = wx0_ + rx, y = wy0_ + ry;
        const std::uint16_t wp = CostAt(x, y);
        const auto& fromDirection = directions.cost[GradientDirection(wp)];
        // Away from the window's edge every neighbour is inside it.
        const bool inner = rx > 0 && ry > 0 && rx + 1 < ww_ && ry + 1 < wh_;
        for (int k = 0; k < 8; ++k) {
            const std::int32_t qx = x + kDx[k], qy = y + kDy[k];
            if (!inner && !InWindow(qx, qy)) continue;
            const auto q = std::uint32_t(std::int32_t(n) + offsets[k]);
            const std::uint8_t st = state_[q];
            if (st & kSettled) continue;
            // A step costs the pixel's cost scaled by the step's length, the direction cost
            // and 1, so that of equal paths the shorter wins.
            const std::uint16_t wq = CostAt(qx, qy);
            const std::uint32_t c = PixelCost(wq);
            const std::uint32_t d = current_ + ((k & 1) ? (c * 362u) >> 8 : c) +
                                    fromDirection[GradientDirection(wq)][k] + 1u;
            if (!(st & kSeen) || d < dist_[q]) {
                dist_[q] = d;
                state_[q] = std::uint8_t(kSeen | ((k + 4) & 7));
                Push(q, d);
            }
        }
    }
    return true;
}

bool Livewire::Grow(PathPoint target, std::size_t maxSettled) {
    if (!hasSeed_ || ww_ == 0 || !InWindow(target.x, target.y)) return true;
    return GrowUntilSettled(std::uint32_t(((target.y - wy0_) << kStrideShift) | (target.x - wx0_)),
                            maxSettled);
}

std::vector<PathPoint> Livewire::PathTo(PathPoint target) {
    std::vector<PathPoint> path;
    if (!hasSeed_) return path;
    if (ww_ == 0 || !InWindow(target.x, target.y)) {
        TraceLine(seed_.x, seed_.y, target.x, target.y, [&](std::int32_t x, std::int32_t y) {
            path.push_back({x, y});
        });
        return path;
    }
    auto index = [&](std::int32_t x, std::int32_t y) {
        return std::uint32_t(((y - wy0_) << kStrideShift) | (x - wx0_));
    };
    const std::uint32_t t = index(target.x, target.y);
    GrowUntilSettled(t);
    PathPoint p = target;
    const std::uint32_t s = index(seed_.x, seed_.y);
    for (std::uint32_t n = t; n != s; n = index(p.x, p.y)) {
        path.push_back(p);
        const int k = state_[n] & kStepMask;
        p.x += kDx[k];
        p.y += kDy[k];
    }
    path.push_back(seed_);
    std::reverse(path.begin(), path.end());
    return path;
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
            const auto tile = costs_.Get(tx, ty);
            const std::int32_t bx = tx << kShift, by = ty << kShift;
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
    for (const auto& t : windowTiles_)
        if (t && t.use_count() == 1) bytes += EdgeCosts::kTileBytes; // evicted from the cache
    bytes += dist_.capacity() * sizeof(std::uint32_t) + state_.capacity();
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
