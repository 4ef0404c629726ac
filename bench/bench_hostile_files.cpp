// What files built to cost far more than their picture cost now, opened as the program opens
// them (through the decoder helper), each beside the open of the same picture without the
// hostile part (the baseline, same run). Each open runs in a process of its own, so that its
// figures are its own:
//   cpu_s          CPU time of the open, the program's side and the helper's together
//   helper_MiB     the helper's peak resident memory
//   program_MiB    the program's peak resident memory above what it held before the open
//   opened         1 when the file opened, 0 when it was refused
// Goals: a 64 x 64 PNG with a 2 GiB chunk at most 100 MiB and 1 s of CPU; an AVIF with 20000
// items at most 2 s of CPU; a JPEG with hundreds of scans near its plain decode.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "files/PngOpen.h"
#include "support/file_pieces.h"
#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path TempPath(const std::string& name) {
    return fs::temp_directory_path() /
           ("trennwerk-hostile-" + std::to_string(::getpid()) + "-" + name);
}

// ---- files ----

using filepieces::ChunkHead;
using filepieces::Piece;
using filepieces::SmallPng;

fs::path WriteSparse(const std::string& name, const std::vector<Piece>& pieces) {
    const fs::path p = TempPath(name);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const bool ok = filepieces::WritePieces(fd, pieces) >= 0;
    ::close(fd);
    return ok ? p : fs::path();
}

// A 64 x 64 PNG with a text chunk of `chunk` bytes before its image data and `tail` bytes of
// zeros after IEND.
fs::path HostilePng(const std::string& name, long long chunk, long long tail) {
    const Bytes png = SmallPng(64, 64);
    const Bytes head(png.begin(), png.begin() + 33), rest(png.begin() + 33, png.end());
    std::vector<Piece> pieces{{head}};
    if (chunk > 0) {
        pieces.push_back({ChunkHead(std::uint32_t(chunk), "tEXt")});
        pieces.push_back({{}, chunk});
        pieces.push_back({Bytes(4, 0)});
    }
    pieces.push_back({rest});
    if (tail > 0) pieces.push_back({{}, tail});
    return WriteSparse(name, pieces);
}

