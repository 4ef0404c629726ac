// GIF, TIFF, WebP, HEIC and AVIF readers beyond the corpus: hostile headers refused before any
// pixel memory is taken, truncated files refused, HEIC rotation and AVIF colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "support/readers.h"
#include "platform/memory.h"
#include "support/corpus.h"
#include "support/file_pieces.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using testreaders::ReaderWithPattern;

using filepieces::Put16;
using filepieces::Put32;

// A little-endian TIFF of 8-bit RGB in one directory (compression 1: none, 5: LZW); no pixel
// data is needed to see the refusals.
Bytes Tiff(unsigned w, unsigned h, unsigned rowsPerStrip, unsigned compression = 1) {
    Bytes b = {'I', 'I', 42, 0};
    Put32(b, 8);
    struct Entry {
        unsigned tag, type, value;
    };
    // The tags stay in ascending order, as TIFF requires of a directory. Tag 273 puts the strip at
    // byte 200 and tag 279 claims its length from the arguments alone, so a header can promise
    // 60000 * 3 * 4000 = 720,000,000 bytes while the file stays tiny.
    const Entry entries[] = {{256, 4, w},
                             {257, 4, h},
                             {258, 3, 8},
                             {259, 3, compression},
                             {262, 3, 2},
                             {273, 4, 200},
                             {277, 3, 3},
                             {278, 4, rowsPerStrip},
                             {279, 4, w * 3 * rowsPerStrip}};
    Put16(b, unsigned(std::size(entries)));
    for (const Entry& e : entries) {
        Put16(b, e.tag);
        Put16(b, e.type);
        Put32(b, 1);
        // A 16-bit value sits in the first half of the four-byte value field, so two zero bytes
        // must follow it. Without them the next entry would start two bytes early and the rest of
        // the directory would be misread.
        if (e.type == 3) {
            Put16(b, e.value);
            Put16(b, 0);
        } else {
            Put32(b, e.value);
        }
    }
    // A next-directory offset of 0 ends the chain, so the file holds one picture.
    Put32(b, 0);
    // The directory ends at byte 8 + 2 + 9 * 12 + 4 = 122. Padding to 256 leaves 56 bytes from
    // offset 200 on, enough for a caller to fill in a tiny picture's pixels.
    b.resize(256, 0);
    return b;
}

// A GIF with a two-colour table whose first frame has the given place and size, and a few bytes
// of image data.
Bytes Gif(unsigned screenW, unsigned screenH, unsigned left, unsigned top, unsigned w, unsigned h) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(b, screenW);
    Put16(b, screenH);
    // Flag 0x80 announces a global colour table with the smallest size, two entries: black, then
    // white.
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    b.push_back(0x2c);
    Put16(b, left);
    Put16(b, top);
    Put16(b, w);
    Put16(b, h);
    // After the frame flags comes a minimum code size of 2, which makes 4 the clear code and 5 the
    // end code, at 3 bits each. Read from the low bit up, 0x44 0x01 gives 4, 0, 5: a single pixel
    // of index 0. The frame is therefore complete only at 1 x 1; larger sizes are a claim of the
    // header.
    b.insert(b.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3b});
    return b;
}

