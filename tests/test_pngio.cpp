#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/PngFilters.h"
#include "files/PngRead.h"
#include "files/PngWrite.h"
#include "files/SystemFile.h"
#include "support/corpus.h"
#include "support/grid.h"
#include "imaging/pixmora3.h"

namespace fs = std::filesystem;
using testgrid::Grid;

namespace {

// A scratch folder per test, removed afterwards.
class PngIO : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("trennwerk-pngio-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    fs::path dir_;
};

std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The PNG chunk checksum (CRC-32, polynomial 0xedb88320), for hand-made headers.
std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// ---- fixtures written with libpng directly, independent of the code under test ----
struct RawPng {
    int width = 0, height = 0, colorType = PNG_COLOR_TYPE_RGB_ALPHA, depth = 8;
    std::vector<std::vector<std::uint8_t>> rows; // packed as stored, 16-bit big-endian
    std::vector<png_color> palette;
    std::vector<png_byte> trnsAlpha;       // palette files
    std::optional<png_color_16> trnsColor; // grey and true-colour files
    int interlace = PNG_INTERLACE_NONE;
};

void WriteRawPng(const fs::path& path, const RawPng& r) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(r.width), png_uint_32(r.height), r.depth, r.colorType,
                 r.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!r.palette.empty()) png_set_PLTE(png, info, r.palette.data(), int(r.palette.size()));
    if (!r.trnsAlpha.empty() || r.trnsColor) {
        png_color_16 c = r.trnsColor.value_or(png_color_16{});
        png_set_tRNS(png, info, r.trnsAlpha.empty() ? nullptr : r.trnsAlpha.data(),
                     int(r.trnsAlpha.size()), r.trnsColor ? &c : nullptr);
    }
    png_write_info(png, info);
    std::vector<png_bytep> ptrs;
    for (auto& row : r.rows) ptrs.push_back(const_cast<png_bytep>(row.data()));
    png_write_image(png, ptrs.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// ---- decoding through the reader under test, into bottom-up dibs as the main window does ----
struct Decoded {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    Grid mask;
    std::vector<std::uint32_t> colors; // 0x00RRGGBB, rows from the top
    std::uint32_t At(int x, int y) const { return colors[std::size_t(y) * width + x]; }
};

Decoded Decode(const fs::path& path) {
    Decoded out;
    pngio::PngReader reader;
    if (!reader.Open(path)) {
        out.error = reader.Error();
        return out;
    }
    out.width = reader.Width();
    out.height = reader.Height();
    dib pic{}, mask{};
    newdib(pic, out.width, out.height, 24, nullptr, 0);
    newdib(mask, out.width, out.height, 1, nullptr, 0);
    // Stale bits that the reader must overwrite.
    std::memset(mask.poi, 0xa5, std::size_t(mask.bytew) * out.height);
    std::memset(pic.poi, 0x5a, std::size_t(pic.bytew) * out.height);
    pngio::ReadTarget t{DIBRow(pic, 0), -pic.bytew, DIBRow(mask, 0), -mask.bytew};
    out.ok = reader.Read(t);
    out.error = reader.Error();
    if (out.ok) {
        out.mask = testgrid::GridFromMask(mask);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) out.colors.push_back(getpixel(pic, x, y));
    }
    FreeDIB(pic);
    FreeDIB(mask);
    return out;
}

// The mask that libpng's simplified reader implies: opaque only at full 16-bit alpha.
struct Reference {
    int width = 0, height = 0;
    Grid mask;
    std::vector<std::uint8_t> rgba8; // stored colours at 8 bits, from libpng's transforms
};
std::optional<Reference> ReferenceDecode(const fs::path& path) {
    Reference ref;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
    img.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
    std::vector<std::uint16_t> px(PNG_IMAGE_SIZE(img) / 2);
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return std::nullopt;
    ref.width = int(img.width);
    ref.height = int(img.height);
    for (int y = 0; y < ref.height; ++y) {
        std::string row;
        for (int x = 0; x < ref.width; ++x)
            row += px[(std::size_t(y) * ref.width + x) * 4 + 3] == 65535 ? '.' : '#';
        ref.mask.push_back(row);
    }
    // Colours through libpng's own transforms: palette and low grey depths expanded,
    // 16 bits scaled, grey to RGB, no gamma; alpha channel ignored.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return std::nullopt;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    ref.rgba8.assign(std::size_t(ref.width) * ref.height * 4, 0);
    std::vector<png_bytep> rows;
    for (int y = 0; y < ref.height; ++y) rows.push_back(&ref.rgba8[std::size_t(y) * ref.width * 4]);
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return ref;
}

std::vector<fs::path> SuiteFiles(char first) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(testcorpus::Dir() / "pngsuite"))
        if (e.path().extension() == ".png" && e.path().filename().string()[0] == first)
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PngSuite, EveryGoodFileOpensWithTheMaskItsAlphaOrTrnsGives) {
    REQUIRE_CORPUS();
    int files = 0, transparentFiles = 0;
    for (const auto& e : fs::directory_iterator(testcorpus::Dir() / "pngsuite")) {
        const fs::path p = e.path();
        if (p.extension() != ".png" || p.filename().string()[0] == 'x') continue;
        SCOPED_TRACE(p.filename().string());
        const auto ref = ReferenceDecode(p);
        ASSERT_TRUE(ref.has_value());
        const Decoded d = Decode(p);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, ref->width);
        ASSERT_EQ(d.height, ref->height);
        EXPECT_EQ(d.mask, ref->mask) << testgrid::Show(d.mask) << testgrid::Show(ref->mask);
        ++files;
        for (const auto& row : ref->mask)
            if (row.find('#') != std::string::npos) {
                ++transparentFiles;
                break;
            }
    }
    EXPECT_GT(files, 150);
    EXPECT_GE(transparentFiles, 14); // the t* files and the alpha files
}

