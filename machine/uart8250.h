// A National 8250 UART as the PC sees it at eight I/O addresses, backed by a
// host line. Not thread-safe: the virtual PC serialises every access.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "host/host_line.h"
#include "machine/machine.h"

namespace tavcom::platform {

namespace reg8250 {
// Register offsets.
constexpr uint8_t kRbrThr = 0;  // receive buffer / transmit holding; divisor low with DLAB
constexpr uint8_t kIer = 1;     // interrupt enable; divisor high with DLAB
constexpr uint8_t kIir = 2;     // interrupt identification (read only)
constexpr uint8_t kLcr = 3;
constexpr uint8_t kMcr = 4;
constexpr uint8_t kLsr = 5;
constexpr uint8_t kMsr = 6;

// IER
constexpr uint8_t kIerRxData = 0x01;       // received data available
constexpr uint8_t kIerThre = 0x02;         // transmit holding register empty
constexpr uint8_t kIerLineStatus = 0x04;   // overrun, parity, framing, break
constexpr uint8_t kIerModemStatus = 0x08;  // a delta bit of MSR
constexpr uint8_t kIerMask = 0x0F;         // the 8250 has no more sources

// IIR (the 8250 has no FIFO bits)
constexpr uint8_t kIirNone = 0x01;         // bit 0 set: nothing pending
constexpr uint8_t kIirModemStatus = 0x00;  // lowest priority
constexpr uint8_t kIirThre = 0x02;
constexpr uint8_t kIirRxData = 0x04;
constexpr uint8_t kIirLineStatus = 0x06;  // highest priority

// LCR
constexpr uint8_t kLcrWordLength = 0x03;  // data bits - 5
constexpr uint8_t kLcrStopBits = 0x04;    // 2 stop bits, 1.5 with 5 data bits
constexpr uint8_t kLcrParityEnable = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;  // parity bit fixed: mark when odd, space when even
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDlab = 0x80;

// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // PC wiring: enables the IRQ driver
constexpr uint8_t kMcrLoop = 0x10;
constexpr uint8_t kMcrMask = 0x1F;  // the upper bits read 0 on the 8250

// LSR
constexpr uint8_t kLsrDataReady = 0x01;
// The error bits, as the host line gives them with each byte (host_line.h).
using platform::kLsrBreak;
using platform::kLsrErrors;
using platform::kLsrFraming;
using platform::kLsrOverrun;
using platform::kLsrParity;
constexpr uint8_t kLsrThre = 0x20;  // THR empty
constexpr uint8_t kLsrTemt = 0x40;  // THR and shift register empty

// MSR
constexpr uint8_t kMsrDeltaCts = 0x01;
constexpr uint8_t kMsrDeltaDsr = 0x02;
constexpr uint8_t kMsrTrailingRi = 0x04;  // RI went from on to off
constexpr uint8_t kMsrDeltaDcd = 0x08;
constexpr uint8_t kMsrDeltas = 0x0F;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;

}  // namespace reg8250

class Uart8250 {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    // Null: no device behind the addresses (they read 0xFF like an empty slot).
    void connect(std::shared_ptr<HostLine> line);
    const std::shared_ptr<HostLine>& line() const { return line_; }
    bool present() const { return line_ != nullptr; }
    // Power-on register state; the line stays connected.
    void reset();

    uint8_t read(uint8_t offset, uint64_t nowNs);
    void write(uint8_t offset, uint8_t value, uint64_t nowNs);

