// The doctor's steps: device, modem lines, cable, register, line quality,
// verdict. Every exchange is a job of the program's own (JobStatus, the table
// downloads) run on the port as a job runs, so what the doctor finds is what
// a job would meet; it reads the bytes each way from the line's recorder.
#include "shell/doctor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"
#include "link/link.h"
#include "platform/cp857.h"
#include "platform/event_stream.h"
#include "platform/host_line.h"
#include "platform/host_path.h"
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "serial/port.h"
#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "shell/port_job.h"
#include "shell/run_state.h"
#include "tavcom_version.h"

namespace tavcom {

namespace {

namespace fs = std::filesystem;
using platform::TraceEvent;

// The rates the program takes as argument 9, in the order a scan tries them
// after the given one: the program's default first, then from fast to slow.
constexpr std::array<int32_t, kLinkRates.size()> kScanRates = [] {
    std::array<int32_t, kLinkRates.size()> order{};
    size_t n = 0;
    order[n++] = kDefaultRate;
    for (auto rate = kLinkRates.rbegin(); rate != kLinkRates.rend(); ++rate)
        if (*rate != kDefaultRate) order[n++] = *rate;
    return order;
}();
// Status jobs that measure the line once the register has answered.
constexpr int kQualityJobs = 3;
// Bytes that come back within this time of being sent, in order, are the
// line's echo of them; a register answers only after the whole transmission.
constexpr uint64_t kEchoWindowNs = 2'000'000'000;
// PC bytes further apart than this begin a new transmission.
constexpr uint64_t kBurstGapNs = 50'000'000;
// An echo: at least this share of what the PC sent came straight back.
constexpr size_t kEchoPercent = 80;
constexpr size_t kCallUpLength = 10;  // EOT EOT EOT, six code digits, ENQ
// What a register leaves on the line after a job at the wrong rate settles in this.
constexpr uint32_t kSettleMs = 300;
// What a status job costs beyond its answer windows (opening its file, the
// closing EOTs), for the time a scan is said to take.
constexpr uint32_t kJobOverheadMs = 500;
// How long a device server may take to report modem lines that follow the
// PC's outputs.
constexpr uint32_t kModemReportMs = 1000;
// How long a device server has to say why it turns a connection away (it
// does so as it accepts it) before the doctor goes on.
constexpr uint32_t kServerWordsMs = 300;
// How long a server that has spoken unasked may take to close the connection.
constexpr uint32_t kServerCloseMs = 2000;
constexpr uint32_t kServerCloseStepMs = 100;

constexpr uint8_t kSelect = 0x03;  // first byte of a register selection
// How long the PC waits for each answer to a call-up or a frame.
constexpr double kAnswerWindowMs = 3000;

constexpr const char* kUsage =
    "usage: tavcom --doctor [PORT] [--code DDDDDD] [--number N] [--rate BAUD]\n"
    "                       [--report FILE] [--tables DIR] [--round-trip TABLE]\n"
    "  PORT          1 or 2 (COM1/COM2 as TAVCOM_COM1/TAVCOM_COM2 name them; both\n"
    "                when omitted), or a line as TAVCOM_COM1 takes it\n"
    "                (/dev/ttyUSB0, COM3, tcp:HOST:PORT, rfc2217:HOST:PORT, ...,local)\n"
    "  --code        the register's code, argument 2 of a job (default 000000)\n"
    "  --number      the register's number, argument 1 of a job (default 0: no selection)\n"
    "  --rate        the rate to try first (default: try each, 9600 first)\n"
    "  --report      write the whole run, with the line trace, into FILE\n"
    "  --tables      when ready, read every table the program can read into DIR\n"
    "  --round-trip  WRITES TO THE REGISTER: read TABLE, send it back unchanged,\n"
    "                read it again and compare\n";

struct Options {
    std::vector<int> coms;  // 1, 2
    std::string line;       // PORT named as a line: it stands for COM1
    char code[7] = "000000";
    char number = '0';
    int32_t rate = 0;  // 0: none given
    std::string report;
    std::string tables;
    int16_t roundTrip = -1;
};

// The job a table goes through, for the tables --tables and --round-trip take.
bool TakesTable(int16_t komut, int16_t table) {
    const JobRow* job = FindJob(komut);
    return job != nullptr && FindRoute(*job, table) != nullptr;
}

std::optional<int16_t> HexTable(const std::string& text) {
    if (text.size() != 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1])))
        return std::nullopt;
    return static_cast<int16_t>(std::strtol(text.c_str(), nullptr, 16));
}

