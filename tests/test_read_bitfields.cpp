// Bit-field channels (16- and 32-bit pixels with masks): one scaling for the BMP reader, the
// drawing layer and the PNG writer. The rule is round(v * 255 / max); the fast form is checked
// against it, and each user against the rule on every channel width.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/PngRead.h"
#include "files/PngWrite.h"
#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "platform/bitfields.h"
#include "platform/gdi/gdi.h"
#include "support/file_pieces.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Ones(int n) {
    return n >= 32 ? 0xffffffffu : (1u << n) - 1u;
}

TEST(BitFields, RuleIsNearestWithFullScaleAt255) {
    for (int n = 1; n <= 32; ++n) {
        SCOPED_TRACE("width " + std::to_string(n));
        const std::uint32_t max = Ones(n);
        EXPECT_EQ(platform::ScaleChannel(0, max), 0);
        EXPECT_EQ(platform::ScaleChannel(max, max), 255);
        // Every value lands on the nearest of 0..255: |out * max - v * 255| <= max / 2.
        const std::uint64_t step = n <= 16 ? 1 : (std::uint64_t(max) / 4093);
        for (std::uint64_t v = 0; v <= max; v += step) {
            const std::int64_t out = platform::ScaleChannel(std::uint32_t(v), max);
            const std::int64_t err = out * std::int64_t(max) - std::int64_t(v) * 255;
            ASSERT_LE(2 * (err < 0 ? -err : err), std::int64_t(max)) << "v " << v;
        }
    }
    // Known values: 5-bit 16 is 131.6 (131 by truncation), 6-bit 1 is 4.05, 1-bit 1 is 255.
    EXPECT_EQ(platform::ScaleChannel(16, 31), 132);
    EXPECT_EQ(platform::ScaleChannel(1, 63), 4);
    EXPECT_EQ(platform::ScaleChannel(1, 1), 255);
}

TEST(BitFields, FastFormMatchesTheRuleAtEveryWidthAndShift) {
    for (int n = 1; n <= 32; ++n)
        for (int shift : {0, 3, 32 - n}) {
            if (shift + n > 32) continue;
            SCOPED_TRACE("width " + std::to_string(n) + " shift " + std::to_string(shift));
            const std::uint32_t max = Ones(n);
            const platform::BitField f(max << shift);
            EXPECT_EQ(f.Max(), max);
            const std::uint64_t step = n <= 16 ? 1 : (std::uint64_t(max) / 65521);
            // Other channels' bits set around the field must not leak in.
            const std::uint32_t others = ~(max << shift);
            for (std::uint64_t v = 0; v <= max; v += step) {
                const std::uint32_t px = (std::uint32_t(v) << shift) | others;
                ASSERT_EQ(f(px), platform::ScaleChannel(std::uint32_t(v), max)) << "v " << v;
            }
            ASSERT_EQ(f(max << shift), 255);
        }
    EXPECT_EQ(platform::BitField()(0xffffffffu), 0) << "an absent channel reads 0";
    // A mask with holes still maps its full value to 255.
    EXPECT_EQ(platform::BitField(0x0b00)(0x0b00), 255);
}

// A one-row 32-bit BI_BITFIELDS picture of 256 columns; each channel runs through all its values
// (up to 8 bits) or across its range (wider), so every width from 1 to 8 appears in a channel.
struct Fields {
    int red, green, blue; // widths in bits
};
std::uint32_t FieldMask(int width, int shift) {
    return Ones(width) << shift;
}
struct Picture {
    std::uint32_t masks[3];
    std::vector<std::uint32_t> px;
};
Picture MakePicture(const Fields& f) {
    Picture p;
    const int widths[3] = {f.red, f.green, f.blue};
    const int shifts[3] = {f.green + f.blue, f.blue, 0}; // packed from the low end
    for (int c = 0; c < 3; ++c) p.masks[c] = FieldMask(widths[c], shifts[c]);
    for (int i = 0; i < 256; ++i) {
        std::uint32_t v = 0;
        for (int c = 0; c < 3; ++c) {
            // Spread 256 columns over the channel's range, both ends included.
            const std::uint64_t max = Ones(widths[c]);
            const std::uint64_t cv = max <= 255 ? (std::uint64_t(i) & max) : max * i / 255;
            v |= std::uint32_t(cv) << shifts[c];
        }
        p.px.push_back(v);
    }
    return p;
}
std::uint32_t Expected(const Picture& p, int x) {
    std::uint32_t rgb = 0;
    for (int c = 0; c < 3; ++c) {
        const platform::BitField f(p.masks[c]);
        rgb |= std::uint32_t(
                   platform::ScaleChannel((p.px[std::size_t(x)] & f.Mask()) >> f.Shift(), f.Max()))
               << (16 - 8 * c);
    }
    return rgb;
}

