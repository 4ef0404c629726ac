// HEIC and AVIF reader (libheif): the primary image with its rotation and mirroring applied, as a
// 24-bit dib. Each of the two is offered only when the installed libheif has a decoder for it
// (HEVC for HEIC, AV1 for AVIF); without one it stays out of the filter and of OpenDib.
#if defined(PIXMORA3_HAVE_HEIF)

#include <algorithm>
#include <cstring>
#include <mutex>

#include <libheif/heif.h>

#include "imaging/formats.h"

namespace {

enum class Family { None, Heic, Avif };

bool IsHeicBrand(const std::uint8_t* b) {
    static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis"};
    for (const char* k : kBrands)
        if (std::memcmp(b, k, 4) == 0) return true;
    return false;
}
bool IsAvifBrand(const std::uint8_t* b) {
    return std::memcmp(b, "avif", 4) == 0 || std::memcmp(b, "avis", 4) == 0;
}

// The family from the ftyp box: its major brand, or for the generic "mif1"/"msf1" the first
// compatible brand that names one.
Family Classify(const std::uint8_t* data, std::size_t size) {
    if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return Family::None;
    const std::uint32_t boxSize = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                                  (std::uint32_t(data[2]) << 8) | data[3];
    const std::uint8_t* major = data + 8;
    if (IsHeicBrand(major)) return Family::Heic;
    if (IsAvifBrand(major)) return Family::Avif;
    if (std::memcmp(major, "mif1", 4) != 0 && std::memcmp(major, "msf1", 4) != 0)
        return Family::None;
    const std::size_t end = std::min<std::size_t>(size, boxSize);
    for (std::size_t p = 16; p + 4 <= end; p += 4) {
        if (IsAvifBrand(data + p)) return Family::Avif;
        if (IsHeicBrand(data + p)) return Family::Heic;
    }
    return Family::None;
}

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

bool HaveHevc() {
    InitOnce();
    return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}
bool HaveAv1() {
    InitOnce();
    return heif_have_decoder_for_format(heif_compression_AV1) != 0;
}

bool SniffHeic(const std::uint8_t* data, std::size_t size) {
    return Classify(data, size) == Family::Heic;
}
bool SniffAvif(const std::uint8_t* data, std::size_t size) {
    return Classify(data, size) == Family::Avif;
}

bool ReadHeif(const std::uint8_t* data, std::size_t size, dib& d) {
    d = dib{};
    InitOnce();
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return false;
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    heif_decoding_options* options = nullptr;
    struct Cleanup {
        heif_context*& c;
        heif_image_handle*& h;
        heif_image*& i;
        heif_decoding_options*& o;
        ~Cleanup() {
            if (i) heif_image_release(i);
            if (h) heif_image_handle_release(h);
            if (o) heif_decoding_options_free(o);
            heif_context_free(c);
        }
    } cleanup{ctx, handle, img, options};

    // libheif checks each side of every image it decodes inside the file (tiles, the coded
    // image behind a small declared size) against this. 16384 keeps any of them within 2^28
    // pixels; a side of 65535 let a 700-byte file make it allocate a 49920 x 8192 image.
    heif_context_set_maximum_image_size_limit(ctx, 16384);
    if (heif_context_read_from_memory_without_copy(ctx, data, size, nullptr).code != heif_error_Ok)
        return false;
    if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) return false;
    // Both orders of the sides, since the rotation may swap them.
    const std::int64_t hw = heif_image_handle_get_width(handle);
    const std::int64_t hh = heif_image_handle_get_height(handle);
    if (hw <= 0 || hh <= 0 || hw > kMaxSide || hh > kMaxSide || hw * hh > kMaxPixels) return false;

    options = heif_decoding_options_alloc();
    if (!options) return false;
    options->ignore_transformations = 0;
    if (heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options)
            .code != heif_error_Ok)
        return false;
    const int w = heif_image_get_width(img, heif_channel_interleaved);
    const int h = heif_image_get_height(img, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    if (!plane || w <= 0 || h <= 0 || stride < 3 * w) return false;
    if (!pixmora::AllocDib(d, w, h, 24, nullptr, 0)) return false;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = plane + std::size_t(y) * std::size_t(stride);
        std::uint8_t* dst = DIBRow(d, y);
        for (int x = 0; x < w; ++x, s += 3, dst += 3) {
            dst[0] = s[2];
            dst[1] = s[1];
            dst[2] = s[0];
        }
    }
    return true;
}

const pixmora::FormatReader kHeicReader{70,         "HEIC-Bilder", "*.heic;*.heif",
                                        &SniffHeic, &ReadHeif,     &HaveHevc};
const pixmora::FormatReader kAvifReader{71,         "AVIF-Bilder", "*.avif",
                                        &SniffAvif, &ReadHeif,     &HaveAv1};
const pixmora::RegisterReader kRegisterHeic(kHeicReader);
const pixmora::RegisterReader kRegisterAvif(kAvifReader);

} // namespace

#endif