std::string KindOfFile(const fs::file_status& st) {
    switch (st.type()) {
        case fs::file_type::regular: return "a file";
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::character:
        case fs::file_type::block: return "a device";
        default: return "not a file";
    }
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--code") {
            const char* v = value("--code");
            if (v == nullptr) return std::nullopt;
            ReadKasaKodu(v, o.code);
            if (std::strlen(v) == 0 || std::strlen(v) > 6 ||
                !std::all_of(o.code, o.code + 6, [](char c) { return c >= '0' && c <= '9'; })) {
                error = std::string("--code: up to six digits, not \"") + v + "\"";
                return std::nullopt;
            }
        } else if (arg == "--number") {
            const char* v = value("--number");
            if (v == nullptr) return std::nullopt;
            if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '9') {
                error = std::string("--number: one digit, not \"") + v + "\"";
                return std::nullopt;
            }
            o.number = v[0];
        } else if (arg == "--rate") {
            const char* v = value("--rate");
            if (v == nullptr) return std::nullopt;
            // Digits alone: "9600x" or " 9600" is no rate, whatever atoi makes of it.
            const std::string_view text(v);
            const bool digits = !text.empty() && text.size() <= 5 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const int32_t rate = digits ? int32_t(std::strtol(v, nullptr, 10)) : 0;
            if (std::find(kLinkRates.begin(), kLinkRates.end(), rate) == kLinkRates.end()) {
                error = "--rate: one of ";
                for (const int32_t r : kLinkRates) {
                    error += std::to_string(r);
                    error += ", ";
                }
                error += std::string("not \"") + v + "\"";
                return std::nullopt;
            }
            o.rate = rate;
        } else if (arg == "--report" || arg == "--tables") {
            const char* v = value(argv[i]);
            if (v == nullptr) return std::nullopt;
            (arg == "--report" ? o.report : o.tables) = v;
        } else if (arg == "--round-trip") {
            const char* v = value("--round-trip");
            if (v == nullptr) return std::nullopt;
            const std::optional<int16_t> table = HexTable(v);
            if (!table || !TakesTable(0x10, *table) || !TakesTable(0x20, *table)) {
                error = std::string("--round-trip: a table that can be read and sent (two hex digits), not \"") + v +
                        "\"";
                return std::nullopt;
            }
            o.roundTrip = *table;
        } else if (arg.starts_with("-")) {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        } else if (o.coms.empty() && o.line.empty()) {
            if (arg == "1" || arg == "2") {
                o.coms.push_back(arg[0] - '0');
            } else {
                o.line = std::string(arg);
                o.coms.push_back(1);
            }
        } else {
            error = "one PORT only: " + std::string(arg);
            return std::nullopt;
        }
    }
    if (o.coms.empty()) o.coms = {1, 2};
    // Refused before the line is touched: a FIFO, a device or a folder where
    // the report goes would hold the doctor up or take it nowhere, and a file
    // where the tables go would fail every table in turn.
    std::error_code ec;
    if (!o.report.empty()) {
        const fs::file_status st = fs::status(platform::HostPath(o.report), ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            error = "--report: " + o.report + " is not a regular file (" + KindOfFile(st) + ")";
            return std::nullopt;
        }
    }
    if (!o.tables.empty()) {
        const fs::file_status st = fs::status(platform::HostPath(o.tables), ec);
        if (fs::exists(st) && !fs::is_directory(st)) {
            error = "--tables: " + o.tables + " is not a folder (" + KindOfFile(st) + ")";
            return std::nullopt;
        }
    }
    return o;
}

// ---- What a job's exchange looked like on the line ----