// Colours come out as stored, also under transparent pixels (the t* files have colour there).
TEST(PngSuite, TransparencyFilesKeepTheirStoredColours) {
    REQUIRE_CORPUS();
    const auto files = SuiteFiles('t');
    ASSERT_GE(files.size(), 14u);
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.filename().string());
        const auto ref = ReferenceDecode(p);
        ASSERT_TRUE(ref.has_value());
        const Decoded d = Decode(p);
        ASSERT_TRUE(d.ok) << d.error;
        int differing = 0;
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) {
                const std::uint8_t* q = &ref->rgba8[(std::size_t(y) * d.width + x) * 4];
                const std::uint32_t want = (std::uint32_t(q[0]) << 16) | (q[1] << 8) | q[2];
                differing += d.At(x, y) != want;
            }
        EXPECT_EQ(differing, 0);
    }
}

// Files without transparency open as the imaging library loads them, with every pixel opaque.
TEST(PngSuite, OpaqueFilesGiveTheImagingLibrarysColours) {
    REQUIRE_CORPUS();
    int compared = 0;
    for (const char first : {'b', 's', 'o'})
        for (const fs::path& p : SuiteFiles(first)) {
            const char colourType = p.filename().string()[4];
            if (colourType == '4' || colourType == '6') continue; // with alpha: masked
            SCOPED_TRACE(p.filename().string());
            dib loaded{};
            OpenDib(loaded, p.c_str(), 0, nullptr);
            ASSERT_NE(loaded.poi, nullptr);
            const Decoded d = Decode(p);
            ASSERT_TRUE(d.ok) << d.error;
            ASSERT_EQ(d.width, DIBWidth(loaded));
            ASSERT_EQ(d.height, DIBHeight(loaded));
            EXPECT_EQ(d.mask, testgrid::Filled(d.width, d.height, '.'));
            int differing = 0;
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x) {
                    std::uint32_t c = getpixel(loaded, x, y);
                    if (DIBBitCount(loaded) <= 8) {
                        const RGBQUAD q = loaded.pmi->bmiColors[c];
                        c = (std::uint32_t(q.rgbRed) << 16) | (q.rgbGreen << 8) | q.rgbBlue;
                    }
                    differing += d.At(x, y) != (c & 0xffffff);
                }
            EXPECT_EQ(differing, 0);
            FreeDIB(loaded);
            ++compared;
        }
    EXPECT_GT(compared, 40);
}

TEST(PngSuite, EveryCorruptFileIsRefusedWithAReason) {
    REQUIRE_CORPUS();
    const auto files = SuiteFiles('x');
    ASSERT_EQ(files.size(), 14u);
    for (const fs::path& p : files) {
        const Decoded d = Decode(p);
        EXPECT_FALSE(d.ok) << p.filename();
        EXPECT_FALSE(d.error.empty()) << p.filename();
    }
}

TEST(HostileFiles, LoadWithTheirMaskOrAreRefusedWithAReason) {
    REQUIRE_CORPUS();
    struct Case {
        const char* file;
        const char* mask;   // one row of '.' opaque / '#' transparent; nullptr: refused
        const char* reason; // part of the refusal's reason
    };
    const Case cases[] = {
        {"alpha-edges-rgba8.png", "###.", nullptr},
        {"rgba16-alpha-edges.png", "#####.", nullptr}, // 65534 is not opaque
        {"palette-trns.png", "##..", nullptr},
        {"grey-alpha8.png", "###.", nullptr},
        {"1x1-rgba-opaque.png", ".", nullptr},
        {"ztxt-bomb-100MB.png", ".", nullptr},
        {"empty.png", nullptr, "leer"},
        {"text-named.jpg", nullptr, "keine PNG-Datei"},
        {"jpeg-named.png", nullptr, "keine PNG-Datei"},
        {"bad-crc-idat.png", nullptr, "CRC"},
        {"truncated-half.png", nullptr, "unvollständig"},
        {"ihdr-width0.png", nullptr, "Breite oder Höhe"},
        {"bomb-ihdr-100000x100000.png", nullptr, "zu groß: 100000 × 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Decoded d = Decode(testcorpus::Dir() / "hostile" / c.file);
        if (c.mask) {
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.mask, Grid{c.mask});
        } else {
            EXPECT_FALSE(d.ok);
            EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
        }
    }
    // Larger files: only the count of opaque pixels is known.
    for (const char* file : {"trailing-garbage.png", "bad-crc-text.png"}) {
        SCOPED_TRACE(file);
        const Decoded d = Decode(testcorpus::Dir() / "hostile" / file);
        ASSERT_TRUE(d.ok) << d.error;
        int opaque = 0;
        for (const auto& row : d.mask) opaque += int(std::count(row.begin(), row.end(), '.'));
        EXPECT_EQ(opaque, 16);
    }
}

// ---- own fixtures ----

