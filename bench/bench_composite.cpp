// The work-area composite (picture XOR, mask AND, picture XOR onto the background), each figure
// beside baselines measured in the same run:
//
//   BM_FrameClear                 memset of a 1920 x 1080 frame
//   BM_ReadSource/<zoom>          a pure read of the picture and mask cache lines that the frame
//                                 needs at that zoom (one load per line): the bandwidth floor
//   BM_Pixman/<zoom>              pixman's nearest OP_SRC scale of the same picture into the same
//                                 frame (its 24-bit source, as stored)
//   BM_Pixman32/<zoom>            the same from a 32-bit copy of the picture (pixman's best case)
//   BM_CompositeOnly/<zoom>       the fused composite alone, onto a filled frame, each time after
//                                 the pure read of its source lines (timed apart: x_read_paired)
//   BM_CompositeOnlyPlain/<zoom>  the same with the plain rows (SIMD off)
//   BM_Composite/<zoom>           background fill + fused composite, as a paint does
//   BM_CompositeSmall             the same at 100 % with a 2000 x 1200 picture filling the frame
//   BM_CompositeThreeCalls/<zoom> the three separate StretchDIBits, for comparison
//
// The picture is the largest JPEG photo under /usr/share/backgrounds when there is one (Debian's
// wallpaper packages), scaled up to 6000 x 4000, a synthetic picture of that size otherwise; the
// mask has transparent discs on a grid and a transparent band. Counters: "x_clear" (processor
// time over the frame clear's), "x_read" (over the pure read at the same zoom, measured in its
// own benchmark), "x_read_paired" (over the pure read timed in the same loop, so that a change
// of load on the machine between benchmarks does not move the ratio) and "x_pixman" (over
// pixman's 24-bit scale at the same zoom).
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <QDirIterator>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/gdi/composite.h"
#include "platform/gdi/gdi.h"

