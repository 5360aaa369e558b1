// Message files that are not plain files, end to end: a table or a text piped
// into standard input or written into a FIFO reaches the register exactly as
// the same bytes from a file do (an upload reads its file twice: the check,
// then the sending); an input too long to hold is refused before the line is
// touched. And an error file that is the message file leaves the file alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// Writes the bytes into a FIFO once a reader has opened it, from a thread of
// its own. It gives up after the time a run may take, so a program that never
// opens the FIFO cannot hold the test.
class FifoWriter {
public:
    FifoWriter(std::string path, std::string bytes)
        : thread_([path = std::move(path), bytes = std::move(bytes)] {
              sigset_t pipeSignal;
              sigemptyset(&pipeSignal);
              sigaddset(&pipeSignal, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              int fd = -1;
              while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                     std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              if (fd < 0) return;
              fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
              for (size_t at = 0; at < bytes.size();) {
                  const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                  if (n <= 0) break;
                  at += static_cast<size_t>(n);
              }
              close(fd);
          }) {}
    ~FifoWriter() { thread_.join(); }

private:
    std::thread thread_;
};

enum class Source { File, StandardInput, Fifo };

struct Sent {
    e2e::RunResult run;
    std::string pc;  // every byte the PC put on the line
};

// One run of the job with `bytes` as its message file, given as the source
// says, against a register of its own.
Sent RunWith(Source source, const std::vector<std::string>& job, const std::string& bytes) {
    e2e::Register reg;
    EXPECT_TRUE(reg.ok()) << reg.error();
    std::vector<std::string> args = {"0", "000000"};
    args.insert(args.end(), job.begin(), job.end());
    std::string fifoDir;
    switch (source) {
    case Source::File: {
        args.insert(args.end(), {"1", "in.txt", "err.txt"});
        return {reg.run(args, {{"in.txt", bytes}}), reg.pcBytes()};
    }
    case Source::StandardInput: {
        args.insert(args.end(), {"1", "/dev/stdin", "err.txt"});
        reg.pipeIntoNextRun(bytes);
        e2e::RunResult run = reg.run(args);
        return {run, reg.pcBytes()};
    }
    case Source::Fifo: {
        char pattern[] = "/tmp/tavcom-fifo-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        const std::string fifo = std::string(pattern) + "/table";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        args.insert(args.end(), {"1", fifo, "err.txt"});
        e2e::RunResult run;
        {
            FifoWriter writer(fifo, bytes);
            run = reg.run(args);
        }
        fs::remove_all(pattern);
        return {run, reg.pcBytes()};
    }
    }
    return {};
}

TEST(InputFilesE2e, PipedAndFifoInputsAreSentAsTheFileIs) {
    const struct {
        const char* name;
        std::vector<std::string> job;  // Komut, IsTuru, Table_No
        std::string bytes;
    } jobs[] = {
        {"text lines", {"92", "0", "00"}, "SATIR 1\r\n\r\nSATIR 2\nSON SATIR"},
        {"table 33", {"10", "0", "33"}, e2e::UploadFixture("table33.txt")},
        {"table 01", {"10", "0", "01"}, e2e::UploadFixture("table01.txt")},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.name);
        const Sent file = RunWith(Source::File, job.job, job.bytes);
        ASSERT_TRUE(file.run.finished);
        ASSERT_FALSE(file.run.errorFile) << *file.run.errorFile;
        ASSERT_GT(file.pc.size(), 40u) << "the job sent its data";
        for (const auto& [source, name] : {std::pair{Source::StandardInput, "a pipe on /dev/stdin"},
                                           std::pair{Source::Fifo, "a FIFO"}}) {
            const Sent streamed = RunWith(source, job.job, job.bytes);
            ASSERT_TRUE(streamed.run.finished) << name;
            EXPECT_FALSE(streamed.run.errorFile) << name << ": " << streamed.run.errorFile.value_or("");
            EXPECT_EQ(streamed.pc, file.pc) << name << " sent other bytes than the file:\n"
                                            << e2e::Hex(streamed.pc) << "\n" << e2e::Hex(file.pc);
        }
    }
}

