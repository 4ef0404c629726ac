// TIFF reader (libtiff): the first page as a 24-bit dib, the orientation tag applied.
//
// 8-bit RGB strips are decoded strip by strip and swizzled straight into the dib. Everything
// else libtiff can render (palette, grey, 16 bits, CMYK, Lab, YCbCr, planar, tiled, LZW,
// deflate, JPEG, ...) goes through its RGBA renderer in bands of at most about 64 rows; a strip
// or tile taller than that is decoded once and rendered in such bands. Any libtiff error refuses
// the file; its warnings are dropped (they must not reach the user). Sizes, strip and tile sizes
// are checked before pixel memory is taken, and libtiff's own allocations are capped.
//
// From a file, libtiff reads each strip as it needs it, so the file is never held whole; tiled
// files are mapped (libtiff's reading of tiles without a mapping fails on some valid files in
// this version). Rows that are final, in a picture that is not turned by a quarter, are handed
// on band by band while the rest is decoded.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <tiffio.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/png_chunks.h"

namespace {

// Largest strip, tile or band buffer; a 65535-pixel row of 16-bit RGBA is 512 KiB, so this
// leaves room for hundreds of rows of the widest picture.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t(256) << 20;

struct MemoryFile {
    const pixmora::ByteSource& bytes;
    const std::uint8_t* mapped; // the whole file in memory, or nullptr: read through bytes
    std::uint64_t size;
    std::uint64_t pos = 0;
    bool error = false; // libtiff reported an error on this handle
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->pos >= f->size) return 0;
    const std::uint64_t k = std::min<std::uint64_t>(std::uint64_t(n), f->size - f->pos);
    const long long got = f->bytes.fetch(f->bytes.context, static_cast<long long>(f->pos),
                                         static_cast<std::uint8_t*>(buf), std::size_t(k));
    if (got < 0) return -1;
    f->pos += std::uint64_t(got);
    return tmsize_t(got);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = f->pos;
    else if (whence == SEEK_END)
        base = f->size;
    else if (whence != SEEK_SET)
        return toff_t(-1);
    if (off > UINT64_MAX - base) return toff_t(-1);
    f->pos = base + off; // beyond the end is allowed; reads there return nothing
    return f->pos;
}
int CloseProc(thandle_t) {
    return 0;
}
toff_t SizeProc(thandle_t h) {
    return static_cast<MemoryFile*>(h)->size;
}
// libtiff reads a mapped file in place (it maps files read-only itself, so it never writes to
// one).
int MapProc(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (!f->mapped) return 0;
    *base = const_cast<std::uint8_t*>(f->mapped);
    *size = f->size;
    return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    // An orientation outside 1..8 is garbage to be ignored, as in every format; libtiff calls
    // it an error. The orientation is read by ExifOrientation, not through libtiff.
    char msg[512];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    if (std::strstr(msg, "\"Orientation\"")) return 1;
    static_cast<MemoryFile*>(user)->error = true;
    return 1; // handled: nothing printed
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

void SilenceGlobalHandlers() {
    // Messages libtiff raises without a handle go through the global handlers, which print to
    // stderr by default.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

using pixmora::OrientedRows;

// Rows of one RGBA band. Strips or tiles up to this tall are rendered whole, a band of them at a
// time; taller ones (one strip or tile as tall as the picture is legal) are decoded once and
// rendered in bands of this many rows, so the RGBA band never grows with the layout.
constexpr std::uint32_t kBandRows = 64;

// 8-bit RGB(A) in strips: decode each strip and swizzle to BGR.
bool ReadRgbStrips(TIFF* tif, MemoryFile& mf, OrientedRows& out, int w, int h, int spp) {
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > std::uint32_t(h)) rps = std::uint32_t(h);
    const std::uint64_t scan = TIFFScanlineSize64(tif);
    if (scan != std::uint64_t(w) * std::uint64_t(spp)) return false;
    const std::uint64_t stripBytes = scan * rps;
    if (stripBytes > kMaxChunkBytes) return false;
    // A tall strip is read a row at a time: the memory beside the picture stays one row.
    const bool byRows = rps > kBandRows;
    std::vector<std::uint8_t> buf(byRows ? scan : stripBytes);
    for (std::uint32_t row = 0, strip = 0; row < std::uint32_t(h); row += rps, ++strip) {
        const std::uint32_t rows = std::min(rps, std::uint32_t(h) - row);
        const tmsize_t want = tmsize_t(scan * rows);
        if (!byRows && (TIFFReadEncodedStrip(tif, strip, buf.data(), want) != want || mf.error))
            return false;
        for (std::uint32_t r = 0; r < rows; ++r) {
            if (byRows && (TIFFReadScanline(tif, buf.data(), row + r, 0) < 0 || mf.error))
                return false;
            const std::uint8_t* s = buf.data() + (byRows ? 0 : std::size_t(r) * scan);
            auto [dst, step] = out.RowStart(row + r);
            for (int x = 0; x < w; ++x, s += spp, dst += step) {
                dst[0] = s[2];
                dst[1] = s[1];
                dst[2] = s[0];
            }
            if (byRows && (row + r + 1) % kBandRows == 0)
                out.Done(row + r + 1 - kBandRows, row + r + 1);
        }
        if (!byRows) out.Done(row, row + rows);
    }
    if (byRows) out.Done(std::uint32_t(h) - std::uint32_t(h) % kBandRows, std::uint32_t(h));
    return true;
}

// Copies `rows` rows of an RGBA raster (`cols` pixels each) to the dib at stored (x0, y0).
void PutRaster(OrientedRows& out, const std::uint32_t* raster, std::uint32_t cols,
               std::uint32_t rows, std::uint32_t x0, std::uint32_t y0) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t* s = raster + std::size_t(r) * cols;
        auto [dst, step] = out.RowStart(y0 + r);
        dst += std::ptrdiff_t(x0) * step;
        for (std::uint32_t x = 0; x < cols; ++x, dst += step) {
            const std::uint32_t v = s[x];
            dst[0] = std::uint8_t(TIFFGetB(v));
            dst[1] = std::uint8_t(TIFFGetG(v));
            dst[2] = std::uint8_t(TIFFGetR(v));
        }
    }
}