// One pass over a job's events. With takeEcho, a received byte that repeats
// the oldest sent byte not yet seen back (within the echo window, and before
// any byte of the register's) is the line's echo and no answer.
LineView Pass(const std::vector<TraceEvent>& events, bool takeEcho) {
    LineView v;
    struct Pending {
        uint8_t byte;
        uint64_t ns;
    };
    std::vector<Pending> pending;  // sent, not yet seen back
    size_t front = 0;
    std::string burst, lastBurst;
    uint64_t lastSentNs = 0;
    bool inBurst = false, awaiting = false;
    // The first transmission since the register's last byte that waits for
    // an answer in an answer window (not the PC's ACK to a record, which
    // waits up to a record's time, nor a selection, which waits for none).
    bool unanswered = false, unansweredOpen = false;
    uint64_t unansweredNs = 0;
    auto endBurst = [&] {
        if (!inBurst) return;
        inBurst = false;
        // A lone ACK answers each record: the same one again is no retry.
        if (burst == lastBurst && burst != std::string(1, char(ACK))) ++v.retries;
        lastBurst = burst;
        burst.clear();
    };
    for (const TraceEvent& e : events) {
        if (e.kind == TraceEvent::Kind::Sent) {
            if (inBurst && e.monoNs > lastSentNs + kBurstGapNs) endBurst();
            if (!inBurst) {
                v.exchanges.emplace_back();
                unansweredOpen = !unanswered && e.byte != ACK && e.byte != kSelect;
                unanswered = unanswered || unansweredOpen;
            }
            if (unansweredOpen) unansweredNs = e.monoNs;
            v.exchanges.back().sent += char(e.byte);
            inBurst = true;
            burst += char(e.byte);
            lastSentNs = e.monoNs;
            awaiting = true;
            ++v.sent;
            pending.push_back({e.byte, e.monoNs});
        } else if (e.kind == TraceEvent::Kind::Received) {
            if (e.status & platform::kLsrParity) ++v.parityErrors;
            if (e.status & platform::kLsrFraming) ++v.framingErrors;
            while (front < pending.size() && e.monoNs > pending[front].ns + kEchoWindowNs) ++front;
            if (takeEcho && front < pending.size() && pending[front].byte == e.byte && e.status == 0) {
                ++v.echoed;
                ++front;
                continue;
            }
            // Whatever the line echoes comes before the register's answer.
            front = pending.size();
            v.reply += char(e.byte);
            if (!v.exchanges.empty()) v.exchanges.back().answer += char(e.byte);
            if (unanswered) v.longestWaitMs = std::max(v.longestWaitMs, double(e.monoNs - unansweredNs) / 1e6);
            unanswered = unansweredOpen = false;
            endBurst();
            if (awaiting) {
                v.replyMs.push_back(double(e.monoNs - lastSentNs) / 1e6);
                awaiting = false;
            }
        }
    }
    endBurst();
    v.echo = v.sent >= kCallUpLength && v.echoed * 100 >= v.sent * kEchoPercent;
    return v;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- The doctor ----

struct JobTry {
    ErrorCode code = 0;
    LineView line;
    Answer answer = Answer::Silent;
    uint32_t records = 0;
};

// The doctor's scratch folder goes at its end; a removal that fails on
// the way (a passing error of the file system) is tried again.
void RemoveScratch(const std::string& scratch) {
    if (scratch.empty()) return;
    constexpr int kTries = 3;
    for (int tries = 0; tries < kTries; ++tries) {
        std::error_code ec;
        fs::remove_all(platform::HostPath(scratch), ec);
        if (!ec) return;
    }
}

class Doctor {
public:
    explicit Doctor(const Options& options)
        : o_(options), recorder_(std::make_shared<platform::LineRecorder>()), number_(options.number) {}
    ~Doctor() {
        if (!keepScratch_) RemoveScratch(scratch_);
    }

    int run(int argc, char** argv);
    // On the exit path of a signal: the report of the steps so far, and the
    // scratch folder removed.
    void endedBySignal();

private:
    // Output: every line to standard output and into the report.
    void say(const std::string& text);
    void step(int n, const char* name, const char* verdict, const std::string& text);
    void fix(const std::string& text) {
        if (awaitingFix_) firstFix_ = text;
        awaitingFix_ = false;
        say("   fix: " + text);
    }
    void note(const std::string& text) { say("   " + text); }
    // The error file's line a job would leave, its first word explained once.
    void jobEnds(ErrorCode code) {
        say("   a job ends in: " + Cp857TextToUtf8(ReportHead(code)) +
            term("", "(the error file's line; Hata is Turkish for error, and tavcom --errors says what its number "
                     "means)"));
    }
    // A word a shop's IT person may not know: said with what it means the
    // first time, plainly after that.
    std::string term(const std::string& word, const std::string& meaning);

    bool examine(int com);  // the steps for one port; true when ready
    bool deviceStep(int com, const platform::ComLineProbe& probe);
    enum class Lines { Go, Stop, TryLocal };
    Lines linesStep();
    bool reopenLocal(int com, const platform::ComLineProbe& probe);
    void serverTurnedAway(const std::string& text);
    bool lineWentAway();
    void registerFails(const JobTry& t, int32_t rate);
    JobTry status(int32_t rate);
    bool tables(const std::string& dir);
    bool roundTrip(int16_t table);
    std::string keepBefore(const std::string& copy, const char* table);
    JobOutcome tableJob(int16_t komut, int16_t table, const std::string& file);
    void fillSettings(int16_t komut, int16_t table, const std::string& file);
    void takeEvents();
    bool makeScratch(std::string& error);
    std::string scratchFile(const std::string& name);
    bool writeReport(int argc, char** argv);
    // A job's command line as the user would type it (by default the status job).
    platform::ShellCommand jobLine(int32_t rate, const std::string& job = "99 0 00",
                                   const std::string& file = "status.txt") const;

    Options o_;
    std::shared_ptr<platform::LineRecorder> recorder_;
    std::vector<TraceEvent> events_;  // every event so far, for the report
    std::vector<TraceEvent> last_;    // those of the last job
    std::string out_;                 // what was said, for the report
    std::string details_;             // the ports' --ports lines, for the report
    std::string scratch_;
    bool keepScratch_ = false;  // it holds the only copy of what the register held
    char comPort_ = '1';
    int32_t readyRate_ = 0;
    platform::ShellCommand readyCommand_;
    std::string firstProblem_, firstFix_;  // for the verdict
    bool awaitingFix_ = false;
    std::vector<std::string> explained_;  // the meanings said so far
    char number_;  // the number the jobs select the register by: o_.number, but for one try
    std::string localLine_;  // the line named with ,local for the scan, when DSR and CTS were off
    int outputError_ = 0;  // errno of the first failed write to standard output
    int argc_ = 0;
    char** argv_ = nullptr;
};

std::string Doctor::term(const std::string& word, const std::string& meaning) {
    if (std::find(explained_.begin(), explained_.end(), meaning) != explained_.end()) return word;
    explained_.push_back(meaning);
    return word + " " + meaning;
}

// The register's setting that every job needs, in the doctor's words.
constexpr const char* kPcLinkMode = "PC-link mode";
constexpr const char* kPcLinkMeaning =
    "(the register's own setting for taking jobs from a PC on its serial port; the register's manual says where "
    "it is)";

// The doctor whose run is on, for the exit path a signal takes: exit()
// leaves no destructor to run, and the report and the scratch folder are
// the doctor's to see to.
Doctor* Running = nullptr;

void EndRunningDoctor() {
    if (Running != nullptr) Running->endedBySignal();
}

void Doctor::endedBySignal() {
    Running = nullptr;
    const int signal = platform::EndingSignal();
    say("");
    say(std::string("stopped") + (signal != 0 ? " by signal " + std::to_string(signal) : std::string()) +
        ": the steps above are all that was found");
    takeEvents();
    if (!o_.report.empty()) (void)writeReport(argc_, argv_);
    if (!keepScratch_) RemoveScratch(scratch_);
    scratch_.clear();
}

void Doctor::say(const std::string& text) {
    // Standard output is the doctor's answer: one that cannot be written
    // (a full disk, a closed pipe) is no answer, and the exit status says so.
    errno = 0;
    if (std::fputs(text.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF || std::fflush(stdout) == EOF) {
        if (outputError_ == 0) outputError_ = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
    }
    out_ += text + "\n";
}

void Doctor::step(int n, const char* name, const char* verdict, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%d. %-9s%-5s", n, name, verdict);
    if (std::strcmp(verdict, "FAIL") == 0 && firstProblem_.empty()) {
        firstProblem_ = std::string("COM") + comPort_ + ": " + text;
        awaitingFix_ = true;
    }
    say(head + text);
}

void Doctor::takeEvents() {
    last_ = recorder_->take();
    events_.insert(events_.end(), last_.begin(), last_.end());
}

// The folder for the jobs' message files, made before anything is sent: a
// job's file never lands in the working directory, where it could overwrite
// the user's own status.txt.
bool Doctor::makeScratch(std::string& error) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec || base.empty()) {
        error = "no temporary folder (" + (ec ? ec.message() : std::string("none named")) + ")";
        return false;
    }
    std::random_device random;
    for (int i = 0; i < 100 && scratch_.empty(); ++i) {
        const fs::path dir = base / ("tavcom-doctor-" + std::to_string(random()));
        if (fs::create_directory(dir, ec)) {
            scratch_ = platform::PathText(dir);
        } else if (ec) {
            error = "cannot make a folder in " + platform::PathText(base) + " (" + ec.message() + ")";
            return false;
        }
    }
    if (scratch_.empty()) error = "cannot make a folder of its own in " + platform::PathText(base);
    return !scratch_.empty();
}

std::string Doctor::scratchFile(const std::string& name) {
    return platform::PathText(platform::HostPath(scratch_) / name);
}

void Doctor::fillSettings(int16_t komut, int16_t table, const std::string& file) {
    ResetRunState();
    Settings.KasaNo = number_;
    std::memcpy(Settings.KasaKodu, o_.code, sizeof Settings.KasaKodu);
    Settings.Komut = komut;
    std::snprintf(Settings.KomutText, sizeof Settings.KomutText, "%02X", unsigned(komut));
    Settings.Table_No = table;
    std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", unsigned(table));
    Settings.ComPort = comPort_;
    Settings.Msg_Name = file;
}

