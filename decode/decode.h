// Report decoding: the register's header and data records into message file lines.
#pragma once

#include <cstdint>

namespace tavcom {

// The record the receive loop has just taken and verified, the input of
// decoding: [0] the sequence digit, the text from 1, zero-terminated.
extern char RxRecord[260];
// Report lines written; reset by every parameter packet, advanced here, shown
// by the progress display.
extern int32_t RecordCount;

// The fields a header describes and a data record of its table carries.
inline constexpr int kLayoutFieldCount = 30;

struct RecordLayoutT {
    uint8_t fieldLength[kLayoutFieldCount] = {};  // characters per field 1..30 in a data record
    uint8_t recordLength = 0;                     // sum; 0 = no layout learnt yet
};
extern RecordLayoutT RecordLayout;
extern char KdvLineBuffer[82];
extern int16_t LineItemCount;

// Empties KdvLineBuffer: a VAT-rate line kept back belongs to one run only.
void ResetKdvLine();

void HeadDecode();
int WriteFormatLine();
void WriteHeaderListing(bool fill);
void StripTrailingZeroPairs();

// The decode flag: what becomes of a VAT-rate line (table D7). A special table
// asked for on its own writes it into the message file at once; in every other
// job it waits in KdvLineBuffer for the next format line (the items table's
// download writes it with its header).
enum class DecodeFlag : uint8_t { KeepVatLine = 0, WriteVatLine = 1 };

void DataDecode(DecodeFlag decodeFlag);
void WriteKdvLine(DecodeFlag decodeFlag, int start);
void WriteReportLine();

}  // namespace tavcom
