// Placeholder until decoding lands: records write nothing.
#include "decode/decode.h"

namespace tavcom {
RecordLayoutT RecordLayout;
char KdvLineBuffer[82];
int16_t LineItemCount;
void HeadDecode() {}
int WriteFormatLine() { return 0; }
void WriteHeaderListing(bool) {}
void StripTrailingZeroPairs() {}
void DataDecode(int) {}
void WriteKdvLine(int, int) {}
void WriteReportLine() {}
}  // namespace tavcom
