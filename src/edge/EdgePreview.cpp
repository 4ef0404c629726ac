#include "edge/EdgePreview.h"
#include "imaging/pixmora3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace edge {
namespace {

using std::int32_t;
using std::uint8_t;

// The picture pixel shown at screen offset i (saturated to the 32-bit range).
int32_t Sample(double origin, double zoom, int32_t i) {
    const double v = std::floor(origin + double(i) / zoom);
    return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}

struct MaskOwner {
    dib d{};
    ~MaskOwner() { FreeDIB(d); }
};

} // namespace

std::int32_t PreviewTiles::TileSide(const Options& options) {
    // The window of a tile of side t costs (t + 2 reach)^2; a boundary of length L crosses about
    // L (t + 2 reach) / t^2 tiles, so the work L (t + 2 reach)^3 / t^2 is least at t = 4 reach.
    const std::int32_t side = 4 * Reach(options);
    return std::clamp((side + 31) / 32 * 32, 64, 1024);
}

void PreviewTiles::Render(const Source& source, const Options& options, Rect r, std::uint8_t* out,
                          std::ptrdiff_t stride) {
    if (r.Empty()) return;
    if (!haveOptions_ || !(options == options_)) {
        tiles_.clear();
        bytes_ = 0;
        options_ = options;
        haveOptions_ = true;
        side_ = TileSide(options);
    }
    const int32_t t = side_;
    const std::uint64_t start = clock_;
    auto tileAt = [&](int32_t tx, int32_t ty) {
        return Rect{tx * t, ty * t, std::min(t, source.width - tx * t),
                    std::min(t, source.height - ty * t)};
    };
    // The windows around the tiles still to compute against the window around r: where the
    // radii are large, computing r in one piece costs much less (and keeps nothing for later);
    // up to twice as much is paid for tiles that a moved view uses again.
    const int32_t reach = Reach(options);
    auto windowArea = [&](Rect q) {
        const std::int64_t w = std::min(q.x + q.w + reach, source.width) - std::max(q.x - reach, 0);
        const std::int64_t h =
            std::min(q.y + q.h + reach, source.height) - std::max(q.y - reach, 0);
        return w * h;
    };
    std::int64_t tiled = 0;
    for (int32_t ty = r.y / t; ty <= (r.y + r.h - 1) / t; ++ty)
        for (int32_t tx = r.x / t; tx <= (r.x + r.w - 1) / t; ++tx)
            if (!tiles_.count({tx, ty})) {
                if (IsPlain(source, options, tileAt(tx, ty)))
                    tiles_.emplace(std::make_pair(tx, ty), Tile{});
                else
                    tiled += windowArea(tileAt(tx, ty));
            }
    if (tiled > 2 * windowArea(r)) {
        edge::Render(source, options, r, out, stride, &work_);
        return;
    }
    for (int32_t ty = r.y / t; ty <= (r.y + r.h - 1) / t; ++ty)
        for (int32_t tx = r.x / t; tx <= (r.x + r.w - 1) / t; ++tx) {
            const Rect tile = tileAt(tx, ty);
            auto it = tiles_.find({tx, ty});
            if (it == tiles_.end()) {
                Tile made;
                made.rgba.resize(std::size_t(tile.w) * std::size_t(tile.h) * 4);
                edge::Render(source, options, tile, made.rgba.data(), std::ptrdiff_t(tile.w) * 4,
                             &work_);
                bytes_ += made.rgba.size();
                ++computed_;
                it = tiles_.emplace(std::make_pair(tx, ty), std::move(made)).first;
            }
            it->second.lastUse = ++clock_;
            // The part of the tile inside r.
            const int32_t x0 = std::max(r.x, tile.x), x1 = std::min(r.x + r.w, tile.x + tile.w);
            const int32_t y0 = std::max(r.y, tile.y), y1 = std::min(r.y + r.h, tile.y + tile.h);
            for (int32_t y = y0; y < y1; ++y) {
                uint8_t* to = out + std::ptrdiff_t(y - r.y) * stride + std::ptrdiff_t(x0 - r.x) * 4;
                if (it->second.rgba.empty())
                    source.rgba(y, x0, x1 - x0, to);
                else
                    std::memcpy(to,
                                it->second.rgba.data() +
                                    (std::size_t(y - tile.y) * std::size_t(tile.w) +
                                     std::size_t(x0 - tile.x)) *
                                        4,
                                std::size_t(x1 - x0) * 4);
            }
        }
    // The least recently shown tiles go first; the ones just shown stay.
    while (bytes_ > budget_) {
        auto oldest = tiles_.end();
        for (auto it = tiles_.begin(); it != tiles_.end(); ++it)
            if (!it->second.rgba.empty() &&
                (oldest == tiles_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == tiles_.end() || oldest->second.lastUse > start) break;
        bytes_ -= oldest->second.rgba.size();
        tiles_.erase(oldest);
    }
}

void RenderView(const Source& source, const Options& options, const View& view, std::uint8_t* out,
                std::ptrdiff_t stride, PreviewTiles* tiles) {
    if (view.w <= 0 || view.h <= 0 || !(view.zoom > 0)) return;
    // The screen columns and rows that show the picture, and the picture pixel of each.
    std::vector<int32_t> xs, ys;
    int32_t firstI = -1, firstJ = -1;
    for (int32_t i = 0; i < view.w; ++i) {
        const int32_t x = Sample(view.left, view.zoom, i);
        if (x < 0 || x >= source.width) continue;
        if (firstI < 0) firstI = i;
        xs.push_back(x);
    }
    for (int32_t j = 0; j < view.h; ++j) {
        const int32_t y = Sample(view.top, view.zoom, j);
        if (y < 0 || y >= source.height) continue;
        if (firstJ < 0) firstJ = j;
        ys.push_back(y);
    }
    const int32_t cols = int32_t(xs.size()), rows = int32_t(ys.size());
    // Nothing where no picture pixel is shown; the rest is written below.
    for (int32_t j = 0; j < view.h; ++j) {
        uint8_t* row = out + j * stride;
        if (cols == 0 || j < firstJ || j >= firstJ + rows) {
            std::memset(row, 0, std::size_t(view.w) * 4);
            continue;
        }
        std::memset(row, 0, std::size_t(firstI) * 4);
        std::memset(row + std::ptrdiff_t(firstI + cols) * 4, 0,
                    std::size_t(view.w - firstI - cols) * 4);
    }
    if (xs.empty() || ys.empty()) return;

    if (view.zoom >= 1.0) {
        // The shown region exactly, then each picture pixel repeated.
        const Rect r{xs.front(), ys.front(), xs.back() - xs.front() + 1,
                     ys.back() - ys.front() + 1};
        uint8_t* const shown = out + firstJ * stride + std::ptrdiff_t(firstI) * 4;
        if (view.zoom == 1.0) {
            // One screen pixel per picture pixel: the region straight into the view's rows.
            if (tiles)
                tiles->Render(source, options, r, shown, stride);
            else
                Render(source, options, r, shown, stride);
            return;
        }
        std::vector<uint8_t> region(std::size_t(r.w) * std::size_t(r.h) * 4);
        if (tiles)
            tiles->Render(source, options, r, region.data(), std::ptrdiff_t(r.w) * 4);
        else
            Render(source, options, r, region.data(), std::ptrdiff_t(r.w) * 4);
        for (int32_t j = 0; j < rows; ++j) {
            const uint8_t* src = region.data() + std::size_t(ys[std::size_t(j)] - r.y) * r.w * 4;
            std::uint32_t* dst =
                reinterpret_cast<std::uint32_t*>(out + (firstJ + j) * stride) + firstI;
            for (int32_t i = 0; i < cols; ++i)
                std::memcpy(dst + i, src + std::size_t(xs[std::size_t(i)] - r.x) * 4, 4);
        }
        return;
    }

    // Below 100 %: the shown pixels as a small picture of their own.
    MaskOwner mask;
    newdib(mask.d, cols, rows, 1, nullptr, 0);
    if (!mask.d.poi) return;
    std::vector<uint8_t> small(std::size_t(cols) * std::size_t(rows) * 4);
    const int32_t x0 = xs.front(), span = xs.back() - x0 + 1;
    std::vector<uint8_t> line(std::size_t(span) * 4);
    for (int32_t j = 0; j < rows; ++j) {
        source.rgba(ys[std::size_t(j)], x0, span, line.data());
        uint8_t* dst = small.data() + std::size_t(j) * cols * 4;
        uint8_t* bits = DIBRow(mask.d, j);
        for (int32_t i = 0; i < cols; ++i) {
            std::memcpy(dst + std::size_t(i) * 4,
                        line.data() + std::size_t(xs[std::size_t(i)] - x0) * 4, 4);
            if (dst[std::size_t(i) * 4 + 3] == 0) bits[i >> 3] |= uint8_t(0x80u >> (i & 7));
        }
    }
    Source sampled;
    sampled.mask = &mask.d;
    sampled.width = cols;
    sampled.height = rows;
    sampled.rgba = [&small, cols](int32_t y, int32_t x, int32_t n, uint8_t* to) {
        std::memcpy(to, small.data() + (std::size_t(y) * cols + std::size_t(x)) * 4,
                    std::size_t(n) * 4);
    };
    Options scaled = options;
    auto scale = [&](int32_t radius) {
        return radius > 0 ? std::max<int32_t>(1, int32_t(std::lround(radius * view.zoom))) : 0;
    };
    scaled.feather = scale(options.feather);
    scaled.refine = scale(options.refine);
    std::vector<uint8_t> result(small.size());
    Render(sampled, scaled, {0, 0, cols, rows}, result.data(), std::ptrdiff_t(cols) * 4,
           tiles ? tiles->Work() : nullptr);
    for (int32_t j = 0; j < rows; ++j)
        std::memcpy(out + (firstJ + j) * stride + std::ptrdiff_t(firstI) * 4,
                    result.data() + std::size_t(j) * cols * 4, std::size_t(cols) * 4);
}

} // namespace edge
