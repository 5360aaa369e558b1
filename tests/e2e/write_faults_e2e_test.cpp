// Files that cannot be written whole, end to end: a message file on a full
// device or past the file-size limit, an error file that takes nothing, a
// trace that cannot be a trace or fills up. None of them may pass for
// success, stop the run by a signal, or hold up the line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;

// The error file's text for code 6 (code page 857).
std::string CantWrite(const std::string& name) { return "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"" + name + "\" !.."; }

std::string ExpectedStatus() { return "STATUS = 00-00\r\nSTATUS = 01-00\r\n"; }

// ------------------------------------------------------------ message and error files

struct WriteCase {
    const char* name;
    std::vector<std::string> args;
    long fileSizeLimit;       // bytes; 0: none
    const char* errorFile;    // the error file's expected line, or null: not looked at
    const char* screen;       // what standard output must hold, or null
    const char* stderrText;   // the reason on standard error
    long messageBytes;        // the message file's expected size, or -1: not looked at
};

std::string WriteCaseName(const testing::TestParamInfo<WriteCase>& info) { return info.param.name; }
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class UnwritableFile : public testing::TestWithParam<WriteCase> {};

TEST_P(UnwritableFile, EndsWithItsReportAndSaysWhy) {
    const WriteCase& c = GetParam();
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.limitFileSize(c.fileSizeLimit);
    const e2e::RunResult run = reg.run(c.args, {}, 60s);
    ASSERT_TRUE(run.finished) << "still running after 60 s";
    // Exited by itself: SIGXFSZ did not kill it.
    EXPECT_EQ(run.exitCode, 0);
    // One record at most is held up; the job ends at the failing record.
    EXPECT_LT(run.seconds, 5);
    if (c.errorFile != nullptr) {
        EXPECT_EQ(run.errorFile.value_or("(no error file)"), std::string(c.errorFile) + "\r\n");
    }
    if (c.screen != nullptr) {
        EXPECT_NE(run.stdoutText.find(c.screen), std::string::npos) << e2e::Hex(run.stdoutText);
    }
    EXPECT_NE(run.file(".stderr").find(c.stderrText), std::string::npos) << run.file(".stderr");
    if (c.messageBytes >= 0) {
        ASSERT_TRUE(run.messageFile) << "the partial download is gone";
        EXPECT_EQ(static_cast<long>(run.messageFile->size()), c.messageBytes);
        EXPECT_TRUE(run.messageFile->starts_with("(01-")) << *run.messageFile;
    }
}

const std::string kDevFull = CantWrite("/dev/full");
const std::string kItems = CantWrite("items.txt");

INSTANTIATE_TEST_SUITE_P(
    Files, UnwritableFile,
    testing::Values(
        // The table download into a device that takes nothing.
        WriteCase{"MessageFileOnAFullDevice", {"0", "000000", "20", "0", "01", "1", "/dev/full", "err.txt"}, 0,
                  kDevFull.c_str(), nullptr, "tavcom: /dev/full: No space left on device", -1},
        // `ulimit -f`: the table (738 bytes) is cut at the limit, mid-record.
        WriteCase{"MessageFilePastTheSizeLimit", {"0", "000000", "20", "0", "01", "1", "items.txt", "err.txt"},
                  512, kItems.c_str(), nullptr, "tavcom: items.txt: File too large", 512},
        // Neither file takes anything: the report is on the screen.
        WriteCase{"ErrorFileOnAFullDeviceToo", {"0", "000000", "20", "0", "01", "1", "/dev/full", "/dev/full"}, 0,
                  nullptr, kDevFull.c_str(), "tavcom: /dev/full: No space left on device", -1},
        // A run refused before the line is opened: its report (43 bytes)
        // does not fit in the error file and goes to the screen.
        WriteCase{"ErrorFilePastTheSizeLimitBeforeTheLine", {"0", "000000", "10", "0", "20", "1", "t.txt", "err.txt"},
                  16, nullptr, "Hata:05 ==> ", "", -1}),
    WriteCaseName);