std::uint32_t Be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
           (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void SetBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// The test AVIF (64 x 32) with `extra` more items in its iinf box, written by hand: each an
// 'infe' of an Exif item without data. The meta box grows, so the file offsets of iloc (version
// 0, 4-byte offsets, no base offset, as libheif wrote it) move by as much.
fs::path ManyItemsAvif(int extra) {
    std::ifstream in(fs::path(TRENNWERK_BENCH_DATA_DIR) / "heif" / "quadrants.avif",
                     std::ios::binary);
    Bytes f((std::istreambuf_iterator<char>(in)), {});
    if (f.size() < 32) return {};
    Bytes add;
    for (int i = 0; i < extra; ++i) {
        const std::uint32_t id = std::uint32_t(100 + i);
        const Bytes e = {
            0, 0, 0,   21,  'i', 'n', 'f', 'e', 2, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id),
            0, 0, 'E', 'x', 'i', 'f', 0};
        add.insert(add.end(), e.begin(), e.end());
    }
    const std::size_t meta = Be32(f, 0); // after ftyp
    std::size_t iinf = 0, iloc = 0;
    for (std::size_t p = meta + 12; p + 8 <= meta + Be32(f, meta); p += Be32(f, p)) {
        if (std::memcmp(&f[p + 4], "iinf", 4) == 0) iinf = p;
        if (std::memcmp(&f[p + 4], "iloc", 4) == 0) iloc = p;
        if (Be32(f, p) < 8) return {};
    }
    if (!iinf || !iloc || f[iinf + 8] != 0 || f[iloc + 8] != 0 || f[iloc + 12] != 0x44) return {};
    // Each new item also gets a location (the coded picture's bytes): libheif refuses items
    // without one. id 2, data reference 2, base offset (0 or 4 bytes), extent count 2, then
    // offset 4 and length 4 each.
    const std::size_t baseBytes = f[iloc + 13] >> 4;
    if (baseBytes != 0 && baseBytes != 4) return {};
    const std::size_t entryBytes = 14 + baseBytes;
    const std::uint32_t delta = std::uint32_t(add.size() + std::size_t(extra) * entryBytes);
    const std::size_t count = (std::size_t(f[iloc + 14]) << 8) | f[iloc + 15];
    // The file's offsets move by delta: the base offset where there is one, else each extent's.
    std::uint32_t firstBase = 0, firstOffset = 0, firstLength = 0;
    for (std::size_t i = 0, p = iloc + 16; i < count; ++i) {
        std::uint32_t base = baseBytes ? Be32(f, p + 4) : 0;
        if (base != 0) SetBe32(f, p + 4, base += delta);
        const std::size_t at = p + 4 + baseBytes;
        const std::size_t extents = (std::size_t(f[at]) << 8) | f[at + 1];
        p = at + 2;
        for (std::size_t e = 0; e < extents; ++e, p += 8) {
            if (base == 0) SetBe32(f, p, Be32(f, p) + delta);
            if (i == 0 && e == 0)
                firstBase = base, firstOffset = Be32(f, p), firstLength = Be32(f, p + 4);
        }
    }
    Bytes locs;
    for (int i = 0; i < extra; ++i) {
        const std::uint32_t id = std::uint32_t(100 + i);
        Bytes l = {std::uint8_t(id >> 8), std::uint8_t(id), 0, 0};
        l.resize(l.size() + baseBytes, 0);
        if (baseBytes) SetBe32(l, 4, firstBase);
        l.insert(l.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        SetBe32(l, l.size() - 8, firstOffset);
        SetBe32(l, l.size() - 4, firstLength);
        locs.insert(locs.end(), l.begin(), l.end());
    }
    f[iloc + 14] = std::uint8_t((count + std::size_t(extra)) >> 8);
    f[iloc + 15] = std::uint8_t(count + std::size_t(extra));
    const std::size_t entries = (std::size_t(f[iinf + 12]) << 8) | f[iinf + 13];
    f[iinf + 12] = std::uint8_t((entries + std::size_t(extra)) >> 8);
    f[iinf + 13] = std::uint8_t(entries + std::size_t(extra));
    const std::size_t iinfEnd = iinf + Be32(f, iinf), ilocEnd = iloc + Be32(f, iloc);
    SetBe32(f, iinf, Be32(f, iinf) + std::uint32_t(add.size()));
    SetBe32(f, iloc, Be32(f, iloc) + std::uint32_t(locs.size()));
    SetBe32(f, meta, Be32(f, meta) + delta);
    // The later box first, so that the earlier one's place still holds.
    const auto at = [&](std::size_t i) { return f.begin() + std::ptrdiff_t(i); };
    if (iinfEnd > ilocEnd) {
        f.insert(at(iinfEnd), add.begin(), add.end());
        f.insert(at(ilocEnd), locs.begin(), locs.end());
    } else {
        f.insert(at(ilocEnd), locs.begin(), locs.end());
        f.insert(at(iinfEnd), add.begin(), add.end());
    }
    return WriteSparse("items-" + std::to_string(extra) + ".avif", {{f}});
}

// A w x h colour JPEG in three sequential scans (one per component, arithmetic coding), the
// luma scan repeated `repeats` more times.
fs::path ScansJpeg(int w, int h, int repeats) {
    static const jpeg_scan_info kScans[3] = {{1, {0, 0, 0, 0}, 0, 63, 0, 0},
                                             {1, {1, 0, 0, 0}, 0, 63, 0, 0},
                                             {1, {2, 0, 0, 0}, 0, 63, 0, 0}};
    // One flat colour: each scan codes to a few bytes a row of blocks, so hundreds of them make
    // a small file that costs the decoder the whole picture each time.
    Bytes b = filepieces::Jpeg(
        {.w = w,
         .h = h,
         .setup =
             [](jpeg_compress_struct& c) {
                 jpeg_set_quality(&c, 90, TRUE);
                 c.arith_code = TRUE;
                 c.scan_info = kScans;
                 c.num_scans = 3;
             },
         .markers = {},
         .row = [w](int, std::uint8_t* row) { std::memset(row, 128, std::size_t(w) * 3); }});
    std::vector<std::size_t> sos;
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) sos.push_back(i);
    if (sos.size() != 3) return {};
    const Bytes scan(b.begin() + std::ptrdiff_t(sos[0]), b.begin() + std::ptrdiff_t(sos[1]));
    Bytes more;
    for (int i = 0; i < repeats; ++i) more.insert(more.end(), scan.begin(), scan.end());
    b.insert(b.begin() + std::ptrdiff_t(sos[1]), more.begin(), more.end());
    return WriteSparse("scans-" + std::to_string(repeats) + ".jpg", {{b}});
}

