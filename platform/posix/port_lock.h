// UUCP lock files, the form minicom, cu, ser2net and other serial programs
// take and honour: <lock dir>/LCK..ttyUSB0 holding the owner's pid as ten
// characters right-aligned and a newline (the HDB form).
//
// - The lock directory is TAVCOM_LOCK_DIR when set and not empty, else
//   /var/lock. A lock is taken only when that directory exists and is
//   writable; otherwise the device is used with its flock alone.
// - Only character devices take one. Ptys take none under /var/lock: no other
//   program looks for their locks there, and their numbers come and go. A
//   lock directory named in TAVCOM_LOCK_DIR is an arrangement among the
//   programs its user has set up, so there every terminal device takes one,
//   ptys included (a pty standing in for the register's line, as the tests
//   and the simulator use, is then locked like the line it stands for).
// - A lock naming a live process (kill(pid, 0) succeeds or says EPERM)
//   refuses the device. One naming a dead process is stale: it is removed and
//   taken. A lock file that holds no pid is taken as stale once it is older
//   than kUnfinishedLockSeconds: a program that creates its lock file before
//   writing the pid leaves it empty for a moment, and that one is in use.
// - The lock goes when the line is released, also on SIGTERM and SIGHUP
//   (through the exit path) and on a crash (EmergencyRestore).
#pragma once

#include <sys/types.h>

#include <string>

namespace tavcom::platform {

constexpr int kUnfinishedLockSeconds = 10;

// TAVCOM_LOCK_DIR when set and not empty, else /var/lock.
std::string LockDirectory();

// The lock file's name for a device, from its path with every symlink
// resolved: the path below devRoot with '/' as '_' ("/dev/ttyUSB0" gives
// "LCK..ttyUSB0", "/dev/pts/3" "LCK..pts_3"); a device outside devRoot is
// named by its last component.
std::string LockFileName(const std::string& realPath, const std::string& devRoot = "/dev");

// What a lock file says about its device.
struct LockState {
    bool held = false;  // by a live process (or by one that cannot be told)
    pid_t pid = 0;      // that process, 0 when unknown
    std::string name;   // its command name (/proc/PID/comm), when it can be read
};
LockState ReadLock(const std::string& lockPath);

// " by process 42 (minicom)", " by process 42", or "" when nobody is known.
std::string HolderText(pid_t pid);

class PortLock {
public:
    enum class Outcome {
        None,   // no lock wanted or possible here; the device may be used
        Taken,  // the lock file is ours until release()
        Held,   // someone else's; error says who
    };

    PortLock() = default;
    ~PortLock() { release(); }
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Takes the lock of the device at path (before it is opened). On Held,
    // error is "<path> is in use by process N (name)".
    Outcome take(const std::string& path, std::string& error);
    // Removes the lock file if it is still ours. A child forked after take()
    // leaves it to the process that took it.
    void release();
    const std::string& path() const { return path_; }

private:
    std::string path_;  // empty: none held
    pid_t owner_ = 0;
};

// Removes every lock this process holds; async-signal-safe (crash handler,
// the signal watcher's last resort).
void RemoveLocksInEmergency();

}  // namespace tavcom::platform
