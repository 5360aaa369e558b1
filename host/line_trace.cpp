#include "host/line_trace.h"


#include <array>
#include <ctime>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "host/event_stream.h"
#include "host/host_line.h"
#include "host/host_time.h"
#include "host/stream_files.h"

namespace tavcom::platform {

namespace {

// Bytes closer together than this (or three character times, when that is
// longer) belong to one burst: the UART hands them over one character time
// apart, and the scheduler adds its own delays.
constexpr uint64_t kMinBurstGapNs = 10'000'000;
// How often the writer looks for events.
constexpr auto kWriterPeriod = std::chrono::milliseconds(50);
// Events kept for a writer that falls behind; past it they are counted only.
constexpr size_t kEventLimit = 1 << 18;

constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

char ParityLetter(Parity p) {
    switch (p) {
        case Parity::Odd: return 'O';
        case Parity::Even: return 'E';
        case Parity::Mark: return 'M';
        case Parity::Space: return 'S';
        case Parity::None: break;
    }
    return 'N';
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string TraceFormatter::ByteName(uint8_t byte, uint8_t status) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", byte);
    if (status & kLsrBreak) return "<BREAK>";
    // An error byte keeps its value in hex: what came is worth seeing.
    if (status & kLsrFraming) return std::string("<FE:") + hex + ">";
    if (status & kLsrParity) return std::string("<PE:") + hex + ">";
    if (byte < kControlNames.size()) return std::string("<") + kControlNames[byte] + ">";
    if (byte == 0x7F) return "<DEL>";
    if (byte == '<' || byte >= 0x80) return std::string("<") + hex + ">";
    return std::string(1, char(byte));
}

std::string TraceFormatter::TimeOfDay(uint64_t realNs) {
    const std::tm local = LocalTimeOf(int64_t(realNs / 1'000'000'000ull));
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int(realNs / 1'000'000ull % 1000));
    return text;
}

uint64_t TraceFormatter::gapNs() const {
    if (baud_ <= 0) return kMinBurstGapNs;
    // Eleven bits is the longest character the 8250 sends.
    uint64_t charNs = 11ull * 1'000'000'000ull / uint64_t(baud_);
    return std::max(kMinBurstGapNs, 3 * charNs);
}

void TraceFormatter::line(uint64_t realNs, const char* label, const std::string& text) {
    char head[24];
    std::snprintf(head, sizeof head, " %-5s ", label);
    out_ += TimeOfDay(realNs) + head + text + "\n";
}

void TraceFormatter::finish() {
    if (!burstOpen_) return;
    burstOpen_ = false;
    line(burstStartNs_, burstKind_ == TraceEvent::Kind::Sent ? "PC" : "REG", burst_);
    burst_.clear();
}

void TraceFormatter::idle(uint64_t nowNs) {
    if (burstOpen_ && nowNs > burstLastNs_ + gapNs()) finish();
}

void TraceFormatter::add(const TraceEvent& e) {
    using Kind = TraceEvent::Kind;
    if (e.kind == Kind::Sent || e.kind == Kind::Received) {
        if (burstOpen_ && (burstKind_ != e.kind || e.realNs > burstLastNs_ + gapNs())) finish();
        if (!burstOpen_) {
            burstOpen_ = true;
            burstKind_ = e.kind;
            burstStartNs_ = e.realNs;
        }
        burstLastNs_ = e.realNs;
        burst_ += ByteName(e.byte, e.status);
        return;
    }
    finish();
    char text[96];
    switch (e.kind) {
        case Kind::Settings: {
            const LineSettings& s = e.settings;
            std::snprintf(text, sizeof text, "%d baud %d%c%s%s", int(s.baud), s.dataBits, ParityLetter(s.parity),
                          s.stopBits == 2 ? (s.dataBits == 5 ? "1.5" : "2") : "1", s.breakOn ? ", break on" : "");
            baud_ = s.baud;
            line(e.realNs, "SET", text);
            break;
        }
        case Kind::Outputs:
            std::snprintf(text, sizeof text, "DTR %s, RTS %s", OnOff(e.dtr), OnOff(e.rts));
            line(e.realNs, "SET", text);
            break;
        case Kind::Modem:
            std::snprintf(text, sizeof text, "CTS %s, DSR %s, DCD %s, RI %s", OnOff(e.modem.cts), OnOff(e.modem.dsr),
                          OnOff(e.modem.dcd), OnOff(e.modem.ri));
            line(e.realNs, "MODEM", text);
            break;
        default: break;
    }
}

std::string TraceFormatter::take() {
    std::string out;
    out.swap(out_);
    return out;
}

void LineRecorder::add(const TraceEvent& event) {
    std::lock_guard lock(mutex_);
    // A run that goes on for days keeps the last stretch of its events only.
    if (events_.size() >= kEventLimit) events_.erase(events_.begin(), events_.begin() + kEventLimit / 2);
    events_.push_back(event);
}

std::vector<TraceEvent> LineRecorder::take() {
    std::lock_guard lock(mutex_);
    std::vector<TraceEvent> out;
    out.swap(events_);
    return out;
}

namespace {
struct Recording {
    std::mutex mutex;
    std::shared_ptr<LineRecorder> recorder;
};
Recording& TheRecording() {
    static Recording recording;
    return recording;
}
}  // namespace

void RecordLines(std::shared_ptr<LineRecorder> recorder) {
    Recording& r = TheRecording();
    std::lock_guard lock(r.mutex);
    r.recorder = std::move(recorder);
}

std::shared_ptr<LineRecorder> LineRecording() {
    Recording& r = TheRecording();
    std::lock_guard lock(r.mutex);
    return r.recorder;
}

std::shared_ptr<TracingLine> TracingLine::recordOnly(std::shared_ptr<HostLine> inner,
                                                     std::shared_ptr<LineRecorder> recorder) {
    return std::shared_ptr<TracingLine>(new TracingLine(std::move(inner), -1, {}, std::move(recorder)));
}

std::shared_ptr<TracingLine> TracingLine::open(std::shared_ptr<HostLine> inner, const std::string& path,
                                               const std::string& title, std::string& error,
                                               std::shared_ptr<LineRecorder> recorder) {
    if (std::string problem = StreamPathProblem(path); !problem.empty()) {
        error = path + ": " + problem;
        return nullptr;
    }
    const int fd = OpenTraceFile(path, error);
    if (fd < 0) return nullptr;
    // A trace collects runs one after the other; each begins with its date.
    uint64_t now = RealTimeNs();
    const std::tm local = LocalTimeOf(int64_t(now / 1'000'000'000ull));
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    const std::string heading = TraceFormatter::TimeOfDay(now) + " " + date + " ---- " + title + "\n";
    // Written here, as an event's line is: the run waits a few milliseconds
    // at most for a terminal that takes nothing.
    if (const int failed = WriteEventLine(fd, heading); failed != 0) {
        (void)CloseTraceFile(fd);
        error = path + ": " + StreamErrorText(failed);
        return nullptr;
    }
    try {
        return std::shared_ptr<TracingLine>(new TracingLine(std::move(inner), fd, path, std::move(recorder)));
    } catch (const std::system_error& e) {
        (void)CloseTraceFile(fd);
        error = path + ": cannot start the trace's writer thread: " + e.code().message();
    } catch (const std::bad_alloc&) {
        (void)CloseTraceFile(fd);
        error = path + ": out of memory";
    }
    return nullptr;
}

TracingLine::TracingLine(std::shared_ptr<HostLine> inner, int fd, std::string path,
                         std::shared_ptr<LineRecorder> recorder)
    : inner_(std::move(inner)), fd_(fd), path_(std::move(path)), recorder_(std::move(recorder)) {
    if (fd_ >= 0) thread_ = std::thread([this] { writer(); });
}

TracingLine::~TracingLine() {
    stop();
    if (fd_ < 0) return;
    if (const int failed = CloseTraceFile(fd_); failed != 0 && !failed_) reportFailure(failed);
}

void TracingLine::reportFailure(int error) {
    failed_ = true;
    std::fprintf(stderr, "tavcom: TAVCOM_TRACE: %s: %s (the trace ends here)\n", path_.c_str(),
                 StreamErrorText(error).c_str());
}

bool TracingLine::put(const std::string& text) {
    if (failed_) return false;
    if (const int failed = WriteTraceFile(fd_, text); failed != 0) {
        reportFailure(failed);
        return false;
    }
    return true;
}

void TracingLine::record(TraceEvent event) {
    event.realNs = RealTimeNs();
    event.monoNs = MonotonicNs();
    if (recorder_) recorder_->add(event);
    if (fd_ < 0) return;
    std::lock_guard lock(mutex_);
    if (events_.size() >= kEventLimit) {
        ++dropped_;
        return;
    }
    events_.push_back(event);
}

void TracingLine::writer() {
    TraceFormatter formatter;
    std::vector<TraceEvent> batch;
    for (;;) {
        bool stopping;
        size_t dropped;
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, kWriterPeriod, [this] { return stop_; });
            stopping = stop_;
            batch.swap(events_);
            dropped = std::exchange(dropped_, 0);
        }
        for (const TraceEvent& e : batch) formatter.add(e);
        batch.clear();
        if (stopping) {
            formatter.finish();
        } else {
            formatter.idle(RealTimeNs());
        }
        std::string text = formatter.take();
        if (dropped > 0) {
            // Appended piece by piece: GCC 12 misreads "(" + std::string as overlapping copies.
            text += '(';
            text += std::to_string(dropped);
            text += " events not traced: the trace fell behind)\n";
        }
        if (!text.empty()) put(text);
        if (stopping) return;
    }
}

void TracingLine::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TracingLine::restore() {
    inner_->restore();
    stop();
}

void TracingLine::configure(const LineSettings& settings) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::Settings;
    e.settings = settings;
    record(e);
    inner_->configure(settings);
}

void TracingLine::setOutputs(bool dtr, bool rts) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::Outputs;
    e.dtr = dtr;
    e.rts = rts;
    record(e);
    inner_->setOutputs(dtr, rts);
}

ModemInputs TracingLine::inputs() {
    ModemInputs in = inner_->inputs();
    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = !haveModem_ || in.cts != lastModem_.cts || in.dsr != lastModem_.dsr || in.dcd != lastModem_.dcd ||
                  in.ri != lastModem_.ri;
        haveModem_ = true;
        lastModem_ = in;
    }
    if (changed) {
        TraceEvent e;
        e.kind = TraceEvent::Kind::Modem;
        e.modem = in;
        record(e);
    }
    return in;
}

void TracingLine::write(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        TraceEvent e;
        e.kind = TraceEvent::Kind::Sent;
        e.byte = b;
        record(e);
    }
    inner_->write(bytes);
}

size_t TracingLine::read(std::span<uint8_t> buffer) {
    std::vector<uint8_t> status(buffer.size());
    return readWithStatus(buffer, status);
}

size_t TracingLine::readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) {
    size_t n = inner_->readWithStatus(buffer, status);
    for (size_t i = 0; i < n; ++i) {
        TraceEvent e;
        e.kind = TraceEvent::Kind::Received;
        e.byte = buffer[i];
        e.status = status[i];
        record(e);
    }
    return n;
}

}  // namespace tavcom::platform
