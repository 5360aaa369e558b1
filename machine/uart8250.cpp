#include "machine/uart8250.h"

#include <algorithm>
#include <array>

namespace tavcom::platform {

using namespace reg8250;

namespace {
// Bytes still queued in the host after the character time: a real device is
// behind by this much at most; more means the host has not caught up.
constexpr size_t kHostSlackBytes = 1;
// How long THRE waits for a host queue that does not drain (a stuck adapter
// must not stall the driver's unbounded THRE wait).
constexpr uint64_t kHostDrainLimitNs = 1'000'000'000;
// How often the interrupt thread's wakes sample the modem inputs while the
// modem-status interrupt is off.
constexpr uint64_t kModemSampleNs = 10'000'000;
// The longest pause of a flooded host line (see fillFromHost).
constexpr uint64_t kMaxHostPauseNs = 1'000'000'000;
}  // namespace

void Uart8250::connect(std::shared_ptr<HostLine> line) {
    line_ = std::move(line);
    pendingTx_.clear();
    settingsApplied_ = false;
    outputsApplied_ = false;
    syncWithLine();
}

void Uart8250::reset() {
    rbr_ = thr_ = 0;
    dll_ = dlm_ = 0;
    ier_ = 0;
    lcr_ = 0;
    mcr_ = 0;
    lsr_ = 0;
    msr_ = 0;
    threPending_ = false;
    thrFull_ = false;
    tsrBusy_ = false;
    tsrEndNs_ = 0;
    pendingTx_.clear();
    syncWithLine();
}

void Uart8250::syncWithLine() {
    backlog_.clear();
    hostPaused_ = false;
    // The outputs are the driver's from its first MCR write that raises them
    // (applyOutputs); until then the line keeps what its opening gave it.
    dtrDriven_ = rtsDriven_ = false;
    outputsApplied_ = false;
    if (line_) {
        // MSR starts from what the line has now, with no change to report.
        sampleModemInputs();
        msr_ &= ~kMsrDeltas;
    }
    updateInterrupt();
}

uint64_t Uart8250::characterTimeNs() const {
    const uint32_t dataBits = 5 + (lcr_ & kLcrWordLength);
    const uint32_t parityBits = (lcr_ & kLcrParityEnable) ? 1 : 0;
    // In half bits, so that 1.5 stop bits stay exact.
    uint32_t stopHalfBits = 2;
    if (lcr_ & kLcrStopBits) stopHalfBits = dataBits == 5 ? 3 : 4;
    const uint64_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
    uint64_t divisor = uint64_t(dlm_) << 8 | dll_;
    if (divisor == 0) divisor = 65536;  // the 8250 divides by 2^16 for 0
    return halfBits * divisor * 16 * 1'000'000'000ull / (2ull * kUartClockHz);
}

bool Uart8250::transmitHeld(uint64_t& untilNs) const {
    if (!thrFull_) return false;
    untilNs = tsrEndNs_;
    return true;
}

void Uart8250::runTransmitter(uint64_t nowNs) {
    if (!present()) return;
    advanceTransmitter(nowNs);
    updateInterrupt();
}

// The single place that derives IIR and the interrupt output from the pending
// causes, in the 8250's priority order.
void Uart8250::updateInterrupt() {
    if ((ier_ & kIerLineStatus) && (lsr_ & kLsrErrors)) {
        iir_ = kIirLineStatus;
    } else if ((ier_ & kIerRxData) && (lsr_ & kLsrDataReady)) {
        iir_ = kIirRxData;
    } else if ((ier_ & kIerThre) && threPending_) {
        iir_ = kIirThre;
    } else if ((ier_ & kIerModemStatus) && (msr_ & kMsrDeltas)) {
        iir_ = kIirModemStatus;
    } else {
        iir_ = kIirNone;
    }
    irq_ = !(iir_ & kIirNone) && (mcr_ & kMcrOut2);
}

uint8_t Uart8250::read(uint8_t offset, uint64_t nowNs) {
    if (!present()) return 0xFF;
    uint8_t value = 0xFF;
    switch (offset) {
        case kRbrThr: value = (lcr_ & kLcrDlab) ? dll_ : readRbr(); break;
        case kIer: value = (lcr_ & kLcrDlab) ? dlm_ : ier_; break;
        case kIir:
            advanceTransmitter(nowNs);
            value = readIir();
            break;
        case kLcr: value = lcr_; break;
        case kMcr: value = mcr_; break;
        case kLsr: value = readLsr(nowNs); break;
        case kMsr: value = readMsr(); break;
        default: break;  // the 8250 has no scratch register
    }
    updateInterrupt();
    return value;
}

void Uart8250::write(uint8_t offset, uint8_t value, uint64_t nowNs) {
    if (!present()) return;
    switch (offset) {
        case kRbrThr:
            if (lcr_ & kLcrDlab) {
                dll_ = value;
            } else {
                writeThr(value, nowNs);
            }
            break;
        case kIer:
            if (lcr_ & kLcrDlab) {
                dlm_ = value;
            } else {
                advanceTransmitter(nowNs);
                writeIer(value);
            }
            break;
        case kLcr: writeLcr(value); break;
        case kMcr: writeMcr(value); break;
        // LSR and MSR are status registers; the chip's factory-test writes
        // are not modelled, so putting a saved copy back changes nothing.
        default: break;
    }
    updateInterrupt();
}

uint8_t Uart8250::readRbr() {
    uint8_t value = rbr_;
    lsr_ &= ~kLsrDataReady;
    loadReceiver();
    return value;
}

uint8_t Uart8250::readIir() {
    uint8_t value = iir_;
    // Reporting THRE is its acknowledgement.
    if (value == kIirThre) threPending_ = false;
    return value;
}

uint8_t Uart8250::readLsr(uint64_t nowNs) {
    advanceTransmitter(nowNs);
    loadReceiver();
    uint8_t value = lsr_;
    if (!thrFull_) value |= kLsrThre;
    if (!thrFull_ && !tsrBusy_) value |= kLsrTemt;
    lsr_ &= ~kLsrErrors;  // error bits are reported once
    return value;
}

uint8_t Uart8250::readMsr() {
    sampleModemInputs();
    uint8_t value = msr_;
    msr_ &= ~kMsrDeltas;
    return value;
}

void Uart8250::writeThr(uint8_t value, uint64_t nowNs) {
    advanceTransmitter(nowNs);
    threPending_ = false;
    if (!tsrBusy_) {
        // The shift register is free: the byte goes straight on and THR is
        // empty again at once.
        shiftOut(value);
        tsrEndNs_ = nowNs + (line_->paceTransmit() ? characterTimeNs() : 0);
        tsrBusy_ = tsrEndNs_ > nowNs;
        threPending_ = true;
    } else {
        thr_ = value;  // a second write before THRE overwrites, as on the chip
        thrFull_ = true;
    }
}

void Uart8250::writeIer(uint8_t value) {
    uint8_t old = ier_;
    ier_ = value & kIerMask;
    // Enabling the THRE source while THR is empty raises the cause again
    // (not in the data sheet; drivers rely on it to start a transmit chain).
    if (!(old & kIerThre) && (ier_ & kIerThre) && !thrFull_) threPending_ = true;
}

void Uart8250::writeLcr(uint8_t value) {
    lcr_ = value;
    if (!(lcr_ & kLcrDlab)) applyLineSettings();
}

void Uart8250::writeMcr(uint8_t value) {
    mcr_ = value & kMcrMask;
    applyOutputs();
    sampleModemInputs();
}

void Uart8250::advanceTransmitter(uint64_t nowNs) {
    while (tsrBusy_ && nowNs >= tsrEndNs_ && !hostStillSending(nowNs)) {
        if (thrFull_) {
            thrFull_ = false;
            shiftOut(thr_);
            tsrEndNs_ += characterTimeNs();
            threPending_ = true;
        } else {
            tsrBusy_ = false;
        }
    }
}

bool Uart8250::hostStillSending(uint64_t nowNs) {
    if (mcr_ & kMcrLoop) return false;
    if (nowNs >= tsrEndNs_ + kHostDrainLimitNs) return false;
    return line_->outputPending() > kHostSlackBytes;
}

void Uart8250::shiftOut(uint8_t value) {
    value &= dataMask();
    if (mcr_ & kMcrLoop) {
        // Loopback: the transmitter feeds the receiver; nothing reaches the line.
        backlog_.push_back(value);
        loadReceiver();
    } else if (!(lcr_ & kLcrBreak)) {
        pendingTx_.push_back(value);
        if (!holdOutput_) writeOutput();
    }
}

void Uart8250::writeOutput() {
    if (pendingTx_.empty()) return;
    line_->write(pendingTx_);
    pendingTx_.clear();
}

bool Uart8250::transmitMayRunAhead() const {
    return present() && !(mcr_ & kMcrLoop) && !(ier_ & kIerThre) && !(lcr_ & kLcrDlab) && line_->paceTransmit();
}

void Uart8250::fillFromHost(uint64_t nowNs) {
    if (mcr_ & kMcrLoop) return;  // the receiver listens to the transmitter only
    if (hostPaused_) {
        if (nowNs < hostPauseEndNs_) return;
        hostPaused_ = false;
    }
    std::array<uint8_t, 256> bytes;
    std::array<uint8_t, 256> status;
    lastHostLookNs_ = nowNs;
    while (wantsHostInput()) {
        size_t n = line_->readWithStatus(bytes, status);
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) backlog_.push_back(uint16_t(status[i] << 8 | bytes[i]));
        hostBytesTaken_ += n;
        // A read that did not fill the buffer took all there was: asking again
        // would only find nothing, one system call per wake for no byte. What
        // a line holds back (an escape split across two reads) keeps its
        // descriptor readable, so the next look takes it.
        if (n < bytes.size()) break;
    }
    // A look that fills the backlog found more waiting than any line carries
    // between two looks (a record is a few hundred bytes, and the register
    // waits for its ACK): the host is being flooded. Taking the flood as fast
    // as the host hands it over would only burn the processor, so the next
    // look waits as long as the line would take to carry the backlog (a
    // second at most).
    if (backlog_.size() >= kBacklogLimit) {
        hostPaused_ = true;
        hostPauseEndNs_ = nowNs + std::min<uint64_t>(kBacklogLimit * characterTimeNs(), kMaxHostPauseNs);
    }
}

