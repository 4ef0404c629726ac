#include "files/PngWrite.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <new>
#include <vector>

#include "files/PngFilters.h"
#include "files/SafeReplace.h"
#include "files/SystemFile.h"
#include "platform/bitfields.h"
#include "platform/maskbits.h"

// Two ways to the same file. In one go: every row is made RGBA and filtered into one buffer,
// which libdeflate compresses at once into the single zlib stream of the IDAT chunks (a PNG has
// one stream, so independent pieces cannot be joined); on photos it is about twice as fast as
// zlib for the same size. Row by row with libpng where that memory cannot be had, so a large
// picture still saves.
//
// libpng reports errors with longjmp. Every function that calls into libpng below therefore
// keeps only trivially destructible locals; buffers and other owners live in the callers.

namespace pngio {
namespace {

using fileio::SystemReason;
using std::int32_t;
using std::uint8_t;

struct WriteState {
    std::FILE* file = nullptr;
    char message[256] = {};
    int writeErrno = 0;
};

void WriteError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "");
    png_longjmp(png, 1);
}

void WriteWarning(png_structp, png_const_charp) {}

void WriteBytes(png_structp png, png_bytep data, std::size_t n) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, n, s->file) != n) {
        s->writeErrno = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

void FlushNothing(png_structp) {}

} // namespace

// How one row of the picture becomes RGBA: from the picture and its mask, or copied from RGBA
// rows made beforehand (rgba set).
struct RowSource {
    const dib* picture = nullptr;
    const dib* mask = nullptr;
    const uint8_t* rgba = nullptr;
    std::ptrdiff_t rgbaStride = 0;
    int32_t width = 0, height = 0;
    int bpp = 0;
    uint8_t palette[256][3];     // red, green, blue for 1, 4 and 8 bits
    platform::BitField field[3]; // red, green, blue of 16- and 32-bit pictures
};

