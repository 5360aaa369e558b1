// The table file: format line, field layout, line reader and field copies.
//
// A table file is the message file of an upload (and what a table download
// writes): a format line "(TT-NNNNN, 01:LL, 02:LL, ...)" giving each field's
// number and length, optional '#' comment lines, then one data line per record
// with the fields at fixed positions, each followed by one separator character.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavcom {

constexpr int FieldCount = 10;       // field numbers 1..10
constexpr int MaxFieldLength = 60;   // longest field a format line may give

struct FieldLayout {
    // First character of the field in a data line. Wider than a line can be, so
    // that a layout running past the line buffer stays past it instead of
    // wrapping back onto real characters.
    uint16_t start = 0;
    uint8_t length = 0;  // characters in a data line; 0 = absent
};
// Indexed by field number 1..10 (entry 0 unused). Cleared by ParseFormatLine.
extern FieldLayout FORMAT_ARR[FieldCount + 1];
// Field descriptor: two uppercase hex digits per field 1..10, plus terminator.
extern char FORMAT_STR[41];
// Characters one record occupies in a data frame's text.
extern int16_t FORMAT_LEN;

// The current line: up to 90 characters and a terminator. Bytes after the
// terminator are always zero, so writing a character just past the end of a
// short line never joins it to leftovers of an earlier line.
constexpr int LineBufferSize = 90;
extern char LineBuffer[LineBufferSize + 1];

// Reads the next non-empty line of MsgFile into LineBuffer; false at the end,
// and when a read of the file fails (MsgFile.readFailed()): the line that
// failure cut short is not given. Reading stops at the end of the file or once
// the bytes consumed reach MsgFileLength. Characters past the 90th of a line are dropped. The
// characters after the last line end form a line like the others: an editor
// that leaves off the final line end must not cost the file its last record.
bool ReadTableLine();

// Reads a decimal number the way atoi does (blanks and tabs skipped, optional
// sign, digits up to the first other character, 16-bit wrap; no digits: 0),
// looking only at text[pos..]; a position at or past the end gives 0.
int16_t ReadDecimalAt(std::string_view text, size_t pos);

// 0 when the line is a format line (it begins with '('), then FORMAT_ARR holds
// its layout; 1 otherwise, FORMAT_ARR untouched.
int ParseFormatLine(const char* line);
// FormatErrorDetail of a field k that is not all hex digits.
constexpr int16_t HexFieldDetail(int k) { return static_cast<int16_t>(k + 1); }
// True when field k of LineBuffer holds a character that is not a hex digit or
// ends early (the line's end and characters past the buffer count as such);
// then FormatErrorDetail = HexFieldDetail(k). A field of length 0 passes.
bool CheckHexField(int k);
// Appends field k's two descriptor digits to FORMAT_STR: unit 2 for a field
// sent as hex digits, 1 for a field sent as text; keep false drops the field.
void AddFieldDescriptor(int k, int unit, bool keep);
// AddFieldDescriptor(j, 2, false) for every field j from k to 10.
void DropFieldsFrom(int k);
// Field k of LineBuffer copied unchanged into frameText at position, which
// advances by the field's length; the text is terminated after it.
void CopyFieldRaw(int k, char* frameText, int& position);
// Field k of LineBuffer as two hex digits per character in the register's
// character set ("20" for each character missing from the line); position
// advances by twice the field's length; the text is terminated after it.
void CopyFieldAsText(int k, char* frameText, int& position);

}  // namespace tavcom
