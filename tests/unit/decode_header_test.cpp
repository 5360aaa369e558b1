// Header records: format lines, the learnt layout, the job 0x90 listing.
#include <string>
#include <vector>

#include "decode_fixture.h"

namespace tavcom::decode_test {
namespace {

using DecodeHeader = DecodeBench;

struct FormatCase {
    const char* name;
    int16_t table;
    const char* count;
    const char* pairs;
    const char* formatLine;
    int recordLength;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodeHeaderFormat : public DecodeBench, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DecodeHeaderFormat, WritesTheFormatLineAndLearnsTheLayout) {
    const FormatCase& c = GetParam();
    Table(c.table);
    Head(Header(c.count, c.pairs));
    EXPECT_EQ(Output(), c.formatLine);
    EXPECT_EQ(RecordLayout.recordLength, c.recordLength);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, DecodeHeaderFormat,
    ::testing::Values(
        // Hex fields twice the byte count, field 5 as its byte count, absent 00 left out.
        FormatCase{"hex_and_text_fields", 0x11, "002A", "0601000210", "(11-00042, 01:12, 02:02, 04:04, 05:16)\n",
                   12 + 2 + 4 + 32},
        // Table A4 carries its field 2 as text.
        FormatCase{"a4_text_field", 0xA4, "0003", "0214", "(A4-00003, 01:04, 02:20)\n", 4 + 40},
        // A hex field of 50 bytes takes three digits and shifts what follows.
        FormatCase{"three_digit_length", 0x12, "0001", "3201", "(12-00001, 01:100, 02:02)\n", 102},
        // A text field from 100 bytes on takes three digits too.
        FormatCase{"three_digit_text_length", 0x31, "0001", "0100000064", "(31-00001, 01:02, 05:100)\n", 202},
        // Pairs that read as one of the register's letter codes count as absent.
        FormatCase{"letter_codes_absent", 0x11, "0001", "5C5D9002", "(11-00001, 04:04)\n", 4},
        // No field at all: no layout, the format line without field entries.
        FormatCase{"all_absent", 0x11, "0005", "000000", "(11-00005)\n", 0},
        // Shorter than position 25: no field entries; the count still read.
        FormatCase{"short_header", 0x13, "0007", "", "(13-00007)\n", 0},
        // A count that does not parse gives 0; a 16-bit count is shown unsigned.
        FormatCase{"bad_count", 0x11, "ZZZZ", "01", "(11-00000, 01:02)\n", 2},
        FormatCase{"largest_count", 0x11, "FFFF", "01", "(11-65535, 01:02)\n", 2}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST_F(DecodeHeader, FormatLineEndsInCrLf) {
    Table(0x11);
    Head(Header("0001", "01"));
    EXPECT_EQ(RawOutput(), "(11-00001, 01:02)\r\n");
}

TEST_F(DecodeHeader, FieldLengthsAreTheRecordCharacters) {
    Table(0x41);
    Head(Header("0001", "0101010010"));
    const std::vector<int> lengths(std::begin(RecordLayout.fieldLength), std::end(RecordLayout.fieldLength));
    std::vector<int> expected(30, 0);
    expected[0] = 2;
    expected[1] = 2;
    expected[2] = 2;
    expected[4] = 32;
    EXPECT_EQ(lengths, expected);
}

TEST_F(DecodeHeader, SecondHeaderOfADownloadWritesNothing) {
    Table(0x11);
    Head(Header("0002", "06"));
    Head(Header("0009", "0101"));
    EXPECT_EQ(Output(), "(11-00002, 01:12)\n");
    EXPECT_EQ(RecordLayout.recordLength, 12);
    EXPECT_EQ(RecordLayout.fieldLength[1], 0);
}

TEST_F(DecodeHeader, HeaderWithoutFieldsLeavesTheNextHeaderToSetTheLayout) {
    Table(0x11);
    Head(Header("0002", "0000"));
    Head(Header("0002", "06"));
    EXPECT_EQ(Output(), "(11-00002)\n(11-00002, 01:12)\n");
    EXPECT_EQ(RecordLayout.recordLength, 12);
}

TEST_F(DecodeHeader, PendingVatLineFollowsTheFormatLineOnce) {
    Table(0x01);
    std::snprintf(KdvLineBuffer, sizeof KdvLineBuffer, "#KDV ORAN, 01:08#\n");
    Head(Header("0001", "0601"));
    EXPECT_EQ(KdvLineBuffer[0], '\0');
    EXPECT_EQ(Output(), "(01-00001, 01:12, 02:02)\n#KDV ORAN, 01:08#\n");
}

TEST_F(DecodeHeader, SpecialAndUnknownTablesWriteNoFormatLine) {
    for (const int16_t table : {int16_t{0xD7}, int16_t{0xC0}, int16_t{0x50}}) {
        Table(table);
        Head(Header("0001", "0601"));
    }
    EXPECT_EQ(Output(), "");
    EXPECT_EQ(RecordLayout.recordLength, 0);
}

// Records longer than a frame can carry are not a layout: the format line says
// what the register reported, the data records read as before any header.
TEST_F(DecodeHeader, OversizedLayoutIsNotLearnt) {
    Table(0x11);
    Head(Header("0002", "3C3C05"));  // 120 + 120 + 10 characters
    Decode(Data("02", std::string(240, '1')));
    Head(Header("0002", "06"));  // tried again, and this one fits
    Decode(Data("01", "ABCDEF012345"));
    EXPECT_EQ(Output(), "(11-00002, 01:120, 02:120, 03:10)\n\n\n(11-00002, 01:12)\nABCDEF012345\n");
    EXPECT_EQ(RecordLayout.recordLength, 12);
}

TEST_F(DecodeHeader, SingleFieldBeyondEightBitsIsNotLearnt) {
    Table(0x11);
    Head(Header("0001", "80"));  // 256 characters, which an 8-bit length would read as 0
    EXPECT_EQ(Output(), "(11-00001, 01:256)\n");
    EXPECT_EQ(RecordLayout.recordLength, 0);
    EXPECT_EQ(RecordLayout.fieldLength[0], 0);
}

TEST_F(DecodeHeader, LargestFittingLayoutIsLearnt) {
    Table(0x11);
    Head(Header("0001", "3C3C01"));  // 120 + 120 + 2 = 242
    EXPECT_EQ(RecordLayout.recordLength, 242);
}

struct StripCase {
    const char* name;
    const char* fromPos25;  // the header's characters from position 25 on
    const char* expected;   // what remains from position 25 on
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class DecodeHeaderStrip : public DecodeBench, public ::testing::WithParamInterface<StripCase> {};

TEST_P(DecodeHeaderStrip, StripsWholeZeroPairsFromTheEnd) {
    const StripCase& c = GetParam();
    Record(Header("0001", c.fromPos25));
    StripTrailingZeroPairs();
    EXPECT_EQ(std::string(RxRecord), Header("0001", c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Decode, DecodeHeaderStrip,
    ::testing::Values(StripCase{"trailing_pairs", "0A0B000000", "0A0B"},
                      StripCase{"zero_inside_kept", "0A000B00", "0A000B"},
                      StripCase{"down_to_position_25", "00000000", ""},
                      StripCase{"nothing_to_strip", "0A0B", "0A0B"},
                      StripCase{"pair_ending_in_zero", "1000", "10"},
                      // A lone trailing '0' goes first, so pairs are not shifted:
                      // 10 must not become 1.
                      StripCase{"lone_zero_behind_pairs", "10000", "10"},
                      StripCase{"lone_zero_behind_field_1", "100", "10"},
                      StripCase{"lone_digit_kept", "10005", "10005"},
                      StripCase{"single_character_at_25", "0", "0"}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

TEST_F(DecodeHeader, StripLeavesPositionsBefore25Alone) {
    Record("0/HDR1/000000010000000000");  // ends at 24 with "00"
    StripTrailingZeroPairs();
    EXPECT_EQ(std::string(RxRecord), "0/HDR1/000000010000000000");
}

// ---- job 0x90: every header as one listing line ----

std::string Fill(int pairs) {
    std::string text;
    for (int i = 0; i < pairs; ++i) text += "00-";
    return text;
}

struct ListingCase {
    const char* name;
    std::vector<std::string> records;  // the headers, one after the other
    std::string listing;               // the message file afterwards
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class DecodeHeaderJob90 : public DecodeBench, public ::testing::WithParamInterface<ListingCase> {};

// Job 0x90 lists each header on a line of its own and learns no layout from it.
TEST_P(DecodeHeaderJob90, ListsEveryHeader) {
    Settings.Komut = 0x90;
    Table(0x11);
    for (const std::string& record : GetParam().records) Head(record);
    EXPECT_EQ(Output(), GetParam().listing);
    EXPECT_EQ(RecordLayout.recordLength, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, DecodeHeaderJob90,
    ::testing::Values(
        ListingCase{"ShortHeaderFilledTo54", {Header("002A", "0602")},
                    "/HDR1/00/00/002A/00/0000/00/00/06-02-" + Fill(13) + "\n"},
        ListingCase{"FilledAfterStripping", {Header("0001", "0600000000")},
                    "/HDR1/00/00/0001/00/0000/00/00/06-" + Fill(14) + "\n"},
        ListingCase{"VeryShortHeaderFillsTheLeadingGroups", {"0/HDR12"},
                    "/HDR1200/00/0000/00/0000/00/00/" + Fill(15) + "\n"},
        // 35 characters from 25: seventeen pairs and a lone digit at 59.
        ListingCase{"LongHeaderListedWhole", {Header("0001", "0102030405060708090A0B0C0D0E0F10115")},
                    "/HDR1/00/00/0001/00/0000/00/00/"
                    "01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10-11-5\n"},
        ListingCase{"OneLinePerHeader", {Header("0001", "06"), Header("0002", "06")},
                    "/HDR1/00/00/0001/00/0000/00/00/06-" + Fill(14) + "\n" +
                        "/HDR1/00/00/0002/00/0000/00/00/06-" + Fill(14) + "\n"}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

TEST_F(DecodeHeader, ListingWithoutFillStopsAtTheEnd) {
    Record(Header("0001", "06"));
    WriteHeaderListing(false);
    EXPECT_EQ(Output(), "/HDR1/00/00/0001/00/0000/00/00/06-\n");
}

}  // namespace
}  // namespace tavcom::decode_test
