#include "files/PngRead.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/SystemFile.h"
#include "imaging/png_chunks.h"
#include "platform/files.h"
#include "platform/maskbits.h"

// libpng reports errors with longjmp. Every function that calls into libpng below therefore
// keeps only trivially destructible locals; buffers and other owners live in the callers.

namespace pngio {
namespace {

using fileio::SystemReason;
using std::int32_t;
using std::uint8_t;

constexpr char kTruncatedTag[] = "trennwerk: unexpected end of file";
constexpr char kReadFailedTag[] = "trennwerk: read failed";

std::uint32_t BigEndian32(const uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// 16-bit sample to 8 bits, rounded (the same as libpng's scaling).
inline uint8_t To8(unsigned v16) {
    return uint8_t((v16 * 255u + 32895u) >> 16);
}
inline unsigned Load16(const uint8_t* p) {
    return (unsigned(p[0]) << 8) | p[1];
}

enum class Layout { Lut, Grey16, GreyAlpha8, GreyAlpha16, Rgb8, Rgb16, Rgba8, Rgba16 };

} // namespace

struct ReaderState {
    // The file, read with pread (the descriptor may be shared with another process, so its own
    // position is never used) through a filter that hands libpng only the chunks it needs:
    // other ancillary chunks are passed over unread, and nothing after IEND is read.
    int fd = -1;
    bool ownsFd = false;
    std::optional<pixmora::PngFileBytes> bytes;
    std::optional<pixmora::PngChunkFilter> in;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
    char warning[256] = {};
    int readErrno = 0;
    bool truncated = false;
    bool opened = false;

    Layout layout = Layout::Lut;
    int interlace = PNG_INTERLACE_NONE;
    int depth = 8; // as stored, before unpacking
    std::size_t rowBytes = 0;
    bool hasTrns = false;
    png_color_16 trns{};   // tRNS colour of grey and true-colour files, at the file's depth
    uint8_t lut[256][4]{}; // palette and grey up to 8 bits: blue, green, red, transparent

    ~ReaderState() {
        if (png) png_destroy_read_struct(&png, &info, nullptr);
        if (ownsFd) ::close(fd);
    }

