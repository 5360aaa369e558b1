// The run's settings and the state every module shares for the length of one run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "state/dos_text.h"
#include "state/error_codes.h"

namespace tavcom {

struct SerialPort;

// The rates the program takes for the register's line, slowest first, and
// the one a run takes when none (or one not among them) is given.
inline constexpr std::array<int32_t, 7> kLinkRates = {300, 600, 1200, 2400, 4800, 9600, 19200};
inline constexpr int32_t kDefaultRate = 9600;

// Every value of the command line. Filled once by the argument parser; some jobs
// change Table_No, TableText, IsTuru, IsTuruText and Paramet1 for their packets.
struct RunSettings {
    char KasaNo = 0;                 // register number, one character, unchecked
    char KasaKodu[7] = "000000";     // six digits, right-aligned
    int16_t Komut = 0;               // job number
    char KomutText[3] = "";          // its two characters as typed, upper-cased
    int16_t IsTuru = 0;              // job type 0..2
    char IsTuruText[3] = "00";       // "%02d"
    int16_t Table_No = 0;            // table number
    char TableText[3] = "";          // its two characters, upper-cased
    char ComPort = 0;                // '1' or '2'
    std::string Msg_Name;            // message file, used whole however long
    std::string Err_Name;            // error file, used whole however long
    int32_t Baud = kDefaultRate;
    char Paramet1[62] = "-";         // first 61 characters; "-" means not given
    int16_t ShowX = 0, ShowY = 0, ShowR = 0, ShowL = 0, MaxX = 0;  // progress line
    int16_t RhowX = 0, RhowY = 0, RhowR = 0;                      // counter line
};

// The one instance of the run.
extern RunSettings Settings;

// The message file of the run (opened and closed by the shell, used by the jobs).
extern DosTextFile MsgFile;
// Length in bytes of a message file opened for reading, taken right after opening.
extern int32_t MsgFileLength;
// The serial port of the run, or null before it is opened.
extern SerialPort* Port;
// Which check refused a table file (set by the upload check, printed for code 7).
extern int16_t FormatErrorDetail;
// Program-wide diagnostics switch: off; the labelled prints behind it change nothing.
extern bool Diagnostics;

// 1 when Paramet1 is given (its first character is not '-').
int HasParamet1();
// Appends Paramet1 and then "/" unless it already ends with '/'; nothing when absent.
void AppendParamet1(char* packet);

}  // namespace tavcom
