// The virtual PC's bus: port I/O to the two UARTs and the 8259 pair, the
// interrupt vector table, the processor's interrupt flag, and the interrupt
// threads that run the installed routines when a UART asks for service.
//
// Concurrency model. A "CPU" mutex stands for the processor: the interrupt
// thread holds it while a routine runs, and a main-line thread holds it
// between InterruptsOff and InterruptsOn. So no routine runs inside a main
// line's interrupts-off section, and a main line cannot enter one while a
// routine runs. Inside a routine the interrupt flag only changes the thread's
// own state: the routine already owns the processor, and nested delivery is
// not modelled (routines run one after the other). The bus mutex serialises
// register accesses and is never held while taking the CPU mutex.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/host_line.h"
#include "platform/machine_internal.h"
#include "platform/platform.h"
#include "platform/uart8250.h"

namespace tavcom::platform {

namespace {

constexpr int kComCount = int(kComPorts.size());

constexpr uint16_t kPicMasterCommand = 0x20;
constexpr uint16_t kPicMasterMask = 0x21;
constexpr uint16_t kPicSlaveCommand = 0xA0;
constexpr uint16_t kPicSlaveMask = 0xA1;
constexpr uint8_t kPicNonSpecificEoi = 0x20;

// Waits of the interrupt thread when nothing is due sooner.
constexpr int64_t kIdleWaitUs = 200'000;
constexpr int64_t kModemPollUs = 10'000;  // while the modem-status interrupt is enabled
// Consecutive LSR reads showing THR still full before the reader sleeps out
// the rest of the character time.
constexpr int kThreSpinsBeforeSleep = 2;
constexpr uint64_t kMaxThreSleepNs = 100'000'000;
// While a main line polls LSR for THRE it moves the byte held in THR on
// itself, and the interrupt thread stays asleep; should the main line stop
// polling without going idle in the clock (which hands the byte over at once),
// the thread still moves it on after this long (see TxFallbackNs).
constexpr uint64_t kMainTxFallbackNs = 20'000'000;
// A byte held in THR past its time because the host device's queue has not
// drained yet: how often the interrupt thread looks again.
constexpr uint64_t kHostDrainPollNs = 200'000;
// A main line that sleeps in the clock waits on a tty's input itself and runs
// the interrupt routine when a byte comes (the processor was idle anyway), so
// a byte wakes one thread instead of two. The interrupt thread keeps off the
// descriptor while a main line has done so within this time, and looks again
// after it, in case the main line has stopped sleeping in the clock. With
// nothing else due, the thread sleeps the whole park meanwhile: it woke five
// times a second through every transfer, a sixth of the wakes of an upload
// at 19200 baud, to find the main line still watching. A main line that goes
// idle hands over what the transmitter holds itself (MainLineIdle), and a
// wait that is about to give up takes in the line itself (TakeInHostInput),
// so the park only bounds how late the bytes of a main line that has
// stopped waiting are taken in; the host's buffer holds them meanwhile.
constexpr uint64_t kMainWatchParkNs = 1'000'000'000;
// How far the main line's transmitter may run ahead of the host's clock (see
// TransmitAhead): a batch is at most this long on the wire. It bounds how late
// a key or a signal is seen while a long frame goes out at a low rate, and
// how much a device that paces its own output has queued at a time. A
// packet of 200 bytes at 19200 baud (104 ms) goes out in one batch: split in
// two, it woke the main line once more for every packet of an upload.
constexpr uint64_t kMaxAheadNs = 150'000'000;
// The margins a plan for bytes owed leaves for a far side whose clock runs
// fast (see LeaveLineAway), as a part of a character time for each character.
// The wide one (3%, what a receiver can sample at all) leaves a record's last
// few bytes to wakes of their own, one or two more a record. Crystals and the
// dividers of the usual rates keep well inside the narrow one (a 2048th,
// 0.05%), which keeps a record of 250 characters an eighth of a character
// early: the read before its last byte takes all the others. A line is
// planned with the narrow one once this many of its far side's characters
// have been timed at no faster than the line's rate less that margin.
constexpr uint64_t kNarrowMarginDivisor = 2048;
constexpr uint64_t kWideMarginDivisor = 32;
constexpr uint64_t kTimedCharactersEnough = 512;
// A plan also ends this part of a character early, for a wake that comes a
// little late: the last byte must still find the line watched.
constexpr uint64_t kEarlyFraction = 8;

// One 8259 in fully nested mode: a level in service blocks itself and every
// lower-priority level until its end of interrupt.
struct Pic8259 {
    uint8_t mask = 0xFF;     // power-on: every input masked
    uint8_t inService = 0;

