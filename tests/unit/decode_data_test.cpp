// Data records: layout data lines, special tables, the VAT-rate line and the
// job 0x80 report line.
#include <algorithm>
#include <string>
#include <vector>

#include "decode_fixture.h"

namespace tavcom::decode_test {
namespace {

using DecodeData = DecodeBench;
using DecodeReport = DecodeBench;

// ---- layout tables: one data line per record, by the field rules ----

struct FieldCase {
    const char* name;
    int16_t table;
    const char* pairs;  // the header's field lengths from position 25
    std::string body;   // one record from position 9
    std::string line;   // the data line written
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class DecodeDataFields : public DecodeBench, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(DecodeDataFields, WritesTheDataLine) {
    const FieldCase& c = GetParam();
    Table(c.table);
    Head(Header("0001", c.pairs));
    Decode(Data("01", c.body));
    const std::string out = Output();
    EXPECT_EQ(out.substr(out.find('\n') + 1), c.line + "\n");
    EXPECT_EQ(RecordCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, DecodeDataFields,
    ::testing::Values(
        // 0x41: field 1 hex to decimal; field 5 text with register letters.
        FieldCase{"t41_decimal_and_text", 0x41, "0101010004", "0FA1B24B41C1D7", "15 A1 B2 KA\x98\x9E"},
        // 0x01: field 2 a one-bit mask to its bit number; fields 1 and 4 copied.
        FieldCase{"t01_bit_number", 0x01, "0601000203", "00000000000108001041424D", "000000000001 04 0010 ABM"},
        // 0xA4: field 2 is text.
        FieldCase{"tA4_text_field_2", 0xA4, "0203", "00015C5D41", "0001 \x99\x9A" "A"},
        // A zero pair ends the text; the fields behind it keep their places.
        FieldCase{"text_cut_at_zero_pair", 0x11, "010000000401", "AB41004243CD", "AB A CD"},
        // Every other field is copied as it stands.
        FieldCase{"copied_fields", 0x12, "0302", "ABCDEF1234", "ABCDEF 1234"},
        // No blank before the first field that gives text.
        FieldCase{"no_leading_blank", 0x11, "000000000201", "0000XY", "XY"},
        // An empty field after a written one keeps its separator.
        FieldCase{"empty_middle_field", 0x11, "010000000201", "AB0000CD", "AB  CD"}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });


struct BitCase {
    const char* mask;
    const char* number;
};

void PrintTo(const BitCase& c, std::ostream* os) { *os << "mask " << c.mask << " -> bit " << c.number; }

class DecodeDataBitNumber : public DecodeBench, public ::testing::WithParamInterface<BitCase> {};

TEST_P(DecodeDataBitNumber, CountsTheHalvings) {
    Table(0x01);
    Head(Header("0001", "0101"));
    Decode(Data("01", std::string("AA") + GetParam().mask));
    EXPECT_EQ(Output(), std::string("(01-00001, 01:02, 02:02)\nAA ") + GetParam().number + "\n");
}

INSTANTIATE_TEST_SUITE_P(Decode, DecodeDataBitNumber,
                         ::testing::Values(BitCase{"00", "00"}, BitCase{"01", "01"}, BitCase{"02", "02"},
                                           BitCase{"03", "02"}, BitCase{"04", "03"}, BitCase{"07", "03"},
                                           BitCase{"08", "04"}, BitCase{"80", "08"}, BitCase{"FF", "08"},
                                           // a register letter code reads negative
                                           BitCase{"5C", "00"}, BitCase{"G1", "00"}),
                         [](const ::testing::TestParamInfo<BitCase>& info) {
                             return std::string("Mask") + info.param.mask;
                         });

TEST_F(DecodeData, EveryRecordOfAFrameGivesALine) {
    Table(0x12);
    Head(Header("0003", "0201"));
    Decode(Data("03", "AAAA11BBBB22CCCC33"));
    EXPECT_EQ(Output(), "(12-00003, 01:04, 02:02)\nAAAA 11\nBBBB 22\nCCCC 33\n");
    EXPECT_EQ(RecordCount, 3);
}

// A frame announcing more records than it carries: what is there is written,
// the rest of the records are empty lines, nothing is read past the record.
TEST_F(DecodeData, RecordsBeyondTheFrameAreEmpty) {
    Table(0x12);
    Head(Header("0004", "0201"));
    Decode(Data("04", "AAAA11BBBB2"));
    EXPECT_EQ(Output(), "(12-00004, 01:04, 02:02)\nAAAA 11\nBBBB 2\n\n\n");
    EXPECT_EQ(RecordCount, 4);
}

// Decimal and bit-number fields the frame did not carry are empty, not "00":
// an upload skips the empty line instead of refusing a line of zeros.
TEST_F(DecodeData, ConvertedFieldsBeyondTheFrameAreEmpty) {
    Table(0x01);
    Head(Header("0002", "0101"));
    Decode(Data("02", "AA08"));
    Table(0x41);
    Decode(Data("02", "0F01"));
    EXPECT_EQ(Output(), "(01-00002, 01:02, 02:02)\nAA 04\n\n15 01\n\n");
}

TEST_F(DecodeData, ShorterRecordShowsNothingOfTheEarlierOne) {
    Table(0x12);
    Head(Header("0002", "0201"));
    Decode(Data("02", "AAAA11BBBB22"));
    Decode(Data("02", "CCCC33"));  // "BBBB22" still stands behind its terminator
    EXPECT_EQ(Output(), "(12-00002, 01:04, 02:02)\nAAAA 11\nBBBB 22\nCCCC 33\n\n");
}

TEST_F(DecodeData, LargestCountStaysWithinTheRecord) {
    Table(0x12);
    Head(Header("00FF", "0201"));
    Decode(Data("FF", "AAAA11"));
    const std::string out = Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 255);
    EXPECT_EQ(out.find('Z'), std::string::npos);
    EXPECT_EQ(RecordCount, 255);
}

TEST_F(DecodeData, RecordsBeforeAnyHeaderAreEmptyLines) {
    Table(0x11);
    Decode(Data("03", "0123456789"));
    EXPECT_EQ(Output(), "\n\n\n");
    EXPECT_EQ(RecordCount, 3);
}

TEST_F(DecodeData, CountThatDoesNotReadAsANumberWritesNothing) {
    Table(0x12);
    Head(Header("0001", "0201"));
    Decode(Data("5C", "AAAA11"));
    Decode(Data("ZZ", "AAAA11"));
    EXPECT_EQ(Output(), "(12-00001, 01:04, 02:02)\n");
    EXPECT_EQ(RecordCount, 0);
}

TEST_F(DecodeData, FieldsAndCountAreShown) {
    Settings.ShowX = 5;
    Settings.ShowY = 3;
    Settings.ShowR = 7;
    Settings.MaxX = 40;
    Settings.RhowX = 60;
    Settings.RhowY = 25;
    Settings.RhowR = 7;
    Table(0x12);
    Head(Header("0002", "0201"));
    Decode(Data("02", "AAAA11BBB"));
    // Each record from column 5, one column skipped after each field; the
    // second, shorter record draws over the first without wiping it.
    EXPECT_EQ(screen_->row(3, 5, 12), "BBBA.11.");
    EXPECT_EQ(screen_->row(25, 60, 61), "2.");
}

// ---- special tables: one fixed rule per table ----

struct SpecialCase {
    const char* name;
    int16_t table;
    std::vector<std::string> bodies;  // the records' data from position 9
    std::string output;
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class DecodeSpecial : public DecodeBench, public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(DecodeSpecial, WritesTheTableByItsRule) {
    const SpecialCase& c = GetParam();
    Table(c.table);
    for (const std::string& body : c.bodies) Decode(Special(body), DecodeFlag::WriteVatLine);
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(RecordCount, 0);
}

std::string Hex(const std::string& text) {
    std::string hex;
    char pair[3];
    for (const char c : text) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

// Table D2: 180 characters as six lines of 30, arriving as 100 + 80 characters;
// 5C is the register's code of the letter 0x99.
const std::string kBlock = std::string("BASLIK SATIRI 1") + std::string(15, ' ') + std::string(30, '2') +
                           std::string(29, '3') + " " + std::string(30, '4') + std::string(30, '5') +
                           std::string(30, '6');
const std::string kBlockHex = [] {
    std::string hex = Hex(kBlock);
    hex.replace(0, 2, "5C");
    return hex;
}();
const std::string kBlockLines = [] {
    std::string text;
    for (int i = 0; i < 6; ++i) text += kBlock.substr(30 * i, 30) + "\n";
    text[0] = '\x99';
    return text;
}();

INSTANTIATE_TEST_SUITE_P(
    Decode, DecodeSpecial,
    ::testing::Values(
        SpecialCase{"C0_whole_text", 0xC0, {"HELLO WORLD"}, "HELLO WORLD\n"},
        SpecialCase{"D8_empty_record", 0xD8, {""}, "\n"},
        SpecialCase{"C1_items_of_4", 0xC1, {"ABCDEFGHIJ"}, "ABCD\nEFGH\nIJ\n"},
        SpecialCase{"C8_items_of_4", 0xC8, {"12345678"}, "1234\n5678\n"},
        SpecialCase{"C4_items_of_16", 0xC4, {std::string(16, 'a') + std::string(16, 'b') + "ccc"},
                    std::string(16, 'a') + "\n" + std::string(16, 'b') + "\nccc\n"},
        // Two items a line; the open line goes on in the next record.
        SpecialCase{"C3_across_records", 0xC3, {"AABBCC", "DDEE"}, "AABB\nCCDD\nEE"},
        SpecialCase{"C9_two_pairs", 0xC9, {"12345"}, "12\n34\n"},
        SpecialCase{"D0_date_form", 0xD0, {"241231031459"}, "31/12/24, 14:59\n"},
        SpecialCase{"D0_short_record", 0xD0, {"2412"}, "/12/24, :\n"},
        SpecialCase{"D1_two_lines_of_32", 0xD1, {std::string(32, 'x') + "12345678"},
                    std::string(32, 'x') + "\n12345678\n"},
        SpecialCase{"D1_short_record", 0xD1, {"AB"}, "AB\n\n"},
        SpecialCase{"D2_block_across_records", 0xD2, {kBlockHex.substr(0, 200), kBlockHex.substr(200)},
                    kBlockLines},
        SpecialCase{"DD_lines_of_35", 0xDD, {Hex(std::string(40, 'A'))}, std::string(35, 'A') + "\nAAAAA"},
        SpecialCase{"D3_lines_of_142", 0xD3, {std::string(150, 'q')}, std::string(142, 'q') + "\n" + std::string(8, 'q')},
        SpecialCase{"D4_lines_of_100", 0xD4, {std::string(60, 'r'), std::string(60, 's')},
                    std::string(60, 'r') + std::string(40, 's') + "\n" + std::string(20, 's')},
        SpecialCase{"E0_lines_of_96", 0xE0, {std::string(100, 't')}, std::string(96, 't') + "\ntttt"},
        SpecialCase{"E8_lines_of_16", 0xE8, {"0123456789ABCDEFGH"}, "0123456789ABCDEF\nGH"},
        SpecialCase{"D5_three_items_a_line", 0xD5, {"1122334455", "6677"}, "112233\n445566\n77"},
        SpecialCase{"F1_items_of_2", 0xF1, {"01023"}, "01\n02\n3\n"},
        SpecialCase{"unknown_table", 0x50, {"ABCDEF"}, ""}),
    [](const ::testing::TestParamInfo<SpecialCase>& info) { return std::string(info.param.name); });

// ---- table D7: the VAT-rate line ----

TEST_F(DecodeData, VatRatesAskedForDirectlyAreWrittenAtOnce) {
    Table(0xD7);
    Decode(Special("01" "0100" "0800" "18"), DecodeFlag::WriteVatLine);
    EXPECT_STREQ(KdvLineBuffer, "#KDV ORAN, 01:01, 02:08, 03:18#\n");
    EXPECT_EQ(Output(), "#KDV ORAN, 01:01, 02:08, 03:18#\n");
}

// The table 01 download: the D7 preliminary keeps its line back, the table 01
// header writes it behind the format line.
TEST_F(DecodeData, VatRatesOfATable01DownloadFollowItsFormatLine) {
    Table(0xD7);
    Decode(Special("01" "0800"), DecodeFlag::KeepVatLine);
    EXPECT_STREQ(KdvLineBuffer, "#KDV ORAN, 01:08#\n");
    Table(0x01);
    Head(Header("0001", "0601"));
    Decode(Data("01", "00000000000102"));
    EXPECT_EQ(Output(), "(01-00001, 01:12, 02:02)\n#KDV ORAN, 01:08#\n000000000001 02\n");
}

TEST_F(DecodeData, VatLineKeepsTheFirstTenRates) {
    Table(0xD7);
    std::string rates;
    for (int k = 1; k <= 12; ++k) {
        char rate[16];
        std::snprintf(rate, sizeof rate, "%02d00", k);
        rates += rate;
    }
    Decode(Special("01" + rates), DecodeFlag::WriteVatLine);
    std::string expected = "#KDV ORAN";
    for (int k = 1; k <= 10; ++k) {
        char entry[32];
        std::snprintf(entry, sizeof entry, ", %02d:%02d", k, k);
        expected += entry;
    }
    expected += "#\n";
    ASSERT_EQ(expected.size(), 81u);
    EXPECT_STREQ(KdvLineBuffer, expected.c_str());
    EXPECT_EQ(Output(), expected);
}

TEST_F(DecodeData, VatRecordWithoutRatesGivesAnEmptyLine) {
    Table(0xD7);
    Decode(Special("0"), DecodeFlag::WriteVatLine);
    EXPECT_EQ(Output(), "#KDV ORAN#\n");
}

// ---- job 0x80: the report line ----

std::string Place(std::string record, std::size_t position, const std::string& text) {
    if (record.size() < position + text.size()) record.resize(position + text.size(), '.');
    record.replace(position, text.size(), text);
    return record;
}

std::string ReportRecord(std::size_t length) {
    std::string r = "000000000";
    r = Place(r, 9, "R001");
    r = Place(r, 13, "DATE012345");
    for (int k = 0; k < 6; ++k) r = Place(r, 23 + 10 * k, std::string("A00000000").append(std::to_string(k + 1)));
    r = Place(r, 83, "TOTAL00099");
    for (int k = 0; k < 6; ++k) r = Place(r, 93 + 2 * k, std::string("0").append(std::to_string(k + 1)));
    r = Place(r, 105, "DD");
    r = Place(r, 107, "MM");
    r = Place(r, 109, "YY");
    r = Place(r, 111, "K9K9");
    return r.substr(0, length);
}

TEST_F(DecodeReport, WritesThePiecesInOrder) {
    Settings.Komut = 0x80;
    Record(ReportRecord(115));
    WriteReportLine();
    EXPECT_EQ(Output(),
              "R001->YY/MM/DD DATE012345 %01-A000000001 %02-A000000002 %03-A000000003 "
              "%04-A000000004 %05-A000000005 %06-A000000006 TOTAL00099 K9K9 \n");
    EXPECT_EQ(RecordCount, 1);
}

TEST_F(DecodeReport, MissingPiecesOfAShortRecordAreEmpty) {
    Settings.Komut = 0x80;
    Record(ReportRecord(70));
    WriteReportLine();
    EXPECT_EQ(Output(),
              "R001->// DATE012345 %-A000000001 %-A000000002 %-A000000003 "
              "%-A000000004 %-A000000 %- " " " " \n");
}

TEST_F(DecodeReport, ShowsTheMarkedPieces) {
    Settings.ShowX = 1;
    Settings.ShowY = 2;
    Settings.ShowR = 7;
    Settings.MaxX = 81;
    Record(ReportRecord(115));
    WriteReportLine();
    EXPECT_EQ(screen_->row(2, 1, 37), "R001.YY.MM.DD.DATE012345.TOTAL00099..");
}

}  // namespace
}  // namespace tavcom::decode_test
