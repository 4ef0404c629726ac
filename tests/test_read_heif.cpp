// HEIC and AVIF grids, decoded one row of tiles at a time: the picture is exactly the one libheif
// gives when it decodes the whole grid (with every turn and mirror of the grid item, partial last
// tiles, a high bit depth, a colour matrix of the tiles' own), every row is handed on once and
// final, and grids whose numbers do not add up are refused or decoded as libheif decodes them.
#include <gtest/gtest.h>

#if defined(TRENNWERK_TEST_HEIF)

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/isolation_internal.h"
#include "imaging/pixmora3.h"
#include "platform/files.h"
#include "support/band_notes.h"
#include "support/file_pieces.h"
#include "support/heif_grid.h"
#include "support/readers.h"

// The HEVC encoder that writes this test's grids keeps a few small blocks of its own to the end
// of the process; the leak checker of sanitizer builds is told to pass over exactly those.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:x265_malloc\n";
}

namespace {

namespace fs = std::filesystem;
using heifgrid::Bytes;
using testreaders::ReaderWithPattern;

const char* PatternOf(heif_compression_format f) {
    return f == heif_compression_AV1 ? "*.avif" : "*.heic";
}

// libheif's own decode of the whole picture, as the reader's dib would hold it: interleaved, and
// by libheif's own plugins for AV1 and HEVC, not the reader's.
dib LibheifWhole(const Bytes& file) {
    dib d{};
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* h = nullptr;
    heif_image* img = nullptr;
    pixmora::UseOwnHeifDecoders(false);
    if (heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &h).code == heif_error_Ok &&
        heif_decode_image(h, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                .code == heif_error_Ok) {
        const int w = heif_image_get_width(img, heif_channel_interleaved);
        const int ht = heif_image_get_height(img, heif_channel_interleaved);
        int stride = 0;
        const std::uint8_t* p =
            heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
        newdib(d, w, ht, 24, nullptr, 0);
        for (int y = 0; y < ht; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* s = p + std::ptrdiff_t(y) * stride + 3 * x;
                std::uint8_t* t = DIBRow(d, y) + 3 * x;
                t[0] = s[2], t[1] = s[1], t[2] = s[0];
            }
    }
    heif_image_release(img);
    heif_image_handle_release(h);
    heif_context_free(ctx);
    pixmora::UseOwnHeifDecoders(true);
    return d;
}

// Rows of a and b that differ (all of them when the sizes differ).
int RowsDiffering(const dib& a, const dib& b) {
    if (!a.poi || !b.poi || DIBWidth(a) != DIBWidth(b) || DIBHeight(a) != DIBHeight(b))
        return 1 << 30;
    int n = 0;
    for (int y = 0; y < DIBHeight(a); ++y)
        n += std::memcmp(DIBRow(a, y), DIBRow(b, y), std::size_t(DIBWidth(a)) * 3) != 0;
    return n;
}

using bandnotes::Notes;

struct TileSet {
    heif_compression_format format = heif_compression_HEVC;
    int size = 64, count = 6, bitDepth = 8;
    bool bt709 = false; // an nclx 'colr' of BT.709, limited range, on each tile
    bool operator<(const TileSet& o) const {
        return std::tie(format, size, count, bitDepth, bt709) <
               std::tie(o.format, o.size, o.count, o.bitDepth, o.bt709);
    }
};

// Tiles that differ from each other and in every row and column; coded once per set. Empty
// where this libheif has no encoder for the format.
const std::vector<heifgrid::Tile>& Tiles(const TileSet& s) {
    static std::map<TileSet, std::vector<heifgrid::Tile>> cache;
    auto [it, fresh] = cache.try_emplace(s);
    if (!fresh) return it->second;
    for (int i = 0; i < s.count; ++i) {
        heifgrid::TileSpec t;
        t.format = s.format;
        t.w = t.h = s.size;
        t.bitDepth = s.bitDepth;
        const int max = (1 << s.bitDepth) - 1;
        t.pixel = [&](int x, int y, int rgb[3]) {
            rgb[0] = (x * 5 + i * 41) * max / 255 % (max + 1);
            rgb[1] = (y * 3 + i * 17) * max / 255 % (max + 1);
            rgb[2] = ((x ^ y) + i * 67) * max / 255 % (max + 1);
        };
        heifgrid::Tile tile;
        if (!heifgrid::EncodeTile(t, tile)) {
            it->second.clear();
            break;
        }
        if (s.bt709) {
            // colour primaries, transfer and matrix 1 (BT.709), limited range
            tile.properties.push_back(
                heifgrid::Box("colr", {'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}));
        }
        it->second.push_back(tile);
    }
    return it->second;
}

struct TempFile {
    fs::path path;
    explicit TempFile(const Bytes& b)
        : path(fs::temp_directory_path() /
               ("tw_heif_" + std::to_string(::getpid()) + "_" + std::to_string(counter++))) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    ~TempFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
    static inline int counter = 0;
};

using filepieces::StatusKiB;

struct HelperSwitches {
    explicit HelperSwitches(const char* value) { ::setenv("PIXMORA3_HELPER_TEST", value, 1); }
    ~HelperSwitches() { ::unsetenv("PIXMORA3_HELPER_TEST"); }
};

// The reader from the file, each note of rows or blocks recorded as it comes; the blocks then
// put where the program would put them.
bool ReadFromFile(const fs::path& p, dib& d, Notes& notes) {
    Notes::current = &notes;
    pixmora::SetRowsDoneHook(&Notes::Record);
    pixmora::SetBlockDoneHook(&Notes::RecordBlock);
    const platform::OpenedFile f = platform::OpenRegularFile(p.c_str());
    const platform::FdGuard guard(f.fd);
    const bool ok = pixmora::DecodePictureFile(f.fd, f.size, d);
    pixmora::SetRowsDoneHook(nullptr);
    pixmora::SetBlockDoneHook(nullptr);
    if (ok) notes.PasteBlocks(d);
    return ok;
}

// The reader gives `whole` from memory, from the file (every pixel handed on exactly once, in a
// noted row or a block: one handed on before it was final would have made the picture differ)
// and through the helper.
void ExpectEveryWayGives(const pixmora::FormatReader* reader, const Bytes& file,
                         const fs::path& path, const dib& whole) {
    dib fromMemory{};
    EXPECT_TRUE(reader->read(file.data(), file.size(), fromMemory));
    EXPECT_EQ(RowsDiffering(fromMemory, whole), 0);
    FreeDIB(fromMemory);

    Notes notes;
    dib fromFile{};
    EXPECT_TRUE(ReadFromFile(path, fromFile, notes));
    EXPECT_EQ(RowsDiffering(fromFile, whole), 0);
    EXPECT_FALSE(notes.outside);
    EXPECT_FALSE(notes.times.empty() && notes.pixelTimes.empty()) << "nothing handed on";
    long wrong = 0;
    const int w = DIBWidth(fromFile);
    for (int y = 0; y < DIBHeight(fromFile); ++y)
        for (int x = 0; x < w; ++x) wrong += notes.Times(x, y, w) != 1;
    EXPECT_EQ(wrong, 0) << "pixels handed on other than once";
    FreeDIB(fromFile);

    dib opened{};
    OpenDib(opened, path.c_str(), 0, nullptr);
    EXPECT_EQ(RowsDiffering(opened, whole), 0);
    FreeDIB(opened);
}

} // namespace

TEST(ReadHeif, GridTilesGiveThePictureOfTheWholeDecode) {
    struct Case {
        const char* name;
        TileSet tiles;
        int rows, columns;
        std::uint32_t w, h;
        std::vector<std::string> transforms;
    };
    const TileSet hevc{}, av1{heif_compression_AV1};
    const TileSet hevc10{heif_compression_HEVC, 64, 4, 10},
        hevc709{heif_compression_HEVC, 64, 4, 8, true};
    const TileSet large{heif_compression_HEVC, 256, 12};
    const std::vector<Case> cases = {
        {"upright, last column and row partial", hevc, 2, 3, 181, 100, {}},
        {"a quarter turn", hevc, 2, 3, 181, 100, {"irot1"}},
        {"a half turn", hevc, 2, 3, 181, 100, {"irot2"}},
        {"three quarter turns", hevc, 2, 3, 181, 100, {"irot3"}},
        {"mirror axis 0", hevc, 2, 3, 181, 100, {"imir0"}},
        {"mirror axis 1", hevc, 2, 3, 181, 100, {"imir1"}},
        {"turn, then mirror", hevc, 2, 3, 181, 100, {"irot1", "imir0"}},
        {"mirror, then turn", hevc, 2, 3, 181, 100, {"imir0", "irot1"}},
        {"three quarters, then mirror 1", hevc, 2, 3, 181, 100, {"irot3", "imir1"}},
        {"half, then mirror 1", hevc, 2, 3, 181, 100, {"irot2", "imir1"}},
        {"one tile, exactly", hevc, 1, 1, 64, 64, {}},
        {"one column, one pixel into the last tile", hevc, 3, 1, 50, 129, {"irot1"}},
        {"10 bits", hevc10, 2, 2, 100, 90, {"irot1"}},
        {"BT.709 tiles", hevc709, 2, 2, 128, 70, {"imir1"}},
        {"AV1", av1, 2, 3, 150, 128, {"irot3", "imir0"}},
        {"several bands", large, 3, 4, 1000, 700, {}},
        {"several bands, half turn", large, 3, 4, 1000, 700, {"irot2"}},
        {"several bands, quarter turn", large, 3, 4, 1000, 700, {"irot1"}},
        {"strips that end inside a row of tiles", large, 2, 12, 3000, 500, {"irot3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pixmora::FormatReader* reader = ReaderWithPattern(PatternOf(c.tiles.format));
        const auto& tiles = Tiles(c.tiles);
        if (!reader || tiles.empty()) {
            std::printf("[ NOTE     ] %s: no encoder or decoder in this build\n", c.name);
            continue;
        }
        heifgrid::GridSpec g;
        g.format = c.tiles.format;
        g.rows = c.rows;
        g.columns = c.columns;
        g.w = c.w;
        g.h = c.h;
        g.transforms = c.transforms;
        const Bytes file = heifgrid::GridFile(g, tiles);
        dib whole = LibheifWhole(file);
        ASSERT_NE(whole.poi, nullptr) << "libheif decodes the grid";

        const TempFile f(file);
        ExpectEveryWayGives(reader, file, f.path, whole);
        // A picture of several bands really comes in bands through the helper (a helper that
        // lies about a band's rows or columns costs the file).
        if (std::int64_t(c.w) * c.h * 3 > 2 * pixmora::isolation::kBandBytes) {
            // A block with a gap before it is refused; upright, a block of a whole row of tiles
            // starts at the first column and leaves no room for one.
            const bool turned = DIBWidth(whole) != int(c.w);
            for (const char* fault : {"fault=band-rows", "fault=band-cols"}) {
                if (!turned && std::strcmp(fault, "fault=band-cols") == 0) continue;
                SCOPED_TRACE(fault);
                HelperSwitches on(fault);
                dib d{};
                OpenDib(d, f.path.c_str(), 0, nullptr);
                EXPECT_EQ(d.poi, nullptr) << "no band was handed on";
                FreeDIB(d);
            }
        }
        FreeDIB(whole);
    }
}

// A grid's numbers are the file's word only: tiles of different sizes, tiles that leave part of
// the picture uncovered or lie wholly outside it, more tiles than places, a tile that is itself a
// grid. Each is refused, or decoded exactly as libheif decodes the whole.
TEST(ReadHeif, GridsThatDoNotAddUpAreRefusedOrDecodedAsLibheifDoes) {
    const pixmora::FormatReader* reader = ReaderWithPattern("*.heic");
    const auto& tiles = Tiles(TileSet{});
    if (!reader || tiles.empty()) {
        std::printf("[ NOTE     ] no HEVC encoder or decoder in this build\n");
        return;
    }
    heifgrid::TileSpec small;
    small.w = small.h = 32;
    small.pixel = [](int x, int y, int rgb[3]) { rgb[0] = x * 8, rgb[1] = y * 8, rgb[2] = 99; };
    heifgrid::Tile odd;
    ASSERT_TRUE(heifgrid::EncodeTile(small, odd));
    std::vector<heifgrid::Tile> mixed = tiles;
    mixed[4] = odd;

    struct Case {
        const char* name;
        heifgrid::GridSpec grid;
        const std::vector<heifgrid::Tile>& tiles;
        bool refused; // must be refused (else: either refused or libheif's picture)
    };
    auto grid = [](int rows, int columns, std::uint32_t w, std::uint32_t h) {
        heifgrid::GridSpec g;
        g.rows = rows, g.columns = columns, g.w = w, g.h = h;
        return g;
    };
    heifgrid::GridSpec extra = grid(2, 3, 181, 100);
    extra.extraReferences = 1;
    heifgrid::GridSpec nested = grid(2, 3, 181, 100);
    nested.tileIsGrid = true;
    const std::vector<Case> cases = {
        {"a tile of another size", grid(2, 3, 181, 100), mixed, true},
        {"tiles that do not cover the picture", grid(2, 3, 200, 100), tiles, true},
        {"a row of tiles wholly outside", grid(2, 3, 181, 64), tiles, true},
        {"more tiles than places", extra, tiles, true},
        {"a tile that is a grid", nested, tiles, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = heifgrid::GridFile(c.grid, c.tiles);
        dib d{};
        const bool ok = reader->read(file.data(), file.size(), d);
        if (c.refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(d.poi, nullptr);
        } else if (ok) {
            dib whole = LibheifWhole(file);
            EXPECT_EQ(RowsDiffering(d, whole), 0);
            FreeDIB(whole);
        }
        FreeDIB(d);
    }
}

// The test pictures as phones and encoders write them (the HEIC one a grid turned a quarter)
// come out exactly as libheif decodes them whole.
TEST(ReadHeif, TestPicturesAreLibheifsWholePicture) {
    for (const char* name : {"quadrants-orientation6.heic", "quadrants.avif"}) {
        SCOPED_TRACE(name);
        const pixmora::FormatReader* reader =
            ReaderWithPattern(fs::path(name).extension() == ".avif" ? "*.avif" : "*.heic");
        if (!reader) continue;
        std::ifstream in(fs::path(TRENNWERK_TEST_DATA_DIR) / "heif" / name, std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), {});
        dib whole = LibheifWhole(file), d{};
        ASSERT_NE(whole.poi, nullptr);
        EXPECT_TRUE(reader->read(file.data(), file.size(), d));
        EXPECT_EQ(RowsDiffering(d, whole), 0);
        FreeDIB(d);
        FreeDIB(whole);
    }
}

// A picture coded as one image is decoded whole by libheif, as planes where it is 8 bits deep
// and, for AV1, by the reader's own dav1d plugin: the same picture as libheif's interleaved
// output through its own plugin, handed on in strips.
TEST(ReadHeif, SingleCodedPicturesAreLibheifsWholePicture) {
    struct Case {
        const char* name;
        heif_compression_format format;
        int w, h, bitDepth;
        bool grey, alpha;
    };
    const std::vector<Case> cases = {
        {"HEVC", heif_compression_HEVC, 301, 203, 8, false, false},
        {"HEVC, 10 bits", heif_compression_HEVC, 301, 203, 10, false, false},
        {"HEVC, grey", heif_compression_HEVC, 301, 203, 8, true, false},
        {"HEVC, alpha", heif_compression_HEVC, 301, 203, 8, false, true},
        {"HEVC, several strips", heif_compression_HEVC, 1500, 1000, 8, false, false},
        {"AV1", heif_compression_AV1, 301, 203, 8, false, false},
        {"AV1, grey", heif_compression_AV1, 301, 203, 8, true, false},
        {"AV1, alpha", heif_compression_AV1, 301, 203, 8, false, true},
        {"AV1, one pixel wide", heif_compression_AV1, 1, 33, 8, false, false},
        {"AV1, several strips", heif_compression_AV1, 1500, 1000, 8, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pixmora::FormatReader* reader = ReaderWithPattern(PatternOf(c.format));
        heifgrid::TileSpec t;
        t.format = c.format;
        t.w = c.w, t.h = c.h, t.bitDepth = c.bitDepth, t.grey = c.grey, t.alpha = c.alpha;
        const int max = (1 << c.bitDepth) - 1;
        t.pixel = [&](int x, int y, int rgb[3]) {
            rgb[0] = (x * 5 + y) * max / 255 % (max + 1);
            rgb[1] = (y * 3) * max / 255 % (max + 1);
            rgb[2] = (x ^ y) * max / 255 % (max + 1);
        };
        Bytes file;
        if (!reader || !heifgrid::EncodeFile(t, file)) {
            std::printf("[ NOTE     ] %s: no encoder or decoder in this build\n", c.name);
            continue;
        }
        dib whole = LibheifWhole(file);
        ASSERT_NE(whole.poi, nullptr) << "libheif decodes the picture";
        const TempFile f(file);
        ExpectEveryWayGives(reader, file, f.path, whole);
        FreeDIB(whole);
    }
}

// The file is read in the pieces libheif asks for, never held: 512 MiB of a box nobody needs
// after the picture cost no memory (read whole, as before, they did).
TEST(ReadHeif, TheFileIsNotHeld) {
    const pixmora::FormatReader* reader = ReaderWithPattern("*.heic");
    const auto& tiles = Tiles(TileSet{});
    if (!reader || tiles.empty()) {
        std::printf("[ NOTE     ] no HEVC encoder or decoder in this build\n");
        return;
    }
    heifgrid::GridSpec g;
    g.rows = 2, g.columns = 3, g.w = 181, g.h = 100;
    const Bytes grid = heifgrid::GridFile(g, tiles);
    constexpr long long kJunk = 512LL << 20;
    const fs::path p = fs::temp_directory_path() / ("tw_heif_junk_" + std::to_string(::getpid()));
    {
        Bytes head;
        heifgrid::PutBe(head, kJunk, 4);
        head.insert(head.end(), {'f', 'r', 'e', 'e'});
        const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_GT(filepieces::WritePieces(fd, {{grid}, {head}, {{}, kJunk - 8}}), kJunk);
        ::close(fd);
    }
    // In a process of its own, so that its peak is this decode's alone.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long long before = StatusKiB("VmRSS:");
        long long grownKiB = -1;
        dib d{};
        const platform::OpenedFile f = platform::OpenRegularFile(p.c_str());
        if (f.fd >= 0 && pixmora::DecodePictureFile(f.fd, f.size, d))
            grownKiB = StatusKiB("VmHWM:") - before;
        (void)!::write(fds[1], &grownKiB, sizeof grownKiB);
        ::_exit(0);
    }
    ::close(fds[1]);
    long long grownKiB = -2;
    EXPECT_EQ(::read(fds[0], &grownKiB, sizeof grownKiB), ssize_t(sizeof grownKiB));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove(p, ec);
    ASSERT_GE(grownKiB, 0) << "the picture opens";
    EXPECT_LT(grownKiB, 64 * 1024) << "peak memory above the end grew by " << grownKiB << " KiB";
}

#endif