    int nextDeliverable(uint8_t requests) const {
        for (int level = 0; level < 8; ++level) {
            uint8_t bit = uint8_t(1u << level);
            if (inService & bit) return -1;
            if ((requests & bit) && !(mask & bit)) return level;
        }
        return -1;
    }
    void endOfInterrupt() { inService &= uint8_t(inService - 1); }  // highest priority = lowest set bit
};

// One COM port's line and the state around it, in groups by the part of the
// virtual PC that owns them: who writes each group, and under what lock.
struct ComLine {
    // The host line behind the UART. Under Machine::bus; written by the main
    // line when it opens, installs or releases the line (machine.cpp).
    std::shared_ptr<HostLine> line;
    bool tried = false;       // the device was opened (or failed) since reset
    bool fromDevice = false;  // opened by us, restored and closed by us

    // The line's interrupt thread (interrupt_thread.cpp). The main line starts
    // and stops it; anyone kicks it; the thread alone writes wakeAtNs.
    struct InterruptThread {
        std::thread handle;
        std::atomic<bool> stop{false};
        std::atomic<bool> kicked{false};
        // When the thread next looks at the UART on its own (monotonic ns).
        std::atomic<uint64_t> wakeAtNs{0};
    } thread;

    // What the main line is doing with the line, which the interrupt thread
    // reads to keep off it. Written by the main line alone, with or without
    // the bus.
    struct MainLineUse {
        // In a THRE wait: it sleeps out the character time in its LSR reads
        // and moves the held byte on itself (bus.cpp; cleared when it goes
        // idle, transmit_ahead.cpp).
        std::atomic<bool> txPolling{false};
        // It waits on the line's input in its idle sleep (see
        // kMainWatchParkNs), and when it last did (receive_plan.cpp).
        std::atomic<bool> watching{false};
        std::atomic<uint64_t> watchedNs{0};
    } mainLine;

    // The transmit run-ahead (transmit_ahead.cpp): the main line's transmitter
    // has run ahead of the host's clock up to aheadNs, and the bytes it
    // shifted out wait in the UART until that time is slept out. Under
    // Machine::bus; owes is also read without it by the clock.
    struct TransmitRunAhead {
        std::atomic<bool> owes{false};
        uint64_t aheadNs = 0;
    } tx;

    // The receive plan (receive_plan.cpp), written by the main line under
    // Machine::bus (awayUntilNs also read without it).
    struct ReceivePlan {
        // Until then (monotonic ns) the main line's idle sleep leaves the line
        // out of its poll set: the bytes the driver expects cannot all have
        // come (see ExpectReceive).
        std::atomic<uint64_t> awayUntilNs{0};
        // The UART's count of bytes taken from the host once the last of the
        // bytes expected has come.
        uint64_t expectedTotal = 0;
        // Whether the line was last seen to deliver its bytes as they come
        // off the wire, one a wake: only then does leaving it alone for the
        // bytes owed save wakes. A line that hands over what it has in
        // batches wakes the main line once a batch anyway, and a planned read
        // in between would find nothing.
        bool deliversSingly = true;
        // How fast the far side's characters have been seen to come, for the
        // margin of the plans (see LeaveLineAway): a stretch of bytes owed is
        // timed from the look its first plan was made from (spanStartNs, 0
        // while none is timed, and the bytes taken by then) to the read that
        // completes it, and the stretches timed so far add up.
        uint64_t spanStartNs = 0;
        uint64_t spanStartTaken = 0;
        uint64_t timedNs = 0;
        uint64_t timedCharacters = 0;
    } rx;
};

struct Machine {
    std::mutex bus;
    std::array<Uart8250, kComCount> uarts;
    Pic8259 master;
    Pic8259 slave;
    std::array<InterruptRoutine, 256> vectors;
    std::array<ComLine, kComCount> coms;
    std::string lastLineError;

    std::mutex cpu;

    std::mutex waitMutex;
    std::condition_variable waitCv;

