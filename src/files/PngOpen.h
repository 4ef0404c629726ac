// Opening a PNG file with transparency as the document's picture and mask. The file is decoded by
// a small helper program under the same kernel limits and sandbox as the imaging library's
// decoder (imaging/isolation.h): a file that crashes libpng or runs past its limits costs that
// file, never the program or the open document. No Qt.
#pragma once
#include <filesystem>
#include <string>

#include "core/Pixmora3.h"
#include "imaging/isolation.h"

namespace pngio {

// The helper program, installed beside the imaging library's own.
inline constexpr const char* kPngHelperName = "trennwerk-png-decode";

// The job the helper runs: out[0] the colours (24 bits a pixel), out[1] the mask (1 bit a pixel,
// 1 = transparent), both W x H and bottom-up as every dib.
const pixmora::IsolatedJob& TransparencyJob();

// The same decoding in this process (the job's body, and the benchmark's baseline). On false
// both dibs are empty and *error holds the German reason.
bool DecodeTransparencyPng(int fd, dib out[2], std::string* error);

enum class OpenResult { Ok, Refused, Cancelled };

// Opens path (a regular file only) and decodes it in the helper. Ok: out[0] and out[1] belong to
// the caller. Refused: *error says why in German (one sentence or two, no file name). Cancelled:
// the platform sink's KeepWaiting said stop. Otherwise both dibs are empty.
OpenResult OpenTransparencyPng(const std::filesystem::path& path, dib out[2], std::string* error);

} // namespace pngio
