// BMP reader: our own strict one. Core (OS/2 1.x) headers, OS/2 2.x headers and Windows headers
// up to version 5; 1, 2, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, RLE4, RLE8 and bit
// fields; rows stored bottom-up or top-down.
//
// Every size, offset, colour count and RLE code is checked against the file length before it is
// used. A file whose pixel data is short, or whose RLE data ends before the picture is complete,
// is refused: no pixel of the result is ever left to chance. Pixels that an RLE delta or an early
// end-of-bitmap code skips on purpose get colour index 0 (the block is zero-filled).
//
// Result depths: palette pictures keep their palette (1, 4 and 8 bits; 2 bits become 4), 24 bits
// stay 24, 16 and 32 bits (any bit fields) become 24 bits.
//
// The file is read piece by piece (the headers, then the rows a band at a time, or RLE codes
// through a small buffer), never whole, and each finished band of rows is handed on at once:
// from the bottom of the picture up, in a bottom-up file.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/png_chunks.h"
#include "platform/bitfields.h"
#include "platform/maskbits.h"

namespace {

constexpr std::uint32_t kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5,
                        kAlphaBitfields = 6;

std::uint16_t U16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// A header and a full colour table laid out as BITMAPINFO, for newdib's colour source.
struct ColorTable {
    BITMAPINFOHEADER hdr{};
    RGBQUAD colors[256]{};
    const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(this); }
};

struct BmpHeader {
    std::int64_t width = 0, height = 0;
    bool topDown = false;
    int bpp = 0;
    std::uint32_t compression = 0;
    std::uint32_t masks[3] = {0, 0, 0}; // red, green, blue
    std::size_t paletteOffset = 0;
    int paletteEntrySize = 4;
    std::size_t paletteCount = 0; // entries read (at most 2^bpp)
    std::size_t pixelOffset = 0;
    std::size_t pixelEnd = 0; // end of the pixel data within the file
};

// The channels of a bit-field pixel; a mask with holes is refused (no writer makes one).
bool MakeChannel(std::uint32_t mask, platform::BitField& ch) {
    if (mask != 0) {
        const std::uint32_t v = mask >> std::countr_zero(mask);
        if ((v & (v + 1)) != 0) return false;
    }
    ch = platform::BitField(mask);
    return true;
}

// Every header, the bit-field masks and the largest colour table lie in the first bytes.
constexpr std::size_t kHeadBytes = 14 + 124 + 16 + 256 * 4;

