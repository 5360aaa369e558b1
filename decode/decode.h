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

struct RecordLayoutT {
    uint8_t fieldLength[30] = {};  // characters per field 1..30 in a data record
    uint8_t recordLength = 0;      // sum; 0 = no layout learnt yet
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

void DataDecode(int decodeFlag);
void WriteKdvLine(int decodeFlag, int start);
void WriteReportLine();

}  // namespace tavcom