// RBR takes the next received byte as soon as the previous one has been read,
// from what the last look at the host line (poll) took: the host holds the
// rest, so nothing overruns. Register reads never go to the host themselves.
// On a real line the next byte is a character time away, so an interrupt
// routine that reads RBR while LSR shows data ready soon finds it empty and
// returns; a host can hold bytes without end (a flood from a device server or
// a pty), and a routine that fetched more with every read would never return,
// keeping the processor from the main line and every time-out with it. So one
// routine handles at most one look's worth (the backlog), and the interrupt
// thread looks again afterwards.
void Uart8250::loadReceiver() {
    if (lsr_ & kLsrDataReady) return;
    if (backlog_.empty()) return;
    uint16_t entry = backlog_.front();
    backlog_.pop_front();
    rbr_ = uint8_t(entry & 0xFF) & dataMask();  // a pty delivers 8 bits whatever the word length
    lsr_ |= kLsrDataReady | (uint8_t(entry >> 8) & kLsrErrors);
}

void Uart8250::sampleModemInputs() {
    uint8_t inputs = 0;
    if (mcr_ & kMcrLoop) {
        // Loopback wires DTR to DSR, RTS to CTS, OUT1 to RI and OUT2 to DCD.
        if (mcr_ & kMcrDtr) inputs |= kMsrDsr;
        if (mcr_ & kMcrRts) inputs |= kMsrCts;
        if (mcr_ & kMcrOut1) inputs |= kMsrRi;
        if (mcr_ & kMcrOut2) inputs |= kMsrDcd;
    } else {
        ModemInputs in = line_->inputs();
        if (in.cts) inputs |= kMsrCts;
        if (in.dsr) inputs |= kMsrDsr;
        if (in.ri) inputs |= kMsrRi;
        if (in.dcd) inputs |= kMsrDcd;
    }
    uint8_t old = msr_ & 0xF0;
    uint8_t changed = old ^ inputs;
    msr_ = uint8_t(inputs | (msr_ & kMsrDeltas) | ((changed >> 4) & (kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd)));
    if ((old & kMsrRi) && !(inputs & kMsrRi)) msr_ |= kMsrTrailingRi;
}

