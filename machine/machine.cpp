// The lines behind the two UARTs and the machine around them: the one
// Machine, the host line opened on a UART's first access or installed by the
// caller, released with its transmitter flushed and its device put back, the
// questions the driver's caller asks about it, and the machine's start, reset
// and shut-down. The other parts are listed in machine_state.h.
//
// A COM port's line, and what moves it on:
//   untried   after reset or release -> the UART's first access (EnsureLine)
//             or InstallLine: open, or failed
//   open      line set and its interrupt thread running (StartThread)
//             -> InstallLine, ResetMachine, the exit (ShutDown): the thread
//             stopped, then released -> untried
//   failed    tried, no line: lastLineError says why (a device that cannot
//             be opened, no thread to give) -> ResetMachine: untried
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "machine/machine_internal.h"
#include "machine/machine_state.h"

namespace tavcom::platform {

thread_local constinit CpuContext Context;

Machine& TheMachine() {
    static Machine* machine = new Machine();
    return *machine;
}

namespace {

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

void ShutDown() {
    Machine& m = TheMachine();
    for (int c = 0; c < kComCount; ++c) StopThread(m, c);
    for (int c = 0; c < kComCount; ++c) ReleaseLine(m, c);
    RestoreKeyboardTerminal();
    RestoreSignalHandling();
}

}  // namespace

// What the run cannot get for it (the machine's start, memory, the thread)
// leaves the UART without a line, as a device that cannot be opened does, with
// the reason for the driver's caller.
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

bool EnsureStarted(std::string& error) {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        TuneHostTimers();
        failure = InstallSignalHandling(NotifyMainLine);
        // Registered before the driver's exit handler, so it runs after it:
        // the driver puts the UART back, then the host device is restored.
        std::atexit(ShutDown);
    });
    if (failure.empty()) return true;
    error = failure;
    return false;
}

void InstallLine(int com, std::shared_ptr<HostLine> line) {
    if (com < 1 || com > kComCount) return;
    EnsureStarted();
    Machine& m = TheMachine();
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
    Machine& m = TheMachine();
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
    Machine& m = TheMachine();
    std::unique_lock lock(m.bus);
    if (!m.coms[c].line) return {};
    Settle(m, c, lock, false);
    m.uarts[c].flushTransmitter();
    return m.coms[c].line ? m.coms[c].line->outputLost() : std::string();
}

std::string DeviceServerName(uint16_t base) {
    const int c = ComOfBase(base);
    if (c < 0) return {};
    Machine& m = TheMachine();
    std::lock_guard lock(m.bus);
    return m.coms[c].line ? m.coms[c].line->serverName() : std::string();
}

std::string LineOpenBeside(uint16_t base, long* pid) {
    if (pid != nullptr) *pid = 0;
    const int c = ComOfBase(base);
    if (c < 0) return {};
    Machine& m = TheMachine();
    std::lock_guard lock(m.bus);
    if (!m.coms[c].line) return {};
    if (pid != nullptr) *pid = m.coms[c].line->openBesidePid();
    return m.coms[c].line->openBeside();
}

bool ModemLinesReported(uint16_t base) {
    const int c = ComOfBase(base);
    if (c < 0) return false;
    Machine& m = TheMachine();
    std::lock_guard lock(m.bus);
    return m.coms[c].line && m.coms[c].line->reportsModemLines();
}

std::string LastLineError() {
    Machine& m = TheMachine();
    std::lock_guard lock(m.bus);
    return m.lastLineError;
}

void ResetMachine() {
    EnsureStarted();
    Machine& m = TheMachine();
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

