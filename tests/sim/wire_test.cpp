// What a receiver at one rate makes of 7O1 characters sent at another.
#include <gtest/gtest.h>

#include <string>

#include "sim/wire.h"

using namespace tavcom::sim;

namespace {

constexpr int kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200};

class SimWireSameRate : public ::testing::TestWithParam<int> {};

TEST_P(SimWireSameRate, EveryCharacterArrivesUnchanged) {
    std::string all;
    for (int b = 0; b < 128; ++b) all += static_cast<char>(b);
    HeardBytes heard = HearAtRate(all, GetParam(), GetParam());
    EXPECT_EQ(heard.bytes, all);
    EXPECT_EQ(heard.clean, all);
    EXPECT_EQ(heard.lineErrors, 0);
    // The eighth bit is not on a 7-bit line.
    EXPECT_EQ(HearAtRate("\x86", GetParam(), GetParam()).bytes, "\x06");
}

INSTANTIATE_TEST_SUITE_P(Rates, SimWireSameRate, ::testing::ValuesIn(kRates));

struct Misread {
    const char* name;
    std::string sent;
    int sentBaud, heardBaud;
    std::string bytes;
    int lineErrors;
};

void PrintTo(const Misread& m, std::ostream* os) { *os << m.name; }

class SimWireOtherRate : public ::testing::TestWithParam<Misread> {};

// Worked out by hand from the bit times.
TEST_P(SimWireOtherRate, HearsWhatTheBitTimesGive) {
    const Misread& m = GetParam();
    HeardBytes heard = HearAtRate(m.sent, m.sentBaud, m.heardBaud);
    EXPECT_EQ(heard.bytes, m.bytes);
    EXPECT_EQ(heard.lineErrors, m.lineErrors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimWireOtherRate,
    ::testing::Values(
        // Each bit of a slow sender lasts eight receiver bits: the start bit
        // alone is a NUL, the low run of bits 6 to 8 two framing errors.
        Misread{"SlowSender", "\x15", 1200, 9600, std::string("\0\0\0\0\0\x70", 6), 3},
        // The whole character passes within the receiver's start bit: the
        // data bits sample an idle line.
        Misread{"FastSender", "\x15", 9600, 1200, "\x7F", 1},
        // Two sender bits per receiver bit: every other bit is sampled.
        Misread{"TwiceAsFast", "\x06", 19200, 9600, "\x79", 1},
        // Over before the receiver looks again: a glitch, not a character.
        Misread{"TooShortToFrame", "\x15", 9600, 300, "", 0},
        Misread{"NothingSent", "", 1200, 9600, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What a PC at the wrong rate must never see: one of the answers it waits
// for. A register at another rate then looks like line noise, not like a
// register that refuses.
TEST(SimWire, NoAnswerSurvivesARateMismatch) {
    const std::string answers = "\x04\x05\x06\x15";
    for (int sent : kRates) {
        for (int heard : kRates) {
            if (sent == heard) continue;
            for (char a : answers) {
                std::string got = HearAtRate(std::string(1, a), sent, heard).bytes;
                EXPECT_EQ(got.find_first_of(answers), std::string::npos)
                    << "answer " << int(a) << " sent at " << sent << " heard at " << heard;
            }
        }
    }
}

TEST(SimWire, RegisterRates) {
    for (int r : kRates) EXPECT_TRUE(IsRegisterRate(r)) << r;
    for (int r : {0, 110, 14400, 38400, 115200}) EXPECT_FALSE(IsRegisterRate(r)) << r;
}

}  // namespace
