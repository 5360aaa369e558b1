// Host calls that fail under a job, end to end: the real tavcom with the
// test build's fault preload (tests/faultinj/fault_shim.c), one call of a
// kind failing. A failure that may pass is tried again, one that does not
// fails the run with its reason; either way the line and its lock are put
// back. The whole set of such cases is the fault stage of the test command
// (tests/faultinj/fault_stage.py); these are the ones that once went wrong.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Next to the program: build/tavcom, build/tests/fault_shim.so. A sanitizer
// build has none (a preload must come before the sanitizer's run-time).
std::string ShimPath() {
    const char* bin = std::getenv("TAVCOM_BIN");
    if (bin == nullptr) return {};
    const fs::path shim = fs::path(bin).parent_path() / "tests" / "fault_shim.so";
    return fs::exists(shim) ? shim.string() : std::string();
}


// The calls of one kind a run made, from the preload's count file.
long CountOf(const std::string& counts, const std::string& kind) {
    std::istringstream in(e2e::ReadFileIfExists(counts).value_or(""));
    std::string name;
    long n = 0;
    while (in >> name >> n) {
        if (name == kind) return n;
    }
    return -1;
}

// The calls of one kind (on files whose path holds path) a clean run makes.
long CleanCount(e2e::Register& reg, const std::string& shim, const std::vector<std::string>& args,
                const e2e::Files& inputs, const std::string& kind, const std::string& path) {
    const std::string counts = reg.stateDir() + "/../counts";
    reg.runThrough(reg.linePath(),
                   {"LD_PRELOAD=" + shim, "TAVCOM_FAULT_COUNT=" + counts, "TAVCOM_FAULT_PATH=" + path});
    const e2e::RunResult run = reg.run(args, inputs, 60s);
    if (!run.finished || run.errorFile) return -1;
    return CountOf(counts, kind);
}

struct HostFault {
    const char* name;
    std::vector<std::string> args;
    e2e::Files inputs;
    const char* kind;
    const char* path;    // only calls on a file whose path holds this count, or empty
    long call;           // which of them fails; 0: the last one of a clean run
    const char* error;
    bool persists;       // every call from then on fails too
    bool succeeds;       // the failure passes when tried again
    const char* reason;  // what standard error must say (failed runs), or null
};

std::string HostFaultName(const testing::TestParamInfo<HostFault>& info) { return info.param.name; }
void PrintTo(const HostFault& c, std::ostream* os) { *os << c.name; }

// The status job on register 0: no selection, so no second of waiting for it.
const std::vector<std::string> kStatus0 = {"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"};
// Ends with EOT x 3, which nothing answers.
const std::vector<std::string> kControl = {"0", "000000", "32", "0", "0X", "1", "none.txt", "err.txt"};
const std::vector<std::string> kText92 = {"0", "000000", "92", "0", "00", "1", "text.txt", "err.txt"};

class HostCallFails : public testing::TestWithParam<HostFault> {};

