#include "app/SafeReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "app/SystemFile.h"

namespace fileio {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links from path to the name that finally holds (or will hold) the file; a
// dangling link gives the missing file it points to. Links in the folders above are left to the
// system. The same limit as the system's for one name: more hops than that is a loop.
bool ResolveLinks(const fs::path& path, fs::path* resolved, int* err) {
    constexpr int kMaxHops = 40;
    fs::path p = path;
    for (int hop = 0; hop <= kMaxHops; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *err = errno;
                return false;
            }
            *resolved = p; // missing: created under this name
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *resolved = p;
            return true;
        }
        std::vector<char> buf(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (std::size_t(n) >= buf.size()) { // grew meanwhile; read it again
            --hop;
            continue;
        }
        const fs::path link(std::string(buf.data(), std::size_t(n)));
        p = link.is_absolute() ? link : p.parent_path() / link;
    }
    *err = ELOOP;
    return false;
}

// "." + name + "." + random + ".tmp", the name shortened so that the whole fits maxBytes. The
// cut never falls inside a UTF-8 sequence, so a shortened name still reads as text.
std::string TempName(const std::string& name, const std::string& random, std::size_t maxBytes) {
    const std::size_t extra = 1 + 1 + random.size() + 4;
    std::size_t keep = name.size();
    if (extra + keep > maxBytes) {
        keep = maxBytes > extra ? maxBytes - extra : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    }
    return "." + name.substr(0, keep) + "." + random + ".tmp";
}

std::size_t NameLimit(const fs::path& dir) {
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? std::size_t(limit) : 255;
}

// Creates a new file of a free name in dir, readable and writable by its owner only when
// private, else with the usual mode for new files. Its path goes to *path.
int CreateTemp(const fs::path& dir, const std::string& name, bool private_, fs::path* path,
               int* err) {
    std::random_device rd;
    std::mt19937_64 gen((std::uint64_t(rd()) << 32) ^ rd());
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t limit = NameLimit(dir);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string random;
        for (int i = 0; i < 8; ++i) random += kDigits[gen() % (sizeof kDigits - 1)];
        const fs::path p = dir / TempName(name, random, limit);
        // O_EXCL: never an existing file.
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                              private_ ? 0600 : 0666);
        if (fd >= 0) {
            *path = p;
            return fd;
        }
        *err = errno;
        if (*err != EEXIST) return -1;
    }
    return -1;
}

bool Fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return false;
}

void SyncFolder(const fs::path& dir) {
    // Makes a rename durable; a folder that cannot be opened or synced is no error.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool WriteAll(int fd, const char* p, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w, n -= std::size_t(w), at += w;
    }
    return true;
}

} // namespace

