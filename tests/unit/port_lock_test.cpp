// UUCP lock files on a pty, locked as a real line is (TAVCOM_LOCK_DIR names a
// scratch directory): what an existing lock means, what a taken one holds,
// that it goes when the line is released, and who holds a device.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/com_lines.h"
#include "host/posix/port_lock.h"
#include "host/posix/serial_ports.h"
#include "host/posix/tty_line.h"
#include "host/shown_text.h"
#include "machine/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_path.h"
#include "tests/unit/serial_fixture.h"

extern char** environ;

namespace tavcom::test {
namespace {

namespace fs = std::filesystem;
using platform::PortLock;
using Outcome = PortLock::Outcome;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PortLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavcom_locks_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        if (const char* before = std::getenv("TAVCOM_LOCK_DIR")) lockDirBefore_ = before;
        setenv("TAVCOM_LOCK_DIR", dir_.c_str(), 1);
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        device_ = name;
        ASSERT_TRUE(device_.starts_with("/dev/pts/")) << device_;
        lockPath_ = dir_ / ("LCK..pts_" + device_.substr(std::strlen("/dev/pts/")));
    }
    void TearDown() override {
        PortCloseAll();
        platform::ResetMachine();
        // Later cases of this process lock where the test run put them.
        if (lockDirBefore_.empty()) {
            unsetenv("TAVCOM_LOCK_DIR");
        } else {
            setenv("TAVCOM_LOCK_DIR", lockDirBefore_.c_str(), 1);
        }
        unsetenv("TAVCOM_COM1");
        for (const pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        chmod(dir_.c_str(), 0700);
        close(master_);
        close(slave_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Every name the lock directory holds.
    std::vector<std::string> LockDirEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Takes lock's locks of the device at path; the warning must stay empty.
    Outcome Take(PortLock& lock, const std::string& path, std::string& error) {
        std::string warning;
        const Outcome outcome = lock.take(path, error, warning);
        EXPECT_EQ(warning, "");
        return outcome;
    }

    // A process running sleep that has the pty's slave open as one more
    // user of it (it closes the master it inherits: it is no far side), or
    // that has neither open. As the user without root when asked and this
    // is root; ended at TearDown.
    pid_t StartProcess(bool openDevice, bool normalUser = false) {
        const pid_t child = fork();
        if (child == 0) {
            close(master_);
            close(slave_);
            if (normalUser && !BecomeNormalUser()) _exit(1);
            if (openDevice && open(device_.c_str(), O_RDWR | O_NOCTTY) < 0) _exit(1);
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(1);
        }
        if (child > 0) started_.push_back(child);
        EXPECT_TRUE(WaitFor([&] { return platform::ProcessName(child) == "sleep"; }));
        return child;
    }
    static bool BecomeNormalUser() {
        return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
    }
    // What fn gives when run by a user without root: in a child that becomes
    // one when this process is root, else here.
    static std::string AsNormalUser(const std::function<std::string()>& fn) {
        if (geteuid() != 0) return fn();
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return "(no pipe)";
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            const std::string text = BecomeNormalUser() ? fn() : "(cannot become a normal user)";
            const bool written = write(pipeFds[1], text.data(), text.size()) == ssize_t(text.size());
            _exit(written ? 0 : 1);
        }
        close(pipeFds[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        close(pipeFds[0]);
        waitpid(child, nullptr, 0);
        return text;
    }
    // take() of the device by a user without root: "Outcome|error|warning",
    // the lock released again.
    std::string TakeAsNormalUser() const {
        return AsNormalUser([&] {
            PortLock lock;
            std::string error, warning;
            const Outcome outcome = lock.take(device_, error, warning);
            lock.release();
            return std::to_string(int(outcome)) + "|" + error + "|" + warning;
        });
    }
    static std::string Taken(Outcome outcome, const std::string& error = "", const std::string& warning = "") {
        return std::to_string(int(outcome)) + "|" + error + "|" + warning;
    }
    // The scratch folder and the pty made usable by the user without root.
    void ShareWithNormalUser() {
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(fchown(slave_, kNobody, kNobody), 0);
        }
    }
    static constexpr uid_t kNobody = 65534;

    fs::path dir_, lockPath_;
    std::string lockDirBefore_;
    std::string device_;
    int master_ = -1, slave_ = -1;
    std::vector<pid_t> started_;
};

TEST_F(PortLockTest, TakenLockHoldsOurPidAndGoesAtRelease) {
    PortLock lock;
    std::string error;
    ASSERT_EQ(Take(lock, device_, error), Outcome::Taken) << error;
    EXPECT_EQ(lock.path(), lockPath_.string());
    EXPECT_EQ(ReadAll(lockPath_), HdbLockText(getpid()));  // ten characters and a newline
    struct stat st {};
    ASSERT_EQ(stat(lockPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "others must be able to read the pid";
    EXPECT_EQ(LockDirEntries(), std::vector<std::string>{lockPath_.filename().string()}) << "no temporary file left";
    lock.release();
    EXPECT_FALSE(fs::exists(lockPath_));
}

// What a lock file found in place means.
TEST_F(PortLockTest, ExistingLockIsHonouredOrTakenAsStale) {
    SleepingChild live;
    ASSERT_GT(live.pid(), 0);
    const pid_t dead = DeadPid();
    const auto binaryForm = [](int32_t pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); };
    const std::string binary = binaryForm(live.pid());
    // Above any pid the kernel gives, so never alive; its first byte is '1',
    // which read as text would be init's pid.
    const std::string binaryDigitFirst = binaryForm(0x00FFFF31);
    const std::string liveHolder = device_ + " is in use by process " + std::to_string(live.pid()) + " (sleep)";
    struct Case {
        const char* name;
        std::string content;
        bool old;  // last written a minute ago
        Outcome outcome;
        std::string error;  // when held
    } cases[] = {
        {"live pid", HdbLockText(live.pid()), false, Outcome::Held, liveHolder},
        {"live pid, minicom's form", std::to_string(live.pid()) + " minicom root\n", false, Outcome::Held, liveHolder},
        {"live pid, binary form", binary, false, Outcome::Held, liveHolder},
        {"live pid, old file", HdbLockText(live.pid()), true, Outcome::Held, liveHolder},
        {"no pid yet: being written", "", false, Outcome::Held,
         device_ + " is in use (lock file " + lockPath_.string() + ")"},
        {"dead pid", HdbLockText(dead), false, Outcome::Taken, ""},
        {"dead pid, binary form starting with a digit", binaryDigitFirst, false, Outcome::Taken, ""},
        {"our own pid, from an earlier process", HdbLockText(getpid()), false, Outcome::Taken, ""},
        {"junk, old", "not a pid\n", true, Outcome::Taken, ""},
        {"empty, old", "", true, Outcome::Taken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(lockPath_, std::ios::binary) << c.content; }
        if (c.old) {
            const fs::file_time_type then = fs::file_time_type::clock::now() - std::chrono::minutes(1);
            fs::last_write_time(lockPath_, then);
        }
        PortLock lock;
        std::string error;
        EXPECT_EQ(Take(lock, device_, error), c.outcome);
        if (c.outcome == Outcome::Held) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(ReadAll(lockPath_), c.content) << "someone else's lock is left alone";
        } else {
            EXPECT_EQ(ReadAll(lockPath_), HdbLockText(getpid()));
            lock.release();
            EXPECT_FALSE(fs::exists(lockPath_));
        }
        std::error_code ignored;
        fs::remove(lockPath_, ignored);
        EXPECT_EQ(LockDirEntries(), std::vector<std::string>{}) << "no temporary file left";
    }
}

// COM1 and COM2 naming one device: the second is refused, naming this process.
TEST_F(PortLockTest, SecondLockOfThisProcessIsRefused) {
    PortLock first, second;
    std::string error;
    ASSERT_EQ(Take(first, device_, error), Outcome::Taken) << error;
    EXPECT_EQ(Take(second, device_, error), Outcome::Held);
    EXPECT_TRUE(error.starts_with(device_ + " is in use by process " + std::to_string(getpid()))) << error;
    second.release();
    EXPECT_TRUE(fs::exists(lockPath_)) << "a refused lock must not remove the holder's";
}

// A device named through a symlink (/dev/serial/by-id/..., /tmp/regline) is
// locked under the resolved device's name and the link's own (the one
// minicom uses), and a live lock under either refuses it.
TEST_F(PortLockTest, SymlinkIsLockedUnderBothNames) {
    const fs::path link = UniqueTempPath("regline");  // as /tmp/regline, outside the lock directory
    fs::create_symlink(device_, link);
    const fs::path linkLock = dir_ / ("LCK.." + link.filename().string());
    {
        PortLock lock;
        std::string error;
        ASSERT_EQ(Take(lock, link.string(), error), Outcome::Taken) << error;
        EXPECT_EQ(lock.path(), lockPath_.string());
        EXPECT_EQ(lock.linkPath(), linkLock.string());
        EXPECT_EQ(ReadAll(lockPath_), HdbLockText(getpid()));
        EXPECT_EQ(ReadAll(linkLock), HdbLockText(getpid()));
        lock.release();
        EXPECT_EQ(LockDirEntries(), std::vector<std::string>{}) << "both locks go at release";
    }
    SleepingChild live;
    ASSERT_GT(live.pid(), 0);
    struct Case {
        const char* name;
        fs::path held;      // the lock file a live process holds
        std::string named;  // the name the device is opened by
    } cases[] = {
        {"link's own lock, opened by the link", linkLock, link.string()},
        {"device's lock, opened by the link", lockPath_, link.string()},
        {"device's lock, opened by the device", lockPath_, device_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(c.held) << HdbLockText(live.pid()); }
        PortLock lock;
        std::string error;
        EXPECT_EQ(Take(lock, c.named, error), Outcome::Held);
        EXPECT_EQ(error, c.named + " is in use by process " + std::to_string(live.pid()) + " (sleep)");
        EXPECT_EQ(LockDirEntries(), std::vector<std::string>{c.held.filename().string()})
            << "a refused take leaves no lock of its own behind";
        fs::remove(c.held);
    }
    fs::remove(link);
}

// A lock directory that takes no files: the device is used without a lock,
// and the warning says why.
TEST_F(PortLockTest, UnusableLockDirectoryIsAWarning) {
    { std::ofstream(dir_ / "plain-file") << "x"; }
    struct Case {
        const char* name;
        fs::path dir;
        std::string reason;
    } cases[] = {
        {"missing", dir_ / "missing", "No such file or directory"},
        {"a file", dir_ / "plain-file", "Not a directory"},
        {"below a file", dir_ / "plain-file" / "locks", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TAVCOM_LOCK_DIR", c.dir.c_str(), 1);
        PortLock lock;
        std::string error, warning;
        EXPECT_EQ(lock.take(device_, error, warning), Outcome::None);
        EXPECT_EQ(warning, "cannot lock " + device_ + " in " + c.dir.string() + ": " + c.reason +
                               "; opening it without a lock file");
    }
    // Nor does anything but a character device take one.
    setenv("TAVCOM_LOCK_DIR", dir_.c_str(), 1);
    PortLock lock;
    std::string error;
    EXPECT_EQ(Take(lock, (dir_ / "plain-file").string(), error), Outcome::None);
    EXPECT_EQ(LockDirEntries(), std::vector<std::string>{"plain-file"});
}

// Something at the lock's path that is no lock file refuses the device with
// what it is; it is never opened, written or removed.
TEST_F(PortLockTest, LockPathThatIsNoLockFileIsNamed) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string what;
    } cases[] = {
        {"a directory", [&] { fs::create_directory(lockPath_); }, "a directory"},
        {"a symlink loop", [&] { fs::create_symlink(lockPath_, lockPath_); },
         "a symbolic link to " + lockPath_.string()},
        {"a symlink to a FIFO", [&] { fs::create_symlink(fifo, lockPath_); }, "a symbolic link to " + fifo.string()},
        {"a symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", lockPath_); },
         "a symbolic link to /dev/zero"},
        {"a dangling symlink", [&] { fs::create_symlink(dir_ / "nowhere", lockPath_); },
         "a symbolic link to " + (dir_ / "nowhere").string()},
        {"a FIFO itself", [&] { ASSERT_EQ(mkfifo(lockPath_.c_str(), 0644), 0); }, "a named pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        PortLock lock;
        std::string error;
        EXPECT_EQ(Take(lock, device_, error), Outcome::Blocked);
        EXPECT_EQ(error, lockPath_.string() + " is " + c.what + ", not a lock file: it must be removed before " +
                             device_ + " can be used");
        EXPECT_EQ(platform::NotALockFile(lockPath_.string()), c.what);
        const platform::DeviceHolder holder = platform::FindDeviceHolder(device_);
        EXPECT_EQ(holder.how, platform::DeviceHolder::How::NotALockFile);
        EXPECT_EQ(holder.what, c.what);
        std::error_code ec;
        EXPECT_TRUE(fs::symlink_status(lockPath_, ec).type() != fs::file_type::not_found) << "left in place";
        fs::remove(lockPath_, ec);
        EXPECT_EQ(LockDirEntries(), std::vector<std::string>{"fifo"}) << "no temporary file left";
    }
}

// A child forked while the lock is held (and ending through exit()) must not
// take the lock away from its parent.
TEST_F(PortLockTest, ForkedChildLeavesTheParentsLock) {
    PortLock lock;
    std::string error;
    ASSERT_EQ(Take(lock, device_, error), Outcome::Taken) << error;
    const pid_t child = fork();
    if (child == 0) {
        lock.release();
        platform::RemoveLocksInEmergency();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(ReadAll(lockPath_), HdbLockText(getpid()));
}

// Through the driver: a locked device gives no port and names the holder; a
// free one is locked while open and unlocked when the line is released.
TEST_F(PortLockTest, PortOpenHonoursAndTakesTheLock) {
    setenv("TAVCOM_COM1", device_.c_str(), 1);
    platform::UseTerminalKeyboard(false);
    SleepingChild live;
    ASSERT_GT(live.pid(), 0);
    { std::ofstream(lockPath_) << HdbLockText(live.pid()); }
    platform::ResetMachine();
    EXPECT_EQ(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr);
    EXPECT_EQ(platform::LastLineError(), device_ + " is in use by process " + std::to_string(live.pid()) + " (sleep)");

    fs::remove(lockPath_);
    platform::ResetMachine();
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    EXPECT_EQ(ReadAll(lockPath_), HdbLockText(getpid()));
    PortCloseAll();
    platform::ResetMachine();
    EXPECT_FALSE(fs::exists(lockPath_));
}

// Who holds a pty: the far side (a simulator, ser2net: it holds the pty's
// master) keeps the slave open too and is nobody's rival; a process that
// only has the slave open is named when no lock says more; the one that
// locked it before either.
TEST_F(PortLockTest, HolderIsTheLockNotTheFarSide) {
    // Forked children have the test's master too: each is the far side
    // until it closes it.
    const auto openSlave = [&](bool keepMaster) {
        const pid_t child = fork();
        if (child == 0) {
            if (!keepMaster) close(master_);
            if (open(device_.c_str(), O_RDWR | O_NOCTTY) < 0) _exit(1);
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(1);
        }
        return child;
    };
    const pid_t farSide = openSlave(true);
    ASSERT_GT(farSide, 0);
    // Opened first, so that a look through the open descriptors finds it first.
    const pid_t opener = openSlave(false);
    ASSERT_GT(opener, 0);
    ASSERT_TRUE(WaitFor([&] {
        const platform::DeviceHolder h = platform::FindDeviceHolder(device_);
        return h.pid == opener && h.name == "sleep";
    }));
    EXPECT_EQ(platform::FindDeviceHolder(device_).how, platform::DeviceHolder::How::Open);
    kill(opener, SIGKILL);
    waitpid(opener, nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return platform::ProcessName(farSide) == "sleep"; }));
    EXPECT_EQ(platform::FindDeviceHolder(device_).how, platform::DeviceHolder::How::Nobody)
        << "the pty's far side is no holder";

