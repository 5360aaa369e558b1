// tavcom-sim --link PATH: a name for the pty that stays the same from one
// start to the next, so that commands can be pasted; it goes when the
// simulator does, and leads nowhere once the simulator has ended, even
// killed; what is not a link of a simulator's is left alone.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

class SimLink : public testing::Test {
protected:
    void SetUp() override {
        E2E_SKIP_ON_NETWORK_LINE("the link names the pty");
        char dir[] = "/tmp/tavcom_sim_link_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        link_ = dir_ + "/com1";
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string dir_, link_;
};

TEST_F(SimLink, NamesThePtyWhileTheSimulatorRunsAndGoesWithIt) {
    // A link a killed simulator left behind is taken over.
    ASSERT_EQ(symlink("/dev/pts/nonexistent", link_.c_str()), 0);
    {
        e2e::Register reg({"--link", link_});
        ASSERT_TRUE(reg.ok()) << reg.error();
        EXPECT_EQ(fs::canonical(link_).string(), reg.ptyPath());
        reg.runThrough(link_);
        const e2e::RunResult run = reg.run({"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << *run.errorFile;
        EXPECT_EQ(run.messageFile.value_or(""), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
        reg.stop();
    }
    EXPECT_FALSE(fs::is_symlink(link_)) << "the link outlived the simulator";
}

// What stands at the link's name and is not a link a simulator left: refused
// and left as it was.
TEST_F(SimLink, LeavesWhatIsNotItsOwnAlone) {
    const std::string mine = dir_ + "/notes.txt";
    std::ofstream(mine) << "mine";
    struct Case {
        const char* name;
        bool file;           // a file of that name, else a link to the user's file
        std::string stderrHas;
    } cases[] = {
        {"a file", true, "exists and is not a symbolic link"},
        {"a link to the user's file", false, "a symbolic link to " + mine + ", not one of the simulator's: left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            std::ofstream(link_) << "mine";
        } else {
            ASSERT_EQ(symlink(mine.c_str(), link_.c_str()), 0);
        }
        e2e::Register reg({"--link", link_});
        EXPECT_FALSE(reg.ok());
        EXPECT_NE(reg.error().find(c.stderrHas), std::string::npos) << reg.error();
        EXPECT_EQ(fs::is_symlink(link_), !c.file);
        if (!c.file) {
            EXPECT_EQ(fs::read_symlink(link_).string(), mine);
        }
        EXPECT_EQ(e2e::ReadFile(link_), "mine");
        fs::remove(link_);
    }
}

// A second simulator given a running one's link refuses it, and the first
// keeps its name; a simulator removes no link at exit that is no longer its
// own.
TEST_F(SimLink, RunningSimulatorsLinkIsNotTakenOver) {
    e2e::Register first({"--link", link_});
    ASSERT_TRUE(first.ok()) << first.error();
    const fs::path firstTarget = fs::read_symlink(link_);
    {
        e2e::Register second({"--link", link_});
        EXPECT_FALSE(second.ok());
        EXPECT_NE(second.error().find("the link of the simulator running as process"), std::string::npos)
            << second.error();
    }
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link_, ec), firstTarget) << ec.message();
    EXPECT_EQ(fs::canonical(link_, ec).string(), first.ptyPath());
    // The user puts a link of their own there while it runs.
    const std::string mine = dir_ + "/notes.txt";
    std::ofstream(mine) << "mine";
    fs::remove(link_, ec);
    ASSERT_EQ(symlink(mine.c_str(), link_.c_str()), 0);
    first.stop();
    ASSERT_TRUE(fs::is_symlink(link_)) << "the user's link was removed at the simulator's exit";
    EXPECT_EQ(fs::read_symlink(link_).string(), mine);
}

// A simulator killed with SIGKILL cannot remove its link: the link then
// leads nowhere, not into the next pty the system hands out, and the next
// simulator takes the name.
TEST_F(SimLink, KilledSimulatorsLinkLeadsNowhere) {
    {
        e2e::Register reg({"--link", link_});
        ASSERT_TRUE(reg.ok()) << reg.error();
        int pid = 0, fd = 0;
        ASSERT_EQ(std::sscanf(fs::read_symlink(link_).c_str(), "/proc/%d/fd/%d", &pid, &fd), 2)
            << fs::read_symlink(link_);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        reg.stop();  // reaps it
    }
    ASSERT_TRUE(fs::is_symlink(link_)) << "nothing removed it";
    // Likely the same number the killed simulator's pty had.
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(link_, ec)) << "the stale link leads to " << fs::canonical(link_, ec) << " (a new pty: "
                                        << name << ")";
    close(master);
    close(slave);
    e2e::Register next({"--link", link_});
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(fs::canonical(link_).string(), next.ptyPath());
}

}  // namespace
