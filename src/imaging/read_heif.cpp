// HEIC and AVIF reader (libheif): the primary image with its rotation and mirroring applied, as a
// 24-bit dib. Each of the two is offered only when the installed libheif has a decoder for it
// (HEVC for HEIC, AV1 for AVIF); without one it stays out of the filter and of OpenDib.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/formats.h"
#include "imaging/isolation.h"

namespace pixmora {

// ---- derived images, checked before libheif sees the file ----
//
// A derived image ('grid', 'iden', 'iovl') names its inputs in 'dimg' references of the 'iref'
// box, and libheif decodes those inputs by recursion: a chain of 7000 'iden' items overflowed
// the stack, 7000 nested 1 x 1 grids took minutes and gigabytes. Real files derive once or
// twice (a grid of coded tiles, perhaps turned by an 'iden'), so a deeper chain or a loop is
// refused unread.
constexpr int kMaxDerivationDepth = 8;

namespace {

struct Box {
    std::uint32_t type = 0;
    std::size_t body = 0, end = 0; // offsets of the contents and of the box's end
};

std::uint32_t Be(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
constexpr std::uint32_t Fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// The box at `pos` within [pos, limit); false when it does not fit.
bool NextBox(const std::uint8_t* data, std::size_t pos, std::size_t limit, Box& b) {
    if (limit < pos || limit - pos < 8) return false;
    std::uint64_t size = Be(data + pos, 4);
    b.type = Be(data + pos + 4, 4);
    std::size_t header = 8;
    if (size == 1) {
        if (limit - pos < 16) return false;
        size = (std::uint64_t(Be(data + pos + 8, 4)) << 32) | Be(data + pos + 12, 4);
        header = 16;
    } else if (size == 0) {
        size = limit - pos; // to the end
    }
    if (size < header || size > limit - pos) return false;
    b.body = pos + header;
    b.end = pos + std::size_t(size);
    return true;
}

// The top-level 'meta' box with room for its version and flags; false when there is none.
bool FindMeta(const std::uint8_t* data, std::size_t size, Box& meta) {
    for (std::size_t pos = 0; NextBox(data, pos, size, meta); pos = meta.end)
        if (meta.type == Fourcc("meta")) return meta.end - meta.body >= 4;
    return false;
}

// Longest chain of 'dimg' references in the file: 0 when nothing is derived, -1 for a loop or a
// chain deeper than the limit. A file whose boxes cannot be followed gives 0: libheif
// judges it.
} // namespace

int HeifDerivationDepth(const std::uint8_t* data, std::size_t size) {
    Box meta;
    if (!FindMeta(data, size, meta)) return 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges; // derived item -> input item
    Box b;
    for (std::size_t pos = meta.body + 4; NextBox(data, pos, meta.end, b); pos = b.end) {
        if (b.end - b.body < 4) continue;
        const int idBytes = data[b.body] == 0 ? 2 : 4; // by the box's version
        if (b.type == Fourcc("iref")) {
            Box r;
            for (std::size_t rp = b.body + 4; NextBox(data, rp, b.end, r); rp = r.end) {
                if (r.type != Fourcc("dimg")) continue;
                std::size_t p = r.body;
                if (r.end - p < std::size_t(idBytes) + 2) continue;
                const std::uint32_t from = Be(data + p, idBytes);
                p += std::size_t(idBytes);
                const std::uint32_t count = Be(data + p, 2);
                p += 2;
                for (std::uint32_t i = 0; i < count && r.end - p >= std::size_t(idBytes);
                     ++i, p += std::size_t(idBytes))
                    edges.emplace_back(from, Be(data + p, idBytes));
            }
        }
    }
    if (edges.empty()) return 0;
    std::sort(edges.begin(), edges.end());
    auto inputs = [&](std::uint32_t item) {
        const auto lo = std::lower_bound(edges.begin(), edges.end(), std::make_pair(item, 0u));
        auto hi = lo;
        while (hi != edges.end() && hi->first == item) ++hi;
        return std::make_pair(std::size_t(lo - edges.begin()), std::size_t(hi - edges.begin()));
    };
    // Every derived item, not only those below the primary one (libheif reads them all), each
    // depth-first with an explicit stack and its result kept: an item met again on the current
    // path is a loop.
    struct Frame {
        std::uint32_t item;
        std::size_t first, next, end; // its inputs in edges; the next one to visit
    };
    std::unordered_map<std::uint32_t, int> depth; // items done: the longest chain below them
    std::vector<Frame> path;
    int deepest = 0;
    for (const auto& root : edges) {
        if (depth.count(root.first)) continue;
        const auto r = inputs(root.first);
        path.assign(1, {root.first, r.first, r.first, r.second});
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next == top.end) {
                int d = 0;
                for (std::size_t i = top.first; i < top.end; ++i)
                    d = std::max(d, depth[edges[i].second] + 1);
                if (d > kMaxDerivationDepth) return -1;
                depth[top.item] = d;
                deepest = std::max(deepest, d);
                path.pop_back();
                continue;
            }
            const std::uint32_t child = edges[top.next++].second;
            if (depth.count(child)) continue;
            for (const Frame& f : path)
                if (f.item == child) return -1; // loop
            const auto cr = inputs(child);
            if (cr.first == cr.second) {
                depth[child] = 0; // a coded image
                continue;
            }
            if (int(path.size()) >= kMaxDerivationDepth) return -1;
            path.push_back({child, cr.first, cr.first, cr.second});
        }
    }
    return deepest;
}

std::uint32_t HeifItemCount(const std::uint8_t* data, std::size_t size) {
    Box meta;
    if (!FindMeta(data, size, meta)) return 0;
    std::uint32_t most = 0;
    Box b;
    for (std::size_t pos = meta.body + 4; NextBox(data, pos, meta.end, b); pos = b.end) {
        const std::size_t n = b.end - b.body;
        if (n < 4) continue;
        const int version = data[b.body];
        std::uint32_t count = 0;
        if (b.type == Fourcc("iinf") && n >= (version == 0 ? 6u : 8u)) {
            count = Be(data + b.body + 4, version == 0 ? 2 : 4);
        } else if (b.type == Fourcc("iloc") && n >= (version < 2 ? 8u : 10u)) {
            count = Be(data + b.body + 6, version < 2 ? 2 : 4);
        } else if (b.type == Fourcc("iprp")) {
            Box p;
            for (std::size_t pp = b.body; NextBox(data, pp, b.end, p); pp = p.end)
                if (p.type == Fourcc("ipma") && p.end - p.body >= 8)
                    count = std::max(count, Be(data + p.body + 4, 4));
        }
        most = std::max(most, count);
    }
    return most;
}

