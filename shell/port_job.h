// One job on a port, as a run does it and as the doctor does it for each of
// its tries: the message file prepared and emptied, COM1 or COM2 opened as a
// job wants it, the job run and its file closed, with what went wrong said on
// standard error. The run and the doctor both stand on this; neither needs
// the other.
#pragma once

#include <cstdint>
#include <string>

#include "serial/port.h"
#include "shell/job_table.h"
#include "state/run_settings.h"

namespace tavcom {

// Checks the table against the job, checks and rewrites the mode pair of
// Komut 0x32, and opens the message file in the mode the job needs (an output
// file is created here when missing, before the port is touched, but keeps
// what it holds until EmptyMessageFile). 0 when the run
// may go on, else the code to report. When the error file would be the
// message file, Err_Name is emptied so that a report goes to the screen.
ErrorCode PrepareMessageFile();

// Empties the output message file once the line is the run's own; 0, or
// Err::FileOpen (the reason on standard error, the file closed). Nothing to
// do for a job that reads its file or has none, or a second time.
ErrorCode EmptyMessageFile();

// Opens COM1 or COM2 (comPort '1' or '2') at the rate as a job does: 7O1,
// the receive queue, the interrupt. Null when the line cannot be had; the
// reason is platform::LastLineError().
SerialPort* OpenComPort(char comPort, int32_t baud);

// With Settings filled, the message file prepared and Port open and ready:
// the message file emptied, the selection the job wants, the job, the
// message file closed. Its code
// (0 for success) and, for a refused table file, the line; reason, when
// given, what standard error said of a failure (empty when it said nothing).
JobOutcome RunJobOnPort(std::string* reason = nullptr);

// The UART of the job's port (Settings.ComPort).
uint16_t ComBase();

// A line that has gone (the device server closed the connection, the device
// hung up) ends the run as a register that does not answer; the operator
// learns why here. Empty when the line is still there.
std::string ReportGoneLine(uint16_t base);

// True when the two names reach one file: the same path once resolved
// (links, "." and "..", whether or not the file exists yet), or the same
// device and inode (hard links, /dev/stdin and the pipe behind it).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace tavcom
