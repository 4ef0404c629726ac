// WebP reader (libwebp): lossy and lossless, alpha ignored, as a 24-bit dib. A still picture is
// decoded straight into the dib's bottom-up rows (libwebp flips while it writes); of an
// animation the first frame is decoded into its place on the cleared canvas. An EXIF
// orientation (as phones write it) is applied, as for JPEG.
//
// From a file, only the chunk headers are read, and the EXIF chunk's first bytes; the picture's
// stream (a still, or an animation's first frame) is given a piece at a time to libwebp's
// incremental decoder, which reads it in place from a mapping. Upright, it writes the rows
// straight into the dib; turned, into rows of their own that are placed turned. Either way the
// rows it has finished are handed on while it decodes the rest. Files whose chunks are not as
// expected are read into memory whole and decoded as above.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/formats.h"
#include "imaging/held_rows.h"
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

// libwebp's output straight into the rows of an upright fw x fh frame at (left, top) of d: its
// bottom row is the first in memory, so libwebp flips while it writes.
void OutputIntoFrame(WebPDecoderConfig& config, const dib& d, int left, int top, int fw, int fh) {
    config.options.flip = 1;
    config.output.u.RGBA.rgba = DIBRow(d, top + fh - 1) + std::size_t(left) * 3;
    config.output.u.RGBA.stride = d.bytew;
    config.output.u.RGBA.size = std::size_t(d.bytew) * std::size_t(fh - 1) + std::size_t(fw) * 3;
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
        OutputIntoFrame(config, d, left, top, fw, fh);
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

std::uint32_t Le24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}
std::uint32_t Le32(const std::uint8_t* p) {
    return Le24(p) | (std::uint32_t(p[3]) << 24);
}

// Where the picture to show lies in the file, found from the chunk headers alone: a still, or
// an animation's first frame on its canvas.
struct Layout {
    long long streamStart = 0; // the ALPH chunk, else the image chunk (its header included)
    long long streamEnd = 0;   // the end of the image chunk's payload
    std::uint8_t head[8 + 30] = {};
    std::size_t headBytes = 0; // the image chunk's header and its bitstream's first bytes
    long long exif = -1;       // the first EXIF chunk's payload, where VP8X flags one
    long long exifBytes = 0;
    bool animation = false;                        // the picture is the first frame on this canvas:
    int canvasW = 0, canvasH = 0;                  // (VP8X)
    int left = 0, top = 0, frameW = 0, frameH = 0; // (ANMF)
};

// The image chunk, after an optional ALPH chunk, at pos (chunks up to end); false when the chunks
// there are not that.
bool FindImage(int fd, long long pos, long long end, Layout& l) {
    long long alpha = -1;
    for (int i = 0; i < 2 && pos + 8 <= end; ++i) {
        std::uint8_t c[8];
        if (!ReadAt(fd, pos, c, 8)) return false;
        const long long payload = Le32(c + 4);
        if (std::memcmp(c, "VP8 ", 4) == 0 || std::memcmp(c, "VP8L", 4) == 0) {
            const std::size_t first = std::size_t(std::min<long long>(payload, 30));
            if (pos + 8 + payload > end) return false;
            std::memcpy(l.head, c, 8);
            if (!ReadAt(fd, pos + 8, l.head + 8, first)) return false;
            l.headBytes = 8 + first;
            l.streamStart = alpha >= 0 ? alpha : pos;
            l.streamEnd = pos + 8 + payload;
            return true;
        }
        if (std::memcmp(c, "ALPH", 4) != 0) return false;
        alpha = pos;
        pos += 8 + payload + (payload & 1);
    }
    return false;
}

