// The stream of events a calling program reads while a run goes on
// (TAVCOM_EVENTS): one line per event, each written whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavcom::platform {

class EventStream {
public:
    // "fd:N": the descriptor N the caller left open for the run (a pipe, a
    // socket, a file); anything else a file appended to, which must be a
    // regular file or a terminal, as the line trace's is. Null with
    // error = "<name>: <reason>".
    static std::unique_ptr<EventStream> open(const std::string& name, std::string& error);
    // A path that reaches the file name stands for: name itself, or for
    // "fd:N" the descriptor's file (empty for a pipe or a socket).
    static std::string fileOf(const std::string& name);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Writes the line (its '\n' included) in one write, so that a reader
    // never sees half of it. 0, or the errno value of the failure. A reader
    // that has gone away is a failed write, never a signal that ends the run.
    int writeLine(std::string_view line);
    const std::string& name() const { return name_; }

private:
    EventStream(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
    int fd_;
    bool owned_;  // opened here (closed here), or the caller's descriptor
    std::string name_;
};

// Why a stream must not go to path although it could (it is one of the job's
// own files), or empty. The program sets one before it opens the events and
// its lines; the events and the trace refuse such a path as they refuse one
// that cannot be opened. Without one any path is tried.
using StreamPathCheck = std::function<std::string(const std::string& path)>;
void CheckStreamPaths(StreamPathCheck check);
// The check's verdict on path (empty without a check).
std::string StreamPathProblem(const std::string& path);

// Why a stream's write failed, for its one notice: the system's reason, or
// for a reader that is there but takes nothing (EAGAIN) that it does not read.
std::string StreamErrorText(int error);

// This process's id, for the caller that wants to signal the run.
long ProcessId();
// What COM1 (com 1) or COM2 stands for, as given (TAVCOM_COM1 / TAVCOM_COM2,
// or the doctor's choice), or the default device.
std::string ComLineText(int com);

}  // namespace tavcom::platform
