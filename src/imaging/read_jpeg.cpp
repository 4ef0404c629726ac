// JPEG reader: libjpeg-turbo decodes straight into the dib's bottom-up rows (blue, green, red;
// greyscale into an 8-bit dib with a grey palette), the EXIF orientation is applied while the
// rows are stored, CMYK (plain or Adobe-inverted) is converted per row.
//
// Strict: a warning that means damaged data ("premature end of data segment", a bad Huffman
// code, a file cut short, ...) refuses the file instead of showing a half-grey picture.
//
// Error handling: libjpeg reports errors by calling error_exit, which here longjmps back into
// DecodeJpeg. Everything that owns memory lives in JpegJob, in the frame of ReadJpeg, so no
// destructor is skipped by the jump; ReadJpeg releases all of it on every path.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
// jpeglib.h must come first; jerror.h needs its types.
#include <jerror.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"

namespace pixmora {
namespace {

// More scans than any sane progressive encoder writes (a full progression is about ten).
constexpr int kMaxScans = 256;
// A scan's cost is its blocks, so the bound is on blocks summed over scans: a 16384 x 16384
// picture in 253 scans of all its blocks took 42 s, while the scan count alone looked harmless.
// Sequential files get no more than their blocks once.
// A usual progression touches each block three or four times; small pictures may take many
// scans, since their blocks are few.
constexpr std::int64_t kScanBlocksPerBlock = 16;
constexpr std::int64_t kFreeScanBlocks = std::int64_t(1) << 22;

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool inHeader = true; // junk between header markers is tolerated, nothing after
    int lastScan = 0;
    std::int64_t scanBlocks = 0; // blocks of all scans begun so far
    std::int64_t budget = 0;     // limit of scanBlocks; 0 until the header is read
};

// The file read from its descriptor as libjpeg asks for it (pread only), so that it is never
// held whole in memory; the end of the file is met as jpeg_mem_src meets it (a warning, which
// refuses the file, and an end marker).
struct FileSource {
    jpeg_source_mgr pub;
    int fd = -1;
    long long size = 0, offset = 0;
    JOCTET buf[64 * 1024];
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
    auto* s = reinterpret_cast<FileSource*>(cinfo->src);
    ssize_t got = 0;
    if (s->offset < s->size) {
        const auto want = std::size_t(std::min<long long>(sizeof s->buf, s->size - s->offset));
        do {
            got = ::pread(s->fd, s->buf, want, off_t(s->offset));
        } while (got < 0 && errno == EINTR);
    }
    if (got <= 0) {
        static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->pub.next_input_byte = kEnd;
        s->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    s->offset += got;
    s->pub.next_input_byte = s->buf;
    s->pub.bytes_in_buffer = std::size_t(got);
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long n) {
    auto* s = reinterpret_cast<FileSource*>(cinfo->src);
    if (n <= 0) return;
    if (std::size_t(n) <= s->pub.bytes_in_buffer) {
        s->pub.next_input_byte += n;
        s->pub.bytes_in_buffer -= std::size_t(n);
        return;
    }
    s->offset += n - static_cast<long>(s->pub.bytes_in_buffer);
    s->pub.bytes_in_buffer = 0;
}

struct JpegJob {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
    bool created = false;
    // The first APP1 marker that is EXIF, without its length (a marker holds at most 65533).
    std::uint8_t exif[65536];
    std::size_t exifBytes = 0;
    dib out{};
    std::vector<std::uint8_t> row;        // one decoded row where it cannot go straight into place
    std::vector<std::uint8_t> conv;       // the same row converted from CMYK
    std::optional<OrientedRows> oriented; // where the decoded rows go
    FileSource* file = nullptr;           // reading from the file instead of memory
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Warnings: level -1. Those that only describe metadata are harmless; the rest mean the picture
// data is damaged and the file is refused.
void EmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return; // trace messages
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    const int code = err->pub.msg_code;
    err->pub.num_warnings++;
    switch (code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
    case JWRN_ADOBE_XFORM:
        return;
    case JWRN_EXTRANEOUS_DATA:
        if (err->inHeader) return;
        break;
    default:
        break;
    }
    std::longjmp(err->jump, 1);
}

void OutputMessage(j_common_ptr) {} // no console output from a library

// Called per row of blocks while the file is read; a new scan adds its blocks to the sum.
void Progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    if (!d->is_decompressor) return;
    if (d->input_scan_number > kMaxScans) std::longjmp(err->jump, 1);
    if (d->input_scan_number != err->lastScan && err->budget > 0) {
        err->lastScan = d->input_scan_number;
        for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
            const jpeg_component_info* c = d->cur_comp_info[i];
            if (c) err->scanBlocks += std::int64_t(c->width_in_blocks) * c->height_in_blocks;
        }
        if (err->scanBlocks > err->budget) std::longjmp(err->jump, 1);
    }
}

