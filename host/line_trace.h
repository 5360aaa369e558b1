// A readable trace of one host line (TAVCOM_TRACE=FILE): one timestamped
// line per burst of bytes each way, with control bytes named, and one per
// setting the driver programs and per change of the modem lines.
//
//   06:41:02.118 SET   9600 baud 7O1
//   06:41:02.118 SET   DTR on, RTS on
//   06:41:02.118 MODEM CTS on, DSR on, DCD on, RI off
//   06:41:02.121 PC    <ETX>02
//   06:41:03.125 PC    <EOT><EOT><EOT>000000<ENQ>
//   06:41:03.140 REG   <ACK>
//
// The line's users (the interrupt thread among them) only append events to a
// list in memory; a thread of the trace's own formats and writes them, so a
// slow disk never holds up the line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_line.h"

namespace tavcom::platform {

struct TraceEvent {
    enum class Kind : uint8_t { Sent, Received, Settings, Outputs, Modem };
    uint64_t realNs = 0;  // CLOCK_REALTIME: the time of day a trace shows
    uint64_t monoNs = 0;  // the monotonic clock: for lengths of time, which a clock step would spoil
    Kind kind = Kind::Sent;
    uint8_t byte = 0;    // Sent, Received
    uint8_t status = 0;  // Received: LSR error bits
    LineSettings settings{};
    bool dtr = false, rts = false;
    ModemInputs modem{};
};

// Turns events into the trace's text lines. Bytes that follow each other in
// one direction within a few character times make one burst.
class TraceFormatter {
public:
    void add(const TraceEvent& event);
    // Ends the open burst when nothing has come for a burst gap by nowNs.
    void idle(uint64_t nowNs);
    // Ends the open burst whatever the time.
    void finish();
    // The complete lines so far, each ended by '\n'.
    std::string take();

    // One byte as the trace shows it: printable ASCII as is, "<STX>" and the
    // like for control bytes, "<3C>" for '<' and bytes from 0x80 on.
    static std::string ByteName(uint8_t byte, uint8_t status = 0);
    static std::string TimeOfDay(uint64_t realNs);  // "HH:MM:SS.mmm", local time

private:
    uint64_t gapNs() const;
    void line(uint64_t realNs, const char* label, const std::string& text);

    std::string out_;
    bool burstOpen_ = false;
    TraceEvent::Kind burstKind_ = TraceEvent::Kind::Sent;
    uint64_t burstStartNs_ = 0, burstLastNs_ = 0;
    std::string burst_;
    int32_t baud_ = 0;
};

// Keeps the events of the lines that feed it in memory, for a program that
// looks into a line while it runs (tavcom --doctor): any thread adds, the
// main line takes.
class LineRecorder {
public:
    void add(const TraceEvent& event);
    // Everything added since the last take, oldest first.
    std::vector<TraceEvent> take();

private:
    std::mutex mutex_;
    std::vector<TraceEvent> events_;
};

// Every line opened from the environment from now on also feeds recorder
// (null: none).
void RecordLines(std::shared_ptr<LineRecorder> recorder);
std::shared_ptr<LineRecorder> LineRecording();

class TracingLine : public HostLine {
public:
    // Appends to the file at path, which must be a regular file or a terminal
    // (a FIFO or a device would hold up or swallow the trace); the open never
    // waits. Null with error = "<path>: <reason>". title names the line in
    // the trace's opening line. A write that fails later is told once on
    // standard error, and the trace ends there.
    // Every event also goes to recorder when one is given.
    static std::shared_ptr<TracingLine> open(std::shared_ptr<HostLine> inner, const std::string& path,
                                             const std::string& title, std::string& error,
                                             std::shared_ptr<LineRecorder> recorder = nullptr);
    // No file: the events go to recorder alone.
    static std::shared_ptr<TracingLine> recordOnly(std::shared_ptr<HostLine> inner,
                                                   std::shared_ptr<LineRecorder> recorder);
    ~TracingLine() override;

    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    ModemInputs inputs() override;
    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> buffer) override;
    size_t readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) override;
    bool waitEvent(int64_t timeoutUs) override { return inner_->waitEvent(timeoutUs); }
    void wake() override { inner_->wake(); }
    size_t outputPending() override { return inner_->outputPending(); }
    bool paceTransmit() const override { return inner_->paceTransmit(); }
    bool pacesOutput() const override { return inner_->pacesOutput(); }
    // The main line's sleep watches the line itself through these, as it
    // would without the trace; what it then reads still passes through here.
    int pollFd() override { return inner_->pollFd(); }
    void pollHungUp() override { inner_->pollHungUp(); }
    std::string goneReason() override { return inner_->goneReason(); }
    std::string outputLost() override { return inner_->outputLost(); }
    std::string serverName() override { return inner_->serverName(); }
    std::string openBeside() override { return inner_->openBeside(); }
    long openBesidePid() override { return inner_->openBesidePid(); }
    bool reportsModemLines() override { return inner_->reportsModemLines(); }
    // Restores the line, then writes out the rest of the trace.
    void restore() override;

private:
    TracingLine(std::shared_ptr<HostLine> inner, int fd, std::string path, std::shared_ptr<LineRecorder> recorder);
    void record(TraceEvent event);
    // Writes text whole to the file; false (told once) when it cannot.
    bool put(const std::string& text);
    void reportFailure(int error);
    void writer();
    void stop();

    std::shared_ptr<HostLine> inner_;
    int fd_;  // -1: no file
    std::string path_;
    std::shared_ptr<LineRecorder> recorder_;
    bool failed_ = false;  // the writer's (after it, the destructor's)

    std::mutex mutex_;  // events_, dropped_, stop_, lastModem_
    std::condition_variable cv_;
    std::vector<TraceEvent> events_;
    size_t dropped_ = 0;
    bool stop_ = false;
    bool haveModem_ = false;
    ModemInputs lastModem_{};
    std::thread thread_;
};

}  // namespace tavcom::platform
