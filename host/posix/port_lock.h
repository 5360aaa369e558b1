// UUCP lock files, the form minicom, cu, ser2net and other serial programs
// take and honour: <lock dir>/LCK..ttyUSB0 holding the owner's pid as ten
// characters right-aligned and a newline (the HDB form).
//
// - The lock directory is TAVCOM_LOCK_DIR when set and not empty, else
//   /var/lock (/run/lock on Debian). When it is missing or takes no files the
//   device is used with its flock and TIOCEXCL alone, and take() says why in
//   its warning.
// - Every character device takes one, ptys included: minicom locks a pty as
//   it locks a UART (/dev/pts/1 gives LCK..pts_1), so a pty standing in for
//   the register's line is locked like the line it stands for.
// - A device named through a symlink (/dev/serial/by-id/..., /tmp/regline)
//   is locked under both names: the resolved device's, which every program
//   that resolves the link uses, and the link's own, which minicom uses
//   (LCK..regline). Either one held refuses the device.
// - A lock naming a live process (kill(pid, 0) succeeds or says EPERM)
//   refuses the device. One naming a dead process is stale: it is removed and
//   taken; one this user may not remove (root's, in a sticky folder) refuses
//   the device with what it is and the command that removes it. A lock file
//   that holds no pid is taken as stale once it is older than
//   kUnfinishedLockSeconds: a program that creates its lock file before
//   writing the pid leaves it empty for a moment, and that one is in use. A
//   lock file that cannot be read is left to its owner, named with its mode.
// - A live lock under a name of another program's own (minicom given a link
//   of its own locks LCK..reg) refuses the device when its process has this
//   very device open (/proc/PID/fd, compared by device number).
// - A lock folder this run cannot write is still read: a live lock there
//   refuses the device; without one the device is used without a lock file.
// - Something at the lock's path that is no regular file (a directory, a
//   symlink, a FIFO, a device) is never opened or written through: it refuses
//   the device with a reason that says what it is and that it must go.
// - The lock goes when the line is released, also on SIGTERM and SIGHUP
//   (through the exit path) and on a crash (EmergencyRestore).
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace tavcom::platform {

constexpr int kUnfinishedLockSeconds = 10;

// TAVCOM_LOCK_DIR when set and not empty, else /var/lock.
std::string LockDirectory();

// Every lock file name the device at path is known by, the resolved device's
// first, then (when path is a symlink to it) the link's own: "/tmp/regline"
// to /dev/pts/1 gives LCK..pts_1 and LCK..regline.
std::vector<std::string> DeviceLockNames(const std::string& path, const std::string& devRoot = "/dev");

// What stands at a lock file's path when it is not a lock file: "a
// directory", "a symbolic link to /dev/zero", "a named pipe"; empty for a
// regular file or nothing at all.
std::string NotALockFile(const std::string& lockPath);

// The lock file's name for a device, from its path with every symlink
// resolved: the path below devRoot with '/' as '_' ("/dev/ttyUSB0" gives
// "LCK..ttyUSB0", "/dev/pts/3" "LCK..pts_3"); a device outside devRoot is
// named by its last component. A name longer than a folder takes (NAME_MAX:
// a long /dev/serial/by-id/ name) is the last component alone, cut to fit
// when that is too long as well.
std::string LockFileName(const std::string& realPath, const std::string& devRoot = "/dev");

// What a lock file says about its device.
struct LockState {
    bool held = false;  // by a live process (or by one that cannot be told)
    pid_t pid = 0;      // that process, 0 when unknown
    std::string name;   // its command name (/proc/PID/comm), when it can be read
    std::string notALockFile;  // what is there instead of a lock file (held is true then)
    pid_t deadPid = 0;         // not held: the process the lock names has ended
    std::string unreadable;    // held as it cannot be read: "owner root, mode 0600"
};
LockState ReadLock(const std::string& lockPath);

// How a process has a character device open: not at all (or it cannot be
// looked into: another user's), as one more user of it, or as the far side
// of the pty it is (the process holds the pty's master: a simulator, socat
// or ser2net serving the pty).
enum class Opener { None, User, FarSide };
Opener HowOpen(pid_t pid, dev_t rdev);

// A live lock in dir under a name other than ownNames (LCK..reg, written by
// a program that opened the device through a link of its own) whose process
// has the device rdev open: true with that lock's state and path.
bool FindForeignLock(const std::string& dir, dev_t rdev, const std::vector<std::string>& ownNames, LockState& found,
                     std::string& lockPath);

// Whether this user may remove the file at path (its folder is writable,
// and not sticky against this user).
bool MayRemove(const std::string& path);
// A user's name, or the number when it has none.
std::string UserName(uid_t uid);
// The command that removes a file this user may not remove: "sudo rm PATH"
// (plain "rm" for root), PATH quoted for a shell where it needs quoting.
std::string RemoveCommand(const std::string& path);

// " by process 42 (minicom)", " by process 42", or "" when nobody is known.
std::string HolderText(pid_t pid);
// A process's command name (/proc/PID/comm), or empty when it cannot be read.
std::string ProcessName(pid_t pid);
// Whether a process of that number lives (it may be another user's).
bool Alive(pid_t pid);

class PortLock {
public:
    enum class Outcome {
        None,   // no lock wanted or possible here; the device may be used
        Taken,  // the lock file is ours until release()
        Held,   // someone else's; error says who
        Blocked,  // a lock path holds no lock file; error says what is there
    };

    PortLock() = default;
    ~PortLock() { release(); }
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Takes the locks of the device at path (before it is opened). On Held,
    // error is "<path> is in use by process N (name)"; on Blocked, "<lock
    // path> is a directory, not a lock file: ...". On None with the lock
    // directory unusable, warning says so (the device is used without).
    Outcome take(const std::string& path, std::string& error, std::string& warning);
    // Removes the lock files that are still ours. A child forked after take()
    // leaves them to the process that took them.
    void release();
    // The lock file taken under the resolved device's name (empty: none).
    const std::string& path() const { return paths_[0]; }
    // And the one under the symlink's own name, when the device was named by one.
    const std::string& linkPath() const { return paths_[1]; }

private:
    std::array<std::string, 2> paths_;  // empty: none held
    pid_t owner_ = 0;
};

// Removes every lock this process holds; async-signal-safe (crash handler,
// the signal watcher's last resort).
void RemoveLocksInEmergency();

}  // namespace tavcom::platform