namespace {
std::atomic<bool> g_ownHeifDecoders{true};
} // namespace

void UseOwnHeifDecoders(bool on) {
    g_ownHeifDecoders = on;
}

} // namespace pixmora

#if defined(PIXMORA3_HAVE_HEIF)

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <libheif/heif.h>
#if defined(PIXMORA3_HAVE_DAV1D) || defined(PIXMORA3_HAVE_DE265)
#include <libheif/heif_plugin.h>

#include <new>
#endif
#if defined(PIXMORA3_HAVE_DAV1D)
#include <dav1d/dav1d.h>
#endif
#if defined(PIXMORA3_HAVE_DE265)
#include <libde265/de265.h>
#endif

#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/png_chunks.h"

namespace pixmora {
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

// Set while this thread decodes one tile of a grid: the tiles themselves are decoded in
// parallel, and codec threads per tile would only be started and stopped 1000 times.
thread_local bool t_decodingTile = false;

#if defined(PIXMORA3_HAVE_DAV1D) || defined(PIXMORA3_HAVE_DE265)
// ---- our own decoder plugins for libheif ----
//
// Each hands libheif the same planes and colour parameters as libheif's own plugin for the codec,
// so libheif converts them exactly as before; they rank above libheif's. What differs is how
// the codec runs: see each.

heif_error PluginError(heif_error_code code) {
    return {code, heif_suberror_Unspecified, ""};
}
constexpr heif_error kPluginOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};

// The colour parameters a codec read from its stream. As libheif's plugins (when not strict),
// an unknown value is left unspecified.
void SetNclx(heif_image* img, int primaries, int transfer, int matrix, bool fullRange) {
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    if (!nclx) return;
    (void)heif_nclx_color_profile_set_color_primaries(nclx, std::uint16_t(primaries));
    (void)heif_nclx_color_profile_set_transfer_characteristics(nclx, std::uint16_t(transfer));
    (void)heif_nclx_color_profile_set_matrix_coefficients(nclx, std::uint16_t(matrix));
    nclx->full_range_flag = fullRange;
    heif_image_set_nclx_color_profile(img, nclx);
    heif_nclx_color_profile_free(nclx);
}

void PluginNothing() {}
void PluginNotStrict(void*, int) {}
#endif

#if defined(PIXMORA3_HAVE_DAV1D)
// AV1 through dav1d with one frame in flight. libheif's own dav1d plugin opens dav1d with its
// defaults, which for a still picture keep several frames' worth of state in flight (67 MiB for
// a 12 MP AVIF against 24 MiB with one frame).
struct Dav1dDecoder {
    Dav1dContext* context = nullptr;
    Dav1dData data{};
};

const char* Dav1dName() {
    return "dav1d, one frame";
}
int Dav1dSupports(heif_compression_format format) {
    return format == heif_compression_AV1 && g_ownHeifDecoders ? 160 : 0;
}
void Dav1dFree(void* raw) {
    auto* dec = static_cast<Dav1dDecoder*>(raw);
    if (!dec) return;
    if (dec->data.sz) dav1d_data_unref(&dec->data);
    if (dec->context) dav1d_close(&dec->context);
    delete dec;
}
heif_error Dav1dNew(void** out) {
    auto* dec = new (std::nothrow) Dav1dDecoder;
    if (!dec) return PluginError(heif_error_Memory_allocation_error);
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.max_frame_delay = 1;
    settings.n_threads = t_decodingTile ? 1 : 0; // 0: one per core
    settings.all_layers = 0;
    settings.frame_size_limit = unsigned(kMaxPixels);
    if (dav1d_open(&dec->context, &settings) != 0) {
        delete dec;
        return PluginError(heif_error_Decoder_plugin_error);
    }
    *out = dec;
    return kPluginOk;
}
heif_error Dav1dPush(void* raw, const void* bytes, size_t size) {
    auto* dec = static_cast<Dav1dDecoder*>(raw);
    if (dec->data.sz) return PluginError(heif_error_Decoder_plugin_error);
    std::uint8_t* to = dav1d_data_create(&dec->data, size);
    if (!to) return PluginError(heif_error_Memory_allocation_error);
    std::memcpy(to, bytes, size);
    return kPluginOk;
}
heif_error Dav1dDecode(void* raw, heif_image** out) {
    auto* dec = static_cast<Dav1dDecoder*>(raw);
    Dav1dPicture frame{};
    for (bool drained = false;;) {
        int res = dav1d_send_data(dec->context, &dec->data);
        if (res < 0 && res != DAV1D_ERR(EAGAIN))
            return PluginError(heif_error_Decoder_plugin_error);
        res = dav1d_get_picture(dec->context, &frame);
        if (res == DAV1D_ERR(EAGAIN) && !drained) {
            drained = dec->data.sz == 0;
            continue;
        }
        if (res < 0) return PluginError(heif_error_Decoder_plugin_error);
        break;
    }
    struct Unref {
        Dav1dPicture* p;
        ~Unref() { dav1d_picture_unref(p); }
    } unref{&frame};
    heif_chroma chroma = heif_chroma_monochrome;
    switch (frame.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I420:
        chroma = heif_chroma_420;
        break;
    case DAV1D_PIXEL_LAYOUT_I422:
        chroma = heif_chroma_422;
        break;
    case DAV1D_PIXEL_LAYOUT_I444:
        chroma = heif_chroma_444;
        break;
    case DAV1D_PIXEL_LAYOUT_I400:
        break;
    default:
        return PluginError(heif_error_Decoder_plugin_error);
    }
    const bool mono = chroma == heif_chroma_monochrome;
    heif_image* img = nullptr;
    heif_error err =
        heif_image_create(frame.p.w, frame.p.h,
                          mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &img);
    if (err.code != heif_error_Ok) return err;
    SetNclx(img, frame.seq_hdr->pri, frame.seq_hdr->trc, frame.seq_hdr->mtrx,
            frame.seq_hdr->color_range != 0);
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const int bytes = (frame.p.bpc + 7) / 8;
    for (int c = 0; c < (mono ? 1 : 3); ++c) {
        const int sx = c && chroma != heif_chroma_444 ? 1 : 0;
        const int sy = c && chroma == heif_chroma_420 ? 1 : 0;
        const int w = (frame.p.w + sx) >> sx, h = (frame.p.h + sy) >> sy;
        err = heif_image_add_plane(img, channels[c], w, h, frame.p.bpc);
        if (err.code != heif_error_Ok) {
            heif_image_release(img);
            return err;
        }
        int to = 0;
        std::uint8_t* dst = heif_image_get_plane(img, channels[c], &to);
        const auto* src = static_cast<const std::uint8_t*>(frame.data[c]);
        const std::ptrdiff_t from = frame.stride[c ? 1 : 0];
        for (int y = 0; y < h; ++y)
            std::memcpy(dst + std::ptrdiff_t(y) * to, src + std::ptrdiff_t(y) * from,
                        std::size_t(w) * std::size_t(bytes));
    }
    *out = img;
    return kPluginOk;
}
const heif_decoder_plugin kDav1dOneFrame{
    3,          &Dav1dName, &PluginNothing, &PluginNothing,   &Dav1dSupports,   &Dav1dNew,
    &Dav1dFree, &Dav1dPush, &Dav1dDecode,   &PluginNotStrict, "dav1d-one-frame"};
