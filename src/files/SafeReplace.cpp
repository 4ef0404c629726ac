#include "files/SafeReplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <random>
#include <system_error>
#include <vector>

#include "files/SystemFile.h"
#include "platform/sink.h"

namespace fileio {
namespace {

namespace fs = std::filesystem;

// Files of a save older than this are left over from a program that is no longer running (a
// running one also holds a lock on each of its own).
const std::time_t kProgramStart = std::time(nullptr);

constexpr std::size_t kRandomChars = 8;
constexpr const char* kTempPrefix = ".trennwerk-"; // of the files in the temporary folder
constexpr std::size_t kSuffixChars = 4;            // ".tmp", ".new", ".dst"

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
    const std::size_t extra = 1 + 1 + random.size() + kSuffixChars;
    std::size_t keep = name.size();
    if (extra + keep > maxBytes) {
        keep = maxBytes > extra ? maxBytes - extra : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    }
    return "." + name.substr(0, keep) + "." + random + ".tmp";
}

// The same file name with another suffix of the same length.
fs::path WithSuffix(const fs::path& p, const char* suffix) {
    std::string s = p.string();
    s.replace(s.size() - kSuffixChars, kSuffixChars, suffix);
    return s;
}

// Holds the file for this save; false where another one holds it (or the system has no locks,
// where nothing is taken for left over).
bool Lock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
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
        for (std::size_t i = 0; i < kRandomChars; ++i)
            random += kDigits[gen() % (sizeof kDigits - 1)];
        const fs::path p = dir / TempName(name, random, limit);
        // O_EXCL: never an existing file.
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                              private_ ? 0600 : 0666);
        if (fd >= 0) {
            static_cast<void>(Lock(fd)); // a file of our own: only a lock-less system refuses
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

// Copies the whole of from into to (both open), reserving room first so that a full disk shows
// before anything is overwritten, then cuts to to the same length and syncs it. *touched says
// whether to was changed before a failure.
bool CopyContents(int from, int to, int* err, bool* touched) {
    *touched = false;
    struct stat src {
    }, dst{};
    if (::fstat(from, &src) != 0 || ::fstat(to, &dst) != 0) {
        *err = errno;
        return false;
    }
    const off_t size = src.st_size;
    if (size > dst.st_size) {
        const int e = ::posix_fallocate(to, 0, size);
        if (e != 0 && e != EOPNOTSUPP && e != EINVAL) {
            static_cast<void>(::ftruncate(to, dst.st_size));
            *err = e;
            return false;
        }
    }
    *touched = true;
    std::vector<char> buf(std::size_t(1) << 20);
    for (off_t at = 0; at < size;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            *err = n < 0 ? errno : EIO;
            return false;
        }
        if (!WriteAll(to, buf.data(), std::size_t(n), at)) {
            *err = errno;
            return false;
        }
        at += n;
    }
    if (::ftruncate(to, size) != 0 || ::fsync(to) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

// The record of an in-place copy: "DEVICE INODE\n" and then the target's absolute path.
std::string RecordText(const struct stat& target, const fs::path& path) {
    return std::to_string(std::uintmax_t(target.st_dev)) + " " +
           std::to_string(std::uintmax_t(target.st_ino)) + "\n" + path.string();
}

bool ParseRecord(const std::string& text, std::uintmax_t* dev, std::uintmax_t* ino,
                 fs::path* path) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string::npos || nl + 1 >= text.size()) return false;
    const std::string head = text.substr(0, nl);
    const std::size_t sp = head.find(' ');
    if (sp == std::string::npos) return false;
    try {
        std::size_t used = 0;
        *dev = std::stoull(head.substr(0, sp), &used);
        if (used != sp) return false;
        *ino = std::stoull(head.substr(sp + 1), &used);
        if (used != head.size() - sp - 1) return false;
    } catch (const std::exception&) {
        return false;
    }
    *path = text.substr(nl + 1);
    return path->is_absolute();
}

