// The program's spine: one job per run.
#pragma once

#include <string>

#include "shell/job_table.h"
#include "state/run_settings.h"

namespace tavcom {

// Runs the whole program for the given command line and returns the exit
// status: 0, or with TAVCOM_EXIT_STATUS=1 the number of the report shown (0
// when the run succeeded). A one-word command line (--version, --help) runs
// that word instead.
int RunProgram(int argc, char** argv);

// Checks the table against the job, checks and rewrites the mode pair of
// Komut 0x32, and opens the message file in the mode the job needs (an output
// file is created or emptied here, before the port is touched). 0 when the run
// may go on, else the code to report. When the error file would be the
// message file, Err_Name is emptied so that a report goes to the screen.
ErrorCode PrepareMessageFile();

// Opens COM1 or COM2 (comPort '1' or '2') at the rate as a job does: 7O1,
// the receive queue, the interrupt. Null when the line cannot be had; the
// reason is platform::LastLineError().
SerialPort* OpenComPort(char comPort, int32_t baud);

// With Settings filled, the message file prepared and Port open and ready:
// the selection the job wants, the job, the message file closed. Its code
// (0 for success) and, for a refused table file, the line; reason, when
// given, what standard error said of a failure (empty when it said nothing).
JobOutcome RunJobOnPort(std::string* reason = nullptr);

// Why the job's line has gone (an adapter unplugged, a device server that
// closed the connection), or empty while it is there.
std::string JobLineGone();

// True when the two names reach one file: the same path once resolved
// (links, "." and "..", whether or not the file exists yet), or the same
// device and inode (hard links, /dev/stdin and the pipe behind it).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace tavcom