TEST(ReadFormats, HostileHeadersAreRefusedBeforePixelMemory) {
    const pixmora::FormatReader* tiff = ReaderWithPattern("*.tif");
    const pixmora::FormatReader* gif = ReaderWithPattern("*.gif");
    ASSERT_NE(tiff, nullptr);
    ASSERT_NE(gif, nullptr);
    struct Case {
        const char* name;
        const pixmora::FormatReader* reader;
        Bytes bytes;
    };
    // The numbers are picked so that different limits are hit. 20000 x 20000 is 400,000,000
    // pixels, above 2^28 = 268,435,456, while 60000 x 4000 is 240,000,000 and stays below it, so
    // that picture has to be refused for its strip size instead. In the sixth case both numbers
    // fit 16 bits, but left + width = 66000 does not.
    const Case cases[] = {
        {"tiff wider than 65535", tiff, Tiff(70000, 10, 10)},
        {"tiff over 2^28 pixels", tiff, Tiff(20000, 20000, 1)},
        {"uncompressed tiff far longer than its file", tiff, Tiff(60000, 4000, 4000)},
        {"LZW strip of 720 MB", tiff, Tiff(60000, 4000, 4000, 5)},
        {"gif frame of 65535 x 65535", gif, Gif(32, 32, 0, 0, 65535, 65535)},
        {"gif frame beyond 65535 a side", gif, Gif(32, 32, 65000, 0, 1000, 10)},
        {"gif screen of 0 x 32", gif, Gif(0, 32, 0, 0, 0, 32)},
    };
    for (const Case& c : cases) {
        // The count is taken afresh for each case, after its bytes were built, so a difference can
        // only come from this one read.
        const long calls = platform::GlobalAllocCalls();
        dib d{};
        EXPECT_FALSE(c.reader->read(c.bytes.data(), c.bytes.size(), d)) << c.name;
        EXPECT_EQ(d.poi, nullptr) << c.name;
        // A reader that allocated, failed and freed again would also leave poi null; the call
        // count is what tells the two apart.
        EXPECT_EQ(platform::GlobalAllocCalls(), calls) << c.name << ": memory was taken";
    }
}

TEST(ReadFormats, SmallHandMadeFilesOpen) {
    // The same builders make files that do open, so the refusals above are for the stated reason.
    const pixmora::FormatReader* gif = ReaderWithPattern("*.gif");
    ASSERT_NE(gif, nullptr);
    // The one-pixel frame lies at (1, 1) inside a 4 x 3 screen, so the sizes checked below show
    // that the picture takes the screen's size and not the frame's.
    const Bytes g = Gif(4, 3, 1, 1, 1, 1);
    dib d{};
    ASSERT_TRUE(gif->read(g.data(), g.size(), d));
    EXPECT_EQ(DIBWidth(d), 4);
    EXPECT_EQ(DIBHeight(d), 3);
    EXPECT_EQ(DIBBitCount(d), 8);
    FreeDIB(d);

    const pixmora::FormatReader* tiff = ReaderWithPattern("*.tif");
    ASSERT_NE(tiff, nullptr);
    Bytes t = Tiff(2, 2, 2);
    // Offset 200 is the strip offset that Tiff writes. The bytes run 0, 20, 40 and so on to 220,
    // so the first pixel is 00 14 28 and the last, from bytes 9 to 11, is b4 c8 dc. Distinct
    // values make swapped channels or flipped rows show up.
    for (int i = 0; i < 12; ++i) t[200 + i] = std::uint8_t(i * 20); // R G B of 4 pixels
    ASSERT_TRUE(tiff->read(t.data(), t.size(), d));
    EXPECT_EQ(getpixel(d, 0, 0), 0x00001428u); // 0x00RRGGBB
    EXPECT_EQ(getpixel(d, 1, 1), 0x00b4c8dcu);
    FreeDIB(d);
}

