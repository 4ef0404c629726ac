/*
 * Turns mask states into lists of counted, run-length coded bands and moves them between an undo
 * and a redo list. Recording codes the mask against the newest undo entry, so unchanged bands are
 * shared instead of stored again. Undo and redo run through one routine, which first codes the
 * state being left and then writes back just the bands that differ. Bands are raw pointers counted
 * by hand, and the memory totals move with those counts, so an entry has to be adopted once when
 * it joins a list and dropped once when it leaves.
 */
#include "doc/History.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "imaging/pixmora3.h"

namespace doc {

// Header of one memory block whose coded bytes follow directly after it, so a single allocation
// and a single free cover both.
struct History::Band {
    std::uint32_t refs;
    std::size_t raw;   // bytes of mask rows it stands for
    std::size_t coded; // bytes of code after this header
    std::uint8_t* Code() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* Code() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};

namespace {

// Bands of about this size: small enough that a stroke rewrites few bytes besides its own rows,
// large enough that an entry's list of bands stays a small fraction of the mask.
constexpr std::size_t kBandTarget = 16 * 1024;
// Shorter runs stay in the literal bytes around them.
constexpr std::size_t kMinRun = 4;

// The code: tokens of a varint (length << 1 | is-run), then the run's byte or the literal bytes.
std::size_t MaxCoded(std::size_t raw) {
    // A run token costs far less than the run it replaces, so the code can outgrow the raw bytes
    // just by the length prefixes of literals: 16384 literal bytes need a prefix of 3.
    return raw + raw / 4 + 32;
}

std::uint64_t Load64(const std::uint8_t* p) {
    // Copied rather than read through a cast pointer, because p may be at any alignment.
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The end of the run of v that starts at i (or i itself), not beyond n.
std::size_t RunEnd(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t v) {
    // The multiplication repeats v in all eight bytes, so whole words are compared first and
    // single bytes finish the tail.
    const std::uint64_t vv = 0x0101010101010101ull * v;
    while (i + 8 <= n && Load64(p + i) == vv) i += 8;
    while (i < n && p[i] == v) ++i;
    return i;
}

// Seven bits a byte, lowest first, with the top bit set while more follow. A run of 200 gives the
// token 200 << 1 | 1 = 401, written as 0x91 0x03.
std::uint8_t* PutVarint(std::uint8_t* o, std::size_t v) {
    while (v >= 0x80) {
        *o++ = std::uint8_t(v | 0x80);
        v >>= 7;
    }
    *o++ = std::uint8_t(v);
    return o;
}

// Has no end check: p must point at a token that PutVarint wrote.
const std::uint8_t* GetVarint(const std::uint8_t* p, std::size_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= std::size_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return p;
    }
}

std::uint8_t* PutLiteral(std::uint8_t* o, const std::uint8_t* from, std::size_t n) {
    // No token for an empty literal, as between two runs that touch.
    if (n == 0) return o;
    o = PutVarint(o, n << 1);
    std::memcpy(o, from, n);
    return o + n;
}

// Codes n raw bytes into out (room for MaxCoded(n)); the coded length.
std::size_t EncodeRuns(const std::uint8_t* raw, std::size_t n, std::uint8_t* out) {
    std::uint8_t* o = out;
    std::size_t i = 0, literal = 0;
    while (i < n) {
        const std::uint8_t v = raw[i];
        const std::size_t end = RunEnd(raw, i + 1, n, v);
        // A shorter run is just stepped over; literal stays where it was, so those bytes go out
        // with the next literal. Example: 01 02 followed by five 00 becomes 04 01 02 0B 00, five
        // bytes for seven.
        if (end - i >= kMinRun) {
            o = PutLiteral(o, raw + literal, i - literal);
            o = PutVarint(o, ((end - i) << 1) | 1);
            *o++ = v;
            literal = end;
        }
        i = end;
    }
    o = PutLiteral(o, raw + literal, n - literal);
    return std::size_t(o - out);
}

std::size_t MaskBytes(const dib& mask) {
    if (!mask.poi || DIBHeight(mask) <= 0 || mask.bytew <= 0) return 0;
    return std::size_t(DIBHeight(mask)) * std::size_t(mask.bytew);
}

std::size_t PictureBytes(const dib* d) {
    if (!d || !d->poi || DIBHeight(*d) <= 0) return sizeof(dib);
    return sizeof(dib) + std::size_t(DIBHeight(*d)) * std::size_t(d->bytew);
}

} // namespace

SharedPicture OwnPicture(const dib& d) {
    try {
        return SharedPicture(new dib(d), [](const dib* p) {
            // FreeDIB needs a record it can change and p is const, so a copy of the record is
            // passed; it refers to the same pixels.
            dib owned = *p;
            FreeDIB(owned);
            delete p;
        });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t History::DefaultBudget() {
    const std::size_t physical = platform::PhysicalMemoryBytes();
    // 512 MB where the physical size is reported as 0.
    return physical ? physical / 8 : std::size_t(512) << 20;
}

History::History(std::size_t budgetBytes) : budget_(budgetBytes) {}

History::~History() {
    Clear();
}

namespace {

// Compares token by token without decoding into a buffer, and stops at the first difference. The
// code must stand for no more than n bytes, or raw would be read past its end; Encode ensures this
// by comparing only bands of the same layout.
bool BandEquals(const std::uint8_t* code, std::size_t coded, const std::uint8_t* raw,
                std::size_t n) {
    const std::uint8_t* p = code;
    const std::uint8_t* const end = code + coded;
    std::size_t pos = 0;
    while (p < end) {
        std::size_t token;
        p = GetVarint(p, token);
        const std::size_t len = token >> 1;
        if (token & 1) {
            if (RunEnd(raw, pos, pos + len, *p++) != pos + len) return false;
        } else {
            if (std::memcmp(raw + pos, p, len) != 0) return false;
            p += len;
        }
        pos += len;
    }
    return pos == n;
}

// out needs room for the band's full raw length; the length is not checked here.
void Decode(const std::uint8_t* code, std::size_t coded, std::uint8_t* out) {
    const std::uint8_t* p = code;
    const std::uint8_t* const end = code + coded;
    while (p < end) {
        std::size_t token;
        p = GetVarint(p, token);
        const std::size_t len = token >> 1;
        if (token & 1) {
            std::memset(out, *p++, len);
        } else {
            std::memcpy(out, p, len);
            p += len;
        }
        out += len;
    }
}

} // namespace

// The band starts with no references, so the caller has to Retain it. scratch_ must already have
// room for MaxCoded(bytes), which Encode sees to.
History::Band* History::NewBand(const std::uint8_t* raw, std::size_t bytes) {
    const std::size_t coded = EncodeRuns(raw, bytes, scratch_.data());
    const platform::HGLOBAL h = platform::GlobalAllocZero(sizeof(Band) + coded);
    if (!h) return nullptr;
    Band* b = new (platform::GlobalPtr(h)) Band{0, bytes, coded};
    std::memcpy(b->Code(), scratch_.data(), coded);
    return b;
}

void History::Retain(Band* b) {
    // The bytes are counted at the first reference only, so a band shared by many entries counts
    // once.
    if (b->refs++ == 0) bandMemory_ += sizeof(Band) + b->coded;
}

void History::Release(Band* b) {
    if (--b->refs > 0) return;
    bandMemory_ -= sizeof(Band) + b->coded;
    platform::GlobalFree(platform::GlobalHandle(b));
}

bool History::Encode(const SharedPicture& picture, const dib& mask, const Entry* ref, Entry& out) {
    out = Entry{};
    out.picture = picture;
    out.width = DIBWidth(mask);
    out.height = DIBHeight(mask);
    out.bytew = mask.bytew;
    const std::size_t total = MaskBytes(mask);
    if (total == 0) return true;
    const std::size_t rowBytes = std::size_t(mask.bytew);
    // Whole rows per band, and at least one however wide the row. With rows of 100 bytes a band
    // has 163 rows, 16300 bytes; a mask of 1000 rows then takes 7 bands, the last of 2200 bytes.
    out.bandBytes = std::max<std::size_t>(1, kBandTarget / rowBytes) * rowBytes;
    const std::size_t count = (total + out.bandBytes - 1) / out.bandBytes;
    // Band i of ref covers the same bytes as band i here only if size and row length agree.
    const bool sameLayout = ref && ref->width == out.width && ref->height == out.height &&
                            ref->bytew == out.bytew && ref->bands.size() == count;
    try {
        // Reserving now means that push_back below cannot run out of memory with bands already
        // retained.
        out.bands.reserve(count);
        if (scratch_.size() < MaxCoded(out.bandBytes)) scratch_.resize(MaxCoded(out.bandBytes));
    } catch (const std::bad_alloc&) {
        out = Entry{};
        return false;
    }
    const auto* rows = static_cast<const std::uint8_t*>(mask.poi);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* raw = rows + i * out.bandBytes;
        const std::size_t n = std::min(out.bandBytes, total - i * out.bandBytes);
        Band* b = nullptr;
        if (sameLayout && BandEquals(ref->bands[i]->Code(), ref->bands[i]->coded, raw, n))
            b = ref->bands[i];
        else if (i > 0 && out.bands[i - 1]->raw == n &&
                 std::memcmp(raw - out.bandBytes, raw, n) == 0)
            b = out.bands[i - 1]; // an empty or full mask is one band, however large
        else
            b = NewBand(raw, n);
        if (!b) {
            // Gives back the references taken so far; bands shared with ref live on through its
            // own.
            for (Band* kept : out.bands) Release(kept);
            out = Entry{};
            return false;
        }
        Retain(b);
        out.bands.push_back(b);
    }
    return true;
}

void History::Adopt(Entry& e) {
    // Counted by capacity, which moving the entry into a list keeps, so Drop later subtracts the
    // same amount.
    entryMemory_ += sizeof(Entry) + e.bands.capacity() * sizeof(Band*);
    PictureUse& use = pictures_[e.picture.get()];
    if (!use.picture) use.picture = e.picture;
    ++use.entries;
}

void History::Drop(Entry& e) {
    // For adopted entries only, and once each: the totals would go wrong otherwise. The entry is
    // left empty but still has to be removed from its list.
    for (Band* b : e.bands) Release(b);
    entryMemory_ -= sizeof(Entry) + e.bands.capacity() * sizeof(Band*);
    const auto it = pictures_.find(e.picture.get());
    if (it != pictures_.end() && --it->second.entries == 0) pictures_.erase(it);
    e = Entry{};
}

void History::DropOldest() {
    // Undo states go first; after them the front of redo_, the state furthest from the current
    // one. At least one list must have an entry.
    std::deque<Entry>& from = undo_.empty() ? redo_ : undo_;
    Drop(from.front());
    from.pop_front();
}

void History::Trim() {
    while (undo_.size() + redo_.size() > kKeepAlways && MemoryBytes() > budget_) DropOldest();
}

std::size_t History::MemoryBytes() const {
    std::size_t bytes = bandMemory_ + entryMemory_;
    // A picture counts while nothing but the history holds it (the held copy here is one use).
    for (const auto& [ptr, use] : pictures_)
        if (std::size_t(use.picture.use_count()) == use.entries + 1) bytes += PictureBytes(ptr);
    return bytes;
}

void History::SetBudget(std::size_t bytes) {
    budget_ = bytes;
    Trim();
}

void History::Clear() {
    for (Entry& e : undo_) Drop(e);
    for (Entry& e : redo_) Drop(e);
    undo_.clear();
    redo_.clear();
}

bool History::Record(const SharedPicture& picture, const dib& mask) {
    // Redo states go before coding, so their memory is already available to the new entry.
    while (!redo_.empty()) {
        Drop(redo_.back());
        redo_.pop_back();
    }
    Entry e;
    // The reference entry is looked up again for each try, since DropOldest may have removed the
    // previous one.
    while (!Encode(picture, mask, undo_.empty() ? nullptr : &undo_.back(), e)) {
        if (undo_.empty()) return false;
        DropOldest();
    }
    Adopt(e);
    undo_.push_back(std::move(e));
    Trim();
    return true;
}

History::Step History::Undo(SharedPicture& picture, dib& mask) {
    return Move(undo_, redo_, picture, mask);
}

History::Step History::Redo(SharedPicture& picture, dib& mask) {
    return Move(redo_, undo_, picture, mask);
}

History::Step History::Move(std::deque<Entry>& from, std::deque<Entry>& to, SharedPicture& picture,
                            dib& mask) {
    if (from.empty()) return Step::Nothing;
    // Stays valid while other entries are popped below, because removing a deque's front leaves
    // references to its other elements intact.
    Entry& target = from.back();
    const std::size_t total = std::size_t(std::max(target.height, 0)) * std::size_t(target.bytew);
    const bool sameLayout = target.width == DIBWidth(mask) && target.height == DIBHeight(mask) &&
                            target.bytew == mask.bytew && MaskBytes(mask) == total;
    dib fresh{};
    if (!sameLayout && total > 0) {
        // Allocated before anything is altered, so that a refusal leaves the document and both
        // lists as they were.
        newdib(fresh, target.width, target.height, 1, nullptr, 0);
        if (!fresh.poi || fresh.bytew != target.bytew) {
            FreeDIB(fresh);
            return Step::Refused;
        }
    }

    // The state left, coded against the one restored: most bands are shared and need no writing.
    Entry left;
    // Has to come before the mask is overwritten, as it reads the current rows.
    bool kept = Encode(picture, mask, &target, left);
    while (!kept) {
        // Drop the oldest entry other than the target, then try again.
        std::deque<Entry>* side = nullptr;
        if (!undo_.empty() && &undo_.front() != &target)
            side = &undo_;
        else if (!redo_.empty() && &redo_.front() != &target)
            side = &redo_;
        // Only the target remains, so the step goes on without keeping the state left.
        if (!side) break;
        Drop(side->front());
        side->pop_front();
        kept = Encode(picture, mask, &target, left);
    }

    dib& out = sameLayout ? mask : fresh;
    auto* rows = static_cast<std::uint8_t*>(out.poi);
    for (std::size_t i = 0; i < target.bands.size(); ++i) {
        // The same band pointer means that the mask already holds these bytes. If the state left
        // was not kept, its band list is empty and every band is decoded.
        if (sameLayout && kept && left.bands[i] == target.bands[i]) continue;
        Decode(target.bands[i]->Code(), target.bands[i]->coded, rows + i * target.bandBytes);
    }
    if (!sameLayout) {
        FreeDIB(mask);
        mask = fresh;
    }
    // Taken before Drop, which empties the target. Bands that left shares survive the drop through
    // the references Encode took.
    picture = target.picture;
    Drop(target);
    from.pop_back();
    if (kept) {
        Adopt(left);
        to.push_back(std::move(left));
    } else {
        // Without the state left, the other side's states lead nowhere from here.
        for (Entry& e : to) Drop(e);
        to.clear();
    }
    Trim();
    return kept ? Step::Done : Step::DoneWithoutWay;
}

} // namespace doc