    Machine() { vectors.fill(PowerOnRoutine); }
};

// Never destroyed: interrupt threads and exit handlers may use it until the
// very end of the process.
Machine& M() {
    static Machine* machine = new Machine();
    return *machine;
}

struct CpuContext {
    bool inInterrupt = false;
    bool interruptFlag = true;  // inside a routine: the routine's own flag
    bool holdsCpu = false;      // main line: interrupts are off
    int threClearReads = 0;
    int transmitAhead = 0;  // TransmitAhead objects alive on this thread
};
thread_local CpuContext Context;

int ComOfPort(uint16_t port, uint8_t& offset) {
    for (int c = 0; c < kComCount; ++c) {
        if (port >= kComPorts[c].base && port < kComPorts[c].base + 8) {
            offset = uint8_t(port - kComPorts[c].base);
            return c;
        }
    }
    return -1;
}

// The COM port whose UART sits at base, or -1.
int ComOfBase(uint16_t base) {
    uint8_t offset = 0;
    const int c = ComOfPort(base, offset);
    return offset == 0 ? c : -1;
}

// The master's request lines from the UARTs (bus held).
uint8_t MasterRequests(Machine& m) {
    uint8_t requests = 0;
    for (int c = 0; c < kComCount; ++c) {
        if (m.uarts[c].interruptRequest()) requests |= uint8_t(1u << kComPorts[c].irq);
    }
    return requests;
}

bool Deliverable(Machine& m) { return m.master.nextDeliverable(MasterRequests(m)) >= 0; }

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

// Bus held through lock. Sleeps out the time the main line's transmitter has
// run ahead on COM c, so that what the driver observes next comes at the
// time it comes on a PC, then hands the batch to the host line in one write.
// mayLeave: a terminating signal that came in during the sleep ends the run.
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

// Bus held. Before an access: bytes the transmitter shifts out go to the host
// at once, unless the access runs ahead or they would queue behind a batch the
// main line has not settled yet.
void HoldOutputFor(Machine& m, int c, bool ahead) { m.uarts[c].holdOutput(ahead || m.coms[c].tx.owes.load()); }

// Bus held. After an access that ran ahead at nowNs: the bytes it shifted out
// belong to the batch, unless they are due already (a frame's first byte,
// which goes straight into the shift register, leaves at once).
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

// Bus held. Plans how long the main line's idle sleep may leave the line
// alone for the bytes still expected (see ExpectReceive), from the last look
// at the host line, which held nothing more: the next of them may end at any
// moment after it, each further one a character time after the one before.
// The wait ends just before the last can have come at the earliest: what has
// come by then is taken in one read, and the last wakes the line as it comes,
// so the answer is never read later than it would be without the plan. The
// far side's clock may run a little fast: each character is planned short by
// a margin, the narrow one once the far side has been timed at the line's
// rate (see TimeFarSide), the wide one until then. Two bytes or fewer gain
// nothing: the first may already be there.
void LeaveLineAway(ComLine& com, const Uart8250& uart) {
    const uint64_t taken = uart.hostBytesTaken();
    if (com.rx.expectedTotal < taken + 3) return;
    const uint64_t owed = com.rx.expectedTotal - taken;
    const uint64_t character = uart.characterTimeNs();
    if (character == 0) return;
    const bool timed = com.rx.timedCharacters >= kTimedCharactersEnough &&
                       com.rx.timedNs >= com.rx.timedCharacters * (character - character / kNarrowMarginDivisor);
    const uint64_t margin = character / (timed ? kNarrowMarginDivisor : kWideMarginDivisor);
    const uint64_t until = uart.lastHostLookNs() + (owed - 1) * (character - margin) - character / kEarlyFraction;
    com.rx.awayUntilNs.store(std::max(com.rx.awayUntilNs.load(), until));
    if (com.rx.spanStartNs == 0) {
        com.rx.spanStartNs = uart.lastHostLookNs();
        com.rx.spanStartTaken = taken;
    }
}

// Bus held, after a look at the host line that ended at endNs. Once the bytes
// owed have all come, the stretch since its first plan is timed: the byte
// after the look the plan was made from came after that look, the last one
// taken before endNs, and a far side at rate r sends the ones between no
// faster than r. So the time is an upper bound of what the far side takes
// for the characters: pauses and late wakes only lengthen it, never make a
// far side look faster than it is.
void TimeFarSide(ComLine& com, const Uart8250& uart, uint64_t endNs) {
    const uint64_t taken = uart.hostBytesTaken();
    if (com.rx.spanStartNs == 0 || taken < com.rx.expectedTotal) return;
    if (taken >= com.rx.spanStartTaken + 2 && endNs > com.rx.spanStartNs) {
        com.rx.timedNs += endNs - com.rx.spanStartNs;
        com.rx.timedCharacters += taken - com.rx.spanStartTaken - 1;
    }
    com.rx.spanStartNs = 0;
}

void KickThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    if (!com.line || com.thread.kicked.exchange(true)) return;
    com.line->wake();
    std::lock_guard lock(m.waitMutex);
    m.waitCv.notify_all();
}

// Bus held. Lets an interrupt thread see a request that a register access or a
// mask change has just made deliverable.
void KickIfDeliverable(Machine& m) {
    if (!Deliverable(m)) return;
    for (int c = 0; c < kComCount; ++c) KickThread(m, c);
}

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

// Whether a main line watches COM c's input in its idle sleep, so that its
// interrupt thread keeps off the descriptor (see kMainWatchParkNs). A main
// line that runs ahead with a batch comes back to the line when the batch is
// due (at most kMaxAheadNs away) and waits for the answer in its idle sleep:
// a frame longer than the park must not hand the line to the thread, or both
// wake for the answer.
bool MainWatches(const ComLine& com) {
    const uint64_t watchedNs = com.mainLine.watchedNs.load();
    return com.mainLine.watching.load() || MonotonicNs() - watchedNs < kMainWatchParkNs ||
           (watchedNs != 0 && com.tx.owes.load());
}

// How long after a byte is due the interrupt thread moves it on should the
// main line not (see kMainTxFallbackNs). While the main line watches the line
// it is longer: a shorter time woke the thread several times for every frame
// sent, though the main line always hands the bytes over itself. It stays
// well under the park: a byte the main line left behind after all goes out
// within a quarter of a second.
constexpr uint64_t kMainWatchTxFallbackNs = 250'000'000;
uint64_t TxFallbackNs(const ComLine& com) { return MainWatches(com) ? kMainWatchTxFallbackNs : kMainTxFallbackNs; }

constexpr int64_t kNothingDue = INT64_MAX;

// Bus held: the thread's look at COM c's UART at now. Returns how long until
// the thread must look again (kNothingDue: nothing is due).
int64_t LookAtUart(Machine& m, int c, uint64_t now) {
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    int64_t timeoutUs = kNothingDue;
    // While the main line watches the input, what has come is its to take:
    // the plan of its sleep counts on it (see ExpectReceive), and a read here
    // would only wake it for bytes it means to take later in one go. The
    // transmitter still moves on, and the modem lines are still watched when
    // their interrupt is on.
    const bool leaveInput = !uart.modemInterruptEnabled() && MainWatches(com);
    if (com.tx.owes.load() && com.tx.aheadNs <= now) com.tx.owes.store(false);
    HoldOutputFor(m, c, false);
    if (leaveInput) {
        uart.runTransmitter(now);
    } else {
        uart.poll(now);
    }
    if (uart.modemInterruptEnabled()) timeoutUs = kModemPollUs;
    if (uart.outputWaiting()) {
        if (!com.tx.owes.load()) {
            uart.holdOutput(false);
            uart.writeOutput();
        } else {
            // The main line settles its batch when it next observes anything;
            // should it stop using the port without that, the batch still goes
            // out after the fallback.
            uint64_t dueUs = (com.tx.aheadNs + TxFallbackNs(com) - now + 999) / 1000;
            if (dueUs < uint64_t(timeoutUs)) timeoutUs = int64_t(dueUs);
        }
    }
    // Only a byte held in THR needs the thread at the end of a character: it
    // moves into the shift register and THRE rises. The end of the shift
    // register's last byte changes nothing but TEMT, which a read works out
    // for itself.
    uint64_t until = 0;
    if (uart.transmitHeld(until)) {
        uint64_t due = until;
        if (com.mainLine.txPolling.load()) {
            due = std::max(until, now) + TxFallbackNs(com);
        } else if (due <= now) {
            due = now + kHostDrainPollNs;  // poll() could not move it: the host is still sending
        }
        uint64_t dueUs = (due - now + 999) / 1000;
        if (dueUs < uint64_t(timeoutUs)) timeoutUs = int64_t(dueUs);
    }
    return timeoutUs;
}

// How long the thread sleeps when nothing wakes it: until what is due;
// kIdleWaitUs, or the park while the main line watches, when nothing is.
int64_t SleepUs(int64_t timeoutUs, bool mainWatches) {
    const int64_t parkUs = int64_t(kMainWatchParkNs / 1000);
    if (timeoutUs == kNothingDue) return mainWatches ? parkUs : kIdleWaitUs;
    return mainWatches ? std::min(timeoutUs, parkUs) : timeoutUs;
}

void LineThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    std::shared_ptr<HostLine> line = com.line;
    bool goneNoticed = false;
    while (!com.thread.stop.load()) {
        // Cleared before looking, so that a kick during the look is not lost.
        com.thread.kicked.store(false);
        int64_t timeoutUs;
        bool wantsInput;
        {
            std::lock_guard lock(m.bus);
            timeoutUs = LookAtUart(m, c, MonotonicNs());
            wantsInput = m.uarts[c].wantsHostInput();
        }
        DeliverInterrupts(m);
        // A main line may sleep through the ticks of a long wait (see
        // ClockWaitPlan); a line that has gone ends its wait as a byte would.
        if (!goneNoticed && !line->goneReason().empty()) {
            goneNoticed = true;
            NotifyMainLine();
        }
        if (com.thread.stop.load()) break;
        if (timeoutUs == 0) continue;
        const bool mainWatches = MainWatches(com);
        timeoutUs = SleepUs(timeoutUs, mainWatches);
        com.thread.wakeAtNs.store(MonotonicNs() + uint64_t(timeoutUs) * 1000);
        // A UART that wants no host input has been flooded and leaves its
        // line alone for a pause (see Uart8250::fillFromHost): the driver's
        // reads of RBR do not end that pause, only time does, so nothing
        // wakes the thread for room in the UART; it looks again when its
        // wait is over, at most kIdleWaitUs later.
        if (wantsInput && !mainWatches) {
            line->waitEvent(timeoutUs);
        } else {
            std::unique_lock lock(m.waitMutex);
            m.waitCv.wait_for(lock, std::chrono::microseconds(timeoutUs),
                              [&] { return com.thread.stop.load() || com.thread.kicked.load(); });
        }
    }
}

