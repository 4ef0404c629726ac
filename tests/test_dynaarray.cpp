// TDynaArray: chunked growth and shrinking, zeroed elements, the cursor and the caller's
// variable, range checks, and the three allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/morvane.h"
#include "platform/memory.h"
#include "platform/sink.h"
#include "support/recording_sink.h"

namespace {

struct Pt { // the 12-byte point record of the cut path
    std::int32_t x, y, nr;
};
static_assert(sizeof(Pt) == 12);

// The block grows and shrinks in steps of 100 elements, here 1200 bytes. The byte counts in the
// failure messages below are multiples of this.
constexpr std::uint32_t kChunk = 100 * sizeof(Pt);

// An array with n elements whose nr fields are 0 .. n-1.
void Fill(TDynaArray& a, Pt*& cur, int n) {
    // The array must have been created with the address of cur, since Add reports the new element
    // through it. Taking cur by reference lets the loop see each new address, also after the block
    // has moved.
    for (int i = 0; i < n; ++i) {
        ASSERT_NE(a.Add(), nullptr);
        cur->nr = i;
        cur->x = 1000 + i;
    }
}

// Lists the nr fields in order. It reads through At, which leaves the cursor and the caller's
// variable alone, so it can be used between checks of both.
std::string Numbers(TDynaArray& a) {
    std::string s;
    for (std::uint32_t i = 0; i < a.Count(); ++i)
        s += std::to_string(static_cast<Pt*>(a.At(i))->nr) + " ";
    return s;
}

TEST(DynaArray, FirstAddGivesAZeroElementInABlockOfHundred) {
    // A marker address that is compared but not dereferenced. Starting from null would hide a
    // constructor that clears the variable.
    Pt* cur = reinterpret_cast<Pt*>(std::uintptr_t(1)); // Create leaves it alone
    TDynaArray a(sizeof(Pt), &cur);
    EXPECT_EQ(cur, reinterpret_cast<Pt*>(std::uintptr_t(1)));
    EXPECT_EQ(a.Cursor(), -1);
    EXPECT_EQ(a.Block(), nullptr);
    void* p = a.Add();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, cur);
    EXPECT_EQ(p, a.Block());
    // This is the size reserved, not the size in use: one element already takes the full 1200
    // bytes.
    EXPECT_EQ(a.BlockBytes(), kChunk);
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(a.Cursor(), 0);
    EXPECT_TRUE(cur->x == 0 && cur->y == 0 && cur->nr == 0);
}

TEST(DynaArray, GrowsAt101AndShrinksBackAt100) {
    Pt* cur = nullptr;
    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 100);
    EXPECT_EQ(a.BlockBytes(), kChunk);

    ASSERT_NE(a.Add(), nullptr); // the 101st
    EXPECT_EQ(a.BlockBytes(), 2 * kChunk);
    // Growing may move the block, so the caller's variable has to point into the new one.
    EXPECT_EQ(cur, a.At(100));
    EXPECT_EQ(cur->nr, 0);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(static_cast<Pt*>(a.At(i))->nr, int(i));
    cur->nr = 100;

    a.Delete(100);
    EXPECT_EQ(a.Count(), 100u);
    EXPECT_EQ(a.BlockBytes(), kChunk);
    // After a delete the array has no current element, so the caller must choose one again before
    // using cur.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(a.Cursor(), -1);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(static_cast<Pt*>(a.At(i))->nr, int(i));

    // Deleting in the middle across the boundary keeps the order.
    ASSERT_NE(a.Add(), nullptr);
    cur->nr = 100;
    // Elements 51 to 100 each move down one place, then fit into the smaller block: index 50 now
    // holds 51 and index 99 holds 100.
    a.Delete(50);
    EXPECT_EQ(a.BlockBytes(), kChunk);
    EXPECT_EQ(static_cast<Pt*>(a.At(49))->nr, 49);
    EXPECT_EQ(static_cast<Pt*>(a.At(50))->nr, 51);
    EXPECT_EQ(static_cast<Pt*>(a.At(99))->nr, 100);
}

TEST(DynaArray, LastDeleteReleasesTheBlockAndTheNextAddStartsAfresh) {
    Pt* cur = nullptr;
    // Counted before the array exists, so the check below proves that an emptied array holds no
    // block at all.
    const long live = platform::LiveGlobalBlocks();
    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 1);
    // A mark that would still be there if the next Add handed out old contents.
    cur->y = 77;
    a.Delete(0);
    EXPECT_EQ(a.Count(), 0u);
    EXPECT_EQ(a.Block(), nullptr);
    EXPECT_EQ(a.BlockBytes(), 0u);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
    ASSERT_NE(a.Add(), nullptr);
    EXPECT_EQ(a.BlockBytes(), kChunk);
    EXPECT_EQ(cur->y, 0);
}

