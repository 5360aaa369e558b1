// Interrupt service: queues, handlers, the IRQ hook-up, flow control.
#include <string>

#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

using platform::InPort;
using platform::OutPort;

using SerialIrq = SerialFixture;

std::string Drain(SerialPort* port) {
    std::string out;
    for (int16_t b; (b = PortGetByte(port)) >= 0;) out += char(b);
    return out;
}

TEST_F(SerialIrq, QueueOfSizeNHoldsNMinusOneAndKeepsTheOldest) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    std::string burst;
    for (int i = 0; i < 1030; ++i) burst += char('A' + i % 26);
    line_->peerSend(burst);
    ASSERT_TRUE(WaitFor([&] { return line_->pendingToPc() == 0 && PortRxReady(port) == 1023; }));
    // The interrupt routine keeps taking bytes; the full queue drops the newest.
    ASSERT_TRUE(WaitFor([&] { return (InPort(0x3FD) & 0x01) == 0; }));
    EXPECT_EQ(PortRxReady(port), 1023);
    EXPECT_EQ(Drain(port), burst.substr(0, 1023));
    line_->peerSend("xyz");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 3; }));
    EXPECT_EQ(Drain(port), "xyz");
}

struct FlowCharCase {
    const char* name;
    uint16_t flowMode;
    std::string sent;
    std::string queued;
    uint16_t flowState;
};

void PrintTo(const FlowCharCase& c, std::ostream* os) { *os << c.name; }

class SerialFlowChars : public SerialFixture, public ::testing::WithParamInterface<FlowCharCase> {};

TEST_P(SerialFlowChars, XonXoffOnlyWithOutputFlowMode) {
    const FlowCharCase& c = GetParam();
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    port->flowMode = c.flowMode;
    line_->peerSend(c.sent + "!");
    ASSERT_TRUE(WaitFor([&] { return line_->pendingToPc() == 0 && PortRxReady(port) == int(c.queued.size()) + 1; }));
    EXPECT_EQ(Drain(port), c.queued + "!");
    EXPECT_EQ(port->flowState & 0x0F, c.flowState);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialFlowChars,
                         ::testing::Values(FlowCharCase{"NoFlowStoresBoth", 0, "a\x13" "b\x11", "a\x13" "b\x11", 0},
                                           FlowCharCase{"XoffStops", 0x01, "a\x13" "b", "ab", 0x01},
                                           FlowCharCase{"XonResumes", 0x01, "\x13" "a\x11" "b", "ab", 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialIrq, XonCharacterZeroMeansAnyByteResumes) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    port->flowMode = 0x01;
    port->xonChar = 0;
    line_->peerSend("\x13");
    ASSERT_TRUE(WaitFor([&] { return port->flowState == 0x01; }));
    line_->peerSend("q!");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 0 && line_->pendingToPc() == 0 && port->flowState == 0; }));
}

struct AttachCase {
    int16_t irq;
    uint8_t vector;
    uint16_t maskPort;
    uint8_t bit;
    uint16_t controller;
};

void PrintTo(const AttachCase& c, std::ostream* os) {
    *os << "IRQ " << c.irq << ": vector 0x" << std::hex << int(c.vector) << ", mask port 0x" << c.maskPort
        << " bit 0x" << int(c.bit) << ", controller 0x" << c.controller << std::dec;
}

class SerialAttach : public SerialFixture, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(SerialAttach, VectorAndMaskArithmetic) {
    const AttachCase& c = GetParam();
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    uint8_t otherMask = InPort(c.maskPort == 0x21 ? 0xA1 : 0x21);
    platform::InterruptRoutine before = platform::GetVector(c.vector);
    ASSERT_EQ(PortAttachIrq(c.irq, nullptr, port), 0);
    EXPECT_EQ(port->vector, c.vector);
    EXPECT_EQ(port->picPort, c.controller);
    EXPECT_EQ(port->savedVector, before);
    EXPECT_EQ(platform::GetVector(c.vector), port->interruptEntry);
    EXPECT_EQ(InPort(c.maskPort), uint8_t(0xFF & ~c.bit));
    EXPECT_EQ(InPort(c.maskPort == 0x21 ? 0xA1 : 0x21), otherMask);  // the cascade input is not touched
    ASSERT_EQ(PortDetachIrq(port), 0);
    EXPECT_EQ(platform::GetVector(c.vector), before);
    EXPECT_EQ(InPort(c.maskPort), 0xFF);
    EXPECT_EQ(PortDetachIrq(port), -1);
}