TEST_F(PngIO, AlphaBelow255IsTransparentAndColoursStayAsStored) {
    RawPng r;
    r.width = 5;
    r.height = 1;
    r.rows = {{10, 20, 30, 0, 40, 50, 60, 1, 70, 80, 90, 128, 1, 2, 3, 254, 200, 150, 100, 255}};
    WriteRawPng(Path("a.png"), r);
    const Decoded d = Decode(Path("a.png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.mask, Grid{"####."});
    const std::uint32_t colors[] = {0x0a141e, 0x28323c, 0x46505a, 0x010203, 0xc89664};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(d.At(x, 0), colors[x]) << x;
}

TEST_F(PngIO, TransparentColourOfGreyFilesAtEveryDepth) {
    // Grey levels 0..(2^d - 1) repeated along a row; the tRNS level is 1 (and 0x0102 at 16 bits).
    for (int depth : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(depth);
        RawPng r;
        r.colorType = PNG_COLOR_TYPE_GRAY;
        r.depth = depth;
        r.width = 9;
        r.height = 2;
        const int levels = depth == 16 ? 4 : 1 << depth;
        const unsigned values16[] = {0, 0x0102, 0x0103, 0xffff};
        png_color_16 t{};
        t.gray = depth == 16 ? 0x0102 : 1;
        r.trnsColor = t;
        std::string expect;
        std::vector<std::uint32_t> expectColors;
        for (int y = 0; y < r.height; ++y) {
            std::vector<std::uint8_t> row(std::size_t((r.width * depth + 7) / 8), 0);
            for (int x = 0; x < r.width; ++x) {
                const int level = (x + y) % levels;
                const unsigned v = depth == 16 ? values16[level] : unsigned(level);
                if (depth == 16) {
                    row[2 * x] = std::uint8_t(v >> 8);
                    row[2 * x + 1] = std::uint8_t(v);
                } else {
                    const int bitpos = x * depth;
                    row[bitpos / 8] |= std::uint8_t(v << (8 - depth - bitpos % 8));
                }
                if (y == 0) expect += v == t.gray ? '#' : '.';
                const unsigned g =
                    depth == 16 ? (v * 255 + 32895) >> 16 : v * 255 / ((1u << depth) - 1);
                expectColors.push_back(g * 0x010101u);
            }
            r.rows.push_back(row);
        }
        WriteRawPng(Path("g.png"), r);
        const Decoded d = Decode(Path("g.png"));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.mask[0], expect);
        EXPECT_EQ(d.colors, expectColors);
    }
}

TEST_F(PngIO, SixteenBitTrueColourWithTransparentColourComparesAllSixteenBits) {
    RawPng r;
    r.colorType = PNG_COLOR_TYPE_RGB;
    r.depth = 16;
    r.width = 3;
    r.height = 1;
    png_color_16 t{};
    t.red = 0xffff, t.green = 0x1234, t.blue = 0x0001;
    r.trnsColor = t;
    // Exact match; blue differs only in the low byte; green differs only in the low byte.
    r.rows = {{0xff, 0xff, 0x12, 0x34, 0x00, 0x01, 0xff, 0xff, 0x12, 0x34, 0x00, 0x00, 0xff, 0xff,
               0x12, 0x35, 0x00, 0x01}};
    WriteRawPng(Path("c.png"), r);
    const Decoded d = Decode(Path("c.png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.mask, Grid{"#.."});
    EXPECT_EQ(d.At(0, 0), 0xff1200u); // kept as stored (rounded to 8 bits), not blended
}

TEST_F(PngIO, FilesWithoutTransparencyOpenOpaque) {
    RawPng r;
    r.colorType = PNG_COLOR_TYPE_PALETTE;
    r.width = 3;
    r.height = 2;
    r.palette = {{255, 0, 0}, {0, 255, 0}};
    r.rows = {{0, 1, 0}, {1, 1, 0}};
    WriteRawPng(Path("p.png"), r);
    const Decoded d = Decode(Path("p.png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.mask, testgrid::Filled(3, 2, '.'));
    EXPECT_EQ(d.At(1, 0), 0x00ff00u);
    EXPECT_EQ(d.At(0, 0), 0xff0000u);
}

// Header-only files: the size is refused before any pixel data is looked at.
TEST_F(PngIO, PicturesBeyondTheLimitsAreRefusedFromTheHeader) {
    auto header = [](std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a,
                                       0,    0,   0,   13,  'I',  'H',  'D',  'R'};
        for (std::uint32_t v : {w, h})
            for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
        for (std::uint8_t v : {8, 6, 0, 0, 0}) b.push_back(v);
        const std::uint32_t crc = Crc32(b.data() + 12, 17);
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(crc >> s));
        return b;
    };
    struct Case {
        std::uint32_t w, h;
        bool refusedForSize;
    };
    for (const Case c : {Case{65536, 1, true}, Case{1, 70000, true}, Case{20000, 20000, true},
                         Case{65535, 4096, false} /* exactly 2^28 - 4096: within */}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        WriteBytes(Path("h.png"), header(c.w, c.h));
        pngio::PngReader reader;
        const bool opened = reader.Open(Path("h.png"));
        if (c.refusedForSize) {
            EXPECT_FALSE(opened);
            EXPECT_NE(reader.Error().find("zu groß"), std::string::npos) << reader.Error();
        } else {
            // Within the limits; the file then ends after its header.
            EXPECT_FALSE(opened);
            EXPECT_NE(reader.Error().find("unvollständig"), std::string::npos) << reader.Error();
        }
    }
}

// ---- writing ----

// A picture of the given depth with a pattern that reaches every colour-table entry, and a mask
// with a diagonal pattern; the colours expected back as 0x00RRGGBB.
struct Fixture {
    dib pic{}, mask{};
    std::vector<std::uint32_t> colors;
    Grid maskGrid;
    ~Fixture() {
        FreeDIB(pic);
        FreeDIB(mask);
    }
};

void MakeFixture(Fixture& f, int width, int height, int bpp) {
    newdib(f.pic, width, height, bpp, nullptr, 0);
    ASSERT_NE(f.pic.poi, nullptr);
    if (bpp <= 8) {
        // A colour table unlike the default grey ramp.
        for (int i = 0; i < (1 << bpp); ++i)
            f.pic.pmi->bmiColors[i] = {std::uint8_t(i * 7), std::uint8_t(255 - i),
                                       std::uint8_t(i * 13), 0};
    }
    f.maskGrid = testgrid::Filled(width, height, '.');
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t seed = std::uint32_t(x * 2654435761u + y * 40503u);
            std::uint32_t value = 0, rgb = 0;
            if (bpp <= 8) {
                value = seed % (1u << bpp);
                const RGBQUAD q = f.pic.pmi->bmiColors[value];
                rgb = (std::uint32_t(q.rgbRed) << 16) | (q.rgbGreen << 8) | q.rgbBlue;
            } else if (bpp == 16) {
                value = seed & 0x7fff;
                // The shared bit-field rule: round(v * 255 / 31).
                auto five = [](std::uint32_t v) { return (v * 255 + 15) / 31; };
                rgb = (five((value >> 10) & 31) << 16) | (five((value >> 5) & 31) << 8) |
                      five(value & 31);
            } else {
                value = rgb = seed & 0xffffff;
                if (bpp == 32) value |= 0x5a000000; // the unused byte must not matter
            }
            setpixel(f.pic, x, y, value);
            f.colors.push_back(rgb);
            if ((x + 2 * y) % 3 == 0) f.maskGrid[y][x] = '#';
        }
    f.mask = testgrid::MaskFromGrid(f.maskGrid);
}

// Overwrites a 24-bit fixture's colours with noise that no filter makes compressible (the
// fixture's own pattern is linear in x and y, which the row filters turn into runs).
void FillWithNoise(Fixture& f) {
    std::uint32_t seed = 99;
    const int width = DIBWidth(f.pic), height = DIBHeight(f.pic);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            setpixel(f.pic, x, y, seed >> 8);
            f.colors[std::size_t(y) * width + x] = seed >> 8;
        }
}

// The two ways a picture is written: in one go, and row by row (where the memory for one go
// cannot be had; a limit of 0 forces it).
struct WritePath {
    const char* name;
    std::size_t memoryLimit;
};
constexpr WritePath kWritePaths[] = {{"in one go", pngio::kAutomaticMemoryLimit},
                                     {"row by row", 0}};

std::vector<std::uint32_t> ReferenceColours(const Reference& ref) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < ref.rgba8.size(); i += 4)
        out.push_back((std::uint32_t(ref.rgba8[i]) << 16) | (ref.rgba8[i + 1] << 8) |
                      ref.rgba8[i + 2]);
    return out;
}