// Copies n bytes of the marker being read into out (nullptr: passes over them).
void TakeMarkerBytes(j_decompress_ptr cinfo, std::uint8_t* out, std::size_t n) {
    jpeg_source_mgr* src = cinfo->src;
    if (!out) {
        if (n > 0) src->skip_input_data(cinfo, long(n));
        return;
    }
    while (n > 0) {
        if (src->bytes_in_buffer == 0 && !src->fill_input_buffer(cinfo))
            ERREXIT(cinfo, JERR_CANT_SUSPEND);
        const std::size_t k = std::min(n, src->bytes_in_buffer);
        std::memcpy(out, src->next_input_byte, k);
        src->next_input_byte += k;
        src->bytes_in_buffer -= k;
        out += k;
        n -= k;
    }
}

// APP1 markers: the first EXIF one is kept (it holds the orientation), every other one passed
// over unread, so a file of many large APP1 markers costs no memory.
boolean ReadApp1(j_decompress_ptr cinfo) {
    auto* job = static_cast<JpegJob*>(cinfo->client_data);
    std::uint8_t len[2];
    TakeMarkerBytes(cinfo, len, 2);
    const long length = ((long(len[0]) << 8) | len[1]) - 2;
    if (length < 0) ERREXIT(cinfo, JERR_BAD_LENGTH);
    std::uint8_t id[6] = {};
    const std::size_t idBytes = std::min<std::size_t>(6, std::size_t(length));
    if (job->exifBytes > 0 || idBytes < 6) {
        TakeMarkerBytes(cinfo, nullptr, std::size_t(length));
        return TRUE;
    }
    TakeMarkerBytes(cinfo, id, idBytes);
    if (std::memcmp(id, "Exif\0\0", 6) != 0) {
        TakeMarkerBytes(cinfo, nullptr, std::size_t(length) - idBytes);
        return TRUE;
    }
    std::memcpy(job->exif, id, 6);
    TakeMarkerBytes(cinfo, job->exif + 6, std::size_t(length) - 6);
    job->exifBytes = std::size_t(length);
    return TRUE;
}

// CMYK to blue, green, red. Adobe's encoders store the inks inverted (255 = no ink).
void CmykRowToBgr(const std::uint8_t* in, std::uint8_t* out, std::size_t w, bool inverted) {
    for (std::size_t x = 0; x < w; ++x, in += 4, out += 3) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        out[0] = std::uint8_t((y * k + 127) / 255);
        out[1] = std::uint8_t((m * k + 127) / 255);
        out[2] = std::uint8_t((c * k + 127) / 255);
    }
}