// An 8-colour GIF whose frame holds the given rows of indices, LZW-coded with a clear code
// before every second pixel so that all codes stay 4 bits wide.
Bytes GifWithRows(const std::vector<std::vector<int>>& rows, bool interlaced) {
    // The width comes from the first row, so rows must not be empty and its rows must have equal
    // length. Indices must lie in 0 to 7, since 8 and 9 are control codes.
    const unsigned w = unsigned(rows[0].size()), h = unsigned(rows.size());
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(b, w);
    Put16(b, h);
    // The low three bits of 0x82 are 2, which gives 2^(2 + 1) = 8 table entries.
    b.insert(b.end(), {0x82, 0, 0}); // table of 8 entries follows
    for (int i = 0; i < 8; ++i) b.insert(b.end(), {std::uint8_t(i * 30), 0, 0});
    b.push_back(0x2c);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, w);
    Put16(b, h);
    b.push_back(interlaced ? 0x40 : 0);
    b.push_back(3); // minimum code size: clear 8, end 9
    // The order in which rows are stored. Interlacing takes four passes: for 11 rows they are 0 8,
    // then 4, then 2 6 10, then 1 3 5 7 9, which covers each row once.
    std::vector<int> order;
    if (interlaced) {
        for (unsigned y = 0; y < h; y += 8) order.push_back(int(y));
        for (unsigned y = 4; y < h; y += 8) order.push_back(int(y));
        for (unsigned y = 2; y < h; y += 4) order.push_back(int(y));
        for (unsigned y = 1; y < h; y += 2) order.push_back(int(y));
    } else {
        for (unsigned y = 0; y < h; ++y) order.push_back(int(y));
    }
    std::vector<int> codes;
    int n = 0;
    for (int y : order)
        for (int v : rows[std::size_t(y)]) {
            // The counter runs on across row ends, so rows {0, 3, 7} and {1, 4, 6} become 8 0 3 8
            // 7 1 8 4 6. After a clear, the first pixel adds no table entry and the second adds
            // only entry 10, far from the 16 at which a decoder would switch to 5-bit codes.
            if (n++ % 2 == 0) codes.push_back(8);
            codes.push_back(v);
        }
    codes.push_back(9);
    Bytes packed;
    unsigned acc = 0, bits = 0;
    for (int c : codes) {
        // Codes are packed from the low bit up, as GIF asks: 8, 0, 3, 8 become the bytes 0x08
        // 0x83.
        acc |= unsigned(c) << bits;
        for (bits += 4; bits >= 8; bits -= 8, acc >>= 8) packed.push_back(std::uint8_t(acc));
    }
    // An odd number of codes leaves four bits over. Dropping them would lose the end code.
    if (bits) packed.push_back(std::uint8_t(acc));
    // GIF data travels in sub-blocks of at most 255 bytes, each led by its length. The zero-length
    // block written after the loop ends the data, and 0x3b ends the file.
    for (std::size_t i = 0; i < packed.size(); i += 255) {
        const std::size_t k = std::min<std::size_t>(255, packed.size() - i);
        b.push_back(std::uint8_t(k));
        b.insert(b.end(), packed.begin() + std::ptrdiff_t(i),
                 packed.begin() + std::ptrdiff_t(i + k));
    }
    b.insert(b.end(), {0, 0x3b});
    return b;
}

TEST(ReadFormats, GifRowsInPlainAndInterlacedOrder) {
    const pixmora::FormatReader* gif = ReaderWithPattern("*.gif");
    ASSERT_NE(gif, nullptr);
    std::vector<std::vector<int>> rows;
    // Eleven rows are not a multiple of 8, so the interlace passes have uneven lengths. The three
    // columns differ in how they run down the picture; row 9, for example, is {1, 4, 6}.
    for (int y = 0; y < 11; ++y) rows.push_back({y % 8, (y + 3) % 8, 7 - y % 8});
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        const Bytes bytes = GifWithRows(rows, interlaced);
        dib d{};
        ASSERT_TRUE(gif->read(bytes.data(), bytes.size(), d));
        std::vector<std::vector<int>> got(11, std::vector<int>(3));
        // In this 8-bit picture getpixel is expected to give the palette index, not a colour, so
        // the result can be compared with the rows directly.
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 3; ++x)
                got[std::size_t(y)][std::size_t(x)] = int(getpixel(d, x, y));
        EXPECT_EQ(got, rows);
        EXPECT_EQ(d.pmi->bmiColors[5].rgbRed, 150); // the file's colour table is kept
        FreeDIB(d);
        // Cut inside the image data: refused.
        dib cut{};
        // The 33 pixels take 17 clear codes and an end code: 51 codes in 26 bytes. Cutting 8 bytes
        // removes the trailer, the block end and the last 6 data bytes, so the sub-block is
        // shorter than its length byte says and the last pixels are missing.
        EXPECT_FALSE(gif->read(bytes.data(), bytes.size() - 8, cut));
        EXPECT_EQ(cut.poi, nullptr);
    }
}