INSTANTIATE_TEST_SUITE_P(Irqs, SerialAttach,
                         ::testing::Values(AttachCase{4, 0x0C, 0x21, 0x10, 0x20}, AttachCase{3, 0x0B, 0x21, 0x08, 0x20},
                                           AttachCase{10, 0x72, 0xA1, 0x04, 0xA0},
                                           AttachCase{15, 0x77, 0xA1, 0x80, 0xA0}),
                         [](const ::testing::TestParamInfo<AttachCase>& info) {
                             return "Irq" + std::to_string(info.param.irq);
                         });

TEST_F(SerialIrq, AttachRefusesAFifthPortAndAnIrqWithoutAVector) {
    std::array<SerialPort*, 5> ports{};
    for (auto& p : ports) p = PortOpen(0x3F8, 7, 1, 1, 9600);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PortAttachIrq(int16_t(8 + i), nullptr, ports[i]), 0);
    EXPECT_EQ(PortAttachIrq(12, nullptr, ports[4]), -1);
    EXPECT_EQ(ports[4]->vector, 0);
    EXPECT_EQ(PortDetachIrq(ports[1]), 0);
    EXPECT_EQ(PortAttachIrq(16, nullptr, ports[4]), -1);
    EXPECT_EQ(PortAttachIrq(-1, nullptr, ports[4]), -1);
    EXPECT_EQ(PortAttachIrq(12, nullptr, ports[4]), 0);
    EXPECT_EQ(IrqSlots[1].load(), ports[4]);
}

TEST_F(SerialIrq, ClosingAPortAttachedWithoutQueuesDetachesIt) {
    platform::InterruptRoutine before = platform::GetVector(0x0C);
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(PortAttachIrq(4, nullptr, port), 0);
    PortClose(port);
    EXPECT_EQ(IrqSlots[0].load(), nullptr);
    EXPECT_EQ(platform::GetVector(0x0C), before);
    EXPECT_EQ(InPort(0x21) & 0x10, 0x10);
}

TEST_F(SerialIrq, SecondPortOnTheSameIrqChainsToTheFirst) {
    auto com2 = std::make_shared<platform::MemoryLine>();
    platform::InstallLine(2, com2);
    SerialPort* first = OpenProgramPort();
    ASSERT_NE(first, nullptr);
    OutPort(0x21, InPort(0x21) | 0x04);  // a mask bit the second attach must leave alone
    uint8_t mask = InPort(0x21);
    SerialPort* second = PortOpen(0x2F8, 7, 1, 1, 9600);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(PortInstallQueue(1001, 64, nullptr, second), 0);
    ASSERT_EQ(PortAttachIrq(4, nullptr, second), 0);
    EXPECT_EQ(second->irqShared & 1, 1);
    EXPECT_EQ(first->irqShared, 0);
    EXPECT_EQ(second->savedVector, first->interruptEntry);
    EXPECT_EQ(platform::GetVector(0x0C), second->interruptEntry);
    EXPECT_EQ(InPort(0x21), mask);
    // COM1 raises IRQ 4: the second port's routine serves its own UART, then
    // chains to the first port's.
    line_->peerSend("chained");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(first) == 7; }));
    EXPECT_EQ(Drain(first), "chained");
    line_->peerSend("again");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(first) == 5; }));  // the end of interrupt came through
    EXPECT_EQ(PortRxReady(second), 0);
}

TEST_F(SerialIrq, RemovingTheLastQueueSwitchesOut2OffMasksAndRestoresTheVector) {
    platform::InterruptRoutine before = platform::GetVector(0x0C);
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(InPort(0x3F9), 0x01);
    EXPECT_EQ(InPort(0x3FC) & 0x08, 0x08);
    EXPECT_EQ(PortInstallQueue(1004, 0, nullptr, port), 0);
    EXPECT_EQ(PortRemoveQueue(1001, port), 0);
    EXPECT_EQ(InPort(0x3FC) & 0x08, 0x08);  // the line-status handler is still there
    EXPECT_EQ(port->getByte, port->directGetByte);
    EXPECT_EQ(PortRemoveQueue(1001, port), -1);
    EXPECT_EQ(PortRemoveQueue(4, port), 0);
    EXPECT_EQ(InPort(0x3FC) & 0x08, 0x00);
    EXPECT_EQ(InPort(0x3F9), 0x00);
    EXPECT_EQ(InPort(0x21) & 0x10, 0x10);
    EXPECT_EQ(platform::GetVector(0x0C), before);
    EXPECT_EQ(port->vector, 0);
}

TEST_F(SerialIrq, UnsupportedTypesAndSizesChangeNothing) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    uint8_t ier = InPort(0x3F9);
    EXPECT_EQ(PortInstallQueue(3, 64, nullptr, port), -1);
    EXPECT_EQ(PortInstallQueue(1002, 1, nullptr, port), -1);  // a ring needs two bytes
    EXPECT_EQ(PortRemoveQueue(2, port), -1);
    EXPECT_EQ(PortRemoveQueue(7, port), -1);
    EXPECT_EQ(InPort(0x3F9), ier);
    EXPECT_EQ(port->handlers[kTxHandler], nullptr);
}

