/*
 * Builds the record texts for tables, payloads, text blocks and the clock, and checks the records
 * of an upload. Data records share eight leading characters, the last of which is 1 on the final
 * record. An UploadSession needs header() before data(), since the header's field lengths are what
 * data() cuts the records by; both return an empty string for success or the reason for a refusal.
 * ApplyUpload() then merges the collected records into a table or removes them from it.
 */
#include "sim/records.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "sim/charset.h"

namespace tavcom::sim {
namespace {

// Keeps the low 16 bits so that the result is four digits: 300 gives 012C.
std::string Hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFFu);
    return buf;
}

// The row needs one value for each field, in the order of t.fields; the index is not checked.
std::string RecordWire(const Table& t, const std::vector<std::string>& row) {
    std::string out;
    for (size_t i = 0; i < t.fields.size(); ++i)
        out += FieldToWire(t.number, t.fields[i].number, row[i]);
    return out;
}

}  // namespace

std::string LayoutHeader(const Table& t) {
    std::array<int, 30> lengths{};
    int recordBytes = 0;
    for (const auto& f : t.fields) {
        // The header has 30 length slots, placed by field number and not by order in the table. A
        // number outside them would write past the array.
        if (f.number < 1 || f.number > 30) continue;
        lengths[static_cast<size_t>(f.number - 1)] = HeaderByteLength(t.number, f);
        // WireLength counts characters, two for each byte, and the header gives bytes.
        recordBytes += WireLength(t.number, f) / 2;
    }
    std::string h = "/HDR1/" + Hex2(static_cast<unsigned>(t.number)) + "00" +
                    Hex4(static_cast<unsigned>(t.rows.size())) +
                    Hex2(static_cast<unsigned>(recordBytes)) + "0000" +
                    Hex2(static_cast<unsigned>(t.fields.size())) + "00";
    for (int l : lengths) h += Hex2(static_cast<unsigned>(l));
    return h;
}

// The header comes first, then as many whole rows in each frame as fit. If four fit, ten rows make
// frames of 4, 4 and 2, and only the last one is flagged. A table without rows yields the header
// alone.
std::vector<std::string> LayoutRecords(const Table& t) {
    std::vector<std::string> out{LayoutHeader(t)};
    int recordChars = 0;
    for (const auto& f : t.fields) recordChars += WireLength(t.number, f);
    size_t perFrame = recordChars > 0 ? static_cast<size_t>(kMaxRecordChars / recordChars) : 1;
    // A record longer than the limit still goes out, alone in its frame; with 0 here the loop
    // below would never advance.
    if (perFrame == 0) perFrame = 1;
    if (perFrame > 0x50) perFrame = 0x50;  // keep the count clear of register letter codes
    for (size_t i = 0; i < t.rows.size(); i += perFrame) {
        size_t n = std::min(perFrame, t.rows.size() - i);
        bool last = i + n == t.rows.size();
        std::string r = "0000" + Hex2(static_cast<unsigned>(n)) + "0" + (last ? "1" : "0");
        for (size_t k = 0; k < n; ++k) r += RecordWire(t, t.rows[i + k]);
        out.push_back(std::move(r));
    }
    return out;
}

// Positions 5-6 hold a running number from 1 instead of a record count. It wraps at 0x50: the 79th
// payload has 4F, the 80th 00 and the 81st 01.
std::vector<std::string> PayloadRecords(const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        bool last = i + 1 == payloads.size();
        out.push_back("0000" + Hex2(static_cast<unsigned>((i + 1) % 0x50)) + "0" + (last ? "1" : "0") +
                      payloads[i]);
    }
    return out;
}

// Each record tells where its text starts in the block and how long it is. Two lines of 20
// characters begin with 00001400 and 00141401.
std::vector<std::string> TextBlockRecords(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    unsigned index = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        bool last = i + 1 == lines.size();
        out.push_back("00" + Hex2(index) + Hex2(static_cast<unsigned>(lines[i].size())) + "0" +
                      (last ? "1" : "0") + PcTextToRegisterHex(lines[i]));
        index += static_cast<unsigned>(lines[i].size());
    }
    return out;
}

