// One host serial line behind a virtual UART: a tty device, an in-memory peer
// for tests, or a network line. The UART model calls these from the main line
// and from the interrupt thread; implementations are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavcom::platform {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

// What the driver has programmed into LCR and the divisor latch.
struct LineSettings {
    int32_t baud = 0;       // 115200 / divisor; the UART gives no settings while its divisor is 0
    int dataBits = 8;       // 5..8
    Parity parity = Parity::None;
    int stopBits = 1;       // 1 or 2
    bool breakOn = false;
};

struct ModemInputs {
    bool cts = false, dsr = false, ri = false, dcd = false;
};

// The error bits HostLine::readWithStatus gives a received byte: the 8250's
// line status bits for it, which the UART model passes on as they are.
constexpr uint8_t kLsrOverrun = 0x02;  // bytes were lost before this one
constexpr uint8_t kLsrParity = 0x04;
constexpr uint8_t kLsrFraming = 0x08;
constexpr uint8_t kLsrBreak = 0x10;    // read as a NUL with a framing error as well
constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak;

// How long a line's release waits for its last bytes (the closing EOTs) to
// leave, for a far side that reads slowly or not at all: what the output
// queue can take at 300 baud, and a margin.
inline constexpr int kReleaseDrainLimitMs = 2000;

class HostLine {
public:
    virtual ~HostLine() = default;
    virtual void configure(const LineSettings& settings) = 0;
    virtual void setOutputs(bool dtr, bool rts) = 0;
    virtual ModemInputs inputs() = 0;
    // Bytes the PC transmits.
    virtual void write(std::span<const uint8_t> bytes) = 0;
    // Takes up to buffer.size() received bytes without blocking; returns how many.
    // Fewer than asked for means nothing more waits for now (or what does keeps
    // pollFd() readable): the UART does not ask again in the same look.
    virtual size_t read(std::span<uint8_t> buffer) = 0;
    // As read(), and for each byte the error bits it came with (kLsrErrors,
    // above; 0 for a clean byte). status.size() >= buffer.size().
    virtual size_t readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) {
        size_t n = read(buffer);
        for (size_t i = 0; i < n; ++i) status[i] = 0;
        return n;
    }
    // Blocks up to timeoutUs for received data or a modem-line change
    // (or until wake() is called); true when something may have arrived.
    // Microseconds: the transmitter's next step is due within a character time.
    virtual bool waitEvent(int64_t timeoutUs) = 0;
    // Ends a waitEvent early (another thread).
    virtual void wake() = 0;
    // Bytes written but not yet on the wire (0 for lines that cannot tell).
    virtual size_t outputPending() { return 0; }
    // Whether the UART paces its transmitter at the programmed character time
    // (a real line takes that long; an in-memory peer need not).
    virtual bool paceTransmit() const { return true; }
    // Whether the device sends what it is given at the line's rate itself (a
    // real UART): a batch of bytes is then handed over when its first byte is
    // due, not its last, so the wire sees each byte at its character time.
    virtual bool pacesOutput() const { return false; }
    // Puts the line's original settings back (called when the port is released).
    virtual void restore() {}
    // A descriptor a sleeping main line may wait on for this line's input in
    // place of the interrupt thread's waitEvent(), or -1 when the line has none
    // (or is closed or hung up).
    virtual int pollFd() { return -1; }
    // Such a wait saw the line hang up or fail.
    virtual void pollHungUp() {}
    // Once the far side has gone for good (a device server that closed the
    // connection, a device that hung up) and nothing it sent is left to
    // read: what to tell the operator, "<name>: ...". Empty while it is there.
    virtual std::string goneReason() { return {}; }
    // Bytes given to write() that the line did not take, for good (a write
    // that failed again when tried again): what to tell the operator,
    // "<name>: cannot write: ...". Empty while everything went out.
    virtual std::string outputLost() { return {}; }
    // A network line whose DSR and CTS are its device server's report (not
    // marked local): the name it was opened by, for messages; else empty.
    virtual std::string serverName() { return {}; }
    // Another program that had the device open, without a lock, when this
    // line was opened beside it: "process 42 (socat)" and its pid; empty
    // and 0 when none was seen.
    virtual std::string openBeside() { return {}; }
    virtual long openBesidePid() { return 0; }
    // DSR, CTS and DCD are the far side's: false where the line makes them up
    // (a pty, a raw TCP port, a line marked local), so that they say nothing
    // of whether a register is there.
    virtual bool reportsModemLines() { return true; }
};

}  // namespace tavcom::platform
