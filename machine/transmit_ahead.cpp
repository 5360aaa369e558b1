// The main line's transmit run-ahead. While a TransmitAhead is alive on the
// main line (the driver's plain transmit path), its THRE waits do not sleep
// out each character: the virtual clock runs ahead of the host's to when THRE
// rises, the bytes shifted out meanwhile wait in the UART as one batch, and
// the time owed is slept out, the batch written to the host line in one
// write, before the driver observes anything else.
//
// A COM line's run-ahead (ComLine::tx), and what moves it on:
//   in step   owes false: bytes go to the host line as they shift out
//             -> a THRE wait or THR write of the plain transmit path finds a
//             byte due later (RunAheadToThre, NoteRunAhead), or the main line
//             goes idle with one held (RunAheadToLastByte): ahead
//   ahead     owes true, aheadNs the virtual time; THRE waits and writes go
//             on from there until a batch would pass kMaxAheadNs
//             -> any other access of the main line, the clock
//             (SettleTransmitters), a flush or the line's release: settling
//             -> the main line stops without that: the interrupt thread
//             writes the batch TxFallbackNs after aheadNs (in step)
//   settling  Settle sleeps until aheadNs and writes the batch -> in step
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "machine/machine_internal.h"
#include "machine/machine_state.h"

namespace tavcom::platform {

namespace {

// How far the main line's transmitter may run ahead of the host's clock: a
// batch is at most this long on the wire. It bounds how late a key or a
// signal is seen while a long frame goes out at a low rate, and how much a
// device that paces its own output has queued at a time. A packet of 200
// bytes at 19200 baud (104 ms) goes out in one batch.
constexpr uint64_t kMaxAheadNs = 150'000'000;

// Sleeps until the monotonic clock reads untilNs. The host's sleep may end a
// little early (a Windows sleep counts whole milliseconds, cut short), and
// time owed must not be paid short: what is left is slept again, for a
// millisecond at least rather than in a spin.
void SleepUntilNs(uint64_t untilNs) {
    bool first = true;
    for (uint64_t now = MonotonicNs(); now < untilNs; now = MonotonicNs()) {
        const uint64_t left = untilNs - now;
        std::this_thread::sleep_for(std::chrono::nanoseconds(first ? left : std::max<uint64_t>(left, 1'000'000)));
        first = false;
    }
}

// Bus held. A main line that goes idle with a byte held in THR (the last of
// a frame sent through THRE waits, or one written while the byte before it
// still shifts out, as an answer right after a frame) has it waiting for the
// shift register, at most a character away. Rather than wake the interrupt
// thread to hand it to the host alone, the transmitter runs ahead to it: it
// goes out when its time has come, in a write of its own (or with a batch
// still owed), and the main line's sleep begins after it, a character later
// than it would have. A byte that cannot run ahead is the thread's to move
// (MainLineIdle kicks it): left to the fallback, an answer would wait 20 ms.
void RunAheadToLastByte(Machine& m, int c) {
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    uint64_t until = 0;
    if (!uart.transmitMayRunAhead() || !uart.transmitHeld(until)) return;
    if (until > MonotonicNs() + kMaxAheadNs) return;
    uart.holdOutput(true);
    uart.runTransmitter(until);
    com.tx.aheadNs = std::max(com.tx.aheadNs, until);
    com.tx.owes.store(true);
}

}  // namespace

// So that what the driver observes next comes at the time it comes on a PC.
void Settle(Machine& m, int c, std::unique_lock<std::mutex>& lock, bool mayLeave) {
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    if (com.tx.owes.load()) {
        const uint64_t until = com.tx.aheadNs;
        const uint64_t now = MonotonicNs();
        if (until > now) {
            if (com.line && com.line->pacesOutput()) uart.writeOutput();
            lock.unlock();
            SleepUntilNs(until);
            if (mayLeave) CheckTerminate();
            lock.lock();
        }
        com.tx.owes.store(false);
    }
    uart.holdOutput(false);
    if (uart.present()) uart.writeOutput();
}

// Bytes the transmitter shifts out go to the host at once, unless the access
// runs ahead or they would queue behind a batch the main line has not settled
// yet.
void HoldOutputFor(Machine& m, int c, bool ahead) { m.uarts[c].holdOutput(ahead || m.coms[c].tx.owes.load()); }

// The bytes belong to the batch unless they are due already (a frame's first
// byte, which goes straight into the shift register, leaves at once).
void NoteRunAhead(Machine& m, int c, uint64_t nowNs) {
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    if (!uart.outputWaiting()) return;
    if (!com.tx.owes.load() && nowNs <= MonotonicNs()) {
        uart.writeOutput();
        return;
    }
    com.tx.aheadNs = std::max(com.tx.aheadNs, nowNs);
    com.tx.owes.store(true);
}

bool RunAheadToThre(Machine& m, int c, std::unique_lock<std::mutex>& lock, uint64_t nowNs) {
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    uint64_t heldUntil = 0;
    if (!uart.transmitHeld(heldUntil) || heldUntil <= nowNs) return false;
    // The batch is long enough: hand it over, then start the next.
    if (heldUntil > MonotonicNs() + kMaxAheadNs) {
        Settle(m, c, lock, true);
        nowNs = MonotonicNs();
    }
    if (!uart.transmitHeld(heldUntil) || heldUntil <= nowNs || heldUntil > MonotonicNs() + kMaxAheadNs) return false;
    // The shift register is done at heldUntil: that is when the driver sees
    // THRE, and the virtual clock moves there at once.
    com.mainLine.txPolling.store(true);
    com.tx.aheadNs = heldUntil;
    com.tx.owes.store(true);
    return true;
}

void SettleTransmitters() {
    if (Context.inInterrupt) return;
    Machine& m = TheMachine();
    for (int c = 0; c < kComCount; ++c) {
        if (!m.coms[c].tx.owes.load()) continue;
        std::unique_lock lock(m.bus);
        Settle(m, c, lock, true);
    }
}

TransmitAhead::TransmitAhead() { ++Context.transmitAhead; }
TransmitAhead::~TransmitAhead() { --Context.transmitAhead; }

void MainLineIdle() {
    Machine& m = TheMachine();
    for (int c = 0; c < kComCount; ++c) {
        std::lock_guard lock(m.bus);
        if (m.coms[c].line) RunAheadToLastByte(m, c);
    }
    SettleTransmitters();
    for (int c = 0; c < kComCount; ++c) {
        m.coms[c].mainLine.txPolling.store(false);
        std::lock_guard lock(m.bus);
        uint64_t until = 0;
        if (m.coms[c].line && m.uarts[c].transmitHeld(until)) KickThread(m, c);
    }
}

}  // namespace tavcom::platform