std::vector<std::string> ClockRecords() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the remainder and the + 1; 2031 is stored
    // as 131 and gives 31. The weekday is 0 for Sunday.
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min);
    return {std::string("00000101") + buf};
}

// haveHeader_ is set only after the last check, so data() keeps refusing records until a header
// has been accepted.
std::string UploadSession::header(std::string_view h) {
    if (h.substr(0, 6) != "/HDR1/") return "header does not begin /HDR1/";
    if (h.size() != 120) return "header is " + std::to_string(h.size()) + " characters, not 120";
    // A text block has its number in positions 9-10, where a table has 00. It has to be tested
    // first, or it would be read as table 00 and refused.
    if (h.substr(6, 4) == "00D2") {
        if (h.find_first_not_of('0', 10) != std::string_view::npos) return "text block header not filled with '0'";
        table_ = 0xD2;
    } else {
        auto t = ReadHex2(h.substr(6, 2));
        if (!t) return "header has no table number";
        int tn = static_cast<int>(*t);
        switch (tn) {
        case 0x01: case 0x11: case 0x12: case 0x13: case 0x31: case 0x32: case 0x33:
        case 0x34: case 0x35: case 0x41: case 0xA4: break;
        default: return "table " + Hex2(static_cast<unsigned>(tn)) + " cannot be written";
        }
        if (h.substr(8, 16) != "0000000000000100") return "header positions 9-24 are not 0000000000000100";
        for (int i = 0; i < 10; ++i) {
            // Ten lengths in bytes, two digits each, fill offsets 24 to 43; from 44 on only
            // filling may follow.
            auto v = ReadHex2(h.substr(24 + static_cast<size_t>(2 * i), 2));
            if (!v) return "field descriptor is not hexadecimal";
            bytes_[static_cast<size_t>(i)] = static_cast<int>(*v);
        }
        if (h.find_first_not_of('0', 44) != std::string_view::npos) return "header not filled with '0'";
        // Field 1 is the key by which ApplyUpload() finds rows.
        if (bytes_[0] == 0) return "field 1 is not sent";
        // The 250 characters of a table frame, less the sequence digit and the 8 leading
        // characters, leave 241.
        if (recordChars() > 241) return "record too long for a frame";
        table_ = tn;
    }
    haveHeader_ = true;
    return {};
}

int UploadSession::recordChars() const {
    int n = 0;
    for (int b : bytes_) n += 2 * b;
    return n;
}

// A refused frame changes nothing: text, records and the last flag are stored only once all of its
// checks have passed.
std::string UploadSession::data(std::string_view d) {
    if (!haveHeader_) return "data frame before the header";
    if (lastSeen_) return "data frame after the last one";
    // Table frames stop at 250 characters, sequence digit included; the text
    // block's first frame takes one more (121 characters of text).
    if (d.size() + 1 > (textBlock() ? 251u : 250u)) return "frame text too long";
    if (d.size() < 8) return "data frame shorter than its 8 leading characters";
    auto count = ReadHex2(d.substr(4, 2));
    if (!count) return "record count is not hexadecimal";
    if (d[6] != '0' || (d[7] != '0' && d[7] != '1')) return "positions 7-8 are not 00 or 01";
    std::string_view body = d.substr(8);
    if (textBlock()) {
        auto index = ReadHex2(d.substr(2, 2));
        if (d.substr(0, 2) != "00" || !index) return "text block index is not hexadecimal";
        // The index must equal the characters received so far, which catches gaps and repeated
        // frames. After 121 characters the next index is 79.
        if (*index != block_.size())
            return "text block index " + Hex2(*index) + ", expected " + Hex2(static_cast<unsigned>(block_.size()));
        if (body.size() != 2 * *count) return "character count does not match the frame";
        auto text = RegisterHexToPcText(body);
        if (!text) return "text block is not hexadecimal";
        if (block_.size() + text->size() > 180) return "text block longer than 180 characters";
        block_ += *text;
    } else {
        if (d.substr(0, 4) != "0000") return "positions 1-4 are not 0000";
        size_t rc = static_cast<size_t>(recordChars());
        // The header guarantees field 1, so rc is above 0 and the body must hold exactly the
        // announced number of records.
        if (*count == 0 || body.size() != *count * rc)
            return "frame holds " + std::to_string(body.size()) + " characters for " + std::to_string(*count) +
                   " records of " + std::to_string(rc);
        // Collected apart from records_, so that a bad field in a later record does not leave the
        // earlier ones behind.
        std::vector<std::array<std::string, 10>> got;
        for (size_t r = 0; r < *count; ++r) {
            std::array<std::string, 10> rec;
            size_t o = r * rc;
            // Fields that were not sent take no room and stay empty. With lengths 2, 0 and 3,
            // field 1 is at offset 0, field 3 at 4, and the next record starts at 10.
            for (int f = 1; f <= 10; ++f) {
                auto len = static_cast<size_t>(2 * bytes_[static_cast<size_t>(f - 1)]);
                if (len == 0) continue;
                auto v = FieldFromWire(table_, f, body.substr(o, len));
                if (!v) return "field " + std::to_string(f) + " of record " + std::to_string(r + 1) + " is not hexadecimal";
                rec[static_cast<size_t>(f - 1)] = *v;
                o += len;
            }
            got.push_back(std::move(rec));
        }
        for (auto& g : got) records_.push_back(std::move(g));
    }
    if (d[7] == '1') lastSeen_ = true;
    return {};
}