// True for a still or an animation whose chunks are in order; everything else takes the
// whole-file path. The chunk headers are read up to the picture, and on to the EXIF chunk where
// VP8X flags one (it comes after the picture; libwebp's demuxer keeps it only then).
bool FindPicture(int fd, long long size, Layout& l) {
    constexpr std::uint8_t kAnimation = 0x02, kExif = 0x08;
    constexpr int kMaxChunks = 1024;
    std::uint8_t riff[12];
    if (size < 20 || !ReadAt(fd, 0, riff, sizeof riff)) return false;
    const long long end = std::min<long long>(size, 8 + static_cast<long long>(Le32(riff + 4)));
    std::uint8_t flags = 0;
    bool found = false;
    long long pos = 12;
    for (int i = 0; pos + 8 <= end; ++i) {
        if (found && (l.exif >= 0 || !(flags & kExif))) return true;
        std::uint8_t c[8 + 16];
        if (i == kMaxChunks || !ReadAt(fd, pos, c, 8)) return false;
        const long long payload = Le32(c + 4);
        if (pos + 8 + payload > end) return false;
        if (std::memcmp(c, "VP8X", 4) == 0) {
            if (i != 0 || payload < 10 || !ReadAt(fd, pos + 8, c + 8, 10)) return false;
            flags = c[8];
            l.animation = (flags & kAnimation) != 0;
            l.canvasW = int(Le24(c + 12)) + 1;
            l.canvasH = int(Le24(c + 15)) + 1;
        } else if (std::memcmp(c, "VP8 ", 4) == 0 || std::memcmp(c, "VP8L", 4) == 0 ||
                   std::memcmp(c, "ALPH", 4) == 0) {
            if (found || l.animation || (i == 0 && c[3] == 'H') || !FindImage(fd, pos, end, l))
                return false;
            found = true;
            if (i == 0) return true; // a simple file: nothing else belongs to it
            pos = l.streamEnd + ((l.streamEnd - l.streamStart) & 1);
            continue;
        } else if (std::memcmp(c, "ANMF", 4) == 0) {
            if (!l.animation || payload < 16) return false;
            if (!found) {
                if (!ReadAt(fd, pos + 8, c + 8, 16) ||
                    !FindImage(fd, pos + 8 + 16, pos + 8 + payload, l))
                    return false;
                l.left = int(Le24(c + 8)) * 2;
                l.top = int(Le24(c + 11)) * 2;
                l.frameW = int(Le24(c + 14)) + 1;
                l.frameH = int(Le24(c + 17)) + 1;
                found = true;
            }
        } else if (std::memcmp(c, "EXIF", 4) == 0) {
            if ((flags & kExif) && l.exif < 0) l.exif = pos + 8, l.exifBytes = payload;
        }
        pos += 8 + payload + (payload & 1);
    }
    return found;
}

