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

#include "decode/decode_tables.h"
#include "host/event_stream.h"
#include "host/host_path.h"
#include "host/signals.h"
#include "link/link.h"
#include "machine/cp857.h"
#include "machine/machine.h"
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

// The port of ComPort '1' or '2'.
const platform::ComPortWiring& ComWiring(char comPort) { return platform::kComPorts[comPort == '1' ? 0 : 1]; }

constexpr int16_t kReceiveQueue = kQueueKindAlias + kQueueRx;  // 1001
constexpr uint16_t kReceiveQueueSize = 1024;
constexpr int16_t kDataBits = 7;
constexpr int16_t kStopBits = 1;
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

// "Dosya Açılamadı" names the file but not the reason, which for a file that
// opened is a full disk, a size limit or the like: the operator reads it here.
std::string ReportCantWriteMessageFile() {
    std::string reason = Settings.Msg_Name + ": " + std::strerror(MsgFile.writeError());
    std::fprintf(stderr, "tavcom: %s\n", reason.c_str());
    return reason;
}

// "Dosya Açılamadı" for a file that opened but could not be read to its end
// (a disk error, a file cut or grown while it was being sent): the operator
// reads here which.
std::string ReportCantReadMessageFile() {
    std::string reason =
        Settings.Msg_Name + ": " +
        (MsgFile.readFailed() ? std::strerror(MsgFile.readError()) : "changed after it was checked; nothing more was sent");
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
uint16_t ComBase() { return ComWiring(Settings.ComPort).base; }

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    if (a.empty() || b.empty()) return false;
    std::error_code error;
    const fs::path hostA = platform::HostPath(a), hostB = platform::HostPath(b);
    if (fs::equivalent(hostA, hostB, error)) return true;
    std::error_code errorA, errorB;
    const fs::path pathA = fs::weakly_canonical(hostA, errorA);
    const fs::path pathB = fs::weakly_canonical(hostB, errorB);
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
        // Created here when missing, so that a name that cannot be written is
        // refused before the line is touched; but emptied only once the line
        // is ours: the same batch started twice in one folder must not cut
        // the file of the run that holds the line.
        if (!MsgFile.open(Settings.Msg_Name, DosTextFile::Mode::WriteText, true)) {
            ReportCantOpenMessageFile();
            return Err::FileOpen;
        }
        break;
    }
    return 0;
}

ErrorCode EmptyMessageFile() {
    const JobRow* job = FindJob(Settings.Komut);
    if (job == nullptr || job->file != FileUse::Write || !MsgFile.isOpen()) return 0;
    if (MsgFile.truncate()) return 0;
    std::fprintf(stderr, "tavcom: %s: cannot be emptied: %s\n", Settings.Msg_Name.c_str(), std::strerror(errno));
    MsgFile.close();
    return Err::FileOpen;
}

SerialPort* OpenComPort(char comPort, int32_t baud) {
    const platform::ComPortWiring& com = ComWiring(comPort);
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
    outcome.code = EmptyMessageFile();
    if (outcome.code != 0) return outcome;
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
    const bool reads = job != nullptr && job->file == FileUse::Read;
    if (why.empty() && reads && (MsgFile.readFailed() || outcome.code == Err::FileOpen))
        why = ReportCantReadMessageFile();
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
    // The doctor is no job: its exit status is its verdict.
    if (argc >= 2 && std::strcmp(argv[1], "--doctor") == 0) return RunDoctor(argc, argv);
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
