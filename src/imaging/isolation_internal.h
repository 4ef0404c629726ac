// What the program and its decoder helper share: the descriptors the helper is started with, the
// answer's layout, the limits and the test switches. Linux only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pixmora3.h"
#include "platform/wintypes.h"

namespace pixmora::isolation {

// The helper finds its end of the socket pair at descriptor 3; every other descriptor above 2
// is closed. It sandboxes itself first and then waits for one Request, which brings the open
// file as an SCM_RIGHTS descriptor: so a helper can be started before it is needed, and the
// next open does not wait for a program start.
constexpr int kSocketFd = 3;
constexpr int kMaxDibs = 2;

constexpr std::uint32_t kRequestMagic = 0x51334448; // "HD3Q"
constexpr std::uint32_t kAnswerMagic = 0x50334448;  // "HD3P"

// Two ways the pixels come back. Shared memory (memfd) becomes the picture's block without a
// copy, but comes in 4 KiB pages, which the kernel makes several times slower than the huge
// pages of ordinary memory. So where the program may read the helper's memory
// (process_vm_readv: same user, and the helper is its child), it asks for kCopyOut: the helper
// decodes into ordinary memory, answers with the addresses and waits; the program copies the
// pixels out and then sends kCopied. Where the copy is refused after all, it sends kSendShared
// and the helper answers again with shared memory.
constexpr std::uint32_t kCopyOut = 1;
constexpr char kCopied = 'D';
constexpr char kSendShared = 'F';

// Bands. With kCopyOut, a job of one dib whose decoder finishes its rows in order says so
// (NoteRowsDone), and the helper hands each band of about kBandBytes on while it decodes the
// next: an answer with kBandMagic, the dib's header and address, and the rows now final. The
// program copies them into its own block (made at the first band) and answers kBandCopied; the
// helper then gives those rows' memory back. So the helper holds a few bands instead of the
// picture, and after the decoder ends only the rows of no band are left to copy. Bands are
// checked like the answer (rows inside the picture, the same header and address each time).
//
//
// A decoder may also gather finished parts in a small buffer of its own (OrientedRows: rows, or
// the columns of a picture turned by a quarter) and hand each on as a block (cols > 0): the
// program copies the block's lines into its rows, and the helper lets the decoder reuse the
// buffer once the program has confirmed. The helper's dib then stays untouched. Each row's
// copied columns must grow as one interval, so the rows' missing parts are known for the answer.
constexpr std::uint32_t kBandMagic = 0x42334448; // "HD3B"
constexpr char kBandCopied = 'B';
constexpr char kBandsStop = 'S'; // the program cannot copy bands: the helper keeps every row
constexpr std::size_t kBandBytes = std::size_t(1) << 20;

struct Request {
    std::uint32_t magic;
    std::uint32_t flags; // kCopyOut or 0
    std::int64_t fileBytes;
    char switches[240]; // PIXMORA3_HELPER_TEST of the program at the time of the open
};
constexpr std::size_t kMaxHeaderBytes = sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD);

struct AnswerDib {
    std::uint64_t pixelOffset; // where the bottom row starts in this dib's memfd
    std::uint64_t address;     // kCopyOut: where the bottom row starts in the helper's memory
    std::uint32_t headerBytes; // BITMAPINFOHEADER and colour table
    std::uint8_t header[kMaxHeaderBytes];
};

struct Answer {
    std::uint32_t magic;
    std::uint32_t count;         // dibs, one memfd each, in this order; 0: refused, see error
    std::int32_t firstRow, rows; // kBandMagic: picture rows (from the top) of dibs[0] now final
    std::int32_t firstCol, cols; // kBandMagic with cols > 0: only these columns of those rows,
    std::uint64_t stripAddress;  // whose pixels lie in the helper's strip: row firstRow + i's at
    std::uint64_t stripStride;   // stripAddress + i * stripStride
    AnswerDib dibs[kMaxDibs];
    char error[512]; // why the job refused the file (German, zero-terminated), or empty
};

// Limits. The address space starts at what the largest picture allowed may need, the CPU time at
// kCpuStartSeconds (what reading a header may take; the hard limit is the ceiling). Once the
// file's header has declared the picture's size (AllocDib), both are set to what that size
// needs: the finished picture three times over (decoder work buffers) plus a fixed margin, and
// a base time plus a time per pixel. The rate is the format's (FormatReader::cpuNanosPerPixel:
// the slowest legitimate decode of that format measured, with a wide margin), or the slowest of
// all where the format is not known.
constexpr long long kMiB = 1LL << 20;
constexpr long long kAddressCeiling = 3584 * kMiB;
constexpr long long kAddressMargin = 256 * kMiB;
constexpr long long kCpuBaseSeconds = 3;
constexpr double kCpuNanosPerPixel = 1300.0;
constexpr long long kCpuStartSeconds = 30;
// Until the file has declared its picture's size, the helper has only this much CPU time: the
// work before the size (chunks, markers, container boxes) follows the file, not the picture.
// The helper's own start does not count.
constexpr long long kCpuBeforeSizeSeconds = 1;
constexpr long long kFileBytesPerCpuSecond = 128 * (1LL << 20);
constexpr long long kCpuCeilingSeconds =
    kCpuBaseSeconds + static_cast<long long>(double(kMaxPixels) * kCpuNanosPerPixel * 1e-9) + 1;
// The program waits at most this long (ms) beyond the CPU budget: a helper that sleeps uses no
// CPU time, and trennwerk-script has no cancel button.
constexpr int kWallMarginMs = 30000;
// A helper that has not run at all for this long (ms of the program's waiting) is taken for
// stopped (SIGSTOP, a debugger) or stuck: it is ended like one out of its budget. A decoder
// that works uses CPU time all along, even on a loaded machine.
constexpr int kIdleLimitMs = 5000;

// One message of `bytes` bytes with nfds (≤ kMaxDibs) descriptors on socket; true when it all
// went. Retried after signals.
bool SendMessage(int socket, const void* data, std::size_t bytes, const int* fds, int nfds);
// One message into data; true only when exactly `bytes` bytes came, none cut off. Descriptors
// that come with it are appended at fds[*nfds] up to maxFds (close-on-exec), any more closed.
bool ReceiveMessage(int socket, void* data, std::size_t bytes, int flags, int* fds, int maxFds,
                    int* nfds);

// The test switches of PIXMORA3_HELPER_TEST (see isolation.h).
struct TestSwitches {
    std::string fault;        // empty: none
    std::string copy;         // "0": shared memory only; "refused": the copy fails as if denied
    long long cpuSeconds = 0; // 0: the normal budget
    long long memMiB = 0;     // 0: the normal limit
    long long wallMs = 0;     // 0: the normal wait
    long long idleMs = 0;     // 0: kIdleLimitMs
};
TestSwitches ParseTestSwitches(const char* text);

// True in a build with AddressSanitizer, which reserves terabytes of address space: there the
// address-space limit is left off.
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace pixmora::isolation
