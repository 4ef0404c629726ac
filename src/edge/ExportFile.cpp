/*
 * Computes a picture's export as one RGBA buffer and encodes it into the target file. Export
 * renders the buffer tile by tile on up to two threads, joins them, narrows it to the content box
 * when trimming, clears it if asked, and hands what remains to the WebP or PNG writer.
 * WriteRgbaWebp encodes into memory and opens the target only once the encoder has succeeded. The
 * caller's progress function is asked during both rendering and writing.
 */
#include "edge/ExportFile.h"

#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "files/SafeReplace.h"
#include "files/SystemFile.h"

namespace exportio {
namespace {

using std::int32_t;
using std::uint8_t;

// The result is computed in tiles of this size, each from a window around it: a tile without a
// boundary nearby costs a copy of the picture's rows.
constexpr int32_t kTile = 256;

// What the hook needs, passed through libwebp's single user_data pointer. cancelled is read after
// the encoder returns, to tell the user's stop from a failed encoding.
struct WebpProgress {
    const pngio::SaveProgress* progress;
    int32_t height;
    bool cancelled = false;
};

int WebpHook(int percent, const WebPPicture* picture) {
    auto* p = static_cast<WebpProgress*>(picture->user_data);
    // The percentage becomes rows, multiplied in 64 bits: 40 % of 500 rows reports 200. An empty
    // function is not called.
    if (*p->progress &&
        !(*p->progress)(int32_t(std::int64_t(p->height) * percent / 100), p->height)) {
        p->cancelled = true;
        return 0;
    }
    return 1;
}

} // namespace

pngio::SaveResult WriteRgbaWebp(const std::filesystem::path& target, const std::uint8_t* rgba,
                                std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                                bool lossless, std::int32_t quality, std::string* error,
                                const pngio::SaveProgress& progress) {
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        return pngio::SaveResult::Failed;
    };
    if (!rgba || width <= 0 || height <= 0) return fail("Es ist kein Bild zum Speichern da.");
    if (width > kMaxWebpSide || height > kMaxWebpSide)
        return fail("WebP-Bilder können höchstens 16383 × 16383 Pixel groß sein; dieses ist " +
                    std::to_string(width) + " × " + std::to_string(height) +
                    " Pixel groß. Als PNG kann es exportiert werden.");
    if (stride > INT32_MAX) return fail("Nicht genug Speicher.");

    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        return fail("Die WebP-Bibliothek passt nicht zu diesem Programm.");
    config.lossless = lossless ? 1 : 0;
    // For lossless files libwebp reads quality as effort spent on compression, not as fidelity, so
    // the caller's value applies to lossy files only.
    config.quality = lossless ? 75.0f : float(std::clamp(quality, 0, 100));
    config.alpha_quality = 100;
    config.exact = 1;
    // Has to be set before the import, which fills ARGB or YUV planes by this flag; lossless
    // coding needs ARGB.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    // Frees the encoder's picture and output on each return below; both are initialised by now, so
    // this is valid even if the import fails.
    struct Release {
        WebPPicture* picture;
        WebPMemoryWriter* memory;
        ~Release() {
            WebPPictureFree(picture);
            WebPMemoryWriterClear(memory);
        }
    } release{&picture, &memory};
    if (!WebPPictureImportRGBA(&picture, rgba, int(stride))) return fail("Nicht genug Speicher.");
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    WebpProgress hook{&progress, height};
    picture.progress_hook = WebpHook;
    picture.user_data = &hook;
    if (!WebPEncode(&config, &picture)) {
        if (hook.cancelled || picture.error_code == VP8_ENC_ERROR_USER_ABORT)
            return pngio::SaveResult::Cancelled;
        if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
            picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            return fail("Nicht genug Speicher.");
        return fail("Die WebP-Kodierung ist fehlgeschlagen (Fehler " +
                    std::to_string(int(picture.error_code)) + ").");
    }

    fileio::SafeReplace replace;
    std::string reason;
    if (!replace.Begin(target, &reason)) return fail(reason);
    // A short write need not set errno. Cleared first, a leftover value cannot pass for the cause,
    // and EIO stands in when none is given.
    errno = 0;
    if (std::fwrite(memory.mem, 1, memory.size, replace.File()) != memory.size)
        return fail(fileio::SystemReason(errno ? errno : EIO));
    bool targetChanged = false;
    if (!replace.Commit(&reason, &targetChanged)) {
        // Called for the error text alone: targetChanged decides the result, since a failed commit
        // may already have altered the target.
        fail(reason);
        return targetChanged ? pngio::SaveResult::PartlyWritten : pngio::SaveResult::Failed;
    }
    return pngio::SaveResult::Ok;
}

