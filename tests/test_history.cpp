// The document's history against a slow reference that keeps a full copy of every state.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "doc/History.h"
#include "platform/memory.h"
#include "imaging/pixmora3.h"

namespace {

using doc::History;
using doc::SharedPicture;

std::size_t Bytes(const dib& d) {
    return d.poi ? std::size_t(DIBHeight(d)) * std::size_t(d.bytew) : 0;
}

SharedPicture NewPicture(int w, int h, unsigned seed) {
    dib d{};
    newdib(d, w, h, 24, nullptr, 0);
    EXPECT_NE(d.poi, nullptr);
    auto* p = static_cast<std::uint8_t*>(d.poi);
    for (std::size_t i = 0; i < Bytes(d); ++i) p[i] = std::uint8_t(i * 31 + seed);
    return doc::OwnPicture(d);
}

dib NewMask(int w, int h) {
    dib m{};
    newdib(m, w, h, 1, nullptr, 0);
    EXPECT_NE(m.poi, nullptr);
    std::memset(m.poi, 0, Bytes(m));
    return m;
}

void SetBit(dib& m, int x, int y, bool on) {
    std::uint8_t& b = static_cast<std::uint8_t*>(
        m.poi)[std::size_t(y) * std::size_t(m.bytew) + std::size_t(x / 8)];
    const std::uint8_t bit = std::uint8_t(0x80u >> (x % 8));
    b = on ? std::uint8_t(b | bit) : std::uint8_t(b & ~bit);
}

struct State {
    SharedPicture picture;
    std::vector<std::uint8_t> mask;
    std::int32_t width = 0, height = 0;
};

// The document as the window holds it, and the reference: every state copied in full.
struct Session {
    History history;
    SharedPicture picture;
    dib mask{};
    std::vector<State> undo, redo;
    std::mt19937 rng;

    Session(std::size_t budget, unsigned seed) : history(budget), rng(seed) {
        picture = NewPicture(40, 30, seed);
        mask = NewMask(40, 30);
    }
    ~Session() {
        history.Clear();
        FreeDIB(mask);
    }

    int Random(int n) { return int(rng() % unsigned(n)); }

    State Current() const {
        const auto* p = static_cast<const std::uint8_t*>(mask.poi);
        return {picture, std::vector<std::uint8_t>(p, p + Bytes(mask)), DIBWidth(mask),
                DIBHeight(mask)};
    }

    // The history may drop its oldest entries (undo first, then the farthest redo); the
    // reference follows, so every state reached later must still match.
    void FollowDrops() {
        while (undo.size() + redo.size() > history.UndoDepth() + history.RedoDepth()) {
            if (!undo.empty())
                undo.erase(undo.begin());
            else
                redo.erase(redo.begin());
        }
        ASSERT_EQ(history.UndoDepth(), undo.size());
        ASSERT_EQ(history.RedoDepth(), redo.size());
    }

    void Record() {
        ASSERT_TRUE(history.Record(picture, mask));
        redo.clear();
        undo.push_back(Current());
        FollowDrops();
    }

    // A change of the mask as the tools make them, each recorded first.
    void Change() {
        const int w = DIBWidth(mask), h = DIBHeight(mask);
        Record();
        switch (Random(5)) {
        case 0: { // selection: outside a rectangle becomes transparent
            const int x0 = Random(w), y0 = Random(h), x1 = x0 + Random(w - x0 + 1),
                      y1 = y0 + Random(h - y0 + 1);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (x < x0 || x >= x1 || y < y0 || y >= y1) SetBit(mask, x, y, true);
            break;
        }
        case 1: { // brush stroke: a few dabs along a line
            const bool on = Random(2) == 0;
            const int r = 1 + Random(6);
            int x = Random(w), y = Random(h);
            for (int dab = 0; dab < 8; ++dab, x += Random(9) - 4, y += Random(9) - 4)
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx)
                        if (dx * dx + dy * dy <= r * r && x + dx >= 0 && x + dx < w &&
                            y + dy >= 0 && y + dy < h)
                            SetBit(mask, x + dx, y + dy, on);
            break;
        }
        case 2: { // keep answer: one side of a line becomes transparent
            const int cut = Random(w + 1);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < cut; ++x) SetBit(mask, x, y, true);
            break;
        }
        case 3: // restore: all opaque
            std::memset(mask.poi, 0, Bytes(mask));
            break;
        default: // nothing changed after all (a press without effect)
            break;
        }
    }

    // Loading a picture of another size (or, as a PNG with transparency, with a mask of its own).
    void Load() {
        static const int kSizes[][2] = {{1, 1},   {7, 3},     {31, 200}, {32, 17},
                                        {33, 90}, {1000, 70}, {4100, 9}, {300, 700}};
        const auto& size = kSizes[Random(8)];
        Record();
        picture = NewPicture(size[0], size[1], unsigned(rng()));
        FreeDIB(mask);
        mask = NewMask(size[0], size[1]);
        if (Random(2))
            for (std::size_t i = 0; i < Bytes(mask); ++i)
                static_cast<std::uint8_t*>(mask.poi)[i] = std::uint8_t(rng());
    }

    void Expect(const State& want, const char* what) {
        ASSERT_EQ(picture.get(), want.picture.get()) << what << ": the picture is shared";
        ASSERT_EQ(DIBWidth(mask), want.width) << what;
        ASSERT_EQ(DIBHeight(mask), want.height) << what;
        const State now = Current();
        ASSERT_TRUE(now.mask == want.mask) << what << ": mask bytes";
    }
};

