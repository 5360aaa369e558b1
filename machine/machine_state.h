// The virtual PC's state and the calls its parts make on each other: the bus
// with the 8259 pair and the vectors (bus.cpp), each line's interrupt thread
// (interrupt_thread.cpp), the main line's transmit run-ahead
// (transmit_ahead.cpp), the receive plan of its idle sleep (receive_plan.cpp),
// and the lines behind the UARTs with the machine's start and reset
// (machine.cpp). Nothing outside those files includes it.
//
// Concurrency model. A "CPU" mutex stands for the processor: the interrupt
// thread holds it while a routine runs, and a main-line thread holds it
// between InterruptsOff and InterruptsOn. So no routine runs inside a main
// line's interrupts-off section, and a main line cannot enter one while a
// routine runs. Inside a routine the interrupt flag only changes the thread's
// own state: the routine already owns the processor, and nested delivery is
// not modelled (routines run one after the other). The bus mutex serialises
// register accesses and is never held while taking the CPU mutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_line.h"
#include "machine/machine.h"
#include "machine/uart8250.h"

namespace tavcom::platform {

inline constexpr int kComCount = int(kComPorts.size());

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

// The one machine. Never destroyed: interrupt threads and exit handlers may
// use it until the very end of the process.
Machine& TheMachine();

// What the processor is doing on this thread.
struct CpuContext {
    bool inInterrupt = false;
    bool interruptFlag = true;  // inside a routine: the routine's own flag
    bool holdsCpu = false;      // main line: interrupts are off
    int threClearReads = 0;
    int transmitAhead = 0;  // TransmitAhead objects alive on this thread
};
extern thread_local constinit CpuContext Context;

// bus.cpp
// The COM port (0-based) whose UART decodes port, with the register offset;
// -1 when none does.
int ComOfPort(uint16_t port, uint8_t& offset);
// The COM port whose UART sits at base, or -1.
int ComOfBase(uint16_t base);
// Bus held. Lets an interrupt thread see a request that a register access or
// a mask change has just made deliverable.
void KickIfDeliverable(Machine& m);
// Bus not held: runs the routines of the deliverable requests one by one.
void DeliverInterrupts(Machine& m);

// interrupt_thread.cpp
// Wakes COM c's interrupt thread to look at its UART again.
void KickThread(Machine& m, int c);
// How long after a byte is due the interrupt thread moves it on should the
// main line not.
uint64_t TxFallbackNs(const ComLine& com);
// The reason when the host has no thread to give (a process or memory
// limit), else empty.
std::string StartThread(Machine& m, int c);
// Stops the thread of one COM port (bus not held).
void StopThread(Machine& m, int c);

// transmit_ahead.cpp
// Bus held through lock: sleeps out the time COM c's transmitter has run
// ahead and hands its batch to the host line. mayLeave: a terminating signal
// that came in during the sleep ends the run.
void Settle(Machine& m, int c, std::unique_lock<std::mutex>& lock, bool mayLeave);
// Bus held. Before an access: whether the bytes the transmitter shifts out
// are held back for a batch.
void HoldOutputFor(Machine& m, int c, bool ahead);
// Bus held. After an access that ran ahead at nowNs: the bytes it shifted out
// join the batch.
void NoteRunAhead(Machine& m, int c, uint64_t nowNs);
// Bus held through lock. A THRE wait of the plain transmit path that finds a
// byte held in THR past nowNs: the virtual clock runs on to when THRE rises.
// False when the wait must run on the host's clock instead.
bool RunAheadToThre(Machine& m, int c, std::unique_lock<std::mutex>& lock, uint64_t nowNs);

// machine.cpp
// Opens the device behind a UART on its first access (bus not held).
void EnsureLine(Machine& m, int c);

}  // namespace tavcom::platform
