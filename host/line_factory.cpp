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
// it is open or connected. A trailing ",exclusive" (either order with
// ",local") refuses a device that another program has open without a lock
// (socat, a script); without it such a program is only told of.
//
// TAVCOM_TRACE=FILE appends a readable trace of the line to FILE.
#include <array>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <string_view>

#include "host/com_lines.h"
#include "host/line_trace.h"
#include "host/net_line.h"
#include "host/process.h"
#include "host/rfc2217_line.h"

namespace tavcom::platform {

namespace {

constexpr std::string_view kTcp = "tcp:";
constexpr std::string_view kRfc2217 = "rfc2217:";

std::shared_ptr<HostLine> OpenNamedLine(const std::string& name, bool local, bool exclusive, std::string& error) {
    std::string_view s(name);
    if (s.starts_with(kTcp)) return NetLine::open(name, std::string(s.substr(kTcp.size())), local, error);
    if (s.starts_with(kRfc2217)) return Rfc2217Line::open(name, std::string(s.substr(kRfc2217.size())), local, error);
    return OpenSerialDevice(name, local, exclusive, error);
}

// Lines named by UseComLine, by COM index.
struct ChosenLines {
    std::mutex mutex;
    std::array<std::string, 2> lines;
};
ChosenLines& Chosen() {
    static ChosenLines chosen;
    return chosen;
}

}  // namespace

void UseComLine(int com, const std::string& line) {
    if (com < 1 || com > 2) return;
    ChosenLines& c = Chosen();
    std::lock_guard lock(c.mutex);
    c.lines[size_t(com - 1)] = line;
}

ComLineName NameComLine(int com) {
    ComLineName n;
    n.variable = com == 1 ? "TAVCOM_COM1" : "TAVCOM_COM2";
    {
        ChosenLines& c = Chosen();
        std::lock_guard lock(c.mutex);
        if (com >= 1 && com <= 2) n.setting = c.lines[size_t(com - 1)];
    }
    if (n.setting.empty()) {
        n.setting = HostEnvironment(n.variable.c_str());
    }
    n.name = n.setting.empty() ? DefaultDeviceName(com) : n.setting;
    constexpr std::string_view kLocal = ",local";
    constexpr std::string_view kExclusive = ",exclusive";
    for (bool more = true; more;) {
        more = false;
        for (const auto& [mark, flag] : {std::pair{kLocal, &n.local}, std::pair{kExclusive, &n.exclusive}}) {
            if (!*flag && n.name.size() > mark.size() && std::string_view(n.name).ends_with(mark)) {
                n.name.resize(n.name.size() - mark.size());
                *flag = true;
                more = true;
            }
        }
    }
    const std::string_view s(n.name);
    n.raw = s.starts_with(kTcp);
    n.network = n.raw || s.starts_with(kRfc2217);
    return n;
}

ComLineProbe ProbeComLine(int com) {
    const ComLineName n = NameComLine(com);
    ComLineProbe probe;
    probe.variable = n.variable;
    probe.setting = n.setting;
    probe.name = n.name;
    probe.local = n.local;
    probe.exclusive = n.exclusive;
    probe.network = n.network;
    probe.modemLines = !n.raw;
    if (!n.network) ProbeSerialDevice(probe);
    return probe;
}

std::shared_ptr<HostLine> OpenDeviceLine(int com, std::string& error) {
    const ComLineName n = NameComLine(com);
    if (n.setting.empty()) {
        // A default is a guess: one that would write the protocol onto the
        // kernel's console, or that is not there, is refused before it is opened.
        error = DefaultDeviceProblem(com, n.name);
        if (!error.empty()) return nullptr;
    }
    const std::string title = "COM" + std::to_string(com) + " " + (n.setting.empty() ? n.name : n.setting);
    const std::string& name = n.name;
    std::shared_ptr<HostLine> line = OpenNamedLine(name, n.local, n.exclusive, error);
    if (!line) return line;
    std::shared_ptr<LineRecorder> recorder = LineRecording();
    const std::string tracePath = HostEnvironment("TAVCOM_TRACE");
    if (!tracePath.empty()) {
        std::string traceError;
        if (std::shared_ptr<HostLine> traced = TracingLine::open(line, tracePath, title, traceError, recorder))
            return traced;
        // A trace is for looking into a run, not a reason to refuse one.
        std::fprintf(stderr, "tavcom: TAVCOM_TRACE: %s\n", traceError.c_str());
    }
    if (recorder) return TracingLine::recordOnly(line, recorder);
    return line;
}

}  // namespace tavcom::platform
