// The largest JPEG photo among the desktop backgrounds (/usr/share/backgrounds, from Debian's
// wallpaper packages), decoded to RGB, for benchmarks that measure on real photos. Empty where
// none is installed: the benchmark then makes a synthetic picture and says so.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace benchphoto {

struct Rgb {
    int w = 0, h = 0;
    std::vector<std::uint8_t> px; // rows top-down: red, green, blue
    const std::uint8_t* Row(int y) const { return px.data() + std::size_t(y) * std::size_t(w) * 3; }
};

inline Rgb LoadLargestBackground() {
    Rgb photo;
    std::error_code ec;
    std::filesystem::path chosen;
    std::uintmax_t size = 0;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator("/usr/share/backgrounds", ec)) {
        const std::string ext = e.path().extension().string();
        if ((ext == ".jpg" || ext == ".jpeg") && e.is_regular_file(ec) && e.file_size(ec) > size) {
            size = e.file_size(ec);
            chosen = e.path();
        }
    }
    if (chosen.empty()) return photo;
    std::FILE* f = std::fopen(chosen.c_str(), "rb");
    if (!f) return photo;
    jpeg_decompress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_stdio_src(&ci, f);
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_RGB;
    jpeg_start_decompress(&ci);
    photo.w = int(ci.output_width);
    photo.h = int(ci.output_height);
    photo.px.resize(std::size_t(photo.w) * std::size_t(photo.h) * 3);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = photo.px.data() + std::size_t(ci.output_scanline) * std::size_t(photo.w) * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    std::fclose(f);
    std::fprintf(stderr, "photo: %s (%d x %d)\n", chosen.c_str(), photo.w, photo.h);
    return photo;
}

// w x h of the photo, centred and mirrored at its edges as often as needed; where there is no
// photo, smooth gradients with noise (and a note on stderr).
inline Rgb PhotoOrSynthetic(int w, int h) {
    const Rgb photo = LoadLargestBackground();
    Rgb out;
    out.w = w;
    out.h = h;
    out.px.resize(std::size_t(w) * std::size_t(h) * 3);
    std::uint32_t rnd = 2463534242u;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &out.px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
            if (!photo.px.empty()) {
                const int sx = (x + std::max(0, (photo.w - w) / 2)) % (2 * photo.w);
                const int sy = (y + std::max(0, (photo.h - h) / 2)) % (2 * photo.h);
                const int tx = sx < photo.w ? sx : 2 * photo.w - 1 - sx;
                const int ty = sy < photo.h ? sy : 2 * photo.h - 1 - sy;
                const std::uint8_t* s = photo.Row(ty) + 3 * tx;
                p[0] = s[0], p[1] = s[1], p[2] = s[2];
                continue;
            }
            rnd ^= rnd << 13, rnd ^= rnd >> 17, rnd ^= rnd << 5;
            const int noise = int(rnd & 15) - 8;
            p[0] = std::uint8_t(std::clamp(120 + int(50 * std::sin(x / 310.0)) + noise, 0, 255));
            p[1] = std::uint8_t(std::clamp(110 + int(45 * std::cos(y / 190.0)) + noise, 0, 255));
            p[2] = std::uint8_t(std::clamp(100 + (x + y) % 97 + noise, 0, 255));
        }
    if (photo.px.empty()) std::fprintf(stderr, "picture: synthetic %d x %d\n", w, h);
    return out;
}

// Writes rgb as a JPEG file; `heavy`: 4:4:4 and progressive, the most a legitimate photo asks of
// a decoder. False when the file cannot be written.
inline bool WriteJpeg(const Rgb& rgb, const std::string& path, int quality, bool heavy) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    jpeg_stdio_dest(&ci, f);
    ci.image_width = JDIMENSION(rgb.w);
    ci.image_height = JDIMENSION(rgb.h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, quality, TRUE);
    if (heavy) {
        for (int i = 0; i < ci.num_components; ++i)
            ci.comp_info[i].h_samp_factor = ci.comp_info[i].v_samp_factor = 1;
        jpeg_simple_progression(&ci);
    }
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgb.Row(int(ci.next_scanline)));
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return std::fclose(f) == 0;
}

} // namespace benchphoto
