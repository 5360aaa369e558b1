// Jobs that only select the register, ask for its status or send a command,
// and the failures of a register that does not answer as it should.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

const std::string kCallUp = "\x04\x04\x04" "000000\x05";

}  // namespace

TEST(E2eControl, SelectionOnlySendsTheSelectionAndWaitsASecond) {
    e2e::Register reg({"--number", "2"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto run = reg.run({"2", "000000", "21", "0", "00", "1", "msg.txt", "err.txt"});
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_FALSE(run.messageFile) << "job 0x21 opens no message file";
    EXPECT_EQ(e2e::Hex(reg.pcBytes()), "03 30 32");
    // The wait is counted in 55 ms clock ticks, so it may end up to one tick early.
    EXPECT_GE(run.seconds, 1.0 - 0.055);
    EXPECT_EQ(reg.regBytes(), "") << "the selection is never answered";
}

TEST(E2eControl, StatusLinesComeFromTheFirstFourCharactersOfEachRecord) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto run = reg.run({"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
    // Selection, call-up, packet, hand-over, the go-ahead ACK and one ACK per record.
    std::string expected = std::string("\x03\x30\x31") + kCallUp + e2e::Frame('0', "/99-00/") + "\x04" + "\x06\x06\x06";
    EXPECT_EQ(e2e::Hex(reg.pcBytes()), e2e::Hex(expected));
}

TEST(E2eControl, ModeSwitchReachesTheRegistersStatus) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto mode = reg.run({"0", "000000", "32", "0", "2z", "1", "-", "err.txt"});
    ASSERT_TRUE(mode.finished);
    EXPECT_FALSE(mode.errorFile) << *mode.errorFile;
    EXPECT_EQ(e2e::Hex(reg.pcBytes()), e2e::Hex(kCallUp + e2e::Frame('0', "/32-21/") + "\x04\x04\x04"));
    auto status = reg.run({"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
    ASSERT_TRUE(status.finished);
    EXPECT_EQ(status.messageFile.value_or("<none>").substr(0, 16), "STATUS = 21-00\r\n");
}

TEST(E2eControl, CommandWithoutAnswerEndsWithThreeEots) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto run = reg.run({"0", "000000", "91", "0", "00", "1", "-", "err.txt"});
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(e2e::Hex(reg.pcBytes()), e2e::Hex(kCallUp + e2e::Frame('0', "/91-00/") + "\x04\x04\x04"));
    reg.stop();  // the command is stored once the job has ended
    EXPECT_EQ(e2e::ReadFile(reg.statePath("commands.txt")), "/91-00/\r\n");
}

// A register that never gives the expected answer: three tries of 3000 ms,
// then the code of what it did answer.
TEST(E2eControl, RegisterThatDoesNotAcknowledge) {
    struct Case {
        std::vector<std::string> sim;
        std::string error;
    };
    const Case cases[] = {
        {{"--silent", "99"}, "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n"},
        {{"--nak", "99"}, "Hata:12 ==> retry over error !.. \r\n"},
        {{"--eot", "99"}, "Hata:14 ==> eot receive !.. \r\n"},
        {{"--code", "123456"}, "Hata:12 ==> retry over error !.. \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sim[0]);
        e2e::Register reg(c.sim);
        ASSERT_TRUE(reg.ok()) << reg.error();
        auto run = reg.run({"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.errorFile.value_or("<none>"), c.error);
        EXPECT_EQ(run.messageFile.value_or("<none>"), "");
        EXPECT_EQ(reg.pcBytes(), kCallUp + kCallUp + kCallUp) << "the call-up, tried three times";
        EXPECT_GE(run.seconds, 8.5);
    }
}

TEST(E2eControl, OneRefusedTryIsRepeatedAndTheJobSucceeds) {
    e2e::Register reg({"--fault", "nak:1@2"});  // the packet's first try
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto run = reg.run({"0", "000000", "91", "0", "00", "1", "-", "err.txt"});
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    std::string packet = e2e::Frame('0', "/91-00/");
    EXPECT_EQ(e2e::Hex(reg.pcBytes()), e2e::Hex(kCallUp + packet + packet + "\x04\x04\x04"));
    EXPECT_GE(run.seconds, 2.5);
}

// Every exchange refused twice, the hand-over too: each third try is
// answered and the job succeeds.
TEST(E2eControl, TwoRefusedTriesOfEveryExchangeStillSucceed) {
    e2e::Register reg({"--nak", "2"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto run = reg.run({"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "STATUS = 00-00\r\nSTATUS = 01-00\r\n");
    const std::string packet = e2e::Frame('0', "/99-00/");
    EXPECT_EQ(e2e::Hex(reg.pcBytes()),
              e2e::Hex(kCallUp + kCallUp + kCallUp + packet + packet + packet + "\x04\x04\x04" "\x06\x06\x06"));
    EXPECT_GE(run.seconds, 17.5) << "two answer windows waited out for each of three exchanges";
}

// Records the program must refuse, and a register that stops sending.
TEST(E2eControl, BrokenRecordsEndTheJob) {
    struct Case {
        const char* fault;
        std::string error;
        std::string message;
    };
    const Case cases[] = {
        {"badsum:2", "Hata:13 ==> check sum error !.. \r\n", "STATUS = 00-00\r\n"},
        {"lowercase:1", "Hata:13 ==> check sum error !.. \r\n", ""},
        {"stop:2", "Hata:15 ==> receive time out \r\n", "STATUS = 00-00\r\n"},  // the packet and one record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        e2e::Register reg({"--fault", c.fault});
        ASSERT_TRUE(reg.ok()) << reg.error();
        auto run = reg.run({"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.errorFile.value_or("<none>"), c.error);
        EXPECT_EQ(run.messageFile.value_or("<none>"), c.message);
    }
}

// The line falls silent in the middle of a record: the program must give up
// with an error rather than wait for ever.
TEST(E2eControl, SilenceInsideARecordEndsTheJob) {
    e2e::Register reg({"--fault", "cut:1"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    auto run = reg.run({"0", "000000", "99", "0", "00", "1", "status.txt", "err.txt"}, {}, std::chrono::seconds(60));
    ASSERT_TRUE(run.finished) << "still waiting after 60 s";
    ASSERT_TRUE(run.errorFile);
    EXPECT_EQ(run.errorFile->rfind("Hata:", 0), 0u) << *run.errorFile;
    EXPECT_EQ(run.messageFile.value_or("<none>"), "");
}
