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
// Rows are handed on as they are finished. An interlaced picture comes in seven passes, each a
// sub-picture of every n-th row and column; a picture row is finished only by the sixth pass
// (even rows) or the seventh (odd rows), and the seventh starts only after the sixth has ended.
// So the file is read by more than one libpng decoder at once: the first keeps the early passes
// (a small share of the pixels) in buffers of their own and then reads on, the others each
// decode the file up to a later pass and then read that pass along with it, so that every
// picture row is put together from its passes in order and none waits for the end of a pass.
//
// Error handling: libpng longjmps back out of an error. Each libpng call is made in a small
// function holding only its own setjmp; everything that owns memory lives in PngJob, in the frame
// of ReadFiltered, so no destructor is skipped by the jump.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <png.h>

#include "imaging/formats.h"
#include "imaging/held_rows.h"
#include "imaging/isolation.h"
#include "imaging/png_chunks.h"

namespace pixmora {
namespace {

constexpr int kPasses = 7;
// Passes before this one are kept whole by the first decoder (a sixteenth of the pixels); this
// pass and the later ones are read along by decoders of their own. Each of those decodes the
// passes before its own once more (seven eighths of the pixels in all; for a 24 MP photo the
// open took about 15 % more processor time than libpng putting the passes together itself).
// Keeping the fourth and fifth passes as well measured about the same but held a quarter of the
// picture.
constexpr int kFirstReadAlong = 3;

// One libpng decoder with its own view of the file.
struct Decoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    OwnBytes bytes;
    std::unique_ptr<PngChunkFilter> in;
    bool damagedImageData = false;
    ~Decoder() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// What the header said, as the decoders deliver it.
struct Layout {
    png_uint_32 w = 0, h = 0;
    int colorType = 0, interlace = 0, bpp = 24;
};

struct PngJob {
    PictureFile file;
    Decoder decoders[kPasses];
    int used = 0;
    Layout layout;
    dib out{};
    std::unique_ptr<std::uint8_t[]> scratch; // one row as libpng writes it
    HeldRows kept[kFirstReadAlong];          // the early passes, row after row
};

void ReadFromFilter(png_structp png, png_bytep dst, png_size_t n) {
    auto* dec = static_cast<Decoder*>(png_get_io_ptr(png));
    if (dec->in->Read(dst, n) != static_cast<long long>(n)) png_error(png, "file cut short");
}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// libpng reports some damage found after the last row only as a warning ("benign error"). A
// wrong checksum of the image data refuses the file; surplus bytes after a complete compressed
// stream do not (every row was there), and neither do warnings about other chunks.
void OnWarning(png_structp png, png_const_charp msg) {
    auto* dec = static_cast<Decoder*>(png_get_error_ptr(png));
    if (std::strncmp(msg, "IDAT", 4) != 0) return;
    if (std::strstr(msg, "Extra compressed data") || std::strstr(msg, "Too much image data"))
        return;
    dec->damagedImageData = true;
}

// The next decoder of the job, reading from the file's first byte; nullptr when memory is short.
Decoder* NewDecoder(PngJob& job) {
    if (job.used == kPasses) return nullptr;
    Decoder& dec = job.decoders[job.used++];
    if (!dec.bytes.Open(job.file)) return nullptr;
    dec.in.reset(new (std::nothrow)
                     PngChunkFilter(dec.bytes.Fetch(), dec.bytes.Context(), nullptr));
    if (!dec.in) return nullptr;
    dec.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &dec, OnError, OnWarning);
    if (!dec.png) return nullptr;
    dec.info = png_create_info_struct(dec.png);
    return dec.info ? &dec : nullptr;
}

// Reads the header and sets the transforms; every decoder of a file is set up alike, without
// libpng's own interlace handling (the passes come as their own small rows).
bool SetUp(Decoder& dec, Layout& l) {
    png_structp png = dec.png;
    png_infop info = dec.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &dec, ReadFromFilter);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_cache_max(png, 1000);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Skip every ancillary chunk (and unknown ones) without inflating or storing it.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);

    int depth = 0;
    png_get_IHDR(png, info, &l.w, &l.h, &depth, &l.colorType, &l.interlace, nullptr, nullptr);
    if (l.w == 0 || l.h == 0 || l.w > png_uint_32(kMaxSide) || l.h > png_uint_32(kMaxSide) ||
        std::int64_t(l.w) * std::int64_t(l.h) > kMaxPixels)
        return false;
    l.bpp = 24;
    switch (l.colorType) {
    case PNG_COLOR_TYPE_PALETTE:
        l.bpp = 8;
        if (depth < 8) png_set_packing(png);
        break;
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        l.bpp = 8;
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
        png_set_bgr(png);
        break;
    default:
        return false;
    }
    if (l.colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    png_read_update_info(png, info);
    return png_get_bit_depth(png, info) == 8 && png_get_channels(png, info) == l.bpp / 8;
}

