#include "files/PngOpen.h"

#include <cerrno>
#include <cstring>

#include "files/PngRead.h"
#include "files/SafeReplace.h"
#include "files/SystemFile.h"
#include "platform/files.h"
#include "imaging/pixmora3.h"

namespace pngio {
namespace {

// The helper's CPU budget a pixel: as the imaging library's PNG reader (16-bit interlaced files
// are the slowest; bench/bench_decode_budget measures them).
constexpr double kNanosPerPixel = 400;

bool Job(int fd, long long /*bytes*/, dib* out, std::string* error) {
    return DecodeTransparencyPng(fd, out, error);
}

// A helper that gave no reason crashed, ran out of one of its limits or answered with rubbish.
constexpr char kNoReason[] =
    "Die Datei ließ sich nicht entschlüsseln: das Lesen wurde abgebrochen, weil es mehr "
    "Speicher oder Rechenzeit brauchte, als ein Bild dieser Größe braucht, oder weil der "
    "PNG-Leser abstürzte.";

} // namespace

const pixmora::IsolatedJob& TransparencyJob() {
    static const pixmora::IsolatedJob job{kPngHelperName, "png-transparency", 2, &Job};
    return job;
}

bool DecodeTransparencyPng(int fd, dib out[2], std::string* error) {
    out[0] = out[1] = dib{};
    PngReader reader;
    auto refuse = [&](const std::string& reason) {
        FreeDIB(out[0]);
        FreeDIB(out[1]);
        if (error) *error = reason;
        return false;
    };
    pixmora::NoteDecodeCost(kNanosPerPixel);
    if (!reader.OpenDescriptor(fd)) return refuse(reader.Error());
    const std::int32_t W = reader.Width(), H = reader.Height();
    // In the helper this tightens the limits to what a picture of this size needs.
    pixmora::NotePictureSize(W, H, 32);
    newdib(out[0], W, H, 24, nullptr, 0);
    newdib(out[1], W, H, 1, nullptr, 0);
    if (!out[0].poi || !out[1].poi)
        return refuse("Nicht genug Speicher für ein Bild von " + std::to_string(W) + " × " +
                      std::to_string(H) + " Bildpunkten.");
    // Every mask bit is written (0 where alpha is at its maximum, else 1); padding stays 0.
    std::memset(out[1].poi, 0, std::size_t(H) * std::size_t(out[1].bytew));
    // Straight into the dibs' bottom-up rows: row 0 of the picture is the last stored row.
    ReadTarget target;
    target.bgr = DIBRow(out[0], 0);
    target.bgrStride = -std::ptrdiff_t(out[0].bytew);
    target.mask = DIBRow(out[1], 0);
    target.maskStride = -std::ptrdiff_t(out[1].bytew);
    if (!reader.Read(target)) return refuse(reader.Error());
    return true;
}

OpenResult OpenTransparencyPng(const std::filesystem::path& path, dib out[2], std::string* error) {
    out[0] = out[1] = dib{};
    std::string reason;
    // A save into this file that was cut short is finished first (SafeReplace.h).
    fileio::FinishInterruptedSavesAndTell(path.parent_path().empty() ? "." : path.parent_path());
    // Only a regular file, opened without blocking: a FIFO named x.png must not hang the open.
    const platform::OpenedFile f = platform::OpenRegularFile(path.c_str());
    const platform::FdGuard guard(f.fd);
    if (f.fd < 0) {
        reason = fileio::OpenRefusal(f);
    } else if (f.size == 0) {
        reason = "Die Datei ist leer.";
    } else {
        switch (pixmora::DecodeIsolated(TransparencyJob(), f.fd, f.size, out, &reason)) {
        case pixmora::IsolatedResult::Ok:
            return OpenResult::Ok;
        case pixmora::IsolatedResult::Cancelled:
            return OpenResult::Cancelled;
        case pixmora::IsolatedResult::Refused:
            if (reason.empty()) reason = kNoReason;
            break;
        }
    }
    if (error) *error = reason;
    return OpenResult::Refused;
}

} // namespace pngio
