#include <gtest/gtest.h>

#include "sim/charset.h"
#include "sim/frame.h"

using namespace tavcom::sim;

TEST(SimFrame, ChecksumMakesDigitTextAndSumAddUpToZero) {
    // The parameter packet of job 0x50 with digit '0' sums to 0x180.
    EXPECT_EQ(FrameChecksum("0/50-00/"), 0x80);
    EXPECT_EQ(BuildFrame('0', "/50-00/"), "\x02" "0/50-00/80\r");
    EXPECT_EQ(FrameChecksum(""), 0x00);
    EXPECT_EQ(ChecksumDigits(0x0A), "0A");
    EXPECT_EQ(ChecksumDigits(0xAB, true), "ab");
}

TEST(SimFrame, BuiltFaultsAreVisibleOnTheLine) {
    std::string good = BuildFrame('3', "/99-00/");
    std::string bad = BuildFrame('3', "/99-00/", {.badChecksum = true});
    EXPECT_NE(good, bad);
    EXPECT_FALSE(CheckFrameBody(bad.substr(1, bad.size() - 2)).ok);
}

TEST(SimFrame, ReceivedFramesAreCheckedExactly) {
    struct Case {
        const char* body;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"0/50-00/80", true, "/50-00/"},
        {"0/50-00/81", false, ""},    // off by one
        {"2ABC", false, ""},          // wrong checksum
        {"0", false, ""},             // too short
        {"X/50-00/80", false, ""},    // sequence is not a digit
        {"100000007F", true, "0000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto f = CheckFrameBody(c.body);
        EXPECT_EQ(f.ok, c.ok) << f.problem;
        if (c.ok) {
            EXPECT_EQ(f.text, c.text);
        }
    }
    // The register wants the digits in uppercase, as the PC writes them.
    std::string body = "0/32-21/";
    std::string lower = body + ChecksumDigits(FrameChecksum(body), true);
    std::string upper = body + ChecksumDigits(FrameChecksum(body));
    ASSERT_NE(lower, upper) << "pick a text whose checksum has a letter";
    EXPECT_FALSE(CheckFrameBody(lower).ok);
    EXPECT_TRUE(CheckFrameBody(upper).ok);
}

TEST(SimFrame, ControlBytesAreNamed) {
    EXPECT_EQ(NameBytes("\x04\x04\x04" "000000\x05"), "<EOT><EOT><EOT>000000<ENQ>");
    EXPECT_EQ(NameBytes("\x02" "0/50-00/80\r"), "<STX>0/50-00/80<CR>");
    EXPECT_EQ(NameBytes("\x06\x15\x03\x7F"), "<ACK><NAK><ETX><7F>");
}

TEST(SimCharset, TurkishLettersMoveAndEverythingElseStays) {
    const std::pair<uint8_t, uint8_t> letters[] = {
        {0x80, 0x90}, {0x81, 0xEA}, {0x87, 0xD8}, {0x8D, 0x9C}, {0x94, 0xE9}, {0x98, 0xC1},
        {0x99, 0x5C}, {0x9A, 0x5D}, {0x9E, 0xD7}, {0x9F, 0xDA}, {0xA6, 0xD6}, {0xA7, 0xD9},
    };
    for (auto [pc, reg] : letters) {
        EXPECT_EQ(PcToRegister(pc), reg);
        EXPECT_EQ(RegisterToPc(reg), pc);
    }
    EXPECT_EQ(PcToRegister('A'), 'A');
    EXPECT_EQ(PcToRegister(0x82), 0x82);
    EXPECT_EQ(PcTextToRegisterHex("\x80\x98\x9E"), "90C1D7");
    EXPECT_EQ(RegisterHexToPcText("5C5D41"), std::string("\x99\x9A" "A"));
    EXPECT_EQ(RegisterHexToPcText("5"), std::nullopt);
    EXPECT_EQ(RegisterHexToPcText("G0"), std::nullopt);
}

TEST(SimCharset, BuiltInNamesBecomeCodePage857) {
    EXPECT_EQ(Utf8ToCp857("ÇAY"), "\x80" "AY");
    EXPECT_EQ(Utf8ToCp857("ŞEKER"), "\x9E" "EKER");
    EXPECT_EQ(Utf8ToCp857("SÜT ığ"), "S\x9AT \x8D\xA7");
    EXPECT_EQ(Utf8ToCp857("€"), "?");
    EXPECT_EQ(Cp857ToUtf8(Utf8ToCp857("İÖĞüöç")), "İÖĞüöç");
}