namespace {

bool PrepareSource(RowSource& src, const dib& picture, const dib& mask) {
    src.picture = &picture;
    src.mask = &mask;
    src.width = DIBWidth(picture);
    src.height = DIBHeight(picture);
    src.bpp = DIBBitCount(picture);
    const BITMAPINFOHEADER& h = picture.pmi->bmiHeader;
    switch (src.bpp) {
    case 1:
    case 4:
    case 8: {
        const int n = 1 << src.bpp;
        for (int i = 0; i < 256; ++i) {
            const RGBQUAD q = i < n ? picture.pmi->bmiColors[i] : RGBQUAD{0, 0, 0, 0};
            src.palette[i][0] = q.rgbRed, src.palette[i][1] = q.rgbGreen,
            src.palette[i][2] = q.rgbBlue;
        }
        return true;
    }
    case 16:
    case 32: {
        std::uint32_t m[3];
        if (h.biCompression == BI_BITFIELDS) {
            std::memcpy(m, picture.pmi->bmiColors, sizeof m);
        } else if (h.biCompression == BI_RGB) {
            if (src.bpp == 16)
                m[0] = 0x7c00, m[1] = 0x03e0, m[2] = 0x001f;
            else
                m[0] = 0xff0000, m[1] = 0xff00, m[2] = 0xff;
        } else {
            return false;
        }
        for (int c = 0; c < 3; ++c) {
            if (m[c] == 0) return false;
            src.field[c] = platform::BitField(m[c]);
        }
        return true;
    }
    case 24:
        return h.biCompression == BI_RGB;
    default:
        return false;
    }
}

// Pixels x0 to x0 + n - 1 of row y (0 = top) as RGBA into out.
void MakeRgbaRow(const RowSource& src, int32_t y, int32_t x0, int32_t n, uint8_t* out) {
    if (src.rgba) {
        std::memcpy(out, src.rgba + y * src.rgbaStride + std::ptrdiff_t(x0) * 4,
                    std::size_t(n) * 4);
        return;
    }
    const uint8_t* p = DIBRow(*src.picture, y);
    const uint8_t* m = DIBRow(*src.mask, y);
    const int32_t end = x0 + n;
    switch (src.bpp) {
    case 24:
        p += std::ptrdiff_t(x0) * 3;
        for (int32_t x = x0; x < end; ++x, p += 3, out += 4)
            out[0] = p[2], out[1] = p[1], out[2] = p[0];
        break;
    case 32:
        if (src.field[0].Mask() == 0xff0000 && src.field[1].Mask() == 0xff00 &&
            src.field[2].Mask() == 0xff) {
            p += std::ptrdiff_t(x0) * 4;
            for (int32_t x = x0; x < end; ++x, p += 4, out += 4)
                out[0] = p[2], out[1] = p[1], out[2] = p[0];
            break;
        }
        [[fallthrough]];
    case 16: {
        const int step = src.bpp / 8;
        p += std::ptrdiff_t(x0) * step;
        for (int32_t x = x0; x < end; ++x, p += step, out += 4) {
            std::uint32_t v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
            if (step == 4) v |= (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
            for (int c = 0; c < 3; ++c) out[c] = src.field[c](v);
        }
        break;
    }
    case 8:
        for (int32_t x = x0; x < end; ++x, out += 4) {
            const uint8_t* c = src.palette[p[x]];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    case 4:
        for (int32_t x = x0; x < end; ++x, out += 4) {
            const uint8_t* c = src.palette[(x & 1) ? (p[x >> 1] & 0x0f) : (p[x >> 1] >> 4)];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    case 1:
        for (int32_t x = x0; x < end; ++x, out += 4) {
            const uint8_t* c = src.palette[maskbits::GetBit(p, x)];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    default:
        break;
    }
    out -= 4 * std::ptrdiff_t(n);
    // Alpha from the mask: bit 1 (transparent) gives 0, bit 0 gives 255.
    int32_t x = x0;
    for (; x < end && x % 8 != 0; ++x)
        out[4 * std::ptrdiff_t(x - x0) + 3] = maskbits::GetBit(m, x) ? 0 : 255;
    for (; x + 8 <= end; x += 8) {
        const unsigned bits = m[x >> 3];
        uint8_t* a = out + 4 * std::ptrdiff_t(x - x0) + 3;
        for (int k = 0; k < 8; ++k) a[4 * k] = (bits & (0x80u >> k)) ? 0 : 255;
    }
    for (; x < end; ++x) out[4 * std::ptrdiff_t(x - x0) + 3] = maskbits::GetBit(m, x) ? 0 : 255;
}

constexpr int32_t kProgressRows = 64;

// ---- in one go, with libdeflate ----

// Each row's filter chosen much as libpng chooses it by default (see ChooseFavour), so the
// files compress about as well as those of other programs; deflate's level 6 then makes them
// about as small.
constexpr int kDeflateLevel = 6;
constexpr std::size_t kIdatBytes = std::size_t(1) << 20;

// Bytes the system can give at the moment without swapping; 0 where unknown.
std::size_t AvailableMemory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
        found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    return found ? std::size_t(kb) * 1024 : 0;
}

// What compressing in one go may take beyond the picture and its mask (or the ready RGBA rows):
// a small share of them, so that a large picture's save adds little to what the document holds
// (row by row takes only a few rows), but at least enough for everyday photos, which it saves
// several times faster.
std::size_t OneGoAllowance(const RowSource& src) {
    constexpr std::size_t kFloor = std::size_t(256) << 20;
    const std::size_t rowBytes =
        src.rgba ? std::size_t(src.width) * 4
                 : std::size_t(src.picture->bytew) + std::size_t(src.mask->bytew);
    const std::size_t held = std::size_t(src.height) * rowBytes;
    return std::max(kFloor, held / 10 * 3);
}

void PutBigEndian(uint8_t* p, std::uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// One chunk: length, type, data, CRC of type and data. False with errno on a write error.
bool PutChunk(std::FILE* file, const char* type, const uint8_t* data, std::size_t n) {
    uint8_t head[8];
    PutBigEndian(head, std::uint32_t(n));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (n) crc = libdeflate_crc32(crc, data, n);
    uint8_t tail[4];
    PutBigEndian(tail, crc);
    return std::fwrite(head, 1, 8, file) == 8 && (n == 0 || std::fwrite(data, 1, n, file) == n) &&
           std::fwrite(tail, 1, 4, file) == 4;
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Photos differ in the filters that leave deflate the most to match: on some, libpng's choice
// gives the smallest file; on others, Sub (or Up) wherever its sum is within a share of the
// smallest (up to 3.5 % smaller files in the benchmark's photos). Bands of rows spread over the
// picture are filtered and compressed each way, and the picture takes the way that made them
// smallest. The buffers are the caller's: above and row with 4 zero bytes before them, scratch
// of 4 rows.
struct Favour {
    int filter;
    unsigned percent;
};
constexpr Favour kLibpngChoice = {1, 100};
constexpr Favour kFavours[] = {kLibpngChoice, {1, 80}, {1, 70}, {2, 80}};

Favour ChooseFavour(const RowSource& src, libdeflate_compressor* compressor, uint8_t* above,
                    uint8_t* row, uint8_t* scratch) {
    constexpr int32_t kBands = 16, kBandRows = 8;
    const int32_t width = src.width, height = src.height;
    if (height < 8 * kBands * kBandRows) return kLibpngChoice;
    const std::size_t rowBytes = std::size_t(width) * 4, stride = rowBytes + 1;
    const std::size_t sampleBytes = stride * kBands * kBandRows;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, sampleBytes);
    std::unique_ptr<uint8_t[]> sample(new (std::nothrow) uint8_t[sampleBytes]);
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[bound]);
    if (!sample || !packed) return kLibpngChoice;
    std::size_t smallest = 0;
    Favour chosen = kLibpngChoice;
    for (const Favour& favour : kFavours) {
        uint8_t* out = sample.get();
        for (int32_t band = 0; band < kBands; ++band) {
            const int32_t first = 1 + (height - 1 - kBandRows) * (2 * band + 1) / (2 * kBands);
            MakeRgbaRow(src, first - 1, 0, width, above);
            for (int32_t y = first; y < first + kBandRows; ++y, out += stride) {
                MakeRgbaRow(src, y, 0, width, row);
                FilterRow(row, above, rowBytes, out, scratch, favour.filter, favour.percent);
                std::swap(row, above);
            }
        }
        const std::size_t size =
            libdeflate_zlib_compress(compressor, sample.get(), sampleBytes, packed.get(), bound);
        if (size == 0) return kLibpngChoice;
        if (smallest == 0 || size < smallest) smallest = size, chosen = favour;
    }
    return chosen;
}

enum class OneGo { Written, NotPossible, Failed, Cancelled };

// Runs compress (one call that can neither report nor stop) on a worker thread while this thread
// goes on calling progress, the bar moving from the fifth that filtering filled towards the end
// as `expectedSeconds` pass: the window stays responsive, and a cancel is honoured as soon as
// the call returns (*cancelled). Without a thread, compress runs here.
std::size_t CompressReporting(const std::function<std::size_t()>& compress,
                              const SaveProgress& progress, int32_t height, double expectedSeconds,
                              bool* cancelled) {
    std::size_t result = 0;
    std::atomic<bool> done{false};
    std::thread worker;
    try {
        worker = std::thread([&] {
            result = compress();
            done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return compress();
    }
    const auto start = std::chrono::steady_clock::now();
    const int32_t filteredPart = height / 5;
    while (!done.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!progress || *cancelled) continue;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        const double part = std::min(spent.count() / std::max(expectedSeconds, 1e-3), 0.95);
        const auto shown = filteredPart + int32_t(part * double(height - filteredPart));
        if (!progress(shown, height)) *cancelled = true;
    }
    worker.join();
    return result;
}

// Writes the whole file when the memory for it is within limit and can be had; NotPossible
// (nothing written) otherwise. Failed with *reason on a write error.
OneGo WriteInOneGo(std::FILE* file, const RowSource& src, const SaveProgress& progress,
                   std::size_t limit, std::string* reason) {
    const int32_t width = src.width, height = src.height;
    const std::size_t rowBytes = std::size_t(width) * 4, stride = rowBytes + 1;
    const std::size_t filteredBytes = stride * std::size_t(height);
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor) return OneGo::NotPossible;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filteredBytes);
    if (filteredBytes > limit || bound > limit - filteredBytes) return OneGo::NotPossible;
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[filteredBytes]);
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[bound]);
    // Two RGBA rows (this one and the one above) with 4 zero bytes before each, and the scratch
    // rows of the filters.
    const std::size_t rowSpace = rowBytes + 4;
    std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[2 * rowSpace + 4 * rowBytes]());
    if (!filtered || !packed || !rows) return OneGo::NotPossible;
    uint8_t* above = rows.get() + 4;
    uint8_t* row = above + rowSpace;
    uint8_t* const scratch = rows.get() + 2 * rowSpace;

