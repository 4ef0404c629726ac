// Export files: what is written (PNG and WebP read back with their own libraries) against the
// edge computation in memory, trimming and clearing, and the failures that must leave an
// existing file alone.
#include <gtest/gtest.h>
#include <png.h>
#include <webp/decode.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edge/ExportFile.h"
#include "support/edge_scenes.h"
#include "imaging/pixmora3.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own directory under the system's temporary directory, named from the process
// id and the test's name so that test processes running side by side don't share files. SetUp
// starts it empty, the tests reach into it through Path, and TearDown removes it with everything
// in it.
class Export : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("trennwerk-export-" + std::to_string(::getpid()) + "-" + info->name());
        // A directory left over under the same process id would spoil the count of directory
        // entries that FailuresLeaveTheTargetAlone makes.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    fs::path dir_;
};

struct Decoded {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
};

// Reads in libpng's two steps: the first takes the header, the second converts the pixels into the
// caller's buffer. A failure in either gives a picture of size 0 x 0, which the callers' size
// assertions catch before they look at pixels.
Decoded ReadPng(const fs::path& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Decoded d;
    if (!png_image_begin_read_from_file(&image, p.c_str())) return d;
    // Must stand between the two steps: the first call sets the file's own format, and both
    // PNG_IMAGE_SIZE and the conversion go by the format set here, four bytes a pixel.
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return {};
    d.w = int(image.width), d.h = int(image.height);
    return d;
}

// libwebp allocates the pixels itself, so they are copied into the vector and given back with
// WebPFree. A file it can't decode gives an empty picture of size 0 x 0.
Decoded ReadWebp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    Decoded d;
    std::uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &d.w, &d.h);
    if (!pixels) return {};
    d.rgba.assign(pixels, pixels + std::size_t(d.w) * d.h * 4);
    WebPFree(pixels);
    return d;
}

// The part (x, y, w, h) of a w0-wide RGBA picture.
std::vector<std::uint8_t> Crop(const std::vector<std::uint8_t>& rgba, int w0, edge::Rect r) {
    std::vector<std::uint8_t> out;
    for (int y = r.y; y < r.y + r.h; ++y) {
        // For w0 = 200, r.x = 17 and y = 2 the row starts at byte (400 + 17) * 4 = 1668. The
        // result is packed without gaps, r.w * 4 bytes a row; r must lie inside the picture, since
        // nothing is clipped here.
        const auto* row = rgba.data() + (std::size_t(y) * w0 + r.x) * 4;
        out.insert(out.end(), row, row + std::size_t(r.w) * 4);
    }
    return out;
}

