// Reading and checking the command line.
#include "shell/arguments.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "console/charset.h"
#include "decode/decode.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "shell/word_commands.h"

namespace tavcom {

namespace {

// One number of a display position argument and what replaces a value out of range.
struct PositionField {
    int16_t RunSettings::*target;
    int start;
    int length;
    int16_t min;
    int16_t max;
    int16_t replacement;
    bool centredLength;  // out of range: (39 - ShowX) * 2, a line centred on column 39
};

// Argument 11: column, row, attribute, length.
constexpr std::array<PositionField, 4> kProgressFields = {{
    {&RunSettings::ShowX, 0, 2, 0, 80, 1, false},
    {&RunSettings::ShowY, 2, 2, 0, 25, 1, false},
    {&RunSettings::ShowR, 4, 3, 1, 255, 15, false},
    {&RunSettings::ShowL, 7, 2, 1, 80, 0, true},
}};

// Argument 12: column, row, attribute.
constexpr std::array<PositionField, 3> kCounterFields = {{
    {&RunSettings::RhowX, 0, 2, 0, 80, 1, false},
    {&RunSettings::RhowY, 2, 2, 0, 25, 1, false},
    {&RunSettings::RhowR, 4, 3, 1, 255, 15, false},
}};

constexpr size_t kParamet1Max = sizeof(RunSettings{}.Paramet1) - 1;

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first two characters of an argument, upper-cased, and their hexadecimal value.
int16_t ReadTwoCharHex(const char* argument, char (&text)[3]) {
    size_t n = 0;
    while (n < 2 && argument[n] != '\0') {
        text[n] = UpperAscii(argument[n]);
        ++n;
    }
    text[n] = '\0';
    return HexToInt(text);
}

void ReadPositions(std::span<const PositionField> fields, const char* argument) {
    for (size_t i = 0; i < fields.size(); ++i) {
        const PositionField& field = fields[i];
        int16_t value = FieldToInt(argument, field.start, field.length);
        if (value < field.min || value > field.max)
            value = field.centredLength ? static_cast<int16_t>((39 - Settings.ShowX) * 2) : field.replacement;
        Settings.*field.target = value;
        // A column of 0 leaves the line off.
        if (i == 0 && value <= 0) return;
    }
}

}  // namespace

// Right-aligned behind leading zeros; a longer argument gives its first six.
void ReadKasaKodu(const char* argument, char (&kodu)[7]) {
    std::memcpy(kodu, "000000", 7);
    const size_t length = std::strlen(argument);
    if (length > 6)
        std::memcpy(kodu, argument, 6);
    else
        std::memcpy(kodu + (6 - length), argument, length);
}

int16_t DecimalToInt(const char* text, bool* fits) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint16_t value = 0;
    int64_t exact = 0;
    bool inRange = true;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(digit));
        if (inRange) {
            exact = exact * 10 + digit;
            if (exact > 32768) inRange = false;
        }
    }
    if (negative) value = static_cast<uint16_t>(0u - value);
    if (fits != nullptr) *fits = inRange && (negative ? exact <= 32768 : exact <= 32767);
    return static_cast<int16_t>(value);
}

int16_t FieldToInt(const char* text, int start, int length) {
    if (start < 0 || length < 0 || std::strlen(text) < static_cast<size_t>(start + length)) return 0;
    char scratch[16] = {};
    const size_t n = std::min(static_cast<size_t>(length), sizeof scratch - 1);
    std::memcpy(scratch, text + start, n);
    return DecimalToInt(scratch);
}

