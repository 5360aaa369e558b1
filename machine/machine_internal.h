// What the parts of the virtual PC share among themselves.
//
// The backend folders (posix/, windows/) supply the host side: the clock, the
// idle sleep, the keyboard, the break keys and ending signals, the devices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavcom::platform {

class HostLine;
class VideoBackend;

// The host's monotonic clock in nanoseconds.
uint64_t MonotonicNs();
// The host's local time of day, in nanoseconds since midnight.
uint64_t LocalNsSinceMidnight();
// Once, when the machine starts: whatever makes the host's timers wake the
// interrupt thread and a sleeping main line on time.
void TuneHostTimers();

// Starts the machine's host side once: exit handler, signal handling. False
// when the host could not give what that needs (a thread, a pipe); the
// reason is in error, and every later call gives the same answer.
bool EnsureStarted(std::string& error);
inline void EnsureStarted() {
    std::string ignored;
    (void)EnsureStarted(ignored);
}

// Per thread: is this the interrupt thread running a routine, and does this
// thread hold the processor's interrupts off.
bool InInterruptContext();
bool HoldsInterruptsOff();

// Something the main line may be waiting for happened (an interrupt ran, a
// key arrived, a signal came in): wake a main line sleeping in the clock.
void NotifyMainLine();
uint64_t MainLineEventCount();
// Sleeps until deadlineNs (monotonic), an event after `seenEvents`, or input
// on extraFd (-1: none; the keyboard's descriptor), whichever comes first.
void SleepForEvent(uint64_t seenEvents, uint64_t deadlineNs, int extraFd);
struct MainWatch;
// Backend: the sleep itself, for up to ns, ended early by
// WakeSleepingMainLine (from any thread), by input on extraFd, or by input or
// a hang-up on a watched line (which it notes in the watch).
void HostSleep(uint64_t ns, int extraFd, MainWatch* watches, int n);
void WakeSleepingMainLine();
// The main line stops polling the UARTs: a byte it left in THR is the
// interrupt thread's to move on now.
void MainLineIdle();
// The main line is about to observe something (the clock): the time its
// transmitters ran ahead is slept out and their batches go to the lines.
void SettleTransmitters();
// A line whose input the sleeping main line waits on itself: the backend's
// descriptor for it and its COM index; after the sleep, what the wait saw.
struct MainWatch {
    int fd = -1;
    int com = 0;
    bool input = false;   // data waits
    bool hangUp = false;  // the line hung up or failed
    bool away = false;    // left out of this sleep (fd -1): the bytes owed are not due yet
};
// Fills up to capacity watches, returns how many; brings deadlineNs forward
// to when a line left out of the sleep is to be read. After the sleep, End
// runs the interrupt routine for those that have input or are due.
int MainLineWatchBegin(MainWatch* watches, int capacity, uint64_t& deadlineNs);
void MainLineWatchEnd(const MainWatch* watches, int n);

// Keyboard: the terminal's descriptor while keys are read from it, else -1.
int KeyboardFd();
void ResetKeyboard();
void RestoreKeyboardTerminal();
// A port's line is open: the program's terminal goes into no-echo mode now
// (not at the first key read), so that keys typed during the job stay in the
// keyboard buffer instead of appearing over the progress display.
void TakeKeyboardTerminal();

// Backend: the display the BIOS video services draw on (the terminal, the
// console), or null when the run has none.
std::shared_ptr<VideoBackend> OpenHostVideo();

// Signals. The reason when what the handling needs cannot be had (the
// handlers are then left as they were), else empty.
std::string InstallSignalHandling();
void RestoreSignalHandling();
// A break vector (0x1B Ctrl-Break, 0x23 Ctrl-C) now holds a routine other than
// the power-on one (hooked) or the power-on one again.
void BreakVectorChanged(uint8_t number, bool hooked);
// At a point where the main line may leave: ends the run through exit() if a
// terminating signal has come in.
void CheckTerminate();

// Puts back, even on a crash, what the open devices had before (and, on
// POSIX, removes the run's lock files).
void EmergencyRestore();

// Backend: the trace file, opened for appending without waiting (a regular
// file or a terminal only), or -1 with error = "<path>: <reason>"; then
// whole writes and the close, 0 or the errno value of the failure. A write
// gives up with EAGAIN once a terminal has taken nothing for half a second.
int OpenTraceFile(const std::string& path, std::string& error);
int WriteTraceFile(int fd, const std::string& text);
int CloseTraceFile(int fd);
// Backend: whether the caller's descriptor fd is open for writing (else
// false with reason); one line written to the events' descriptor in one
// write where the host allows, 0 or the errno value (EPIPE for a reader that
// has gone, without the signal; EAGAIN for one that has not taken the line
// within a few milliseconds, which never hold up the job for longer).
bool CheckEventDescriptor(int fd, std::string& reason);
int WriteEventLine(int fd, std::string_view line);
// Backend: a path that reaches the file the caller's descriptor fd is open
// on, for comparing it with other names; empty when there is none (a pipe).
std::string DescriptorFilePath(int fd);

// What COM1 (com 1) or COM2 (com 2) stands for: UseComLine's line, else
// TAVCOM_COMn, else the default device.
struct ComLineName {
    std::string variable;  // "TAVCOM_COM1"
    std::string setting;   // as given; empty: the default
    std::string name;      // without ",local"
    bool local = false;
    bool exclusive = false;  // ",exclusive"
    bool network = false;  // tcp: or rfc2217:
    bool raw = false;      // tcp:
};
ComLineName NameComLine(int com);
struct ComLineProbe;
// Backend: fills in what the host knows of the device probe.name.
void ProbeSerialDevice(ComLineProbe& probe);

// The host line behind COM1 (com 1) or COM2 (com 2) from the environment.
std::shared_ptr<HostLine> OpenDeviceLine(int com, std::string& error);
// Backend: the device COM1 or COM2 names when the environment names none, and
// a serial device (or the host's stand-in for one) by name.
std::string DefaultDeviceName(int com);
// Backend: why that default device must not be used when nobody named it (the
// kernel writes its console there, or the machine has no such device), or
// empty.
std::string DefaultDeviceProblem(int com, const std::string& device);
// exclusive: refused while another program has the device open.
std::shared_ptr<HostLine> OpenSerialDevice(const std::string& name, bool local, bool exclusive, std::string& error);

void ResetClock();

}  // namespace tavcom::platform