// More than a pipe's input may hold is a file error (code 6, Hata:07) before
// the line: nothing reaches the register, and no part of it is sent.
TEST(InputFilesE2e, PipedInputPastTheLimitIsRefusedBeforeTheLine) {
    std::string table = "(33-00001, 01:04)\r\n";
    while (table.size() <= (size_t{16} << 20)) table += "1234\r\n";
    for (const char* komut : {"10", "92"}) {
        e2e::Register reg;
        ASSERT_TRUE(reg.ok()) << reg.error();
        reg.pipeIntoNextRun(table);
        const e2e::RunResult run = reg.run({"0", "000000", komut, "0", "33", "1", "/dev/stdin", "err.txt"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.errorFile.value_or(""), "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"/dev/stdin\" !..\r\n");
        EXPECT_EQ(reg.pcBytes(), "") << komut;
    }
}

// A refused table with the error file named as the table file: the report
// is on the screen, and the file is what it was.
TEST(InputFilesE2e, RefusedTableIsNotOverwrittenByItsReport) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string table = "(33-00002, 01:04)\r\n1234\r\nXY\r\n";
    for (const char* errorName : {"t.txt", "./t.txt"}) {
        const e2e::RunResult run =
            reg.run({"0", "000000", "10", "0", "33", "1", "t.txt", errorName}, {{"t.txt", table}});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.file("t.txt"), table) << errorName;
        EXPECT_EQ(run.stdoutText, "\a\nHata:08 ==> Dosya format hatas\x8D, SATIR:3 !.. (2)\n") << errorName;
        EXPECT_EQ(reg.pcBytes(), "") << "the register is not even selected";
    }
}

}  // namespace

namespace {

// ------------------------------------------------------------ reads that fail

// The test's shim that makes reads of one file fail (tests/shims), beside
// this executable.
std::string ReadFaultShim() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "tavcom_read_fault.so").string();
}

// Every file of the register's state with its bytes.
std::map<std::string, std::string> StateFiles(const e2e::Register& reg) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(reg.stateDir()))
        if (entry.is_regular_file()) files[entry.path().string()] = e2e::ReadFile(entry.path().string());
    return files;
}

struct ReadFaultCase {
    const char* name;
    std::vector<std::string> job;  // Komut, IsTuru, Table_No
    std::string file;
    int failAt;  // the first byte no read gives: inside a line
    int pass;    // the pass over the file whose read fails
};

void PrintTo(const ReadFaultCase& c, std::ostream* os) { *os << c.name; }

class FailingRead : public testing::TestWithParam<ReadFaultCase> {};

// A read of the message file fails in the middle of a line (a failing disk):
// the run fails with the report for a file that cannot be read and the
// system's reason; the line that the failure cut, and what follows it, never
// reach the register, and nothing the register keeps changes. The table 12
// line cut short would pass its check once filled with zeros, the text lines
// would go out with the cut one last.
TEST_P(FailingRead, FailsTheRunAndSendsNoCutLine) {
    const ReadFaultCase& c = GetParam();
    ASSERT_TRUE(fs::exists(ReadFaultShim())) << ReadFaultShim();
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    // The same job with the file read whole leaves the register as it was
    // before this run: what the faulty run changes there would show.
    const auto stateBefore = StateFiles(reg);
    const char* asan = std::getenv("ASAN_OPTIONS");
    reg.runThrough(reg.linePath(),
                   {"LD_PRELOAD=" + ReadFaultShim(), "TAVCOM_READ_FAULT_FILE=in.txt",
                    "TAVCOM_READ_FAULT_AT=" + std::to_string(c.failAt),
                    "TAVCOM_READ_FAULT_PASS=" + std::to_string(c.pass),
                    // The shim comes before a sanitizer's run-time.
                    std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
    const size_t mark = reg.mark();
    const e2e::RunResult run =
        reg.run({"1", "000000", c.job[0], c.job[1], c.job[2], "1", "in.txt", "err.txt"}, {{"in.txt", c.file}});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.errorFile.value_or("(no error file)"), "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"in.txt\" !..\r\n");
    EXPECT_NE(run.file(".stderr").find("tavcom: in.txt: Input/output error\n"), std::string::npos)
        << run.file(".stderr");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what the simulator would store
    EXPECT_EQ(StateFiles(reg), stateBefore) << "the register kept something of a file that could not be read";
    if (c.pass == 1 && c.job[0] == "10" && c.job[2] != "D2") {
        EXPECT_EQ(reg.pcBytesSince(mark), "") << "the register was contacted before the file was read whole";
    }
    EXPECT_EQ(fs::file_size(run.workDir + "/in.txt"), c.file.size()) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FailingRead,
    testing::Values(ReadFaultCase{"UploadCheckingPass", {"10", "0", "12"}, e2e::UploadFixture("table12.txt"), 46, 1},
                    ReadFaultCase{"UploadSendingPass", {"10", "0", "12"}, e2e::UploadFixture("table12.txt"), 46, 2},
                    ReadFaultCase{"TextBlock", {"10", "0", "D2"}, e2e::UploadFixture("tableD2.txt"), 40, 1},
                    ReadFaultCase{"TextLines", {"92", "0", "00"}, "SATIR 1\r\nSATIR 2\r\nSON SATIR\r\n", 12, 1}),
    [](const testing::TestParamInfo<ReadFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
