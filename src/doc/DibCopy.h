// Copies of a dib with their own memory. No Qt.
#pragma once
#include "core/Pixmora3.h"

namespace doc {

// Shows the memory message (error icon, OK button).
void ShowNotEnoughMemory();

// A copy of d with its own memory: same size, depth and colour table, same pixels. An empty
// record when d holds no pixels. When memory is short the memory message is shown (error icon)
// and the copy has no pixels. d is not changed.
dib CopyDIB(const dib& d);

// CopyDIB without the message: false when memory was short (out then has no pixels). out is
// overwritten, not freed.
bool TryCopyDIB(const dib& d, dib& out);

} // namespace doc
