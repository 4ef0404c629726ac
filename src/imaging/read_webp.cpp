// WebP reader (libwebp): lossy and lossless, alpha ignored, as a 24-bit dib. A still picture is
// decoded straight into the dib's bottom-up rows (libwebp flips while it writes); of an
// animation the first frame is decoded into its place on the cleared canvas. An EXIF
// orientation (as phones write it) is applied, as for JPEG.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"

namespace {

// The EXIF orientation 1..8 from the file's EXIF chunk; 1 when there is none.
int WebpOrientation(WebPDemuxer* demux) {
    int orientation = 1;
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
        orientation = pixmora::ExifOrientation(it.chunk.bytes, it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    return orientation;
}

// Places a decoded frame into the 24-bit dib d of the canvas as shown: src holds w x h pixels of
// `bpp` bytes (B, G, R first), rows from the top, at (left, top) of a cw x ch canvas.
void PlaceOriented(const std::uint8_t* src, std::size_t stride, int bpp, int w, int h, int left,
                   int top, int cw, int ch, int orientation, dib& d) {
    for (int sy = 0; sy < h; ++sy) {
        std::int64_t x0, y0, x1, y1;
        pixmora::OrientPixel(orientation, cw, ch, left, top + sy, &x0, &y0);
        pixmora::OrientPixel(orientation, cw, ch, left + (w > 1 ? 1 : 0), top + sy, &x1, &y1);
        std::uint8_t* dst = DIBRow(d, std::int32_t(y0)) + std::ptrdiff_t(x0) * 3;
        const std::ptrdiff_t step = (DIBRow(d, std::int32_t(y1)) + std::ptrdiff_t(x1) * 3) - dst;
        const std::uint8_t* s = src + std::size_t(sy) * stride;
        for (int x = 0; x < w; ++x, s += bpp, dst += step) {
            dst[0] = s[0];
            dst[1] = s[1];
            dst[2] = s[2];
        }
    }
}

bool AllocCanvas(dib& d, int w, int h, int orientation) {
    const bool turned = orientation >= 5;
    return pixmora::AllocDib(d, turned ? h : w, turned ? w : h, 24, nullptr, 0);
}

// A 24-bit dib of the picture as shown: src holds w x h pixels of `bpp` bytes (B, G, R first),
// rows from the top.
bool OrientedDib(const std::uint8_t* src, std::size_t stride, int bpp, int w, int h,
                 int orientation, dib& d) {
    if (!AllocCanvas(d, w, h, orientation)) return false;
    PlaceOriented(src, stride, bpp, w, h, 0, 0, w, h, orientation, d);
    return true;
}

bool ReadStill(const std::uint8_t* data, std::size_t size, dib& d, const WebPBitstreamFeatures& f,
               int orientation) {
    if (orientation != 1) {
        // Decoded top-down into a buffer of its own, then placed as shown; the helper's budget
        // follows the size from here, as it would from AllocDib.
        pixmora::NotePictureSize(f.width, f.height, 24);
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

// The first frame of an animation on its canvas. It is a key frame: the canvas is cleared to
// transparent black and the frame is decoded into its place, without blending. That is done here
// straight into the dib (black where the frame does not reach), rather than through libwebp's
// animation decoder, which keeps two canvases of 4 bytes a pixel beside it.
bool ReadFirstFrame(const WebPIterator& frame, dib& d, const WebPBitstreamFeatures& f,
                    int orientation) {
    const int cw = f.width, ch = f.height;
    if (cw <= 0 || ch <= 0 || cw > kMaxSide || ch > kMaxSide || std::int64_t(cw) * ch > kMaxPixels)
        return false;
    const int fw = frame.width, fh = frame.height, left = frame.x_offset, top = frame.y_offset;
    if (fw <= 0 || fh <= 0 || left < 0 || top < 0 || left > cw - fw || top > ch - fh) return false;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    if (!AllocCanvas(d, cw, ch, orientation)) return false;
    std::vector<std::uint8_t> px;
    config.output.colorspace = MODE_BGR;
    config.output.is_external_memory = 1;
    if (orientation == 1) {
        // Straight into the frame's rows: its bottom row is the first in memory.
        config.options.flip = 1;
        config.output.u.RGBA.rgba = DIBRow(d, top + fh - 1) + std::size_t(left) * 3;
        config.output.u.RGBA.stride = d.bytew;
        config.output.u.RGBA.size =
            std::size_t(d.bytew) * std::size_t(fh - 1) + std::size_t(fw) * 3;
    } else {
        try {
            px.resize(std::size_t(fw) * 3 * std::size_t(fh));
        } catch (const std::bad_alloc&) {
            FreeDIB(d);
            return false;
        }
        config.output.u.RGBA.rgba = px.data();
        config.output.u.RGBA.stride = fw * 3;
        config.output.u.RGBA.size = px.size();
    }
    const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
    WebPFreeDecBuffer(&config.output); // releases nothing of ours: the memory is external
    if (status != VP8_STATUS_OK) {
        FreeDIB(d);
        return false;
    }
    if (orientation != 1)
        PlaceOriented(px.data(), std::size_t(fw) * 3, 3, fw, fh, left, top, cw, ch, orientation, d);
    return true;
}

bool SniffWebp(const std::uint8_t* data, std::size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

// WebP's lossless codes may spend no bits at all on a pixel, so a stream of a few dozen bytes can
// claim 200 million pixels and keep libwebp busy for most of a minute. No real picture comes
// near 65536 pixels per byte of its compressed stream; beyond a megapixel, such claims are
// refused unread. The stream is the frame's own data, not the file: other chunks or bytes after
// it would otherwise buy pixels.
constexpr std::int64_t kFreePixels = std::int64_t(1) << 20;
constexpr std::int64_t kMaxPixelsPerByte = std::int64_t(1) << 16;

bool TooManyPixelsPerByte(std::int64_t pixels, std::size_t streamBytes) {
    return pixels > kFreePixels + std::int64_t(streamBytes) * kMaxPixelsPerByte;
}

struct DemuxDeleter {
    void operator()(WebPDemuxer* p) const { WebPDemuxDelete(p); }
};

bool ReadWebp(const std::uint8_t* data, std::size_t size, dib& d) {
    d = dib{};
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data, size, &f) != VP8_STATUS_OK) return false;
    const WebPData wd{data, size};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&wd));
    WebPIterator frame;
    if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        // libwebp decodes some stills its demuxer does not take apart; the whole file counts.
        if (f.has_animation || TooManyPixelsPerByte(std::int64_t(f.width) * f.height, size))
            return false;
        return ReadStill(data, size, d, f, 1);
    }
    struct FrameRelease {
        WebPIterator* it;
        ~FrameRelease() { WebPDemuxReleaseIterator(it); }
    } release{&frame};
    if (TooManyPixelsPerByte(std::int64_t(frame.width) * frame.height, frame.fragment.size))
        return false;
    const int orientation = WebpOrientation(demux.get());
    return f.has_animation ? ReadFirstFrame(frame, d, f, orientation)
                           : ReadStill(data, size, d, f, orientation);
}
const pixmora::FormatReader kWebpReader{60, "WebP-Bilder", "*.webp", &SniffWebp, &ReadWebp, 500};
const pixmora::RegisterReader kRegisterWebp(kWebpReader);

} // namespace
