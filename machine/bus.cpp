// The virtual PC's bus: port I/O (InPort, OutPort) to the two UARTs and the
// 8259 pair, the interrupt vector table, the processor's interrupt flag, and
// the delivery of a request to the routine in its vector. The concurrency
// model is in machine_state.h.
//
// An 8259 level, and what moves it on:
//   idle        its request low, or masked   -> a UART raises its request
//               with the level unmasked: requested
//   requested   nothing of higher priority in service: KickIfDeliverable wakes
//               the interrupt threads, and the first to look (or a main line
//               that takes in the line itself) runs DeliverOne -> in service
//   in service  the vector's routine runs, holding the CPU; the driver's
//               non-specific EOI (OutPort 0x20, 0x20) -> idle
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "machine/machine_internal.h"
#include "machine/machine_state.h"

namespace tavcom::platform {

namespace {

constexpr uint16_t kPicMasterCommand = 0x20;
constexpr uint16_t kPicMasterMask = 0x21;
constexpr uint16_t kPicSlaveCommand = 0xA0;
constexpr uint16_t kPicSlaveMask = 0xA1;
constexpr uint8_t kPicNonSpecificEoi = 0x20;

// Consecutive LSR reads showing THR still full before the reader sleeps out
// the rest of the character time.
constexpr int kThreSpinsBeforeSleep = 2;
constexpr uint64_t kMaxThreSleepNs = 100'000'000;

// The master's request lines from the UARTs (bus held).
uint8_t MasterRequests(Machine& m) {
    uint8_t requests = 0;
    for (int c = 0; c < kComCount; ++c) {
        if (m.uarts[c].interruptRequest()) requests |= uint8_t(1u << kComPorts[c].irq);
    }
    return requests;
}

bool Deliverable(Machine& m) { return m.master.nextDeliverable(MasterRequests(m)) >= 0; }

// Runs one pending interrupt; false when none is deliverable.
bool DeliverOne(Machine& m) {
    std::unique_lock cpu(m.cpu);  // waits out a main line's interrupts-off section
    InterruptRoutine routine;
    {
        std::lock_guard lock(m.bus);
        int level = m.master.nextDeliverable(MasterRequests(m));
        if (level < 0) return false;
        m.master.inService |= uint8_t(1u << level);
        routine = m.vectors[8 + level];
    }
    Context.inInterrupt = true;
    Context.interruptFlag = false;  // the processor clears IF on entry
    routine();
    Context.inInterrupt = false;
    return true;
}

// What InPort and OutPort do alike around an access to a UART register: the
// device opened on its first access, the bus held from then on, and what the
// main line's transmitter owes settled first, unless the access is the one
// register of the plain transmit path that runs ahead of the host's clock
// (runAheadRegister: LSR for its THRE waits, THR for its bytes), so that
// every other access observes the UART, the line and the time as on a PC.
struct UartAccess {
    UartAccess(int c, uint8_t offset, uint8_t runAheadRegister)
        : m(TheMachine()), c(c), uart(m.uarts[c]), com(m.coms[c]) {
        EnsureLine(m, c);
        lock = std::unique_lock(m.bus);
        ahead = Context.transmitAhead > 0 && !Context.inInterrupt && offset == runAheadRegister &&
                uart.transmitMayRunAhead();
        if (!ahead && !Context.inInterrupt) Settle(m, c, lock, true);
    }
    // The time the access happens at: the host's clock, or as far as the
    // run-ahead has got.
    uint64_t now() const {
        uint64_t ns = MonotonicNs();
        if (ahead && com.tx.owes.load()) ns = std::max(ns, com.tx.aheadNs);
        return ns;
    }
    // Around the register access at nowNs: where the bytes it shifts out go.
    void before() { HoldOutputFor(m, c, ahead); }
    void after(uint64_t nowNs) {
        if (ahead) NoteRunAhead(m, c, nowNs);
    }

    Machine& m;
    const int c;
    Uart8250& uart;
    ComLine& com;
    std::unique_lock<std::mutex> lock;
    bool ahead = false;
};

// An LSR read of the main line (or of a routine) that finds a byte held in
// THR: a THRE wait. On the plain transmit path it runs ahead; else the main
// line sleeps out the character time rather than spin, and the value read
// afterwards is the one the spin would end on.
void PaceThreWait(UartAccess& access, uint64_t nowNs) {
    uint64_t heldUntil = 0;
    const bool ranAhead = access.ahead && RunAheadToThre(access.m, access.c, access.lock, nowNs);
    if (ranAhead || Context.inInterrupt || !access.uart.transmitHeld(heldUntil)) {
        Context.threClearReads = 0;
        return;
    }
    access.com.mainLine.txPolling.store(true);
    // Whatever kept the run-ahead from going on, the wait below runs on the
    // host's clock.
    if (access.ahead) Settle(access.m, access.c, access.lock, true);
    if (++Context.threClearReads <= kThreSpinsBeforeSleep) return;
    const uint64_t now = MonotonicNs();
    if (heldUntil <= now) return;
    access.lock.unlock();
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(heldUntil - now, kMaxThreSleepNs)));
    CheckTerminate();
    access.lock.lock();
}