TEST(DynaArray, ReusedSlotAtTheEndIsZeroAgain) {
    Pt* cur = nullptr;
    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 5);
    const void* block = a.Block();
    // The slot still lies inside the block and was last filled with nr 4 and x 1004.
    a.Delete(4);
    ASSERT_NE(a.Add(), nullptr);
    EXPECT_EQ(a.Block(), block); // same block, so only the explicit clearing makes it zero
    EXPECT_TRUE(cur->x == 0 && cur->y == 0 && cur->nr == 0);
}

TEST(DynaArray, OutOfRangeDeleteAndChangeChangeNothing) {
    Pt* cur = nullptr;
    TDynaArray empty(sizeof(Pt), &cur);
    empty.Delete(0);
    empty.Delete(-1);
    EXPECT_EQ(empty.Count(), 0u);

    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 3);
    // The cursor is put on a valid element, so that a wrong reset to -1 would be noticed.
    a.GetObject(1);
    Pt* before = cur;
    // 3 equals the count and is the first index past the end.
    for (int nr : {-1, 3, 1000}) {
        a.Delete(nr);
        EXPECT_EQ(a.Count(), 3u);
        EXPECT_EQ(a.Cursor(), 1);
        EXPECT_EQ(cur, before);
    }
    // Both indexes must be valid, or neither element moves.
    a.Change(0, 3);
    a.Change(-1, 2);
    EXPECT_EQ(Numbers(a), "0 1 2 ");
    EXPECT_EQ(a.Cursor(), 1);
    // Swaps the two elements and moves the cursor to the second index, so cur now shows the
    // element that was at 0.
    a.Change(0, 2);
    EXPECT_EQ(Numbers(a), "2 1 0 ");
    EXPECT_EQ(a.Cursor(), 2);
    EXPECT_EQ(cur, a.At(2));
}

TEST(DynaArray, InsertRangeAndPlacement) {
    Pt* cur = nullptr;
    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 3);
    a.GetObject(2);
    // Valid positions run from 0 to the count inclusive, here 0 to 3. A refused insert leaves the
    // cursor where it was.
    EXPECT_EQ(a.Insert(4), nullptr);
    EXPECT_EQ(a.Insert(-1), nullptr);
    EXPECT_EQ(a.Count(), 3u);
    EXPECT_EQ(a.Cursor(), 2);

    ASSERT_NE(a.Insert(3), nullptr); // at count: appends
    EXPECT_EQ(a.Cursor(), 3);
    cur->nr = 3;
    // The elements from 1 on move up, so the one with x 1001 ends at index 2. Its old slot must be
    // cleared for the new element.
    ASSERT_NE(a.Insert(1), nullptr);
    EXPECT_EQ(cur, a.At(1));
    EXPECT_TRUE(cur->x == 0 && cur->nr == 0);
    cur->nr = 9;
    EXPECT_EQ(Numbers(a), "0 9 1 2 3 ");
    EXPECT_EQ(static_cast<Pt*>(a.At(2))->x, 1001);
}

TEST(DynaArray, WalkAndCursorStates) {
    Pt* cur = nullptr;
    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 4);

    std::string seen;
    // First prepares the walk, and the first WhileNext then delivers element 0 rather than element
    // 1.
    a.First();
    while (a.WhileNext()) seen += std::to_string(cur->nr) + " ";
    EXPECT_EQ(seen, "0 1 2 3 ");
    EXPECT_EQ(a.Cursor(), 4); // one past the end
    EXPECT_EQ(cur, a.At(3));  // still on the last
    EXPECT_FALSE(a.WhileNext());

    a.GetObject(3);
    // Next stays on the last element when there is no other, whereas WhileNext moves the cursor
    // past the end.
    EXPECT_FALSE(a.Next());
    EXPECT_EQ(a.Cursor(), 3);
    a.GetObject(1);
    EXPECT_TRUE(a.Next());
    EXPECT_EQ(cur->nr, 2);

    a.Delete(0);
    EXPECT_EQ(cur, nullptr);
    EXPECT_FALSE(a.WhileNext()); // reset cursor: needs First
    EXPECT_TRUE(a.Next());       // from the reset value to element 0
    // Element 0 was deleted above, so the first one left has nr 1.
    EXPECT_EQ(cur->nr, 1);

    a.Clear();
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(a.Block(), nullptr);
    EXPECT_FALSE(a.WhileNext());
    a.First(); // nothing to be on
    EXPECT_EQ(a.Cursor(), -1);
    EXPECT_EQ(cur, nullptr);
}

TEST(DynaArray, WithoutCallerVariable) {
    TDynaArray a(sizeof(Pt));
    ASSERT_NE(a.Add(), nullptr);
    a.First();
    EXPECT_TRUE(a.WhileNext());
    // Without a caller's variable, Current is the way to reach the element the cursor is on.
    EXPECT_EQ(a.Current(), a.At(0));
}

