// The upload jobs: the checking pass and the sending pass of every table.
#pragma once

#include "state/run_settings.h"

namespace tavcom {

// Longest record a data frame can carry: 250 characters of frame text less
// the sequence digit and the eight characters of the frame's head.
constexpr int MaxRecordText = 241;

// What FormatErrorDetail tells of a refused table file (the report shows it in
// parentheses behind the line number); a field that is not all hex digits
// gives HexFieldDetail (upload/table_file.h).
constexpr int16_t FormatLineDetail = 1;  // the first line is no format line, or there is none
constexpr int16_t NoField1Detail = 2;    // the layout gives no field 1 to key a record by
// A layout whose record is longer than MaxRecordText, refused at the format line.
constexpr int16_t RecordTooLongDetail = 12;

// The upload packet (/10-00/ or /10-02/) and then the field-descriptor header;
// every upload sends them before its first data frame, FORMAT_STR built.
ErrorCode SendUploadParameters();
// Builds the field-descriptor header ("/HDR1/", the table, FORMAT_STR) and sends it.
ErrorCode SendFdsHeader();

// 0 when the whole file is accepted, FORMAT_STR and FORMAT_LEN then built and
// checkedRecords (when given) the records the sending pass is to send; else
// the refused line's number, FormatErrorDetail set, or CheckReadFailed when a
// read of the file failed (MsgFile.readError() tells why). Sends nothing.
constexpr int CheckReadFailed = -1;
int CheckTableFile(int32_t* checkedRecords = nullptr);
// The upload packet, the descriptor header, the records, three EOTs.
// checkedRecords: what CheckTableFile counted. Err::FileOpen when a read of
// the file fails or the file no longer holds those records (it changed since
// the check): the upload then ends before its last frame and the EOTs, and
// no record that was not checked goes out.
ErrorCode SendTableFile(int32_t checkedRecords);
// The text block: six lines of 30 characters in two frames; Err::FileOpen,
// with nothing sent, when a read of the file fails.
constexpr int16_t TextBlockTable = 0xD2;
ErrorCode SendTextBlock();

}  // namespace tavcom
