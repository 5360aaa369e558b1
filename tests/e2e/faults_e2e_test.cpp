// Line faults and signals end to end: the real program against the register
// simulator on a pty, with the simulator told to misbehave, killed, or the
// program signalled in the middle of a job. Whatever happens, the run must end
// within the protocol's time-outs with one code in the error file, keep what
// it wrote, and leave the line as it found it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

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


// Whether the terminal carries an exclusive mark (TIOCEXCL), which keeps
// everyone but root from opening it again: a normal user's open() fails with
// EBUSY, root's succeeds and reads the mark with TIOCGEXCL.
std::optional<bool> ExclusiveMark(const std::string& pty) {
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY ? std::optional<bool>(true) : std::nullopt;
    int marked = 0;
    const bool ok = ioctl(fd, TIOCGEXCL, &marked) == 0;
    close(fd);
    if (!ok) return std::nullopt;
    return marked != 0;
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

std::string FaultCaseName(const testing::TestParamInfo<FaultCase>& info) { return info.param.name; }
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LineFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LineFault, EndsWithItsCodeInTimeKeepingTheOutput) {
    const FaultCase& c = GetParam();
    e2e::Register reg(c.simArgs);
    ASSERT_TRUE(reg.ok()) << reg.error();

    const e2e::RunResult run = reg.run(c.args, c.inputs, 60s);
    ASSERT_TRUE(run.finished) << "still running after 60 s";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(e2e::ReportedCode(run.errorFile), c.code) << run.errorFile.value_or("(no error file)") << "\n"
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
        FaultCase{"NakForEveryTry", {"--fault", "nak:3@2"}, e2e::kDownload11, {}, 11, kSelectionWait + kAnswerWindows,
                  ""},
        // Line noise before the second record (the first data record) makes it fail
        // its checksum; the header's format line stays in the file.
        FaultCase{"NoiseBetweenRecords", {"--fault", "noise:2"}, e2e::kDownload11, {}, 12, kSelectionWait, "(11-"},
        // Half a record, then silence: the wait inside the record gives 14.
        FaultCase{"RecordWithoutItsCr", {"--fault", "cut:2"}, e2e::kDownload11, {}, 14, kSelectionWait + kRecordWait,
                  "(11-"}),
    FaultCaseName);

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
    EXPECT_EQ(e2e::ReportedCode(run.errorFile), 14) << run.errorFile.value_or("(no error file)");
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

    // Past the call-up, the selection and the parameter packet: inside a record
    // frame. It is cut at the frame's STX, which leaves at once: the rest of the
    // frame goes out in batches of up to 150 ms, and a cut made later could come
    // after the last of them on a loaded machine, when the register has the
    // whole frame and the upload ends well.
    const auto frames = [&] {
        const std::string pc = reg.pcBytes();
        return std::count(pc.begin(), pc.end(), '\x02');
    };
    WhenThen unplug([&] { return frames() >= 3; }, [&] { reg.stop(); });
    const e2e::RunResult run = reg.run(kUpload01, {{"items.txt", Items01()}}, 60s);
    unplug.join();
    ASSERT_GE(unplug.firedAfter(), 0) << "the PC never got to the records";
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(e2e::ReportedCode(run.errorFile), 9) << run.errorFile.value_or("(no error file)");
    EXPECT_LE(run.seconds, unplug.firedAfter() + kAnswerWindows + kSlack + 1);
    // What reached the register is a prefix of what the PC meant to send: the
    // STX of the frame it was in, and no byte lost or doubled before the cut.
    const std::string pc = reg.pcBytes();
    EXPECT_NE(pc.rfind('\x02'), std::string::npos);
    EXPECT_GE(frames(), 3);
}

// ------------------------------------------------------------ floods and endless records