// data: the first `size` bytes of the file (at least kHeadBytes of them where the file has
// them), fileSize: the whole file's length.
bool ParseHeader(const std::uint8_t* data, std::size_t size, std::size_t fileSize, BmpHeader& h) {
    if (size < 14 + 12 || data[0] != 'B' || data[1] != 'M') return false;
    const std::uint32_t offBits = U32(data + 10);
    const std::uint32_t hsize = U32(data + 14);
    // Known header sizes: core 12, OS/2 2.x 16..64, Windows 40, 52, 56, 108, 124.
    if (hsize != 12 && hsize != 16 && hsize != 40 && hsize != 52 && hsize != 56 && hsize != 64 &&
        hsize != 108 && hsize != 124)
        return false;
    if (14 + std::size_t(hsize) > size) return false;
    const std::uint8_t* ih = data + 14;
    int planes = 0;
    std::uint32_t clrUsed = 0, sizeImage = 0;
    if (hsize == 12) {
        h.width = U16(ih + 4);
        h.height = U16(ih + 6);
        planes = U16(ih + 8);
        h.bpp = U16(ih + 10);
        h.paletteEntrySize = 3;
    } else {
        h.width = std::int32_t(U32(ih + 4));
        const std::int32_t height = std::int32_t(U32(ih + 8));
        planes = U16(ih + 12);
        h.bpp = U16(ih + 14);
        if (hsize >= 20) h.compression = U32(ih + 16);
        if (hsize >= 24) sizeImage = U32(ih + 20);
        if (hsize >= 36) clrUsed = U32(ih + 32);
        h.topDown = height < 0;
        h.height = height < 0 ? -std::int64_t(height) : height;
        // OS/2 2.x numbers its compressions differently: 3 is Huffman 1D and 4 is RLE24.
        if (hsize == 64 && (h.compression == 3 || h.compression == 4)) return false;
    }
    if (planes != 1 || h.width <= 0 || h.height <= 0) return false;
    if (h.width > kMaxSide || h.height > kMaxSide || h.width * h.height > kMaxPixels) return false;

    switch (h.compression) {
    case BI_RGB:
        if (h.bpp != 1 && h.bpp != 2 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 &&
            h.bpp != 32)
            return false;
        break;
    case kRle8:
        if (h.bpp != 8 || h.topDown) return false; // RLE rows are always bottom-up
        break;
    case kRle4:
        if (h.bpp != 4 || h.topDown) return false;
        break;
    case kBitfields:
    case kAlphaBitfields:
        if (h.bpp != 16 && h.bpp != 32) return false;
        break;
    case kJpeg:
    case kPng: // embedded pictures are meant for printers; not read here
    default:
        return false;
    }

    std::size_t pos = 14 + std::size_t(hsize);
    if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
        const std::uint8_t* m;
        if (hsize >= 52) {
            m = ih + 40; // masks inside the header
        } else if (hsize == 40) {
            const std::size_t n = h.compression == kAlphaBitfields ? 16 : 12;
            if (pos + n > size) return false;
            m = data + pos;
            pos += n;
        } else {
            return false;
        }
        for (int i = 0; i < 3; ++i) h.masks[i] = U32(m + 4 * i);
        if (h.bpp == 16 && (h.masks[0] | h.masks[1] | h.masks[2]) > 0xffff) return false;
    } else if (h.bpp == 16) {
        h.masks[0] = 0x7c00, h.masks[1] = 0x03e0, h.masks[2] = 0x001f;
    } else if (h.bpp == 32) {
        h.masks[0] = 0xff0000, h.masks[1] = 0x00ff00, h.masks[2] = 0x0000ff;
    }

    // The pixel data starts at offBits, which must lie behind the headers and inside the file.
    if (offBits < pos || offBits >= fileSize) return false;
    h.pixelOffset = offBits;
    h.pixelEnd = fileSize;
    if (h.compression == kRle4 || h.compression == kRle8) {
        if (sizeImage != 0 && sizeImage < fileSize - offBits) h.pixelEnd = offBits + sizeImage;
    }

    h.paletteOffset = pos;
    if (h.bpp <= 8) {
        const std::size_t full = std::size_t(1) << h.bpp;
        const std::size_t room = (offBits - pos) / std::size_t(h.paletteEntrySize);
        std::size_t count;
        if (hsize == 12 || clrUsed == 0) {
            // Implied full table; some writers store fewer entries, the room before the pixels
            // tells.
            count = std::min(full, room);
        } else {
            if (clrUsed > room) return false; // the table would run into the pixels
            count = std::min<std::size_t>(clrUsed, full);
        }
        if (count == 0) return false;
        if (pos + count * std::size_t(h.paletteEntrySize) > size) return false;
        h.paletteCount = count;
    }
    return true;
}

void ReadPalette(const std::uint8_t* head, const BmpHeader& h, ColorTable& t) {
    for (std::size_t i = 0; i < h.paletteCount; ++i) {
        const std::uint8_t* e = head + h.paletteOffset + i * std::size_t(h.paletteEntrySize);
        t.colors[i] = {e[0], e[1], e[2], 0};
    }
}

// Uncompressed rows, any depth: row r of the file (in file order) goes to stored row dst.
std::int64_t SourceStride(const BmpHeader& h) {
    return maskbits::RowStride(h.width, h.bpp);
}
std::int64_t UsedRowBytes(const BmpHeader& h) {
    return (h.width * h.bpp + 7) / 8;
}

// Every pixel byte must be in the file; the last row may lack its padding. Checked before the
// pixel memory is taken, so a tiny file claiming a huge picture costs nothing.
bool UncompressedDataFits(const BmpHeader& h) {
    const std::int64_t need = SourceStride(h) * (h.height - 1) + UsedRowBytes(h);
    return need <= std::int64_t(h.pixelEnd - h.pixelOffset);
}

// Stored rows [s0, s1) (counted from the bottom) are final: hands them on as picture rows.
void NoteStoredRows(const dib& d, std::int64_t s0, std::int64_t s1) {
    if (s1 > s0) pixmora::NoteRowsDone(d, std::int32_t(DIBHeight(d) - s1), std::int32_t(s1 - s0));
}

// About this many bytes of rows are read at a time.
constexpr std::int64_t kReadBytes = 256 * 1024;

