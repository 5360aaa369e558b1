// The doctor's run: its ports one by one, each through its steps in order,
// the verdict, and what was asked for after it (tables, a round trip, the
// report). Also what every step stands on: how the doctor speaks (standard
// output and the report, each word explained once), its scratch folder, and
// its jobs. Every exchange is a job of the program's own (JobStatus, the
// table downloads) run on the port as a job runs, so what the doctor finds is
// what a job would meet; it reads the bytes each way from the line's
// recorder.
#include "shell/doctor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "host/com_lines.h"
#include "host/event_stream.h"
#include "host/host_path.h"
#include "host/line_trace.h"
#include "host/process.h"
#include "host/signals.h"
#include "machine/cp857.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "shell/doctor_options.h"
#include "shell/doctor_session.h"
#include "shell/error_report.h"
#include "shell/port_job.h"
#include "shell/run_state.h"
#include "state/run_settings.h"
#include "tavcom_version.h"

namespace tavcom::doctor {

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

// The doctor whose run is on, for the exit path a signal takes: exit()
// leaves no destructor to run, and the report and the scratch folder are
// the doctor's to see to.
Doctor* Running = nullptr;

void EndRunningDoctor() {
    if (Running != nullptr) Running->endedBySignal();
}

}  // namespace

Doctor::Doctor(const Options& options)
    : o_(options), recorder_(std::make_shared<platform::LineRecorder>()), number_(options.number) {}

Doctor::~Doctor() {
    if (!keepScratch_) RemoveScratch(scratch_);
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

// Pads name and verdict to fixed widths so the texts line up. The first FAIL is kept for the
// verdict with its port's name, and later ones are only printed.
void Doctor::step(int n, const char* name, const char* verdict, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%d. %-9s%-5s", n, name, verdict);
    if (std::strcmp(verdict, "FAIL") == 0 && firstProblem_.empty()) {
        firstProblem_ = std::string("COM") + comPort_ + ": " + text;
        awaitingFix_ = true;
    }
    say(head + text);
}

void Doctor::fix(const std::string& text) {
    if (awaitingFix_) firstFix_ = text;
    awaitingFix_ = false;
    say("   fix: " + text);
}

void Doctor::note(const std::string& text) { say("   " + text); }

void Doctor::jobEnds(ErrorCode code) {
    say("   a job ends in: " + Cp857TextToUtf8(ReportHead(code)) +
        term("", "(the error file's line; Hata is Turkish for error, and tavcom --errors says what its number "
                 "means)"));
}

std::string Doctor::term(const std::string& word, const std::string& meaning) {
    if (std::find(explained_.begin(), explained_.end(), meaning) != explained_.end()) return word;
    explained_.push_back(meaning);
    return word + " " + meaning;
}

// last_ then holds what was recorded since the previous take, while events_ keeps growing for the
// report. Calling it just before a job separates that job's bytes from earlier ones.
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

int32_t Doctor::firstRate() const { return o_.rate != 0 ? o_.rate : kDefaultRate; }

// The given rate (or the default) first, then the others as kScanRates has them.
std::vector<int32_t> Doctor::scanRates() const {
    std::vector<int32_t> rates;
    rates.push_back(firstRate());
    for (int32_t r : kScanRates) {
        if (r != rates.front()) rates.push_back(r);
    }
    return rates;
}

// The steps for one port, each said as it ends; the first that fails ends
// the port's examination. An echo or a line that needs ,local is a fix to
// make before a job, whatever the quality.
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
    const std::vector<int32_t> rates = scanRates();
    const JobTry first = status(rates.front());
    if (lineWentAway() || !cableStep(first)) return false;
    const int32_t rate = registerStep(rates, first, probe);
    if (rate == 0 || !qualityStep(rate)) return false;
    if (echoSeen_ || !localLine_.empty()) return false;
    readyCommand_ = jobLine(rate);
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
    // the line is put back by the virtual PC's exit handler, the rest here.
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

}  // namespace tavcom::doctor

namespace tavcom {

int RunDoctor(int argc, char** argv) {
    std::string error;
    const std::optional<doctor::Options> options = doctor::ParseOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "tavcom --doctor: %s\n%s", error.c_str(), doctor::kUsage);
        return 1;
    }
    doctor::Doctor session(*options);
    return session.run(argc, argv);
}

}  // namespace tavcom
