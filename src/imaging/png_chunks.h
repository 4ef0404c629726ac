// What libpng is given of a PNG file: the signature and the chunks a reader needs. Ancillary
// chunks that it does not need are passed over by their declared length without reading a byte
// of them, so a text chunk of 2 GiB costs one seek; nothing after IEND is read at all. Critical
// chunks, and anything whose type is not four letters, go to libpng unchanged: it judges them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace pixmora {

// Raw bytes of the file: up to n bytes at offset into out, fewer only at the file's end; -1 on
// a read error (errno set).
using PngFetch = long long (*)(void* context, long long offset, std::uint8_t* out, std::size_t n);

// A file open for reading, read with pread through a small buffer (the descriptor's own
// position is never used: it may be shared with another process).
class PngFileBytes {
public:
    PngFileBytes(int fd, long long size) : fd_(fd), size_(size) {}
    static long long Fetch(void* self, long long offset, std::uint8_t* out, std::size_t n);

private:
    int fd_;
    long long size_;
    long long bufOffset_ = 0;
    std::size_t bufBytes_ = 0;
    std::uint8_t buf_[64 * 1024];
};

// Bytes in memory.
struct PngMemoryBytes {
    const std::uint8_t* data;
    std::size_t size;
    static long long Fetch(void* self, long long offset, std::uint8_t* out, std::size_t n);
};

// A picture file in memory (data, bytes), else open (fd, size). A reader that reads it with
// several decoders at once gives each its own OwnBytes.
struct PictureFile {
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    int fd = -1;
    long long size = 0;
};

// One decoder's own reading of a PictureFile: from memory, or from the descriptor through a
// buffer of its own (decoders reading far apart would otherwise refill one buffer by turns).
class OwnBytes {
public:
    // False when memory is short.
    bool Open(const PictureFile& f) {
        if (f.data) {
            memory_ = {f.data, f.bytes};
            size_ = static_cast<long long>(f.bytes);
            return true;
        }
        file_.reset(new (std::nothrow) PngFileBytes(f.fd, f.size));
        size_ = f.size;
        return file_ != nullptr;
    }
    PngFetch Fetch() const { return file_ ? &PngFileBytes::Fetch : &PngMemoryBytes::Fetch; }
    void* Context() { return file_ ? static_cast<void*>(file_.get()) : &memory_; }
    long long Size() const { return size_; }

private:
    std::unique_ptr<PngFileBytes> file_;
    PngMemoryBytes memory_{};
    long long size_ = 0;
};

class PngChunkFilter {
public:
    // keep: the ancillary chunk types to hand on, four letters each, one after the other
    // ("tRNS"); nullptr or "" for none.
    PngChunkFilter(PngFetch fetch, void* context, const char* keep);
    // The next n bytes of the filtered stream; fewer only at its end (after IEND, or where the
    // file ends); -1 on a read error (errno set).
    long long Read(std::uint8_t* out, std::size_t n);
    // Back to the file's first byte.
    void Rewind();
    // Bytes passed over unread so far (for the tests).
    long long Skipped() const { return skipped_; }

private:
    bool Kept(const std::uint8_t* type) const;

    PngFetch fetch_;
    void* context_;
    const char* keep_;
    long long offset_ = 0;  // of the next raw byte
    long long passing_ = 8; // bytes of the current chunk (or the signature) still to hand on
    bool last_ = false;     // the chunk being handed on is IEND
    bool ended_ = false;    // IEND handed on: the stream ends
    long long skipped_ = 0;
};

} // namespace pixmora
