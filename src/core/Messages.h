// Message texts that several subsystems show, so none of them includes another's header for a
// string.
#pragma once

namespace messages {

// Shown (error icon) when memory for a copy, a candidate bitmap or a picture is short.
inline constexpr const char* kNotEnoughMemory = "Fehler: nicht genug Speicher für diese Operation!";

} // namespace messages