TEST_F(PngIO, SaveThenOpenGivesTheSameMaskAndColours) {
    for (const WritePath& path : kWritePaths)
        for (int bpp : {24, 8, 32, 4, 1, 16})
            for (int width : {1, 7, 31, 32, 33}) {
                SCOPED_TRACE(std::string(path.name) + " bpp " + std::to_string(bpp) + " width " +
                             std::to_string(width));
                Fixture f;
                MakeFixture(f, width, 5, bpp);
                std::string error;
                ASSERT_EQ(
                    pngio::WritePng(Path("r.png"), f.pic, f.mask, &error, {}, path.memoryLimit),
                    pngio::SaveResult::Ok)
                    << error;
                const Decoded d = Decode(Path("r.png"));
                ASSERT_TRUE(d.ok) << d.error;
                EXPECT_EQ(d.mask, f.maskGrid) << testgrid::Show(d.mask);
                EXPECT_EQ(d.colors, f.colors);
                // An independent reader sees alpha 0 and 255 only, and the same colours.
                const auto ref = ReferenceDecode(Path("r.png"));
                ASSERT_TRUE(ref.has_value());
                EXPECT_EQ(ref->mask, f.maskGrid);
                EXPECT_EQ(ReferenceColours(*ref), f.colors);
            }
}

// Pictures of 1024 rows and more first try two filter choices on bands of rows; the rows of that
// trial must not leak into the file: the row above the first is zero again (caught by a picture
// whose rows are all the same, where a stale row above would make Up look free).
TEST_F(PngIO, TallPicturesComeBackUnchanged) {
    for (bool sameRows : {false, true})
        for (int width : {1, 33}) {
            SCOPED_TRACE(std::string(sameRows ? "same rows" : "pattern") + " width " +
                         std::to_string(width));
            Fixture f;
            MakeFixture(f, width, 1100, 24);
            if (sameRows)
                for (int y = 1; y < 1100; ++y)
                    for (int x = 0; x < width; ++x) {
                        setpixel(f.pic, x, y, getpixel(f.pic, x, 0));
                        f.colors[std::size_t(y) * width + x] = f.colors[std::size_t(x)];
                    }
            std::string error;
            ASSERT_EQ(pngio::WritePng(Path("t.png"), f.pic, f.mask, &error), pngio::SaveResult::Ok)
                << error;
            const Decoded d = Decode(Path("t.png"));
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.mask, f.maskGrid);
            EXPECT_EQ(d.colors, f.colors);
            const auto ref = ReferenceDecode(Path("t.png"));
            ASSERT_TRUE(ref.has_value());
            EXPECT_EQ(ReferenceColours(*ref), f.colors);
        }
}

// The chunks of a PNG file: type and data, in file order; empty where the file is not a PNG or a
// checksum is wrong.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Chunks(const fs::path& p) {
    const std::vector<std::uint8_t> b = ReadBytes(p);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 8 || !std::equal(signature, signature + 8, b.begin())) return {};
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
               (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
    };
    for (std::size_t at = 8; at + 12 <= b.size();) {
        const std::size_t n = be32(at);
        if (at + 12 + n > b.size() || Crc32(&b[at + 4], n + 4) != be32(at + 8 + n)) return {};
        out.emplace_back(
            std::string(b.begin() + long(at) + 4, b.begin() + long(at) + 8),
            std::vector<std::uint8_t>(b.begin() + long(at) + 8, b.begin() + long(at + 8 + n)));
        at += 12 + n;
    }
    return out;
}

