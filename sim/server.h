// The simulator's line: a pty of its own, a serial device, or a 127.0.0.1
// listener for one PC at a time (raw TCP or RFC 2217); the poll loop
// that feeds the engine, answer timing (turnaround, pacing), the trace and
// the byte log; and the faults of the line itself (a register fixed at one
// rate, an echo, a loopback plug, a register switched off, modem lines off).
#pragma once

#include <string>

#include "sim/engine.h"

namespace tavcom::sim {

struct ServerConfig {
    std::string device;     // empty: create a pty and print its slave's path
    std::string listen;     // "tcp:PORT" / "rfc2217:PORT": serve on 127.0.0.1 instead
    std::string link;       // a symlink to make to the pty (removed at exit), or empty
    int baud = 9600;        // for a device
    bool once = false;
    std::string stateDir;   // empty: the built-in register in a temporary directory
    bool trace = false;
    std::string logPath;
    int turnaroundMs = 0;
    int paceBaud = 0;       // 0: as fast as the line takes it
    bool pacePerByte = false;  // paced output one byte per write, at its time
    // Faults of the line rather than of the protocol.
    int rate = 0;              // the register works at this rate only (0: at any)
    bool echo = false;         // every byte from the PC comes back to it at once
    bool loopback = false;     // a loopback plug: the echo, and no register
    bool off = false;          // the register is switched off: silent, DSR and CTS off
    bool modemLinesOff = false;  // DSR and CTS read off, the register still answers
    bool noise = false;        // no register: random bytes keep coming, whatever the PC sends
    EngineConfig engine;
};

// Serves until SIGTERM or SIGINT (or one job with `once`). Returns the exit code.
int RunServer(const ServerConfig& config);

}  // namespace tavcom::sim