// A THR write: the byte now held in THR moves on when the shift register is
// done; the interrupt thread may be asleep for longer than that (it last
// looked when the transmitter was idle), and if the main line stops polling
// LSR now, only that thread sends the byte. A main line in a THRE wait moves
// it on with its next LSR read, and hands it over when it goes idle
// (MainLineIdle). Either way the thread must look again before the fallback
// runs out: if it last planned a longer sleep, wake it to plan anew. A batch
// waiting to be settled needs the same: the main line hands it over when it
// next observes anything, the thread after the fallback.
void WakeThreadForHeldByte(UartAccess& access) {
    ComLine& com = access.com;
    uint64_t until = 0;
    const bool held = access.uart.transmitHeld(until);
    if (!held && com.tx.owes.load()) until = com.tx.aheadNs;
    if (!held && !com.tx.owes.load()) return;
    const bool mainMovesIt = !Context.inInterrupt && (com.mainLine.txPolling.load() || access.ahead);
    const uint64_t latest = std::max(until, MonotonicNs()) + TxFallbackNs(com);
    if (!mainMovesIt || com.thread.wakeAtNs.load() > latest) KickThread(access.m, access.c);
}

uint8_t ReadPic(Machine& m, uint16_t port) {
    std::lock_guard lock(m.bus);
    switch (port) {
        case kPicMasterMask: return m.master.mask;
        case kPicSlaveMask: return m.slave.mask;
        case kPicMasterCommand:
        case kPicSlaveCommand: return 0;  // request register: nothing latched
        default: return 0xFF;             // nothing answers: the bus floats high
    }
}

void WritePic(Machine& m, uint16_t port, uint8_t value) {
    std::lock_guard lock(m.bus);
    switch (port) {
        case kPicMasterMask: m.master.mask = value; break;
        case kPicSlaveMask: m.slave.mask = value; break;
        case kPicMasterCommand:
            if (value == kPicNonSpecificEoi) m.master.endOfInterrupt();
            break;
        case kPicSlaveCommand:
            if (value == kPicNonSpecificEoi) m.slave.endOfInterrupt();
            break;
        default: break;
    }
    KickIfDeliverable(m);
}

}  // namespace

int ComOfPort(uint16_t port, uint8_t& offset) {
    for (int c = 0; c < kComCount; ++c) {
        if (port >= kComPorts[c].base && port < kComPorts[c].base + 8) {
            offset = uint8_t(port - kComPorts[c].base);
            return c;
        }
    }
    return -1;
}

int ComOfBase(uint16_t base) {
    uint8_t offset = 0;
    const int c = ComOfPort(base, offset);
    return offset == 0 ? c : -1;
}

void KickIfDeliverable(Machine& m) {
    if (!Deliverable(m)) return;
    for (int c = 0; c < kComCount; ++c) KickThread(m, c);
}

void DeliverInterrupts(Machine& m) {
    for (;;) {
        {
            std::lock_guard lock(m.bus);
            if (!Deliverable(m)) return;
        }
        if (!DeliverOne(m)) return;
        NotifyMainLine();
    }
}

void PowerOnRoutine() {}

bool InInterruptContext() { return Context.inInterrupt; }
bool HoldsInterruptsOff() { return Context.holdsCpu; }

uint8_t InPort(uint16_t port) {
    uint8_t offset = 0;
    const int c = ComOfPort(port, offset);
    if (c < 0) return ReadPic(TheMachine(), port);
    UartAccess access(c, offset, reg8250::kLsr);
    const uint64_t start = access.now();
    if (offset == reg8250::kLsr) PaceThreWait(access, start);
    const uint64_t now = access.now();
    access.before();
    const uint8_t value = access.uart.read(offset, now);
    access.after(now);
    KickIfDeliverable(access.m);
    return value;
}

void OutPort(uint16_t port, uint8_t value) {
    uint8_t offset = 0;
    const int c = ComOfPort(port, offset);
    if (c < 0) {
        WritePic(TheMachine(), port, value);
        return;
    }
    UartAccess access(c, offset, reg8250::kRbrThr);
    const uint64_t now = access.now();
    access.before();
    access.uart.write(offset, value, now);
    access.after(now);
    if (offset == reg8250::kRbrThr) {
        Context.threClearReads = 0;
        WakeThreadForHeldByte(access);
    }
    KickIfDeliverable(access.m);
}

void InterruptsOff() {
    if (Context.inInterrupt) {
        Context.interruptFlag = false;
        return;
    }
    if (!Context.holdsCpu) {
        TheMachine().cpu.lock();
        Context.holdsCpu = true;
    }
}

void InterruptsOn() {
    if (Context.inInterrupt) {
        Context.interruptFlag = true;
        return;
    }
    if (Context.holdsCpu) {
        Context.holdsCpu = false;
        TheMachine().cpu.unlock();
    }
}

InterruptRoutine GetVector(uint8_t number) {
    Machine& m = TheMachine();
    std::lock_guard lock(m.bus);
    return m.vectors[number];
}

void SetVector(uint8_t number, InterruptRoutine routine) {
    Machine& m = TheMachine();
    {
        std::lock_guard lock(m.bus);
        m.vectors[number] = routine;
        KickIfDeliverable(m);
    }
    if (number == 0x1B || number == 0x23) {
        EnsureStarted();
        BreakVectorChanged(number, routine != PowerOnRoutine && routine != nullptr);
    }
}

}  // namespace tavcom::platform
