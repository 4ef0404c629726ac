// GIF reader (giflib): the first frame, its palette kept, as an 8-bit dib.
//
// The picture is the logical screen, grown to hold the first frame if that frame reaches beyond
// it; pixels the frame does not cover get the background colour index. Only the first frame is
// decoded, row by row straight into the dib, so the work is bounded by the pixel limit whatever
// the file claims about later frames. A data stream that ends early is refused.
//
// The file is read as giflib asks for it, never whole, and finished rows are handed on while the
// next are decoded. An interlaced frame comes in four passes of whole rows (every eighth row
// from the first, every eighth from the fifth, every fourth from the third, the odd rows); it is
// read by one giflib decoder per pass, each decoding (and dropping) the passes before its own,
// so that the rows come in order and none waits for a later pass. That costs about twice the
// decoding of the frame, instead of holding the picture until its last pass.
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

// One giflib decoder with its own view of the file.
struct Decoder {
    pixmora::OwnBytes own;
    pixmora::ByteSource bytes{};
    std::unique_ptr<Source> src;
    GifFileType* gif = nullptr;
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

// Skips the extension blocks before the first image and reads its descriptor, found at
// *descriptor; false at the trailer or on an error.
bool FindFirstImage(GifFileType* gif, long long* descriptor) {
    while (true) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            *descriptor = static_cast<Source*>(gif->UserData)->pos;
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

// Opens dec on the file and reads up to the first image's descriptor: found on the way (its
// place noted in *descriptor), or where *descriptor says (the extensions before it are not read
// again).
bool Open(const pixmora::PictureFile& file, Decoder& dec, long long* descriptor,
          bool found = false) {
    if (!dec.own.Open(file)) return false;
    dec.bytes = {dec.own.Fetch(), dec.own.Context(), dec.own.Size()};
    dec.src.reset(new (std::nothrow) Source{dec.bytes, 0});
    if (!dec.src) return false;
    int err = 0;
    dec.gif = DGifOpen(dec.src.get(), &ReadBytes, &err);
    if (!dec.gif) return false;
    if (!found) return FindFirstImage(dec.gif, descriptor);
    dec.src->pos = *descriptor;
    return DGifGetImageDesc(dec.gif) != GIF_ERROR;
}

// The interlaced frame's passes: their first row and step.
constexpr int kPasses = 4;
constexpr int kStart[kPasses] = {0, 4, 2, 1}, kStep[kPasses] = {8, 8, 4, 2};
int PassOf(int y) {
    return y % 8 == 0 ? 0 : y % 8 == 4 ? 1 : y % 4 == 2 ? 2 : 3;
}
int PassRows(int h, int pass) {
    return h > kStart[pass] ? (h - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
}

bool ReadFrom(const pixmora::PictureFile& file, dib& d) {
    d = dib{};
    Decoder decoders[kPasses];
    long long descriptor = 0;
    if (!Open(file, decoders[0], &descriptor)) return false;
    GifFileType* gif = decoders[0].gif;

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

    // The decoder of each pass (the first one's for a frame without interlacing), each past the
    // rows of the passes before its own.
    const int left = img.Left, top = img.Top, fw = img.Width, fh = img.Height;
    GifFileType* of[kPasses] = {gif, gif, gif, gif};
    bool ok = true;
    if (img.Interlace) {
        std::unique_ptr<GifPixelType[]> dropped(new (std::nothrow) GifPixelType[std::size_t(fw)]);
        ok = dropped != nullptr;
        for (int p = 1, before = PassRows(fh, 0); p < kPasses && ok; before += PassRows(fh, p++)) {
            if (PassRows(fh, p) == 0) continue;
            ok = Open(file, decoders[p], &descriptor, true) && decoders[p].gif->Image.Width == fw &&
                 decoders[p].gif->Image.Height == fh;
            for (int r = 0; r < before && ok; ++r)
                ok = DGifGetLine(decoders[p].gif, dropped.get(), fw) != GIF_ERROR;
            of[p] = decoders[p].gif;
        }
    }
    // Rows above the frame are final from the start, those below it once it is complete.
    if (ok) pixmora::NoteRowsDone(d, 0, top);
    for (int y = 0; y < fh && ok; ++y) {
        GifFileType* from = img.Interlace ? of[PassOf(y)] : gif;
        ok = DGifGetLine(from, storedRow(top + y) + left, fw) != GIF_ERROR;
        if (ok) pixmora::NoteRowsDone(d, top + y, 1);
    }
    if (ok) pixmora::NoteRowsDone(d, top + fh, H - top - fh);
    if (!ok) FreeDIB(d);
    return ok;
}

bool ReadGif(const std::uint8_t* data, std::size_t size, dib& d) {
    return ReadFrom({data, size, -1, 0}, d);
}

bool ReadGifFile(int fd, long long size, dib& d) {
    return ReadFrom({nullptr, 0, fd, size}, d);
}

const pixmora::FormatReader kGifReader{40,       "GIF-Bilder", "*.gif", &SniffGif,
                                       &ReadGif, 100,          nullptr, &ReadGifFile};
const pixmora::RegisterReader kRegisterGif(kGifReader);

} // namespace
