// How the run meets the host's signals and console events, and what is put
// back when it ends past its exit handlers.
#pragma once

#include <cstdint>
#include <string>

namespace tavcom::platform {

// Signals (POSIX) and console events (Windows) as the PC's break keys and as
// requests to end the run. wake is called each time a request to end comes
// in, from whatever thread the host delivers it on, so that a main line
// asleep in the virtual PC's clock sees it. The reason when what the handling
// needs cannot be had (the handlers are then left as they were), else empty.
std::string InstallSignalHandling(void (*wake)());
void RestoreSignalHandling();
// A break vector (0x1B Ctrl-Break, 0x23 Ctrl-C) now holds a routine other than
// the power-on one (hooked) or the power-on one again.
void BreakVectorChanged(uint8_t number, bool hooked);
// The signal that is ending the run through the exit path, 0 when none.
int EndingSignal();
// Ends the run through exit() if a terminating signal has come in. Only at a
// point where the main line may leave (the virtual PC's CheckTerminate knows
// which: not in an interrupt routine, not with interrupts off).
void ExitOnEndingSignal();

// Puts back, even on a crash, what the open devices had before (and, on
// POSIX, removes the run's lock files).
void EmergencyRestore();

}  // namespace tavcom::platform
