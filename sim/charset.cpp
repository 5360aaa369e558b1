/*
 * Converts text between code page 857, the register's own byte codes and UTF-8, and reads and
 * writes the hex pairs that carry register bytes. The character conversions share one table of
 * Turkish letters, so a row added there serves every direction. Bytes outside it pass unchanged
 * between page and register, while the UTF-8 conversions keep ASCII and substitute a visible mark
 * for the rest. Malformed hex gives an empty optional.
 */
#include "sim/charset.h"

#include <array>
#include <cstdio>

namespace tavcom::sim {
namespace {

// The searches stop at the first match, so no value may repeat within a column.
struct Letter {
    uint8_t pc;
    uint8_t reg;
    const char* utf8;
};

constexpr std::array<Letter, 12> kLetters{{
    {0x80, 0x90, "\xC3\x87"},  // Ç
    {0x81, 0xEA, "\xC3\xBC"},  // ü
    {0x87, 0xD8, "\xC3\xA7"},  // ç
    {0x8D, 0x9C, "\xC4\xB1"},  // ı
    {0x94, 0xE9, "\xC3\xB6"},  // ö
    {0x98, 0xC1, "\xC4\xB0"},  // İ
    {0x99, 0x5C, "\xC3\x96"},  // Ö
    {0x9A, 0x5D, "\xC3\x9C"},  // Ü
    {0x9E, 0xD7, "\xC5\x9E"},  // Ş
    {0x9F, 0xDA, "\xC5\x9F"},  // ş
    {0xA6, 0xD6, "\xC4\x9E"},  // Ğ
    {0xA7, 0xD9, "\xC4\x9F"},  // ğ
}};

}  // namespace

uint8_t PcToRegister(uint8_t pc) {
    for (const auto& l : kLetters)
        if (l.pc == pc) return l.reg;
    return pc;
}

// Not a full inverse of PcToRegister: 0x5C goes out unchanged but comes back as 0x99, because the
// register uses that code for a letter.
uint8_t RegisterToPc(uint8_t reg) {
    for (const auto& l : kLetters)
        if (l.reg == reg) return l.pc;
    return reg;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Empty text passes, and so does an odd number of digits; RegisterHexToPcText checks the length
// itself.
bool IsHexText(std::string_view text) {
    for (char c : text)
        if (HexDigit(c) < 0) return false;
    return true;
}

std::string Hex2(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFFu);
    return buf;
}

// Looks at the first two characters and ignores the rest: "1Fzz" gives 31.
std::optional<unsigned> ReadHex2(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    int hi = HexDigit(text[0]), lo = HexDigit(text[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<unsigned>(hi * 16 + lo);
}

std::string PcTextToRegisterHex(std::string_view pc) {
    std::string out;
    out.reserve(pc.size() * 2);
    for (char c : pc) out += Hex2(PcToRegister(static_cast<uint8_t>(c)));
    return out;
}

// One bad pair refuses the whole text, so no partial result is returned. "9C" gives the single
// byte 0x8D.
std::optional<std::string> RegisterHexToPcText(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto v = ReadHex2(hex.substr(i, 2));
        if (!v) return std::nullopt;
        out += static_cast<char>(RegisterToPc(static_cast<uint8_t>(*v)));
    }
    return out;
}

std::string Utf8ToCp857(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<uint8_t>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        bool found = false;
        for (const auto& l : kLetters) {
            std::string_view u(l.utf8);
            // Near the end substr returns fewer bytes, so a letter cut in half does not match.
            if (utf8.substr(i, u.size()) == u) {
                out += static_cast<char>(l.pc);
                i += u.size();
                found = true;
                break;
            }
        }
        if (!found) {
            out += '?';
            // Skips the continuation bytes too, so an unknown three-byte character leaves one
            // question mark, not three.
            ++i;
            while (i < utf8.size() && (static_cast<uint8_t>(utf8[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

std::string Cp857ToUtf8(std::string_view cp857) {
    std::string out;
    for (char ch : cp857) {
        auto c = static_cast<uint8_t>(ch);
        if (c < 0x80) {
            out += ch;
            continue;
        }
        bool found = false;
        for (const auto& l : kLetters)
            if (l.pc == c) {
                out += l.utf8;
                found = true;
                break;
            }
        // An unlisted byte stays readable as four characters: 0xE0 becomes \xE0.
        if (!found) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace tavcom::sim
