// What the parts of the virtual PC share among themselves.
//
// Its backend folders (posix/, windows/) supply the keyboard, the screen and
// the idle sleep; the host's services below (host/) the clocks, the signals
// and the devices behind COM1 and COM2.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/com_lines.h"
#include "host/host_time.h"
#include "host/signals.h"

namespace tavcom::platform {

class HostLine;
class VideoBackend;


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

// At a point where the main line may leave: ends the run through exit() if a
// terminating signal has come in. Never inside an interrupt routine or with
// interrupts off, where leaving would cut the routine short.
void CheckTerminate();

// Backend: the display the BIOS video services draw on (the terminal, the
// console), or null when the run has none.
std::shared_ptr<VideoBackend> OpenHostVideo();

void ResetClock();

}  // namespace tavcom::platform
