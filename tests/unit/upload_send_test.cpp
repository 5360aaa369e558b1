// The sending pass of every table and the text block 0xD2, against an
// in-memory register that acknowledges every frame and records what it got.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "state/run_settings.h"
#include "tests/support/link_fixture.h"
#include "tests/unit/upload_support.h"
#include "upload/table_file.h"
#include "upload/upload.h"

namespace tavcom {
namespace {

using test::CrLfLines;
using test::Message;
using test::MessageFile;

// Hex form of plain ASCII text (the register's codes equal the PC's there).
std::string Ascii(std::string_view text) {
    std::string hex;
    char pair[3];
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof pair, "%02X", c);
        hex += pair;
    }
    return hex;
}
std::string Spaces(int n) {
    std::string hex;
    for (int i = 0; i < n; ++i) hex += "20";
    return hex;
}
std::string Zeros(int n) { return std::string(static_cast<size_t>(n), '0'); }

std::string Header(const char* table, const char* formatStr) {
    const std::string head = std::string("/HDR1/") + table + "0000000000000100" + formatStr;
    return head + Zeros(120 - static_cast<int>(head.size()));
}

class UploadSend : public test::LinkFixture {
protected:
    // Runs the two passes the way the shell does for an accepted file.
    ErrorCode Upload(int16_t table, int16_t jobType) {
        Settings.Table_No = table;
        Settings.IsTuru = jobType;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(table));
        int32_t records = 0;
        const int refused = CheckTableFile(&records);
        EXPECT_EQ(refused, 0) << "detail " << FormatErrorDetail;
        if (refused != 0) return -1;
        return SendTableFile(records);
    }
    ErrorCode SendBlock() {
        Settings.Table_No = 0xD2;
        Settings.IsTuru = 0;
        std::memcpy(Settings.TableText, "D2", 3);
        return SendTextBlock();
    }
    // The data frames' texts after the packet and the header.
    std::vector<std::string> DataFrames() {
        auto packets = reg().packets();
        if (packets.size() < 2) return {};
        return {packets.begin() + 2, packets.end()};
    }
    // What reached the register, message by message, and that the upload
    // ended with the three EOTs.
    void ExpectClosedWithEot3() {
        const auto messages = reg().messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().kind, Message::Eot3);
        EXPECT_EQ(reg().count(Message::Eot3), 1);
    }
    void ExpectFramesWithinLimit() {
        for (const auto& frame : reg().frames())
            EXPECT_LE(frame.size() - 2, 250u) << "frame text, sequence digit included";
    }
};

struct TableCase {
    int16_t table;
    int16_t jobType;
    const char* fixture;
    const char* packet;
    const char* formatStr;
    std::vector<std::string> frames;
};

