// The upload jobs: the checking pass and the sending pass of every table, and
// the text block 0xD2.
#include "upload/upload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console/charset.h"
#include "console/display.h"
#include "link/link.h"
#include "state/run_events.h"
#include "upload/table_file.h"
#include "upload/table_profile.h"

namespace tavcom {

namespace {

// A data frame's text: the sequence digit at 0, the head at 1..8, records from 9.
constexpr int FrameHeadEnd = 9;
constexpr int RecordCountAt = 5;   // two hex digits
constexpr int LastFrameAt = 8;     // '1' in the last frame of a table
constexpr int MaxFrameText = 250;  // sequence digit included

// Table 0xD2: six lines of 30 characters.
constexpr int TextBlockLines = 6;
constexpr int TextBlockWidth = 30;
constexpr int TextBlockSize = TextBlockLines * TextBlockWidth;
constexpr int TextBlockIndexAt = 3;

size_t LineLength() { return strnlen(LineBuffer, LineBufferSize); }

// Two uppercase hex digits into the text, without a terminator.
void PutHex2(char* at, uint8_t value) {
    constexpr char Digits[] = "0123456789ABCDEF";
    at[0] = Digits[value >> 4];
    at[1] = Digits[value & 0x0F];
}

// Fills the line with `fill` up to width characters and cuts it there.
void FitLine(int width, char fill) {
    for (size_t i = LineLength(); i < static_cast<size_t>(width); ++i) LineBuffer[i] = fill;
    std::memset(LineBuffer + width, 0, sizeof LineBuffer - static_cast<size_t>(width));
}

bool IsComment(const TableProfile& profile) {
    return profile.comments == CommentLines::Skipped && LineBuffer[0] == '#';
}

// A CR inside a line with more text after it: the file's lines end in CR
// alone, which is no line end here, so the whole file reads as this one line.
// CRs at the end of a line (a CR CR LF file) are harmless and allowed.
bool RunsOnPastCr() {
    const std::string_view line{LineBuffer, LineLength()};
    const size_t cr = line.find('\r');
    return cr != std::string_view::npos && line.find_first_not_of('\r', cr) != std::string_view::npos;
}

// The decimal record number a table 0x41 line begins with, when it is one the
// register takes (1..limit), else 0.
int RecordNumber(int limit) {
    const int number = ReadDecimalAt({LineBuffer, LineLength()}, 0);
    return number >= 1 && number <= limit ? number : 0;
}

// Table 0x01: field 2 holds a bit number as two digits, of which the second
// counts; it becomes a one-bit mask in the same two characters. The field
// stands wherever the format line puts it (13..14 only when field 1 has 12
// characters), so the step works on its own positions and never on field 1's
// last digit or the separator. A field 2 narrower than two characters cannot
// hold a mask and is sent as it stands.
void Field2BitMask() {
    const FieldLayout field = FORMAT_ARR[2];
    // Every line the sending pass takes has passed the hex check of field 2,
    // so the field lies within the line; the test only keeps that certain.
    if (field.length < 2 || field.start + 2u > LineLength()) return;
    char* const pair = LineBuffer + field.start;
    auto bit = static_cast<unsigned char>(pair[1]);
    uint16_t mask = 1;
    while (bit > '1') {
        --bit;
        mask = static_cast<uint16_t>(mask * 2);
    }
    char digits[12];  // "%02X" of 16 bits: up to four digits, of which two are kept
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(mask));
    pair[0] = digits[0];
    pair[1] = digits[1];
}

// Table 0x41: the decimal number becomes two hex digits and a space.
void WriteRecordNumber(int number) {
    PutHex2(LineBuffer, static_cast<uint8_t>(number));
    LineBuffer[2] = ' ';
}

void StartFrame(const char* head) { std::memcpy(FrameText + 1, head, 8); }

ErrorCode SendRecordFrame(int records, int end, bool last) {
    FrameText[end] = '\0';
    PutHex2(FrameText + RecordCountAt, static_cast<uint8_t>(records));
    if (last) FrameText[LastFrameAt] = '1';
    return LinkSendFrame();
}

// What the checking pass has read of the file: its lines, the format line
// included, and the record lines the sending pass will send.
struct LinesRead {
    int lines = 0;
    int32_t records = 0;
};

// Reads the file as the sending pass will, checking the format line and each
// record line: 0 when every line is good, else what CheckTableFile gives.
int CheckLines(const TableProfile& profile, LinesRead& read) {
    const SpecialSteps& steps = profile.steps;
    int taken = 0;  // records the sending pass will take (table 0x41)
    while (ReadTableLine()) {
        const int line = ++read.lines;
        ShowLine(line, LineBuffer);
        if (line == 1) {
            if (ParseFormatLine(LineBuffer) != 0 || RunsOnPastCr()) {
                FormatErrorDetail = FormatLineDetail;
                return 1;
            }
            continue;
        }
        if (IsComment(profile)) continue;
        const bool recordLine = LineBuffer[0] != '(';  // what the sending pass would take
        int number = steps.numberedRecords ? RecordNumber(steps.numberedRecords) : 0;
        if (steps.checkFillTo) FitLine(steps.checkFillTo, '0');

        if (FORMAT_ARR[1].length == 0) {
            FormatErrorDetail = NoField1Detail;
            return line;
        }
        for (uint8_t field : profile.checkedFields)
            if (CheckHexField(field)) return line;

        if (recordLine && (!steps.numberedRecords || number != 0)) ++read.records;
        // The sending pass stops after its last numbered record; read as far
        // as it will, so that no record goes out unchecked.
        if (recordLine && number != 0 && ++taken == steps.numberedRecords) break;
    }
    // What a failed read left unread was never checked.
    if (MsgFile.readFailed()) return CheckReadFailed;
    return 0;
}

// The record descriptor of the header: each field before dropFieldsFrom, sent
// as the job type keeps it or left out.
void LayOutRecord(const TableProfile& profile) {
    if (profile.jobType2 == JobType2::TreatedAs1 && Settings.IsTuru == 2) {
        Settings.IsTuru = 1;
        std::memcpy(Settings.IsTuruText, "01", 3);
    }
    const int jobType = Settings.IsTuru >= 0 && Settings.IsTuru <= 2 ? Settings.IsTuru : 0;
    const FieldSends& kept = profile.descriptor[static_cast<size_t>(jobType)];

    FORMAT_STR[0] = '\0';
    FORMAT_LEN = 0;
    for (int k = 1; k < profile.dropFieldsFrom; ++k) {
        const FieldSend* send = nullptr;
        for (const FieldSend& field : kept)
            if (field.field == k) send = &field;
        if (send != nullptr)
            AddFieldDescriptor(k, send->as == SendAs::Hex ? 2 : 1, true);
        else
            AddFieldDescriptor(k, 2, false);
    }
    DropFieldsFrom(profile.dropFieldsFrom);
}

}  // namespace

