// Sending bytes with the transmit options.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

class SerialTx : public SerialFixture {
protected:
    void SetUp() override {
        SerialFixture::SetUp();
        port_ = OpenProgramPort();
        ASSERT_NE(port_, nullptr);
    }
    std::string sent() {
        std::vector<uint8_t> bytes = line_->takeSent();
        return std::string(bytes.begin(), bytes.end());
    }
    void send(const std::string& bytes) {
        for (char c : bytes) PortPutByte(int16_t(uint8_t(c)), port_);
    }
    SerialPort* port_ = nullptr;
};

TEST_F(SerialTx, PlainByteGoesOutAloneWithoutTouchingTheKeyboard) {
    platform::InjectKey(0x011B);
    EXPECT_EQ(PortPutByte(0x06, port_), 0);
    EXPECT_EQ(sent(), "\x06");
    EXPECT_EQ(platform::BiosKeyboard(1), 0x011B);
}

struct TranslateCase {
    const char* name;
    int16_t code;
    int32_t value;
    std::string in, out;
};

void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.name; }

class SerialTranslate : public SerialTx, public ::testing::WithParamInterface<TranslateCase> {};

TEST_P(SerialTranslate, BytesOnTheLine) {
    const TranslateCase& c = GetParam();
    PortSetDataBits(8, port_);  // bytes 0x80-0xFF reach the line whole
    ASSERT_EQ(PortSetOption(c.code, c.value, port_), 0);
    send(c.in);
    EXPECT_EQ(sent(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialTranslate,
    ::testing::Values(TranslateCase{"Upper", 83, 21, "abc\xE7Z", "ABC\xE7Z"},
                      TranslateCase{"Lower", 83, 22, "ABCz[", "abcz["},
                      TranslateCase{"Strip", 84, 1, "a\x80\xFFz", "az"},
                      TranslateCase{"Mode1CrThenOther", 82, 1, "A\rB", "A\nB"},
                      TranslateCase{"Mode1CrLf", 82, 1, "A\r\nB", "A\r\nB"},
                      TranslateCase{"Mode1LastCrHeld", 82, 1, "A\r", "A"},
                      TranslateCase{"Mode1CrCr", 82, 1, "\r\rB", "\n\nB"},
                      TranslateCase{"Mode2", 82, 2, "A\rB", "A\r\nB"},
                      TranslateCase{"Mode3Untranslated", 82, 3, "A\rB\r\n", "A\rB\r\n"},
                      TranslateCase{"Mode4", 82, 4, "A\r\nB\n", "A\rB\n"},
                      TranslateCase{"Mode5", 82, 5, "A\nB\r\n", "A\rB\r\n"},
                      TranslateCase{"Mode6", 82, 6, "A\nB\n\n", "A\r\nB\r\n\n"},
                      TranslateCase{"Mode7", 82, 7, "A\r\nB\rC\nD", "A B C D"},
                      TranslateCase{"Mode8", 82, 8, "A\r\nB", "AB"},
                      TranslateCase{"Mode9Nothing", 82, 9, "A\r\nB", "A\r\nB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialTx, PauseCharacterIsNotSentAndDelays) {
    ManualTicks ticks(1000, 1);
    PortSetOption(90, 500, port_);
    PortSetOption(91, '~', port_);
    uint32_t start = MsClock();
    EXPECT_EQ(PortPutByte('~', port_), 0);
    uint32_t took = MsClock() - start;
    EXPECT_GE(took, 500u);
    EXPECT_LT(took, 700u);
    EXPECT_EQ(sent(), "");
    PortPutByte('x', port_);
    EXPECT_EQ(sent(), "x");
}

TEST_F(SerialTx, CharacterAndSpecialDelays) {
    ManualTicks ticks(1000, 1);
    PortSetOption(85, 10, port_);
    PortSetOption(86, 200, port_);
    PortSetOption(87, '\r', port_);
    struct Step {
        char byte;
        uint32_t minMs, maxMs;
    };
    // Each clock reading is one tick here, so a wait takes whole ticks.
    for (const Step& s : {Step{'a', 10, 199}, Step{'\r', 200, 400}, Step{'b', 10, 199}}) {
        uint32_t start = MsClock();
        PortPutByte(s.byte, port_);
        uint32_t took = MsClock() - start;
        EXPECT_GE(took, s.minMs) << int(s.byte);
        EXPECT_LE(took, s.maxMs) << int(s.byte);
    }
    EXPECT_EQ(sent(), "a\rb");
}

TEST_F(SerialTx, EchoWaitGivesUpAfterTheAnswerTimeOut) {
    PortSetOption(2, 1, port_);
    {
        ManualTicks ticks(1000, 1);
        uint32_t start = MsClock();
        EXPECT_EQ(PortPutByte('e', port_), 16390);
        EXPECT_GE(MsClock() - start, 55u);
        EXPECT_EQ(sent(), "e");
    }
    line_->onByteSent([this](uint8_t b) { line_->peerSend(std::string(1, char(b))); });
    port_->answerTimeout = 3000;
    EXPECT_EQ(PortPutByte('f', port_), 0);
    line_->onByteSent(nullptr);
    EXPECT_EQ(PortRxReady(port_), 0);  // the echo was taken
}

TEST_F(SerialTx, EchoHooksSeeEachSentByte) {
    static std::vector<int16_t> seenB, seenC;
    seenB.clear();
    seenC.clear();
    EXPECT_EQ(PortSetOption(4, 1234, port_), -1);  // a number is no routine here
    ASSERT_EQ(PortSetEchoHook(4, [](int16_t b) { seenB.push_back(b); }, port_), 0);
    ASSERT_EQ(PortSetEchoHook(8, [](int16_t b) { seenC.push_back(b); }, port_), 0);
    EXPECT_EQ(PortGetOption(4, port_), 0x40);
    PortSetTxFilter([](int16_t b) { return int16_t(b + 1); }, port_);
    send("ab");
    EXPECT_EQ(sent(), "bc");
    EXPECT_EQ(seenB, (std::vector<int16_t>{'b', 'c'}));
    EXPECT_EQ(seenC, seenB);
    EXPECT_EQ(PortSetOption(8, 0, port_), 0);
    EXPECT_EQ(PortGetOption(8, port_), 0);
    EXPECT_EQ(port_->echoHookC, nullptr);
}

TEST_F(SerialTx, OptionsActiveFollowsEveryNonZeroSetAndRecomputesOnZero) {
    EXPECT_EQ(port_->optionsActive, 0);
    EXPECT_EQ(PortSetOption(93, 0x13, port_), 0);  // not a transmit option, still switches it on
    EXPECT_EQ(port_->optionsActive, 1);
    EXPECT_EQ(PortGetOption(81, port_), 0);  // the recomputed value
    EXPECT_EQ(PortSetOption(93, 0, port_), 0);
    EXPECT_EQ(port_->optionsActive, 0);
    EXPECT_EQ(PortSetOption(85, 5, port_), 0);
    EXPECT_EQ(PortSetOption(91, 0, port_), 0);
    EXPECT_EQ(port_->optionsActive, 1);  // the delay is still set
    for (int16_t code : {88, 95, 96, 0, 100}) EXPECT_EQ(PortSetOption(code, 1, port_), -1) << code;
    EXPECT_EQ(PortGetOption(88, port_), -1);
    struct Round {
        int16_t code;
        int32_t value, get;
    };
    for (const Round& r : {Round{82, 4, 4}, Round{83, 21, 21}, Round{84, 1, 1}, Round{86, 7, 7}, Round{87, 13, 13},
                           Round{90, 9, 9}, Round{92, 0, 0}, Round{94, 0x2D00, 0x2D00}, Round{1, 5, 0x10},
                           Round{2, 1, 0x20}, Round{89, 0x30, 0x30}, Round{89, 0x01, 0x30}}) {
        EXPECT_EQ(PortSetOption(r.code, r.value, port_), 0) << r.code;
        EXPECT_EQ(PortGetOption(r.code, port_), r.get) << r.code;
    }
    EXPECT_EQ(port_->flowMode, 0x31);
    EXPECT_EQ(PortSetOption(89, 0, port_), 0);
    EXPECT_EQ(port_->flowMode, 0x01);
}

TEST_F(SerialTx, OutputFlowWaitEndsWithTheAbortKeyAndSendsNothing) {
    ManualTicks ticks(1000, 1);
    PortSetOption(89, 0x01, port_);
    port_->flowState = 0x01;  // an XOFF came in
    platform::InjectKey(0x011B);
    EXPECT_EQ(PortPutByte('x', port_), -105);
    EXPECT_EQ(sent(), "");
    port_->flowState = 0;
    EXPECT_EQ(PortPutByte('y', port_), 0);
    EXPECT_EQ(sent(), "y");

    PortSetOption(89, 0x02, port_);
    line_->setCts(false);
    platform::InjectKey(0x011B);
    EXPECT_EQ(PortPutByte('z', port_), -105);
    line_->setCts(true);
    EXPECT_EQ(PortPutByte('z', port_), 0);
    EXPECT_EQ(sent(), "z");
}

TEST_F(SerialTx, PutStringStopsAtTheFirstFailureAndWidensHighBytes) {
    static std::vector<int16_t> seen;
    seen.clear();
    PortSetEchoHook(4, [](int16_t b) { seen.push_back(b); }, port_);
    EXPECT_EQ(PortPutString("a\xE7", port_), 0);
    EXPECT_EQ(seen, (std::vector<int16_t>{'a', int16_t(0xFFE7)}));
    EXPECT_EQ(sent(), "ag");  // 7 data bits on the line

    ManualTicks ticks(1000, 1);
    PortSetOption(2, 1, port_);
    EXPECT_EQ(PortPutString("xyz", port_), 16390);
    EXPECT_EQ(sent(), "x");
}

TEST_F(SerialTx, PacedLineTakesACharacterTimePerByte) {
    line_->setPacing(true);
    PortSetBaud(19200, port_);
    const std::string frame(40, 'p');
    auto start = std::chrono::steady_clock::now();
    for (char c : frame) PortPutByte(c, port_);
    (void)MsClock();  // the THRE waits may run ahead, but not past a look at the clock
    auto took = std::chrono::steady_clock::now() - start;
    // 40 characters of 10 bits at 19200 baud: the first goes straight into the
    // shift register, the second into THR, each later one waits for THRE, so
    // 38 character times at least. Two are left as slack: the virtual PC's
    // clock and the test's are different host clocks (under Wine they have
    // been seen half a millisecond apart), and a line sent unpaced would take
    // next to nothing anyway.
    EXPECT_GE(took, std::chrono::microseconds(36 * 520));
    // By then every byte but the one still in THR is on the line.
    EXPECT_GE(line_->sent().size(), frame.size() - 1);
    EXPECT_TRUE(WaitFor([&] { return line_->sent().size() == frame.size(); }));  // the last leaves on its own
    EXPECT_EQ(sent(), frame);
}

// Output flow control acts between two bytes, so a frame sent under it goes a
// byte at a time on the host's clock: CTS dropped in the middle of a frame
// stops it within the bytes already in the UART, and raising it again lets the
// rest follow, in order.
TEST_F(SerialTx, CtsDroppedInTheMiddleOfAFrameStopsTheNextByte) {
    line_->setPacing(true);
    PortSetBaud(9600, port_);
    ASSERT_EQ(PortSetOption(89, kFlowOutCts, port_), 0);
    const std::string frame(60, 'f');
    std::atomic<size_t> seen{0};
    line_->onByteSent([&](uint8_t) {
        if (++seen == 10) line_->setCts(false);
    });
    std::atomic<size_t> sentWhileStopped{0};
    std::thread peer([&] {
        WaitFor([&] { return seen.load() >= 10; });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // about 57 character times
        sentWhileStopped = line_->sent().size();
        line_->setCts(true);
    });
    for (char c : frame) ASSERT_EQ(PortPutByte(c, port_), 0);
    peer.join();
    // The byte that dropped it, the one in the shift register and the one in THR.
    EXPECT_LE(sentWhileStopped.load(), 12u);
    EXPECT_TRUE(WaitFor([&] { return line_->sent().size() == frame.size(); }));
    EXPECT_EQ(sent(), frame);
}

}  // namespace
}  // namespace tavcom::test
