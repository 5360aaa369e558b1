// tavcom --doctor against the simulator with one line fault each: the
// doctor must name the fault, say what to do, and end with 0 only for a
// register that is ready.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// Which line kinds can show the fault.
enum Lines { AnyLine, PtyOnly, NotTcp, Rfc2217Only };

struct DoctorCase {
    const char* name;
    std::vector<std::string> sim;     // the simulator's fault
    std::vector<std::string> doctor;  // after "--doctor"
    Lines lines;
    int exitCode;
    std::vector<std::string> phrases;  // each must be in the doctor's output
};

void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

bool Skipped(Lines lines) {
    const std::string kind = e2e::LineKind();
    switch (lines) {
        case AnyLine: return false;
        case PtyOnly: return kind != "pty";
        case NotTcp: return kind == "tcp";
        case Rfc2217Only: return kind != "rfc2217";
    }
    return false;
}

const DoctorCase kCases[] = {
    {"Ready", {}, {"1"}, AnyLine, 0,
     {"1. device   ok", "2. lines    ok", "3. cable    ok", "4. register ok", "5. quality  ok",
      "ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 9600"}},
    {"ReadyWithCodeAndNumber", {"--code", "004711", "--number", "3"}, {"1", "--code", "4711", "--number", "3"},
     PtyOnly, 0, {"selected as number 3", "ready: tavcom 3 004711 99 0 00 1 status.txt err.txt 9600"}},
    // The scan tries 9600 first, then finds the register at 19200.
    {"WrongRate", {"--rate", "19200"}, {"1"}, NotTcp, 0,
     {"9600: an answer not in the register's form", "answers the status job at 19200 (code 000000): give 19200 as argument 9",
      "ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 19200"}},
    {"RefusedCode", {"--code", "123456"}, {"1"}, AnyLine, 1,
     {"4. register FAIL the register answers at 9600 but refuses code 000000", "fix: give the register's own code",
      "a job ends in: Hata:12 ==> retry over error !..", "not ready: COM1: the register answers"}},
    {"EchoingAdapter", {"--echo"}, {"1"}, AnyLine, 1,
     {"3. cable    FAIL the line echoes what the PC sends", "half-duplex adapter",
      "first fix: switch the adapter's echo off"}},
    {"LoopbackPlug", {"--loopback"}, {"1"}, AnyLine, 1,
     {"3. cable    FAIL every byte the PC sends comes straight back, and nothing else", "loopback plug",
      "a job ends in: Hata:14 ==> eot receive !.."}},
    {"RegisterOff", {"--off"}, {"1"}, Rfc2217Only, 1,
     {"2. lines    FAIL DSR off, CTS off", "DSR and CTS both off: the register is off, the cable is unplugged",
      ",local", "a job ends in: Hata:10 ==> YAZAR KASA"}},
    {"CableWithoutModemLines", {"--modem-lines", "off"}, {"1"}, Rfc2217Only, 1,
     {"2. lines    FAIL DSR off, CTS off", "which reads DSR and CTS as on"}},
    {"NoSuchDevice", {}, {"/dev/no-such-tty"}, PtyOnly, 1,
     {"1. device   FAIL COM1 is /dev/no-such-tty (named on the command line): there is no such device",
      "fix: name the register's line in TAVCOM_COM1", "a job ends in: Hata:10"}},
    {"BadOption", {}, {"--rate", "1234"}, PtyOnly, 1, {"--rate: one of 300"}},
};

class DoctorFaults : public ::testing::TestWithParam<DoctorCase> {};

std::string Output(const e2e::RunResult& run) { return run.stdoutText + run.file(".stderr"); }

