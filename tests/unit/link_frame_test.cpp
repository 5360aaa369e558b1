// The data frame, its checksum and sequence digit, and the acknowledged send's
// three answer windows, against the in-memory line and the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/memory_line.h"
#include "link/link.h"
#include "tests/support/link_fixture.h"

namespace tavcom {
namespace {

using test::Bytes;
using test::Message;
using test::Reply;
namespace r = test::replies;

TEST(LinkChecksum, TwoUppercaseDigitsThatBringTheSumToZero) {
    struct Case {
        const char* text;
        const char* checksum;
    } cases[] = {
        {"0/50-00/", "80"},  // 0x180
        {"", "00"},
        {"1", "CF"},          // 0x31: uppercase hex
        {"\x7F\x7F\x02", "00"},  // sum 0x100
        {"0\xCF", "01"},      // sum 0xFF
        {"0/91-00/", "7B"},
    };
    for (const Case& c : cases) {
        LinkChecksum(c.text);
        EXPECT_STREQ(ChecksumText, c.checksum) << '"' << c.text << '"';
    }
}

class LinkFrame : public test::LinkFixture {};

TEST_F(LinkFrame, PacketGoesOutAsStxDigitTextChecksumCr) {
    std::strcpy(FrameText, "0/50-00/");
    EXPECT_EQ(LinkSendFrame(), 0);
    EXPECT_EQ(Bytes(line().sent()), "\x02" "0/50-00/80\r");
    EXPECT_EQ(FrameSeq, '1');
    EXPECT_EQ(AnswerByte, 0x06);
}

TEST_F(LinkFrame, EleventhFrameCarriesDigitZeroAgain) {
    std::string digits;
    for (int i = 0; i < 11; ++i) {
        std::strcpy(FrameText, "0/90-00/");
        ASSERT_EQ(LinkSendFrame(), 0);
    }
    for (const std::string& f : reg().frames()) digits += f[0];
    EXPECT_EQ(digits, "01234567890");
    // And each frame's checksum follows its own digit.
    for (const std::string& f : reg().frames())
        EXPECT_EQ(f.substr(f.size() - 2), test::ScriptedRegister::Checksum(f.substr(0, f.size() - 2))) << f;
}

TEST_F(LinkFrame, RepeatedTryKeepsItsDigitAndAFailedFrameStillAdvancesIt) {
    reg().script({r::Nak(), r::Nak(), r::Ack()});
    std::strcpy(FrameText, "0/50-00/");
    EXPECT_EQ(LinkSendFrame(), 0);
    EXPECT_EQ(reg().frames(), (std::vector<std::string>{"0/50-00/80", "0/50-00/80", "0/50-00/80"}));

    reg().failTries(3, r::Silence());
    std::strcpy(FrameText, "0/50-00/");
    EXPECT_EQ(LinkSendFrame(), 9);
    EXPECT_EQ(FrameSeq, '2');
    EXPECT_EQ(reg().frames().back(), "1/50-00/7F");
}

// One acknowledged send, try by try.
struct AwaitCase {
    const char* name;
    uint8_t expected;          // ACK (call-up) or ENQ (hand-over)
    std::vector<Reply> replies;  // one per try; missing ones are silence
    ErrorCode result;
    int sends;                 // times the message went out
    uint32_t minElapsedMs;     // from the first send to the result
};

void PrintTo(const AwaitCase& c, std::ostream* os) { *os << c.name; }

class LinkSendAwaitTimeline : public test::LinkFixture, public ::testing::WithParamInterface<AwaitCase> {};

TEST_P(LinkSendAwaitTimeline, Answers) {
    const AwaitCase& c = GetParam();
    std::vector<Reply> replies = c.replies;
    while (replies.size() < 3) replies.push_back(r::Silence());
    for (const Reply& reply : replies) reg().script({reply});

    const char* message = (c.expected == ENQ) ? "\x04" : "\x04\x04\x04" "000001\x05";
    const int length = static_cast<int>(std::strlen(message));
    std::strcpy(TxBuffer, message);
    const uint32_t begin = nowMs();
    EXPECT_EQ(LinkSendAwait(length, c.expected), c.result);
    const uint32_t end = nowMs();

    EXPECT_EQ(line().sent().size(), static_cast<size_t>(length * c.sends));
    EXPECT_EQ(reg().tries(), c.sends);
    EXPECT_GE(end - begin, c.minElapsedMs);
    // Every repeat waits out the whole window of the try before.
    std::vector<Message> m = reg().messages();
    for (size_t i = 1; i < m.size(); ++i) EXPECT_GE(m[i].atMs - m[i - 1].atMs, 3000u) << "try " << i;
    if (c.result == 0) {
        EXPECT_EQ(AnswerByte, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkSendAwaitTimeline,
    ::testing::Values(
        AwaitCase{"AckAtOnce", ACK, {r::Ack()}, 0, 1, 0},
        AwaitCase{"AckAfterNakInSameWindow", ACK, {{{0, "\x15"}, {1500, "\x06"}}}, 0, 1, 1500},
        AwaitCase{"AckLateInFirstWindow", ACK, {r::Ack(2900)}, 0, 1, 2900},
        AwaitCase{"AckInSecondWindow", ACK, {r::Silence(), r::Ack(100)}, 0, 2, 3100},
        AwaitCase{"NakEveryTry", ACK, {r::Nak(), r::Nak(), r::Nak()}, 11, 3, 9000},
        AwaitCase{"NakThenEotOutranksEot", ACK, {r::Nak(), r::Eot(), r::Silence()}, 11, 3, 9000},
        AwaitCase{"EotThenNakStill11", ACK, {r::Eot(), r::Silence(), r::Nak()}, 11, 3, 9000},
        AwaitCase{"EotOnly", ACK, {r::Eot(), r::Eot(), r::Eot()}, 13, 3, 9000},
        AwaitCase{"Silence", ACK, {}, 9, 3, 9000},
        AwaitCase{"OtherBytesIgnored", ACK, {r::Byte('x'), r::Enq(), r::Byte(0x7F)}, 9, 3, 9000},
        AwaitCase{"AckWhileEnqExpectedIgnored", ENQ, {r::Ack(), r::Ack(), r::Ack()}, 9, 3, 9000},
        AwaitCase{"EnqAfterAckInSameWindow", ENQ, {{{0, "\x06"}, {200, "\x05"}}}, 0, 1, 200},
        // Sent as the first window closes: the window's last look at the line
        // still takes it (what comes after that look, the next try discards
        // before it sends).
        AwaitCase{"AnswerAsTheWindowClosesIsTaken", ACK, {r::Ack(3000), r::Silence(), r::Silence()}, 0, 1, 3000}),
    [](const ::testing::TestParamInfo<AwaitCase>& info) { return info.param.name; });

class LinkNotReady : public test::LinkFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkNotReady, DsrOrCtsOffShowsHata11AndSendsNothing) {
    if (GetParam())
        line().setDsr(false);
    else
        line().setCts(false);
    std::strcpy(TxBuffer, "\x05");
    AnswerByte = 0x33;
    EXPECT_EQ(LinkSendAwait(1, ACK), 10);
    EXPECT_TRUE(line().sent().empty());
    EXPECT_EQ(AnswerByte, 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, LinkNotReady, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "DsrOff" : "CtsOff"; });

}  // namespace
}  // namespace tavcom
