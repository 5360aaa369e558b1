// The doctor's run over its ports: the class behind RunDoctor. Its methods
// live beside the concern they serve: the run, its output, its jobs and its
// report (doctor.cpp), the line's steps (doctor_line_steps.cpp), the
// register's steps (doctor_register_steps.cpp), and what comes after a
// ready verdict (doctor_tables.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/com_lines.h"
#include "host/line_trace.h"
#include "host/process.h"
#include "machine/machine.h"
#include "shell/doctor.h"
#include "shell/doctor_options.h"
#include "shell/job_table.h"
#include "state/error_codes.h"

namespace tavcom::doctor {

// What a register leaves on the line after a job at the wrong rate settles in this.
inline constexpr uint32_t kSettleMs = 300;

// The register's setting that every job needs, in the doctor's words.
inline constexpr const char* kPcLinkMode = "PC-link mode";
inline constexpr const char* kPcLinkMeaning =
    "(the register's own setting for taking jobs from a PC on its serial port; the register's manual says where "
    "it is)";

// One status job and what the register made of it.
struct JobTry {
    ErrorCode code = 0;
    LineView line;
    Answer answer = Answer::Silent;
    uint32_t records = 0;
};

class Doctor {
public:
    explicit Doctor(const Options& options);
    ~Doctor();

    int run(int argc, char** argv);
    // On the exit path of a signal: the report of the steps so far, and the
    // scratch folder removed.
    void endedBySignal();

private:
    // Output: every line to standard output and into the report.
    void say(const std::string& text);
    void step(int n, const char* name, const char* verdict, const std::string& text);
    void fix(const std::string& text);
    void note(const std::string& text);
    // The error file's line a job would leave, its first word explained once.
    void jobEnds(ErrorCode code);
    // A word a shop's IT person may not know: said with what it means the
    // first time, plainly after that.
    std::string term(const std::string& word, const std::string& meaning);

    // The steps for one port, in order; true when ready.
    bool examine(int com);

    // 1. device: the line is there, this user may have it, and it opens.
    bool deviceStep(int com, const platform::ComLineProbe& probe);
    bool probeRefuses(const std::string& what, const platform::ComLineProbe& probe);
    bool openLine(int com, const std::string& what, const platform::ComLineProbe& probe);
    bool serverClosedAtOnce(const std::string& what);
    void serverTurnedAway(const std::string& text);
    // 2. lines: the modem lines, and what they say of the register.
    enum class Lines { Go, Stop, TryLocal };
    Lines linesStep();
    bool reopenLocal(int com, const platform::ComLineProbe& probe);

    // 3. cable: the first try's call-up, whether the line echoes it.
    bool cableStep(const JobTry& first);
    // 4. register: rate by rate from the first try; the rate it answers at, or 0.
    int32_t registerStep(const std::vector<int32_t>& rates, JobTry first, const platform::ComLineProbe& probe);
    enum class Scan { Next, Stop, Found };
    Scan rateTried(const JobTry& t, int32_t rate);
    bool answersUnselected(int32_t rate);
    void answersNowhere(bool garbled, size_t rates);
    void registerAnswers(int32_t rate, const platform::ComLineProbe& probe);
    void registerFails(const JobTry& t, int32_t rate);
    bool lineWentAway();
    // 5. quality: a few more status jobs at the rate found.
    bool qualityStep(int32_t rate);

    // The jobs, as a run does them.
    JobTry status(int32_t rate);
    JobOutcome tableJob(int16_t komut, int16_t table, const std::string& file);
    void fillSettings(int16_t komut, int16_t table, const std::string& file);
    // The rate the scan tries first, and the rates it tries in order.
    int32_t firstRate() const;
    std::vector<int32_t> scanRates() const;
    // A job's command line as the user would type it (by default the status job).
    platform::ShellCommand jobLine(int32_t rate, const std::string& job = "99 0 00",
                                   const std::string& file = "status.txt") const;

    // After a ready verdict, when asked.
    bool tables(const std::string& dir);
    bool roundTrip(int16_t table);
    std::string keepBefore(const std::string& copy, const char* table);

    void takeEvents();
    bool makeScratch(std::string& error);
    std::string scratchFile(const std::string& name);
    bool writeReport(int argc, char** argv);

    Options o_;
    std::shared_ptr<platform::LineRecorder> recorder_;
    std::vector<platform::TraceEvent> events_;  // every event so far, for the report
    std::vector<platform::TraceEvent> last_;    // those of the last job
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
    bool echoSeen_ = false;  // the port's first call-up came back
    int outputError_ = 0;  // errno of the first failed write to standard output
    int argc_ = 0;
    char** argv_ = nullptr;
};

}  // namespace tavcom::doctor
