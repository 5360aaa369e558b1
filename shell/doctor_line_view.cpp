// What a job's bytes say of the register: the line's recorder's events read
// as exchanges (the echo taken out, the retries and the waits counted), and
// the register's answer told from them (silent, refused, garbled, late ...).
// Pure functions of the events, so the unit tests drive them with made-up
// lines.
#include "shell/doctor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_line.h"
#include "link/link.h"

namespace tavcom {

namespace {

using platform::TraceEvent;

// Bytes that come back within this time of being sent, in order, are the
// line's echo of them; a register answers only after the whole transmission.
constexpr uint64_t kEchoWindowNs = 2'000'000'000;
// PC bytes further apart than this begin a new transmission.
constexpr uint64_t kBurstGapNs = 50'000'000;
// An echo: at least this share of what the PC sent came straight back.
constexpr size_t kEchoPercent = 80;
constexpr size_t kCallUpLength = 10;  // EOT EOT EOT, six code digits, ENQ

constexpr uint8_t kSelect = 0x03;  // first byte of a register selection
// How long the PC waits for each answer to a call-up or a frame.
constexpr double kAnswerWindowMs = 3000;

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

// A line that does not echo: every byte that came is the far side's.
LineView ViewLine(const std::vector<TraceEvent>& events) {
    LineView v = Pass(events, true);
    return v.echo ? v : Pass(events, false);
}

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

}  // namespace tavcom
