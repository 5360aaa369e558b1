// Register character set, its hexadecimal form, and code page 857 glyphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "console/charset.h"
#include "machine/cp857.h"

namespace tavcom {
namespace {

std::string Hex(const std::string& pc, int start, int count) {
    std::string out(static_cast<size_t>(2 * std::max(count, 0) + 8), '#');
    PcToRegisterHex(out.data(), pc.c_str(), start, count);
    return std::string(out.c_str());
}

TEST(Charset, PcToRegisterHexMapsLettersAndPadsWithBlanks) {
    struct Case {
        std::string pc;
        int start, count;
        const char* hex;
    } cases[] = {
        {"\x80\x98\x9E", 0, 3, "90C1D7"},      // Ç İ Ş
        {"\x80\x98\x9E", 0, 5, "90C1D72020"},  // padded with the register's blank
        {"AB", 1, 2, "4220"},
        {"AB", 2, 2, "2020"},
        {"AB", 7, 2, "2020"},  // start far past the end
        {"AB", 0, 0, ""},
        {"\\", 0, 1, "5C"},    // the PC backslash goes out unchanged
        {"a\x7F\xFF", 0, 3, "617FFF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.pc, c.start, c.count), c.hex) << c.hex;
}

TEST(Charset, PcToRegisterHexWritesExactlyItsWidth) {
    char out[16];
    std::memset(out, '#', sizeof out);
    PcToRegisterHex(out, "XYZ", 0, 2);
    EXPECT_STREQ(out, "5859");
    EXPECT_EQ(out[5], '#');
}

TEST(Charset, RegisterHexToPc) {
    struct Case {
        const char* hex;
        int16_t value;
    } cases[] = {
        {"5C", -103},  // Ö, 0x99, as a signed byte
        {"41", 65},  {"00", 0},   {"G1", 0},   {"1G", 1},  {"FF", 255},
        {"5", 5},    {"", 0},     {"4142", 0x41},  // only the first pair counts
        {"90", static_cast<int16_t>(0x80 - 256)},   // Ç
        {"d9", static_cast<int16_t>(0xA7 - 256)},   // ğ, lower-case digits
    };
    for (const Case& c : cases) EXPECT_EQ(RegisterHexToPc(c.hex), c.value) << c.hex;
}

TEST(Charset, EveryLetterRoundTripsAndIsTheOnlyChange) {
    int changed = 0;
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        const uint8_t reg = PcToRegisterByte(byte);
        if (reg != byte) {
            ++changed;
            EXPECT_EQ(RegisterToPcByte(reg), byte);
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", reg);
            EXPECT_EQ(static_cast<uint8_t>(RegisterHexToPc(hex)), byte);
            EXPECT_LT(RegisterHexToPc(hex), 0);
        }
    }
    EXPECT_EQ(changed, 12);
}

TEST(Charset, RegisterHexToPcText) {
    char out[16];
    std::memset(out, '#', sizeof out);
    RegisterHexToPcText("5C5D41", 6, out);
    EXPECT_EQ(std::string(out, 4), std::string("\x99\x9A\x41\0", 4));

    RegisterHexToPcText("410042", 6, out);
    EXPECT_STREQ(out, "A");

    // A source shorter than its count is not read past its end.
    std::memset(out, '#', sizeof out);
    RegisterHexToPcText("41", 6, out);
    EXPECT_STREQ(out, "A");
    EXPECT_EQ(out[3], '\0');
}

TEST(Charset, HexToIntReadsLikeStrtol) {
    struct Case {
        const char* text;
        int16_t value;
    } cases[] = {
        {"10", 0x10}, {" a0", 0xA0}, {"0x1F", 0x1F}, {"-1", -1}, {"+7", 7},
        {"zz", 0},    {"", 0},       {"FFFF", -1},   {"12345", 0x2345},
    };
    for (const Case& c : cases) EXPECT_EQ(HexToInt(c.text), c.value) << c.text;
}

TEST(Charset, CopyFieldCopiesZeroBytesToo) {
    const char src[] = {'1', '2', '\0', '5', '9'};
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(CopyField(src, 4, dst), 4);
    EXPECT_EQ(std::string(dst, 5), std::string("12\0" "5\0", 5));
    EXPECT_STREQ(dst, "12");
}

TEST(Cp857, GlyphsOfTurkishLettersAndControlBytes) {
    struct Case {
        uint8_t byte;
        bool glyphs;
        const char* utf8;
    } cases[] = {
        {0x80, false, "Ç"}, {0x81, false, "ü"}, {0x87, false, "ç"}, {0x8D, false, "ı"},
        {0x94, false, "ö"}, {0x98, false, "İ"}, {0x99, false, "Ö"}, {0x9A, false, "Ü"},
        {0x9E, false, "Ş"}, {0x9F, false, "ş"}, {0xA6, false, "Ğ"}, {0xA7, false, "ğ"},
        {0xB3, true, "│"},  {0xDB, false, "█"}, {'A', true, "A"},
        {0x01, true, "☺"},  {0x0D, true, "♪"},  {0x1F, true, "▼"}, {0x7F, true, "⌂"},
        {0x0D, false, "\r"}, {0x7F, false, "\x7F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cp857ToUtf8(c.byte, c.glyphs), c.utf8) << int(c.byte);
    EXPECT_EQ(Cp857ToUtf8(0x00, false), std::string_view("\0", 1));
}

TEST(Cp857, EveryByteHasText) {
    for (int b = 0; b < 256; ++b) {
        EXPECT_FALSE(Cp857ToUtf8(static_cast<uint8_t>(b), true).empty()) << b;
        EXPECT_FALSE(Cp857ToUtf8(static_cast<uint8_t>(b), false).empty()) << b;
    }
}

TEST(Cp857, TextKeepsLineEnds) {
    EXPECT_EQ(Cp857TextToUtf8("Yanl\x8D\x9F\r\n\x07"), "Yanlış\r\n\x07");
}

}  // namespace
}  // namespace tavcom