struct RandomCase {
    const char* name;
    std::size_t budget;
    unsigned seed;
};

// Every step is checked: the document after it against the reference's current state.
TEST(History, RandomSequencesMatchFullCopies) {
    const RandomCase cases[] = {
        {"ample budget", std::size_t(1) << 30, 1},
        {"ample budget, other seed", std::size_t(1) << 30, 7},
        {"no budget: five entries kept", 0, 3},
        {"small budget", 64 * 1024, 11},
    };
    for (const RandomCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.budget, c.seed);
        State current = s.Current();
        for (int step = 0; step < 600; ++step) {
            const int op = s.Random(10);
            if (op < 4) {
                s.Change();
            } else if (op < 5) {
                s.Load();
            } else {
                const bool undoing = op < 8;
                std::vector<State>& from = undoing ? s.undo : s.redo;
                std::vector<State>& to = undoing ? s.redo : s.undo;
                const History::Step r =
                    undoing ? s.history.Undo(s.picture, s.mask) : s.history.Redo(s.picture, s.mask);
                if (from.empty()) {
                    ASSERT_EQ(r, History::Step::Nothing) << step;
                } else {
                    ASSERT_EQ(r, History::Step::Done) << step;
                    to.push_back(current);
                    current = std::move(from.back());
                    from.pop_back();
                    s.Expect(current, undoing ? "undo" : "redo");
                    s.FollowDrops();
                }
            }
            current = s.Current();
            ASSERT_EQ(s.history.CanUndo(), !s.undo.empty());
            ASSERT_EQ(s.history.CanRedo(), !s.redo.empty());
            if (HasFatalFailure()) return;
            const std::size_t kept = s.history.UndoDepth() + s.history.RedoDepth();
            ASSERT_TRUE(kept <= History::kKeepAlways ||
                        s.history.MemoryBytes() <= s.history.Budget())
                << step;
        }
        // The whole way back, and forward again.
        while (!s.undo.empty()) {
            ASSERT_EQ(s.history.Undo(s.picture, s.mask), History::Step::Done);
            s.redo.push_back(current);
            current = std::move(s.undo.back());
            s.undo.pop_back();
            s.Expect(current, "final undo");
            s.FollowDrops();
        }
        EXPECT_EQ(s.history.Undo(s.picture, s.mask), History::Step::Nothing);
        while (!s.redo.empty()) {
            ASSERT_EQ(s.history.Redo(s.picture, s.mask), History::Step::Done);
            s.undo.push_back(current);
            current = std::move(s.redo.back());
            s.redo.pop_back();
            s.Expect(current, "final redo");
            s.FollowDrops();
        }
    }
}

