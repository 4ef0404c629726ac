#include "app/SafeReplace.h"

#include <cerrno>
#include <random>
#include <system_error>

#include "app/SystemFile.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fileio {
namespace {

namespace fs = std::filesystem;

bool SyncFile(std::FILE* f) {
#if defined(_WIN32)
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

void SyncFolder(const std::filesystem::path& dir) {
#if !defined(_WIN32)
    // Makes the rename itself durable; a folder that cannot be opened or synced is no error.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)dir;
#endif
}

// Creates a new file of a free name in dir; its path goes to *path.
std::FILE* CreateTemp(const fs::path& dir, const fs::path& name, fs::path* path, int* err) {
    std::random_device rd;
    std::mt19937_64 gen((std::uint64_t(rd()) << 32) ^ rd());
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string suffix = ".";
        for (int i = 0; i < 8; ++i) suffix += kDigits[gen() % (sizeof kDigits - 1)];
        std::filesystem::path fn = ".";
        fn += name;
        fn += suffix + ".tmp";
        const std::filesystem::path p = dir / fn;
        errno = 0;
        // "x": exclusive creation, never an existing file.
        std::FILE* f = OpenFile(p, "wbx");
        if (f) {
            *path = p;
            return f;
        }
        *err = errno ? errno : EIO;
        if (*err != EEXIST) return nullptr;
    }
    return nullptr;
}

bool Fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return false;
}

} // namespace

SafeReplace::~SafeReplace() {
    if (file_) std::fclose(file_);
    if (!temp_.empty() && !committed_) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

bool SafeReplace::Begin(const fs::path& targetIn, std::string* error) {
    if (targetIn.empty() || !targetIn.has_filename()) return Fail(error, "Der Name ist ungültig.");

    // A link is followed, so that the file it points to is replaced, not the link.
    std::error_code ec;
    target_ = targetIn;
    if (fs::is_symlink(fs::symlink_status(targetIn, ec))) {
        target_ = fs::weakly_canonical(targetIn, ec);
        if (ec) return Fail(error, SystemReason(ec.value()));
    }
    targetStatus_ = fs::status(target_, ec);
    targetExists_ = fs::exists(targetStatus_);
    // Devices, folders and pipes are never replaced by a file.
    if (targetExists_ && !fs::is_regular_file(targetStatus_))
        return Fail(error, "Unter diesem Namen liegt keine gewöhnliche Datei (sondern z. B. ein "
                           "Ordner oder ein Gerät); sie wird nicht ersetzt.");
    dir_ = target_.parent_path();
    if (dir_.empty()) dir_ = ".";

    int err = 0;
    file_ = CreateTemp(dir_, target_.filename(), &temp_, &err);
    if (!file_) return Fail(error, SystemReason(err));
    static_cast<void>(std::setvbuf(file_, nullptr, _IOFBF, 1 << 20));
    return true;
}

bool SafeReplace::Commit(std::string* error) {
    if (!file_) return Fail(error, "Die Datei wurde nicht angelegt.");
    if (std::fflush(file_) != 0 || std::ferror(file_)) return Fail(error, SystemReason(errno));
    if (!SyncFile(file_)) return Fail(error, SystemReason(errno));
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) return Fail(error, SystemReason(errno));

    // The new file gets the permissions of the one it replaces.
    std::error_code ec;
    if (targetExists_) fs::permissions(temp_, targetStatus_.permissions(), ec);
    fs::rename(temp_, target_, ec);
    if (ec) return Fail(error, SystemReason(ec.value()));
    committed_ = true;
    SyncFolder(dir_);
    return true;
}

} // namespace fileio
