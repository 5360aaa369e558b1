// Code page 857 glyphs in UTF-8, so program text reads right on a terminal.
#include "machine/cp857.h"

#include <array>

namespace tavcom {
namespace {

// What a PC screen draws for the control bytes 0x00..0x1F (0x00 is an empty cell).
constexpr std::array<std::string_view, 32> kControlGlyphs = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
};
constexpr std::string_view kDeleteGlyph = "⌂";

// The upper half of the code page; the lower half is ASCII. The three cells the
// code page leaves unassigned show the replacement character, 0xD5 the euro sign
// of the code page's later revision.
constexpr std::array<std::string_view, 128> kUpperHalf = {
    /* 80 */ "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ı", "Ä", "Å",
    /* 90 */ "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "İ", "Ö", "Ü", "ø", "£", "Ø", "Ş", "ş",
    /* A0 */ "á", "í", "ó", "ú", "ñ", "Ñ", "Ğ", "ğ", "¿", "®", "¬", "½", "¼", "¡", "«", "»",
    /* B0 */ "░", "▒", "▓", "│", "┤", "Á", "Â", "À", "©", "╣", "║", "╗", "╝", "¢", "¥", "┐",
    /* C0 */ "└", "┴", "┬", "├", "─", "┼", "ã", "Ã", "╚", "╔", "╩", "╦", "╠", "═", "╬", "¤",
    /* D0 */ "º", "ª", "Ê", "Ë", "È", "€", "Í", "Î", "Ï", "┘", "┌", "█", "▄", "¦", "Ì", "▀",
    /* E0 */ "Ó", "ß", "Ô", "Ò", "õ", "Õ", "µ", "\uFFFD", "×", "Ú", "Û", "Ù", "ì", "ÿ", "¯", "´",
    /* F0 */ "\u00AD", "±", "\uFFFD", "¾", "¶", "§", "÷", "¸", "°", "¨", "·", "¹", "³", "²", "■", "\u00A0",
};

// One-byte texts for the bytes that stay themselves.
constexpr std::array<char, 128> kLowerHalf = [] {
    std::array<char, 128> bytes{};
    for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(i);
    return bytes;
}();

}  // namespace

std::string_view Cp857ToUtf8(uint8_t byte, bool asGlyphs) {
    if (byte >= 0x80) return kUpperHalf[byte - 0x80];
    if (asGlyphs) {
        if (byte < 0x20) return kControlGlyphs[byte];
        if (byte == 0x7F) return kDeleteGlyph;
    }
    return std::string_view(&kLowerHalf[byte], 1);
}

std::string Cp857TextToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) out += Cp857ToUtf8(static_cast<uint8_t>(c), false);
    return out;
}

}  // namespace tavcom
