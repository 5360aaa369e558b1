// The trace's and the events' files at the host: opened, written and closed
// so that no reader, terminal or file system holds up the job.
#pragma once

#include <string>
#include <string_view>

namespace tavcom::platform {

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

}  // namespace tavcom::platform