    // Up to n bytes from the current place; fewer only at the end of the stream. -1 on a read
    // error (errno set).
    long long Take(uint8_t* out, std::size_t n) { return in->Read(out, n); }
    void Rewind() { in->Rewind(); }
};

namespace {

void ReadError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<ReaderState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "");
    png_longjmp(png, 1);
}

void ReadWarning(png_structp png, png_const_charp msg) {
    // Kept: after "Invalid IHDR data" the warning before it names the field.
    auto* s = static_cast<ReaderState*>(png_get_error_ptr(png));
    std::snprintf(s->warning, sizeof s->warning, "%s", msg ? msg : "");
}

void ReadBytes(png_structp png, png_bytep out, std::size_t n) {
    auto* s = static_cast<ReaderState*>(png_get_io_ptr(png));
    const long long got = s->Take(out, n);
    if (got == static_cast<long long>(n)) return;
    if (got < 0) {
        s->readErrno = errno;
        png_error(png, kReadFailedTag);
    }
    s->truncated = true;
    png_error(png, kTruncatedTag);
}

bool Contains(const char* s, const char* part) {
    return std::strstr(s, part) != nullptr;
}

// A German reason for libpng's error text (English, sometimes "CHNK: text").
std::string ReadReason(const ReaderState& s) {
    const char* m = s.message;
    if (s.truncated || Contains(m, kTruncatedTag))
        return "Die Datei ist unvollständig: sie endet, bevor das Bild zu Ende ist.";
    if (Contains(m, kReadFailedTag))
        return "Die Datei lässt sich nicht lesen. " + SystemReason(s.readErrno);
    if (Contains(m, "CRC error")) {
        std::string chunk(m, std::min<std::size_t>(std::strcspn(m, ":"), 4));
        return "Die Datei ist beschädigt: Prüfsummenfehler (CRC) im Block „" + chunk + "“.";
    }
    if (Contains(m, "IHDR")) {
        std::string detail = s.warning[0] ? std::string(" (") + s.warning + ")" : std::string();
        return "Die Datei ist beschädigt: der Bildkopf (IHDR) ist ungültig" + detail + ".";
    }
    if (Contains(m, "IEND: out of place") || Contains(m, "Missing IDAT"))
        return "Die Datei ist beschädigt: die Bilddaten (IDAT) fehlen.";
    if (Contains(m, "Not enough image data") || Contains(m, "IDAT"))
        return std::string("Die Datei ist beschädigt: die Bilddaten sind fehlerhaft oder "
                           "unvollständig (") +
               m + ").";
    if (Contains(m, "exceeds user limit") || Contains(m, "too large"))
        return std::string("Das Bild ist zu groß (") + m + ").";
    if (Contains(m, "Insufficient memory") || Contains(m, "Out of memory"))
        return "Nicht genug Speicher, um die Datei zu lesen.";
    return std::string("Die Datei ist beschädigt (") + m + ").";
}

// Reads the chunks before the image data and sets the row format: bit depths below 8 unpacked
// to one byte a sample, everything else as stored. Interlaced files are delivered pass by pass.
bool ReadInfoPhase(ReaderState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_info(s->png, s->info);
    s->depth = png_get_bit_depth(s->png, s->info);
    if (s->depth < 8) png_set_packing(s->png);
    png_read_update_info(s->png, s->info);
    return true;
}

void SetMaskBit(uint8_t* row, int32_t x, bool transparent) {
    const uint8_t bit = maskbits::BitMask(x);
    if (transparent)
        row[x >> 3] |= bit;
    else
        row[x >> 3] &= uint8_t(~bit);
}

// Converts count samples of one (sub-)row into target row y, pixel i going to column x0 + i * dx.
// pixel(src, i, bgr) writes the colour and says whether the pixel is transparent.
template <class Pixel>
void EmitRow(const uint8_t* src, int32_t count, uint8_t* bgrRow, uint8_t* maskRow, int32_t x0,
             int32_t dx, Pixel pixel) {
    if (dx == 1 && x0 == 0) {
        // Whole rows: the mask a byte at a time.
        int32_t i = 0;
        for (; i + 8 <= count; i += 8) {
            unsigned bits = 0;
            for (int k = 0; k < 8; ++k)
                bits =
                    (bits << 1) | unsigned(pixel(src, i + k, bgrRow + 3 * std::ptrdiff_t(i + k)));
            maskRow[i >> 3] = uint8_t(bits);
        }
        for (; i < count; ++i)
            SetMaskBit(maskRow, i, pixel(src, i, bgrRow + 3 * std::ptrdiff_t(i)));
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = x0 + i * dx;
        SetMaskBit(maskRow, x, pixel(src, i, bgrRow + 3 * std::ptrdiff_t(x)));
    }
}

void ConvertRow(const ReaderState& s, const uint8_t* src, int32_t count, uint8_t* bgrRow,
                uint8_t* maskRow, int32_t x0, int32_t dx) {
    const bool trns = s.hasTrns;
    const png_color_16 t = s.trns;
    switch (s.layout) {
    case Layout::Lut:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* e = s.lut[p[i]];
            o[0] = e[0], o[1] = e[1], o[2] = e[2];
            return e[3] != 0;
        });
        break;
    case Layout::Grey16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const unsigned v = Load16(p + 2 * i);
            o[0] = o[1] = o[2] = To8(v);
            return trns && v == t.gray;
        });
        break;
    case Layout::GreyAlpha8:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            o[0] = o[1] = o[2] = p[2 * i];
            return p[2 * i + 1] != 255;
        });
        break;
    case Layout::GreyAlpha16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            o[0] = o[1] = o[2] = To8(Load16(p + 4 * i));
            return Load16(p + 4 * i + 2) != 65535;
        });
        break;
    case Layout::Rgb8:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 3 * i;
            o[0] = q[2], o[1] = q[1], o[2] = q[0];
            return trns && q[0] == t.red && q[1] == t.green && q[2] == t.blue;
        });
        break;
    case Layout::Rgb16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 6 * i;
            const unsigned r = Load16(q), g = Load16(q + 2), b = Load16(q + 4);
            o[0] = To8(b), o[1] = To8(g), o[2] = To8(r);
            return trns && r == t.red && g == t.green && b == t.blue;
        });
        break;
    case Layout::Rgba8:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 4 * i;
            o[0] = q[2], o[1] = q[1], o[2] = q[0];
            return q[3] != 255;
        });
        break;
    case Layout::Rgba16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 8 * i;
            o[0] = To8(Load16(q + 4)), o[1] = To8(Load16(q + 2)), o[2] = To8(Load16(q));
            return Load16(q + 6) != 65535;
        });
        break;
    }
}

