// UUCP lock files on a pty, locked as a real line is (TAVCOM_LOCK_DIR names a
// scratch directory): what an existing lock means, what a taken one holds,
// that it goes when the line is released, and who holds a device.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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

#include "platform/platform.h"
#include "platform/posix/port_lock.h"
#include "platform/posix/serial_ports.h"
#include "platform/posix/tty_line.h"
#include "tests/unit/serial_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_path.h"

extern char** environ;

namespace tavcom::test {
namespace {

namespace fs = std::filesystem;
using platform::PortLock;
using Outcome = PortLock::Outcome;

std::string Hdb(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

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

    fs::path dir_, lockPath_;
    std::string lockDirBefore_;
    std::string device_;
    int master_ = -1, slave_ = -1;
};

TEST_F(PortLockTest, TakenLockHoldsOurPidAndGoesAtRelease) {
    PortLock lock;
    std::string error;
    ASSERT_EQ(Take(lock, device_, error), Outcome::Taken) << error;
    EXPECT_EQ(lock.path(), lockPath_.string());
    EXPECT_EQ(ReadAll(lockPath_), Hdb(getpid()));  // ten characters and a newline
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
        {"live pid", Hdb(live.pid()), false, Outcome::Held, liveHolder},
        {"live pid, minicom's form", std::to_string(live.pid()) + " minicom root\n", false, Outcome::Held, liveHolder},
        {"live pid, binary form", binary, false, Outcome::Held, liveHolder},
        {"live pid, old file", Hdb(live.pid()), true, Outcome::Held, liveHolder},
        {"no pid yet: being written", "", false, Outcome::Held,
         device_ + " is in use (lock file " + lockPath_.string() + ")"},
        {"dead pid", Hdb(dead), false, Outcome::Taken, ""},
        {"dead pid, binary form starting with a digit", binaryDigitFirst, false, Outcome::Taken, ""},
        {"our own pid, from an earlier process", Hdb(getpid()), false, Outcome::Taken, ""},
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
            EXPECT_EQ(ReadAll(lockPath_), Hdb(getpid()));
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
        EXPECT_EQ(ReadAll(lockPath_), Hdb(getpid()));
        EXPECT_EQ(ReadAll(linkLock), Hdb(getpid()));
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
        { std::ofstream(c.held) << Hdb(live.pid()); }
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
    EXPECT_EQ(ReadAll(lockPath_), Hdb(getpid()));
}

// Through the driver: a locked device gives no port and names the holder; a
// free one is locked while open and unlocked when the line is released.
TEST_F(PortLockTest, PortOpenHonoursAndTakesTheLock) {
    setenv("TAVCOM_COM1", device_.c_str(), 1);
    platform::UseTerminalKeyboard(false);
    SleepingChild live;
    ASSERT_GT(live.pid(), 0);
    { std::ofstream(lockPath_) << Hdb(live.pid()); }
    platform::ResetMachine();
    EXPECT_EQ(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr);
    EXPECT_EQ(platform::LastLineError(), device_ + " is in use by process " + std::to_string(live.pid()) + " (sleep)");

    fs::remove(lockPath_);
    platform::ResetMachine();
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    EXPECT_EQ(ReadAll(lockPath_), Hdb(getpid()));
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
    { std::ofstream(lockPath_) << Hdb(locker.pid()); }
    holder = platform::FindDeviceHolder(device_);
    EXPECT_EQ(holder.how, platform::DeviceHolder::How::LockFile);
    EXPECT_EQ(holder.pid, locker.pid());
    EXPECT_EQ(holder.lockPath, lockPath_.string());
    for (const pid_t pid : {flocker, farSide}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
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
