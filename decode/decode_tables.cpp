#include "decode/decode_tables.h"

#include <algorithm>
#include <array>

namespace tavcom {

namespace {

constexpr std::array<uint8_t, 19> kLayoutTables = {
    0x01, 0x11, 0x12, 0x13, 0x21, 0x31, 0x32, 0x33, 0x34, 0x35,
    0x41, 0x42, 0x43, 0x44, 0x61, 0x81, 0x84, 0x91, 0xA4,
};

constexpr int16_t kEveryTable = -1;

struct FieldRule {
    int field;
    int16_t table;  // kEveryTable for a rule of every table
    FieldConversion conversion;
};

// First match wins; a field not listed is copied.
constexpr FieldRule kFieldRules[] = {
    {1, 0x41, FieldConversion::Decimal},
    {2, 0x01, FieldConversion::BitNumber},
    {2, 0xA4, FieldConversion::Text},
    {5, kEveryTable, FieldConversion::Text},
};

constexpr FixedPiece kC9Pieces[] = {
    {9, 2, "\n"},
    {11, 2, "\n"},
};

// One line xx/xx/xx, xx:xx: the first three pairs in reverse order, then the
// pairs at 17 and 19; positions 15-16 are left out.
constexpr FixedPiece kD0Pieces[] = {
    {13, 2, "/"},
    {11, 2, "/"},
    {9, 2, ", "},
    {17, 2, ":"},
    {19, 2, "\n"},
};

constexpr FixedPiece kD1Pieces[] = {
    {9, 32, "\n"},
    {41, 32, "\n"},
};

using K = SpecialRuleKind;

constexpr SpecialRule kSpecialRules[] = {
    {.table = 0xC0, .kind = K::WholeText},
    {.table = 0xD8, .kind = K::WholeText},
    {.table = 0xC1, .kind = K::ItemLines, .itemSize = 4},
    {.table = 0xC2, .kind = K::ItemLines, .itemSize = 4},
    {.table = 0xC8, .kind = K::ItemLines, .itemSize = 4},
    {.table = 0xC3, .kind = K::ItemRun, .itemSize = 2, .lineLength = 4},
    {.table = 0xC4, .kind = K::ItemLines, .itemSize = 16},
    {.table = 0xC9, .kind = K::FixedPieces, .pieces = kC9Pieces},
    {.table = 0xD0, .kind = K::FixedPieces, .pieces = kD0Pieces},
    {.table = 0xD1, .kind = K::FixedPieces, .pieces = kD1Pieces},
    {.table = 0xD2, .kind = K::DecodedChars, .lineLength = 30},
    {.table = 0xDD, .kind = K::DecodedChars, .lineLength = 35},
    {.table = 0xD3, .kind = K::RawChars, .lineLength = 142},
    {.table = 0xD4, .kind = K::RawChars, .lineLength = 100},
    {.table = 0xE0, .kind = K::RawChars, .lineLength = 96},
    {.table = 0xE8, .kind = K::RawChars, .lineLength = 16},
    {.table = 0xD5, .kind = K::ItemRun, .itemSize = 2, .lineLength = 6},
    {.table = 0xD7, .kind = K::VatRates, .start = 11},
    {.table = 0xF1, .kind = K::ItemLines, .itemSize = 2},
};

constexpr bool RulesAreWellFormed() {
    for (const SpecialRule& rule : kSpecialRules) {
        const bool items = rule.kind == K::ItemLines || rule.kind == K::ItemRun;
        const bool counted = rule.kind == K::ItemRun || rule.kind == K::DecodedChars ||
                             rule.kind == K::RawChars;
        if (items && rule.itemSize == 0) return false;
        if (counted && rule.lineLength == 0) return false;
        if (rule.kind == K::FixedPieces && rule.pieces.empty()) return false;
    }
    return true;
}
static_assert(RulesAreWellFormed(), "every item rule needs an item size, every counted rule a line length");

}  // namespace

bool IsLayoutTable(int16_t table) {
    return std::ranges::find(kLayoutTables, table) != kLayoutTables.end();
}

FieldConversion FieldConversionFor(int16_t table, int field) {
    for (const FieldRule& rule : kFieldRules) {
        if (rule.field == field && (rule.table == kEveryTable || rule.table == table)) {
            return rule.conversion;
        }
    }
    return FieldConversion::Copy;
}

const SpecialRule* FindSpecialRule(int16_t table) {
    const auto* it = std::ranges::find(kSpecialRules, table, &SpecialRule::table);
    return it == std::end(kSpecialRules) ? nullptr : it;
}

}  // namespace tavcom