// Tall strips: their rows decoded one by one (libtiff keeps the codec's state between rows) and
// rendered by the RGBA renderer's own routine for the layout, a band at a time.
bool ReadTallStrips(TIFF* tif, MemoryFile& mf, TIFFRGBAImage& img, OrientedRows& out,
                    std::uint32_t w, std::uint32_t h) {
    const std::uint64_t scan = TIFFScanlineSize64(tif);
    if (scan == 0 || scan > kMaxChunkBytes / kBandRows || mf.error) return false;
    std::vector<std::uint8_t> samples(std::size_t(scan) * kBandRows);
    std::vector<std::uint32_t> raster(std::size_t(w) * kBandRows);
    for (std::uint32_t row = 0; row < h; row += kBandRows) {
        const std::uint32_t rows = std::min(kBandRows, h - row);
        for (std::uint32_t r = 0; r < rows; ++r)
            if (TIFFReadScanline(tif, samples.data() + std::size_t(r) * scan, row + r, 0) < 0 ||
                mf.error)
                return false;
        img.put.contig(&img, raster.data(), 0, row, w, rows, 0, 0, samples.data());
        PutRaster(out, raster.data(), w, rows, 0, row);
        out.Done(row, row + rows);
    }
    return true;
}

// Tall tiles: each decoded whole (its size is checked at opening) and rendered in bands.
bool ReadTallTiles(TIFF* tif, MemoryFile& mf, TIFFRGBAImage& img, OrientedRows& out,
                   std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    const std::uint64_t tileBytes = TIFFTileSize64(tif), rowBytes = TIFFTileRowSize64(tif);
    if (tileBytes == 0 || rowBytes == 0 || tileBytes > kMaxChunkBytes || tw == 0 ||
        rowBytes * th > tileBytes || mf.error)
        return false;
    std::vector<std::uint8_t> samples(tileBytes);
    std::vector<std::uint32_t> raster(std::size_t(tw) * kBandRows);
    for (std::uint32_t ty = 0; ty < h; out.Done(ty, std::min(h, ty + th)), ty += th)
        for (std::uint32_t tx = 0; tx < w; tx += tw) {
            if (TIFFReadTile(tif, samples.data(), tx, ty, 0, 0) < 0 || mf.error) return false;
            const std::uint32_t cols = std::min(tw, w - tx), tileRows = std::min(th, h - ty);
            for (std::uint32_t r = 0; r < tileRows; r += kBandRows) {
                const std::uint32_t rows = std::min(kBandRows, tileRows - r);
                img.put.contig(&img, raster.data(), tx, ty + r, cols, rows, std::int32_t(tw - cols),
                               0, samples.data() + std::size_t(r * rowBytes));
                PutRaster(out, raster.data(), cols, rows, tx, ty + r);
            }
        }
    return true;
}

