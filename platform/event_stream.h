// The stream of events a calling program reads while a run goes on
// (TAVCOM_EVENTS): one line per event, each written whole.
#pragma once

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

// This process's id, for the caller that wants to signal the run.
long ProcessId();
// The signal that is ending the run through the exit path, 0 when none.
int EndingSignal();
// What COM1 (com 1) or COM2 stands for, as given (TAVCOM_COM1 / TAVCOM_COM2,
// or the doctor's choice), or the default device.
std::string ComLineText(int com);

}  // namespace tavcom::platform