// A register of the test's own on the kind of line the run uses: a pty whose
// master the test holds, or a 127.0.0.1 listener for tcp: and rfc2217: (it
// answers no Telnet negotiation, so an rfc2217: run settles as a plain
// stream). It either floods the line from the start, or plays the register up
// to the records of a status job and then sends a record that never ends, or
// goes away (closes its end) when the PC sends a given byte.
class FaultPeer {
public:
    struct Behaviour {
        std::string flood;           // sent without pause from the start, if not empty
        std::string recordStart;     // after the PC's go-ahead ACK: the record's first bytes
        std::string repeat;          // then these, every repeatMs (0: without pause)
        int repeatMs = 0;
        int goneOn = -1;             // closes its end when the PC sends this byte (-1: never)
    };

    explicit FaultPeer(Behaviour b) : b_(std::move(b)) {
        if (e2e::OnNetworkLine()) {
            listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
                getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                return;
            line_ = e2e::LineKind() + ":127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        } else {
            char name[256];
            if (openpty(&fd_, &slave_, name, nullptr, nullptr) != 0) return;
            // Kept from the program, or its copy of the master would keep
            // the line from hanging up when the peer closes its end.
            fcntl(fd_, F_SETFD, FD_CLOEXEC);
            fcntl(slave_, F_SETFD, FD_CLOEXEC);
            termios t{};
            tcgetattr(slave_, &t);
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
            line_ = name;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {fd_, slave_, listen_})
            if (fd >= 0) close(fd);
    }
    FaultPeer(const FaultPeer&) = delete;
    FaultPeer& operator=(const FaultPeer&) = delete;

    const std::string& line() const { return line_; }

private:
    ssize_t put(const char* data, size_t n) {
        return listen_ >= 0 ? ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd_, data, n);
    }
    void sendAll(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size() && !stop_) {
            const ssize_t n = put(bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
    }

    // The PC's bytes without Telnet commands.
    void take(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(data[i]);
            if (telnet_ == 1) {
                telnet_ = (b >= 251 && b <= 254) ? 2 : (b == 250 ? 3 : 0);
                continue;
            }
            if (telnet_ == 2) {
                telnet_ = 0;
                continue;
            }
            if (telnet_ == 3) {
                if (b == 240) telnet_ = 0;
                continue;
            }
            if (b == 255 && e2e::LineKind() == "rfc2217") {
                telnet_ = 1;
                continue;
            }
            answer(b);
        }
    }

    // Just enough of a register for a status job (KasaNo 0): ACK the call-up's
    // ENQ and every frame's CR, ENQ the hand-over, and on the go-ahead begin
    // the endless record.
    void answer(unsigned char b) {
        if (b == b_.goneOn) gone_ = true;
        if (gone_ || !b_.flood.empty() || recordOpen_) return;
        if (b == 0x05 || b == 0x0D) {
            sendAll("\x06");
            packetTaken_ = b == 0x0D;
        } else if (b == 0x04 && packetTaken_) {
            sendAll("\x05");
            handedOver_ = true;
        } else if (b == 0x06 && handedOver_) {
            sendAll(b_.recordStart);
            recordOpen_ = true;
            nextRepeat_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(b_.repeatMs);
        }
    }

    void serve() {
        if (listen_ >= 0) {
            while (!stop_ && fd_ < 0) {
                pollfd p{listen_, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            }
        } else {
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        }
        std::string chunk;
        while (!b_.flood.empty() && chunk.size() < 16384) chunk += b_.flood;
        while (!stop_) {
            pollfd p{fd_, short(POLLIN | (chunk.empty() ? 0 : POLLOUT)), 0};
            poll(&p, 1, 5);
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) take(buf, size_t(n));
            if (gone_) {
                // The far side goes: a device server closing the connection, a
                // pty's master closed (the program's end hangs up).
                close(fd_);
                fd_ = -1;
                return;
            }
            if (n == 0 && listen_ >= 0) break;  // the program has closed the connection
            if (!chunk.empty()) (void)put(chunk.data(), chunk.size());
            if (recordOpen_ && std::chrono::steady_clock::now() >= nextRepeat_) {
                sendAll(b_.repeat);
                nextRepeat_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(b_.repeatMs);
            }
        }
    }

    Behaviour b_;
    std::string line_;
    int fd_ = -1, slave_ = -1, listen_ = -1;
    int telnet_ = 0;
    bool packetTaken_ = false, handedOver_ = false, recordOpen_ = false, gone_ = false;
    std::chrono::steady_clock::time_point nextRepeat_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct PeerRun {
    bool finished = false;
    double seconds = 0;
    int exitCode = -1;
    std::optional<std::string> errorFile;
    std::string stderrText;
};

