// Report decoding: the register's header and data records into message file lines.
#pragma once

#include <cstdint>

namespace tavcom {

struct RecordLayoutT {
    uint8_t fieldLength[30] = {};  // characters per field 1..30 in a data record
    uint8_t recordLength = 0;      // sum; 0 = no layout learnt yet
};
extern RecordLayoutT RecordLayout;
extern char KdvLineBuffer[82];
extern int16_t LineItemCount;

void HeadDecode();
int WriteFormatLine();
void WriteHeaderListing(bool fill);
void StripTrailingZeroPairs();

void DataDecode(int decodeFlag);
void WriteKdvLine(int decodeFlag, int start);
void WriteReportLine();

}  // namespace tavcom
