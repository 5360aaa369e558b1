// The checking pass: descriptors of every table and job type, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/run_settings.h"
#include "tests/support/run_state.h"
#include "tests/unit/upload_support.h"
#include "upload/table_file.h"
#include "upload/upload.h"

namespace tavcom {
namespace {

using test::CrLfLines;
using test::MessageFile;

class UploadCheck : public ::testing::Test {
protected:
    void SetUp() override { test::ResetRunState(); }
    static int Check(int16_t table, int16_t jobType) {
        Settings.Table_No = table;
        Settings.IsTuru = jobType;
        return CheckTableFile();
    }
};

struct DescriptorCase {
    int16_t table;
    int16_t jobType;
    const char* fixture;
    const char* formatStr;
    int formatLen;
    int16_t jobTypeAfter;
};

TEST_F(UploadCheck, DescriptorOfEveryTableAndJobType) {
    const std::vector<DescriptorCase> cases = {
        {0x01, 0, "table01.txt", "06010003140000000000", 12 + 2 + 6 + 40, 0},
        {0x01, 1, "table01.txt", "06000003140000000000", 12 + 6 + 40, 1},
        {0x01, 2, "table01.txt", "06000003140000000000", 12 + 6 + 40, 1},
        {0x11, 0, "table11.txt", "020100040C0000000000", 4 + 2 + 8 + 24, 0},
        {0x11, 1, "table11.txt", "020000040C0000000000", 4 + 8 + 24, 1},
        {0x11, 2, "table11.txt", "02000000000000000000", 4, 2},
        {0x12, 0, "table12.txt", "030F0000000000000000", 36, 0},
        {0x12, 1, "table12.txt", "030F0000000000000000", 36, 1},
        {0x12, 2, "table12.txt", "03000000000000000000", 6, 2},
        {0x13, 0, "table13.txt", "031E0000000000000000", 66, 0},
        {0x13, 1, "table13.txt", "031E0000000000000000", 66, 1},
        {0x13, 2, "table13.txt", "03000000000000000000", 6, 2},
        {0x31, 0, "table31.txt", "02010204100000000000", 4 + 2 + 4 + 8 + 32, 0},
        {0x31, 1, "table31.txt", "02000204100000000000", 4 + 4 + 8 + 32, 1},
        {0x31, 2, "table31.txt", "02000000000000000000", 4, 2},
        {0x32, 0, "table31.txt", "02010204100000000000", 50, 0},
        {0x32, 1, "table31.txt", "02000204100000000000", 48, 1},
        {0x32, 2, "table31.txt", "02000000000000000000", 4, 2},
        {0x33, 0, "table33.txt", "04000000000000000000", 8, 0},
        {0x34, 1, "table33.txt", "04000000000000000000", 8, 1},
        {0x35, 2, "table33.txt", "04000000000000000000", 8, 2},
        {0x41, 0, "table41.txt", "01020100100000000000", 2 + 4 + 2 + 32, 0},
        {0x41, 1, "table41.txt", "01020100100000000000", 40, 1},
        {0x41, 2, "table41.txt", "01020100100000000000", 40, 1},
        {0xA4, 0, "tableA4.txt", "01140000000000000000", 2 + 40, 0},
        {0xA4, 1, "tableA4.txt", "01140000000000000000", 42, 1},
        {0xA4, 2, "tableA4.txt", "01140000000000000000", 42, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << std::hex << c.table << " job type " << c.jobType);
        auto file = MessageFile::Fixture(c.fixture);
        ASSERT_EQ(Check(c.table, c.jobType), 0) << "detail " << FormatErrorDetail;
        EXPECT_STREQ(FORMAT_STR, c.formatStr);
        EXPECT_EQ(FORMAT_LEN, c.formatLen);
        EXPECT_EQ(Settings.IsTuru, c.jobTypeAfter);
        if (c.jobType == 2 && c.jobTypeAfter == 1) {
            EXPECT_STREQ(Settings.IsTuruText, "01");
        }
    }
}

TEST_F(UploadCheck, FieldsOutsideTheDescriptorLeaveTheLayout) {
    // Table 0x11 job type 2: fields 2, 4 and 7 are still checked, but only
    // field 1 remains for the sending pass.
    auto file = MessageFile::Fixture("table11.txt");
    ASSERT_EQ(Check(0x11, 2), 0);
    EXPECT_EQ(FORMAT_ARR[1].length, 4);
    for (int k = 2; k <= FieldCount; ++k) EXPECT_EQ(FORMAT_ARR[k].length, 0) << k;
}

TEST_F(UploadCheck, FormatLineOnlyIsAccepted) {
    MessageFile file("\r\n(33-00000, 01:08)\r\n\r\n");
    EXPECT_EQ(Check(0x33, 0), 0);
    EXPECT_STREQ(FORMAT_STR, "04000000000000000000");
}

struct UsableCase {
    const char* name;
    int16_t table;
    std::string bytes;
    int line;  // 0: accepted
    int16_t detail;
};

TEST_F(UploadCheck, FileWithNoUsableLineIsRefused) {
    // Without a format line, or with one that lays out no field 1, an upload
    // could only send a header the register refuses.
    const std::vector<UsableCase> cases = {
        {"empty file", 0x33, "", 1, 1},
        {"only line ends", 0x33, "\r\n\r\n\n", 1, 1},
        {"CR-only line ends", 0x33, "(33-00002, 01:08)\r0000000A\r0000000B\r", 1, 1},
        {"CR-only line ends, one line in all", 0x01, "(01-00001, 01:12, 02:02)\r000000000001 03", 1, 1},
        {"NULs only", 0x33, std::string(6, '\0'), 1, 1},
        {"NULs and a line end", 0x33, std::string(6, '\0') + "\r\n", 1, 1},
        {"format line without field 1", 0x33, "(33-00000, 02:08)\r\n", 1, 2},
        {"format line without usable field", 0x11, "(11-00000)\r\n", 1, 2},
        {"field 1 missing, comments only", 0x01, "(01-00000, 02:02)\r\n#KDV ORAN, 01:08#\r\n", 1, 2},
        // A last line without its line end is a line like the others.
        {"format line without line end", 0x33, "(33-00000, 01:08)", 0, 0},
        {"last record without line end", 0x33, "(33-00001, 01:08)\r\n0000000A", 0, 0},
        {"bad last record without line end", 0x33, "(33-00002, 01:08)\r\n0000000A\r\n000000G", 3, 2},
        // CRs ending a line (CR CR LF) leave the line as it was.
        {"CR CR LF line ends", 0x33, "(33-00001, 01:08)\r\r\n0000000A\r\r\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageFile file(c.bytes);
        EXPECT_EQ(Check(c.table, 0), c.line);
        EXPECT_EQ(FormatErrorDetail, c.detail);
    }
}

struct RefusalCase {
    const char* name;
    int16_t table;
    std::vector<std::string> lines;
    int line;
    int16_t detail;
};

const char* const Layout31 = "(31-00002, 01:04, 02:02, 03:04, 04:08, 05:16, 07:02)";
const char* const Good31 = "0001 01 0002 00012345 KASA 1           00";

TEST_F(UploadCheck, Refusals) {
    const std::vector<RefusalCase> cases = {
        {"first line is not a format line", 0x31, {"", "0001 01 0002", Layout31}, 1, 1},
        {"comment before the format line", 0x01, {"#KDV ORAN, 01:08#", "(01-00001, 01:12)"}, 1, 1},
        {"field 1 missing", 0x31, {"(31-00001, 02:02, 03:04)", "", "01 0002"}, 2, 2},
        {"bad digit in field 1", 0x31, {Layout31, Good31, "", "000G 01 0002 00012345 KASA 1           00"}, 3, 2},
        {"bad digit in field 2", 0x31, {Layout31, Good31, "", "0001 0x 0002 00012345 KASA 1           00"}, 3, 3},
        {"bad digit in field 3", 0x31, {Layout31, Good31, "", "0001 01 00 2 00012345 KASA 1           00"}, 3, 4},
        {"bad digit in field 4", 0x31, {Layout31, Good31, "", "0001 01 0002 0001234- KASA 1           00"}, 3, 5},
        {"bad digit in field 7", 0x31, {Layout31, Good31, "", "0001 01 0002 00012345 KASA 1           0Z"}, 3, 8},
        {"line ends inside field 4", 0x31, {Layout31, "0001 01 0002 0001"}, 2, 5},
        {"line ends before field 7", 0x31, {Layout31, "0001 01 0002 00012345 KASA 1"}, 2, 8},
        {"second format line", 0x31, {Layout31, Good31, Layout31, Good31}, 3, 2},
        {"comment is data in table 0x11", 0x11, {"(11-00001, 01:04)", "#KDV ORAN, 01:08#"}, 2, 2},
        {"comment line counts in table 0x01", 0x01,
         {"(01-00001, 01:12, 02:02)", "#KDV", "000000000001 0X"}, 3, 3},
        {"table 0x12 cut at 37", 0x12, {"(12-00001, 01:06, 02:40)", std::string(47, '0')}, 2, 3},
        {"table 0x13 cut at 67", 0x13, {"(13-00001, 01:07, 02:60)", std::string(70, '0')}, 2, 3},
        {"field past the 90 characters", 0x33, {"(33-00001, 01:60, 01:60)", std::string(100, 'A')}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageFile file(CrLfLines(c.lines));
        EXPECT_EQ(Check(c.table, 0), c.line);
        EXPECT_EQ(FormatErrorDetail, c.detail);
    }
}

TEST_F(UploadCheck, Table12FillsShortLinesWithZeros) {
    // Six digits under a layout of 6 and 30: field 2 becomes thirty '0'.
    MessageFile file(CrLfLines({"(12-00001, 01:06, 02:30)", "00A1B2"}));
    EXPECT_EQ(Check(0x12, 0), 0);
}

TEST_F(UploadCheck, BareLfFileIsCheckedToItsLastLine) {
    // The same table with Unix line ends: its last line is read and checked,
    // not lost to a byte count that assumes CR LF.
    const std::string crlf = CrLfLines({Layout31, Good31, Good31, Good31, "0001 01 0002 0001234- KASA 1           00"});
    for (const std::string& bytes : {crlf, test::WithBareLf(crlf)}) {
        MessageFile file(bytes);
        EXPECT_EQ(Check(0x31, 0), 5);
        EXPECT_EQ(FormatErrorDetail, 5);
    }
}

TEST_F(UploadCheck, RecordLongerThanAFrameIsRefusedAtTheFormatLine) {
    struct Case {
        const char* format;
        int16_t table;
        int16_t jobType;
        int result;
    };
    const std::vector<Case> cases = {
        // 60 + 60 + 1 + 2 * 60 = 241: one record fills an empty frame.
        {"(11-00001, 01:60, 02:60, 04:01, 05:60)", 0x11, 0, 0},
        {"(11-00001, 01:60, 02:60, 04:02, 05:60)", 0x11, 0, 1},
        // The same layout with job type 2 sends field 1 alone.
        {"(11-00001, 01:60, 02:60, 04:02, 05:60)", 0x11, 2, 0},
        {"(31-00001, 01:60, 02:60, 03:60, 04:60, 05:60)", 0x31, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        MessageFile file(CrLfLines({c.format}));
        EXPECT_EQ(Check(c.table, c.jobType), c.result);
        EXPECT_EQ(FormatErrorDetail, c.result ? RecordTooLongDetail : 0);
    }
}

TEST_F(UploadCheck, Table41ChecksEveryRecordTheSendingPassTakes) {
    const char* layout = "(41-00020, 01:02, 02:04, 03:02, 05:16)";
    auto numbered = [](int n) {
        char line[40];
        std::snprintf(line, sizeof line, "%02d 0010 01 KASIYER %d", n, n);
        return std::string(line);
    };
    {
        // Fourteen records, a dropped line, then a bad fifteenth record: it
        // would be sent, so it is checked.
        std::vector<std::string> lines{layout};
        for (int n = 1; n <= 14; ++n) lines.push_back(numbered(n));
        lines.push_back("00 0010 01 DUSER");
        lines.push_back("15 00G0 01 BOZUK");
        MessageFile file(CrLfLines(lines));
        EXPECT_EQ(Check(0x41, 0), 17);
        EXPECT_EQ(FormatErrorDetail, 3);
    }
    {
        // Lines after the fifteenth record are never sent, so never refused.
        std::vector<std::string> lines{layout};
        for (int n = 1; n <= 15; ++n) lines.push_back(numbered(n));
        lines.push_back("16 XXXX 01 NEVER SENT");
        MessageFile file(CrLfLines(lines));
        EXPECT_EQ(Check(0x41, 0), 0);
    }
}

TEST_F(UploadCheck, EveryLineIsShown) {
    test::RecordedProgress progress;
    auto file = MessageFile::Fixture("table01.txt");
    ASSERT_EQ(Check(0x01, 0), 0);
    EXPECT_EQ(progress.lines(), (std::vector<std::string>{
                                    "    1 (01-00003, 01:12, 02:02, 04:06, 05:20)",
                                    "    2 #KDV ORAN, 01:08, 02:18#",
                                    "    3 000000000001 01 000150 EKMEK",
                                    "    4 000000000002 03 001275 S\x9AT",
                                    "    5 000000000003 08 000999 \x80" "AY BARDA\xA6I",
                                }));
}

}  // namespace
}  // namespace tavcom
