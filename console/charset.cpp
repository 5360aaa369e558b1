// The register's character set and its hexadecimal form of text.
#include "console/charset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavcom {

const TurkishLetter TurkishLetterTable[12] = {
    {0x80, 0x90},  // Ç
    {0x81, 0xEA},  // ü
    {0x87, 0xD8},  // ç
    {0x8D, 0x9C},  // ı
    {0x94, 0xE9},  // ö
    {0x98, 0xC1},  // İ
    {0x99, 0x5C},  // Ö
    {0x9A, 0x5D},  // Ü
    {0x9E, 0xD7},  // Ş
    {0x9F, 0xDA},  // ş
    {0xA6, 0xD6},  // Ğ
    {0xA7, 0xD9},  // ğ
};

uint8_t PcToRegisterByte(uint8_t pc) {
    for (const TurkishLetter& letter : TurkishLetterTable)
        if (letter.pc == pc) return letter.register_;
    return pc;
}

uint8_t RegisterToPcByte(uint8_t reg) {
    for (const TurkishLetter& letter : TurkishLetterTable)
        if (letter.register_ == reg) return letter.pc;
    return reg;
}

int16_t HexToInt(const char* text) {
    if (text == nullptr) return 0;
    // Only the low 16 bits count; strtol's own clamping on huge inputs is kept.
    const long value = std::strtol(text, nullptr, 16);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long>(value)));
}

int16_t RegisterHexToPc(const char* text) {
    char pair[3] = {};
    if (text != nullptr && text[0] != '\0') {
        pair[0] = text[0];
        pair[1] = text[1];
    }
    const int16_t value = HexToInt(pair);
    for (const TurkishLetter& letter : TurkishLetterTable)
        if (value == letter.register_) return static_cast<int8_t>(letter.pc);
    return value;
}

void RegisterHexToPcText(const char* src, int count, char* dst) {
    int out = 0;
    bool sourceEnded = false;
    for (int i = 0; i < count; i += 2) {
        // A source shorter than count reads as zero pairs instead of past its end.
        if (!sourceEnded && src[i] == '\0') sourceEnded = true;
        dst[out++] = sourceEnded ? '\0' : static_cast<char>(RegisterHexToPc(src + i));
    }
    dst[out] = '\0';
}

void PcToRegisterHex(char* dst, const char* src, int start, int count) {
    const long length = static_cast<long>(std::strlen(src));
    char* out = dst;
    for (int k = 0; k < count; ++k) {
        const long index = static_cast<long>(start) + k;
        if (index >= 0 && index < length) {
            const uint8_t reg = PcToRegisterByte(static_cast<uint8_t>(src[index]));
            std::snprintf(out, 3, "%02X", reg);
        } else {
            // The register's blank.
            out[0] = '2';
            out[1] = '0';
        }
        out += 2;
    }
    *out = '\0';
}

int CopyField(const char* src, int n, char* dst) {
    if (n < 0) n = 0;
    std::memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = '\0';
    return n;
}

}  // namespace tavcom
