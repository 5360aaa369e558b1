// The line trace: how events become lines (bursts, control names, settings,
// modem changes), and the tracing line in front of a real line writing them
// to its file.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/line_trace.h"
#include "host/memory_line.h"
#include "host/posix/tty_line.h"
#include "machine/machine_internal.h"
#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

using platform::TraceEvent;
using platform::TraceFormatter;
using Kind = TraceEvent::Kind;

constexpr uint64_t kMs = 1'000'000;
const uint64_t kT0 = 1'700'000'000ull * 1'000'000'000ull;

TraceEvent Byte(Kind kind, uint64_t atMs, uint8_t byte, uint8_t status = 0) {
    TraceEvent e;
    e.kind = kind;
    e.realNs = kT0 + atMs * kMs;
    e.byte = byte;
    e.status = status;
    return e;
}

void AddText(TraceFormatter& f, Kind kind, uint64_t atMs, const std::string& text, uint64_t stepMs = 1) {
    for (char c : text) {
        f.add(Byte(kind, atMs, uint8_t(c)));
        atMs += stepMs;
    }
}

// Whether text matches pattern, where '9' stands for any digit.
bool Shaped(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    }
    return true;
}

// The text of each line after its time stamp ("HH:MM:SS.mmm ").
std::vector<std::string> Bodies(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    const std::string stamp = "99:99:99.999 ";
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= stamp.size() && Shaped(line.substr(0, stamp.size()), stamp)) {
            out.push_back(line.substr(stamp.size()));
        } else {
            out.push_back("UNSTAMPED " + line);
        }
    }
    return out;
}

TEST(TraceFormatter, NamesControlBytesAndMarksTheRest) {
    struct Case {
        uint8_t byte, status;
        const char* shown;
    };
    const Case cases[] = {{0x02, 0, "<STX>"}, {0x03, 0, "<ETX>"}, {0x04, 0, "<EOT>"}, {0x05, 0, "<ENQ>"},
                          {0x06, 0, "<ACK>"}, {0x15, 0, "<NAK>"}, {0x0D, 0, "<CR>"},  {0x00, 0, "<NUL>"},
                          {0x7F, 0, "<DEL>"}, {'<', 0, "<3C>"},   {0xE9, 0, "<E9>"},  {'A', 0, "A"},
                          {'A', 0x04, "<PE:41>"}, {'A', 0x08, "<FE:41>"}, {0, 0x18, "<BREAK>"}};
    for (const Case& c : cases) EXPECT_EQ(TraceFormatter::ByteName(c.byte, c.status), c.shown) << int(c.byte);
}

TEST(TraceFormatter, BurstsEndAtATurnAGapOrAnotherEvent) {
    TraceFormatter f;
    TraceEvent set;
    set.kind = Kind::Settings;
    set.realNs = kT0;
    set.settings = {9600, 7, platform::Parity::Odd, 1, false};
    f.add(set);
    AddText(f, Kind::Sent, 1, "\x04\x04\x04" "000000\x05");
    AddText(f, Kind::Received, 20, "\x06");                 // the turn of the line
    AddText(f, Kind::Sent, 30, "\x02" "0/50-00/80\r");
    AddText(f, Kind::Sent, 200, "\x04");                    // after a pause
    TraceEvent modem;
    modem.kind = Kind::Modem;
    modem.realNs = kT0 + 201 * kMs;
    modem.modem = {true, false, false, true};
    f.add(modem);
    TraceEvent outputs;
    outputs.kind = Kind::Outputs;
    outputs.realNs = kT0 + 202 * kMs;
    outputs.dtr = false;
    outputs.rts = true;
    f.add(outputs);
    AddText(f, Kind::Received, 203, "\x05");
    f.finish();
    EXPECT_EQ(Bodies(f.take()), (std::vector<std::string>{
                                    "SET   9600 baud 7O1",
                                    "PC    <EOT><EOT><EOT>000000<ENQ>",
                                    "REG   <ACK>",
                                    "PC    <STX>0/50-00/80<CR>",
                                    "PC    <EOT>",
                                    "MODEM CTS on, DSR off, DCD on, RI off",
                                    "SET   DTR off, RTS on",
                                    "REG   <ENQ>",
                                }));
}

// At 300 baud a byte takes 37 ms: the gap that ends a burst grows with it.
TEST(TraceFormatter, SlowLinesKeepTheirBursts) {
    TraceFormatter f;
    TraceEvent set;
    set.kind = Kind::Settings;
    set.realNs = kT0;
    set.settings = {300, 5, platform::Parity::None, 2, true};
    f.add(set);
    AddText(f, Kind::Received, 1, "ABC", 37);
    f.idle(kT0 + 80 * kMs);
    EXPECT_EQ(Bodies(f.take()), (std::vector<std::string>{"SET   300 baud 5N1.5, break on"}))
        << "the burst ended inside it";
    f.idle(kT0 + 500 * kMs);
    EXPECT_EQ(Bodies(f.take()), (std::vector<std::string>{"REG   ABC"}));
}