// One job as a run does it, from the message file to its close, on the open port.
JobOutcome Doctor::tableJob(int16_t komut, int16_t table, const std::string& file) {
    fillSettings(komut, table, file);
    (void)recorder_->take();
    JobOutcome outcome;
    outcome.code = PrepareMessageFile();
    if (outcome.code == 0) outcome = RunJobOnPort();
    takeEvents();
    return outcome;
}

JobTry Doctor::status(int32_t rate) {
    JobTry t;
    PortSetBaud(rate, Port);
    // What an earlier try at another rate left on the line is no answer to this one.
    PortDelay(kSettleMs);
    PortDrainRx(0, Port);
    takeEvents();
    fillSettings(0x99, 0, scratchFile("status.txt"));
    t.code = PrepareMessageFile();
    if (t.code == 0) t.code = RunJobOnPort().code;
    t.records = uint32_t(RecordCount);
    takeEvents();
    t.line = ViewLine(last_);
    t.answer = Classify(t.code, t.line);
    return t;
}

platform::ShellCommand Doctor::jobLine(int32_t rate, const std::string& job, const std::string& file) const {
    std::string command = "tavcom ";
    command += o_.number;
    command += std::string(" ") + o_.code + " " + job + " " + comPort_ + " ";
    if (file.find(' ') == std::string::npos) {
        command += file;
    } else {
        command += "\"" + file + "\"";
    }
    command += " err.txt " + std::to_string(rate);
    if (o_.line.empty()) return {command, {}};
    // The line named on the command line goes into TAVCOM_COM1, in the form
    // the user's shell takes.
    return platform::CommandWithVariable("TAVCOM_COM1", o_.line, command);
}

