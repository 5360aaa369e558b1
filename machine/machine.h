// The virtual PC the driver runs on: port I/O (the 8250 UARTs of COM1 and COM2,
// the 8259 pair), interrupt vectors, the interrupt flag, the BIOS tick count,
// the BIOS keyboard and the BIOS video cell writer. Only this layer talks to
// the operating system for the line, the clock, the keyboard and the screen.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace tavcom::platform {

// --- The PC's serial ports ---
// COM1 and COM2 in that order: the I/O base of each one's UART and its IRQ.
struct ComPortWiring {
    uint16_t base;
    int16_t irq;
};
inline constexpr std::array<ComPortWiring, 2> kComPorts = {{{0x3F8, 4}, {0x2F8, 3}}};
// The UARTs' crystal. The divisor latch divides clock / 16: a divisor of 1
// gives 115200 baud.
inline constexpr uint32_t kUartClockHz = 1843200;

// --- What the driver uses (PC platform access) ---
uint8_t InPort(uint16_t port);
void OutPort(uint16_t port, uint8_t value);
void InterruptsOff();
void InterruptsOn();
using InterruptRoutine = void (*)();
InterruptRoutine GetVector(uint8_t number);
void SetVector(uint8_t number, InterruptRoutine routine);
uint32_t ReadTickCount();
int16_t BiosKeyboard(int service);
// The virtual PC does not watch memory, so it cannot see a main line take a
// byte from a queue the interrupt routine filled. The driver says so here;
// without it a loop emptying a full queue looks like one waiting for the
// clock, and ReadTickCount would put it to sleep until the next tick.
void MainLineProgress();
// While one lives, this thread's reads of the tick count are for a wait that
// cannot end before `ticks` more ticks have passed, unless something arrives
// (a received byte, a key, a signal, the line going): its idle sleep lasts
// until then instead of ending at every tick. The count read afterwards is the
// one the wait would have read; a wait has nothing to do at the ticks between.
class ClockWaitPlan {
public:
    explicit ClockWaitPlan(uint32_t ticks);
    ~ClockWaitPlan();
    ClockWaitPlan(const ClockWaitPlan&) = delete;
    ClockWaitPlan& operator=(const ClockWaitPlan&) = delete;

private:
    uint64_t saved_;
};
// While one lives, this thread's THRE waits and THR writes may run ahead of
// the host's clock: the driver sees THRE when an 8250 would show it, the bytes
// go to the host line in one write when the batch is due, and the time owed is
// slept out before the driver can observe anything else (the clock, received
// bytes, the modem lines, the line settings). Only for a transmit path on
// which nothing between two bytes depends on the time they leave.
class TransmitAhead {
public:
    TransmitAhead();
    ~TransmitAhead();
    TransmitAhead(const TransmitAhead&) = delete;
    TransmitAhead& operator=(const TransmitAhead&) = delete;
};

// The driver knows that at least `bytes` more bytes are on their way to the
// UART at base (a frame whose length it has read, less what it holds). They
// cannot all have come before the last of them has had its character times,
// so while the main line waits for received bytes in its idle sleep it leaves
// the host line alone until about a character before that, then takes what
// has come in one read and runs the receive interrupt for each byte in turn,
// and waits for the rest on the line as before. Never more than the bytes
// surely coming: too many would hold back the reply to the frame.
void ExpectReceive(uint16_t base, int32_t bytes);

// The main line is about to end a wait for received bytes by its time: takes
// in what the host line behind the UART at base holds now, without waiting,
// and runs the interrupt service for it. On a PC the interrupt took each byte
// in as it came; here a process stopped or starved past the deadline (a
// SIGSTOP, a paused virtual machine, a heavily loaded host) finds bytes that
// came in time still on the host line, and only this look lets the wait see
// them before it gives up. Not inside an interrupt routine or with interrupts
// off (the routine could not run): then it does nothing.
void TakeInHostInput(uint16_t base);

// --- BIOS video, page 0 (used by the progress display) ---
// column 1..80, row 1..25 (the caller's 1-based cell).
void BiosSetCursor(int column, int row);
void BiosWriteChar(uint8_t character, uint8_t attribute);

class VideoBackend {
public:
    virtual ~VideoBackend() = default;
    virtual void setCursor(int column, int row) = 0;  // 1-based
    virtual void writeChar(uint8_t character, uint8_t attribute) = 0;
};
// Replaces the video backend (null: the default, the program's terminal if any).
void SetVideoBackend(std::shared_ptr<VideoBackend> backend);

// --- Host side set-up ---
class HostLine;
// The line behind COM1 (com 1) or COM2 (com 2), wired as kComPorts says.
// Without an installed line, the first access to the UART opens the device named
// by TAVCOM_COM1 / TAVCOM_COM2 (defaults /dev/ttyS0, /dev/ttyS1; COM1, COM2 on
// Windows).
void InstallLine(int com, std::shared_ptr<HostLine> line);
// Why the last attempt to open a host line failed ("/dev/ttyUSB0: Permission
// denied"), or empty.
std::string LastLineError();
// The line behind the UART at base has gone for good (a device server that
// closed the connection, a device that hung up), the UART holds nothing it
// sent and no routine of its IRQ is running: every byte the line brought is
// in the driver's hands. Then what to tell the operator ("tcp:host:4001: ..."), else
// empty.
std::string LineGoneReason(uint16_t base);
// Hands the line behind the UART at base what the UART still holds (a job's
// closing bytes, which nothing answers), at the time it is due, then: why
// bytes the line was given did not go out ("/dev/ttyUSB0: cannot write:
// ..."), or empty.
std::string FlushLineOutput(uint16_t base);
// The name of the network line behind the UART at base when its DSR and CTS
// are the device server's report (an rfc2217: line not marked ,local), else empty.
std::string DeviceServerName(uint16_t base);
// Another program that had the device behind the UART at base open, without a
// lock, when the line was opened ("process 42 (socat)"), and its pid; empty
// and 0 when none was seen.
std::string LineOpenBeside(uint16_t base, long* pid = nullptr);
// Whether DSR, CTS and DCD of the line behind the UART at base are the far
// side's, not made up by the line (a pty, a raw TCP port, ,local).
bool ModemLinesReported(uint16_t base);

// Tick source for tests (null restores the host's monotonic clock).
void SetTickSource(std::function<uint32_t()> source);
// Changes whenever the tick source is replaced or the machine reset: the tick
// count has started a new time line and an earlier reading means nothing.
uint32_t TickEpoch();
// Puts the whole virtual PC back to power-on state (tests).
void ResetMachine();


// --- Keyboard set-up ---
// Puts a key (scan code * 256 + character) into the BIOS keyboard buffer.
void InjectKey(uint16_t code);
// Whether keys are also read from the program's terminal (/dev/tty); on by
// default. Tests switch it off so that a developer's terminal is left alone.
void UseTerminalKeyboard(bool on);
// The routine every vector holds at power-on: returns at once.
void PowerOnRoutine();

}  // namespace tavcom::platform