// The row filter (vector code where the processor has it) against the five filters written out
// from the format's definitions, on random rows of every length up to 40 pixels whose bytes
// favour the edges of the range (0, 1, 127, 128, 254, 255) where wrapping and rounding go wrong,
// and on rows of few values where the sums tie.
TEST(PngFilter, RowFilterMatchesTheDefinitions) {
    std::uint32_t seed = 7;
    auto random = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    const std::uint8_t edges[] = {0, 1, 127, 128, 254, 255};
    auto paeth = [](int a, int b, int c) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    };
    for (int kind = 0; kind < 3; ++kind)
        for (int pixels = 1; pixels <= 40; ++pixels)
            for (int repeat = 0; repeat < 20; ++repeat) {
                const std::size_t n = std::size_t(pixels) * 4;
                std::vector<std::uint8_t> prev(n + 4), cur(n + 4); // 4 zero bytes first
                for (std::size_t i = 4; i < n + 4; ++i)
                    for (auto* row : {&prev, &cur}) {
                        const std::uint32_t r = random();
                        (*row)[i] = kind == 0   ? std::uint8_t(r)
                                    : kind == 1 ? edges[r % 6]
                                                : std::uint8_t(100 + r % 3);
                    }
                if (repeat == 0) std::fill(prev.begin(), prev.end(), 0); // a first row
                const std::uint8_t* c = cur.data() + 4;
                const std::uint8_t* p = prev.data() + 4;
                std::vector<std::uint8_t> expected[5];
                std::uint64_t sums[5] = {};
                for (std::size_t i = 0; i < n; ++i) {
                    const int x = c[i], a = c[int(i) - 4], b = p[i], cc = p[int(i) - 4];
                    const int predicted[5] = {0, a, b, (a + b) / 2, paeth(a, b, cc)};
                    for (int f = 0; f < 5; ++f) {
                        const auto v = std::uint8_t(x - predicted[f]);
                        expected[f].push_back(v);
                        sums[f] += v < 128 ? v : 256 - v;
                    }
                }
                const int best = int(std::min_element(sums, sums + 5) - sums);
                std::vector<std::uint8_t> out(n + 1), scratch(4 * n);
                pngio::FilterRow(c, p, n, out.data(), scratch.data());
                ASSERT_EQ(out[0], best) << "kind " << kind << " pixels " << pixels;
                ASSERT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), expected[best])
                    << "kind " << kind << " pixels " << pixels;
            }
}

// Rows drawn so that each of the five PNG filters leaves the smallest bytes on some row, above
// rows of noise that do not compress (more than one IDAT chunk). Each filter must then be
// chosen where it wins (the choice libpng makes by default), and every pixel must come back.
TEST_F(PngIO, EachFilterIsChosenWhereItWinsAndEveryPixelComesBack) {
    constexpr int width = 640, noiseRows = 600, height = 10 + noiseRows;
    std::vector<std::uint32_t> rgb(std::size_t(width) * height);
    Grid maskGrid = testgrid::Filled(width, height, '.');
    auto at = [&](int x, int y) -> std::uint32_t& { return rgb[std::size_t(y) * width + x]; };
    auto grey = [](int v) { return std::uint32_t(v) * 0x010101u; };
    std::uint32_t seed = 12345;
    auto random = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    maskGrid[0] = std::string(width, '#'); // row 0: transparent black, all bytes 0: None
    for (int x = 0; x < width; ++x) at(x, 1) = at(x, 2) = random() & 0xffffff; // row 2: Up
    for (int x = 0; x < width; ++x) at(x, 3) = 0x336699;                       // row 3: Sub
    // Rows 4 and 5: a slow random walk v (row 5) and above it 2v - (v of the pixel to the
    // left), so that row 5 is exactly the average of left and above: Avg.
    for (int x = 0, v = 100, left = 0; x < width; ++x) {
        v += int(random() % 7) - 3;
        v = std::clamp(v, 60, 190);
        at(x, 5) = grey(v);
        at(x, 4) = grey(2 * v - left);
        left = v;
    }
    // Rows 6 to 9: steps of 20 that come and go along x, 5 from row to row; Paeth predicts from
    // the left where x does not step and from above where it does.
    for (int y = 6; y < 10; ++y)
        for (int x = 0; x < width; ++x) at(x, y) = grey(50 + 5 * y + ((x + 1) % 4 < 2 ? 20 : 0));
    for (int y = 10; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            at(x, y) = random() & 0xffffff;
            if (random() % 5 == 0) maskGrid[y][x] = '#';
        }
    dib pic{};
    newdib(pic, width, height, 24, nullptr, 0);
    ASSERT_NE(pic.poi, nullptr);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) setpixel(pic, x, y, at(x, y));
    dib mask = testgrid::MaskFromGrid(maskGrid);
    const int expectedFilter[10] = {0, -1, 2, 1, -1, 3, -1, 4, 4, 4}; // -1: any

    for (const WritePath& path : kWritePaths) {
        SCOPED_TRACE(path.name);
        std::string error;
        ASSERT_EQ(pngio::WritePng(Path("f.png"), pic, mask, &error, {}, path.memoryLimit),
                  pngio::SaveResult::Ok)
            << error;
        std::vector<std::uint8_t> packed;
        int idatChunks = 0;
        const auto chunks = Chunks(Path("f.png"));
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front().first, "IHDR");
        EXPECT_EQ(chunks.back().first, "IEND");
        const std::vector<std::uint8_t> header = chunks.front().second;
        ASSERT_EQ(header.size(), 13u);
        EXPECT_EQ(header[8], 8);  // 8 bits
        EXPECT_EQ(header[9], 6);  // RGBA
        EXPECT_EQ(header[12], 0); // not interlaced
        for (const auto& [type, data] : chunks)
            if (type == "IDAT") {
                packed.insert(packed.end(), data.begin(), data.end());
                ++idatChunks;
            }
        EXPECT_GE(idatChunks, 2);
        const std::size_t stride = std::size_t(width) * 4 + 1;
        std::vector<std::uint8_t> filtered(stride * height);
        uLongf n = uLongf(filtered.size());
        ASSERT_EQ(uncompress(filtered.data(), &n, packed.data(), uLong(packed.size())), Z_OK);
        ASSERT_EQ(n, filtered.size());
        for (int y = 0; y < 10; ++y) {
            if (expectedFilter[y] < 0) continue;
            EXPECT_EQ(filtered[std::size_t(y) * stride], expectedFilter[y]) << "row " << y;
        }

        const Decoded d = Decode(Path("f.png"));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.mask, maskGrid);
        EXPECT_EQ(d.colors, rgb);
        const auto ref = ReferenceDecode(Path("f.png"));
        ASSERT_TRUE(ref.has_value());
        EXPECT_EQ(ref->mask, maskGrid);
        EXPECT_EQ(ReferenceColours(*ref), rgb);
    }
    FreeDIB(pic);
    FreeDIB(mask);
}