// The reason when the host has no thread to give (a process or memory
// limit), else empty.
std::string StartThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    com.thread.stop = false;
    com.thread.kicked = false;
    com.mainLine.watching = false;
    com.mainLine.watchedNs = 0;
    com.rx.awayUntilNs = 0;
    com.rx.deliversSingly = true;
    com.rx.spanStartNs = 0;
    com.rx.timedNs = 0;
    com.rx.timedCharacters = 0;
    try {
        com.thread.handle = std::thread(LineThread, std::ref(m), c);
    } catch (const std::system_error& e) {
        return "COM" + std::to_string(c + 1) + ": cannot start the line's interrupt thread: " + e.code().message();
    } catch (const std::bad_alloc&) {
        return "COM" + std::to_string(c + 1) + ": cannot start the line's interrupt thread: out of memory";
    }
    return {};
}

// Bus held through lock: a line whose thread could not start is no line.
// Its device is put back outside the bus, as ReleaseLine does.
void DropUnstartedLine(Machine& m, int c, std::unique_lock<std::mutex>& lock, std::string reason) {
    ComLine& com = m.coms[c];
    std::shared_ptr<HostLine> line = std::move(com.line);
    com.line = nullptr;
    com.fromDevice = false;
    m.uarts[c].connect(nullptr);
    m.lastLineError = std::move(reason);
    lock.unlock();
    if (line) line->restore();
    lock.lock();
}

