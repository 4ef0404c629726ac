// WebP reader (libwebp): lossy and lossless, alpha ignored, as a 24-bit dib. A still picture is
// decoded straight into the dib's bottom-up rows (libwebp flips while it writes); of an
// animation the first frame is composed on its canvas by libwebpdemux and copied over. An EXIF
// orientation (as phones write it) is applied, as for JPEG.
#include <cstring>
#include <new>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/formats.h"

namespace {

// The EXIF orientation 1..8 from the file's EXIF chunk; 1 when there is none.
int WebpOrientation(const std::uint8_t* data, std::size_t size) {
    const WebPData wd{data, size};
    WebPDemuxer* demux = WebPDemux(&wd);
    if (!demux) return 1;
    int orientation = 1;
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
        orientation = pixmora::ExifOrientation(it.chunk.bytes, it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
    return orientation;
}

// A 24-bit dib of the picture as shown: src holds w x h pixels of `bpp` bytes (B, G, R first),
// rows from the top.
bool OrientedDib(const std::uint8_t* src, std::size_t stride, int bpp, int w, int h,
                 int orientation, dib& d) {
    const bool turned = orientation >= 5;
    if (!pixmora::AllocDib(d, turned ? h : w, turned ? w : h, 24, nullptr, 0)) return false;
    for (int sy = 0; sy < h; ++sy) {
        std::int64_t x0, y0, x1, y1;
        pixmora::OrientPixel(orientation, w, h, 0, sy, &x0, &y0);
        pixmora::OrientPixel(orientation, w, h, w > 1 ? 1 : 0, sy, &x1, &y1);
        std::uint8_t* dst = DIBRow(d, std::int32_t(y0)) + std::ptrdiff_t(x0) * 3;
        const std::ptrdiff_t step = (DIBRow(d, std::int32_t(y1)) + std::ptrdiff_t(x1) * 3) - dst;
        const std::uint8_t* s = src + std::size_t(sy) * stride;
        for (int x = 0; x < w; ++x, s += bpp, dst += step) {
            dst[0] = s[0];
            dst[1] = s[1];
            dst[2] = s[2];
        }
    }
    return true;
}

bool ReadStill(const std::uint8_t* data, std::size_t size, dib& d, const WebPBitstreamFeatures& f,
               int orientation) {
    if (orientation != 1) {
        // Decoded top-down into a buffer of its own, then placed as shown.
        const std::size_t stride = std::size_t(f.width) * 3;
        std::vector<std::uint8_t> px;
        try {
            px.resize(stride * std::size_t(f.height));
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!WebPDecodeBGRInto(data, size, px.data(), px.size(), int(stride))) return false;
        return OrientedDib(px.data(), stride, 3, f.width, f.height, orientation, d);
    }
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
                    const WebPBitstreamFeatures& f, int orientation) {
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
    return OrientedDib(frame, std::size_t(w) * 4, 4, w, h, orientation, d);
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
    const int orientation = WebpOrientation(data, size);
    return f.has_animation ? ReadFirstFrame(data, size, d, f, orientation)
                           : ReadStill(data, size, d, f, orientation);
}

const pixmora::FormatReader kWebpReader{60, "WebP-Bilder", "*.webp", &SniffWebp, &ReadWebp};
const pixmora::RegisterReader kRegisterWebp(kWebpReader);

} // namespace