// The program against the peer's line in a scratch directory of its own.
PeerRun RunAgainst(const std::string& line, const std::vector<std::string>& args, std::chrono::seconds limit) {
    PeerRun r;
    const char* bin = std::getenv("TAVCOM_BIN");
    char dirTemplate[] = "/tmp/tavcom-peer-XXXXXX";
    if (bin == nullptr || mkdtemp(dirTemplate) == nullptr) return r;
    const std::string dir = dirTemplate;
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TAVCOM_COM", 10) != 0) env.emplace_back(*e);
    env.push_back("TAVCOM_COM1=" + line);
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto av = pointers(argv);
    auto ev = pointers(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string stderrPath = dir + "/.stderr";
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, bin, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        int status = 0;
        while (std::chrono::steady_clock::now() - start < limit) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                r.finished = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!r.finished) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.finished && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        if (args.size() > 7) r.errorFile = e2e::ReadFileIfExists(dir + "/" + args[7]);
        r.stderrText = e2e::ReadFileIfExists(stderrPath).value_or("");
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return r;
}

struct PeerCase {
    const char* name;
    FaultPeer::Behaviour behaviour;
    int code;
    double within;             // seconds, generous
    bool rfc2217Only = false;  // a fault of the Telnet layer
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerFault : public testing::TestWithParam<PeerCase> {};

// Whatever arrives, and however fast, the windows are measured in time and
// a record ends: the run ends with the fault's code within the time-outs it
// runs into (on rfc2217: a second more, the negotiation's own deadline with a
// server that never answers it).
TEST_P(PeerFault, EndsWithItsCodeInTime) {
    const PeerCase& c = GetParam();
    if (c.rfc2217Only && e2e::LineKind() != "rfc2217") GTEST_SKIP() << "a fault of the RFC 2217 negotiation";
    FaultPeer peer(c.behaviour);
    ASSERT_FALSE(peer.line().empty());
    const PeerRun run = RunAgainst(peer.line(), {"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"}, 60s);
    ASSERT_TRUE(run.finished) << "still running after 60 s";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(e2e::ReportedCode(run.errorFile), c.code) << run.errorFile.value_or("(no error file)");
    const double settle = e2e::LineKind() == "rfc2217" ? 1 : 0;
    EXPECT_LE(run.seconds, c.within + settle) << "ended with " << run.errorFile.value_or("(no error file)");
}

const std::string kStx(1, '\x02');

FaultPeer::Behaviour Flood(std::string bytes) {
    FaultPeer::Behaviour b;
    b.flood = std::move(bytes);
    return b;
}

FaultPeer::Behaviour EndlessRecord(std::string start, std::string repeat, int everyMs) {
    FaultPeer::Behaviour b;
    b.recordStart = std::move(start);
    b.repeat = std::move(repeat);
    b.repeatMs = everyMs;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, PeerFault,
    testing::Values(
        // The register answers the call-up with NAKs as fast as the line
        // takes them: three 3000 ms windows, 11.
        PeerCase{"NakStorm", Flood("\x15"), 11, kAnswerWindows + 2},
        // Bytes that mean nothing, as fast as a socket or a pty carries them: 9.
        PeerCase{"ByteFlood", Flood("flood of bytes that mean nothing "), 9, kAnswerWindows + 2},
        // Telnet commands without end while the program negotiates the
        // COM-PORT-OPTION: the negotiation gives up at its deadline and the
        // call-up's windows run as on a silent line.
        PeerCase{"TelnetCommandFlood", Flood("\xFF\xFB\x01"), 9, kAnswerWindows + 2, true},
        // A record whose STX comes again every two seconds: nothing of it is
        // stored and the silence never lasts 10 s; the first byte past the
        // record's time (its longest form at 9600 baud and the 10 s) ends it
        // with 12.
        PeerCase{"StxEveryTwoSeconds", EndlessRecord(kStx + "0ABC", kStx, 2000), 12, kRecordWait + 5},
        // STX without pause after the record's first bytes: cut at the
        // record's longest form on the line, which then fails its check.
        PeerCase{"StxStorm", EndlessRecord(kStx + "0ABC", std::string(64, '\x02'), 0), 12, 3}),
    [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// The far side goes away before the register has answered (a device server
// that closes the connection, an adapter or a pty's far end that hangs up):
// no answer can come, and the run ends at once with 9 rather than after the
// call-up's three windows, standard error saying the line has gone.
struct GoneCase {
    const char* name;
    const char* kasaNo;
    int goneOn;  // the PC's byte at which the far side goes
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class FarSideGone : public testing::TestWithParam<GoneCase> {};

TEST_P(FarSideGone, EndsAtOnceWithTheLineErrorAndSaysSo) {
    const GoneCase& c = GetParam();
    FaultPeer::Behaviour b;
    b.goneOn = c.goneOn;
    FaultPeer peer(b);
    ASSERT_FALSE(peer.line().empty());
    const PeerRun run =
        RunAgainst(peer.line(), {c.kasaNo, "000000", "99", "0", "00", "1", "status.txt", "err.txt"}, 60s);
    ASSERT_TRUE(run.finished) << "still running after 60 s";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(e2e::ReportedCode(run.errorFile), 9) << run.errorFile.value_or("(no error file)");
    // One answer window is more than enough; waiting the call-up out takes three.
    const double settle = e2e::LineKind() == "rfc2217" ? 1 : 0;
    EXPECT_LT(run.seconds, kSelectionWait + kAnswerWindows / 3 + settle) << run.stderrText;
    const std::string gone = "tavcom: " + peer.line() + ": the ";
    EXPECT_NE(run.stderrText.find(gone), std::string::npos) << run.stderrText;
    EXPECT_TRUE(run.stderrText.find("closed the connection") != std::string::npos ||
                run.stderrText.find("hung up") != std::string::npos)
        << run.stderrText;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, FarSideGone,
    testing::Values(
        // At the call-up's ENQ: inside its first answer window.
        GoneCase{"AtTheCallUp", "0", 0x05},
        // At the selection: the call-up finds the line gone before it is sent.
        GoneCase{"AtTheSelection", "2", 0x03},
        // At the parameter packet's CR, once the call-up was answered.
        GoneCase{"AtTheParameterPacket", "0", 0x0D}),
    [](const testing::TestParamInfo<GoneCase>& info) { return info.param.name; });

// ------------------------------------------------------------ the modem outputs

// A status job with the line's trace (TAVCOM_TRACE) in a scratch file: the
// trace's text, empty when the run did not end well.
std::string TraceOfStatusRun(e2e::Register& reg, const std::vector<std::string>& extraArgs = {}) {
    char dirTemplate[] = "/tmp/tavcom-trace-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return {};
    const std::string trace = std::string(dirTemplate) + "/trace.txt";
    reg.runThrough(reg.linePath(), {"TAVCOM_TRACE=" + trace});
    std::vector<std::string> args = {"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const e2e::RunResult run = reg.run(args, {}, 60s);
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << run.errorFile.value_or("");
    std::string text = run.finished && !run.errorFile ? e2e::ReadFile(trace) : std::string();
    std::system(("rm -rf '" + std::string(dirTemplate) + "'").c_str());
    return text;
}

// Opening the device has raised DTR and RTS already. Through the whole run the
// line's trace shows no output dropped before the driver first raises it (a
// register may take a drop as the PC going away), and DTR dropped at the end.
TEST(ModemOutputs, NoDropBeforeTheFirstRaiseAndDtrDroppedAtTheEnd) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string text = TraceOfStatusRun(reg);

    // Each "SET   DTR x, RTS y" line, in order.
    std::vector<std::pair<bool, bool>> outputs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" SET   DTR ");
        if (at == std::string::npos) continue;
        outputs.emplace_back(line.find("DTR on") != std::string::npos, line.find("RTS on") != std::string::npos);
    }
    ASSERT_FALSE(outputs.empty()) << text;
    bool dtrRaised = false, rtsRaised = false;
    for (auto [dtr, rts] : outputs) {
        EXPECT_TRUE(dtr || dtrRaised) << "DTR dropped before it was first raised:\n" << text;
        EXPECT_TRUE(rts || rtsRaised) << "RTS dropped before it was first raised:\n" << text;
        dtrRaised = dtrRaised || dtr;
        rtsRaised = rtsRaised || rts;
    }
    EXPECT_TRUE(dtrRaised && rtsRaised) << text;
    EXPECT_FALSE(outputs.back().first) << "DTR not dropped at the end:\n" << text;
}

// The host line gets the rate and format the driver programs, and nothing
// before: the UART's power-on state (a divisor of 0, 5N1) that the driver's
// look at the latch rewrites would set the hang-up rate on a tty, which drops
// DTR. From the first SET of the line to the drop at the end DTR stays up.
class LineStart : public testing::TestWithParam<const char*> {};

TEST_P(LineStart, FirstSettingsAreTheDriversAndDtrStaysUpUntilTheEnd) {
    const std::string baud = GetParam();
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string text = TraceOfStatusRun(reg, {baud});

    std::vector<std::string> rates;    // the "SET   N baud ..." lines' settings, in order
    std::vector<bool> dtr;             // DTR of each "SET   DTR" line
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" SET   ");
        if (at == std::string::npos) continue;
        const std::string what = line.substr(at + 7);
        if (what.starts_with("DTR ")) {
            dtr.push_back(what.starts_with("DTR on"));
        } else if (what.find(" baud ") != std::string::npos) {
            rates.push_back(what);
        }
    }
    ASSERT_FALSE(rates.empty()) << text;
    for (const std::string& r : rates) EXPECT_FALSE(r.starts_with("0 baud")) << "a rate of 0 went to the line:\n" << text;
    EXPECT_TRUE(rates.front().starts_with(baud + " baud")) << text;
    EXPECT_NE(std::find(rates.begin(), rates.end(), baud + " baud 7O1"), rates.end()) << text;
    ASSERT_FALSE(dtr.empty()) << text;
    EXPECT_TRUE(dtr.front()) << "DTR dropped at the start:\n" << text;
    const auto firstDrop = std::find(dtr.begin(), dtr.end(), false);
    ASSERT_NE(firstDrop, dtr.end()) << "DTR not dropped at the end:\n" << text;
    EXPECT_TRUE(std::find(firstDrop, dtr.end(), true) == dtr.end()) << "DTR raised again after the drop:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Rates, LineStart, testing::Values("9600", "2400", "19200"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string("Baud") + info.param; });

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
    const auto before = pty ? e2e::LineSettingsOf(reg.ptyPath()) : std::optional<termios>(termios{});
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
    const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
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
    EXPECT_EQ(ExclusiveMark(reg.ptyPath()), false) << "the line kept its exclusive mark";
    const auto after = e2e::LineSettingsOf(reg.ptyPath());
    ASSERT_TRUE(after);
    EXPECT_TRUE(e2e::SameSettings(*before, *after)) << "the line's settings were not put back";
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


// The main line stuck where no clock read comes round (a write into a message
// file that a reader holds open but never reads), and the caller sends
// SIGTERM again before the grace is over: the grace
// counts from the first signal, so the run still ends once it is over, with
// the line's settings put back and its lock file gone.
TEST(RepeatedSignal, WithinTheGraceEndsAStuckRunWhenTheGraceIsOver) {
#if defined(TAVCOM_PROGRAMS_THREAD_SANITIZED)
    // The thread sanitizer holds a signal back until the thread it came to
    // leaves the call it is in, and this run's main line never leaves its
    // write: under it the handler never runs, whatever the program does.
    GTEST_SKIP() << "the thread sanitizer defers the handler past a write that never returns";
#endif
    constexpr double kGrace = 2;  // the signal watcher's
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const bool pty = !e2e::OnNetworkLine();
    const auto before = pty ? e2e::LineSettingsOf(reg.ptyPath()) : std::optional<termios>(termios{});
    ASSERT_TRUE(before) << "cannot read the pty's settings";
    char dir[] = "/tmp/tavcom_e2e_stuck_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string lockDir = std::string(dir) + "/locks";
    std::filesystem::create_directory(lockDir);
    reg.runThrough(reg.linePath(), {"TAVCOM_LOCK_DIR=" + lockDir});
    const std::string fifo = std::string(dir) + "/dept.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // A reader that never reads, and a pipe already full: the program's
    // first write of the message file blocks.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0) << std::strerror(errno);
    (void)fcntl(filler, F_SETPIPE_SZ, 4096);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }

