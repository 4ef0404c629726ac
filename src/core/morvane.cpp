/*
 * Keeps fixed-size records in one contiguous block that is replaced by a larger or smaller one
 * whenever the count crosses a multiple of 100. Add, Insert and Delete work out the bytes needed,
 * swap the block if that differs from the present size, and then set or reset the cursor. Cursor
 * moves go through SetCurrent or ResetCursor, which also write the element's address to the
 * caller's variable. Because the block can move, element addresses fetched earlier do not outlive
 * a change of size.
 */
#include "core/morvane.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "platform/memory.h"
#include "platform/sink.h"

namespace {
// which tells the failing step: 1 for the first block, 2 for growing, 3 for shrinking.
void ReportAllocFailure(int which, std::uint64_t bytes, bool withLastError) {
    std::string text = "Error " + std::to_string(which) + " while trying to allocate " +
                       std::to_string(bytes) + " bytes of RAM. Not enough memory.";
    if (withLastError) text += std::to_string(platform::GetLastError());
    platform::MessageBox(text, "", platform::MB_OK | platform::MB_ICONERROR);
}
} // namespace

TDynaArray::~TDynaArray() {
    platform::GlobalFree(platform::GlobalHandle(poi));
    poi = nullptr;
    aobj = nullptr;
    aobjnr = -1;
}

// Rounds up to whole chunks: with 12-byte elements, counts 1 to 100 need 1200 bytes and 101 needs
// 2400. Zero is handled apart because c - 1 would wrap.
std::uint64_t TDynaArray::NeededBytes(std::uint32_t c) const {
    if (c == 0) return 0;
    return (std::uint64_t(c - 1) / buffersize + 1) * size * buffersize;
}

// A block of n bytes, or 0 when n does not fit the 32-bit block size or memory is short.
static platform::HGLOBAL AllocBlock(std::uint64_t n) {
    // amemsize has 32 bits, so a larger request is refused here, before the callers narrow n to
    // it.
    if (n > UINT32_MAX) return 0;
    return platform::GlobalAllocZero(std::size_t(n));
}

void TDynaArray::Tell() {
    if (outerset) outerset(outeraobj, aobj);
}

// Makes no range check; the index must be below count, or the address told to the caller lies
// outside the elements.
void TDynaArray::SetCurrent(std::int32_t index) {
    aobjnr = index;
    aobj = static_cast<std::uint8_t*>(poi) + std::size_t(std::uint32_t(index)) * size;
    Tell();
}

void TDynaArray::ResetCursor() {
    aobjnr = -1;
    aobj = nullptr;
    Tell();
}

void TDynaArray::CheckInvariants() const {
#ifndef NDEBUG
    assert((count == 0) == (poi == nullptr));
    assert(amemsize == NeededBytes(count));
    assert(aobjnr >= -1);
    assert(aobjnr != -1 || aobj == nullptr);
#endif
}

bool TDynaArray::AllocMoreMem() {
    const std::uint64_t n = NeededBytes(count);
    // False also means that nothing had to change, so Add and Insert compare the sizes themselves
    // before they take false for a failure.
    if (n == amemsize) return false;
    const bool first = count == 1 || poi == nullptr;
    const platform::HGLOBAL block = AllocBlock(n);
    if (!block) {
        ReportAllocFailure(first ? 1 : 2, n, !first);
        return false;
    }
    void* fresh = platform::GlobalPtr(block);
    if (poi) {
        // Only the old bytes are copied; the rest of the fresh block is still zero, which is why
        // Add need not clear a new element after growing.
        std::memcpy(fresh, poi, std::min<std::uint64_t>(amemsize, n));
        platform::GlobalFree(platform::GlobalHandle(poi));
    }
    // The cursor keeps its index; its address moves with the block.
    poi = fresh;
    amemsize = std::uint32_t(n);
    // Only aobj is corrected here. The caller's variable follows when Add or Insert calls
    // SetCurrent.
    if (aobjnr >= 0 && aobj) {
        const std::uint32_t idx = std::uint32_t(aobjnr) < count ? std::uint32_t(aobjnr) : count - 1;
        aobj = static_cast<std::uint8_t*>(poi) + std::size_t(idx) * size;
    }
    return true;
}

void TDynaArray::AllocLessMem() {
    const std::uint64_t n = NeededBytes(count);
    if (n == amemsize) return;
    if (count == 0) {
        platform::GlobalFree(platform::GlobalHandle(poi));
        poi = nullptr;
        amemsize = 0;
        return;
    }
    const platform::HGLOBAL block = AllocBlock(n);
    if (!block) {
        // Keep the larger block: every element still fits, nothing is lost. (Delete does not
        // get here: it takes the smaller block before it changes anything.)
        ReportAllocFailure(3, n, false);
        return;
    }
    void* fresh = platform::GlobalPtr(block);
    std::memcpy(fresh, poi, std::size_t(n));
    platform::GlobalFree(platform::GlobalHandle(poi));
    poi = fresh;
    amemsize = std::uint32_t(n);
}

void* TDynaArray::GetObject(std::uint32_t Index) {
    SetCurrent(std::int32_t(Index));
    return aobj;
}

