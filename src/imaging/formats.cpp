#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/pixmora3.h"
#include "imaging/png_chunks.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pixmora {
namespace {
std::vector<const FormatReader*>& Table() {
    static std::vector<const FormatReader*> table;
    return table;
}
} // namespace

RegisterReader::RegisterReader(const FormatReader& r) {
    auto& t = Table();
    t.push_back(&r);
    std::stable_sort(t.begin(), t.end(), [](const FormatReader* a, const FormatReader* b) {
        return a->order < b->order;
    });
}

const FormatReader* const* Readers(std::size_t* count) {
    // Availability is asked once, after static registration is over (a decoder library may need
    // its own initialisation first).
    static const std::vector<const FormatReader*> available = [] {
        std::vector<const FormatReader*> v;
        for (const FormatReader* r : Table())
            if (!r->available || r->available()) v.push_back(r);
        return v;
    }();
    *count = available.size();
    return available.data();
}

bool AllocDib(dib& d, std::int64_t width, std::int64_t height, int bpp, const BITMAPINFO* colors,
              int ncolors) {
    d = dib{};
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        width * height > kMaxPixels)
        return false;
    NotePictureSize(width, height, bpp);
    newdib(d, std::int32_t(width), std::int32_t(height), bpp, colors, ncolors);
    return d.poi != nullptr;
}

RGBQUAD* ColorTable(const dib& d) {
    if (!d.pmi) return nullptr;
    return reinterpret_cast<RGBQUAD*>(reinterpret_cast<std::uint8_t*>(d.pmi) +
                                      d.pmi->bmiHeader.biSize);
}

void SetColorTable(dib& d, const RGBQUAD* colors, int n) {
    RGBQUAD* t = ColorTable(d);
    const int bpp = DIBBitCount(d);
    if (!t || bpp > 8) return;
    const int entries = 1 << bpp;
    if (n > entries) n = entries;
    for (int i = 0; i < n; ++i) {
        t[i] = colors[i];
        d.pal.rgb0[i] = {colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0};
    }
}

namespace {
// Bounds-checked reads of a TIFF-structured block in its byte order.
struct TiffBytes {
    const ByteSource& src;
    std::uint64_t n;
    bool big; // "MM"

    bool Has(std::uint64_t off, std::uint64_t len) const { return off <= n && len <= n - off; }
    std::uint64_t Get(std::uint64_t off, int len) const {
        std::uint8_t b[8] = {};
        if (!src.Read(static_cast<long long>(off), b, std::size_t(len))) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < len; ++i) v = (v << 8) | b[big ? i : len - 1 - i];
        return v;
    }
};

int Orientation(const ByteSource& src);
} // namespace

int ExifOrientation(const std::uint8_t* data, std::size_t size) {
    if (!data) return 1;
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) data += 6, size -= 6;
    PngMemoryBytes bytes{data, size};
    return Orientation({&PngMemoryBytes::Fetch, &bytes, static_cast<long long>(size)});
}

int TiffOrientation(const ByteSource& file) {
    return Orientation(file);
}

namespace {
int Orientation(const ByteSource& src) {
    constexpr std::uint16_t kOrientationTag = 0x0112;
    std::uint8_t order[2] = {};
    if (src.size < 8 || !src.Read(0, order, 2)) return 1;
    TiffBytes t{src, std::uint64_t(src.size), false};
    if (order[0] == 'M' && order[1] == 'M')
        t.big = true;
    else if (order[0] != 'I' || order[1] != 'I')
        return 1;
    const std::uint64_t magic = t.Get(2, 2);
    if (magic != 42 && magic != 43) return 1;
    const bool bigTiff = magic == 43;
    // Classic: 2-byte count, 12-byte entries with a 4-byte count and value. BigTIFF: 8-byte
    // count, 20-byte entries with an 8-byte count and value.
    const int countBytes = bigTiff ? 8 : 2, entryBytes = bigTiff ? 20 : 12,
              fieldBytes = bigTiff ? 8 : 4;
    std::uint64_t ifd = 0;
    if (bigTiff) {
        if (!t.Has(8, 8) || t.Get(4, 2) != 8) return 1;
        ifd = t.Get(8, 8);
    } else {
        ifd = t.Get(4, 4);
    }
    if (!t.Has(ifd, std::uint64_t(countBytes))) return 1;
    const std::uint64_t entries = t.Get(ifd, countBytes);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t e = ifd + std::uint64_t(countBytes) + i * std::uint64_t(entryBytes);
        if (!t.Has(e, std::uint64_t(entryBytes))) return 1;
        if (t.Get(e, 2) != kOrientationTag) continue;
        const std::uint64_t type = t.Get(e + 2, 2);
        const std::uint64_t count = t.Get(e + 4, fieldBytes);
        int len = 0;
        bool sign = false;
        switch (type) {
        case 1:
            len = 1;
            break; // BYTE
        case 6:
            len = 1, sign = true;
            break; // SBYTE
        case 3:
            len = 2;
            break; // SHORT
        case 8:
            len = 2, sign = true;
            break; // SSHORT
        case 4:
            len = 4;
            break; // LONG
        case 9:
            len = 4, sign = true;
            break; // SLONG
        case 16:
            len = 8;
            break; // LONG8
        case 17:
            len = 8, sign = true;
            break; // SLONG8
        default:
            return 1; // not an integer
        }
        if (count == 0) return 1;
        // The first value sits in the entry when all of them fit there, else at the offset
        // the entry holds.
        std::uint64_t at = e + 4 + std::uint64_t(fieldBytes);
        if (count > std::uint64_t(fieldBytes / len)) {
            at = t.Get(at, fieldBytes);
            if (!t.Has(at, std::uint64_t(len))) return 1;
        }
        const std::uint64_t raw = t.Get(at, len);
        if (sign && ((raw >> (len * 8 - 1)) & 1) != 0) return 1; // negative
        return raw >= 1 && raw <= 8 ? int(raw) : 1;
    }
    return 1;
}
} // namespace

