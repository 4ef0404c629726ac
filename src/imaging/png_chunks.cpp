/*
 * Feeds a PNG decoder a byte stream with the unneeded ancillary chunks left out. The filter pulls
 * raw bytes through a fetch function and its context, so file and memory sources serve it alike.
 * It alternates between peeking at a chunk's eight-byte head and handing on the bytes still owed
 * of a kept chunk. Its position lives in the filter and is passed with each fetch, so the sources
 * need no seek.
 */
#include "imaging/png_chunks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace pixmora {
namespace {

// Declared chunk lengths above this are invalid; such a chunk goes to libpng, which says so.
constexpr std::uint32_t kMaxChunkLength = 0x7fffffffu;

bool Letter(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

long long PngFileBytes::Fetch(void* self, long long offset, std::uint8_t* out, std::size_t n) {
    auto* f = static_cast<PngFileBytes*>(self);
    if (offset >= f->size_) return 0;
    n = std::size_t(std::min<long long>(static_cast<long long>(n), f->size_ - offset));
    std::size_t done = 0;
    while (done < n) {
        const long long at = offset + static_cast<long long>(done);
        if (at >= f->bufOffset_ && at < f->bufOffset_ + static_cast<long long>(f->bufBytes_)) {
            const std::size_t from = std::size_t(at - f->bufOffset_);
            const std::size_t k = std::min(n - done, f->bufBytes_ - from);
            std::memcpy(out + done, f->buf_ + from, k);
            done += k;
            continue;
        }
        // Large pieces straight into place, small ones through the buffer.
        const bool direct = n - done >= sizeof f->buf_;
        // A direct read leaves the buffer and its window as they were, so bytes buffered earlier
        // can still be served afterwards.
        std::uint8_t* to = direct ? out + done : f->buf_;
        const std::size_t want = direct ? n - done : sizeof f->buf_;
        ssize_t got;
        do {
            got = ::pread(f->fd_, to, want, off_t(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        if (got == 0) break; // the file got shorter meanwhile
        if (direct) {
            done += std::size_t(got);
        } else {
            // Nothing counts as done yet: the next round finds the position inside the new window
            // and copies from there, even after a short read.
            f->bufOffset_ = at;
            f->bufBytes_ = std::size_t(got);
        }
    }
    return static_cast<long long>(done);
}

long long PngMemoryBytes::Fetch(void* self, long long offset, std::uint8_t* out, std::size_t n) {
    const auto* m = static_cast<const PngMemoryBytes*>(self);
    if (offset < 0 || std::uint64_t(offset) >= m->size) return 0;
    const std::size_t k = std::min(n, m->size - std::size_t(offset));
    std::memcpy(out, m->data + offset, k);
    return static_cast<long long>(k);
}

PngChunkFilter::PngChunkFilter(PngFetch fetch, void* context, const char* keep)
    : fetch_(fetch), context_(context), keep_(keep ? keep : "") {}

// Starts with the eight signature bytes owed again; the count of skipped bytes carries on across
// passes.
void PngChunkFilter::Rewind() {
    offset_ = 0;
    passing_ = 8;
    last_ = ended_ = false;
}

bool PngChunkFilter::Kept(const std::uint8_t* type) const {
    for (const char* k = keep_; std::strlen(k) >= 4; k += 4)
        if (std::memcmp(k, type, 4) == 0) return true;
    return false;
}

long long PngChunkFilter::Read(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (passing_ > 0) {
            const std::size_t k =
                std::size_t(std::min<long long>(passing_, static_cast<long long>(n - done)));
            const long long got = fetch_(context_, offset_, out + done, k);
            if (got < 0) return -1;
            offset_ += got;
            passing_ -= got;
            done += std::size_t(got);
            if (std::size_t(got) < k) break; // the file ends here
            // Set only once the last byte of IEND is out, so a caller reading in small pieces
            // still gets the whole chunk.
            if (passing_ == 0 && last_) ended_ = true;
            continue;
        }
        if (ended_) break;
        std::uint8_t head[8];
        const long long got = fetch_(context_, offset_, head, sizeof head);
        if (got < 0) return -1;
        // The peek did not move the offset, so these bytes are fetched again and handed on; the
        // next peek then gets 0 and ends the loop.
        if (got < 8) { // a chunk cut short: libpng gets what there is and finds the end
            passing_ = got;
            if (got == 0) break;
            continue;
        }
        const std::uint32_t length = (std::uint32_t(head[0]) << 24) |
                                     (std::uint32_t(head[1]) << 16) |
                                     (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
        const std::uint8_t* type = head + 4;
        const bool letters =
            Letter(type[0]) && Letter(type[1]) && Letter(type[2]) && Letter(type[3]);
        // Bit 0x20 marks a lower-case letter: tEXt is ancillary, IHDR is not.
        const bool ancillary = letters && (type[0] & 0x20) != 0;
        if (!ancillary || length > kMaxChunkLength || Kept(type)) {
            // The head counts too, as it was only peeked at: an IHDR with 13 data bytes passes 25.
            // Widening before the sum keeps a length near 2^32 from wrapping.
            passing_ = 12 + static_cast<long long>(length); // length, type, data, CRC
            last_ = letters && std::memcmp(type, "IEND", 4) == 0;
            continue;
        }
        // A length reaching past the file's end is harmless here: the next fetch returns 0 and the
        // stream ends.
        offset_ += 12 + static_cast<long long>(length);
        skipped_ += 12 + static_cast<long long>(length);
    }
    return static_cast<long long>(done);
}

} // namespace pixmora
