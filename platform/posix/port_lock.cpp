#include "platform/posix/port_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/unique_fd.h"

namespace tavcom::platform {

namespace {

constexpr const char* kDefaultLockDir = "/var/lock";
// Unix 98 pty slaves (/dev/pts/N) have majors 136 to 143.
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveLastMajor = 143;
// A stale lock is removed and the link tried again; a lock that keeps coming
// back in between belongs to a program taking it right now.
constexpr int kTakeAttempts = 3;
constexpr mode_t kLockMode = 0644;  // others read the pid

// The locks this process holds, as plain data the crash handler can use.
struct HeldLock {
    std::atomic<bool> used{false};
    pid_t owner = 0;
    std::array<char, PATH_MAX> path{};
};
std::array<HeldLock, 4> Held;
std::mutex HeldMutex;  // registration; the emergency path only reads

void RegisterHeld(const std::string& path, pid_t owner) {
    std::lock_guard lock(HeldMutex);
    if (path.size() >= HeldLock{}.path.size()) return;
    for (HeldLock& slot : Held) {
        if (slot.used.load()) continue;
        std::memcpy(slot.path.data(), path.c_str(), path.size() + 1);
        slot.owner = owner;
        slot.used.store(true, std::memory_order_release);
        return;
    }
}

void UnregisterHeld(const std::string& path) {
    std::lock_guard lock(HeldMutex);
    for (HeldLock& slot : Held) {
        if (slot.used.load() && path == slot.path.data()) slot.used.store(false);
    }
}

bool HeldHere(const std::string& path) {
    std::lock_guard lock(HeldMutex);
    for (const HeldLock& slot : Held) {
        if (slot.used.load() && slot.owner == getpid() && path == slot.path.data()) return true;
    }
    return false;
}

enum class Content { Missing, Pid, NoPid, Unreadable };

struct LockFile {
    Content content = Content::Missing;
    pid_t pid = 0;
    time_t modified = 0;
};

// The pid as the HDB form writes it (blanks, digits, then anything: minicom
// adds its name and the user's), or the binary int of the older form.
LockFile ReadLockFile(const std::string& path) {
    LockFile file;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        file.content = errno == ENOENT ? Content::Missing : Content::Unreadable;
        return file;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.content = Content::Unreadable;
        return file;
    }
    file.modified = st.st_mtime;
    std::array<char, 64> text{};
    ssize_t n = -1;
    do {
        n = ::read(fd.get(), text.data(), text.size() - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        file.content = Content::Unreadable;
        return file;
    }
    const size_t length = size_t(n);
    int32_t binary = 0;
    if (length == sizeof binary) std::memcpy(&binary, text.data(), sizeof binary);
    // A binary pid's high bytes are zero, which no text lock holds, while its
    // low byte may well be a digit's code: such a file is not read as text.
    const bool binaryForm = length == sizeof binary && std::memchr(text.data(), '\0', length) != nullptr;
    if (!binaryForm) {
        size_t i = 0;
        while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
        int64_t pid = 0;
        size_t digits = 0;
        for (; i < length && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 10; ++i, ++digits) {
            pid = pid * 10 + (text[i] - '0');
        }
        if (digits > 0 && pid > 0 && pid <= INT32_MAX) {
            file.content = Content::Pid;
            file.pid = pid_t(pid);
            return file;
        }
    }
    if (binary > 0) {
        file.content = Content::Pid;
        file.pid = binary;
        return file;
    }
    file.content = Content::NoPid;
    return file;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::string ProcessName(pid_t pid) {
    std::string name;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (f == nullptr) return name;
    std::array<char, 64> text{};
    if (std::fgets(text.data(), int(text.size()), f) != nullptr) name = text.data();
    (void)std::fclose(f);  // read only
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

LockState StateOf(const std::string& lockPath, const LockFile& file) {
    LockState state;
    switch (file.content) {
        case Content::Missing: break;
        case Content::Pid:
            // Our own pid in a lock we did not take is a leftover of an
            // earlier process that had the same number (a restarted container).
            if (file.pid == getpid() ? HeldHere(lockPath) : Alive(file.pid)) {
                state.held = true;
                state.pid = file.pid;
                state.name = ProcessName(file.pid);
            }
            break;
        case Content::NoPid: state.held = time(nullptr) - file.modified < kUnfinishedLockSeconds; break;
        case Content::Unreadable: state.held = true; break;  // cannot tell: leave it to its owner
    }
    return state;
}

std::string LockText(pid_t pid) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%10d\n", int(pid));
    return text.data();
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Creates path exclusively with the pid in it; the errno of the failure, or 0.
int CreateWithPid(const std::string& path, pid_t pid) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (fd < 0) return errno;
    // The umask must not keep other programs from reading the pid.
    const bool written = WriteAll(fd, LockText(pid)) && fchmod(fd, kLockMode) == 0;
    const int error = written ? 0 : (errno != 0 ? errno : EIO);
    if (::close(fd) != 0 || !written) {
        (void)unlink(path.c_str());  // a lock without its pid would look taken
        return written ? EIO : error;
    }
    return 0;
}

// Puts the finished temporary file in place under the lock's name: either
// the whole lock appears or none. 0, EEXIST, or another errno.
int PlaceLock(const std::string& temp, const std::string& lockPath, pid_t pid) {
    if (link(temp.c_str(), lockPath.c_str()) == 0) return 0;
    const int error = errno;
    if (error == EEXIST) return EEXIST;
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
        // A file system without hard links: exclusive creation instead.
        return CreateWithPid(lockPath, pid);
    }
    // Over NFS link() may report a failure of an attempt that worked.
    struct stat st {};
    if (stat(temp.c_str(), &st) == 0 && st.st_nlink == 2) return 0;
    return error;
}

}  // namespace

std::string LockDirectory() {
    const char* named = std::getenv("TAVCOM_LOCK_DIR");
    return named != nullptr && *named != '\0' ? named : kDefaultLockDir;
}

std::string LockFileName(const std::string& realPath, const std::string& devRoot) {
    std::string name;
    const std::string prefix = devRoot + "/";
    if (realPath.size() > prefix.size() && realPath.compare(0, prefix.size(), prefix) == 0) {
        name = realPath.substr(prefix.size());
        for (char& c : name) {
            if (c == '/') c = '_';
        }
    } else {
        const size_t slash = realPath.rfind('/');
        name = slash == std::string::npos ? realPath : realPath.substr(slash + 1);
    }
    return "LCK.." + name;
}

LockState ReadLock(const std::string& lockPath) { return StateOf(lockPath, ReadLockFile(lockPath)); }

std::string HolderText(pid_t pid) {
    if (pid <= 0) return {};
    std::string text = " by process " + std::to_string(pid);
    const std::string name = ProcessName(pid);
    if (!name.empty()) text += " (" + name + ")";
    return text;
}

PortLock::PortLock(PortLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), owner_(std::exchange(other.owner_, 0)) {}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        owner_ = std::exchange(other.owner_, 0);
    }
    return *this;
}