    const Favour favour = ChooseFavour(src, compressor.get(), above, row, scratch);
    std::memset(above, 0, rowBytes); // the row above the first

    // Filtering is about a fifth of the work on photos; compressing, the rest, cannot report or
    // stop half-way.
    const auto filterStart = std::chrono::steady_clock::now();
    for (int32_t y = 0; y < height; ++y) {
        if (progress && y % kProgressRows == 0 && !progress(y / 5, height)) return OneGo::Cancelled;
        MakeRgbaRow(src, y, 0, width, row);
        FilterRow(row, above, rowBytes, filtered.get() + std::size_t(y) * stride, scratch,
                  favour.filter, favour.percent);
        std::swap(row, above);
    }
    const std::chrono::duration<double> filterTime = std::chrono::steady_clock::now() - filterStart;
    bool cancelled = false;
    const std::size_t packedBytes = CompressReporting(
        [&] {
            return libdeflate_zlib_compress(compressor.get(), filtered.get(), filteredBytes,
                                            packed.get(), bound);
        },
        progress, height, 4 * filterTime.count(), &cancelled);
    if (cancelled) return OneGo::Cancelled;
    if (packedBytes == 0) return OneGo::NotPossible;
    filtered.reset();

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13];
    PutBigEndian(header, std::uint32_t(width));
    PutBigEndian(header + 4, std::uint32_t(height));
    header[8] = 8;  // bits per sample
    header[9] = 6;  // RGBA
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // not interlaced
    errno = 0;
    bool ok = std::fwrite(signature, 1, 8, file) == 8 && PutChunk(file, "IHDR", header, 13);
    for (std::size_t at = 0; ok && at < packedBytes; at += kIdatBytes)
        ok = PutChunk(file, "IDAT", packed.get() + at, std::min(kIdatBytes, packedBytes - at));
    ok = ok && PutChunk(file, "IEND", nullptr, 0);
    if (!ok) {
        *reason = SystemReason(errno ? errno : EIO);
        return OneGo::Failed;
    }
    if (progress) progress(height, height);
    return OneGo::Written;
}

