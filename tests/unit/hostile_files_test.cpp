// Hostile table files into the upload, against the in-memory register: lines
// far longer than the 90-character line buffer, layouts that reach beyond the
// line or need more than a frame can carry, binary garbage, a sparse file of a
// gigabyte. Each file is either refused with its line and detail before the
// register is contacted, or sent whole in frames that fit the transmit buffer.
// The ASan build proves that nothing is read or written outside a buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "link/link.h"
#include "state/run_settings.h"
#include "tests/support/link_fixture.h"
#include "tests/support/temp_path.h"
#include "unit/upload_support.h"
#include "upload/table_file.h"
#include "upload/upload.h"

namespace tavcom::test {
namespace {

struct FileCase {
    const char* name;
    int16_t table;
    std::string content;
    int refusedLine;  // 0: accepted
    int16_t detail;   // FormatErrorDetail of a refused file
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string Garbage(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(0x80 | (random() & 0x7F));
    // Line ends and zero bytes among them, so the reader sees many short lines.
    for (size_t i = 7; i < n; i += 23) bytes[i] = '\n';
    for (size_t i = 11; i < n; i += 37) bytes[i] = '\0';
    return bytes;
}

const std::string kHex300(300, 'A');

class HostileTableFile : public LinkFixture, public testing::WithParamInterface<FileCase> {};

// The frames the PC put on the line: sequence digit and printable text only,
// short enough for STX, checksum, CR and terminator to fit the 260-byte buffer.
void ExpectFramesFit(const std::vector<std::string>& frames) {
    for (const std::string& f : frames) {
        EXPECT_LE(f.size() + 3, sizeof TxBuffer) << f;
        for (unsigned char c : f) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << int(c) << " in " << f;
    }
}

TEST_P(HostileTableFile, IsRefusedOrSentWhole) {
    const FileCase& c = GetParam();
    Settings.Komut = 0x10;
    Settings.Table_No = c.table;
    std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(c.table));
    MessageFile file(c.content);

    int32_t records = 0;
    const int refused = CheckTableFile(&records);
    EXPECT_EQ(refused, c.refusedLine);
    if (refused != 0) {
        EXPECT_EQ(FormatErrorDetail, c.detail);
        EXPECT_TRUE(line().sent().empty()) << "a refused file reached the line";
        return;
    }
    ASSERT_EQ(SendTableFile(records), 0);
    ExpectFramesFit(reg().frames());
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileTableFile,
    testing::Values(
        // The line is cut to 90 characters; the field within them is sent.
        FileCase{"LineOf300Characters", 0x33, "(33-00001, 01:60)\r\n" + kHex300 + "\r\n", 0, 0},
        // Field 2 lies at 61..120, past the line buffer: it fails its check (detail 3).
        FileCase{"FieldBeyondTheLine", 0x11, "(11-00001, 01:60, 02:60)\r\n" + kHex300 + "\r\n", 2, 3},
        // Field 1 laid out behind four other fields, at 244..303: past the line
        // buffer and past what an 8-bit start could hold.
        FileCase{"FieldStartingPastTheBuffer", 0x11,
                 "(11-00001, 03:60, 06:60, 07:60, 08:60, 01:60, 02:04)\r\n" + kHex300 + "\r\n", 2, 2},
        // 60 + 60 + 60 hex characters and 60 text characters (120 on the wire):
        // 300 characters per record, more than the 241 a frame carries.
        // No data line can meet that layout, so the file holds the format line alone.
        FileCase{"RecordLongerThanAFrame", 0x11, "(11-00001, 01:60, 02:60, 04:60, 05:60)\r\n", 1,
                 RecordTooLongDetail},
        // The checked fields fill the line; the text field lies wholly past it and
        // goes out as spaces: 207 characters a record, one record a frame.
        FileCase{"TextFieldPastTheBuffer", 0x11,
                 "(11-00002, 01:58, 02:01, 04:28, 05:60)\r\n" + std::string(58, '1') + " 2 " +
                     std::string(28, '4') + "\r\n" + std::string(58, '3') + " 2 " + std::string(28, '4') + "\r\n",
                 0, 0},
        FileCase{"BinaryGarbage", 0x11, Garbage(4096, 1), 1, 1},
        // A good format line, then garbage: refused at the first data line.
        FileCase{"GarbageAfterTheFormatLine", 0x12, "(12-00001, 01:06, 02:30)\r\n" + Garbage(4096, 2), 2, 2},
        // Zero bytes inside fields count as characters that are not hex digits.
        FileCase{"ZeroBytesInAField", 0x33, std::string("(33-00001, 01:04)\r\n12\0\0\r\n", 25), 2, 2},
        // A format line of 300 characters: field entries past the 90th character are cut off.
        FileCase{"LongFormatLine", 0x33, "(33-00001" + std::string(291, ',') + "\r\n0000\r\n", 2, 2}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// A table file of a gigabyte, as `truncate -s 1G` leaves it: a few real lines,
// then zero bytes to the end. Its length is measured right, and both passes stop
// where the lines tell them to, without walking the gigabyte.
class HostileSparseFile : public LinkFixture {
protected:
    void TearDown() override {
        MsgFile.close();
        if (!path_.empty()) std::remove(path_.c_str());
        LinkFixture::TearDown();
    }
    void Open(int16_t table, const std::string& head) {
        path_ = WriteTempFile("tavcom-sparse", head).string();
        ASSERT_FALSE(path_.empty());
        std::error_code error;
        std::filesystem::resize_file(path_, std::uintmax_t{1} << 30, error);
        ASSERT_FALSE(error) << error.message();
        Settings.Komut = 0x10;
        Settings.Table_No = table;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(table));
        ASSERT_TRUE(MsgFile.open(path_, DosTextFile::Mode::ReadText));
        MsgFileLength = MsgFile.length();
        EXPECT_EQ(MsgFileLength, int32_t{1} << 30);
    }
    std::string path_;
};

TEST_F(HostileSparseFile, TableFileIsRefusedAtItsFirstBadLine) {
    Open(0x33, "(33-00001, 01:04)\r\nXY\r\n");
    EXPECT_EQ(CheckTableFile(), 2);
    EXPECT_EQ(FormatErrorDetail, 2);
    EXPECT_LT(MsgFile.consumed(), 64u) << "the check read on past the refused line";
    EXPECT_TRUE(line().sent().empty());
}

TEST_F(HostileSparseFile, TextBlockTakesSixLinesAndStops) {
    Open(0xD2, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
    EXPECT_EQ(SendTextBlock(), 0);
    EXPECT_LT(MsgFile.consumed(), 64u) << "the text block read on past its six lines";
    ASSERT_EQ(reg().frames().size(), 4u);  // packet, header, two frames
    ExpectFramesFit(reg().frames());
}

}  // namespace
}  // namespace tavcom::test