// ---- Allocation failures: a message, then the array exactly as before ----

struct FailureCase {
    const char* name;
    int before;       // elements before the operation
    char op;          // 'A' Add, 'I' Insert at 0, 'D' Delete the last
    std::string text; // the message
};

TEST(DynaArray, FailedAllocationShowsTheMessageAndChangesNothing) {
    // The size named is that of the block asked for: growing from 200 elements needs room for 300,
    // so 3600 bytes, and shrinking from 101 to 100 needs 1200. The texts are compared exactly,
    // including the 8 at the end of the "Error 2" ones.
    const FailureCase cases[] = {
        {"first block", 0, 'A',
         "Error 1 while trying to allocate 1200 bytes of RAM. Not enough memory."},
        {"first block by insert", 0, 'I',
         "Error 1 while trying to allocate 1200 bytes of RAM. Not enough memory."},
        {"larger block", 100, 'A',
         "Error 2 while trying to allocate 2400 bytes of RAM. Not enough memory.8"},
        {"larger block by insert", 200, 'I',
         "Error 2 while trying to allocate 3600 bytes of RAM. Not enough memory.8"},
        {"smaller block", 101, 'D',
         "Error 3 while trying to allocate 1200 bytes of RAM. Not enough memory."},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        Pt* cur = nullptr;
        TDynaArray a(sizeof(Pt), &cur);
        Fill(a, cur, c.before);
        // Puts the cursor in the middle, at 50 for 100 elements, so that a failed operation that
        // moves it to either end is noticed.
        if (c.before > 0) a.GetObject(std::uint32_t(c.before / 2));
        const Pt* curBefore = cur;
        const void* block = a.Block();
        const std::uint32_t bytes = a.BlockBytes();
        const std::string numbers = Numbers(a);
        const long live = platform::LiveGlobalBlocks();
        {
            platform::ScopedAllocationFailure restore;
            // Set after Fill, whose own allocations must succeed, so that the next allocation is
            // the one that fails.
            platform::FailAllocationAfter(1);
            switch (c.op) {
            case 'A':
                EXPECT_EQ(a.Add(), nullptr);
                break;
            case 'I':
                EXPECT_EQ(a.Insert(0), nullptr);
                break;
            default:
                a.Delete(std::int32_t(c.before - 1));
                break;
            }
        }
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_EQ(sink.messages[0].text, c.text);
        EXPECT_EQ(sink.messages[0].caption, "");
        EXPECT_EQ(sink.messages[0].flags, platform::MB_OK | platform::MB_ICONERROR);
        // This holds for Delete too: if the smaller block can't be had, the element stays.
        EXPECT_EQ(a.Count(), std::uint32_t(c.before));
        EXPECT_EQ(a.Block(), block);
        EXPECT_EQ(a.BlockBytes(), bytes);
        EXPECT_EQ(Numbers(a), numbers);
        EXPECT_EQ(cur, curBefore);
        EXPECT_EQ(platform::LiveGlobalBlocks(), live);

        // Memory back: the same operation now works.
        if (c.op == 'D') {
            a.Delete(std::int32_t(c.before - 1));
            EXPECT_EQ(a.Count(), std::uint32_t(c.before - 1));
        } else {
            EXPECT_NE(c.op == 'A' ? a.Add() : a.Insert(0), nullptr);
            EXPECT_EQ(a.Count(), std::uint32_t(c.before + 1));
        }
        // The retry must not add a message.
        EXPECT_EQ(sink.messages.size(), 1u);
    }
}

// Regression: a failed shrink used to lower the count but keep the large block; after a second
// one, the next growth copied the whole large block into the smaller new one (heap overflow).
TEST(DynaArray, TwoFailedShrinksThenGrowth) {
    RecordingSink sink;
    Pt* cur = nullptr;
    TDynaArray a(sizeof(Pt), &cur);
    Fill(a, cur, 101);
    // The first delete fails and leaves 101 elements, so the second would also cross the boundary
    // to 100 and needs a smaller block again.
    for (int nr : {100, 99}) {
        platform::ScopedAllocationFailure restore;
        platform::FailAllocationAfter(1);
        a.Delete(nr);
    }
    EXPECT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(a.Count(), 101u);
    // Element 102 fits into the block for 200 that was kept, so the size stays at 2400 bytes.
    ASSERT_NE(a.Add(), nullptr);
    EXPECT_EQ(a.Count(), 102u);
    EXPECT_EQ(a.BlockBytes(), 2 * kChunk);
    EXPECT_EQ(Numbers(a).substr(0, 8), "0 1 2 3 ");
    EXPECT_EQ(static_cast<Pt*>(a.At(100))->nr, 100);
}

} // namespace
