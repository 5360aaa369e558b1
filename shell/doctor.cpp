// The doctor's steps: device, modem lines, cable, register, line quality,
// verdict. Every exchange is a job of the program's own (JobStatus, the table
// downloads) run on the port as a job runs, so what the doctor finds is what
// a job would meet; it reads the bytes each way from the line's recorder.
#include "shell/doctor.h"

#include <algorithm>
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
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "serial/port.h"
#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "shell/run.h"
#include "shell/run_state.h"
#include "tavcom_version.h"

namespace tavcom {

namespace {

namespace fs = std::filesystem;
using platform::TraceEvent;

// The rates the program takes as argument 9, in the order a scan tries them
// after the given one: the program's default first, then from fast to slow.
constexpr std::array<int32_t, 7> kScanRates = {9600, 19200, 4800, 2400, 1200, 600, 300};
constexpr int32_t kDefaultRate = 9600;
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
// How long a device server may take to report modem lines that follow the
// PC's outputs.
constexpr uint32_t kModemReportMs = 1000;

constexpr uint8_t kLsrParity = 0x04;
constexpr uint8_t kLsrFraming = 0x08;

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
            const int32_t rate = std::atoi(v);
            if (std::find(kScanRates.begin(), kScanRates.end(), rate) == kScanRates.end()) {
                error = std::string("--rate: one of 300, 600, 1200, 2400, 4800, 9600, 19200, not \"") + v + "\"";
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
            if (inBurst && e.realNs > lastSentNs + kBurstGapNs) endBurst();
            inBurst = true;
            burst += char(e.byte);
            lastSentNs = e.realNs;
            awaiting = true;
            ++v.sent;
            pending.push_back({e.byte, e.realNs});
        } else if (e.kind == TraceEvent::Kind::Received) {
            if (e.status & kLsrParity) ++v.parityErrors;
            if (e.status & kLsrFraming) ++v.framingErrors;
            while (front < pending.size() && e.realNs > pending[front].ns + kEchoWindowNs) ++front;
            if (takeEcho && front < pending.size() && pending[front].byte == e.byte && e.status == 0) {
                ++v.echoed;
                ++front;
                continue;
            }
            // Whatever the line echoes comes before the register's answer.
            front = pending.size();
            v.reply += char(e.byte);
            endBurst();
            if (awaiting) {
                v.replyMs.push_back(double(e.realNs - lastSentNs) / 1e6);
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

class Doctor {
public:
    explicit Doctor(const Options& options) : o_(options), recorder_(std::make_shared<platform::LineRecorder>()) {}
    ~Doctor() {
        std::error_code ec;
        if (!scratch_.empty()) fs::remove_all(scratch_, ec);
    }

    int run(int argc, char** argv);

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
    void jobEnds(ErrorCode code) { say("   a job ends in: " + Cp857TextToUtf8(ReportHead(code))); }

    bool examine(int com);  // the steps for one port; true when ready
    bool deviceStep(int com, const platform::ComLineProbe& probe);
    bool linesStep();
    JobTry status(int32_t rate);
    bool tables(const std::string& dir);
    bool roundTrip(int16_t table);
    JobOutcome tableJob(int16_t komut, int16_t table, const std::string& file);
    void fillSettings(int16_t komut, int16_t table, const std::string& file, int32_t rate);
    void takeEvents();
    std::string scratchFile(const std::string& name);
    bool writeReport(int argc, char** argv);
    std::string jobLine(int32_t rate) const;

    Options o_;
    std::shared_ptr<platform::LineRecorder> recorder_;
    std::vector<TraceEvent> events_;  // every event so far, for the report
    std::vector<TraceEvent> last_;    // those of the last job
    std::string out_;                 // what was said, for the report
    std::string details_;             // the ports' --ports lines, for the report
    std::string scratch_;
    char comPort_ = '1';
    int32_t readyRate_ = 0;
    std::string readyCommand_;
    std::string firstProblem_, firstFix_;  // for the verdict
    bool awaitingFix_ = false;
};

void Doctor::say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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

std::string Doctor::scratchFile(const std::string& name) {
    if (scratch_.empty()) {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device random;
        for (int i = 0; i < 100 && scratch_.empty(); ++i) {
            const fs::path dir = base / ("tavcom-doctor-" + std::to_string(random()));
            if (fs::create_directory(dir, ec)) scratch_ = dir.string();
        }
    }
    return (fs::path(scratch_) / name).string();
}

void Doctor::fillSettings(int16_t komut, int16_t table, const std::string& file, int32_t rate) {
    ResetRunState();
    Settings.KasaNo = o_.number;
    std::memcpy(Settings.KasaKodu, o_.code, sizeof Settings.KasaKodu);
    Settings.Komut = komut;
    std::snprintf(Settings.KomutText, sizeof Settings.KomutText, "%02X", unsigned(komut));
    Settings.Table_No = table;
    std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", unsigned(table));
    Settings.ComPort = comPort_;
    Settings.Msg_Name = file;
    Settings.Baud = rate;
}

// One job as a run does it, from the message file to its close, on the open port.
JobOutcome Doctor::tableJob(int16_t komut, int16_t table, const std::string& file) {
    fillSettings(komut, table, file, readyRate_);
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
    fillSettings(0x99, 0, scratchFile("status.txt"), rate);
    t.code = PrepareMessageFile();
    if (t.code == 0) t.code = RunJobOnPort().code;
    t.records = uint32_t(RecordCount);
    takeEvents();
    t.line = ViewLine(last_);
    t.answer = Classify(t.code, t.line);
    return t;
}

std::string Doctor::jobLine(int32_t rate) const {
    std::string command = "tavcom ";
    command += o_.number;
    command += std::string(" ") + o_.code + " 99 0 00 " + comPort_ + " status.txt err.txt " + std::to_string(rate);
    if (!o_.line.empty()) command = "TAVCOM_COM1=" + o_.line + " " + command;
    return command;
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
        fix("use another port for the register, or take console=" + fs::path(probe.name).filename().string() +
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
    step(1, "device", "ok", what + (probe.network ? ": connected" : ": opens"));
    return true;
}

bool Doctor::linesStep() {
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
    if (dsr && cts) {
        step(2, "lines", "ok", lines + ": the register shows it is there");
        return true;
    }
    step(2, "lines", "FAIL", lines);
    if (!dsr && !cts) {
        note("DSR and CTS both off: the register is off, the cable is unplugged, or the cable has no DSR/CTS wires");
        fix("switch the register on and plug the cable in; with a three-wire cable (TX, RX, ground) name the "
            "line with ,local (" + probe.variable + "=" + probe.name + ",local), which reads DSR and CTS as on");
    } else {
        note(std::string(dsr ? "CTS" : "DSR") + " off while " + (dsr ? "DSR" : "CTS") +
             " is on: the register holds the PC back, or the cable lacks that wire");
        fix("check the register is in PC-link mode and the cable's wiring; a cable without it needs ,local");
    }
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
    if (!linesStep()) return false;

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
        // The line gone in the middle of the scan (an adapter unplugged): every
        // rate after it would fail at once and say nothing of the register.
        if (const std::string gone = JobLineGone(); !gone.empty()) {
            step(4, "register", "FAIL", "the line has gone: " + gone);
            fix("plug the adapter back in (or bring the device server back), then try again");
            jobEnds(t.code);
            return false;
        }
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
                note("a half-duplex adapter (RS-485/RS-422 with echo), or a device server or modem with echo on");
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
            continue;
        }
        if (t.answer == Answer::Refused) {
            step(4, "register", "FAIL", "the register answers at " + std::to_string(rates[i]) + " but refuses code " +
                                            o_.code);
            fix("give the register's own code: --code DDDDDD here, argument 2 of a job");
            jobEnds(t.code);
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
    if (!found) {
        if (garbled) {
            step(4, "register", "FAIL", "something answers, but at no rate in the register's form");
            note("a device other than the register, or one set to other line settings than 7 data bits, odd parity, "
                 "1 stop bit");
            fix("check that the register is on this port, and its PC-link settings");
        } else {
            step(4, "register", "FAIL", "no answer at any rate (" + std::to_string(rates.size()) + " tried)");
            note("the register is off or not in PC-link mode, the cable goes elsewhere (or needs a null-modem "
                 "adapter: TX and RX crossed), or this is the wrong port");
            if (o_.number != '0')
                note(std::string("or the register's number is not ") + o_.number +
                     ": a register ignores the PC unless selected by its own number (--number 0 when it is the "
                     "only one on the line)");
            fix("check the register is on and in PC-link mode and its cable is on this port");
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
    step(4, "register", "ok", answered);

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
    step(5, "quality", poor ? "warn" : "ok", quality);
    if (poor) note("the line loses bytes now and then: a shorter or shielded cable, or a lower rate, would help");
    if (echoSeen) return false;
    readyCommand_ = jobLine(foundRate);
    return true;
}

bool Doctor::tables(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const JobRow* job = FindJob(0x20);
    if (job == nullptr) return false;
    say("");
    say("Tables into " + dir + ":");
    bool all = true;
    for (const TableRoute& route : job->routes) {
        for (int16_t table : route.tables.tables) {
            char name[16];
            std::snprintf(name, sizeof name, "table-%02X.txt", unsigned(table));
            const std::string file = (fs::path(dir) / name).string();
            const JobOutcome outcome = tableJob(0x20, table, file);
            char head[16];
            std::snprintf(head, sizeof head, "  %02X ", unsigned(table));
            if (outcome.code != 0) {
                all = false;
                say(head + std::string("FAIL ") + Cp857TextToUtf8(ReportHead(outcome.code)));
                continue;
            }
            // Counted in the file: the special tables' lines are no report lines of RecordCount.
            std::ifstream in(file, std::ios::binary);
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
    if (outcome.code == 0) outcome = tableJob(0x10, table, before);
    if (outcome.code == 0) outcome = tableJob(0x20, table, after);
    if (outcome.code != 0) {
        say("  FAIL " + Cp857TextToUtf8(ReportHead(outcome.code)) +
            (outcome.line > 0 ? " SATIR:" + std::to_string(outcome.line) : ""));
        return false;
    }
    std::ifstream a(before, std::ios::binary), b(after, std::ios::binary);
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
        step(6, "verdict", "", "ready: " + readyCommand_);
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
    takeEvents();
    platform::RecordLines(nullptr);
    if (!o_.report.empty() && !writeReport(argc, argv)) good = false;
    return good ? 0 : 1;
}

}  // namespace

// A line that does not echo: every byte that came is the far side's.
LineView ViewLine(const std::vector<TraceEvent>& events) {
    LineView v = Pass(events, true);
    return v.echo ? v : Pass(events, false);
}

Answer Classify(ErrorCode code, const LineView& v) {
    if (code == 0) return Answer::Ready;
    if (v.reply.empty()) return Answer::Silent;
    const bool clean = v.parityErrors == 0 && v.framingErrors == 0;
    const bool onlyRefusals = std::all_of(v.reply.begin(), v.reply.end(), [](char c) {
        return uint8_t(c) == NAK || uint8_t(c) == EOT;
    });
    if (clean && onlyRefusals) return Answer::Refused;
    if (clean && v.reply.find(char(ACK)) != std::string::npos) return Answer::Failed;
    return Answer::Garbled;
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