bool Doctor::deviceStep(int com, const platform::ComLineProbe& probe) {
    const std::string com_ = "COM" + std::to_string(com);
    std::string what = com_ + " is " + probe.name + (probe.local ? " (,local)" : "");
    if (!o_.line.empty()) {
        what += " (named on the command line)";
    } else {
        what += probe.setting.empty() ? " (the default; " + probe.variable + " is not set)" : " (" + probe.variable + ")";
    }
    if (!probe.details.empty()) details_ += probe.details + "\n";
    auto elsewhere = [&] {
        if (!probe.present.empty()) note(probe.present);
        fix("name the register's line in " + probe.variable + ", or give it as PORT here");
    };
    if (!probe.exists) {
        step(1, "device", "FAIL", what + ": there is no such device");
        elsewhere();
        jobEnds(Err::LineError);
        return false;
    }
    if (probe.console) {
        step(1, "device", "FAIL", what + ": the kernel writes its console there");
        fix("use another port for the register, or take console=" + platform::PathText(platform::HostPath(probe.name).filename()) +
            " off the kernel's command line");
        jobEnds(Err::LineError);
        return false;
    }
    if (!probe.mayOpen) {
        step(1, "device", "FAIL", what + ": this user may not open it");
        if (!probe.accessAdvice.empty()) fix(probe.accessAdvice);
        jobEnds(Err::LineError);
        return false;
    }
    // A lock that only its removal clears: ending programs would not help.
    if (!probe.lockProblem.empty()) {
        step(1, "device", "FAIL", what + ": " + probe.lockProblem);
        fix(probe.lockFix);
        jobEnds(Err::LineError);
        return false;
    }
    if (!probe.openBeside.empty() && probe.exclusive) {
        step(1, "device", "FAIL", what + ": open in " + probe.openBeside + " without a lock (named ,exclusive)");
        fix("end that program, or name the line without ,exclusive to share it");
        jobEnds(Err::LineError);
        return false;
    }
    if (!probe.holder.empty()) {
        step(1, "device", "FAIL", what + ": in use by " + probe.holder);
        fix("end that program (or let it give the port up), then try again");
        jobEnds(Err::LineError);
        return false;
    }
    Port = OpenComPort(comPort_, o_.rate != 0 ? o_.rate : kDefaultRate);
    takeEvents();
    if (Port == nullptr) {
        std::string reason = platform::LastLineError();
        if (reason.empty()) reason = com_ + ": cannot be opened";
        const size_t firstEnd = reason.find('\n');
        step(1, "device", "FAIL", what + ": " + reason.substr(0, firstEnd));
        if (reason.find(" is in use") != std::string::npos) {
            fix("end the program that holds it, then try again");
        } else if (probe.network && reason.find("closed the connection") != std::string::npos) {
            serverTurnedAway(reason);
        } else if (probe.network) {
            fix("check the device server's address and port, and that it is on and reachable");
        } else if (!probe.present.empty()) {
            elsewhere();  // a port the system does not list, and that would not open
        }
        for (size_t start = firstEnd; start != std::string::npos && start < reason.size();) {
            const size_t end = reason.find('\n', start + 1);
            note(reason.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
            start = end;
        }
        jobEnds(Err::LineError);
        return false;
    }
    if (probe.network) {
        // A device server that cannot serve the port (its device taken or
        // missing) takes the connection, says why and closes it.
        std::vector<TraceEvent> heard = last_;  // what came while the line opened
        PortDelay(kServerWordsMs);
        takeEvents();
        heard.insert(heard.end(), last_.begin(), last_.end());
        const auto received = [&heard] {
            return std::any_of(heard.begin(), heard.end(),
                               [](const TraceEvent& e) { return e.kind == TraceEvent::Kind::Received; });
        };
        const bool spoke = received();
        // A server that speaks before it is asked anything is turning the
        // connection away; on a busy machine its close can come well after
        // its words.
        for (uint32_t waited = 0; spoke && PortLineGone(Port) == 0 && waited < kServerCloseMs; waited += kServerCloseStepMs)
            PortDelay(kServerCloseStepMs);
        if (PortLineGone(Port) != 0) {
            takeEvents();
            heard.insert(heard.end(), last_.begin(), last_.end());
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
            const std::string text = "the device server closed the connection at once" +
                                     (said.empty() ? std::string() : ", saying \"" + said + "\"");
            step(1, "device", "FAIL", what + ": " + text);
            serverTurnedAway(text);
            jobEnds(Err::LineError);
            return false;
        }
    }
    step(1, "device", "ok", what + (probe.network ? ": connected" : ": opens"));
    if (!probe.openBeside.empty()) {
        note("also open in " + probe.openBeside + ", without a lock: what it reads or writes mixes with the jobs");
    }
    return true;
}

// A register that answers in its own form and still fails the job: what its
// bytes say of why. None of these is the line's fault.
void Doctor::registerFails(const JobTry& t, int32_t rate) {
    const std::string at = " at " + std::to_string(rate);
    switch (t.answer) {
        case Answer::CallUpEot:
            step(4, "register", "FAIL", "the register answers every call-up" + at + " with EOT: it takes no job now");
            note("a register that refuses the code answers NAK, so the code is not what is wrong; EOT is a register "
                 "that is busy (a sale, a report, a menu open) or not in PC-link mode");
            fix("finish what the register is doing, put it in PC-link mode (its menu for the PC link), then try again");
            break;
        case Answer::PacketRefused:
        case Answer::PacketEot:
            step(4, "register", "FAIL",
                 "the register takes the call-up" + at + ", then answers the status job's packet with " +
                     (t.answer == Answer::PacketRefused ? "NAK: it refuses the job" : "EOT: it takes no job now"));
            note("the line carries its answers intact: the register itself turns the job down (it is busy, or not "
                 "in PC-link mode, or a model that does not take the status job)");
            fix("finish what the register is doing and put it in PC-link mode, then try again; if it stays so, ask "
                "its dealer whether this model takes job 99");
            break;
        case Answer::Late: {
            char waited[64];
            std::snprintf(waited, sizeof waited, "%.1f s", t.line.longestWaitMs / 1000);
            step(4, "register", "FAIL",
                 "the register answers" + at + ", but only " + waited + " after the PC's bytes; a job waits 3 s");
            note("its bytes come intact, too late: a device server or adapter that holds them back, or a register "
                 "busy with something else");
            fix("let the answers through at once: switch off the device server's or adapter's buffering delay "
                "(packet timer, chardelay), or give the register time to finish what it does");
            break;
        }
        case Answer::LowercaseChecksum:
            step(4, "register", "FAIL",
                 "the register takes the call-up" + at + ", but writes its records' checksums in lowercase");
            note("the records come intact; a job takes checksums only in uppercase hexadecimal (3F, not 3f)");
            fix("set the register's PC link to uppercase checksums, or ask its dealer for firmware that writes them "
                "so");
            break;
        default:
            return;
    }
    jobEnds(t.code);
}

// A line that has gone (the program on a pty's far side ended, a device
// server closed the connection, an adapter was unplugged) answers nothing
// more: said at once, not after the rest of the scan.
bool Doctor::lineWentAway() {
    if (PortLineGone(Port) == 0) return false;
    std::string reason = PortGoneReason(Port);
    if (reason.empty()) reason = "the line has gone";
    // Whatever was found before, this is what stops everything now.
    firstProblem_.clear();
    step(4, "register", "FAIL", "the line went away during the scan: " + reason);
    note("the device server or the program behind the line ended, or the adapter was unplugged");
    fix("start the device server (or the program behind the line) again, or plug the adapter back in, then run "
        "the doctor again");
    jobEnds(Err::LineError);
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
    Port = OpenComPort(comPort_, o_.rate != 0 ? o_.rate : kDefaultRate);
    takeEvents();
    if (Port != nullptr) return true;
    note("the line would not open again with ,local: " + platform::LastLineError());
    jobEnds(Err::LineError);
    return false;
}

bool Doctor::examine(int com) {
    comPort_ = char('0' + com);
    readyRate_ = 0;
    say("");
    say("COM" + std::to_string(com) + ":");
    const platform::ComLineProbe probe = platform::ProbeComLine(com);
    if (!deviceStep(com, probe)) return false;
    struct Close {
        ~Close() {
            if (Port != nullptr) {
                PortSetDtr(0, Port);
                PortClose(Port);
                Port = nullptr;
            }
        }
    } close;
    localLine_.clear();
    struct Unname {
        int com;
        std::string line;
        const std::string& local;
        ~Unname() {
            if (!local.empty()) platform::UseComLine(com, line);
        }
    } unname{com, com == 1 ? o_.line : std::string(), localLine_};
    const Lines lines = linesStep();
    if (lines == Lines::Stop) return false;
    if (lines == Lines::TryLocal && !reopenLocal(com, probe)) return false;

    // The register, rate by rate; the call-up of the first try shows the cable.
    std::vector<int32_t> rates;
    rates.push_back(o_.rate != 0 ? o_.rate : kDefaultRate);
    for (int32_t r : kScanRates) {
        if (r != rates.front()) rates.push_back(r);
    }
    bool echoSeen = false;
    bool garbled = false;
    std::optional<JobTry> found;
    int32_t foundRate = 0;
    for (size_t i = 0; i < rates.size(); ++i) {
        const JobTry t = status(rates[i]);
        if (lineWentAway()) return false;
        if (i == 0) {
            echoSeen = t.line.echo;
            if (t.line.echo && t.line.reply.empty()) {
                step(3, "cable", "FAIL", "every byte the PC sends comes straight back, and nothing else");
                note("a loopback plug, a cable or adapter with TX joined to RX, or no register behind an echoing adapter");
                fix("take the loopback plug off and connect the register's cable");
                jobEnds(t.code);
                return false;
            }
            if (t.line.echo) {
                step(3, "cable", "FAIL", "the line echoes what the PC sends (" + std::to_string(t.line.echoed) + " of " +
                                             std::to_string(t.line.sent) + " bytes came back), and the register answers");
                note("a half-duplex adapter" + term("", "(one that sends and receives over the same wires)") +
                     " (RS-485/RS-422 with echo), or a device server or modem with echo on");
                fix("switch the adapter's echo off or use a full-duplex RS-232 cable: an echo gets in the way of "
                    "the register's answers");
            } else {
                step(3, "cable", "ok", t.line.sent == 0 ? "nothing sent" : "no echo of the call-up");
            }
        }
        if (t.answer == Answer::Silent || t.answer == Answer::Garbled) {
            garbled = garbled || t.answer == Answer::Garbled;
            note(std::to_string(rates[i]) + ": " +
                 (t.answer == Answer::Silent ? "no answer" : "an answer not in the register's form (" +
                                                                 std::to_string(t.line.reply.size()) + " bytes)"));
            if (i == 0 && rates.size() > 1) {
                // Each rate waits out a job's three answer windows when nothing answers.
                const uint32_t perRate = 3 * 3000 + kSettleMs + kJobOverheadMs + (o_.number != '0' ? 1000 : 0);
                note("trying the other " + std::to_string(rates.size() - 1) + " rates: up to about " +
                     std::to_string((rates.size() - 1) * perRate / 1000 + 1) + " s");
            }
            continue;
        }
        if (t.answer == Answer::Refused) {
            step(4, "register", "FAIL", "the register answers at " + std::to_string(rates[i]) + " but refuses code " +
                                            o_.code);
            fix("give the register's own code: --code DDDDDD here, argument 2 of a job");
            jobEnds(t.code);
            return false;
        }
        if (t.answer != Answer::Ready && t.answer != Answer::Failed) {
            registerFails(t, rates[i]);
            return false;
        }
        if (t.answer == Answer::Failed) {
            step(4, "register", "FAIL", "the register takes the call-up at " + std::to_string(rates[i]) +
                                            ", but the status job fails");
            if (echoSeen) {
                note("the echo of the PC's bytes gets into the register's answers (step 3)");
            } else {
                note("the line garbles or cuts the register's records (--report shows the bytes)");
                fix("check the cable and its length, and try a lower rate (--rate)");
            }
            jobEnds(t.code);
            return false;
        }
        found = t;
        foundRate = rates[i];
        break;
    }
    if (!found && o_.number != '0') {
        // The register's own number is the one thing a silent scan cannot
        // tell from a register that is off: once with no selection at all.
        note(std::string("trying once with no selection (number 0) instead of number ") + o_.number + " at " +
             std::to_string(rates.front()));
        number_ = '0';
        const JobTry t = status(rates.front());
        number_ = o_.number;
        if (lineWentAway()) return false;
        if (t.answer != Answer::Silent) {
            step(4, "register", "FAIL",
                 std::string("no answer at any rate when selected as number ") + o_.number +
                     ", but with no selection (number 0) the register answers at " + std::to_string(rates.front()));
            note(std::string("the register's number is not ") + o_.number +
                 ": a selection of another number keeps it off the line");
            fix("give the register's own number (--number here, argument 1 of a job), or 0 when it is the only "
                "register on the line");
            jobEnds(Err::LineError);
            return false;
        }
    }
    if (!found) {
        if (garbled) {
            step(4, "register", "FAIL", "something answers, but at no rate in the register's form");
            note("a device other than the register, or one set to other line settings than 7 data bits, odd parity, "
                 "1 stop bit");
            fix("check that the register is on this port and in " + term(kPcLinkMode, kPcLinkMeaning) +
                ", with those line settings");
        } else if (!localLine_.empty()) {
            step(4, "register", "FAIL", "no answer at any rate (" + std::to_string(rates.size()) +
                                            " tried), even with the lines read as on");
            note("so the register is off or unplugged, or not in " + term(kPcLinkMode, kPcLinkMeaning) +
                 ": no cable without DSR/CTS wires "
                 "keeps a register that is on from answering with ,local");
            firstProblem_ = std::string("COM") + comPort_ +
                            ": DSR and CTS off, and no answer even with the lines read as on: the register is off or "
                            "unplugged";
            fix("switch the register on, put it in " + std::string(kPcLinkMode) + " and plug its cable in at both ends");
        } else {
            step(4, "register", "FAIL", "no answer at any rate (" + std::to_string(rates.size()) + " tried)");
            note("the register is off or not in " + term(kPcLinkMode, kPcLinkMeaning) +
                 ", the cable goes elsewhere (or needs a null-modem adapter, which crosses the send and receive "
                 "wires TX and RX), or this is the wrong port");
            if (o_.number != '0')
                note(std::string("or the register's number is not ") + o_.number +
                     ": a register ignores the PC unless selected by its own number (--number 0 when it is the "
                     "only one on the line)");
            fix(std::string("check the register is on and in ") + term(kPcLinkMode, kPcLinkMeaning) +
                " and its cable is on this port");
        }
        jobEnds(Err::LineError);
        return false;
    }
    readyRate_ = foundRate;
    std::string answered = "answers the status job at " + std::to_string(foundRate) + " (code " + o_.code;
    if (o_.number != '0') answered += std::string(", selected as number ") + o_.number;
    answered += ")";
    if (foundRate != (o_.rate != 0 ? o_.rate : kDefaultRate))
        answered += ": give " + std::to_string(foundRate) + " as argument 9";
    step(4, "register", "ok", answered + (localLine_.empty() ? "" : ", with the lines read as on"));
    if (!localLine_.empty()) {
        firstProblem_ = std::string("COM") + comPort_ +
                        ": DSR and CTS off, and the register answers with the lines read as on: the cable (or the "
                        "device server) carries no DSR and CTS";
        note("the register is on and answers: its cable has no DSR/CTS wires (a three-wire cable: TX, RX, ground)");
        fix("name the line with ,local, which reads DSR and CTS as on: " + probe.variable + "=" + localLine_);
    }

    // The line's quality over a few more status jobs.
    std::vector<double> replies;
    int retries = 0, parity = 0, framing = 0, failed = 0;
    ErrorCode firstFailure = 0;
    for (int i = 0; i < kQualityJobs; ++i) {
        const JobTry t = status(foundRate);
        replies.insert(replies.end(), t.line.replyMs.begin(), t.line.replyMs.end());
        retries += t.line.retries;
        parity += t.line.parityErrors;
        framing += t.line.framingErrors;
        if (t.code != 0) {
            ++failed;
            if (firstFailure == 0) firstFailure = t.code;
        }
    }
    char quality[200];
    std::snprintf(quality, sizeof quality,
                  "%d status jobs: reply median %.1f ms, max %.1f ms; %d retries; %d parity and %d framing errors",
                  kQualityJobs, Median(replies), replies.empty() ? 0.0 : *std::max_element(replies.begin(), replies.end()),
                  retries, parity, framing);
    const bool poor = retries > 0 || parity > 0 || framing > 0;
    if (failed > 0) {
        step(5, "quality", "FAIL", std::string(quality) + "; " + std::to_string(failed) + " failed");
        fix("a long or unshielded cable, a loose plug or noise: shorten or change the cable, or try a lower rate");
        jobEnds(firstFailure);
        return false;
    }
    step(5, "quality", poor ? "warn" : "ok",
         quality + term("", "(retries: frames the PC had to send again; parity and framing errors: bytes that came "
                            "damaged)"));
    if (poor) note("the line loses bytes now and then: a shorter or shielded cable, or a lower rate, would help");
    if (echoSeen || !localLine_.empty()) return false;
    readyCommand_ = jobLine(foundRate);
    return true;
}

bool Doctor::tables(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(platform::HostPath(dir), ec);
    const JobRow* job = FindJob(0x20);
    if (job == nullptr) return false;
    say("");
    if (ec || !fs::is_directory(platform::HostPath(dir))) {
        say("Tables into " + dir + ": FAIL cannot make the folder (" +
            (ec ? ec.message() : std::string("something else is there")) + ")");
        return false;
    }
    say("Tables into " + dir + ":");
    bool all = true;
    for (const TableRoute& route : job->routes) {
        for (int16_t table : route.tables.tables) {
            char name[16];
            std::snprintf(name, sizeof name, "table-%02X.txt", unsigned(table));
            const std::string file = platform::PathText(platform::HostPath(dir) / name);
            const JobOutcome outcome = tableJob(0x20, table, file);
            char head[16];
            std::snprintf(head, sizeof head, "  %02X ", unsigned(table));
            if (outcome.code != 0) {
                all = false;
                say(head + std::string("FAIL ") + Cp857TextToUtf8(ReportHead(outcome.code)));
                continue;
            }
            // Counted in the file: the special tables' lines are no report lines of RecordCount.
            std::ifstream in(platform::HostPath(file), std::ios::binary);
            std::string line, layout;
            int records = 0;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line.front() == '#') continue;
                if (line.front() == '(' && layout.empty()) {
                    layout = ", layout " + line;
                    continue;
                }
                ++records;
            }
            say(std::string(head) + name + ": " + std::to_string(records) + " records" + Cp857TextToUtf8(layout));
        }
    }
    return all;
}

