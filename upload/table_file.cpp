// The table file: format line, field layout, line reader and field copies.
#include "upload/table_file.h"

#include <cstdio>
#include <cstring>

#include "console/charset.h"
#include "state/run_settings.h"

namespace tavcom {

FieldLayout FORMAT_ARR[FieldCount + 1];
char FORMAT_STR[41];
int16_t FORMAT_LEN;
char LineBuffer[LineBufferSize + 1];

namespace {

// Format line: the k-th field entry has its field number at 11 + 7k and
// its length three characters later ("01:12").
constexpr size_t FirstFieldEntry = 11;
constexpr size_t FieldEntryStep = 7;
constexpr size_t LengthOffset = 3;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool ValidField(int k) { return k >= 1 && k <= FieldCount; }

// The line buffer's text, never past the buffer.
std::string_view CurrentLine() {
    return {LineBuffer, strnlen(LineBuffer, LineBufferSize)};
}

}  // namespace

bool ReadTableLine() {
    std::memset(LineBuffer, 0, sizeof LineBuffer);
    int stored = 0;
    for (;;) {
        // The count is what the stream really took from the file (a CR LF pair
        // is two bytes, a bare LF one), so a file with Unix line ends is read
        // to its end instead of being cut short by one byte per line.
        const uint32_t consumedBefore = MsgFile.consumed();
        const int c = MsgFile.getc();
        if (c == EOF || static_cast<int64_t>(consumedBefore) >= MsgFileLength)
            break;
        if (c == '\n') {
            if (stored > 0) return true;
            continue;  // empty lines are not lines
        }
        if (stored < LineBufferSize) LineBuffer[stored++] = static_cast<char>(c);
    }
    // A read that failed has cut the line where it stopped: no part of it is
    // a line, nor anything after it.
    if (MsgFile.readFailed()) stored = 0;
    if (stored > 0) return true;  // the last line, without its line end
    std::memset(LineBuffer, 0, sizeof LineBuffer);
    return false;
}

int16_t ReadDecimalAt(std::string_view text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    uint16_t value = 0;  // wraps like the 16-bit atoi the files were made for
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = static_cast<uint16_t>(value * 10 + (text[pos] - '0'));
    if (negative) value = static_cast<uint16_t>(-value);
    return static_cast<int16_t>(value);
}

int ParseFormatLine(const char* line) {
    const std::string_view text{line, strnlen(line, LineBufferSize)};
    if (text.empty() || text[0] != '(') return 1;

    for (auto& entry : FORMAT_ARR) entry = {};
    unsigned running = 0;
    for (size_t p = FirstFieldEntry; p < text.size(); p += FieldEntryStep) {
        const int field = ReadDecimalAt(text, p);
        if (!ValidField(field)) continue;
        const int length = ReadDecimalAt(text, p + LengthOffset);
        if (length < 1 || length > MaxFieldLength) continue;
        // A repeated field number replaces the earlier entry; the earlier one
        // has still taken its room in the line.
        FORMAT_ARR[field] = {static_cast<uint16_t>(running), static_cast<uint8_t>(length)};
        running += static_cast<unsigned>(length) + 1;
    }
    return 0;
}

bool CheckHexField(int k) {
    if (!ValidField(k)) return false;
    const FieldLayout field = FORMAT_ARR[k];
    const std::string_view line = CurrentLine();
    for (unsigned i = 0; i < field.length; ++i) {
        const size_t pos = field.start + i;
        // The line's end, and anything past the line buffer, is not a digit.
        if (pos >= line.size() || !IsHexDigit(line[pos])) {
            FormatErrorDetail = HexFieldDetail(k);
            return true;
        }
    }
    return false;
}

void AddFieldDescriptor(int k, int unit, bool keep) {
    const size_t end = strnlen(FORMAT_STR, sizeof FORMAT_STR - 1);
    char* out = FORMAT_STR + end;
    const size_t room = sizeof FORMAT_STR - end;
    const int length = ValidField(k) ? FORMAT_ARR[k].length : 0;
    if (length == 0) {
        std::snprintf(out, room, "00");
    } else if (keep) {
        FORMAT_LEN = static_cast<int16_t>(FORMAT_LEN + (unit == 1 ? length * 2 : length));
        std::snprintf(out, room, "%02X", static_cast<unsigned>(length / unit));
    } else {
        FORMAT_ARR[k].length = 0;  // the sending pass leaves it out
        std::snprintf(out, room, "00");
    }
}

void DropFieldsFrom(int k) {
    for (int j = k; j <= FieldCount; ++j) AddFieldDescriptor(j, 2, false);
}

void CopyFieldRaw(int k, char* frameText, int& position) {
    if (ValidField(k)) {
        const FieldLayout field = FORMAT_ARR[k];
        const std::string_view line = CurrentLine();
        for (unsigned i = 0; i < field.length; ++i) {
            const size_t pos = field.start + i;
            // Every field sent this way has passed the hex check, so the line
            // holds it whole; '0' only keeps the record its declared width.
            frameText[position++] = pos < line.size() ? line[pos] : '0';
        }
    }
    frameText[position] = '\0';
}

void CopyFieldAsText(int k, char* frameText, int& position) {
    if (!ValidField(k) || FORMAT_ARR[k].length == 0) {
        frameText[position] = '\0';
        return;
    }
    const FieldLayout field = FORMAT_ARR[k];
    // A field starting past the line's end is all padding; starting the
    // conversion at the terminator gives exactly that without looking beyond it.
    const size_t lineLength = CurrentLine().size();
    const int start = static_cast<int>(field.start < lineLength ? field.start : lineLength);
    PcToRegisterHex(frameText + position, LineBuffer, start, field.length);
    position += 2 * field.length;
}

}  // namespace tavcom
