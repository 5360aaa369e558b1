// Port objects: opening, the port table, parameter codes, the divisor latch,
// saving and restoring the UART, break keys.
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "host/posix/serial_ports.h"
#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

using platform::InPort;
using platform::OutPort;

constexpr uint16_t kLcr = 0x3FB;
constexpr uint16_t kMcr = 0x3FC;

using SerialOpen = SerialFixture;

TEST_F(SerialOpen, OpenedPortIsRegisteredWithTheLineSetAndDtrRtsOn) {
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 2400);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->registered, 1);
    EXPECT_EQ(PortTable[port->tableIndex], port);
    EXPECT_EQ(PortCount, 1);
    EXPECT_EQ(InPort(kLcr), 0x0A);                  // 7 data bits, odd parity, 1 stop bit
    EXPECT_EQ(InPort(kMcr), 0x03);                  // DTR, RTS; OUT2 and loopback off
    EXPECT_EQ(InPort(0x3F9), 0x00);                 // no interrupt source
    EXPECT_EQ(PortGetParam(101, port), 1);
    EXPECT_EQ(PortGetParam(100, port), 7);
    EXPECT_EQ(PortGetParam(103, port), 1);
    EXPECT_EQ(PortGetBaud(port), 2400);
    EXPECT_EQ(port->abortKey, 0x011B);
    EXPECT_EQ(port->xonChar, 17);
    EXPECT_EQ(port->xoffChar, 19);
    platform::LineSettings s = line_->settings();
    EXPECT_EQ(s.baud, 2400);
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.parity, platform::Parity::Odd);
    EXPECT_TRUE(line_->dtr());
}