namespace {

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kPicW = 6000, kPicH = 4000;

// The largest JPEG photo of the wallpaper packages, or a null image.
QImage Photo() {
    QString best;
    qint64 bestSize = 0;
    QDirIterator it(QStringLiteral("/usr/share/backgrounds"), {QStringLiteral("*.jpg")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().size() > bestSize) {
            bestSize = it.fileInfo().size();
            best = it.filePath();
        }
    }
    QImage img;
    if (!best.isEmpty() && img.load(best)) {
        std::fprintf(stderr, "picture: %s (%dx%d), scaled to %dx%d\n", qPrintable(best),
                     img.width(), img.height(), kPicW, kPicH);
        return img.scaled(kPicW, kPicH, Qt::IgnoreAspectRatio, Qt::FastTransformation)
            .convertToFormat(QImage::Format_RGB888);
    }
    std::fprintf(stderr, "picture: synthetic %dx%d (no photo under /usr/share/backgrounds)\n",
                 kPicW, kPicH);
    return {};
}

struct Scene {
    dib pic{}, mask{};
    Scene(int w, int h, bool photo) {
        newdib(pic, w, h, 24, nullptr, 0);
        newdib(mask, w, h, 1, nullptr, 0);
        const QImage img = photo ? Photo() : QImage();
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = DIBRow(pic, y);
            if (!img.isNull()) {
                const std::uint8_t* src = img.constScanLine(y); // R, G, B
                for (int x = 0; x < w; ++x) {
                    row[3 * x] = src[3 * x + 2];
                    row[3 * x + 1] = src[3 * x + 1];
                    row[3 * x + 2] = src[3 * x];
                }
            } else {
                for (int x = 0; x < w; ++x) {
                    row[3 * x] = std::uint8_t(x * 7 + y);
                    row[3 * x + 1] = std::uint8_t(x ^ y);
                    row[3 * x + 2] = std::uint8_t(y * 3);
                }
            }
            // Mask: transparent discs on a grid plus a transparent band, the rest opaque.
            std::uint8_t* m = DIBRow(mask, y);
            for (int x = 0; x < w; ++x) {
                const int cx = x % 400 - 200, cy = y % 400 - 200;
                const bool transparent =
                    cx * cx + cy * cy < 120 * 120 || (y > h / 3 && y < h / 3 + 200);
                if (transparent) m[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
            }
        }
    }
    ~Scene() {
        deldib(pic);
        deldib(mask);
    }
};

Scene& Big() {
    static Scene s(kPicW, kPicH, true);
    return s;
}
Scene& Small() {
    static Scene s(2000, 1200, false);
    return s;
}

struct Frame {
    gdi::TBitmap bit{32};
    Frame() { bit.SetSize(kFrameW, kFrameH); }
};

std::int32_t Scaled(std::int32_t n, int zoom) {
    return std::int32_t(std::nearbyint(static_cast<long double>(n) * zoom / 100.0L));
}

void ClearFrame(Frame& f) {
    std::memset(gdi::Bits(f.bit.Handle()), 0xff,
                std::size_t(gdi::Stride(f.bit.Handle())) * std::size_t(f.bit.Height()));
}

double ClearSeconds() {
    static const double seconds = [] {
        Frame f;
        for (int i = 0; i < 20; ++i) ClearFrame(f);
        const std::clock_t t0 = std::clock();
        constexpr int kRuns = 400;
        for (int i = 0; i < kRuns; ++i) {
            ClearFrame(f);
            benchmark::ClobberMemory();
        }
        return double(std::clock() - t0) / CLOCKS_PER_SEC / kRuns;
    }();
    return seconds;
}

double g_clearSeconds = 0;             // measured by BM_FrameClear in this run
std::map<int, double> g_readSeconds;   // by zoom, measured by BM_ReadSource
std::map<int, double> g_pixmanSeconds; // by zoom, measured by BM_Pixman

// Where the scaled picture lies in the frame: the view shows the middle of the picture, or the
// picture centred when it is smaller than the frame.
struct Placement {
    std::int32_t wz, hz, offx, offy;
    // The visible destination rectangle, clipped to the frame.
    std::int32_t x0, y0, x1, y1;
    Placement(const Scene& s, int zoom) {
        wz = Scaled(DIBWidth(s.pic), zoom);
        hz = Scaled(DIBHeight(s.pic), zoom);
        offx = (kFrameW - wz) / 2 + 17;
        offy = (kFrameH - hz) / 2 + 11;
        x0 = std::max(0, offx);
        y0 = std::max(0, offy);
        x1 = std::min(kFrameW, offx + wz);
        y1 = std::min(kFrameH, offy + hz);
    }
};

double PerIteration(benchmark::State& state, std::clock_t t0) {
    return double(std::clock() - t0) / CLOCKS_PER_SEC / double(state.iterations());
}

void Ratios(benchmark::State& state, double seconds, int zoom) {
    state.counters["x_clear"] = seconds / (g_clearSeconds > 0 ? g_clearSeconds : ClearSeconds());
    if (g_readSeconds.count(zoom)) state.counters["x_read"] = seconds / g_readSeconds[zoom];
    if (g_pixmanSeconds.count(zoom)) state.counters["x_pixman"] = seconds / g_pixmanSeconds[zoom];
}

// One paint: background fill, then the picture at zoom.
template <class Draw>
void Paint(benchmark::State& state, Scene& s, int zoom, bool fill, Draw draw) {
    Frame f;
    const Placement p(s, zoom);
    const gdi::HDC dc = f.bit.Canvas();
    gdi::FillRect(dc, {0, 0, kFrameW, kFrameH}, RGB(255, 255, 255));
    double total = 0;
    for (auto _ : state) {
        const std::clock_t t0 = std::clock();
        if (fill) gdi::FillRect(dc, {0, 0, kFrameW, kFrameH}, RGB(255, 255, 255));
        draw(dc, p.offx, p.offy, p.wz, p.hz);
        benchmark::ClobberMemory();
        total += double(std::clock() - t0) / CLOCKS_PER_SEC;
    }
    Ratios(state, total / double(state.iterations()), zoom);
}

void Fused(benchmark::State& state, Scene& s, int zoom, bool fill) {
    Paint(state, s, zoom, fill, [&](gdi::HDC dc, int x, int y, int w, int h) {
        gdi::CompositeMaskedDIB(dc, x, y, w, h, s.pic.poi, s.pic.pmi, s.mask.poi, s.mask.pmi);
    });
}

void BM_FrameClear(benchmark::State& state) {
    Frame f;
    const std::clock_t t0 = std::clock();
    for (auto _ : state) {
        ClearFrame(f);
        benchmark::ClobberMemory();
    }
    g_clearSeconds = PerIteration(state, t0);
    state.counters["x_clear"] = 1.0;
}
BENCHMARK(BM_FrameClear)->Unit(benchmark::kMicrosecond);

// The picture and mask byte spans that the visible rows sample, from their first cache line.
struct Span {
    const std::uint8_t* from;
    const std::uint8_t* to;
};
std::vector<Span> SourceSpans(const Scene& s, int zoom) {
    const Placement p(s, zoom);
    const std::int64_t W = DIBWidth(s.pic), H = DIBHeight(s.pic);
    std::vector<Span> spans;
    const std::int64_t c0 = W * (p.x0 - p.offx) / p.wz, c1 = W * (p.x1 - 1 - p.offx) / p.wz;
    auto line = [](const std::uint8_t* a) {
        return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(a) &
                                                     ~std::uintptr_t(63));
    };
    for (std::int64_t y = p.y0; y < p.y1; ++y) {
        const std::int32_t k = std::int32_t(H - 1 - H * (y - p.offy) / p.hz); // stored row
        const std::uint8_t* prow =
            static_cast<const std::uint8_t*>(s.pic.poi) + std::int64_t(k) * s.pic.bytew;
        const std::uint8_t* mrow =
            static_cast<const std::uint8_t*>(s.mask.poi) + std::int64_t(k) * s.mask.bytew;
        spans.push_back({line(prow + 3 * c0), prow + 3 * c1 + 3});
        spans.push_back({line(mrow + (c0 >> 3)), mrow + (c1 >> 3) + 1});
    }
    return spans;
}

