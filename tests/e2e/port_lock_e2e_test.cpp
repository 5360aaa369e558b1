// The real program and another serial program's lock on the register's
// line: a live UUCP lock keeps the program off the line, a stale one is taken
// and gone after the run, a flock names its holder. The simulator's pty
// stands for the line and is locked as a real tty is. Cases about the
// machine's own /var/lock and /dev/ttyS0 run the program in a mount
// namespace of its own (root and unshare(1) needed), with a scratch folder
// and the simulator's pty mounted over them: the machine's are never touched.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using tavcom::test::HdbLockText;
using tavcom::test::SleepingChild;

const std::string kLineError = "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n";

class LockedLine : public testing::Test {
protected:
    void SetUp() override {
        E2E_SKIP_ON_NETWORK_LINE("a network line takes no lock file");
        ASSERT_TRUE(reg_.ok()) << reg_.error();
        char pattern[] = "/tmp/tavcom_e2e_locks_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string pty = reg_.ptyPath();
        ASSERT_TRUE(pty.starts_with("/dev/pts/")) << pty;
        lock_ = dir_ / ("LCK..pts_" + pty.substr(9));
        reg_.runThrough(pty, {"TAVCOM_LOCK_DIR=" + dir_.string()});
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    void PutLock(const std::string& content) { std::ofstream(lock_, std::ios::binary) << content; }
    // The run was refused before it touched the line, with this line on standard error.
    void ExpectRefused(const e2e::RunResult& run, const std::string& why) const {
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.errorFile.value_or("(no error file)"), kLineError);
        EXPECT_EQ(run.file(".stderr"), "tavcom: " + why + "\n");
        EXPECT_EQ(reg_.pcBytes(), "") << "the register must see nothing from a refused run";
    }

    e2e::Register reg_;
    fs::path dir_, lock_;
};

// The lock names this test's own process: the program never touches the line.
TEST_F(LockedLine, LiveLockRefusesTheLineAndSaysWhoHasIt) {
    PutLock(HdbLockText(getpid()));
    const e2e::RunResult run = reg_.run(e2e::kStatus);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errorFile.value_or("(no error file)"), kLineError);
    std::string comm = e2e::ReadFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    EXPECT_EQ(run.file(".stderr"),
              "tavcom: " + reg_.ptyPath() + " is in use by process " + std::to_string(getpid()) + " (" + comm + ")\n");
    EXPECT_EQ(reg_.pcBytes(), "") << "the register must see nothing from a refused run";
    EXPECT_EQ(e2e::ReadFile(lock_.string()), HdbLockText(getpid())) << "the holder's lock is left alone";
}

// A lock left by a process that has died: the job runs, and the lock is gone
// afterwards (it was the program's own once it took it).
TEST_F(LockedLine, StaleLockIsTakenAndRemovedAfterTheRun) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    PutLock(HdbLockText(dead));
    const e2e::RunResult run = reg_.run(e2e::kStatus);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
    EXPECT_FALSE(fs::exists(lock_)) << "the lock outlived the run";
    EXPECT_TRUE(fs::is_empty(dir_)) << "a temporary file was left in the lock directory";
}

