// OpenDib and GetDIBOpenFilter. OpenDib opens only regular files (without blocking, so a FIFO
// cannot hang it) and hands the open file to the decoder helper program, which decodes it under
// kernel limits (isolation.cpp). There the reader whose signature matches the first bytes decodes
// the file (the content decides, not the extension), straight from the descriptor where it can;
// the others get it read into memory once.
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "platform/files.h"
#include "imaging/pixmora3.h"

namespace {
// Files above this size are refused before reading (no picture within the limits needs more).
constexpr long long kMaxFileBytes = 2LL << 30;
// The readers' signatures all lie in the first bytes of a file.
constexpr std::size_t kSniffBytes = 256;

bool ReadAt(int fd, long long offset, void* to, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(to);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false; // an error, or the file got shorter meanwhile
        p += got;
        n -= std::size_t(got);
        offset += got;
    }
    return true;
}

// The first reader whose signature matches the first bytes.
const pixmora::FormatReader* FindReader(const std::uint8_t* head, std::size_t n) {
    std::size_t count = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (readers[i]->sniff(head, n)) return readers[i];
    return nullptr;
}

bool DecodeJob(int fd, long long bytes, dib* out, std::string* /*error*/) {
    return pixmora::DecodePictureFile(fd, bytes, out[0]);
}
} // namespace

namespace pixmora {

bool DecodePictureFile(int fd, long long size, dib& d) {
    d = dib{};
    if (size <= 0 || size > kMaxFileBytes) return false;
    const std::size_t n = std::size_t(size);

    std::uint8_t head[kSniffBytes];
    const std::size_t headBytes = n < kSniffBytes ? n : kSniffBytes;
    if (!ReadAt(fd, 0, head, headBytes)) return false;
    const FormatReader* reader = FindReader(head, headBytes);
    if (!reader) return false; // no picture format of ours: nothing more is read
    NoteDecodeCost(reader->cpuNanosPerPixel);

    dib result{};
    bool ok = false;
    if (reader->readFile) {
        ok = reader->readFile(fd, size, result);
    } else {
        // Not zero-filled first: every byte is read.
        std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[n]);
        if (!data) return false;
        if (ReadAt(fd, 0, data.get(), n)) ok = reader->read(data.get(), n, result);
    }
    if (ok && result.poi) {
        d = result;
        return true;
    }
    FreeDIB(result);
    return false;
}

const IsolatedJob& PictureJob() {
    static const IsolatedJob job{kDecodeHelperName, "picture", 1, &DecodeJob};
    return job;
}

} // namespace pixmora

void OpenDib(dib& d, const char* fname, std::int32_t /*flags*/, void* /*hwnd*/) {
    d = dib{};
    const platform::OpenedFile f = platform::OpenRegularFile(fname);
    const platform::FdGuard guard(f.fd);
    if (f.fd < 0 || f.size <= 0 || f.size > kMaxFileBytes) return; // also FIFOs, devices, folders
    pixmora::DecodeIsolated(pixmora::PictureJob(), f.fd, f.size, &d);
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
