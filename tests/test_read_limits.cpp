// Work and memory of the third-party decoders bounded by what the file really holds: files made
// here that cost tens of seconds or gigabytes inside the size limits, each beside a legitimate
// file of the same kind that must still open.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "support/readers.h"
#include "imaging/isolation.h"
#include "imaging/isolation_internal.h"
#include "imaging/png_chunks.h"
#include "platform/memory.h"
#include "support/file_pieces.h"

namespace {

namespace fs = std::filesystem;
using filepieces::ChunkHead;
using filepieces::PutChunk;
using filepieces::PutLe;
using filepieces::SmallPng;
using filepieces::WebpRiff;
using Bytes = std::vector<std::uint8_t>;

using testreaders::ReaderWithPattern;

// Reads with the format's reader; true when it opened. Frees the result.
bool Opens(const char* pattern, const Bytes& file, std::uint32_t* topLeft = nullptr) {
    const pixmora::FormatReader* r = ReaderWithPattern(pattern);
    EXPECT_NE(r, nullptr) << pattern;
    if (!r) return false;
    dib d{};
    const bool ok = r->read(file.data(), file.size(), d);
    EXPECT_EQ(ok, d.poi != nullptr);
    if (ok && topLeft) *topLeft = getpixel(d, 0, 0);
    FreeDIB(d);
    return ok;
}

// ---- progressive JPEG ----

// A grey progressive JPEG of w x h with the given scans (nullptr: libjpeg's usual progression).
Bytes ProgressiveJpeg(int w, int h, const std::vector<jpeg_scan_info>* scans) {
    return filepieces::Jpeg({.w = w,
                             .h = h,
                             .components = 1,
                             .setup =
                                 [scans](jpeg_compress_struct& c) {
                                     jpeg_simple_progression(&c);
                                     if (scans) {
                                         c.scan_info = scans->data();
                                         c.num_scans = int(scans->size());
                                     }
                                 },
                             .markers = {},
                             .row =
                                 [w](int y, std::uint8_t* row) {
                                     for (int x = 0; x < w; ++x)
                                         row[std::size_t(x)] = std::uint8_t((x ^ y) * 7);
                                 }});
}

// 127 scans: DC, then each AC coefficient alone, first its high bits, then its last bit.
std::vector<jpeg_scan_info> ScanPerCoefficient() {
    std::vector<jpeg_scan_info> s;
    s.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int al : {1, 0})
        for (int k = 1; k < 64; ++k) s.push_back({1, {0, 0, 0, 0}, k, k, al == 0 ? 1 : 0, al});
    return s;
}

TEST(ReadLimits, ProgressiveJpegWorkIsBoundedByScansTimesBlocks) {
    const std::vector<jpeg_scan_info> many = ScanPerCoefficient();
    ASSERT_EQ(many.size(), 127u) << "fewer than the 256 scans that were the only bound before";
    // 2048 x 2048: 65536 blocks in each of 127 scans, about eight times what a usual
    // progression costs. (At 16384 x 16384 in 253 scans this took 42 s.)
    EXPECT_FALSE(Opens("*.jpg", ProgressiveJpeg(2048, 2048, &many)));
    EXPECT_TRUE(Opens("*.jpg", ProgressiveJpeg(2048, 2048, nullptr))) << "usual progression";
    // A small picture may have as many scans as it likes: its blocks are few.
    EXPECT_TRUE(Opens("*.jpg", ProgressiveJpeg(256, 256, &many)));
}

// A colour JPEG of w x h coded sequentially in one scan per component (arithmetic coding where
// asked), with the first scan repeated `repeats` more times: libjpeg decodes each again.
Bytes SequentialScansJpeg(int w, int h, bool arithmetic, int repeats) {
    static const jpeg_scan_info kScans[3] = {{1, {0, 0, 0, 0}, 0, 63, 0, 0},
                                             {1, {1, 0, 0, 0}, 0, 63, 0, 0},
                                             {1, {2, 0, 0, 0}, 0, 63, 0, 0}};
    Bytes b = filepieces::Jpeg({.w = w,
                                .h = h,
                                .setup =
                                    [arithmetic](jpeg_compress_struct& c) {
                                        c.arith_code = arithmetic ? TRUE : FALSE;
                                        c.scan_info = kScans;
                                        c.num_scans = 3;
                                    },
                                .markers = {},
                                .row =
                                    [w](int y, std::uint8_t* row) {
                                        for (std::size_t i = 0; i < std::size_t(w) * 3; ++i)
                                            row[i] = std::uint8_t((i ^ std::size_t(y)) * 5);
                                    }});
    // The first scan runs from its SOS marker to the next one (0xFF in coded data is stuffed).
    std::vector<std::size_t> sos;
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) sos.push_back(i);
    EXPECT_EQ(sos.size(), 3u);
    if (sos.size() < 2) return b;
    const Bytes scan(b.begin() + std::ptrdiff_t(sos[0]), b.begin() + std::ptrdiff_t(sos[1]));
    for (int i = 0; i < repeats; ++i)
        b.insert(b.begin() + std::ptrdiff_t(sos[1]), scan.begin(), scan.end());
    return b;
}

