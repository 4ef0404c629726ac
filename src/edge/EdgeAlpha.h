// Clean edges for the export, without Qt: an 8-bit alpha worked out from the one-bit mask (and
// the picture where asked) at export time. The mask itself never changes.
//
// - Anti-aliasing turns the mask's stair steps into partial coverage: along runs of three and
//   more pixels the coverage of the straight line through the steps' middles is interpolated
//   (exact for straight edges at shallow and steep angles); where the steps are shorter (edges
//   near the diagonals) a small Gaussian of the mask gives the distance to the edge.
// - Feather blurs the alpha with a Gaussian whose kernel falls to 1/255 at the radius; "inside
//   only" lets it fade in from the boundary so no background is added.
// - Refinement gives pixels within the radius of the boundary an alpha from the picture: each is
//   placed between the local mean colours of the sure foreground and the sure background (the
//   mask's pixels farther than the radius from the boundary); outside that band the alpha stays
//   as the mask says.
// - Defringing replaces the colour of partly covered pixels with an estimate of the foreground
//   colour, so the old background does not shine through on a new one.
//
// Every result pixel depends only on the mask and picture within Reach() of it, so a region
// (the preview's view) is computed from a window around it alone, and a window without a
// boundary costs a copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/Pixmora3.h"

namespace edge {

inline constexpr std::int32_t kMaxFeather = 50;
inline constexpr std::int32_t kMaxRefine = 50;
inline constexpr std::int32_t kMaxTrimMargin = 1000;

struct Options {
    bool antialias = false;
    std::int32_t feather = 0; // radius in pixels, 0 to kMaxFeather
    bool featherInside = false;
    std::int32_t refine = 0; // radius in pixels, 0 to kMaxRefine
    bool defringe = false;
    bool operator==(const Options&) const = default;
};

struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool Empty() const { return w <= 0 || h <= 0; }
    bool operator==(const Rect&) const = default;
};

// The picture with its mask as the edge computation reads it.
struct Source {
    const dib* mask = nullptr; // 1 bit per pixel, bit 1 transparent
    std::int32_t width = 0, height = 0;
    // n pixels of row y (0 = top) from column x0 as RGBA: the picture's colours, alpha 255 where
    // the mask is opaque, 0 where transparent.
    std::function<void(std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* rgba)> rgba;
};

// How far (in pixels, either axis) the mask and picture around a pixel decide its result.
std::int32_t Reach(const Options& options);

// Whether the result of region r is the picture with the mask's alpha as it is: no option that
// changes alpha, or no boundary within reach of r.
bool IsPlain(const Source& source, const Options& options, Rect r);

// Memory Render keeps from one call to the next, so that the tiles after the first take what
// the first one took instead of fresh pages (each of which costs a fault and the system's
// zeroing, more than the band's work on it). One for each thread that renders; it keeps at most
// 32 MiB.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    class Pool;
    Pool* pool() { return pool_.get(); }

private:
    std::unique_ptr<Pool> pool_;
};

// The result of region r (inside the picture) as RGBA with straight alpha into out, rows of
// stride bytes; with work, in memory kept there.
void Render(const Source& source, const Options& options, Rect r, std::uint8_t* out,
            std::ptrdiff_t stride, Workspace* work = nullptr);

// The smallest box that holds every pixel with alpha above 0, grown by margin on each side and
// cut to the w x h picture; empty when every pixel is transparent.
Rect ContentBox(const std::uint8_t* rgba, std::int32_t w, std::int32_t h, std::ptrdiff_t stride,
                std::int32_t margin);

// Colour 0 wherever alpha is 0.
void ClearTransparent(std::uint8_t* rgba, std::int32_t w, std::int32_t h, std::ptrdiff_t stride);

} // namespace edge