// Opens a file of a save in a folder: a regular file of this user, not through a link.
int OpenOwn(const fs::path& p, int flags, struct stat* st) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Finishes one interrupted in-place copy from its complete new file; true when done.
bool FinishCopy(const fs::path& newFile, fs::path* target) {
    struct stat st {};
    const platform::FdGuard from(OpenOwn(newFile, O_RDONLY, &st));
    if (from.get() < 0 || !Lock(from.get())) return false; // a running save's
    const fs::path recordFile = WithSuffix(newFile, ".dst");
    const platform::FdGuard record(OpenOwn(recordFile, O_RDONLY, &st));
    if (record.get() < 0 || st.st_size > 64 * 1024) return false;
    std::string text(std::size_t(st.st_size), '\0');
    if (::pread(record.get(), text.data(), text.size(), 0) != ssize_t(text.size())) return false;
    std::uintmax_t dev = 0, ino = 0;
    if (!ParseRecord(text, &dev, &ino, target)) return false;
    // Only the very file the copy was meant for: one that has been replaced since keeps its
    // newer contents (and the complete picture stays where it is).
    const platform::FdGuard to(
        ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (to.get() < 0 || ::fstat(to.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::uintmax_t(st.st_dev) != dev || std::uintmax_t(st.st_ino) != ino)
        return false;
    int err = 0;
    bool touched = false;
    if (!CopyContents(from.get(), to.get(), &err, &touched)) return false;
    ::unlink(newFile.c_str());
    ::unlink(recordFile.c_str());
    return true;
}

// Removes a file of a save that its program left behind: this user's, older than this program,
// and held by no running save.
void RemoveIfLeftOver(const fs::path& p) {
    struct stat st {};
    const platform::FdGuard fd(OpenOwn(p, O_RDONLY, &st));
    if (fd.get() < 0 || st.st_mtime >= kProgramStart || !Lock(fd.get())) return;
    ::unlink(p.c_str());
}

} // namespace

bool IsSaveFileName(const std::string& name) {
    constexpr std::size_t kTail = 1 + kRandomChars + kSuffixChars; // ".XXXXXXXX.tmp"
    if (name.size() < 2 + kTail || name[0] != '.') return false;
    const std::string tail = name.substr(name.size() - kTail);
    const std::string suffix = tail.substr(1 + kRandomChars);
    if (suffix != ".tmp" && suffix != ".new" && suffix != ".dst") return false;
    if (tail[0] != '.') return false;
    for (std::size_t i = 1; i <= kRandomChars; ++i) {
        const char c = tail[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::vector<fs::path> FinishInterruptedSaves(const fs::path& dir) {
    std::vector<fs::path> finished;
    std::vector<fs::path> newFiles, others;
    std::error_code ec;
    // The temporary folder is everyone's: there only names that say they are this program's.
    const fs::path temp = fs::temp_directory_path(ec);
    const bool shared = !ec && fs::equivalent(dir, temp, ec) && !ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsSaveFileName(name) || (shared && name.rfind(kTempPrefix, 0) != 0)) continue;
        (name.compare(name.size() - kSuffixChars, kSuffixChars, ".new") == 0 ? newFiles : others)
            .push_back(it->path());
    }
    for (const fs::path& p : newFiles) {
        fs::path target;
        if (FinishCopy(p, &target)) finished.push_back(target);
    }
    for (const fs::path& p : others) {
        // A record still beside its new file belongs to a copy that is not finished yet.
        if (p.extension() == ".dst" && ::access(WithSuffix(p, ".new").c_str(), F_OK) == 0) continue;
        RemoveIfLeftOver(p);
    }
    return finished;
}

void FinishInterruptedSavesAndTell(const fs::path& dir) {
    for (const fs::path& p : FinishInterruptedSaves(dir))
        platform::MessageBox("Ein unterbrochenes Speichern wurde zu Ende geführt: „" + p.string() +
                                 "“ enthält jetzt das vollständig gespeicherte Bild.",
                             "", platform::MB_OK | platform::MB_ICONINFORMATION);
}

SafeReplace::~SafeReplace() {
    if (file_) std::fclose(file_);
    if (targetFd_ >= 0) ::close(targetFd_);
    if (!committed_) {
        // The new file before its record: a new file is never left without one.
        if (!temp_.empty()) ::unlink(temp_.c_str());
        if (!record_.empty()) ::unlink(record_.c_str());
    }
    if (recordFd_ >= 0) ::close(recordFd_);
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
    // Before anything of this save: a copy cut short into this file must not be finished over
    // the new contents later.
    FinishInterruptedSavesAndTell(dir_);

    const std::string name = target_.filename().string();
    int fd = CreateTemp(dir_, name, exists, &temp_, &err);
    if (fd < 0 && exists && (err == EACCES || err == EPERM)) {
        // A writable file in a folder the user may not write: written in place, the complete
        // new contents kept in the temporary folder until then.
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (!ec) {
            FinishInterruptedSavesAndTell(tmp);
            inPlace_ = true;
            fd = CreateTemp(tmp, std::string(kTempPrefix + 1) + name, true, &temp_, &err);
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
        static_cast<void>(Lock(::fileno(file_)));
    }
    if (!RecordTarget(error)) return false;
    return CopyIntoTarget(error, targetChanged);
}

// Makes the complete new file findable for finishing the copy after a crash: the record of the
// target, then the new file under its ".new" name, both on disk before the target is touched.
bool SafeReplace::RecordTarget(std::string* error) {
    struct stat st {};
    if (::fstat(targetFd_, &st) != 0) return Fail(error, SystemReason(errno));
    std::error_code ec;
    const fs::path absolute = fs::absolute(target_, ec);
    if (ec) return Fail(error, SystemReason(ec.value()));
    const std::string text = RecordText(st, absolute);
    record_ = WithSuffix(temp_, ".dst");
    recordFd_ = ::open(record_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (recordFd_ < 0) {
        const int err = errno;
        record_.clear();
        return Fail(error, SystemReason(err));
    }
    static_cast<void>(Lock(recordFd_));
    if (!WriteAll(recordFd_, text.data(), text.size(), 0) || ::fsync(recordFd_) != 0)
        return Fail(error, SystemReason(errno));
    const fs::path newFile = WithSuffix(temp_, ".new");
    if (::rename(temp_.c_str(), newFile.c_str()) != 0) return Fail(error, SystemReason(errno));
    temp_ = newFile;
    SyncFolder(temp_.parent_path());
    return true;
}

// Copies the complete, synced new contents into the open target.
bool SafeReplace::CopyIntoTarget(std::string* error, bool* targetChanged) {
    int err = 0;
    bool touched = false;
    bool copied = CopyContents(::fileno(file_), targetFd_, &err, &touched);
    if (targetChanged) *targetChanged = touched;
    if (!copied && !touched) return Fail(error, SystemReason(err));
    if (copied) {
        const int fd = targetFd_;
        targetFd_ = -1;
        if (::close(fd) != 0) {
            copied = false;
            err = errno;
        }
    }
    if (!copied) {
        // The complete picture stays where it was written, with its record, so that the next
        // save or start finishes the copy; and the user learns where it is.
        committed_ = true;
        return Fail(error, SystemReason(err) +
                               " Die Datei wurde nur zum Teil überschrieben; "
                               "das vollständige Bild liegt in „" +
                               temp_.string() + "“.");
    }
    std::fclose(file_);
    file_ = nullptr;
    // The new file before its record (see the destructor); both are already gone for good.
    ::unlink(temp_.c_str());
    ::unlink(record_.c_str());
    temp_.clear();
    record_.clear();
    return true;
}

} // namespace fileio
