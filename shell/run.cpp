// One run: settings, message file, port, readiness, selection, the one job, report.
#include "shell/run.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "decode/decode_tables.h"
#include "host/event_stream.h"
#include "host/host_path.h"
#include "host/signals.h"
#include "link/link.h"
#include "machine/cp857.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "shell/port_job.h"
#include "shell/word_commands.h"
#include "state/run_events.h"
#include "tavcom_version.h"

namespace tavcom {

namespace {

// The table download: its layout tables come back as records.
constexpr int16_t kReadTableKomut = 0x20;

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
    const auto size = Settings.Msg_Name.empty() ? 0 : std::filesystem::file_size(platform::HostPath(Settings.Msg_Name), error);
    if (Settings.Msg_Name.empty() || error)
        line.null("message_file_size");
    else
        line.number("message_file_size", static_cast<int64_t>(size));
}

// How a run ended, for the events' end: the outcomes by their names there.
enum class Outcome : uint8_t { Ok, Failed, Signal, Exit };
constexpr std::array<const char*, 4> kOutcomeNames = {"ok", "failed", "signal", "exit"};

struct RunEnd {
    Outcome outcome = Outcome::Ok;
    ErrorCode code = 0;          // failed: the code reported (Hata:01's is 0)
    int32_t line = 0;            // failed: a refused table file's line
    std::string reason;          // failed: what standard error told the operator, or empty
    int signal = 0;              // signal: its number
};

// The end carries every key of its kind whatever the outcome, in the order
// the events' documentation gives; a key with nothing to say is null.
void EndEvent(const RunEnd& how) {
    if (!Events.active() || Events.ended()) return;
    const bool ok = how.outcome == Outcome::Ok;
    const bool failed = how.outcome == Outcome::Failed;
    EventLine end("end");
    end.text("outcome", kOutcomeNames[size_t(how.outcome)]);
    if (ok || failed)
        end.number("code", failed ? how.code : 0).number("shown", failed ? ShownNumber(how.code) : 0);
    else
        end.null("code").null("shown");
    if (failed) {
        const ErrorMeaning meaning = MeaningOf(how.code);
        end.cp857("message", meaning.turkish).text("meaning", meaning.english).text("check", meaning.check);
        // The report's own words are the program's (code page 857); what it
        // quotes from the command line (a file name) is as it was typed.
        end.text("report", Cp857TextToUtf8(ReportHead(how.code) + " ") + ReportDetail(how.code, how.line));
    } else {
        end.null("message").null("meaning").null("check").null("report");
    }
    if (failed && how.code == Err::FileFormat)
        end.number("line", how.line).number("detail", FormatErrorDetail);
    else
        end.null("line").null("detail");
    if (how.signal > 0)
        end.number("signal", how.signal);
    else
        end.null("signal");
    if (failed && !how.reason.empty())
        end.text("reason", how.reason);
    else
        end.null("reason");
    AddMessageFile(end);
    Events.end(std::move(end));
}

// A run that a signal ends leaves through exit(): its end is told here.
void EndEventAtExit() {
    RunEnd how;
    how.signal = platform::EndingSignal();
    how.outcome = how.signal > 0 ? Outcome::Signal : Outcome::Exit;
    EndEvent(how);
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

// Delivers the run's one report and tells the end; returns the number it shows.
int Report(ErrorCode code, int32_t line, const std::string& reason = {}) {
    ReportError(code, line);
    EndEvent({.outcome = Outcome::Failed, .code = code, .line = line, .reason = reason});
    return ShownNumber(code);
}

// Another program has the line's device open without a lock: the caller
// hears of it as the operator does on standard error.
void TellOpenBeside() {
    long pid = 0;
    const std::string beside = platform::LineOpenBeside(ComBase(), &pid);
    if (beside.empty()) return;
    Events.emit(EventLine("holder").number("pid", pid).text("holder", beside).flag("locked", false).number(
        "elapsed_ms", Events.elapsedMs()));
}

// What the job counts in its progress, until it knows better: an upload
// and a layout table's download its records, any other download the lines
// it writes.
void SetWork() {
    const JobRow* job = FindJob(Settings.Komut);
    const bool sends = job != nullptr && job->file == FileUse::Read;
    const bool layoutDownload = Settings.Komut == kReadTableKomut && IsLayoutTable(Settings.Table_No);
    Events.setWork(sends || layoutDownload ? "records" : "lines", -1);
}

// Why the events or the trace must not go to path: the job reads or writes
// that file itself (the table it sends, the records it receives, its report).
std::string RunFileProblem(const std::string& path) {
    if (SameFile(path, Settings.Msg_Name)) return "names the run's message file";
    if (SameFile(path, Settings.Err_Name)) return "names the run's error file";
    return {};
}

// The run proper. Returns the number of the report shown, 0 when there was none.
int RunJob(int argc, char** argv) {
    const auto bad = ParseArguments(argc, argv);
    // The streams open once the run's own files are known.
    platform::CheckStreamPaths(RunFileProblem);
    Events.openFromEnvironment();
    // Registered before the port is opened, so it runs after the port is put back.
    if (Events.active()) std::atexit(EndEventAtExit);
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
    TellOpenBeside();
    // The line is ours: the old contents of the message file go now, also
    // when the register turns out not to be ready.
    if (const ErrorCode code = EmptyMessageFile(); code != 0) {
        const int shown = Report(code, 0);
        PortSetDtr(0, Port);
        return shown;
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
    if (outcome.code == 0) EndEvent({});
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
    int shown = 0;
    try {
        if (const auto status = RunWordCommand(argc, argv)) return *status;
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