TEST_F(UploadSend, EveryTableFromItsFixture) {
    const std::string ekmek = Ascii("EKMEK") + Spaces(15);
    const std::string sut = "53" "5D" "54" + Spaces(17);                        // SÜT
    const std::string cay = "90" + Ascii("AY BARDA") + "D6" "49" + Spaces(9);   // ÇAY BARDAĞI
    const std::string kalem = Ascii("KALEM") + Spaces(7);
    const std::string silgi = "53" "C1" "4C" "47" "C1" + Spaces(7);              // SİLGİ
    const std::string kasa1 = Ascii("KASA 1") + Spaces(10);
    const std::string sube = "D7" + Ascii("UBE KASASI") + Spaces(5);            // ŞUBE KASASI
    const std::string kasiyer1 = Ascii("KAS") + "C1" + Ascii("YER 1") + Spaces(7);
    const std::string sonKasiyer = Ascii("SON KAS") + "C1" + Ascii("YER") + Spaces(5);
    const std::string nakit = Ascii("NAK") + "C1" + "54" + Spaces(15);
    const std::string kredi = Ascii("KRED") + "C1" + Ascii(" KARTI") + Spaces(9);
    const std::string digits60 = "012345678901234567890123456789012345678901234567890123456789";

    const std::vector<TableCase> cases = {
        {0x01, 0, "table01.txt", "/10-00/", "06010003140000000000",
         {"00000301"
          "000000000001" "01" "000150" + ekmek +
          "000000000002" "04" "001275" + sut +
          "000000000003" "80" "000999" + cay}},
        {0x01, 1, "table01.txt", "/10-00/", "06000003140000000000",
         {"00000301"
          "000000000001" "000150" + ekmek +
          "000000000002" "001275" + sut +
          "000000000003" "000999" + cay}},
        {0x01, 2, "table01.txt", "/10-00/", "06000003140000000000",
         {"00000301"
          "000000000001" "000150" + ekmek +
          "000000000002" "001275" + sut +
          "000000000003" "000999" + cay}},
        {0x11, 0, "table11.txt", "/10-00/", "020100040C0000000000",
         {"00000201" "0001" "0A" "00001500" + kalem + "00A2" "1b" "0000FFFF" + silgi}},
        {0x11, 1, "table11.txt", "/10-00/", "020000040C0000000000",
         {"00000201" "0001" "00001500" + kalem + "00A2" "0000FFFF" + silgi}},
        {0x11, 2, "table11.txt", "/10-02/", "02000000000000000000", {"00000201" "0001" "00A2"}},
        {0x12, 0, "table12.txt", "/10-00/", "030F0000000000000000",
         {"00000201" "000001" "0123456789ABCDEF0123456789ABCD" "00A1B2" + Zeros(30)}},
        {0x12, 2, "table12.txt", "/10-02/", "03000000000000000000", {"00000201" "000001" "00A1B2"}},
        {0x13, 1, "table13.txt", "/10-00/", "031E0000000000000000",
         {"00000201" "000001" + digits60 + "0000F2" "ABCD" + Zeros(56)}},
        {0x13, 2, "table13.txt", "/10-02/", "03000000000000000000", {"00000201" "000001" "0000F2"}},
        {0x31, 0, "table31.txt", "/10-00/", "02010204100000000000",
         {"00000201" "0001" "01" "0002" "00012345" + kasa1 + "0002" "02" "0003" "00054321" + sube}},
        {0x31, 1, "table31.txt", "/10-00/", "02000204100000000000",
         {"00000201" "0001" "0002" "00012345" + kasa1 + "0002" "0003" "00054321" + sube}},
        {0x32, 2, "table31.txt", "/10-02/", "02000000000000000000", {"00000201" "0001" "0002"}},
        {0x33, 0, "table33.txt", "/10-00/", "04000000000000000000", {"00000301" "0000000A" "1234abcd" "FFFFFFFF"}},
        {0x34, 1, "table33.txt", "/10-00/", "04000000000000000000", {"00000301" "0000000A" "1234abcd" "FFFFFFFF"}},
        {0x35, 2, "table33.txt", "/10-02/", "04000000000000000000", {"00000301" "0000000A" "1234abcd" "FFFFFFFF"}},
        {0x41, 0, "table41.txt", "/10-00/", "01020100100000000000",
         {"00000201" "01" "0010" "01" + kasiyer1 + "0F" "00A0" "0F" + sonKasiyer}},
        {0x41, 2, "table41.txt", "/10-00/", "01020100100000000000",
         {"00000201" "01" "0010" "01" + kasiyer1 + "0F" "00A0" "0F" + sonKasiyer}},
        {0xA4, 0, "tableA4.txt", "/10-00/", "01140000000000000000", {"00000201" "01" + nakit + "02" + kredi}},
        {0xA4, 2, "tableA4.txt", "/10-00/", "01140000000000000000", {"00000201" "01" + nakit + "02" + kredi}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << std::hex << c.table << " job type " << c.jobType);
        TearDown();
        SetUp();
        auto file = MessageFile::Fixture(c.fixture);
        ASSERT_EQ(Upload(c.table, c.jobType), 0);
        const auto packets = reg().packets();
        ASSERT_GE(packets.size(), 2u);
        EXPECT_EQ(packets[0], c.packet);
        char table[3];
        std::snprintf(table, sizeof table, "%02X", static_cast<unsigned>(c.table));
        EXPECT_EQ(packets[1], Header(table, c.formatStr));
        EXPECT_EQ(DataFrames(), c.frames);
        ExpectClosedWithEot3();
    }
}

TEST_F(UploadSend, WireOrderOfAnUpload) {
    auto file = MessageFile::Fixture("table33.txt");
    ASSERT_EQ(Upload(0x33, 0), 0);
    std::vector<Message::Kind> kinds;
    for (const auto& m : reg().messages()) kinds.push_back(m.kind);
    EXPECT_EQ(kinds, (std::vector<Message::Kind>{Message::CallUp, Message::Frame, Message::Frame, Message::Frame,
                                                 Message::Eot3}));
    // One sequence digit per frame, counting on across packet, header and data.
    const auto frames = reg().frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0][0], '0');
    EXPECT_EQ(frames[1][0], '1');
    EXPECT_EQ(frames[2][0], '2');
}