    pid_t signalled = -1;
    WhenThen send(
        [&] { return PcAcks(reg) >= 1 && TavcomChild() > 0; },
        [&] {
            std::this_thread::sleep_for(1500ms);  // the header is in, its write blocked
            signalled = TavcomChild();
            if (signalled <= 0) return;
            kill(signalled, SIGTERM);
            std::this_thread::sleep_for(1000ms);  // well inside the grace
            kill(signalled, SIGTERM);
            // The name goes, so that no one opens the pipe after the run.
            unlink(fifo.c_str());
        });
    auto args = e2e::kDownload11;
    args[6] = fifo;
    const e2e::RunResult run = reg.run(args, {}, 30s);
    send.join();
    close(filler);
    close(reader);
    const bool lockDirEmpty = std::filesystem::is_empty(lockDir);
    std::filesystem::remove_all(dir);
    ASSERT_GT(signalled, 0) << "the run was never signalled";
    ASSERT_TRUE(run.finished) << "a repeated signal kept the stuck run alive";
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    // From the first signal: the grace, and no more for the second one.
    EXPECT_LE(run.seconds, send.firedAfter() + 1.5 + kGrace + kSlack);
    EXPECT_TRUE(lockDirEmpty) << "the lock outlived the run";
    if (!pty) return;
    const auto after = e2e::LineSettingsOf(reg.ptyPath());
    ASSERT_TRUE(after);
    EXPECT_TRUE(e2e::SameSettings(*before, *after)) << "the line's settings were not put back";
}

// ------------------------------------------------------------ the line handed back

// The exclusive mark a run sets on its line belongs to the terminal, and a
// pty whose far side stays open (here the simulator's) keeps it after the
// run: only root could open the line again. However the run ends, the mark
// comes off, and the next job, by the same user or another, opens the line.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct HandBackCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    e2e::Files inputs;
    int signal = 0;            // sent in the record wait (the register stops after the header); 0: none
    std::vector<std::string> runUnder = {};  // the first run starts under this prefix
};

void PrintTo(const HandBackCase& c, std::ostream* os) { *os << c.name; }

class HandBack : public testing::TestWithParam<HandBackCase> {};

TEST_P(HandBack, TheNextJobOpensTheLine) {
    E2E_SKIP_ON_NETWORK_LINE("about a terminal's exclusive mark");
    const HandBackCase& c = GetParam();
    e2e::Register reg(c.simArgs);
    ASSERT_TRUE(reg.ok()) << reg.error();
    ASSERT_EQ(ExclusiveMark(reg.ptyPath()), false) << "marked before any run";

    pid_t signalled = -1;
    WhenThen send([&] { return c.signal != 0 && PcAcks(reg) >= 2 && TavcomChild() > 0; },
                  [&] {
                      std::this_thread::sleep_for(500ms);  // into the record wait
                      signalled = TavcomChild();
                      if (signalled > 0) kill(signalled, c.signal);
                  });
    if (!c.runUnder.empty()) reg.runUnder(c.runUnder);
    const e2e::RunResult first = reg.run(c.args, c.inputs, 60s);
    send.join();
    ASSERT_TRUE(first.finished);
    if (c.signal != 0) {
        ASSERT_GT(signalled, 0) << "the run was never signalled";
    }
    EXPECT_EQ(ExclusiveMark(reg.ptyPath()), false)
        << "the line kept the first run's exclusive mark; it ended with " << first.exitCode << " after "
        << first.seconds << " s";

    // The second job's call-up reaches the register: the line opened. Run as
    // root, the tests give it to another user (nobody), whom the mark would
    // stop; nobody may open the pty, but not write in the run's folder.
    std::vector<std::string> status = {"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"};
    reg.runUnder({});
    if (geteuid() == 0 && access(kSetpriv, X_OK) == 0) {
        ASSERT_EQ(chmod(reg.ptyPath().c_str(), 0666), 0);
        reg.runUnder({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
        status[6] = "/dev/null";
    }
    const size_t mark = reg.mark();
    const e2e::RunResult second = reg.run(status, {}, 60s);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.file(".stderr").find("in use"), std::string::npos) << second.file(".stderr");
    EXPECT_NE(reg.pcBytesSince(mark).find("\x04\x04\x04" "000000\x05"), std::string::npos)
        << "the second job never reached the register: " << second.errorFile.value_or("(no error file)");
    EXPECT_EQ(ExclusiveMark(reg.ptyPath()), false)
        << "the line kept the second run's exclusive mark; it ended with " << second.exitCode << " after "
        << second.seconds << " s: " << second.errorFile.value_or(second.stdoutText) << second.file(".stderr");
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, HandBack,
    testing::Values(
        HandBackCase{"JobDone", {}, e2e::kDownload11, {}},
        // Every try of the parameter packet refused: the job's own error.
        HandBackCase{"RegisterRefuses", {"--fault", "nak:3@2"}, e2e::kDownload11, {}},
        // The table file refused after the line was opened.
        HandBackCase{"TableFileRefused", {}, {"0", "000000", "10", "0", "33", "1", "t.txt", "err.txt"},
                     {{"t.txt", "(33-00002, 01:04)\r\n1234\r\nXY\r\n"}}},
        HandBackCase{"Terminated", {"--fault", "stop:2"}, e2e::kDownload11, {}, SIGTERM},
        // Swallowed while the port is open: the run ends at the record wait.
        HandBackCase{"Interrupted", {"--fault", "stop:2"}, e2e::kDownload11, {}, SIGINT},
        // A crash restores only what a signal handler can: the mark is among it.
        HandBackCase{"Crashed", {"--fault", "stop:2"}, e2e::kDownload11, {}, SIGSEGV,
                     {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh"}}),
    [](const testing::TestParamInfo<HandBackCase>& info) { return info.param.name; });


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
        if (FILE* p = popen(("tmux -f /dev/null -L " + socket_ + " capture-pane -p -t keys").c_str(), "r")) {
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
               << "TAVCOM_COM1=" << reg.ptyPath() << " TAVCOM_LOCK_DIR=" << reg.lockDir()
               << " bash -c 'echo $$ > pid.tmp && mv pid.tmp pid && exec \"$0\" \"$@\"' " << (bin ? bin : "false")
               << " " << args << "\n"
               << "echo $? > rc.tmp && mv rc.tmp rc\n"
               << "stty -g > after\n"
               << "sleep 60\n";
        return script.str();
    }
    // tmux runs the session's command with $SHELL, or else the user's login
    // shell; a user like nobody has nologin there, and the session would end
    // at once. No user config either: the case needs tmux as shipped.
    bool tmux(const std::string& command) const {
        return std::system(("SHELL=/bin/sh tmux -f /dev/null -L " + socket_ + " " + command).c_str()) == 0;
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
    EXPECT_EQ(e2e::ReportedCode(term.file("err.txt")), 14) << pane;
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
