// The command line into RunSettings, checked argument by argument.
#pragma once

#include <cstdint>
#include <optional>

#include "state/run_settings.h"

namespace tavcom {

// Decimal text read like atoi: blanks and tabs skipped, an optional sign, digits
// up to the first non-digit; the value wraps to 16 bits; no digits gives 0.
// fits (when given) tells whether the typed number fitted into 16 signed bits.
int16_t DecimalToInt(const char* text, bool* fits = nullptr);

// The length characters of text from index start as a decimal number; 0 when the
// text is shorter than start + length.
int16_t FieldToInt(const char* text, int start, int length);

// KasaKodu from its argument: right-aligned behind leading zeros; a longer
// argument gives its first six characters. Not checked here.
void ReadKasaKodu(const char* argument, char (&kodu)[7]);

// Fills Settings from the whole command line (program name included). Returns the
// code of the first bad argument, or nothing when every argument is good.
std::optional<ErrorCode> ParseArguments(int argc, char** argv);

// The first argument when it reads as an option the program does not know
// ("--bogus", "-x") on a command line too short to be a job's, else nullptr. A
// lone "-" is a position's "none", and a full command line is a job's
// whatever its first character: KasaNo is taken as typed.
const char* UnknownOptionWord(int argc, char** argv);

// The labelled prints of the diagnostics switch.
void PrintSettings(int argc, char** argv);

}  // namespace tavcom