void Uart8250::applyLineSettings() {
    LineSettings s;
    uint32_t divisor = uint32_t(dlm_) << 8 | dll_;
    // The latch is 0 from power-on until the driver programs a rate, and the
    // driver's look at it when it opens the port (to put it back at the end)
    // rewrites LCR with the power-on format. Handing that to the host would
    // set a rate of 0, which on a tty is the hang-up rate and drops DTR: the
    // host line gets its settings once the driver has programmed a rate.
    if (divisor == 0) return;
    s.baud = int32_t(kUartClockHz / 16 / divisor);
    s.dataBits = 5 + (lcr_ & kLcrWordLength);
    if (!(lcr_ & kLcrParityEnable)) {
        s.parity = Parity::None;
    } else if (lcr_ & kLcrStickParity) {
        s.parity = (lcr_ & kLcrEvenParity) ? Parity::Space : Parity::Mark;
    } else {
        s.parity = (lcr_ & kLcrEvenParity) ? Parity::Even : Parity::Odd;
    }
    s.stopBits = (lcr_ & kLcrStopBits) ? 2 : 1;
    s.breakOn = lcr_ & kLcrBreak;
    if (settingsApplied_ && s.baud == applied_.baud && s.dataBits == applied_.dataBits &&
        s.parity == applied_.parity && s.stopBits == applied_.stopBits && s.breakOn == applied_.breakOn) {
        return;
    }
    applied_ = s;
    settingsApplied_ = true;
    // A byte still held in THR belongs to the old settings: hand it to the
    // host first, so new settings never swallow or garble it.
    flushTransmitter();
    line_->configure(s);
}