// The next row libpng delivers (rowbytes of the whole picture are written to row), or
// nullptr: decoded and dropped.
bool ReadRow(Decoder& dec, png_bytep row) {
    if (setjmp(png_jmpbuf(dec.png))) return false;
    png_read_row(dec.png, row, nullptr);
    return true;
}

bool ReadRows(Decoder& dec, png_bytepp rows, png_uint_32 n) {
    if (setjmp(png_jmpbuf(dec.png))) return false;
    png_read_rows(dec.png, rows, nullptr, n);
    return true;
}

bool ReadEnd(Decoder& dec) {
    if (setjmp(png_jmpbuf(dec.png))) return false;
    png_read_end(dec.png, nullptr);
    return !dec.damagedImageData;
}

bool ReadPalette(Decoder& dec, RGBQUAD* table) {
    png_colorp plte = nullptr;
    int n = 0;
    if (!png_get_PLTE(dec.png, dec.info, &plte, &n) || n <= 0 || n > 256) return false;
    for (int i = 0; i < n; ++i) table[i] = {plte[i].blue, plte[i].green, plte[i].red, 0};
    return true;
}

// Pass p of a w x h picture: its rows and columns (libpng leaves out a pass without either),
// and whether picture row y has pixels of it.
png_uint_32 PassRows(png_uint_32 w, png_uint_32 h, int p) {
    return PNG_PASS_COLS(w, p) == 0 ? 0 : PNG_PASS_ROWS(h, p);
}
bool InPass(png_uint_32 y, int p) {
    const png_uint_32 start = PNG_PASS_START_ROW(p);
    return y >= start && ((y - start) & ((1u << PNG_PASS_ROW_SHIFT(p)) - 1)) == 0;
}

// Copies the n pixels of a pass's row to every 2^shift-th pixel of the picture row, from first.
template <int Bytes>
void Spread(const std::uint8_t* from, std::uint8_t* row, png_uint_32 first, int shift,
            png_uint_32 n) {
    std::uint8_t* to = row + std::size_t(first) * Bytes;
    const std::size_t step = std::size_t(Bytes) << shift;
    for (png_uint_32 i = 0; i < n; ++i, from += Bytes, to += step) std::memcpy(to, from, Bytes);
}

