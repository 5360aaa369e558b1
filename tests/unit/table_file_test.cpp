// The table file: line reader, format line, hex check, descriptor, field copies.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "state/run_settings.h"
#include "tests/support/run_state.h"
#include "tests/unit/upload_support.h"
#include "upload/table_file.h"

namespace tavcom {
namespace {

using test::MessageFile;
using test::ReadAllLines;

// Every case starts from a fresh run: no layout, no descriptor, no line.
class TableFile : public ::testing::Test {
protected:
    void SetUp() override { test::ResetRunState(); }
};
using TableFileRead = TableFile;
using TableFileFormatLine = TableFile;
using TableFileHexField = TableFile;
using TableFileDescriptor = TableFile;
using TableFileCopy = TableFile;

// The file content is given as raw bytes, line ends included; the expected lines come without
// them, in reading order.
struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

TEST_F(TableFileRead, LinesOfTheMessageFile) {
    // Five characters over the limit: they are dropped with the rest of their line and must not
    // come back as a line of their own before "Z".
    const std::string ninetyFive(95, 'x');
    const std::vector<ReadCase> cases = {
        {"crlf lines", "AB\r\nCD\r\n", {"AB", "CD"}},
        {"last line without a line end is a line", "AB\r\n\r\nCD", {"AB", "CD"}},
        {"a file without any line end is one line", "AB", {"AB"}},
        {"empty lines are skipped, the first ones included", "\r\n\r\nAB\r\n\r\n\r\nCD\r\n", {"AB", "CD"}},
        {"bare lf lines are read whole", "AB\nCD\nEF\n", {"AB", "CD", "EF"}},
        {"mixed line ends", "AB\r\nCD\nEF\r\n", {"AB", "CD", "EF"}},
        {"line cut to 90 characters", ninetyFive + "\r\nZ\r\n", {std::string(90, 'x'), "Z"}},
        {"a lone CR is a character", "A\rB\r\n", {"A\rB"}},
        {"Ctrl-Z ends the data", "AB\r\n\x1A" "CD\r\n", {"AB"}},
        {"Ctrl-Z ends the last line", "AB\r\nCD\x1A" "EF\r\n", {"AB", "CD"}},
        {"empty file", "", {}},
        {"only line ends", "\r\n\n\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader takes no file argument and works on shared state, so each case puts its own
        // bytes in place before reading.
        MessageFile file(c.bytes);
        EXPECT_EQ(ReadAllLines(), c.lines);
    }
}

TEST_F(TableFileRead, StopsAtTheLengthMeasuredAtOpening) {
    // The file has grown since it was measured: what came after is not read.
    MessageFile file("AB\r\nCD\r\nEF\r\n");
    // Four bytes cover exactly "AB\r\n"; the eight bytes behind them are in the file but beyond
    // the measured length.
    MsgFileLength = 4;
    EXPECT_EQ(ReadAllLines(), (std::vector<std::string>{"AB"}));
}

TEST_F(TableFileRead, RewindStartsTheCountAgain) {
    MessageFile file("AB\nCD\n");
    EXPECT_EQ(ReadAllLines().size(), 2u);
    // The first pass has used up the measured length. Unless rewinding also resets the count of
    // bytes read, the second pass would end before its first line.
    MsgFile.rewind();
    EXPECT_EQ(ReadAllLines(), (std::vector<std::string>{"AB", "CD"}));
}

TEST_F(TableFileRead, ShortLineLeavesNothingOfTheLongerOneBefore) {
    MessageFile file(std::string(60, '7') + "\r\nAB\r\n");
    ASSERT_TRUE(ReadTableLine());
    ASSERT_TRUE(ReadTableLine());
    // The loop includes index LineBufferSize, so the buffer has one byte more than the longest
    // line. Fields are found by position, so leftover sevens would pass for data of the short
    // line.
    for (int i = 2; i <= LineBufferSize; ++i) EXPECT_EQ(LineBuffer[i], '\0') << i;
}

struct ParseCase {
    const char* name;
    const char* line;
    int result;
    std::map<int, FieldLayout> fields;  // every other field has length 0
};

TEST_F(TableFileFormatLine, Layouts) {
    // Each accepted field starts one separator after the end of the one before: lengths 12, 2, 6
    // and 20 give starts 0, 13, 16 and 23. Refused entries (numbers 0 and 11, lengths 0 and 61)
    // take no room, so field 4 starts at 5, right after the four characters of field 1.
    const std::vector<ParseCase> cases = {
        {"download layout", "(01-00003, 01:12, 02:02, 04:06, 05:20)", 0,
         {{1, {0, 12}}, {2, {13, 2}}, {4, {16, 6}}, {5, {23, 20}}}},
        {"bad numbers and lengths leave no gap", "(11-00001, 00:05, 01:04, 11:03, 02:00, 03:61, 04:02, 05:60)", 0,
         {{1, {0, 4}}, {4, {5, 2}}, {5, {8, 60}}}},
        {"any order: laid out as written", "(11-00002, 04:03, 01:02, 02:05)", 0,
         {{4, {0, 3}}, {1, {4, 2}}, {2, {7, 5}}}},
        {"a repeated field replaces the first, which keeps its room", "(11-00001, 01:02, 02:03, 01:04)", 0,
         {{2, {3, 3}}, {1, {7, 4}}}},
        {"numbers read like atoi", "(11-00001,  1: 5, +2:+3, -1:04)", 0, {{1, {0, 5}}, {2, {6, 3}}}},
        {"length missing at the end of the line", "(11-00001, 01:03, 02", 0, {{1, {0, 3}}}},
        {"no usable field", "(11-00001)", 0, {}},
        {"parenthesis alone", "(", 0, {}},
        {"not a format line", "11-00001, 01:02)", 1, {}},
        {"empty text", "", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A layout left by an earlier format line must not survive.
        ASSERT_EQ(ParseFormatLine("(99-00000, 06:09, 07:09, 08:09, 09:09, 10:09)"), 0);
        ASSERT_EQ(ParseFormatLine(c.line), c.result);
        // What a refused line does to the layout is checked by a separate test.
        if (c.result != 0) continue;
        for (int k = 1; k <= FieldCount; ++k) {
            const auto expected = c.fields.count(k) ? c.fields.at(k) : FieldLayout{};
            EXPECT_EQ(FORMAT_ARR[k].length, expected.length) << "field " << k;
            // A length of 0 marks a field as absent, and its start is then left unchecked.
            if (expected.length != 0) {
                EXPECT_EQ(FORMAT_ARR[k].start, expected.start) << "field " << k;
            }
        }
    }
}

TEST_F(TableFileFormatLine, RefusedLineLeavesTheLayout) {
    ASSERT_EQ(ParseFormatLine("(01-00001, 01:04)"), 0);
    // The refusal has to come before the old layout is cleared, or field 1 would lose its length
    // here.
    EXPECT_EQ(ParseFormatLine("#01-00001, 02:04"), 1);
    EXPECT_EQ(FORMAT_ARR[1].length, 4);
}

TEST_F(TableFileFormatLine, LayoutPastTheLineBufferStaysPastIt) {
    // Eleven field entries of 60: the running position goes far beyond 255
    // and must not wrap onto the start of the line.
    std::string line = "(11-00001";
    // Every entry moves the position by 61, its 60 characters and a separator. The last entry for
    // field 2 is the tenth, at 9 * 61 = 549, and the last for field 1 is the eleventh, at 10 * 61
    // = 610.
    for (int i = 0; i < 11; ++i) line += i % 2 ? ", 02:60" : ", 01:60";
    ASSERT_LE(line.size(), 90u);
    ASSERT_EQ(ParseFormatLine(line.c_str()), 0);
    EXPECT_EQ(FORMAT_ARR[1].start, 610);
    EXPECT_EQ(FORMAT_ARR[2].start, 549);
}

// Sets the current line as ReadTableLine would leave it.
void SetLine(const std::string& text) {
    // Clearing first leaves zero bytes behind a short text, and those are how the hex check
    // notices that the line has ended inside a field.
    std::memset(LineBuffer, 0, sizeof LineBuffer);
    std::memcpy(LineBuffer, text.data(), std::min<size_t>(text.size(), LineBufferSize));
}

struct HexCase {
    const char* name;
    const char* format;
    std::string line;
    int field;
    bool fails;
};

TEST_F(TableFileHexField, Check) {
    // Laid out as 60 digits, a blank, 28 digits and a blank, this fills 90 characters, so in the
    // format of its case field 2 starts at 90, where the line has no room left.
    const std::string ninety = std::string(60, '0') + ' ' + std::string(28, '0') + ' ';
    const std::vector<HexCase> cases = {
        {"digits and both letter cases", "(11-00001, 01:08)", "09afAF1b", 1, false},
        {"a letter past F", "(11-00001, 01:08)", "09afAG1b", 1, true},
        {"a space inside", "(11-00001, 01:04)", "12 4", 1, true},
        {"line ends inside the field", "(11-00001, 01:02, 02:04)", "12 AB", 2, true},
        {"line ends right after the field", "(11-00001, 01:02, 02:04)", "12 ABCD", 2, false},
        {"absent field passes", "(11-00001, 01:02)", "12", 3, false},
        {"field reaching past the 90 characters", "(11-00001, 01:60, 03:28, 02:02)", ninety + "12", 2, true},
        {"field wholly past the buffer", "(11-00001, 01:60, 02:60, 03:02)", std::string(90, '0'), 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error detail is a global that a failing case leaves set, while a passing case
        // expects 0, so the state is reset inside the loop as well.
        test::ResetRunState();
        ASSERT_EQ(ParseFormatLine(c.format), 0);
        SetLine(c.line);
        EXPECT_EQ(CheckHexField(c.field), c.fails);
        // A failing field is reported as its number plus one: field 2 leaves 3, the number an
        // error report for code 7 then shows in parentheses.
        EXPECT_EQ(FormatErrorDetail, c.fails ? c.field + 1 : 0);
    }
}

TEST_F(TableFileDescriptor, HexTextAndDroppedFields) {
    ASSERT_EQ(ParseFormatLine("(11-00001, 01:05, 02:06, 03:04, 05:20)"), 0);
    AddFieldDescriptor(1, 2, true);   // odd hex length: 5 / 2 bytes, 5 characters
    AddFieldDescriptor(2, 1, true);   // text: 6 bytes, 12 characters
    AddFieldDescriptor(3, 2, false);  // dropped
    AddFieldDescriptor(4, 2, true);   // absent
    AddFieldDescriptor(5, 1, true);
    DropFieldsFrom(6);
    // Each field has two hex digits in the descriptor: 02 for field 1, 06 for field 2, 00 for the
    // dropped and the absent one, 14 for the 20 characters of field 5, then zeros for the rest.
    EXPECT_STREQ(FORMAT_STR, "02060000140000000000");
    EXPECT_EQ(FORMAT_LEN, 5 + 12 + 40);
    EXPECT_EQ(FORMAT_ARR[3].length, 0) << "a dropped field leaves the records";
    // Halving the length is for the descriptor only; the layout keeps all five characters.
    EXPECT_EQ(FORMAT_ARR[1].length, 5);
}

TEST_F(TableFileDescriptor, DropFieldsFromRemovesEveryLaterField) {
    ASSERT_EQ(ParseFormatLine("(11-00001, 01:02, 02:02, 09:02, 10:02)"), 0);
    AddFieldDescriptor(1, 2, true);
    DropFieldsFrom(2);
    // Two hex characters make one byte, hence 01, while FORMAT_LEN counts the two characters.
    // Fields 9 and 10 were in the format line and must lose their lengths too, not just field 2.
    EXPECT_STREQ(FORMAT_STR, "01000000000000000000");
    EXPECT_EQ(FORMAT_LEN, 2);
    for (int k = 2; k <= FieldCount; ++k) EXPECT_EQ(FORMAT_ARR[k].length, 0) << k;
}

TEST_F(TableFileCopy, RawAndTextFields) {
    ASSERT_EQ(ParseFormatLine("(11-00001, 01:04, 05:06, 02:03)"), 0);
    // Ç, İ, ş in code page 857, then an ordinary letter.
    SetLine("0a1F \x80\x98\x9F" "A");
    char frame[64];
    // With no zero byte in the frame beforehand, the string comparisons pass only if each copy
    // ends its text with a NUL itself.
    std::memset(frame, 'x', sizeof frame);
    int position = 9;
    CopyFieldRaw(1, frame, position);
    EXPECT_EQ(position, 13);
    EXPECT_STREQ(frame + 9, "0a1F");
    // Text goes out as two hex digits per character, so six characters move the position from 13
    // to 25. The line has only four of them; the two missing ones are sent as blanks, 2020.
    CopyFieldAsText(5, frame, position);  // four characters, two missing
    EXPECT_EQ(position, 25);
    EXPECT_STREQ(frame + 9, "0a1F90C1DA412020");
    CopyFieldAsText(2, frame, position);  // starts past the line's end
    EXPECT_EQ(position, 31);
    EXPECT_STREQ(frame + 9, "0a1F90C1DA412020202020");
    // Neither kind of copy may move the position or touch the text for a field with length 0.
    CopyFieldAsText(3, frame, position);  // absent
    CopyFieldRaw(4, frame, position);
    EXPECT_EQ(position, 31);
    EXPECT_STREQ(frame + 9, "0a1F90C1DA412020202020");
}

}  // namespace
}  // namespace tavcom
