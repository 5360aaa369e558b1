// The register's side of text: its character set (code page 857 with twelve
// Turkish letters moved) and the hexadecimal form in which text travels on the
// 7-bit line. The simulator keeps its own copy so that it can catch mistakes
// in the program's conversion rather than share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavcom::sim {

// Code page 857 byte -> register code (only the twelve letters change).
uint8_t PcToRegister(uint8_t pc);
// Register code -> code page 857 byte.
uint8_t RegisterToPc(uint8_t reg);

// Value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);
bool IsHexText(std::string_view text);
// Two uppercase hexadecimal digits.
std::string Hex2(unsigned value);
// Reads exactly two hexadecimal digits; nullopt when they are not both digits.
std::optional<unsigned> ReadHex2(std::string_view text);

// Code page 857 text -> register hex pairs (uppercase).
std::string PcTextToRegisterHex(std::string_view pc);
// Register hex pairs -> code page 857 text; nullopt for a non-hex pair or an
// odd length.
std::optional<std::string> RegisterHexToPcText(std::string_view hex);

// UTF-8 (ASCII and the twelve Turkish letters) -> code page 857. Used for the
// built-in register contents, which are written in the source as UTF-8.
std::string Utf8ToCp857(std::string_view utf8);
// Code page 857 -> UTF-8 for the twelve letters; other bytes above 0x7F as \xNN.
std::string Cp857ToUtf8(std::string_view cp857);

}  // namespace tavcom::sim
