// One job on a port, from the message file to its close: what a run does
// once its arguments are read, and what each of the doctor's tries does. The
// message file's failures are said here on standard error, since the error
// file's line ("Dosya Açılamadı") names the file but not the reason.
#include "shell/port_job.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/host_path.h"
#include "link/link.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "shell/job_table.h"
#include "state/run_events.h"

namespace tavcom {

namespace {

// The port of ComPort '1' or '2'.
const platform::ComPortWiring& ComWiring(char comPort) { return platform::kComPorts[comPort == '1' ? 0 : 1]; }

constexpr int16_t kReceiveQueue = kQueueKindAlias + kQueueRx;  // 1001
constexpr uint16_t kReceiveQueueSize = 1024;
constexpr int16_t kDataBits = 7;
constexpr int16_t kStopBits = 1;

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

}  // namespace

uint16_t ComBase() { return ComWiring(Settings.ComPort).base; }

std::string ReportGoneLine(uint16_t base) {
    std::string reason = platform::LineGoneReason(base);
    if (!reason.empty()) std::fprintf(stderr, "tavcom: %s\n", reason.c_str());
    return reason;
}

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

}  // namespace tavcom