SafeReplace::~SafeReplace() {
    if (file_) std::fclose(file_);
    if (targetFd_ >= 0) ::close(targetFd_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool SafeReplace::Begin(const fs::path& targetIn, std::string* error) {
    if (targetIn.empty() || !targetIn.has_filename()) return Fail(error, "Der Name ist ungültig.");
    int err = 0;
    if (!ResolveLinks(targetIn, &target_, &err)) return Fail(error, SystemReason(err));

    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    // Devices, folders and pipes are never replaced by a file.
    if (exists && !S_ISREG(st.st_mode))
        return Fail(error, "Unter diesem Namen liegt keine gewöhnliche Datei (sondern z. B. ein "
                           "Ordner oder ein Gerät); sie wird nicht ersetzt.");
    if (exists) {
        // Opened without truncating: it fails exactly where writing the file would (mode 444,
        // a read-only mount, ...), and it is the way in for writing in place.
        targetFd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (targetFd_ < 0) return Fail(error, SystemReason(errno));
        if (::fstat(targetFd_, &st) != 0 || !S_ISREG(st.st_mode))
            return Fail(error, SystemReason(errno ? errno : EIO));
        // Further names of the file would keep the old contents after a rename.
        inPlace_ = st.st_nlink > 1;
    }
    dir_ = target_.parent_path();
    if (dir_.empty()) dir_ = ".";

    const std::string name = target_.filename().string();
    int fd = CreateTemp(dir_, name, exists, &temp_, &err);
    if (fd < 0 && exists && (err == EACCES || err == EPERM)) {
        // A writable file in a folder the user may not write: written in place, the complete
        // new contents kept in the temporary folder until then.
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (!ec) {
            inPlace_ = true;
            fd = CreateTemp(tmp, "trennwerk-" + name, true, &temp_, &err);
        }
    }
    if (fd < 0) return Fail(error, SystemReason(err));
    file_ = ::fdopen(fd, "w+b");
    if (!file_) {
        err = errno;
        ::close(fd);
        return Fail(error, SystemReason(err));
    }
    static_cast<void>(std::setvbuf(file_, nullptr, _IOFBF, 1 << 20));
    return true;
}

bool SafeReplace::Commit(std::string* error, bool* targetChanged) {
    if (targetChanged) *targetChanged = false;
    if (!file_) return Fail(error, "Die Datei wurde nicht angelegt.");
    if (std::fflush(file_) != 0 || std::ferror(file_)) return Fail(error, SystemReason(errno));
    const int fd = ::fileno(file_);
    if (::fsync(fd) != 0) return Fail(error, SystemReason(errno));

    if (!inPlace_ && targetFd_ >= 0) {
        // The replacement takes over owner, group and mode. Only root may give a file away:
        // otherwise the owner stays the saver's (EPERM), which is all the system allows.
        struct stat st {};
        if (::fstat(targetFd_, &st) == 0) {
            if (::fchown(fd, st.st_uid, st.st_gid) != 0)
                static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), st.st_gid));
            // After the owner: changing it may clear the set-id bits.
            if (::fchmod(fd, st.st_mode & 07777) != 0) return Fail(error, SystemReason(errno));
        }
    }
    if (!inPlace_) {
        if (std::fclose(file_) != 0) {
            file_ = nullptr;
            return Fail(error, SystemReason(errno));
        }
        file_ = nullptr;
        if (::rename(temp_.c_str(), target_.c_str()) == 0) {
            committed_ = true;
            SyncFolder(dir_);
            return true;
        }
        const int err = errno;
        // A folder that allows creating but not replacing another user's file (the sticky
        // /tmp): the file itself may still be writable.
        if (targetFd_ < 0 || (err != EACCES && err != EPERM)) return Fail(error, SystemReason(err));
        file_ = std::fopen(temp_.c_str(), "rb");
        if (!file_) return Fail(error, SystemReason(errno));
    }
    return CopyIntoTarget(error, targetChanged);
}

// Copies the complete, synced new contents into the open target.
bool SafeReplace::CopyIntoTarget(std::string* error, bool* targetChanged) {
    const int from = ::fileno(file_);
    struct stat src {
    }, dst{};
    if (::fstat(from, &src) != 0 || ::fstat(targetFd_, &dst) != 0)
        return Fail(error, SystemReason(errno));
    const off_t size = src.st_size;
    if (size > dst.st_size) {
        // Room first, so that a full disk shows before anything is overwritten.
        const int err = ::posix_fallocate(targetFd_, 0, size);
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            static_cast<void>(::ftruncate(targetFd_, dst.st_size));
            return Fail(error, SystemReason(err));
        }
    }
    if (targetChanged) *targetChanged = true;
    auto partly = [&](int err) {
        // The complete picture stays where it was written, and the user learns where.
        committed_ = true;
        return Fail(error, SystemReason(err) +
                               " Die Datei wurde nur zum Teil überschrieben; "
                               "das vollständige Bild liegt in „" +
                               temp_.string() + "“.");
    };
    std::vector<char> buf(std::size_t(1) << 20);
    for (off_t at = 0; at < size;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return partly(n < 0 ? errno : EIO);
        }
        if (!WriteAll(targetFd_, buf.data(), std::size_t(n), at)) return partly(errno);
        at += n;
    }
    if (::ftruncate(targetFd_, size) != 0 || ::fsync(targetFd_) != 0) return partly(errno);
    const int fd = targetFd_;
    targetFd_ = -1;
    if (::close(fd) != 0) return partly(errno);
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(temp_.c_str()); // committed_ stays false: already gone
    temp_.clear();
    return true;
}

} // namespace fileio
