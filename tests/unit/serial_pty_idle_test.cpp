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
    // The far side sends text one byte at a time, gap apart.
    void sendPaced(std::string text, std::chrono::microseconds gap) {
        sender_ = std::thread([this, text, gap] {
            for (char c : text) {
                std::this_thread::sleep_for(gap);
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

}  // namespace
}  // namespace tavcom::test