#endif

#if defined(PIXMORA3_HAVE_DE265)
// HEVC through libde265 with a thread per core: libheif's own plugin starts one, though the
// encoders' usual wavefront rows let libde265 decode a picture on several.
struct De265Decoder {
    de265_decoder_context* ctx = nullptr;
};

const char* De265Name() {
    return "libde265, threads";
}
int De265Supports(heif_compression_format format) {
    return format == heif_compression_HEVC && g_ownHeifDecoders ? 110 : 0; // libheif's: 100
}
void De265Free(void* raw) {
    auto* dec = static_cast<De265Decoder*>(raw);
    if (!dec) return;
    if (dec->ctx) de265_free_decoder(dec->ctx);
    delete dec;
}
heif_error De265New(void** out) {
    auto* dec = new (std::nothrow) De265Decoder;
    if (!dec) return PluginError(heif_error_Memory_allocation_error);
    dec->ctx = de265_new_decoder();
    if (!dec->ctx) {
        delete dec;
        return PluginError(heif_error_Decoder_plugin_error);
    }
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    de265_start_worker_threads(dec->ctx, t_decodingTile ? 1 : int(cores));
    *out = dec;
    return kPluginOk;
}
// The coded image as libheif hands it over: NAL units, each after its size in four bytes.
heif_error De265Push(void* raw, const void* bytes, size_t size) {
    auto* dec = static_cast<De265Decoder*>(raw);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t at = 0; at < size;) {
        if (size - at < 4) return {heif_error_Decoder_plugin_error, heif_suberror_End_of_data, ""};
        const std::uint32_t n = Be(p + at, 4);
        at += 4;
        if (n > size - at) return {heif_error_Decoder_plugin_error, heif_suberror_End_of_data, ""};
        de265_push_NAL(dec->ctx, p + at, int(n), 0, nullptr);
        at += n;
    }
    return kPluginOk;
}
heif_error De265Image(const de265_image* pic, heif_image** out) {
    const de265_chroma chroma = de265_get_chroma_format(pic);
    const bool mono = chroma == de265_chroma_mono;
    heif_image* img = nullptr;
    heif_error err = heif_image_create(
        de265_get_image_width(pic, 0), de265_get_image_height(pic, 0),
        mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, heif_chroma(chroma), &img);
    if (err.code != heif_error_Ok) return err;
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const int bits = de265_get_bits_per_pixel(pic, 0);
    for (int c = 0; c < (mono ? 1 : 3); ++c) {
        const int w = de265_get_image_width(pic, c), h = de265_get_image_height(pic, c);
        if (de265_get_bits_per_pixel(pic, c) != bits || w <= 0 || h <= 0) {
            heif_image_release(img);
            return PluginError(heif_error_Decoder_plugin_error);
        }
        err = heif_image_add_plane(img, channels[c], w, h, bits);
        if (err.code != heif_error_Ok) {
            heif_image_release(img);
            return err;
        }
        int from = 0, to = 0;
        const std::uint8_t* src = de265_get_image_plane(pic, c, &from);
        std::uint8_t* dst = heif_image_get_plane(img, channels[c], &to);
        for (int y = 0; y < h; ++y)
            std::memcpy(dst + std::ptrdiff_t(y) * to, src + std::ptrdiff_t(y) * from,
                        std::size_t(w) * std::size_t((bits + 7) / 8));
    }
    SetNclx(img, de265_get_image_colour_primaries(pic),
            de265_get_image_transfer_characteristics(pic), de265_get_image_matrix_coefficients(pic),
            de265_get_image_full_range_flag(pic) != 0);
    *out = img;
    return kPluginOk;
}
heif_error De265Decode(void* raw, heif_image** out) {
    auto* dec = static_cast<De265Decoder*>(raw);
    de265_flush_data(dec->ctx);
    *out = nullptr;
    // The last picture the stream gives (a still image has one).
    for (int more = 1; more;) {
        more = 0;
        if (de265_decode(dec->ctx, &more) != DE265_OK) break;
        if (const de265_image* pic = de265_get_next_picture(dec->ctx)) {
            if (*out) heif_image_release(*out), *out = nullptr;
            const heif_error err = De265Image(pic, out);
            de265_release_next_picture(dec->ctx);
            if (err.code != heif_error_Ok) return err;
        }
    }
    return *out ? kPluginOk : PluginError(heif_error_Decoder_plugin_error);
}

const heif_decoder_plugin kDe265Threads{
    3,          &De265Name, &PluginNothing, &PluginNothing,   &De265Supports,    &De265New,
    &De265Free, &De265Push, &De265Decode,   &PluginNotStrict, "libde265-threads"};
#endif

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        heif_init(nullptr);
#if defined(PIXMORA3_HAVE_DAV1D)
        heif_register_decoder_plugin(&kDav1dOneFrame);
#endif
#if defined(PIXMORA3_HAVE_DE265)
        heif_register_decoder_plugin(&kDe265Threads);
#endif
    });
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

// ---- a grid's layout, from the meta box ----
//
// libheif 1.15 decodes a grid only whole: every tile pasted into one picture, which is then
// turned and converted, each step a copy of the whole picture. Its tiles are items of their own,
// but hidden ones, which it does not give out. So the grid's layout is read here from the meta
// box: the grid item's data (rows, columns, output size), its tiles in 'dimg' order and its
// transformations in property order; and the tiles' hidden flags are cleared in the copy of the
// meta box libheif reads, which makes them images it hands out and decodes one by one, with the
// same colour conversion it gives them inside the grid. Anything the tile path does not copy
// exactly (a crop, a tile that is itself derived, data in another file) keeps the whole decode.

