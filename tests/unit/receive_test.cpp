// The receive loop after a hand-over: record checks, the cut of overlong
// records, the status job's lines, the job-0x80 rule and the two time-outs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "serial/port.h"
#include "tests/support/link_fixture.h"

namespace tavcom {
namespace {

using test::Chunk;
using test::Message;
using test::Reply;
using test::ScriptedRegister;
namespace r = test::replies;

// The register's frame with its checksum written in lowercase.
std::string LowercaseFrame(char seq, const std::string& text) {
    std::string f = ScriptedRegister::Frame(seq, text);
    for (size_t i = f.size() - 3; i < f.size() - 1; ++i)
        if (f[i] >= 'A' && f[i] <= 'F') f[i] = static_cast<char>(f[i] - 'A' + 'a');
    return f;
}

class ReceiveLoop : public test::LinkFixture {
protected:
    void SetUp() override {
        test::LinkFixture::SetUp();
        Settings.Komut = 0x50;
        Settings.Table_No = 0x77;  // a table report decoding does not know: records write nothing
    }
    ErrorCode Receive() {
        ErrorCode handOver = LinkHandOver();
        if (handOver != 0) return handOver;
        return ReceiveRecords(DecodeFlag::KeepVatLine);
    }
    int Acks() { return reg().count(Message::Ack); }  // the hand-over's own ACK included
    // A register that sends a record's start, then an STX every two seconds
    // for 40 s: the receive loop's result and how long it took.
    std::pair<ErrorCode, uint32_t> ReceiveEndlessRecord() {
        Reply endless{Chunk{0, "\x02" "0ABC"}};
        for (uint32_t ms = 2000; ms <= 40000; ms += 2000) endless.push_back(Chunk{ms, "\x02"});
        reg().setRecordReplies({endless});
        const ErrorCode handOver = LinkHandOver();
        if (handOver != 0) return {handOver, 0};
        const uint32_t begin = nowMs();
        const ErrorCode result = ReceiveRecords(DecodeFlag::KeepVatLine);
        return {result, nowMs() - begin};
    }
};

struct RecordCase {
    const char* name;
    std::string record;  // raw bytes of the one record
    ErrorCode result;
    std::string stored;  // RxRecord after an accepted record
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ReceiveRecordCheck : public ReceiveLoop, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ReceiveRecordCheck, OneRecord) {
    const RecordCase& c = GetParam();
    reg().setRecords({c.record});
    EXPECT_EQ(Receive(), c.result);
    if (c.result == 0) {
        EXPECT_EQ(std::string(RxRecord), c.stored);
        EXPECT_EQ(Acks(), 2);
    } else {
        EXPECT_EQ(Acks(), 1);  // a refused record is never acknowledged
    }
}

std::string WithStxInside() {
    std::string f = ScriptedRegister::Frame('3', "ABCDEFGH");
    f.insert(5, 1, '\x02');
    return f;
}

// A record of the longest form the line carries: STX, 254 stored bytes whose
// last two are the checksum, CR; `extraStx` more STX bytes inside it.
std::string LongestForm(int extraStx = 0) {
    const std::string body = std::string(1, '2').append(251, 'L');
    std::string frame(1, '\x02');
    frame.append(size_t(extraStx), '\x02');
    frame += body;
    frame += ScriptedRegister::Checksum(body);
    frame += '\r';
    return frame;
}

// A storm of STX (none of them stored) before an otherwise good record.
std::string AfterAnStxStorm() { return std::string(400, '\x02') + ScriptedRegister::Frame('4', "ABCDEFGH"); }

std::string Overlong() {
    // 254 stored bytes whose last two are the checksum of the first 252, then more.
    const std::string body = std::string(1, '1').append(251, 'Q');
    std::string frame(1, '\x02');
    frame += body;
    frame += ScriptedRegister::Checksum(body);
    frame.append(40, 'Z');
    frame += '\r';
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveRecordCheck,
    ::testing::Values(
        RecordCase{"TenBytesAccepted", ScriptedRegister::Frame('0', "ABCDEFG"), 0, "0ABCDEFG"},
        RecordCase{"NineBytesRefused", ScriptedRegister::Frame('0', "ABCDEF"), 12, ""},
        RecordCase{"CrRightAfterStx", "\x02\r", 12, ""},
        RecordCase{"LowercaseChecksumRefused", LowercaseFrame('0', "ABCDEFG"), 12, ""},  // F4 as f4
        RecordCase{"UppercaseOfTheSameAccepted", ScriptedRegister::Frame('0', "ABCDEFG"), 0, "0ABCDEFG"},
        RecordCase{"WrongChecksum", "\x02" "0ABCDEFG00\r", 12, ""},
        RecordCase{"StxInsideDropped", WithStxInside(), 0, "3ABCDEFGH"},
        RecordCase{"NoStxFirstByteStored", ScriptedRegister::Frame('5', "1234567").substr(1), 0, "51234567"},
        RecordCase{"OverlongCutTo254", Overlong(), 0, std::string(1, '1').append(251, 'Q')},
        // The bound on the line's bytes: the longest form is taken whole, one
        // byte more is cut like an overlong record, and what is left of it no
        // longer checks out.
        RecordCase{"LongestFormAccepted", LongestForm(), 0, std::string(1, '2').append(251, 'L')},
        RecordCase{"LongestFormWithOneStxMoreCut", LongestForm(1), 12, ""},
        RecordCase{"StxStormCutAtTheLongestForm", AfterAnStxStorm(), 12, ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST_F(ReceiveLoop, EotFirstEndsWithSuccessAndNothingWritten) {
    openMessageFile();
    reg().setRecords({});
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(messageFileBytes(), "");
}

TEST_F(ReceiveLoop, EveryRecordAcknowledgedUntilEot) {
    reg().setRecords({ScriptedRegister::Frame('0', "RECORD-1"), ScriptedRegister::Frame('1', "RECORD-2"),
                      ScriptedRegister::Frame('1', "RECORD-2")});  // a repeat is taken again
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(Acks(), 4);
    EXPECT_STREQ(RxRecord, "1RECORD-2");
}

TEST_F(ReceiveLoop, StatusJobWritesOneLinePerRecord) {
    Settings.Komut = 0x99;
    openMessageFile();
    reg().setRecords({ScriptedRegister::Frame('0', "AB12xyzw"), ScriptedRegister::Frame('1', "/HDR1/0000")});
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(messageFileBytes(), "STATUS = AB-12\r\nSTATUS = /H-DR\r\n");
}

// A full disk: the first record's line cannot be stored, so it is not
// acknowledged and the job ends at once with the file's code.
TEST_F(ReceiveLoop, RecordThatCannotBeWrittenEndsTheJobUnacknowledged) {
    Settings.Komut = 0x99;
    ASSERT_TRUE(MsgFile.open("/dev/full", DosTextFile::Mode::WriteText));
    reg().setRecords({ScriptedRegister::Frame('0', "AB12xyzw"), ScriptedRegister::Frame('1', "CD34xyzw")});
    EXPECT_EQ(Receive(), 6);
    EXPECT_EQ(Acks(), 1);  // the hand-over's only
    EXPECT_STREQ(RxRecord, "0AB12xyzw");
    EXPECT_FALSE(MsgFile.close());
    EXPECT_EQ(MsgFile.writeError(), ENOSPC);
}

TEST_F(ReceiveLoop, Job80PassesOnlyRecordsLongerThanSixty) {
    Settings.Komut = 0x80;
    openMessageFile();
    reg().setRecords({ScriptedRegister::Frame('0', std::string(59, '1'))});  // 60 with the digit
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(Acks(), 2);
    EXPECT_EQ(messageFileBytes(), "");
}

TEST_F(ReceiveLoop, NoRecordWithinTenSecondsShowsHata15) {
    reg().setRecordReplies({}, r::Silence());
    const uint32_t begin = nowMs();
    EXPECT_EQ(Receive(), 14);
    EXPECT_GE(nowMs() - begin, 10000u);
    EXPECT_LT(nowMs() - begin, 10500u);
}

TEST_F(ReceiveLoop, RecordAfterNineSecondsIsTaken) {
    reg().setRecordReplies({{Chunk{9000, ScriptedRegister::Frame('0', "LATE-ONE")}}});
    EXPECT_EQ(Receive(), 0);
    EXPECT_STREQ(RxRecord, "0LATE-ONE");
}

// The register is slow to start while the PC polls far more often than the old
// poll budget allowed: the wait is one of time, so the record still arrives.
TEST_F(ReceiveLoop, RecordStartWaitIsNotCutShortByThePollBudget) {
    setReadsPerTick(50000);  // 9000 ms take about 8 million polls here
    reg().setRecordReplies({{Chunk{9000, ScriptedRegister::Frame('0', "PATIENT1")}}});
    EXPECT_EQ(Receive(), 0);
    EXPECT_STREQ(RxRecord, "0PATIENT1");
}

TEST_F(ReceiveLoop, SilenceInsideARecordShowsHata15AndStoresNothingForIt) {
    const std::string frame = ScriptedRegister::Frame('0', "ABCDEFGH");
    // Half a record, then nothing.
    reg().setRecordReplies({{Chunk{0, frame.substr(0, 5)}}});
    const uint32_t begin = nowMs();
    EXPECT_EQ(Receive(), 14);
    EXPECT_GE(nowMs() - begin, 10000u);
    EXPECT_EQ(RxLength, 4);
    EXPECT_STREQ(RxRecord, "0ABC");
    EXPECT_EQ(Acks(), 1);
}

TEST_F(ReceiveLoop, GapShorterThanTheLimitInsideARecordIsBridged) {
    const std::string frame = ScriptedRegister::Frame('0', "ABCDEFGH");
    reg().setRecordReplies({{Chunk{0, frame.substr(0, 5)}, Chunk{8000, frame.substr(5)}}});
    EXPECT_EQ(Receive(), 0);
    EXPECT_STREQ(RxRecord, "0ABCDEFGH");
}

// The record's time: its longest form at the line's rate (256 bytes at 9600
// baud, 267 ms) and the 10 000 ms silence. A register that sends an STX every
// two seconds never falls silent for that long, and nothing it sends is
// stored; the first byte past the record's time ends it, with its own code.
TEST_F(ReceiveLoop, RecordKeptOpenByStxEveryTwoSecondsEndsWithHata13) {
    const auto [result, ms] = ReceiveEndlessRecord();
    EXPECT_EQ(result, 12);
    EXPECT_GE(ms, 10267u);
    EXPECT_LT(ms, 12500u);
    EXPECT_STREQ(RxRecord, "0ABC");
    EXPECT_EQ(Acks(), 1);
}

// The record's time follows the rate the port runs at, whatever the run's
// settings say: the doctor moves the port from rate to rate under one run.
struct RecordTimeCase {
    const char* name;
    int32_t portRate;
    int32_t settingsBaud;
    uint32_t recordTimeMs;  // 256 bytes at the port's rate, and the 10 000 ms silence
};

void PrintTo(const RecordTimeCase& c, std::ostream* os) { *os << c.name; }

class ReceiveRecordTime : public ReceiveLoop, public ::testing::WithParamInterface<RecordTimeCase> {};

TEST_P(ReceiveRecordTime, FollowsThePortsRate) {
    const RecordTimeCase& c = GetParam();
    PortSetBaud(c.portRate, Port);
    Settings.Baud = c.settingsBaud;
    const auto [result, ms] = ReceiveEndlessRecord();
    EXPECT_EQ(result, 12);
    // The first STX past the record's time ends it: at most one 2 s step later.
    EXPECT_GE(ms, c.recordTimeMs);
    EXPECT_LT(ms, c.recordTimeMs + 2500);
}

INSTANTIATE_TEST_SUITE_P(Rates, ReceiveRecordTime,
                         ::testing::Values(RecordTimeCase{"PortAt300SettingsAt9600", 300, 9600, 18534},
                                           RecordTimeCase{"PortAt19200SettingsAt300", 19200, 300, 10134}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that takes its time but ends within it is taken; so is one whose
// register falls silent for less than 10 s past the record's time (only a
// silence of 10 s, or a byte past its time, ends it).
TEST_F(ReceiveLoop, RecordWithGapsEndingWithinItsTimeIsTaken) {
    const std::string frame = ScriptedRegister::Frame('0', "ABCDEFGH");
    reg().setRecordReplies({{Chunk{0, frame.substr(0, 3)}, Chunk{4000, frame.substr(3, 3)},
                             Chunk{9500, frame.substr(6)}}});
    EXPECT_EQ(Receive(), 0);
    EXPECT_STREQ(RxRecord, "0ABCDEFGH");
}

// A register that falls silent inside a record gives 14 (Hata:15) however long the
// record had been going: it stopped, which is not a record gone wrong.
TEST_F(ReceiveLoop, SilenceLateInARecordStillShowsHata15) {
    const std::string frame = ScriptedRegister::Frame('0', "ABCDEFGH");
    reg().setRecordReplies({{Chunk{0, frame.substr(0, 3)}, Chunk{6000, frame.substr(3, 3)}}});
    EXPECT_EQ(Receive(), 14);
    EXPECT_STREQ(RxRecord, "0ABCD");
}

TEST_F(ReceiveLoop, BytesAfterTheCrAreDiscardedByTheAck) {
    reg().setRecords({ScriptedRegister::Frame('0', "ABCDEFGH") + "junk\x04"});
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(Acks(), 2);
}

}  // namespace
}  // namespace tavcom
