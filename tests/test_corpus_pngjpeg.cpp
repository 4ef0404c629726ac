// OpenDib on PNG and JPEG files: the third-party suites (read in place from the shared corpus),
// the hostile files, and small files written here where a case needs one.
//
// PNG pixels are checked against a reference decoder in this file (zlib inflate, unfiltering,
// Adam7), JPEG pixels against a plain libjpeg decode into an ordinary buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "platform/memory.h"
#include "support/corpus.h"
#include "support/file_pieces.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Slurps the file in binary mode. A file that cannot be opened gives an empty vector, which
// DecodeReference turns away through its size check.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Owns one dib for the length of a scope: opened in the constructor, handed to FreeDIB in the
// destructor even when the open was refused. The leak checks depend on this, since they read the
// block counter after every Opened of the loop is gone. Copying is deleted because two copies
// would free the same blocks.
struct Opened {
    dib d{};
    explicit Opened(const fs::path& p) { OpenDib(d, p.string().c_str(), 0, nullptr); }
    ~Opened() { FreeDIB(d); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

// Packs as 0x00RRGGBB, the layout the tests expect from getpixel on 24-bit pictures: Rgb(4, 5, 6)
// is 0x040506.
std::uint32_t Rgb(unsigned r, unsigned g, unsigned b) {
    return r << 16 | g << 8 | b;
}

// ---------------------------------------------------------------------------------------------
// Reference PNG decoder: enough of the format for the valid files of the suite, written from the
// format's description and sharing nothing with the reader under test.

struct RefPng {
    std::uint32_t w = 0, h = 0;
    int depth = 0, ctype = 0, channels = 0;
    std::vector<std::array<std::uint8_t, 3>> plte;
    std::vector<std::uint16_t> samples; // w * h * channels, as stored
    // Samples are interleaved, so channel c of a pixel lies c entries after its first one; c must
    // be below channels.
    std::uint16_t At(std::uint32_t x, std::uint32_t y, int c) const {
        return samples[(std::size_t(y) * w + x) * channels + c];
    }
};

// PNG integers are big-endian. Each byte is widened before its shift, because p[0] << 24 as a
// plain int would run into the sign bit.
std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Picks whichever of left, up and up-left is nearest to a + b - c. The order of the tests settles
// ties and has to match the encoder's: a=6, b=3, c=5 gives p=4 with distances 2, 1, 1, so b (3)
// wins over c.
int Paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Walks the chunks, joins all image data, inflates it in one call, then undoes the filters row by
// row and spreads the samples over the full picture. Chunk CRCs are not verified. Returns false
// for input shorter than the signature and for a stream that does not inflate to exactly the
// expected size.
bool DecodeReference(const Bytes& f, RefPng& out) {
    if (f.size() < 8) return false;
    Bytes idat;
    int interlace = 0;
    // A chunk is length (4), type (4), data (len) and CRC (4), so 12 bytes is the least that can
    // still hold one. The walk starts behind the 8-byte signature.
    for (std::size_t p = 8; p + 12 <= f.size();) {
        const std::uint32_t len = Be32(&f[p]);
        const std::string type(reinterpret_cast<const char*>(&f[p + 4]), 4);
        const std::uint8_t* d = &f[p + 8];
        if (type == "IHDR") {
            // Fixed IHDR offsets: width 0, height 4, bit depth 8, colour type 9, interlace method
            // 12.
            out.w = Be32(d), out.h = Be32(d + 4), out.depth = d[8], out.ctype = d[9];
            interlace = d[12];
        } else if (type == "PLTE") {
            for (std::uint32_t i = 0; i + 2 < len; i += 3)
                out.plte.push_back({d[i], d[i + 1], d[i + 2]});
        } else if (type == "IDAT") {
            // The IDAT chunks carry one zlib stream cut at arbitrary places, so they can only be
            // inflated after joining.
            idat.insert(idat.end(), d, d + len);
        } else if (type == "IEND") {
            break;
        }
        p += 12 + len;
    }
    // Indexed by colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with alpha. The
    // zeros stand at 1 and 5, which PNG does not define.
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    out.channels = kChannels[out.ctype];
    const int bitsPerPixel = out.channels * out.depth;
    // Distance in bytes to the "left" neighbour used by the filters. It never drops below 1: 1-bit
    // grey filters against the previous byte, 16-bit RGB against the byte 6 back.
    const int filterBpp = std::max(1, bitsPerPixel / 8);
    struct Pass {
        int x0, y0, dx, dy;
    };
    // The seven Adam7 passes as start offset and step. A picture without interlacing becomes a
    // single pass with step 1, so the same loops below serve both.
    const std::vector<Pass> passes =
        interlace ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                  : std::vector<Pass>{{0, 0, 1, 1}};
    std::size_t total = 0;
    // Number of columns and rows a pass covers, rounded up. For width 5 the second pass (x0 4, dx
    // 8) has (5 - 4 + 7) / 8 = 1 column; for width 4 it has none, and the comparison keeps the
    // unsigned subtraction from wrapping.
    auto passSize = [&](const Pass& ps, std::uint32_t* pw, std::uint32_t* ph) {
        *pw = out.w > std::uint32_t(ps.x0) ? (out.w - ps.x0 + ps.dx - 1) / ps.dx : 0;
        *ph = out.h > std::uint32_t(ps.y0) ? (out.h - ps.y0 + ps.dy - 1) / ps.dy : 0;
    };
    // Every row costs one filter byte plus its pixels rounded up to whole bytes. A pass without
    // columns or rows is absent from the stream, filter bytes included, so it must add nothing.
    for (const Pass& ps : passes) {
        std::uint32_t pw, ph;
        passSize(ps, &pw, &ph);
        if (pw && ph) total += std::size_t(ph) * (1 + (std::size_t(pw) * bitsPerPixel + 7) / 8);
    }
    Bytes raw(total);
    uLongf rawLen = uLongf(total);
    // The buffer has exactly the expected size: a longer stream makes uncompress fail, a shorter
    // one shows up in rawLen. uncompress also verifies the checksum at the end of the stream.
    if (uncompress(raw.data(), &rawLen, idat.data(), uLong(idat.size())) != Z_OK || rawLen != total)
        return false;

    out.samples.assign(std::size_t(out.w) * out.h * out.channels, 0);
    std::size_t pos = 0;
    for (const Pass& ps : passes) {
        std::uint32_t pw, ph;
        passSize(ps, &pw, &ph);
        if (!pw || !ph) continue;
        const std::size_t rowBytes = (std::size_t(pw) * bitsPerPixel + 7) / 8;
        // The row above the first counts as zeros, and each interlace pass is filtered as a
        // picture of its own, so prev is created anew per pass.
        Bytes prev(rowBytes, 0), cur(rowBytes);
        for (std::uint32_t r = 0; r < ph; ++r) {
            const int filter = raw[pos++];
            for (std::size_t i = 0; i < rowBytes; ++i) {
                // Neighbours come from cur and prev, which hold already reconstructed bytes, not
                // from raw. To the left of the first pixel they are zero.
                const int a = i >= std::size_t(filterBpp) ? cur[i - filterBpp] : 0;
                const int b = prev[i];
                const int c = i >= std::size_t(filterBpp) ? prev[i - filterBpp] : 0;
                int v = raw[pos + i];
                switch (filter) {
                case 1:
                    v += a;
                    break;
                case 2:
                    v += b;
                    break;
                case 3:
                    // The sum is formed in int so its ninth bit survives: (255 + 255) / 2 is 255.
                    v += (a + b) / 2;
                    break;
                case 4:
                    v += Paeth(a, b, c);
                    break;
                default:
                    break;
                }
                // Filter arithmetic is modulo 256, which the cast supplies: 200 + 100 is stored as
                // 44.
                cur[i] = std::uint8_t(v);
            }
            pos += rowBytes;
            for (std::uint32_t i = 0; i < pw; ++i) {
                // Moves pixel i of pass row r to its place in the full picture.
                const std::uint32_t x = ps.x0 + i * ps.dx, y = ps.y0 + r * ps.dy;
                for (int c = 0; c < out.channels; ++c) {
                    // Bit position of the sample within the row. Small depths are packed from the
                    // high bit down: at depth 2, sample 1 starts at bit 2 and is shifted right by
                    // 8 - 2 - 2 = 4, then masked with 3. At depth 16 the high byte comes first.
                    const std::size_t bit = (std::size_t(i) * out.channels + c) * out.depth;
                    std::uint16_t s;
                    if (out.depth == 16)
                        s = std::uint16_t(cur[bit / 8] << 8 | cur[bit / 8 + 1]);
                    else if (out.depth == 8)
                        s = cur[bit / 8];
                    else
                        s = (cur[bit / 8] >> (8 - out.depth - bit % 8)) & ((1 << out.depth) - 1);
                    out.samples[(std::size_t(y) * out.w + x) * out.channels + c] = s;
                }
            }
            // Makes the finished row the "above" row. The old content left in cur does no harm, as
            // the next row overwrites each byte before reading it.
            std::swap(prev, cur);
        }
    }
    return true;
}

// A stored sample as the 8-bit value the picture shows: 16 bits rounded, small grey depths
// stretched to 0..255, palette indices unchanged.
unsigned To8(const RefPng& ref, std::uint16_t s) {
    // Adding half of 65535 rounds to nearest: 0x8080 gives 128. The largest product, 65535 * 255
    // plus the offset, still fits 32 bits.
    if (ref.depth == 16) return (unsigned(s) * 255 + 32767) / 65535;
    // The maximum of depths 1, 2 and 4 (1, 3, 15) divides 255, so the stretch is exact: at depth 2
    // the values are 0, 85, 170 and 255.
    if (ref.depth < 8 && ref.ctype != 3) return unsigned(s) * 255 / ((1u << ref.depth) - 1);
    return s;
}

// Empty when equal, else the first difference.
std::string CompareWithReference(const dib& d, const RefPng& ref) {
    // Grey, palette and grey-with-alpha pictures are expected as 8 bits per pixel, RGB with or
    // without alpha as 24. Alpha samples are never compared.
    const bool eight = ref.ctype == 0 || ref.ctype == 3 || ref.ctype == 4;
    if (DIBWidth(d) != std::int32_t(ref.w) || DIBHeight(d) != std::int32_t(ref.h))
        return "size differs";
    if (DIBBitCount(d) != (eight ? 8 : 24)) return "bit count " + std::to_string(DIBBitCount(d));
    const RGBQUAD* table = pixmora::ColorTable(d);
    if (ref.ctype == 3) {
        // Only as many entries as PLTE holds are compared; the rest of the colour table is left
        // unchecked.
        for (std::size_t i = 0; i < ref.plte.size(); ++i)
            if (table[i].rgbRed != ref.plte[i][0] || table[i].rgbGreen != ref.plte[i][1] ||
                table[i].rgbBlue != ref.plte[i][2])
                return "palette entry " + std::to_string(i);
    } else if (eight) {
        // With this identity palette a pixel's index is also its grey value.
        for (int i = 0; i < 256; ++i)
            if (table[i].rgbRed != i || table[i].rgbGreen != i || table[i].rgbBlue != i)
                return "grey palette entry " + std::to_string(i);
    }
    for (std::uint32_t y = 0; y < ref.h; ++y)
        for (std::uint32_t x = 0; x < ref.w; ++x) {
            // For 8-bit pictures the expected value is the bare index or grey level, not a packed
            // colour, so this relies on getpixel returning the stored byte there.
            const std::uint32_t want =
                eight ? To8(ref, ref.At(x, y, 0))
                      : Rgb(To8(ref, ref.At(x, y, 0)), To8(ref, ref.At(x, y, 1)),
                            To8(ref, ref.At(x, y, 2)));
            const std::uint32_t got = getpixel(d, std::int32_t(x), std::int32_t(y));
            if (got != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": got " +
                       std::to_string(got) + " want " + std::to_string(want);
        }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Plain libjpeg decode into a top-down buffer.

struct PlainJpeg {
    // w stays 0 when decoding failed, which callers can test before looping over pixels.
    int w = 0, h = 0, comps = 0;
    Bytes px;
    // One component returns the bare grey value, as getpixel does for 8-bit pictures; otherwise
    // the pixel is packed like Rgb.
    std::uint32_t At(int x, int y) const {
        const std::uint8_t* p = &px[(std::size_t(y) * w + x) * comps];
        return comps == 1 ? p[0] : Rgb(p[0], p[1], p[2]);
    }
};

// pub must stay the first member: the error handler gets a pointer to it and casts that back to
// PlainErr to reach jump.
struct PlainErr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Kept apart from DecodePlain because of setjmp: everything that has a destructor or is needed
// after an error lives in the caller, so a longjmp out of libjpeg skips no destructor here and the
// caller can still clean up.
bool DecodePlainInner(const Bytes& f, J_COLOR_SPACE cs, jpeg_decompress_struct* ci, PlainErr* err,
                      PlainJpeg* out) {
    ci->err = jpeg_std_error(&err->pub);
    // libjpeg's own error_exit ends the process, and a replacement must not return. The jump makes
    // a fatal error come back as false.
    err->pub.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<PlainErr*>(c->err)->jump, 1);
    };
    // Keeps warnings off the test output. They do not make the decode fail.
    err->pub.output_message = [](j_common_ptr) {};
    // Has to come before the first libjpeg call that may raise an error; a jump without a prepared
    // target is undefined.
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(ci);
    // libjpeg reads straight from f without copying, so f must live until decoding is over.
    jpeg_mem_src(ci, f.data(), static_cast<unsigned long>(f.size()));
    jpeg_read_header(ci, TRUE);
    // Reading the header sets a default output colour space and starting the decompressor fixes
    // it, so the override belongs between the two.
    ci->out_color_space = cs;
    jpeg_start_decompress(ci);
    // The output size and component count are valid only once decompression has started.
    out->w = int(ci->output_width), out->h = int(ci->output_height);
    out->comps = ci->output_components;
    out->px.resize(std::size_t(out->w) * out->h * out->comps);
    // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out afresh each
    // time round.
    while (ci->output_scanline < ci->output_height) {
        JSAMPROW row = &out->px[std::size_t(ci->output_scanline) * out->w * out->comps];
        jpeg_read_scanlines(ci, &row, 1);
    }
    jpeg_finish_decompress(ci);
    return true;
}

PlainJpeg DecodePlain(const fs::path& p, J_COLOR_SPACE cs = JCS_RGB) {
    const Bytes f = ReadFile(p);
    jpeg_decompress_struct ci{};
    PlainErr err{};
    PlainJpeg out;
    // A failure part-way may have left a size and some rows in out, hence the reset to an empty
    // result. The decompressor is destroyed on both paths.
    if (!DecodePlainInner(f, cs, &ci, &err, &out)) out = PlainJpeg{};
    jpeg_destroy_decompress(&ci);
    return out;
}

// Which decoded pixel lands at (x, y) of a picture turned by EXIF orientation o; w and h are the
// decoded (unturned) size.
std::pair<int, int> Unturn(int o, int w, int h, int x, int y) {
    // Orientations 5 to 8 exchange the axes: there x runs over the decoded height and y over the
    // decoded width.
    switch (o) {
    case 2:
        return {w - 1 - x, y};
    case 3:
        return {w - 1 - x, h - 1 - y};
    case 4:
        return {x, h - 1 - y};
    case 5:
        return {y, x};
    // Worked example: a decoded 4 x 3 picture is shown as 3 x 4, and its top left pixel (0, 0)
    // comes from (0, 2), the decoded bottom left.
    case 6:
        return {y, h - 1 - x};
    case 7:
        return {w - 1 - y, h - 1 - x};
    case 8:
        return {w - 1 - y, x};
    default:
        return {x, y};
    }
}

// Average absolute difference per colour channel, on a scale of 0 to 255. The size is taken from a
// alone, so b must cover at least that area, and a must not be empty because its pixel count is
// the divisor.
double MeanDifference(const dib& a, const dib& b) {
    double sum = 0;
    const int w = DIBWidth(a), h = DIBHeight(a);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = getpixel(a, x, y), q = getpixel(b, x, y);
            for (int s = 0; s < 24; s += 8)
                sum += std::abs(int((p >> s) & 255) - int((q >> s) & 255));
        }
    return sum / (3.0 * w * h);
}

// ---------------------------------------------------------------------------------------------
// Small PNG files written here.

void Put32(Bytes& b, std::uint32_t v) {
    // Most significant byte first: 0x01020304 is appended as 1, 2, 3, 4.
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Appends length, type, data and CRC. The length counts the data alone while the CRC covers type
// and data, which is why start is taken after the length is written. type needs four characters.
void Chunk(Bytes& png, const char* type, const Bytes& data) {
    Put32(png, std::uint32_t(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    Put32(png, std::uint32_t(crc32(0, &png[start], uInt(png.size() - start))));
}

// An 8-bit RGB PNG; rows are the raw pixel bytes without filter bytes.
Bytes MakePng(std::uint32_t w, std::uint32_t h, const Bytes& pixels, bool breakChecksum = false) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    Put32(ihdr, w);
    Put32(ihdr, h);
    // Bit depth 8 and colour type 2 (RGB), then zero for compression, filter method and
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(png, "IHDR", ihdr);
    Bytes raw;
    // Empty pixels leave raw empty, and the file then gets no IDAT at all: a valid header with
    // nothing behind it, as the size limit test wants.
    for (std::uint32_t y = 0; y < h && !pixels.empty(); ++y) {
        // Filter type 0: the row follows unfiltered.
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + std::ptrdiff_t(y) * w * 3,
                   pixels.begin() + std::ptrdiff_t(y + 1) * w * 3);
    }
    if (!raw.empty()) {
        // compressBound gives the worst case and compress reports the real length in zl. The trim
        // must come before the checksum is touched, so that z.back() is the last byte of the
        // stream.
        Bytes z(compressBound(uLong(raw.size())));
        uLongf zl = uLongf(z.size());
        compress(z.data(), &zl, raw.data(), uLong(raw.size()));
        z.resize(zl);
        if (breakChecksum) z.back() ^= 0x55; // the stream's own checksum; the chunk CRC is right
        Chunk(png, "IDAT", z);
    }
    Chunk(png, "IEND", {});
    return png;
}

// A scratch directory per test, removed with all its content at the end of the scope. The running
// test's name is part of the path, so it can only be created inside a test body.
struct TempDir {
    fs::path path;
    TempDir() {
        path =
            fs::temp_directory_path() /
            ("trennwerk-img-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which would be fatal
        // in a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// ---------------------------------------------------------------------------------------------

TEST(PngSuite, EveryValidFileOpensWithTheStoredPixels) {
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir() / "pngsuite";
    int checked = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Names starting with x mark the corrupt files of the suite; the next test takes those.
        if (e.path().extension() != ".png" || name[0] == 'x') continue;
        SCOPED_TRACE(name);
        RefPng ref;
        // Checked first, so that a failure of the reference decoder is not mistaken for one of
        // OpenDib.
        ASSERT_TRUE(DecodeReference(ReadFile(e.path()), ref));
        Opened o(e.path());
        ASSERT_NE(o.d.poi, nullptr);
        EXPECT_EQ(CompareWithReference(o.d, ref), "");
        ++checked;
    }
    // The exact count keeps an incomplete folder from passing unnoticed, since the loop alone
    // would succeed on no files at all.
    EXPECT_EQ(checked, 161);
}

TEST(PngSuite, EveryCorruptFileIsRefusedWithoutLeaking) {
    REQUIRE_CORPUS();
    // Taken before the first open and compared after the loop, when each Opened has already
    // released its dib.
    const long live = platform::LiveGlobalBlocks();
    int refused = 0;
    for (const auto& e : fs::directory_iterator(testcorpus::Dir() / "pngsuite")) {
        const std::string name = e.path().filename().string();
        if (name[0] != 'x' || e.path().extension() != ".png") continue;
        Opened o(e.path());
        // A refusal must leave neither pixels nor header behind, so both pointers are checked.
        EXPECT_EQ(o.d.poi, nullptr) << name;
        EXPECT_EQ(o.d.pmi, nullptr) << name;
        ++refused;
    }
    EXPECT_EQ(refused, 14);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

TEST(JpegSamples, DecodeLikeThePlainLibrary) {
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir() / "libjpeg-turbo";
    for (const char* name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"}) {
        SCOPED_TRACE(name);
        const PlainJpeg plain = DecodePlain(dir / name);
        // An empty reference would make the pixel loops below compare nothing and pass.
        ASSERT_GT(plain.w, 0);
        Opened o(dir / name);
        ASSERT_NE(o.d.poi, nullptr);
        ASSERT_EQ(DIBBitCount(o.d), 24);
        ASSERT_EQ(DIBWidth(o.d), plain.w);
        ASSERT_EQ(DIBHeight(o.d), plain.h);
        // Exact equality without tolerance: OpenDib has to give the same values as libjpeg with
        // its default decoding settings.
        for (int y = 0; y < plain.h; ++y)
            for (int x = 0; x < plain.w; ++x)
                ASSERT_EQ(getpixel(o.d, x, y), plain.At(x, y)) << x << "," << y;
    }
    // 12-bit samples are beyond the 8-bit decoder this build links: refused cleanly.
    Opened twelve(dir / "monkey12.jpg");
    EXPECT_EQ(twelve.d.poi, nullptr);
}

TEST(JpegSamples, GreyscaleBecomesEightBitsWithAGreyPalette) {
    REQUIRE_CORPUS();
    const fs::path p = testcorpus::Dir() / "pillow" / "hopper_gray.jpg";
    // Asking for grey output gives one component, so At returns bare grey values that can be
    // compared with 8-bit pixels.
    const PlainJpeg plain = DecodePlain(p, JCS_GRAYSCALE);
    Opened o(p);
    ASSERT_NE(o.d.poi, nullptr);
    ASSERT_EQ(DIBBitCount(o.d), 8);
    const RGBQUAD* t = pixmora::ColorTable(o.d);
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(t[i].rgbRed == i && t[i].rgbGreen == i && t[i].rgbBlue == i);
    for (int y = 0; y < plain.h; ++y)
        for (int x = 0; x < plain.w; ++x) ASSERT_EQ(getpixel(o.d, x, y), plain.At(x, y));
}

// Each hopper_orientation_N file holds hopper.jpg stored turned, with EXIF orientation N.
TEST(JpegSamples, ExifOrientationIsApplied) {
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir() / "pillow";
    Opened upright(dir / "hopper.jpg");
    ASSERT_NE(upright.d.poi, nullptr);
    for (int o = 2; o <= 8; ++o) {
        const fs::path p = dir / ("hopper_orientation_" + std::to_string(o) + ".jpg");
        SCOPED_TRACE(p.filename().string());
        Opened turned(p);
        ASSERT_NE(turned.d.poi, nullptr);
        // Exactly the decoded pixels, moved by the orientation...
        const PlainJpeg plain = DecodePlain(p);
        // libjpeg does not apply EXIF orientation, so plain holds the pixels as stored; from 5
        // upwards the shown width is the stored height.
        const bool swap = o >= 5;
        ASSERT_EQ(DIBWidth(turned.d), swap ? plain.h : plain.w);
        ASSERT_EQ(DIBHeight(turned.d), swap ? plain.w : plain.h);
        for (int y = 0; y < DIBHeight(turned.d); ++y)
            for (int x = 0; x < DIBWidth(turned.d); ++x) {
                const auto [sx, sy] = Unturn(o, plain.w, plain.h, x, y);
                ASSERT_EQ(getpixel(turned.d, x, y), plain.At(sx, sy)) << x << "," << y;
            }
        // ...and that shows the upright picture (up to recompression noise).
        EXPECT_LT(MeanDifference(turned.d, upright.d), 8.0);
    }
}

TEST(JpegSamples, CmykWithAdobeMarkerMatchesTheRgbSample) {
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir() / "pillow";
    Opened cmyk(dir / "pil_sample_cmyk.jpg"), rgb(dir / "pil_sample_rgb.jpg");
    ASSERT_NE(cmyk.d.poi, nullptr);
    ASSERT_NE(rgb.d.poi, nullptr);
    ASSERT_EQ(DIBBitCount(cmyk.d), 24);
    ASSERT_EQ(DIBWidth(cmyk.d), DIBWidth(rgb.d));
    // A tolerance is needed because the two files are separately compressed and one goes through a
    // CMYK conversion; 12 is the mean per channel out of 255.
    EXPECT_LT(MeanDifference(cmyk.d, rgb.d), 12.0);
}

// The size and bit count are looked at only when opens is true; refused files carry zeros there.
// why appears in the trace of a failing case.
struct FileCase {
    const char* path; // below the corpus folder
    bool opens;
    int w, h, bpp;
    const char* why;
};

TEST(HostileAndOddFiles, OpenOrAreRefusedAsExpected) {
    REQUIRE_CORPUS();
    const FileCase cases[] = {
        {"hostile/empty.png", false, 0, 0, 0, "empty file"},
        {"hostile/text-named.jpg", false, 0, 0, 0, "text, not a picture"},
        {"hostile/bomb-ihdr-100000x100000.png", false, 0, 0, 0, "too large by its header"},
        {"hostile/jpeg-sof-65500x65500.jpg", false, 0, 0, 0, "too large by its header"},
        {"hostile/truncated-half.jpg", false, 0, 0, 0, "premature end of data"},
        {"hostile/truncated-half.png", false, 0, 0, 0, "cut in the image data"},
        {"hostile/bad-crc-idat.png", false, 0, 0, 0, "critical chunk damaged"},
        {"hostile/ihdr-width0.png", false, 0, 0, 0, "invalid header"},
        {"hostile/ztxt-bomb-100MB.png", true, 1, 1, 24, "text skipped unread"},
        {"hostile/jpeg-named.png", true, 227, 149, 24, "content decides, not the name"},
        {"hostile/bad-crc-text.png", true, 4, 4, 24, "broken text chunk is harmless"},
        {"hostile/trailing-garbage.png", true, 64, 64, 24, "bytes after IEND ignored"},
        {"hostile/1x1-rgba-opaque.png", true, 1, 1, 24, "alpha dropped"},
        {"hostile/alpha-edges-rgba8.png", true, 4, 1, 24, ""},
        {"hostile/rgba16-alpha-edges.png", true, 6, 1, 24, ""},
        {"hostile/palette-trns.png", true, 4, 1, 8, "palette kept, tRNS ignored"},
        {"hostile/grey-alpha8.png", true, 4, 1, 8, "grey with alpha: grey"},
        {"pillow/truncated_jpeg.jpg", false, 0, 0, 0, "progressive, cut short"},
        {"pillow/hopper_bad_exif.jpg", false, 0, 0, 0,
         "garbage inside the scan (decodes to noise)"},
        {"pillow/junk_jpeg_header.jpg", true, 1024, 768, 24, "junk between header markers"},
        {"pillow/truncated_image.png", false, 0, 0, 0, "cut short"},
        {"pillow/truncated_end_chunk.png", false, 0, 0, 0, "IEND cut short"},
        {"pillow/broken_data_stream.png", false, 0, 0, 0, "damaged compressed data"},
        {"pillow/padded_idat.png", true, 256, 10, 8, "surplus bytes after a complete stream"},
        {"pillow/png_decompression_dos.png", true, 1, 1, 8, "text chunks skipped unread"},
        {"pillow/unknown_compression_method.png", true, 57, 57, 24, "broken ancillary iCCP"},
        {"pillow/p_16.png", true, 128, 128, 24, "16-bit RGB"},
        {"pillow/tRNS_null_1x1.png", true, 1, 1, 8, ""},
    };
    // Refused and opened files share this count, so a block left behind by either kind shows up at
    // the end.
    const long live = platform::LiveGlobalBlocks();
    for (const FileCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " (" + c.why + ")");
        Opened o(testcorpus::Dir() / c.path);
        if (!c.opens) {
            EXPECT_EQ(o.d.poi, nullptr);
            continue;
        }
        ASSERT_NE(o.d.poi, nullptr);
        EXPECT_EQ(DIBWidth(o.d), c.w);
        EXPECT_EQ(DIBHeight(o.d), c.h);
        EXPECT_EQ(DIBBitCount(o.d), c.bpp);
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

TEST(HostileAndOddFiles, PixelsOfTheSmallOnes) {
    REQUIRE_CORPUS();
    const fs::path h = testcorpus::Dir() / "hostile";
    {
        Opened o(h / "1x1-rgba-opaque.png");
        ASSERT_NE(o.d.poi, nullptr);
        EXPECT_EQ(getpixel(o.d, 0, 0), Rgb(255, 0, 0));
    }
    {
        Opened o(h / "bad-crc-text.png");
        ASSERT_NE(o.d.poi, nullptr);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(getpixel(o.d, x, y), Rgb(255, 0, 0));
    }
    // These files have varied pixels, so the reference decoder supplies the expected values. It
    // stops at IEND and so passes over trailing bytes too.
    for (const char* name : {"palette-trns.png", "grey-alpha8.png", "rgba16-alpha-edges.png",
                             "trailing-garbage.png"}) {
        SCOPED_TRACE(name);
        RefPng ref;
        ASSERT_TRUE(DecodeReference(ReadFile(h / name), ref));
        Opened o(h / name);
        ASSERT_NE(o.d.poi, nullptr);
        EXPECT_EQ(CompareWithReference(o.d, ref), "");
    }
    // A JPEG named .png decodes exactly like the JPEG it came from.
    Opened named(h / "jpeg-named.png");
    const PlainJpeg plain = DecodePlain(testcorpus::Dir() / "libjpeg-turbo" / "testorig.jpg");
    ASSERT_NE(named.d.poi, nullptr);
    for (int y = 0; y < plain.h; ++y)
        for (int x = 0; x < plain.w; ++x) ASSERT_EQ(getpixel(named.d, x, y), plain.At(x, y));
}

// 10000 x 10000 is inside the pixel limit: the zlib bomb is loaded whole, never partly.
TEST(HostileAndOddFiles, ZlibBombWithinTheLimitLoadsWhole) {
    REQUIRE_CORPUS();
    Opened o(testcorpus::Dir() / "hostile" / "bomb-zlib-10000x10000-rgba.png");
    ASSERT_NE(o.d.poi, nullptr);
    ASSERT_EQ(DIBWidth(o.d), 10000);
    ASSERT_EQ(DIBHeight(o.d), 10000);
    // Compared a block at a time (libc's memcmp stays fast in the unoptimised sanitizer build).
    const auto* p = static_cast<const std::uint8_t*>(o.d.poi);
    // bytew is the length of a stored row, so n spans the whole pixel block. With rows of 30000
    // bytes that is 300000000 bytes.
    const std::size_t n = std::size_t(o.d.bytew) * 10000;
    static const std::uint8_t zeros[1 << 16] = {};
    std::size_t nonzero = 0;
    // Counts blocks of 65536 bytes that differ from zero, not single bytes. The last block is
    // usually shorter, and min keeps the comparison inside the pixel memory: at 300000000 bytes,
    // 41728 remain for it.
    for (std::size_t i = 0; i < n; i += sizeof zeros)
        nonzero += std::memcmp(p + i, zeros, std::min(sizeof zeros, n - i)) != 0;
    EXPECT_EQ(nonzero, 0u) << "blocks with non-zero bytes";
}

TEST(FileNames, UmlautsReachTheDecoder) {
    REQUIRE_CORPUS();
    TempDir tmp;
    const fs::path src = testcorpus::Dir() / "pngsuite" / "basn2c08.png";
    const fs::path dst = tmp.path / fs::u8path("Bäume über Öl – groß.png");
    fs::copy_file(src, dst);
    Opened o(dst);
    ASSERT_NE(o.d.poi, nullptr);
    RefPng ref;
    // The reference reads the original under its plain name, so only OpenDib depends on the
    // special characters.
    ASSERT_TRUE(DecodeReference(ReadFile(src), ref));
    EXPECT_EQ(CompareWithReference(o.d, ref), "");
}

TEST(FileNames, MissingDirectoryOrNoNameGiveNoPixels) {
    TempDir tmp;
    const long live = platform::LiveGlobalBlocks();
    // One path that does not exist and one that is a directory.
    for (const fs::path& p : {tmp.path / "nicht-da.png", tmp.path}) {
        Opened o(p);
        EXPECT_EQ(o.d.poi, nullptr) << p;
    }
    // A bare dib is used here because Opened takes a path, which cannot be made from a null
    // pointer. It is never freed, so the closing count also shows that these calls left nothing
    // allocated.
    dib d{};
    OpenDib(d, "", 0, nullptr);
    EXPECT_EQ(d.poi, nullptr);
    OpenDib(d, nullptr, 0, nullptr);
    EXPECT_EQ(d.poi, nullptr);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

// ---------------------------------------------------------------------------------------------
// Files written here.

TEST(PngFiles, SizeLimitsAreCheckedFromTheHeader) {
    TempDir tmp;
    struct {
        std::uint32_t w, h;
        // The first two break a limit on a single side. 16385 x 16384 is 268451840 pixels, 16384
        // more than 2^28, with both sides well below 65536, so only a limit on the product can
        // refuse it.
        bool opens;
    } const cases[] = {{65536, 1, false}, {1, 65536, false}, {16385, 16384, false}, {3, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // Only the small one carries image data: the others must be refused before any is read.
        const Bytes pixels = c.opens ? Bytes(std::size_t(c.w) * c.h * 3, 7) : Bytes{};
        const fs::path p = tmp.path / "limit.png";
        WriteFile(p, MakePng(c.w, c.h, pixels));
        // Comparing the number of allocation calls, not of live blocks, also catches memory that
        // was requested and released again.
        const long calls = platform::GlobalAllocCalls();
        Opened o(p);
        EXPECT_EQ(o.d.poi != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(platform::GlobalAllocCalls(), calls) << "pixel memory was asked for";
        }
    }
}

TEST(PngFiles, DamagedChecksumOfTheImageDataIsRefused) {
    TempDir tmp;
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const fs::path good = tmp.path / "good.png", bad = tmp.path / "bad.png";
    WriteFile(good, MakePng(2, 2, pixels));
    // Same pixels as the good file; the mismatch appears only at the end of the stream, after
    // every row has been inflated, and must still lead to refusal.
    WriteFile(bad, MakePng(2, 2, pixels, true));
    Opened g(good), b(bad);
    ASSERT_NE(g.d.poi, nullptr);
    // Pixel (x, y) starts at byte (y * 2 + x) * 3: (1, 0) at byte 3 and (0, 1) at byte 6. This
    // pins down the channel order and the top-down row order.
    EXPECT_EQ(getpixel(g.d, 1, 0), Rgb(4, 5, 6));
    EXPECT_EQ(getpixel(g.d, 0, 1), Rgb(7, 8, 9));
    EXPECT_EQ(b.d.poi, nullptr);
}

TEST(OpenDibMemory, ShortMemoryGivesNoPixelsAndLeaksNothing) {
    REQUIRE_CORPUS();
    const long live = platform::LiveGlobalBlocks();
    for (const char* name : {"pngsuite/basn3p08.png", "libjpeg-turbo/testorig.jpg"}) {
        // Both settings must end in refusal with header and pixels gone, so whatever was obtained
        // before the failure has to be given back.
        for (int n : {1, 2}) {
            SCOPED_TRACE(std::string(name) + " allocation " + std::to_string(n));
            // Declared before Opened and therefore destroyed after it.
            platform::ScopedAllocationFailure restore;
            platform::FailAllocationAfter(n);
            Opened o(testcorpus::Dir() / name);
            EXPECT_EQ(o.d.poi, nullptr);
            EXPECT_EQ(o.d.pmi, nullptr);
        }
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

// ---------------------------------------------------------------------------------------------
// JPEG files written here with libjpeg.

Bytes MakeJpeg(int w, int h, int components, const std::vector<jpeg_scan_info>* scans) {
    // Without a scan list libjpeg writes its ordinary sequential file; with one, the list decides
    // the progression.
    return filepieces::Jpeg({.w = w,
                             .h = h,
                             .components = components,
                             .setup =
                                 [scans](jpeg_compress_struct& c) {
                                     jpeg_set_quality(&c, 90, TRUE);
                                     if (scans) {
                                         // libjpeg keeps this pointer instead of copying the list,
                                         // so the caller's vector must outlive the compression.
                                         c.scan_info = scans->data();
                                         c.num_scans = int(scans->size());
                                     }
                                 },
                             .markers = {},
                             .row =
                                 [w, components](int y, std::uint8_t* row) {
                                     // A repeating ramp that wraps at 256, different in each row:
                                     // byte 40 of row 2 is 280 + 6 = 286, stored as 30.
                                     for (std::size_t i = 0; i < std::size_t(w * components); ++i)
                                         row[i] = std::uint8_t(i * 7 + std::size_t(y) * 3);
                                 }});
}

// A greyscale progression with one scan per coefficient and successive-approximation steps.
std::vector<jpeg_scan_info> ManyScans(int approximationBits) {
    std::vector<jpeg_scan_info> s;
    // The DC scan comes first, as a progressive file requires it before any AC scan. The total is
    // 1 + 63 * (1 + approximationBits): 64 scans for 0 bits, 316 for 4.
    s.push_back({1, {0}, 0, 0, 0, 0});
    for (int k = 1; k <= 63; ++k) {
        // The first scan of coefficient k leaves out the low bits, and each refinement then adds
        // one. For 4 bits the high/low pairs are 0/4, 4/3, 3/2, 2/1, 1/0.
        s.push_back({1, {0}, k, k, 0, approximationBits});
        for (int a = approximationBits; a > 0; --a) s.push_back({1, {0}, k, k, a, a - 1});
    }
    return s;
}

TEST(JpegFiles, AbsurdNumberOfProgressiveScansIsRefused) {
    TempDir tmp;
    const std::vector<jpeg_scan_info> sane = ManyScans(0), absurd = ManyScans(4);
    // Secures the premise of the test: 64 scans on the accepted side and 316 on the refused side.
    ASSERT_LT(sane.size(), 100u);
    ASSERT_GT(absurd.size(), 300u);
    const fs::path a = tmp.path / "sane.jpg", b = tmp.path / "absurd.jpg";
    WriteFile(a, MakeJpeg(16, 16, 1, &sane));
    WriteFile(b, MakeJpeg(16, 16, 1, &absurd));
    Opened ok(a), refused(b);
    EXPECT_NE(ok.d.poi, nullptr);
    EXPECT_EQ(refused.d.poi, nullptr);
}

TEST(JpegFiles, CutAnywhereIsRefused) {
    TempDir tmp;
    const Bytes full = MakeJpeg(40, 24, 3, nullptr);
    const fs::path p = tmp.path / "cut.jpg";
    WriteFile(p, full);
    {
        // The uncut file must open, otherwise the refusals below would prove nothing. The scope
        // releases it before the file is overwritten.
        Opened o(p);
        ASSERT_NE(o.d.poi, nullptr);
    }
    // From just after the header to just before the end-of-image marker.
    for (std::size_t len = full.size() / 2; len < full.size() - 2; len += 17) {
        WriteFile(p, Bytes(full.begin(), full.begin() + std::ptrdiff_t(len)));
        Opened o(p);
        EXPECT_EQ(o.d.poi, nullptr) << "cut at " << len << " of " << full.size();
    }
}

} // namespace
