// The run's events for the program that started it (TAVCOM_EVENTS): one JSON
// object per line, while the run goes on. The shell opens the stream and
// tells the start and the end; the link and the upload tell progress and
// retries. Without a stream every call is a cheap no-op. Nothing here can
// change the job: a stream that fails is told once on standard error and
// the events end there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavcom {

namespace platform {
class EventStream;
}

// One event's line under construction: {"event":"NAME", then the fields in
// the order they are added.
class EventLine {
public:
    explicit EventLine(std::string_view event);
    EventLine& text(std::string_view key, std::string_view utf8);
    EventLine& cp857(std::string_view key, std::string_view bytes);  // program text in code page 857
    EventLine& number(std::string_view key, int64_t value);
    EventLine& flag(std::string_view key, bool value);
    EventLine& null(std::string_view key);
    // The whole line, '}' and '\n' included.
    std::string finish() const;

private:
    void key(std::string_view name);
    std::string line_;
};

class RunEvents {
public:
    // Nothing it sets up allocates or can fail: the run's one stream is made
    // before main, where an exception could not be caught.
    RunEvents() noexcept;
    ~RunEvents();
    RunEvents(const RunEvents&) = delete;
    RunEvents& operator=(const RunEvents&) = delete;

    // Opens the stream TAVCOM_EVENTS names, when it names one. One that
    // cannot be opened is told on standard error and the run goes on
    // without events.
    void openFromEnvironment();
    bool active() const { return stream_ != nullptr; }
    // Milliseconds since the run began.
    int64_t elapsedMs() const;

    // Writes the line (a start, an end) at once.
    void emit(const EventLine& line);
    // What the job counts and, once known, how many there are (-1: unknown).
    void setWork(std::string_view unit, int32_t total);
    void setTotal(int32_t total);
    bool countsRecords() const { return unit_ == "records"; }
    bool totalKnown() const { return total_ >= 0; }
    // Bytes moved on the line.
    void addSent(int64_t bytes) { sent_ += bytes; }
    void addReceived(int64_t bytes) { received_ += bytes; }
    // done of the job's units are through. Written at most every
    // ProgressInterval; the last one held back goes out before the end.
    void progress(int32_t done);
    // A try of an exchange got no answer it could use: why is "nak", "eot",
    // "silence" or "other"; tryNumber counts from 1.
    void retry(std::string_view exchange, std::string_view why, int tryNumber, int tries);
    // The last retry, for the end's reason.
    const std::string& lastExchange() const { return lastExchange_; }
    const std::string& lastWhy() const { return lastWhy_; }
    // The end: any progress held back goes first, then the line; nothing is
    // written after it.
    void end(EventLine line);
    bool ended() const { return ended_; }

    static constexpr std::chrono::milliseconds ProgressInterval{250};

private:
    void write(const std::string& line);
    void writeProgress();

    std::unique_ptr<platform::EventStream> stream_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastProgress_{};
    bool progressWritten_ = false;
    bool progressHeld_ = false;
    bool ended_ = false;
    std::string unit_ = "records";
    int32_t total_ = -1;
    int32_t done_ = 0;
    int64_t sent_ = 0, received_ = 0;
    std::string lastExchange_, lastWhy_;
};

// The one stream of the run.
extern RunEvents Events;

}  // namespace tavcom
