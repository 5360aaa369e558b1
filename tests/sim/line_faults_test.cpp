// The simulator's line faults end to end: the tavcom-sim binary on its pty
// or its RFC 2217 listener, with a plain test program as the PC.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using simtest::kAck;
using simtest::kCallUp;
using simtest::kNak;
// A NAK from a register at 1200 baud as a PC at 9600 hears it.
const std::string kNakAt1200HeardAt9600("\0\0\0\0\0\x70", 6);
// Less than one of the PC's 3000 ms answer windows.
constexpr int kSilenceMs = 1000;

// One tavcom-sim, stopped when the test ends.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) {
        const char* bin = std::getenv("TAVCOM_SIM_BIN");
        if (!bin) return;
        args.insert(args.begin(), bin);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // The first line names the line; a refused option ends the program instead.
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
        close(out[0]);
    }
    ~Sim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& line() const { return line_; }
    std::string errors() const { return simtest::ReadFile(dir_.file("stderr.txt")); }
    // The exit code of a simulator that refused to start; -1 if it runs
    // (it printed its line).
    int exitCode() {
        if (!line_.empty()) return -1;
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

private:
    simtest::ScratchDir dir_;
    pid_t pid_ = -1;
    std::string line_;
};

// Reads until `want` bytes came or the time is up.
std::string Collect(int fd, size_t want, int timeoutMs) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) break;
        char buf[256];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// The answer to one transmission: the expected length, then a short look
// for anything more; nothing at all for a silent line.
std::string Answer(int fd, size_t expected) {
    std::string got = Collect(fd, expected == 0 ? 1 : expected, expected == 0 ? kSilenceMs : 3000);
    return got + Collect(fd, 1, 300);
}

speed_t Speed(int baud) {
    switch (baud) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 19200: return B19200;
    default: return B9600;
    }
}

// The PC's end of the simulator's pty, at a rate of its choosing.
class PtyPc {
public:
    explicit PtyPc(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~PtyPc() {
        if (fd_ >= 0) close(fd_);
    }
    PtyPc(const PtyPc&) = delete;
    PtyPc& operator=(const PtyPc&) = delete;
    bool ok() const { return fd_ >= 0; }
    void setRate(int baud) {
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, Speed(baud));
        cfsetospeed(&t, Speed(baud));
        tcsetattr(fd_, TCSANOW, &t);
    }
    std::string send(const std::string& bytes, size_t expected) {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return Answer(fd_, expected);
    }

private:
    int fd_;
};

struct PtyCase {
    const char* name;
    std::vector<std::string> args;
    int pcBaud;
    std::string answer;  // to the call-up
};

void PrintTo(const PtyCase& c, std::ostream* os) { *os << c.name; }

class SimLineFaultsPty : public ::testing::TestWithParam<PtyCase> {};

TEST_P(SimLineFaultsPty, AnswersTheCallUpSo) {
    const PtyCase& c = GetParam();
    Sim sim(c.args);
    ASSERT_EQ(sim.line().rfind("/dev/", 0), 0u) << sim.errors();
    PtyPc pc(sim.line());
    ASSERT_TRUE(pc.ok());
    pc.setRate(c.pcBaud);
    EXPECT_EQ(simtest::Hex(pc.send(kCallUp, c.answer.size())), simtest::Hex(c.answer));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimLineFaultsPty,
    ::testing::Values(
        PtyCase{"Register", {}, 9600, kAck},
        PtyCase{"AtItsRate", {"--rate", "1200"}, 1200, kAck},
        // The register hears the call-up with framing errors and refuses it;
        // its NAK reaches the PC garbled.
        PtyCase{"PcFasterThanTheRegister", {"--rate", "1200"}, 9600, kNakAt1200HeardAt9600},
        PtyCase{"PcSlowerThanTheRegister", {"--rate", "9600"}, 1200, "\x7F"},
        // A NAK at 19200 is over before a PC at 300 has framed anything.
        PtyCase{"PcFarSlower", {"--rate", "19200"}, 300, ""},
        PtyCase{"Echo", {"--echo"}, 9600, kCallUp + kAck},
        // The echo is the PC's own bytes at its own rate; the register's answer is garbled.
        PtyCase{"EchoAndWrongRate", {"--echo", "--rate", "1200"}, 9600, kCallUp + kNakAt1200HeardAt9600},
        PtyCase{"LoopbackPlug", {"--loopback"}, 9600, kCallUp},
        PtyCase{"Off", {"--off"}, 9600, ""},
        PtyCase{"OffBehindAnEchoingAdapter", {"--off", "--echo"}, 9600, kCallUp},
        PtyCase{"WrongCode", {"--code", "123456"}, 9600, kNak}),
    [](const auto& info) { return std::string(info.param.name); });