void* TDynaArray::Add() {
    ++count;
    const std::uint64_t need = NeededBytes(count);
    // count is raised first because AllocMoreMem sizes the block from it. Going from 100 to 101
    // elements changes the need, going from 101 to 102 does not.
    if (need != amemsize) {
        if (!AllocMoreMem()) {
            --count; // allocation failed: the array stays as it was
            return nullptr;
        }
    } else {
        // The slot may still hold bytes of an element that Delete moved down or removed, so it is
        // cleared before reuse.
        std::memset(At(count - 1), 0, size);
    }
    SetCurrent(std::int32_t(count - 1));
    CheckInvariants();
    return aobj;
}

void* TDynaArray::Insert(std::int32_t nr) {
    // nr == count is allowed and appends.
    if (nr < 0 || std::uint32_t(nr) > count) return nullptr;
    ++count;
    if (NeededBytes(count) != amemsize && !AllocMoreMem()) {
        --count;
        return nullptr;
    }
    std::uint8_t* base = static_cast<std::uint8_t*>(poi);
    // The ranges overlap, hence memmove. Inserting at 2 into five elements makes count 6 and moves
    // 6 - 2 - 1 = 3 elements, from 2..4 to 3..5.
    std::memmove(base + std::size_t(nr + 1) * size, base + std::size_t(nr) * size,
                 std::size_t(count - std::uint32_t(nr) - 1) * size);
    std::memset(base + std::size_t(nr) * size, 0, size);
    SetCurrent(nr);
    CheckInvariants();
    return aobj;
}

void TDynaArray::Delete(std::int32_t nr) {
    if (nr < 0 || std::int64_t(nr) > std::int64_t(count) - 1) return;
    const std::uint32_t remaining = count - 1;
    const std::uint64_t n = NeededBytes(remaining);
    std::uint8_t* base = static_cast<std::uint8_t*>(poi);
    // True when the removal empties the last chunk but not the array, for example from 101
    // elements to 100.
    if (remaining > 0 && n != amemsize) {
        // Shrinking: take the smaller block first, so that a failure changes nothing. The
        // elements go across in the order of the step-by-step move, skipping element nr.
        const platform::HGLOBAL block = AllocBlock(n);
        if (!block) {
            ReportAllocFailure(3, n, false);
            return;
        }
        auto* fresh = static_cast<std::uint8_t*>(platform::GlobalPtr(block));
        const std::size_t head = std::size_t(nr) * size;
        std::memcpy(fresh, base, head);
        std::memcpy(fresh + head, base + head + size,
                    std::size_t(remaining - std::uint32_t(nr)) * size);
        platform::GlobalFree(platform::GlobalHandle(poi));
        poi = fresh;
        amemsize = std::uint32_t(n);
        count = remaining;
    } else {
        // Copies upwards from nr, so each element is read before it is overwritten; nothing is
        // copied when nr is the last one.
        for (std::uint32_t i = std::uint32_t(nr); i + 1 < count; ++i)
            std::memcpy(base + std::size_t(i) * size, base + std::size_t(i + 1) * size, size);
        count = remaining;
        AllocLessMem(); // releases the block when the last element went
    }
    // The cursor does not move on to a neighbour: WhileNext returns false after this until First
    // is called, whereas Next starts again at element 0.
    ResetCursor();
    CheckInvariants();
}

// Swaps the contents of two elements through a temporary copy. The cursor ends on nr2, where the
// former content of nr1 now lies; an index out of range changes nothing.
void TDynaArray::Change(std::int32_t nr1, std::int32_t nr2) {
    if (nr1 < 0 || nr2 < 0 || std::uint32_t(nr1) >= count || std::uint32_t(nr2) >= count) return;
    unsigned char* tmp = new unsigned char[size];
    std::memcpy(tmp, At(std::uint32_t(nr1)), size);
    std::memmove(At(std::uint32_t(nr1)), At(std::uint32_t(nr2)), size);
    std::memcpy(At(std::uint32_t(nr2)), tmp, size);
    delete[] tmp;
    SetCurrent(nr2);
}

void TDynaArray::Clear() {
    count = 0;
    platform::GlobalFree(platform::GlobalHandle(poi));
    poi = nullptr;
    amemsize = 0;
    ResetCursor();
    CheckInvariants();
}

void TDynaArray::First() {
    if (count == 0) return;
    SetCurrent(0);
}

// From a reset cursor the first call goes to element 0, so a Next loop needs no First. At the last
// element it returns false and the cursor stays there.
bool TDynaArray::Next() {
    if (count == 0 || std::int64_t(aobjnr) >= std::int64_t(count) - 1) return false;
    SetCurrent(aobjnr + 1);
    return true;
}

// Delivers the element under the cursor and then steps the number, so First must come before the
// loop. With two elements the calls deliver 0 and 1 and the third returns false, with aobjnr at 2
// and aobj still on element 1.
bool TDynaArray::WhileNext() {
    if (count == 0 || std::int64_t(aobjnr) > std::int64_t(count) - 1 || aobjnr < 0) return false;
    SetCurrent(aobjnr);
    // Only the number advances, so inside the loop body Cursor() is one more than the index of the
    // element in aobj.
    ++aobjnr;
    return true;
}