struct HeifGrid {
    std::uint32_t rows = 0, columns = 0, width = 0, height = 0;
    std::vector<std::uint32_t> tiles;     // item numbers, row by row
    std::vector<std::size_t> hiddenFlags; // offsets in the meta box of flag bytes to clear
    int orientation = 1;                  // the grid's irot and imir, as an EXIF orientation
    int pixiBits = 0;                     // the grid's pixel depth where it declares one
};

// Where a stored pixel goes after a quarter turn anticlockwise or a mirror, and the composition
// of the grid's transformations as the EXIF orientation that does the same.
struct Probe {
    std::int64_t w, h, x[6], y[6];
};
void TurnAnticlockwise(Probe& p) {
    for (int i = 0; i < 6; ++i) {
        const std::int64_t x = p.x[i];
        p.x[i] = p.y[i];
        p.y[i] = p.w - 1 - x;
    }
    std::swap(p.w, p.h);
}
int OrientationOf(const Probe& p) {
    for (int o = 1; o <= 8; ++o) {
        bool same = true;
        for (int i = 0; i < 6 && same; ++i) {
            std::int64_t vx = 0, vy = 0;
            OrientPixel(o, 3, 2, i % 3, i / 3, &vx, &vy);
            same = vx == p.x[i] && vy == p.y[i];
        }
        if (same) return o;
    }
    return 0;
}

// The layout of the primary item when it is a grid the tile path can decode; false otherwise
// (not a grid, or something only the whole decode does: libheif then judges the file).
bool GridLayout(const std::uint8_t* m, std::size_t size, const ByteSource& file, HeifGrid& g) {
    Box meta;
    if (!FindMeta(m, size, meta)) return false;
    Box pitm{}, iinf{}, iref{}, iprp{}, iloc{}, idat{};
    Box b;
    for (std::size_t pos = meta.body + 4; NextBox(m, pos, meta.end, b); pos = b.end) {
        if (b.end - b.body < 4 && b.type != Fourcc("idat")) continue;
        if (b.type == Fourcc("pitm")) pitm = b;
        if (b.type == Fourcc("iinf")) iinf = b;
        if (b.type == Fourcc("iref")) iref = b;
        if (b.type == Fourcc("iprp")) iprp = b;
        if (b.type == Fourcc("iloc")) iloc = b;
        if (b.type == Fourcc("idat")) idat = b;
    }
    if (!pitm.end || !iinf.end || !iref.end || !iprp.end || !iloc.end) return false;
    // The primary item.
    const int pitmIdBytes = m[pitm.body] == 0 ? 2 : 4;
    if (pitm.end - pitm.body < std::size_t(4 + pitmIdBytes)) return false;
    const std::uint32_t primary = Be(m + pitm.body + 4, pitmIdBytes);

    // Item types and where each item's hidden flag sits.
    struct Item {
        std::uint32_t type = 0;
        std::size_t flags = 0; // offset of the flags' last byte
    };
    std::unordered_map<std::uint32_t, Item> items;
    const std::size_t infoStart = iinf.body + 4 + (m[iinf.body] == 0 ? 2 : 4);
    for (std::size_t pos = infoStart; NextBox(m, pos, iinf.end, b); pos = b.end) {
        if (b.type != Fourcc("infe") || b.end - b.body < 4) continue;
        const int version = m[b.body];
        if (version < 2) continue;
        const int idBytes = version == 2 ? 2 : 4;
        if (b.end - b.body < std::size_t(4 + idBytes + 2 + 4)) continue;
        const std::uint32_t id = Be(m + b.body + 4, idBytes);
        items[id] = Item{Be(m + b.body + 4 + idBytes + 2, 4), b.body + 3};
    }
    const auto it = items.find(primary);
    if (it == items.end() || it->second.type != Fourcc("grid")) return false;

    // Its tiles: the one 'dimg' reference from it.
    const int refIdBytes = m[iref.body] == 0 ? 2 : 4;
    int dimgs = 0;
    for (std::size_t pos = iref.body + 4; NextBox(m, pos, iref.end, b); pos = b.end) {
        if (b.type != Fourcc("dimg") || b.end - b.body < std::size_t(refIdBytes + 2)) continue;
        if (Be(m + b.body, refIdBytes) != primary) continue;
        if (++dimgs > 1) return false;
        const std::uint32_t count = Be(m + b.body + refIdBytes, 2);
        std::size_t p = b.body + std::size_t(refIdBytes) + 2;
        if ((b.end - p) / std::size_t(refIdBytes) < count) return false;
        for (std::uint32_t i = 0; i < count; ++i, p += std::size_t(refIdBytes)) {
            const std::uint32_t tile = Be(m + p, refIdBytes);
            const auto t = items.find(tile);
            if (t == items.end() ||
                (t->second.type != Fourcc("hvc1") && t->second.type != Fourcc("av01")))
                return false; // derived or unknown: libheif decides
            g.tiles.push_back(tile);
            if (m[t->second.flags] & 1) g.hiddenFlags.push_back(t->second.flags);
        }
    }

    // Its properties, in the order libheif applies them.
    std::vector<Box> ipco;
    std::vector<std::uint32_t> props;
    for (std::size_t pos = iprp.body; NextBox(m, pos, iprp.end, b); pos = b.end) {
        if (b.type == Fourcc("ipco")) {
            Box c;
            for (std::size_t cp = b.body; NextBox(m, cp, b.end, c); cp = c.end) ipco.push_back(c);
        } else if (b.type == Fourcc("ipma") && b.end - b.body >= 8) {
            const int idBytes = m[b.body] == 0 ? 2 : 4;
            const int indexBytes = (m[b.body + 3] & 1) ? 2 : 1;
            const std::uint32_t entries = Be(m + b.body + 4, 4);
            std::size_t p = b.body + 8;
            for (std::uint32_t e = 0; e < entries && b.end - p >= std::size_t(idBytes) + 1; ++e) {
                const std::uint32_t id = Be(m + p, idBytes);
                const std::size_t n = m[p + std::size_t(idBytes)];
                p += std::size_t(idBytes) + 1;
                if (b.end - p < n * std::size_t(indexBytes)) return false;
                for (std::size_t k = 0; k < n; ++k, p += std::size_t(indexBytes))
                    if (id == primary)
                        props.push_back(Be(m + p, indexBytes) &
                                        (indexBytes == 2 ? 0x7fffu : 0x7fu));
            }
        }
    }
    Probe probe{3, 2, {0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1}};
    for (std::uint32_t index : props) {
        if (index == 0) continue;
        if (index > ipco.size()) return false;
        const Box& p = ipco[index - 1];
        if (p.type == Fourcc("clap")) return false;
        if (p.type == Fourcc("pixi") && p.end - p.body >= 6 && m[p.body + 4] >= 1)
            g.pixiBits = m[p.body + 5];
        if ((p.type == Fourcc("irot") || p.type == Fourcc("imir")) && p.end == p.body) return false;
        if (p.type == Fourcc("irot"))
            for (int k = m[p.body] & 3; k > 0; --k) TurnAnticlockwise(probe);
        if (p.type == Fourcc("imir")) {
            // Axis 0 turns the picture upside down, 1 swaps left and right: the standard's
            // amended reading, as libheif and phones have it (its first wording said the
            // opposite).
            const bool topToBottom = (m[p.body] & 1) == 0;
            for (int i = 0; i < 6; ++i) {
                if (topToBottom)
                    probe.y[i] = probe.h - 1 - probe.y[i];
                else
                    probe.x[i] = probe.w - 1 - probe.x[i];
            }
        }
    }
    g.orientation = OrientationOf(probe);

    // The grid's data: rows, columns and the output size, in 'idat' or in the file.
    const int version = m[iloc.body];
    if (version > 2 || iloc.end - iloc.body < 8) return false;
    const int offBytes = m[iloc.body + 4] >> 4, lenBytes = m[iloc.body + 4] & 15;
    const int baseBytes = m[iloc.body + 5] >> 4;
    const int indexBytes = version >= 1 ? m[iloc.body + 5] & 15 : 0;
    for (int n : {offBytes, lenBytes, baseBytes, indexBytes})
        if (n != 0 && n != 4 && n != 8) return false;
    const int idBytes = version < 2 ? 2 : 4;
    std::size_t p = iloc.body + 6;
    const std::uint32_t count = Be(m + p, idBytes);
    p += std::size_t(idBytes);
    auto take = [&](int n, std::uint64_t& v) {
        if (iloc.end - p < std::size_t(n)) return false;
        v = n == 8 ? (std::uint64_t(Be(m + p, 4)) << 32) | Be(m + p + 4, 4) : n ? Be(m + p, n) : 0;
        p += std::size_t(n);
        return true;
    };
    std::uint8_t data[12];
    std::size_t dataBytes = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < count && !found; ++i) {
        std::uint64_t id = 0, method = 0, ref = 0, base = 0, extents = 0;
        if (!take(idBytes, id)) return false;
        if (version >= 1 && !take(2, method)) return false;
        if (!take(2, ref) || !take(baseBytes, base) || !take(2, extents)) return false;
        for (std::uint64_t e = 0; e < extents; ++e) {
            std::uint64_t index = 0, off = 0, len = 0;
            if (!take(indexBytes, index) || !take(offBytes, off) || !take(lenBytes, len))
                return false;
            if (id != primary) continue;
            found = true;
            method &= 15;
            if (extents != 1 || ref != 0 || (method != 0 && method != 1) || len < 8) return false;
            dataBytes = std::size_t(std::min<std::uint64_t>(len, sizeof data));
            const std::uint64_t at = base + off;
            if (method == 1) {
                if (!idat.end || at > idat.end - idat.body || idat.end - idat.body - at < dataBytes)
                    return false;
                std::memcpy(data, m + idat.body + at, dataBytes);
            } else if (at > std::uint64_t(file.size) ||
                       !file.Read(static_cast<long long>(at), data, dataBytes)) {
                return false;
            }
        }
    }
    if (!found) return false;
    const int field = (data[1] & 1) ? 4 : 2;
    if (dataBytes < std::size_t(4 + 2 * field)) return false;
    g.rows = data[2] + 1u;
    g.columns = data[3] + 1u;
    g.width = Be(data + 4, field);
    g.height = Be(data + 4 + field, field);
    return g.tiles.size() == std::size_t(g.rows) * g.columns && g.orientation != 0;
}

