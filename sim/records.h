// What the register sends and what it makes of what it receives: record texts
// of downloads and reports (without sequence digit and checksum; position 1 of
// a record is index 0 here), and the decoding of uploads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/table.h"

namespace tavcom::sim {

// Room for records in one data frame: a received record is at most 254 bytes
// between STX and CR, checksum included, and its records start at position 9.
inline constexpr int kMaxRecordChars = 243;

// The header of a layout table: "/HDR1/", table, "00", record count (4 hex),
// record length in bytes, "0000", number of fields, "00", then the byte
// length of fields 1..30 (text fields: their characters).
std::string LayoutHeader(const Table& table);
// Header and data records of a layout table download. A table with no rows
// gives the header alone.
std::vector<std::string> LayoutRecords(const Table& table);

// Records of a special table kept as record payloads: positions 1-4 "0000",
// 5-6 the record's number from 1 (hex), 7 '0', 8 '1' for the last record,
// then the payload.
std::vector<std::string> PayloadRecords(const std::vector<std::string>& payloads);
// Text block tables (0xD2, 0xDD): one record per line, the line as register
// hex pairs; positions 1-2 "00", 3-4 index of the first character, 5-6 its
// character count, 7 '0', 8 last flag.
std::vector<std::string> TextBlockRecords(const std::vector<std::string>& lines);
// The register's clock (table 0xD0): YY MM DD WD hh mm from position 9.
std::vector<std::string> ClockRecords();

// An upload in progress: the field descriptor from the /HDR1/ header and the
// records of the data frames. Each step returns an empty string when the
// frame is accepted, else why the register refuses it (answered with NAK).
class UploadSession {
public:
    std::string header(std::string_view text);
    std::string data(std::string_view text);

    bool haveHeader() const { return haveHeader_; }
    bool textBlock() const { return table_ == 0xD2; }
    int table() const { return table_; }
    bool lastSeen() const { return lastSeen_; }
    const std::array<int, 10>& byteLengths() const { return bytes_; }
    // Records by field (1..10), each in the form the file keeps; fields not
    // sent are empty strings.
    const std::vector<std::array<std::string, 10>>& records() const { return records_; }
    // Text block: the characters received so far (code page 857).
    const std::string& block() const { return block_; }

private:
    int recordChars() const;
    bool haveHeader_ = false;
    bool lastSeen_ = false;
    int table_ = 0;
    std::array<int, 10> bytes_{};
    std::vector<std::array<std::string, 10>> records_;
    std::string block_;
};

// Applies a finished upload to the stored table. Job type 0 writes records by
// their key (field 1): the sent fields of a known key are replaced and the
// others kept, a new key is appended. Job type 2 deletes the keys sent.
// A table that has no stored layout, or whose stored field lengths differ
// from the ones sent, takes the sent layout and only the records sent.
Table ApplyUpload(const std::optional<Table>& stored, const UploadSession& up, bool remove);

// Six lines of 30 characters of a text block, padded with spaces.
std::vector<std::string> BlockLines(std::string_view block, int lineLength, int lines);

}  // namespace tavcom::sim
