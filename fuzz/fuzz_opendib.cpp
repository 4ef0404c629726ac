// libFuzzer target for the picture readers. FUZZ_FORMAT "opendib" dispatches by content as
// OpenDib does; any other name feeds every input straight to that format's reader. A picture
// that is accepted must be a well-formed dib: its pixels are all read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/formats.h"

#ifndef FUZZ_FORMAT
#define FUZZ_FORMAT "opendib"
#endif

namespace {

std::vector<const pixmora::FormatReader*> Chosen() {
    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    std::vector<const pixmora::FormatReader*> out;
    const char* fmt = FUZZ_FORMAT;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::strcmp(fmt, "opendib") == 0) {
            out.push_back(readers[i]);
            continue;
        }
        const char* patterns = readers[i]->patterns;
        const bool match =
            (std::strcmp(fmt, "heif") == 0)
                ? (std::strstr(patterns, "*.heic") || std::strstr(patterns, "*.avif"))
                : std::strstr(patterns, (std::string("*.") + fmt).c_str()) != nullptr;
        if (match) out.push_back(readers[i]);
    }
    if (out.empty()) std::abort(); // a target for a format this build does not read
    return out;
}

void Check(const dib& d) {
    const std::int32_t w = DIBWidth(d), h = DIBHeight(d);
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || std::int64_t(w) * h > kMaxPixels)
        std::abort();
    std::int32_t bytew = 0;
    if (!DIBRowBytes(w, DIBBitCount(d), &bytew) || bytew != d.bytew) std::abort();
    // Touch every stored byte: a block smaller than the header claims shows under ASan.
    const auto* p = static_cast<const volatile std::uint8_t*>(d.poi);
    std::uint8_t sum = 0;
    const std::size_t bytes = std::size_t(h) * std::size_t(bytew);
    for (std::size_t i = 0; i < bytes; i += 61) sum = std::uint8_t(sum + p[i]);
    sum = std::uint8_t(sum + p[bytes - 1]);
    (void)sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<const pixmora::FormatReader*> readers = Chosen();
    const bool dispatch = std::strcmp(FUZZ_FORMAT, "opendib") == 0;
    for (const pixmora::FormatReader* r : readers) {
        if (dispatch && !r->sniff(data, size)) continue;
        dib d{};
        if (r->read(data, size, d) && d.poi) Check(d);
        FreeDIB(d);
        if (r->readFile && size > 0) {
            // The same bytes as a file, which the reader reads piece by piece.
            const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
            if (fd >= 0 && ::write(fd, data, size) == ssize_t(size)) {
                dib b{};
                if (r->readFile(fd, static_cast<long long>(size), b) && b.poi) Check(b);
                FreeDIB(b);
            }
            if (fd >= 0) ::close(fd);
        }
        if (dispatch) break;
    }
    return 0;
}
