// Small files built for the readers' limits: a PNG written by libpng, chunk headers, and files
// made of pieces that are bytes or holes of zeros (written sparse, so a 2 GiB hole costs no
// disk). Shared by the tests and the hostile-file benchmark; no test framework in here.
#pragma once
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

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

// The bytes of a chunk's header: length and type (data and CRC follow).
inline Bytes ChunkHead(std::uint32_t length, const char* type) {
    Bytes b;
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(length >> (8 * i)));
    b.insert(b.end(), type, type + 4);
    return b;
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
