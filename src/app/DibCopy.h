// Copies of a dib with their own memory, for the whole-image undo. No Qt.
#pragma once
#include "core/Pixmora3.h"

namespace doc {

// The memory message of a failed copy.
inline constexpr const char* kNotEnoughMemory = "Fehler: nicht genug Speicher für diese Operation!";

// A copy of d with its own memory: same size, depth and colour table, same pixels. An empty
// record when d holds no pixels. When memory is short the memory message is shown (error icon)
// and the copy has no pixels. d is not changed.
dib CopyDIB(const dib& d);

// copy becomes CopyDIB(d), after copy's own memory has been released. When copy already holds a
// bitmap that a fresh copy would give the same header and colour table (size, depth and table
// equal), its blocks are reused and only the pixels are copied; the result is the same record
// contents, and nothing can fail then.
void RefreshCopy(dib& copy, const dib& d);

} // namespace doc