using filepieces::Put16;
using filepieces::Put32;
Bytes BmpFile(const Picture& p) {
    const std::uint32_t w = std::uint32_t(p.px.size());
    Bytes b = {'B', 'M'};
    Put32(b, 14 + 40 + 12 + 4 * w);
    Put32(b, 0);
    Put32(b, 14 + 40 + 12);
    Put32(b, 40);
    Put32(b, w);
    Put32(b, 1);
    Put16(b, 1);
    Put16(b, 32);
    Put32(b, BI_BITFIELDS);
    Put32(b, 4 * w);
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    for (std::uint32_t m : p.masks) Put32(b, m);
    for (std::uint32_t v : p.px) Put32(b, v);
    return b;
}

const Fields kFields[] = {
    {1, 2, 3}, {4, 5, 6}, {7, 8, 5}, {5, 6, 5}, {10, 10, 10}, {8, 16, 1}, {1, 9, 7},
};

TEST(BitFields, BmpReaderDrawingLayerAndPngWriterFollowTheRule) {
    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    const pixmora::FormatReader* bmp = nullptr;
    for (std::size_t i = 0; i < n; ++i)
        if (std::strstr(readers[i]->patterns, "*.bmp")) bmp = readers[i];
    ASSERT_NE(bmp, nullptr);
    for (const Fields& f : kFields) {
        SCOPED_TRACE("fields " + std::to_string(f.red) + "-" + std::to_string(f.green) + "-" +
                     std::to_string(f.blue));
        const Picture p = MakePicture(f);
        const int w = int(p.px.size());

        const Bytes file = BmpFile(p);
        dib d{};
        ASSERT_TRUE(bmp->read(file.data(), file.size(), d));
        for (int x = 0; x < w; ++x) ASSERT_EQ(getpixel(d, x, 0), Expected(p, x)) << "bmp x " << x;
        FreeDIB(d);

        // The same pixels drawn by the drawing layer onto a 24-bit bitmap.
        struct {
            BITMAPINFOHEADER h;
            std::uint32_t masks[3];
        } info{};
        info.h.biSize = 40;
        info.h.biWidth = w;
        info.h.biHeight = 1;
        info.h.biPlanes = 1;
        info.h.biBitCount = 32;
        info.h.biCompression = BI_BITFIELDS;
        std::memcpy(info.masks, p.masks, sizeof info.masks);
        gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
        gdi::HBITMAP bm = gdi::CreateBitmap(w, 1, 24);
        ASSERT_TRUE(dc && bm);
        gdi::SelectObject(dc, bm);
        gdi::StretchDIBits(dc, 0, 0, w, 1, 0, 0, w, 1, p.px.data(),
                           reinterpret_cast<const BITMAPINFO*>(&info), gdi::DIB_RGB_COLORS,
                           gdi::SRCCOPY);
        const std::uint8_t* row = gdi::Bits(bm);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t got = row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
            ASSERT_EQ(got, Expected(p, x)) << "drawn x " << x;
        }
        gdi::SelectObject(dc, nullptr);
        gdi::DeleteObject(bm);
        gdi::DeleteDC(dc);

        // The same picture saved as PNG (the dib record made by hand around these pixels, an
        // all-opaque mask) and read back.
        dib pic{};
        pic.pmi = reinterpret_cast<BITMAPINFO*>(&info);
        pic.poi = const_cast<std::uint32_t*>(p.px.data());
        pic.bytew = 4 * w;
        dib mask{};
        newdib(mask, w, 1, 1, nullptr, 0);
        ASSERT_NE(mask.poi, nullptr);
        const std::filesystem::path pngFile =
            std::filesystem::temp_directory_path() / "trennwerk-bitfields-test.png";
        std::string error;
        ASSERT_EQ(pngio::WritePng(pngFile, pic, mask, &error), pngio::SaveResult::Ok) << error;
        FreeDIB(mask);
        pngio::PngReader reader;
        ASSERT_TRUE(reader.Open(pngFile)) << reader.Error();
        ASSERT_EQ(reader.Width(), w);
        std::vector<std::uint8_t> bgr(std::size_t(w) * 3), bits(std::size_t(w + 7) / 8);
        pngio::ReadTarget t;
        t.bgr = bgr.data();
        t.bgrStride = w * 3;
        t.mask = bits.data();
        t.maskStride = std::ptrdiff_t(bits.size());
        ASSERT_TRUE(reader.Read(t)) << reader.Error();
        std::filesystem::remove(pngFile);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* q = bgr.data() + 3 * x;
            const std::uint32_t got = q[0] | (q[1] << 8) | (q[2] << 16);
            ASSERT_EQ(got, Expected(p, x)) << "saved x " << x;
        }
    }
}

} // namespace
