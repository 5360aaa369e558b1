// The run's events.
#include "state/run_events.h"

#include <cstdio>
#include <cstdlib>

#include "host/event_stream.h"
#include "host/json_text.h"
#include "host/process.h"
#include "machine/cp857.h"

namespace tavcom {

RunEvents Events;

EventLine::EventLine(std::string_view event) : line_("{\"event\":" + platform::JsonString(event)) {}

void EventLine::key(std::string_view name) {
    line_ += ',';
    line_ += platform::JsonString(name);
    line_ += ':';
}

EventLine& EventLine::text(std::string_view name, std::string_view utf8) {
    key(name);
    line_ += platform::JsonString(utf8);
    return *this;
}

EventLine& EventLine::cp857(std::string_view name, std::string_view bytes) {
    return text(name, Cp857TextToUtf8(bytes));
}

EventLine& EventLine::number(std::string_view name, int64_t value) {
    key(name);
    line_ += std::to_string(value);
    return *this;
}

EventLine& EventLine::flag(std::string_view name, bool value) {
    key(name);
    line_ += value ? "true" : "false";
    return *this;
}

EventLine& EventLine::null(std::string_view name) {
    key(name);
    line_ += "null";
    return *this;
}

std::string EventLine::finish() const { return line_ + "}\n"; }

RunEvents::RunEvents() noexcept : start_(std::chrono::steady_clock::now()) {}
RunEvents::~RunEvents() = default;

void RunEvents::openFromEnvironment() {
    const std::string name = platform::HostEnvironment("TAVCOM_EVENTS");
    if (name.empty()) return;
    std::string error;
    stream_ = platform::EventStream::open(name, error);
    // The events are for watching a run, not a reason to refuse one.
    if (!stream_) std::fprintf(stderr, "tavcom: TAVCOM_EVENTS: %s\n", error.c_str());
}

int64_t RunEvents::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void RunEvents::write(const std::string& line) {
    if (!stream_ || ended_) return;
    if (const int failed = stream_->writeLine(line); failed != 0) {
        std::fprintf(stderr, "tavcom: TAVCOM_EVENTS: %s: %s (the events end here)\n", stream_->name().c_str(),
                     platform::StreamErrorText(failed).c_str());
        stream_.reset();
    }
}

void RunEvents::emit(const EventLine& line) { write(line.finish()); }

void RunEvents::setWork(std::string_view unit, int32_t total) {
    unit_ = unit;
    total_ = total;
}

void RunEvents::setTotal(int32_t total) { total_ = total; }

void RunEvents::writeProgress() {
    EventLine line("progress");
    line.number("done", done_);
    if (total_ >= 0)
        line.number("of", total_);
    else
        line.null("of");
    line.text("unit", unit_).number("bytes_sent", sent_).number("bytes_received", received_).number("elapsed_ms", elapsedMs());
    write(line.finish());
    progressHeld_ = false;
}

void RunEvents::progress(int32_t done) {
    if (!stream_) return;
    done_ = done;
    const auto now = std::chrono::steady_clock::now();
    if (progressWritten_ && now - lastProgress_ < ProgressInterval) {
        progressHeld_ = true;
        return;
    }
    progressWritten_ = true;
    lastProgress_ = now;
    writeProgress();
}

void RunEvents::retry(std::string_view exchange, std::string_view why, int tryNumber, int tries) {
    lastExchange_ = exchange;
    lastWhy_ = why;
    if (!stream_) return;
    EventLine line("retry");
    line.text("exchange", exchange).text("why", why).number("try", tryNumber).number("tries", tries);
    line.number("elapsed_ms", elapsedMs());
    emit(line);
}

void RunEvents::end(EventLine line) {
    if (progressHeld_) writeProgress();
    line.number("elapsed_ms", elapsedMs());
    emit(line);
    ended_ = true;
}

}  // namespace tavcom
