// The program's path through the driver: open, receive queue, IRQ, bytes both
// ways over the in-memory line.
#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

using SerialPath = SerialFixture;

TEST_F(SerialPath, BytesBothWaysThroughQueueAndInterrupt) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr) << platform::LastLineError();
    EXPECT_EQ(PortGetDsr(port), 1);
    EXPECT_EQ(PortGetCts(port), 1);
    EXPECT_TRUE(line_->dtr());
    EXPECT_TRUE(line_->rts());

    for (uint8_t b : {0x04, 0x04, 0x05}) EXPECT_EQ(PortPutByte(b, port), 0);
    EXPECT_EQ(line_->takeSent(), (std::vector<uint8_t>{0x04, 0x04, 0x05}));

    line_->peerSend("\x06\xC1Z");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 3; }));
    EXPECT_EQ(PortGetByte(port), 0x06);
    EXPECT_EQ(PortGetByte(port), 0x41);  // 7 data bits: bit 7 cleared
    EXPECT_EQ(PortGetByte(port), 'Z');
    EXPECT_EQ(PortGetByte(port), -1);
}

}  // namespace
}  // namespace tavcom::test
