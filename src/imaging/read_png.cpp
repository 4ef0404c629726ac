// PNG reader: libpng decodes every colour type and bit depth straight into the dib's bottom-up
// rows. Palette pictures become 8-bit dibs with their palette, grey ones 8-bit dibs with a grey
// palette, everything else 24 bits (blue, green, red). Alpha and tRNS are ignored and no gamma
// is applied: the colour stays as stored. 16-bit samples are rounded to 8 bits.
//
// Strict: a bad CRC in a critical chunk, damaged image data or a file cut short (no IEND) refuse
// the file. Ancillary chunks are passed over unread (none of them changes the pixels shown
// here), so a compressed-text bomb or a chunk of gigabytes costs nothing and a broken text chunk
// does no harm; nothing after IEND is read. The file is read from its descriptor as libpng
// needs it, never held whole in memory.
//
// Error handling: libpng longjmps back into DecodePng on an error. Everything that owns memory
// lives in PngJob, in the frame of ReadPng, so no destructor is skipped by the jump.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include <png.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/png_chunks.h"

namespace pixmora {
namespace {

struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngChunkFilter* in = nullptr;
    bool damagedImageData = false;
    dib out{};
    std::vector<png_bytep> rows;
};

void ReadFromMemory(png_structp png, png_bytep dst, png_size_t n) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (job->in->Read(dst, n) != static_cast<long long>(n)) png_error(png, "file cut short");
}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// libpng reports some damage found after the last row only as a warning ("benign error"). A
// wrong checksum of the image data refuses the file; surplus bytes after a complete compressed
// stream do not (every row was there), and neither do warnings about other chunks.
void OnWarning(png_structp png, png_const_charp msg) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    if (std::strncmp(msg, "IDAT", 4) != 0) return;
    if (std::strstr(msg, "Extra compressed data") || std::strstr(msg, "Too much image data"))
        return;
    job->damagedImageData = true;
}

bool DecodePng(PngJob& job) {
    png_structp png = job.png;
    png_infop info = job.info;
    if (setjmp(png_jmpbuf(png))) return false;

    png_set_read_fn(png, &job, ReadFromMemory);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_cache_max(png, 1000);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Skip every ancillary chunk (and unknown ones) without inflating or storing it.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);

    png_uint_32 w = 0, h = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
    if (w == 0 || h == 0 || w > png_uint_32(kMaxSide) || h > png_uint_32(kMaxSide) ||
        std::int64_t(w) * std::int64_t(h) > kMaxPixels)
        return false;

    int bpp = 24;
    switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE:
        bpp = 8;
        if (depth < 8) png_set_packing(png);
        break;
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        bpp = 8;
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
        png_set_bgr(png);
        break;
    default:
        return false;
    }
    if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != bpp / 8) return false;

    if (!AllocDib(job.out, w, h, bpp, nullptr, 0)) return false;
    if (png_get_rowbytes(png, info) > std::size_t(job.out.bytew)) return false;
    RGBQUAD table[256] = {};
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int n = 0;
        if (!png_get_PLTE(png, info, &plte, &n) || n <= 0 || n > 256) return false;
        for (int i = 0; i < n; ++i) table[i] = {plte[i].blue, plte[i].green, plte[i].red, 0};
        SetColorTable(job.out, table, 256);
    } // grey pictures keep newdib's grey ramp of an 8-bit dib

    // Straight into place: picture row y is dib row y counted from the top.
    job.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) job.rows[y] = DIBRow(job.out, std::int32_t(y));
    if (interlace != PNG_INTERLACE_NONE) {
        png_read_image(png, job.rows.data());
    } else {
        // In bands, each handed on once it is complete.
        constexpr png_uint_32 kRows = 16;
        for (png_uint_32 y = 0; y < h; y += kRows) {
            const png_uint_32 n = std::min(kRows, h - y);
            png_read_rows(png, job.rows.data() + y, nullptr, n);
            NoteRowsDone(job.out, std::int32_t(y), std::int32_t(n));
        }
    }
    png_read_end(png, nullptr);
    return !job.damagedImageData;
}

bool ReadFiltered(PngChunkFilter& in, dib& d) {
    d = dib{};
    PngJob job;
    job.in = &in;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, OnError, OnWarning);
    if (!job.png) return false;
    job.info = png_create_info_struct(job.png);
    bool ok = false;
    if (job.info) {
        try {
            ok = DecodePng(job);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    if (!ok) {
        FreeDIB(job.out);
        return false;
    }
    d = job.out;
    return true;
}

bool ReadPng(const std::uint8_t* data, std::size_t size, dib& d) {
    PngMemoryBytes bytes{data, size};
    PngChunkFilter in(&PngMemoryBytes::Fetch, &bytes, nullptr);
    return ReadFiltered(in, d);
}

bool ReadPngFile(int fd, long long size, dib& d) {
    PngFileBytes bytes(fd, size);
    PngChunkFilter in(&PngFileBytes::Fetch, &bytes, nullptr);
    return ReadFiltered(in, d);
}

bool SniffPng(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

const FormatReader kPngReader{20,      "PNG-Bilder", "*.png", SniffPng,
                              ReadPng, 400,          nullptr, ReadPngFile};
const RegisterReader kRegisterPng(kPngReader);

} // namespace
} // namespace pixmora