// The same batch started twice in one folder: the second run finds the line
// held and is refused, and the file the first run is writing comes out as a
// run alone writes it (a refused run that had emptied it would leave the
// first run writing on past a hole of NUL bytes).
TEST_F(LockedLine, RefusedSecondRunLeavesTheFirstRunsFileAlone) {
    const std::vector<std::string> download = {"1", "000000", "20", "0", "11", "1", "dept.txt", "err.txt"};
    const e2e::RunResult alone = reg_.run(download);
    ASSERT_TRUE(alone.finished);
    ASSERT_FALSE(alone.errorFile) << *alone.errorFile;
    ASSERT_TRUE(alone.messageFile && alone.messageFile->size() > 20);

    // Both runs name one file of a folder of the test's own.
    const fs::path folder = dir_ / "batch";
    fs::create_directory(folder);
    auto args = download;
    args[6] = (folder / "dept.txt").string();
    e2e::Register slow({"--turnaround", "300"});
    ASSERT_TRUE(slow.ok()) << slow.error();
    slow.runThrough(slow.ptyPath(), {"TAVCOM_LOCK_DIR=" + dir_.string()});
    e2e::RunResult first;
    std::thread firstRun([&slow, &first, firstArgs = args] { first = slow.run(firstArgs); });
    // The first has written the format line and a record: its file holds data.
    for (int i = 0; i < 3000; ++i) {
        std::error_code ignored;
        if (fs::file_size(args[6], ignored) > 20 && !ignored) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    args[7] = (folder / "err2.txt").string();
    const e2e::RunResult second = slow.run(args);
    firstRun.join();
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(e2e::ReadFile(args[7]), kLineError) << "the second run was not refused";
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(e2e::ReadFile((folder / "err.txt").string()), "") << "the first run failed";
    EXPECT_EQ(e2e::ReadFile(args[6]), *alone.messageFile) << "the first run's file was changed";
}

// picocom's way of holding the line: a flock on the device and no lock
// file, while the simulator keeps the pty's slave open as well. The holder
// named is the flock's, not the simulator.
TEST_F(LockedLine, FlockHolderIsNamedNotTheSimulator) {
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(reg_.ptyPath().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(holder, 0);
    // Until the child holds its flock, the run may get the line.
    for (int i = 0; i < 500 && e2e::ReadFile("/proc/locks").find(" " + std::to_string(holder) + " ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const e2e::RunResult run = reg_.run(e2e::kStatus);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.errorFile.value_or("(no error file)"), kLineError);
    EXPECT_EQ(run.file(".stderr"),
              "tavcom: " + reg_.ptyPath() + " is in use by process " + std::to_string(holder) + " (sleep)\n");
    EXPECT_EQ(reg_.pcBytes(), "");
}

// A lock directory that takes no files: one warning, and the job runs.
TEST_F(LockedLine, MissingLockDirectoryIsOneWarning) {
    const std::string missing = (dir_ / "missing").string();
    reg_.runThrough(reg_.ptyPath(), {"TAVCOM_LOCK_DIR=" + missing});
    const e2e::RunResult run = reg_.run(e2e::kStatus);
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
    EXPECT_EQ(run.file(".stderr"), "tavcom: cannot lock " + reg_.ptyPath() + " in " + missing +
                                       ": No such file or directory; opening it without a lock file\n");
}

// A process that has the register's line open, running sleep: the test's
// own stand-in for minicom, socat or a script.
class LineUser {
public:
    explicit LineUser(const std::string& device) {
        pid_ = fork();
        if (pid_ == 0) {
            if (open(device.c_str(), O_RDWR | O_NOCTTY) < 0) _exit(1);
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(1);
        }
        // Until it has become sleep, with the line open.
        for (int i = 0; i < 500 && e2e::ReadFile("/proc/" + std::to_string(pid_) + "/comm") != "sleep\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~LineUser() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    LineUser(const LineUser&) = delete;
    LineUser& operator=(const LineUser&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// minicom given a link of its own (/tmp/x/reg) locks LCK..reg: the program,
// given the device's own name, finds that lock by its process having the
// line open, and keeps off the line.
TEST_F(LockedLine, LockUnderTheNameOfAnotherLinkRefusesTheLine) {
    LineUser minicom(reg_.ptyPath());
    ASSERT_GT(minicom.pid(), 0);
    const fs::path lock = dir_ / "LCK..reg";
    std::ofstream(lock) << HdbLockText(minicom.pid());
    ExpectRefused(reg_.run(e2e::kStatus), reg_.ptyPath() + " is in use by process " + std::to_string(minicom.pid()) +
                                         " (sleep), which locked it as " + lock.string());
    EXPECT_EQ(e2e::ReadFile(lock.string()), HdbLockText(minicom.pid()));
}

// A program with the line open and no lock at all (socat, a script): the
// job runs beside it and says so on standard error and in the events; a
// line named ,exclusive is refused then.
TEST_F(LockedLine, ProgramWithTheLineOpenAndNoLockIsToldOrRefused) {
    LineUser socat(reg_.ptyPath());
    ASSERT_GT(socat.pid(), 0);
    const std::string who = "process " + std::to_string(socat.pid()) + " (sleep)";
    reg_.runThrough(reg_.ptyPath() + ",exclusive", {"TAVCOM_LOCK_DIR=" + dir_.string()});
    ExpectRefused(reg_.run(e2e::kStatus), reg_.ptyPath() + " is in use by " + who +
                                         ", which has it open without a lock (the line is named ,exclusive)");

    reg_.runThrough(reg_.ptyPath(), {"TAVCOM_LOCK_DIR=" + dir_.string(), "TAVCOM_EVENTS=events.jsonl"});
    const e2e::RunResult run = reg_.run(e2e::kStatus);
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
    EXPECT_EQ(run.file(".stderr"), "tavcom: " + reg_.ptyPath() + " is also open in " + who +
                                       ", without a lock: what it reads or writes mixes with the job (name the line "
                                       "with ,exclusive to refuse it then)\n");
    const std::string events = run.file("events.jsonl");
    // After the start, before any progress.
    const size_t holder = events.find("\n{\"event\":\"holder\",\"pid\":" + std::to_string(socat.pid()) +
                                      ",\"holder\":\"" + who + "\",\"locked\":false,\"elapsed_ms\":");
    EXPECT_NE(holder, std::string::npos) << events;
    EXPECT_LT(holder, events.find("\"event\":\"progress\"")) << events;
}

// A lock folder this run cannot write (0555 for a user without root, a
// read-only mount for root, who ignores modes) still holds another
// program's live lock: the line is refused, not used without a lock.
TEST_F(LockedLine, LiveLockInAFolderThatCannotBeWrittenRefusesTheLine) {
    const SleepingChild holder;
    ASSERT_GT(holder.pid(), 0);
    PutLock(HdbLockText(holder.pid()));
    if (geteuid() == 0) {
        const char* unshare = "/usr/bin/unshare";
        if (access(unshare, X_OK) != 0 || std::system((std::string(unshare) + " -m /bin/true 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "root ignores the folder's mode, and no mount namespace here for a read-only mount";
        reg_.runUnder({unshare, "-m", "/bin/sh", "-c",
                       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 126; shift; exec \"$@\"",
                       "sh", dir_.string()});
    } else {
        ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    }
    const e2e::RunResult run = reg_.run(e2e::kStatus);
    chmod(dir_.c_str(), 0700);
    ExpectRefused(run, reg_.ptyPath() + " is in use by process " + std::to_string(holder.pid()) + " (sleep)");
}

// The program in a mount namespace of its own, with folders and files of
// the test mounted over the machine's paths (target, source), then the run.
class PrivateMountsNeedRoot : public testing::Test {
protected:
    void SetUp() override {
        E2E_SKIP_ON_NETWORK_LINE("about the machine's lock directory and serial devices");
        if (geteuid() != 0 || access(kUnshare, X_OK) != 0) GTEST_SKIP() << "needs root and " << kUnshare;
        if (std::system((std::string(kUnshare) + " -m /bin/true 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "no mount namespaces here";
        ASSERT_TRUE(reg_.ok()) << reg_.error();
        char pattern[] = "/tmp/tavcom_e2e_mounts_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        locks_ = dir_ / "var-lock";
        fs::create_directory(locks_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    // Later runs see these mounts; the line is COM1's default unless device names one.
    void Mount(const std::vector<std::pair<std::string, std::string>>& mounts, const std::vector<std::string>& env) {
        std::string script;
        std::vector<std::string> prefix = {kUnshare, "-m", "/bin/sh", "-c", "", "sh"};
        int n = 0;
        for (const auto& [target, source] : mounts) {
            script += "mount --bind \"$" + std::to_string(++n) + "\" '" + target + "' || exit 126; ";
            prefix.push_back(source);
        }
        script += "shift " + std::to_string(n) + "; exec \"$@\"";
        prefix[4] = script;
        reg_.runUnder(prefix);
        reg_.runThrough(reg_.ptyPath(), env);
    }
    static constexpr const char* kUnshare = "/usr/bin/unshare";
    e2e::Register reg_;
    fs::path dir_, locks_;
};

// With TAVCOM_LOCK_DIR unset the pty is locked in /var/lock as minicom locks
// it, under the link's own name too when it is named by one; either lock
// held refuses the line, and the run's own locks are gone after it.
TEST_F(PrivateMountsNeedRoot, PtyIsLockedInTheSystemLockDirectory) {
    const std::string pty = reg_.ptyPath();
    ASSERT_TRUE(pty.starts_with("/dev/pts/")) << pty;
    const std::string ptyLock = "LCK..pts_" + pty.substr(9);
    const fs::path link = dir_ / "regline";
    fs::create_symlink(pty, link);
    const pid_t holder = fork();
    if (holder == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(holder, 0);
    struct Case {
        const char* name;
        std::string line;  // what TAVCOM_COM1 names
        std::string lock;  // the live lock in /var/lock, or none
    } cases[] = {
        {"minicom's lock on the pty", pty, ptyLock},
        {"minicom's lock on the link it was given", link.string(), "LCK..regline"},
        {"the pty's lock, named by a link", link.string(), ptyLock},
        {"no lock", link.string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.lock.empty()) std::ofstream(locks_ / c.lock) << HdbLockText(holder);
        Mount({{"/var/lock", locks_.string()}}, {"TAVCOM_LOCK_DIR=", "TAVCOM_COM1=" + c.line, "TAVCOM_COM2=" + c.line});
        const size_t mark = reg_.mark();
        const e2e::RunResult run = reg_.run(e2e::kStatus);
        ASSERT_TRUE(run.finished);
        if (c.lock.empty()) {
            EXPECT_FALSE(run.errorFile) << *run.errorFile << run.file(".stderr");
            EXPECT_EQ(run.file(".stderr"), "");
        } else {
            EXPECT_EQ(run.errorFile.value_or("(no error file)"), kLineError);
            EXPECT_EQ(run.file(".stderr"),
                      "tavcom: " + c.line + " is in use by process " + std::to_string(holder) + " (sleep)\n");
            EXPECT_EQ(reg_.pcBytesSince(mark), "");
            fs::remove(locks_ / c.lock);
        }
        EXPECT_TRUE(fs::is_empty(locks_)) << "a lock of the run's was left";
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// A second tavcom on a line the first holds names the first, not the
// simulator that keeps the pty open.
TEST_F(PrivateMountsNeedRoot, SecondProgramNamesTheFirst) {
    e2e::Register silent({"--silent", "99"});
    ASSERT_TRUE(silent.ok()) << silent.error();
    const std::string pty = silent.ptyPath();
    Mount({{"/var/lock", locks_.string()}}, {});
    silent.runUnder({kUnshare, "-m", "/bin/sh", "-c", "mount --bind \"$1\" /var/lock || exit 126; shift; exec \"$@\"",
                     "sh", locks_.string()});
    silent.runThrough(pty, {"TAVCOM_LOCK_DIR="});
    e2e::RunResult first;
    std::thread firstRun([&] { first = silent.run(e2e::kStatus); });
    // The first has the line once the register hears its call.
    for (int i = 0; i < 1000 && silent.pcBytes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const e2e::RunResult second = silent.run(e2e::kStatus);
    firstRun.join();
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.errorFile.value_or("(no error file)"), kLineError);
    const std::string err = second.file(".stderr");
    EXPECT_TRUE(std::regex_match(err, std::regex("tavcom: " + pty + " is in use by process [0-9]+ \\(tavcom\\)\n")))
        << err;
    EXPECT_TRUE(fs::is_empty(locks_)) << "the first run's lock outlived it";
}

// COM1 left to its default, /dev/ttyS0: refused when the kernel's console is
// there, used when it is not. The simulator's pty stands in for /dev/ttyS0.
TEST_F(PrivateMountsNeedRoot, ConsoleDefaultIsRefused) {
    const char* active = "/sys/class/tty/console/active";
    struct stat st {};
    if (stat("/dev/ttyS0", &st) != 0 || access(active, F_OK) != 0) GTEST_SKIP() << "no /dev/ttyS0 or " << active;
    struct Case {
        const char* consoles;
        bool refused;
    } cases[] = {{"tty0 ttyS0\n", true}, {"tty0\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consoles);
        const fs::path list = dir_ / "consoles";
        std::ofstream(list) << c.consoles;
        Mount({{active, list.string()}, {"/dev/ttyS0", reg_.ptyPath()}},
              {"TAVCOM_COM1=", "TAVCOM_COM2=", "TAVCOM_LOCK_DIR=" + locks_.string()});
        const size_t mark = reg_.mark();
        const e2e::RunResult run = reg_.run(e2e::kStatus);
        ASSERT_TRUE(run.finished);
        if (c.refused) {
            EXPECT_EQ(run.errorFile.value_or("(no error file)"), kLineError);
            EXPECT_EQ(run.file(".stderr"),
                      "tavcom: COM1 defaults to /dev/ttyS0, the kernel's console: name the register's line in "
                      "TAVCOM_COM1 (tavcom --ports lists this machine's serial devices)\n");
            EXPECT_EQ(reg_.pcBytesSince(mark), "") << "nothing may reach the console";
        } else {
            EXPECT_FALSE(run.errorFile) << *run.errorFile << run.file(".stderr");
            EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
        }
    }
}

}  // namespace
