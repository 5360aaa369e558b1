// What the POSIX backend's parts share among themselves.
#pragma once

#include <poll.h>
#include <termios.h>

#include <cstdint>

#include "host/com_lines.h"
#include "host/host_time.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/stream_files.h"

namespace tavcom::platform {

// A host line's wait: fds[0] is the line's wake descriptor (drained when it
// fired), fds[1] the line itself (-1: not watched). ppoll's result.
int PollLineOrWake(pollfd (&fds)[2], int64_t timeoutUs);

// What the emergency restore of a descriptor undoes besides its terminal
// settings: each only when the run did it.
struct EmergencyUndo {
    bool modemLines = false;     // DTR and RTS dropped (the device has modem lines)
    bool lowLatency = false;     // the run switched the device's low latency on
    bool exclusiveMark = false;  // the run set the device's exclusive mark
};

// Descriptors whose terminal settings (and what undo names) must come back
// even on a crash; EmergencyRestore also removes the run's lock files.
void RegisterEmergencyRestore(int fd, const termios& original, EmergencyUndo undo = {});
void UnregisterEmergencyRestore(int fd);

// SIGXFSZ ignored for the whole process, until the run's handling takes it.
void IgnoreFileLimitSignal();

}  // namespace tavcom::platform
