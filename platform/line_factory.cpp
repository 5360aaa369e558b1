// Which host line stands behind COM1 and COM2.
//
// TAVCOM_COM1 / TAVCOM_COM2 name the line (defaults /dev/ttyS0, /dev/ttyS1;
// COM1, COM2 on Windows; a default that is the kernel's console or is missing
// is refused):
//   /dev/ttyUSB0, COM3  a serial device (or a pty)
//   tcp:HOST:PORT       a device server's port in raw mode: bytes only
//   rfc2217:HOST:PORT   a device server speaking Telnet with RFC 2217: bytes,
//                       line settings, DTR/RTS/break and the modem lines
// PORT is a decimal number from 1 to 65535; any other is a bad device name.
// A trailing ",local" marks a line without modem lines to trust (a three-wire
// cable, a server that reports none): DSR, CTS and DCD then read as on while
// it is open or connected.
//
// TAVCOM_TRACE=FILE appends a readable trace of the line to FILE.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/line_trace.h"
#include "platform/machine_internal.h"
#include "platform/net_line.h"
#include "platform/rfc2217_line.h"

namespace tavcom::platform {

namespace {

std::shared_ptr<HostLine> OpenNamedLine(const std::string& name, bool local, std::string& error) {
    constexpr std::string_view kTcp = "tcp:";
    constexpr std::string_view kRfc2217 = "rfc2217:";
    std::string_view s(name);
    if (s.starts_with(kTcp)) return NetLine::open(name, std::string(s.substr(kTcp.size())), local, error);
    if (s.starts_with(kRfc2217)) return Rfc2217Line::open(name, std::string(s.substr(kRfc2217.size())), local, error);
    return OpenSerialDevice(name, local, error);
}

}  // namespace

std::shared_ptr<HostLine> OpenDeviceLine(int com, std::string& error) {
    const char* variable = com == 1 ? "TAVCOM_COM1" : "TAVCOM_COM2";
    const char* value = std::getenv(variable);
    const bool named = value && *value;
    std::string name = named ? value : DefaultDeviceName(com);
    if (!named) {
        // A default is a guess: one that would write the protocol onto the
        // kernel's console, or that is not there, is refused before it is opened.
        error = DefaultDeviceProblem(com, name);
        if (!error.empty()) return nullptr;
    }
    const std::string title = "COM" + std::to_string(com) + " " + name;
    bool local = false;
    constexpr std::string_view kLocal = ",local";
    if (name.size() > kLocal.size() && std::string_view(name).substr(name.size() - kLocal.size()) == kLocal) {
        name.resize(name.size() - kLocal.size());
        local = true;
    }
    std::shared_ptr<HostLine> line = OpenNamedLine(name, local, error);
    const char* tracePath = std::getenv("TAVCOM_TRACE");
    if (!line || !tracePath || !*tracePath) return line;
    std::string traceError;
    std::shared_ptr<HostLine> traced = TracingLine::open(line, tracePath, title, traceError);
    if (!traced) {
        // A trace is for looking into a run, not a reason to refuse one.
        std::fprintf(stderr, "tavcom: TAVCOM_TRACE: %s\n", traceError.c_str());
        return line;
    }
    return traced;
}

}  // namespace tavcom::platform
