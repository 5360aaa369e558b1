// The run's one report: a numbered Turkish message into the error file, or on
// the screen when that file cannot be written.
#pragma once

#include <cstdint>

#include "shell/state/run_settings.h"

namespace tavcom {

// Codes the shell itself raises or reports (the others come from the jobs).
namespace Err {
constexpr ErrorCode MissingArguments = 0;
constexpr ErrorCode BadKasaNo = 1;
constexpr ErrorCode BadKasaKodu = 2;
constexpr ErrorCode BadKomut = 3;
constexpr ErrorCode BadTable = 4;
constexpr ErrorCode BadComPort = 5;
constexpr ErrorCode FileOpen = 6;
constexpr ErrorCode FileFormat = 7;
constexpr ErrorCode LineError = 9;
constexpr ErrorCode BadRjeMode = 15;
constexpr ErrorCode BadRjeControl = 16;
}  // namespace Err

constexpr int ErrorMessageCount = 21;

// Message of each code, in code page 857 bytes.
extern const char* const ErrorMessages[ErrorMessageCount];

// Composes "Hata:%02d ==> %s " plus the code's detail and delivers it.
void ReportError(ErrorCode code, int32_t line);
// Writes BEL to standard output.
void Beep();

// Writes program bytes (code page 857) to standard output: converted to UTF-8
// when standard output is a terminal, unchanged otherwise.
void ScreenPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavcom
