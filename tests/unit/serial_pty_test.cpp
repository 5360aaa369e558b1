// The driver on a host pty named by TAVCOM_COM1: termios, bytes both ways, the
// far side going away, and SIGTERM putting the device back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "host/posix/tty_line.h"
#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

class SerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        PortCloseAll();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        slaveName_ = name;
        ASSERT_EQ(tcgetattr(slave_, &original_), 0);
        setenv("TAVCOM_COM1", slaveName_.c_str(), 1);
        platform::ResetMachine();
        SavedBreakVectors = {};
        platform::UseTerminalKeyboard(false);
    }
    void TearDown() override {
        PortCloseAll();
        platform::ResetMachine();
        unsetenv("TAVCOM_COM1");
        if (master_ >= 0) close(master_);
        close(slave_);
    }
    std::string readMaster(size_t n) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0) out.append(buf, size_t(got));
        }
        return out;
    }

    int master_ = -1, slave_ = -1;
    std::string slaveName_;
    termios original_{};
};

TEST_F(SerialPty, LineSettingsBytesBothWaysAndHangUp) {
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 2400);
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    ASSERT_EQ(PortInstallQueue(1001, 1024, nullptr, port), 0);
    ASSERT_EQ(PortAttachIrq(4, nullptr, port), 0);

    // Linux's pty driver forces CS8 and clears PARENB whatever is asked; the
    // parity sense, the stop bits and the speed show what the line was given.
    termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), tcflag_t(PARODD));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_iflag & (INPCK | PARMRK | IXON), tcflag_t(INPCK | PARMRK));
    PortSetStopBits(2, port);
    PortSetParity(3, port);
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD), tcflag_t(CSTOPB));
    PortSetStopBits(1, port);
    PortSetParity(1, port);

    EXPECT_EQ(PortGetDsr(port), 1);  // a pty has no modem lines: on while the far side is there
    EXPECT_EQ(PortGetCts(port), 1);

    PortSetBaud(19200, port);  // keep the paced transmit short
    std::string out = "\x04\x04\x04" "123456\x05";
    for (char c : out) PortPutByte(c, port);
    EXPECT_EQ(readMaster(out.size()), out);

    std::string in;
    for (int i = 0; i < 300; ++i) in += char(0x20 + i % 0x5F);
    in += "\x7F\x01";
    ASSERT_EQ(write(master_, in.data(), in.size()), ssize_t(in.size()));
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == int(in.size()); }));
    std::string got;
    for (int16_t b; (b = PortGetByte(port)) >= 0;) got += char(b);
    EXPECT_EQ(got, in);

    close(master_);
    master_ = -1;
    EXPECT_TRUE(WaitFor([&] { return PortGetDsr(port) == 0 && PortGetCts(port) == 0; }));
    EXPECT_EQ(PortGetDcd(port), 0);
}

TEST_F(SerialPty, DeviceSettingsComeBackAtRelease) {
    ASSERT_NE(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr);
    termios during;
    tcgetattr(slave_, &during);
    EXPECT_NE(during.c_lflag, original_.c_lflag);
    PortCloseAll();
    platform::ResetMachine();
    termios after;
    tcgetattr(slave_, &after);
    EXPECT_EQ(after.c_iflag, original_.c_iflag);
    EXPECT_EQ(after.c_oflag, original_.c_oflag);
    EXPECT_EQ(after.c_cflag, original_.c_cflag);
    EXPECT_EQ(after.c_lflag, original_.c_lflag);
}

bool ExclusivelyMarked(int fd) {
    int marked = 0;
    return ioctl(fd, TIOCGEXCL, &marked) == 0 && marked != 0;
}

// The exclusive mark belongs to the terminal, not to a descriptor: set while
// the run holds the line, it is taken off at release, or it would outlive the
// run and keep every user but root from opening the line.
TEST_F(SerialPty, ExclusiveMarkLastsAsLongAsTheRun) {
    ASSERT_FALSE(ExclusivelyMarked(slave_));
    ASSERT_NE(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr) << platform::LastLineError();
    EXPECT_TRUE(ExclusivelyMarked(slave_));
    PortCloseAll();
    platform::ResetMachine();
    EXPECT_FALSE(ExclusivelyMarked(slave_));
}

// A mark another opener set is that opener's: the run leaves it as it found it.
TEST_F(SerialPty, AnotherOpenersMarkStaysNeedsRootToOpenAMarkedLine) {
    if (geteuid() != 0) GTEST_SKIP() << "only root opens a line that carries another opener's mark";
    ASSERT_EQ(ioctl(slave_, TIOCEXCL), 0);
    ASSERT_NE(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr) << platform::LastLineError();
    PortCloseAll();
    platform::ResetMachine();
    EXPECT_TRUE(ExclusivelyMarked(slave_));
    ioctl(slave_, TIOCNXCL);
}

TEST_F(SerialPty, LocalSuffixStillOpensTheDevice) {
    setenv("TAVCOM_COM1", (slaveName_ + ",local").c_str(), 1);
    platform::ResetMachine();
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    EXPECT_EQ(PortGetDsr(port), 1);
    EXPECT_EQ(PortGetCts(port), 1);
}

// The child half of the SIGTERM test: run only when the parent starts this
// binary again with the variable set.
TEST(SerialSignalChild, WaitsOnTheDeviceUntilTerminated) {
    const char* device = std::getenv("TAVCOM_SIGTERM_CHILD");
    if (device == nullptr) GTEST_SKIP() << "started by SerialSignal only";
    setenv("TAVCOM_COM1", device, 1);
    platform::UseTerminalKeyboard(false);
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    PortInstallQueue(1001, 1024, nullptr, port);
    PortAttachIrq(4, nullptr, port);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    PortWaitByte(0x06, 60000, port);  // ended by the signal, never by the time-out
    std::_Exit(99);
}

TEST_F(SerialPty, SigtermDuringAWaitPutsTheDeviceBack) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("TAVCOM_SIGTERM_CHILD", slaveName_.c_str(), 1);
        execl("/proc/self/exe", "tavcom_unit_tests", "--gtest_filter=SerialSignalChild.*", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string said;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (said.find("ready") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, size_t(n));
    }
    ASSERT_NE(said.find("ready"), std::string::npos) << said;
    termios during;
    tcgetattr(slave_, &during);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);  // through exit(), as a killed run would report
    termios after;
    tcgetattr(slave_, &after);
    EXPECT_EQ(after.c_iflag, original_.c_iflag);
    EXPECT_EQ(after.c_cflag, original_.c_cflag);
    EXPECT_EQ(after.c_lflag, original_.c_lflag);
}

struct MarkCase {
    const char* name;
    std::vector<std::string> reads;  // raw bytes of successive reads
    std::string bytes;
    std::vector<uint8_t> status;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class TtyParmrk : public ::testing::TestWithParam<MarkCase> {};

// Each read decoded into an output as long as what was read, as the line
// gives it, with a guard byte after it that must stay as it is; a byte that
// did not fit comes out of the next call.
TEST_P(TtyParmrk, MarksBecomeStatusAcrossReads) {
    constexpr uint8_t kGuard = 0xA5;
    platform::ParmrkDecoder decoder;
    std::string bytes;
    std::vector<uint8_t> status;
    auto decode = [&](const std::string& raw, size_t room) {
        std::vector<uint8_t> b(room + 1, kGuard), s(room + 1, kGuard);
        const size_t n = decoder.decode(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()),
                                        std::span(b.data(), room), std::span(s.data(), room));
        EXPECT_LE(n, room);
        EXPECT_EQ(b[room], kGuard) << "written past the output";
        EXPECT_EQ(s[room], kGuard) << "written past the status";
        bytes.append(b.begin(), b.begin() + long(std::min(n, room)));
        status.insert(status.end(), s.begin(), s.begin() + long(std::min(n, room)));
    };
    for (const std::string& raw : GetParam().reads) decode(raw, raw.size());
    for (int i = 0; i < 2 && decoder.holdsByte(); ++i) decode("", 1);
    EXPECT_FALSE(decoder.holdsByte());
    EXPECT_EQ(bytes, GetParam().bytes);
    EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TtyParmrk,
    ::testing::Values(MarkCase{"Plain", {"ab"}, "ab", {0, 0}},
                      MarkCase{"Doubled0xFF", {"a\xFF\xFF"}, "a\xFF", {0, 0}},
                      MarkCase{"ParityError", {std::string("\xFF\x00q", 3)}, "q", {0x04}},
                      MarkCase{"Break", {std::string("\xFF\x00\x00", 3)}, std::string(1, '\0'), {0x18}},
                      MarkCase{"SplitMark", {"x\xFF", std::string("\x00", 1), "z"}, "xz", {0, 0x04}},
                      MarkCase{"SplitDoubled", {"\xFF", "\xFFk"}, "\xFFk", {0, 0}},
                      // A 0xFF that is no mark, held over a read that fills
                      // its output: four bytes out of three.
                      MarkCase{"UnmarkedFFBeforeAFullRead", {"a\xFF", "bcd", "e"}, "a\xFF" "bcde",
                               {0, 0, 0, 0, 0, 0}},
                      MarkCase{"UnmarkedFFBeforeOneByte", {"\xFF", "b", "\xFF", "\xFF\xFF"}, "\xFF" "b\xFF",
                               {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The far side writes its last answer and closes before the PC has looked at
// the line. The line here holds a pty's master: unlike a slave, whose unread
// input the kernel drops when its master closes, a master keeps what came
// before the hang-up, as a device keeps what it had taken in. Whatever the PC
// does first, the answer is read whole before the line counts as gone, and
// then it does.
enum class FirstLook { ModemLines, Wait, SleepSawHangUp };

struct LastAnswerCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const LastAnswerCase& c, std::ostream* os) { *os << c.name; }

class TtyLastAnswer : public ::testing::TestWithParam<std::tuple<LastAnswerCase, FirstLook>> {};

TEST_P(TtyLastAnswer, IsReadWholeBeforeTheLineCountsAsGone) {
    const auto& [answer, first] = GetParam();
    int master = -1, far = -1;
    char farName[128];
    ASSERT_EQ(openpty(&master, &far, farName, nullptr, nullptr), 0);
    std::string error;
    std::unique_ptr<platform::TtyLine> line = platform::TtyLine::adopt(platform::UniqueFd(master), "pty", error);
    ASSERT_NE(line, nullptr) << error;
    ASSERT_EQ(line->pollFd(), master);
    termios t;
    ASSERT_EQ(tcgetattr(far, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(far, TCSANOW, &t), 0);
    ASSERT_EQ(write(far, answer.bytes.data(), answer.bytes.size()), ssize_t(answer.bytes.size()));
    ASSERT_EQ(close(far), 0);
    ASSERT_TRUE(WaitFor([&] {
        pollfd p{master, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && (p.revents & POLLIN);
    }));

    switch (first) {
        case FirstLook::ModemLines: EXPECT_TRUE(line->inputs().dsr) << "the lines dropped with the answer unread"; break;
        case FirstLook::Wait: EXPECT_TRUE(line->waitEvent(0)); break;
        case FirstLook::SleepSawHangUp: line->pollHungUp(); break;
    }
    EXPECT_EQ(line->goneReason(), "") << "gone with its last bytes unread";

    std::string got;
    for (int looks = 0; looks < 100 && got.size() < answer.bytes.size(); ++looks) {
        std::array<uint8_t, 64> buf;
        const size_t n = line->read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        if (n == 0) line->waitEvent(10'000);
    }
    EXPECT_EQ(got, answer.bytes);

    // Nothing left: the hang-up counts, and the line is no longer polled.
    EXPECT_TRUE(WaitFor([&] {
        std::array<uint8_t, 8> buf;
        (void)line->read(buf);
        return !line->goneReason().empty();
    }));
    EXPECT_EQ(line->pollFd(), -1);
    EXPECT_FALSE(line->inputs().dsr);
}

std::string LastAnswerName(const ::testing::TestParamInfo<std::tuple<LastAnswerCase, FirstLook>>& info) {
    static const char* const looks[] = {"ModemLines", "Wait", "SleepSawHangUp"};
    return std::string(std::get<0>(info.param).name) + "_" + looks[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TtyLastAnswer,
    ::testing::Combine(::testing::Values(LastAnswerCase{"AckThenClose", "\x06"},
                                         LastAnswerCase{"LastRecordAndEotThenClose",
                                                        "\x02" "1(01-0001-ITEM-000123)4F\r\x04"}),
                       ::testing::Values(FirstLook::ModemLines, FirstLook::Wait, FirstLook::SleepSawHangUp)),
    LastAnswerName);

}  // namespace
}  // namespace tavcom::test
