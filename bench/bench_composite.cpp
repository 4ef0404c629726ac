// The work-area composite (picture XOR, mask AND, picture XOR onto the background) against the
// cost of clearing one 1920 x 1080 frame, measured in the same run.
//
//   BM_FrameClear                 memset of the frame: the baseline
//   BM_Composite/<zoom>           background fill + fused composite of a 6000 x 4000 picture
//   BM_CompositeSmall             the same at 100 % with a 2000 x 1200 picture filling the frame
//   BM_CompositeThreeCalls/<zoom> the three separate StretchDIBits, for comparison
//
// The ratio of each composite to BM_FrameClear is what matters; it is also given as the counter
// "x_clear" (processor time of one paint over the clear's, measured once in the same run; processor
// time, so that other work on the machine skews the ratio less than wall time would).
#include <benchmark/benchmark.h>

#include <ctime>
#include <cmath>
#include <cstring>

#include "core/Pixmora3.h"
#include "platform/gdi/gdi.h"

namespace {

constexpr int kFrameW = 1920, kFrameH = 1080;

struct Scene {
    dib pic{}, mask{};
    Scene(int w, int h) {
        newdib(pic, w, h, 24, nullptr, 0);
        newdib(mask, w, h, 1, nullptr, 0);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = DIBRow(pic, y);
            for (int x = 0; x < w; ++x) {
                row[3 * x] = std::uint8_t(x * 7 + y);
                row[3 * x + 1] = std::uint8_t(x ^ y);
                row[3 * x + 2] = std::uint8_t(y * 3);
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
    static Scene s(6000, 4000);
    return s;
}
Scene& Small() {
    static Scene s(2000, 1200);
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

double g_clearSeconds = 0; // measured by BM_FrameClear in this run

// One paint: background fill, then the picture at zoom, scrolled so the view shows the middle
// of the picture (or the picture centred when it is smaller than the frame).
template <class Draw> void Paint(benchmark::State& state, Scene& s, int zoom, Draw draw) {
    Frame f;
    const std::int32_t wz = Scaled(DIBWidth(s.pic), zoom), hz = Scaled(DIBHeight(s.pic), zoom);
    const std::int32_t offx = (kFrameW - wz) / 2 + 17, offy = (kFrameH - hz) / 2 + 11;
    const gdi::HDC dc = f.bit.Canvas();
    double total = 0;
    for (auto _ : state) {
        const std::clock_t t0 = std::clock();
        gdi::FillRect(dc, {0, 0, kFrameW, kFrameH}, RGB(255, 255, 255));
        draw(dc, offx, offy, wz, hz);
        benchmark::ClobberMemory();
        total += double(std::clock() - t0) / CLOCKS_PER_SEC;
    }
    state.counters["x_clear"] =
        total / double(state.iterations()) / (g_clearSeconds > 0 ? g_clearSeconds : ClearSeconds());
}

void Fused(benchmark::State& state, Scene& s, int zoom) {
    Paint(state, s, zoom, [&](gdi::HDC dc, int x, int y, int w, int h) {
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
    g_clearSeconds = double(std::clock() - t0) / CLOCKS_PER_SEC / double(state.iterations());
    state.counters["x_clear"] = 1.0;
}
BENCHMARK(BM_FrameClear)->Unit(benchmark::kMicrosecond);

void BM_Composite(benchmark::State& state) {
    Fused(state, Big(), int(state.range(0)));
}
BENCHMARK(BM_Composite)
    ->Arg(10)
    ->Arg(25)
    ->Arg(100)
    ->Arg(400)
    ->Arg(30000)
    ->Unit(benchmark::kMicrosecond);

void BM_CompositeSmall(benchmark::State& state) {
    Fused(state, Small(), 100);
}
BENCHMARK(BM_CompositeSmall)->Unit(benchmark::kMicrosecond);

void BM_CompositeThreeCalls(benchmark::State& state) {
    Scene& s = Big();
    Paint(state, s, int(state.range(0)), [&](gdi::HDC dc, int x, int y, int w, int h) {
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