// Stops the thread of one COM port (bus not held).
void StopThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    if (!com.thread.handle.joinable()) return;
    com.thread.stop = true;
    if (com.line) com.line->wake();
    {
        std::lock_guard lock(m.waitMutex);
        m.waitCv.notify_all();
    }
    if (com.thread.handle.get_id() == std::this_thread::get_id()) {
        com.thread.handle.detach();
    } else {
        com.thread.handle.join();
    }
}

// Drops one COM port's line (bus not held; thread already stopped).
void ReleaseLine(Machine& m, int c) {
    std::shared_ptr<HostLine> line;
    {
        std::unique_lock lock(m.bus);
        ComLine& com = m.coms[c];
        // The last byte the driver wrote may still sit in the modelled THR:
        // without this it would never reach the line (the closing EOTs).
        if (com.line) {
            Settle(m, c, lock, false);
            m.uarts[c].flushTransmitter();
        }
        com.tx.owes.store(false);
        com.tx.aheadNs = 0;
        com.rx.awayUntilNs = 0;
        line = std::move(com.line);
        com.line = nullptr;
        com.tried = false;
        com.fromDevice = false;
        m.uarts[c].connect(nullptr);
    }
    if (line) line->restore();
}

// Opens the device behind a UART on its first access (bus not held). What
// the run cannot get for it (the machine's start, memory, the thread) leaves
// the UART without a line, as a device that cannot be opened does, with the
// reason for the driver's caller.
void EnsureLine(Machine& m, int c) {
    {
        std::lock_guard lock(m.bus);
        if (m.coms[c].tried) return;
    }
    std::string error;
    std::shared_ptr<HostLine> line;
    if (EnsureStarted(error)) {
        try {
            line = OpenDeviceLine(c + 1, error);
        } catch (const std::bad_alloc&) {
            line = nullptr;
            error = "COM" + std::to_string(c + 1) + ": out of memory";
        }
    }
    if (line) TakeKeyboardTerminal();
    std::unique_lock lock(m.bus);
    ComLine& com = m.coms[c];
    if (com.tried) {  // another thread was first
        lock.unlock();
        if (line) line->restore();
        return;
    }
    com.tried = true;
    if (!line) {
        m.lastLineError = error;
        return;
    }
    com.line = line;
    com.fromDevice = true;
    m.uarts[c].reset();
    m.uarts[c].connect(line);
    if (std::string reason = StartThread(m, c); !reason.empty()) DropUnstartedLine(m, c, lock, std::move(reason));
}