// How a diagnosis finds the rate: garbage at the wrong one, the register at the right one.
TEST(SimLineFaults, TheRightRateReachesTheRegister) {
    Sim sim({"--rate", "2400"});
    PtyPc pc(sim.line());
    ASSERT_TRUE(pc.ok()) << sim.errors();
    pc.setRate(9600);
    std::string garbage = pc.send(kCallUp, 1);
    EXPECT_FALSE(garbage.empty());
    EXPECT_EQ(garbage.find_first_of("\x04\x05\x06\x15"), std::string::npos) << simtest::Hex(garbage);
    pc.setRate(2400);
    EXPECT_EQ(pc.send(kCallUp, 1), kAck);
}

// Each try of a call-up with another code is refused alike, and the register
// stays not called up; the right code is then accepted.
TEST(SimLineFaults, WrongCodeIsRefusedOnEveryTry) {
    Sim sim({"--code", "123456"});
    PtyPc pc(sim.line());
    ASSERT_TRUE(pc.ok()) << sim.errors();
    pc.setRate(9600);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pc.send(kCallUp, 1), kNak) << "try " << i + 1;
    EXPECT_EQ(pc.send("\x05", 1), kNak);  // not called up
    EXPECT_EQ(pc.send("\x04\x04\x04" "123456\x05", 1), kAck);
}

// ---------------------------------------------------------------- RFC 2217

using simtest::IAC;
using simtest::SB;
using simtest::SE;
using simtest::Sb;
using simtest::WILL;

// The PC as an RFC 2217 client: line data apart from the server's reports.
class NetPc {
public:
    explicit NetPc(const std::string& line) {
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos) return;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1)));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NetPc() {
        if (fd_ >= 0) close(fd_);
    }
    NetPc(const NetPc&) = delete;
    NetPc& operator=(const NetPc&) = delete;
    bool ok() const { return fd_ >= 0; }
    void put(const std::string& raw) { EXPECT_EQ(::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL), ssize_t(raw.size())); }
    // Becomes the option's client and waits for the first modem-state report.
    void agree() {
        put(std::string{IAC, WILL, 44});
        for (int i = 0; i < 50 && modem_.empty(); ++i) take(Collect(fd_, 1, 100));
    }
    void setBaud(uint32_t baud) {
        put(Sb(1, std::string{char(baud >> 24), char(baud >> 16), char(baud >> 8), char(baud)}));
    }
    std::string send(const std::string& data, size_t expected) {
        put(data);
        data_.clear();
        const auto end = Clock::now() + std::chrono::milliseconds(expected == 0 ? kSilenceMs : 3000);
        while (data_.size() < expected && Clock::now() < end) take(Collect(fd_, 1, 50));
        take(Collect(fd_, 64, 300));
        return data_;
    }
    // Takes what the server says for a while.
    void listen(int ms) { take(Collect(fd_, 4096, ms)); }
    // Every NOTIFY-MODEMSTATE value so far.
    const std::string& modem() const { return modem_; }

private:
    void take(const std::string& raw) {
        for (char ch : raw) {
            if (inSb_) {
                sb_ += ch;
                if (sb_.size() >= 2 && sb_[sb_.size() - 2] == IAC && sb_.back() == SE) {
                    if (sb_.size() == 5 && sb_[0] == 44 && static_cast<uint8_t>(sb_[1]) == 107) modem_ += sb_[2];
                    inSb_ = false;
                }
            } else if (iac_) {
                iac_ = false;
                if (ch == IAC) data_ += ch;
                else if (ch == SB) inSb_ = true, sb_.clear();
                else skip_ = 1;  // the option of WILL, WONT, DO or DONT
            } else if (skip_ > 0) {
                --skip_;
            } else if (ch == IAC) {
                iac_ = true;
            } else {
                data_ += ch;
            }
        }
    }
    int fd_ = -1;
    bool iac_ = false, inSb_ = false;
    int skip_ = 0;
    std::string sb_, data_, modem_;
};

