// Network lines: the raw TCP stream and Telnet with the COM-PORT-OPTION, each
// against a server the test plays on the other end of a socket pair or on a
// 127.0.0.1 listener; and the driver's port over such a line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/net_line.h"
#include "host/rfc2217_line.h"
#include "machine/machine_internal.h"
#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

using namespace std::chrono_literals;

using platform::LineSettings;
using platform::ModemInputs;
using platform::NetLine;
using platform::Parity;
using platform::Rfc2217Line;
using platform::UniqueFd;
namespace cp = platform::comport;
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

using Bytes = std::string;

Bytes B(std::initializer_list<int> bytes) {
    Bytes s;
    for (int b : bytes) s += char(uint8_t(b));
    return s;
}
Bytes Command(uint8_t command, Bytes value) {
    std::vector<uint8_t> v(value.begin(), value.end());
    auto out = platform::ComPortCommand(command, v);
    return Bytes(out.begin(), out.end());
}
std::span<const uint8_t> Span(const Bytes& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The server's end of the connection.
class Peer {
public:
    explicit Peer(UniqueFd fd) : fd_(std::move(fd)) {}
    void send(const Bytes& bytes) { ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything that arrives until the line is quiet for quietMs.
    Bytes receive(int quietMs = 100) {
        Bytes out;
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return out;
            char buf[512];
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

std::pair<UniqueFd, UniqueFd> SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// What the line delivers until it has been quiet for 100 ms.
Bytes ReadUntilQuiet(platform::HostLine& line) {
    Bytes out;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(100)) {
        uint8_t buf[256];
        size_t n = line.read(buf);
        if (n > 0) {
            out.append(reinterpret_cast<char*>(buf), n);
            quietSince = std::chrono::steady_clock::now();
        } else {
            line.waitEvent(10'000);
        }
    }
    return out;
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// A 127.0.0.1 listener on a free port.
class Listener {
public:
    Listener() {
        fd_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_.get(), 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
    // A connection is waiting to be accepted.
    bool pending() const {
        pollfd p{fd_.get(), POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    int port_ = 0;
};

// A far side that sends `pattern` as fast as the socket takes it, for up to
// `limit`, reading and dropping whatever comes from our side.
class Flooder {
public:
    Flooder(UniqueFd fd, Bytes pattern, std::chrono::milliseconds limit) : fd_(std::move(fd)) {
        thread_ = std::thread([this, pattern = std::move(pattern), limit] {
            Bytes chunk;
            while (chunk.size() < 16384) chunk += pattern;
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                pollfd p{fd_.get(), POLLIN | POLLOUT, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                if (p.revents & POLLIN) {
                    char sink[4096];
                    if (::read(fd_.get(), sink, sizeof sink) <= 0) break;
                }
                if ((p.revents & POLLOUT) && ::send(fd_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN)
                    break;
            }
        });
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
    }

private:
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double SecondsOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const Bytes kOpening = B({IAC, WILL, 44, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3});
const Bytes kPreamble = Command(cp::kPurgeData, B({1})) + Command(cp::kSetControl, B({1})) +
                        Command(cp::kSetLineStateMask, B({0})) + Command(cp::kSetModemStateMask, B({0xFF}));
const Bytes kServerAgrees = B({IAC, DO, 44, IAC, DO, 0, IAC, DO, 3, IAC, WILL, 0, IAC, WILL, 3});

// ------------------------------------------------------------ raw TCP

TEST(TcpLine, BytesBothWaysUnchangedAndLinesOnWhileConnected) {
    auto [ours, theirs] = SocketPair();
    auto line = NetLine::adopt(std::move(ours), false);
    Peer peer(std::move(theirs));
    const Bytes out = B({0x02, 0xFF, 0x0D, 0x00});
    line->write(Span(out));
    EXPECT_EQ(peer.receive(), out);
    peer.send(B({0xFF, 0x06, 0x15}));
    EXPECT_EQ(ReadUntilQuiet(*line), B({0xFF, 0x06, 0x15}));
    ModemInputs in = line->inputs();
    EXPECT_TRUE(in.cts && in.dsr && in.dcd);
    EXPECT_FALSE(in.ri);
}

// The far side closing: what came before it is still read, then the lines
// drop, nothing more comes, and waiting does not return at once for ever.
TEST(TcpLine, DropTurnsTheLinesOffWithoutSpinning) {
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "not local");
        auto [ours, theirs] = SocketPair();
        auto line = NetLine::adopt(std::move(ours), local);
        Peer peer(std::move(theirs));
        peer.send("last");
        peer.close();
        EXPECT_EQ(ReadUntilQuiet(*line), "last");
        ModemInputs in = line->inputs();
        EXPECT_FALSE(in.cts || in.dsr || in.dcd || in.ri);
        EXPECT_TRUE(line->down());
        uint8_t buf[8];
        EXPECT_EQ(line->read(buf), 0u);
        line->waitEvent(1000);  // may report the drop once
        EXPECT_FALSE(line->waitEvent(50'000)) << "a dead socket is still being polled";
        line->write(Span("x"));  // no crash, no SIGPIPE
    }
}

// The far side sends its last answer and closes while the PC still sends:
// the PC's bytes meet the closed end, the connection is reset and the sends
// fail. What came before the end is still read whole, and only then has the
// line gone.
struct LastBytesCase {
    const char* name;
    Bytes bytes;
};

void PrintTo(const LastBytesCase& c, std::ostream* os) { *os << c.name; }

class TcpLastBytes : public ::testing::TestWithParam<LastBytesCase> {};

TEST_P(TcpLastBytes, AreReadWholeThoughTheSendsFailed) {
    Listener listener;
    std::string error;
    auto line = NetLine::open("tcp:" + listener.address(), listener.address(), false, error);
    ASSERT_NE(line, nullptr) << error;
    Peer peer(listener.accept());
    peer.send(GetParam().bytes);
    peer.close();
    for (int i = 0; i < 3; ++i) {
        line->write(Span("\x04"));  // the first brings the reset back, the next fail
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(line->goneReason(), "") << "gone with its last bytes unread";
    EXPECT_EQ(ReadUntilQuiet(*line), GetParam().bytes);
    EXPECT_TRUE(line->down());
    EXPECT_NE(line->goneReason(), "");
    line->waitEvent(1000);  // may report the end once
    EXPECT_FALSE(line->waitEvent(50'000)) << "a dead socket is still being polled";
}

INSTANTIATE_TEST_SUITE_P(Shapes, TcpLastBytes,
                         ::testing::Values(LastBytesCase{"AckThenClose", "\x06"},
                                           LastBytesCase{"LastRecordAndEotThenClose",
                                                         "\x02" "1(01-0001-ITEM-000123)4F\r\x04"}),
                         [](const ::testing::TestParamInfo<LastBytesCase>& info) { return info.param.name; });

TEST(TcpLine, ConnectionErrorsNameTheLine) {
    Listener gone;
    const std::string address = gone.address();
    gone.close();
    std::string error;
    EXPECT_EQ(NetLine::open("tcp:" + address, address, false, error), nullptr);
    EXPECT_EQ(error, "tcp:" + address + ": Connection refused");
    EXPECT_EQ(Rfc2217Line::open("rfc2217:" + address, address, false, error), nullptr);
    EXPECT_EQ(error, "rfc2217:" + address + ": Connection refused");
    EXPECT_EQ(NetLine::open("tcp:4001", "4001", false, error), nullptr);
    EXPECT_EQ(error, "tcp:4001: not HOST:PORT");
}

// ser2net, for one, accepts and closes at once when its port is taken.
TEST(ComPortOpen, ServerClosingAtOnceIsAnOpenError) {
    Listener listener;
    std::thread server([&] { listener.accept(); });
    std::string error;
    EXPECT_EQ(Rfc2217Line::open("rfc2217:" + listener.address(), listener.address(), false, error), nullptr);
    EXPECT_EQ(error, "rfc2217:" + listener.address() + ": the server closed the connection");
    server.join();
}

TEST(TcpLine, SplitsHostAndPort) {
    std::string host, port;
    EXPECT_TRUE(platform::SplitHostPort("127.0.0.1:4001", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, "4001");
    EXPECT_TRUE(platform::SplitHostPort("[::1]:23", host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "23");
    EXPECT_FALSE(platform::SplitHostPort("host:", host, port));
    EXPECT_FALSE(platform::SplitHostPort(":23", host, port));
    EXPECT_FALSE(platform::SplitHostPort("[::1]23", host, port));
}

// A port that is not 1 to 65535 in plain digits makes a bad device name: the
// driver's open fails with the reason (the program reports code 9), and no
// connection is made, not even to the port a number past 65535 would wrap to.
TEST(NetLineName, PortOutsideOneTo65535IsRefusedBeforeConnecting) {
    Listener listener;
    const std::string wrapsToListener = std::to_string(listener.port() + 65536);
    const std::string notHostPort = ": not HOST:PORT";
    const std::string outOfRange = ": the port must be a number from 1 to 65535";
    const struct {
        std::string port;
        const std::string& reason;
    } cases[] = {
        {"0", outOfRange},      {"65536", outOfRange},  {"99999", outOfRange},
        {wrapsToListener, outOfRange},                  {"4294967297", outOfRange},
        {"telnet", outOfRange}, {"40a1", outOfRange},   {"4001x", outOfRange},
        {"4001 ", outOfRange},  {" 4001", outOfRange},  {"+4001", outOfRange},
        {"-1", outOfRange},     {"0x10", outOfRange},   {"", notHostPort},
    };
    for (const char* kind : {"tcp:", "rfc2217:"}) {
        for (const auto& c : cases) {
            const std::string value = kind + std::string("127.0.0.1:") + c.port;
            setenv("TAVCOM_COM1", (value + ",local").c_str(), 1);
            PortCloseAll();
            platform::ResetMachine();
            EXPECT_EQ(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr) << value;
            EXPECT_EQ(platform::LastLineError(), value + c.reason);
            EXPECT_FALSE(listener.pending()) << value << " connected to port " << listener.port();
        }
    }
    platform::ResetMachine();
    unsetenv("TAVCOM_COM1");
}

TEST(NetLineName, PortNumbers) {
    const struct {
        const char* text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"1", true, 1},       {"23", true, 23},       {"65535", true, 65535},
        {"04001", true, 4001}, {"0000000000000000004001", true, 4001},
        {"0", false, 0},      {"00", false, 0},       {"65536", false, 0},
        {"99999", false, 0},  {"18446744073709551617", false, 0},
        {"", false, 0},       {"telnet", false, 0},   {"4001 ", false, 0},
        {"4001\n", false, 0}, {"\t23", false, 0},     {"+23", false, 0},
        {"-23", false, 0},    {"2 3", false, 0},      {"23,local", false, 0},
    };
    for (const auto& c : cases) {
        uint16_t port = 0;
        EXPECT_EQ(platform::ReadPortNumber(c.text, port), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // Leading zeros still name the listener's port.
    Listener listener;
    std::string error;
    UniqueFd fd = platform::ConnectLine("tcp:x", "127.0.0.1:000" + std::to_string(listener.port()), error);
    EXPECT_TRUE(fd) << error;
    EXPECT_TRUE(listener.pending());
}

// The driver's open turns a refused connection into the line error the
// program reports ("tavcom: <line>: <reason>", code 9).
TEST(TcpLine, RefusedConnectionIsTheOpenError) {
    Listener gone;
    const std::string value = "tcp:" + gone.address();
    gone.close();
    setenv("TAVCOM_COM1", (value + ",local").c_str(), 1);
    PortCloseAll();
    platform::ResetMachine();
    EXPECT_EQ(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr);
    EXPECT_EQ(platform::LastLineError(), value + ": Connection refused");
    platform::ResetMachine();
    unsetenv("TAVCOM_COM1");
}

// ------------------------------------------------------------ RFC 2217

class ComPortLine : public ::testing::Test {
protected:
    void SetUp() override {
        auto [ours, theirs] = SocketPair();
        line_ = Rfc2217Line::adopt(std::move(ours), false);
        peer_ = std::make_unique<Peer>(std::move(theirs));
    }
    // Negotiation done: everything the line sends from here on is the test's.
    void agree() {
        ASSERT_EQ(peer_->receive(), kOpening);
        peer_->send(kServerAgrees);
        ASSERT_TRUE(WaitFor([&] {
            line_->inputs();  // takes in what the socket holds
            return line_->comPortAgreed();
        }));
        ASSERT_EQ(peer_->receive(), kPreamble);
    }
    // The server's side of the pump: inputs() takes what the socket holds.
    void notify(uint8_t msr) { peer_->send(Command(cp::kServerOffset + cp::kNotifyModemState, B({msr}))); }
    ModemInputs settledInputs() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return line_->inputs();
    }

    std::unique_ptr<Rfc2217Line> line_;
    std::unique_ptr<Peer> peer_;
};

TEST_F(ComPortLine, SettingsWaitForTheServersAgreementThenGoOut) {
    line_->configure(LineSettings{9600, 7, Parity::Odd, 1, false});
    line_->setOutputs(true, true);
    ASSERT_EQ(peer_->receive(), kOpening) << "commands went out before the server agreed";
    peer_->send(B({IAC, DO, 44}));
    ASSERT_TRUE(WaitFor([&] {
        line_->inputs();
        return line_->comPortAgreed();
    }));
    EXPECT_EQ(peer_->receive(), kPreamble + Command(cp::kSetBaudRate, B({0, 0, 0x25, 0x80})) +
                                    Command(cp::kSetDataSize, B({7})) + Command(cp::kSetParity, B({2})) +
                                    Command(cp::kSetStopSize, B({1})) + Command(cp::kSetControl, B({8})) +
                                    Command(cp::kSetControl, B({11})));
}

TEST_F(ComPortLine, RefusedOptionSendsNoCommands) {
    ASSERT_EQ(peer_->receive(), kOpening);
    peer_->send(B({IAC, DONT, 44}));
    ASSERT_TRUE(WaitFor([&] {
        line_->inputs();
        return line_->comPortRefused();
    }));
    line_->configure(LineSettings{9600, 7, Parity::Odd, 1, false});
    EXPECT_EQ(peer_->receive(), "");
    // Without reports the lines read as on: the server has none to offer.
    ModemInputs in = line_->inputs();
    EXPECT_TRUE(in.dsr && in.cts);
}

struct SettingCase {
    const char* name;
    LineSettings settings;
    Bytes expected;  // after 9600 7O1 with break off
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class ComPortSetting : public ComPortLine, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(ComPortSetting, ChangeSendsOnlyItsCommand) {
    agree();
    line_->configure(LineSettings{9600, 7, Parity::Odd, 1, false});
    peer_->receive();
    line_->configure(GetParam().settings);
    EXPECT_EQ(peer_->receive(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ComPortSetting,
    ::testing::Values(
        SettingCase{"Baud19200", {19200, 7, Parity::Odd, 1, false}, Command(1, B({0, 0, 0x4B, 0x00}))},
        // 0xFF inside a value is doubled.
        SettingCase{"Baud255", {255, 7, Parity::Odd, 1, false}, B({IAC, SB, 44, 1, 0, 0, 0, 0xFF, 0xFF, IAC, SE})},
        SettingCase{"EightBits", {9600, 8, Parity::Odd, 1, false}, Command(2, B({8}))},
        SettingCase{"ParityNone", {9600, 7, Parity::None, 1, false}, Command(3, B({1}))},
        SettingCase{"ParityEven", {9600, 7, Parity::Even, 1, false}, Command(3, B({3}))},
        SettingCase{"ParityMark", {9600, 7, Parity::Mark, 1, false}, Command(3, B({4}))},
        SettingCase{"ParitySpace", {9600, 7, Parity::Space, 1, false}, Command(3, B({5}))},
        SettingCase{"TwoStopBits", {9600, 7, Parity::Odd, 2, false}, Command(4, B({2}))},
        // Two stop bits with five data bits are one and a half on the 8250.
        SettingCase{"FiveBitsOneAndAHalf", {9600, 5, Parity::Odd, 2, false},
                    Command(2, B({5})) + Command(4, B({3}))},
        SettingCase{"BreakOn", {9600, 7, Parity::Odd, 1, true}, Command(5, B({5}))},
        // A divisor of 0 has no rate to set; nothing else changed.
        SettingCase{"NoRate", {0, 7, Parity::Odd, 1, false}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComPortLine, OutputsAndBreakGoAsSetControl) {
    agree();
    line_->setOutputs(true, false);
    EXPECT_EQ(peer_->receive(), Command(5, B({8})) + Command(5, B({12})));
    line_->setOutputs(false, true);
    EXPECT_EQ(peer_->receive(), Command(5, B({9})) + Command(5, B({11})));
    line_->configure(LineSettings{9600, 7, Parity::Odd, 1, true});
    Bytes first = peer_->receive();
    EXPECT_TRUE(first.ends_with(Command(5, B({5})))) << Hex(first);
    line_->configure(LineSettings{9600, 7, Parity::Odd, 1, false});
    EXPECT_EQ(peer_->receive(), Command(5, B({6})));
}

TEST_F(ComPortLine, IacIsDoubledBothWays) {
    agree();
    line_->write(Span(B({0x41, 0xFF, 0x42})));
    EXPECT_EQ(peer_->receive(), B({0x41, 0xFF, 0xFF, 0x42}));
    peer_->send(B({0x41, 0xFF, 0xFF, 0x42, 0xFF, 0xFF}));
    EXPECT_EQ(ReadUntilQuiet(*line_), B({0x41, 0xFF, 0x42, 0xFF}));
}

TEST_F(ComPortLine, CommandsInsideDataAreTakenOut) {
    agree();
    // A notification and a NOP between data bytes, a subnegotiation split
    // over two reads, and the split falling right after an IAC.
    peer_->send(B({'A', IAC, 241, 'B', IAC, SB, 44, 107}));
    EXPECT_EQ(ReadUntilQuiet(*line_), "AB");
    peer_->send(B({0x30, IAC}));
    EXPECT_EQ(ReadUntilQuiet(*line_).size(), 0u);
    peer_->send(B({SE, 'C'}));
    EXPECT_EQ(ReadUntilQuiet(*line_), "C");
    ModemInputs in = line_->inputs();
    EXPECT_TRUE(in.cts && in.dsr);
    EXPECT_FALSE(in.dcd || in.ri);
}

TEST_F(ComPortLine, UnknownOptionsAreRefusedKnownOnesNotAnsweredTwice) {
    agree();
    peer_->send(B({IAC, DO, 1, IAC, WILL, 1, IAC, WILL, 24, IAC, DO, 44, IAC, WILL, 44}));
    line_->inputs();
    // ECHO and TERMINAL-TYPE refused; DO 44 already in force: no answer;
    // the server's own WILL 44 is taken.
    EXPECT_EQ(peer_->receive(), B({IAC, WONT, 1, IAC, DONT, 1, IAC, DONT, 24, IAC, DO, 44}));
    peer_->send(B({IAC, WONT, 0}));
    line_->inputs();
    EXPECT_EQ(peer_->receive(), B({IAC, DONT, 0}));
}

TEST_F(ComPortLine, ModemNotificationsReachTheInputs) {
    agree();
    struct Case {
        uint8_t msr;
        ModemInputs in;
    };
    const Case cases[] = {
        {0x30, {true, true, false, false}},  // CTS, DSR
        {0xB0 | 0x08, {true, true, false, true}},  // DCD on
        {0x10 | 0x02, {true, false, false, false}},  // DSR off
        {0x40, {false, false, true, false}},  // only RI
        {0x00, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.msr));
        notify(c.msr);
        ModemInputs in = settledInputs();
        EXPECT_EQ(in.cts, c.in.cts);
        EXPECT_EQ(in.dsr, c.in.dsr);
        EXPECT_EQ(in.ri, c.in.ri);
        EXPECT_EQ(in.dcd, c.in.dcd);
    }
}

// A line that went off and on again between two notifications: the delta bit
// says so, and the UART must see both edges (two looks).
TEST_F(ComPortLine, PulseBetweenNotificationsShowsBothEdges) {
    agree();
    notify(0x30);
    EXPECT_TRUE(settledInputs().dsr);
    notify(0x30 | cp::kDeltaDsr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(line_->waitEvent(1000)) << "a second state waits: the UART should look again";
    EXPECT_FALSE(line_->inputs().dsr);
    EXPECT_TRUE(line_->inputs().dsr);
    // RI rang and stopped: the trailing edge shows as RI on, then off.
    notify(0x30 | cp::kTrailingRi);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(line_->inputs().ri);
    EXPECT_FALSE(line_->inputs().ri);
}

// A subnegotiation longer than the line keeps is dropped whole, whether the
// bytes past the limit are plain or doubled 0xFF.
TEST_F(ComPortLine, OverlongSubnegotiationIsDropped) {
    agree();
    notify(0x30);
    ASSERT_TRUE(settledInputs().dsr);
    for (const Bytes& excess : {B({0x01}), B({IAC, IAC}), B({IAC, IAC, IAC, IAC})}) {
        SCOPED_TRACE(Hex(excess));
        // 64 bytes: the option, NOTIFY-MODEMSTATE, "all lines off" and padding.
        peer_->send(B({IAC, SB, 44, 107, 0x00}) + Bytes(61, '\x01') + excess + B({IAC, SE}));
        ModemInputs in = settledInputs();
        EXPECT_TRUE(in.dsr && in.cts) << "the overlong notification was taken";
    }
}

TEST_F(ComPortLine, LocalLinesIgnoreTheReports) {
    auto [ours, theirs] = SocketPair();
    auto line = Rfc2217Line::adopt(std::move(ours), true);
    Peer peer(std::move(theirs));
    peer.send(kServerAgrees + Command(107, B({0x00})));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ModemInputs in = line->inputs();
    EXPECT_TRUE(in.cts && in.dsr && in.dcd);
    peer.close();
    in = line->inputs();
    EXPECT_FALSE(in.cts || in.dsr || in.dcd) << "a dropped connection is off even when local";
}

// The server's direction without BINARY is Telnet's NVT, where a bare CR
// travels as CR NUL: the NUL is padding and never reaches the UART. With
// BINARY agreed every byte is data. The reads may cut anywhere.
struct CrNulCase {
    const char* name;
    bool serverBinary;
    std::vector<Bytes> reads;
    Bytes delivered;
};

void PrintTo(const CrNulCase& c, std::ostream* os) { *os << c.name; }

class ComPortCrNul : public ComPortLine, public ::testing::WithParamInterface<CrNulCase> {};

TEST_P(ComPortCrNul, NulAfterCrIsPaddingOnlyWithoutBinary) {
    const CrNulCase& c = GetParam();
    const uint8_t binary = c.serverBinary ? WILL : WONT;
    line_->feedReceived(Span(B({IAC, DO, 44, IAC, DO, 0, IAC, DO, 3, IAC, binary, 0, IAC, WILL, 3})));
    for (const Bytes& read : c.reads) line_->feedReceived(Span(read));
    EXPECT_EQ(Hex(ReadUntilQuiet(*line_)), Hex(c.delivered));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ComPortCrNul,
    ::testing::Values(
        CrNulCase{"CrNulIsCr", false, {B({0x02, 'A', 0x0D, 0x00, 0x06})}, B({0x02, 'A', 0x0D, 0x06})},
        CrNulCase{"SplitBetweenReads", false, {B({'A', 0x0D}), B({0x00, 'B'})}, B({'A', 0x0D, 'B'})},
        CrNulCase{"CommandBetween", false, {B({0x0D, IAC, 241, 0x00})}, B({0x0D})},
        CrNulCase{"CrLfStays", false, {B({0x0D, 0x0A, 0x0D, 0x0D, 0x00})}, B({0x0D, 0x0A, 0x0D, 0x0D})},
        CrNulCase{"NulElsewhereIsData", false, {B({0x00, 'A', 0x00, 0x0D, 0x00, 0x00})},
                  B({0x00, 'A', 0x00, 0x0D, 0x00})},
        CrNulCase{"EscapedIacEndsTheCr", false, {B({0x0D, IAC, IAC, 0x00})}, B({0x0D, 0xFF, 0x00})},
        CrNulCase{"BinaryKeepsEveryByte", true, {B({'A', 0x0D, 0x00, 'B'})}, B({'A', 0x0D, 0x00, 'B'})}),
    [](const auto& info) { return std::string(info.param.name); });

// Opening waits for the server's answer and first report, so that the
// driver's first look at DSR sees it.
TEST(ComPortOpen, SeesTheFirstReportBeforeReturning) {
    Listener listener;
    std::thread server([&] {
        Peer peer(listener.accept());
        peer.receive(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send(kServerAgrees);
        peer.receive(50);
        peer.send(Command(107, B({0x10})));  // CTS only
        peer.receive(300);
    });
    std::string error;
    auto line = Rfc2217Line::open("rfc2217:" + listener.address(), listener.address(), false, error);
    ASSERT_NE(line, nullptr) << error;
    ModemInputs in = line->inputs();
    EXPECT_TRUE(in.cts);
    EXPECT_FALSE(in.dsr);
    server.join();
}

// A far side that sends nothing but Telnet commands without pause: they carry
// no line data, so no limit on the data held ever ends a read. Opening still
// ends at its own deadline, and reading, the modem lines and the release
// each return while the flood goes on.
TEST(ComPortOpen, CommandFloodHoldsNeitherTheOpenNorTheLine) {
    Listener listener;
    std::unique_ptr<Flooder> flood;
    std::thread server([&] { flood = std::make_unique<Flooder>(listener.accept(), B({IAC, WILL, 1}), 8s); });
    std::string error;
    std::unique_ptr<Rfc2217Line> line;
    const double opening = SecondsOf(
        [&] { line = Rfc2217Line::open("rfc2217:" + listener.address(), listener.address(), false, error); });
    server.join();
    ASSERT_NE(line, nullptr) << error;
    EXPECT_LT(opening, 3.0);
    uint8_t buf[64];
    EXPECT_LT(SecondsOf([&] { EXPECT_EQ(line->read(buf), 0u); }), 1.0);
    EXPECT_LT(SecondsOf([&] { line->inputs(); }), 1.0);
    EXPECT_LT(SecondsOf([&] { line->waitEvent(200'000); }), 1.0);
    EXPECT_LT(SecondsOf([&] { line->restore(); }), 3.0);
}

// ------------------------------------------------------------ through the driver

// The program's port on an rfc2217: line: what PortOpen programs reaches the
// server, and the server's DSR reaches PortGetDsr.
TEST(NetLineDriver, PortSettingsGoOutAndModemStateComesIn) {
    Listener listener;
    Bytes seen;
    std::atomic<bool> dsrOff{false};
    std::thread server([&] {
        Peer peer(listener.accept());
        seen = peer.receive(50);
        peer.send(kServerAgrees);
        seen += peer.receive(50);
        peer.send(Command(107, B({0xB0})));
        seen += peer.receive(300);
        while (!dsrOff.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peer.send(Command(107, B({0x90 | cp::kDeltaDsr})));
        peer.receive(500);
    });
    setenv("TAVCOM_COM1", ("rfc2217:" + listener.address()).c_str(), 1);
    PortCloseAll();
    platform::ResetMachine();
    platform::UseTerminalKeyboard(false);
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 2400);
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    EXPECT_EQ(PortGetDsr(port), 1);
    EXPECT_EQ(PortGetCts(port), 1);
    dsrOff = true;
    EXPECT_TRUE(WaitFor([&] { return PortGetDsr(port) == 0; }));
    EXPECT_EQ(PortGetCts(port), 1);
    server.join();
    EXPECT_NE(seen.find(Command(1, B({0, 0, 0x09, 0x60}))), Bytes::npos) << "no SET-BAUDRATE 2400";
    EXPECT_NE(seen.find(Command(2, B({7}))), Bytes::npos);
    EXPECT_NE(seen.find(Command(3, B({2}))), Bytes::npos);
    EXPECT_NE(seen.find(Command(4, B({1}))), Bytes::npos);
    EXPECT_NE(seen.find(Command(5, B({8}))), Bytes::npos) << "DTR not raised";
    EXPECT_NE(seen.find(Command(5, B({11}))), Bytes::npos) << "RTS not raised";
    PortCloseAll();
    platform::ResetMachine();
    unsetenv("TAVCOM_COM1");
}

}  // namespace
}  // namespace tavcom::test