void OrientPixel(int orientation, std::int64_t w, std::int64_t h, std::int64_t sx, std::int64_t sy,
                 std::int64_t* vx, std::int64_t* vy) {
    switch (orientation) {
    case 2:
        *vx = w - 1 - sx, *vy = sy;
        break;
    case 3:
        *vx = w - 1 - sx, *vy = h - 1 - sy;
        break;
    case 4:
        *vx = sx, *vy = h - 1 - sy;
        break;
    case 5:
        *vx = sy, *vy = sx;
        break;
    case 6:
        *vx = h - 1 - sy, *vy = sx;
        break;
    case 7:
        *vx = h - 1 - sy, *vy = w - 1 - sx;
        break;
    case 8:
        *vx = sy, *vy = w - 1 - sx;
        break;
    default:
        *vx = sx, *vy = sy;
        break;
    }
}

} // namespace pixmora

namespace pixmora {

// Invariant: in strip mode (strip_ not empty) stored rows [base_, base_ + k_) are gathered in the
// strip, laid out as the picture shows them: for 1..4 one line of w_ pixels per stored row (lines
// in picture order: bottom stored rows first for 3 and 4), for 5..8 one line of k_ pixels per
// picture row, a stored row being one column (columns in picture order). Stored rows below base_
// have been handed on or written into d.
OrientedRows::OrientedRows(const dib& d, int orientation, std::int64_t w, std::int64_t h,
                           int bytesPerPixel, std::int64_t unit)
    : d_(d), orient_(orientation >= 1 && orientation <= 8 ? orientation : 1), bpp_(bytesPerPixel),
      w_(w), h_(h), step_(w > 1 ? Address(1, 0) - Address(0, 0) : bytesPerPixel) {
    if (!BlocksWanted() || unit < 1 || w < 1 || h < 1) return;
    const std::int64_t unitBytes = unit * w * bpp_;
    if (unitBytes > std::int64_t(4 * kStripBytes)) return; // a strip of that would be no band
    k_ = std::min(h, unit * std::max<std::int64_t>(1, std::int64_t(kStripBytes) / unitBytes));
    try {
        strip_.resize(std::size_t(k_ * w * bpp_));
    } catch (const std::bad_alloc&) {
        strip_.clear(); // straight into d: slower to hand over, but the same picture
        return;
    }
    const std::ptrdiff_t pixel = bpp_, line = std::ptrdiff_t(k_ * bpp_);
    switch (orient_) {
    case 2:
    case 3:
        step_ = -pixel;
        break;
    case 5:
    case 6:
        step_ = line;
        break;
    case 7:
    case 8:
        step_ = -line;
        break;
    default:
        step_ = pixel;
        break;
    }
}

OrientedRows::~OrientedRows() = default;

std::ptrdiff_t OrientedRows::Address(std::int64_t sx, std::int64_t sy) const {
    std::int64_t vx = 0, vy = 0;
    OrientPixel(orient_, w_, h_, sx, sy, &vx, &vy);
    return std::ptrdiff_t(DIBHeight(d_) - 1 - vy) * d_.bytew + std::ptrdiff_t(vx) * bpp_;
}

std::int64_t OrientedRows::Room(std::int64_t sy) const {
    return strip_.empty() ? h_ - sy : std::min(base_ + k_, h_) - sy;
}

void OrientedRows::GiveUpStrip() {
    strip_.clear();
    step_ = w_ > 1 ? Address(1, 0) - Address(0, 0) : bpp_;
}

OrientedRows::Place OrientedRows::RowStart(std::int64_t sy) {
    if (!strip_.empty() && (sy < base_ || sy >= base_ + k_)) {
        // Written outside the strip: from here on straight into d.
        StripIntoDib(Gathered(std::min(k_, h_ - base_)));
        GiveUpStrip();
    }
    if (strip_.empty()) return {static_cast<std::uint8_t*>(d_.poi) + Address(0, sy), step_};
    const std::int64_t j = sy - base_, last = w_ - 1;
    std::int64_t at = 0; // in pixels from the strip's start
    switch (orient_) {
    case 1:
        at = j * w_;
        break;
    case 2:
        at = j * w_ + last;
        break;
    case 3:
        at = (k_ - 1 - j) * w_ + last;
        break;
    case 4:
        at = (k_ - 1 - j) * w_;
        break;
    case 5:
        at = j;
        break;
    case 6:
        at = k_ - 1 - j;
        break;
    case 7:
        at = last * k_ + k_ - 1 - j;
        break;
    default:
        at = last * k_ + j;
        break;
    }
    return {strip_.data() + std::size_t(at * bpp_), step_};
}

void OrientedRows::PutRow(std::int64_t sy, const std::uint8_t* pixels) {
    auto [p, step] = RowStart(sy);
    if (bpp_ == 1) {
        for (std::int64_t x = 0; x < w_; ++x, p += step) *p = pixels[x];
    } else if (bpp_ == 3) {
        for (std::int64_t x = 0; x < w_; ++x, p += step, pixels += 3) {
            p[0] = pixels[0];
            p[1] = pixels[1];
            p[2] = pixels[2];
        }
    } else {
        for (std::int64_t x = 0; x < w_; ++x, p += step, pixels += bpp_)
            std::memcpy(p, pixels, std::size_t(bpp_));
    }
}

void OrientedRows::Done(std::int64_t sy0, std::int64_t sy1) {
    if (sy1 <= sy0) return;
    if (strip_.empty()) {
        // Straight into d: upright rows are final rows of the picture (upside down for 3 and 4);
        // quarter turns come with the whole picture.
        if (orient_ < 5) {
            const bool flipped = orient_ == 3 || orient_ == 4;
            NoteRowsDone(d_, std::int32_t(flipped ? h_ - sy1 : sy0), std::int32_t(sy1 - sy0));
        }
        return;
    }
    if (sy1 < std::min(base_ + k_, h_)) return;
    const Block b = Gathered(std::min(k_, sy1 - base_));
    if (!NoteBlockDone(d_, b.row, b.rows, b.col, b.cols, strip_.data() + b.offset, b.stride)) {
        StripIntoDib(b);
        GiveUpStrip();
    }
    base_ += std::min(k_, sy1 - base_);
}

void OrientedRows::Finish() {
    // Rows never said to be done (a decoder that stopped early) go into d, where the answer
    // finds them.
    if (!strip_.empty() && base_ < h_) StripIntoDib(Gathered(std::min(k_, h_ - base_)));
    strip_.clear();
}

// Where the strip's first n stored rows (from base_) show in the picture.
OrientedRows::Block OrientedRows::Gathered(std::int64_t n) const {
    Block b{};
    const bool upright = orient_ < 5;
    // Lines in picture order: the gathered rows are the last n lines (columns) where the stored
    // rows run against the picture's order.
    const bool reversed = orient_ == 3 || orient_ == 4 || orient_ == 6 || orient_ == 7;
    const std::int64_t first = reversed ? h_ - base_ - n : base_;
    const std::int64_t skip = reversed ? k_ - n : 0;
    if (upright) {
        b = {std::int32_t(first),           std::int32_t(n),       0, std::int32_t(w_),
             std::size_t(skip * w_ * bpp_), std::size_t(w_ * bpp_)};
    } else {
        b = {0,
             std::int32_t(w_),
             std::int32_t(first),
             std::int32_t(n),
             std::size_t(skip * bpp_),
             std::size_t(k_ * bpp_)};
    }
    return b;
}

void OrientedRows::StripIntoDib(const Block& b) {
    if (!d_.poi || b.rows <= 0 || b.cols <= 0) return;
    for (std::int32_t i = 0; i < b.rows; ++i)
        std::memcpy(DIBRow(d_, b.row + i) + std::size_t(b.col) * bpp_,
                    strip_.data() + b.offset + std::size_t(i) * b.stride,
                    std::size_t(b.cols) * bpp_);
}

} // namespace pixmora
