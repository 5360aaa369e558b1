// What distinguishes one uploadable table from another. The checking pass and
// the sending pass are one algorithm for every table; everything that differs
// per table is a row of UploadProfiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace tavcom {

// How a field travels in a data frame.
enum class SendAs : uint8_t {
    Hex,   // 'h': the file's hex digits as they stand
    Text,  // 't': each character as two hex digits in the register's character set
};

struct FieldSend {
    uint8_t field;
    SendAs as;
};
constexpr FieldSend h(uint8_t field) { return {field, SendAs::Hex}; }
constexpr FieldSend t(uint8_t field) { return {field, SendAs::Text}; }

// A short constant list, usable in constant expressions.
template <typename T, size_t Capacity>
struct SmallList {
    std::array<T, Capacity> items{};
    size_t count = 0;

    constexpr SmallList() = default;
    constexpr SmallList(std::initializer_list<T> list) {
        for (const T& item : list) items[count++] = item;
    }
    constexpr const T* begin() const { return items.data(); }
    constexpr const T* end() const { return items.data() + count; }
    constexpr bool empty() const { return count == 0; }
};

using FieldNumbers = SmallList<uint8_t, 5>;
using FieldSends = SmallList<FieldSend, 5>;

enum class CommentLines : uint8_t {
    Data,     // a '#' line is a record like any other
    Skipped,  // a '#' line is passed over by both passes
};

enum class JobType2 : uint8_t {
    Kept,
    TreatedAs1,  // the checking pass turns IsTuru 2 into 1 for the rest of the run
};

// Steps only some tables take; 0 / false where a table has none.
struct SpecialSteps {
    uint8_t checkFillTo = 0;    // checking pass: fill with '0' to this length and cut there
    uint8_t sendFillTo = 0;     // sending pass: fill with '0' to this length
    bool field2BitMask = false; // sending pass: field 2's bit number to a one-bit mask
    uint8_t numberedRecords = 0;// sending pass: decimal record numbers 1..n, at most n records
};

struct TableProfile {
    SmallList<int16_t, 3> tables;
    FieldNumbers checkedFields;        // hex check, in this order
    CommentLines comments;
    JobType2 jobType2;
    std::array<FieldSends, 3> descriptor;  // fields kept in FORMAT_STR, by job type 0, 1, 2
    FieldSends record;                 // the fields of a record, in order
    uint8_t dropFieldsFrom;            // first field number no job of the table sends
    SpecialSteps steps;
};

// Fields 7 of tables 0x11, 0x31 and 0x32 are checked but never sent. For the
// tables whose job type 2 is treated as 1, the job type 2 column repeats job
// type 1: the checking pass has changed IsTuru before the descriptor is built.
inline constexpr std::array<TableProfile, 8> UploadProfiles{{
    {.tables = {0x01},
     .checkedFields = {1, 2, 4},
     .comments = CommentLines::Skipped,
     .jobType2 = JobType2::TreatedAs1,
     .descriptor = {{{h(1), h(2), h(4), t(5)}, {h(1), h(4), t(5)}, {h(1), h(4), t(5)}}},
     .record = {h(1), h(2), h(4), t(5)},
     .dropFieldsFrom = 6,
     .steps = {.field2BitMask = true}},
    {.tables = {0x11},
     .checkedFields = {1, 2, 4, 7},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2), h(4), t(5)}, {h(1), h(4), t(5)}, {h(1)}}},
     .record = {h(1), h(2), h(4), t(5)},
     .dropFieldsFrom = 6,
     .steps = {}},
    {.tables = {0x12},
     .checkedFields = {1, 2},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2)}, {h(1), h(2)}, {h(1)}}},
     .record = {h(1), h(2)},
     .dropFieldsFrom = 3,
     .steps = {.checkFillTo = 37, .sendFillTo = 90}},
    {.tables = {0x13},
     .checkedFields = {1, 2},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2)}, {h(1), h(2)}, {h(1)}}},
     .record = {h(1), h(2)},
     .dropFieldsFrom = 3,
     .steps = {.checkFillTo = 67, .sendFillTo = 90}},
    {.tables = {0x31, 0x32},
     .checkedFields = {1, 2, 3, 4, 7},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2), h(3), h(4), t(5)}, {h(1), h(3), h(4), t(5)}, {h(1)}}},
     .record = {h(1), h(2), h(3), h(4), t(5)},
     .dropFieldsFrom = 6,
     .steps = {}},
    {.tables = {0x33, 0x34, 0x35},
     .checkedFields = {1},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1)}, {h(1)}, {h(1)}}},
     .record = {h(1)},
     .dropFieldsFrom = 2,
     .steps = {}},
    {.tables = {0x41},
     .checkedFields = {1, 2, 3},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::TreatedAs1,
     .descriptor = {{{h(1), h(2), h(3), t(5)}, {h(1), h(2), h(3), t(5)}, {h(1), h(2), h(3), t(5)}}},
     .record = {h(1), h(2), h(3), t(5)},
     .dropFieldsFrom = 6,
     .steps = {.numberedRecords = 15}},
    {.tables = {0xA4},
     .checkedFields = {1},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::TreatedAs1,
     .descriptor = {{{h(1), t(2)}, {h(1), t(2)}, {h(1), t(2)}}},
     .record = {h(1), t(2)},
     .dropFieldsFrom = 3,
     .steps = {}},
}};

// Every table the checking and sending passes take, in the profiles' order.
inline constexpr auto UploadTables = [] {
    constexpr size_t count = [] {
        size_t n = 0;
        for (const TableProfile& profile : UploadProfiles) n += profile.tables.count;
        return n;
    }();
    std::array<int16_t, count> tables{};
    size_t i = 0;
    for (const TableProfile& profile : UploadProfiles)
        for (int16_t table : profile.tables) tables[i++] = table;
    return tables;
}();

// The profile of an uploadable table (not 0xD2), or null.
const TableProfile* FindUploadProfile(int16_t table);

}  // namespace tavcom
