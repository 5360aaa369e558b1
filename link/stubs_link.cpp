// Placeholder until the link lands: every exchange fails.
#include "link/jobs.h"
#include "link/link.h"
#include "link/receive.h"

namespace tavcom {
char TxBuffer[260];
char FrameText[260];
char FrameSeq = '0';
char ChecksumText[3];
uint8_t AnswerByte;
const int32_t RxPollBudget = 7200000;
int32_t RecordCount;
char RxRecord[260];
int16_t RxLength;
void LinkSendBuffer(int) {}
void LinkSendAck() {}
void LinkSendEot3() {}
ErrorCode LinkSendAwait(int, uint8_t) { return 9; }
void LinkChecksum(const char*) {}
ErrorCode LinkSendFrame() { return 9; }
bool LinkWaitRecord(int32_t) { return false; }
bool LinkPollByte(int32_t) { return false; }
ErrorCode SWITCH_KASA() { return 9; }
ErrorCode LinkCallUp() { return 9; }
ErrorCode LinkEnquire() { return 9; }
ErrorCode LinkHandOver() { return 9; }
ErrorCode SendParPack(const char*, Entry) { return 9; }
ErrorCode SendUploadParameters() { return 9; }
ErrorCode SendFdsHeader() { return 9; }
ErrorCode ReceiveRecords(int) { return 9; }
}  // namespace tavcom