void ShutDown() {
    Machine& m = M();
    for (int c = 0; c < kComCount; ++c) StopThread(m, c);
    for (int c = 0; c < kComCount; ++c) ReleaseLine(m, c);
    RestoreKeyboardTerminal();
    RestoreSignalHandling();
}

}  // namespace

void PowerOnRoutine() {}

bool EnsureStarted(std::string& error) {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        TuneHostTimers();
        failure = InstallSignalHandling();
        // Registered before the driver's exit handler, so it runs after it:
        // the driver puts the UART back, then the host device is restored.
        std::atexit(ShutDown);
    });
    if (failure.empty()) return true;
    error = failure;
    return false;
}

bool InInterruptContext() { return Context.inInterrupt; }

int MainLineWatchBegin(MainWatch* watches, int capacity, uint64_t& deadlineNs) {
    if (Context.inInterrupt || Context.holdsCpu) return 0;  // the routine could not run
    Machine& m = M();
    int n = 0;
    for (int c = 0; c < kComCount && n < capacity; ++c) {
        ComLine& com = m.coms[c];
        std::lock_guard lock(m.bus);
        // A connected line always has its interrupt thread (see StartThread).
        if (!com.line || !m.uarts[c].wantsHostInput()) continue;
        int fd = com.line->pollFd();
        if (fd < 0) continue;
        // The line stays out of the poll set while the bytes owed are not
        // due (the wake descriptor and the keyboard stay in: a key or a signal
        // is seen at once); the main line still counts as watching it, so the
        // interrupt thread keeps off the descriptor meanwhile.
        const uint64_t now = MonotonicNs();
        const uint64_t awayUntil = com.rx.awayUntilNs.load();
        const bool away = awayUntil > now;
        if (away) deadlineNs = std::min(deadlineNs, awayUntil);
        com.mainLine.watching = true;
        com.mainLine.watchedNs = now;
        watches[n++] = MainWatch{away ? -1 : fd, c, false, false, away};
    }
    return n;
}

