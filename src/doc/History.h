// The document's history: the states it had before each change, to undo, and the states an undo
// left, to redo. No Qt.
//
// Invariant: undo_ holds, oldest first, the states before the changes that led to the current
// document; redo_ holds, nearest last, the states that undos left. The current state is in neither
// (the document holds it). A picture never changes after loading, so an entry shares it and never
// copies it; the mask is held as bands of rows, each band run-length coded, immutable, counted
// and shared with other entries (and with the band before it) wherever the bytes are equal. Undo
// and redo move one state between the two lists through the document. The newest kKeepAlways
// entries always stay; beyond them, entries go oldest first while the memory exceeds the budget.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/Pixmora3.h"

namespace doc {

// A loaded picture, shared by the document and the history's entries.
using SharedPicture = std::shared_ptr<const dib>;

// A holder that frees d's memory (FreeDIB) when its last copy goes; d's record stays a view of the
// same memory. Empty when memory for the holder is short (d's memory is then still the caller's).
SharedPicture OwnPicture(const dib& d);

class History {
public:
    static constexpr std::size_t kKeepAlways = 5;

    // The default budget: one eighth of the physical memory.
    static std::size_t DefaultBudget();

    explicit History(std::size_t budgetBytes = DefaultBudget());
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Stores the state before a change and drops what could be redone. When memory is short even
    // after dropping every older entry, the history is emptied and false returned: undoing across
    // a change that was not recorded would bring back a wrong state.
    bool Record(const SharedPicture& picture, const dib& mask);

    enum class Step {
        Done,
        Nothing,        // nothing to undo (redo)
        DoneWithoutWay, // done, but the state left could not be stored: there is no way back to it
        Refused,        // no memory for a mask of the restored size: nothing changed
    };
    // picture and mask become the newest recorded state (the nearest redo state); the current
    // one is kept to redo (undo). A mask of another size is replaced by a fresh one (the old one
    // freed); otherwise only the bands that differ are written.
    Step Undo(SharedPicture& picture, dib& mask);
    Step Redo(SharedPicture& picture, dib& mask);

    bool CanUndo() const { return !undo_.empty(); }
    bool CanRedo() const { return !redo_.empty(); }
    std::size_t UndoDepth() const { return undo_.size(); }
    std::size_t RedoDepth() const { return redo_.size(); }
    // Bytes the history holds: coded bands, entries, and pictures that only the history keeps.
    std::size_t MemoryBytes() const;

    std::size_t Budget() const { return budget_; }
    void SetBudget(std::size_t bytes);
    void Clear();

private:
    struct Band;
    struct Entry {
        SharedPicture picture;
        std::int32_t width = 0, height = 0, bytew = 0;
        std::size_t bandBytes = 0; // raw bytes per band (the last may be shorter)
        std::vector<Band*> bands;
    };

    Step Move(std::deque<Entry>& from, std::deque<Entry>& to, SharedPicture& picture, dib& mask);
    // Codes mask into out, sharing the bands of ref that are equal. False when memory is short
    // (out is then empty).
    bool Encode(const SharedPicture& picture, const dib& mask, const Entry* ref, Entry& out);
    Band* NewBand(const std::uint8_t* raw, std::size_t bytes);
    void Retain(Band* b);
    void Release(Band* b);
    void Adopt(Entry& e);
    void Drop(Entry& e);
    void DropOldest();
    void Trim();

    std::deque<Entry> undo_, redo_;
    std::size_t budget_;
    std::size_t bandMemory_ = 0, entryMemory_ = 0;
    // The pictures of the entries, each held once more here, with how many entries hold it.
    struct PictureUse {
        SharedPicture picture;
        std::size_t entries = 0;
    };
    std::unordered_map<const dib*, PictureUse> pictures_;
    std::vector<std::uint8_t> scratch_; // one coded band before it gets its own block
};

} // namespace doc
