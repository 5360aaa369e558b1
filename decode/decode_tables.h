// Which tables a download brings and by which rule each record is read.
#pragma once

#include <cstdint>
#include <span>

namespace tavcom {

// ---- Layout tables: records cut into fields by the header's layout. ----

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

// The rule of a special table, or null for a table that is not one.
const SpecialRule* FindSpecialRule(int16_t table);

}  // namespace tavcom
