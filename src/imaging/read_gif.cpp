// GIF reader (giflib): the first frame, its palette kept, as an 8-bit dib.
//
// The picture is the logical screen, grown to hold the first frame if that frame reaches beyond
// it; pixels the frame does not cover get the background colour index. Only the first frame is
// decoded, row by row straight into the dib, so the work is bounded by the pixel limit whatever
// the file claims about later frames. A data stream that ends early is refused.
//
// The file is read as giflib asks for it, never whole, and a frame without interlacing hands
// each finished band of rows on while the next is decoded.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <gif_lib.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/png_chunks.h"

namespace {

struct ColorTable {
    BITMAPINFOHEADER hdr{};
    RGBQUAD colors[256]{};
    const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(this); }
};

struct Source {
    const pixmora::ByteSource& bytes;
    long long pos;
};

int ReadBytes(GifFileType* gif, GifByteType* buf, int len) {
    auto* src = static_cast<Source*>(gif->UserData);
    if (len <= 0) return 0;
    const long long got = src->bytes.fetch(src->bytes.context, src->pos, buf, std::size_t(len));
    if (got <= 0) return 0;
    src->pos += got;
    return int(got);
}

struct GifCloser {
    GifFileType* gif;
    ~GifCloser() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

// Skips the extension blocks before the first image; false at the trailer or on an error.
bool FindFirstImage(GifFileType* gif) {
    while (true) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            return DGifGetImageDesc(gif) != GIF_ERROR;
        case EXTENSION_RECORD_TYPE: {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
            }
            break;
        }
        default:
            return false; // trailer before any image, or garbage
        }
    }
}

bool SniffGif(const std::uint8_t* data, std::size_t size) {
    return size >= 6 &&
           (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

bool ReadFrom(const pixmora::ByteSource& bytes, dib& d) {
    d = dib{};
    Source src{bytes, 0};
    int err = 0;
    GifCloser closer{DGifOpen(&src, &ReadBytes, &err)};
    GifFileType* gif = closer.gif;
    if (!gif) return false;
    if (!FindFirstImage(gif)) return false;

    const GifImageDesc& img = gif->Image;
    if (img.Width <= 0 || img.Height <= 0 || img.Left < 0 || img.Top < 0) return false;
    const std::int64_t width =
        std::max<std::int64_t>(gif->SWidth, std::int64_t(img.Left) + img.Width);
    const std::int64_t height =
        std::max<std::int64_t>(gif->SHeight, std::int64_t(img.Top) + img.Height);

    const ColorMapObject* map = img.ColorMap ? img.ColorMap : gif->SColorMap;
    ColorTable table;
    if (map && map->Colors) {
        const int n = std::min(map->ColorCount, 256);
        for (int i = 0; i < n; ++i)
            table.colors[i] = {map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0};
    }
    // Without any colour table the indices show as grey levels (newdib's default ramp).
    if (!pixmora::AllocDib(d, width, height, 8, map ? table.info() : nullptr, map ? 256 : 0))
        return false;

    const int H = int(height);
    auto* const base = static_cast<std::uint8_t*>(d.poi);
    auto storedRow = [&](int y) { return base + std::size_t(H - 1 - y) * std::size_t(d.bytew); };
    const bool framed = img.Left > 0 || img.Top > 0 || img.Width < width || img.Height < height;
    if (framed && gif->SBackGroundColor != 0)
        std::memset(base, gif->SBackGroundColor, std::size_t(H) * std::size_t(d.bytew));

    auto readRow = [&](int y) {
        return DGifGetLine(gif, storedRow(img.Top + y) + img.Left, img.Width) != GIF_ERROR;
    };
    bool ok = true;
    if (img.Interlace) {
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4 && ok; ++pass)
            for (int y = kStart[pass]; y < img.Height && ok; y += kStep[pass]) ok = readRow(y);
    } else {
        // Rows above the frame are final from the start, those below it once it is complete.
        pixmora::NoteRowsDone(d, 0, img.Top);
        for (int y = 0; y < img.Height && ok; ++y) {
            ok = readRow(y);
            if (ok) pixmora::NoteRowsDone(d, img.Top + y, 1);
        }
        if (ok) pixmora::NoteRowsDone(d, img.Top + img.Height, H - img.Top - img.Height);
    }
    if (!ok) FreeDIB(d);
    return ok;
}

bool ReadGif(const std::uint8_t* data, std::size_t size, dib& d) {
    pixmora::PngMemoryBytes bytes{data, size};
    return ReadFrom({&pixmora::PngMemoryBytes::Fetch, &bytes, static_cast<long long>(size)}, d);
}

bool ReadGifFile(int fd, long long size, dib& d) {
    d = dib{};
    const std::unique_ptr<pixmora::PngFileBytes> bytes(new (std::nothrow)
                                                           pixmora::PngFileBytes(fd, size));
    return bytes && ReadFrom({&pixmora::PngFileBytes::Fetch, bytes.get(), size}, d);
}

const pixmora::FormatReader kGifReader{40,       "GIF-Bilder", "*.gif", &SniffGif,
                                       &ReadGif, 100,          nullptr, &ReadGifFile};
const pixmora::RegisterReader kRegisterGif(kGifReader);

} // namespace