int CheckTableFile(int32_t* checkedRecords) {
    if (checkedRecords != nullptr) *checkedRecords = 0;
    const TableProfile* profile = FindUploadProfile(Settings.Table_No);
    FormatErrorDetail = 0;
    for (auto& entry : FORMAT_ARR) entry = {};  // an empty file lays out nothing
    if (profile == nullptr) {
        FormatErrorDetail = FormatLineDetail;
        return 1;
    }
    LinesRead read;
    if (const int result = CheckLines(*profile, read); result != 0) return result;

    // A file that gives no line at all has no format line; one whose format
    // line lays out no field 1 has nothing to key a record by. Either would
    // go out as a header the register refuses, so both are refused here,
    // at the format line, before the register is contacted.
    if (read.lines == 0) {
        FormatErrorDetail = FormatLineDetail;
        return 1;
    }
    if (FORMAT_ARR[1].length == 0) {
        FormatErrorDetail = NoField1Detail;
        return 1;
    }
    LayOutRecord(*profile);

    // Not even one record of this layout would fit into an empty frame.
    if (FORMAT_LEN > MaxRecordText) {
        FormatErrorDetail = RecordTooLongDetail;
        return 1;
    }
    Events.setWork("records", read.records);
    if (checkedRecords != nullptr) *checkedRecords = read.records;
    return 0;
}