// Decodes all rows (Adam7 passes scattered to their pixels) and reads on to IEND.
bool ReadRowsPhase(ReaderState* s, const ReadTarget* t, uint8_t* row, int32_t width,
                   int32_t height) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    if (s->interlace == PNG_INTERLACE_NONE) {
        for (int32_t y = 0; y < height; ++y) {
            png_read_row(s->png, row, nullptr);
            ConvertRow(*s, row, width, t->bgr + y * t->bgrStride, t->mask + y * t->maskStride, 0,
                       1);
        }
    } else {
        for (int pass = 0; pass < 7; ++pass) {
            const auto cols = int32_t(PNG_PASS_COLS(std::uint32_t(width), pass));
            const auto rows = int32_t(PNG_PASS_ROWS(std::uint32_t(height), pass));
            if (cols == 0 || rows == 0) continue; // libpng skips empty passes too
            const int32_t x0 = PNG_PASS_START_COL(pass), dx = 1 << PNG_PASS_COL_SHIFT(pass);
            const int32_t y0 = PNG_PASS_START_ROW(pass), dy = 1 << PNG_PASS_ROW_SHIFT(pass);
            for (int32_t r = 0; r < rows; ++r) {
                png_read_row(s->png, row, nullptr);
                const std::ptrdiff_t y = y0 + std::ptrdiff_t(r) * dy;
                ConvertRow(*s, row, cols, t->bgr + y * t->bgrStride, t->mask + y * t->maskStride,
                           x0, dx);
            }
        }
    }
    png_read_end(s->png, nullptr);
    return true;
}

} // namespace

PngReader::PngReader() : s_(std::make_unique<ReaderState>()) {}
PngReader::~PngReader() = default;

bool PngReader::Open(const std::filesystem::path& path) {
    // Only a regular file, opened without blocking: a FIFO named x.png must not hang the open.
    const platform::OpenedFile f = platform::OpenRegularFile(path.c_str());
    if (f.fd < 0) {
        error_ = fileio::OpenRefusal(f);
        return false;
    }
    s_->ownsFd = true;
    return OpenDescriptor(f.fd);
}