bool Doctor::roundTrip(int16_t table) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", unsigned(table));
    say("");
    say(std::string("Round trip of table ") + text +
        ": this WRITES TO THE REGISTER (the table is sent back as it was read)");
    const std::string before = scratchFile(std::string("before-") + text + ".txt");
    const std::string after = scratchFile(std::string("after-") + text + ".txt");
    JobOutcome outcome = tableJob(0x20, table, before);
    const bool read = outcome.code == 0;
    if (outcome.code == 0) outcome = tableJob(0x10, table, before);
    if (outcome.code == 0) outcome = tableJob(0x20, table, after);
    if (outcome.code != 0) {
        say("  FAIL " + Cp857TextToUtf8(ReportHead(outcome.code)) +
            (outcome.line > 0 ? " SATIR:" + std::to_string(outcome.line) : ""));
        if (read) {
            // The register may now hold part of the table, or none of it.
            const std::string kept = keepBefore(before, text);
            say("  the table as the register held it before the round trip is kept in " + kept);
            const platform::ShellCommand back = jobLine(readyRate_, std::string("10 0 ") + text, kept);
            say("  to send it back: " + back.line);
            if (!back.other.empty()) note(back.other);
        }
        return false;
    }
    std::ifstream a(platform::HostPath(before), std::ios::binary), b(platform::HostPath(after), std::ios::binary);
    std::string lineA, lineB;
    for (int n = 1;; ++n) {
        const bool moreA = bool(std::getline(a, lineA)), moreB = bool(std::getline(b, lineB));
        if (!moreA && !moreB) break;
        if (moreA != moreB || lineA != lineB) {
            say("  FAIL the table read back differs from the one sent, from line " + std::to_string(n));
            return false;
        }
    }
    say("  ok: read, sent back and read again: the same");
    return true;
}