// ---- row by row, with libpng ----

// Writes the whole PNG stream. *cancelled is set when progress asked to stop.
bool WriteStreamPhase(png_structp png, png_infop info, const RowSource* src, uint8_t* row,
                      const SaveProgress* progress, bool* cancelled) {
    if (setjmp(png_jmpbuf(png))) return false;
    const int32_t width = src->width, height = src->height;
    png_set_IHDR(png, info, std::uint32_t(width), std::uint32_t(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; ++y) {
        if (*progress && y % kProgressRows == 0 && !(*progress)(y, height)) {
            *cancelled = true;
            return false;
        }
        MakeRgbaRow(*src, y, 0, width, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    if (*progress) (*progress)(height, height);
    return true;
}

std::string WriteReason(const WriteState& ws) {
    if (ws.writeErrno) return SystemReason(ws.writeErrno);
    if (std::strstr(ws.message, "memory")) return "Nicht genug Speicher.";
    return std::string("Fehler beim Schreiben der PNG-Daten (") + ws.message + ").";
}

} // namespace

namespace {

SaveResult WriteRows(const std::filesystem::path& target, const RowSource* src, std::string* error,
                     const SaveProgress& progress, std::size_t memoryLimit) {
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        return SaveResult::Failed;
    };
    const int32_t width = src->width;
    fileio::SafeReplace replace;
    std::string reason;
    if (!replace.Begin(target, &reason)) return fail(reason);
    auto commit = [&] {
        bool targetChanged = false;
        if (replace.Commit(&reason, &targetChanged)) return SaveResult::Ok;
        fail(reason);
        return targetChanged ? SaveResult::PartlyWritten : SaveResult::Failed;
    };

    const std::size_t limit = memoryLimit == kAutomaticMemoryLimit
                                  ? std::min(AvailableMemory() / 2, OneGoAllowance(*src))
                                  : memoryLimit;
    switch (WriteInOneGo(replace.File(), *src, progress, limit, &reason)) {
    case OneGo::Written:
        return commit();
    case OneGo::Cancelled:
        return SaveResult::Cancelled;
    case OneGo::Failed:
        return fail(reason);
    case OneGo::NotPossible:
        break;
    }

    std::vector<uint8_t> row;
    try {
        row.resize(std::size_t(width) * 4);
    } catch (const std::bad_alloc&) {
        return fail("Nicht genug Speicher.");
    }

    WriteState ws;
    ws.file = replace.File();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ws, WriteError, WriteWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png) png_destroy_write_struct(&png, nullptr);
        return fail("Nicht genug Speicher.");
    }
    png_set_write_fn(png, &ws, WriteBytes, FlushNothing);
    // libpng's own filter choice (the same as in one go) at the same level.
    png_set_compression_level(png, kDeflateLevel);
    png_set_compression_buffer_size(png, 1 << 18);

    bool cancelled = false;
    const bool written = WriteStreamPhase(png, info, src, row.data(), &progress, &cancelled);
    png_destroy_write_struct(&png, &info);
    if (cancelled) return SaveResult::Cancelled;
    if (!written) return fail(WriteReason(ws));
    return commit();
}

} // namespace

