// The calls of the POSIX backend that are Linux's own. A BSD or macOS port
// replaces host_seams_linux.cpp and nothing else: a pipe for the eventfd, no
// low-latency request (or the system's own), no exact timer, no timer slack.
#pragma once

#include <cstdint>

#include "host/unique_fd.h"

namespace tavcom::platform {

// A descriptor that polls readable once signalled, until drained; both calls
// may come from any thread and never block.
UniqueFd MakeWakeFd();
void SignalWakeFd(int fd);
void DrainWakeFd(int fd);

// Asks a serial device to hand each received byte on at once (USB adapters
// batch input for up to 16 ms unless asked not to); true when this call
// switched it on. ClearLowLatency switches it off again; it is safe in a
// signal handler.
bool RequestLowLatency(int fd);
void ClearLowLatency(int fd);

// A timer that polls readable when a time set on it has passed, to the
// microsecond: ppoll's own time-out may end up to a thousandth of the sleep
// late whatever the timer slack (a two-hundredth in a niced process). An
// invalid descriptor where the host has none: the time-out alone serves.
// ArmExactTimer sets it to fire ns from now, taking back an earlier firing.
UniqueFd MakeExactTimerFd();
bool ArmExactTimer(int fd, uint64_t ns);

// Keeps the kernel from adding its default slack to this process's timed
// waits (the register's answers would come late).
void TightenTimerSlack();

}  // namespace tavcom::platform