// ---- the file as libheif reads it ----
//
// libheif is given a heif_reader over the file (the descriptor or memory), never the whole file:
// it reads the boxes and, when decoding, each coded image's bytes. Only the 'meta' box is held:
// the item checks run on it before libheif sees anything, and libheif is served our copy of it,
// in which the tiles of a grid are no longer hidden (below).
constexpr std::size_t kMaxMetaBytes = std::size_t(64) << 20;

struct Input {
    const ByteSource* file;
    const std::uint8_t* meta; // our copy of the meta box, at metaAt in the file
    long long metaAt, metaEnd;
    long long pos = 0;
};

std::int64_t InputPosition(void* u) {
    return static_cast<Input*>(u)->pos;
}
int InputRead(void* out, size_t n, void* u) {
    auto* in = static_cast<Input*>(u);
    auto* o = static_cast<std::uint8_t*>(out);
    if (in->pos < 0 || static_cast<long long>(n) > in->file->size - in->pos) return 1;
    long long at = in->pos;
    const long long end = at + static_cast<long long>(n);
    while (at < end) {
        if (at >= in->metaAt && at < in->metaEnd) {
            const long long k = std::min(end, in->metaEnd) - at;
            std::memcpy(o, in->meta + (at - in->metaAt), std::size_t(k));
            o += k, at += k;
            continue;
        }
        const long long stop = at < in->metaAt ? std::min(end, in->metaAt) : end;
        if (!in->file->Read(at, o, std::size_t(stop - at))) return 1;
        o += stop - at, at = stop;
    }
    in->pos = end;
    return 0;
}
int InputSeek(std::int64_t pos, void* u) {
    auto* in = static_cast<Input*>(u);
    if (pos < 0 || pos > in->file->size) return 1;
    in->pos = pos;
    return 0;
}
heif_reader_grow_status InputWait(std::int64_t size, void* u) {
    return size > static_cast<Input*>(u)->file->size ? heif_reader_grow_status_size_beyond_eof
                                                     : heif_reader_grow_status_size_reached;
}
const heif_reader kInputReader{1, &InputPosition, &InputRead, &InputSeek, &InputWait};