TEST_F(UploadSend, FormatLineOnlySendsNoDataFrame) {
    MessageFile file(CrLfLines({"(33-00000, 01:08)"}));
    ASSERT_EQ(Upload(0x33, 0), 0);
    EXPECT_EQ(reg().packets().size(), 2u);
    EXPECT_TRUE(DataFrames().empty());
    ExpectClosedWithEot3();
}

// The file changes between the checking pass and the sending pass (another
// program rewrites it in place, or cuts it): the sending pass sends exactly
// the records the check counted or fails. A record the check did not count
// never goes out, and a table that lost records is not closed (no last
// frame, no EOTs), so the register keeps none of it.
TEST_F(UploadSend, AFileChangedSinceTheCheckIsNotSent) {
    const std::string format01 = "(01-00002, 01:12, 02:02, 04:06, 05:08)";
    struct Case {
        const char* name;
        int16_t table;
        std::string checked;
        std::string sent;  // the same file when the sending pass reads it
    } cases[] = {
        // A comment line becomes a record of the same length.
        {"CommentBecomesARecord", 0x01,
         CrLfLines({format01, "000000000001 01 000150 EKMEK   ", "#00000000002 01 000150 SUT     "}),
         CrLfLines({format01, "000000000001 01 000150 EKMEK   ", "000000000002 01 000150 SUT     "})},
        // A record numbered 0 (not sent) is renumbered.
        {"NumberZeroBecomesOne", 0x41, CrLfLines({"(41-00002, 01:02, 02:02, 03:02, 05:08)", "00 01 02 ABC     "}),
         CrLfLines({"(41-00002, 01:02, 02:02, 03:02, 05:08)", "01 01 02 ABC     "})},
        // The file is cut after its first record.
        {"CutShort", 0x33, CrLfLines({"(33-00003, 01:08)", "0000000A", "0000000B", "0000000C"}),
         CrLfLines({"(33-00003, 01:08)", "0000000A"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MessageFile file(c.checked);
        Settings.Table_No = c.table;
        Settings.IsTuru = 0;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(c.table));
        int32_t records = 0;
        ASSERT_EQ(CheckTableFile(&records), 0) << "detail " << FormatErrorDetail;
        std::ofstream(file.path(), std::ios::binary | std::ios::in) << c.sent;
        std::filesystem::resize_file(file.path(), c.sent.size());
        EXPECT_EQ(SendTableFile(records), Err::FileOpen);
        EXPECT_EQ(reg().count(Message::Eot3), 0) << "the table was closed";
        for (const std::string& frame : DataFrames())
            EXPECT_EQ(frame[7], '0') << "a last frame went out: " << frame;
        size_t sent = 0;
        for (const std::string& frame : DataFrames()) sent += std::stoul(frame.substr(4, 2), nullptr, 16);
        EXPECT_LE(sent, static_cast<size_t>(records)) << "a record the check did not count went out";
    }
}

TEST_F(UploadSend, LastRecordWithoutLineEndIsSent) {
    MessageFile file("(33-00002, 01:08)\r\n0000000A\r\n0000000B");
    ASSERT_EQ(Upload(0x33, 0), 0);
    EXPECT_EQ(DataFrames(), std::vector<std::string>{"00000201" "0000000A" "0000000B"});
    ExpectClosedWithEot3();
}

TEST_F(UploadSend, RecordsThatDoNotFitStartANewFrame) {
    struct Case {
        int records;
        std::vector<std::string> heads;  // positions 1..8 of each data frame
    };
    // Sixty characters a record: four fit into a frame.
    const std::vector<Case> cases = {
        {4, {"00000401"}},
        {5, {"00000400", "00000101"}},
        {8, {"00000400", "00000401"}},
        {9, {"00000400", "00000400", "00000101"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        TearDown();
        SetUp();
        std::vector<std::string> lines{"(33-00000, 01:60)"};
        for (int i = 0; i < c.records; ++i) {
            char number[12];
            std::snprintf(number, sizeof number, "%04X", static_cast<unsigned>(i) & 0xFFFFu);
            lines.push_back(std::string(56, 'A') + number);
        }
        MessageFile file(CrLfLines(lines));
        ASSERT_EQ(Upload(0x33, 0), 0);
        const auto frames = DataFrames();
        ASSERT_EQ(frames.size(), c.heads.size());
        int next = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            EXPECT_EQ(frames[f].substr(0, 8), c.heads[f]);
            const size_t inFrame = (frames[f].size() - 8) / 60;
            EXPECT_EQ(frames[f].size(), 8 + inFrame * 60);
            for (size_t r = 0; r < inFrame; ++r, ++next) {
                char number[8];
                std::snprintf(number, sizeof number, "%04X", next);
                EXPECT_EQ(frames[f].substr(8 + r * 60 + 56, 4), number) << "records stay in order";
            }
        }
        EXPECT_EQ(next, c.records);
        ExpectFramesWithinLimit();
        ExpectClosedWithEot3();
    }
}

TEST_F(UploadSend, FrameFilledToTheLastCharacter) {
    // One character a record: 241 fill a frame to 250 characters exactly.
    std::vector<std::string> lines{"(33-00000, 01:01)"};
    for (int i = 0; i < 242; ++i) lines.push_back(std::string(1, "0123456789ABCDEF"[i % 16]));
    MessageFile file(CrLfLines(lines));
    ASSERT_EQ(Upload(0x33, 0), 0);
    const auto frames = DataFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 8), "0000F100");
    EXPECT_EQ(frames[0].size(), 8u + 241u);
    EXPECT_EQ(frames[1], "00000101" "1");
    ExpectFramesWithinLimit();
}

TEST_F(UploadSend, Table01BitNumberBecomesAMask) {
    struct Case {
        char bit;
        const char* mask;
    };
    const std::vector<Case> cases = {
        {'0', "01"}, {'1', "01"}, {'2', "02"}, {'3', "04"}, {'4', "08"}, {'5', "10"}, {'6', "20"},
        {'7', "40"}, {'8', "80"}, {'9', "10"}, {'A', "00"}, {'F', "00"}, {'a', "00"}, {'f', "00"},
    };
    std::vector<std::string> lines{"(01-00014, 01:12, 02:02)"};
    std::string expected = "00000E01";
    for (const auto& c : cases) {
        lines.push_back(std::string("000000000001 0") + c.bit);
        expected += std::string("000000000001") + c.mask;
    }
    MessageFile file(CrLfLines(lines));
    ASSERT_EQ(Upload(0x01, 0), 0);
    EXPECT_EQ(DataFrames(), std::vector<std::string>{expected});
}

TEST_F(UploadSend, Table01MaskStandsWhereTheFormatLinePutsField2) {
    // Field 1 of 7, 12 and 14 characters, and field 2 laid out first: the mask
    // replaces field 2's bit number, field 1 goes out as the file has it.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* formatStr;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"12-character barcode",
         {"(01-00002, 01:12, 02:02, 04:06)", "869000000011 03 000500", "869000000012 08 001275"},
         "06010003000000000000",
         "00000201" "869000000011" "04" "000500" "869000000012" "80" "001275"},
        {"14-character barcode",
         {"(01-00002, 01:14, 02:02, 04:06)", "86900000000011 03 000500", "86900000000022 08 001275"},
         "07010003000000000000",
         "00000201" "86900000000011" "04" "000500" "86900000000022" "80" "001275"},
        {"7-character barcode",
         {"(01-00002, 01:07, 02:02, 04:06)", "8690011 03 000500", "8690022 08 001275"},
         "03010003000000000000",
         "00000201" "8690011" "04" "000500" "8690022" "80" "001275"},
        {"field 2 before field 1",
         {"(01-00001, 02:02, 01:12, 04:06)", "05 869000000011 000500"},
         "06010003000000000000",
         "00000101" "869000000011" "10" "000500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MessageFile file(CrLfLines(c.lines));
        ASSERT_EQ(Upload(0x01, 0), 0);
        const auto packets = reg().packets();
        ASSERT_GE(packets.size(), 2u);
        EXPECT_EQ(packets[1], Header("01", c.formatStr));
        EXPECT_EQ(DataFrames(), std::vector<std::string>{c.frame});
    }
}

