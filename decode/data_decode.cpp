// Data records: the data lines of a layout table, the lines of the special
// tables, the VAT-rate line and the report line of job 0x80.
#include <cstdio>
#include <string>
#include <string_view>

#include "console/charset.h"
#include "console/display.h"
#include "decode/decode.h"
#include "decode/decode_tables.h"
#include "decode/record_text.h"
#include "state/run_settings.h"

namespace tavcom {

int32_t RecordCount;
int16_t LineItemCount;

namespace {

// One record's line goes into the message file and the record counter moves on.
void WriteRecordLine(std::string& line) {
    line += '\n';
    MsgFile.write(line);
    ++RecordCount;
    ShowCount(RecordCount);
}

constexpr std::size_t kFrameRecordsPos = 5;  // records in this frame, one hex pair
constexpr std::size_t kDataPos = 9;          // first record of the frame

// "#KDV ORAN", ten ", kk:rr" and "#\n" fill the buffer exactly; later rates
// of a longer record are left out.
constexpr int kMaxVatRates = 10;
static_assert(9 + kMaxVatRates * 7 + 2 < sizeof KdvLineBuffer);

int PairValue(std::string_view pair) {
    const std::string text(pair);
    return RegisterHexToPc(text.c_str());
}

std::string Formatted(const char* format, int value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A field of a layout record as the upload expects it in the data line. A field
// the frame did not carry (wholly beyond its end) stays empty, whatever its rule.
std::string ConvertField(FieldConversion conversion, std::string_view raw) {
    if (raw.empty()) return {};
    switch (conversion) {
        case FieldConversion::Copy:
            return std::string(raw);
        case FieldConversion::Text: {
            const std::string source(raw);
            std::string text(raw.size() / 2 + 2, '\0');
            RegisterHexToPcText(source.c_str(), static_cast<int>(source.size()), text.data());
            text.resize(std::char_traits<char>::length(text.c_str()));
            return text;
        }
        case FieldConversion::Decimal:
            return Formatted("%02d", PairValue(raw));
        case FieldConversion::BitNumber: {
            // The upload sends bit number d as the mask 1 << (d - 1).
            int value = PairValue(raw);
            int halvings = 0;
            if (value > 0) {
                for (; value > 0; value /= 2) ++halvings;
            }
            return Formatted("0%d", halvings);
        }
    }
    return {};
}

void DecodeLayoutRecords(const RecordText& record) {
    const int16_t table = Settings.Table_No;
    const int records = PairValue(record.slice(kFrameRecordsPos, 2));
    for (int r = 0; r < records; ++r) {
        std::size_t offset = kDataPos + static_cast<std::size_t>(r) * RecordLayout.recordLength;
        int16_t column = Settings.ShowX;
        std::size_t written = 0;  // field characters on this line, separators aside
        std::string line;
        for (int i = 0; i < kLayoutFieldCount; ++i) {
            const std::size_t length = RecordLayout.fieldLength[i];
            if (length == 0) continue;
            if (written > 0) line += ' ';
            const std::string text = ConvertField(FieldConversionFor(table, i + 1),
                                                  record.slice(offset, length));
            offset += length;
            line += text;
            written += text.size();
            ScreenWriteAt(column, Settings.ShowY, text.c_str(), Settings.ShowR, Settings.MaxX);
            ++column;
        }
        WriteRecordLine(line);
    }
}

// Adds step to the open line's count and ends the line once it is full.
void CountTowardsLineEnd(int step, int lineLength) {
    LineItemCount = static_cast<int16_t>(LineItemCount + step);
    if (LineItemCount >= lineLength) {
        MsgFile.write("\n");
        LineItemCount = 0;
    }
}

void DecodeSpecialRecord(const SpecialRule& rule, const RecordText& record, DecodeFlag decodeFlag) {
    const std::string_view data = record.from(rule.start);
    switch (rule.kind) {
        case SpecialRuleKind::WholeText:
            MsgFile.write(data);
            MsgFile.write("\n");
            break;
        case SpecialRuleKind::ItemLines:
            for (std::size_t at = 0; at < data.size(); at += rule.itemSize) {
                MsgFile.write(data.substr(at, rule.itemSize));
                MsgFile.write("\n");
            }
            break;
        case SpecialRuleKind::ItemRun:
            for (std::size_t at = 0; at < data.size(); at += rule.itemSize) {
                MsgFile.write(data.substr(at, rule.itemSize));
                CountTowardsLineEnd(rule.itemSize, rule.lineLength);
            }
            break;
        case SpecialRuleKind::FixedPieces:
            for (const FixedPiece& piece : rule.pieces) {
                MsgFile.write(record.slice(piece.position, piece.length));
                MsgFile.write(piece.after);
            }
            break;
        case SpecialRuleKind::DecodedChars:
            for (std::size_t at = 0; at < data.size(); at += 2) {
                MsgFile.putc(static_cast<uint8_t>(PairValue(data.substr(at, 2))));
                CountTowardsLineEnd(1, rule.lineLength);
            }
            break;
        case SpecialRuleKind::RawChars:
            for (const char c : data) {
                MsgFile.putc(static_cast<uint8_t>(c));
                CountTowardsLineEnd(1, rule.lineLength);
            }
            break;
        case SpecialRuleKind::VatRates:
            WriteKdvLine(decodeFlag, rule.start);
            break;
    }
}

// The pieces of the job 0x80 report line, in the order written.
struct ReportPiece {
    uint8_t position;
    uint8_t length;
    const char* before;
    const char* after;
    bool shown;  // also drawn on the progress line
};

constexpr ReportPiece kReportPieces[] = {
    {9, 4, "", "->", true},
    {109, 2, "", "/", true},
    {107, 2, "", "/", true},
    {105, 2, "", " ", true},
    {13, 10, "", " ", true},
    {93, 2, "%", "-", false},  {23, 10, "", " ", false},
    {95, 2, "%", "-", false},  {33, 10, "", " ", false},
    {97, 2, "%", "-", false},  {43, 10, "", " ", false},
    {99, 2, "%", "-", false},  {53, 10, "", " ", false},
    {101, 2, "%", "-", false}, {63, 10, "", " ", false},
    {103, 2, "%", "-", false}, {73, 10, "", " ", false},
    {83, 10, "", " ", true},
    {111, 4, "", " ", false},
};

}  // namespace

void DataDecode(DecodeFlag decodeFlag) {
    const RecordText record;
    const int16_t table = Settings.Table_No;
    if (IsLayoutTable(table)) {
        DecodeLayoutRecords(record);
    } else if (const SpecialRule* rule = FindSpecialRule(table)) {
        DecodeSpecialRecord(*rule, record, decodeFlag);
    }
}

void WriteKdvLine(DecodeFlag decodeFlag, int start) {
    const RecordText record;
    const std::string_view rates = record.from(start < 0 ? 0 : static_cast<std::size_t>(start));

    std::string line = "#KDV ORAN";
    int ordinal = 0;
    for (std::size_t offset = 0; offset < rates.size() && ordinal < kMaxVatRates; offset += 4) {
        ++ordinal;
        char entry[16];
        const std::string rate(rates.substr(offset, 2));
        std::snprintf(entry, sizeof entry, ", %02d:%s", ordinal, rate.c_str());
        line += entry;
    }
    line += "#\n";
    std::snprintf(KdvLineBuffer, sizeof KdvLineBuffer, "%s", line.c_str());

    if (decodeFlag == DecodeFlag::WriteVatLine) MsgFile.print("%s", KdvLineBuffer);
}

void WriteReportLine() {
    const RecordText record;
    int16_t column = Settings.ShowX;
    std::string line;
    for (const ReportPiece& piece : kReportPieces) {
        const std::string text(record.slice(piece.position, piece.length));
        line += piece.before;
        line += text;
        line += piece.after;
        if (piece.shown) {
            ScreenWriteAt(column, Settings.ShowY, text.c_str(), Settings.ShowR, Settings.MaxX);
            ++column;
        }
    }
    WriteRecordLine(line);
}

}  // namespace tavcom
