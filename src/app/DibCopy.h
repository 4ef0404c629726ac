// Copies of a dib with their own memory, for the whole-image undo. No Qt.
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

// The blocks of a record that is no longer needed, held for the next copy of the same layout so
// that it needs no fresh memory. Owns what it holds and frees it when it goes.
class SpareDib {
public:
    SpareDib() = default;
    ~SpareDib() { Release(); }
    SpareDib(const SpareDib&) = delete;
    SpareDib& operator=(const SpareDib&) = delete;

    // Takes over d's memory (d becomes empty); whatever was held before is freed.
    void Keep(dib& d);
    void Release();
    const dib& Held() const { return d_; }

private:
    friend bool TryRefreshCopy(dib& copy, const dib& d, SpareDib* spare);
    dib d_{};
};

// copy becomes CopyDIB(d), after copy's own memory has been released. When copy already holds a
// bitmap that a fresh copy would give the same header and colour table (size, depth and table
// equal), its blocks are reused and only the pixels are copied; the result is the same record
// contents, and nothing can fail then.
void RefreshCopy(dib& copy, const dib& d);

// RefreshCopy without the message, false when memory was short. Where copy's blocks do not fit
// and the spare's pixel block does, the copy is made with the spare's pixel memory (the record
// is still that of a fresh copy); the spare is emptied either way, and one that does not fit is
// freed before any fresh memory is asked for.
bool TryRefreshCopy(dib& copy, const dib& d, SpareDib* spare = nullptr);

} // namespace doc