// The top-level 'meta' box: where it starts and its bytes; false when there is none (libheif then
// judges the file) or it is larger than any real file's.
bool ReadMeta(const ByteSource& file, long long* at, std::vector<std::uint8_t>& meta) {
    std::uint8_t head[16];
    for (long long pos = 0; file.Read(pos, head, 8);) {
        std::uint64_t size = Be(head, 4);
        if (size == 1) {
            if (!file.Read(pos + 8, head + 8, 8)) return false;
            size = (std::uint64_t(Be(head + 8, 4)) << 32) | Be(head + 12, 4);
        } else if (size == 0) {
            size = std::uint64_t(file.size - pos);
        }
        if (size < 8 || size > std::uint64_t(file.size - pos)) return false;
        if (std::memcmp(head + 4, "meta", 4) == 0) {
            if (size > kMaxMetaBytes) return false;
            meta.resize(std::size_t(size));
            *at = pos;
            return file.Read(pos, meta.data(), meta.size());
        }
        pos += static_cast<long long>(size);
    }
    return false;
}

struct Released {
    std::vector<heif_image_handle*> handles;
    std::vector<heif_image*> images;
    heif_decoding_options* options = nullptr;
    ~Released() {
        for (heif_image* i : images)
            if (i) heif_image_release(i);
        for (heif_image_handle* h : handles)
            if (h) heif_image_handle_release(h);
        if (options) heif_decoding_options_free(options);
    }
};

// Copies w pixels of interleaved RGB to where `at` points, `step` bytes apart, as BGR.
void PutBgr(const std::uint8_t* rgb, int w, std::uint8_t* at, std::ptrdiff_t step) {
    for (int x = 0; x < w; ++x, rgb += 3, at += step) {
        at[0] = rgb[2];
        at[1] = rgb[1];
        at[2] = rgb[0];
    }
}

// The primary image decoded whole by libheif (its own grid, rotation, mirroring and cropping).
// 8-bit pictures are asked for as planes of red, green and blue: libheif converts into those in
// one step, the same values as its interleaved output, where interleaving is a second whole
// copy at its peak (for 12 MP: 82 instead of 118 MiB). Deeper pictures and premultiplied alpha
// keep the interleaved request, whose conversion to 8 bits and undoing of the alpha only it does.
// The rows go on through OrientedRows in strips, so the helper never holds our picture too.
bool DecodeWhole(heif_image_handle* handle, Released& r, dib& d) {
    // Both orders of the sides, since the rotation may swap them.
    const std::int64_t hw = heif_image_handle_get_width(handle);
    const std::int64_t hh = heif_image_handle_get_height(handle);
    if (hw <= 0 || hh <= 0 || hw > kMaxSide || hh > kMaxSide || hw * hh > kMaxPixels) return false;
    // libheif decodes before AllocDib: the helper's limits follow the declared size now. Four
    // bytes a pixel: its planes and its converted copy come before our picture.
    NotePictureSize(hw, hh, 32);

    const bool planar = heif_image_handle_get_luma_bits_per_pixel(handle) == 8 &&
                        heif_image_handle_get_chroma_bits_per_pixel(handle) == 8 &&
                        !(heif_image_handle_has_alpha_channel(handle) &&
                          heif_image_handle_is_premultiplied_alpha(handle));
    r.options = heif_decoding_options_alloc();
    if (!r.options) return false;
    r.options->ignore_transformations = 0;
    r.images.push_back(nullptr);
    if (heif_decode_image(handle, &r.images.back(), heif_colorspace_RGB,
                          planar ? heif_chroma_444 : heif_chroma_interleaved_RGB, r.options)
            .code != heif_error_Ok)
        return false;
    const heif_image* img = r.images.back();
    const heif_channel first = planar ? heif_channel_R : heif_channel_interleaved;
    const int w = heif_image_get_width(img, first);
    const int h = heif_image_get_height(img, first);
    if (w <= 0 || h <= 0) return false;
    // Interleaved: one plane, RGB. Planar: the three, each at 8 bits and the picture's size.
    const std::uint8_t* plane[3] = {};
    int stride[3] = {};
    for (int c = 0; c < (planar ? 3 : 1); ++c) {
        const heif_channel ch = planar ? heif_channel(heif_channel_R + c) : first;
        plane[c] = heif_image_get_plane_readonly(img, ch, &stride[c]);
        if (!plane[c] || heif_image_get_width(img, ch) != w ||
            heif_image_get_height(img, ch) != h ||
            (planar ? heif_image_get_bits_per_pixel_range(img, ch) != 8 || stride[c] < w
                    : stride[c] < 3 * w))
            return false;
    }
    if (!AllocDib(d, w, h, 24, nullptr, 0)) return false;
    constexpr int kBand = 64;
    OrientedRows out(d, 1, w, h, 3, kBand);
    for (int y0 = 0; y0 < h; y0 += kBand) {
        const int y1 = std::min(h, y0 + kBand);
        for (int y = y0; y < y1; ++y) {
            const auto [at, step] = out.RowStart(y);
            const std::size_t o[3] = {std::size_t(y) * std::size_t(stride[0]),
                                      std::size_t(y) * std::size_t(stride[1]),
                                      std::size_t(y) * std::size_t(stride[2])};
            if (!planar) {
                PutBgr(plane[0] + o[0], w, at, step);
                continue;
            }
            const std::uint8_t *red = plane[0] + o[0], *green = plane[1] + o[1],
                               *blue = plane[2] + o[2];
            std::uint8_t* p = at;
            for (int x = 0; x < w; ++x, p += step) {
                p[0] = blue[x];
                p[1] = green[x];
                p[2] = red[x];
            }
        }
        out.Done(y0, y1);
    }
    out.Finish();
    return true;
}

// A libheif context over the file through a reading of its own (libheif's reader keeps one
// position per context, and our bytes one buffer), on our copy of the meta box.
struct Reading {
    OwnBytes bytes;
    ByteSource source{};
    Input input{};
    heif_context* ctx = nullptr;
    Reading() = default;
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() {
        if (ctx) heif_context_free(ctx);
    }
};
using OpenReading = std::function<std::unique_ptr<Reading>()>;