TEST_F(UploadSend, Table01DownloadGoesBackByteForByte) {
    // What the register sends of table 0x01 (header, then one data frame),
    // written into a table file by the download's decoding, then uploaded:
    // the records must reach the register exactly as they left it.
    struct Case {
        const char* name;
        const char* pairs;  // the header's byte lengths of fields 1..5
        std::string records;
    };
    const std::string cay = "90" "41" "59" + Spaces(7);  // ÇAY
    const std::string su = "53" "55" + Spaces(8);
    const std::vector<Case> cases = {
        {"6 bytes (12 characters)", "060100040A",
         "869000000011" "01" "00000500" + cay + "869000000012" "80" "00001275" + su},
        {"7 bytes (14 characters)", "070100040A",
         "86900000000011" "08" "00000500" + cay + "86900000000022" "10" "00001275" + su},
        {"4 bytes (8 characters)", "040100040A",
         "86900011" "02" "00000500" + cay + "86900022" "40" "00001275" + su},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Settings.Komut = 0x20;
        Settings.Table_No = 0x01;
        std::memcpy(Settings.TableText, "01", 3);
        openMessageFile();
        const std::string header = std::string("0/HDR1/01000002") + "0000000000" + c.pairs;
        std::snprintf(RxRecord, sizeof RxRecord, "%s", header.c_str());
        HeadDecode();
        const std::string data = "00000201" + c.records;
        std::snprintf(RxRecord, sizeof RxRecord, "0%s", data.c_str());
        DataDecode(DecodeFlag::KeepVatLine);
        const std::string table = messageFileBytes();

        MessageFile file(table);
        ASSERT_EQ(Upload(0x01, 0), 0) << table;
        EXPECT_EQ(DataFrames(), std::vector<std::string>{data}) << table;
    }
}