TEST(TracingLine, WritesWhatPassesThroughToItsFile) {
    char dir[] = "/tmp/tavcom-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace.txt";
    auto memory = std::make_shared<platform::MemoryLine>();
    std::string error;
    auto traced = platform::TracingLine::open(memory, path, "COM1 test", error);
    ASSERT_NE(traced, nullptr) << error;

    traced->configure({9600, 7, platform::Parity::Odd, 1, false});
    traced->setOutputs(true, true);
    traced->inputs();
    traced->inputs();  // unchanged: no second line
    const uint8_t call[] = {0x04, 0x04, 0x04, '0', 0x05};
    traced->write(call);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    memory->peerSend("\x06");
    uint8_t buf[8];
    ASSERT_TRUE(WaitFor([&] { return traced->read(buf) == 1; }));
    memory->setDsr(false);
    traced->inputs();
    traced->restore();

    EXPECT_EQ(memory->sent(), std::vector<uint8_t>(std::begin(call), std::end(call)));
    std::ifstream file(path);
    const std::vector<std::string> lines = Bodies(std::string(std::istreambuf_iterator<char>(file), {}));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(Shaped(lines[0], "9999-99-99 ---- COM1 test")) << lines[0];
    EXPECT_EQ(lines[1], "SET   9600 baud 7O1");
    EXPECT_EQ(lines[2], "SET   DTR on, RTS on");
    EXPECT_EQ(lines[3], "MODEM CTS on, DSR on, DCD on, RI off");
    EXPECT_EQ(lines[4], "PC    <EOT><EOT><EOT>0<ENQ>");
    EXPECT_EQ(lines[5], "REG   <ACK>");
    EXPECT_EQ(lines[6], "MODEM CTS on, DSR off, DCD on, RI off");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// The main line's sleep watches a line's own descriptor, and is told when it
// hangs up; a trace in front of the line must leave both to the line itself.
TEST(TracingLine, HandsTheSleepTheLinesOwnDescriptorAndHangUp) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::string error;
    std::shared_ptr<platform::TtyLine> inner = platform::TtyLine::open(name, false, error);
    ASSERT_NE(inner, nullptr) << error;
    auto traced = platform::TracingLine::recordOnly(inner, std::make_shared<platform::LineRecorder>());
    ASSERT_GE(inner->pollFd(), 0);
    EXPECT_EQ(traced->pollFd(), inner->pollFd());
    EXPECT_EQ(traced->pacesOutput(), inner->pacesOutput());

    close(slave);
    close(master);  // the pty's far side goes: its slave is hung up
    traced->pollHungUp();  // as the sleep does when it sees that
    EXPECT_TRUE(inner->hungUp());
    EXPECT_EQ(traced->pollFd(), -1);
    EXPECT_NE(traced->goneReason(), "");
}

// A run with TAVCOM_TRACE sleeps as one without: on the pty itself, and an
// answer that comes is taken.
class TracedRunSleep : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override {
        PortCloseAll();
        platform::ResetMachine();
        unsetenv("TAVCOM_COM1");
        unsetenv("TAVCOM_TRACE");
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    int master_ = -1, slave_ = -1;
    std::string dir_;
};

TEST_P(TracedRunSleep, WatchesTheLineItselfAndTakesTheAnswer) {
    const bool traced = GetParam();
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
    char dir[] = "/tmp/tavcom-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("TAVCOM_COM1", name, 1);
    if (traced) setenv("TAVCOM_TRACE", (dir_ + "/trace.txt").c_str(), 1);
    PortCloseAll();
    platform::ResetMachine();
    SavedBreakVectors = {};
    platform::UseTerminalKeyboard(false);
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    ASSERT_EQ(PortInstallQueue(1001, 1024, nullptr, port), 0);
    ASSERT_EQ(PortAttachIrq(4, nullptr, port), 0);

    platform::MainWatch watches[2];
    uint64_t deadlineNs = UINT64_MAX;
    const int n = platform::MainLineWatchBegin(watches, 2, deadlineNs);
    platform::MainLineWatchEnd(watches, n);
    ASSERT_EQ(n, 1) << "the sleep does not watch the line";
    EXPECT_GE(watches[0].fd, 0);

    ASSERT_EQ(write(master_, "\x06", 1), 1);
    EXPECT_EQ(PortWaitByte(-1, 3000, port), 0x06);
    if (traced) {
        PortCloseAll();
        platform::ResetMachine();
        std::ifstream file(dir_ + "/trace.txt");
        const std::string text(std::istreambuf_iterator<char>(file), {});
        EXPECT_NE(text.find("REG   <ACK>"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Trace, TracedRunSleep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "On" : "Off");
                         });

TEST(TracingLine, UnwritableFileIsAnError) {
    std::string error;
    EXPECT_EQ(platform::TracingLine::open(std::make_shared<platform::MemoryLine>(), "/nonexistent/dir/t.txt", "x",
                                          error),
              nullptr);
    EXPECT_EQ(error, "/nonexistent/dir/t.txt: No such file or directory");
}

// What the trace may be: a regular file or a terminal. Anything else is
// refused at once, without waiting for a FIFO's reader or feeding a device
// that keeps nothing, and the reason names the file.
TEST(TracingLine, RefusesWhatIsNeitherAFileNorATerminal) {
    char dir[] = "/tmp/tavcom-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);

    struct Case {
        std::string path;
        bool accepted;
        bool withReader;  // a FIFO someone reads
    };
    const Case cases[] = {
        {fifo, false, false},
        {fifo, false, true},
        {"/dev/full", false, false},
        {"/dev/null", false, false},
        {dir, false, false},  // a directory
        {terminal, true, false},
        {std::string(dir) + "/new.txt", true, false},
    };
    for (const Case& c : cases) {
        const int reader = c.withReader ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        auto traced = platform::TracingLine::open(std::make_shared<platform::MemoryLine>(), c.path, "x", error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
        if (c.accepted) {
            EXPECT_NE(traced, nullptr) << c.path << ": " << error;
        } else {
            EXPECT_EQ(traced, nullptr) << c.path;
            EXPECT_EQ(error, c.path + ": not a regular file or a terminal");
        }
        if (reader >= 0) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the refused FIFO got a trace";
            ::close(reader);
        }
    }
    ::close(master);
    std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace tavcom::test
