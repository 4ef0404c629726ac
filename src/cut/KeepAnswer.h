// The answers of the keep-part dialog: its modal results, shared by the dialog, the separation
// test that acts on them and the scripts that give them.
#pragma once

namespace keepanswer {

constexpr int kKeepLeft = 1;  // "Linkes Bild behalten"
constexpr int kClosed = 2;    // closed by the frame: neither part, the path ends at the crossing
constexpr int kUndoStep = 4;  // "Letzten Schnitt rückgängig machen", also Escape
constexpr int kKeepRight = 6; // "Rechtes Bild behalten"

} // namespace keepanswer
