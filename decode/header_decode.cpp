// Header records: the format line of a downloaded table and the layout by which
// its data records are cut; for job 0x90 one listing line per header.
#include <algorithm>
#include <cstdio>
#include <string>

#include "console/charset.h"
#include "decode/decode.h"
#include "decode/decode_tables.h"
#include "decode/record_text.h"
#include "state/run_events.h"
#include "state/run_settings.h"

namespace tavcom {

char RxRecord[260];
RecordLayoutT RecordLayout;
char KdvLineBuffer[82];

void ResetKdvLine() { KdvLineBuffer[0] = '\0'; }

namespace {

// Where the header gives the number of records its table holds.
constexpr std::size_t kTableRecordsPos = 11;
constexpr std::size_t kTableRecordsLen = 4;
constexpr std::size_t kFieldLengthPos = 25;  // field i + 1 at 25 + 2i

// The record characters one data frame can carry: 254 bytes less the two
// checksum characters and positions 0 to 8. A header announcing longer
// records describes nothing a frame can hold.
constexpr int kMaxRecordChars = 243;

// Every header listing shows at least positions 1 to 54.
constexpr std::size_t kListingLength = 55;

// Ends of the header's leading groups in the job 0x90 listing; from
// kFieldLengthPos on the pairs are separated by '-'.
constexpr std::size_t kListingGroupEnds[] = {8, 10, 14, 16, 20, 22, 24};

char ListingSeparatorAfter(std::size_t pos) {
    if (std::ranges::find(kListingGroupEnds, pos) != std::end(kListingGroupEnds)) return '/';
    if (pos > kFieldLengthPos && (pos - kFieldLengthPos) % 2 == 1) return '-';
    return '\0';
}

}  // namespace

void StripTrailingZeroPairs() {
    std::size_t length = strnlen(RxRecord, sizeof RxRecord - 1);
    RxRecord[length] = '\0';

    // The field-length pairs stand at 25 + 2i, so a whole pair ends at an even
    // position. A lone character behind the last whole pair is half of a pair
    // the header does not hold; when it is a '0' (absent either way) it goes
    // first, so that pairs are stripped whole and never shifted into each other.
    const auto last = [&] { return static_cast<std::ptrdiff_t>(length) - 1; };
    constexpr auto first = static_cast<std::ptrdiff_t>(kFieldLengthPos);
    if (last() > first && (last() - first) % 2 == 0 && RxRecord[length - 1] == '0') {
        RxRecord[--length] = '\0';
    }
    while (last() > first && (last() - first) % 2 == 1 && RxRecord[length - 1] == '0' &&
           RxRecord[length - 2] == '0') {
        length -= 2;
        RxRecord[length] = '\0';
    }
}

int WriteFormatLine() {
    const RecordText record;
    const int16_t table = Settings.Table_No;

    // Four hexadecimal digits, read within the record only; the 16-bit value is
    // shown unsigned.
    const std::string countText(record.slice(kTableRecordsPos, kTableRecordsLen));
    const auto records = static_cast<uint16_t>(HexToInt(countText.c_str()));
    // The first header of a download announces how many records it brings.
    if (RecordLayout.recordLength == 0) Events.setTotal(records);
    MsgFile.print("%c%s-%05u", '(', Settings.TableText, static_cast<unsigned>(records));

    std::fill(std::begin(RecordLayout.fieldLength), std::end(RecordLayout.fieldLength), uint8_t{0});
    int sum = 0;
    for (int i = 0; i < kLayoutFieldCount; ++i) {
        const std::size_t p = kFieldLengthPos + 2 * static_cast<std::size_t>(i);
        if (p >= record.length()) break;
        const std::string pair(record.slice(p, 2));
        const int value = RegisterHexToPc(pair.c_str());
        if (value <= 0) continue;  // absent, or a pair that reads as a letter

        // A record carries every byte as two hexadecimal characters; a text
        // field stands in the file as its decoded characters, one per byte.
        const int length = 2 * value;
        RecordLayout.fieldLength[i] = static_cast<uint8_t>(length);
        const bool text = FieldConversionFor(table, i + 1) == FieldConversion::Text;
        MsgFile.print("%c %02d:%02d", ',', i + 1, text ? value : length);
        sum += length;
    }
    MsgFile.write(")\n");

    if (KdvLineBuffer[0] != '\0') {
        MsgFile.print("%s", KdvLineBuffer);
        KdvLineBuffer[0] = '\0';
    }

    if (sum > kMaxRecordChars) {
        // Not a layout: data records are then read as before any header (one
        // empty line per record announced), and the next header is tried again.
        std::fill(std::begin(RecordLayout.fieldLength), std::end(RecordLayout.fieldLength), uint8_t{0});
        return 0;
    }
    return sum;
}

void WriteHeaderListing(bool fill) {
    const RecordText record;
    const std::size_t end = fill ? std::max(record.length(), kListingLength) : record.length();
    std::string line;
    for (std::size_t pos = 1; pos < end; ++pos) {
        line += pos < record.length() ? record.at(pos) : '0';
        if (const char separator = ListingSeparatorAfter(pos)) line += separator;
    }
    line += '\n';
    MsgFile.write(line);
}

void HeadDecode() {
    StripTrailingZeroPairs();

    if (Settings.Komut == 0x90) {
        WriteHeaderListing(true);
        return;
    }

    const int16_t table = Settings.Table_No;
    const bool layout = IsLayoutTable(table);
    if (Diagnostics && (layout || FindSpecialRule(table) != nullptr)) {
        WriteHeaderListing(false);
        std::printf("HeadDecode\n");
    }
    if (layout && RecordLayout.recordLength == 0) {
        RecordLayout.recordLength = static_cast<uint8_t>(WriteFormatLine());
    }
}

}  // namespace tavcom
