// The receive loop: after the hand-over the register sends one data frame per
// record and ends with EOT. Each record is checked and handed to report
// decoding (or, for the status job, written as a status line), then ACKed; the
// ACK is also the flow control, as the register sends its next record only then.
// A record is ACKed only once its lines are in the message file: one that
// cannot be written ends the job unacknowledged, with the file's error code.
#include "link/receive.h"

#include <cstdio>
#include <cstring>

#include "decode/decode.h"
#include "decode/decode_tables.h"
#include "link/diagnostics.h"
#include "link/link.h"
#include "serial/port.h"
#include "state/run_events.h"

namespace tavcom {

int16_t RxLength;

namespace {

constexpr int16_t MaxRecordBytes = 254;
// The longest record on the line: STX, the stored bytes and CR.
constexpr int32_t MaxRecordLineBytes = 1 + MaxRecordBytes + 1;
// Bits a byte takes on the line: start bit, seven data bits, parity, stop bit.
constexpr int32_t BitsPerByte = 10;
// Sequence digit, seven text characters and the two checksum characters.
constexpr int16_t MinRecordBytes = 10;
// Records of job 0x80 up to this length (sequence digit included) carry no report line.
constexpr size_t MinReportRecord = 60;
// A data record of a layout table: the number of records in the frame as two
// hexadecimal digits at CountPos, the records back to back from DataPos, then
// the two checksum characters.
constexpr int16_t CountPos = 5;
constexpr int16_t DataPos = 9;
constexpr int16_t ChecksumChars = 2;
// Stands for "no byte" where the queue had none to give; never stored.
constexpr uint8_t NoByte = 0xFF;

constexpr int16_t JobRequest80Komut = 0x80;
constexpr int16_t JobStatusKomut = 0x99;

void HandOn(DecodeFlag decodeFlag) {
    switch (Settings.Komut) {
    case JobRequest80Komut:
        if (std::strlen(RxRecord) > MinReportRecord) WriteReportLine();
        break;
    case JobStatusKomut:
        MsgFile.print("STATUS = %c%c-%c%c\n", RxRecord[1], RxRecord[2], RxRecord[3], RxRecord[4]);
        break;
    default:
        if (std::strncmp(RxRecord + 1, "/HDR", 4) == 0)
            HeadDecode();
        else
            DataDecode(decodeFlag);
        break;
    }
}

// How long a record may take from its first byte: its longest form at the
// port's rate, and the silence a record may keep on top of that.
uint32_t RecordTimeLimitMs() {
    const int32_t rate = PortRate(Port);
    const int32_t baud = rate > 0 ? rate : 1;
    const uint32_t lineMs = static_cast<uint32_t>((MaxRecordLineBytes * BitsPerByte * 1000 + baud - 1) / baud);
    return lineMs + RecordGapWaitMs;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The fewest bytes the record being collected can store, from what it has
// stored so far: a data record of a layout table with its count read is
// exactly as long as its records; anything else, at least a valid record's
// minimum. Never more than the register sends: the driver's wait for them
// would hold back the ACK.
int32_t RecordLeastLength() {
    const int32_t least = MinRecordBytes;
    if (RxLength < CountPos + 2 || RecordLayout.recordLength == 0) return least;
    if (Settings.Komut == JobRequest80Komut || Settings.Komut == JobStatusKomut) return least;
    if (!IsLayoutTable(Settings.Table_No) || std::strncmp(RxRecord + 1, "/HDR", 4) == 0) return least;
    const int high = HexValue(RxRecord[CountPos]);
    const int low = HexValue(RxRecord[CountPos + 1]);
    if (high < 0 || low < 0) return least;
    const int32_t full = DataPos + (high * 16 + low) * int32_t(RecordLayout.recordLength) + ChecksumChars;
    if (full > MaxRecordBytes) return least;  // cut at the limit: the plain bound will do
    return full > least ? full : least;
}

// Takes the rest of a record whose first byte is in AnswerByte, up to its CR,
// into RxRecord: 0 once the record has ended (its CR read, or cut at its
// longest form), else the code that ends the job.
ErrorCode CollectRecord(uint32_t recordStart, uint32_t recordTimeMs) {
    // Bytes of this record taken from the line, the one in hand included.
    int32_t lineBytes = 1;
    // The least stored length the driver has been told of (see PortExpectBytes).
    int32_t leastTold = 0;
    // Past its time the record may still end from what came before then,
    // but no byte is waited for any more.
    bool overtime = false;
    while (AnswerByte != CR) {
        // An overlong record keeps its first bytes; the rest is left unread.
        // Long is counted on the line as well as in what is stored: STX is
        // never stored, so a register or line noise that keeps sending STX
        // would otherwise hold the record open for ever.
        if (RxLength >= MaxRecordBytes || lineBytes >= MaxRecordLineBytes) break;
        if (AnswerByte != STX && AnswerByte != NoByte) RxRecord[RxLength++] = static_cast<char>(AnswerByte);
        // The bytes the record surely still brings, its CR included, let
        // the driver take them in one go instead of waking for each.
        if (RxLength <= CountPos + 2) {
            const int32_t least = RecordLeastLength();
            if (least > leastTold) {
                leastTold = least;
                PortExpectBytes(static_cast<int16_t>(least - RxLength + 1), Port);
            }
        }
        if (PortRxReady(Port) <= 0) {
            if (overtime) {
                RxRecord[RxLength] = '\0';
                return Err::ChecksumError;
            }
            // A register silent inside a record has given up on it:
            // nothing is stored for the silence and the job ends as for a
            // record that never began (Err::ReceiveTimeout).
            if (!LinkPollByte(RxPollBudget)) {
                AnswerByte = NoByte;
                RxRecord[RxLength] = '\0';
                return Err::ReceiveTimeout;
            }
            // The same bound in time: a byte every few seconds (an STX,
            // say) keeps the silence from ever lasting 10 s. A record
            // still going on past its time has gone wrong, like one that
            // fails its check: the same code a record cut at its longest
            // form gives when what is left does not check out. Only a
            // byte that had to be waited for can come late; the length
            // bound holds for those that were there already. Late is
            // judged on what has come: a process stopped or starved past
            // the bound finds the rest of a record sent in time waiting on
            // the host line, and takes it in before it decides.
            if (MsClock() - recordStart >= recordTimeMs) {
                overtime = true;
                PortTakeInLine(Port);
            }
        }
        AnswerByte = static_cast<uint8_t>(PortGetByte(Port));
        Events.addReceived(1);
        ++lineBytes;
    }
    RxRecord[RxLength] = '\0';
    return 0;
}

// Checks a collected record against its two checksum characters, which it
// then loses: 0 for a good record, ready to be handed on.
ErrorCode CheckRecord() {
    if (RxLength < MinRecordBytes) return Err::ChecksumError;
    const char received[3] = {RxRecord[RxLength - 2], RxRecord[RxLength - 1], '\0'};
    RxLength = static_cast<int16_t>(RxLength - 2);
    RxRecord[RxLength] = '\0';
    // Exact comparison: the register writes its checksums in uppercase.
    LinkChecksum(RxRecord);
    if (std::strcmp(ChecksumText, received) != 0) return Err::ChecksumError;
    return 0;
}

}  // namespace

ErrorCode ReceiveRecords(DecodeFlag decodeFlag) {
    LineItemCount = 0;
    const uint32_t recordTimeMs = RecordTimeLimitMs();
    for (;;) {
        RxLength = 0;
        if (!LinkWaitRecord(RxPollBudget)) return Err::ReceiveTimeout;
        const uint32_t recordStart = MsClock();
        AnswerByte = static_cast<uint8_t>(PortGetByte(Port));
        Events.addReceived(1);
        if (AnswerByte == EOT) return 0;
        if (const ErrorCode rc = CollectRecord(recordStart, recordTimeMs); rc != 0) return rc;
        if (const ErrorCode rc = CheckRecord(); rc != 0) return rc;
        if (Diagnostics) std::printf("%4d=>%s\n", RxLength, RxRecord);

        HandOn(decodeFlag);
        if (!MsgFile.flush()) return Err::FileOpen;  // the message file took not all of what was written to it
        LinkSendAck();
        // A layout table counts the records it announced; every other
        // download, the lines it has put into the message file.
        Events.progress(Events.countsRecords() ? RecordCount : static_cast<int32_t>(MsgFile.linesWritten()));
    }
}

}  // namespace tavcom
