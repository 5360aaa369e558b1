// The real program and another serial program's UUCP lock on the register's
// line: a live one keeps the program off the line, a stale one is taken and
// gone after the run. The simulator's pty stands for the line; naming a lock
// directory (TAVCOM_LOCK_DIR) makes a pty take locks as a real tty does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kStatus = {"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"};
const std::string kLineError = "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n";

std::string Hdb(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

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

    e2e::Register reg_;
    fs::path dir_, lock_;
};

// The lock names this test's own process: the program never touches the line.
TEST_F(LockedLine, LiveLockRefusesTheLineAndSaysWhoHasIt) {
    PutLock(Hdb(getpid()));
    const e2e::RunResult run = reg_.run(kStatus);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errorFile.value_or("(no error file)"), kLineError);
    std::string comm = e2e::ReadFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    EXPECT_EQ(run.file(".stderr"),
              "tavcom: " + reg_.ptyPath() + " is in use by process " + std::to_string(getpid()) + " (" + comm + ")\n");
    EXPECT_EQ(reg_.pcBytes(), "") << "the register must see nothing from a refused run";
    EXPECT_EQ(e2e::ReadFile(lock_.string()), Hdb(getpid())) << "the holder's lock is left alone";
}

// A lock left by a process that has died: the job runs, and the lock is gone
// afterwards (it was the program's own once it took it).
TEST_F(LockedLine, StaleLockIsTakenAndRemovedAfterTheRun) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    PutLock(Hdb(dead));
    const e2e::RunResult run = reg_.run(kStatus);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
    EXPECT_FALSE(fs::exists(lock_)) << "the lock outlived the run";
    EXPECT_TRUE(fs::is_empty(dir_)) << "a temporary file was left in the lock directory";
}

}  // namespace