// Renders the scene once in memory, then exports it in four ways and compares the decoded bytes
// exactly. The WebP cases leave the lossless setting at its default, so they also rest on that
// default being lossless.
TEST_F(Export, FilesHoldTheComputedEdges) {
    edgescene::Scene s;
    edgescene::Disc(s);
    exportio::Settings soft;
    soft.edges.antialias = true;
    soft.edges.feather = 3;
    soft.edges.defringe = true;
    const auto expected = edgescene::RenderAll(s, soft.edges);

    struct Case {
        const char* name;
        exportio::Format format;
        bool trim, clear;
        int margin;
    };
    const Case cases[] = {
        {"PNG, whole picture, colours kept", exportio::Format::Png, false, false, 0},
        {"PNG, trimmed with a margin, cleared", exportio::Format::Png, true, true, 4},
        {"WebP lossless, colours kept", exportio::Format::Webp, false, false, 0},
        {"WebP lossless, trimmed, cleared", exportio::Format::Webp, true, true, 0},
    };
    for (const Case& c : cases) {
        exportio::Settings settings = soft;
        settings.format = c.format;
        settings.trim = c.trim;
        settings.margin = c.margin;
        settings.clear = c.clear;
        // The name has no extension, so the format can only come from the settings. Each case
        // after the first also replaces the file of the case before.
        const fs::path file = Path("out");
        std::string error;
        ASSERT_EQ(exportio::Export(file, s.picture, s.mask, settings, &error),
                  pngio::SaveResult::Ok)
            << c.name << ": " << error;
        const Decoded d = c.format == exportio::Format::Png ? ReadPng(file) : ReadWebp(file);
        edge::Rect box{0, 0, s.w, s.h};
        // Without trimming the box stays the whole picture; with it, the size and position must
        // match the content box of the in-memory result, margin included.
        if (c.trim) box = edge::ContentBox(expected.data(), s.w, s.h, s.w * 4, c.margin);
        ASSERT_EQ(d.w, box.w) << c.name;
        ASSERT_EQ(d.h, box.h) << c.name;
        // The disc's alpha reaches from x = 20 - feather to 181 + feather.
        if (c.trim) {
            // Keeps the trimmed cases from passing with a box that trims nothing, where file and
            // expectation would agree on the full size.
            EXPECT_LT(box.w, s.w - 20) << c.name;
        }
        std::vector<std::uint8_t> want = Crop(expected, s.w, box);
        // Runs on the cropped copy, whose rows are box.w * 4 bytes apart, no longer s.w * 4.
        if (c.clear) edge::ClearTransparent(want.data(), box.w, box.h, box.w * 4);
        EXPECT_TRUE(d.rgba == want) << c.name;
    }
}

// Lossy colours can't be compared byte for byte, so only the size and the mean error of the alpha
// are checked.
TEST_F(Export, LossyWebpKeepsSizeAndRoughAlpha) {
    edgescene::Scene s;
    edgescene::Polygon(s);
    exportio::Settings settings;
    settings.edges.antialias = true;
    settings.format = exportio::Format::Webp;
    settings.lossless = false;
    settings.quality = 80;
    std::string error;
    ASSERT_EQ(exportio::Export(Path("p.webp"), s.picture, s.mask, settings, &error),
              pngio::SaveResult::Ok)
        << error;
    const Decoded d = ReadWebp(Path("p.webp"));
    ASSERT_EQ(d.w, s.w);
    ASSERT_EQ(d.h, s.h);
    const auto expected = edgescene::RenderAll(s, settings.edges);
    double diff = 0;
    // Starts at byte 3 and steps by 4, so it visits the alpha of each pixel only. The size
    // assertions above must come first, as they make the two buffers equally long.
    for (std::size_t i = 3; i < expected.size(); i += 4) diff += std::abs(d.rgba[i] - expected[i]);
    EXPECT_LT(diff / double(s.w * s.h), 1.0); // alpha is kept at full quality
}

