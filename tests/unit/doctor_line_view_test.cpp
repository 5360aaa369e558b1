// The doctor's reading of one job's bytes each way: which came back as the
// line's echo, which were the register's, its refusals, a wrong rate's
// garbage, retries and reply times, and what the doctor makes of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/process.h"
#include "machine/machine.h"
#include "shell/doctor.h"

namespace tavcom {
namespace {

using platform::TraceEvent;

constexpr char kEot = '\x04', kEnq = '\x05', kAck = '\x06', kNak = '\x15';
constexpr uint8_t kParity = 0x04, kFraming = 0x08;
const std::string kCallUp = std::string(3, kEot) + "000000" + kEnq;
const std::string kPacket = "\x02" "0/99-00/73\r";  // the status job's

// Bytes one side put on the line, one millisecond apart from atMs on (about
// a byte's time at 9600 baud).
struct Burst {
    bool pc;  // sent by the PC, else received
    std::string bytes;
    uint64_t atMs;
    uint8_t status = 0;  // the receiver's line errors for each byte
};
Burst Pc(std::string bytes, uint64_t atMs) { return {true, std::move(bytes), atMs}; }
Burst Reg(std::string bytes, uint64_t atMs, uint8_t status = 0) { return {false, std::move(bytes), atMs, status}; }

std::vector<TraceEvent> Events(const std::vector<Burst>& bursts) {
    constexpr uint64_t kStartNs = 1'700'000'000'000'000'000;
    std::vector<TraceEvent> events;
    for (const Burst& b : bursts) {
        for (size_t i = 0; i < b.bytes.size(); ++i) {
            TraceEvent e;
            e.kind = b.pc ? TraceEvent::Kind::Sent : TraceEvent::Kind::Received;
            e.realNs = kStartNs + (b.atMs + i) * 1'000'000;
            e.monoNs = e.realNs;
            e.byte = uint8_t(b.bytes[i]);
            e.status = b.status;
            events.push_back(e);
        }
    }
    // As the recorder keeps them: in time order, a byte sent before one received at the same time.
    std::stable_sort(events.begin(), events.end(),
                     [](const TraceEvent& a, const TraceEvent& b) { return a.realNs < b.realNs; });
    return events;
}

struct ViewCase {
    const char* name;
    std::vector<Burst> line;
    ErrorCode code;  // how the job ended
    // What the doctor must see:
    bool echo;
    std::string reply;
    int lineErrors;  // parity and framing
    int retries;
    Answer answer;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

const ViewCase kCases[] = {
    {"RegisterAnswers", {Pc(kCallUp, 0), Reg({kAck}, 30)}, 0, false, {kAck}, 0, 0, Answer::Ready},
    {"NothingComesBack", {Pc(kCallUp, 0), Pc(kCallUp, 3000), Pc(kCallUp, 6000)}, Err::LineError, false, "", 0, 2,
     Answer::Silent},
    {"CodeRefusedWithNak",
     {Pc(kCallUp, 0), Reg({kNak}, 30), Pc(kCallUp, 100), Reg({kNak}, 130), Pc(kCallUp, 200), Reg({kNak}, 230)},
     Err::RetryOver, false, std::string(3, kNak), 0, 2, Answer::Refused},
    // EOT repeats the call-up's first byte: it is the register's, not an echo.
    // And it is no refusal of the code, which a register answers with NAK.
    {"CallUpAnsweredWithEot", {Pc(kCallUp, 0), Reg({kEot}, 30)}, Err::EotReceived, false, {kEot}, 0, 0,
     Answer::CallUpEot},
    // An ACK per record, the same each time, is no retry.
    {"AcksBetweenRecordsAreNoRetries",
     {Pc(kCallUp, 0), Reg({kAck}, 30), Pc({kAck}, 100), Reg("\x02" "A\x03x", 130), Pc({kAck}, 200),
      Reg("\x02" "B\x03y", 230), Pc({kAck}, 300)},
     0, false, std::string{kAck} + "\x02" "A\x03x\x02" "B\x03y", 0, 0, Answer::Ready},
    {"EchoingLineWithTheRegisterBehind", {Pc(kCallUp, 0), Reg(kCallUp, 1), Reg({kAck}, 40)}, 0, true, {kAck}, 0, 0,
     Answer::Ready},
    {"EchoThatSpoilsTheJob", {Pc(kCallUp, 0), Reg(kCallUp, 1), Reg({kAck}, 40), Reg({kAck}, 3100)},
     Err::ReceiveTimeout, true, std::string(2, kAck), 0, 0, Answer::Failed},
    {"LoopbackPlug",
     {Pc(kCallUp, 0), Reg(kCallUp, 1), Pc(kCallUp, 3000), Reg(kCallUp, 3001), Pc(kCallUp, 6000), Reg(kCallUp, 6001)},
     Err::EotReceived, true, "", 0, 2, Answer::Silent},
    // Most of the call-up lost on its way back (a device server sends it
    // back as one packet): no echo, the bytes are an answer.
    {"HalfTheCallUpBack", {Pc(kCallUp, 0), Reg(kCallUp.substr(0, 5), 10)}, Err::EotReceived, false,
     kCallUp.substr(0, 5), 0, 0, Answer::Garbled},
    // The same bytes long after they were sent are the far side's.
    {"SameBytesTooLateForAnEcho", {Pc(kCallUp, 0), Reg(kCallUp, 2500)}, Err::EotReceived, false, kCallUp, 0, 0,
     Answer::Garbled},
    // A byte that comes back with a line error is no echo of the one sent.
    {"EchoWithLineErrors", {Pc(kCallUp, 0), Reg(kCallUp, 10, kParity)}, Err::LineError, false, kCallUp, 10, 0,
     Answer::Garbled},
    {"WrongRateGarbage", {Pc(kCallUp, 0), Reg(std::string("\x7f\x78\x00", 3), 30, kFraming), Reg("\x66", 40, kParity | kFraming)},
     Err::LineError, false, std::string("\x7f\x78\x00\x66", 4), 5, 0, Answer::Garbled},
    // A refusal heard with a line error at a wrong rate is garbage, not a refusal.
    {"NakWithAFramingError", {Pc(kCallUp, 0), Reg({kNak}, 30, kFraming)}, Err::RetryOver, false, {kNak}, 1, 0,
     Answer::Garbled},
    {"CleanBytesNotInTheRegistersForm", {Pc(kCallUp, 0), Reg("hello", 30)}, Err::LineError, false, "hello", 0, 0,
     Answer::Garbled},
    {"CallUpTakenThenTheJobFails", {Pc(kCallUp, 0), Reg({kAck}, 30), Pc({kAck}, 100), Reg("\x02" "A\x03", 130)},
     Err::ChecksumError, false, std::string{kAck} + "\x02" "A\x03", 0, 0, Answer::Failed},
    // The call-up taken, the job's packet turned down: the register's doing,
    // not the line's.
    {"PacketRefusedWithNak",
     {Pc(kCallUp, 0), Reg({kAck}, 30), Pc(kPacket, 100), Reg({kNak}, 130), Pc(kPacket, 3100), Reg({kNak}, 3130)},
     Err::RetryOver, false, std::string{kAck} + kNak + kNak, 0, 1, Answer::PacketRefused},
    {"PacketAnsweredWithEot", {Pc(kCallUp, 0), Reg({kAck}, 30), Pc(kPacket, 100), Reg({kEot}, 130)},
     Err::EotReceived, false, std::string{kAck} + kEot, 0, 0, Answer::PacketEot},
    // Each try answered 3.2 s after it, intact: the ACK of the first comes in
    // the second's window.
    {"AnswersAfterTheWindow",
     {Pc(kCallUp, 0), Pc(kCallUp, 3000), Reg({kAck}, 3209), Pc(kPacket, 3300), Reg({kAck}, 6209)},
     Err::LineError, false, std::string(2, kAck), 0, 1, Answer::Late},
    // A record's checksum right but in lowercase (FC written fc).
    {"LowercaseChecksum",
     {Pc(kCallUp, 0), Reg({kAck}, 30), Pc(kPacket, 100), Reg({kAck}, 130), Pc({kEot}, 200), Reg({kEnq}, 230),
      Pc({kAck}, 300), Reg("\x02" "0A1B2C3D4fc\r", 330)},
     Err::ChecksumError, false, std::string{kAck, kAck, kEnq} + "\x02" "0A1B2C3D4fc\r", 0, 0,
     Answer::LowercaseChecksum},
    // Bytes that keep coming whatever the PC sends, an ACK among them: no
    // register took the call-up.
    {"RandomBytes", {Pc(kCallUp, 0), Reg(std::string("\x5a\x06\x31\x7e\x02\x0d\x44", 7), 20)}, Err::ChecksumError,
     false, std::string("\x5a\x06\x31\x7e\x02\x0d\x44", 7), 0, 0, Answer::Garbled},
};

class DoctorLineView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(DoctorLineView, TellsEchoRefusalGarbageAndAnswerApart) {
    const ViewCase& c = GetParam();
    const LineView v = ViewLine(Events(c.line));
    EXPECT_EQ(v.echo, c.echo);
    EXPECT_EQ(v.reply, c.reply);
    EXPECT_EQ(v.parityErrors + v.framingErrors, c.lineErrors);
    EXPECT_EQ(v.retries, c.retries);
    size_t sent = 0;
    for (const Burst& b : c.line) sent += b.pc ? b.bytes.size() : 0;
    EXPECT_EQ(v.sent, sent);
    if (c.echo) {
        EXPECT_EQ(v.echoed, v.sent) << "all that was sent came back";
    }
    EXPECT_EQ(Classify(c.code, v), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Doctor, DoctorLineView, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reply time runs from the last byte of each transmission to the first
// byte after it: the register's turnaround, not the PC's sending.
TEST(DoctorLineView, ReplyTimesFromTheEndOfEachTransmission) {
    const LineView v =
        ViewLine(Events({Pc(kCallUp, 0), Reg({kAck}, 29), Pc({kAck}, 100), Reg("\x02" "A\x03x", 150)}));
    ASSERT_EQ(v.replyMs.size(), 2u);
    EXPECT_DOUBLE_EQ(v.replyMs[0], 20.0);  // the call-up's last byte at 9 ms
    EXPECT_DOUBLE_EQ(v.replyMs[1], 50.0);
    // An echo is no reply: the time is the register's answer's after it.
    const LineView echoed = ViewLine(Events({Pc(kCallUp, 0), Reg(kCallUp, 1), Reg({kAck}, 40)}));
    ASSERT_EQ(echoed.replyMs.size(), 1u);
    EXPECT_DOUBLE_EQ(echoed.replyMs[0], 31.0);
}

// The ready line for a line named on the doctor's command line: pasteable
// into a POSIX shell, whatever the line's name holds.
TEST(ReadyCommand, SetsTheLineForTheJobAsAShellTakesIt) {
    struct Case {
        const char* line;
        const char* command;
    };
    for (const Case& c : {Case{"/dev/ttyUSB0", "TAVCOM_COM1=/dev/ttyUSB0 tavcom 0"},
                          Case{"rfc2217:10.0.0.5:7001,local", "TAVCOM_COM1=rfc2217:10.0.0.5:7001,local tavcom 0"},
                          Case{"/tmp/my line", "TAVCOM_COM1='/tmp/my line' tavcom 0"},
                          Case{"/tmp/it's$HOME", "TAVCOM_COM1='/tmp/it'\\''s$HOME' tavcom 0"}}) {
        const platform::ShellCommand got = platform::CommandWithVariable("TAVCOM_COM1", c.line, "tavcom 0");
        EXPECT_EQ(got.line, c.command);
        EXPECT_EQ(got.other, "") << "one shell only";
    }
}

// The wall clock set back a second between the call-up and the answer (NTP,
// a user) changes no length of time: they come from the monotonic clock.
TEST(DoctorLineView, ReplyTimesKeepToTheMonotonicClock) {
    std::vector<TraceEvent> events = Events({Pc(kCallUp, 0), Reg({kAck}, 29)});
    for (TraceEvent& e : events) {
        if (e.kind == TraceEvent::Kind::Received) e.realNs -= 1'000'000'000;
    }
    const LineView v = ViewLine(events);
    ASSERT_EQ(v.replyMs.size(), 1u);
    EXPECT_DOUBLE_EQ(v.replyMs[0], 20.0);
}

}  // namespace
}  // namespace tavcom
