// WebP reader (libwebp): lossy and lossless, alpha ignored, as a 24-bit dib. A still picture is
// decoded straight into the dib's bottom-up rows (libwebp flips while it writes); of an
// animation the first frame is decoded into its place on the cleared canvas. An EXIF
// orientation (as phones write it) is applied, as for JPEG.
//
// From a file, a still without EXIF (nearly every WebP file) is given a piece at a time to
// libwebp's incremental decoder, which reads it in place from a mapping and writes the rows
// straight into the dib; the rows it has finished are handed on while it decodes the rest.
// Animations and turned pictures are read into memory whole and decoded as above.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"

namespace {

// The orientation is read from the EXIF chunk's first bytes only: they hold the first directory
// in every real file, and a file read piece by piece reads no more of the chunk than that.
constexpr std::size_t kExifBytes = 64 * 1024;

// The EXIF orientation 1..8 from the file's EXIF chunk; 1 when there is none.
int WebpOrientation(WebPDemuxer* demux) {
    int orientation = 1;
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
        orientation = pixmora::ExifOrientation(it.chunk.bytes, std::min(it.chunk.size, kExifBytes));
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
// ---- From the file ----

bool ReadAt(int fd, long long offset, void* to, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(to);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= std::size_t(got);
        offset += got;
    }
    return true;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Where a plain still's coded picture lies in the file, found from the chunk headers alone.
struct StillLayout {
    long long streamStart = 0; // the ALPH chunk, else the image chunk (its header included)
    long long imageChunk = 0;  // the VP8 or VP8L chunk's header
    long long streamEnd = 0;   // the end of the image chunk's payload
    std::uint8_t head[12 + 18 + 8 + 30] = {};
    std::size_t headBytes = 0; // RIFF header, VP8X chunk and the bitstream's first bytes
    long long exif = -1;       // the first EXIF chunk's payload, as the demuxer finds it
    long long exifBytes = 0;
};

// True for a still without animation whose chunks are in order; everything else takes the
// whole-file path. An extended file's chunks are all looked at (for EXIF, which comes after the
// picture), a simple file's only up to the picture.
bool FindStill(int fd, long long size, StillLayout& s) {
    constexpr std::uint8_t kAnimation = 0x02;
    constexpr int kMaxChunks = 64;
    std::uint8_t riff[12];
    if (size < 20 || !ReadAt(fd, 0, riff, sizeof riff)) return false;
    const long long end = std::min<long long>(size, 8 + static_cast<long long>(Le32(riff + 4)));
    std::memcpy(s.head, riff, sizeof riff);
    s.headBytes = sizeof riff;
    long long pos = 12, alpha = -1;
    bool extended = false;
    for (int i = 0; pos + 8 <= end; ++i) {
        if (i == kMaxChunks) return false;
        std::uint8_t c[18];
        if (!ReadAt(fd, pos, c, 8)) return false;
        const long long payload = Le32(c + 4);
        if (std::memcmp(c, "VP8X", 4) == 0) {
            if (i != 0 || payload < 10 || !ReadAt(fd, pos + 8, c + 8, 10) ||
                (c[8] & kAnimation) != 0)
                return false;
            std::memcpy(s.head + s.headBytes, c, 18);
            s.headBytes += 18;
            extended = true;
        } else if (std::memcmp(c, "VP8 ", 4) == 0 || std::memcmp(c, "VP8L", 4) == 0) {
            const std::size_t first = std::size_t(std::min<long long>(payload, 30));
            if (s.imageChunk || pos + 8 + payload > end) return false;
            std::memcpy(s.head + s.headBytes, c, 8);
            if (!ReadAt(fd, pos + 8, s.head + s.headBytes + 8, first)) return false;
            s.headBytes += 8 + first;
            s.imageChunk = pos;
            s.streamStart = alpha >= 0 ? alpha : pos;
            s.streamEnd = pos + 8 + payload;
            if (!extended) return true;
        } else if (std::memcmp(c, "ALPH", 4) == 0) {
            if (!s.imageChunk) alpha = pos;
        } else if (std::memcmp(c, "EXIF", 4) == 0) {
            if (s.exif < 0) s.exif = pos + 8, s.exifBytes = std::min(payload, end - pos - 8);
        } else if (std::memcmp(c, "ANIM", 4) == 0 || std::memcmp(c, "ANMF", 4) == 0) {
            return false;
        }
        pos += 8 + payload + (payload & 1);
    }
    return s.imageChunk != 0;
}

// The orientation from the EXIF chunk's first bytes; 0 when they cannot be read.
int StillOrientation(int fd, const StillLayout& s) {
    if (s.exif < 0) return 1;
    std::vector<std::uint8_t> exif(std::size_t(std::min<long long>(s.exifBytes, kExifBytes)));
    return ReadAt(fd, s.exif, exif.data(), exif.size())
               ? pixmora::ExifOrientation(exif.data(), exif.size())
               : 0;
}

// The file mapped read-only.
struct FileMapping {
    std::uint8_t* base = nullptr;
    std::size_t bytes;
    FileMapping(int fd, long long size) : bytes(std::size_t(size)) {
        void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) base = static_cast<std::uint8_t*>(p);
    }
    ~FileMapping() {
        if (base) ::munmap(base, bytes);
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
};

struct IdecDeleter {
    void operator()(WebPIDecoder* p) const { WebPIDelete(p); }
};

bool ReadStillFromFile(int fd, long long size, const StillLayout& s, dib& d) {
    // The features from the headers; the declared size is the stream's, as in ReadWebp.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) ||
        WebPGetFeatures(s.head, s.headBytes, &config.input) != VP8_STATUS_OK ||
        config.input.has_animation)
        return false;
    const int w = config.input.width, h = config.input.height;
    if (TooManyPixelsPerByte(std::int64_t(w) * h, std::size_t(s.streamEnd - s.streamStart)))
        return false;
    // libwebp reads the file in place from a mapping (its appending mode would copy it, and
    // grow the copy by copying it again). Mapped before the picture's memory is taken, so the
    // limit set for the picture's size finds the mapping already counted.
    const FileMapping map(fd, size);
    if (!map.base) return false;
    if (!pixmora::AllocDib(d, w, h, 24, nullptr, 0)) return false;
    config.options.flip = 1;
    config.output.colorspace = MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = static_cast<std::uint8_t*>(d.poi);
    config.output.u.RGBA.stride = d.bytew;
    config.output.u.RGBA.size = std::size_t(d.bytew) * std::size_t(h);
    const std::unique_ptr<WebPIDecoder, IdecDeleter> idec(WebPIDecode(nullptr, 0, &config));
    if (!idec) {
        FreeDIB(d);
        return false;
    }
    // Pieces of the file that decode to about a megabyte of rows each: a file that compresses
    // well yields far more rows per byte, and the rows of one piece are all held at once.
    const long long pictureBytes = static_cast<long long>(d.bytew) * h;
    const long long piece =
        std::clamp(size * (1LL << 20) / std::max(pictureBytes, 1LL), 4096LL, 256LL * 1024);
    const auto page = static_cast<long long>(::sysconf(_SC_PAGESIZE));
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    int noted = 0;
    for (long long at = 0; at < size && status == VP8_STATUS_SUSPENDED;) {
        at = std::min(size, at + piece);
        status = WebPIUpdate(idec.get(), map.base, std::size_t(at));
        int done = 0;
        if ((status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) &&
            WebPIDecGetRGB(idec.get(), &done, nullptr, nullptr, nullptr) && done > noted) {
            pixmora::NoteRowsDone(d, noted, done - noted);
            noted = done;
        }
        // The file's pages read so far are given back: where libwebp reads one again (the
        // first partition), it comes back from the file unchanged.
        ::madvise(map.base, std::size_t(at / page * page), MADV_DONTNEED);
    }
    WebPFreeDecBuffer(&config.output); // releases nothing of ours: the memory is external
    if (status != VP8_STATUS_OK) {
        FreeDIB(d);
        return false;
    }
    return true;
}

bool ReadWebpFile(int fd, long long size, dib& d) {
    d = dib{};
    StillLayout still;
    if (FindStill(fd, size, still) && StillOrientation(fd, still) == 1)
        return ReadStillFromFile(fd, size, still, d);
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[std::size_t(size)]);
    return data && ReadAt(fd, 0, data.get(), std::size_t(size)) &&
           ReadWebp(data.get(), std::size_t(size), d);
}

const pixmora::FormatReader kWebpReader{60,        "WebP-Bilder", "*.webp", &SniffWebp,
                                        &ReadWebp, 500,           nullptr,  &ReadWebpFile};
const pixmora::RegisterReader kRegisterWebp(kWebpReader);

} // namespace
