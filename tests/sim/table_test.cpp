#include <gtest/gtest.h>

#include "sim/charset.h"
#include "sim/records.h"
#include "sim/table.h"
#include "sim_test_util.h"

using namespace tavcom::sim;
using simtest::UploadHeader;

namespace {

// A small items table as the program writes it: format line, the VAT-rate
// comment line, data lines with one space between the fields.
const std::string kItems =
    "(01-00002, 01:12, 02:02, 04:08, 05:10)\r\n"
    "#KDV ORAN, 01:01, 02:08#\r\n"
    "869000000001 02 00000500 \x80" "AY       \r\n"
    "869000000002 03 00003250 \x9E" "EKER     \r\n";

Table Items() {
    auto t = ParseTableFile(kItems);
    EXPECT_TRUE(t.has_value());
    return *t;
}

}  // namespace

TEST(SimTable, TableFileRoundTripsByteForByte) {
    Table t = Items();
    EXPECT_EQ(t.number, 0x01);
    ASSERT_EQ(t.fields.size(), 4u);
    EXPECT_EQ(t.fields[3].number, 5);
    EXPECT_EQ(t.fields[3].length, 10);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[1][3], "\x9E" "EKER     ");
    std::string expected = kItems;
    expected.erase(expected.find("#KDV"), std::string("#KDV ORAN, 01:01, 02:08#\r\n").size());
    EXPECT_EQ(FormatTableFile(t), expected);
}

TEST(SimTable, FieldsFollowTheFormatLineOrderAndShortLinesArePadded) {
    auto t = ParseTableFile("(11-00001, 05:04, 01:02)\n" "AB   07\n" "X\n");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->fields.size(), 2u);
    EXPECT_EQ(t->fields[0].number, 1);  // stored ascending, as records carry them
    EXPECT_EQ(t->rows[0][0], "07");
    EXPECT_EQ(t->rows[0][1], "AB  ");
    EXPECT_EQ(t->rows[1][0], "00");
    EXPECT_EQ(t->rows[1][1], "X   ");
    std::string err;
    EXPECT_FALSE(ParseTableFile("869000000001 02\r\n", &err));
    EXPECT_FALSE(err.empty());
}

TEST(SimTable, FieldsConvertToTheRegistersFormAndBack) {
    struct Case {
        int table, field;
        std::string file, wire;
    };
    const Case cases[] = {
        {0x01, 2, "01", "01"}, {0x01, 2, "03", "04"}, {0x01, 2, "08", "80"},
        {0x41, 1, "15", "0F"}, {0x41, 1, "01", "01"},
        {0x11, 5, "\x80" "AY ", "904159" "20"}, {0xA4, 2, "\x98Y\x98", "C159C1"},
        {0x11, 1, "0A", "0A"}, {0xA4, 1, "07", "07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.table) + ":" + std::to_string(c.field) + " " + c.file);
        EXPECT_EQ(FieldToWire(c.table, c.field, c.file), c.wire);
        EXPECT_EQ(FieldFromWire(c.table, c.field, c.wire), c.file);
    }
    EXPECT_EQ(FieldFromWire(0x11, 1, "0G"), std::nullopt);
    EXPECT_EQ(FieldFromWire(0x11, 5, "41G0"), std::nullopt);
}

TEST(SimRecords, LayoutHeaderHasCountAndFieldLengthsWhereTheProgramReadsThem) {
    Table t = Items();
    std::string h = LayoutHeader(t);
    // Record positions count from the sequence digit, so position p is h[p-1].
    EXPECT_EQ(h.substr(0, 4), "/HDR");
    EXPECT_EQ(h.substr(10, 4), "0002");           // positions 11-14
    EXPECT_EQ(h.substr(24, 2), "06");             // field 1: 12 digits, 6 bytes
    EXPECT_EQ(h.substr(26, 2), "01");             // field 2
    EXPECT_EQ(h.substr(28, 2), "00");             // field 3 absent
    EXPECT_EQ(h.substr(30, 2), "04");             // field 4
    EXPECT_EQ(h.substr(32, 2), "0A");             // field 5: text, its characters
    EXPECT_EQ(h.size(), 24u + 60u);
}

TEST(SimRecords, DataRecordsFillFramesWithinTheRecordLimit) {
    Table t = Items();
    for (int i = 0; i < 10; ++i) t.rows.push_back(t.rows[0]);
    auto recs = LayoutRecords(t);
    const size_t recordChars = 12 + 2 + 8 + 20;  // 42: five to a frame
    ASSERT_EQ(recs.size(), 1u + 3u);
    size_t total = 0;
    for (size_t i = 1; i < recs.size(); ++i) {
        const std::string& r = recs[i];
        EXPECT_LE(r.size() - 8, static_cast<size_t>(kMaxRecordChars));
        EXPECT_LE(r.size() + 1 + 2, 254u);  // digit, text, checksum
        auto n = ReadHex2(r.substr(4, 2));
        ASSERT_TRUE(n);
        EXPECT_EQ(r.size() - 8, *n * recordChars);
        EXPECT_EQ(r[7], i + 1 == recs.size() ? '1' : '0');
        total += *n;
    }
    EXPECT_EQ(total, 12u);
    // The first record: field 2 "02" travels as the mask 02, the name in hex.
    EXPECT_EQ(recs[1].substr(8, 42), "869000000001" "02" "00000500" "904159" "20202020202020");
    auto empty = t;
    empty.rows.clear();
    EXPECT_EQ(LayoutRecords(empty).size(), 1u);  // the header alone
}

TEST(SimRecords, TextBlockRecordsCarryIndexCountAndHex) {
    auto recs = TextBlockRecords({std::string(30, 'A'), "\x80" + std::string(29, ' ')});
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].substr(0, 8), "00001E00");
    EXPECT_EQ(recs[1].substr(0, 8), "001E1E01");
    EXPECT_EQ(recs[1].substr(8, 4), "9020");
    EXPECT_EQ(recs[0].size(), 8u + 60u);
}

