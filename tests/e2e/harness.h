// End-to-end harness: the real tavcom against the real tavcom-sim over a pty,
// or over 127.0.0.1 as a device server's port (TAVCOM_E2E_LINE, below).
//
// Usage:
//
//   #include "e2e/harness.h"
//
//   TEST(E2eSomething, Name) {
//       e2e::Register reg({"--number", "2"});  // starts tavcom-sim (extra options)
//       ASSERT_TRUE(reg.ok()) << reg.error();
//       auto run = reg.run({"2", "000000", "20", "0", "01", "1", "items.txt", "err.txt"});
//       ASSERT_TRUE(run.finished);
//       EXPECT_FALSE(run.errorFile) << *run.errorFile;   // absent on success
//       EXPECT_EQ(run.messageFile.value_or(""), "...");  // bytes as written
//       EXPECT_EQ(reg.pcBytes(), "...");                 // what the register received
//       std::string stored = e2e::ReadFile(reg.statePath("01.txt"));
//   }
//
// - Each Register starts its own tavcom-sim (TAVCOM_SIM_BIN) with --log and
//   --state in a scratch directory, unless a state directory is given; the
//   simulator is stopped (SIGTERM) when the Register goes out of scope.
// - run() starts tavcom (TAVCOM_BIN) in a fresh working directory with
//   TAVCOM_COM1 and TAVCOM_COM2 set to the simulator's line, puts the given
//   input files there first, waits up to the time-out and reads back the
//   message file (argument 7) and the error file (argument 8) when they exist.
//   Several runs against one Register see the same register state. Their
//   lock files go to lockDir(), the Register's own (TAVCOM_LOCK_DIR), unless
//   runThrough() names another. The
//   program starts with every signal at its default disposition and none
//   blocked, whatever the test runner left it.
// - TAVCOM_E2E_LINE chooses the line: pty (the default), tcp (the simulator
//   listens as a raw TCP port, TAVCOM_COM1=tcp:127.0.0.1:N) or rfc2217 (as a
//   Telnet server with RFC 2217). CTest runs the e2e cases once per kind;
//   a case that is about a pty or a tty skips itself on network lines with
//   E2E_SKIP_ON_NETWORK_LINE("why").
// - line() lists every byte the simulator received (PC) and sent (REG) with
//   its time; trace() is the simulator's --trace output (pass "--trace").
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace e2e {

struct LineByte {
    double seconds = 0;  // since the simulator started
    bool fromPc = false;
    unsigned char byte = 0;
};

struct RunResult {
    bool started = false;
    bool finished = false;         // ended within the time-out
    int exitCode = -1;
    double seconds = 0;            // how long the run took
    std::string workDir;
    std::string stdoutText;        // screen output (progress display, reports)
    std::optional<std::string> messageFile;
    std::optional<std::string> errorFile;
    std::string file(const std::string& name) const;  // any file of the run's directory
};

using Files = std::map<std::string, std::string>;

class Register {
public:
    explicit Register(std::vector<std::string> simArgs = {}, std::string stateDir = {});
    ~Register();
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    bool ok() const { return pid_ > 0 && !pty_.empty(); }
    const std::string& error() const { return error_; }
    // What TAVCOM_COM1 names: the pty's path, or tcp:/rfc2217:127.0.0.1:N.
    const std::string& linePath() const { return pty_; }
    const std::string& ptyPath() const { return pty_; }
    const std::string& stateDir() const { return state_; }
    std::string statePath(const std::string& name) const { return state_ + "/" + name; }
    // The runs' lock directory (empty until a run takes a lock).
    std::string lockDir() const { return dir_ + "/locks"; }

    // Later runs reach the register through line instead (a device server in
    // front of its pty, say), with the extra NAME=VALUE variables (NAME= for
    // one the program is to see empty: TAVCOM_COM1= leaves COM1 to its default).
    void runThrough(std::string line, std::vector<std::string> env = {}) {
        runLine_ = std::move(line);
        runEnv_ = std::move(env);
    }
    // Later runs start as prefix (its first word a full path), then the
    // program and its arguments: `unshare -m sh -c '...; exec "$@"' sh`.
    void runUnder(std::vector<std::string> prefix) { runUnder_ = std::move(prefix); }
    // Later runs get a file-size limit (RLIMIT_FSIZE, as `ulimit -f` gives),
    // in bytes; 0 lifts it.
    void limitFileSize(long bytes) { fileSizeLimit_ = bytes; }

    // The next run reads these bytes from a pipe on its standard input, as
    // `cat file | tavcom ... /dev/stdin ...` does (otherwise it reads /dev/null).
    void pipeIntoNextRun(std::string bytes) { stdinBytes_ = std::move(bytes); }

    // Runs tavcom with the eight to twelve arguments.
    RunResult run(const std::vector<std::string>& args, const Files& inputs = {},
                  std::chrono::seconds timeout = std::chrono::seconds(90));

    std::vector<LineByte> line() const;
    std::string pcBytes() const;   // everything the PC sent, in order
    std::string regBytes() const;  // everything the register sent
    // Marks the current end of the log; later calls to the *Since functions
    // see only what came after.
    size_t mark() const { return line().size(); }
    std::string pcBytesSince(size_t mark) const;
    std::string trace() const;
    // A state file once the simulator has stored what the last run sent: it
    // stores on reading the PC's last bytes, which over a network line can be
    // just after the program has gone. Waits until the file differs from
    // `before` or `limit` has passed, and returns it as it is then.
    std::string storedAfter(const std::string& name, const std::string& before,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Stops the simulator now (the destructor does it otherwise).
    void stop();

private:
    std::string dir_, state_, pty_, error_;
    std::string runLine_;
    std::vector<std::string> runEnv_;  // replace the harness's own variables of those names
    std::vector<std::string> runUnder_;
    long fileSizeLimit_ = 0;
    std::optional<std::string> stdinBytes_;
    // A test may stop the simulator from a thread of its own while a run is on.
    std::atomic<pid_t> pid_{-1};
    std::atomic<int> runs_ = 0;  // runs may overlap (a second program on the line)
};

std::string ReadFile(const std::string& path);
std::optional<std::string> ReadFileIfExists(const std::string& path);
// Bytes in hexadecimal, for readable failure messages.
std::string Hex(const std::string& bytes);
// A table file of tests/fixtures/upload.
std::string UploadFixture(const std::string& name);
// The code an error file reports: the two digits of "Hata:NN" less one;
// none when it is absent or says no code.
std::optional<int> ReportedCode(const std::optional<std::string>& errorFile);
// A frame as the register and the PC send it: STX, the sequence digit, the
// text, the checksum that brings the sum to zero, CR.
std::string Frame(char seq, const std::string& text);

// The jobs many cases run, on register 1: the status, and table 11 down and up.
inline const std::vector<std::string> kStatus = {"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"};
inline const std::vector<std::string> kDownload11 = {"1", "000000", "20", "0", "11", "1", "dept.txt", "err.txt"};
inline const std::vector<std::string> kUpload11 = {"1", "000000", "10", "0", "11", "1", "dept.txt", "err.txt"};

// The kind of line the simulator serves on: "pty", "tcp" or "rfc2217"
// (TAVCOM_E2E_LINE; unset or empty means pty).
std::string LineKind();
bool OnNetworkLine();

// The settings of the terminal at pty as a second opener reads them, and
// whether two such readings are the same settings.
std::optional<termios> LineSettingsOf(const std::string& pty);
bool SameSettings(const termios& a, const termios& b);

}  // namespace e2e

#define E2E_SKIP_ON_NETWORK_LINE(why)                                                      \
    do {                                                                                   \
        if (::e2e::OnNetworkLine()) GTEST_SKIP() << "not on a " << ::e2e::LineKind() << " line: " << why; \
    } while (0)
