// The doctor's first two steps, the line's own, before any byte goes to the
// register: 1. device (the line is there, this user may have it, nothing
// holds it, it opens, and a device server serves it) and 2. lines (the modem
// lines, and whether they can say anything of the register at all).
#include "shell/doctor_session.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/com_lines.h"
#include "host/host_path.h"
#include "host/line_trace.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "shell/port_job.h"
#include "state/run_settings.h"

namespace tavcom::doctor {

namespace {

using platform::TraceEvent;

// How long a device server may take to report modem lines that follow the
// PC's outputs.
constexpr uint32_t kModemReportMs = 1000;
// How long a device server has to say why it turns a connection away (it
// does so as it accepts it) before the doctor goes on.
constexpr uint32_t kServerWordsMs = 300;
// How long a server that has spoken unasked may take to close the connection.
constexpr uint32_t kServerCloseMs = 2000;
constexpr uint32_t kServerCloseStepMs = 100;

// The fix for a line that is not where it is named.
std::string NameTheLineElsewhere(const platform::ComLineProbe& probe) {
    return "name the register's line in " + probe.variable + ", or give it as PORT here";
}

// What the device server said as it turned the connection away: its
// printable bytes, a run of others as one space.
std::string ServerWords(const std::vector<TraceEvent>& heard) {
    std::string said;
    for (const TraceEvent& e : heard) {
        if (e.kind != TraceEvent::Kind::Received) continue;
        if (e.byte >= 0x20 && e.byte < 0x7f) {
            said += char(e.byte);
        } else if (!said.empty() && said.back() != ' ') {
            said += ' ';
        }
    }
    while (!said.empty() && said.back() == ' ') said.pop_back();
    return said;
}

}  // namespace

bool Doctor::deviceStep(int com, const platform::ComLineProbe& probe) {
    std::string what = "COM" + std::to_string(com) + " is " + probe.name + (probe.local ? " (,local)" : "");
    if (!o_.line.empty()) {
        what += " (named on the command line)";
    } else {
        what += probe.setting.empty() ? " (the default; " + probe.variable + " is not set)" : " (" + probe.variable + ")";
    }
    if (!probe.details.empty()) details_ += probe.details + "\n";
    if (probeRefuses(what, probe) || !openLine(com, what, probe) || (probe.network && serverClosedAtOnce(what))) {
        jobEnds(Err::LineError);
        return false;
    }
    step(1, "device", "ok", what + (probe.network ? ": connected" : ": opens"));
    if (!probe.openBeside.empty()) {
        note("also open in " + probe.openBeside + ", without a lock: what it reads or writes mixes with the jobs");
    }
    return true;
}

// What the probe found that keeps a job off the line, the first that holds,
// said with its fix; true when one did.
bool Doctor::probeRefuses(const std::string& what, const platform::ComLineProbe& probe) {
    struct Refusal {
        bool holds;
        std::string why;
        std::string aside;  // said before the fix, when not empty
        std::string fix;    // none when empty
    };
    const Refusal refusals[] = {
        {!probe.exists, "there is no such device", probe.present, NameTheLineElsewhere(probe)},
        {probe.console, "the kernel writes its console there", {},
         "use another port for the register, or take console=" +
             platform::PathText(platform::HostPath(probe.name).filename()) + " off the kernel's command line"},
        {!probe.mayOpen, "this user may not open it", {}, probe.accessAdvice},
        // A lock that only its removal clears: ending programs would not help.
        {!probe.lockProblem.empty(), probe.lockProblem, {}, probe.lockFix},
        {!probe.openBeside.empty() && probe.exclusive,
         "open in " + probe.openBeside + " without a lock (named ,exclusive)", {},
         "end that program, or name the line without ,exclusive to share it"},
        {!probe.holder.empty(), "in use by " + probe.holder, {},
         "end that program (or let it give the port up), then try again"},
    };
    for (const Refusal& refusal : refusals) {
        if (!refusal.holds) continue;
        step(1, "device", "FAIL", what + ": " + refusal.why);
        if (!refusal.aside.empty()) note(refusal.aside);
        if (!refusal.fix.empty()) fix(refusal.fix);
        return true;
    }
    return false;
}

// Opens the port as a job does; when it will not open, says why and what to
// do, the reason's further lines as notes.
bool Doctor::openLine(int com, const std::string& what, const platform::ComLineProbe& probe) {
    Port = OpenComPort(comPort_, firstRate());
    takeEvents();
    if (Port != nullptr) return true;
    std::string reason = platform::LastLineError();
    if (reason.empty()) reason = "COM" + std::to_string(com) + ": cannot be opened";
    const size_t firstEnd = reason.find('\n');
    step(1, "device", "FAIL", what + ": " + reason.substr(0, firstEnd));
    if (reason.find(" is in use") != std::string::npos) {
        fix("end the program that holds it, then try again");
    } else if (probe.network && reason.find("closed the connection") != std::string::npos) {
        serverTurnedAway(reason);
    } else if (probe.network) {
        fix("check the device server's address and port, and that it is on and reachable");
    } else if (!probe.present.empty()) {
        // A port the system does not list, and that would not open.
        note(probe.present);
        fix(NameTheLineElsewhere(probe));
    }
    for (size_t start = firstEnd; start != std::string::npos && start < reason.size();) {
        const size_t end = reason.find('\n', start + 1);
        note(reason.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
    }
    return false;
}

// A device server that cannot serve the port (its device taken or missing)
// takes the connection, says why and closes it; true when this one did.
bool Doctor::serverClosedAtOnce(const std::string& what) {
    std::vector<TraceEvent> heard = last_;  // what came while the line opened
    PortDelay(kServerWordsMs);
    takeEvents();
    heard.insert(heard.end(), last_.begin(), last_.end());
    const bool spoke = std::any_of(heard.begin(), heard.end(),
                                   [](const TraceEvent& e) { return e.kind == TraceEvent::Kind::Received; });
    // A server that speaks before it is asked anything is turning the
    // connection away; on a busy machine its close can come well after
    // its words.
    for (uint32_t waited = 0; spoke && PortLineGone(Port) == 0 && waited < kServerCloseMs; waited += kServerCloseStepMs)
        PortDelay(kServerCloseStepMs);
    if (PortLineGone(Port) == 0) return false;
    takeEvents();
    heard.insert(heard.end(), last_.begin(), last_.end());
    const std::string said = ServerWords(heard);
    const std::string text = "the device server closed the connection at once" +
                             (said.empty() ? std::string() : ", saying \"" + said + "\"");
    step(1, "device", "FAIL", what + ": " + text);
    serverTurnedAway(text);
    return true;
}

// The device server's own words say whose the fault is: its port or its
// device, not the register behind it.
void Doctor::serverTurnedAway(const std::string& text) {
    note("the device server turned the connection away: the register behind it was never reached");
    if (text.find("in use") != std::string::npos) {
        fix("the device server's port is in use: end the other connection to it (another program, or a "
            "tavcom still running), or free the device the server uses for it, then try again");
    } else if (text.find("open failure") != std::string::npos || text.find("not found") != std::string::npos) {
        fix("the device server cannot open its serial device: check the device named in its configuration "
            "(ser2net: /etc/ser2net.yaml) and that the adapter is plugged in");
    } else {
        fix("see to the device server (its words above, its log): the connection is turned away before any "
            "byte reaches the register");
    }
}

Doctor::Lines Doctor::linesStep() {
    const platform::ComLineProbe probe = platform::ProbeComLine(comPort_ - '0');
    bool dsr = PortGetDsr(Port) > 0, cts = PortGetCts(Port) > 0;
    // A device server tells the modem lines of its port in its own time, and
    // those that follow the PC's DTR and RTS (a loopback plug, a null-modem
    // cable) only after it has heard them: off is its last word only after
    // kModemReportMs.
    for (const uint32_t start = MsClock(); probe.network && !(dsr && cts) && MsClock() - start < kModemReportMs;) {
        PortDelay(55);
        dsr = PortGetDsr(Port) > 0;
        cts = PortGetCts(Port) > 0;
    }
    const bool dcd = PortGetDcd(Port) > 0, ri = PortGetRi(Port) > 0;
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    std::string lines = std::string("DSR ") + onOff(dsr) + ", CTS " + onOff(cts) + ", DCD " + onOff(dcd) + ", RI " +
                        onOff(ri);
    if (probe.local) lines += " (,local: DSR, CTS and DCD read as on)";
    // A pty or a raw TCP port has no modem lines: they read on while the line
    // is there, whatever is (or is not) behind it.
    if (!probe.local && PortModemLinesReal(Port) == 0) {
        step(2, "lines", "ok",
             lines + ": made up by the line (" + (probe.network ? "a raw TCP port" : "a pty") +
                 " carries no modem lines), so they say nothing of the register");
        return Lines::Go;
    }
    if (probe.local) {
        step(2, "lines", "ok", lines + ": not read, so they say nothing of the register");
        return Lines::Go;
    }
    if (dsr && cts) {
        step(2, "lines", "ok", lines + ": the register shows it is there");
        return Lines::Go;
    }
    step(2, "lines", "FAIL", lines);
    if (!dsr && !cts) {
        // Off both from a register that is off and from a cable without those
        // wires: only the register's answer with the lines read as on tells.
        note("DSR and CTS both off: the register is off or unplugged, or the cable has no DSR/CTS wires" +
             term("", "(DSR and CTS: the wires by which the register shows it is on and ready)"));
        note("trying the register with the lines read as on (,local) to tell which");
        return Lines::TryLocal;
    } else {
        note(std::string(dsr ? "CTS" : "DSR") + " off while " + (dsr ? "DSR" : "CTS") +
             " is on: the register holds the PC back, or the cable lacks that wire");
        fix("check the register is in " + term(kPcLinkMode, kPcLinkMeaning) +
            " and the cable's wiring; a cable without it needs ,local");
    }
    jobEnds(Err::LineError);
    return Lines::Stop;
}

// The same line again, with DSR, CTS and DCD read as on.
bool Doctor::reopenLocal(int com, const platform::ComLineProbe& probe) {
    PortSetDtr(0, Port);
    PortClose(Port);
    Port = nullptr;
    localLine_ = probe.name + ",local";
    platform::UseComLine(com, localLine_);
    platform::InstallLine(com, nullptr);  // the next open takes the line as now named
    Port = OpenComPort(comPort_, firstRate());
    takeEvents();
    if (Port != nullptr) return true;
    note("the line would not open again with ,local: " + platform::LastLineError());
    jobEnds(Err::LineError);
    return false;
}

}  // namespace tavcom::doctor
