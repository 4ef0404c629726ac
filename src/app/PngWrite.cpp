/*
 * Converts a DIB and its 1-bit mask to an RGBA PNG, one row at a time through a single row buffer.
 * WritePng checks the input, prepares the row source, opens the output through SafeReplace and
 * sets libpng up; WriteStreamPhase then produces the stream under setjmp. The libpng callbacks
 * leave the cause of a failure in WriteState, from which WriteReason builds the message once the
 * jump has landed. Commit must come last: a return before it leaves the output uncommitted.
 */
#include "app/PngWrite.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/SafeReplace.h"
#include "app/SystemFile.h"
#include "platform/bitfields.h"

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

// libpng requires that an error handler not return, so this jumps to the setjmp in
// WriteStreamPhase. The text is copied first, cut to 255 characters, because libpng may have built
// it in a stack buffer that the jump discards.
void WriteError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "");
    png_longjmp(png, 1);
}

void WriteWarning(png_structp, png_const_charp) {}

void WriteBytes(png_structp png, png_bytep data, std::size_t n) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, n, s->file) != n) {
        // Never stored as 0, because WriteReason takes 0 to mean that the failure was not a file
        // error.
        s->writeErrno = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

// A null flush callback would make libpng install its default, which treats the io pointer as a
// FILE*; here it is a WriteState.
void FlushNothing(png_structp) {}

// How one row of the picture becomes RGBA.
struct RowSource {
    // Both are borrowed and must outlive the RowSource.
    const dib* picture;
    const dib* mask;
    int bpp;
    uint8_t palette[256][3];     // red, green, blue for 1, 4 and 8 bits
    platform::BitField field[3]; // red, green, blue of 16- and 32-bit pictures
};

bool PrepareSource(RowSource& src, const dib& picture, const dib& mask) {
    src.picture = &picture;
    src.mask = &mask;
    src.bpp = DIBBitCount(picture);
    const BITMAPINFOHEADER& h = picture.pmi->bmiHeader;
    switch (src.bpp) {
    case 1:
    case 4:
    case 8: {
        const int n = 1 << src.bpp;
        for (int i = 0; i < 256; ++i) {
            // At 4 bits n is 16: entries 16 to 255 become black and are not read from the colour
            // table.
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
            // With BI_BITFIELDS the red, green and blue masks stand where a colour table would
            // begin.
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

// Row y (0 = top) of the picture as RGBA into out.
void MakeRgbaRow(const RowSource& src, int32_t y, int32_t width, uint8_t* out) {
    const uint8_t* p = DIBRow(*src.picture, y);
    const uint8_t* m = DIBRow(*src.mask, y);
    switch (src.bpp) {
    case 24:
        for (int32_t x = 0; x < width; ++x, p += 3, out += 4)
            out[0] = p[2], out[1] = p[1], out[2] = p[0];
        break;
    case 32:
        // The usual layout only needs its bytes swapped; other masks fall through to the general
        // loop, which extracts each channel by its mask.
        if (src.field[0].Mask() == 0xff0000 && src.field[1].Mask() == 0xff00 &&
            src.field[2].Mask() == 0xff) {
            for (int32_t x = 0; x < width; ++x, p += 4, out += 4)
                out[0] = p[2], out[1] = p[1], out[2] = p[0];
            break;
        }
        [[fallthrough]];
    case 16: {
        const int step = src.bpp / 8;
        for (int32_t x = 0; x < width; ++x, p += step, out += 4) {
            // Pixels are little-endian: bytes 00 7c give 0x7c00, pure red with the default 16-bit
            // masks.
            std::uint32_t v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
            if (step == 4) v |= (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
            for (int c = 0; c < 3; ++c) out[c] = src.field[c](v);
        }
        break;
    }
    case 8:
        for (int32_t x = 0; x < width; ++x, out += 4) {
            const uint8_t* c = src.palette[p[x]];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    case 4:
        for (int32_t x = 0; x < width; ++x, out += 4) {
            // The high nibble is the left pixel: byte 0x3a gives index 3 for even x and 10 for odd
            // x.
            const uint8_t* c = src.palette[(x & 1) ? (p[x >> 1] & 0x0f) : (p[x >> 1] >> 4)];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    case 1:
        for (int32_t x = 0; x < width; ++x, out += 4) {
            // The top bit is the leftmost pixel: x = 10 reads byte 1 shifted right by 5.
            const uint8_t* c = src.palette[(p[x >> 3] >> (7 - (x & 7))) & 1];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    default:
        break;
    }
    // The pixel loops moved out to the end of the row; the alpha pass needs its start again. The
    // default branch moves nothing, but PrepareSource rejects such depths.
    out -= 4 * std::ptrdiff_t(width);
    // Alpha from the mask: bit 1 (transparent) gives 0, bit 0 gives 255.
    int32_t x = 0;
    // Handles whole mask bytes; at width 19 this covers pixels 0 to 15 and the loop below the last
    // three.
    for (; x + 8 <= width; x += 8) {
        const unsigned bits = m[x >> 3];
        uint8_t* a = out + 4 * std::ptrdiff_t(x) + 3;
        for (int k = 0; k < 8; ++k) a[4 * k] = (bits & (0x80u >> k)) ? 0 : 255;
    }
    for (; x < width; ++x)
        out[4 * std::ptrdiff_t(x) + 3] = ((m[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 255;
}

constexpr int32_t kProgressRows = 64;

// Writes the whole PNG stream. *cancelled is set when progress asked to stop.
bool WriteStreamPhase(png_structp png, png_infop info, const RowSource* src, uint8_t* row,
                      const SaveProgress* progress, bool* cancelled) {
    // An error in any libpng call below returns here a second time; *cancelled is still false
    // then, so WritePng reports a failure.
    if (setjmp(png_jmpbuf(png))) return false;
    const int32_t width = DIBWidth(*src->picture), height = DIBHeight(*src->picture);
    png_set_IHDR(png, info, std::uint32_t(width), std::uint32_t(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; ++y) {
        // An empty std::function must not be called. With 100 rows the calls report 0, 64 and
        // finally 100.
        if (*progress && y % kProgressRows == 0 && !(*progress)(y, height)) {
            *cancelled = true;
            return false;
        }
        MakeRgbaRow(*src, y, width, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    // The result is ignored, as the stream is already complete.
    if (*progress) (*progress)(height, height);
    return true;
}

std::string WriteReason(const WriteState& ws) {
    // The system's reason comes first, since the message would only say "write failed".
    if (ws.writeErrno) return SystemReason(ws.writeErrno);
    if (std::strstr(ws.message, "memory")) return "Nicht genug Speicher.";
    return std::string("Fehler beim Schreiben der PNG-Daten (") + ws.message + ").";
}

} // namespace

SaveResult WritePng(const std::filesystem::path& target, const dib& picture, const dib& mask,
                    std::string* error, const SaveProgress& progress) {
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        return SaveResult::Failed;
    };
    const int32_t width = DIBWidth(picture), height = DIBHeight(picture);
    if (!picture.poi || !mask.poi || width <= 0 || height <= 0)
        return fail("Es ist kein Bild zum Speichern da.");
    // MakeRgbaRow uses the same x and y for both, so the sizes must match.
    if (DIBBitCount(mask) != 1 || DIBWidth(mask) != width || DIBHeight(mask) != height)
        return fail("Die Maske passt nicht zum Bild.");
    auto src = std::make_unique<RowSource>();
    if (!PrepareSource(*src, picture, mask))
        return fail("Das Bild hat ein Format, das nicht als PNG gespeichert werden kann.");
    fileio::SafeReplace replace;
    std::string reason;
    if (!replace.Begin(target, &reason)) return fail(reason);

    std::vector<uint8_t> row;
    try {
        // Widened before multiplying, as four times a large width can exceed int32_t.
        row.resize(std::size_t(width) * 4);
    } catch (const std::bad_alloc&) {
        return fail("Nicht genug Speicher.");
    }

    // libpng keeps this address as error and io pointer, so ws must outlive png.
    WriteState ws;
    ws.file = replace.File();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ws, WriteError, WriteWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png) png_destroy_write_struct(&png, nullptr);
        return fail("Nicht genug Speicher.");
    }
    png_set_write_fn(png, &ws, WriteBytes, FlushNothing);
    // Speed over the last few per cent of size: fast deflate, one cheap filter, run-length
    // matching (photos gain little from long-distance matches at level 1 anyway).
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    // Sub stores each byte's difference from the same channel of the pixel to the left, so flat
    // areas become runs of zeros that Z_RLE packs well.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_buffer_size(png, 1 << 18);

    bool cancelled = false;
    const bool written = WriteStreamPhase(png, info, src.get(), row.data(), &progress, &cancelled);
    png_destroy_write_struct(&png, &info);
    // Tested before written, which is false after cancelling too.
    if (cancelled) return SaveResult::Cancelled;
    if (!written) return fail(WriteReason(ws));

    bool targetChanged = false;
    if (!replace.Commit(&reason, &targetChanged)) {
        // Called only to set *error; the result depends on whether the target was already touched.
        fail(reason);
        return targetChanged ? SaveResult::PartlyWritten : SaveResult::Failed;
    }
    return SaveResult::Ok;
}

} // namespace pngio