TEST_F(UploadSend, Table41SendsAtMostFifteenNumberedRecords) {
    std::vector<std::string> lines{"(41-00020, 01:02, 02:04, 03:02)", "00 0000 00 zero", "AB 0000 00 not decimal"};
    for (int n = 1; n <= 20; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%02d %04d 00", n, n);
        lines.push_back(line);
    }
    MessageFile file(CrLfLines(lines));
    ASSERT_EQ(Upload(0x41, 0), 0);
    // Eight characters a record: thirty fit into a frame.
    std::string expected = "00000F01";
    for (int n = 1; n <= 15; ++n) {
        char record[16];
        std::snprintf(record, sizeof record, "%02X%04d00", n, n);
        expected += record;
    }
    EXPECT_EQ(DataFrames(), std::vector<std::string>{expected});
}

TEST_F(UploadSend, BareLfFileSendsTheSameFrames) {
    const std::string crlf = test::ReadBytes(test::UploadFixture("table31.txt"));
    std::vector<std::vector<std::string>> sent;
    for (const std::string& bytes : {crlf, test::WithBareLf(crlf)}) {
        TearDown();
        SetUp();
        MessageFile file(bytes);
        ASSERT_EQ(Upload(0x31, 0), 0);
        sent.push_back(reg().packets());
    }
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[1].size(), 3u) << "packet, header and the frame with both records";
}

TEST_F(UploadSend, SecondFormatLineIsNotSentButACommentIsData) {
    // Field 1 does not cover position 0, so a '(' line passes the check; the
    // sending pass passes over it all the same. Table 0x33 takes '#' lines as
    // records.
    MessageFile file(CrLfLines({"(33-00003, 05:01, 01:04)", "x 0001", "( 0002", "# 0003"}));
    ASSERT_EQ(Upload(0x33, 0), 0);
    EXPECT_EQ(DataFrames(), std::vector<std::string>{"00000201" "0001" "0003"});
}