PortLock::Outcome PortLock::take(const std::string& path, std::string& error) {
    release();
    struct stat device {};
    if (stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return Outcome::None;
    const char* named = std::getenv("TAVCOM_LOCK_DIR");
    const bool namedDir = named != nullptr && *named != '\0';
    const unsigned major = ::major(device.st_rdev);
    if (!namedDir && major >= kPtySlaveFirstMajor && major <= kPtySlaveLastMajor) return Outcome::None;
    const std::string dir = LockDirectory();
    struct stat dirStat {};
    if (stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0) {
        return Outcome::None;
    }
    std::array<char, PATH_MAX> real{};
    if (realpath(path.c_str(), real.data()) == nullptr) return Outcome::None;
    const std::string lockPath = dir + "/" + LockFileName(real.data());
    const pid_t me = getpid();

    // The lock is written whole under a name of our own, then linked into place.
    const std::string temp = dir + "/LTMP." + std::to_string(me);
    int made = CreateWithPid(temp, me);
    if (made == EEXIST) {  // left by an earlier process with our number
        (void)unlink(temp.c_str());
        made = CreateWithPid(temp, me);
    }
    if (made != 0) return Outcome::None;  // the directory takes no files after all

    Outcome outcome = Outcome::None;
    for (int attempt = 0;; ++attempt) {
        const int placed = PlaceLock(temp, lockPath, me);
        if (placed == 0) {
            outcome = Outcome::Taken;
            break;
        }
        if (placed != EEXIST) break;
        const LockState state = ReadLock(lockPath);
        // A stale lock that is back each time it is removed is being taken
        // by another program right now.
        if (state.held || attempt + 1 == kTakeAttempts) {
            error = path + " is in use";
            if (state.pid > 0) {
                error += HolderText(state.pid);
            } else {
                error += " (lock file ";
                error += lockPath;
                error += ")";
            }
            outcome = Outcome::Held;
            break;
        }
        // Stale. If it cannot be removed (another user's, in a sticky
        // directory) the device is used without a lock, as that lock says
        // nobody has it.
        if (unlink(lockPath.c_str()) != 0 && errno != ENOENT) break;
    }
    (void)unlink(temp.c_str());  // the lock, if placed, is its other name
    if (outcome == Outcome::Taken) {
        path_ = lockPath;
        owner_ = me;
        RegisterHeld(lockPath, me);
    }
    return outcome;
}

void PortLock::release() {
    if (path_.empty()) return;
    const std::string lockPath = std::exchange(path_, {});
    if (owner_ != getpid()) return;  // a forked child: the lock is its parent's
    UnregisterHeld(lockPath);
    const LockFile file = ReadLockFile(lockPath);
    // A lock someone took from us as stale is theirs now.
    if (file.content == Content::Pid && file.pid == owner_) (void)unlink(lockPath.c_str());
}

void RemoveLocksInEmergency() {
    const pid_t me = getpid();
    for (HeldLock& slot : Held) {
        if (slot.used.load(std::memory_order_acquire) && slot.owner == me) (void)unlink(slot.path.data());
    }
}

}  // namespace tavcom::platform
