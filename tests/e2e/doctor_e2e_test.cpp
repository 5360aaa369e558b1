// tavcom --doctor against the simulator with one line fault each: the
// doctor must name the fault, say what to do, and end with 0 only for a
// register that is ready.
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
enum Lines { AnyLine, PtyOnly, NotTcp, Rfc2217Only, NotRfc2217 };

struct DoctorCase {
    const char* name;
    std::vector<std::string> sim;     // the simulator's fault
    std::vector<std::string> doctor;  // after "--doctor"
    Lines lines;
    int exitCode;
    std::vector<std::string> phrases;  // each must be in the doctor's output
    std::vector<std::string> absent = {};  // none may be
};

void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

bool Skipped(Lines lines) {
    const std::string kind = e2e::LineKind();
    switch (lines) {
        case AnyLine: return false;
        case PtyOnly: return kind != "pty";
        case NotTcp: return kind == "tcp";
        case Rfc2217Only: return kind != "rfc2217";
        case NotRfc2217: return kind == "rfc2217";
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
    // DSR and CTS off: the register is tried with the lines read as on, and
    // its answer (or none) tells a register that is off from a cable without
    // those wires.
    {"RegisterOff", {"--off"}, {"1"}, Rfc2217Only, 1,
     {"2. lines    FAIL DSR off, CTS off", "trying the register with the lines read as on (,local)",
      "4. register FAIL no answer at any rate (7 tried), even with the lines read as on",
      "not ready: COM1: DSR and CTS off, and no answer even with the lines read as on: the register is off",
      "first fix: switch the register on", "a job ends in: Hata:10 ==> YAZAR KASA"},
     {"three-wire"}},
    {"CableWithoutModemLines", {"--modem-lines", "off"}, {"1"}, Rfc2217Only, 1,
     {"2. lines    FAIL DSR off, CTS off", "4. register ok   answers the status job at 9600 (code 000000), with the lines read as on",
      "the register answers with the lines read as on: the cable (or the device server) carries no DSR and CTS",
      "first fix: name the line with ,local, which reads DSR and CTS as on: TAVCOM_COM1=rfc2217:127.0.0.1:"},
     {"switch the register on"}},
    // A register that answers intact and still fails the job: not the line's fault.
    {"CallUpAnsweredWithEot", {"--fault", "eot:3@1"}, {"1"}, AnyLine, 1,
     {"4. register FAIL the register answers every call-up at 9600 with EOT: it takes no job now",
      "so the code is not what is wrong", "first fix: finish what the register is doing"},
     {"refuses code", "garbles"}},
    {"JobPacketRefused", {"--fault", "nak:3@2"}, {"1"}, AnyLine, 1,
     {"the register takes the call-up at 9600, then answers the status job's packet with NAK: it refuses the job",
      "first fix: finish what the register is doing and put it in PC-link mode", "a job ends in: Hata:12"},
     {"garbles", "try a lower rate"}},
    {"JobPacketAnsweredWithEot", {"--fault", "eot:3@2"}, {"1"}, AnyLine, 1,
     {"then answers the status job's packet with EOT: it takes no job now", "a job ends in: Hata:14"},
     {"garbles", "try a lower rate"}},
    {"AnswersAfterTheWindow", {"--turnaround", "3200"}, {"1"}, AnyLine, 1,
     {"4. register FAIL the register answers at 9600, but only 3.2 s after the PC's bytes; a job waits 3 s",
      "first fix: let the answers through at once"},
     {"garbles", "try a lower rate"}},
    {"LowercaseChecksums", {"--fault", "lowercase:1"}, {"1"}, AnyLine, 1,
     {"the register takes the call-up at 9600, but writes its records' checksums in lowercase",
      "first fix: set the register's PC link to uppercase checksums", "a job ends in: Hata:13"},
     {"garbles", "try a lower rate"}},
    // Random bytes, an ACK now and then among them, are no register.
    {"NoiseOnTheLine", {"--noise"}, {"1"}, AnyLine, 1,
     {"9600: an answer not in the register's form", "something answers, but at no rate in the register's form"},
     {"takes the call-up"}},
    // Selected by another number, the register keeps off the line (here for
    // 12 s, a little longer than the first rate's try): after the scan, once
    // with no selection. Before the scan, how long it takes.
    {"WrongNumber", {"--rate", "9600", "--selection-lapse", "12000"}, {"1", "--number", "3"}, NotTcp, 1,
     {"9600: no answer", "trying the other 6 rates: up to about", "trying once with no selection (number 0)",
      "no answer at any rate when selected as number 3, but with no selection (number 0) the register answers at 9600",
      "first fix: give the register's own number"},
     {"no answer at any rate ("}},
    // A pty or a raw TCP port makes its modem lines up: they show nothing.
    {"ModemLinesMadeUpByTheLine", {}, {"1"}, NotRfc2217, 0,
     {"2. lines    ok   DSR on, CTS on, DCD on, RI off: made up by the line", "so they say nothing of the register"},
     {"the register shows it is there"}},
    {"NoSuchDevice", {}, {"/dev/no-such-tty"}, PtyOnly, 1,
     {"1. device   FAIL COM1 is /dev/no-such-tty (named on the command line): there is no such device",
      "fix: name the register's line in TAVCOM_COM1", "a job ends in: Hata:10"}},
    {"BadOption", {}, {"--rate", "1234"}, PtyOnly, 1, {"--rate: one of 300"}},
    // Digits and nothing else: "9600x" is no rate.
    {"RateWithTrailingLetters", {}, {"1", "--rate", "9600x"}, PtyOnly, 1, {"--rate: one of 300", "not \"9600x\""}},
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
    // A scan of every rate waits out every answer window: over a minute.
    const e2e::RunResult run = reg.run(args, {}, std::chrono::seconds(180));
    ASSERT_TRUE(run.finished);
    const std::string out = Output(run);
    EXPECT_EQ(run.exitCode, c.exitCode) << out;
    for (const std::string& phrase : c.phrases) EXPECT_NE(out.find(phrase), std::string::npos) << phrase << "\n" << out;
    for (const std::string& phrase : c.absent) EXPECT_EQ(out.find(phrase), std::string::npos) << phrase << "\n" << out;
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

// A program that has the line open without a lock (socat, a script): the
// doctor names it beside a device that opens, and fails the device step
// when the line is named ,exclusive, sending nothing.
TEST(E2eDoctor, LineOpenInAnotherProgramWithoutALock) {
    E2E_SKIP_ON_NETWORK_LINE("about a device's other users");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const pid_t user = fork();
    if (user == 0) {
        if (open(reg.ptyPath().c_str(), O_RDWR | O_NOCTTY) < 0) _exit(1);
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(user, 0);
    for (int i = 0; i < 500 && e2e::ReadFile("/proc/" + std::to_string(user) + "/comm") != "sleep\n"; ++i) usleep(10000);
    const std::string who = "process " + std::to_string(user) + " (sleep)";
    reg.runThrough(reg.ptyPath() + ",exclusive");
    const e2e::RunResult refused = reg.run({"--doctor", "1"});
    reg.runThrough(reg.ptyPath());
    const e2e::RunResult shared = reg.run({"--doctor", "1"});
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.stdoutText.find("1. device   FAIL COM1 is " + reg.ptyPath() + " (TAVCOM_COM1): open in " + who +
                                      " without a lock (named ,exclusive)"),
              std::string::npos)
        << refused.stdoutText;
    EXPECT_NE(refused.stdoutText.find("fix: end that program, or name the line without ,exclusive to share it"),
              std::string::npos)
        << refused.stdoutText;
    ASSERT_TRUE(shared.finished);
    EXPECT_NE(shared.stdoutText.find("1. device   ok"), std::string::npos) << shared.stdoutText;
    EXPECT_NE(shared.stdoutText.find("   also open in " + who + ", without a lock"), std::string::npos)
        << shared.stdoutText;
}

// A device this user may not open: the doctor says so, with the group.
TEST(E2eDoctor, DeviceThisUserMayNotOpenNeedsAUserWithoutRoot) {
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

// The first "a job ends in: Hata:NN ..." says what Hata is and where its
// number is explained; the second, on the other port, does not say it again.
TEST(E2eDoctor, SaysWhatHataIsOnce) {
    E2E_SKIP_ON_NETWORK_LINE("the words are the same on every line");
    e2e::Register reg({"--code", "123456"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.runThrough(reg.linePath(), {"TAVCOM_COM2=/dev/no-such-tty"});
    const e2e::RunResult run = reg.run({"--doctor"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.stdoutText;
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = run.stdoutText.find(what); at != std::string::npos; at = run.stdoutText.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("a job ends in: Hata:"), 2u) << run.stdoutText;
    EXPECT_EQ(count("Hata is Turkish for error, and tavcom --errors says what its number means"), 1u)
        << run.stdoutText;
}

// A round trip whose upload the register refuses (every try of its first
// data frame, the fourth exchange of the job, answered NAK): the register may
// hold part of the table now, and the first read is the only copy of what it
// held before. It is kept in the folder the doctor ran in, named, with the
// job that sends it back; the doctor ends with 1.
TEST(E2eDoctor, FailedRoundTripKeepsTheFirstReadAndSaysWhere) {
    E2E_SKIP_ON_NETWORK_LINE("the line kinds are covered by the fault table");
    e2e::Register reg({"--fault", "nak:3@4"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    const e2e::RunResult plain = reg.run({"1", "000000", "20", "0", "11", "1", "dept.txt", "err.txt"});
    ASSERT_TRUE(plain.finished);
    ASSERT_FALSE(plain.errorFile) << *plain.errorFile;
    const e2e::RunResult run = reg.run({"--doctor", "1", "--round-trip", "11"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("  FAIL Hata:12"), std::string::npos) << run.stdoutText;
    const std::string kept = run.workDir + "/round-trip-11-before.txt";
    EXPECT_EQ(e2e::ReadFileIfExists(kept).value_or("(not kept)"), plain.messageFile.value_or(""));
    EXPECT_NE(run.stdoutText.find("held it before the round trip is kept in " + kept + "\n"), std::string::npos)
        << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("to send it back: tavcom 0 000000 10 0 11 1 " + kept + " err.txt 9600\n"),
              std::string::npos)
        << run.stdoutText;
}

}  // namespace

namespace {

// A shell prefix for runUnder: `sh -c SCRIPT` with the program's command line
// as "$@".
std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script, "sh"}; }

// What the doctor cannot use is refused before the line is touched, with one
// clear message: a report that would block (a FIFO with no reader), a tables
// folder that is a file.
struct DoctorRefusal {
    const char* name;
    std::vector<std::string> doctor;  // after "--doctor 1"
    std::string setUp;                // shell commands in the run's folder first
    const char* phrase;
};

void PrintTo(const DoctorRefusal& c, std::ostream* os) { *os << c.name; }

const DoctorRefusal kRefused[] = {
    {"ReportIntoAFifo", {"--report", "fifo"}, "mkfifo fifo", "--report: fifo is not a regular file (a FIFO)"},
    {"ReportIntoAFolder", {"--report", "dir"}, "mkdir dir", "--report: dir is not a regular file (a folder)"},
    {"TablesIntoAFile", {"--tables", "file"}, "echo x > file", "--tables: file is not a folder (a file)"},
};

class DoctorRefuses : public ::testing::TestWithParam<DoctorRefusal> {};

TEST_P(DoctorRefuses, WhatItCannotUseBeforeTheLine) {
    E2E_SKIP_ON_NETWORK_LINE("the options are the same on every line");
    const DoctorRefusal& c = GetParam();
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.runUnder(Shell(c.setUp + " && exec \"$@\""));
    std::vector<std::string> args{"--doctor", "1"};
    args.insert(args.end(), c.doctor.begin(), c.doctor.end());
    const e2e::RunResult run = reg.run(args, {}, std::chrono::seconds(20));
    ASSERT_TRUE(run.finished) << "held up by " << c.name;
    const std::string err = run.file(".stderr");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(err.find(c.phrase), std::string::npos) << err;
    EXPECT_EQ(run.stdoutText.find("FAIL"), std::string::npos) << run.stdoutText;
    EXPECT_EQ(reg.pcBytes(), "");
}

INSTANTIATE_TEST_SUITE_P(E2eDoctor, DoctorRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a temporary folder that takes a folder of the doctor's own, it says
// so and stops: no job's file lands in the working directory, over the
// user's own status.txt.
TEST(E2eDoctor, NoScratchFolderNoFileInTheWorkingDirectory) {
    E2E_SKIP_ON_NETWORK_LINE("the scratch folder is the same on every line");
    for (const char* tmpdir : {"/proc", "status.txt"}) {
        SCOPED_TRACE(tmpdir);
        e2e::Register reg;
        ASSERT_TRUE(reg.ok()) << reg.error();
        reg.runThrough(reg.linePath(), {std::string("TMPDIR=") + tmpdir});
        const e2e::RunResult run = reg.run({"--doctor", "1"}, {{"status.txt", "the user's own\n"}});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.file(".stderr").find("set TMPDIR to a folder this user can write"), std::string::npos)
            << run.file(".stderr");
        EXPECT_EQ(run.file("status.txt"), "the user's own\n");
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(run.workDir)) {
            const std::string name = entry.path().filename().string();
            if (name != "status.txt" && name != ".stdout" && name != ".stderr") made.push_back(name);
        }
        EXPECT_TRUE(made.empty()) << made.front();
        EXPECT_EQ(reg.pcBytes(), "");
    }
}

// An answer that cannot be written is no answer: the exit status says so.
TEST(E2eDoctor, OutputThatCannotBeWrittenFails) {
    E2E_SKIP_ON_NETWORK_LINE("standard output is the same on every line");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.runUnder(Shell("exec \"$@\" > /dev/full"));
    const e2e::RunResult run = reg.run({"--doctor", "1"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.file(".stderr").find("standard output: No space left on device"), std::string::npos)
        << run.file(".stderr");
}

// Ctrl-C, SIGTERM or SIGHUP in the middle of a scan end the doctor at once,
// with the report of the steps so far and without its scratch folder.
class DoctorSignals : public ::testing::TestWithParam<const char*> {};

TEST_P(DoctorSignals, EndTheScanAtOnce) {
    E2E_SKIP_ON_NETWORK_LINE("a signal is the same on every line");
    e2e::Register reg({"--off"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    const fs::path tmp = fs::path(reg.stateDir()).parent_path() / "tmp";
    fs::create_directories(tmp);
    reg.runThrough(reg.linePath(), {"TMPDIR=" + tmp.string()});
    // Three seconds into the scan, the signal; the exit status as a shell gives it.
    const std::string code =
        "import signal, subprocess, sys, time\n"
        "p = subprocess.Popen(sys.argv[2:])\n"
        "time.sleep(3)\n"
        "p.send_signal(getattr(signal, sys.argv[1]))\n"
        "t = time.monotonic()\n"
        "rc = p.wait()\n"
        "print('ended %.1f s after the signal' % (time.monotonic() - t), file=sys.stderr)\n"
        "sys.exit(128 - rc if rc < 0 else rc)\n";
    reg.runUnder({"/usr/bin/python3", "-c", code, GetParam()});
    const e2e::RunResult run = reg.run({"--doctor", "1", "--report", "report.txt"});
    ASSERT_TRUE(run.finished);
    const int signal = std::string(GetParam()) == "SIGINT" ? 2 : std::string(GetParam()) == "SIGTERM" ? 15 : 1;
    EXPECT_EQ(run.exitCode, 128 + signal) << run.stdoutText;
    // Within one status job's three answer windows of the signal (the scan
    // that swallowed it ran on for over a minute).
    EXPECT_LT(run.seconds, 3 + 3 * 3) << run.file(".stderr");
    EXPECT_EQ(run.stdoutText.find("verdict"), std::string::npos) << run.stdoutText;
    const std::string report = run.file("report.txt");
    EXPECT_NE(report.find("1. device   ok"), std::string::npos) << report;
    EXPECT_NE(report.find("stopped by signal " + std::to_string(signal)), std::string::npos) << report;
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

INSTANTIATE_TEST_SUITE_P(E2eDoctor, DoctorSignals, ::testing::Values("SIGINT", "SIGTERM", "SIGHUP"),
                         [](const auto& info) { return std::string(info.param).substr(3); });

}  // namespace

namespace {

// A device server that cannot serve its port, as ser2net is when another
// client has it or its device will not open: it takes each connection, says
// why in one line and closes it.
class TurningAwayServer {
public:
    explicit TurningAwayServer(std::string words) : words_(std::move(words) + "\r\n") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                (void)!write(c, words_.data(), words_.size());
                close(c);
            }
        });
    }
    ~TurningAwayServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    std::string words_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ServerCase {
    const char* name;
    const char* kind;   // tcp, rfc2217
    const char* words;  // ser2net's
    const char* fix;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

const ServerCase kServers[] = {
    {"PortInUseRaw", "tcp", "Port's device already in use", "fix: the device server's port is in use"},
    {"PortInUseRfc2217", "rfc2217", "Port's device already in use", "fix: the device server's port is in use"},
    {"DeviceMissingRaw", "tcp", "Device open failure: Value or file not found",
     "fix: the device server cannot open its serial device"},
    {"DeviceMissingRfc2217", "rfc2217", "Device open failure: Value or file not found",
     "fix: the device server cannot open its serial device"},
};

class DoctorDeviceServer : public ::testing::TestWithParam<ServerCase> {};

// The server's own words, and the fault put on the server: the register
// behind it was never reached, its modem lines never read.
TEST_P(DoctorDeviceServer, TurningTheConnectionAwayIsTheServersFault) {
    E2E_SKIP_ON_NETWORK_LINE("the case names its own device server");
    const ServerCase& c = GetParam();
    TurningAwayServer server(c.words);
    ASSERT_GT(server.port(), 0);
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string line = std::string(c.kind) + ":127.0.0.1:" + std::to_string(server.port());
    const e2e::RunResult run = reg.run({"--doctor", line});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    for (const std::string& phrase : {std::string("1. device   FAIL"), "saying \"" + std::string(c.words) + "\"",
                                     std::string("the register behind it was never reached"), std::string(c.fix),
                                     std::string("first fix: ") + (c.fix + 5)})
        EXPECT_NE(run.stdoutText.find(phrase), std::string::npos) << phrase << "\n" << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("2. lines"), std::string::npos) << run.stdoutText;
}

INSTANTIATE_TEST_SUITE_P(E2eDoctor, DoctorDeviceServer, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });

// The simulator ends in the middle of the scan (a pty's far side, a device
// server): the doctor says the line went away as soon as it sees it, not
// "no answer at any rate" after every rate.
TEST(E2eDoctor, LineThatGoesAwayMidScanIsSaidAtOnce) {
    e2e::Register reg({"--off"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    std::thread stopper([&reg] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        reg.stop();
    });
    const e2e::RunResult run = reg.run({"--doctor", "1"});
    stopper.join();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.stdoutText.find("not ready: COM1: the line went away during the scan: "), std::string::npos)
        << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("no answer at any rate"), std::string::npos) << run.stdoutText;
    // Within the try the line went in: one status job's three answer windows.
    EXPECT_LT(run.seconds, 4 + 3 * 3 + 3) << run.stdoutText;
}

}  // namespace