bool ReadUncompressed(const pixmora::ByteSource& src, const BmpHeader& h, dib& d) {
    const std::int64_t srcStride = SourceStride(h);
    const std::int64_t usedBytes = UsedRowBytes(h);
    if (!UncompressedDataFits(h)) return false;

    const int w = int(h.width);
    const int height = int(h.height);
    platform::BitField ch[3];
    if (h.bpp == 16 || h.bpp == 32) {
        for (int i = 0; i < 3; ++i)
            if (!MakeChannel(h.masks[i], ch[i])) return false;
    }
    const bool plain32 =
        h.bpp == 32 && h.masks[0] == 0xff0000 && h.masks[1] == 0xff00 && h.masks[2] == 0xff;
    // Bottom-up rows of a depth the dib keeps are already the dib's rows: read into place.
    const bool direct = !h.topDown && (h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 24) &&
                        srcStride == d.bytew;
    const std::int64_t batch =
        std::min<std::int64_t>(height, std::max<std::int64_t>(1, kReadBytes / srcStride));
    std::vector<std::uint8_t> buf;
    if (!direct) buf.resize(std::size_t(batch * srcStride));
    auto* const base = static_cast<std::uint8_t*>(d.poi);
    for (std::int64_t r0 = 0; r0 < height; r0 += batch) {
        const std::int64_t r1 = std::min<std::int64_t>(height, r0 + batch);
        const auto bytes =
            std::size_t((r1 - r0 - 1) * srcStride + (r1 == height ? usedBytes : srcStride));
        const long long at = static_cast<long long>(h.pixelOffset) + r0 * srcStride;
        std::uint8_t* const in =
            direct ? base + std::size_t(r0) * std::size_t(d.bytew) : buf.data();
        if (!src.Read(at, in, bytes)) return false;
        for (std::int64_t r = r0; r < r1; ++r) {
            const std::uint8_t* s = in + std::size_t(r - r0) * std::size_t(srcStride);
            const std::int64_t stored = h.topDown ? height - 1 - r : r;
            std::uint8_t* dst = base + std::size_t(stored) * std::size_t(d.bytew);
            switch (h.bpp) {
            case 1:
            case 4:
            case 8:
            case 24:
                // The file's row padding is not the picture's: the dib's stays zero.
                if (direct)
                    std::memset(dst + usedBytes, 0, std::size_t(d.bytew - usedBytes));
                else
                    std::memcpy(dst, s, std::size_t(usedBytes));
                break;
            case 2:
                for (int x = 0; x < w; ++x) {
                    const int idx = (s[x >> 2] >> (6 - 2 * (x & 3))) & 3;
                    if (x & 1)
                        dst[x >> 1] |= std::uint8_t(idx);
                    else
                        dst[x >> 1] = std::uint8_t(idx << 4);
                }
                break;
            case 16:
                for (int x = 0; x < w; ++x, dst += 3) {
                    const std::uint32_t px = U16(s + 2 * x);
                    dst[0] = ch[2](px);
                    dst[1] = ch[1](px);
                    dst[2] = ch[0](px);
                }
                break;
            case 32:
                if (plain32) {
                    for (int x = 0; x < w; ++x, dst += 3, s += 4) {
                        dst[0] = s[0];
                        dst[1] = s[1];
                        dst[2] = s[2];
                    }
                } else {
                    for (int x = 0; x < w; ++x, dst += 3) {
                        const std::uint32_t px = U32(s + 4 * x);
                        dst[0] = ch[2](px);
                        dst[1] = ch[1](px);
                        dst[2] = ch[0](px);
                    }
                }
                break;
            default:
                return false;
            }
        }
        if (h.topDown)
            pixmora::NoteRowsDone(d, std::int32_t(r0), std::int32_t(r1 - r0));
        else
            NoteStoredRows(d, r0, r1);
    }
    return true;
}

// RLE codes read through a small buffer.
class Cursor {
public:
    Cursor(const pixmora::ByteSource& src, std::int64_t from, std::int64_t to)
        : src_(src), pos_(from), end_(to), bufAt_(from) {}
    std::int64_t Left() const { return end_ - pos_; }
    // The next n bytes (n at most 256, at most Left()); nullptr where they cannot be read.
    const std::uint8_t* Take(std::size_t n) {
        if (std::int64_t(n) > Left()) return nullptr;
        if (pos_ + std::int64_t(n) > bufAt_ + std::int64_t(bufBytes_)) {
            const auto k = std::size_t(std::min<std::int64_t>(sizeof buf_, Left()));
            if (!src_.Read(pos_, buf_, k)) return nullptr;
            bufAt_ = pos_;
            bufBytes_ = k;
        }
        const std::uint8_t* p = buf_ + (pos_ - bufAt_);
        pos_ += std::int64_t(n);
        return p;
    }

private:
    const pixmora::ByteSource& src_;
    std::int64_t pos_, end_, bufAt_;
    std::size_t bufBytes_ = 0;
    std::uint8_t buf_[16 * 1024];
};