TEST_P(HostCallFails, NothingPassesForSuccessAndTheLineIsPutBack) {
    E2E_SKIP_ON_NETWORK_LINE("about a device's lock file and its settings");
    const HostFault& c = GetParam();
    const std::string shim = ShimPath();
    if (shim.empty()) GTEST_SKIP() << "no fault preload in this build";
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::optional<termios> before = e2e::LineSettingsOf(reg.ptyPath());
    ASSERT_TRUE(before);
    const std::string fired = reg.stateDir() + "/../fired";
    e2e::RunResult run;
    // "The last one of a clean run": how the line's bytes fall into writes
    // follows the machine's load, so one run may make a write fewer than the
    // next (8 or 9 for the control job). A run that made fewer than the call
    // asked for is tried again with its own count as the call; a persisting
    // failure from there on still takes in the run's last call.
    long call = c.call;
    for (int attempt = 1;; ++attempt) {
        if (call == 0) {
            call = CleanCount(reg, shim, c.args, c.inputs, c.kind, c.path);
            ASSERT_GT(call, 0) << "the clean run made no " << c.kind << " call";
        }
        const std::string counts = reg.stateDir() + "/../counts.faulted";
        reg.runThrough(reg.linePath(),
                       {"LD_PRELOAD=" + shim, "TAVCOM_EXIT_STATUS=1", "TAVCOM_FAULT_KIND=" + std::string(c.kind),
                        "TAVCOM_FAULT_N=" + std::to_string(call), "TAVCOM_FAULT_ERR=" + std::string(c.error),
                        "TAVCOM_FAULT_PATH=" + std::string(c.path), "TAVCOM_FAULT_LOG=" + fired,
                        "TAVCOM_FAULT_COUNT=" + counts,
                        std::string("TAVCOM_FAULT_PERSIST=") + (c.persists ? "1" : "0")});
        run = reg.run(c.args, c.inputs, 60s);
        ASSERT_TRUE(run.finished) << "still running after 60 s";
        if (e2e::ReadFileIfExists(fired) || c.call != 0 || attempt == 6) break;
        const long made = CountOf(counts, c.kind);
        call = made > 0 && made < call ? made : 0;
    }
    ASSERT_TRUE(e2e::ReadFileIfExists(fired)) << "the call never came";
    const std::string stderrText = run.file(".stderr");
    if (c.succeeds) {
        EXPECT_EQ(run.exitCode, 0) << stderrText;
        EXPECT_FALSE(run.errorFile) << *run.errorFile;
    } else {
        EXPECT_NE(run.exitCode, 0) << "a run that lost bytes reported success";
        EXPECT_TRUE(run.errorFile);
    }
    if (c.reason != nullptr) {
        EXPECT_NE(stderrText.find(c.reason), std::string::npos) << stderrText;
    }
    const std::optional<termios> after = e2e::LineSettingsOf(reg.ptyPath());
    ASSERT_TRUE(after);
    EXPECT_TRUE(e2e::SameSettings(*before, *after)) << "the line's settings are not put back";
    std::vector<std::string> left;
    if (fs::exists(reg.lockDir())) {
        for (const auto& entry : fs::directory_iterator(reg.lockDir())) left.push_back(entry.path().filename());
    }
    EXPECT_TRUE(left.empty()) << "left in the lock folder: " << left.front();
}

INSTANTIATE_TEST_SUITE_P(
    E2e, HostCallFails,
    testing::Values(
        // The lock is ours: a read or a removal that fails once does not
        // leave it behind to hold the device against the next run.
        HostFault{"ReadOfOurLockAtReleaseFailsOnce", kStatus0, {}, "read.file", "LCK..", 1, "EIO", false, true, nullptr},
        HostFault{"OpenOfOurLockAtReleaseFailsOnce", kStatus0, {}, "open.file", "LCK..", 1, "EINTR", false, true, nullptr},
        HostFault{"RemovalOfOurLockFailsOnce", kStatus0, {}, "unlink", "LCK..", 1, "EIO", false, true, nullptr},
        HostFault{"RemovalOfTheTemporaryLockFailsOnce", kStatus0, {}, "unlink", "LTMP.", 1, "EIO", false, true, nullptr},
        // The closing EOTs that no one answers: lost for good (the write
        // fails again when tried again), the register stores nothing, and
        // the run must not say it did.
        HostFault{"LastWriteToTheLineFails", kControl, {}, "write.line", "", 0, "ENOSPC", true, false,
                  "cannot write: No space left on device"},
        HostFault{"WriteToTheLineFailsOnce", kStatus0, {}, "write.line", "", 1, "EIO", false, true, nullptr},
        // The settings are put back at the end, even when the first try is refused.
        HostFault{"RestoreOfTheSettingsRefusedOnce", kStatus0, {}, "termios", "", 0, "EINTR", false, true, nullptr},
        HostFault{"MessageFileDoesNotOpen", kStatus0, {}, "open.file", "status.txt", 1, "EIO", false, false,
                  "tavcom: status.txt: Input/output error"},
        // Its length is measured before anything is sent (the last look at it).
        HostFault{"FileToSendCannotBeMeasured", kText92, {{"text.txt", "Merhaba\r\n"}}, "stat", "text.txt", 0, "EIO",
                  false, false, "tavcom: text.txt: Input/output error"}),
    HostFaultName);

// A network line has no descriptor the main line's sleep can watch: the
// interrupt thread wakes it through an eventfd when bytes come. A wake that
// was lost, or a wake descriptor that could not be made, once left the main
// line asleep to its time-out while the record waited (Hata:15 after 20 s).
struct WakeFault {
    const char* name;
    const char* kind;
    const char* path;
    bool everyCall;  // each of the clean run's calls in turn; else its last
    const char* error;
};

