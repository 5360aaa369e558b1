// Every test process takes its lock files in a folder of its own (each
// CTest case is a process): the machine's /var/lock is never written, and
// cases running side by side cannot meet in a lock directory. Programs the
// tests start inherit the folder, unless a case names another (the end-to-end
// harness gives each register its own). A lock another run left in the
// machine's folder (a root's, with its process gone, which a normal user may
// not remove) would otherwise refuse a later case whose pty got the same
// number.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

class ScratchLockDir : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tavcom_test_locks_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A case may run the program as another user (nobody), as /var/lock lets it.
        ASSERT_EQ(chmod(pattern, 01777), 0);
        ASSERT_EQ(setenv("TAVCOM_LOCK_DIR", pattern, 1), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kScratchLockDir =
    ::testing::AddGlobalTestEnvironment(new ScratchLockDir);

}  // namespace
