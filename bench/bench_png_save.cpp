// Saving photos with a mask as PNG, beside QImage::save of the same ARGB picture with Qt's
// default PNG settings, measured in the same run. The pictures are the JPEG photos in
// /usr/share/backgrounds (Debian's wallpaper packages) of at least 8 megapixels, or a synthetic
// photo-like picture where there are none. Each photo's Qt save runs first; the WritePng runs
// after it report their time and file size relative to it (time_vs_qt, size_vs_qt). RowByRow is
// the slower path taken when the memory for compressing in one go cannot be had.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/PngWrite.h"
#include "imaging/pixmora3.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMinMegapixels = 8;

// A photo-like picture: smooth colour fields (bilinear between random values every 48 pixels)
// with a little sensor noise.
QImage Synthetic() {
    constexpr int width = 6000, height = 4000, cell = 48;
    QImage img(width, height, QImage::Format_RGB32);
    std::mt19937 gen(42);
    const int gw = width / cell + 2;
    std::vector<float> grid(std::size_t(gw) * (height / cell + 2) * 3);
    for (float& v : grid) v = float(gen() % 256);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
        const float fy = float(y) / cell;
        const int iy = int(fy);
        const float ty = fy - float(iy);
        for (int x = 0; x < width; ++x) {
            const float fx = float(x) / cell;
            const int ix = int(fx);
            const float tx = fx - float(ix);
            std::uint32_t rgb = 0;
            for (int c = 0; c < 3; ++c) {
                auto g = [&](int a, int b) { return grid[(std::size_t(b) * gw + a) * 3 + c]; };
                const float v = (g(ix, iy) * (1 - tx) + g(ix + 1, iy) * tx) * (1 - ty) +
                                (g(ix, iy + 1) * (1 - tx) + g(ix + 1, iy + 1) * tx) * ty;
                const int n = std::clamp(int(v) + noise(gen), 0, 255);
                rgb = (rgb << 8) | std::uint32_t(n);
            }
            row[x] = 0xff000000u | rgb;
        }
    }
    return img;
}

// The picture as the program holds it (24 bits and a mask transparent outside a centred ellipse,
// about 40 % of the pixels; colours under transparent pixels stay), and as the ARGB image Qt
// saves.
struct Picture {
    dib pic{}, mask{};
    QImage argb;

    explicit Picture(const QImage& source) {
        const int width = source.width(), height = source.height();
        argb = source.convertToFormat(QImage::Format_ARGB32);
        newdib(pic, width, height, 24, nullptr, 0);
        newdib(mask, width, height, 1, nullptr, 0);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = DIBRow(pic, y);
            std::uint8_t* mrow = DIBRow(mask, y);
            auto* qrow = reinterpret_cast<std::uint32_t*>(argb.scanLine(y));
            for (int x = 0; x < width; ++x) {
                const std::uint32_t v = qrow[x];
                row[3 * x] = std::uint8_t(v), row[3 * x + 1] = std::uint8_t(v >> 8),
                        row[3 * x + 2] = std::uint8_t(v >> 16);
                const float dx = (float(x) - float(width) * 0.5f) / (float(width) * 0.5f);
                const float dy = (float(y) - float(height) * 0.5f) / (float(height) * 0.5f);
                if (dx * dx + dy * dy > 0.764f) {
                    mrow[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
                    qrow[x] = v & 0x00ffffffu;
                }
            }
        }
    }
    ~Picture() {
        FreeDIB(pic);
        FreeDIB(mask);
    }
};

// The photo's path, or empty for the synthetic picture. Only the picture in use is kept.
Picture& Load(const fs::path& photo) {
    static fs::path loaded = "-";
    static std::unique_ptr<Picture> picture;
    if (loaded != photo || !picture) {
        picture.reset();
        picture = std::make_unique<Picture>(photo.empty() ? Synthetic()
                                                          : QImage(QString::fromStdString(photo)));
        loaded = photo;
    }
    return *picture;
}

fs::path Folder() {
    auto dir = fs::temp_directory_path() / "trennwerk-bench-png";
    fs::create_directories(dir);
    return dir;
}

struct Baseline {
    double seconds = 0, bytes = 0;
};
std::map<fs::path, Baseline> qt;

void QtDefaultSave(benchmark::State& state, const fs::path& photo) {
    Picture& p = Load(photo);
    const auto path = Folder() / "qt.png";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!p.argb.save(QString::fromStdString(path.string()), "PNG"))
            state.SkipWithError("QImage::save failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Baseline& b = qt[photo];
    b.seconds = seconds / double(state.iterations());
    b.bytes = double(fs::file_size(path));
    fs::remove(path);
    state.counters["file_MB"] = b.bytes / 1e6;
    state.counters["megapixels"] = double(p.argb.width()) * p.argb.height() / 1e6;
}

void SaveWithMask(benchmark::State& state, const fs::path& photo, std::size_t memoryLimit) {
    Picture& p = Load(photo);
    const auto path = Folder() / "trennwerk.png";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string error;
        if (pngio::WritePng(path, p.pic, p.mask, &error, {}, memoryLimit) != pngio::SaveResult::Ok)
            state.SkipWithError(error.c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double bytes = double(fs::file_size(path));
    fs::remove(path);
    state.counters["file_MB"] = bytes / 1e6;
    const Baseline& b = qt[photo];
    if (b.seconds > 0) {
        state.counters["time_vs_qt"] = seconds / double(state.iterations()) / b.seconds;
        state.counters["size_vs_qt"] = bytes / b.bytes;
    }
}

std::vector<fs::path> Photos() {
    std::vector<fs::path> photos;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/backgrounds", ec)) {
        if (e.path().extension() != ".jpg") continue;
        const QSize size = QImageReader(QString::fromStdString(e.path().string())).size();
        if (double(size.width()) * size.height() >= kMinMegapixels * 1e6)
            photos.push_back(e.path());
    }
    std::sort(photos.begin(), photos.end());
    if (photos.empty()) photos.push_back({}); // the synthetic picture
    return photos;
}

// Qt first for each photo, so the runs after it have their baseline.
const bool registered = [] {
    bool first = true;
    for (const fs::path& photo : Photos()) {
        const std::string name = photo.empty() ? "synthetic" : photo.stem().string();
        benchmark::RegisterBenchmark(("QtDefaultSave/" + name).c_str(), QtDefaultSave, photo)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("WritePng/" + name).c_str(), SaveWithMask, photo,
                                     pngio::kAutomaticMemoryLimit)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
        if (first)
            benchmark::RegisterBenchmark(("WritePngRowByRow/" + name).c_str(), SaveWithMask, photo,
                                         std::size_t(0))
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->UseRealTime();
        first = false;
    }
    return true;
}();

} // namespace
