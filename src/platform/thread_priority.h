// The priority of the calling thread among the program's threads. No Qt.
#pragma once

namespace platform {

// Lowers the calling thread's share of busy processors by `steps` (nice steps where the system
// has them, 1 to 19): a task in the background then yields to the window's thread instead of
// slowing it, and still takes whatever the window leaves. Threads it starts inherit it. Does
// nothing where the system has no priority per thread.
void LowerThreadPriority(int steps);

} // namespace platform