// A picture several rows of tiles tall: the rows are shared between two threads, each computing
// in memory kept from its tiles before; the file must still hold the whole picture computed at
// once, and a cancel while computing must stop both threads and leave no file.
TEST_F(Export, TallPicturesHoldTheWholeComputation) {
    edgescene::Scene s;
    s.w = 300, s.h = 1100;
    // The size has just been changed by hand, so the coverage buffer is sized anew and zeroed
    // before the ellipse is added to it.
    s.alpha.assign(std::size_t(s.w) * s.h, 0.0);
    edgescene::Poly ellipse;
    for (int i = 0; i < 4096; ++i) {
        const double t = 2 * M_PI * i / 4096;
        // Centre (150, 550) with half axes 120 and 510 spans x 30 to 270 and y 40 to 1060, the
        // same box that CommitSelection gets below.
        ellipse.push_back({150 + 120 * std::cos(t), 550 + 510 * std::sin(t)});
    }
    edgescene::AddCoverage(ellipse, s.w, s.h, s.alpha);
    edgescene::Paint(s);
    tools::CommitSelection(s.mask, s.w, s.h, tools::SelectionShape::Ellipse, 30, 40, 270, 1060);

    exportio::Settings settings;
    settings.edges.antialias = true;
    settings.edges.feather = 6;
    settings.edges.featherInside = true;
    settings.edges.refine = 5;
    settings.edges.defringe = true;
    const auto expected = edgescene::RenderAll(s, settings.edges);
    const fs::path file = Path("tall.png");
    std::string error;
    ASSERT_EQ(exportio::Export(file, s.picture, s.mask, settings, &error), pngio::SaveResult::Ok)
        << error;
    const Decoded d = ReadPng(file);
    ASSERT_EQ(d.w, s.w);
    ASSERT_EQ(d.h, s.h);
    EXPECT_TRUE(d.rgba == expected);

    // The finished file has to go first, or the last check would find it and say nothing about the
    // cancelled export.
    fs::remove(file);
    int calls = 0;
    // Returns true on the first call and false on the second. A final count of exactly 2 shows
    // that progress isn't reported again after the refusal.
    EXPECT_EQ(exportio::Export(file, s.picture, s.mask, settings, &error,
                               [&](std::int32_t, std::int32_t) { return ++calls < 2; }),
              pngio::SaveResult::Cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Export, FailuresLeaveTheTargetAlone) {
    edgescene::Scene s;
    edgescene::Disc(s);
    const fs::path file = Path("keep.png");
    { std::ofstream(file) << "old"; }
    // Checks the text and also that the directory holds a single entry, so a temporary file left
    // behind fails the test too.
    auto unchanged = [&] {
        std::ifstream in(file);
        std::string text;
        in >> text;
        return text == "old" && fs::directory_iterator(dir_) != fs::directory_iterator() &&
               std::distance(fs::directory_iterator(dir_), fs::directory_iterator()) == 1;
    };
    std::string error;
    exportio::Settings settings;
    settings.edges.antialias = true;

    // Cancelled while computing, and while writing.
    for (int stopAt : {0, 1}) {
        int calls = 0;
        const auto result = exportio::Export(file, s.picture, s.mask, settings, &error,
                                             [&](std::int32_t done, std::int32_t total) {
                                                 ++calls;
                                                 // With stopAt 1 the export runs on until half is
                                                 // done: for a total of 10, done = 4 goes on (8 < 10)
                                                 // and done = 5 stops (10 < 10 is false).
                                                 return stopAt == 0 ? false : 2 * done < total;
                                             });
        EXPECT_EQ(result, pngio::SaveResult::Cancelled) << stopAt;
        EXPECT_GT(calls, 0);
        EXPECT_TRUE(unchanged()) << stopAt;
    }

    // Nothing left to trim to.
    dib none{};
    newdib(none, s.w, s.h, 1, nullptr, 0);
    // With every mask bit set no pixel is opaque, so there is no content box and the export has to
    // fail instead of writing an empty picture.
    for (int y = 0; y < s.h; ++y) std::memset(DIBRow(none, y), 0xff, std::size_t(none.bytew));
    settings.trim = true;
    EXPECT_EQ(exportio::Export(file, s.picture, none, settings, &error), pngio::SaveResult::Failed);
    EXPECT_NE(error.find("durchsichtig"), std::string::npos) << error;
    EXPECT_TRUE(unchanged());
    FreeDIB(none);

    // Wider than WebP allows.
    std::vector<std::uint8_t> wide(std::size_t(exportio::kMaxWebpSide + 1) * 4, 255);
    // Calls the writer directly with a single row one pixel over the limit, so the buffer's size
    // is also its stride.
    EXPECT_EQ(exportio::WriteRgbaWebp(file, wide.data(), exportio::kMaxWebpSide + 1, 1,
                                      std::ptrdiff_t(wide.size()), true, 90, &error),
              pngio::SaveResult::Failed);
    EXPECT_NE(error.find("16383"), std::string::npos) << error;
    EXPECT_TRUE(unchanged());
}

} // namespace
