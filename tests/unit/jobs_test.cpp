// The download and control jobs against a scripted register: the packets each
// job sends, what follows them, and what the receiving jobs write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "link/jobs.h"
#include "link/link.h"
#include "shell/job_table.h"
#include "tests/support/link_fixture.h"
#include "tests/support/temp_path.h"

namespace tavcom {
namespace {

using test::Message;
using test::ScriptedRegister;
namespace r = test::replies;

class Jobs : public test::LinkFixture {
protected:
    static void Table(int16_t number, const char* text) {
        Settings.Table_No = number;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "%s", text);
    }
    static void JobType(int16_t type) {
        Settings.IsTuru = type;
        std::snprintf(Settings.IsTuruText, sizeof Settings.IsTuruText, "%02u", static_cast<unsigned>(type) % 100u);
    }
    static void Param(const char* text) { std::snprintf(Settings.Paramet1, sizeof Settings.Paramet1, "%s", text); }

    // Record texts as the register sends them (the sequence digit comes from Frame).
    static std::string Header(const std::string& count, const std::string& pairs) {
        return "/HDR1/0000" + count + "0000000000" + pairs;
    }
    static std::string Data(const std::string& records, const std::string& body) {
        return "0000" + records + "01" + body;
    }

    std::vector<Message::Kind> Kinds() {
        std::vector<Message::Kind> kinds;
        for (const Message& m : reg().messages()) kinds.push_back(m.kind);
        return kinds;
    }
};

// ---- the packets ----

struct PacketCase {
    const char* name;
    int16_t komut;
    int16_t table;
    const char* tableText;
    int16_t jobType;
    const char* param;
    const char* packet;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class JobsPacket : public Jobs, public ::testing::WithParamInterface<PacketCase> {};

// The job the program would run for the pair.
ErrorCode RunJob(int16_t komut, int16_t table) {
    const JobRow* job = FindJob(komut);
    const TableRoute* route = job != nullptr ? FindRoute(*job, table) : nullptr;
    return route != nullptr && route->run != nullptr ? route->run().code : ErrorCode{-1};
}

TEST_P(JobsPacket, SendsThePacketAfterTheCallUp) {
    const PacketCase& c = GetParam();
    Settings.Komut = c.komut;
    Table(c.table, c.tableText);
    JobType(c.jobType);
    Param(c.param);
    openMessageFile();
    EXPECT_EQ(RunJob(c.komut, c.table), 0);
    const std::vector<std::string> packets = reg().packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back(), c.packet);
    ASSERT_GE(reg().messages().size(), 2u);
    EXPECT_EQ(reg().messages()[0].kind, Message::CallUp);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobsPacket,
    ::testing::Values(
        PacketCase{"read_type0", 0x20, 0x11, "11", 0, "-", "/20-00/11/"},
        PacketCase{"read_type0_ignores_param", 0x20, 0x11, "11", 0, "X", "/20-00/11/"},
        PacketCase{"read_type2_default_param", 0x20, 0x41, "41", 2, "-", "/20-02/41////010000000000/"},
        PacketCase{"read_type1_default_param", 0x20, 0x12, "12", 1, "-", "/20-01/12////010000000000/"},
        PacketCase{"read_type1_param", 0x20, 0x11, "11", 1, "X", "/20-01/11/X/"},
        PacketCase{"read_param_ending_in_slash", 0x20, 0x11, "11", 1, "X/", "/20-01/11/X/"},
        PacketCase{"read_special", 0x20, 0xC0, "C0", 0, "-", "/21-00/C0/"},
        PacketCase{"rje", 0x32, 0x20, "20", 0, "-", "/32-20/"},
        PacketCase{"rje_param", 0x32, 0x31, "31", 0, "P", "/32-31/P/"},
        PacketCase{"request50", 0x50, 0x11, "11", 2, "P", "/50-00/"},
        PacketCase{"request80_type0", 0x80, 0x00, "00", 0, "-", "/80-00/"},
        PacketCase{"request80_type0_drops_param", 0x80, 0x00, "00", 0, "P", "/80-00/"},
        PacketCase{"request80_type1", 0x80, 0x00, "00", 1, "P", "/80-00///P/"},
        PacketCase{"request80_type2", 0x80, 0x00, "00", 2, "P", "/80-01///P/"},
        PacketCase{"request80_no_param", 0x80, 0x00, "00", 2, "-", "/80-00/"},
        PacketCase{"request80_slash_always", 0x80, 0x00, "00", 1, "P/", "/80-00///P//"},
        PacketCase{"request90", 0x90, 0x11, "11", 0, "-", "/90-00/"},
        PacketCase{"command91", 0x91, 0x00, "00", 0, "-", "/91-00/"},
        PacketCase{"status", 0x99, 0x00, "00", 0, "-", "/99-00/"}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

TEST_F(Jobs, Request80RewritesTheJobType) {
    Settings.Komut = 0x80;
    JobType(2);
    Param("P");
    openMessageFile();
    ASSERT_EQ(JobRequest80(), 0);
    EXPECT_EQ(Settings.IsTuru, 1);
    EXPECT_STREQ(Settings.IsTuruText, "01");
}

// ---- what follows the packet ----

// The jobs that expect no records: the call-up, their packet, three EOTs.
struct NoAnswerCase {
    const char* name;
    int16_t komut;
    int16_t table;
    const char* tableText;
};

void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class JobsWithoutAnswer : public Jobs, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(JobsWithoutAnswer, EndWithThreeEots) {
    const NoAnswerCase& c = GetParam();
    Settings.Komut = c.komut;
    Table(c.table, c.tableText);
    ASSERT_EQ(RunJob(c.komut, c.table), 0);
    EXPECT_EQ(Kinds(), (std::vector<Message::Kind>{Message::CallUp, Message::Frame, Message::Eot3}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobsWithoutAnswer,
                         ::testing::Values(NoAnswerCase{"Command91", 0x91, 0x00, "00"},
                                           NoAnswerCase{"RjeSwitch", 0x32, 0x10, "10"}),
                         [](const ::testing::TestParamInfo<NoAnswerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Jobs, FailedPacketEndsTheJobWithItsCode) {
    reg().script({r::Ack()});     // call-up
    reg().failTries(3, r::Nak()); // packet
    EXPECT_EQ(JobCommand91(), 11);
    EXPECT_EQ(reg().count(Message::Eot3), 0);
}

TEST_F(Jobs, FailedCallUpSendsNoPacket) {
    reg().failTries(3, r::Silence());
    openMessageFile();
    EXPECT_EQ(JobStatus(), 9);
    EXPECT_EQ(reg().count(Message::Frame), 0);
}

TEST_F(Jobs, StatusWritesOneLinePerRecord) {
    Settings.Komut = 0x99;
    openMessageFile();
    reg().setRecords({ScriptedRegister::Frame('0', "AB12xxxx"), ScriptedRegister::Frame('1', "/HDR1/00")});
    ASSERT_EQ(JobStatus(), 0);
    EXPECT_EQ(Kinds()[2], Message::HandOver);
    EXPECT_EQ(messageFileBytes(), "STATUS = AB-12\r\nSTATUS = /H-DR\r\n");
}

// ---- table downloads ----

TEST_F(Jobs, LayoutDownloadWritesAnUploadableFile) {
    Settings.Komut = 0x20;
    Table(0x12, "12");
    openMessageFile();
    RecordLayout.recordLength = 99;  // whatever an earlier download left
    reg().setRecords({ScriptedRegister::Frame('0', Header("0002", "0201")),
                      ScriptedRegister::Frame('1', Data("02", "AAAA11BBBB22"))});
    ASSERT_EQ(JobReadTable(), 0);
    EXPECT_EQ(messageFileBytes(), "(12-00002, 01:04, 02:02)\r\nAAAA 11\r\nBBBB 22\r\n");
}

TEST_F(Jobs, SpecialDownloadWritesAtOnce) {
    Settings.Komut = 0x20;
    Table(0xD7, "D7");
    openMessageFile();
    reg().setRecords({ScriptedRegister::Frame('0', "00000001" "01" "0100" "0800")});
    ASSERT_EQ(JobReadSpecialTable(DecodeFlag::WriteVatLine, "D7"), 0);
    EXPECT_EQ(messageFileBytes(), "#KDV ORAN, 01:01, 02:08#\r\n");
}

// Table 01 first fetches D7 (its own call-up and packet); the table 01 packet
// then enters with ENQ alone and carries sequence digit '0' again. The scripted
// register sends the same records after each hand-over: read as table D7 they
// only leave the rate line waiting; read as table 01 they give the file.
TEST_F(Jobs, Table01FetchesTheVatRatesFirst) {
    Settings.Komut = 0x20;
    Table(0x01, "1");
    openMessageFile();
    reg().setRecords({ScriptedRegister::Frame('0', Header("0001", "0601")),
                      ScriptedRegister::Frame('1', Data("01", "00000000000108"))});
    ASSERT_EQ(JobReadTable(), 0);

    EXPECT_EQ(Kinds(), (std::vector<Message::Kind>{Message::CallUp, Message::Frame, Message::HandOver,
                                                   Message::Ack, Message::Ack, Message::Ack,
                                                   Message::ShortCallUp, Message::Frame, Message::HandOver,
                                                   Message::Ack, Message::Ack, Message::Ack}));
    EXPECT_EQ(reg().packets(), (std::vector<std::string>{"/21-00/D7/", "/20-00/01/"}));
    const std::vector<std::string> frames = reg().frames();
    EXPECT_EQ(frames[1][0], '0');
    EXPECT_STREQ(Settings.TableText, "01");
    EXPECT_EQ(Settings.Table_No, 0x01);
    EXPECT_EQ(messageFileBytes(),
              "(01-00001, 01:12, 02:02)\r\n"
              "#KDV ORAN, 01:00, 02:00, 03:01#\r\n"
              "000000000001 04\r\n");
}

TEST_F(Jobs, Table01StopsWhenTheVatRatesFail) {
    Settings.Komut = 0x20;
    Table(0x01, "01");
    openMessageFile();
    reg().script({r::Ack()});      // call-up
    reg().failTries(3, r::Eot());  // D7 packet
    EXPECT_EQ(JobReadTable(), 13);
    EXPECT_EQ(reg().packets(), (std::vector<std::string>(3, "/21-00/D7/"))) << "three tries, then nothing";
    EXPECT_EQ(reg().count(Message::ShortCallUp), 0);
}

// ---- the text-file job ----

class JobsSendText : public Jobs {
protected:
    void Text(const std::string& bytes) {
        path_ = ::testing::TempDir() + "jobs_send_text_" + test::UniqueToken() + ".txt";
        std::ofstream(path_, std::ios::binary) << bytes;
        ASSERT_TRUE(MsgFile.open(path_, DosTextFile::Mode::ReadText));
        MsgFileLength = MsgFile.length();
    }
    void TearDown() override {
        Jobs::TearDown();
        std::remove(path_.c_str());
    }
    // The line frames' texts, without sequence digit and checksum.
    std::vector<std::string> Lines() {
        std::vector<std::string> packets = reg().packets();
        packets.erase(packets.begin());
        return packets;
    }
    std::string path_;
};

struct TextPacketCase {
    const char* param;
    const char* packet;
};

void PrintTo(const TextPacketCase& c, std::ostream* os) { *os << "Paramet1 " << c.param << " -> " << c.packet; }

class JobsSendTextPacket : public JobsSendText, public ::testing::WithParamInterface<TextPacketCase> {};

TEST_P(JobsSendTextPacket, SubFieldFromTheParameter) {
    Param(GetParam().param);
    Text("");
    ASSERT_EQ(JobSendText(), 0);
    EXPECT_EQ(reg().packets(), (std::vector<std::string>{GetParam().packet}));
    EXPECT_EQ(Kinds(), (std::vector<Message::Kind>{Message::CallUp, Message::Frame, Message::Eot3}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobsSendTextPacket,
                         ::testing::Values(TextPacketCase{"-", "/92-00/"}, TextPacketCase{"R", "/92-10/"},
                                           TextPacketCase{"RAPOR", "/92-10/"}, TextPacketCase{"J", "/92-20/"},
                                           TextPacketCase{"X", "/92-00/"}, TextPacketCase{"r", "/92-00/"}),
                         [](const ::testing::TestParamInfo<TextPacketCase>& info) {
                             const std::string param = info.param.param;
                             return param == "-" ? std::string("NoParameter") : "Parameter" + param;
                         });

TEST_F(JobsSendText, SendsEachLineInTheRegistersHexForm) {
    Text("AB\r\n\r\n" + std::string(45, 'x') + "\r\n\x99" "C\r\n");
    ASSERT_EQ(JobSendText(), 0);
    std::string thirtyX;
    for (int i = 0; i < 30; ++i) thirtyX += "78";
    EXPECT_EQ(Lines(), (std::vector<std::string>{"4142", "2020", thirtyX, "5C43"}));
    EXPECT_EQ(reg().count(Message::Eot3), 1);
}

TEST_F(JobsSendText, LastLineWithoutLineEndIsSent) {
    Text("ONE\r\nTWO");
    ASSERT_EQ(JobSendText(), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"4F4E45", "54574F"}));
}

// Counting the bytes the stream consumed, a file with bare LF line ends is sent
// whole; counting two bytes per line end would stop it short.
TEST_F(JobsSendText, BareLineFeedsSendTheWholeFile) {
    Text("A\nB\nC\n");
    ASSERT_EQ(JobSendText(), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"41", "42", "43"}));
}

TEST_F(JobsSendText, ReadingStopsAtTheLengthTakenAtOpening) {
    Text("A\r\nB\r\n");
    MsgFileLength = 3;  // as if the file had grown since it was measured
    ASSERT_EQ(JobSendText(), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"41"}));
}

TEST_F(JobsSendText, FailedLineStopsTheJob) {
    Text("A\r\nB\r\n");
    reg().script({r::Ack(), r::Ack()});  // call-up, packet
    reg().failTries(3, r::Nak());        // first line
    EXPECT_EQ(JobSendText(), 11);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"41", "41", "41"}));
    EXPECT_EQ(reg().count(Message::Eot3), 0);
}

}  // namespace
}  // namespace tavcom