std::unique_ptr<Reading> ReadContext(const PictureFile& file, const std::vector<std::uint8_t>& meta,
                                     long long metaAt) {
    auto r = std::unique_ptr<Reading>(new (std::nothrow) Reading);
    if (!r || !r->bytes.Open(file)) return nullptr;
    r->source = ByteSource{r->bytes.Fetch(), r->bytes.Context(), r->bytes.Size()};
    r->input = Input{&r->source, meta.data(), metaAt, metaAt + static_cast<long long>(meta.size())};
    r->ctx = heif_context_alloc();
    if (!r->ctx) return nullptr;
    // libheif checks each side of every image it decodes inside the file (tiles, the coded
    // image behind a small declared size) against this. 16384 keeps any of them within 2^28
    // pixels; a side of 65535 let a 700-byte file make it allocate a 49920 x 8192 image.
    heif_context_set_maximum_image_size_limit(r->ctx, 16384);
    if (heif_context_read_from_reader(r->ctx, &kInputReader, &r->input, nullptr).code !=
        heif_error_Ok)
        return nullptr;
    return r;
}

// One tile of the grid decoded by libheif from the given context.
heif_image* DecodeTile(heif_context* ctx, std::uint32_t id) {
    struct TileThread {
        TileThread() { t_decodingTile = true; }
        ~TileThread() { t_decodingTile = false; }
    } tile;
    heif_image_handle* t = nullptr;
    heif_image* img = nullptr;
    if (heif_context_get_image_handle(ctx, id, &t).code == heif_error_Ok &&
        heif_decode_image(t, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                .code != heif_error_Ok)
        img = nullptr;
    if (t) heif_image_handle_release(t);
    return img;
}

// The tiles in order, decoded ahead by worker threads, each with a context of its own: libheif
// decodes one tile on one core, so a phone picture of 48 tiles took 1.4 times libheif's whole
// decode, which spreads them. At most kAhead tiles wait decoded beside the picture. A tile
// nobody has taken, or one a worker failed (a thread or memory short), the caller decodes
// itself, so the workers only ever speed things up.
class TilesAhead {
public:
    static constexpr std::size_t kAhead = 4;

    TilesAhead(heif_context* own, const std::vector<std::uint32_t>& ids, const OpenReading& open)
        : own_(own), ids_(ids), slots_(kAhead) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t n = std::min<std::size_t>({cores, 4, ids.size() - 1});
        workers_.reserve(n); // their addresses go to the threads
        for (std::size_t i = 0; i < n; ++i) {
            std::unique_ptr<Reading> r = open();
            if (!r) break;
            workers_.push_back(Worker{this, std::move(r), {}});
            if (::pthread_create(&workers_.back().thread, nullptr, &Run, &workers_.back()) != 0) {
                workers_.pop_back();
                break;
            }
        }
    }
    ~TilesAhead() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (Worker& w : workers_) ::pthread_join(w.thread, nullptr);
        for (Slot& s : slots_)
            if (s.img) heif_image_release(s.img);
        if (current_) heif_image_release(current_);
    }
    TilesAhead(const TilesAhead&) = delete;
    TilesAhead& operator=(const TilesAhead&) = delete;

    // The next tile, kept until the next call; nullptr where it cannot be decoded.
    const heif_image* Next() {
        if (current_) heif_image_release(current_), current_ = nullptr;
        std::unique_lock<std::mutex> lock(m_);
        const std::size_t i = taken_;
        if (i >= ids_.size()) return nullptr;
        Slot& s = slots_[i % kAhead];
        if (claimed_ == i) {
            ++claimed_; // nobody has it: decoded here
        } else {
            cv_.wait(lock, [&] { return s.done; });
            current_ = s.img;
            s = Slot{};
        }
        ++taken_;
        lock.unlock();
        cv_.notify_all();
        if (!current_) current_ = DecodeTile(own_, ids_[i]);
        return current_;
    }

private:
    struct Slot {
        heif_image* img = nullptr;
        bool done = false;
    };
    // Plain threads: in the sanitizer build the helper's sandbox fails the check of std::thread's
    // polymorphic state, which ended the helper.
    struct Worker {
        TilesAhead* self;
        std::unique_ptr<Reading> reading;
        pthread_t thread;
    };
    static void* Run(void* w) {
        auto* worker = static_cast<Worker*>(w);
        worker->self->Work(*worker->reading);
        return nullptr;
    }
    void Work(Reading& r) {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] {
                return stop_ || claimed_ >= ids_.size() || claimed_ < taken_ + kAhead;
            });
            if (stop_ || claimed_ >= ids_.size()) return;
            const std::size_t i = claimed_++;
            lock.unlock();
            heif_image* img = DecodeTile(r.ctx, ids_[i]);
            lock.lock();
            slots_[i % kAhead] = Slot{img, true};
            lock.unlock();
            cv_.notify_all();
        }
    }

    heif_context* own_;
    const std::vector<std::uint32_t>& ids_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Slot> slots_; // tile i in slot i % kAhead, from its claim until taken
    std::size_t claimed_ = 0; // tiles below are being decoded or done
    std::size_t taken_ = 0;   // tiles below have been handed out
    bool stop_ = false;
    heif_image* current_ = nullptr; // the tile handed out last
    std::vector<Worker> workers_;
};

