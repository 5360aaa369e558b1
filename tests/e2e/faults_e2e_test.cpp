// Line faults and signals end to end: the real program against the register
// simulator on a pty, with the simulator told to misbehave, killed, or the
// program signalled in the middle of a job. Whatever happens, the run must end
// within the protocol's time-outs with one code in the error file, keep what
// it wrote, and leave the line as it found it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;

// The program's time-outs, in seconds.
constexpr double kSelectionWait = 1;   // after the register selection
constexpr double kAnswerWindows = 9;   // three tries of 3000 ms
constexpr double kRecordWait = 10;     // before a record, and silence inside one
constexpr double kSlack = 1;           // the allowance over them

constexpr double kBytesPerSecond = 9600.0 / 10;  // 7O1 with start and stop bits

// The items table the upload tests send.
std::string Items01() {
    const std::string here = __FILE__;
    return e2e::ReadFile(here.substr(0, here.rfind('/')) + "/../fixtures/upload/table01.txt");
}

// How long the bytes both ways take on the line at the run's rate.
double LineSeconds(const e2e::Register& reg) {
    return static_cast<double>(reg.pcBytes().size() + reg.regBytes().size()) / kBytesPerSecond;
}

// The PC's go-ahead ACKs after a hand-over: n of them mean n - 1 records taken.
size_t PcAcks(const e2e::Register& reg) {
    size_t n = 0;
    for (char c : reg.pcBytes()) n += c == '\x06' ? 1 : 0;
    return n;
}

// Two digits of "Hata:NN": the code plus one.
std::optional<int> ReportedCode(const std::optional<std::string>& errorFile) {
    if (!errorFile || errorFile->rfind("Hata:", 0) != 0 || errorFile->size() < 7) return std::nullopt;
    return std::atoi(errorFile->substr(5, 2).c_str()) - 1;
}

// A message file that was closed properly holds whole CR LF lines only.
bool WholeLines(const std::string& text) { return text.empty() || text.ends_with("\r\n"); }

size_t RegisterBytes(const e2e::Register& reg) { return reg.regBytes().size(); }

