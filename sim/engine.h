// The register's side of the protocol as a machine fed with received bytes
// and the time; what it answers goes out through a callback, so the same
// engine serves a pty, a serial device and the unit tests.
//
// Behaviour where the register is free to choose:
//  - The register starts selected. A selection message (0x03 '0' n) for its
//    own number selects it, one for another number deselects it; while
//    deselected it ignores everything but selection messages.
//  - A call-up with a wrong code is answered NAK; a short call-up (ENQ alone)
//    is answered ACK only while the register is called up in the current job,
//    else NAK. Frames before a call-up are ignored.
//  - A frame with a wrong or lowercase checksum is answered NAK, and so is a
//    packet it does not know, a packet for a table it cannot give or take, and
//    an upload frame that breaks the header or data frame layout.
//  - A repeat of the frame it has just accepted (same digit and text) is
//    acknowledged again and not processed twice.
//  - The bytes of one PC transmission come back to back: an EOT after a
//    pause begins a new transmission (the next try of a hand-over, say), and
//    a byte that begins another message (ETX, EOT, ENQ, ACK) ends a frame cut
//    off without its CR, since the PC's frame text is printable.
//  - Uploads, mode switches, texts and commands are stored only when the
//    PC's three EOTs end them, right after the register's last answer with
//    nothing from the PC in between (three EOTs after a second of quiet begin
//    the next call-up); an abandoned job stores nothing.
//  - A job ends when the line has been quiet for linger ms after the last
//    exchange completed, or for idle ms when it never completed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/records.h"
#include "sim/state.h"

namespace tavcom::sim {

enum class FaultAnswer { None, Nak, Eot, Silent };

struct Faults {
    // The first `tries` tries of each exchange that expects an answer (call-up,
    // short call-up, frame, hand-over) get `answer` instead of the right one;
    // with `exchange` > 0 only that exchange of a job (1 = the first).
    FaultAnswer answer = FaultAnswer::None;
    int tries = 0;
    int exchange = 0;
    int badChecksumRecord = 0;  // the n-th record of a job: checksum off by one
    int lowercaseRecord = 0;    // the n-th record: checksum in lowercase digits
    int cutRecord = 0;          // the n-th record: first half only, then silence
    int noiseRecord = 0;        // the n-th record: line noise just before its STX
    int stopAfterFrames = 0;    // silence after n frames (both ways) in a job
};

struct EngineConfig {
    char number = '1';
    std::string code = "000000";
    Faults faults;
    int lingerMs = 1500;
    int idleMs = 4000;
    // A selection of another number keeps the register off the line for this
    // long only (0: until it is selected again).
    int selectionLapseMs = 0;
};

struct JobSummary {
    bool completed = false;
    std::string what;  // "0x50 records", "upload table 01", ...
};

class Engine {
public:
    using SendFn = std::function<void(std::string bytes, std::string note)>;
    using TraceFn = std::function<void(std::string line)>;
    using JobEndFn = std::function<void(const JobSummary&)>;

    Engine(EngineConfig config, RegisterState& state, SendFn send, TraceFn trace = {}, JobEndFn jobEnd = {});

    void receive(std::string_view bytes, int64_t nowMs);
    void tick(int64_t nowMs);
    // Bytes went out on the line (keeps a slow line from looking idle).
    void noteActivity(int64_t nowMs) { lastActivity_ = nowMs; }
    // The register is still putting an answer on the line; an ACK that comes
    // meanwhile is no go-ahead for the next record.
    void setTransmitting(bool busy) { transmitting_ = busy; }
    // When tick() next has something to do; -1 when nothing is pending.
    int64_t nextDeadline() const;
    int jobsEnded() const { return jobsEnded_; }
    // Ends the job in progress (the simulator is stopping).
    void shutdown();
    bool selected() const { return selected_; }

private:
    enum class Phase { Idle, AwaitPacket, Upload, PcData, AwaitHandOver, Sending, Done };
    enum class Parse { None, Selection, Frame };

    void byte(uint8_t b, int64_t now);
    // More of the frame in hand; false when the byte cuts it short and
    // begins the PC's next message instead.
    bool frameByte(uint8_t b);
    void selectionByte(uint8_t b);
    // A byte that begins a message (or ends a call-up, ENQ).
    void messageByte(uint8_t b);
    void onSelection(char n);
    void onCallUp(const std::string& code, const std::string& raw);
    void onShortCallUp();
    void onBadCallUp(const std::string& raw);
    void onFrame(const std::string& body);
    void onEot(int run);
    void onAck();

    void startJob();
    void endJob(bool completed);
    void complete(const std::string& what);
    void commitPcData();
    bool handlePacket(const std::string& text, std::string* why);
    void sendNextRecord();

    // Applies the answer faults; true when the real answer may be given.
    bool answerAllowed(const std::string& exchangeKey, const std::string& raw);
    void answer(uint8_t byte, const std::string& note);
    void tracePc(const std::string& raw, const std::string& note);
    void traceNote(const std::string& note);

    EngineConfig cfg_;
    RegisterState& state_;
    SendFn send_;
    TraceFn trace_;
    JobEndFn jobEnd_;

    // line parsing
    Parse parse_ = Parse::None;
    std::string msg_;
    std::string callUp_;  // EOTs and digits seen in a row
    int eotRun_ = 0;

    // job
    bool selected_ = true;
    int64_t deselectedAt_ = 0;
    bool calledUp_ = false;
    bool jobActive_ = false;
    bool jobComplete_ = false;
    bool selectionOnly_ = false;
    Phase phase_ = Phase::Idle;
    int64_t now_ = 0;
    int64_t lastActivity_ = 0;
    int64_t quietBefore_ = 0;        // quiet before the byte in hand
    int64_t eotRunQuietBefore_ = 0;  // quiet before the current run of EOTs
    int64_t lastPcByte_ = 0;
    int64_t pcGapBefore_ = 0;        // time since the PC's previous byte
    int64_t pcBytesSinceAnswer_ = 0;  // bytes from the PC since the register's last answer
    static constexpr int64_t kEndOfDataWithinMs = 1000;
    // Longer than any pause inside one PC transmission, shorter than the
    // PC's 3000 ms answer window between two tries.
    static constexpr int64_t kTransmissionGapMs = 1000;
    std::string what_;
    std::string lastAccepted_;
    std::string lastKey_;
    int tries_ = 0;
    int exchanges_ = 0;
    int frames_ = 0;
    int recordsSent_ = 0;
    bool stopped_ = false;
    bool transmitting_ = false;
    int jobsEnded_ = 0;

    // the job's data
    int job_ = 0;
    std::string sub_;
    UploadSession upload_;
    std::vector<std::string> lines_;
    std::vector<std::string> records_;
    size_t nextRecord_ = 0;
    char recordSeq_ = '0';
    bool handedOver_ = false;
};

}  // namespace tavcom::sim
