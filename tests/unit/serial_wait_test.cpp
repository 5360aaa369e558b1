// The millisecond clock, the keyboard abort and the receive-side waits.
#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

using SerialWait = SerialFixture;

TEST_F(SerialWait, ClockIsTicksTimes55AndSameWithinATick) {
    ManualTicks ticks(100);
    EXPECT_EQ(MsClock(), 5500u);
    EXPECT_EQ(MsClock(), 5500u);
    ticks.set(101);
    EXPECT_EQ(MsClock(), 5555u);
}

// After the count restarts at midnight the day that ended is added once, as
// the new day's offset: readings go on 55 ms a tick apart, across midnight as
// within the day.
TEST_F(SerialWait, MidnightRestartKeepsTheClockGoingUpAtItsPace) {
    ManualTicks ticks(0x1800AF);
    struct Step {
        uint32_t tick;
        uint32_t ms;
    };
    const uint32_t day = 0x1800B0 * 55;
    for (const Step& s : {Step{0x1800AF, day - 55}, Step{0, day}, Step{1, day + 55}, Step{2, day + 110},
                          Step{2, day + 110}, Step{100, day + 5500}, Step{0, 2 * day}, Step{3, 2 * day + 165}}) {
        ticks.set(s.tick);
        EXPECT_EQ(MsClock(), s.ms) << "tick " << s.tick;
    }
}

// A wait that spans midnight lasts its time like any other, wherever in it
// midnight falls: the record wait of 10 s, an answer window, the selection's
// second. The BIOS count runs one tick a reading and restarts at 0x1800B0.
TEST_F(SerialWait, WaitsAcrossMidnightLastTheirTime) {
    constexpr uint32_t kTicksPerDay = 0x1800B0;
    struct Case {
        uint32_t ms;
        uint32_t ticksBeforeMidnight;
    } cases[] = {{10000, 1}, {10000, 2}, {10000, 90}, {3000, 1}, {3000, 54}, {1000, 10}, {1000, 18}};
    for (const Case& c : cases) {
        std::atomic<uint32_t> tick = kTicksPerDay - c.ticksBeforeMidnight;
        std::atomic<uint32_t> reads = 0;
        platform::SetTickSource([&] {
            ++reads;
            const uint32_t now = tick.load();
            tick = (now + 1) % kTicksPerDay;
            return now;
        });
        (void)MsClock();  // a reading before the wait, as a run has made many
        const uint32_t before = reads;
        PortDelay(c.ms);
        const uint32_t ticks = reads - before;
        platform::SetTickSource(nullptr);
        // The reading that ends the wait is at or past the deadline.
        EXPECT_GE(ticks, c.ms / 55) << c.ms << " ms from " << c.ticksBeforeMidnight << " ticks before midnight";
        EXPECT_LE(ticks, c.ms / 55 + 2) << c.ms << " ms from " << c.ticksBeforeMidnight << " ticks before midnight";
    }
}

TEST_F(SerialWait, HostClockNeverGoesBack) {
    uint32_t previous = MsClock();
    for (int i = 0; i < 1000; ++i) {
        uint32_t now = MsClock();
        EXPECT_GE(now, previous);
        previous = now;
    }
}

struct WaitCase {
    uint32_t timeout;
    uint32_t ticks;  // ticks the wait lasts
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.timeout << " ms: " << c.ticks << " ticks"; }

class SerialWaitLength : public SerialFixture, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(SerialWaitLength, ByteWaitLastsAtLeastOneTick) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    ManualTicks ticks(1000, 1);
    uint32_t start = ticks.now();
    EXPECT_EQ(PortWaitByte(-1, GetParam().timeout, port), -1);
    EXPECT_EQ(ticks.now() - start, GetParam().ticks + 1);  // the reading that ends it sees the deadline
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialWaitLength,
                         ::testing::Values(WaitCase{0, 1}, WaitCase{54, 1}, WaitCase{55, 1}, WaitCase{56, 2},
                                           WaitCase{3000, 55}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                             return "Timeout" + std::to_string(info.param.timeout) + "ms";
                         });

