// Conversion between code page 857 and the register's character set, and the
// register's hexadecimal form of text.
#pragma once

#include <cstdint>

namespace tavcom {

struct TurkishLetter {
    uint8_t pc;        // code page 857 byte
    uint8_t register_; // register code
};
// The twelve letters whose codes differ; every other byte is the same on both sides.
extern const TurkishLetter TurkishLetterTable[12];

// strtol base 16 of the text, low 16 bits.
int16_t HexToInt(const char* text);
// First two characters as hex; a register letter code gives its PC byte minus 256.
int16_t RegisterHexToPc(const char* text);
// Each pair below count into one PC byte of dst, then a terminator.
void RegisterHexToPcText(const char* src, int count, char* dst);
// Exactly 2*count hex digits of src from start (register codes), "20" past its end.
void PcToRegisterHex(char* dst, const char* src, int start, int count);
// Copies exactly n bytes and a terminator; returns n.
int CopyField(const char* src, int n, char* dst);

// The twelve-letter mapping of one byte in each direction.
uint8_t PcToRegisterByte(uint8_t pc);
uint8_t RegisterToPcByte(uint8_t reg);

}  // namespace tavcom
