// One run: settings, message file, port, readiness, selection, the one job, report.
#include "shell/run.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "link/jobs.h"
#include "link/link.h"
#include "serial/platform/platform.h"
#include "serial/port.h"
#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/word_commands.h"
#include "upload/upload.h"

namespace tavcom {

namespace {

// Tables a job knows; an empty list accepts any table.
constexpr auto kUploadTables =
    std::to_array<int16_t>({0x01, 0x11, 0x12, 0x13, 0x31, 0x32, 0x33, 0x34, 0x35, 0x41, 0xA4});
constexpr auto kTextBlockTable = std::to_array<int16_t>({0xD2});
constexpr auto kSendableTables =
    std::to_array<int16_t>({0x01, 0x11, 0x12, 0x13, 0x31, 0x32, 0x33, 0x34, 0x35, 0x41, 0xA4, 0xD2});
constexpr auto kReadTables =
    std::to_array<int16_t>({0x01, 0x11, 0x12, 0x13, 0x21, 0x31, 0x32, 0x33, 0x34, 0x35,
                            0x41, 0x42, 0x43, 0x44, 0x61, 0x81, 0x84, 0x91, 0xA4});
constexpr auto kSpecialTables =
    std::to_array<int16_t>({0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8, 0xC9, 0xD0, 0xD1, 0xD2,
                            0xD3, 0xD4, 0xD5, 0xD7, 0xD8, 0xDD, 0xE0, 0xE8, 0xF1});
constexpr auto kReadableTables = std::to_array<int16_t>({
    0x01, 0x11, 0x12, 0x13, 0x21, 0x31, 0x32, 0x33, 0x34, 0x35, 0x41, 0x42, 0x43,
    0x44, 0x61, 0x81, 0x84, 0x91, 0xA4, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8, 0xC9,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD7, 0xD8, 0xDD, 0xE0, 0xE8, 0xF1});

bool Listed(std::span<const int16_t> tables, int16_t table) {
    return tables.empty() || std::find(tables.begin(), tables.end(), table) != tables.end();
}

enum class FileUse { None, Read, Write };

// What each job needs before the port is opened.
struct FilePlan {
    int16_t komut;
    std::span<const int16_t> legalTables;
    FileUse use;
    bool checksRjeMode;
};

const std::array<FilePlan, 12> kFilePlans = {{
    {0x10, kSendableTables, FileUse::Read, false},
    {0x20, kReadableTables, FileUse::Write, false},
    {0x32, {}, FileUse::None, true},
    {0x50, {}, FileUse::Write, false},
    {0x80, {}, FileUse::Write, false},
    {0x90, {}, FileUse::Write, false},
    {0x99, {}, FileUse::Write, false},
    {0x92, {}, FileUse::Read, false},
    {0x21, {}, FileUse::None, false},
    {0x30, {}, FileUse::None, false},
    {0x91, {}, FileUse::None, false},
    {0x93, {}, FileUse::None, false},
}};

// The outcome of a job: its code and, for a refused table file, the line.
struct JobOutcome {
    ErrorCode code = 0;
    int32_t line = 0;  // a count: a file of more than 32767 lines still names its line
};

// The table file is checked whole before the register is even selected.
JobOutcome RunUploadPair() {
    const int refused = CheckTableFile();
    if (refused != 0) return {Err::FileFormat, refused};
    SWITCH_KASA();
    return {SendTableFile()};
}

JobOutcome RunTextBlock() {
    SWITCH_KASA();
    return {SendTextBlock()};
}

JobOutcome RunReadTable() { return {JobReadTable()}; }
JobOutcome RunReadSpecialTable() { return {JobReadSpecialTable(1, Settings.TableText)}; }
JobOutcome RunSetRjeMode() { return {JobSetRjeMode()}; }
JobOutcome RunRequest50() { return {JobRequest50()}; }
JobOutcome RunRequest80() { return {JobRequest80()}; }
JobOutcome RunRequest90() { return {JobRequest90()}; }
JobOutcome RunCommand91() { return {JobCommand91()}; }
JobOutcome RunSendText() { return {JobSendText()}; }
JobOutcome RunStatus() { return {JobStatus()}; }

struct Dispatch {
    int16_t komut;
    std::span<const int16_t> tables;  // empty: any table
    JobOutcome (*job)();              // null: selection alone is the run
};

const std::array<Dispatch, 14> kDispatch = {{
    {0x10, kUploadTables, RunUploadPair},
    {0x10, kTextBlockTable, RunTextBlock},
    {0x20, kReadTables, RunReadTable},
    {0x20, kSpecialTables, RunReadSpecialTable},
    {0x32, {}, RunSetRjeMode},
    {0x50, {}, RunRequest50},
    {0x80, {}, RunRequest80},
    {0x90, {}, RunRequest90},
    {0x91, {}, RunCommand91},
    {0x92, {}, RunSendText},
    {0x99, {}, RunStatus},
    {0x21, {}, nullptr},
    {0x30, {}, nullptr},
    {0x93, {}, nullptr},
}};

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

// Register's mode pair for Komut 0x32: first character 0..3, second X/0 or Z/1.
ErrorCode CheckRjeMode() {
    char* text = Settings.TableText;
    if (text[0] < '0' || text[0] > '3') return Err::BadRjeControl;
    switch (text[1]) {
    case '0':
    case 'X': text[1] = '0'; break;
    case '1':
    case 'Z': text[1] = '1'; break;
    default: return Err::BadRjeMode;
    }
    return 0;
}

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
    const auto plan = std::find_if(kFilePlans.begin(), kFilePlans.end(),
                                   [](const FilePlan& p) { return p.komut == Settings.Komut; });
    if (plan == kFilePlans.end()) return Err::BadKomut;
    // The report would be written over the table being sent or the records
    // just received: it goes to the screen instead. Decided before any check
    // here can fail, since each of them is reported.
    if (plan->use != FileUse::None && SameFile(Settings.Msg_Name, Settings.Err_Name)) Settings.Err_Name.clear();
    if (!Listed(plan->legalTables, Settings.Table_No)) return Err::BadTable;
    if (plan->checksRjeMode) {
        if (const ErrorCode code = CheckRjeMode(); code != 0) return code;
    }
    switch (plan->use) {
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
    if (const auto bad = ParseArguments(argc, argv)) return Report(*bad, 0);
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
    if (!prepared || PortGetDsr(Port) == 0 || PortGetCts(Port) == 0) {
        const int shown = Report(Err::LineError, 0);
        PortSetDtr(0, Port);
        return shown;
    }

    ErrorCode result = 0;
    if (Settings.Komut != 0x10) result = SWITCH_KASA();

    JobOutcome outcome{result, 0};
    const auto entry = std::find_if(kDispatch.begin(), kDispatch.end(), [](const Dispatch& d) {
        return d.komut == Settings.Komut && Listed(d.tables, Settings.Table_No);
    });
    if (entry != kDispatch.end() && entry->job != nullptr) outcome = entry->job();

    // A message file that did not take everything written to it is a failed
    // run, whatever the register said; a job that failed otherwise keeps its code.
    if (!MsgFile.close() && outcome.code == 0) outcome.code = Err::FileOpen;
    if (MsgFile.writeFailed()) ReportCantWriteMessageFile();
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

}  // namespace

int RunProgram(int argc, char** argv) {
    if (const auto status = RunWordCommand(argc, argv)) return *status;
    const int shown = RunJob(argc, argv);
    return ExitStatusWanted() ? shown : 0;
}

}  // namespace tavcom
