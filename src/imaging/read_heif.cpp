// HEIC and AVIF reader (libheif): the primary image with its rotation and mirroring applied, as a
// 24-bit dib. Each of the two is offered only when the installed libheif has a decoder for it
// (HEVC for HEIC, AV1 for AVIF); without one it stays out of the filter and of OpenDib.
#include <algorithm>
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

} // namespace pixmora

#if defined(PIXMORA3_HAVE_HEIF)

#include <algorithm>
#include <cstring>
#include <mutex>

#include <libheif/heif.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"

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
    if (pixmora::HeifDerivationDepth(data, size) < 0) return false;
    if (pixmora::HeifItemCount(data, size) > pixmora::kMaxHeifItems) return false;
    if (heif_context_read_from_memory_without_copy(ctx, data, size, nullptr).code != heif_error_Ok)
        return false;
    if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) return false;
    // Both orders of the sides, since the rotation may swap them.
    const std::int64_t hw = heif_image_handle_get_width(handle);
    const std::int64_t hh = heif_image_handle_get_height(handle);
    if (hw <= 0 || hh <= 0 || hw > kMaxSide || hh > kMaxSide || hw * hh > kMaxPixels) return false;
    // libheif decodes before AllocDib: the helper's limits follow the declared size now. Four
    // bytes a pixel: its planes and its interleaved copy come before our picture.
    pixmora::NotePictureSize(hw, hh, 32);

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

const pixmora::FormatReader kHeicReader{70,        "HEIC-Bilder", "*.heic;*.heif", &SniffHeic,
                                        &ReadHeif, 1300,          &HaveHevc};
const pixmora::FormatReader kAvifReader{71,        "AVIF-Bilder", "*.avif", &SniffAvif,
                                        &ReadHeif, 1000,          &HaveAv1};
const pixmora::RegisterReader kRegisterHeic(kHeicReader);
const pixmora::RegisterReader kRegisterAvif(kAvifReader);

} // namespace

#endif