// Returns a new table and leaves the stored one as it is. A record whose key exists updates that
// row, and fields that were not sent keep their values; an unknown key adds a row, or is passed
// over when removing.
Table ApplyUpload(const std::optional<Table>& stored, const UploadSession& up, bool remove) {
    const int tn = up.table();
    std::vector<FieldSpec> sent;
    for (int f = 1; f <= 10; ++f) {
        int b = up.byteLengths()[static_cast<size_t>(f - 1)];
        if (b == 0) continue;
        // A text field has one character for each byte and the others two digits: 3 bytes are 3
        // characters or 6 digits.
        FieldSpec field{f, IsTextField(tn, f) ? b : 2 * b};
        if (tn == 0x01 && f == 2) field.length = 2;
        sent.push_back(field);
    }
    // Stored rows survive only if the table has the key and every sent field at the same length.
    // Otherwise the result starts empty with just the sent fields, also when removing.
    bool compatible = stored.has_value() && stored->fieldIndex(1) >= 0;
    if (compatible)
        for (const auto& s : sent) {
            const FieldSpec* have = stored->field(s.number);
            if (!have || have->length != s.length) compatible = false;
        }
    Table t;
    if (compatible) {
        t = *stored;
    } else {
        t.number = tn;
        t.fields = sent;
    }
    const size_t keyIdx = static_cast<size_t>(t.fieldIndex(1));
    for (const auto& rec : up.records()) {
        const std::string& key = rec[0];
        auto it = std::find_if(t.rows.begin(), t.rows.end(), [&](const auto& row) { return row[keyIdx] == key; });
        if (remove) {
            if (it != t.rows.end()) t.rows.erase(it);
            continue;
        }
        if (it == t.rows.end()) {
            std::vector<std::string> row;
            for (const auto& f : t.fields)
                row.push_back(std::string(static_cast<size_t>(f.length), IsTextField(tn, f.number) ? ' ' : '0'));
            t.rows.push_back(std::move(row));
            // push_back may move the rows, so the iterator has to be taken anew.
            it = t.rows.end() - 1;
        }
        for (size_t i = 0; i < t.fields.size(); ++i) {
            const std::string& v = rec[static_cast<size_t>(t.fields[i].number - 1)];
            if (t.fields[i].number <= 10 && up.byteLengths()[static_cast<size_t>(t.fields[i].number - 1)] > 0)
                (*it)[i] = v;
        }
    }
    return t;
}

// Gives exactly the asked number of lines, padded with blanks: "ABCDE" as three lines of 3 becomes
// "ABC", "DE " and a blank line.
std::vector<std::string> BlockLines(std::string_view block, int lineLength, int lines) {
    std::vector<std::string> out;
    for (int i = 0; i < lines; ++i) {
        auto start = static_cast<size_t>(i * lineLength);
        // substr throws for a start beyond the end, so lines past the text begin as empty ones.
        std::string l = start < block.size() ? std::string(block.substr(start, static_cast<size_t>(lineLength))) : "";
        l.resize(static_cast<size_t>(lineLength), ' ');
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace tavcom::sim