TEST(SimUpload, HeaderIsCheckedAsTheProgramMustSendIt) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string fs01 = "06010004" "0A" "0000000000";
    std::string shortHeader = UploadHeader("01", fs01).substr(0, 119);
    std::string dirty = UploadHeader("01", fs01);
    dirty[100] = '1';
    std::string d2 = "/HDR1/00D2";
    d2.resize(120, '0');
    const Case cases[] = {
        {UploadHeader("01", fs01), true},
        {d2, true},
        {shortHeader, false},
        {dirty, false},
        {UploadHeader("20", fs01), false},               // not an uploadable table
        {UploadHeader("01", "00010004" "0A" "0000000000"), false},  // no field 1
        {"/HDR2/" + UploadHeader("01", fs01).substr(6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UploadSession s;
        EXPECT_EQ(s.header(c.text).empty(), c.ok) << s.header(c.text);
    }
}

TEST(SimUpload, DataFramesDecodeIntoTheStoredTable) {
    UploadSession s;
    ASSERT_EQ(s.header(UploadHeader("01", "06010004" "0A" "0000000000")), "");
    std::string rec1 = "869000000001" "04" "00000999" "9E454B4552" "2020202020";
    std::string rec3 = "869000000009" "80" "00000100" "5C5D202020" "2020202020";
    EXPECT_NE(s.data("00000200" + rec1), "");              // count says 2, one record there
    EXPECT_NE(s.data("00000100" + rec1.substr(1)), "");    // one character short
    EXPECT_EQ(s.data("00000100" + rec1), "");
    EXPECT_EQ(s.data("00000101" + rec3), "");
    EXPECT_NE(s.data("00000101" + rec3), "");              // nothing after the last frame
    ASSERT_EQ(s.records().size(), 2u);

    Table stored = Items();
    Table t = ApplyUpload(stored, s, false);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"869000000001", "03", "00000999", "\x9E" "EKER     "}));
    EXPECT_EQ(t.rows[1], stored.rows[1]);  // not sent: kept
    EXPECT_EQ(t.rows[2], (std::vector<std::string>{"869000000009", "08", "00000100", "\x99\x9A        "}));

    Table removed = ApplyUpload(stored, s, true);
    ASSERT_EQ(removed.rows.size(), 1u);
    EXPECT_EQ(removed.rows[0][0], "869000000002");
}

TEST(SimUpload, FieldsLeftOutKeepTheirStoredValues) {
    // Job type 1 of table 01 sends fields 1, 4 and 5 only.
    UploadSession s;
    ASSERT_EQ(s.header(UploadHeader("01", "06000004" "0A" "0000000000")), "");
    ASSERT_EQ(s.data("00000101" "869000000002" "00004000" "41202020202020202020"), "");
    Table t = ApplyUpload(Items(), s, false);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[1], (std::vector<std::string>{"869000000002", "03", "00004000", "A         "}));
}

TEST(SimUpload, TextBlockArrivesInOrder) {
    UploadSession s;
    std::string h = "/HDR1/00D2";
    h.resize(120, '0');
    ASSERT_EQ(s.header(h), "");
    std::string first, second;
    for (int i = 0; i < 121; ++i) first += "41";
    for (int i = 0; i < 59; ++i) second += "90";
    EXPECT_NE(s.data("00790000" + first), "");   // index must start at 00
    EXPECT_EQ(s.data("00007900" + first), "");
    EXPECT_NE(s.data("00003B01" + second), "");  // index must follow on
    EXPECT_EQ(s.data("00793B01" + second), "");
    ASSERT_EQ(s.block().size(), 180u);
    auto lines = BlockLines(s.block(), 30, 6);
    EXPECT_EQ(lines[3], std::string(30, 'A'));
    EXPECT_EQ(lines[4], std::string(1, 'A') + std::string(29, '\x80'));
    EXPECT_EQ(lines[5], std::string(30, '\x80'));
}
