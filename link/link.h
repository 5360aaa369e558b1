// The register link: control characters, the data frame, the acknowledged send,
// selection, call-up, hand-over and parameter packets.
#pragma once

#include <cstdint>

#include "state/run_settings.h"

namespace tavcom {

// Control characters on the line.
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;  // first byte of the register selection
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t NAK = 0x15;

// Link state, one instance for the run.
extern char TxBuffer[260];      // the exact bytes of the next transmission
extern char FrameText[260];     // next data frame's text; [0] is the sequence digit
extern char FrameSeq;           // '0'..'9'
extern char ChecksumText[3];    // last checksum, two uppercase hex digits
extern uint8_t AnswerByte;      // last byte taken from the receive queue
extern const int32_t RxPollBudget;

// Acknowledged send and bare answers.
void LinkSendBuffer(int length);
void LinkSendAck();
void LinkSendEot3();
// Before a transmission: 0 when the register may be sent to; Err::LineError
// when the line has gone (nothing sent can arrive), else Err::NotReady while
// DSR or CTS is off.
ErrorCode LinkReady();
ErrorCode LinkSendAwait(int length, uint8_t expected);
void LinkChecksum(const char* text);
ErrorCode LinkSendFrame();
// The waits for a record's first byte and for each next one. They are timed
// (10000 ms for the first, RecordGapWaitMs for each next), not counted:
// budget (RxPollBudget at every call) limits nothing; LinkWaitRecord's
// diagnostics print it.
bool LinkWaitRecord(int32_t budget);
bool LinkPollByte(int32_t budget);
// The silence LinkPollByte allows inside a record, in ms.
constexpr uint32_t RecordGapWaitMs = 10000;

// Selection, call-up, hand-over, packets.
enum class Entry { CallUp, ShortCallUp };
ErrorCode SWITCH_KASA();
ErrorCode LinkCallUp();
ErrorCode LinkEnquire();
ErrorCode LinkHandOver();
ErrorCode SendParPack(const char* packet, Entry entry);
// Puts text into FrameText behind the placeholder sequence digit at [0],
// cut to what a frame can carry.
void SetFrameText(const char* text);

}  // namespace tavcom
