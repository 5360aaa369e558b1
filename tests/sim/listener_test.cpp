// The simulator on the network: --listen values, the RFC 2217 server side
// (negotiation, answers, modem state, IAC in data) and the 127.0.0.1
// listener. Whole runs over both kinds of listener are the e2e tests'.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/listener.h"
#include "sim_test_util.h"

using namespace tavcom::sim;

namespace {

using simtest::DO;
using simtest::DONT;
using simtest::IAC;
using simtest::SB;
using simtest::SE;
using simtest::Sb;
using simtest::WILL;
using simtest::WONT;

std::string S(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

TEST(SimListen, Values) {
    ListenAddress where;
    ASSERT_TRUE(ParseListen("tcp:4001", &where));
    EXPECT_FALSE(where.telnet);
    EXPECT_EQ(where.port, 4001);
    ASSERT_TRUE(ParseListen("rfc2217:0", &where));
    EXPECT_TRUE(where.telnet);
    EXPECT_EQ(where.port, 0);
    for (const char* bad : {"tcp:", "udp:4001", "tcp:70000", "tcp:40a1", "rfc2217:-1", "4001"})
        EXPECT_FALSE(ParseListen(bad, &where)) << bad;
}

TEST(SimComPort, GreetsAgreesAndReportsDsrAndCts) {
    ComPortServer server;
    EXPECT_EQ(server.greeting(), std::string({IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
    // The PC's own requests cross ours: nothing is answered twice, and the
    // option in force brings the first modem-state report.
    EXPECT_EQ(server.receive(std::string{IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0}), "");
    EXPECT_EQ(server.takeReplies(), Sb(107, "\x30"));
    // Unknown options are refused.
    server.receive(std::string{IAC, DO, 1, IAC, WILL, 24});
    EXPECT_EQ(server.takeReplies(), std::string({IAC, WONT, 1, IAC, DONT, 24}));
}

TEST(SimComPort, AnswersEachCommandWithWhatWasSet) {
    std::vector<std::string> notes;
    ComPortServer server([&](const std::string& n) { notes.push_back(n); });
    server.greeting();
    struct Case {
        std::string command, answer, note;
    };
    const Case cases[] = {
        {Sb(1, S({0, 0, 0x25, 0x80})), Sb(101, S({0, 0, 0x25, 0x80})), "NET SET-BAUDRATE 9600"},
        // A doubled 0xFF inside the value is one byte, and doubled again in the answer.
        {Sb(1, S({0, 0, 0, 0xFF, 0xFF})), Sb(101, S({0, 0, 0, 0xFF, 0xFF})), "NET SET-BAUDRATE 255"},
        {Sb(2, "\x07"), Sb(102, "\x07"), "NET SET-DATASIZE 7"},
        {Sb(3, "\x02"), Sb(103, "\x02"), "NET SET-PARITY odd"},
        {Sb(3, "\x04"), Sb(103, "\x04"), "NET SET-PARITY mark"},
        {Sb(4, "\x03"), Sb(104, "\x03"), "NET SET-STOPSIZE 1.5"},
        {Sb(5, "\x08"), Sb(105, "\x08"), "NET SET-CONTROL DTR on"},
        {Sb(5, "\x0B"), Sb(105, "\x0B"), "NET SET-CONTROL RTS on"},
        {Sb(12, "\x03"), Sb(112, "\x03"), "NET PURGE-DATA 3"},
        {Sb(11, "\x20"), Sb(111, "\x20") + Sb(107, "\x20"), "NET SET-MODEMSTATE-MASK 20"},
    };
    for (const Case& c : cases) {
        notes.clear();
        EXPECT_EQ(server.receive(c.command), "");
        EXPECT_EQ(server.takeReplies(), c.answer) << c.note;
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
    }
    EXPECT_TRUE(server.dtr());
    EXPECT_TRUE(server.rts());
}

TEST(SimComPort, DataAroundCommandsAndSplitAnywhere) {
    const std::string stream = std::string("\x02") + IAC + IAC + "A" + Sb(2, "\x07") + "B\r";
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ComPortServer s;
        std::string data = s.receive(stream.substr(0, cut));
        data += s.receive(stream.substr(cut));
        EXPECT_EQ(data, std::string("\x02\xFF" "AB\r")) << "cut at " << cut;
    }
    EXPECT_EQ(ComPortServer::escape("a\xFF" "b"), "a\xFF\xFF" "b");
}

// What the PC reads of DSR and CTS for each kind of line, step by step.
struct ModemStep {
    std::string command;  // from the PC
    std::string replies;  // the server's answer and notifications
};
struct ModemCase {
    const char* name;
    ModemLines lines;
    std::vector<ModemStep> steps;
};

void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

class SimComPortModemLines : public ::testing::TestWithParam<ModemCase> {};

TEST_P(SimComPortModemLines, ReportsTheLinesAsTheyAre) {
    ComPortServer server({}, GetParam().lines);
    server.greeting();
    for (const ModemStep& step : GetParam().steps) {
        EXPECT_EQ(server.receive(step.command), "");
        EXPECT_EQ(server.takeReplies(), step.replies) << "after " << ::testing::PrintToString(step.command);
    }
}

const std::string kWillComPort{IAC, WILL, 44};

INSTANTIATE_TEST_SUITE_P(
    Lines, SimComPortModemLines,
    ::testing::Values(
        ModemCase{"RegisterOn", ModemLines::On,
                  {{kWillComPort, Sb(107, "\x30")}, {Sb(5, "\x08"), Sb(105, "\x08")}, {Sb(7, ""), Sb(107, "\x30")}}},
        // ser2net on a pty, or a register switched off: DSR and CTS off, and
        // the PC's DTR and RTS change nothing.
        ModemCase{"Off", ModemLines::Off,
                  {{kWillComPort, Sb(107, std::string(1, '\0'))},
                   {Sb(5, "\x08"), Sb(105, "\x08")},
                   {Sb(5, "\x0B"), Sb(105, "\x0B")},
                   {Sb(7, ""), Sb(107, std::string(1, '\0'))},
                   {Sb(11, "\xFF\xFF"), Sb(111, "\xFF\xFF") + Sb(107, std::string(1, '\0'))}}},
        // A loopback plug: DTR comes back as DSR, RTS as CTS, each change
        // with its delta bit; a setting that changes nothing is not reported.
        ModemCase{"LoopbackPlug", ModemLines::FollowPc,
                  {{kWillComPort, Sb(107, std::string(1, '\0'))},
                   {Sb(5, "\x08"), Sb(105, "\x08") + Sb(107, "\x22")},
                   {Sb(5, "\x0B"), Sb(105, "\x0B") + Sb(107, "\x31")},
                   {Sb(5, "\x08"), Sb(105, "\x08")},
                   {Sb(5, "\x09"), Sb(105, "\x09") + Sb(107, "\x12")},
                   {Sb(11, "\xF0"), Sb(111, "\xF0") + Sb(107, "\x10")},
                   {Sb(5, "\x0C"), Sb(105, "\x0C") + Sb(107, std::string(1, '\0'))}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimComPort, KeepsTheRateThePcAskedFor) {
    ComPortServer server;
    server.greeting();
    EXPECT_EQ(server.baud(), 0u);
    server.receive(Sb(1, S({0, 0, 0x04, 0xB0})));
    EXPECT_EQ(server.baud(), 1200u);
    server.receive(Sb(1, S({0, 0, 0, 0})));  // only asks
    EXPECT_EQ(server.baud(), 1200u);
}

// ------------------------------------------------------------ the listener

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SimListener, BindsLoopbackOnAFreePort) {
    int port = 0;
    int fd = ListenLoopback(0, &port);
    ASSERT_GE(fd, 0);
    EXPECT_GT(port, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    int other = 0;
    EXPECT_LT(ListenLoopback(port, &other), 0) << "a port in use must fail";
    int client = Connect(port);
    EXPECT_GE(client, 0);
    close(client);
    close(fd);
}

}  // namespace
