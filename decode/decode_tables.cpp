#include "decode/decode_tables.h"

#include <algorithm>
#include <array>

namespace tavcom {

namespace {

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

using K = SpecialRuleKind;

constexpr bool RulesAreWellFormed() {
    for (const SpecialRule& rule : SpecialRules) {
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

// A table is read one way: by its layout or by its one rule.
constexpr bool EachTableReadOneWay() {
    for (size_t i = 0; i < SpecialTables.size(); ++i) {
        if (std::ranges::find(LayoutTables, SpecialTables[i]) != LayoutTables.end()) return false;
        for (size_t j = i + 1; j < SpecialTables.size(); ++j)
            if (SpecialTables[j] == SpecialTables[i]) return false;
    }
    return true;
}
static_assert(EachTableReadOneWay(), "a special table has one rule and no layout");

}  // namespace

bool IsLayoutTable(int16_t table) {
    return std::ranges::find(LayoutTables, table) != LayoutTables.end();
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
    const auto* it = std::ranges::find(SpecialRules, table, &SpecialRule::table);
    return it == SpecialRules.end() ? nullptr : it;
}

}  // namespace tavcom