// Everything else through libtiff's RGBA renderer, one band at a time.
bool ReadRgbaBands(TIFF* tif, MemoryFile& mf, OrientedRows& out, int w, int h) {
    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif, emsg)) return false;
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) return false;
    struct Ender {
        TIFFRGBAImage* i;
        ~Ender() { TIFFRGBAImageEnd(i); }
    } ender{&img};
    // Rows come as stored, top first; OrientedWriter applies the orientation.
    img.req_orientation = ORIENTATION_TOPLEFT;
    img.orientation = ORIENTATION_TOPLEFT;

    const bool tiled = TIFFIsTiled(tif);
    std::uint32_t unit = 0, tileWidth = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    if (unit == 0 || unit > std::uint32_t(h)) unit = std::uint32_t(h);

    if (unit > kBandRows) {
        // The renderer's routine takes rows one after another only where the samples of a pixel
        // lie together and are not subsampled; old-style JPEG decodes whole strips only.
        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        const bool byRows = img.isContig && img.put.contig &&
                            img.photometric != PHOTOMETRIC_YCBCR &&
                            compression != COMPRESSION_OJPEG;
        if (byRows)
            return tiled ? ReadTallTiles(tif, mf, img, out, std::uint32_t(w), std::uint32_t(h),
                                         tileWidth, unit)
                         : ReadTallStrips(tif, mf, img, out, std::uint32_t(w), std::uint32_t(h));
    }

    // Whole units per band, so no strip or tile is decoded twice. The rare layouts left for
    // tall units here (separate planes, subsampled YCbCr) are refused beyond the band limit.
    std::uint32_t band = unit * ((kBandRows + unit - 1) / unit);
    band = std::min(band, std::uint32_t(h));
    if (std::uint64_t(band) * std::uint64_t(w) * 4 > kMaxChunkBytes) {
        if (unit > kBandRows) return false;
        band =
            std::max<std::uint32_t>(unit, std::uint32_t(kMaxChunkBytes / (std::uint64_t(w) * 4)));
    }
    band = std::min(band, std::uint32_t(h));
    std::vector<std::uint32_t> raster(std::size_t(band) * std::size_t(w));
    for (std::uint32_t row = 0; row < std::uint32_t(h); row += band) {
        const std::uint32_t rows = std::min(band, std::uint32_t(h) - row);
        img.row_offset = int(row);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), std::uint32_t(w), rows) || mf.error)
            return false;
        PutRaster(out, raster.data(), std::uint32_t(w), rows, 0, row);
        out.Done(row, row + rows);
    }
    return true;
}

bool SniffTiff(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return false;
    return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

// The file's mapping, for tiled files read from a descriptor.
struct Mapping {
    void* p = MAP_FAILED;
    std::size_t bytes = 0;
    ~Mapping() {
        if (p != MAP_FAILED) ::munmap(p, bytes);
    }
};

using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle Open(MemoryFile& mf, TIFFOpenOptions* opts) {
    TIFFOpenOptionsSetErrorHandlerExtR(opts, &OnError, &mf);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, &OnWarning, &mf);
    return TiffHandle(TIFFClientOpenExt("picture", "r", &mf, &ReadProc, &WriteProc, &SeekProc,
                                        &CloseProc, &SizeProc, &MapProc, &UnmapProc, opts));
}