// The first read of a round trip is the register's table as it was: once the
// upload has begun it may be the only copy there is. It goes into the folder
// the doctor runs in, under a name no file has yet; when no copy can be made
// there, the scratch folder stays, and the copy in it is the one named.
std::string Doctor::keepBefore(const std::string& copy, const char* table) {
    for (int n = 1; n <= 99; ++n) {
        char name[40];
        if (n == 1) {
            std::snprintf(name, sizeof name, "round-trip-%s-before.txt", table);
        } else {
            std::snprintf(name, sizeof name, "round-trip-%s-before-%d.txt", table, n);
        }
        std::error_code ec;
        if (fs::copy_file(platform::HostPath(copy), platform::HostPath(name), fs::copy_options::none, ec)) {
            const fs::path where = fs::absolute(platform::HostPath(name), ec);
            return ec ? name : platform::PathText(where);
        }
        if (ec != std::errc::file_exists) break;
    }
    keepScratch_ = true;
    return copy;
}

bool Doctor::writeReport(int argc, char** argv) {
    std::string text = "tavcom --doctor report\n";
    text += "tavcom " TAVCOM_VERSION "\n";
    text += "system: " + platform::HostSystemText() + "\n";
    text += "command:";
    for (int i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
    text += "\n\n" + out_;
    text += "\nPorts (as tavcom --ports shows them):\n" + (details_.empty() ? std::string("(none listed)\n") : details_);
    text += "\nLine trace:\n";
    platform::TraceFormatter formatter;
    for (const TraceEvent& e : events_) formatter.add(e);
    formatter.finish();
    text += formatter.take();
    // Checked again: what the path names may have changed during the scan,
    // and a FIFO without a reader would hold the doctor at its end.
    std::error_code ec;
    if (const fs::file_status st = fs::status(platform::HostPath(o_.report), ec); fs::exists(st) && !fs::is_regular_file(st)) {
        std::fprintf(stderr, "tavcom --doctor: %s is not a regular file (%s): no report\n", o_.report.c_str(),
                     KindOfFile(st).c_str());
        return false;
    }
    std::FILE* file = platform::OpenHostFile(o_.report, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "tavcom: %s: %s\n", o_.report.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "tavcom: %s: %s\n", o_.report.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int Doctor::run(int argc, char** argv) {
    std::string scratchError;
    if (!makeScratch(scratchError)) {
        std::fprintf(stderr, "tavcom --doctor: %s; set TMPDIR to a folder this user can write\n", scratchError.c_str());
        return 1;
    }
    argc_ = argc;
    argv_ = argv;
    // Ctrl-C, SIGTERM and SIGHUP end the doctor at once, through exit():
    // the line is put back by the platform's exit handler, the rest here.
    PortLeaveBreakKeys();
    Running = this;
    static const bool registered = std::atexit(EndRunningDoctor) == 0;
    (void)registered;
    platform::RecordLines(recorder_);
    if (!o_.line.empty()) platform::UseComLine(1, o_.line);
    say("tavcom " TAVCOM_VERSION " doctor: code " + std::string(o_.code) + ", number " + o_.number + ", rate " +
        (o_.rate != 0 ? std::to_string(o_.rate) : std::string("any")));
    int readyCom = 0;
    for (int com : o_.coms) {
        if (examine(com)) {
            readyCom = com;
            break;
        }
    }
    say("");
    bool good = readyCom != 0;
    if (good) {
        step(6, "verdict", "", "ready: " + readyCommand_.line);
        if (!readyCommand_.other.empty()) note(readyCommand_.other);
    } else {
        step(6, "verdict", "", "not ready: " + (firstProblem_.empty() ? std::string("see above") : firstProblem_));
        if (!firstFix_.empty()) note("first fix: " + firstFix_);
    }
    if (good && (!o_.tables.empty() || o_.roundTrip >= 0)) {
        comPort_ = char('0' + readyCom);
        Port = OpenComPort(comPort_, readyRate_);
        if (Port == nullptr) {
            say("tavcom: COM" + std::to_string(readyCom) + " would not open again: " + platform::LastLineError());
            good = false;
        } else {
            if (!o_.tables.empty() && !tables(o_.tables)) good = false;
            if (o_.roundTrip >= 0 && !roundTrip(o_.roundTrip)) good = false;
            PortSetDtr(0, Port);
            PortClose(Port);
            Port = nullptr;
        }
    }
    Running = nullptr;
    takeEvents();
    platform::RecordLines(nullptr);
    if (!o_.report.empty() && !writeReport(argc, argv)) good = false;
    if (outputError_ != 0) {
        std::fprintf(stderr, "tavcom --doctor: standard output: %s\n", std::strerror(outputError_));
        return 1;
    }
    return good ? 0 : 1;
}

}  // namespace

// A line that does not echo: every byte that came is the far side's.
LineView ViewLine(const std::vector<TraceEvent>& events) {
    LineView v = Pass(events, true);
    return v.echo ? v : Pass(events, false);
}

namespace {

bool IsCallUp(const std::string& sent) {
    return sent.size() == kCallUpLength && sent.compare(0, 3, std::string(3, char(EOT))) == 0 &&
           uint8_t(sent.back()) == ENQ;
}

// The register's form: its control answers, and frames from STX to CR
// (whatever they hold); anything else between them is not the register's.
bool InRegistersForm(const std::string& reply) {
    bool inFrame = false;
    for (char ch : reply) {
        const uint8_t b = uint8_t(ch);
        if (inFrame) {
            inFrame = b != CR;
        } else if (b == STX) {
            inFrame = true;
        } else if (b != ACK && b != NAK && b != EOT && b != ENQ) {
            return false;
        }
    }
    return true;
}

// A record whose checksum is right once its hexadecimal letters are made
// uppercase, and is written in lowercase: a job refuses it.
bool LowercaseChecksum(const std::string& reply) {
    for (size_t start = reply.find(char(STX)); start != std::string::npos; start = reply.find(char(STX), start + 1)) {
        const size_t end = reply.find(char(CR), start);
        if (end == std::string::npos) break;
        std::string body;
        for (size_t i = start + 1; i < end; ++i) {
            if (uint8_t(reply[i]) != STX && uint8_t(reply[i]) != 0xFF) body += reply[i];
        }
        if (body.size() < 10) continue;
        const std::string digits = body.substr(body.size() - 2);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(uint8_t(c)); }) ||
            std::none_of(digits.begin(), digits.end(), [](char c) { return c >= 'a' && c <= 'f'; }))
            continue;
        unsigned sum = 0;
        for (size_t i = 0; i + 2 < body.size(); ++i) sum += uint8_t(body[i]);
        char want[3];
        std::snprintf(want, sizeof want, "%02X", (256 - sum % 256) % 256);
        if (std::toupper(uint8_t(digits[0])) == want[0] && std::toupper(uint8_t(digits[1])) == want[1]) return true;
    }
    return false;
}

}  // namespace

