#include "sim/table.h"

#include <cstdio>
#include <cstdlib>

#include "sim/charset.h"

namespace tavcom::sim {

const FieldSpec* Table::field(int n) const {
    int i = fieldIndex(n);
    return i < 0 ? nullptr : &fields[static_cast<size_t>(i)];
}

int Table::fieldIndex(int n) const {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].number == n) return static_cast<int>(i);
    return -1;
}

bool IsTextField(int table, int field) { return field == 5 || (table == 0xA4 && field == 2); }

bool IsLayoutTable(int t) {
    switch (t) {
    case 0x01: case 0x11: case 0x12: case 0x13: case 0x21: case 0x31: case 0x32:
    case 0x33: case 0x34: case 0x35: case 0x41: case 0x42: case 0x43: case 0x44:
    case 0x61: case 0x81: case 0x84: case 0x91: case 0xA4:
        return true;
    default:
        return false;
    }
}

bool IsSpecialTable(int t) {
    switch (t) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC4: case 0xC8: case 0xC9:
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD7:
    case 0xD8: case 0xDD: case 0xE0: case 0xE8: case 0xF1:
        return true;
    default:
        return false;
    }
}

namespace {

// The lines of bytes (LF or CR LF ended), as views into it.
std::vector<std::string_view> LineViews(std::string_view bytes) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nl = bytes.find('\n', start);
        size_t end = nl == std::string_view::npos ? bytes.size() : nl;
        std::string_view line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

int ReadDecimal(std::string_view s, size_t pos) {
    int v = 0;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
    return v;
}

}  // namespace

std::optional<Table> ParseTableFile(std::string_view bytes, std::string* error) {
    Table t;
    bool haveFormat = false;
    std::vector<int> starts;
    for (std::string_view line : LineViews(bytes)) {
        if (line.empty()) continue;
        if (!haveFormat) {
            if (line[0] != '(' || line.size() < 3) {
                if (error) *error = "first line is not a format line";
                return std::nullopt;
            }
            auto tn = ReadHex2(line.substr(1, 2));
            if (!tn) {
                if (error) *error = "format line has no table number";
                return std::nullopt;
            }
            t.number = static_cast<int>(*tn);
            // Field entries stand every seven characters from position 11;
            // each field is followed by one separator in a data line.
            int pos = 0;
            for (size_t p = 11; p < line.size(); p += 7) {
                int num = ReadDecimal(line, p);
                int len = p + 3 < line.size() ? ReadDecimal(line, p + 3) : 0;
                if (num < 1 || num > 30 || len < 1 || len > 99) continue;
                t.fields.push_back({num, len});
                starts.push_back(pos);
                pos += len + 1;
            }
            haveFormat = true;
            continue;
        }
        if (line[0] == '#' || line[0] == '(') continue;
        std::vector<std::string> row;
        for (size_t i = 0; i < t.fields.size(); ++i) {
            auto start = static_cast<size_t>(starts[i]);
            auto len = static_cast<size_t>(t.fields[i].length);
            std::string v = start < line.size() ? std::string(line.substr(start, len)) : std::string();
            v.resize(len, IsTextField(t.number, t.fields[i].number) ? ' ' : '0');
            row.push_back(std::move(v));
        }
        t.rows.push_back(std::move(row));
    }
    if (!haveFormat) {
        if (error) *error = "no format line";
        return std::nullopt;
    }
    // Keep the fields in ascending order, as records carry them.
    for (size_t i = 1; i < t.fields.size(); ++i)
        for (size_t j = i; j > 0 && t.fields[j - 1].number > t.fields[j].number; --j) {
            std::swap(t.fields[j - 1], t.fields[j]);
            for (auto& r : t.rows) std::swap(r[j - 1], r[j]);
        }
    return t;
}

std::string FormatTableFile(const Table& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%02X-%05u", static_cast<unsigned>(t.number),
                  static_cast<unsigned>(t.rows.size()));
    std::string out = buf;
    for (const auto& f : t.fields) {
        std::snprintf(buf, sizeof buf, ", %02d:%02d", f.number, f.length);
        out += buf;
    }
    out += ")\r\n";
    for (const auto& row : t.rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i) out += ' ';
            out += row[i];
        }
        out += "\r\n";
    }
    return out;
}

std::string FieldToWire(int table, int field, std::string_view v) {
    if (IsTextField(table, field)) return PcTextToRegisterHex(v);
    if (table == 0x01 && field == 2) {
        // The file holds the bit number 00..08; the register keeps one bit.
        int n = v.size() >= 2 ? HexDigit(v[1]) : 0;
        if (n < 1 || n > 8) n = 1;
        return Hex2(1u << (n - 1));
    }
    if (table == 0x41 && field == 1) return Hex2(static_cast<unsigned>(std::atoi(std::string(v).c_str())));
    return std::string(v);
}

std::optional<std::string> FieldFromWire(int table, int field, std::string_view w) {
    if (IsTextField(table, field)) {
        auto text = RegisterHexToPcText(w);
        if (!text) return std::nullopt;
        for (auto& c : *text)
            if (c == '\0') c = ' ';
        return text;
    }
    if (!IsHexText(w)) return std::nullopt;
    if (table == 0x01 && field == 2) {
        auto v = ReadHex2(w);
        if (!v) return std::nullopt;
        int n = 0;
        for (unsigned x = *v; x; x >>= 1) ++n;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d", n);
        return std::string(buf);
    }
    if (table == 0x41 && field == 1) {
        auto v = ReadHex2(w);
        if (!v) return std::nullopt;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02u", *v);
        return std::string(buf);
    }
    return std::string(w);
}

int WireLength(int table, const FieldSpec& f) {
    return IsTextField(table, f.number) ? 2 * f.length : f.length;
}

int HeaderByteLength(int table, const FieldSpec& f) {
    return IsTextField(table, f.number) ? f.length : f.length / 2;
}

}  // namespace tavcom::sim
