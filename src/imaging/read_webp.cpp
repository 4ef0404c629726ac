// WebP reader (libwebp): lossy and lossless, alpha ignored, as a 24-bit dib. A still picture is
// decoded straight into the dib's bottom-up rows (libwebp flips while it writes); of an
// animation the first frame is composed on its canvas by libwebpdemux and copied over.
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/formats.h"

namespace {

bool ReadStill(const std::uint8_t* data, std::size_t size, dib& d, const WebPBitstreamFeatures& f) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    if (!pixmora::AllocDib(d, f.width, f.height, 24, nullptr, 0)) return false;
    config.options.flip = 1;
    config.output.colorspace = MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = static_cast<std::uint8_t*>(d.poi);
    config.output.u.RGBA.stride = d.bytew;
    config.output.u.RGBA.size = std::size_t(d.bytew) * std::size_t(f.height);
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output); // releases nothing of ours: the memory is external
    if (status != VP8_STATUS_OK) {
        FreeDIB(d);
        return false;
    }
    return true;
}

bool ReadFirstFrame(const std::uint8_t* data, std::size_t size, dib& d,
                    const WebPBitstreamFeatures& f) {
    // The canvas size is checked before the demuxer allocates its canvas.
    if (f.width <= 0 || f.height <= 0 || f.width > kMaxSide || f.height > kMaxSide ||
        std::int64_t(f.width) * f.height > kMaxPixels)
        return false;
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return false;
    opts.color_mode = MODE_BGRA;
    opts.use_threads = 0;
    const WebPData wd{data, size};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    if (!dec) return false;
    struct Deleter {
        WebPAnimDecoder* p;
        ~Deleter() { WebPAnimDecoderDelete(p); }
    } del{dec};
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec, &info) || info.frame_count == 0) return false;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec, &frame, &timestamp) || !frame) return false;
    const int w = int(info.canvas_width), h = int(info.canvas_height);
    if (!pixmora::AllocDib(d, w, h, 24, nullptr, 0)) return false;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = frame + std::size_t(y) * std::size_t(w) * 4;
        std::uint8_t* dst = DIBRow(d, y);
        for (int x = 0; x < w; ++x, s += 4, dst += 3) {
            dst[0] = s[0];
            dst[1] = s[1];
            dst[2] = s[2];
        }
    }
    return true;
}

bool SniffWebp(const std::uint8_t* data, std::size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

// WebP's lossless codes may spend no bits at all on a pixel, so a file of a few dozen bytes can
// claim 200 million pixels and keep libwebp busy for most of a minute. No real picture comes
// near 65536 pixels per byte of file; beyond a megapixel, such claims are refused unread.
constexpr std::int64_t kFreePixels = std::int64_t(1) << 20;
constexpr std::int64_t kMaxPixelsPerByte = std::int64_t(1) << 16;

bool ReadWebp(const std::uint8_t* data, std::size_t size, dib& d) {
    d = dib{};
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data, size, &f) != VP8_STATUS_OK) return false;
    if (std::int64_t(f.width) * f.height > kFreePixels + std::int64_t(size) * kMaxPixelsPerByte)
        return false;
    return f.has_animation ? ReadFirstFrame(data, size, d, f) : ReadStill(data, size, d, f);
}

const pixmora::FormatReader kWebpReader{60, "WebP-Bilder", "*.webp", &SniffWebp, &ReadWebp};
const pixmora::RegisterReader kRegisterWebp(kWebpReader);

} // namespace
