// Tables as the register keeps them: the program's table file layout (format
// line, data lines with fields separated by one space, code page 857, CR LF),
// and the conversion of a table's fields to and from the form they take in the
// register's records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavcom::sim {

struct FieldSpec {
    int number = 0;  // 1..30
    int length = 0;  // characters in a data line
};

struct Table {
    int number = 0;
    std::vector<FieldSpec> fields;                 // ascending field number
    std::vector<std::vector<std::string>> rows;   // one value per field, file form

    const FieldSpec* field(int number) const;
    int fieldIndex(int number) const;  // -1 when absent
};

// Field 5 of every table and field 2 of table 0xA4 hold text; the others hold
// hexadecimal digits.
bool IsTextField(int table, int field);

// Layout tables: the tables that travel with a header and fixed-width records.
bool IsLayoutTable(int table);
// Special tables: fixed record shapes of their own.
bool IsSpecialTable(int table);

// Parses a table file (CR LF or LF line ends). Comment lines ('#') and empty
// lines are skipped. nullopt with a reason for a file that has no format line.
std::optional<Table> ParseTableFile(std::string_view bytes, std::string* error = nullptr);
// The table file of a table, CR LF line ends.
std::string FormatTableFile(const Table& table);

// One field's value in the file -> its characters in a register record:
// text as register hex pairs, table 0x01 field 2 from bit number to one-bit
// mask, table 0x41 field 1 from decimal to hexadecimal.
std::string FieldToWire(int table, int field, std::string_view fileValue);
// And back; nullopt when the record's characters cannot be read.
std::optional<std::string> FieldFromWire(int table, int field, std::string_view wire);
// Characters the field takes in a record, and the byte length the header gives.
int WireLength(int table, const FieldSpec& f);
int HeaderByteLength(int table, const FieldSpec& f);

}  // namespace tavcom::sim
