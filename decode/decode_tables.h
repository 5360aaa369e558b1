// Which tables a download brings and by which rule each record is read.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tavcom {

// ---- Layout tables: records cut into fields by the header's layout. ----

// Every table a download reads by the layout its header gives.
inline constexpr auto LayoutTables = std::to_array<int16_t>({
    0x01, 0x11, 0x12, 0x13, 0x21, 0x31, 0x32, 0x33, 0x34, 0x35,
    0x41, 0x42, 0x43, 0x44, 0x61, 0x81, 0x84, 0x91, 0xA4,
});

bool IsLayoutTable(int16_t table);

// How one field of a layout record becomes the text of the data line. Each is
// the inverse of what the upload does to the field.
enum class FieldConversion {
    Copy,       // the characters as they stand
    Text,       // hexadecimal pairs in the register's character set, read as PC text
    Decimal,    // one hexadecimal pair written as a two-digit decimal number
    BitNumber,  // a one-bit mask written as the bit's number, 00 to 08
};

FieldConversion FieldConversionFor(int16_t table, int field);

// ---- Special tables: no layout, one fixed rule per table. ----

enum class SpecialRuleKind {
    WholeText,     // the text from the start position as one line
    ItemLines,     // items of itemSize characters, one line each
    ItemRun,       // items of itemSize characters run on; the count advances by
                   // the item size and the line ends at lineLength
    FixedPieces,   // characters at fixed positions, each followed by its own text
    DecodedChars,  // hexadecimal pairs written as one character each; the line
                   // ends after lineLength characters
    RawChars,      // characters copied one by one; the line ends after lineLength
    VatRates,      // the VAT-rate line, rates from the start position
};

struct FixedPiece {
    uint8_t position;
    uint8_t length;
    const char* after;  // written behind the piece's characters
};

struct SpecialRule {
    uint8_t table;
    SpecialRuleKind kind;
    uint8_t itemSize = 0;
    uint8_t lineLength = 0;  // LineItemCount at which an output line ends
    uint8_t start = 9;       // first position of the table's data
    std::span<const FixedPiece> pieces = {};
};

inline constexpr FixedPiece kC9Pieces[] = {
    {9, 2, "\n"},
    {11, 2, "\n"},
};

// One line xx/xx/xx, xx:xx: the first three pairs in reverse order, then the
// pairs at 17 and 19; positions 15-16 are left out.
inline constexpr FixedPiece kD0Pieces[] = {
    {13, 2, "/"},
    {11, 2, "/"},
    {9, 2, ", "},
    {17, 2, ":"},
    {19, 2, "\n"},
};

inline constexpr FixedPiece kD1Pieces[] = {
    {9, 32, "\n"},
    {41, 32, "\n"},
};

// Every special table, with its rule.
inline constexpr auto SpecialRules = std::to_array<SpecialRule>({
    {.table = 0xC0, .kind = SpecialRuleKind::WholeText},
    {.table = 0xD8, .kind = SpecialRuleKind::WholeText},
    {.table = 0xC1, .kind = SpecialRuleKind::ItemLines, .itemSize = 4},
    {.table = 0xC2, .kind = SpecialRuleKind::ItemLines, .itemSize = 4},
    {.table = 0xC8, .kind = SpecialRuleKind::ItemLines, .itemSize = 4},
    {.table = 0xC3, .kind = SpecialRuleKind::ItemRun, .itemSize = 2, .lineLength = 4},
    {.table = 0xC4, .kind = SpecialRuleKind::ItemLines, .itemSize = 16},
    {.table = 0xC9, .kind = SpecialRuleKind::FixedPieces, .pieces = kC9Pieces},
    {.table = 0xD0, .kind = SpecialRuleKind::FixedPieces, .pieces = kD0Pieces},
    {.table = 0xD1, .kind = SpecialRuleKind::FixedPieces, .pieces = kD1Pieces},
    {.table = 0xD2, .kind = SpecialRuleKind::DecodedChars, .lineLength = 30},
    {.table = 0xDD, .kind = SpecialRuleKind::DecodedChars, .lineLength = 35},
    {.table = 0xD3, .kind = SpecialRuleKind::RawChars, .lineLength = 142},
    {.table = 0xD4, .kind = SpecialRuleKind::RawChars, .lineLength = 100},
    {.table = 0xE0, .kind = SpecialRuleKind::RawChars, .lineLength = 96},
    {.table = 0xE8, .kind = SpecialRuleKind::RawChars, .lineLength = 16},
    {.table = 0xD5, .kind = SpecialRuleKind::ItemRun, .itemSize = 2, .lineLength = 6},
    {.table = 0xD7, .kind = SpecialRuleKind::VatRates, .start = 11},
    {.table = 0xF1, .kind = SpecialRuleKind::ItemLines, .itemSize = 2},
});

// The numbers of the special tables, in the order of their rules.
inline constexpr auto SpecialTables = [] {
    std::array<int16_t, std::size(SpecialRules)> tables{};
    size_t i = 0;
    for (const SpecialRule& rule : SpecialRules) tables[i++] = rule.table;
    return tables;
}();

// The rule of a special table, or null for a table that is not one.
const SpecialRule* FindSpecialRule(int16_t table);

}  // namespace tavcom