    // picocom's way: flock on the device, no lock file.
    const pid_t flocker = fork();
    if (flocker == 0) {
        const int fd = open(device_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(flocker, 0);
    // Until the child has taken its flock and become sleep, it is only one
    // more process with the device open, under the test's own name.
    ASSERT_TRUE(WaitFor([&] {
        const platform::DeviceHolder h = platform::FindDeviceHolder(device_);
        return h.how == platform::DeviceHolder::How::Flock && h.pid == flocker && h.name == "sleep";
    }));
    std::string error;
    const std::unique_ptr<platform::TtyLine> line = platform::TtyLine::open(device_, false, error);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(error, device_ + " is in use by process " + std::to_string(flocker) + " (sleep)");
    platform::DeviceHolder holder = platform::FindDeviceHolder(device_);
    EXPECT_EQ(holder.how, platform::DeviceHolder::How::Flock);
    EXPECT_EQ(holder.pid, flocker);
    EXPECT_EQ(holder.name, "sleep");

    // minicom's way: a lock file, which names its holder before any flock.
    SleepingChild locker;
    ASSERT_GT(locker.pid(), 0);
    { std::ofstream(lockPath_) << HdbLockText(locker.pid()); }
    holder = platform::FindDeviceHolder(device_);
    EXPECT_EQ(holder.how, platform::DeviceHolder::How::LockFile);
    EXPECT_EQ(holder.pid, locker.pid());
    EXPECT_EQ(holder.lockPath, lockPath_.string());
    for (const pid_t pid : {flocker, farSide}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// A lock under a name of another program's own (minicom opened the device
// through a link: LCK..reg) is found by its process having this very device
// open; a lock of that name whose process does not, or has ended, is not
// about this device and is left alone.
TEST_F(PortLockTest, LockUnderAnotherNameCountsWhenItsProcessHasTheDevice) {
    const fs::path foreign = dir_ / "LCK..reg";
    struct Case {
        const char* name;
        std::function<pid_t()> holder;
        bool held;
    } cases[] = {
        {"its process has the device open", [&] { return StartProcess(true); }, true},
        {"its process has not", [&] { return StartProcess(false); }, false},
        {"its process has ended", [] { return DeadPid(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = c.holder();
        { std::ofstream(foreign) << HdbLockText(pid); }
        const platform::DeviceHolder holder = platform::FindDeviceHolder(device_);
        PortLock lock;
        std::string error;
        const Outcome outcome = Take(lock, device_, error);
        if (c.held) {
            EXPECT_EQ(outcome, Outcome::Held);
            EXPECT_EQ(error, device_ + " is in use by process " + std::to_string(pid) + " (sleep), which locked it as " +
                                 foreign.string());
            EXPECT_EQ(holder.how, platform::DeviceHolder::How::LockFile);
            EXPECT_EQ(holder.pid, pid);
            EXPECT_EQ(holder.lockPath, foreign.string());
            EXPECT_EQ(LockDirEntries(), std::vector<std::string>{"LCK..reg"}) << "none of ours is left";
        } else {
            EXPECT_EQ(outcome, Outcome::Taken) << error;
            EXPECT_NE(holder.how, platform::DeviceHolder::How::LockFile);
            lock.release();
        }
        EXPECT_EQ(ReadAll(foreign), HdbLockText(pid)) << "another program's lock is left alone";
        fs::remove(foreign);
    }
}

// A lock folder this user may not write still holds the locks of others:
// a live one refuses the device; only with none is it used without a lock.
TEST_F(PortLockTest, LockFolderThatCannotBeWrittenIsStillRead) {
    ShareWithNormalUser();
    const pid_t locker = StartProcess(false);
    const pid_t user = StartProcess(true, true);
    struct Case {
        const char* name;
        fs::path lock;
        pid_t pid;
        std::string expected;
    } cases[] = {
        {"a live lock under the device's name", lockPath_, locker,
         Taken(Outcome::Held, device_ + " is in use by process " + std::to_string(locker) + " (sleep)")},
        {"a live lock under another name", dir_ / "LCK..reg", user,
         Taken(Outcome::Held, device_ + " is in use by process " + std::to_string(user) + " (sleep), which locked it as " +
                                  (dir_ / "LCK..reg").string())},
        {"no lock", "", 0,
         Taken(Outcome::None, "",
               "cannot lock " + device_ + " in " + dir_.string() + ": Permission denied; opening it without a lock file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.lock.empty()) std::ofstream(c.lock) << HdbLockText(c.pid);
        ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
        EXPECT_EQ(TakeAsNormalUser(), c.expected);
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        if (!c.lock.empty()) fs::remove(c.lock);
    }
}

// A lock this user may not remove or read, left by root: what it is, and
// the command that removes it, both from take() and from the doctor's look.
TEST_F(PortLockTest, LockThisUserMayNotRemoveOrReadSaysHowNeedsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to leave a lock of another user's";
    ShareWithNormalUser();
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);  // as /run/lock: sticky
    const pid_t dead = DeadPid();
    const std::string lock = lockPath_.string();
    struct Case {
        const char* name;
        mode_t mode;
        std::string expected, problem, fix;
    } cases[] = {
        {"stale", 0644,
         Taken(Outcome::Blocked, lock + " is a stale lock file (its process " + std::to_string(dead) +
                                     " has ended) that this user may not remove: it must be removed before " + device_ +
                                     " can be used (sudo rm " + lock + ")"),
         lock + " is a stale lock file (its process " + std::to_string(dead) + " has ended) that this user may not remove",
         "remove it: sudo rm " + lock},
        {"unreadable", 0600,
         Taken(Outcome::Held, device_ + " is in use, or was: " + lock +
                                  " is a lock file this user may not read (owner root, mode 0600); if no program uses " +
                                  device_ + ", remove it (sudo rm " + lock + ")"),
         lock + " is a lock file this user may not read (owner root, mode 0600): the device is in use, or the lock is stale",
         "if no program uses " + device_ + ", remove it: sudo rm " + lock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(lockPath_) << HdbLockText(dead); }
        ASSERT_EQ(chmod(lockPath_.c_str(), c.mode), 0);
        EXPECT_EQ(TakeAsNormalUser(), c.expected);
        const std::string probed = AsNormalUser([&] {
            platform::ComLineProbe probe;
            probe.name = device_;
            platform::SystemRoots roots;
            roots.lockDir = dir_.string();
            platform::ProbeDevice(probe, roots);
            return probe.lockProblem + "|" + probe.lockFix + "|" + probe.holder;
        });
        EXPECT_EQ(probed, c.problem + "|" + c.fix + "|");
        EXPECT_EQ(ReadAll(lockPath_), HdbLockText(dead)) << "left as it was";
        fs::remove(lockPath_);
    }
}

// A device named by a link whose name is longer than a lock's name may be
// (a by-id name of 240 characters): a lock name that fits, and nothing
// taken for a lock that cannot be there.
TEST_F(PortLockTest, LongLinkNameGetsALockNameThatFits) {
    const std::string longName(250, 'x');
    const fs::path link = dir_ / longName;
    fs::create_symlink(device_, link);
    EXPECT_EQ(platform::FindDeviceHolder(link.string()).how, platform::DeviceHolder::How::Nobody);
    PortLock lock;
    std::string error;
    ASSERT_EQ(Take(lock, link.string(), error), Outcome::Taken) << error;
    EXPECT_EQ(lock.linkPath(), (dir_ / ("LCK.." + longName)).string());
    lock.release();
    struct Case {
        std::string path, name;
    } cases[] = {
        {"/dev/serial/by-id/" + std::string(240, 'u'), "LCK.." + std::string(240, 'u')},
        {"/dev/serial/by-id/usb-FTDI-if00", "LCK..serial_by-id_usb-FTDI-if00"},
        {"/tmp/" + std::string(300, 'y'), "LCK.." + std::string(250, 'y')},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::LockFileName(c.path), c.name) << c.path.size();
}

// Control bytes in another program's name never reach the terminal as they
// are: the holder named in the refusal is shown escaped.
TEST_F(PortLockTest, HolderNameWithControlBytesIsShownEscaped) {
    struct Case {
        const char* comm;
        const char* shown;
    } cases[] = {
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"two\nlines", "two\\nlines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_NAME, c.comm);
            pause();
            _exit(0);
        }
        started_.push_back(child);
        ASSERT_TRUE(WaitFor([&] { return platform::ProcessName(child) == c.comm; }));
        { std::ofstream(lockPath_) << HdbLockText(child); }
        PortLock lock;
        std::string error;
        EXPECT_EQ(Take(lock, device_, error), Outcome::Held);
        EXPECT_EQ(error, device_ + " is in use by process " + std::to_string(child) + " (" + c.shown + ")");
        fs::remove(lockPath_);
    }
}

// A program that has the device open and took no lock (socat, a script):
// the line opens beside it and says who it is; named ,exclusive it is
// refused. The pty's far side (it holds the master) is no such program.
TEST_F(PortLockTest, ProgramWithTheDeviceOpenAndNoLockIsToldOrRefused) {
    EXPECT_EQ(platform::UnlockedUser(device_).pid, 0) << "this test holds the master: it is the far side";
    const pid_t user = StartProcess(true);
    const std::string who = "process " + std::to_string(user) + " (sleep)";
    std::string error;
    EXPECT_EQ(platform::TtyLine::open(device_, false, error, true), nullptr);
    EXPECT_EQ(error, device_ + " is in use by " + who + ", which has it open without a lock (the line is named ,exclusive)");
    EXPECT_EQ(LockDirEntries(), std::vector<std::string>{}) << "a refused line leaves no lock";
    const std::unique_ptr<platform::TtyLine> line = platform::TtyLine::open(device_, false, error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(line->openBeside(), who);
    EXPECT_EQ(line->openBesidePid(), user);
}

TEST(ShownText, ControlBytesAreWrittenOut) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"minicom", "minicom"},
        {"/dev/serial/by-id/usb-\xc3\x87" "ay-if00", "/dev/serial/by-id/usb-\xc3\x87" "ay-if00"},  // UTF-8 stays
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\nb\tc\rd", "a\\nb\\tc\\x0dd"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},  // U+009B, a C1 control
        {"trail\xc2", "trail\xc2"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::ShownText(c.text), c.shown);
}

// Lines of /proc/locks: only a holder of a lock on that very file counts.
TEST(ProcLocks, HolderIsFoundByDeviceAndInode) {
    const dev_t device = makedev(0x0, 0x19);
    struct Case {
        const char* name;
        std::string text;
        pid_t holder;
    } cases[] = {
        {"flock", "1: FLOCK  ADVISORY  WRITE 4389 00:19:4 0 EOF\n", 4389},
        {"fcntl lock among others",
         "1: POSIX  ADVISORY  WRITE 700 fd:01:1234 0 EOF\n2: POSIX  ADVISORY  READ 701 00:19:4 0 EOF\n", 701},
        {"another inode", "1: FLOCK  ADVISORY  WRITE 4389 00:19:5 0 EOF\n", 0},
        {"another device", "1: FLOCK  ADVISORY  WRITE 4389 00:1a:4 0 EOF\n", 0},
        {"a waiter only", "1: -> FLOCK  ADVISORY  WRITE 4390 00:19:4 0 EOF\n", 0},
        {"holder before its waiter",
         "1: FLOCK  ADVISORY  WRITE 4389 00:19:4 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 4390 00:19:4 0 EOF\n", 4389},
        {"no owning process", "1: OFDLCK ADVISORY  WRITE -1 00:19:4 0 EOF\n", 0},
        {"junk", "nothing here\n\n1:\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::LockHolderIn(c.text, device, 4), c.holder);
    }
}

}  // namespace
}  // namespace tavcom::test
