// UUCP lock files on a pty treated as a real line (TAVCOM_LOCK_DIR names a
// scratch directory): what an existing lock means, what a taken one holds,
// and that it goes when the line is released.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/port_lock.h"
#include "platform/posix/tty_line.h"
#include "tests/unit/serial_fixture.h"
#include "tests/support/child_process.h"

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
        unsetenv("TAVCOM_LOCK_DIR");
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

    fs::path dir_, lockPath_;
    std::string device_;
    int master_ = -1, slave_ = -1;
};

TEST_F(PortLockTest, TakenLockHoldsOurPidAndGoesAtRelease) {
    PortLock lock;
    std::string error;
    ASSERT_EQ(lock.take(device_, error), Outcome::Taken) << error;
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
        EXPECT_EQ(lock.take(device_, error), c.outcome);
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
    ASSERT_EQ(first.take(device_, error), Outcome::Taken) << error;
    EXPECT_EQ(second.take(device_, error), Outcome::Held);
    EXPECT_TRUE(error.starts_with(device_ + " is in use by process " + std::to_string(getpid()))) << error;
    second.release();
    EXPECT_TRUE(fs::exists(lockPath_)) << "a refused lock must not remove the holder's";
}

// A device named through a symlink (/dev/serial/by-id/...) is locked under
// the real device's name, the one other programs use.
TEST_F(PortLockTest, SymlinkIsLockedUnderTheRealDevice) {
    const fs::path link = dir_ / "by-id-name";
    fs::create_symlink(device_, link);
    PortLock lock;
    std::string error;
    ASSERT_EQ(lock.take(link.string(), error), Outcome::Taken) << error;
    EXPECT_EQ(lock.path(), lockPath_.string());
}

TEST_F(PortLockTest, NoLockWithoutAUsableDirectoryOrOnAPtyByDefault) {
    PortLock lock;
    std::string error;
    setenv("TAVCOM_LOCK_DIR", (dir_ / "missing").c_str(), 1);
    EXPECT_EQ(lock.take(device_, error), Outcome::None);
    // /var/lock: a pty takes none there.
    unsetenv("TAVCOM_LOCK_DIR");
    EXPECT_EQ(lock.take(device_, error), Outcome::None);
    EXPECT_FALSE(fs::exists("/var/lock/" + lockPath_.filename().string()));
    // Nor does anything but a character device.
    setenv("TAVCOM_LOCK_DIR", dir_.c_str(), 1);
    { std::ofstream(dir_ / "plain-file") << "x"; }
    EXPECT_EQ(lock.take((dir_ / "plain-file").string(), error), Outcome::None);
    EXPECT_EQ(LockDirEntries(), std::vector<std::string>{"plain-file"});
}

// A child forked while the lock is held (and ending through exit()) must not
// take the lock away from its parent.
TEST_F(PortLockTest, ForkedChildLeavesTheParentsLock) {
    PortLock lock;
    std::string error;
    ASSERT_EQ(lock.take(device_, error), Outcome::Taken) << error;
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

// Another program holding the device's flock (libserialport, another tavcom)
// without a lock file: the reason names it.
TEST_F(PortLockTest, FlockHolderIsNamed) {
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(device_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(holder, 0);
    unsetenv("TAVCOM_LOCK_DIR");  // no lock file in the way: the flock answers
    std::unique_ptr<platform::TtyLine> line;
    std::string error;
    ASSERT_TRUE(WaitFor([&] {
        line = platform::TtyLine::open(device_, false, error);
        return line == nullptr && error.find("(sleep)") != std::string::npos;
    })) << error;
    EXPECT_EQ(error, device_ + " is in use by process " + std::to_string(holder) + " (sleep)");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace tavcom::test
