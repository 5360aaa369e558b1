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
#include "platform/platform.h"
#include "serial/port.h"
#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "shell/word_commands.h"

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

void ReportCantOpenPort() {
    std::string reason = platform::LastLineError();
    if (reason.empty()) reason = std::string("COM") + Settings.ComPort + ": cannot be opened";
    // The reason's further lines say what to do about it; each is the program's own line.
    for (size_t start = 0; start <= reason.size();) {
        const size_t end = std::min(reason.find('\n', start), reason.size());
        std::fprintf(stderr, "tavcom: %.*s\n", int(end - start), reason.c_str() + start);
        start = end + 1;
    }
}

// "Dosya Açılamadı" names the file but not the reason, which for a file that
// opened is a full disk, a size limit or the like: the operator reads it here.
void ReportCantWriteMessageFile() {
    std::fprintf(stderr, "tavcom: %s: %s\n", Settings.Msg_Name.c_str(), std::strerror(MsgFile.writeError()));
}

// A line that has gone (the device server closed the connection, the device
// hung up) ends the run as a register that does not answer; the operator
// learns why here. False when the line is still there.
bool ReportGoneLine(uint16_t base) {
    const std::string reason = platform::LineGoneReason(base);
    if (reason.empty()) return false;
    std::fprintf(stderr, "tavcom: %s\n", reason.c_str());
    return true;
}

// DSR or CTS off at the readiness check. A device server that reports its
// port's modem lines as off most often serves a port that has none (a
// three-wire cable, a pty): the operator learns which were off and how to
// ignore them. dsr and cts as read; CTS was not read when DSR was off.
void ExplainNotReady(uint16_t base, bool dsr, bool cts) {
    if (ReportGoneLine(base)) return;
    const std::string server = platform::DeviceServerName(base);
    if (server.empty()) return;
    if (!dsr) cts = PortGetCts(Port) != 0;
    const char* off = !dsr && !cts ? "DSR off and CTS off" : !dsr ? "DSR off" : "CTS off";
    std::fprintf(stderr,
                 "tavcom: %s: the device server reports %s; add ,local to the line's name to ignore the modem lines\n",
                 server.c_str(), off);
}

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
            return Err::FileOpen;
        }
        MsgFileLength = MsgFile.length();
        if (MsgFileLength < 0) {
            MsgFile.close();
            MsgFileLength = 0;
            return Err::FileOpen;
        }
        break;
    case FileUse::Write:
        if (!MsgFile.open(Settings.Msg_Name, DosTextFile::Mode::WriteText)) return Err::FileOpen;
        break;
    }
    return 0;
}

namespace {

// Delivers the run's one report; returns the number it shows.
int Report(ErrorCode code, int32_t line) {
    ReportError(code, line);
    return ShownNumber(code);
}

// The run proper. Returns the number of the report shown, 0 when there was none.
int RunJob(int argc, char** argv) {
    if (const auto bad = ParseArguments(argc, argv)) {
        const int shown = Report(*bad, 0);
        // The report says too few arguments; someone who typed an option
        // learns that it is not one.
        if (const char* word = UnknownOptionWord(argc, argv))
            std::fprintf(stderr, "tavcom: unknown option %s (tavcom --help lists the arguments)\n", word);
        return shown;
    }
    if (const ErrorCode code = PrepareMessageFile(); code != 0) return Report(code, 0);
    PrintSettings(argc, argv);

    const ComLine& com = Settings.ComPort == '1' ? kComLines[0] : kComLines[1];
    Port = PortOpen(com.base, kDataBits, kParityOdd, kStopBits, Settings.Baud);
    if (Port == nullptr) {
        // A missing or refused device reads to the caller like an absent register;
        // the operator learns the reason on standard error.
        ReportCantOpenPort();
        MsgFile.close();
        return Report(Err::LineError, 0);
    }
    const bool prepared = PortInstallQueue(kReceiveQueue, kReceiveQueueSize, nullptr, Port) >= 0 &&
                          PortAttachIrq(com.irq, nullptr, Port) >= 0;
    const bool dsr = prepared && PortGetDsr(Port) != 0;
    const bool cts = dsr && PortGetCts(Port) != 0;
    if (!prepared || !dsr || !cts) {
        if (prepared) ExplainNotReady(com.base, dsr, cts);
        const int shown = Report(Err::LineError, 0);
        PortSetDtr(0, Port);
        return shown;
    }

    // PrepareMessageFile has found the job and its route.
    const JobRow* job = FindJob(Settings.Komut);
    const TableRoute* route = job != nullptr ? FindRoute(*job, Settings.Table_No) : nullptr;
    JobOutcome outcome;
    if (job != nullptr && job->selection == Selection::BeforeJob) outcome.code = SWITCH_KASA();
    if (route != nullptr && route->run != nullptr) outcome = route->run();

    // A message file that did not take everything written to it is a failed
    // run, whatever the register said; a job that failed otherwise keeps its code.
    if (!MsgFile.close() && outcome.code == 0) outcome.code = Err::FileOpen;
    if (MsgFile.writeFailed()) ReportCantWriteMessageFile();
    if (outcome.code != 0) ReportGoneLine(com.base);
    const int shown = outcome.code != 0 ? Report(outcome.code, outcome.line) : 0;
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
        const int shown = Report(Err::LineError, 0);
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