// A refused job whose error file opens but takes nothing: the report is on
// the screen, as for an error file that cannot be opened.
TEST(UnwritableErrorFile, ReportGoesToTheScreen) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    // Table 20 cannot be sent: code 4 before the port is touched.
    const e2e::RunResult run = reg.run({"0", "000000", "10", "0", "20", "1", "t.txt", "/dev/full"}, {}, 30s);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.stdoutText, "\a\nHata:05 ==> Yanl\x8D\x9F Tablo Numaras\x8D \"20\" !..\n")
        << e2e::Hex(run.stdoutText);
}

// ------------------------------------------------------------ the trace

struct TraceCase {
    const char* name;
    // The stream's file; "FIFO" stands for a FIFO nobody reads, "TERMINAL"
    // for a terminal whose reader is there but reads nothing (its buffer full).
    std::string trace;
    long fileSizeLimit;
    const char* stderrText;
    const char* variable = "TAVCOM_TRACE";  // or TAVCOM_EVENTS, which follows the same rules
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class UnwritableTrace : public testing::TestWithParam<TraceCase> {};

// The job runs as without a trace (or events); standard error says once what
// became of it.
TEST_P(UnwritableTrace, JobRunsAndStandardErrorSaysSoOnce) {
    const TraceCase& c = GetParam();
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    std::string trace = c.trace;
    char dirTemplate[] = "/tmp/tavcom-fifo-XXXXXX";
    std::string fifoDir;
    if (trace == "FIFO") {
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        fifoDir = dirTemplate;
        trace = fifoDir + "/trace";
        ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
    }
    int terminal = -1, filled = -1;
    if (trace == "TERMINAL") {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(grantpt(terminal), 0);
        ASSERT_EQ(unlockpt(terminal), 0);
        trace = ptsname(terminal);
        filled = open(trace.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filled, 0);
        // The kernel moves what was written on to the reader's side a
        // moment later, making room again: full once a pause made none.
        const std::string block(4096, 'x');
        for (bool wrote = true; wrote;) {
            wrote = false;
            while (write(filled, block.data(), block.size()) > 0) wrote = true;
            ASSERT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(50ms);
        }
    }
    reg.runThrough(reg.linePath(), {std::string(c.variable) + "=" + trace});
    reg.limitFileSize(c.fileSizeLimit);
    const e2e::RunResult run = reg.run({"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"}, {}, 30s);
    if (!fifoDir.empty()) std::system(("rm -rf " + fifoDir).c_str());
    if (terminal >= 0) {
        close(filled);
        close(terminal);
    }
    ASSERT_TRUE(run.finished) << "held up by the trace";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or(""), ExpectedStatus());
    const std::string expected = "tavcom: " + std::string(c.variable) + ": " + trace + ": " + c.stderrText + "\n";
    EXPECT_EQ(run.file(".stderr"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, UnwritableTrace,
    testing::Values(TraceCase{"FifoWithoutReader", "FIFO", 0, "not a regular file or a terminal"},
                    TraceCase{"FullDevice", "/dev/full", 0, "not a regular file or a terminal"},
                    // The status job's trace is some 800 bytes; its message file 32.
                    TraceCase{"PastTheSizeLimit", "trace.txt", 400, "File too large (the trace ends here)"},
                    TraceCase{"TerminalThatTakesNothing", "TERMINAL", 0, "its reader takes nothing more"},
                    // The events' start (some 200 bytes) at once, and the end
                    // (some 400) once the run's own signal handling is gone.
                    TraceCase{"EventsPastTheSizeLimitAtTheStart", "events.jsonl", 100,
                              "File too large (the events end here)", "TAVCOM_EVENTS"},
                    TraceCase{"EventsPastTheSizeLimitAtTheEnd", "events.jsonl", 300,
                              "File too large (the events end here)", "TAVCOM_EVENTS"}),
    [](const testing::TestParamInfo<TraceCase>& info) { return info.param.name; });

}  // namespace