TEST_F(SerialOpen, ThirtyThirdPortFailsAndLeavesTheOthers) {
    std::array<SerialPort*, 32> ports{};
    for (auto& p : ports) {
        p = PortOpen(0x3F8, 8, 0, 1, 9600);
        ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(PortCount, 32);
    EXPECT_EQ(PortOpen(0x3F8, 8, 0, 1, 9600), nullptr);
    EXPECT_EQ(PortCount, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(PortTable[i], ports[i]);
    EXPECT_EQ(PortRegister(ports[3]), -104);
    EXPECT_EQ(PortClose(ports[3]), 0);
    EXPECT_EQ(PortTable[3], nullptr);
    SerialPort* again = PortOpen(0x3F8, 8, 0, 1, 9600);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->tableIndex, 3);  // the lowest free entry
}

struct ParamCase {
    const char* name;
    int16_t code, value;
    int16_t result;
    uint8_t lcr, mcr;  // after the set, starting from 7O1 with DTR and RTS
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class SerialSetParam : public SerialFixture, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(SerialSetParam, FieldIsReadModifyWrittenOrRefused) {
    const ParamCase& c = GetParam();
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(PortSetParam(c.code, c.value, port), c.result);
    EXPECT_EQ(InPort(kLcr), c.lcr);
    EXPECT_EQ(InPort(kMcr), c.mcr);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialSetParam,
                         ::testing::Values(ParamCase{"DataBits8", 100, 8, 0, 0x0B, 0x03},
                                           ParamCase{"DataBits5", 100, 5, 0, 0x08, 0x03},
                                           ParamCase{"DataBits9Refused", 100, 9, -1, 0x0A, 0x03},
                                           ParamCase{"DataBits4Refused", 100, 4, -1, 0x0A, 0x03},
                                           ParamCase{"ParityNone", 101, 0, 0, 0x02, 0x03},
                                           ParamCase{"ParityEven", 101, 3, 0, 0x1A, 0x03},
                                           ParamCase{"ParityMark", 101, 5, 0, 0x2A, 0x03},
                                           ParamCase{"ParitySpace", 101, 7, 0, 0x3A, 0x03},
                                           ParamCase{"Parity2Refused", 101, 2, -1, 0x0A, 0x03},
                                           ParamCase{"Code102", 102, 1, -1, 0x0A, 0x03},
                                           ParamCase{"StopBits2", 103, 2, 0, 0x0E, 0x03},
                                           ParamCase{"StopBits15", 103, 15, 0, 0x0E, 0x03},
                                           ParamCase{"StopBits3Refused", 103, 3, -1, 0x0A, 0x03},
                                           ParamCase{"DtrOff", 105, 0, 0, 0x0A, 0x02},
                                           ParamCase{"RtsOff", 106, 0, 0, 0x0A, 0x01},
                                           ParamCase{"Out1On", 107, 1, 0, 0x0A, 0x07},
                                           ParamCase{"Out2On", 108, 1, 0, 0x0A, 0x0B},
                                           ParamCase{"LoopOn", 113, 1, 0, 0x0A, 0x13},
                                           ParamCase{"DtrValue2Refused", 105, 2, -1, 0x0A, 0x03},
                                           ParamCase{"CtsIsReadOnly", 109, 1, -1, 0x0A, 0x03},
                                           ParamCase{"Unknown", 114, 1, -1, 0x0A, 0x03},
                                           ParamCase{"RegisterLcr", 3, 0x103, 0, 0x03, 0x03},
                                           ParamCase{"RegisterMcr", 4, 0x01, 0, 0x0A, 0x01}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialOpen, GettersReportZeroOrOneAndTheSameCodes) {
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(PortGetDsr(port), 1);
    EXPECT_EQ(PortGetCts(port), 1);
    EXPECT_EQ(PortGetDcd(port), 1);
    EXPECT_EQ(PortGetRi(port), 0);
    EXPECT_EQ(PortGetDtr(port), 1);
    EXPECT_EQ(PortGetRts(port), 1);
    line_->setDsr(false);
    line_->setCts(false);
    EXPECT_EQ(PortGetDsr(port), 0);
    EXPECT_EQ(PortGetCts(port), 0);
    EXPECT_EQ(PortGetLoop(port), 0);
    PortSetLoop(1, port);
    EXPECT_EQ(PortGetLoop(port), 1);
    EXPECT_EQ(PortGetDsr(port), 1);  // DTR looped back
    EXPECT_EQ(PortGetParam(104, port), -1);
    EXPECT_EQ(PortGetParam(3, port), 0x0A);
}

TEST_F(SerialOpen, SettersStoreTheirValueWhateverTheUartSays) {
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(PortSetParity(2, port), 0);  // refused by the slot, still 0
    EXPECT_EQ(port->parity, 2);
    EXPECT_EQ(InPort(kLcr), 0x0A);
    EXPECT_EQ(PortSetStopBits(15, port), 0);
    EXPECT_EQ(PortGetStopBits(port), 2);
    EXPECT_EQ(PortSetDataBits(9, port), -1);
    EXPECT_EQ(port->dataBits, 9);
    EXPECT_EQ(PortSetDtr(0, port), 0);
    EXPECT_EQ(port->dtr, 0);
    EXPECT_FALSE(line_->dtr());
}

struct RateCase {
    int32_t rate;
    uint16_t divisor;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " baud, divisor " << c.divisor; }

class SerialBaud : public SerialFixture, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SerialBaud, DivisorLatchRoundTrip) {
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    OutPort(0x3F9, 0x01);  // an interrupt source the latch access must put back
    EXPECT_EQ(PortSetBaud(GetParam().rate, port), 0);
    EXPECT_EQ(InPort(0x3F9), 0x01);
    EXPECT_EQ(InPort(kLcr), 0x0A);  // DLAB clear again
    OutPort(kLcr, 0x8A);
    uint16_t divisor = uint16_t(InPort(0x3F9) << 8 | InPort(0x3F8));
    OutPort(kLcr, 0x0A);
    EXPECT_EQ(divisor, GetParam().divisor);
    EXPECT_EQ(PortGetBaud(port), GetParam().rate);
    EXPECT_EQ(line_->settings().baud, GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialBaud,
                         ::testing::Values(RateCase{300, 384}, RateCase{1200, 96}, RateCase{2400, 48},
                                           RateCase{4800, 24}, RateCase{9600, 12}, RateCase{19200, 6}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return "Baud" + std::to_string(info.param.rate);
                         });

TEST_F(SerialOpen, BreakHoldsTheLineForThreeHundredMilliseconds) {
    ManualTicks ticks(1000, 1);
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    bool sawBreak = false;
    uint32_t start = MsClock();
    PortSendBreak(0, port);
    sawBreak = !line_->settings().breakOn;  // back off afterwards
    EXPECT_TRUE(sawBreak);
    EXPECT_GE(MsClock() - start, 300u);
    EXPECT_EQ(InPort(kLcr), 0x0A);
}

TEST_F(SerialOpen, ReleasePutsTheUartBackAsFoundIncludingDtr) {
    // What the UART looked like before the run: 8N1 at 1200, DTR only.
    OutPort(kLcr, 0x83);
    OutPort(0x3F8, 96);
    OutPort(0x3F9, 0);
    OutPort(kLcr, 0x03);
    OutPort(kMcr, 0x01);
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->savedBaud, 1200);
    PortSetDtr(0, port);
    PortCloseAll();
    EXPECT_EQ(PortCount, 0);
    EXPECT_EQ(InPort(kLcr), 0x03);
    EXPECT_EQ(InPort(kMcr), 0x01);
    EXPECT_TRUE(line_->dtr());
    EXPECT_FALSE(line_->rts());
    EXPECT_EQ(InPort(0x3F9), 0x00);
    EXPECT_EQ(line_->settings().baud, 1200);
    EXPECT_EQ(InPort(0x21) & 0x10, 0x10);  // IRQ 4 masked again
}

TEST_F(SerialOpen, UnprogrammedDivisorIsSavedAsMinusOneAndNotWrittenBack) {
    // Power-on: the latch reads 0.
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 4800);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->savedBaud, -1);
    PortCloseAll();
    EXPECT_EQ(line_->settings().dataBits, 5);  // LCR back to its power-on 0
    OutPort(kLcr, 0x80);
    EXPECT_EQ(InPort(0x3F8), 24);  // the rate of the run is kept, not a bogus divisor
    OutPort(kLcr, 0x00);
}

