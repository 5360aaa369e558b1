// One run: settings, message file, port, readiness, selection, the one job, report.
#include "shell/run.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "link/link.h"
#include "platform/event_stream.h"
#include "platform/platform.h"
#include "serial/port.h"
#include "shell/arguments.h"
#include "shell/doctor.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "shell/word_commands.h"
#include "state/run_events.h"
#include "tavcom_version.h"

namespace tavcom {

namespace {

struct ComLine {
    char comPort;
    uint16_t base;
    int16_t irq;
};
constexpr std::array<ComLine, 2> kComLines = {{{'1', 0x3F8, 4}, {'2', 0x2F8, 3}}};

constexpr int16_t kReceiveQueue = kQueueKindAlias + kQueueRx;  // 1001
constexpr uint16_t kReceiveQueueSize = 1024;
constexpr int16_t kDataBits = 7;
constexpr int16_t kStopBits = 1;

// Returns the first line of the reason, which the events' end repeats.
std::string ReportCantOpenPort() {
    std::string reason = platform::LastLineError();
    if (reason.empty()) reason = std::string("COM") + Settings.ComPort + ": cannot be opened";
    // The reason's further lines say what to do about it; each is the program's own line.
    for (size_t start = 0; start <= reason.size();) {
        const size_t end = std::min(reason.find('\n', start), reason.size());
        std::fprintf(stderr, "tavcom: %.*s\n", int(end - start), reason.c_str() + start);
        start = end + 1;
    }
    return reason.substr(0, reason.find('\n'));
}

// "Dosya Açılamadı" names the file but not the reason, which for a file that
// opened is a full disk, a size limit or the like: the operator reads it here.
std::string ReportCantWriteMessageFile() {
    std::string reason = Settings.Msg_Name + ": " + std::strerror(MsgFile.writeError());
    std::fprintf(stderr, "tavcom: %s\n", reason.c_str());
    return reason;
}

// Nor does it say why the file did not open or could not be measured
// (errno, from that call).
void ReportCantOpenMessageFile() {
    std::fprintf(stderr, "tavcom: %s: %s\n", Settings.Msg_Name.c_str(), std::strerror(errno));
}

// What a link failure's code leaves out: which exchange went unanswered.
std::string LinkFailureReason(ErrorCode code) {
    const std::string& exchange = Events.lastExchange();
    if (exchange.empty()) return {};
    switch (code) {
    case Err::LineError: return "no answer to the " + exchange;
    case Err::RetryOver: return "NAK to the " + exchange;
    case Err::EotReceived: return "EOT instead of ACK to the " + exchange;
    default: return {};
    }
}

EventLine StartEvent() {
    EventLine line("start");
    line.text("version", TAVCOM_VERSION).number("pid", platform::ProcessId());
    line.cp857("job", Settings.KomutText).number("job_type", Settings.IsTuru).cp857("table", Settings.TableText);
    if (Settings.ComPort == '1' || Settings.ComPort == '2') {
        const int com = Settings.ComPort - '0';
        line.text("port", "COM" + std::to_string(com)).text("line", platform::ComLineText(com));
    } else {
        line.null("port").null("line");
    }
    line.number("rate", Settings.Baud).text("message_file", Settings.Msg_Name).text("error_file", Settings.Err_Name);
    return line;
}

// The message file's name and its size now (null when there is none).
void AddMessageFile(EventLine& line) {
    line.text("message_file", Settings.Msg_Name);
    std::error_code error;
    const auto size = Settings.Msg_Name.empty() ? 0 : std::filesystem::file_size(Settings.Msg_Name, error);
    if (Settings.Msg_Name.empty() || error)
        line.null("message_file_size");
    else
        line.number("message_file_size", static_cast<int64_t>(size));
}

// reason: why the run failed where the report does not say (what standard
// error told the operator), or empty.
void EndEvent(ErrorCode code, int32_t line, const std::string& reason) {
    if (!Events.active()) return;
    EventLine end("end");
    if (code == 0) {
        end.text("outcome", "ok").number("code", 0).number("shown", 0).null("message").null("meaning");
    } else {
        const ErrorMeaning meaning = MeaningOf(code);
        end.text("outcome", "failed").number("code", code).number("shown", ShownNumber(code));
        end.cp857("message", meaning.turkish).text("meaning", meaning.english).text("check", meaning.check);
        end.cp857("report", ComposeReport(code, line));
    }
    if (code == Err::FileFormat) {
        end.number("line", line).number("detail", FormatErrorDetail);
    }
    if (!reason.empty() && code != 0)
        end.text("reason", reason);
    else
        end.null("reason");
    AddMessageFile(end);
    Events.end(std::move(end));
}

// A run that a signal ends leaves through exit(): its end is told here.
void EndEventAtExit() {
    if (!Events.active() || Events.ended()) return;
    EventLine end("end");
    const int signal = platform::EndingSignal();
    end.text("outcome", signal > 0 ? "signal" : "exit").null("code").null("shown").null("message").null("meaning");
    if (signal > 0)
        end.number("signal", signal);
    else
        end.null("signal");
    AddMessageFile(end);
    Events.end(std::move(end));
}

// A line that has gone (the device server closed the connection, the device
// hung up) ends the run as a register that does not answer; the operator
// learns why here. Empty when the line is still there.
std::string ReportGoneLine(uint16_t base) {
    std::string reason = platform::LineGoneReason(base);
    if (!reason.empty()) std::fprintf(stderr, "tavcom: %s\n", reason.c_str());
    return reason;
}

// DSR or CTS off at the readiness check. A device server that reports its
// port's modem lines as off most often serves a port that has none (a
// three-wire cable, a pty): the operator learns which were off and how to
// ignore them. dsr and cts as read; CTS was not read when DSR was off.
std::string ExplainNotReady(uint16_t base, bool dsr, bool cts) {
    if (std::string gone = ReportGoneLine(base); !gone.empty()) return gone;
    const std::string server = platform::DeviceServerName(base);
    if (server.empty()) return {};
    if (!dsr) cts = PortGetCts(Port) != 0;
    const char* off = !dsr && !cts ? "DSR off and CTS off" : !dsr ? "DSR off" : "CTS off";
    std::string reason =
        server + ": the device server reports " + off + "; add ,local to the line's name to ignore the modem lines";
    std::fprintf(stderr, "tavcom: %s\n", reason.c_str());
    return reason;
}

// The UART of the job's port.
uint16_t ComBase() { return (Settings.ComPort == '1' ? kComLines[0] : kComLines[1]).base; }

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    if (a.empty() || b.empty()) return false;
    std::error_code error;
    if (fs::equivalent(a, b, error)) return true;
    std::error_code errorA, errorB;
    const fs::path pathA = fs::weakly_canonical(a, errorA);
    const fs::path pathB = fs::weakly_canonical(b, errorB);
    return !errorA && !errorB && pathA == pathB;
}

ErrorCode PrepareMessageFile() {
    MsgFileLength = 0;
    const JobRow* job = FindJob(Settings.Komut);
    if (job == nullptr) return Err::BadKomut;
    // The report would be written over the table being sent or the records
    // just received: it goes to the screen instead. Decided before any check
    // here can fail, since each of them is reported.
    if (job->file != FileUse::None && SameFile(Settings.Msg_Name, Settings.Err_Name)) Settings.Err_Name.clear();
    if (FindRoute(*job, Settings.Table_No) == nullptr) return Err::BadTable;
    if (job->checkTable != nullptr) {
        if (const ErrorCode code = job->checkTable(); code != 0) return code;
    }
    switch (job->file) {
    case FileUse::None: break;
    case FileUse::Read:
        if (!MsgFile.open(Settings.Msg_Name, DosTextFile::Mode::ReadText)) {
            // The file is there but is not read in part: say why it is refused.
            if (errno == EFBIG)
                std::fprintf(stderr, "tavcom: %s: too long to read (2 GiB or more, or over %zu MiB from a pipe)\n",
                             Settings.Msg_Name.c_str(), DosTextFile::StreamedInputLimit >> 20);
            else
                ReportCantOpenMessageFile();
            return Err::FileOpen;
        }
        errno = 0;
        MsgFileLength = MsgFile.length();
        if (MsgFileLength < 0) {
            if (errno == 0) errno = EFBIG;  // measured, but 2 GiB or more
            ReportCantOpenMessageFile();
            MsgFile.close();
            MsgFileLength = 0;
            return Err::FileOpen;
        }
        break;
    case FileUse::Write:
        if (!MsgFile.open(Settings.Msg_Name, DosTextFile::Mode::WriteText)) {
            ReportCantOpenMessageFile();
            return Err::FileOpen;
        }
        break;
    }
    return 0;
}

SerialPort* OpenComPort(char comPort, int32_t baud) {
    const ComLine& com = comPort == '1' ? kComLines[0] : kComLines[1];
    SerialPort* port = PortOpen(com.base, kDataBits, kParityOdd, kStopBits, baud);
    if (port == nullptr) return nullptr;
    if (PortInstallQueue(kReceiveQueue, kReceiveQueueSize, nullptr, port) < 0 ||
        PortAttachIrq(com.irq, nullptr, port) < 0) {
        PortClose(port);
        return nullptr;
    }
    return port;
}

JobOutcome RunJobOnPort(std::string* reason) {
    // PrepareMessageFile has found the job and its route.
    const JobRow* job = FindJob(Settings.Komut);
    const TableRoute* route = job != nullptr ? FindRoute(*job, Settings.Table_No) : nullptr;
    JobOutcome outcome;
    if (job != nullptr && job->selection == Selection::BeforeJob) outcome.code = SWITCH_KASA();
    if (route != nullptr && route->run != nullptr) outcome = route->run();
    // A job's last bytes (the closing EOTs of a sending job) have no answer
    // to tell whether they arrived: a line that did not take them has lost
    // what the register needed, whatever the job saw.
    std::string lost = outcome.code == 0 ? platform::FlushLineOutput(ComBase()) : std::string();
    if (!lost.empty()) {
        std::fprintf(stderr, "tavcom: %s\n", lost.c_str());
        outcome.code = Err::LineError;
    }

    // A message file that did not take everything written to it is a failed
    // run, whatever the register said; a job that failed otherwise keeps its code.
    if (!MsgFile.close() && outcome.code == 0) outcome.code = Err::FileOpen;
    std::string why = MsgFile.writeFailed() ? ReportCantWriteMessageFile() : lost;
    if (outcome.code != 0 && lost.empty()) {
        const std::string gone = ReportGoneLine(ComBase());
        if (why.empty()) why = gone.empty() ? LinkFailureReason(outcome.code) : gone;
    }
    if (reason != nullptr) *reason = why;
    return outcome;
}

namespace {

// Delivers the run's one report and tells the end; returns the number it shows.
int Report(ErrorCode code, int32_t line, const std::string& reason = {}) {
    ReportError(code, line);
    EndEvent(code, line, reason);
    return ShownNumber(code);
}

// What the job counts in its progress, until it knows better.
void SetWork() {
    const JobRow* job = FindJob(Settings.Komut);
    const bool sends = job != nullptr && job->file == FileUse::Read;
    Events.setWork(sends ? "records" : "lines", -1);
}

// The run proper. Returns the number of the report shown, 0 when there was none.
int RunJob(int argc, char** argv) {
    const auto bad = ParseArguments(argc, argv);
    Events.emit(StartEvent());
    if (bad) {
        // The report says too few arguments; someone who typed an option
        // learns that it is not one.
        const char* word = UnknownOptionWord(argc, argv);
        const std::string reason = word != nullptr ? std::string("unknown option ") + word : std::string();
        const int shown = Report(*bad, 0, reason);
        if (word != nullptr) std::fprintf(stderr, "tavcom: unknown option %s (tavcom --help lists the arguments)\n", word);
        return shown;
    }
    if (const ErrorCode code = PrepareMessageFile(); code != 0) return Report(code, 0);
    PrintSettings(argc, argv);
    SetWork();

    Port = OpenComPort(Settings.ComPort, Settings.Baud);
    if (Port == nullptr) {
        // A missing or refused device reads to the caller like an absent register;
        // the operator learns the reason on standard error.
        const std::string reason = ReportCantOpenPort();
        MsgFile.close();
        return Report(Err::LineError, 0, reason);
    }
    const bool dsr = PortGetDsr(Port) != 0;
    const bool cts = dsr && PortGetCts(Port) != 0;
    if (!dsr || !cts) {
        std::string reason = ExplainNotReady(ComBase(), dsr, cts);
        if (reason.empty()) reason = !dsr ? "DSR off at the start" : "CTS off at the start";
        const int shown = Report(Err::LineError, 0, reason);
        PortSetDtr(0, Port);
        return shown;
    }

    std::string reason;
    const JobOutcome outcome = RunJobOnPort(&reason);
    const int shown = outcome.code != 0 ? Report(outcome.code, outcome.line, reason) : 0;
    if (outcome.code == 0) EndEvent(0, 0, {});
    PortSetDtr(0, Port);
    return shown;
}

// A batch file learns the outcome from the error file, so the exit status is 0
// unless the caller asks for the number instead.
bool ExitStatusWanted() {
    const char* value = std::getenv("TAVCOM_EXIT_STATUS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The host could not give the run what it needs on the way (memory, most
// likely, or a thread): the run ends as one that lost its line, through the
// report and with DTR dropped, never as an abort that leaves no error file.
int EndWithoutWhatTheRunNeeds(const char* reason) {
    std::fprintf(stderr, "tavcom: cannot go on: %s\n", reason);
    try {
        MsgFile.close();
        const int shown = Report(Err::LineError, 0, std::string("cannot go on: ") + reason);
        if (Port != nullptr) PortSetDtr(0, Port);
        return shown;
    } catch (const std::exception&) {
        std::fputs("tavcom: the report could not be written either\n", stderr);
        return ShownNumber(Err::LineError);
    }
}

}  // namespace

int RunProgram(int argc, char** argv) {
    // The doctor is no job: its exit status is its verdict.
    if (argc >= 2 && std::strcmp(argv[1], "--doctor") == 0) return RunDoctor(argc, argv);
    int shown = 0;
    try {
        if (const auto status = RunWordCommand(argc, argv)) return *status;
        Events.openFromEnvironment();
        // Registered before the port is opened, so it runs after the port is put back.
        if (Events.active()) std::atexit(EndEventAtExit);
        shown = RunJob(argc, argv);
    } catch (const std::bad_alloc&) {
        shown = EndWithoutWhatTheRunNeeds("out of memory");
    } catch (const std::system_error& e) {
        shown = EndWithoutWhatTheRunNeeds(e.code().message().c_str());
    } catch (const std::exception& e) {
        shown = EndWithoutWhatTheRunNeeds(e.what());
    }
    return ExitStatusWanted() ? shown : 0;
}

}  // namespace tavcom
