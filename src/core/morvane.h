// morvane: the program's own container, TDynaArray.
//
// TDynaArray: a growable array of fixed-size records in one global memory block, grown and
// shrunk in chunks of 100 elements, with a cursor whose element address it also writes into one
// pointer variable of the caller.
//
// Invariants (checked by CheckInvariants() in debug builds after every change):
//  - count == 0  <=>  poi == nullptr and amemsize == 0;
//  - count >= 1  =>   amemsize == ((count - 1) / 100 + 1) * 100 * size;
//  - element i lives at poi + i * size; new elements are all zero bytes;
//  - aobjnr == -1  =>  aobj == nullptr (reset cursor); otherwise aobj == poi + aobjnr * size,
//    except after a complete First/WhileNext walk, where aobjnr == count and aobj is the last.
// After a failed allocation (reported through the message sink) the array is exactly as before
// (count, block, cursor); Add and Insert then return nullptr and Delete keeps the element.
#pragma once
#include <cstdint>

class TDynaArray {
public:
    // typpoi: the caller's pointer variable (nullptr: nobody is told). Typed, so that the
    // element address is stored into it as a T* without type punning.
    template <class T>
    TDynaArray(std::uint32_t thesize, T** typpoi)
        : outeraobj(typpoi), outerset(typpoi ? &StoreTyped<T> : nullptr), size(thesize) {}
    explicit TDynaArray(std::uint32_t thesize) : size(thesize) {}
    ~TDynaArray(); // Destroy
    TDynaArray(const TDynaArray&) = delete;
    TDynaArray& operator=(const TDynaArray&) = delete;

    bool AllocMoreMem();
    void AllocLessMem();
    void* GetObject(std::uint32_t Index);
    void* Add();
    void* Insert(std::int32_t nr);
    void Delete(std::int32_t nr);
    void Change(std::int32_t nr1, std::int32_t nr2);
    void Clear();
    void First();
    bool Next();
    bool WhileNext();

    std::uint32_t Count() const { return count; }
    std::int32_t Cursor() const { return aobjnr; }
    void* Current() const { return aobj; }
    void* Block() const { return poi; }
    std::uint32_t BlockBytes() const { return amemsize; }
    std::uint32_t ElementSize() const { return size; }
    // Element i without moving the cursor (i < Count()).
    void* At(std::uint32_t i) const {
        return static_cast<std::uint8_t*>(poi) + std::size_t(i) * size;
    }

private:
    template <class T> static void StoreTyped(void* var, void* value) {
        *static_cast<T**>(var) = static_cast<T*>(value);
    }
    void SetCurrent(std::int32_t index);
    void ResetCursor();
    void Tell();
    std::uint64_t NeededBytes(std::uint32_t c) const;
    void CheckInvariants() const;

    void* outeraobj = nullptr;                // the caller's variable
    void (*outerset)(void*, void*) = nullptr; // stores an address into it
    void* aobj = nullptr;
    void* poi = nullptr;
    std::uint32_t count = 0;
    std::int32_t aobjnr = -1;
    std::uint32_t amemsize = 0;
    std::uint32_t buffersize = 100;
    std::uint32_t size;
};