void MainLineWatchEnd(const MainWatch* watches, int n) {
    Machine& m = M();
    bool polled = false;
    for (int i = 0; i < n; ++i) {
        const MainWatch& w = watches[i];
        ComLine& com = m.coms[w.com];
        const uint64_t now = MonotonicNs();
        com.mainLine.watchedNs = now;
        com.mainLine.watching = false;
        // A line left out is read once its bytes are due, whether or not the
        // sleep saw anything: what has come is taken in one read.
        const bool due = w.away && now >= com.rx.awayUntilNs.load();
        if (!w.input && !w.hangUp && !due) continue;
        std::lock_guard lock(m.bus);
        if (!com.line) continue;
        if (!w.input && !due) {
            // Hung up: the interrupt thread deals with the line from here on.
            // Data queued before a hang-up is taken first.
            com.line->pollHungUp();
            com.mainLine.watchedNs = 0;
            KickThread(m, w.com);
            continue;
        }
        HoldOutputFor(m, w.com, false);
        Uart8250& uart = m.uarts[w.com];
        const uint64_t before = uart.hostBytesTaken();
        uart.poll(MonotonicNs());
        TimeFarSide(com, uart, MonotonicNs());
        // What is still owed after the planned read is waited for on the line:
        // its bytes may have come in a batch that is not due yet (a device or
        // a peer that hands over what it has at once), and a second plan made
        // from now would sleep past them. A read that took a single byte saw
        // the line deliver as it goes, that byte just come: from it the rest
        // can be planned again (a line that delivers byte by byte wakes once
        // or twice at the end of a frame instead of once for each byte).
        const uint64_t taken = uart.hostBytesTaken() - before;
        if (taken == 1) {
            com.rx.deliversSingly = true;
            LeaveLineAway(com, uart);
        } else if (taken == 0 || w.input) {
            // A planned read that found nothing, or a wake on the line that
            // found several bytes: the line hands them over in batches.
            com.rx.deliversSingly = false;
        } else if (com.rx.deliversSingly) {
            // A planned read on a line that delivers as it goes took what had
            // come: the rest comes the same way, and is planned from here.
            LeaveLineAway(com, uart);
        }
        polled = true;
    }
    if (polled) DeliverInterrupts(m);
}

void ExpectReceive(uint16_t base, int32_t bytes) {
    uint8_t offset = 0;
    const int c = ComOfPort(base, offset);
    if (c < 0 || offset != 0 || Context.inInterrupt) return;
    Machine& m = M();
    std::lock_guard lock(m.bus);
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    // Only a line the main line's sleep watches itself, and whose bytes reach
    // the receiver from the host (loopback feeds it from the transmitter).
    if (!com.line || com.line->pollFd() < 0 || uart.loopback()) return;
    const int64_t owed = int64_t(bytes) - int64_t(uart.receivedWaiting());
    if (owed <= 0) return;
    // Bytes owed once the last ones have all come start a stretch of their
    // own (see TimeFarSide); more owed before then lengthen the one going on.
    if (uart.hostBytesTaken() >= com.rx.expectedTotal) com.rx.spanStartNs = 0;
    com.rx.expectedTotal = uart.hostBytesTaken() + uint64_t(owed);
    // A line that delivers in batches is planned again from its next single
    // byte, should it start delivering them as they come.
    if (com.rx.deliversSingly) LeaveLineAway(com, uart);
}

void TakeInHostInput(uint16_t base) {
    uint8_t offset = 0;
    const int c = ComOfPort(base, offset);
    if (c < 0 || Context.inInterrupt || Context.holdsCpu) return;
    Machine& m = M();
    {
        std::lock_guard lock(m.bus);
        if (!m.coms[c].line) return;
        HoldOutputFor(m, c, false);
        m.uarts[c].poll(MonotonicNs());
    }
    DeliverInterrupts(m);
    // The line's thread may have taken the bytes first and be inside the
    // interrupt routine with them (its level in service, so none was
    // deliverable here): the caller looks at the queue next and must find
    // them there, so that routine is waited out.
    std::lock_guard cpu(m.cpu);
}

void SettleTransmitters() {
    if (Context.inInterrupt) return;
    Machine& m = M();
    for (int c = 0; c < kComCount; ++c) {
        if (!m.coms[c].tx.owes.load()) continue;
        std::unique_lock lock(m.bus);
        Settle(m, c, lock, true);
    }
}

TransmitAhead::TransmitAhead() { ++Context.transmitAhead; }
TransmitAhead::~TransmitAhead() { --Context.transmitAhead; }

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

