// Replacing a file so that its name shows either the old contents or the complete new ones, also
// after a crash or power loss. No Qt.
//
// The new contents are written into a new file and synced to disk first; only then do they take
// the target's place:
//  - normally by renaming the new file (made in the target's folder) over the target, which
//    keeps the target's mode and, where the system allows, its owner and group;
//  - by copying them into the target in place where a rename would do harm or cannot work: the
//    target has further hard links (they keep seeing the file), or its folder may not be written
//    (the new file is then made in the temporary folder, TMPDIR or /tmp). Room for the new
//    contents is reserved before the first byte of the target is overwritten.
// A link is followed: the file it points to is written, also when that file does not exist yet.
// A target the user may not write is refused before anything is written, like any write would.
// On every failure before the target is touched the new file is removed and the target is
// unchanged.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

namespace fileio {

class SafeReplace {
public:
    SafeReplace() = default;
    // Without a successful Commit() the new file is removed and the target left alone.
    ~SafeReplace();
    SafeReplace(const SafeReplace&) = delete;
    SafeReplace& operator=(const SafeReplace&) = delete;

    // Checks the target (only a regular file is replaced) and creates the file the new contents
    // are written to. False with *error (German) when that is impossible.
    bool Begin(const std::filesystem::path& target, std::string* error);
    // Where the new contents go, between Begin() and Commit().
    std::FILE* File() const { return file_; }
    // Flushes and syncs the new contents and puts them under the target's name. False with
    // *error (German). *targetChanged (when given) says whether the target was partly
    // overwritten before the failure; the error then names the file that keeps the complete
    // new contents. Otherwise the target stays as it was.
    bool Commit(std::string* error, bool* targetChanged = nullptr);

private:
    bool CopyIntoTarget(std::string* error, bool* targetChanged);

    std::filesystem::path target_, dir_, temp_;
    int targetFd_ = -1; // the existing target, open for writing
    bool inPlace_ = false;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

} // namespace fileio