// One load per cache line of the spans.
std::uint64_t ReadSpans(const std::vector<Span>& spans) {
    std::uint64_t sum = 0;
    for (const Span& sp : spans)
        for (const std::uint8_t* q = sp.from; q < sp.to; q += 64) {
            std::uint64_t v;
            std::memcpy(&v, q, 8);
            sum += v;
        }
    return sum;
}

// One load per cache line of every picture and mask byte span that the visible rows sample.
void BM_ReadSource(benchmark::State& state) {
    Scene& s = Big();
    const int zoom = int(state.range(0));
    const std::vector<Span> spans = SourceSpans(s, zoom);
    std::uint64_t sum = 0;
    const std::clock_t t0 = std::clock();
    for (auto _ : state) {
        sum += ReadSpans(spans);
        benchmark::DoNotOptimize(sum);
    }
    g_readSeconds[zoom] = PerIteration(state, t0);
    state.counters["x_clear"] =
        g_readSeconds[zoom] / (g_clearSeconds > 0 ? g_clearSeconds : ClearSeconds());
}
BENCHMARK(BM_ReadSource)->Arg(18)->Arg(25)->Unit(benchmark::kMicrosecond);

// pixman's nearest scale with OP_SRC of the picture into the visible rectangle. The bottom-up
// DIB is handed over as a top-down image with a negative stride.
void PixmanScale(benchmark::State& state, bool from32) {
    Scene& s = Big();
    const int zoom = int(state.range(0));
    const Placement p(s, zoom);
    const int W = DIBWidth(s.pic), H = DIBHeight(s.pic);
    std::vector<std::uint32_t> copy;
    pixman_image_t* src = nullptr;
    if (from32) {
        copy.resize(std::size_t(W) * std::size_t(H));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                copy[std::size_t(y) * std::size_t(W) + std::size_t(x)] = getpixel(s.pic, x, y);
        src = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, copy.data(), W * 4);
    } else {
        auto* top = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(s.pic.poi) +
                                                     std::int64_t(H - 1) * s.pic.bytew);
        src = pixman_image_create_bits(PIXMAN_r8g8b8, W, H, top, -s.pic.bytew);
    }
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(double(W) / p.wz),
                                pixman_double_to_fixed(double(H) / p.hz));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_NEAREST, nullptr, 0);
    Frame f;
    pixman_image_t* dst = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, kFrameW, kFrameH,
        reinterpret_cast<std::uint32_t*>(gdi::Bits(f.bit.Handle())), gdi::Stride(f.bit.Handle()));
    const std::clock_t t0 = std::clock();
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, p.x0 - p.offx, p.y0 - p.offy, 0,
                                 0, p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0);
        benchmark::ClobberMemory();
    }
    const double seconds = PerIteration(state, t0);
    if (!from32) g_pixmanSeconds[zoom] = seconds;
    Ratios(state, seconds, zoom);
    pixman_image_unref(dst);
    pixman_image_unref(src);
}