bool ReadInterlaced(PngJob& job, OrientedRows& out) {
    const png_uint_32 w = job.layout.w, h = job.layout.h;
    const int px = job.layout.bpp / 8;
    Decoder& first = job.decoders[0];
    const std::size_t rowBytes = png_get_rowbytes(first.png, first.info);
    job.scratch.reset(new (std::nothrow) std::uint8_t[rowBytes]);
    if (!job.scratch) return false;
    std::uint8_t* const scratch = job.scratch.get();
    // The early passes are kept by the first decoder, which then reads the first later pass;
    // every other later pass gets a decoder of its own, which decodes (and drops) what comes
    // before it.
    Decoder* along[kPasses] = {};
    Decoder* last = &first;
    bool firstFree = true;
    png_uint_32 before = 0;
    for (int p = 0; p < kPasses; ++p) {
        const png_uint_32 rows = PassRows(w, h, p);
        if (rows == 0) continue;
        const std::size_t passRow = std::size_t(PNG_PASS_COLS(w, p)) * std::size_t(px);
        if (p < kFirstReadAlong) {
            if (!job.kept[p].Take(std::size_t(rows) * passRow)) return false;
            for (png_uint_32 r = 0; r < rows; ++r) {
                if (!ReadRow(first, scratch)) return false;
                std::memcpy(job.kept[p].data() + r * passRow, scratch, passRow);
            }
        } else if (firstFree) {
            along[p] = last = &first;
            firstFree = false;
        } else {
            Decoder* dec = NewDecoder(job);
            Layout same;
            if (!dec || !SetUp(*dec, same) || same.w != w || same.h != h ||
                same.bpp != job.layout.bpp)
                return false;
            for (png_uint_32 r = 0; r < before; ++r)
                if (!ReadRow(*dec, nullptr)) return false;
            along[p] = last = dec;
        }
        before += rows;
    }
    // Row after row from its passes.
    for (png_uint_32 y = 0; y < h; ++y) {
        std::uint8_t* row = out.RowStart(y).p; // upright: the row's bytes in order
        for (int p = 0; p < kPasses; ++p) {
            if (PassRows(w, h, p) == 0 || !InPass(y, p)) continue;
            const png_uint_32 cols = PNG_PASS_COLS(w, p);
            const std::uint8_t* from = scratch;
            if (p < kFirstReadAlong) {
                const std::size_t passRow = std::size_t(cols) * std::size_t(px);
                const std::size_t at = (y >> PNG_PASS_ROW_SHIFT(p)) * passRow;
                from = job.kept[p].data() + at;
                job.kept[p].GiveBackBefore(at);
            } else if (PNG_PASS_COL_SHIFT(p) == 0) {
                if (!ReadRow(*along[p], row)) return false; // the whole row
                continue;
            } else if (!ReadRow(*along[p], scratch)) {
                return false;
            }
            if (px == 1)
                Spread<1>(from, row, PNG_PASS_START_COL(p), PNG_PASS_COL_SHIFT(p), cols);
            else
                Spread<3>(from, row, PNG_PASS_START_COL(p), PNG_PASS_COL_SHIFT(p), cols);
        }
        out.Done(y, y + 1);
    }
    out.Finish();
    for (HeldRows& k : job.kept) k.Release();
    for (int i = 0; i < job.used; ++i)
        if (job.decoders[i].damagedImageData) return false;
    // The decoder of the last pass has read the whole stream: it checks the end.
    return ReadEnd(*last);
}

bool DecodePng(PngJob& job) {
    Decoder* first = NewDecoder(job);
    if (!first || !SetUp(*first, job.layout)) return false;
    const Layout& l = job.layout;
    if (!AllocDib(job.out, l.w, l.h, l.bpp, nullptr, 0)) return false;
    if (png_get_rowbytes(first->png, first->info) > std::size_t(job.out.bytew)) return false;
    RGBQUAD table[256] = {};
    if (l.colorType == PNG_COLOR_TYPE_PALETTE) {
        if (!ReadPalette(*first, table)) return false;
        SetColorTable(job.out, table, 256);
    } // grey pictures keep newdib's grey ramp of an 8-bit dib

    // Rows in bands, each handed on once it is complete (OrientedRows: gathered in a strip of
    // their own where the helper takes blocks, else straight into the dib).
    constexpr png_uint_32 kRows = 16;
    OrientedRows out(job.out, 1, l.w, l.h, l.bpp / 8, kRows);
    if (l.interlace != PNG_INTERLACE_NONE) return ReadInterlaced(job, out);
    png_bytep rows[kRows];
    for (png_uint_32 y = 0; y < l.h;) {
        const auto n = png_uint_32(std::min<std::int64_t>(kRows, out.Room(y)));
        for (png_uint_32 i = 0; i < n; ++i) rows[i] = out.RowStart(y + i).p;
        if (!ReadRows(*first, rows, n)) return false;
        out.Done(y, y + n);
        y += n;
    }
    out.Finish();
    return ReadEnd(*first);
}

bool ReadFrom(const PictureFile& file, dib& d) {
    d = dib{};
    PngJob job;
    job.file = file;
    bool ok = false;
    try {
        ok = DecodePng(job);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        FreeDIB(job.out);
        return false;
    }
    d = job.out;
    return true;
}

bool ReadPng(const std::uint8_t* data, std::size_t size, dib& d) {
    return ReadFrom({data, size, -1, 0}, d);
}

bool ReadPngFile(int fd, long long size, dib& d) {
    return ReadFrom({nullptr, 0, fd, size}, d);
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