// Each format cut in half must be refused, never shown with made-up rows.
TEST(ReadFormats, TruncatedFilesAreRefused) {
    REQUIRE_CORPUS();
    const char* files[] = {"pillow/hopper.gif",
                           "pillow/hopper_lzw.tif",
                           "pillow/hopper.tif",
                           "pillow/hopper.webp",
                           "qtimageformats/webp/kollada_lossless.webp",
                           "bmpsuite/g/pal8rle.bmp",
                           "bmpsuite/g/rgb24.bmp"};
    for (const char* name : files) {
        std::ifstream in(testcorpus::Dir() / name, std::ios::binary);
        const Bytes whole((std::istreambuf_iterator<char>(in)), {});
        // A file that could not be read gives an empty vector, and its empty half would be refused
        // too. This check keeps such a run from passing without testing anything.
        ASSERT_GT(whole.size(), 100u) << name;
        const fs::path cut = fs::temp_directory_path() / "tw_truncated.bin";
        {
            // The stream lives in its own scope so that it is flushed and closed before OpenDib
            // reads the file.
            std::ofstream out(cut, std::ios::binary);
            out.write(reinterpret_cast<const char*>(whole.data()),
                      std::streamsize(whole.size() / 2));
        }
        dib d{};
        OpenDib(d, cut.string().c_str(), 0, nullptr);
        EXPECT_EQ(d.poi, nullptr) << name << " cut in half was opened";
        // This runs after a failed expectation as well, so a picture opened by mistake is released
        // before the next file.
        FreeDIB(d);
        fs::remove(cut);
    }
}

// HEIC with a 90-degree rotation (orientation 6) and AVIF, made for these tests: 64 x 32 with
// quadrants red, green (top), blue, white (bottom).
TEST(ReadFormats, HeicRotationAndAvifColours) {
    struct Case {
        const char* file;
        const char* pattern;
        int w, h;
        std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
    };
    // Orientation 6 is a quarter turn clockwise: the stored bottom left (blue) moves to the top
    // left and the stored top left (red) to the top right, and 64 x 32 becomes 32 x 64. The AVIF
    // keeps the stored layout.
    const Case cases[] = {
        {"quadrants-orientation6.heic", "*.heic", 32, 64, 0x0000ff, 0xff0000, 0xffffff, 0x00ff00},
        {"quadrants.avif", "*.avif", 64, 32, 0xff0000, 0x00ff00, 0x0000ff, 0xffffff},
    };
    const std::string filter = GetDIBOpenFilter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (!ReaderWithPattern(c.pattern)) {
            // Without a reader the test still checks one thing: the open dialog's filter must not
            // offer a format that cannot be read.
            EXPECT_EQ(filter.find(c.pattern), std::string::npos) << "offered but not readable";
            std::printf("[ NOTE     ] no decoder for %s in this build\n", c.pattern);
            continue;
        }
        dib d{};
        OpenDib(d, (fs::path(TRENNWERK_TEST_DATA_DIR) / "heif" / c.file).string().c_str(), 0,
                nullptr);
        ASSERT_NE(d.poi, nullptr);
        ASSERT_EQ(DIBWidth(d), c.w);
        ASSERT_EQ(DIBHeight(d), c.h);
        // Compares the three colour channels one by one and allows a difference of 48 in each,
        // because lossy coding shifts colours. For a wanted 0xff, 0xcf still passes and 0xce does
        // not.
        auto near = [](std::uint32_t got, std::uint32_t want) {
            for (int s = 0; s < 24; s += 8)
                if (std::abs(int((got >> s) & 255) - int((want >> s) & 255)) > 48) return false;
            return true;
        };
        // Samples are taken in the middle of the quadrants, away from the borders where coding
        // blends neighbouring colours. For 64 x 32 they lie at columns 16 and 47 and rows 8 and
        // 23.
        const int qx = c.w / 4, qy = c.h / 4;
        EXPECT_TRUE(near(getpixel(d, qx, qy), c.topLeft)) << std::hex << getpixel(d, qx, qy);
        EXPECT_TRUE(near(getpixel(d, c.w - 1 - qx, qy), c.topRight));
        EXPECT_TRUE(near(getpixel(d, qx, c.h - 1 - qy), c.bottomLeft));
        EXPECT_TRUE(near(getpixel(d, c.w - 1 - qx, c.h - 1 - qy), c.bottomRight));
        FreeDIB(d);
    }
}

} // namespace