bool PngReader::OpenDescriptor(int fd) {
    ReaderState& s = *s_;
    s.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_ = "Die Datei lässt sich nicht lesen. " + SystemReason(errno);
        return false;
    }
    s.bytes.emplace(fd, static_cast<long long>(st.st_size));
    s.in.emplace(&pixmora::PngFileBytes::Fetch, &*s.bytes, "tRNS");
    // Signature and IHDR are checked here first, so that a picture beyond the limits is refused
    // with its size before libpng sets up anything for it.
    uint8_t head[33];
    const long long taken = s.Take(head, sizeof head);
    if (taken <= 0) {
        error_ = taken < 0 ? "Die Datei lässt sich nicht lesen. " + SystemReason(errno)
                           : std::string("Die Datei ist leer.");
        return false;
    }
    const std::size_t got = std::size_t(taken);
    if (got < 8 || png_sig_cmp(head, 0, 8) != 0) {
        error_ = "Die Datei ist keine PNG-Datei (die PNG-Kennung am Anfang fehlt oder ist "
                 "beschädigt).";
        return false;
    }
    if (got < sizeof head) {
        error_ = "Die Datei ist unvollständig: sie endet, bevor das Bild zu Ende ist.";
        return false;
    }
    if (BigEndian32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) {
        error_ = "Die Datei ist beschädigt: der Bildkopf (IHDR) fehlt.";
        return false;
    }
    const std::uint32_t w = BigEndian32(head + 16), h = BigEndian32(head + 20);
    if (w == 0 || h == 0) {
        error_ = "Die Datei ist beschädigt: Breite oder Höhe des Bildes ist 0.";
        return false;
    }
    if (w > std::uint32_t(kMaxSide) || h > std::uint32_t(kMaxSide) ||
        std::int64_t(w) * std::int64_t(h) > kMaxPixels) {
        error_ = "Das Bild ist zu groß: " + std::to_string(w) + " × " + std::to_string(h) +
                 " Bildpunkte (höchstens " + std::to_string(kMaxSide) + " je Seite und " +
                 std::to_string(kMaxPixels) + " Bildpunkte).";
        return false;
    }
    s.Rewind();

    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, ReadError, ReadWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) {
        error_ = "Nicht genug Speicher, um die Datei zu lesen.";
        return false;
    }
    png_set_read_fn(s.png, &s, ReadBytes);
    // A broken critical chunk refuses the file; a broken ancillary one is skipped.
    png_set_crc_action(s.png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
    png_set_user_limits(s.png, std::uint32_t(kMaxSide), std::uint32_t(kMaxSide));
    // Only IHDR, PLTE, tRNS, IDAT and IEND matter. Everything else (text that may inflate to
    // any size, colour profiles, ...) is skipped without being decompressed; CRCs still count.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    static const png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                       "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));

    if (!ReadInfoPhase(&s)) {
        error_ = ReadReason(s);
        return false;
    }
    const int colorType = png_get_color_type(s.png, s.info);
    const int depth = s.depth;
    s.interlace = png_get_interlace_type(s.png, s.info);
    s.rowBytes = png_get_rowbytes(s.png, s.info);
    width_ = int32_t(png_get_image_width(s.png, s.info));
    height_ = int32_t(png_get_image_height(s.png, s.info));

    png_bytep trnsAlpha = nullptr;
    int numTrns = 0;
    png_color_16p trnsColor = nullptr;
    if (png_get_valid(s.png, s.info, PNG_INFO_tRNS) &&
        png_get_tRNS(s.png, s.info, &trnsAlpha, &numTrns, &trnsColor)) {
        s.hasTrns = true;
        if (trnsColor) s.trns = *trnsColor;
    }

    switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
        s.layout = Layout::Lut;
        png_colorp palette = nullptr;
        int numPalette = 0;
        png_get_PLTE(s.png, s.info, &palette, &numPalette);
        // Indexes beyond the palette show black, opaque.
        for (int i = 0; i < 256; ++i) {
            uint8_t* e = s.lut[i];
            if (palette && i < numPalette) {
                e[0] = palette[i].blue, e[1] = palette[i].green, e[2] = palette[i].red;
            }
            e[3] = (s.hasTrns && trnsAlpha && i < numTrns && trnsAlpha[i] != 255) ? 1 : 0;
        }
        break;
    }
    case PNG_COLOR_TYPE_GRAY:
        if (depth == 16) {
            s.layout = Layout::Grey16;
        } else {
            s.layout = Layout::Lut;
            const int maxv = (1 << depth) - 1;
            for (int v = 0; v <= maxv; ++v) {
                const auto g = uint8_t(v * 255 / maxv);
                uint8_t* e = s.lut[v];
                e[0] = e[1] = e[2] = g;
                e[3] = (s.hasTrns && s.trns.gray == v) ? 1 : 0;
            }
        }
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        s.layout = depth == 16 ? Layout::GreyAlpha16 : Layout::GreyAlpha8;
        break;
    case PNG_COLOR_TYPE_RGB:
        s.layout = depth == 16 ? Layout::Rgb16 : Layout::Rgb8;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        s.layout = depth == 16 ? Layout::Rgba16 : Layout::Rgba8;
        break;
    default:
        error_ = "Die Datei ist beschädigt: unbekannte Farbart.";
        return false;
    }
    s.opened = true;
    return true;
}

bool PngReader::Read(const ReadTarget& target) {
    ReaderState& s = *s_;
    if (!s.opened) {
        if (error_.empty()) error_ = "Die Datei wurde nicht geöffnet.";
        return false;
    }
    s.opened = false; // one pass only
    std::vector<uint8_t> row;
    try {
        row.resize(s.rowBytes);
    } catch (const std::bad_alloc&) {
        error_ = "Nicht genug Speicher, um die Datei zu lesen.";
        return false;
    }
    if (!ReadRowsPhase(&s, &target, row.data(), width_, height_)) {
        error_ = ReadReason(s);
        return false;
    }
    return true;
}

} // namespace pngio