// A grid decoded one row of tiles at a time: each tile by libheif on its own (its colour
// conversion and transformations exactly as libheif does them inside its grid), copied into
// place and turned as the grid's transformations ask; the helper hands finished rows on.
bool DecodeTiles(heif_context* ctx, const HeifGrid& grid, const OpenReading& open, dib& d) {
    const std::int64_t W = grid.width, H = grid.height;
    if (W <= 0 || H <= 0 || W > kMaxSide || H > kMaxSide || W * H > kMaxPixels) return false;
    // Every tile decodes to the same size, and together they cover the picture, no tile wholly
    // outside it: the grid's numbers are the file's word only.
    int tw = 0, th = 0, bits = 0;
    for (std::uint32_t id : grid.tiles) {
        heif_image_handle* t = nullptr;
        if (heif_context_get_image_handle(ctx, id, &t).code != heif_error_Ok) return false;
        const int w = heif_image_handle_get_width(t), h = heif_image_handle_get_height(t);
        const int b = heif_image_handle_get_luma_bits_per_pixel(t);
        heif_image_handle_release(t);
        if (!tw) tw = w, th = h, bits = b;
        if (w != tw || h != th || b != bits || w <= 0 || h <= 0) return false;
    }
    if (grid.pixiBits && grid.pixiBits != bits) return false;
    const std::int64_t cols = grid.columns, rows = grid.rows;
    if (cols * tw < W || rows * th < H || (cols - 1) * tw >= W || (rows - 1) * th >= H)
        return false;
    const int o = grid.orientation;
    if (!AllocDib(d, o >= 5 ? H : W, o >= 5 ? W : H, 24, nullptr, 0)) return false;

    // Tiles side by side in a row of tiles are, once decoded, a rectangle of the picture whatever
    // the turn: a few of them (about kBlockBytes) are turned into a buffer of their own and
    // handed on from there as a block, so the helper holds that much, not a row of tiles nor the
    // picture, and waits for the program's copy once per block, not per tile. Per picture row the
    // blocks come side by side, growing its run of columns to one side. Where nobody takes
    // blocks, the tiles go straight into d.
    constexpr std::int64_t kBlockBytes = std::int64_t(2) << 20;
    const std::int64_t group =
        std::clamp<std::int64_t>(kBlockBytes / (std::int64_t(tw) * th * 3), 1, cols);
    auto at = [&](std::int64_t sx, std::int64_t sy) {
        std::int64_t vx = 0, vy = 0;
        OrientPixel(o, W, H, sx, sy, &vx, &vy);
        return std::make_pair(vx, vy);
    };
    bool blocks = BlocksWanted();
    std::vector<std::uint8_t> block;
    TilesAhead decoded(ctx, grid.tiles, open);
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::int64_t y0 = row * th, m = std::min<std::int64_t>(th, H - y0);
        for (std::int64_t c0 = 0; c0 < cols; c0 += group) {
            // The group's part of the picture: stored pixels [gx0, gx1) x [y0, y0 + m).
            const std::int64_t c1 = std::min(cols, c0 + group);
            const std::int64_t gx0 = c0 * tw, gx1 = std::min(W, c1 * tw);
            const auto [ax, ay] = at(gx0, y0);
            const auto [bx, by] = at(gx1 - 1, y0 + m - 1);
            const std::int64_t left = std::min(ax, bx), top = std::min(ay, by);
            const std::int64_t width = std::max(ax, bx) - left + 1;
            const std::int64_t height = std::max(ay, by) - top + 1;
            if (blocks) block.resize(std::size_t(width * height * 3));
            for (std::int64_t c = c0; c < c1; ++c) {
                // Tiles come in the grid's order, row by row, as this loop takes them.
                const heif_image* img = decoded.Next();
                if (!img) return false;
                int stride = 0;
                const std::uint8_t* plane =
                    heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
                if (!plane || stride < 3 * tw ||
                    heif_image_get_width(img, heif_channel_interleaved) != tw ||
                    heif_image_get_height(img, heif_channel_interleaved) != th)
                    return false;
                const std::int64_t x0 = c * tw;
                const int n = int(std::min<std::int64_t>(tw, W - x0));
                for (std::int64_t sy = y0; sy < y0 + m; ++sy) {
                    const auto [vx, vy] = at(x0, sy);
                    const auto [wx, wy] = at(x0 + (n > 1 ? 1 : 0), sy);
                    const std::uint8_t* src = plane + std::size_t(sy - y0) * std::size_t(stride);
                    if (blocks) {
                        const std::ptrdiff_t first = (vy - top) * width + (vx - left);
                        PutBgr(src, n, block.data() + first * 3,
                               ((wy - vy) * width + (wx - vx)) * 3);
                    } else {
                        std::uint8_t* p = DIBRow(d, std::int32_t(vy)) + vx * 3;
                        PutBgr(src, n, p, DIBRow(d, std::int32_t(wy)) + wx * 3 - p);
                    }
                }
            }
            if (!blocks) continue;
            const std::size_t line = std::size_t(width) * 3;
            if (NoteBlockDone(d, std::int32_t(top), std::int32_t(height), std::int32_t(left),
                              std::int32_t(width), block.data(), line))
                continue;
            // Not taken: this one and all after it into d.
            for (std::int64_t i = 0; i < height; ++i)
                std::memcpy(DIBRow(d, std::int32_t(top + i)) + left * 3,
                            block.data() + std::size_t(i) * line, line);
            blocks = false;
        }
    }
    return true;
}

bool DecodeHeif(const PictureFile& picture, dib& d) {
    d = dib{};
    InitOnce();
    OwnBytes bytes;
    if (!bytes.Open(picture)) return false;
    const ByteSource file{bytes.Fetch(), bytes.Context(), bytes.Size()};
    std::vector<std::uint8_t> meta;
    long long metaAt = 0;
    if (!ReadMeta(file, &metaAt, meta)) return false;
    if (HeifDerivationDepth(meta.data(), meta.size()) < 0) return false;
    if (HeifItemCount(meta.data(), meta.size()) > kMaxHeifItems) return false;
    HeifGrid grid;
    const bool tiles = GridLayout(meta.data(), meta.size(), file, grid);
    if (tiles)
        for (std::size_t at : grid.hiddenFlags) meta[at] &= std::uint8_t(~1u);

    const OpenReading open = [&] { return ReadContext(picture, meta, metaAt); };
    const std::unique_ptr<Reading> main = open();
    if (!main) return false;
    Released r;
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(main->ctx, &primary).code != heif_error_Ok)
        return false;
    r.handles.push_back(primary);
    // Premultiplied alpha is undone by libheif on the whole picture only.
    const bool whole = !tiles || (heif_image_handle_has_alpha_channel(primary) &&
                                  heif_image_handle_is_premultiplied_alpha(primary));
    bool ok = whole ? DecodeWhole(primary, r, d) : DecodeTiles(main->ctx, grid, open, d);
    if (!ok) FreeDIB(d), d = dib{};
    return ok;
}

bool ReadHeif(const std::uint8_t* data, std::size_t size, dib& d) {
    return DecodeHeif(PictureFile{data, size, -1, 0}, d);
}

bool ReadHeifFile(int fd, long long size, dib& d) {
    return DecodeHeif(PictureFile{nullptr, 0, fd, size}, d);
}

const FormatReader kHeicReader{70,        "HEIC-Bilder", "*.heic;*.heif", &SniffHeic,
                               &ReadHeif, 1300,          &HaveHevc,       &ReadHeifFile};
const FormatReader kAvifReader{71,        "AVIF-Bilder", "*.avif", &SniffAvif,
                               &ReadHeif, 1000,          &HaveAv1, &ReadHeifFile};
const RegisterReader kRegisterHeic(kHeicReader);
const RegisterReader kRegisterAvif(kAvifReader);

} // namespace
} // namespace pixmora

#endif
