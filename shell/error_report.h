// The run's one report: a numbered Turkish message into the error file, or on
// the screen when that file cannot be written.
#pragma once

#include <cstdint>

#include "state/run_settings.h"

namespace tavcom {

// Composes "Hata:%02d ==> %s " plus the code's detail and delivers it.
void ReportError(ErrorCode code, int32_t line);
// Writes BEL to standard output.
void Beep();

// Writes program bytes (code page 857) to standard output: converted to UTF-8
// when standard output is a terminal, unchanged otherwise.
void ScreenPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavcom
