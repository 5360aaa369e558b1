// The bottom layer of the register link: the data frame with its sequence digit
// and checksum, the acknowledged send with its three answer windows, the bare
// answers of the PC and the two waits of the receive loop.
//
// All time-outs are measured on MsClock as the difference of two readings,
// compared unsigned, so they hold across the clock's wrap.
#include "link/link.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "link/diagnostics.h"
#include "serial/port.h"
#include "state/run_events.h"

namespace tavcom {

char TxBuffer[260];
char FrameText[260];
char FrameSeq = '0';
char ChecksumText[3];
uint8_t AnswerByte;
const int32_t RxPollBudget = 7200000;

namespace {

constexpr int AnswerTries = 3;
constexpr uint32_t AnswerWindowMs = 3000;
// How long the register may take before the first byte of a record (and, with
// RecordGapWaitMs, how long it may fall silent inside one). A poll count says
// nothing about time on today's machines (the budget runs out within
// milliseconds), so both waits use the clock.
constexpr uint32_t RecordStartWaitMs = 10000;
// A frame's text, sequence digit included, that still fits TxBuffer with STX,
// the checksum, CR and the terminator.
constexpr size_t MaxFrameText = sizeof TxBuffer - 5;

// Nothing waits in the queue and nothing can come any more: the line has
// gone, and the bytes it brought are all in the queue by the time the driver
// says so, so the second look is the last word.
bool NothingMoreToCome() { return PortLineGone(Port) > 0 && PortRxReady(Port) <= 0; }

// Reads the clock for a wait that began at start: true once timeoutMs have
// passed. Then, before the wait looks at the queue for the last time, what the
// host line holds is taken in: a process stopped or starved past the deadline
// finds there the answer that came in time, and must not call it missing.
bool TimeUp(uint32_t start, uint32_t timeoutMs) {
    if (MsClock() - start < timeoutMs) return false;
    PortTakeInLine(Port);
    return true;
}

// Waits up to timeoutMs for a received byte; the byte stays in the queue.
// Returns the number of polls spent through polls. A line that has gone ends
// the wait at once, as its time-out would.
bool WaitForByte(uint32_t timeoutMs, int64_t& polls) {
    const uint32_t start = MsClock();
    const ClockWait wait(timeoutMs);
    polls = 0;
    for (;;) {
        const bool last = TimeUp(start, timeoutMs);
        if (PortRxReady(Port) > 0) return true;
        if (last || NothingMoreToCome()) return false;
        ++polls;
    }
}

// Which exchange the bytes in TxBuffer are, for the retry events: told by
// what the buffer holds, so that every caller of the acknowledged send is
// named without telling it.
const char* ExchangeName(int length, uint8_t expected) {
    const auto first = static_cast<uint8_t>(TxBuffer[0]);
    if (first == EOT) return length == 1 && expected == ENQ ? "hand-over" : "call-up";
    if (first == ENQ) return "call-up";
    if (first != STX) return "other";
    // A frame: STX, the sequence digit, then its text.
    if (std::strncmp(TxBuffer + 2, "/HDR", 4) == 0) return "header";
    if (TxBuffer[2] == '/') return "parameter packet";
    return "data frame";
}

}  // namespace

void LinkSendBuffer(int length) {
    PortClearTx(Port);
    PortDrainRx(0, Port);
    for (int i = 0; i < length; ++i) PortPutByte(static_cast<uint8_t>(TxBuffer[i]), Port);
    Events.addSent(length);
}

void LinkSendAck() {
    TxBuffer[0] = static_cast<char>(ACK);
    TxBuffer[1] = '\0';
    LinkSendBuffer(1);
}

void LinkSendEot3() {
    TxBuffer[0] = TxBuffer[1] = TxBuffer[2] = static_cast<char>(EOT);
    TxBuffer[3] = '\0';
    LinkSendBuffer(3);
}

ErrorCode LinkReady() {
    if (PortLineGone(Port) > 0) return Err::LineError;
    if (PortGetDsr(Port) <= 0) return Err::NotReady;
    if (PortGetCts(Port) <= 0) return Err::NotReady;
    return 0;
}

ErrorCode LinkSendAwait(int length, uint8_t expected) {
    AnswerByte = 0;
    if (const ErrorCode ready = LinkReady(); ready != 0) return ready;

    // A NAK or an EOT in any window decides the failure code, so the marks
    // survive from one try to the next.
    bool nakSeen = false;
    bool eotSeen = false;
    for (int tries = 0; tries < AnswerTries; ++tries) {
        LinkSendBuffer(length);
        // What this window brought instead of the expected answer.
        bool nakNow = false, eotNow = false, otherNow = false;
        const uint32_t start = MsClock();
        const ClockWait wait(AnswerWindowMs);
        // Neither NAK nor EOT cuts the window short: the register gets the whole
        // window to answer as expected.
        for (bool last = false; !last;) {
            last = TimeUp(start, AnswerWindowMs);
            if (PortRxReady(Port) <= 0) {
                // No answer can come: the tries left would only wait out their windows.
                if (NothingMoreToCome()) return nakSeen ? Err::RetryOver : eotSeen ? Err::EotReceived : Err::LineError;
                continue;
            }
            while (PortRxReady(Port) > 0) {
                AnswerByte = static_cast<uint8_t>(PortGetByte(Port));
                Events.addReceived(1);
                if (AnswerByte == expected) {
                    if (Diagnostics) {
                        std::printf("Try:%d, Len:%3d, RCV : %d, %d\n", tries, length, expected, AnswerByte);
                        std::printf("SD=%s\n", TxBuffer);
                        linkdiag::WaitForKey();
                    }
                    return 0;
                }
                if (AnswerByte == NAK)
                    nakSeen = nakNow = true;
                else if (AnswerByte == EOT)
                    eotSeen = eotNow = true;
                else
                    otherNow = true;
            }
        }
        const char* why = nakNow ? "nak" : eotNow ? "eot" : otherNow ? "other" : "silence";
        Events.retry(ExchangeName(length, expected), why, tries + 1, AnswerTries);
    }
    if (nakSeen) return Err::RetryOver;
    if (eotSeen) return Err::EotReceived;
    return Err::LineError;
}

void LinkChecksum(const char* text) {
    unsigned sum = 0;
    for (const char* p = text; *p != '\0'; ++p) sum += static_cast<uint8_t>(*p);
    std::snprintf(ChecksumText, sizeof ChecksumText, "%02X", (256u - sum % 256u) % 256u);
}

ErrorCode LinkSendFrame() {
    FrameText[0] = FrameSeq;
    FrameSeq = (FrameSeq >= '9') ? '0' : static_cast<char>(FrameSeq + 1);

    while (PortRxReady(Port) > 0) PortGetByte(Port);

    // Callers keep their texts short enough; this only keeps a faulty one from
    // running over TxBuffer.
    FrameText[MaxFrameText] = '\0';
    LinkChecksum(FrameText);

    const size_t textLength = std::strlen(FrameText);
    size_t n = 0;
    TxBuffer[n++] = static_cast<char>(STX);
    std::memcpy(TxBuffer + n, FrameText, textLength);
    n += textLength;
    TxBuffer[n++] = ChecksumText[0];
    TxBuffer[n++] = ChecksumText[1];
    TxBuffer[n++] = static_cast<char>(CR);
    TxBuffer[n] = '\0';
    return LinkSendAwait(static_cast<int>(n), ACK);
}

bool LinkWaitRecord(int32_t budget) {
    int64_t polls = 0;
    const bool result = WaitForByte(RecordStartWaitMs, polls);
    if (Diagnostics) {
        std::printf("R_W_T : %7ld, %7ld, %3d\n", static_cast<long>(polls), static_cast<long>(budget), result ? 1 : 0);
        linkdiag::WaitForKey();
    }
    return result;
}

// Inside a record the register sends its bytes back to back; a silence of
// RecordGapWaitMs means it has stopped, and the receive loop gives up.
bool LinkPollByte(int32_t /*budget*/) {
    int64_t polls = 0;
    return WaitForByte(RecordGapWaitMs, polls);
}

}  // namespace tavcom
