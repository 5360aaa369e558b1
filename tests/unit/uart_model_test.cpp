// The 8250 model's register semantics, driven directly at the register level.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/memory_line.h"
#include "machine/uart8250.h"

namespace tavcom::platform {
namespace {

using namespace reg8250;

// An in-memory line whose next received bytes can carry line-status errors.
class ErrorLine : public MemoryLine {
public:
    void peerSendWithStatus(uint8_t byte, uint8_t status) {
        {
            std::lock_guard lock(statusMutex_);
            statuses_.push_back(status);
        }
        peerSend(std::span<const uint8_t>(&byte, 1));
    }
    size_t readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) override {
        size_t n = read(buffer);
        std::lock_guard lock(statusMutex_);
        for (size_t i = 0; i < n; ++i) {
            status[i] = statuses_.empty() ? 0 : statuses_.front();
            if (!statuses_.empty()) statuses_.pop_front();
        }
        return n;
    }

private:
    std::mutex statusMutex_;
    std::deque<uint8_t> statuses_;
};

class UartModel : public ::testing::Test {
protected:
    void SetUp() override {
        line_ = std::make_shared<ErrorLine>();
        uart_.connect(line_);
        uart_.reset();
    }
    uint8_t rd(uint8_t offset) { return uart_.read(offset, now_); }
    void wr(uint8_t offset, uint8_t value) { uart_.write(offset, value, now_); }
    void receive(uint8_t byte, uint8_t status = 0) {
        line_->peerSendWithStatus(byte, status);
        uart_.poll(now_);
    }
    void setDivisor(uint16_t divisor) {
        uint8_t lcr = rd(kLcr);
        wr(kLcr, lcr | kLcrDlab);
        wr(kRbrThr, uint8_t(divisor));
        wr(kIer, uint8_t(divisor >> 8));
        wr(kLcr, lcr);
    }

