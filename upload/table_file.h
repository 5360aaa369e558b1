// The table file: format line, field layout, line reader and field copies.
#pragma once

#include <cstdint>

namespace tavcom {

struct FieldLayout {
    uint8_t start = 0;   // first character of the field in a data line
    uint8_t length = 0;  // characters in a data line; 0 = absent
};
// Indexed by field number 1..10 (entry 0 unused).
extern FieldLayout FORMAT_ARR[11];
// Field descriptor: two hex digits per field 1..10, plus terminator.
extern char FORMAT_STR[41];
// Characters one record occupies in a data frame's text.
extern int16_t FORMAT_LEN;

constexpr int LineBufferSize = 90;
extern char LineBuffer[LineBufferSize + 1];

// Reads the next non-empty line into LineBuffer; false at the end.
bool ReadTableLine();
int ParseFormatLine(const char* line);
bool CheckHexField(int k);
void AddFieldDescriptor(int k, int unit, bool keep);
void DropFieldsFrom(int k);
void CopyFieldRaw(int k, char* frameText, int& position);
void CopyFieldAsText(int k, char* frameText, int& position);

}  // namespace tavcom