void MainLineIdle() {
    Machine& m = M();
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
bool HoldsInterruptsOff() { return Context.holdsCpu; }

namespace {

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

// What InPort and OutPort do alike around an access to a UART register: the
// device opened on its first access, the bus held from then on, and what the
// main line's transmitter owes settled first, unless the access is the one
// register of the plain transmit path that runs ahead of the host's clock
// (runAheadRegister: LSR for its THRE waits, THR for its bytes), so that
// every other access observes the UART, the line and the time as on a PC.
class UartAccess {
public:
    UartAccess(int c, uint8_t offset, uint8_t runAheadRegister)
        : m(M()), c(c), uart(m.uarts[c]), com(m.coms[c]) {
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

uint8_t InPort(uint16_t port) {
    uint8_t offset = 0;
    const int c = ComOfPort(port, offset);
    if (c < 0) return ReadPic(M(), port);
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
        WritePic(M(), port, value);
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
        M().cpu.lock();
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
        M().cpu.unlock();
    }
}

InterruptRoutine GetVector(uint8_t number) {
    Machine& m = M();
    std::lock_guard lock(m.bus);
    return m.vectors[number];
}

void SetVector(uint8_t number, InterruptRoutine routine) {
    Machine& m = M();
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

void InstallLine(int com, std::shared_ptr<HostLine> line) {
    if (com < 1 || com > kComCount) return;
    EnsureStarted();
    Machine& m = M();
    int c = com - 1;
    StopThread(m, c);
    ReleaseLine(m, c);
    if (!line) return;  // the next access opens the device again
    std::unique_lock lock(m.bus);
    ComLine& l = m.coms[c];
    l.line = line;
    l.tried = true;
    l.fromDevice = false;
    m.uarts[c].reset();
    m.uarts[c].connect(line);
    if (std::string reason = StartThread(m, c); !reason.empty()) DropUnstartedLine(m, c, lock, std::move(reason));
}

std::string LineGoneReason(uint16_t base) {
    const int c = ComOfBase(base);
    if (c < 0) return {};
    Machine& m = M();
    std::lock_guard lock(m.bus);
    const ComLine& com = m.coms[c];
    if (!com.line) return {};
    // The line first: once it has gone with nothing left, nothing more comes
    // into the UART, whose state read afterwards is then final.
    std::string reason = com.line->goneReason();
    if (reason.empty()) return {};
    const Uart8250& uart = m.uarts[c];
    const bool routineBusy = (m.master.inService & (1u << kComPorts[c].irq)) != 0;
    if (uart.receivedWaiting() > 0 || routineBusy) return {};
    return reason;
}

std::string FlushLineOutput(uint16_t base) {
    const int c = ComOfBase(base);
    if (c < 0) return {};
    Machine& m = M();
    std::unique_lock lock(m.bus);
    if (!m.coms[c].line) return {};
    Settle(m, c, lock, false);
    m.uarts[c].flushTransmitter();
    return m.coms[c].line ? m.coms[c].line->outputLost() : std::string();
}

std::string DeviceServerName(uint16_t base) {
    const int c = ComOfBase(base);
    if (c < 0) return {};
    Machine& m = M();
    std::lock_guard lock(m.bus);
    return m.coms[c].line ? m.coms[c].line->serverName() : std::string();
}

std::string LineOpenBeside(uint16_t base, long* pid) {
    if (pid != nullptr) *pid = 0;
    const int c = ComOfBase(base);
    if (c < 0) return {};
    Machine& m = M();
    std::lock_guard lock(m.bus);
    if (!m.coms[c].line) return {};
    if (pid != nullptr) *pid = m.coms[c].line->openBesidePid();
    return m.coms[c].line->openBeside();
}

bool ModemLinesReported(uint16_t base) {
    const int c = ComOfBase(base);
    if (c < 0) return false;
    Machine& m = M();
    std::lock_guard lock(m.bus);
    return m.coms[c].line && m.coms[c].line->reportsModemLines();
}

std::string LastLineError() {
    Machine& m = M();
    std::lock_guard lock(m.bus);
    return m.lastLineError;
}

void ResetMachine() {
    EnsureStarted();
    Machine& m = M();
    for (int c = 0; c < kComCount; ++c) StopThread(m, c);
    for (int c = 0; c < kComCount; ++c) ReleaseLine(m, c);
    {
        std::lock_guard lock(m.bus);
        for (Uart8250& uart : m.uarts) uart.reset();
        m.master = Pic8259{};
        m.slave = Pic8259{};
        m.vectors.fill(PowerOnRoutine);
        m.lastLineError.clear();
    }
    BreakVectorChanged(0x1B, false);
    BreakVectorChanged(0x23, false);
    ResetClock();
    ResetKeyboard();
}

}  // namespace tavcom::platform