// Inputs the fuzzers found, each fed to the reader of its format (also files without a
// container, which only the reader itself would see). None may open; each must be quick.
TEST(ReadFormats, FuzzerFindingsStayFixed) {
    struct Case {
        const char* file;
        const char* pattern;
        const char* why;
    };
    const Case cases[] = {
        {"webp-raw-vp8l-14-bytes-14865x14337.bin", "*.webp",
         "zero-bit lossless codes: 213 million pixels from 14 bytes kept libwebp busy for 40 s"},
        {"webp-vp8l-36-bytes-14865x14337.webp", "*.webp", "the same in a RIFF container"},
        {"heic-coded-49920x8192-behind-32x64.heic", "*.heic",
         "a 32 x 64 image whose coded picture is 49920 x 8192: libheif allocated 400 M pixels"},
    };
    const fs::path dir = fs::path(TRENNWERK_TEST_DATA_DIR) / "regress";
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    // Compares the directory with the table, so adding a regular file there without a case here
    // fails the test.
    EXPECT_EQ(files, std::size(cases)) << "every file in tests/data/regress needs a case here";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.why);
        std::ifstream in(dir / c.file, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        // An absent file would read as empty and be refused for the wrong reason.
        ASSERT_FALSE(bytes.empty());
        const pixmora::FormatReader* reader = ReaderWithPattern(c.pattern);
        if (!reader) continue; // HEIC without libheif: nothing to read it with
        dib d{};
        EXPECT_FALSE(reader->read(bytes.data(), bytes.size(), d));
        EXPECT_EQ(d.poi, nullptr);
        FreeDIB(d);
    }
}

// A phone-style WebP with EXIF orientation 6 shows upright, like the same picture without it.
TEST(ReadFormats, WebpExifOrientationIsApplied) {
    REQUIRE_CORPUS();
    dib upright{}, turned{};
    OpenDib(upright, (testcorpus::Dir() / "pillow/hopper.webp").string().c_str(), 0, nullptr);
    OpenDib(turned, (testcorpus::Dir() / "pillow/hopper_orientation_6.webp").string().c_str(), 0,
            nullptr);
    ASSERT_NE(upright.poi, nullptr);
    ASSERT_NE(turned.poi, nullptr);
    // The loops below use the upright picture's coordinates in both pictures, so equal sizes must
    // be certain before any pixel is read.
    ASSERT_EQ(DIBWidth(turned), DIBWidth(upright));
    ASSERT_EQ(DIBHeight(turned), DIBHeight(upright));
    long long diff = 0, count = 0;
    for (int y = 0; y < DIBHeight(upright); ++y)
        for (int x = 0; x < DIBWidth(upright); ++x) {
            const std::uint32_t a = getpixel(upright, x, y), b = getpixel(turned, x, y);
            // The count goes up once per channel, not per pixel, so the mean is over width *
            // height * 3 values. For 10 x 10 pixels, a summed difference of 2400 gives exactly 8.0
            // and already fails.
            for (int s = 0; s < 24; s += 8, ++count)
                diff += std::abs(int((a >> s) & 255) - int((b >> s) & 255));
        }
    EXPECT_LT(double(diff) / double(count), 8.0) << "mean difference per channel";
    FreeDIB(upright);
    FreeDIB(turned);
}
