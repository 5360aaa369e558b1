// tavcom-sim --link PATH: a name for the pty that stays the same from one
// start to the next, so that commands can be pasted; it goes when the
// simulator does.
#include <gtest/gtest.h>

#include <unistd.h>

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
        EXPECT_EQ(fs::read_symlink(link_).string(), reg.ptyPath());
        reg.runThrough(link_);
        const e2e::RunResult run = reg.run({"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << *run.errorFile;
        EXPECT_EQ(run.messageFile.value_or(""), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
        reg.stop();
    }
    EXPECT_FALSE(fs::is_symlink(link_)) << "the link outlived the simulator";
}

TEST_F(SimLink, LeavesAFileOfThatNameAlone) {
    std::ofstream(link_) << "mine";
    e2e::Register reg({"--link", link_});
    EXPECT_FALSE(reg.ok());
    EXPECT_EQ(e2e::ReadFile(link_), "mine");
}

}  // namespace
