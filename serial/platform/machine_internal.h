// What the parts of the virtual PC share among themselves.
#pragma once

#include <poll.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavcom::platform {

class HostLine;

// CLOCK_MONOTONIC in nanoseconds.
uint64_t MonotonicNs();

// Starts the machine's host side once: exit handler, signal handling.
void EnsureStarted();

// Per thread: is this the interrupt thread running a routine, and does this
// thread hold the processor's interrupts off.
bool InInterruptContext();
bool HoldsInterruptsOff();

// Something the main line may be waiting for happened (an interrupt ran, a
// key arrived, a signal came in): wake a main line sleeping in the clock.
void NotifyMainLine();
uint64_t MainLineEventCount();
// Sleeps until deadlineNs (monotonic), an event after `seenEvents`, or input
// on extraFd (-1: none), whichever comes first.
void SleepForEvent(uint64_t seenEvents, uint64_t deadlineNs, int extraFd);
// The main line stops polling the UARTs: a byte it left in THR is the
// interrupt thread's to move on now.
void MainLineIdle();
// The lines whose input the sleeping main line waits on itself: fills up to
// capacity descriptors and their COM indexes, returns how many. After the
// sleep, End runs the interrupt routine for those that have input.
int MainLineWatchBegin(pollfd* fds, int* coms, int capacity);
void MainLineWatchEnd(const pollfd* fds, const int* coms, int n);

// A host line's wait: fds[0] is the line's wake eventfd (drained when it
// fired), fds[1] the line itself (-1: not watched). ppoll's result.
int PollLineOrWake(pollfd (&fds)[2], int64_t timeoutUs);

// Keyboard: the terminal's descriptor while keys are read from it, else -1.
int KeyboardFd();
void ResetKeyboard();
void RestoreKeyboardTerminal();
// A port's line is open: the program's terminal goes into no-echo mode now
// (not at the first key read), so that keys typed during the job stay in the
// keyboard buffer instead of appearing over the progress display.
void TakeKeyboardTerminal();

// Signals.
void InstallSignalHandling();
void RestoreSignalHandling();
// A break vector (0x1B Ctrl-Break, 0x23 Ctrl-C) now holds a routine other than
// the power-on one (hooked) or the power-on one again.
void BreakVectorChanged(uint8_t number, bool hooked);
// At a point where the main line may leave: ends the run through exit() if a
// terminating signal has come in.
void CheckTerminate();

// Descriptors whose terminal settings (and low-latency flag, when the run
// switched it on) must come back even on a crash; EmergencyRestore also
// removes the run's lock files.
void RegisterEmergencyRestore(int fd, const termios& original, bool modemLines, bool clearLowLatency = false);
void UnregisterEmergencyRestore(int fd);
void EmergencyRestore();

// The host line behind COM1 (com 1) or COM2 (com 2) from the environment.
std::shared_ptr<HostLine> OpenDeviceLine(int com, std::string& error);

void ResetClock();

}  // namespace tavcom::platform