TEST_F(SerialIrq, WaterMarksFromTheQueueSizeAndControlCodes) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->highWater, 816);
    EXPECT_EQ(port->lowWater, 204);
    struct Step {
        int16_t code;
        int32_t value;
        int16_t result;
        uint16_t high, low;
    };
    for (const Step& s : {Step{97, 50, 0, 500, 204}, Step{98, 60, 0, 500, 204}, Step{98, 40, 0, 500, 400},
                          Step{97, 30, 0, 500, 400}, Step{97, 101, 0, 500, 400}, Step{95, 7, 0, 500, 400},
                          Step{96, 7, -1, 500, 400}}) {
        EXPECT_EQ(PortControl(s.code, s.value, port), s.result) << s.code << " " << s.value;
        EXPECT_EQ(port->highWater, s.high) << s.code << " " << s.value;
        EXPECT_EQ(port->lowWater, s.low) << s.code << " " << s.value;
    }
    EXPECT_EQ(PortControl(89, 0x110, port), 0);  // mode bits carried four places up
    EXPECT_EQ(port->flowMode, 0x11);
    EXPECT_EQ(PortControl(89, 0, port), 0);
    EXPECT_EQ(port->flowMode, 0x10);
}

TEST_F(SerialIrq, InputFlowControlDropsRtsWhenFullAndRaisesItWhenDrained) {
    SerialPort* port = PortOpen(0x3F8, 8, 0, 1, 9600);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(PortInstallQueue(1, 100, nullptr, port), 0);  // high water 80, low water 20
    ASSERT_EQ(PortAttachIrq(4, nullptr, port), 0);
    port->flowMode = 0x20;
    line_->peerSend(std::string(85, 'f'));
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 85; }));
    EXPECT_EQ(port->flowState & 0x20, 0x20);
    EXPECT_FALSE(line_->rts());
    while (PortRxReady(port) > 20) PortGetByte(port);
    EXPECT_FALSE(line_->rts());  // at the mark, not below it
    PortGetByte(port);
    EXPECT_EQ(port->flowState & 0x20, 0);
    EXPECT_TRUE(line_->rts());
}

TEST_F(SerialIrq, InputXoffSentOnceAndXonAfterDraining) {
    SerialPort* port = PortOpen(0x3F8, 8, 0, 1, 9600);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(PortInstallQueue(1, 100, nullptr, port), 0);
    ASSERT_EQ(PortAttachIrq(4, nullptr, port), 0);
    port->flowMode = 0x10 | 0x80;
    line_->peerSend(std::string(90, 'g'));
    ASSERT_TRUE(WaitFor([&] { return line_->pendingToPc() == 0 && (InPort(0x3FD) & 1) == 0; }));
    EXPECT_EQ(line_->takeSent(), std::vector<uint8_t>{0x13});
    EXPECT_EQ(PortRxReady(port), 82);  // 0x80: bytes after the stop are thrown away
    while (PortRxReady(port) > 0) PortGetByte(port);
    EXPECT_EQ(line_->takeSent(), std::vector<uint8_t>{0x11});
}

TEST_F(SerialIrq, TransmitQueueSendsThroughTheInterruptChain) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(PortInstallQueue(1002, 16, nullptr, port), 0);
    std::string text = "a transmit queue of sixteen bytes carries a longer text";
    EXPECT_EQ(PortPutString(text.c_str(), port), 0);
    ASSERT_TRUE(WaitFor([&] { return line_->sent().size() == text.size(); }));
    std::vector<uint8_t> sent = line_->sent();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), text);
    EXPECT_TRUE(WaitFor([&] { return port->txActive == 0; }));
    EXPECT_EQ(PortClearTx(port), 0);
}

TEST_F(SerialIrq, SourceWithoutHandlerIsClearedAndServiceGoesOn) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    PortSetParam(1, 0x09, port);  // modem status on behind the driver's back
    line_->setDsr(false);
    line_->peerSend("ok");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 2; }));
    EXPECT_EQ(Drain(port), "ok");
}

TEST_F(SerialIrq, NoInterruptRoutineRunsWhileInterruptsAreOff) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    platform::InterruptsOff();
    line_->peerSend("held");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(port->rxQueue.writeIndex.load(), 0);
    platform::InterruptsOn();
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 4; }));
}

TEST_F(SerialIrq, DrainRxZeroEmptiesAtOnceWhileBytesStream) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop) {
            line_->peerSend("zzzzzzzz");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(PortDrainRx(0, port), 0);
        EXPECT_LT(PortRxReady(port), 1023);  // never stale bytes from before the reset
    }
    stop = true;
    peer.join();
}

}  // namespace
}  // namespace tavcom::test
