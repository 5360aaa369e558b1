// What the POSIX backend's parts share among themselves.
#pragma once

#include <poll.h>
#include <termios.h>

#include <cstdint>

#include "platform/machine_internal.h"

namespace tavcom::platform {

// A host line's wait: fds[0] is the line's wake descriptor (drained when it
// fired), fds[1] the line itself (-1: not watched). ppoll's result.
int PollLineOrWake(pollfd (&fds)[2], int64_t timeoutUs);

// Descriptors whose terminal settings (and low-latency flag, when the run
// switched it on) must come back even on a crash; EmergencyRestore also
// removes the run's lock files.
void RegisterEmergencyRestore(int fd, const termios& original, bool modemLines, bool clearLowLatency = false);
void UnregisterEmergencyRestore(int fd);

// SIGXFSZ ignored for the whole process, until the run's handling takes it.
void IgnoreFileLimitSignal();

}  // namespace tavcom::platform
