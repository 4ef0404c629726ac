// Replacing a file so that its name shows either the old contents or the complete new ones, also
// after a crash or power loss: the new contents go into a new file in the target's folder, are
// flushed to disk and renamed over the target only when complete. On any failure that file is
// removed again and an existing target is untouched. No Qt.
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

    // Checks the target (a link is followed; only a regular file is replaced) and creates the file
    // the new contents are written to. False with *error (German) when that is impossible.
    bool Begin(const std::filesystem::path& target, std::string* error);
    // Where the new contents go, between Begin() and Commit().
    std::FILE* File() const { return file_; }
    // Flushes and syncs the new contents and puts them under the target's name. False with
    // *error (German); the target then stays as it was.
    bool Commit(std::string* error);

private:
    std::filesystem::path target_, dir_, temp_;
    std::filesystem::file_status targetStatus_;
    bool targetExists_ = false;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

} // namespace fileio