// The orientation from the EXIF chunk's first bytes; 0 when they cannot be read.
int PictureOrientation(int fd, const Layout& l) {
    if (l.exif < 0) return 1;
    std::vector<std::uint8_t> exif(std::size_t(std::min<long long>(l.exifBytes, kExifBytes)));
    return ReadAt(fd, l.exif, exif.data(), exif.size())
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

enum class Outcome { Read, Refused, Whole };

// The frame's rows, as libwebp finishes them, placed on the canvas as shown. Upright, libwebp
// writes them straight into the dib (it flips while it writes) and they are only handed on;
// turned, it writes them into rows of their own, each placed turned and then given back.
struct Placer {
    dib& d;
    int orientation, cw, ch, left, top, fw, fh;
    pixmora::HeldRows stored;
    std::vector<std::uint8_t> canvasRow; // black beside the frame
    std::optional<pixmora::OrientedRows> turned;
    int passed = 0; // canvas rows handed on, from the top

    bool Start() {
        if (orientation == 1) return true;
        try {
            if (fw < cw || fh < ch) canvasRow.assign(std::size_t(cw) * 3, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!stored.Take(FrameStride() * std::size_t(fh))) return false;
        turned.emplace(d, orientation, cw, ch, 3, 1);
        return true;
    }
    std::size_t FrameStride() const { return std::size_t(fw) * 3; }
    void Output(WebPDecoderConfig& config) {
        config.output.colorspace = MODE_BGR;
        config.output.is_external_memory = 1;
        if (orientation == 1) {
            OutputIntoFrame(config, d, left, top, fw, fh);
        } else {
            config.output.u.RGBA.rgba = stored.data();
            config.output.u.RGBA.stride = int(FrameStride());
            config.output.u.RGBA.size = FrameStride() * std::size_t(fh);
        }
    }
    // Canvas rows above `to` are final.
    void HandOn(int to) {
        if (to <= passed) return;
        if (orientation == 1) {
            pixmora::NoteRowsDone(d, passed, to - passed);
            passed = to;
            return;
        }
        for (; passed < to; ++passed) {
            const int fy = passed - top;
            const std::uint8_t* row = stored.data() + std::size_t(fy) * FrameStride();
            if (fy < 0 || fy >= fh) {
                row = canvasRow.data(); // black: the frame is not there
            } else if (!canvasRow.empty()) {
                std::memcpy(canvasRow.data() + std::size_t(left) * 3, row, FrameStride());
                row = canvasRow.data();
            }
            turned->PutRow(passed, row);
            turned->Done(passed, passed + 1);
            if (row == canvasRow.data() && fy >= 0 && fy < fh)
                std::memset(canvasRow.data() + std::size_t(left) * 3, 0, FrameStride());
        }
        stored.GiveBackBefore(std::size_t(std::clamp(to - top, 0, fh)) * FrameStride());
    }
};

Outcome ReadFromFile(int fd, long long size, const Layout& l, int orientation, dib& d) {
    // The features from the headers; the declared size is the stream's, as in ReadWebp.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) ||
        WebPGetFeatures(l.head, l.headBytes, &config.input) != VP8_STATUS_OK ||
        config.input.has_animation)
        return Outcome::Whole;
    const long long streamBytes = l.streamEnd - l.streamStart;
    const int fw = config.input.width, fh = config.input.height;
    // The frame's or the still's canvas as libwebp's container parsing would check it.
    if (l.animation ? fw != l.frameW || fh != l.frameH
                    : l.canvasW > 0 && (fw != l.canvasW || fh != l.canvasH))
        return Outcome::Whole;
    if (TooManyPixelsPerByte(std::int64_t(fw) * fh, std::size_t(streamBytes)))
        return Outcome::Refused;
    const int cw = l.animation ? l.canvasW : fw, ch = l.animation ? l.canvasH : fh;
    const int left = l.animation ? l.left : 0, top = l.animation ? l.top : 0;
    if (left > cw - fw || top > ch - fh || cw > kMaxSide || ch > kMaxSide ||
        std::int64_t(cw) * ch > kMaxPixels)
        return Outcome::Refused;
    // libwebp reads the file in place from a mapping (its appending mode would copy it, and
    // grow the copy by copying it again). Mapped before the picture's memory is taken, so the
    // limit set for the picture's size finds the mapping already counted.
    const FileMapping map(fd, size);
    if (!map.base || !AllocCanvas(d, cw, ch, orientation)) return Outcome::Refused;
    bool ok = false;
    {
        Placer placer{d, orientation, cw, ch, left, top, fw, fh, {}, {}, {}, 0};
        WebPIDecoder* started = nullptr;
        if (placer.Start()) {
            placer.Output(config);
            started = WebPIDecode(nullptr, 0, &config);
        }
        const std::unique_ptr<WebPIDecoder, IdecDeleter> idec(started);
        // Pieces of the stream that decode to about a megabyte of rows each: a file that
        // compresses well yields far more rows per byte, and the rows of one piece are all held
        // at once.
        const long long frameBytes = static_cast<long long>(placer.FrameStride()) * fh;
        const long long piece =
            std::clamp(streamBytes * (1LL << 20) / std::max(frameBytes, 1LL), 4096LL, 256LL * 1024);
        const auto page = static_cast<long long>(::sysconf(_SC_PAGESIZE));
        VP8StatusCode status = idec ? VP8_STATUS_SUSPENDED : VP8_STATUS_OUT_OF_MEMORY;
        placer.HandOn(top); // black above the frame
        for (long long at = 0; at < streamBytes && status == VP8_STATUS_SUSPENDED;) {
            at = std::min(streamBytes, at + piece);
            status = WebPIUpdate(idec.get(), map.base + l.streamStart, std::size_t(at));
            int done = 0;
            if ((status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) &&
                WebPIDecGetRGB(idec.get(), &done, nullptr, nullptr, nullptr))
                placer.HandOn(top + done);
            // The file's pages read so far are given back: where libwebp reads one again (the
            // first partition), it comes back from the file unchanged.
            ::madvise(map.base, std::size_t((l.streamStart + at) / page * page), MADV_DONTNEED);
        }
        if (idec) WebPFreeDecBuffer(&config.output); // releases nothing of ours: external memory
        ok = status == VP8_STATUS_OK;
        if (ok) placer.HandOn(ch); // black below the frame
        if (placer.turned) placer.turned->Finish();
    }
    if (!ok) FreeDIB(d);
    return ok ? Outcome::Read : Outcome::Refused;
}

bool ReadWebpFile(int fd, long long size, dib& d) {
    d = dib{};
    Layout layout;
    if (FindPicture(fd, size, layout)) {
        const int orientation = PictureOrientation(fd, layout);
        if (orientation > 0) {
            const Outcome o = ReadFromFile(fd, size, layout, orientation, d);
            if (o != Outcome::Whole) return o == Outcome::Read;
        }
    }
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[std::size_t(size)]);
    return data && ReadAt(fd, 0, data.get(), std::size_t(size)) &&
           ReadWebp(data.get(), std::size_t(size), d);
}

const pixmora::FormatReader kWebpReader{60,        "WebP-Bilder", "*.webp", &SniffWebp,
                                        &ReadWebp, 500,           nullptr,  &ReadWebpFile};
const pixmora::RegisterReader kRegisterWebp(kWebpReader);

} // namespace