struct NetCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t pcBaud;      // 0: the PC sends no SET-BAUDRATE
    std::string modem;    // what the first report says of DSR and CTS
    std::string answer;   // to the call-up
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

class SimLineFaultsRfc2217 : public ::testing::TestWithParam<NetCase> {};

TEST_P(SimLineFaultsRfc2217, ReportsTheLinesAndAnswersSo) {
    const NetCase& c = GetParam();
    std::vector<std::string> args = {"--listen", "rfc2217:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim(args);
    NetPc pc(sim.line());
    ASSERT_TRUE(pc.ok()) << sim.line() << sim.errors();
    pc.agree();
    EXPECT_EQ(simtest::Hex(pc.modem()), simtest::Hex(c.modem));
    if (c.pcBaud != 0) pc.setBaud(c.pcBaud);
    EXPECT_EQ(simtest::Hex(pc.send(kCallUp, c.answer.size())), simtest::Hex(c.answer));
}

const std::string kDsrCts = "\x30", kNone(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, SimLineFaultsRfc2217,
    ::testing::Values(
        NetCase{"Register", {}, 9600, kDsrCts, kAck},
        // As ser2net on a pty: the lines read off, the register answers.
        NetCase{"ModemLinesOff", {"--modem-lines", "off"}, 9600, kNone, kAck},
        NetCase{"NoModemLines", {"--no-modem-lines"}, 9600, kNone, kAck},
        NetCase{"Off", {"--off"}, 9600, kNone, ""},
        NetCase{"AtItsRate", {"--rate", "1200"}, 1200, kDsrCts, kAck},
        NetCase{"WrongRate", {"--rate", "1200"}, 9600, kDsrCts, kNakAt1200HeardAt9600},
        // A port nobody set runs at 9600.
        NetCase{"RateNeverSet", {"--rate", "1200"}, 0, kDsrCts, kNakAt1200HeardAt9600},
        NetCase{"Echo", {"--echo"}, 9600, kDsrCts, kCallUp + kAck},
        NetCase{"LoopbackPlug", {"--loopback"}, 9600, kNone, kCallUp}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback plug on the network: the PC's DTR and RTS come back as DSR and CTS.
TEST(SimLineFaults, LoopbackPlugReturnsDtrAndRts) {
    Sim sim({"--listen", "rfc2217:0", "--loopback"});
    NetPc pc(sim.line());
    ASSERT_TRUE(pc.ok()) << sim.errors();
    pc.agree();
    pc.put(Sb(5, "\x08") + Sb(5, "\x0B"));
    pc.listen(300);
    EXPECT_EQ(simtest::Hex(pc.modem()), simtest::Hex(std::string("\0\x22\x31", 3)));
}

// ---------------------------------------------------------------- options

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;         // -1: it runs
    const char* message;  // on standard error
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class SimLineFaultOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SimLineFaultOptions, RefusesOrWarns) {
    const OptionCase& c = GetParam();
    Sim sim(c.args);
    EXPECT_EQ(sim.exitCode(), c.exitCode) << sim.errors();
    EXPECT_NE(sim.errors().find(c.message), std::string::npos) << sim.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimLineFaultOptions,
    ::testing::Values(
        OptionCase{"RateNotARegisterRate", {"--rate", "14400"}, 2, "bad option --rate"},
        OptionCase{"ModemLinesNeitherOnNorOff", {"--modem-lines", "maybe"}, 2, "bad option --modem-lines"},
        OptionCase{"OffLoopback", {"--off", "--loopback"}, 2, "a loopback plug has no register to switch off"},
        OptionCase{"RateAgainstBaud", {"--device", "/dev/null", "--baud", "9600", "--rate", "1200"}, 2,
                   "the device runs at the register's rate"},
        OptionCase{"RateOnRawTcp", {"--listen", "tcp:0", "--rate", "1200"}, -1, "no effect on a raw TCP line"},
        OptionCase{"ModemLinesOnAPty", {"--modem-lines", "off"}, -1, "no effect on a pty"}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw TCP line carries no rate: the register answers whatever the PC is set to.
TEST(SimLineFaults, RateIsIgnoredOnRawTcp) {
    Sim sim({"--listen", "tcp:0", "--rate", "1200"});
    NetPc pc(sim.line());
    ASSERT_TRUE(pc.ok()) << sim.errors();
    EXPECT_EQ(pc.send(kCallUp, 1), kAck);
}

}  // namespace