TEST_P(DoctorFaults, NamesTheFaultAndWhatToDo) {
    const DoctorCase& c = GetParam();
    if (Skipped(c.lines)) GTEST_SKIP() << "the fault does not show on a " << e2e::LineKind() << " line";
    e2e::Register reg(c.sim);
    ASSERT_TRUE(reg.ok()) << reg.error();
    std::vector<std::string> args{"--doctor"};
    args.insert(args.end(), c.doctor.begin(), c.doctor.end());
    const e2e::RunResult run = reg.run(args);
    ASSERT_TRUE(run.finished);
    const std::string out = Output(run);
    EXPECT_EQ(run.exitCode, c.exitCode) << out;
    for (const std::string& phrase : c.phrases) EXPECT_NE(out.find(phrase), std::string::npos) << phrase << "\n" << out;
    // It stops at the step that cannot go on: no verdict of ready after a failure.
    if (c.exitCode != 0) {
        EXPECT_EQ(out.find("ready: tavcom"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(E2eDoctor, DoctorFaults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A register fixed at each rate the program supports is found ready there
// when the doctor is given that rate.
class DoctorRates : public ::testing::TestWithParam<int> {};

TEST_P(DoctorRates, ReadyAtTheGivenRate) {
    E2E_SKIP_ON_NETWORK_LINE("the rate of a pty is what the simulator checks");
    const std::string rate = std::to_string(GetParam());
    e2e::Register reg({"--rate", rate});
    ASSERT_TRUE(reg.ok()) << reg.error();
    const e2e::RunResult run = reg.run({"--doctor", "1", "--rate", rate});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("ready: tavcom 0 000000 99 0 00 1 status.txt err.txt " + rate), std::string::npos)
        << run.stdoutText;
    // Found at once: no other rate was tried.
    EXPECT_EQ(run.stdoutText.find(": no answer"), std::string::npos) << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("not in the register's form"), std::string::npos) << run.stdoutText;
}

INSTANTIATE_TEST_SUITE_P(E2eDoctor, DoctorRates, ::testing::Values(19200, 9600, 4800, 2400, 1200, 600, 300));

// A port another program has locked is named with its holder, and the line is
// left alone: nothing is sent.
TEST(E2eDoctor, PortHeldByAnotherProgram) {
    E2E_SKIP_ON_NETWORK_LINE("locks are for devices");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const fs::path lockDir = fs::path(reg.statePath("")).parent_path().parent_path() / "locks";
    fs::create_directories(lockDir);
    std::string pty = fs::canonical(reg.ptyPath()).string();
    std::string lockName = "LCK.." + pty.substr(std::string("/dev/").size());
    for (char& ch : lockName) ch = ch == '/' ? '_' : ch;
    {
        std::ofstream lock(lockDir / lockName);
        char pid[16];
        std::snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
        lock << pid;
    }
    reg.runThrough(reg.ptyPath(), {"TAVCOM_LOCK_DIR=" + lockDir.string()});
    const e2e::RunResult run = reg.run({"--doctor", "1"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.stdoutText.find("1. device   FAIL"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("in use by process " + std::to_string(getpid())), std::string::npos)
        << run.stdoutText;
    EXPECT_EQ(reg.pcBytes(), "");
}

// A device this user may not open: the doctor says so, with the group.
TEST(E2eDoctor, DeviceThisUserMayNotOpen) {
    E2E_SKIP_ON_NETWORK_LINE("permissions are for devices");
    if (geteuid() == 0) GTEST_SKIP() << "root opens every device";
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    ASSERT_EQ(chmod(reg.ptyPath().c_str(), 0), 0);
    const e2e::RunResult run = reg.run({"--doctor", "1"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.stdoutText.find("this user may not open it"), std::string::npos) << run.stdoutText;
}

// --report holds every step, the versions and the line trace; --tables reads
// the tables and lists them; --round-trip sends one back and finds it the same.
TEST(E2eDoctor, ReportTablesAndRoundTrip) {
    E2E_SKIP_ON_NETWORK_LINE("the line kinds are covered by the fault table");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const e2e::RunResult run =
        reg.run({"--doctor", "1", "--report", "report.txt", "--tables", "tables", "--round-trip", "01"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("01 table-01.txt: "), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("layout (01-"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("WRITES TO THE REGISTER"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("read, sent back and read again: the same"), std::string::npos) << run.stdoutText;
    EXPECT_TRUE(fs::exists(run.workDir + "/tables/table-D2.txt"));
    const std::string report = run.file("report.txt");
    for (const char* part : {"tavcom 1.", "system: ", "4. register ok", "6. verdict", "Line trace:",
                             "PC    <EOT><EOT><EOT>000000<ENQ>", "REG   <ACK>"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
}

}  // namespace

// The line goes in the middle of the rate scan (an adapter unplugged, a
// device server gone): the scan stops there and the verdict says why, rather
// than trying the other rates on a dead line and blaming the register.
TEST(E2eDoctor, LineGoneWhileScanning) {
    e2e::Register reg({"--silent", "99"});  // on (its lines too), never answering
    ASSERT_TRUE(reg.ok()) << reg.error();
    std::thread unplug([&reg] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside the first 3000 ms window
        reg.stop();
    });
    const e2e::RunResult run = reg.run({"--doctor", "1"});
    unplug.join();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("4. register FAIL the line has gone: "), std::string::npos) << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("at any rate"), std::string::npos) << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("19200:"), std::string::npos) << run.stdoutText;
}