void BM_Pixman(benchmark::State& state) {
    PixmanScale(state, false);
}
BENCHMARK(BM_Pixman)->Arg(18)->Arg(25)->Unit(benchmark::kMicrosecond);

void BM_Pixman32(benchmark::State& state) {
    PixmanScale(state, true);
}
BENCHMARK(BM_Pixman32)->Arg(18)->Arg(25)->Unit(benchmark::kMicrosecond);

// The composite alone, and the pure read of its source lines measured in turn with it, so that
// both see the same load on the machine and the same cache: "x_read_paired" is the composite's
// time over the read's.
void CompositeBesideRead(benchmark::State& state) {
    Scene& s = Big();
    const int zoom = int(state.range(0));
    const std::vector<Span> spans = SourceSpans(s, zoom);
    Frame f;
    const Placement p(s, zoom);
    const gdi::HDC dc = f.bit.Canvas();
    gdi::FillRect(dc, {0, 0, kFrameW, kFrameH}, RGB(255, 255, 255));
    double composite = 0, read = 0;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        const std::clock_t t0 = std::clock();
        sum += ReadSpans(spans);
        benchmark::DoNotOptimize(sum);
        const std::clock_t t1 = std::clock();
        gdi::CompositeMaskedDIB(dc, p.offx, p.offy, p.wz, p.hz, s.pic.poi, s.pic.pmi, s.mask.poi,
                                s.mask.pmi);
        benchmark::ClobberMemory();
        const std::clock_t t2 = std::clock();
        read += double(t1 - t0);
        composite += double(t2 - t1);
    }
    Ratios(state, composite / CLOCKS_PER_SEC / double(state.iterations()), zoom);
    state.counters["x_read_paired"] = read > 0 ? composite / read : 0;
}

void BM_CompositeOnly(benchmark::State& state) {
    CompositeBesideRead(state);
}
BENCHMARK(BM_CompositeOnly)->Arg(18)->Arg(25)->Unit(benchmark::kMicrosecond);

// The same with the plain rows (no SIMD), to show what the processor's vector units add.
void BM_CompositeOnlyPlain(benchmark::State& state) {
    gdi::UseCompositeSimd(false);
    CompositeBesideRead(state);
    gdi::UseCompositeSimd(true);
}
BENCHMARK(BM_CompositeOnlyPlain)->Arg(18)->Arg(25)->Unit(benchmark::kMicrosecond);

void BM_Composite(benchmark::State& state) {
    Fused(state, Big(), int(state.range(0)), true);
}
BENCHMARK(BM_Composite)
    ->Arg(10)
    ->Arg(18)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(400)
    ->Arg(30000)
    ->Unit(benchmark::kMicrosecond);

void BM_CompositeSmall(benchmark::State& state) {
    Fused(state, Small(), 100, true);
}
BENCHMARK(BM_CompositeSmall)->Unit(benchmark::kMicrosecond);

void BM_CompositeThreeCalls(benchmark::State& state) {
    Scene& s = Big();
    Paint(state, s, int(state.range(0)), true, [&](gdi::HDC dc, int x, int y, int w, int h) {
        const int W = DIBWidth(s.pic), H = DIBHeight(s.pic);
        gdi::StretchDIBits(dc, x, y, w, h, 0, 0, W, H, s.pic.poi, s.pic.pmi, gdi::DIB_RGB_COLORS,
                           gdi::SRCINVERT);
        gdi::StretchDIBits(dc, x, y, w, h, 0, 0, W, H, s.mask.poi, s.mask.pmi, gdi::DIB_RGB_COLORS,
                           gdi::SRCAND);
        gdi::StretchDIBits(dc, x, y, w, h, 0, 0, W, H, s.pic.poi, s.pic.pmi, gdi::DIB_RGB_COLORS,
                           gdi::SRCINVERT);
    });
}
BENCHMARK(BM_CompositeThreeCalls)->Arg(10)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

} // namespace
