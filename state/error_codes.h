// The codes a run can end with. Every layer hands these up unchanged; only the
// shell turns one into the numbered report.
#pragma once

#include <cstdint>

namespace tavcom {

// 16-bit code 0..20 indexing the error messages; 0 as a job result is success.
using ErrorCode = int16_t;

// The number the user reads ("Hata:NN") is the code plus one: a code is the
// index of its message, and the report counts from 1. The comment behind each
// name gives the number shown; ShownNumber is the one place that adds the one.
namespace Err {
constexpr ErrorCode MissingArguments = 0;    // Hata:01 fewer than eight arguments (the usage line follows)
constexpr ErrorCode BadKasaNo = 1;           // Hata:02 not raised: KasaNo is taken unchecked
constexpr ErrorCode BadKasaKodu = 2;         // Hata:03 a register code character is no digit
constexpr ErrorCode BadKomut = 3;            // Hata:04 no such job
constexpr ErrorCode BadTable = 4;            // Hata:05 the job does not take this table
constexpr ErrorCode BadComPort = 5;          // Hata:06 neither COM1 nor COM2
constexpr ErrorCode FileOpen = 6;            // Hata:07 the message file cannot be opened or did not take its data
constexpr ErrorCode FileFormat = 7;          // Hata:08 a table file line refused, with its number
constexpr ErrorCode RegisterNotOff = 8;      // Hata:09 not raised
constexpr ErrorCode LineError = 9;           // Hata:10 DSR or CTS off at the start, or no answer at all
constexpr ErrorCode NotReady = 10;           // Hata:11 DSR or CTS off before a transmission
constexpr ErrorCode RetryOver = 11;          // Hata:12 no acknowledgement, a NAK among the answers
constexpr ErrorCode ChecksumError = 12;      // Hata:13 a record too short or with a wrong checksum
constexpr ErrorCode EotReceived = 13;        // Hata:14 no acknowledgement, an EOT (and no NAK) among the answers
constexpr ErrorCode ReceiveTimeout = 14;     // Hata:15 no record, or a record fell silent
constexpr ErrorCode BadRjeMode = 15;         // Hata:16 Komut 0x32: the second character of the mode pair
constexpr ErrorCode BadRjeControl = 16;      // Hata:17 Komut 0x32: the first character of the mode pair
constexpr ErrorCode Last = 20;               // Hata:21 codes 17 to 20 have empty messages
}  // namespace Err

constexpr int ShownNumber(ErrorCode code) { return code + 1; }

}  // namespace tavcom