void Uart8250::flushTransmitter() {
    if (thrFull_) {
        thrFull_ = false;
        shiftOut(thr_);
        threPending_ = true;
    }
    tsrBusy_ = false;
    writeOutput();
}

void Uart8250::applyOutputs() {
    // In loopback the outputs are cut off from the connector.
    bool loop = mcr_ & kMcrLoop;
    // Opening a tty has raised DTR and RTS already (a network line's far side
    // keeps its port's own), while the UART's MCR is 0 from power-on, and the
    // driver's first MCR writes (OUT1, OUT2, loopback off, then DTR alone)
    // carry the clear bits along. Pushing those would drop DTR and RTS for a
    // moment before the driver raises them, and a register may take that as
    // the PC going away. So an output is the driver's from the first write
    // that raises it (or switches loopback on, which cuts both off); until
    // then it stays on, as the opening left it.
    if (loop || (mcr_ & kMcrDtr)) dtrDriven_ = true;
    if (loop || (mcr_ & kMcrRts)) rtsDriven_ = true;
    if (!dtrDriven_ && !rtsDriven_) return;
    bool dtr = !dtrDriven_ || (!loop && (mcr_ & kMcrDtr));
    bool rts = !rtsDriven_ || (!loop && (mcr_ & kMcrRts));
    if (outputsApplied_ && dtr == appliedDtr_ && rts == appliedRts_) return;
    appliedDtr_ = dtr;
    appliedRts_ = rts;
    outputsApplied_ = true;
    line_->setOutputs(dtr, rts);
}

void Uart8250::poll(uint64_t nowNs) {
    if (!present()) return;
    advanceTransmitter(nowNs);
    fillFromHost(nowNs);
    loadReceiver();
    // Sampling costs a call to the host per wake, and the interrupt thread wakes
    // for every byte received: without the modem-status interrupt only an MSR
    // read needs the lines (it samples them itself), so the deltas are gathered
    // at the modem poll's pace.
    if ((ier_ & kIerModemStatus) || nowNs - lastModemSampleNs_ >= kModemSampleNs) {
        lastModemSampleNs_ = nowNs;
        sampleModemInputs();
    }
    updateInterrupt();
}

}  // namespace tavcom::platform