TEST_F(SerialWait, DelayZeroReturnsAtTheFirstCheck) {
    ManualTicks ticks(1000, 1);
    PortDelay(0);
    EXPECT_EQ(ticks.reads(), 2u);
}

TEST_F(SerialWait, WaitForOneByteDropsTheOthers) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    line_->peerSend("\x15\x04x\x06y");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 5; }));
    EXPECT_EQ(PortWaitByte(0x06, 3000, port), 0x06);
    EXPECT_EQ(PortGetByte(port), 'y');
}

TEST_F(SerialWait, ByteArrivingDuringAWaitEndsIt) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        line_->peerSend("A");
    });
    uint32_t start = MsClock();
    EXPECT_EQ(PortWaitByte(-1, 3000, port), 'A');
    EXPECT_LT(MsClock() - start, 2000u);  // the sleeping clock woke for it
    peer.join();
}

TEST_F(SerialWait, EscAbortsUnlessAnotherKeyIsAhead) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    ManualTicks ticks(1000, 1);
    platform::InjectKey(0x011B);
    EXPECT_EQ(PortWaitByte(-1, 3000, port), -105);
    EXPECT_EQ(platform::BiosKeyboard(1), 0);  // the Esc was taken

    platform::InjectKey(0x1E61);  // 'a' first
    platform::InjectKey(0x011B);
    EXPECT_EQ(PortWaitByte(-1, 200, port), -1);
    EXPECT_EQ(platform::BiosKeyboard(1), 0x1E61);
    EXPECT_EQ(platform::BiosKeyboard(0), 0x1E61);
    EXPECT_EQ(PortWaitByte(-1, 200, port), -105);

    port->abortKey = 0;
    platform::InjectKey(0x011B);
    EXPECT_EQ(PortWaitByte(-1, 100, port), -1);
}

TEST_F(SerialWait, KeyboardServices) {
    EXPECT_EQ(platform::BiosKeyboard(1), 0);
    EXPECT_EQ(platform::BiosKeyboard(0), 0);  // no terminal: nothing to wait for
    platform::InjectKey(0);                  // what the BIOS stores for Ctrl-Break
    EXPECT_EQ(platform::BiosKeyboard(1), -1);
    EXPECT_FALSE(KeyCheckAbort(0x011B));
    EXPECT_EQ(platform::BiosKeyboard(0), -1);
    EXPECT_EQ(platform::BiosKeyboard(2), 0);
    platform::InjectKey(0x011B);
    EXPECT_FALSE(KeyCheckAbort(0));
    EXPECT_TRUE(KeyCheckAbort(0x011B));
    EXPECT_EQ(platform::BiosKeyboard(1), 0);
}

TEST_F(SerialWait, ReceiveSideOperations) {
    SerialPort* port = OpenProgramPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(PortGetByte(port), -1);
    EXPECT_EQ(PortClearTx(port), -1);
    line_->peerSend("abc");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 3; }));
    EXPECT_EQ(PortDrainRx(0, port), 0);
    EXPECT_EQ(PortRxReady(port), 0);

    ManualTicks ticks(1000, 1000);  // many polls per tick, as a real loop makes
    line_->peerSend("123");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 3; }));
    EXPECT_EQ(PortDrainRx(5, port), -1);  // three of five, then the quiet answer time-out
    EXPECT_EQ(PortRxReady(port), 0);
    line_->peerSend("12");
    ASSERT_TRUE(WaitFor([&] { return PortRxReady(port) == 2; }));
    EXPECT_EQ(PortDrainRx(2, port), 0);
}

TEST_F(SerialWait, DrainWithoutInterruptWaitsForAQuietLine) {
    SerialPort* port = PortOpen(0x3F8, 7, 1, 1, 9600);
    ASSERT_NE(port, nullptr);
    ManualTicks ticks(1000, 1000);
    line_->peerSend("noise");
    ASSERT_TRUE(WaitFor([&] { return line_->pendingToPc() == 0; }));
    EXPECT_EQ(PortDrainRx(0, port), 0);
    EXPECT_EQ(PortGetByte(port), -1);
}

}  // namespace
}  // namespace tavcom::test