ErrorCode SendTableFile(int32_t checkedRecords) {
    const TableProfile* profile = FindUploadProfile(Settings.Table_No);
    if (profile == nullptr) return Err::BadTable;
    // Only a layout the checking pass accepted is sent; this one cannot be.
    if (FORMAT_LEN > MaxRecordText) return Err::FileFormat;
    const SpecialSteps& steps = profile->steps;

    if (const ErrorCode rc = SendUploadParameters(); rc != 0) return rc;

    StartFrame("00000100");
    int p = FrameHeadEnd;
    int inFrame = 0;
    int32_t taken = 0;
    MsgFile.rewind();
    while (!(steps.numberedRecords && taken >= steps.numberedRecords) && ReadTableLine()) {
        if (LineBuffer[0] == '(' || IsComment(*profile)) continue;

        if (steps.field2BitMask && FORMAT_ARR[2].length != 0) Field2BitMask();
        int number = steps.numberedRecords ? RecordNumber(steps.numberedRecords) : 0;
        if (number != 0) WriteRecordNumber(number);
        ShowLine(taken, LineBuffer);
        if (steps.numberedRecords && number == 0) continue;
        if (steps.sendFillTo) FitLine(steps.sendFillTo, '0');
        // A record the checking pass did not count was never checked: the
        // file has changed since. Nothing more goes out, and the table is
        // not closed, so the register keeps none of it.
        if (taken >= checkedRecords) return Err::FileOpen;

        if (FORMAT_LEN + p > MaxFrameText) {
            if (const ErrorCode rc = SendRecordFrame(inFrame, p, false); rc != 0) return rc;
            Events.progress(taken);
            StartFrame("00000100");
            inFrame = 0;
            p = FrameHeadEnd;
        }
        ++inFrame;
        ++taken;
        for (const FieldSend& field : profile->record) {
            if (field.as == SendAs::Hex)
                CopyFieldRaw(field.field, FrameText, p);
            else
                CopyFieldAsText(field.field, FrameText, p);
        }
    }
    // A read that failed, or a file that has lost records since they were
    // checked, ends the upload before its last frame.
    if (MsgFile.readFailed() || taken != checkedRecords) return Err::FileOpen;
    if (inFrame > 0)
        if (const ErrorCode rc = SendRecordFrame(inFrame, p, true); rc != 0) return rc;
    Events.progress(taken);
    LinkSendEot3();
    return 0;
}

ErrorCode SendTextBlock() {
    FORMAT_STR[0] = '\0';
    FORMAT_LEN = 0;

    // The six lines, each filled with spaces to 30 and cut to 30; lines the
    // file does not have are all spaces. Read before anything is sent, so
    // that a file that cannot be read is not even announced.
    char block[TextBlockSize + 1];
    std::memset(block, ' ', TextBlockSize);
    block[TextBlockSize] = '\0';
    MsgFile.rewind();
    for (int i = 0; i < TextBlockLines && ReadTableLine(); ++i) {
        std::memcpy(block + i * TextBlockWidth, LineBuffer,
                    std::min<size_t>(LineLength(), TextBlockWidth));
        ShowLine(i + 1, LineBuffer);
    }
    if (MsgFile.readFailed()) return Err::FileOpen;

    if (const ErrorCode rc = SendUploadParameters(); rc != 0) return rc;

    StartFrame("00000000");
    int p = FrameHeadEnd;
    int first = 0;
    int count = 0;
    Events.setWork("characters", TextBlockSize);
    auto send = [&](bool last) {
        PutHex2(FrameText + TextBlockIndexAt, static_cast<uint8_t>(first));
        PutHex2(FrameText + RecordCountAt, static_cast<uint8_t>(count));
        if (last) FrameText[LastFrameAt] = '1';
        const ErrorCode rc = LinkSendFrame();
        if (rc == 0) Events.progress(first + count);
        return rc;
    };
    for (int index = 0; index < TextBlockSize; ++index) {
        if (p > MaxFrameText) {
            if (const ErrorCode rc = send(false); rc != 0) return rc;
            first += count;
            count = 0;
            p = FrameHeadEnd;
        }
        PcToRegisterHex(FrameText + p, block, index, 1);
        p += 2;
        ++count;
    }
    if (count > 0)
        if (const ErrorCode rc = send(true); rc != 0) return rc;
    LinkSendEot3();
    return 0;
}

}  // namespace tavcom
