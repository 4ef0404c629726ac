// libFuzzer target for the PNG reader that opens "PNG Bild mit Transparenz" (pngio::PngReader).
// It reads from a path, so each input is handed over in an anonymous in-memory file. A file
// that opens must decode within its declared size: the rows are written into buffers of exactly
// that size, so AddressSanitizer sees any write beyond them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/PngRead.h"

namespace {
// Larger pictures are only opened, not decoded: their buffers alone would take the run's time.
constexpr std::int64_t kMaxDecodedPixels = std::int64_t(1) << 24;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("fuzz.png", 0);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += std::size_t(n);
    }
    {
        pngio::PngReader reader;
        if (reader.OpenDescriptor(fd)) {
            const std::int64_t w = reader.Width(), h = reader.Height();
            if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
                std::abort(); // Open promises the limits
            if (w * h <= kMaxDecodedPixels) {
                const std::ptrdiff_t bgrStride = std::ptrdiff_t(w) * 3;
                const std::ptrdiff_t maskStride = std::ptrdiff_t((w + 7) / 8);
                std::vector<std::uint8_t> bgr(std::size_t(bgrStride * h));
                std::vector<std::uint8_t> mask(std::size_t(maskStride * h));
                // Bottom-up, as into a dib: the first row at the end, negative strides.
                pngio::ReadTarget t;
                t.bgr = bgr.data() + bgrStride * (h - 1);
                t.bgrStride = -bgrStride;
                t.mask = mask.data() + maskStride * (h - 1);
                t.maskStride = -maskStride;
                if (!reader.Read(t) && reader.Error().empty()) std::abort(); // a refusal says why
            }
        } else if (reader.Error().empty()) {
            std::abort();
        }
    }
    close(fd);
    return 0;
}