// With no budget the newest five entries stay, and pictures no entry needs any more are freed.
TEST(History, BudgetDropsOldestFirstAndFreesPictures) {
    History history(0);
    std::weak_ptr<const dib> first;
    SharedPicture picture = NewPicture(64, 64, 1);
    first = picture;
    dib mask = NewMask(64, 64);
    for (int i = 0; i < 12; ++i) {
        static_cast<std::uint8_t*>(mask.poi)[0] = std::uint8_t(i);
        ASSERT_TRUE(history.Record(picture, mask));
        if (i == 2) picture = NewPicture(64, 64, 2); // a load: the first picture only in entries
    }
    EXPECT_EQ(history.UndoDepth(), History::kKeepAlways);
    EXPECT_TRUE(first.expired());
    // The five newest states, newest first.
    for (int i = 11; i > 11 - int(History::kKeepAlways); --i) {
        ASSERT_EQ(history.Undo(picture, mask), History::Step::Done);
        EXPECT_EQ(static_cast<std::uint8_t*>(mask.poi)[0], i);
    }
    EXPECT_EQ(history.Undo(picture, mask), History::Step::Nothing);

    // A picture only the history holds counts to its memory; one the document holds does not.
    History ample;
    SharedPicture big = NewPicture(500, 400, 3);
    ASSERT_TRUE(ample.Record(big, mask));
    const std::size_t shared = ample.MemoryBytes();
    EXPECT_LT(shared, 4096u);
    big.reset();
    EXPECT_GT(ample.MemoryBytes(), shared + 500u * 400u * 3u);
    ample.Clear();
    FreeDIB(mask);
}

// Entries cost what changed, not the picture: an empty mask is one band, and a stroke over a
// large mask adds about its own rows.
TEST(History, EntriesAreCompactAndAskForNoLargeBlock) {
    History history;
    SharedPicture picture = NewPicture(6000, 400, 1);
    dib mask = NewMask(6000, 4000);
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(64 * 1024);
        ASSERT_TRUE(history.Record(picture, mask));
        for (int y = 1000; y < 1100; ++y)
            for (int x = 2000; x < 2100; ++x) SetBit(mask, x, y, true);
        ASSERT_TRUE(history.Record(picture, mask));
        for (int y = 0; y < 4000; ++y) SetBit(mask, y, y, true);
        ASSERT_TRUE(history.Record(picture, mask));
    }
    EXPECT_LT(history.MemoryBytes(), Bytes(mask) / 4);
    history.Clear();
    FreeDIB(mask);
}

// When an entry cannot be stored even after dropping the older ones, the history empties and the
// document is untouched; an undo without memory for the state it leaves still undoes.
TEST(History, ShortMemory) {
    History history;
    SharedPicture picture = NewPicture(100, 50, 1);
    dib mask = NewMask(100, 50);
    ASSERT_TRUE(history.Record(picture, mask));
    SetBit(mask, 3, 3, true);
    ASSERT_TRUE(history.Record(picture, mask));
    SetBit(mask, 4, 4, true);
    const std::vector<std::uint8_t> before(static_cast<std::uint8_t*>(mask.poi),
                                           static_cast<std::uint8_t*>(mask.poi) + Bytes(mask));
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(1);
        EXPECT_FALSE(history.Record(picture, mask));
        EXPECT_FALSE(history.CanUndo());
        EXPECT_FALSE(history.CanRedo());
        EXPECT_EQ(history.MemoryBytes(), 0u);
    }
    EXPECT_EQ(std::memcmp(mask.poi, before.data(), before.size()), 0);

    // Undo with no memory for the state left: done, but nothing to redo.
    ASSERT_TRUE(history.Record(picture, mask));
    SetBit(mask, 5, 5, true);
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(1);
        EXPECT_EQ(history.Undo(picture, mask), History::Step::DoneWithoutWay);
    }
    EXPECT_EQ(std::memcmp(mask.poi, before.data(), before.size()), 0);
    EXPECT_FALSE(history.CanRedo());

    // Undo across a load with no memory for the older mask's size: nothing changes.
    SharedPicture other = NewPicture(7, 7, 2);
    ASSERT_TRUE(history.Record(picture, mask));
    FreeDIB(mask);
    mask = NewMask(7, 7);
    picture = other;
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(1);
        EXPECT_EQ(history.Undo(picture, mask), History::Step::Refused);
    }
    EXPECT_EQ(picture.get(), other.get());
    EXPECT_EQ(DIBWidth(mask), 7);
    EXPECT_TRUE(history.CanUndo());
    EXPECT_EQ(history.Undo(picture, mask), History::Step::Done);
    EXPECT_EQ(DIBWidth(mask), 100);
    EXPECT_EQ(std::memcmp(mask.poi, before.data(), before.size()), 0);
    history.Clear();
    FreeDIB(mask);
}

} // namespace