// bytes: the file; data: the same bytes in memory, or nullptr for a file read from fd.
bool ReadFrom(const pixmora::ByteSource& bytes, const std::uint8_t* data, int fd, dib& d) {
    d = dib{};
    SilenceGlobalHandlers();
    const auto size = std::uint64_t(bytes.size);
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                      &TIFFOpenOptionsFree);
    if (!opts) return false;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(kMaxChunkBytes));
    MemoryFile first{bytes, data, size};
    TiffHandle tif = Open(first, opts.get());
    if (!tif || first.error) return false;
    // Tiles are read from a mapping of the file: opened again over it.
    Mapping map;
    MemoryFile mapped{bytes, nullptr, size};
    if (!data && TIFFIsTiled(tif.get())) {
        map.bytes = std::size_t(size);
        map.p = ::mmap(nullptr, map.bytes, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map.p == MAP_FAILED) return false;
        mapped.mapped = static_cast<const std::uint8_t*>(map.p);
        tif.reset();
        tif = Open(mapped, opts.get());
        if (!tif || mapped.error) return false;
    }
    MemoryFile& mf = mapped.mapped ? mapped : first;
    TIFF* t = tif.get();

    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
        return false;
    if (w == 0 || h == 0 || w > std::uint32_t(kMaxSide) || h > std::uint32_t(kMaxSide) ||
        std::int64_t(w) * h > kMaxPixels)
        return false;
    const std::uint64_t chunk = TIFFIsTiled(t) ? TIFFTileSize64(t) : TIFFStripSize64(t);
    if (chunk == 0 || chunk > kMaxChunkBytes || mf.error) return false;

    // Uncompressed pixels are in the file byte for byte: a header claiming more than the file
    // holds is refused before the picture's memory is taken.
    std::uint16_t compression = COMPRESSION_NONE, planes = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planes);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (compression == COMPRESSION_NONE) {
        const std::uint64_t need =
            TIFFVStripSize64(t, h) * (planes == PLANARCONFIG_SEPARATE ? samples : 1);
        if (need == 0 || need > size || mf.error) return false;
    }

    // The first directory's orientation read by the same rule as an EXIF block's (a TIFF file
    // is one): libtiff ignores a value stored with a count above 1.
    const int orientation = pixmora::TiffOrientation(bytes);
    const bool swap = orientation >= ORIENTATION_LEFTTOP;
    if (!pixmora::AllocDib(d, swap ? h : w, swap ? w : h, 24, nullptr, 0)) return false;
    // The most stored rows written before their Done (see the readers below): a strip of those
    // rows turned is handed on as columns.
    std::uint32_t unit = 0;
    if (TIFFIsTiled(t))
        TIFFGetField(t, TIFFTAG_TILELENGTH, &unit);
    else
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &unit);
    if (unit == 0 || unit > h) unit = h;
    if (unit <= kBandRows)
        unit *= (kBandRows + unit - 1) / unit;
    else if (!TIFFIsTiled(t))
        unit = kBandRows;
    OrientedRows out(d, orientation, w, h, 3, unit);

    std::uint16_t photometric = 0, bps = 0, spp = 0, planar = PLANARCONFIG_CONTIG, comp = 0;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &comp);
    const bool plainRgb = photometric == PHOTOMETRIC_RGB && bps == 8 && (spp == 3 || spp == 4) &&
                          planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t) &&
                          comp != COMPRESSION_OJPEG;
    bool ok = false;
    try {
        ok = plainRgb ? ReadRgbStrips(t, mf, out, int(w), int(h), spp)
                      : ReadRgbaBands(t, mf, out, int(w), int(h));
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) out.Finish();
    if (!ok || mf.error) {
        FreeDIB(d);
        return false;
    }
    return true;
}

bool ReadTiff(const std::uint8_t* data, std::size_t size, dib& d) {
    pixmora::PngMemoryBytes bytes{data, size};
    return ReadFrom({&pixmora::PngMemoryBytes::Fetch, &bytes, static_cast<long long>(size)}, data,
                    -1, d);
}

bool ReadTiffFile(int fd, long long size, dib& d) {
    d = dib{};
    const std::unique_ptr<pixmora::PngFileBytes> bytes(new (std::nothrow)
                                                           pixmora::PngFileBytes(fd, size));
    return bytes && ReadFrom({&pixmora::PngFileBytes::Fetch, bytes.get(), size}, nullptr, fd, d);
}

const pixmora::FormatReader kTiffReader{50,        "TIFF-Bilder", "*.tif;*.tiff", &SniffTiff,
                                        &ReadTiff, 200,           nullptr,        &ReadTiffFile};
const pixmora::RegisterReader kRegisterTiff(kTiffReader);

} // namespace
