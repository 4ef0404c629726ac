// Test controls of the work-area composite (CompositeMaskedDIB in gdi.h).
#pragma once
#include <vector>

namespace gdi {

// false: the composite uses its plain rows even where the processor has SIMD (tests compare
// both); true again restores the choice by processor.
void UseCompositeSimd(bool allow);

// The name of the row function the last composite call on this thread chose, and the names of
// all of them, so that tests can see that they reach every one.
const char* LastCompositeRow();
std::vector<const char*> CompositeRowNames();

} // namespace gdi