std::optional<ErrorCode> ParseArguments(int argc, char** argv) {
    Settings = RunSettings{};
    ResetKdvLine();

    if (argc < 9) return Err::MissingArguments;

    Settings.KasaNo = argv[1][0];

    ReadKasaKodu(argv[2], Settings.KasaKodu);
    for (int i = 0; i < 6; ++i)
        if (Settings.KasaKodu[i] < '0' || Settings.KasaKodu[i] > '9') return Err::BadKasaKodu;

    Settings.Komut = ReadTwoCharHex(argv[3], Settings.KomutText);
    if (FindJob(Settings.Komut) == nullptr) return Err::BadKomut;

    Settings.IsTuru = DecimalToInt(argv[4]);
    if (Settings.IsTuru < 0 || Settings.IsTuru > 2) Settings.IsTuru = 0;
    // "%02d" of a value known to be 0..2.
    Settings.IsTuruText[0] = '0';
    Settings.IsTuruText[1] = static_cast<char>('0' + Settings.IsTuru);
    Settings.IsTuruText[2] = '\0';

    Settings.Table_No = ReadTwoCharHex(argv[5], Settings.TableText);

    Settings.ComPort = argv[6][0];
    if (Settings.ComPort != '1' && Settings.ComPort != '2') return Err::BadComPort;
    Settings.Msg_Name = argv[7];
    Settings.Err_Name = argv[8];

    if (argc >= 10) {
        // A number too big for 16 bits is never a rate, whatever it wraps to.
        bool fits = false;
        const int32_t baud = DecimalToInt(argv[9], &fits);
        const bool listed = std::find(kLinkRates.begin(), kLinkRates.end(), baud) != kLinkRates.end();
        Settings.Baud = (fits && listed) ? baud : kDefaultRate;
    }

    if (argc >= 11) {
        std::strncpy(Settings.Paramet1, argv[10], kParamet1Max);
        Settings.Paramet1[kParamet1Max] = '\0';
        Settings.Paramet1[0] = UpperAscii(Settings.Paramet1[0]);
    }

    if (argc >= 12 && std::strlen(argv[11]) >= 2) {
        ReadPositions(kProgressFields, argv[11]);
        if (Settings.ShowX > 0) Settings.MaxX = static_cast<int16_t>(Settings.ShowL + Settings.ShowX);
    }
    if (argc >= 13 && std::strlen(argv[12]) >= 2) ReadPositions(kCounterFields, argv[12]);

    return std::nullopt;
}

const char* UnknownOptionWord(int argc, char** argv) {
    if (argc < 2 || argc >= 9) return nullptr;
    const char* word = argv[1];
    if (word[0] != '-' || word[1] == '\0' || IsWordCommand(word)) return nullptr;
    return word;
}

void PrintSettings(int argc, char** argv) {
    if (!Diagnostics || argc < 9) return;
    const RunSettings& s = Settings;
    ScreenPrint("Kasa No   : %c\n", s.KasaNo);
    ScreenPrint("Kasa Kodu : %s\n", s.KasaKodu);
    ScreenPrint("Job_No    : %02X, %s, %s\n", static_cast<uint16_t>(s.Komut), s.KomutText, argv[3]);
    ScreenPrint("\x98\x9E T\x9AR\x9A   : %02X, %s, %s\n", static_cast<uint16_t>(s.IsTuru), s.IsTuruText, argv[4]);
    ScreenPrint("Table_No  : %02X, %s, %s\n", static_cast<uint16_t>(s.Table_No), s.TableText, argv[5]);
    ScreenPrint("ComPort   : %c\n", s.ComPort);
    ScreenPrint("Msg_Name  : %s\n", s.Msg_Name.c_str());
    ScreenPrint("Err_Name  : %s\n", s.Err_Name.c_str());
    ScreenPrint("1.Paramet : %s\n\n", s.Paramet1);
    ScreenPrint("ShowX     : %d\n", s.ShowX);
    ScreenPrint("ShowY     : %d\n", s.ShowY);
    ScreenPrint("ShowR     : %d\n", s.ShowR);
    ScreenPrint("ShowL     : %d\n", s.ShowL);
    ScreenPrint("MaxX      : %d\n\n", s.MaxX);
    ScreenPrint("RhowX     : %d\n", s.RhowX);
    ScreenPrint("RhowY     : %d\n", s.RhowY);
    ScreenPrint("RhowR     : %d\n\n", s.RhowR);
}

}  // namespace tavcom
