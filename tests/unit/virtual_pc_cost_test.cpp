// What the virtual PC asks of the host per byte: the interrupt thread wakes for
// every byte received and the main line for every byte sent at line rate, so a
// needless call to the host on each of them costs processor time for the whole
// run. And the savings must not hold a byte back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_line.h"
#include "machine/uart8250.h"
#include "tests/unit/serial_fixture.h"

namespace tavcom::platform {
namespace {

using namespace reg8250;

// Counts the UART's reads of the host and its looks at the modem lines.
class CountingLine : public MemoryLine {
public:
    size_t read(std::span<uint8_t> buffer) override {
        ++reads;
        return MemoryLine::read(buffer);
    }
    ModemInputs inputs() override {
        ++looks;
        return MemoryLine::inputs();
    }
    std::atomic<int> reads{0};
    std::atomic<int> looks{0};
};

class UartHostCalls : public ::testing::Test {
protected:
    void SetUp() override {
        line_ = std::make_shared<CountingLine>();
        uart_.connect(line_);
        uart_.reset();
        wr(kLcr, 0x03);  // 8 data bits: the bytes come back as sent
    }
    uint8_t rd(uint8_t offset) { return uart_.read(offset, now_); }
    void wr(uint8_t offset, uint8_t value) { uart_.write(offset, value, now_); }

    std::shared_ptr<CountingLine> line_;
    Uart8250 uart_;
    uint64_t now_ = 1'000'000'000;
};

TEST_F(UartHostCalls, RegisterReadsLeaveAnEmptyHostAloneAndThePollTakesWhatCameSince) {
    line_->peerSend("AB");
    uart_.poll(now_);
    const int afterPoll = line_->reads.load();
    // What an interrupt routine does for each byte: RBR, then LSR for more.
    EXPECT_EQ(rd(kRbrThr), 'A');
    EXPECT_NE(rd(kLsr) & kLsrDataReady, 0);
    EXPECT_EQ(rd(kRbrThr), 'B');
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rd(kLsr) & kLsrDataReady, 0);
    EXPECT_LE(line_->reads.load() - afterPoll, 1) << "each register read asked the empty host again";

    line_->peerSend("C");
    uart_.poll(now_);  // the interrupt thread's wake when the host has input
    EXPECT_NE(rd(kLsr) & kLsrDataReady, 0);
    EXPECT_EQ(rd(kRbrThr), 'C');
}

TEST_F(UartHostCalls, PollsSampleTheModemLinesAtThePollPaceUnlessTheirInterruptIsOn) {
    const int before = line_->looks.load();
    for (int i = 0; i < 50; ++i) uart_.poll(now_ + uint64_t(i) * 1000);  // 50 wakes within 50 us
    EXPECT_LE(line_->looks.load() - before, 1);

    // An MSR read still sees a change at once.
    (void)rd(kMsr);
    line_->setDsr(false);
    uart_.poll(now_ + 60'000);
    EXPECT_EQ(rd(kMsr) & (kMsrDsr | kMsrDeltaDsr), kMsrDeltaDsr);

    // With the modem-status interrupt on, every poll looks, so a change raises
    // the interrupt at the next wake.
    wr(kMcr, kMcrOut2);
    wr(kIer, kIerModemStatus);
    line_->setDsr(true);
    uart_.poll(now_ + 70'000);
    EXPECT_TRUE(uart_.interruptRequest());
    EXPECT_EQ(rd(kIir), kIirModemStatus);
}

// A main line that sends a frame by polling LSR moves each held byte on
// itself; the last one must still leave when it stops polling.
class HeldByteHandOver : public test::SerialFixture {
protected:
    void SetUp() override {
        SerialFixture::SetUp();
        line_->setPacing(true);
        port_ = OpenProgramPort(9600);
        ASSERT_NE(port_, nullptr);
    }
    std::string sent() {
        std::vector<uint8_t> bytes = line_->sent();
        return {bytes.begin(), bytes.end()};
    }
    SerialPort* port_ = nullptr;
};

TEST_F(HeldByteHandOver, MainLineGoingIdleInTheClockSendsTheLastByte) {
    const std::string frame = "\x02" "0/50-00/80\r";
    for (char c : frame) PortPutByte(c, port_);
    // The answer wait: the clock's idle sleep hands the byte in THR over. The
    // interrupt thread's own idle wait is 200 ms; two ticks are well short.
    PortDelay(110);
    EXPECT_EQ(sent(), frame);
}

TEST_F(HeldByteHandOver, MainLineBusyElsewhereStillGetsTheLastByteOut) {
    const std::string frame = "ABCDEF";
    for (char c : frame) PortPutByte(c, port_);
    // Neither polling LSR nor reading the clock.
    EXPECT_TRUE(test::WaitFor([&] { return line_->sent().size() == frame.size(); }, std::chrono::milliseconds(150)));
    EXPECT_EQ(sent(), frame);
}

}  // namespace
}  // namespace tavcom::platform
