// A main line that sleeps in the clock waits on the pty itself and runs the
// interrupt routine when a byte comes; the interrupt thread keeps off the pty
// meanwhile. Bytes must still come in order and once, a hang-up must not
// leave either side spinning or stuck, and a main line that stops reading the
// clock must still get its interrupts.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/unit/serial_fixture.h"

namespace tavcom::test {
namespace {

class SerialPtyIdle : public ::testing::Test {
protected:
    void SetUp() override {
        PortCloseAll();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        termios t;
        ASSERT_EQ(tcgetattr(master_, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
        setenv("TAVCOM_COM1", name, 1);
        platform::ResetMachine();
        SavedBreakVectors = {};
        platform::UseTerminalKeyboard(false);
        port_ = PortOpen(0x3F8, 7, 1, 1, 9600);
        ASSERT_NE(port_, nullptr) << platform::LastLineError();
        ASSERT_EQ(PortInstallQueue(1001, 1024, nullptr, port_), 0);
        ASSERT_EQ(PortAttachIrq(4, nullptr, port_), 0);
    }
    void TearDown() override {
        if (sender_.joinable()) sender_.join();
        PortCloseAll();
        platform::ResetMachine();
        unsetenv("TAVCOM_COM1");
        if (master_ >= 0) close(master_);
        close(slave_);
    }
    // The far side sends text one byte at a time, gap apart, to its own
    // clock: byte i gap * (i + 1) after the start.
    void sendPaced(std::string text, std::chrono::microseconds gap) {
        sender_ = std::thread([this, text, gap] {
            auto due = std::chrono::steady_clock::now();
            for (char c : text) {
                due += gap;
                std::this_thread::sleep_until(due);
                (void)!write(master_, &c, 1);
            }
        });
    }

    int master_ = -1, slave_ = -1;
    SerialPort* port_ = nullptr;
    std::thread sender_;
};

TEST_F(SerialPtyIdle, BytesArrivingWhileTheMainLineSleepsInTheClockComeOnceAndInOrder) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += char('!' + i % 90);
    sendPaced(text, std::chrono::microseconds(300));
    std::string got;
    while (got.size() < text.size()) {
        int16_t b = PortWaitByte(-1, 2000, port_);  // sleeps in the clock between bytes
        if (b < 0) break;
        got += char(b);
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(PortWaitByte(-1, 100, port_), -1);  // nothing twice
}

TEST_F(SerialPtyIdle, FarSideHangingUpDuringTheSleepEndsTheWaitByItsTimeOut) {
    sender_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(master_);
        master_ = -1;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PortWaitByte(-1, 400, port_), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(WaitFor([&] { return PortGetDsr(port_) == 0; }));  // the far side is gone
}

TEST_F(SerialPtyIdle, MainLineThatStopsReadingTheClockStillGetsItsInterrupts) {
    EXPECT_EQ(PortWaitByte(-1, 100, port_), -1);  // the main line has just watched the pty
    sendPaced("Z", std::chrono::microseconds(0));
    // Polls the queue alone, as a driver loop without the clock would.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (PortRxReady(port_) <= 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(PortGetByte(port_), 'Z');
}

// A frame whose length the driver has been told of: the main line leaves the
// pty alone until the bytes are nearly due, then takes them in one read. They
// must come once, in order, the last one too, whether the far side sends them
// at the character time, faster than that (a clock 3% fast) once the line
// has been timed at its rate over a few frames, or all at once.
TEST_F(SerialPtyIdle, FrameOfKnownLengthComesOnceAndInOrder) {
    const int gapsUs[] = {1042, 1042, 1042, 1042, 1042, 1010, 1010, 0};  // 9600 baud, 7E1: ten bits a character
    for (int gapUs : gapsUs) {
        SCOPED_TRACE("gap " + std::to_string(gapUs) + " us");
        std::string text;
        for (int i = 0; i < 120; ++i) text += char('0' + i % 40);
        text += '\r';
        sendPaced(text.substr(0, 1), std::chrono::microseconds(0));
        ASSERT_EQ(PortWaitByte(-1, 2000, port_), '0');
        sender_.join();
        ASSERT_EQ(PortExpectBytes(int16_t(text.size() - 1), port_), 0);
        sendPaced(text.substr(1), std::chrono::microseconds(gapUs));
        std::string got = "0";
        while (got.size() < text.size()) {
            int16_t b = PortWaitByte(-1, 2000, port_);
            if (b < 0) break;
            got += char(b);
        }
        EXPECT_EQ(got, text);
        EXPECT_EQ(PortWaitByte(-1, 100, port_), -1);
        sender_.join();
    }
}

// A frame longer than the receive queue: taken in one go it would overrun
// the queue, so only what fits is waited for at once; the main line empties
// the queue as the rest comes, and nothing is lost. The far side sends at a
// quarter of the line rate (a register pausing between characters does), so
// that the queue holds 130 ms of the line: a main line held up that long on
// a loaded machine (many tests at once, a sanitizer build) is late, not
// lossy. Taken in one go, the frame would still overrun the queue.
TEST_F(SerialPtyIdle, FrameLongerThanTheReceiveQueueLosesNothing) {
    ASSERT_EQ(PortRemoveQueue(1001, port_), 0);
    ASSERT_EQ(PortInstallQueue(1001, 32, nullptr, port_), 0);
    ASSERT_EQ(PortAttachIrq(4, nullptr, port_), 0);
    std::string text;
    for (int i = 0; i < 200; ++i) text += char('A' + i % 26);
    ASSERT_EQ(PortExpectBytes(int16_t(text.size()), port_), 0);
    sendPaced(text, std::chrono::microseconds(4 * 1042));
    std::string got;
    while (got.size() < text.size()) {
        int16_t b = PortWaitByte(-1, 2000, port_);
        if (b < 0) break;
        got += char(b);
    }
    EXPECT_EQ(got, text);
}

// While the pty is left alone for a long frame at 300 baud, the abort key
// still ends the wait at once, not when the frame is due.
TEST_F(SerialPtyIdle, AbortKeyEndsTheWaitForALongFrame) {
    ASSERT_EQ(PortSetBaud(300, port_), 0);
    ASSERT_EQ(PortSetOption(kOptAbortKey, 0x011B, port_), 0);
    ASSERT_EQ(PortExpectBytes(2000, port_), 0);  // about 67 s on the wire
    sender_ = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::InjectKey(0x011B);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PortWaitByte(-1, 30000, port_), kPortAborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The far side hangs up in the middle of a frame it was to send, while the
// main line leaves the pty alone: the wait still ends by its time-out, with
// what came in order (a pty drops what its reader has not taken when the far
// side closes; the record is incomplete either way), and the hang-up is seen.
TEST_F(SerialPtyIdle, HangUpInTheMiddleOfAFrameEndsTheWaitByItsTimeOut) {
    ASSERT_EQ(PortExpectBytes(200, port_), 0);
    sender_ = std::thread([this] {
        for (char c : std::string("ABCDEFGHIJ")) {
            std::this_thread::sleep_for(std::chrono::microseconds(1042));
            (void)!write(master_, &c, 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(master_);
        master_ = -1;
    });
    auto start = std::chrono::steady_clock::now();
    std::string got;
    for (;;) {
        int16_t b = PortWaitByte(-1, 400, port_);
        if (b < 0) break;
        got += char(b);
    }
    EXPECT_EQ(std::string("ABCDEFGHIJ").substr(0, got.size()), got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(WaitFor([&] { return PortGetDsr(port_) == 0; }));
}

// How often this thread has gone to sleep so far (Linux counts it per thread).
long SleepsOfThisThread() {
    std::ifstream status("/proc/thread-self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") {
            status >> value;
            break;
        }
    }
    return value;
}

// A long byte wait sleeps through the ticks it has nothing to do at instead of
// waking at every one of them, and still ends when its time is up, or at once
// when a byte comes.
TEST_F(SerialPtyIdle, LongWaitSleepsThroughItsTicksAndEndsAtItsTimeOrForTheByte) {
    const long before = SleepsOfThisThread();
    if (before < 0) GTEST_SKIP() << "no per-thread sleep count here";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PortWaitByte(-1, 1100, port_), -1);  // twenty ticks
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(SleepsOfThisThread() - before, 10);
    // Its time, to the tick: twenty ticks of 54.9 ms, the first of which may
    // be all but over when the wait begins (1043.6 ms at the least).
    EXPECT_GE(waited, std::chrono::microseconds(19 * 54925));
    EXPECT_LT(waited, std::chrono::seconds(5));

    sender_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!write(master_, "K", 1);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(PortWaitByte(-1, 10000, port_), 'K');
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavcom::test