Answer Classify(ErrorCode code, const LineView& v) {
    if (code == 0) return Answer::Ready;
    if (v.reply.empty()) return Answer::Silent;
    if (v.parityErrors != 0 || v.framingErrors != 0 || !InRegistersForm(v.reply)) return Answer::Garbled;
    bool taken = false;
    std::string toCallUps;
    for (const Exchange& x : v.exchanges) {
        if (!IsCallUp(x.sent)) continue;
        toCallUps += x.answer;
        taken = taken || x.answer.find(char(ACK)) != std::string::npos;
    }
    if (!taken) {
        // A register that refuses the code says NAK; EOT says it takes no job now.
        if (toCallUps.find(char(NAK)) != std::string::npos) return Answer::Refused;
        if (toCallUps.find(char(EOT)) != std::string::npos) return Answer::CallUpEot;
        return Answer::Garbled;
    }
    if (v.longestWaitMs > kAnswerWindowMs) return Answer::Late;
    if (LowercaseChecksum(v.reply)) return Answer::LowercaseChecksum;
    for (auto x = v.exchanges.rbegin(); x != v.exchanges.rend(); ++x) {
        if (x->sent.empty() || uint8_t(x->sent[0]) != STX) continue;
        if (x->answer.find(char(ACK)) != std::string::npos) break;
        if (x->answer.find(char(NAK)) != std::string::npos) return Answer::PacketRefused;
        if (x->answer.find(char(EOT)) != std::string::npos) return Answer::PacketEot;
        break;
    }
    return Answer::Failed;
}

int RunDoctor(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = ParseOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "tavcom --doctor: %s\n%s", error.c_str(), kUsage);
        return 1;
    }
    Doctor doctor(*options);
    return doctor.run(argc, argv);
}

}  // namespace tavcom