pngio::SaveResult Export(const std::filesystem::path& target, const dib& picture, const dib& mask,
                         const Settings& settings, std::string* error,
                         const pngio::SaveProgress& progress) {
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        return pngio::SaveResult::Failed;
    };
    const int32_t width = DIBWidth(picture), height = DIBHeight(picture);
    if (!picture.poi || !mask.poi || width <= 0 || height <= 0)
        return fail("Es ist kein Bild zum Speichern da.");
    pngio::RgbaRows rows;
    if (!rows.Prepare(picture, mask))
        return fail("Das Bild hat ein Format, das nicht exportiert werden kann, oder die Maske "
                    "passt nicht zum Bild.");
    const std::ptrdiff_t stride = std::ptrdiff_t(width) * 4;
    std::unique_ptr<uint8_t[]> rgba(new (std::nothrow)
                                        uint8_t[std::size_t(stride) * std::size_t(height)]);
    if (!rgba) return fail("Nicht genug Speicher.");

    // Computing counts as the first half of the bar, writing as the second.
    const int32_t total = height > INT32_MAX / 2 ? INT32_MAX : 2 * height;
    auto report = [&](std::int64_t done) {
        return !progress || progress(int32_t(done * total / (2 * std::int64_t(height))), total);
    };
    edge::Source source;
    source.mask = &mask;
    source.width = width;
    source.height = height;
    source.rgba = [&rows](int32_t y, int32_t x0, int32_t n, uint8_t* out) {
        rows.Row(y, x0, n, out);
    };
    // Rows of tiles are taken in turn by this thread and a helper, each computing in its own
    // workspace; only this thread reports progress, and a cancel stops both after their row.
    const int32_t tileRows = (height - 1) / kTile + 1;
    // next hands each row of tiles to exactly one thread, so the threads write separate parts of
    // rgba and need no lock.
    std::atomic<int32_t> next{0}, rowsDone{0};
    std::atomic<bool> stop{false}, outOfMemory{false};
    auto renderRows = [&](bool reporting) {
        try {
            edge::Workspace work;
            while (!stop.load()) {
                if (reporting && !report(std::int64_t(rowsDone.load()) * kTile)) {
                    stop = true;
                    break;
                }
                const int32_t row = next.fetch_add(1);
                if (row >= tileRows) break;
                const int32_t y = row * kTile;
                for (int32_t x = 0; x < width; x += kTile) {
                    const edge::Rect tile{x, y, std::min(kTile, width - x),
                                          std::min(kTile, height - y)};
                    edge::Render(source, settings.edges, tile,
                                 rgba.get() + y * stride + std::ptrdiff_t(x) * 4, stride, &work);
                }
                ++rowsDone;
            }
        } catch (const std::bad_alloc&) {
            // An exception leaving the helper's thread function would terminate the program, so
            // running out of memory travels as a flag; stop keeps the other thread from taking
            // further rows.
            outOfMemory = true;
            stop = true;
        }
    };
    std::thread helper;
    if (tileRows > 1 && std::thread::hardware_concurrency() > 1) {
        try {
            helper = std::thread(renderRows, false);
        } catch (const std::system_error&) {
        }
    }
    renderRows(true);
    // The helper works on this function's locals, and the checks below need its final flags, so it
    // has to end first.
    if (helper.joinable()) helper.join();
    // Tested before stop, which running out of memory sets too; the other order would report it as
    // a cancel.
    if (outOfMemory) return fail("Nicht genug Speicher.");
    if (stop) return pngio::SaveResult::Cancelled;

    edge::Rect box{0, 0, width, height};
    if (settings.trim) {
        box = edge::ContentBox(rgba.get(), width, height, stride, settings.margin);
        if (box.Empty())
            return fail("Das Bild ist ganz durchsichtig: Auf Inhalt zuschneiden ließe kein Pixel "
                        "übrig.");
    }
    // Trimming copies nothing: the box is a start and a size within the full buffer, with the
    // stride unchanged. In a picture 100 wide, a box at (10, 5) starts at byte 5 * 400 + 40 =
    // 2040.
    const uint8_t* first = rgba.get() + box.y * stride + std::ptrdiff_t(box.x) * 4;
    if (settings.clear)
        edge::ClearTransparent(rgba.get() + box.y * stride + std::ptrdiff_t(box.x) * 4, box.w,
                               box.h, stride);
    // The WebP writer counts the rows of the box, fewer after trimming, so they are rescaled to
    // the picture's height: row 100 of 200 in a picture of 1000 gives 1000 + 500, or 1500 of 2000.
    const pngio::SaveProgress writing = [&](int32_t done, int32_t all) {
        return report(std::int64_t(height) + std::int64_t(done) * height / std::max(all, 1));
    };
    if (settings.format == Format::Webp)
        return WriteRgbaWebp(target, first, box.w, box.h, stride, settings.lossless,
                             settings.quality, error, writing);
    return pngio::WriteRgbaPng(target, first, box.w, box.h, stride, error, writing);
}

} // namespace exportio