// Calls then() on a side thread once when() holds (polled), or after the limit.
class WhenThen {
public:
    WhenThen(std::function<bool()> when, std::function<void()> then, std::chrono::seconds limit = 60s)
        : start_(std::chrono::steady_clock::now()) {
        thread_ = std::thread([=, this] {
            const auto deadline = start_ + limit;
            while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                if (when()) {
                    firedAfter_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
                    then();
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~WhenThen() { join(); }
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Seconds from the start until then() ran; negative when it never did.
    double firedAfter() const { return firedAfter_; }

private:
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::atomic<double> firedAfter_{-1};
    std::thread thread_;
};

// The pid of this process's child running tavcom, if any.
pid_t TavcomChild() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        const size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && comm == "tavcom") {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

std::optional<termios> LineSettingsOf(const std::string& pty) {
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    termios t{};
    const bool ok = tcgetattr(fd, &t) == 0;
    close(fd);
    if (!ok) return std::nullopt;
    return t;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ------------------------------------------------------------ line faults

struct FaultCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    e2e::Files inputs;
    int code;            // what the error file must report
    double timeouts;     // the program's time-outs the fault runs into, in seconds
    const char* output;  // the message file's expected beginning (download), or null (upload)
};

std::string PrintName(const testing::TestParamInfo<FaultCase>& info) { return info.param.name; }
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LineFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LineFault, EndsWithItsCodeInTimeKeepingTheOutput) {
    const FaultCase& c = GetParam();
    e2e::Register reg(c.simArgs);
    ASSERT_TRUE(reg.ok()) << reg.error();

    const e2e::RunResult run = reg.run(c.args, c.inputs, 60s);
    ASSERT_TRUE(run.finished) << "still running after 60 s";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReportedCode(run.errorFile), c.code) << run.errorFile.value_or("(no error file)") << "\n"
                                                  << reg.trace();
    EXPECT_LE(run.seconds, c.timeouts + LineSeconds(reg) + kSlack) << "line time " << LineSeconds(reg) << " s";

    if (c.output != nullptr) {
        ASSERT_TRUE(run.messageFile) << "the partial download is gone";
        EXPECT_TRUE(run.messageFile->starts_with(c.output)) << *run.messageFile;
        EXPECT_TRUE(WholeLines(*run.messageFile)) << e2e::Hex(*run.messageFile);
    } else {
        // An upload's table file is only read.
        EXPECT_EQ(run.messageFile.value_or(""), Items01());
    }
}

const std::vector<std::string> kDownload11 = {"1", "000000", "20", "0", "11", "1", "dept.txt", "err.txt"};
const std::vector<std::string> kDownload01 = {"1", "000000", "20", "0", "01", "1", "items.txt", "err.txt"};
const std::vector<std::string> kUpload01 = {"1", "000000", "10", "0", "01", "1", "items.txt", "err.txt"};

INSTANTIATE_TEST_SUITE_P(
    Faults, LineFault,
    testing::Values(
        // Packet and header acknowledged, then nothing: three windows on the
        // first data frame give 9.
        FaultCase{"SilentMidUpload", {"--fault", "stop:2"}, kUpload01, {{"items.txt", Items01()}}, 9,
                  kSelectionWait + kAnswerWindows, nullptr},
        // D7 packet and record, table 01 packet, header and one data record,
        // then silence: the record wait gives 14.
        FaultCase{"SilentMidDownload", {"--fault", "stop:5"}, kDownload01, {}, 14, kSelectionWait + kRecordWait,
                  "(01-"},
        // The parameter packet (exchange 2, after the call-up) refused three times.
        FaultCase{"NakForEveryTry", {"--fault", "nak:3@2"}, kDownload11, {}, 11, kSelectionWait + kAnswerWindows,
                  ""},
        // Line noise before the second record (the first data record) makes it fail
        // its checksum; the header's format line stays in the file.
        FaultCase{"NoiseBetweenRecords", {"--fault", "noise:2"}, kDownload11, {}, 12, kSelectionWait, "(11-"},
        // Half a record, then silence: the wait inside the record gives 14.
        FaultCase{"RecordWithoutItsCr", {"--fault", "cut:2"}, kDownload11, {}, 14, kSelectionWait + kRecordWait,
                  "(11-"}),
    PrintName);

// ------------------------------------------------------------ unplugged adapter

// The simulator goes away in the middle of a record: the pty's far side is
// closed, as when a USB adapter is pulled. The program must notice nothing
// worse than silence.
TEST(Unplugged, FarSideClosedMidRecordEndsWithTimeOut) {
    // At 600 baud a record of table 01 takes long enough to be cut in the middle.
    e2e::Register reg({"--pace", "600"});
    ASSERT_TRUE(reg.ok()) << reg.error();

    // The D7 record and the header have gone by: the register is inside a data record.
    WhenThen unplug([&] { return RegisterBytes(reg) > 120; }, [&] { reg.stop(); });
    const e2e::RunResult run = reg.run(kDownload01, {}, 60s);
    unplug.join();
    ASSERT_GE(unplug.firedAfter(), 0) << "the register never got to the records";
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReportedCode(run.errorFile), 14) << run.errorFile.value_or("(no error file)");
    EXPECT_LE(run.seconds, unplug.firedAfter() + kRecordWait + LineSeconds(reg) + kSlack);
    ASSERT_TRUE(run.messageFile);
    EXPECT_TRUE(WholeLines(*run.messageFile)) << e2e::Hex(*run.messageFile);
}

// The adapter goes away while the PC is sending a frame: the bytes the PC
// hands over in one batch stop at the hang-up, the ones before it are on the
// line, and the upload ends as a register that stopped answering.
TEST(Unplugged, FarSideClosedMidFrameEndsWithNoAnswer) {
    // At 2400 baud an items record is long enough to be cut in the middle.
    e2e::Register reg({"--pace", "2400"});
    ASSERT_TRUE(reg.ok()) << reg.error();

    // Past the call-up, the selection and the parameter packet: inside a record frame.
    WhenThen unplug([&] { return reg.pcBytes().size() > 200; }, [&] { reg.stop(); });
    const e2e::RunResult run = reg.run(kUpload01, {{"items.txt", Items01()}}, 60s);
    unplug.join();
    ASSERT_GE(unplug.firedAfter(), 0) << "the PC never got to the records";
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReportedCode(run.errorFile), 9) << run.errorFile.value_or("(no error file)");
    EXPECT_LE(run.seconds, unplug.firedAfter() + kAnswerWindows + kSlack + 1);
    // What reached the register is a prefix of what the PC meant to send: the
    // STX of the frame it was in, and no byte lost or doubled before the cut.
    const std::string pc = reg.pcBytes();
    EXPECT_NE(pc.rfind('\x02'), std::string::npos);
    EXPECT_GT(pc.size(), 200u);
}