// RLE4 and RLE8. Runs and absolute runs must stay inside their row, deltas inside the picture;
// the data must end with an end-of-bitmap code or after the last row is complete.
bool ReadRle(const pixmora::ByteSource& src, const BmpHeader& h, dib& d) {
    const bool four = h.compression == kRle4;
    const std::int64_t w = h.width, height = h.height;
    Cursor in(src, std::int64_t(h.pixelOffset), std::int64_t(h.pixelEnd));
    auto* const base = static_cast<std::uint8_t*>(d.poi);
    std::int64_t x = 0, y = 0; // y counts stored rows (bottom-up)
    std::int64_t noted = 0;    // stored rows below this one are handed on
    auto put = [&](std::int64_t col, int index) {
        std::uint8_t* row = base + std::size_t(y) * std::size_t(d.bytew);
        if (four) {
            std::uint8_t& b = row[col >> 1];
            b = (col & 1) ? std::uint8_t((b & 0xf0) | index)
                          : std::uint8_t((b & 0x0f) | (index << 4));
        } else {
            row[col] = std::uint8_t(index);
        }
    };
    // Rows below y are final: codes only go on to the right and upwards.
    auto noteBelow = [&] {
        NoteStoredRows(d, noted, std::min(y, height));
        noted = std::max(noted, std::min(y, height));
    };
    while (true) {
        // Data ran out: fine only when every row is complete.
        if (in.Left() < 2) return y >= height || (y == height - 1 && x == w);
        const std::uint8_t* q = in.Take(2);
        if (!q) return false;
        const int count = q[0], code = q[1];
        if (count > 0) {
            if (y >= height || x + count > w) return false;
            for (int i = 0; i < count; ++i) {
                const int index = four ? ((i & 1) ? (code & 0x0f) : (code >> 4)) : code;
                put(x + i, index);
            }
            x += count;
            continue;
        }
        switch (code) {
        case 0: // end of line
            x = 0;
            ++y;
            if (y > height) return false;
            noteBelow();
            break;
        case 1:
            return true; // end of bitmap; the rest stays index 0
        case 2: {
            const std::uint8_t* delta = in.Left() < 2 ? nullptr : in.Take(2);
            if (!delta) return false;
            x += delta[0];
            y += delta[1];
            if (x > w || y > height || (y == height && x > 0)) return false;
            noteBelow();
            break;
        }
        default: { // absolute run of `code` pixels, padded to a 16-bit boundary
            const std::int64_t bytes = four ? (code + 1) / 2 : code;
            const std::int64_t padded = (bytes + 1) & ~std::int64_t(1);
            if (y >= height || x + code > w || in.Left() < padded) return false;
            const std::uint8_t* p = in.Take(std::size_t(padded));
            if (!p) return false;
            for (int i = 0; i < code; ++i) {
                const int index = four ? ((i & 1) ? (p[i >> 1] & 0x0f) : (p[i >> 1] >> 4)) : p[i];
                put(x + i, index);
            }
            x += code;
            break;
        }
        }
    }
}

bool SniffBmp(const std::uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

bool ReadFrom(const pixmora::ByteSource& src, dib& d) {
    d = dib{};
    std::uint8_t head[kHeadBytes];
    const auto headBytes = std::size_t(std::min<long long>(src.size, kHeadBytes));
    if (src.size <= 0 || !src.Read(0, head, headBytes)) return false;
    BmpHeader h;
    if (!ParseHeader(head, headBytes, std::size_t(src.size), h)) return false;
    const bool rle = h.compression == kRle4 || h.compression == kRle8;
    if (!rle && !UncompressedDataFits(h)) return false;
    ColorTable table;
    int outBpp;
    if (h.bpp <= 8) {
        ReadPalette(head, h, table);
        outBpp = h.bpp == 2 ? 4 : h.bpp;
    } else {
        outBpp = 24;
    }
    if (!pixmora::AllocDib(d, h.width, h.height, outBpp, h.bpp <= 8 ? table.info() : nullptr,
                           h.bpp <= 8 ? 256 : 0))
        return false;
    bool ok = false;
    try {
        ok = rle ? ReadRle(src, h, d) : ReadUncompressed(src, h, d);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) FreeDIB(d);
    return ok;
}

bool ReadBmp(const std::uint8_t* data, std::size_t size, dib& d) {
    pixmora::PngMemoryBytes bytes{data, size};
    return ReadFrom({&pixmora::PngMemoryBytes::Fetch, &bytes, static_cast<long long>(size)}, d);
}

bool ReadBmpFile(int fd, long long size, dib& d) {
    d = dib{};
    const std::unique_ptr<pixmora::PngFileBytes> bytes(new (std::nothrow)
                                                           pixmora::PngFileBytes(fd, size));
    return bytes && ReadFrom({&pixmora::PngFileBytes::Fetch, bytes.get(), size}, d);
}

const pixmora::FormatReader kBmpReader{30,  "Windows-Bitmaps", "*.bmp;*.dib", &SniffBmp, &ReadBmp,
                                       100, nullptr,           &ReadBmpFile};
const pixmora::RegisterReader kRegisterBmp(kBmpReader);

} // namespace
