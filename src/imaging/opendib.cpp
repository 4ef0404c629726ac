// OpenDib and GetDIBOpenFilter: the reader whose signature matches the first bytes decodes the
// file, which is read into memory once. The extension does not decide, the content does.
#include <cstdio>
#include <memory>
#include <string>
#include <new>

#include "imaging/formats.h"

namespace {
// Files above this size are refused before reading (no picture within the limits needs more).
constexpr long long kMaxFileBytes = 2LL << 30;
// The readers' signatures all lie in the first bytes of a file.
constexpr std::size_t kSniffBytes = 256;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

bool ReadAt(std::FILE* f, long offset, void* to, std::size_t n) {
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(to, 1, n, f) == n;
}

// The first reader whose signature matches the first bytes.
const pixmora::FormatReader* FindReader(const std::uint8_t* head, std::size_t n) {
    std::size_t count = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (readers[i]->sniff(head, n)) return readers[i];
    return nullptr;
}
} // namespace

void OpenDib(dib& d, const char* fname, std::int32_t /*flags*/, void* /*hwnd*/) {
    d = dib{};
    if (!fname || !*fname) return;
    File f(std::fopen(fname, "rb"), &std::fclose);
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return;
    const long long size = std::ftell(f.get());
    if (size <= 0 || size > kMaxFileBytes) return; // also directories and empty files
    const std::size_t n = std::size_t(size);

    std::uint8_t head[kSniffBytes];
    const std::size_t headBytes = n < kSniffBytes ? n : kSniffBytes;
    if (!ReadAt(f.get(), 0, head, headBytes)) return;
    const pixmora::FormatReader* reader = FindReader(head, headBytes);
    if (!reader) return; // no picture format of ours: nothing more is read

    dib result{};
    bool ok = false;
    if (reader->readBlock) {
        // The whole file in one global block, which the reader may keep as the dib's pixels.
        const platform::HGLOBAL block = platform::GlobalAllocZero(n);
        if (!block) return;
        if (ReadAt(f.get(), 0, platform::GlobalPtr(block), n))
            ok = reader->readBlock(block, n, result);
        if (result.poih != block) platform::GlobalFree(block); // else it goes with result
    } else {
        // Not zero-filled first: fread writes every byte.
        std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[n]);
        if (!bytes) return;
        if (ReadAt(f.get(), 0, bytes.get(), n)) ok = reader->read(bytes.get(), n, result);
    }
    if (ok && result.poi)
        d = result;
    else
        FreeDIB(result);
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