// Decoding proper. Only trivially destructible locals live here: a libjpeg error longjmps back
// to the setjmp below.
bool DecodeJpeg(JpegJob& job, const std::uint8_t* data, std::size_t size) {
    j_decompress_ptr cinfo = &job.cinfo;
    cinfo->err = jpeg_std_error(&job.err.pub);
    job.err.pub.error_exit = ErrorExit;
    job.err.pub.emit_message = EmitMessage;
    job.err.pub.output_message = OutputMessage;
    if (setjmp(job.err.jump)) return false;

    jpeg_create_decompress(cinfo);
    job.created = true;
    job.progress.progress_monitor = Progress;
    cinfo->progress = &job.progress;
    if (job.file) {
        FileSource& f = *job.file;
        f.pub.init_source = InitSource;
        f.pub.fill_input_buffer = FillInput;
        f.pub.skip_input_data = SkipInput;
        f.pub.resync_to_restart = jpeg_resync_to_restart;
        f.pub.term_source = TermSource;
        f.pub.bytes_in_buffer = 0;
        f.pub.next_input_byte = nullptr;
        cinfo->src = &f.pub;
    } else {
        jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    }
    cinfo->client_data = &job;
    jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, ReadApp1);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;

    const std::int64_t w = cinfo->image_width, h = cinfo->image_height;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return false;

    std::int64_t blocks = 0;
    for (int i = 0; i < cinfo->num_components; ++i)
        blocks += std::int64_t(cinfo->comp_info[i].width_in_blocks) *
                  cinfo->comp_info[i].height_in_blocks;
    // A sequential file codes each component in exactly one scan, so its scans hold each block
    // once; more (the same component again and again, which libjpeg decodes every time) is
    // refused.
    job.err.budget =
        cinfo->progressive_mode ? std::max(kScanBlocksPerBlock * blocks, kFreeScanBlocks) : blocks;

    const bool grey = cinfo->jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
    const int orientation = ExifOrientation(job.exif, job.exifBytes);
    const bool turned = orientation >= 5;

    const int bpp = grey ? 1 : 3;
    // An 8-bit dib comes with newdib's grey ramp, which is exactly a greyscale JPEG's palette.
    if (!AllocDib(job.out, turned ? h : w, turned ? w : h, grey ? 8 : 24, nullptr, 0)) return false;

    job.err.inHeader = false;
    if (!jpeg_start_decompress(cinfo)) return false;
    if (std::int64_t(cinfo->output_width) != w || std::int64_t(cinfo->output_height) != h ||
        cinfo->output_components != (cmyk ? 4 : bpp))
        return false;

    const bool direct = orientation == 1 && !cmyk;
    if (!direct) {
        job.row.resize(std::size_t(w) * std::size_t(cinfo->output_components));
        if (cmyk) job.conv.resize(std::size_t(w) * 3);
    }
    job.oriented.emplace(job.out, orientation, w, h, bpp, 16);
    OrientedRows& out = *job.oriented;
    const bool inverted = cmyk && cinfo->saw_Adobe_marker;
    JSAMPROW rows[16];
    while (cinfo->output_scanline < cinfo->output_height) {
        const std::int64_t y = cinfo->output_scanline;
        if (direct) {
            // Straight into place, up to 16 rows a call.
            const int n = int(std::min<std::int64_t>(16, out.Room(y)));
            for (int i = 0; i < n; ++i) rows[i] = out.RowStart(y + i).p;
            const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, JDIMENSION(n));
            if (got == 0) return false;
            out.Done(y, y + got);
            continue;
        }
        rows[0] = job.row.data();
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
        const std::uint8_t* px = job.row.data();
        if (cmyk) {
            CmykRowToBgr(px, job.conv.data(), std::size_t(w), inverted);
            px = job.conv.data();
        }
        out.PutRow(y, px);
        out.Done(y, y + 1);
    }
    out.Finish();
    jpeg_finish_decompress(cinfo);
    return true;
}

bool ReadJpegFrom(const std::uint8_t* data, std::size_t size, FileSource* file, dib& d) {
    d = dib{};
    JpegJob job;
    std::memset(&job.cinfo, 0, sizeof job.cinfo);
    job.file = file;
    bool ok = false;
    try {
        ok = DecodeJpeg(job, data, size);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (job.created) jpeg_destroy_decompress(&job.cinfo);
    if (!ok) {
        FreeDIB(job.out);
        return false;
    }
    d = job.out;
    return true;
}

bool ReadJpeg(const std::uint8_t* data, std::size_t size, dib& d) {
    return ReadJpegFrom(data, size, nullptr, d);
}

bool ReadJpegFile(int fd, long long size, dib& d) {
    std::unique_ptr<FileSource> file(new (std::nothrow) FileSource);
    if (!file) return false;
    file->fd = fd;
    file->size = size;
    return ReadJpegFrom(nullptr, 0, file.get(), d);
}

bool SniffJpeg(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

const FormatReader kJpegReader{10,        "JPEG-Bilder", "*.jpg;*.jpeg;*.jpe;*.jfif",
                               SniffJpeg, ReadJpeg,      160,
                               nullptr,   ReadJpegFile};
const RegisterReader kRegisterJpeg(kJpegReader);

} // namespace
} // namespace pixmora