// A 64 x 64 JPEG with `markers` APP1 markers of the largest size (zeros but for their first
// bytes; sparse) between its start and its frame.
fs::path App1Jpeg(int markers) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = 64;
    c.image_height = 64;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(64 * 3, 128);
    while (c.next_scanline < c.image_height) {
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const Bytes b(out, out + outSize);
    std::free(out);
    std::vector<Piece> pieces{{Bytes(b.begin(), b.begin() + 2)}};
    for (int i = 0; i < markers; ++i) {
        pieces.push_back({Bytes{0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f', 0, 0}});
        pieces.push_back({{}, 0xFFFF - 2 - 6});
    }
    pieces.push_back({Bytes(b.begin() + 2, b.end())});
    return WriteSparse("app1-" + std::to_string(markers) + ".jpg", pieces);
}

// ---- measuring ----

struct Figures {
    double cpuSeconds = 0;
    double helperMiB = 0, programMiB = 0;
    int opened = 0;
};

using filepieces::StatusKiB;

double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) * 1e-6;
}

// Runs open in a child process; its figures.
Figures Measure(const std::function<bool()>& open) {
    auto* shared = static_cast<Figures*>(::mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *shared = Figures{};
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts from here
        const long long before = StatusKiB("VmRSS:");
        rusage self0{};
        ::getrusage(RUSAGE_SELF, &self0);
        shared->opened = open() ? 1 : 0;
        rusage self1{}, children{};
        ::getrusage(RUSAGE_SELF, &self1);
        ::getrusage(RUSAGE_CHILDREN, &children); // the helper, reaped by the open
        shared->programMiB = double(StatusKiB("VmHWM:") - before) / 1024.0;
        shared->helperMiB = double(children.ru_maxrss) / 1024.0;
        shared->cpuSeconds = Seconds(self1.ru_utime) + Seconds(self1.ru_stime) -
                             Seconds(self0.ru_utime) - Seconds(self0.ru_stime) +
                             Seconds(children.ru_utime) + Seconds(children.ru_stime);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Figures f = *shared;
    ::munmap(shared, sizeof(Figures));
    return f;
}

bool OpenDibFile(const fs::path& p) {
    dib d{};
    OpenDib(d, p.c_str(), 0, nullptr);
    const bool ok = d.poi != nullptr;
    FreeDIB(d);
    return ok;
}

bool OpenTransparency(const fs::path& p) {
    dib out[2] = {};
    std::string error;
    const bool ok = pngio::OpenTransparencyPng(p, out, &error) == pngio::OpenResult::Ok;
    FreeDIB(out[0]);
    FreeDIB(out[1]);
    return ok;
}

void Run(benchmark::State& state, const fs::path& file, bool (*open)(const fs::path&)) {
    if (file.empty()) {
        state.SkipWithError("the file could not be made");
        return;
    }
    Figures f;
    for (auto _ : state) f = Measure([&] { return open(file); });
    state.counters["cpu_s"] = f.cpuSeconds;
    state.counters["helper_MiB"] = f.helperMiB;
    state.counters["program_MiB"] = f.programMiB;
    state.counters["opened"] = f.opened;
    fs::remove(file);
}

constexpr long long kGiB = 1LL << 30;

// OpenDib refuses files above 2 GiB unread, so its chunk and tail stay just below.
void BM_Png_Plain_OpenDib(benchmark::State& s) {
    Run(s, HostilePng("plain.png", 0, 0), OpenDibFile);
}
void BM_Png_ChunkBeforeImageData_OpenDib(benchmark::State& s) {
    Run(s, HostilePng("chunk.png", 2 * kGiB - (1 << 20), 0), OpenDibFile);
}
void BM_Png_AfterIend_OpenDib(benchmark::State& s) {
    Run(s, HostilePng("tail.png", 0, 2 * kGiB - (1 << 20)), OpenDibFile);
}
void BM_Png_Plain_Transparency(benchmark::State& s) {
    Run(s, HostilePng("plain-t.png", 0, 0), OpenTransparency);
}
void BM_Png_ChunkBeforeImageData_Transparency(benchmark::State& s) {
    Run(s, HostilePng("chunk-t.png", 2 * kGiB - 1, 0), OpenTransparency);
}
void BM_Png_AfterIend_Transparency(benchmark::State& s) {
    Run(s, HostilePng("tail-t.png", 0, 2 * kGiB), OpenTransparency);
}
void BM_Avif_Plain(benchmark::State& s) {
    Run(s, ManyItemsAvif(0), OpenDibFile);
}
// libheif takes at most 20000 boxes in one box, so the largest such file has 19990 more items.
void BM_Avif_20000Items(benchmark::State& s) {
    Run(s, ManyItemsAvif(19990), OpenDibFile);
}
void BM_Avif_4000Items(benchmark::State& s) {
    Run(s, ManyItemsAvif(4000), OpenDibFile);
}
void BM_Avif_8000Items(benchmark::State& s) {
    Run(s, ManyItemsAvif(8000), OpenDibFile);
}
void BM_Jpeg_ArithmeticScans_Plain(benchmark::State& s) {
    Run(s, ScansJpeg(8192, 8192, 0), OpenDibFile);
}
void BM_Jpeg_ArithmeticScans_250More(benchmark::State& s) {
    Run(s, ScansJpeg(8192, 8192, 250), OpenDibFile);
}

void BM_Jpeg_App1_Plain(benchmark::State& s) {
    Run(s, App1Jpeg(0), OpenDibFile);
}
// 30000 markers of 64 KiB: 1.97 GB of metadata, just below the size OpenDib reads at all.
void BM_Jpeg_App1_30000Markers(benchmark::State& s) {
    Run(s, App1Jpeg(30000), OpenDibFile);
}

#define HOSTILE(fn) BENCHMARK(fn)->Iterations(1)->Unit(benchmark::kMillisecond)
HOSTILE(BM_Png_Plain_OpenDib);
HOSTILE(BM_Png_ChunkBeforeImageData_OpenDib);
HOSTILE(BM_Png_AfterIend_OpenDib);
HOSTILE(BM_Png_Plain_Transparency);
HOSTILE(BM_Png_ChunkBeforeImageData_Transparency);
HOSTILE(BM_Png_AfterIend_Transparency);
HOSTILE(BM_Avif_Plain);
HOSTILE(BM_Avif_4000Items);
HOSTILE(BM_Avif_8000Items);
HOSTILE(BM_Avif_20000Items);
HOSTILE(BM_Jpeg_ArithmeticScans_Plain);
HOSTILE(BM_Jpeg_ArithmeticScans_250More);
HOSTILE(BM_Jpeg_App1_Plain);
HOSTILE(BM_Jpeg_App1_30000Markers);

} // namespace