TEST_F(SerialOpen, BreakKeysHookedOnceAndPutBack) {
    platform::InterruptRoutine breakBefore = platform::GetVector(0x1B);
    platform::InterruptRoutine ctrlCBefore = platform::GetVector(0x23);
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(platform::GetVector(0x1B), breakBefore);
    EXPECT_NE(platform::GetVector(0x23), ctrlCBefore);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);  // Ctrl-C swallowed while a port is open
    raise(SIGINT);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    SerialPort* second = PortOpen(0x3F8, 7, 1, 1, 9600);
    PortClose(second);  // not the last port: still hooked
    EXPECT_NE(platform::GetVector(0x23), ctrlCBefore);
    PortCloseAll();
    EXPECT_EQ(platform::GetVector(0x1B), breakBefore);
    EXPECT_EQ(platform::GetVector(0x23), ctrlCBefore);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);

    // The saved copies stay set: a port opened later does not hook again.
    port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(platform::GetVector(0x23), ctrlCBefore);
}

TEST_F(SerialOpen, MissingDeviceGivesNoPortAndNamesTheDevice) {
    platform::InstallLine(1, nullptr);
    setenv("TAVCOM_COM1", "/nonexistent/ttyQ9", 1);
    platform::ResetMachine();
    EXPECT_EQ(PortOpen(0x3F8, 7, 1, 1, 9600), nullptr);
    // The reason, then on a line of its own which devices there are instead
    // (serial_ports_test.cpp has what that line says).
    EXPECT_EQ(platform::LastLineError(),
              "/nonexistent/ttyQ9: No such file or directory\n" +
                  platform::OpenFailureAdvice("/nonexistent/ttyQ9", ENOENT, platform::SystemRoots{}));
    EXPECT_EQ(PortCount, 0);
    for (uint16_t a = 0x3F8; a < 0x400; ++a) EXPECT_EQ(InPort(a), 0xFF);  // an empty slot
    unsetenv("TAVCOM_COM1");
}

TEST_F(SerialOpen, NothingAtAnAddressWithoutAUart) {
    EXPECT_EQ(PortOpen(0x3E8, 7, 1, 1, 9600), nullptr);  // COM3: no UART on this machine
    EXPECT_EQ(PortCount, 0);
}

}  // namespace
}  // namespace tavcom::test
