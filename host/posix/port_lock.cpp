// Reading and taking a device's lock files: what a lock file says (a live
// process's pid, a stale one, something that is no lock file), taking one
// whole or not at all, and removing this process's own, also from the crash
// handler. Their names are made in lock_names.cpp; who holds a device is
// looked up in lock_holders.cpp.
#include "host/posix/port_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "host/shown_text.h"
#include "host/unique_fd.h"

namespace tavcom::platform {

namespace {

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
std::array<HeldLock, 8> Held;  // two ports, two names each, and room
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

enum class Content { Missing, Pid, NoPid, Unreadable, NotAFile };

struct LockFile {
    Content content = Content::Missing;
    pid_t pid = 0;
    time_t modified = 0;
    std::string notAFile;  // NotAFile: what is there
    uid_t owner = 0;       // Unreadable: whose it is, and its mode
    mode_t mode = 0;
    int lookError = 0;     // Missing: why the look failed, 0 when nothing is there
};

std::string DescribeNonFile(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISLNK(st.st_mode)) {
        std::array<char, PATH_MAX> target{};
        const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
        return n > 0 ? "a symbolic link to " + std::string(target.data(), size_t(n)) : "a symbolic link";
    }
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

// The pid as the HDB form writes it (blanks, digits, then anything: minicom
// adds its name and the user's), or the binary int of the older form.
// Only a regular file is read: a symlink is not followed (it could point at a
// FIFO that blocks or a device that never ends), nor is anything else opened.
LockFile ReadLockFile(const std::string& path) {
    LockFile file;
    struct stat found {};
    if (lstat(path.c_str(), &found) != 0) {
        // Nothing that can be seen is there: a name too long for the folder
        // (ENAMETOOLONG) can hold no lock, and one that cannot be looked at
        // is no sign that anyone holds the device.
        file.content = Content::Missing;
        if (errno != ENOENT) file.lookError = errno;
        return file;
    }
    file.owner = found.st_uid;
    file.mode = found.st_mode & 07777;
    if (!S_ISREG(found.st_mode)) {
        file.content = Content::NotAFile;
        file.notAFile = DescribeNonFile(path, found);
        return file;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        file.content = errno == ENOENT ? Content::Missing : Content::Unreadable;
        return file;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        file.content = Content::Unreadable;
        return file;
    }
    if (!S_ISREG(st.st_mode)) {  // replaced since the look above
        file.content = Content::NotAFile;
        file.notAFile = DescribeNonFile(path, st);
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
            } else {
                state.deadPid = file.pid;
            }
            break;
        case Content::NoPid: state.held = time(nullptr) - file.modified < kUnfinishedLockSeconds; break;
        case Content::Unreadable: {  // cannot tell: leave it to its owner
            state.held = true;
            std::array<char, 8> mode{};
            std::snprintf(mode.data(), mode.size(), "%04o", unsigned(file.mode));
            state.unreadable = "owner " + UserName(file.owner) + ", mode " + mode.data();
            break;
        }
        case Content::NotAFile:
            state.held = true;
            state.notALockFile = file.notAFile;
            break;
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

LockState ReadLock(const std::string& lockPath) { return StateOf(lockPath, ReadLockFile(lockPath)); }

std::string NotALockFile(const std::string& lockPath) { return ReadLockFile(lockPath).notAFile; }

namespace {

std::string HeldText(const std::string& devicePath, const std::string& lockPath, const LockState& state) {
    const std::string lock = ShownText(lockPath);
    if (!state.unreadable.empty()) {
        return devicePath + " is in use, or was: " + lock + " is a lock file this user may not read (" +
               state.unreadable + "); if no program uses " + devicePath + ", remove it (" + RemoveCommand(lockPath) +
               ")";
    }
    if (state.pid <= 0) return devicePath + " is in use (lock file " + lock + ")";
    return devicePath + " is in use" + HolderText(state.pid);
}

std::string NotALockFileText(const std::string& devicePath, const std::string& lockPath, const LockState& state) {
    return ShownText(lockPath) + " is " + ShownText(state.notALockFile) + ", not a lock file: it must be removed before " +
           devicePath + " can be used";
}

std::string StaleText(const std::string& devicePath, const std::string& lockPath, pid_t deadPid) {
    std::string text = ShownText(lockPath) + " is a stale lock file";
    if (deadPid > 0) text += " (its process " + std::to_string(deadPid) + " has ended)";
    return text + " that this user may not remove: it must be removed before " + devicePath + " can be used (" +
           RemoveCommand(lockPath) + ")";
}

// A read or a removal of a lock file that fails may be a passing fault of
// the file system (EIO, EINTR): one more try keeps a lock of ours from being
// left behind to hold the device against the next run.
constexpr int kDropAttempts = 3;

// Removes path unless it is already gone.
void RemoveFile(const std::string& path) {
    for (int attempt = 0; attempt < kDropAttempts; ++attempt) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
    }
}

// Takes one lock file for the device at devicePath: written whole under a
// name of our own, then linked into place. Taken, Held or Blocked (with
// error), or None when it could not be placed (then nobody holds it either).
PortLock::Outcome TakeOne(const std::string& dir, const std::string& lockPath, const std::string& devicePath,
                          pid_t me, int& createError, std::string& error) {
    using Outcome = PortLock::Outcome;
    const std::string temp = dir + "/LTMP." + std::to_string(me);
    createError = CreateWithPid(temp, me);
    if (createError == EEXIST) {  // left by an earlier process with our number
        (void)unlink(temp.c_str());
        createError = CreateWithPid(temp, me);
    }
    if (createError != 0) return Outcome::None;  // the directory takes no files after all

    Outcome outcome = Outcome::None;
    for (int attempt = 0;; ++attempt) {
        const int placed = PlaceLock(temp, lockPath, me);
        if (placed == 0) {
            outcome = Outcome::Taken;
            break;
        }
        if (placed != EEXIST) break;
        const LockState state = ReadLock(lockPath);
        if (!state.notALockFile.empty()) {
            // Left alone: whatever it is, it is not ours to remove, and no
            // program could take a lock there until someone does.
            error = NotALockFileText(devicePath, lockPath, state);
            outcome = Outcome::Blocked;
            break;
        }
        // A stale lock that is back each time it is removed is being taken
        // by another program right now.
        if (state.held || attempt + 1 == kTakeAttempts) {
            error = HeldText(devicePath, lockPath, state);
            outcome = Outcome::Held;
            break;
        }
        // Stale. One this user may not remove (another user's, in a sticky
        // folder) keeps every program that honours it off the device, and
        // only its removal frees it: say so, and how.
        if (unlink(lockPath.c_str()) != 0 && errno != ENOENT) {
            error = StaleText(devicePath, lockPath, state.deadPid);
            outcome = Outcome::Blocked;
            break;
        }
    }
    RemoveFile(temp);  // the lock, if placed, is its other name
    return outcome;
}

// Removes a lock file of this process's unless someone took it from us as stale.
void DropLock(const std::string& lockPath, pid_t owner) {
    UnregisterHeld(lockPath);
    for (int attempt = 0; attempt < kDropAttempts; ++attempt) {
        const LockFile file = ReadLockFile(lockPath);
        // A look at our own lock that failed (EIO) says nothing of whether
        // it is still there: it is tried again, as a read that failed.
        if (file.content == Content::Unreadable || file.lookError != 0) continue;
        if (file.content == Content::Pid && file.pid == owner) RemoveFile(lockPath);
        return;
    }
}

}  // namespace

PortLock::PortLock(PortLock&& other) noexcept
    : paths_(std::exchange(other.paths_, {})), owner_(std::exchange(other.owner_, 0)) {}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
    if (this != &other) {
        release();
        paths_ = std::exchange(other.paths_, {});
        owner_ = std::exchange(other.owner_, 0);
    }
    return *this;
}

PortLock::Outcome PortLock::take(const std::string& path, std::string& error, std::string& warning) {
    release();
    struct stat device {};
    if (stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return Outcome::None;
    const std::string dir = LockDirectory();
    const auto unusable = [&](int reason) {
        warning = "cannot lock " + path + " in " + dir + ": " + std::strerror(reason) + "; opening it without a lock file";
        return Outcome::None;
    };
    struct stat dirStat {};
    if (stat(dir.c_str(), &dirStat) != 0) return unusable(errno);
    if (!S_ISDIR(dirStat.st_mode)) return unusable(ENOTDIR);
    const std::vector<std::string> names = DeviceLockNames(path);
    // Another program's lock under a name of its own, taken by opening the
    // device through a link we do not know of (minicom given /tmp/x/reg).
    const auto foreign = [&] {
        LockState state;
        std::string lockPath;
        if (!FindForeignLock(dir, device.st_rdev, names, state, lockPath)) return false;
        error = HeldText(path, lockPath, state);
        error += ", which locked it as ";
        error += ShownText(lockPath);
        return true;
    };
    // A folder this run cannot write still tells who holds the device: a
    // live lock there is honoured whether or not a lock of ours could join it.
    const auto readOnly = [&](int reason) {
        for (const std::string& name : names) {
            std::string lockPath = dir;
            lockPath += '/';
            lockPath += name;
            const LockState state = ReadLock(lockPath);
            if (!state.notALockFile.empty()) {
                error = NotALockFileText(path, lockPath, state);
                return Outcome::Blocked;
            }
            if (state.held) {
                error = HeldText(path, lockPath, state);
                return Outcome::Held;
            }
        }
        if (foreign()) return Outcome::Held;
        return unusable(reason);
    };
    if (access(dir.c_str(), W_OK | X_OK) != 0) return readOnly(errno);

    const pid_t me = getpid();
    std::array<std::string, 2> taken;
    Outcome outcome = Outcome::None;
    // The resolved device's lock first: two programs naming the device by
    // different links then meet on the same first lock.
    for (size_t i = 0; i < names.size() && i < taken.size(); ++i) {
        const std::string lockPath = dir + "/" + names[i];
        int createError = 0;
        const Outcome one = TakeOne(dir, lockPath, path, me, createError, error);
        if (createError != 0) {
            if (i == 0) return readOnly(createError);
            break;  // the device's own lock is ours: that one other programs look for
        }
        if (one == Outcome::Taken) {
            taken[i] = lockPath;
            RegisterHeld(lockPath, me);
            outcome = Outcome::Taken;
        } else if (one != Outcome::None) {
            outcome = one;
            break;
        }
    }
    // Looked for once ours are in place: a program starting now finds them.
    if (outcome != Outcome::Held && outcome != Outcome::Blocked && foreign()) outcome = Outcome::Held;
    if (outcome != Outcome::Taken) {
        for (const std::string& lockPath : taken) {
            if (!lockPath.empty()) DropLock(lockPath, me);
        }
        return outcome;
    }
    paths_ = taken;
    owner_ = me;
    return outcome;
}

void PortLock::release() {
    const std::array<std::string, 2> paths = std::exchange(paths_, {});
    if (owner_ != getpid()) return;  // a forked child: the locks are its parent's
    for (const std::string& lockPath : paths) {
        if (!lockPath.empty()) DropLock(lockPath, owner_);
    }
}

void RemoveLocksInEmergency() {
    const pid_t me = getpid();
    for (HeldLock& slot : Held) {
        if (slot.used.load(std::memory_order_acquire) && slot.owner == me) (void)unlink(slot.path.data());
    }
}

}  // namespace tavcom::platform