    std::shared_ptr<ErrorLine> line_;
    Uart8250 uart_;
    uint64_t now_ = 1'000'000'000;
};

// Which cause IIR reports when several are pending, with every source enabled
// and with only some.
struct PriorityCase {
    const char* name;
    uint8_t ier;
    bool lineError, rxData, thre, modemDelta;
    uint8_t iir;
};

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class UartPriority : public UartModel, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(UartPriority, IirReportsTheHighestEnabledCause) {
    const PriorityCase& c = GetParam();
    wr(kLcr, 0x03);
    // THRE first, while it is the only cause: raised by enabling it with THR
    // empty, and acknowledged by the IIR read that reports it when not wanted.
    wr(kIer, kIerThre);
    if (!c.thre) {
        ASSERT_EQ(rd(kIir), kIirThre);
    }
    wr(kIer, uint8_t(c.ier | kIerThre));
    wr(kIer, c.ier);
    if (c.rxData || c.lineError) receive('x', c.lineError ? kLsrParity : 0);
    if (c.modemDelta) {
        line_->setCts(false);
        uart_.poll(now_);
    }
    EXPECT_EQ(rd(kIir), c.iir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartPriority,
    ::testing::Values(PriorityCase{"NothingEnabled", 0x00, true, true, true, true, kIirNone},
                      PriorityCase{"LineStatusFirst", 0x0F, true, true, true, true, kIirLineStatus},
                      PriorityCase{"RxBeforeThre", 0x0F, false, true, true, true, kIirRxData},
                      PriorityCase{"ThreBeforeModem", 0x0F, false, false, true, true, kIirThre},
                      PriorityCase{"ModemLast", 0x0F, false, false, false, true, kIirModemStatus},
                      PriorityCase{"DisabledErrorSkipped", 0x0B, true, true, true, true, kIirRxData},
                      PriorityCase{"OnlyModemEnabled", 0x08, true, true, true, true, kIirModemStatus},
                      PriorityCase{"NoneOfTheEnabledPending", 0x05, false, false, true, true, kIirNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartModel, ThreCauseClearedByTheIirReadThatReportsItOrByAThrWrite) {
    wr(kLcr, 0x03);
    wr(kIer, kIerThre);  // 0 -> 1 with THR empty raises THRE
    EXPECT_EQ(rd(kIir), kIirThre);
    EXPECT_EQ(rd(kIir), kIirNone);  // reporting it was the acknowledgement

    wr(kIer, kIerThre);  // unchanged bit: nothing raised
    EXPECT_EQ(rd(kIir), kIirNone);
    wr(kIer, 0);
    wr(kIer, kIerThre);  // enabling again while empty raises it again
    EXPECT_EQ(rd(kIir), kIirThre);

    wr(kRbrThr, 'A');  // unpaced: THR empties at once and THRE is pending again
    EXPECT_EQ(line_->takeSent(), std::vector<uint8_t>{'A'});
    EXPECT_EQ(rd(kIir), kIirThre);
}

TEST_F(UartModel, ThreNotReportedWhileAnotherCauseHidesItStaysPending) {
    wr(kLcr, 0x03);
    wr(kIer, kIerThre | kIerRxData);
    receive('r');
    EXPECT_EQ(rd(kIir), kIirRxData);  // not an acknowledgement of THRE
    EXPECT_EQ(rd(kRbrThr), 'r');
    EXPECT_EQ(rd(kIir), kIirThre);
}

TEST_F(UartModel, LsrErrorBitsAreReportedOnceAndDataReadyFollowsTheBuffer) {
    wr(kLcr, 0x03);
    receive('q', kLsrFraming | kLsrParity);
    uint8_t lsr = rd(kLsr);
    EXPECT_EQ(lsr & (kLsrDataReady | kLsrFraming | kLsrParity), kLsrDataReady | kLsrFraming | kLsrParity);
    EXPECT_EQ(lsr & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
    lsr = rd(kLsr);
    EXPECT_EQ(lsr & kLsrErrors, 0);
    EXPECT_EQ(lsr & kLsrDataReady, kLsrDataReady);
    EXPECT_EQ(rd(kRbrThr), 'q');
    EXPECT_EQ(rd(kLsr) & kLsrDataReady, 0);
}

TEST_F(UartModel, ReceivedBytesAreMaskedToTheWordLengthAndComeInOrder) {
    wr(kLcr, 0x02);  // 7 data bits: a pty delivers 8
    line_->peerSend("\xC1\x42\xFF");
    uart_.poll(now_);
    EXPECT_EQ(rd(kRbrThr), 0x41);
    EXPECT_EQ(rd(kRbrThr), 0x42);
    EXPECT_EQ(rd(kRbrThr), 0x7F);
    EXPECT_EQ(rd(kLsr) & kLsrDataReady, 0);
}

struct ModemCase {
    const char* name;
    ModemInputs before, after;
    uint8_t deltas;
};

void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

class UartModemDelta : public UartModel, public ::testing::WithParamInterface<ModemCase> {};

TEST_P(UartModemDelta, DeltaBitsFollowChangesAndClearOnRead) {
    const ModemCase& c = GetParam();
    auto apply = [&](const ModemInputs& in) {
        line_->setCts(in.cts);
        line_->setDsr(in.dsr);
        line_->setRi(in.ri);
        line_->setDcd(in.dcd);
    };
    apply(c.before);
    (void)rd(kMsr);
    (void)rd(kMsr);
    apply(c.after);
    uint8_t msr = rd(kMsr);
    EXPECT_EQ(msr & kMsrDeltas, c.deltas);
    uint8_t state = uint8_t((c.after.cts ? kMsrCts : 0) | (c.after.dsr ? kMsrDsr : 0) | (c.after.ri ? kMsrRi : 0) |
                            (c.after.dcd ? kMsrDcd : 0));
    EXPECT_EQ(msr & 0xF0, state);
    EXPECT_EQ(rd(kMsr) & kMsrDeltas, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartModemDelta,
    ::testing::Values(ModemCase{"CtsOff", {true, true, false, true}, {false, true, false, true}, kMsrDeltaCts},
                      ModemCase{"DsrOn", {true, false, false, true}, {true, true, false, true}, kMsrDeltaDsr},
                      ModemCase{"DcdOff", {true, true, false, true}, {true, true, false, false}, kMsrDeltaDcd},
                      ModemCase{"RiRisingNoDelta", {true, true, false, true}, {true, true, true, true}, 0},
                      ModemCase{"RiTrailingEdge", {true, true, true, true}, {true, true, false, true},
                                kMsrTrailingRi},
                      ModemCase{"AllAtOnce", {false, false, true, false}, {true, true, false, true},
                                kMsrDeltaCts | kMsrDeltaDsr | kMsrTrailingRi | kMsrDeltaDcd},
                      ModemCase{"NoChange", {true, true, false, true}, {true, true, false, true}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoopCase {
    uint8_t mcr;
    uint8_t msrState;
};

void PrintTo(const LoopCase& c, std::ostream* os) {
    *os << "MCR 0x" << std::hex << int(c.mcr) << " -> MSR 0x" << int(c.msrState) << std::dec;
}

class UartLoopback : public UartModel, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(UartLoopback, McrOutputsAppearAsModemInputs) {
    wr(kMcr, uint8_t(kMcrLoop | GetParam().mcr));
    EXPECT_EQ(rd(kMsr) & 0xF0, GetParam().msrState);
}

INSTANTIATE_TEST_SUITE_P(Cases, UartLoopback,
                         ::testing::Values(LoopCase{0, 0}, LoopCase{kMcrDtr, kMsrDsr}, LoopCase{kMcrRts, kMsrCts},
                                           LoopCase{kMcrOut1, kMsrRi}, LoopCase{kMcrOut2, kMsrDcd},
                                           LoopCase{0x0F, 0xF0}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Mcr%02X", info.param.mcr);
                             return std::string(name);
                         });

TEST_F(UartModel, LoopbackReturnsThrInRbrAndNothingReachesTheLine) {
    wr(kLcr, 0x03);
    wr(kMcr, kMcrDtr | kMcrRts);
    EXPECT_TRUE(line_->dtr());
    wr(kMcr, kMcrLoop | kMcrDtr | kMcrRts);
    EXPECT_FALSE(line_->dtr());  // the connector's outputs are cut off
    EXPECT_FALSE(line_->rts());
    line_->peerSend("H");  // host data is not heard in loopback
    uart_.poll(now_);
    wr(kRbrThr, 'L');
    EXPECT_EQ(rd(kLsr) & kLsrDataReady, kLsrDataReady);
    EXPECT_EQ(rd(kRbrThr), 'L');
    EXPECT_TRUE(line_->sent().empty());
    wr(kMcr, kMcrDtr | kMcrRts);
    EXPECT_TRUE(line_->dtr());
    uart_.poll(now_);
    EXPECT_EQ(rd(kRbrThr), 'H');
}

TEST_F(UartModel, DivisorLatchSitsBehindDlab) {
    wr(kLcr, 0x03);
    receive('d');
    wr(kIer, 0x05);
    wr(kLcr, 0x83);
    wr(kRbrThr, 0x0C);
    wr(kIer, 0x00);
    EXPECT_EQ(rd(kRbrThr), 0x0C);  // the latch, not the received byte
    EXPECT_EQ(rd(kIer), 0x00);
    EXPECT_TRUE(line_->sent().empty());
    wr(kLcr, 0x03);
    EXPECT_EQ(rd(kIer), 0x05);
    EXPECT_EQ(rd(kRbrThr), 'd');
    EXPECT_EQ(line_->settings().baud, 9600);
}

TEST_F(UartModel, LcrReachesTheLineAsSettings) {
    setDivisor(48);
    wr(kLcr, 0x0A | kLcrStopBits);  // 7 data bits, odd parity, 2 stop bits
    LineSettings s = line_->settings();
    EXPECT_EQ(s.baud, 2400);
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.parity, Parity::Odd);
    EXPECT_EQ(s.stopBits, 2);
    wr(kLcr, 0x3B | kLcrBreak);  // 8 data bits, stick parity with even: space
    s = line_->settings();
    EXPECT_EQ(s.parity, Parity::Space);
    EXPECT_TRUE(s.breakOn);
    wr(kLcr, 0x2B);
    EXPECT_EQ(line_->settings().parity, Parity::Mark);
}

TEST_F(UartModel, Out2GatesTheInterruptLine) {
    wr(kLcr, 0x03);
    wr(kIer, kIerRxData);
    receive('i');
    EXPECT_EQ(rd(kIir), kIirRxData);
    EXPECT_FALSE(uart_.interruptRequest());
    wr(kMcr, kMcrOut2);
    EXPECT_TRUE(uart_.interruptRequest());
    (void)rd(kRbrThr);
    EXPECT_FALSE(uart_.interruptRequest());
}

TEST_F(UartModel, UnusedOffsetAndAbsentUartReadAllOnes) {
    EXPECT_EQ(rd(7), 0xFF);
    Uart8250 absent;
    absent.reset();
    for (uint8_t offset = 0; offset < 8; ++offset) EXPECT_EQ(absent.read(offset, now_), 0xFF);
}

struct CharTimeCase {
    uint8_t lcr;
    uint16_t divisor;
    uint64_t ns;
};

void PrintTo(const CharTimeCase& c, std::ostream* os) {
    *os << "LCR 0x" << std::hex << int(c.lcr) << std::dec << ", divisor " << c.divisor << ": " << c.ns << " ns";
}

class UartCharacterTime : public UartModel, public ::testing::WithParamInterface<CharTimeCase> {};

TEST_P(UartCharacterTime, StartDataParityAndStopBitsAtTheRate) {
    setDivisor(GetParam().divisor);
    wr(kLcr, GetParam().lcr);
    EXPECT_EQ(uart_.characterTimeNs(), GetParam().ns);
}

INSTANTIATE_TEST_SUITE_P(Cases, UartCharacterTime,
                         ::testing::Values(CharTimeCase{0x0A, 12, 1'041'666},     // 7O1 9600: 10 bits
                                           CharTimeCase{0x0A, 384, 33'333'333},   // 7O1 300
                                           CharTimeCase{0x07, 12, 1'145'833},     // 8N2: 11 bits
                                           CharTimeCase{0x04, 12, 781'250},       // 5N1.5: 7.5 bits
                                           CharTimeCase{0x1B, 1, 95'486}),        // 8E1 115200: 11 bits
                         [](const ::testing::TestParamInfo<CharTimeCase>& info) {
                             char name[32];
                             std::snprintf(name, sizeof name, "Lcr%02XDivisor%u", info.param.lcr,
                                           unsigned{info.param.divisor});
                             return std::string(name);
                         });

TEST_F(UartModel, PacedTransmitterHoldsThreForACharacterTime) {
    line_->setPacing(true);
    setDivisor(12);
    wr(kLcr, 0x0A);
    const uint64_t ct = uart_.characterTimeNs();
    wr(kRbrThr, '1');  // straight into the shift register
    EXPECT_EQ(rd(kLsr) & (kLsrThre | kLsrTemt), kLsrThre);
    wr(kRbrThr, '2');  // waits in THR
    EXPECT_EQ(rd(kLsr) & kLsrThre, 0);
    EXPECT_EQ(line_->sent(), std::vector<uint8_t>{'1'});
    uint64_t until = 0;
    ASSERT_TRUE(uart_.transmitHeld(until));
    EXPECT_EQ(until, now_ + ct);
    now_ += ct - 1;
    EXPECT_EQ(rd(kLsr) & kLsrThre, 0);
    now_ += 1;
    EXPECT_EQ(rd(kLsr) & (kLsrThre | kLsrTemt), kLsrThre);
    EXPECT_EQ(line_->sent(), (std::vector<uint8_t>{'1', '2'}));
    now_ += ct;
    EXPECT_EQ(rd(kLsr) & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
}

// A host line that holds more than any line brings between two looks (a
// flood): a routine that reads RBR while LSR shows data comes to an end after
// one look's worth, the host is left alone for a while after such a look, and
// every byte still arrives, in order.
TEST_F(UartModel, FloodIsTakenALookAtATimeAndInOrder) {
    setDivisor(12);
    wr(kLcr, 0x03);  // 8N1: bytes come as sent
    std::string flood;
    for (int i = 0; i < 10000; ++i) flood += char(i % 251);
    line_->peerSend(flood);
    std::string got;
    auto drain = [&] {
        size_t n = 0;
        while ((rd(kLsr) & kLsrDataReady) && n <= flood.size()) {
            got += char(rd(kRbrThr));
            ++n;
        }
        return n;
    };
    uart_.poll(now_);
    const size_t first = drain();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, flood.size()) << "the routine's loop took the whole flood";
    now_ += 100'000'000;
    uart_.poll(now_);
    EXPECT_EQ(drain(), 0u) << "a flooded host is read again at once";
    for (int i = 0; i < 60 && got.size() < flood.size(); ++i) {
        now_ += 1'000'000'000;
        uart_.poll(now_);
        drain();
    }
    EXPECT_EQ(got, flood);
}

// The modem outputs as the host line sees them: opening a tty has raised DTR
// and RTS already, and the driver's first MCR writes (OUT1, OUT2, loopback
// off, then DTR alone, then RTS) carry the power-on zeros along. Nothing may
// drop an output before the driver raises it; afterwards the outputs follow
// MCR, the drop of DTR at the end included.
class OutputLog : public MemoryLine {
public:
    void setOutputs(bool dtr, bool rts) override {
        log.emplace_back(dtr, rts);
        MemoryLine::setOutputs(dtr, rts);
    }
    std::vector<std::pair<bool, bool>> log;
};

struct OutputCase {
    const char* name;
    std::vector<uint8_t> mcrWrites;
    std::vector<std::pair<bool, bool>> outputs;  // (DTR, RTS) as pushed to the line
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class UartOutputs : public ::testing::TestWithParam<OutputCase> {};

TEST_P(UartOutputs, NoOutputDropsBeforeTheDriverRaisesIt) {
    auto line = std::make_shared<OutputLog>();
    Uart8250 uart;
    uart.connect(line);
    uart.reset();
    for (uint8_t mcr : GetParam().mcrWrites) uart.write(kMcr, mcr, 0);
    EXPECT_EQ(line->log, GetParam().outputs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartOutputs,
    ::testing::Values(
        // The program's run: open, then DTR dropped and MCR put back at the end.
        OutputCase{"ProgramRun",
                   {0x00, 0x00, 0x00, kMcrDtr, kMcrDtr | kMcrRts, kMcrDtr | kMcrRts | kMcrOut2, kMcrRts, 0x00},
                   {{true, true}, {false, true}, {false, false}}},
        OutputCase{"NothingRaisedNothingDriven", {0x00, kMcrOut1, kMcrOut2, 0x00}, {}},
        // An output the driver has not raised stays as the opening left it.
        OutputCase{"RtsOnly", {kMcrRts, 0x00}, {{true, true}, {true, false}}},
        // Loopback cuts both off the connector, raised or not.
        OutputCase{"LoopbackFirst", {kMcrLoop, 0x00, kMcrDtr}, {{false, false}, {true, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavcom::platform
