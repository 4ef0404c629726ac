// Small files built for the readers' limits: a PNG written by libpng, a JPEG written by libjpeg,
// chunk headers, and files made of pieces that are bytes or holes of zeros (written sparse, so a 2
// GiB hole costs no disk). Shared by the tests and the hostile-file benchmark; no test framework in
// here.
#pragma once
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace filepieces {

using Bytes = std::vector<std::uint8_t>;

// A w x h RGB PNG, written by libpng.
inline Bytes SmallPng(int w, int h) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = std::uint8_t(i * 3 + std::size_t(y) * 11);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A JPEG to write: its size and components (1: grey, 3: RGB); after libjpeg's defaults `setup`
// may change quality, sampling, scans or coding, and `markers` writes markers once the start is
// written; `row` fills picture row y (w * components bytes; zeros where not given).
struct JpegSpec {
    int w = 0, h = 0, components = 3;
    std::function<void(jpeg_compress_struct&)> setup, markers;
    std::function<void(int y, std::uint8_t* row)> row;
};

// An APP1 EXIF block (little-endian) of one entry, the orientation, padded with zeros to `bytes`.
inline Bytes ExifOrientation(int orientation, std::size_t bytes = 0) {
    Bytes b = {'E', 'x',  'i',  'f', 0,
               0,   'I',  'I',  42,  0,
               8,   0,    0,    0,   1,
               0,   0x12, 0x01, 3,   0,
               1,   0,    0,    0,   std::uint8_t(orientation),
               0,   0,    0,    0,   0,
               0,   0};
    if (b.size() < bytes) b.resize(bytes, 0);
    return b;
}

// The JPEG file's bytes, written by libjpeg into memory.
inline Bytes Jpeg(const JpegSpec& s) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = JDIMENSION(s.w);
    c.image_height = JDIMENSION(s.h);
    c.input_components = s.components;
    c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    if (s.setup) s.setup(c);
    jpeg_start_compress(&c, TRUE);
    if (s.markers) s.markers(c);
    std::vector<std::uint8_t> row(std::size_t(s.w) * std::size_t(s.components));
    while (c.next_scanline < c.image_height) {
        if (s.row) s.row(int(c.next_scanline), row.data());
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + outSize);
    std::free(out);
    return b;
}

// The bytes of a chunk's header: length and type (data and CRC follow).
inline Bytes ChunkHead(std::uint32_t length, const char* type) {
    Bytes b;
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(length >> (8 * i)));
    b.insert(b.end(), type, type + 4);
    return b;
}

// v as len little-endian bytes at the end of b.
inline void PutLe(Bytes& b, std::uint32_t v, int len) {
    for (int i = 0; i < len; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// 16 and 32 bits, little-endian, at the end of b.
inline void Put16(Bytes& b, std::uint32_t v) {
    PutLe(b, v, 2);
}
inline void Put32(Bytes& b, std::uint32_t v) {
    PutLe(b, v, 4);
}

// A RIFF chunk at the end of b: type, little-endian length, payload, a pad byte to even length.
inline void PutChunk(Bytes& b, const char* fourcc, const Bytes& payload) {
    b.insert(b.end(), fourcc, fourcc + 4);
    PutLe(b, std::uint32_t(payload.size()), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() & 1) b.push_back(0);
}

// A WebP file around its chunks: "RIFF", the length, "WEBP", the chunks.
inline Bytes WebpRiff(const Bytes& chunks) {
    Bytes b = {'R', 'I', 'F', 'F'};
    PutLe(b, std::uint32_t(chunks.size() + 4), 4);
    b.insert(b.end(), {'W', 'E', 'B', 'P'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// A VP8X chunk: the flags (0x02 animation, 0x08 EXIF) and the canvas's size.
inline Bytes Vp8xChunk(std::uint8_t flags, int w, int h) {
    Bytes p = {flags, 0, 0, 0};
    PutLe(p, std::uint32_t(w - 1), 3);
    PutLe(p, std::uint32_t(h - 1), 3);
    Bytes b;
    PutChunk(b, "VP8X", p);
    return b;
}

// A simple WebP file (its image chunk right after the RIFF header) of a w x h picture made
// extended: VP8X with the EXIF flag, the image chunk, then an EXIF chunk holding the APP1 block
// exif (its "Exif\0\0" prefix left out, as the container wants it).
inline Bytes WebpWithExif(const Bytes& simple, int w, int h, const Bytes& exif) {
    Bytes chunks = Vp8xChunk(0x08, w, h);
    chunks.insert(chunks.end(), simple.begin() + 12, simple.end());
    PutChunk(chunks, "EXIF", Bytes(exif.begin() + 6, exif.end()));
    return WebpRiff(chunks);
}

// An animation on a w x h canvas whose first frame is the image chunk `frame` (fw x fh) at
// (left, top) (even numbers), a second frame of the same after it, and (where given) the APP1
// EXIF block exif at the end.
inline Bytes WebpAnimation(int w, int h, const Bytes& frame, int fw, int fh, int left, int top,
                           const Bytes& exif = {}) {
    Bytes body = Vp8xChunk(std::uint8_t(exif.empty() ? 0x02 : 0x0a), w, h);
    Bytes anim;
    PutLe(anim, 0xff000000u, 4); // background
    PutLe(anim, 0, 2);           // loops
    PutChunk(body, "ANIM", anim);
    Bytes anmf;
    PutLe(anmf, std::uint32_t(left / 2), 3);
    PutLe(anmf, std::uint32_t(top / 2), 3);
    PutLe(anmf, std::uint32_t(fw - 1), 3);
    PutLe(anmf, std::uint32_t(fh - 1), 3);
    PutLe(anmf, 100, 3);  // duration
    anmf.push_back(0x02); // do not blend
    anmf.insert(anmf.end(), frame.begin(), frame.end());
    PutChunk(body, "ANMF", anmf);
    PutChunk(body, "ANMF", anmf);
    if (!exif.empty()) PutChunk(body, "EXIF", Bytes(exif.begin() + 6, exif.end()));
    return WebpRiff(body);
}

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"): peak and resident memory.
inline long long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return 0;
}

// A piece of a file: bytes, or (hole > 0) that many zeros.
struct Piece {
    Bytes bytes;
    long long hole = 0;
};

// Writes the pieces to fd from its start, holes left sparse; the file's size, or -1 when a
// write failed.
inline long long WritePieces(int fd, const std::vector<Piece>& pieces) {
    long long at = 0;
    bool ok = true;
    for (const Piece& p : pieces) {
        if (p.hole == 0)
            ok = ok && ::pwrite(fd, p.bytes.data(), p.bytes.size(), at) ==
                           static_cast<ssize_t>(p.bytes.size());
        at += p.hole ? p.hole : static_cast<long long>(p.bytes.size());
    }
    ok = ok && ::ftruncate(fd, at) == 0;
    return ok ? at : -1;
}

} // namespace filepieces