TEST_F(UploadSend, ShowsEveryRecordLine) {
    struct Case {
        int16_t table;
        const char* fixture;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        // Table 0x41 shows the count of records taken before each line, and
        // the line with its number already in hex.
        {0x41, "table41.txt",
         {"    0 01 0010 01 KAS\x98YER 1", "    1 00 0020 02 SIFIR KAYIT", "    1 0F 00A0 0F SON KAS\x98YER",
          "    2 16 0030 03 ONALTI"}},
        // Table 0x12 shows the line as read, before its fill.
        {0x12, "table12.txt", {"    0 000001 0123456789ABCDEF0123456789ABCD", "    1 00A1B2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        TearDown();
        SetUp();
        auto file = MessageFile::Fixture(c.fixture);
        Settings.Table_No = c.table;
        int32_t records = 0;
        ASSERT_EQ(CheckTableFile(&records), 0);
        test::RecordedProgress progress;
        ASSERT_EQ(SendTableFile(records), 0);
        std::vector<std::string> numbered;
        for (const auto& line : progress.lines())
            if (line.size() > 6 && line[5] == ' ' && line[4] >= '0' && line[4] <= '9') numbered.push_back(line);
        EXPECT_EQ(numbered, c.shown);
    }
}

TEST_F(UploadSend, FailuresEndTheUploadAtOnce) {
    struct Case {
        const char* name;
        int acknowledged;  // tries answered before the failing one
        test::Reply reply;
        ErrorCode code;
        size_t framesSeen;  // frame messages the register saw
    };
    const std::vector<Case> cases = {
        {"call-up never answered", 0, test::replies::Silence(), 9, 0},
        {"header refused", 2, test::replies::Nak(), 11, 1 + 3},
        {"second data frame refused", 4, test::replies::Nak(), 11, 3 + 3},
        {"register gives up mid-upload", 4, test::replies::Eot(), 13, 3 + 3},
        {"register falls silent mid-upload", 4, test::replies::Silence(), 9, 3 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::string> lines{"(33-00000, 01:60)"};
        for (int i = 0; i < 9; ++i) lines.push_back(std::string(60, 'B'));
        MessageFile file(CrLfLines(lines));
        for (int i = 0; i < c.acknowledged; ++i) reg().script({test::replies::Ack()});
        reg().failTries(3, c.reply);
        EXPECT_EQ(Upload(0x33, 0), c.code);
        EXPECT_EQ(static_cast<size_t>(reg().count(Message::Frame)), c.framesSeen);
        EXPECT_EQ(reg().count(Message::Eot3), 0) << "no closing EOTs after a failure";
    }
}

// ------------------------------------------------------------ text block 0xD2

struct BlockCase {
    const char* name;
    std::string bytes;
    std::string text;  // the 180 characters in hex, as the register receives them
};

TEST_F(UploadSend, TextBlockInTwoFrames) {
    const std::string sixLines =
        // TAVCOM MAĞAZASI
        Ascii("TAVCOM MA") + "D6" + Ascii("AZASI") + Spaces(15) +
        // (ilk satır parantezle): a '(' line is text here
        Ascii("(ilk sat") + "9C" + Ascii("r parantezle)") + Spaces(8) +
        // so is a '#' line; the empty line before it is skipped
        Ascii("#yorum da metindir") + Spaces(12) +
        // a line of 42 characters is cut to 30
        Ascii("KIRK KARAKTERL") + "C1" + Ascii("K UZUN B") + "C1" + Ascii("R SATI") +
        // BEŞİNCİ SATIR
        Ascii("BE") + "D7" "C1" + Ascii("NC") + "C1" + Ascii(" SATIR") + Spaces(17) +
        Ascii("ALTINCI SATIR") + Spaces(17);
    const std::vector<BlockCase> cases = {
        {"fixture: seventh line ignored", test::ReadBytes(test::UploadFixture("tableD2.txt")), sixLines},
        {"empty file: 180 spaces", "", Spaces(180)},
        {"last line without a line end is a line", "AB\r\nCD", Ascii("AB") + Spaces(28) + Ascii("CD") + Spaces(148)},
        {"bare line feeds", "AB\nCD\n", Ascii("AB") + Spaces(28) + Ascii("CD") + Spaces(148)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(c.text.size(), 360u);
        MessageFile file(c.bytes);
        ASSERT_EQ(SendBlock(), 0);
        const auto packets = reg().packets();
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(packets[0], "/10-00/");
        EXPECT_EQ(packets[1], "/HDR1/00D2" + Zeros(110));
        EXPECT_EQ(packets[2], "00007900" + c.text.substr(0, 242));
        EXPECT_EQ(packets[3], "00793B01" + c.text.substr(242));
        ExpectClosedWithEot3();
    }
}

TEST_F(UploadSend, TextBlockFailureSendsNoEot) {
    MessageFile file("");
    reg().script({test::replies::Ack(), test::replies::Ack(), test::replies::Ack()});
    reg().failTries(3, test::replies::Nak());
    EXPECT_EQ(SendBlock(), 11);
    EXPECT_EQ(reg().count(Message::Eot3), 0);
}

}  // namespace
}  // namespace tavcom