TEST_F(PngIO, SavingReplacesAnExistingFileAndLeavesNoTemporaryFile) {
    Fixture f;
    MakeFixture(f, 7, 3, 24);
    WriteBytes(Path("old.png"), {1, 2, 3});
    ::chmod(Path("old.png").c_str(), 0640);
    std::string error;
    ASSERT_EQ(pngio::WritePng(Path("old.png"), f.pic, f.mask, &error), pngio::SaveResult::Ok)
        << error;
    EXPECT_TRUE(Decode(Path("old.png")).ok);
    EXPECT_EQ(fs::status(Path("old.png")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PngIO, FailedSavesGiveAReasonAndLeaveTheOldFileIntact) {
    Fixture f;
    MakeFixture(f, 33, 4, 24);
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    WriteBytes(Path("file"), old);
    fs::create_directories(Path("folder"));
    struct Case {
        const char* name;
        fs::path target;
    };
    const Case cases[] = {
        {"a device", "/dev/full"},
        {"below a regular file", Path("file") / "x.png"},
        {"in a missing folder", Path("missing") / "x.png"},
        {"an existing folder", Path("folder")},
        {"no name", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(pngio::WritePng(c.target, f.pic, f.mask, &error), pngio::SaveResult::Failed);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_EQ(ReadBytes(Path("file")), old);
    EXPECT_TRUE(fs::is_directory(Path("folder")));
}

// The disk filling up half-way: the file size limit makes the writes fail like a full disk
// would (root ignores folder permissions, so this is the failure CI can produce).
TEST_F(PngIO, WriteErrorHalfWayKeepsTheOldFileAndRemovesTheTemporaryOne) {
    Fixture f;
    MakeFixture(f, 600, 400, 24);
    FillWithNoise(f); // far more than the limit below, even compressed
    const std::vector<std::uint8_t> old(5000, 'o');
    WriteBytes(Path("pic.png"), old);

    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (const WritePath& path : kWritePaths) {
        SCOPED_TRACE(path.name);
        std::string error;
        const auto result =
            pngio::WritePng(Path("pic.png"), f.pic, f.mask, &error, {}, path.memoryLimit);
        EXPECT_EQ(result, pngio::SaveResult::Failed);
        EXPECT_NE(error.find("zu groß"), std::string::npos) << error;
        EXPECT_EQ(ReadBytes(Path("pic.png")), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
}

TEST_F(PngIO, CancelledSaveLeavesTheTargetAlone) {
    Fixture f;
    MakeFixture(f, 10, 300, 24);
    WriteBytes(Path("pic.png"), {'o'});
    for (const WritePath& path : kWritePaths) {
        SCOPED_TRACE(path.name);
        int calls = 0;
        std::string error;
        const auto result = pngio::WritePng(
            Path("pic.png"), f.pic, f.mask, &error,
            [&](std::int32_t done, std::int32_t total) {
                EXPECT_EQ(total, 300);
                ++calls;
                return done < 10;
            },
            path.memoryLimit);
        EXPECT_EQ(result, pngio::SaveResult::Cancelled);
        EXPECT_GE(calls, 2);
        EXPECT_EQ(ReadBytes(Path("pic.png")), std::vector<std::uint8_t>{'o'});
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST_F(PngIO, CancelWhileCompressingIsHonouredAndTheBarKeepsMoving) {
    // Compressing in one go is a single call; the bar goes on moving past the filtering's fifth
    // while it runs, and a cancel then ends the save as soon as the call returns.
    Fixture f;
    MakeFixture(f, 3000, 2000, 24);
    FillWithNoise(f); // compresses slowly enough to be reported on
    WriteBytes(Path("pic.png"), {'o'});
    std::int32_t lastShown = 0;
    int compressingCalls = 0;
    std::string error;
    const auto result = pngio::WritePng(Path("pic.png"), f.pic, f.mask, &error,
                                        [&](std::int32_t done, std::int32_t total) {
                                            EXPECT_GE(done, lastShown) << "the bar never goes back";
                                            EXPECT_LT(done, total);
                                            lastShown = done;
                                            if (done <= total / 5) return true;
                                            ++compressingCalls;
                                            return false;
                                        });
    EXPECT_EQ(result, pngio::SaveResult::Cancelled);
    EXPECT_EQ(compressingCalls, 1) << "asked while compressing, and not again after the cancel";
    EXPECT_EQ(ReadBytes(Path("pic.png")), std::vector<std::uint8_t>{'o'});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PngIO, CorruptAndTruncatedFilesAreRefusedWithAReason) {
    Fixture f;
    MakeFixture(f, 33, 20, 24);
    std::string error;
    ASSERT_EQ(pngio::WritePng(Path("good.png"), f.pic, f.mask, &error), pngio::SaveResult::Ok);
    const std::vector<std::uint8_t> good = ReadBytes(Path("good.png"));
    ASSERT_GT(good.size(), 200u);

    // A damaged data byte inside IDAT, and a damaged checksum of IDAT's intact data.
    const std::size_t idat = std::size_t(
        std::search(good.begin(), good.end(), std::begin("IDAT"), std::end("IDAT") - 1) -
        good.begin());
    ASSERT_LT(idat, good.size());
    const std::size_t idatLength = (std::size_t(good[idat - 4]) << 24) |
                                   (std::size_t(good[idat - 3]) << 16) |
                                   (std::size_t(good[idat - 2]) << 8) | good[idat - 1];
    struct Case {
        std::size_t offset;
        const char* reason;
    };
    for (const Case c :
         {Case{idat + 4 + idatLength / 2, "beschädigt"},
          Case{idat + 4 + idatLength + 1, "Prüfsummenfehler (CRC) im Block „IDAT“"}}) {
        std::vector<std::uint8_t> bad = good;
        bad[c.offset] ^= 0x40;
        WriteBytes(Path("bad.png"), bad);
        const Decoded d = Decode(Path("bad.png"));
        EXPECT_FALSE(d.ok) << c.offset;
        EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
    }

    // Cut in the data, and cut only the final IEND chunk: both incomplete.
    for (std::size_t keep : {good.size() / 2, good.size() - 12}) {
        WriteBytes(Path("cut.png"), std::vector<std::uint8_t>(good.begin(), good.begin() + keep));
        const Decoded d = Decode(Path("cut.png"));
        EXPECT_FALSE(d.ok) << keep;
        EXPECT_NE(d.error.find("unvollständig"), std::string::npos) << d.error;
    }
}

// A text chunk of 2 GiB before the data (a sparse file: nothing of it is on the disk) is passed
// over, not read, and junk after IEND is never looked at; a chunk declared longer than the file
// is a cut file.
TEST_F(PngIO, ChunksItDoesNotNeedAreSkippedWithoutReading) {
    Fixture f;
    MakeFixture(f, 33, 20, 24);
    std::string error;
    ASSERT_EQ(pngio::WritePng(Path("good.png"), f.pic, f.mask, &error), pngio::SaveResult::Ok);
    const std::vector<std::uint8_t> good = ReadBytes(Path("good.png"));
    const Decoded plain = Decode(Path("good.png"));
    ASSERT_TRUE(plain.ok) << plain.error;
    const std::size_t afterIhdr = 8 + 8 + 13 + 4;
    auto writeWithChunk = [&](const std::string& name, std::uint32_t length, bool tail) {
        std::FILE* out = std::fopen(Path(name).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::uint8_t head[8] = {std::uint8_t(length >> 24),
                                      std::uint8_t(length >> 16),
                                      std::uint8_t(length >> 8),
                                      std::uint8_t(length),
                                      't',
                                      'E',
                                      'X',
                                      't'};
        ASSERT_EQ(std::fwrite(good.data(), 1, afterIhdr, out), afterIhdr);
        ASSERT_EQ(std::fwrite(head, 1, 8, out), 8u);
        if (tail) {
            // Data and CRC left as a hole, then the rest of the file and 1 MiB of junk after IEND.
            ASSERT_EQ(fseeko(out, off_t(length) + 4, SEEK_CUR), 0);
            const std::size_t rest = good.size() - afterIhdr;
            ASSERT_EQ(std::fwrite(good.data() + afterIhdr, 1, rest, out), rest);
            const std::vector<std::uint8_t> junk(std::size_t(1) << 20, 0xAB);
            ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), out), junk.size());
        }
        ASSERT_EQ(std::fclose(out), 0);
    };
    writeWithChunk("big-text.png", 0x7FFFFFF0u, true);
    const Decoded skipped = Decode(Path("big-text.png"));
    ASSERT_TRUE(skipped.ok) << skipped.error;
    EXPECT_EQ(skipped.mask, plain.mask);
    EXPECT_EQ(skipped.colors, plain.colors);

    writeWithChunk("cut-text.png", 0x7FFFFFF0u, false);
    const Decoded cut = Decode(Path("cut-text.png"));
    EXPECT_FALSE(cut.ok);
    EXPECT_NE(cut.error.find("unvollständig"), std::string::npos) << cut.error;
}

// ---- where the file goes: names, links, permissions ----

// Runs fn in a forked child as the user nobody and returns what it returned; nullopt where that
// is impossible (not root, or no user nobody). Permission checks mean nothing to root.
std::optional<std::string> AsNobody(const std::function<std::string()>& fn) {
    const passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || !pw) return std::nullopt;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = "cannot switch to nobody";
        if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
            ::setresuid(uid, uid, uid) == 0)
            out = fn();
        const ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
    return out;
}

void GiveToNobody(const fs::path& p) {
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

std::size_t Entries(const fs::path& dir) {
    return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(PngIO, NamesUpToTheFolderLimitSave) {
    Fixture f;
    MakeFixture(f, 9, 4, 24);
    // 255 bytes, the common limit; the second one with a two-byte "ä" where the temporary name
    // would have to cut it in half.
    const std::string plain = std::string(251, 'a') + ".png";
    const std::string umlaut = std::string(236, 'b') + "ä" + std::string(13, 'c') + ".png";
    for (const std::string& name : {plain, umlaut}) {
        ASSERT_EQ(name.size(), 255u);
        SCOPED_TRACE(name.substr(230));
        for (int round = 0; round < 2; ++round) { // new, then replacing
            std::string error;
            ASSERT_EQ(pngio::WritePng(Path(name), f.pic, f.mask, &error), pngio::SaveResult::Ok)
                << error;
            EXPECT_TRUE(Decode(Path(name)).ok);
        }
        EXPECT_EQ(Entries(dir_), 1u);
        fs::remove(Path(name));
    }
}

TEST_F(PngIO, SavingThroughALinkWritesTheFileItNames) {
    Fixture f;
    MakeFixture(f, 9, 4, 24);
    fs::create_directories(Path("sub"));
    WriteBytes(Path("existing.png"), {'o'});
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // name -> what it points to
        std::string written;                                    // relative to the folder
    };
    const Case cases[] = {
        {"dangling, beside it", {{"l1.png", "new1.png"}}, "new1.png"},
        {"dangling, into a subfolder", {{"l2.png", "sub/new2.png"}}, "sub/new2.png"},
        {"dangling, absolute", {{"l3.png", Path("new3.png").string()}}, "new3.png"},
        {"a chain of two", {{"l4.png", "l4b.png"}, {"l4b.png", "sub/new4.png"}}, "sub/new4.png"},
        {"to an existing file", {{"l5.png", "existing.png"}}, "existing.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, to] : c.links) fs::create_symlink(to, Path(name));
        std::string error;
        ASSERT_EQ(pngio::WritePng(Path(c.links[0].first), f.pic, f.mask, &error),
                  pngio::SaveResult::Ok)
            << error;
        for (const auto& [name, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(Path(name))) << name;
            EXPECT_EQ(fs::read_symlink(Path(name)).string(), to);
        }
        EXPECT_TRUE(Decode(Path(c.written)).ok);
    }
}

TEST_F(PngIO, ALinkLoopIsRefusedInGerman) {
    Fixture f;
    MakeFixture(f, 9, 4, 24);
    fs::create_symlink("b.png", Path("a.png"));
    fs::create_symlink("a.png", Path("b.png"));
    std::string error;
    EXPECT_EQ(pngio::WritePng(Path("a.png"), f.pic, f.mask, &error), pngio::SaveResult::Failed);
    EXPECT_EQ(error, fileio::SystemReason(ELOOP));
    EXPECT_TRUE(fs::is_symlink(Path("a.png")));
    EXPECT_EQ(Entries(dir_), 2u);
}

TEST_F(PngIO, AHardLinkedFileIsWrittenInPlaceSoEveryNameSeesTheNewPicture) {
    Fixture f;
    MakeFixture(f, 33, 20, 24);
    WriteBytes(Path("a.png"), std::vector<std::uint8_t>(100000, 'o')); // longer than the PNG
    fs::create_hard_link(Path("a.png"), Path("b.png"));
    ::chmod(Path("a.png").c_str(), 0604);
    struct stat before {};
    ASSERT_EQ(::stat(Path("a.png").c_str(), &before), 0);
    std::string error;
    ASSERT_EQ(pngio::WritePng(Path("a.png"), f.pic, f.mask, &error), pngio::SaveResult::Ok)
        << error;
    struct stat after {};
    ASSERT_EQ(::stat(Path("b.png").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    const Decoded d = Decode(Path("b.png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.mask, f.maskGrid);
    EXPECT_EQ(Entries(dir_), 2u);
}

TEST_F(PngIO, AReplacedFileKeepsItsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    Fixture f;
    MakeFixture(f, 9, 4, 24);
    WriteBytes(Path("theirs.png"), {'o'});
    GiveToNobody(Path("theirs.png"));
    ::chmod(Path("theirs.png").c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(Path("theirs.png").c_str(), &before), 0);
    std::string error;
    ASSERT_EQ(pngio::WritePng(Path("theirs.png"), f.pic, f.mask, &error), pngio::SaveResult::Ok)
        << error;
    struct stat after {};
    ASSERT_EQ(::stat(Path("theirs.png").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // replaced, not written in place
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(Decode(Path("theirs.png")).ok);
}

// Each case runs as the user nobody, so the system's permission checks apply.
TEST_F(PngIO, PermissionsDecideLikeAnOrdinaryWrite) {
    if (!AsNobody([] { return std::string(); }))
        GTEST_SKIP() << "needs root and a user nobody to test permissions as an ordinary user";
    Fixture f;
    MakeFixture(f, 600, 400, 24);
    FillWithNoise(f); // larger than the size limit of the last case
    const std::vector<std::uint8_t> old(3000, 'o');
    const fs::path tmp = Path("tmp"); // the child's temporary folder
    fs::create_directories(tmp);
    GiveToNobody(tmp);

    auto save = [&](const fs::path& target, rlim_t sizeLimit = RLIM_INFINITY) {
        return *AsNobody([&] {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{sizeLimit, sizeLimit};
            if (sizeLimit != RLIM_INFINITY) ::setrlimit(RLIMIT_FSIZE, &lim);
            std::string error;
            const auto r = pngio::WritePng(target, f.pic, f.mask, &error);
            return r == pngio::SaveResult::Ok ? std::string("ok") : error;
        });
    };

    // A read-only file in a folder the user may write: the rename would be allowed, the write
    // is not.
    fs::create_directories(Path("mine"));
    GiveToNobody(Path("mine"));
    WriteBytes(Path("mine/ro.png"), old);
    GiveToNobody(Path("mine/ro.png"));
    ::chmod(Path("mine/ro.png").c_str(), 0444);
    EXPECT_EQ(save(Path("mine/ro.png")), fileio::SystemReason(EACCES));
    EXPECT_EQ(ReadBytes(Path("mine/ro.png")), old);
    EXPECT_EQ(Entries(Path("mine")), 1u);

    // A writable file in a folder the user may not write: written in place.
    fs::create_directories(Path("locked"));
    WriteBytes(Path("locked/rw.png"), old);
    GiveToNobody(Path("locked/rw.png"));
    struct stat before {};
    ASSERT_EQ(::stat(Path("locked/rw.png").c_str(), &before), 0);
    EXPECT_EQ(save(Path("locked/rw.png")), "ok");
    struct stat after {};
    ASSERT_EQ(::stat(Path("locked/rw.png").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(Decode(Path("locked/rw.png")).ok);
    EXPECT_EQ(Entries(tmp), 0u);

    // ... and when the complete picture cannot be written elsewhere first, the file is untouched.
    WriteBytes(Path("locked/rw.png"), old);
    const std::string error = save(Path("locked/rw.png"), 64 * 1024);
    EXPECT_EQ(error, fileio::SystemReason(EFBIG));
    EXPECT_EQ(ReadBytes(Path("locked/rw.png")), old);
    EXPECT_EQ(Entries(tmp), 0u);

    // A new file in a folder the user may not write.
    EXPECT_EQ(save(Path("locked/new.png")), fileio::SystemReason(EACCES));
    EXPECT_EQ(Entries(Path("locked")), 1u);
}

TEST(SystemReason, EveryErrorIsToldInGerman) {
    const std::pair<int, const char*> named[] = {
        {ELOOP, "Verknüpfungen"},
        {ENAMETOOLONG, "zu lang"},
        {EACCES, "Berechtigung"},
        {EPERM, "Berechtigung"},
        {ENOSPC, "kein Platz"},
        {EROFS, "schreibgeschützt"},
        {EISDIR, "Ordner"},
        {ENOENT, "existiert nicht"},
        {EFBIG, "zu groß"},
        {EDQUOT, "Speicherkontingent"},
        {EIO, "Ein- oder Ausgabefehler"},
    };
    for (const auto& [err, part] : named)
        EXPECT_NE(fileio::SystemReason(err).find(part), std::string::npos)
            << err << ": " << fileio::SystemReason(err);
    // None shows the system's English text, known or not.
    for (int err = 1; err < 140; ++err) {
        const std::string reason = fileio::SystemReason(err);
        EXPECT_EQ(reason.find(std::strerror(err)), std::string::npos) << reason;
        EXPECT_EQ(reason.back(), '.') << reason;
    }
}

} // namespace