SaveResult WritePng(const std::filesystem::path& target, const dib& picture, const dib& mask,
                    std::string* error, const SaveProgress& progress, std::size_t memoryLimit) {
    auto fail = [&](const char* reason) {
        if (error) *error = reason;
        return SaveResult::Failed;
    };
    const int32_t width = DIBWidth(picture), height = DIBHeight(picture);
    if (!picture.poi || !mask.poi || width <= 0 || height <= 0)
        return fail("Es ist kein Bild zum Speichern da.");
    if (DIBBitCount(mask) != 1 || DIBWidth(mask) != width || DIBHeight(mask) != height)
        return fail("Die Maske passt nicht zum Bild.");
    auto src = std::make_unique<RowSource>();
    if (!PrepareSource(*src, picture, mask))
        return fail("Das Bild hat ein Format, das nicht als PNG gespeichert werden kann.");
    return WriteRows(target, src.get(), error, progress, memoryLimit);
}

SaveResult WriteRgbaPng(const std::filesystem::path& target, const std::uint8_t* rgba,
                        std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                        std::string* error, const SaveProgress& progress, std::size_t memoryLimit) {
    if (!rgba || width <= 0 || height <= 0) {
        if (error) *error = "Es ist kein Bild zum Speichern da.";
        return SaveResult::Failed;
    }
    auto src = std::make_unique<RowSource>();
    src->rgba = rgba;
    src->rgbaStride = stride;
    src->width = width;
    src->height = height;
    return WriteRows(target, src.get(), error, progress, memoryLimit);
}

RgbaRows::RgbaRows() = default;
RgbaRows::~RgbaRows() = default;

bool RgbaRows::Prepare(const dib& picture, const dib& mask) {
    src_.reset();
    if (!picture.poi || !mask.poi || DIBBitCount(mask) != 1 ||
        DIBWidth(mask) != DIBWidth(picture) || DIBHeight(mask) != DIBHeight(picture))
        return false;
    auto src = std::make_unique<RowSource>();
    if (!PrepareSource(*src, picture, mask)) return false;
    src_ = std::move(src);
    return true;
}

void RgbaRows::Row(std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* out) const {
    MakeRgbaRow(*src_, y, x0, n, out);
}

} // namespace pngio