    // Takes what the host line has received, moves the transmitter on, and
    // samples the modem inputs (the interrupt thread calls this on each wake).
    void poll(uint64_t nowNs);
    // The INTRPT output as the PC's wiring gates it with OUT2.
    bool interruptRequest() const { return irq_; }
    // Hands every byte the transmitter still holds to the host line at once
    // (before the line settings change or the line is released).
    void flushTransmitter();
    // While on, bytes that go through the shift register are kept back from
    // the host line (a batch the driver ran ahead with, not due yet); while
    // off, each goes to the line as it is shifted out.
    void holdOutput(bool on) { holdOutput_ = on; }
    bool outputWaiting() const { return !pendingTx_.empty(); }
    // Hands the bytes kept back to the host line in one write.
    void writeOutput();
    // Whether the driver's transmit loop may run ahead of the host's clock on
    // this UART: the bytes go to a line that is paced at the character time,
    // and nothing the 8250 does on its own depends on the transmitter's
    // progress (no THRE interrupt, no loopback into the receiver).
    bool transmitMayRunAhead() const;
    // When the transmitter will next change state on its own; kNever if idle.
    uint64_t nextTransmitterEvent() const { return tsrBusy_ ? tsrEndNs_ : kNever; }
    // True while THR holds a byte; until = when the shift register takes it.
    bool transmitHeld(uint64_t& untilNs) const;
    // Moves the transmitter on to nowNs without looking at the host line.
    void runTransmitter(uint64_t nowNs);
    // False while enough received bytes wait for the driver, or while a
    // flooded host line is left alone for a while (see fillFromHost): the
    // host line is then left unread, as the real device would hold them.
    bool wantsHostInput() const { return backlog_.size() < kBacklogLimit && !hostPaused_; }
    // Received bytes taken from the host that the driver has not read yet.
    size_t receivedWaiting() const { return backlog_.size() + ((lsr_ & reg8250::kLsrDataReady) ? 1 : 0); }
    // Bytes taken from the host line since the UART was made (never reset).
    uint64_t hostBytesTaken() const { return hostBytesTaken_; }
    // When the host line was last read (monotonic ns, the time the look
    // began): it held nothing more then.
    uint64_t lastHostLookNs() const { return lastHostLookNs_; }
    bool loopback() const { return mcr_ & reg8250::kMcrLoop; }
    bool modemInterruptEnabled() const { return ier_ & reg8250::kIerModemStatus; }
    // Nanoseconds one character takes on the line at the programmed settings.
    uint64_t characterTimeNs() const;

private:
    static constexpr size_t kBacklogLimit = 4096;

    uint8_t readRbr();
    uint8_t readIir();
    uint8_t readLsr(uint64_t nowNs);
    uint8_t readMsr();
    void writeThr(uint8_t value, uint64_t nowNs);
    void writeIer(uint8_t value);
    void writeLcr(uint8_t value);
    void writeMcr(uint8_t value);

    void updateInterrupt();
    // After a new line or a reset: no received bytes kept, outputs and modem
    // inputs as the line has them.
    void syncWithLine();
    void advanceTransmitter(uint64_t nowNs);
    void shiftOut(uint8_t value);
    bool hostStillSending(uint64_t nowNs);
    void fillFromHost(uint64_t nowNs);
    void loadReceiver();
    void sampleModemInputs();
    void applyLineSettings();
    void applyOutputs();
    uint8_t dataMask() const { return uint8_t(0xFF >> (3 - (lcr_ & reg8250::kLcrWordLength))); }

    std::shared_ptr<HostLine> line_;

    uint8_t rbr_ = 0;
    uint8_t thr_ = 0;
    uint8_t ier_ = 0;
    uint8_t iir_ = reg8250::kIirNone;
    uint8_t lcr_ = 0;
    uint8_t mcr_ = 0;
    uint8_t lsr_ = 0;  // data ready and error bits; THRE and TEMT come from the transmitter
    uint8_t msr_ = 0;
    uint8_t dll_ = 0;  // unprogrammed since power-on, the latch reads 0
    uint8_t dlm_ = 0;
    bool threPending_ = false;
    bool irq_ = false;

    bool thrFull_ = false;
    bool tsrBusy_ = false;
    uint64_t tsrEndNs_ = 0;

    std::vector<uint8_t> pendingTx_;  // shifted out, not yet written to the host
    bool holdOutput_ = false;
    std::deque<uint16_t> backlog_;  // received bytes not yet in RBR: status << 8 | byte
    uint64_t hostBytesTaken_ = 0;
    uint64_t lastHostLookNs_ = 0;
    bool hostPaused_ = false;       // a flooded host line is left unread until hostPauseEndNs_
    uint64_t hostPauseEndNs_ = 0;
    uint64_t lastModemSampleNs_ = 0;

    LineSettings applied_{};
    bool settingsApplied_ = false;
    bool outputsApplied_ = false;
    bool appliedDtr_ = false, appliedRts_ = false;
    bool dtrDriven_ = false, rtsDriven_ = false;  // raised by the driver since the line was connected
};

}  // namespace tavcom::platform