void PrintTo(const WakeFault& c, std::ostream* os) { *os << c.name; }

class MainLineWakeFails : public testing::TestWithParam<WakeFault> {};

TEST_P(MainLineWakeFails, TheRecordsStillComeInTime) {
    if (!e2e::OnNetworkLine()) GTEST_SKIP() << "a pty is watched by the main line itself";
    const WakeFault& c = GetParam();
    const std::string shim = ShimPath();
    if (shim.empty()) GTEST_SKIP() << "no fault preload in this build";
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const long calls = CleanCount(reg, shim, kStatus0, {}, c.kind, c.path);
    ASSERT_GT(calls, 0) << "the clean run made no " << c.kind << " call";
    for (long call = c.everyCall ? 1 : calls; call <= calls; ++call) {
        reg.runThrough(reg.linePath(), {"LD_PRELOAD=" + shim, "TAVCOM_FAULT_KIND=" + std::string(c.kind),
                                        "TAVCOM_FAULT_N=" + std::to_string(call),
                                        "TAVCOM_FAULT_ERR=" + std::string(c.error),
                                        "TAVCOM_FAULT_PATH=" + std::string(c.path)});
        const e2e::RunResult run = reg.run(kStatus0, {}, 60s);
        ASSERT_TRUE(run.finished) << "call " << call << ": still running after 60 s";
        EXPECT_FALSE(run.errorFile) << "call " << call << ": " << *run.errorFile << run.file(".stderr");
        EXPECT_EQ(run.messageFile.value_or(""), "STATUS = 00-00\r\nSTATUS = 01-00\r\n") << "call " << call;
        // The register answers at once: the only wait is a wake that never came.
        EXPECT_LT(run.seconds, 5) << "call " << call;
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, MainLineWakeFails,
    testing::Values(WakeFault{"EachWakeInterruptedOnce", "write.other", "eventfd", true, "EINTR"},
                    WakeFault{"WakeDescriptorCannotBeMade", "setup", "eventfd", false, "EIO"}),
    [](const testing::TestParamInfo<WakeFault>& info) { return std::string(info.param.name); });

// What the doctor reads of the machine when a read fails: it says what it
// found, as without the fault, and neither hangs nor aborts.
struct DoctorFault {
    const char* name;
    const char* kind;
    const char* path;
};

void PrintTo(const DoctorFault& c, std::ostream* os) { *os << c.name; }

class DoctorHostCallFails : public testing::TestWithParam<DoctorFault> {};

TEST_P(DoctorHostCallFails, StillFindsTheRegisterReady) {
    E2E_SKIP_ON_NETWORK_LINE("about a serial device's files");
    const DoctorFault& c = GetParam();
    const std::string shim = ShimPath();
    if (shim.empty()) GTEST_SKIP() << "no fault preload in this build";
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string fired = reg.stateDir() + "/../fired";
    reg.runThrough(reg.linePath(), {"LD_PRELOAD=" + shim, "TAVCOM_FAULT_KIND=" + std::string(c.kind),
                                    "TAVCOM_FAULT_N=1", "TAVCOM_FAULT_ERR=EIO",
                                    "TAVCOM_FAULT_PATH=" + std::string(c.path), "TAVCOM_FAULT_LOG=" + fired});
    const e2e::RunResult run = reg.run({"--doctor", "1"}, {}, 60s);
    ASSERT_TRUE(run.finished) << "still running after 60 s";
    ASSERT_TRUE(e2e::ReadFileIfExists(fired)) << "the call never came";
    EXPECT_EQ(run.exitCode, 0) << run.stdoutText << run.file(".stderr");
    EXPECT_NE(run.stdoutText.find("ready:"), std::string::npos) << run.stdoutText;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, DoctorHostCallFails,
    testing::Values(
        // It walks up from each device in /sys: an unresolved root once had
        // it walk "/" for ever.
        DoctorFault{"SysRootCannotBeResolved", "stat", "/sys"},
        // Who holds the device: a read error of the kernel's list of locks
        // once escaped as an exception and aborted the doctor.
        DoctorFault{"ListOfLocksCannotBeRead", "read.file", "/proc/locks"}),
    [](const testing::TestParamInfo<DoctorFault>& info) { return std::string(info.param.name); });

}  // namespace