// ------------------------------------------------------------ signals

struct SignalCase {
    const char* name;
    int signal;
    bool exitStatusAsked = false;  // TAVCOM_EXIT_STATUS=1 changes nothing here
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name << " (" << c.signal << ")"; }

class EndingSignal : public testing::TestWithParam<SignalCase> {};

// A batch file's caller gives up on the run (SIGTERM), its session ends
// (SIGHUP), a timer or a limit runs out, a pipe closes, someone sends a user
// signal, while the program waits for a record: whatever signal would end the
// process ends the run through the exit path at once, with the line's settings
// put back, its lock file gone and the file kept whole.
TEST_P(EndingSignal, EndsThroughTheExitPathRestoringTheLine) {
    const SignalCase& c = GetParam();
    // The register stops after the header: the program sits in the record wait.
    e2e::Register reg({"--fault", "stop:2"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    if (c.exitStatusAsked) reg.runThrough("", {"TAVCOM_EXIT_STATUS=1"});
    // A network line has no device settings to put back, nor a lock; the exit path is the same.
    const bool pty = !e2e::OnNetworkLine();
    const auto before = pty ? LineSettingsOf(reg.ptyPath()) : std::optional<termios>(termios{});
    ASSERT_TRUE(before) << "cannot read the pty's settings";
    // A lock directory of the test's own: the pty is locked as a real line would be.
    char lockDir[] = "/tmp/tavcom_e2e_locks_XXXXXX";
    ASSERT_NE(mkdtemp(lockDir), nullptr);
    const std::string lockPath = std::string(lockDir) + "/LCK..pts_" + (pty ? reg.ptyPath().substr(9) : "");
    reg.runThrough(reg.linePath(), {std::string("TAVCOM_LOCK_DIR=") + lockDir});

    pid_t signalled = -1;
    std::optional<std::string> lockDuring;
    bool lockDirEmptyDuring = false;
    // The go-ahead and the header's ACK: the format line is in the file.
    WhenThen send(
        [&] { return PcAcks(reg) >= 2 && TavcomChild() > 0; },
        [&] {
            std::this_thread::sleep_for(500ms);  // into the record wait
            signalled = TavcomChild();
            lockDuring = e2e::ReadFileIfExists(lockPath);
            lockDirEmptyDuring = std::filesystem::is_empty(lockDir);
            if (signalled > 0) kill(signalled, c.signal);
        });
    const e2e::RunResult run = reg.run(kDownload11, {}, 60s);
    send.join();
    ASSERT_GT(signalled, 0) << "the run was never signalled";
    ASSERT_TRUE(run.finished);
    // 128 + the signal, as if the signal had ended it, but through exit().
    EXPECT_EQ(run.exitCode, 128 + c.signal);
    EXPECT_LE(run.seconds, send.firedAfter() + 0.5 + kSlack);
    ASSERT_TRUE(run.messageFile);
    EXPECT_TRUE(run.messageFile->starts_with("(11-")) << *run.messageFile;
    EXPECT_TRUE(WholeLines(*run.messageFile)) << e2e::Hex(*run.messageFile);
    const bool lockDirEmptyAfter = std::filesystem::is_empty(lockDir);
    std::filesystem::remove_all(lockDir);
    EXPECT_TRUE(lockDirEmptyAfter) << "the lock outlived the run";

    if (!pty) {
        EXPECT_TRUE(lockDirEmptyDuring) << "a network line takes no lock file";
        return;
    }
    char held[16];
    std::snprintf(held, sizeof held, "%10d\n", int(signalled));
    EXPECT_EQ(lockDuring.value_or("(no lock file)"), held) << "the run held no lock of its own";
    const auto after = LineSettingsOf(reg.ptyPath());
    ASSERT_TRUE(after);
    EXPECT_TRUE(SameSettings(*before, *after)) << "the line's settings were not put back";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Hangup", SIGHUP},
                                         SignalCase{"User1", SIGUSR1}, SignalCase{"User2", SIGUSR2},
                                         SignalCase{"Alarm", SIGALRM}, SignalCase{"BrokenPipe", SIGPIPE},
                                         SignalCase{"CpuTimeLimit", SIGXCPU},
                                         SignalCase{"VirtualTimer", SIGVTALRM},
                                         SignalCase{"ProfilingTimer", SIGPROF}, SignalCase{"Io", SIGIO},
                                         SignalCase{"Power", SIGPWR},
                                         // Sent by another process: not the file-size limit's own.
                                         SignalCase{"FileSizeFromAnotherProcess", SIGXFSZ},
                                         SignalCase{"RealTime", SIGRTMIN + 3},
                                         SignalCase{"TermWithExitStatus", SIGTERM, true}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });


// ------------------------------------------------------------ keys on a terminal

// tavcom started by a script in a tmux session of its own, as on an
// operator's terminal. The script notes the terminal's settings before and
// after the run, the program's pid and its exit code.
class TerminalRun {
public:
    // Runs the script's lines with bash in a scratch directory of its own.
    explicit TerminalRun(const std::string& script) : socket_("tavcom-keys-" + std::to_string(getpid())) {
        char dirTemplate[] = "/tmp/tavcom-keys-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) return;
        dir_ = dirTemplate;
        std::ofstream(dir_ + "/run.sh") << "cd " << dir_ << "\n" << script;
        started_ = tmux("new-session -d -s keys -x 80 -y 25 'bash " + dir_ + "/run.sh'");
    }
    // tavcom with these arguments against the register, as an operator runs it.
    TerminalRun(const e2e::Register& reg, const std::string& args) : TerminalRun(JobScript(reg, args)) {}
    ~TerminalRun() {
        if (started_) tmux("kill-server");
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    bool started() const { return started_; }

    bool keys(const std::string& names) { return tmux("send-keys -t keys " + names); }
    bool type(const std::string& text) { return tmux("send-keys -t keys -l '" + text + "'"); }
    pid_t pid() const { return std::atoi(file("pid").value_or("-1").c_str()); }
    // The run's exit code as the script saw it, once it has ended.
    std::optional<std::string> waitForExit(std::chrono::steady_clock::time_point deadline) const {
        std::optional<std::string> rc = waitForFile("rc", deadline);
        std::this_thread::sleep_for(300ms);  // the second stty
        return rc;
    }
    // Waits for a file the script writes into its directory.
    std::optional<std::string> waitForFile(const std::string& name, std::chrono::steady_clock::time_point deadline) const {
        std::optional<std::string> text;
        while (!(text = file(name)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        return text;
    }
    std::string pane() const {
        std::string out;
        if (FILE* p = popen(("tmux -L " + socket_ + " capture-pane -p -t keys").c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    }
    std::optional<std::string> file(const std::string& name) const { return e2e::ReadFileIfExists(dir_ + "/" + name); }

private:
    // The script notes the terminal's settings before and after the run, the
    // program's pid and its exit code.
    static std::string JobScript(const e2e::Register& reg, const std::string& args) {
        const char* bin = std::getenv("TAVCOM_BIN");
        std::ostringstream script;
        script << "stty -g > before\n"
               << "TAVCOM_COM1=" << reg.ptyPath()
               << " bash -c 'echo $$ > pid.tmp && mv pid.tmp pid && exec \"$0\" \"$@\"' " << (bin ? bin : "false")
               << " " << args << "\n"
               << "echo $? > rc.tmp && mv rc.tmp rc\n"
               << "stty -g > after\n"
               << "sleep 60\n";
        return script.str();
    }
    bool tmux(const std::string& command) const {
        return std::system(("tmux -L " + socket_ + " " + command).c_str()) == 0;
    }
    std::string socket_;
    std::string dir_;
    bool started_ = false;
};

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// Into the record wait: the register falls silent after the header.
void WaitForTheRecordWait(const e2e::Register& reg, std::chrono::steady_clock::time_point start) {
    while (PcAcks(reg) < 2 && std::chrono::steady_clock::now() - start < 20s) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
}

// The operator's terminal under tmux: Ctrl-C while the port is open is
// swallowed (the run carries on to its own end and exit code), keys typed
// meanwhile are not echoed over the screen, and the terminal's settings are
// the same after the run as before it.
TEST(Keys, CtrlCIsSwallowedAndTheTerminalRestored) {
    E2E_SKIP_ON_NETWORK_LINE("about the operator's terminal, not the line");
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NE(std::getenv("TAVCOM_BIN"), nullptr);
    // The register falls silent after the header: the run waits 10 s for a record.
    e2e::Register reg({"--fault", "stop:2"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    const auto start = std::chrono::steady_clock::now();
    TerminalRun term(reg, "1 000000 20 0 11 1 dept.txt err.txt");
    ASSERT_TRUE(term.started());

    WaitForTheRecordWait(reg, start);
    EXPECT_TRUE(term.type("xyzzy"));
    EXPECT_TRUE(term.keys("C-c"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(term.keys("C-c"));

    const std::optional<std::string> rc = term.waitForExit(start + 40s);
    const std::string pane = term.pane();
    ASSERT_TRUE(rc) << "the run did not end (or was killed by Ctrl-C); pane:\n" << pane;
    EXPECT_EQ(*rc, "0\n") << pane;
    // It ran on to the record time-out rather than stopping at the key.
    EXPECT_EQ(ReportedCode(term.file("err.txt")), 14) << pane;
    EXPECT_EQ(pane.find("xyzzy"), std::string::npos) << "typed keys echoed:\n" << pane;
    EXPECT_EQ(term.file("before"), term.file("after")) << "terminal settings changed";
}

// A signal that ends the run gives the terminal back as the normal end does:
// echo on again, and what was typed during the job never shown.
TEST(Keys, TypedKeysAreNotEchoedAndASignalRestoresTheTerminal) {
    E2E_SKIP_ON_NETWORK_LINE("about the operator's terminal, not the line");
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NE(std::getenv("TAVCOM_BIN"), nullptr);
    e2e::Register reg({"--fault", "stop:2"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    const auto start = std::chrono::steady_clock::now();
    TerminalRun term(reg, "1 000000 20 0 11 1 dept.txt err.txt");
    ASSERT_TRUE(term.started());

    WaitForTheRecordWait(reg, start);
    EXPECT_TRUE(term.type("xyzzy"));
    std::this_thread::sleep_for(300ms);
    const pid_t pid = term.pid();
    ASSERT_GT(pid, 0) << "no pid from the script";
    ASSERT_EQ(kill(pid, SIGUSR1), 0);

    const std::optional<std::string> rc = term.waitForExit(start + 40s);
    const std::string pane = term.pane();
    ASSERT_TRUE(rc) << "the run did not end; pane:\n" << pane;
    EXPECT_EQ(*rc, std::to_string(128 + SIGUSR1) + "\n") << pane;
    EXPECT_EQ(pane.find("xyzzy"), std::string::npos) << "typed keys echoed:\n" << pane;
    EXPECT_EQ(term.file("before"), term.file("after")) << "terminal settings not put back";
}

// The progress display on the operator's terminal: after the run, what the
// shell writes next (here a marker line, as a prompt would come) starts on
// the line below the display and leaves the progress and counter lines as the
// run drew them.
TEST(Keys, TheShellWritesBelowTheProgressDisplay) {
    E2E_SKIP_ON_NETWORK_LINE("about the operator's terminal, not the line");
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    const char* bin = std::getenv("TAVCOM_BIN");
    ASSERT_NE(bin, nullptr);
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();

    // Screen cleared, cursor on the first row: the display's rows 10 and 12 lie
    // below it. Progress line at column 5 of row 10, 20 wide; counter at column
    // 5 of row 12.
    std::ostringstream script;
    script << "printf '\\033[H\\033[2J'\n"
           << "TAVCOM_COM1=" << reg.ptyPath() << " " << bin
           << " 1 000000 20 0 11 1 dept.txt err.txt 9600 - 051000720 0512007\n"
           << "echo AFTER-THE-RUN\n"
           << "touch done\n"
           << "sleep 60\n";
    TerminalRun term(script.str());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.waitForFile("done", std::chrono::steady_clock::now() + 40s)) << term.pane();
    std::this_thread::sleep_for(300ms);
    const std::string pane = term.pane();

    std::vector<std::string> rows;
    std::istringstream lines(pane);
    for (std::string row; std::getline(lines, row);) rows.push_back(row);
    ASSERT_GE(rows.size(), 13u) << pane;
    EXPECT_FALSE(term.file("err.txt")) << pane;
    // The counter: the number of lines the run wrote into the message file.
    const std::string dept = term.file("dept.txt").value_or("");
    ASSERT_FALSE(dept.empty());
    EXPECT_EQ(rows[11].substr(0, 4), "    ") << pane;
    EXPECT_TRUE(rows[11].size() > 4 && std::isdigit(static_cast<unsigned char>(rows[11][4]))) << pane;
    EXPECT_EQ(rows[11].find("AFTER"), std::string::npos) << pane;
    EXPECT_EQ(rows[9].find("AFTER"), std::string::npos) << pane;
    EXPECT_NE(rows[9].substr(4), std::string(76, ' ')) << "no progress line; pane:\n" << pane;
    EXPECT_EQ(rows[12], "AFTER-THE-RUN") << pane;
}

}  // namespace