TEST(ReadLimits, SequentialJpegDecodesEachComponentOnce) {
    // At the size limit, 250 repeats of a scan with arithmetic coding took 40 s where the plain
    // decode takes 6 s.
    struct Case {
        const char* name;
        bool arithmetic;
        int repeats;
        bool opens;
    };
    const Case cases[] = {
        {"one scan per component", false, 0, true},
        {"the same, arithmetic coding", true, 0, true},
        {"the luma scan once more", false, 1, false},
        {"the luma scan 250 times more, arithmetic coding", true, 250, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Opens("*.jpg", SequentialScansJpeg(256, 192, c.arithmetic, c.repeats)), c.opens)
            << c.name;
}

// A 64 x 32 JPEG with the given APP1 markers in this order.
Bytes JpegWithApp1(const std::vector<Bytes>& markers) {
    return filepieces::Jpeg({.w = 64,
                             .h = 32,
                             .setup = {},
                             .markers =
                                 [&markers](jpeg_compress_struct& c) {
                                     for (const Bytes& m : markers)
                                         jpeg_write_marker(&c, JPEG_APP0 + 1, m.data(),
                                                           unsigned(m.size()));
                                 },
                             .row =
                                 [](int y, std::uint8_t* row) {
                                     for (std::size_t i = 0; i < 64 * 3; ++i)
                                         row[i] = std::uint8_t((i ^ std::size_t(y)) * 5);
                                 }});
}

TEST(ReadLimits, JpegKeepsOnlyTheFirstExifMarker) {
    // XMP first, then the EXIF block that counts (a quarter turn), then 600 full-size APP1
    // markers (39 MB), EXIF ones among them saying something else.
    std::vector<Bytes> markers;
    Bytes xmp(200, 'x');
    std::memcpy(xmp.data(), "http://ns.adobe.com/xap/1.0/", 29);
    markers.push_back(xmp);
    markers.push_back(filepieces::ExifOrientation(6, 100));
    for (int i = 0; i < 600; ++i) markers.push_back(filepieces::ExifOrientation(3, 65533));
    const Bytes file = JpegWithApp1(markers);
    const fs::path p =
        fs::temp_directory_path() / ("tw_app1_" + std::to_string(::getpid()) + ".jpg");
    {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    for (const char* way : {"", "mem=16"}) {
        // mem=16: the helper may take 16 MiB beyond what it holds at the start, less than
        // the markers would need if they were kept.
        SCOPED_TRACE(way);
        if (*way && pixmora::isolation::SanitizerBuild()) continue; // no address-space limit
        ::setenv("PIXMORA3_HELPER_TEST", way, 1);
        dib d{};
        OpenDib(d, p.c_str(), 0, nullptr);
        ::unsetenv("PIXMORA3_HELPER_TEST");
        ASSERT_NE(d.poi, nullptr);
        EXPECT_EQ(DIBWidth(d), 32) << "turned by the first EXIF marker";
        EXPECT_EQ(DIBHeight(d), 64);
        FreeDIB(d);
    }
    fs::remove(p);
}

// ---- PNG chunks the reader does not need ----

// A file of pieces that are bytes or holes of zeros; counts the bytes it was asked for.
struct PieceFile {
    using Piece = filepieces::Piece;
    std::vector<Piece> pieces;
    long long fetched = 0;

    static long long Fetch(void* self, long long offset, std::uint8_t* out, std::size_t n) {
        auto* f = static_cast<PieceFile*>(self);
        long long done = 0, start = 0;
        for (const Piece& p : f->pieces) {
            const long long len = p.hole ? p.hole : static_cast<long long>(p.bytes.size());
            while (done < static_cast<long long>(n) && offset + done >= start &&
                   offset + done < start + len) {
                const long long at = offset + done - start;
                out[done] = p.hole ? 0 : p.bytes[std::size_t(at)];
                ++done;
            }
            start += len;
        }
        f->fetched += done;
        return done;
    }
};

TEST(ReadLimits, PngChunksThatAreNotNeededAreNeverRead) {
    const Bytes png = SmallPng(64, 64);
    const std::size_t afterIhdr = 8 + 25; // signature, IHDR
    const Bytes head(png.begin(), png.begin() + afterIhdr);
    const Bytes rest(png.begin() + afterIhdr, png.end());
    constexpr long long kHuge = 0x7fffffffLL; // the largest chunk there can be
    const Bytes crc(4, 0);

    struct Case {
        const char* name;
        const char* keep;
        std::vector<PieceFile::Piece> pieces;
        Bytes handedOn; // what libpng is to see
    };
    const Bytes text = ChunkHead(5, "tEXt");
    Bytes withText = head;
    withText.insert(withText.end(), text.begin(), text.end());
    withText.insert(withText.end(), {'a', 0, 'b', 'c', 'd', 1, 2, 3, 4});
    withText.insert(withText.end(), rest.begin(), rest.end());
    const Case cases[] = {
        {"a 2 GiB ancillary chunk before the image data",
         nullptr,
         {{head}, {ChunkHead(std::uint32_t(kHuge), "zzZz")}, {{}, kHuge}, {crc}, {rest}},
         png},
        {"2 GiB after IEND", nullptr, {{png}, {{}, kHuge}}, png},
        {"an ancillary chunk asked for is handed on", "tRNStEXt", {{withText}}, withText},
    };
    for (const Case& c : cases) {
        PieceFile file{c.pieces};
        pixmora::PngChunkFilter in(&PieceFile::Fetch, &file, c.keep);
        Bytes seen(c.handedOn.size() + 100);
        const long long got = in.Read(seen.data(), seen.size());
        seen.resize(std::size_t(std::max(got, 0LL)));
        EXPECT_EQ(seen, c.handedOn) << c.name;
        EXPECT_LT(file.fetched, 2 * static_cast<long long>(png.size()) + 100) << c.name;
    }
}

// A file of pieces written as a sparse file (holes cost no disk).
struct SparseFile {
    fs::path path;
    int fd = -1;
    long long size = 0;
    explicit SparseFile(const std::vector<PieceFile::Piece>& pieces) {
        path = fs::temp_directory_path() / ("trennwerk-sparse-" + std::to_string(::getpid()));
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        size = filepieces::WritePieces(fd, pieces);
        if (size < 0) ADD_FAILURE() << "cannot write " << path;
    }
    ~SparseFile() {
        ::close(fd);
        fs::remove(path);
    }
};

TEST(ReadLimits, PngReaderPassesOverHugeChunksAndStopsAtIend) {
    const Bytes png = SmallPng(64, 64);
    const Bytes head(png.begin(), png.begin() + 33), rest(png.begin() + 33, png.end());
    dib want{};
    ASSERT_TRUE(ReaderWithPattern("*.png")->read(png.data(), png.size(), want));
    constexpr long long kChunk = (1LL << 30) + 12345, kTail = (1LL << 30) - (1LL << 20);
    struct Case {
        const char* name;
        std::vector<PieceFile::Piece> pieces;
        bool opens;
    };
    const Case cases[] = {
        {"1 GiB text chunk before the image data, 1 GiB after IEND",
         {{head},
          {ChunkHead(std::uint32_t(kChunk), "tEXt")},
          {{}, kChunk},
          {Bytes(4, 0)},
          {rest},
          {{}, kTail}},
         true},
        {"a chunk declared longer than the file (no IEND follows)",
         {{head}, {ChunkHead(std::uint32_t(kChunk), "tEXt")}, {rest}},
         false},
    };
    for (const Case& c : cases) {
        SparseFile f(c.pieces);
        dib d{};
        const bool ok = pixmora::DecodePictureFile(f.fd, f.size, d);
        EXPECT_EQ(ok, c.opens) << c.name;
        if (ok) {
            ASSERT_EQ(d.bytew, want.bytew) << c.name;
            EXPECT_EQ(std::memcmp(d.poi, want.poi, std::size_t(d.bytew) * 64), 0) << c.name;
        }
        FreeDIB(d);
    }
    FreeDIB(want);
}

// The readers that read straight from the file judge every file as they judge it in memory.
TEST(ReadLimits, ReadingFromTheFileAgreesWithReadingFromMemory) {
    const Bytes png = SmallPng(40, 30), jpeg = SequentialScansJpeg(40, 30, false, 0);
    Bytes pngJunk = png, jpegJunk = jpeg;
    pngJunk.insert(pngJunk.end(), 70000, 0xAB);
    jpegJunk.insert(jpegJunk.end(), 70000, 0xAB);
    const Bytes progressive = ProgressiveJpeg(900, 700, nullptr);
    struct Case {
        const char* name;
        const char* pattern;
        Bytes file;
        bool opens;
    };
    const Case cases[] = {
        {"PNG", "*.png", png, true},
        {"PNG cut short", "*.png", Bytes(png.begin(), png.end() - 20), false},
        {"PNG with bytes after IEND", "*.png", pngJunk, true},
        {"JPEG", "*.jpg", jpeg, true},
        {"JPEG cut short", "*.jpg", Bytes(jpeg.begin(), jpeg.end() - 40), false},
        {"JPEG with bytes after its end", "*.jpg", jpegJunk, true},
        {"progressive JPEG larger than the file buffer", "*.jpg", progressive, true},
    };
    for (const Case& c : cases) {
        const pixmora::FormatReader* r = ReaderWithPattern(c.pattern);
        ASSERT_NE(r, nullptr);
        dib fromMemory{}, fromFile{};
        EXPECT_EQ(r->read(c.file.data(), c.file.size(), fromMemory), c.opens) << c.name;
        SparseFile f({{c.file}});
        EXPECT_EQ(pixmora::DecodePictureFile(f.fd, f.size, fromFile), c.opens) << c.name;
        if (fromMemory.poi && fromFile.poi) {
            ASSERT_EQ(fromFile.bytew, fromMemory.bytew) << c.name;
            EXPECT_EQ(std::memcmp(fromFile.poi, fromMemory.poi,
                                  std::size_t(fromFile.bytew) * std::size_t(DIBHeight(fromFile))),
                      0)
                << c.name;
        }
        FreeDIB(fromMemory);
        FreeDIB(fromFile);
    }
}

// ---- WebP ----

// The "VP8L" chunk (header and payload) of a lossless picture of w x h in one colour.
Bytes LosslessChunk(int w, int h, std::uint32_t rgb) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < w * h; ++i)
        px.insert(px.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)});
    std::uint8_t* enc = nullptr;
    const std::size_t n = WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &enc);
    const Bytes simple(enc, enc + n);
    WebPFree(enc);
    return Bytes(simple.begin() + 12, simple.end());
}
Bytes RegressFile(const char* name) {
    std::ifstream in(fs::path(TRENNWERK_TEST_DATA_DIR) / "regress" / name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

TEST(ReadLimits, WebpPixelsPerByteJudgedByTheStreamNotTheFile) {
    // The fuzzer's zero-bit lossless stream (14865 x 14337 from 14 bytes), padded with 4 KB of
    // another chunk: by the file's size that is under 65536 pixels a byte, so the 40 s decode ran.
    const Bytes bomb = RegressFile("webp-vp8l-36-bytes-14865x14337.webp");
    ASSERT_GT(bomb.size(), 20u);
    const Bytes vp8l(bomb.begin() + 12, bomb.end());
    Bytes body = filepieces::Vp8xChunk(0, 14865, 14337);
    body.insert(body.end(), vp8l.begin(), vp8l.end());
    PutChunk(body, "JUNK", Bytes(4096, 0));
    const Bytes padded = WebpRiff(body);
    ASSERT_GT(std::int64_t(padded.size()) * 65536 + (1 << 20), std::int64_t(14865) * 14337);
    const long calls = platform::GlobalAllocCalls();
    EXPECT_FALSE(Opens("*.webp", padded));
    EXPECT_EQ(platform::GlobalAllocCalls(), calls) << "refused before pixel memory";

    // The same padding around a real picture changes nothing.
    Bytes real = filepieces::Vp8xChunk(0, 64, 48);
    const Bytes chunk = LosslessChunk(64, 48, 0x336699);
    real.insert(real.end(), chunk.begin(), chunk.end());
    PutChunk(real, "JUNK", Bytes(4096, 0));
    std::uint32_t px = 0;
    EXPECT_TRUE(Opens("*.webp", WebpRiff(real), &px));
    EXPECT_EQ(px, 0x336699u);
}

// An animation whose canvas is w x h and whose first frame is fw x fh of one colour at
// (left, top) (even numbers).
Bytes Animation(int w, int h, int fw, int fh, int left, int top, std::uint32_t rgb) {
    return filepieces::WebpAnimation(w, h, LosslessChunk(fw, fh, rgb), fw, fh, left, top);
}

long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(ReadLimits, AnimatedWebpCanvasTakesNoExtraCanvases) {
    const pixmora::FormatReader* webp = ReaderWithPattern("*.webp");
    ASSERT_NE(webp, nullptr);
    // The first frame lands in its place on a black canvas.
    const Bytes small = Animation(40, 30, 6, 4, 10, 20, 0xc08040);
    dib d{};
    ASSERT_TRUE(webp->read(small.data(), small.size(), d));
    ASSERT_EQ(DIBWidth(d), 40);
    ASSERT_EQ(DIBHeight(d), 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool in = x >= 10 && x < 16 && y >= 20 && y < 24;
            ASSERT_EQ(getpixel(d, x, y), in ? 0xc08040u : 0u) << x << "," << y;
        }
    FreeDIB(d);

    // An 8192 x 8192 canvas (a 16384 x 16384 one cost 2.9 GB): the picture's own memory is the
    // only canvas, and only the frame's rows of it are touched. libwebp's animation decoder
    // cleared and copied two canvases of 4 bytes a pixel (512 MB here).
    const Bytes big = Animation(8192, 8192, 2, 2, 4096, 4096, 0xffffff);
    const long before = PeakRssKb();
    ASSERT_TRUE(webp->read(big.data(), big.size(), d));
    const long grown = PeakRssKb() - before;
    EXPECT_EQ(getpixel(d, 4096, 4096), 0xffffffu);
    EXPECT_EQ(getpixel(d, 0, 0), 0u);
    FreeDIB(d);
    EXPECT_LT(grown, 128L * 1024) << "peak memory grew by " << grown / 1024 << " MB";
}

// ---- HEIF / AVIF derived images ----

void PutBe(Bytes& b, std::uint32_t v, int len) {
    for (int i = len - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
Bytes IsoBox(const char* type, const Bytes& payload, int version = -1) {
    Bytes b;
    PutBe(b, std::uint32_t(payload.size() + 8 + (version >= 0 ? 4 : 0)), 4);
    b.insert(b.end(), type, type + 4);
    if (version >= 0) PutBe(b, std::uint32_t(version) << 24, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
struct Ref {
    std::uint32_t from;
    std::vector<std::uint32_t> to;
};
// An AVIF file's boxes as far as derivation goes: ftyp, and meta with a primary item and the
// 'dimg' references (iref version 1: 32-bit item numbers).
Bytes DerivedAvif(const std::vector<Ref>& refs, int irefVersion = 0) {
    const int idBytes = irefVersion == 0 ? 2 : 4;
    Bytes ftyp = {'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'a', 'v', 'i', 'f'};
    Bytes hdlr(4, 0);
    hdlr.insert(hdlr.end(), {'p', 'i', 'c', 't'});
    hdlr.resize(hdlr.size() + 13, 0);
    Bytes pitm;
    PutBe(pitm, refs.empty() ? 1 : refs.back().from, 2);
    Bytes iref;
    for (const Ref& r : refs) {
        Bytes d;
        PutBe(d, r.from, idBytes);
        PutBe(d, std::uint32_t(r.to.size()), 2);
        for (std::uint32_t t : r.to) PutBe(d, t, idBytes);
        const Bytes box = IsoBox("dimg", d);
        iref.insert(iref.end(), box.begin(), box.end());
    }
    Bytes meta = IsoBox("hdlr", hdlr, 0);
    for (const Bytes& b : {IsoBox("pitm", pitm, 0), IsoBox("iref", iref, irefVersion)})
        meta.insert(meta.end(), b.begin(), b.end());
    Bytes file = IsoBox("ftyp", ftyp);
    const Bytes m = IsoBox("meta", meta, 0);
    file.insert(file.end(), m.begin(), m.end());
    return file;
}
// Item k + 1 derived from item k, `length` times (item 1 is the coded image).
std::vector<Ref> Chain(std::uint32_t length) {
    std::vector<Ref> refs;
    for (std::uint32_t k = 1; k <= length; ++k) refs.push_back({k + 1, {k}});
    return refs;
}

TEST(ReadLimits, HeifDerivationDepthIsCheckedBeforeDecoding) {
    std::vector<std::uint32_t> tiles;
    for (std::uint32_t t = 1; t <= 20000; ++t) tiles.push_back(t);
    struct Case {
        const char* name;
        Bytes file;
        int depth;
    };
    const Case cases[] = {
        {"nothing derived", DerivedAvif({}), 0},
        {"a grid of four tiles", DerivedAvif({{5, {1, 2, 3, 4}}}), 1},
        {"an 'iden' over a grid", DerivedAvif({{5, {1, 2, 3, 4}}, {6, {5}}}), 2},
        {"eight deep", DerivedAvif(Chain(8)), 8},
        {"nine deep", DerivedAvif(Chain(9)), -1},
        {"7000 'iden' items in a chain (libheif overflowed its stack)", DerivedAvif(Chain(7000)),
         -1},
        {"the same with 32-bit item numbers", DerivedAvif(Chain(7000), 1), -1},
        {"a grid of 20000 tiles", DerivedAvif({{20001, tiles}}), 1},
        {"a grid of itself", DerivedAvif({{2, {1, 2}}}), -1},
        {"two items of each other", DerivedAvif({{2, {3}}, {3, {2}}}), -1},
        {"a tile shared by two grids", DerivedAvif({{3, {1, 2}}, {4, {2, 1}}, {5, {3, 4}}}), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixmora::HeifDerivationDepth(c.file.data(), c.file.size()), c.depth) << c.name;

    Bytes cut = DerivedAvif(Chain(7000));
    cut.resize(cut.size() / 2);
    EXPECT_EQ(pixmora::HeifDerivationDepth(cut.data(), cut.size()), 0)
        << "boxes that cannot be followed are left to libheif";

    // The test pictures pass and still open (ReadFormats.HeicRotationAndAvifColours); the HEIC
    // one is a grid of tiles, as phones write them.
    const std::pair<const char*, int> pictures[] = {{"quadrants.avif", 0},
                                                    {"quadrants-orientation6.heic", 1}};
    for (const auto& [name, want] : pictures) {
        std::ifstream in(fs::path(TRENNWERK_TEST_DATA_DIR) / "heif" / name, std::ios::binary);
        const Bytes b((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(b.empty()) << name;
        EXPECT_EQ(pixmora::HeifDerivationDepth(b.data(), b.size()), want) << name;
    }

    if (!ReaderWithPattern("*.avif")) {
        std::printf("[ NOTE     ] no AVIF decoder in this build\n");
        return;
    }
    EXPECT_FALSE(Opens("*.avif", DerivedAvif(Chain(7000))));
}

// An AVIF file's meta box with `items` item entries ('infe', version 2) and `locations` in iloc.
Bytes ItemsAvif(std::uint32_t items, std::uint32_t locations, int iinfVersion) {
    Bytes ftyp = {'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'a', 'v', 'i', 'f'};
    Bytes iinf;
    PutBe(iinf, items, iinfVersion == 0 ? 2 : 4);
    for (std::uint32_t i = 1; i <= std::min(items, 30000u); ++i) {
        Bytes e;
        PutBe(e, i, 2);
        PutBe(e, 0, 2);
        e.insert(e.end(), {'a', 'v', '0', '1', 0});
        const Bytes box = IsoBox("infe", e, 2);
        iinf.insert(iinf.end(), box.begin(), box.end());
    }
    Bytes iloc = {0x44, 0x00};
    PutBe(iloc, locations, 2);
    Bytes meta = IsoBox("iinf", iinf, iinfVersion);
    const Bytes l = IsoBox("iloc", iloc, 0);
    meta.insert(meta.end(), l.begin(), l.end());
    Bytes file = IsoBox("ftyp", ftyp);
    const Bytes m = IsoBox("meta", meta, 0);
    file.insert(file.end(), m.begin(), m.end());
    return file;
}

TEST(ReadLimits, HeifItemsAreCountedBeforeDecoding) {
    struct Case {
        const char* name;
        Bytes file;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"20000 items (17 s in libheif before this count)", ItemsAvif(20000, 1, 0), 20000},
        {"the same with a 32-bit count", ItemsAvif(20000, 1, 1), 20000},
        {"few items, 60000 locations", ItemsAvif(3, 60000, 0), 60000},
        {"a few items", ItemsAvif(3, 3, 0), 3},
        {"no meta box", IsoBox("ftyp", Bytes(16, 'a')), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pixmora::HeifItemCount(c.file.data(), c.file.size()), c.count) << c.name;
    }
    for (const char* name : {"quadrants.avif", "quadrants-orientation6.heic"}) {
        std::ifstream in(fs::path(TRENNWERK_TEST_DATA_DIR) / "heif" / name, std::ios::binary);
        const Bytes b((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(b.empty()) << name;
        const std::uint32_t n = pixmora::HeifItemCount(b.data(), b.size());
        EXPECT_GT(n, 0u) << name;
        EXPECT_LT(n, 100u) << name;
    }
    if (ReaderWithPattern("*.avif")) {
        EXPECT_FALSE(Opens("*.avif", ItemsAvif(20000, 1, 0)));
    }
}

// ---- TIFF strips and tiles as tall as the picture ----

// A grey deflate TIFF of w x h, one strip (tileWidth 0) or tiles of tileWidth x h; pixel
// (x, y) is (x + 3 * y) & 255. Written by libtiff into a temporary file and read back.
Bytes TallTiff(std::uint32_t w, std::uint32_t h, std::uint32_t tileWidth) {
    const fs::path path =
        fs::temp_directory_path() / ("trennwerk-tall-" + std::to_string(::getpid()) + ".tif");
    TIFF* t = TIFFOpen(path.string().c_str(), "w");
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    std::vector<std::uint8_t> row(w);
    if (tileWidth == 0) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) row[x] = std::uint8_t(x + 3 * y);
            TIFFWriteScanline(t, row.data(), y, 0);
        }
    } else {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, h);
        std::vector<std::uint8_t> tile(std::size_t(tileWidth) * h);
        for (std::uint32_t tx = 0; tx < w; tx += tileWidth) {
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < tileWidth; ++x)
                    tile[std::size_t(y) * tileWidth + x] = std::uint8_t(tx + x + 3 * y);
            TIFFWriteTile(t, tile.data(), tx, 0, 0, 0);
        }
    }
    TIFFClose(t);
    std::ifstream in(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), {});
    fs::remove(path);
    return b;
}

TEST(ReadLimits, TallTiffStripsAndTilesAreRenderedInBands) {
    const pixmora::FormatReader* tiff = ReaderWithPattern("*.tif");
    ASSERT_NE(tiff, nullptr);
    struct Case {
        const char* name;
        std::uint32_t w, h, tileWidth;
    };
    // 8192 x 8192: the picture is 192 MB; the whole-picture RGBA band was 256 MB more.
    const Case cases[] = {
        {"one strip", 8192, 8192, 0},
        {"tiles of 256 x 8192", 8192, 8192, 256},
        {"small, one strip, width not a multiple of anything", 333, 517, 0},
        {"small, tiles wider than the rest of the picture", 333, 528, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = TallTiff(c.w, c.h, c.tileWidth);
        ASSERT_FALSE(file.empty());
        const long before = PeakRssKb();
        dib d{};
        ASSERT_TRUE(tiff->read(file.data(), file.size(), d));
        const long grown = PeakRssKb() - before;
        ASSERT_EQ(DIBWidth(d), int(c.w));
        ASSERT_EQ(DIBHeight(d), int(c.h));
        for (std::uint32_t y = 0; y < c.h; y += 37)
            for (std::uint32_t x = 0; x < c.w; x += 29) {
                const std::uint32_t v = (x + 3 * y) & 255;
                ASSERT_EQ(getpixel(d, int(x), int(y)), v * 0x010101u) << x << "," << y;
            }
        const long pictureKb = long(std::int64_t(d.bytew) * c.h / 1024);
        FreeDIB(d);
        EXPECT_LT(grown, pictureKb + 48L * 1024)
            << "peak memory grew by " << grown / 1024 << " MB for a picture of " << pictureKb / 1024
            << " MB";
    }
}

} // namespace
