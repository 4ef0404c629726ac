// OpenDib and GetDIBOpenFilter: the file is read into memory once; the reader whose signature
// matches the first bytes decodes it. The extension does not decide, the content does.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imaging/formats.h"

namespace {
// Files above this size are refused before reading (no picture within the limits needs more).
constexpr long long kMaxFileBytes = 2LL << 30;

bool ReadWholeFile(const char* fname, std::vector<std::uint8_t>& out) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(fname, "rb"), &std::fclose);
    if (!f) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long long size = std::ftell(f.get());
    if (size <= 0 || size > kMaxFileBytes) return false; // also directories and empty files
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    try {
        out.resize(std::size_t(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}
} // namespace

void OpenDib(dib& d, const char* fname, std::int32_t /*flags*/, void* /*hwnd*/) {
    d = dib{};
    if (!fname || !*fname) return;
    std::vector<std::uint8_t> data;
    if (!ReadWholeFile(fname, data)) return;
    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!readers[i]->sniff(data.data(), data.size())) continue;
        dib result{};
        if (readers[i]->read(data.data(), data.size(), result) && result.poi) {
            d = result;
        } else {
            FreeDIB(result);
        }
        return;
    }
}

const char* GetDIBOpenFilter() {
    static const std::string filter = [] {
        std::size_t n = 0;
        const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
        std::string all, each;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string pat = readers[i]->patterns;
            all += (all.empty() ? "" : ";") + pat;
            each += std::string("|") + readers[i]->description + " (" + pat + ")|" + pat;
        }
        return "Alle Bilddateien (" + all + ")|" + all + each;
    }();
    return filter.c_str();
}
