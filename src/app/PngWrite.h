// Writing PNG files with transparency, with libpng. No Qt.
//
// Writing stores the picture at its own size as 8-bit RGBA: alpha 255 where the mask bit is 0,
// 0 where it is 1, the colours unchanged. The file appears under its name only when it is
// complete and on disk (SafeReplace.h); until then an older file of that name stays as it was.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/Pixmora3.h"

namespace pngio {

// PartlyWritten: failed after an existing file had been partly overwritten in place (only where
// it is written in place, see SafeReplace.h); the error names where the complete picture is.
enum class SaveResult { Ok, Failed, Cancelled, PartlyWritten };

// Called now and then while the rows are written, with the number written so far and the total;
// returning false cancels the saving (the target stays as it was).
using SaveProgress = std::function<bool(std::int32_t rowsDone, std::int32_t rowsTotal)>;

// Writes picture (1, 4 or 8 bits with colour table, 16, 24 or 32 bits) with its 1-bit mask of
// the same size to target, which appears only when complete (SafeReplace.h); on Failed and
// Cancelled an existing target is untouched. On Failed and PartlyWritten, *error holds the reason
// in German.
SaveResult WritePng(const std::filesystem::path& target, const dib& picture, const dib& mask,
                    std::string* error, const SaveProgress& progress = {});

} // namespace pngio
