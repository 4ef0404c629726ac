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
//    Before that first byte, the complete new file is renamed to ".NAME.XXXXXXXX.new" beside a
//    record ".NAME.XXXXXXXX.dst" of the target (its path and identity). A copy cut short by a
//    crash or power loss is finished from them by FinishInterruptedSaves() - on the next save
//    into that folder, at the next start (the temporary folder) or when the file is opened.
// Files of these names that no running save holds (each save locks its own) are left over from
// an interrupted save: a save removes those older than the running program from the folders it
// uses.
// A link is followed: the file it points to is written, also when that file does not exist yet.
// A target the user may not write is refused before anything is written, like any write would.
// On every failure before the target is touched the new file is removed and the target is
// unchanged.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fileio {

// Finishes in-place copies that were cut short (see above) whose records lie in dir, and removes
// this user's temporary files of a save in dir that no running save holds and that are older
// than the running program. Returns the targets whose copy was finished.
std::vector<std::filesystem::path> FinishInterruptedSaves(const std::filesystem::path& dir);
// The same, and the user is told (German) which files now hold their complete new contents.
void FinishInterruptedSavesAndTell(const std::filesystem::path& dir);

// Whether name is one of the files a save makes (".NAME.XXXXXXXX.tmp", ".new" or ".dst").
bool IsSaveFileName(const std::string& name);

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
    bool RecordTarget(std::string* error);

    std::filesystem::path target_, dir_, temp_, record_;
    int recordFd_ = -1; // the record of an in-place copy, locked while the copy runs
    int targetFd_ = -1; // the existing target, open for writing
    bool inPlace_ = false;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

} // namespace fileio
