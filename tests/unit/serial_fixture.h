// Test support for the serial driver and the virtual PC: a power-on machine
// with an in-memory line behind COM1 and no port open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "host/memory_line.h"
#include "machine/machine.h"
#include "serial/serial_port.h"

namespace tavcom::test {

// Polls cond for up to a generous protocol time-out.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class SerialFixture : public ::testing::Test {
protected:
    void SetUp() override {
        PortCloseAll();
        platform::ResetMachine();
        SavedBreakVectors = {};  // a fresh program: break keys never hooked
        platform::UseTerminalKeyboard(false);
        line_ = std::make_shared<platform::MemoryLine>();
        platform::InstallLine(1, line_);
    }
    void TearDown() override {
        PortCloseAll();
        platform::ResetMachine();
    }

    // The port as the program opens it: 7O1, a 1024-byte receive queue, IRQ 4.
    SerialPort* OpenProgramPort(int32_t baud = 9600) {
        SerialPort* port = PortOpen(0x3F8, 7, kParityOdd, 1, baud);
        if (port == nullptr) return nullptr;
        EXPECT_EQ(PortInstallQueue(1001, 1024, nullptr, port), 0);
        EXPECT_EQ(PortAttachIrq(4, nullptr, port), 0);
        return port;
    }

    std::shared_ptr<platform::MemoryLine> line_;
};

// A tick source the test moves by hand, or that moves by itself every
// `readsPerTick` reads (so waits end without sleeping).
class ManualTicks {
public:
    explicit ManualTicks(uint32_t start = 1000, int readsPerTick = 0) : ticks_(start), readsPerTick_(readsPerTick) {
        platform::SetTickSource([this] { return read(); });
    }
    ~ManualTicks() { platform::SetTickSource(nullptr); }
    void set(uint32_t t) { ticks_ = t; }
    uint32_t now() const { return ticks_; }
    uint32_t reads() const { return reads_; }

private:
    uint32_t read() {
        ++reads_;
        if (readsPerTick_ > 0 && reads_ % uint32_t(readsPerTick_) == 0) ++ticks_;
        return ticks_;
    }
    std::atomic<uint32_t> ticks_;
    int readsPerTick_;
    std::atomic<uint32_t> reads_{0};
};

}  // namespace tavcom::test
